#include "SyncHarness.h"

#include <sys/stat.h>
#include <sys/time.h>

using namespace harness;

namespace {

qint64 mtimeOf(const QString& path) {
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return static_cast<qint64>(st.st_mtim.tv_sec);
}

void setMtime(const QString& path, qint64 seconds) {
    struct timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ::utimes(QFile::encodeName(path).constData(), times);
}

} // namespace

// The start-up walk takes known, unchanged folders and files without loading their nodes. What
// changed while the program was stopped inside folders whose own time did not change must still
// be found: an edited file, a new one, a deleted one. A walk over an unchanged tree changes
// nothing on the server, and every node carries the new run's scan version.
TEST_F(EngineTest, StartUpWalkFindsChangesInsideUnchangedFolders) {
    write(QStringLiteral("/a/one.txt"), "one");
    write(QStringLiteral("/a/b/two.txt"), "two");
    write(QStringLiteral("/a/b/c/three.txt"), "three");
    write(QStringLiteral("/top.txt"), "top");
    startEngine();
    stopEngine();

    const QStringList folders = {root + QStringLiteral("/a"), root + QStringLiteral("/a/b"),
                                 root + QStringLiteral("/a/b/c")};
    std::vector<qint64> folderTimes;
    for (const auto& folder : folders) {
        folderTimes.push_back(mtimeOf(folder));
    }
    const QString edited = root + QStringLiteral("/a/b/c/three.txt");
    const qint64 editedTime = mtimeOf(edited);
    write(QStringLiteral("/a/b/c/three.txt"), "three, edited");
    setMtime(edited, editedTime + 10);
    write(QStringLiteral("/a/b/new.txt"), "new");
    ASSERT_TRUE(QFile::remove(root + QStringLiteral("/a/one.txt")));
    for (qsizetype i = 0; i < folders.size(); ++i) {
        setMtime(folders[i], folderTimes[static_cast<size_t>(i)]);
    }

    restartEngine();
    EXPECT_TRUE(hasNode(QStringLiteral("/a/b/new.txt")));
    EXPECT_FALSE(hasNode(QStringLiteral("/a/one.txt")));
    expectFolderEqualsServer();

    const auto commits = service->commitCountByPath;
    restartEngine();
    EXPECT_EQ(service->commitCountByPath, commits) << "an unchanged tree sends nothing";
    auto store = VLPersistentManager::sharedManager();
    store->performBlockAndWait([&] {
        for (const auto& node : store->fetchAllNodes()) {
            EXPECT_EQ(node->scanVersion(), scanVersion) << node->path().toStdString();
        }
    });
    expectFolderEqualsServer();
}
