// store_bench [FOLDERS] [FILES_PER_FOLDER]
//
// Fills a fresh store with FOLDERS folder nodes holding FILES_PER_FOLDER file nodes each (default
// 1,000 x 100 = 100,000 files) and times the queries the engine runs per path and per walk. The
// reference is the same store filled with 1% of the nodes: a lookup that uses an index costs about
// the same at both sizes (ratio near 1), a table scan costs about 100 times more.

#include "env/VLCurrentUser.h"
#include "platform/VLDispatch.h"
#include "sqlite/VLSqliteDatabase.h"
#include "store/VLPersistentManager.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <random>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Zero-padded to at least four digits: f = 7 gives "/folder0007", and filePath(7, 42) gives
// "/folder0007/file042.txt".
QString folderPath(int f) {
    return QStringLiteral("/folder%1").arg(f, 4, 10, QLatin1Char('0'));
}
QString filePath(int f, int i) {
    return folderPath(f) + QStringLiteral("/file%1.txt").arg(i, 3, 10, QLatin1Char('0'));
}

// Timings for one store size; fileBytes is the store file's size after the checkpoint.
struct Figures {
    double insertSeconds = 0;
    double byPathMicros = 0;
    double childrenMicros = 0;
    double allNodesMillis = 0;
    qint64 fileBytes = 0;
    double deleteAllMillis = 0;
};

// Builds a store in directory and runs every insert and query on the store's own queue through
// performBlockAndWait, returning only after all timings are taken. Any missed or miscounted result
// ends the process with status 1.
Figures measure(const QString& directory, int folders, int perFolder) {
    Figures out;
    VLPersistentManager store(directory);
    store.performBlockAndWait([&] {
        auto context = store.managedObjectContextInPrivateQueue();
        if (!context) {
            std::fprintf(stderr, "cannot open the store: %s\n",
                         qPrintable(store.openError().localizedDescription()));
            std::exit(1);
        }
        auto start = Clock::now();
        // One tree holds every node. Each folder is inserted before its files.
        auto tree = context->insertNewObject<VLSyncTree>();
        tree->setPath(QStringLiteral("/"));
        for (int f = 0; f < folders; ++f) {
            auto folder = context->insertNewObject<VLSyncNode>();
            folder->setPath(folderPath(f));
            folder->setLocalIsDir(true);
            folder->setLocalGcid(QStringLiteral("ffffffffffffffffffffffffffffffffffffffff"));
            folder->setSyncTree(tree);
            for (int i = 0; i < perFolder; ++i) {
                auto node = context->insertNewObject<VLSyncNode>();
                node->setPath(filePath(f, i));
                // Each file's gcid is its global index in hex, padded to 40 digits, so no two
                // gcids match. The md5 repeats across folders because it depends only on i.
                node->setLocalGcid(QStringLiteral("%1").arg(f * perFolder + i, 40, 16, QLatin1Char('0')));
                node->setLocalMD5(QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0')));
                node->setLocalFileSize(4096 + i);
                node->setLocalTimestamp(1700000000 + i);
                node->setServerGcid(node->localGcid());
                node->setSyncTree(tree);
            }
        }
        // The insert time includes the save.
        store.save();
        out.insertSeconds = secondsSince(start);

        // A fixed seed gives the same sequence of draws in both measures. Every drawn path was
        // inserted, so all 20000 lookups must find a node.
        std::mt19937 random(7);
        const int lookups = 20000;
        start = Clock::now();
        int found = 0;
        for (int k = 0; k < lookups; ++k) {
            const int f = static_cast<int>(random() % folders);
            const int i = static_cast<int>(random() % perFolder);
            found += store.fetchNodeWithPath(filePath(f, i)) ? 1 : 0;
        }
        out.byPathMicros = secondsSince(start) * 1e6 / lookups;
        if (found != lookups) {
            std::fprintf(stderr, "lookups missed nodes\n");
            std::exit(1);
        }

        const int childQueries = 2000;
        start = Clock::now();
        size_t children = 0;
        for (int k = 0; k < childQueries; ++k) {
            children +=
                store.fetchChildrenNodesWithPath(folderPath(static_cast<int>(random() % folders))).size();
        }
        out.childrenMicros = secondsSince(start) * 1e6 / childQueries;
        // Each folder has perFolder file children, so the total must be childQueries times
        // perFolder.
        if (children != static_cast<size_t>(childQueries) * perFolder) {
            std::fprintf(stderr, "children queries returned %zu\n", children);
            std::exit(1);
        }

        const int walks = 5;
        start = Clock::now();
        for (int k = 0; k < walks; ++k) {
            // A walk must return folders plus files, folders * (perFolder + 1) nodes; the check
            // does not count the tree.
            if (store.fetchAllNodesWithObjectIDAndPathProperty().size() !=
                static_cast<size_t>(folders) * (perFolder + 1)) {
                std::fprintf(stderr, "walk missed nodes\n");
                std::exit(1);
            }
        }
        out.allNodesMillis = secondsSince(start) * 1e3 / walks;
        // The TRUNCATE checkpoint moves logged pages into the main file and empties the log, so
        // the file size covers all the data.
        context->database()->executeScript(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
        out.fileBytes = QFileInfo(store.storeFilePath()).size();

        start = Clock::now();
        // Timed last, since it empties the store.
        store.deleteAllTrees(); // what a logout does
        out.deleteAllMillis = secondsSince(start) * 1e3;
    });
    return out;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int folders = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int perFolder = argc > 2 ? std::atoi(argv[2]) : 100;
    // Two separate temporary folders, so each measure opens a fresh store.
    QTemporaryDir big, small;
    const Figures large = measure(big.path(), folders, perFolder);
    // The reference divides both counts by 10, keeping at least 1 of each. The default 1,000 x 100
    // becomes 100 x 10, which is 1% of the files.
    const Figures reference = measure(small.path(), std::max(1, folders / 10), std::max(1, perFolder / 10));

    std::printf("store with %d folders x %d files (%d nodes)\n", folders, perFolder,
                folders * (perFolder + 1));
    std::printf("insert and save:                           %.2f s\n", large.insertSeconds);
    std::printf("fetchNodeWithPath:                         %.1f us\n", large.byPathMicros);
    std::printf("fetchChildrenNodesWithPath (%d children):  %.1f us\n", perFolder, large.childrenMicros);
    std::printf("fetchAllNodesWithObjectIDAndPathProperty:  %.1f ms\n", large.allNodesMillis);
    std::printf("store file:                                %.1f MiB\n", large.fileBytes / 1048576.0);
    std::printf("deleteAllTrees:                            %.1f ms\n", large.deleteAllMillis);
    std::printf("reference store (1%% of the nodes): fetchNodeWithPath %.1f us\n", reference.byPathMicros);
    // A value above 1 means path lookups slow down as the store grows.
    std::printf("ratio fetchNodeWithPath 100x nodes / reference: %.2f (index lookups stay near 1)\n",
                large.byPathMicros / reference.byPathMicros);
    // Exits with 0 whatever the ratio.
    return 0;
}
