// Work dropped after failures is found again, and what cannot sync is counted with its reason.
#include "SyncHarness.h"

#include <unistd.h>

using namespace harness;

namespace {

class StuckTest : public EngineTest {
protected:
    QStringList itemPaths() const {
        QStringList out;
        for (const auto& item : engine->unsyncableItems()) {
            out << item.path;
        }
        return out;
    }
    QString reasonOf(const QString& path) const {
        for (const auto& item : engine->unsyncableItems()) {
            if (item.path == path) {
                return item.reason;
            }
        }
        return {};
    }
    void giveUpDownloads(const QString& path, int count) {
        std::lock_guard lock(service->m);
        service->downloadGiveUps[path] = count;
    }
};

TEST(DroppedRetryPause, DoublesFromTheLeastToTheLongest) {
    struct Case {
        int retries, expected;
    };
    const std::vector<Case> cases = {{0, 60000},   {1, 120000},  {2, 240000},  {5, 1920000},
                                     {6, 3600000}, {7, 3600000}, {60, 3600000}};
    for (const Case& c : cases) {
        EXPECT_EQ(VLSyncManager::droppedRetryPauseMs(c.retries, 60000, 3600000), c.expected) << c.retries;
    }
}

// The first download and the first retry both give up, so the file arrives only on the second
// retry, three downloads in all; droppedRetryMinMs of 500 keeps both pauses short enough for the
// waits.
TEST_F(StuckTest, GivenUpDownloadIsCountedAndRetriedUntilItSucceeds) {
    droppedRetryMinMs = 500;
    service->serverPut(QStringLiteral("/a.txt"), "from the server");
    // The first download and the first retry both give up; the second retry succeeds.
    giveUpDownloads(QStringLiteral("/a.txt"), 2);
    startEngine(false, false);
    // While the retry pause runs, the path is the only counted item and no local file exists yet.
    ASSERT_TRUE(waitUntil([&] { return itemPaths() == QStringList{QStringLiteral("/a.txt")}; }));
    EXPECT_TRUE(reasonOf(QStringLiteral("/a.txt")).contains(QStringLiteral("selvo 下载文件错误")));
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/a.txt")));
    EXPECT_EQ(engine->waitingRetryCount(), 0) << "counted items are not waiting work";

    // Success clears the item: the file appears, the engine settles and the unsyncable list must
    // end empty.
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(root + QStringLiteral("/a.txt")); }));
    ASSERT_TRUE(waitSettled());
    ASSERT_TRUE(waitUntil([&] { return engine->unsyncableItems().empty(); }));
    EXPECT_EQ(download->downloads.load(), 3);
    expectFolderEqualsServer();
}

// The hour-long minimum pause means no retry can happen before the restart, so the file appearing
// afterwards shows that the restart queued the dropped download again.
TEST_F(StuckTest, RestartQueuesDroppedWorkAgain) {
    droppedRetryMinMs = 3600000; // no retry within the first run
    service->serverPut(QStringLiteral("/b.txt"), "bee");
    giveUpDownloads(QStringLiteral("/b.txt"), 1);
    startEngine();
    ASSERT_TRUE(waitUntil([&] { return itemPaths() == QStringList{QStringLiteral("/b.txt")}; }));
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/b.txt")));

    restartEngine();
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(root + QStringLiteral("/b.txt")); }));
    ASSERT_TRUE(waitSettled());
    EXPECT_TRUE(waitUntil([&] { return engine->unsyncableItems().empty(); }));
    expectFolderEqualsServer();
}

// A local file appears at the path between the give-up and the retry, and the engine has no record
// of it. The retry must still put the server bytes at the path, and the local bytes must survive
// in exactly one conflict copy.
TEST_F(StuckTest, RetryNeverOverwritesALocalFileItDoesNotKnow) {
    droppedRetryMinMs = 1000;
    service->serverPut(QStringLiteral("/c.txt"), "server version");
    giveUpDownloads(QStringLiteral("/c.txt"), 1);
    startEngine(false, false);
    ASSERT_TRUE(waitUntil([&] { return itemPaths() == QStringList{QStringLiteral("/c.txt")}; }));
    // Written while the retry waits, unseen by the engine (no monitor).
    write(QStringLiteral("/c.txt"), "local version");
    ASSERT_TRUE(waitUntil([&] {
        return VLTestSupport::readFile(root + QStringLiteral("/c.txt")) == QByteArray("server version");
    }));
    ASSERT_TRUE(waitSettled());
    walk(); // the conflict copy goes up
    QStringList copies;
    // A path counts as a copy when it contains the conflict marker; each copy must hold the local
    // bytes, and the count after the loop must be exactly one.
    for (const auto& [path, entry] : localTree()) {
        if (path.contains(QStringLiteral("冲突的文件"))) {
            copies << path;
            EXPECT_EQ(VLTestSupport::readFile(root + path), QByteArray("local version"));
        }
    }
    EXPECT_EQ(copies.size(), 1);
    EXPECT_TRUE(waitUntil([&] { return engine->unsyncableItems().empty(); }));
    expectFolderEqualsServer();
}

// Two names hold control characters, two are skipped on purpose, one file is plain and one is a
// symlink; only the two names with control characters may be counted, the bell file first.
TEST_F(StuckTest, CountsRefusedNamesAndRecordedItemsButNotIgnoredOnes) {
    write(QStringLiteral("/bell\x07.txt"), "x");
    write(QStringLiteral("/tab\tdir/inner.txt"), "x");
    write(QStringLiteral("/a:b.txt"), "ignored on purpose");
    write(QStringLiteral("/.DS_Store"), "ignored on purpose");
    write(QStringLiteral("/ok.txt"), "fine");
    // The link is relative, so it points at ok.txt in the same folder; it is unlinked at the end
    // of the test.
    ASSERT_EQ(::symlink("ok.txt", QFile::encodeName(root + QStringLiteral("/link")).constData()), 0);
    startEngine();
    const std::vector<VLUnsyncableItem> items = engine->unsyncableItems();
    ASSERT_EQ(items.size(), 2u) << itemPaths().join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(items[0].path, QStringLiteral("/bell\x07.txt"));
    EXPECT_EQ(items[0].reason, QStringLiteral("名称含有控制字符"));
    // The refused folder is counted by its own path, and the file inside it adds no entry.
    EXPECT_EQ(items[1].path, QStringLiteral("/tab\tdir")) << "a refused folder counts once";

    // Recorded by another part of the engine, with its reason, until cleared.
    engine->recordUnsyncableItem(QStringLiteral("/kind"), QStringLiteral("服务器上是文件夹"));
    EXPECT_EQ(reasonOf(QStringLiteral("/kind")), QStringLiteral("服务器上是文件夹"));
    // Clearing removes only the recorded entry; the two refused names stay counted.
    engine->clearUnsyncableItem(QStringLiteral("/kind"));
    EXPECT_EQ(itemPaths().size(), 2);

    // Renamed to a name the service takes: no longer counted, and it syncs.
    ASSERT_TRUE(QFile::rename(root + QStringLiteral("/bell\x07.txt"), root + QStringLiteral("/bell.txt")));
    // A walk sees the rename: the old name leaves the list and the new name reaches the service,
    // while the refused folder stays.
    walk();
    EXPECT_EQ(itemPaths(), QStringList{QStringLiteral("/tab\tdir")});
    EXPECT_TRUE(service->snapshot().count(QStringLiteral("/bell.txt")));
    ::unlink(QFile::encodeName(root + QStringLiteral("/link")).constData());
}

} // namespace
