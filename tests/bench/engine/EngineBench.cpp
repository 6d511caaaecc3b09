// The sync manager's walk of the Vorlen folder at 100,000 files of 1 KiB in 1,000 folders:
//  - first walk and index: every file becomes a node, is indexed and queued for upload;
//  - no-change walk: a later start-up walk over the same, unchanged tree (median of RUNS);
// each as a ratio to `find DIR -printf '%s %T@\n'` over the same tree in the same run (the first
// walk against the median of RUNS finds; each no-change walk against a find run right before it,
// the median of those ratios), and the peak RSS of the process with the 100,000 nodes in the store.
// Goals: the no-change walk at most 2x find, peak RSS at most 100 MiB.

#include "actions/VLSyncActionManager.h"
#include "env/VLCurrentUser.h"
#include "platform/VLDispatch.h"
#include "store/VLPersistentManager.h"
#include "sync/VLSyncManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Waits without spinning: the engine's work does not need the main thread, and a busy main
// thread would take a core from the walk on a small machine.
bool pollUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

double timeFind(const QString& dir) {
    QProcess find;
    find.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    find.start(QStringLiteral("find"), {dir, QStringLiteral("-printf"), QStringLiteral("%s %T@\\n")});
    find.waitForFinished(-1);
    return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

std::unique_ptr<VLSyncManager> makeEngine(qint64 scanVersion) {
    VLSyncManagerConfiguration cfg;
    cfg.fileScanVersion = scanVersion;
    cfg.useMonitor = false;
    auto engine = std::make_unique<VLSyncManager>(cfg);
    // Transfers are not measured: the processor is held as while the network is away.
    engine->reachabilityChange(false);
    QCoreApplication::processEvents();
    return engine;
}

double timeWalk(VLSyncManager& engine) {
    std::promise<double> finished;
    QElapsedTimer timer;
    timer.start();
    engine.enumerateRootFolderWithPathsNeedDownload(
        {}, [&] { finished.set_value(static_cast<double>(timer.nsecsElapsed()) / 1e9); });
    return finished.get_future().get();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int folders = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int perFolder = argc > 2 ? std::atoi(argv[2]) : 100;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;

    QTemporaryDir home;
    for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
        qputenv(var, QFile::encodeName(home.path() + QLatin1Char('/') + QString::fromLatin1(var)));
    }
    const QString root = home.path() + QStringLiteral("/Vorlen");
    const QByteArray content(1024, 'v');
    for (int f = 0; f < folders; ++f) {
        const QString dir = root + QStringLiteral("/folder%1").arg(f);
        QDir().mkpath(dir);
        for (int i = 0; i < perFolder; ++i) {
            QFile file(dir + QStringLiteral("/file%1.bin").arg(i));
            file.open(QIODevice::WriteOnly);
            QByteArray bytes = content;
            bytes.replace(0, 16, QByteArray::number(f * perFolder + i).leftJustified(16, ' '));
            file.write(bytes);
        }
    }
    const int total = folders * perFolder;
    VLCurrentUser::set(1, root);

    std::vector<double> finds;
    for (int r = 0; r < runs; ++r) {
        finds.push_back(timeFind(root));
    }
    const double find = median(finds);

    // First walk and index: until every node has its index result.
    double first = 0;
    {
        auto engine = makeEngine(1);
        QElapsedTimer timer;
        timer.start();
        timeWalk(*engine);
        auto* store = VLPersistentManager::sharedManager();
        pollUntil(
            [&] {
                if (engine->fetchIndexQueueCount() != 0) {
                    return false;
                }
                qint64 indexing = -1;
                store->performBlockAndWait(
                    [&] { indexing = store->fetchIndexingTasksCountWithExcludePaths({}); });
                return indexing == 0;
            },
            3600 * 1000);
        first = static_cast<double>(timer.nsecsElapsed()) / 1e9;
        engine->shutdown();
    }
    VLSyncActionManager::resetSharedManager();

    struct rusage afterFirst {};
    getrusage(RUSAGE_SELF, &afterFirst);

    // Each no-change walk is paired with a find right before it: on a machine whose load changes
    // from minute to minute, the ratio of the pair is steadier than a ratio of medians.
    std::vector<double> walks;
    std::vector<double> walkRatios;
    for (int r = 0; r < runs; ++r) {
        const double pairedFind = timeFind(root);
        auto engine = makeEngine(2 + r);
        walks.push_back(timeWalk(*engine));
        walkRatios.push_back(walks.back() / pairedFind);
        if (engine->fetchIndexQueueCount() != 0) {
            std::fprintf(stderr, "warning: the no-change walk queued %lld files for indexing\n",
                         static_cast<long long>(engine->fetchIndexQueueCount()));
        }
        engine->shutdown();
        VLSyncActionManager::resetSharedManager();
    }
    const double walk = median(walks);

    qint64 nodes = 0;
    VLPersistentManager::sharedManager()->performBlockAndWait([&] {
        nodes = static_cast<qint64>(
            VLPersistentManager::sharedManager()->fetchAllNodesWithObjectIDAndPathProperty().size());
    });
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);

    std::printf("tree: %d files in %d folders (%lld nodes); find %.3f s, first walk and index %.3f s, "
                "no-change walk %.3f s (medians of %d)\n",
                total, folders, static_cast<long long>(nodes), find, first, walk, runs);
    std::printf("no-change walk / find: %.2f\n", median(walkRatios));
    std::printf("first walk and index / find: %.2f\n", first / find);
    std::printf("peak RSS at %d nodes: %ld MiB\n", total, usage.ru_maxrss / 1024);
    std::fprintf(stderr, "(peak RSS after the first walk and index: %ld MiB)\n", afterFirst.ru_maxrss / 1024);
    VLPersistentManager::resetSharedManager();
    return 0;
}
