#include "SyncHarness.h"

#include "monitor/VLMonitor.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QThread>
#include <chrono>
#include <functional>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

using namespace harness;

namespace {
constexpr quint32 kCreatedFile = kVLFSEventFlagItemCreated | kVLFSEventFlagItemIsFile;
constexpr quint32 kModifiedFile = kVLFSEventFlagItemModified | kVLFSEventFlagItemIsFile;
constexpr quint32 kCreatedDir = kVLFSEventFlagItemCreated | kVLFSEventFlagItemIsDir;
constexpr quint32 kRemovedFile = kVLFSEventFlagItemRemoved | kVLFSEventFlagItemIsFile;
constexpr quint32 kRescan = kVLFSEventFlagMustScanSubDirs | kVLFSEventFlagItemIsDir;

void setMtime(const QString& path, qint64 seconds) {
    struct timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ::utimes(QFile::encodeName(path).constData(), times);
}
} // namespace

TEST_F(EngineTest, StartUpSyncsBothWays) {
    write(QStringLiteral("/local.txt"), "from here");
    service->serverPut(QStringLiteral("/remote.txt"), "from there");
    startEngine();
    expectFolderEqualsServer();
    EXPECT_EQ(service->contentOf(QStringLiteral("/local.txt")), QByteArray("from here"));
}

TEST_F(EngineTest, FolderCreatedWithFilesMakesNodesAncestorsFirst) {
    startEngine();
    write(QStringLiteral("/A/B/one.txt"), "1");
    write(QStringLiteral("/A/B/two.txt"), "22");
    write(QStringLiteral("/A/three.txt"), "333");
    events({{QStringLiteral("/A"), kCreatedDir}});
    EXPECT_LT(nodeRow(QStringLiteral("/A")), nodeRow(QStringLiteral("/A/B")));
    EXPECT_LT(nodeRow(QStringLiteral("/A/B")), nodeRow(QStringLiteral("/A/B/one.txt")));
    EXPECT_LT(nodeRow(QStringLiteral("/A")), nodeRow(QStringLiteral("/A/three.txt")));
    expectFolderEqualsServer();
}

TEST_F(EngineTest, EmptyNewFileIsSkippedUntilWritten) {
    startEngine();
    write(QStringLiteral("/empty.txt"), "");
    events({{QStringLiteral("/empty.txt"), kCreatedFile | kVLFSEventFlagItemModified}});
    EXPECT_FALSE(hasNode(QStringLiteral("/empty.txt")));
    write(QStringLiteral("/empty.txt"), "now with content");
    events({{QStringLiteral("/empty.txt"), kModifiedFile}});
    EXPECT_TRUE(hasNode(QStringLiteral("/empty.txt")));
    expectFolderEqualsServer();
}

TEST_F(EngineTest, IgnoredAndRefusedNamesNeverBecomeNodes) {
    const QStringList ignored = {QStringLiteral("/.DS_Store"), QStringLiteral("/a:b.txt"),
                                 QStringLiteral("/st*r"),      QStringLiteral("/pi|pe"),
                                 QStringLiteral("/.vorlen"),   QStringLiteral("/.uid")};
    for (const QString& name : ignored) {
        write(name, "x");
    }
    // Names the service refuses: a control character, and a name that is not valid UTF-8.
    write(QStringLiteral("/bell\x07.txt"), "x");
    // Not valid UTF-8: created through the raw bytes.
    const QByteArray badUtf8 = QFile::encodeName(root) + QByteArray("/bad\xff\xfe.txt");
    {
        FILE* raw = ::fopen(badUtf8.constData(), "w");
        ASSERT_NE(raw, nullptr);
        ::fputs("x", raw);
        ::fclose(raw);
    }
    write(QStringLiteral("/ok.txt"), "fine");
    startEngine();
    auto store = VLPersistentManager::sharedManager();
    QStringList nodePaths;
    store->performBlockAndWait([&] {
        for (const auto& node : store->fetchAllNodes()) {
            nodePaths << node->path();
        }
    });
    EXPECT_EQ(nodePaths, QStringList{QStringLiteral("/ok.txt")});
    {
        std::lock_guard lock(host->m);
        EXPECT_EQ(host->refused.size(), 2) << host->refused.join(QLatin1Char('\n')).toStdString();
    }
    // A second walk reports nothing new, and nothing is taken for a deletion.
    walk();
    {
        std::lock_guard lock(host->m);
        EXPECT_EQ(host->refused.size(), 2);
    }
    auto server = service->snapshot();
    EXPECT_EQ(server.size(), 1u);
    EXPECT_TRUE(server.count(QStringLiteral("/ok.txt")));
    ::unlink(badUtf8.constData()); // QTemporaryDir cannot name it
}

TEST_F(EngineTest, RescanRecordReindexesItsSubtree) {
    write(QStringLiteral("/D/a.txt"), "old a");
    write(QStringLiteral("/D/E/b.txt"), "old b");
    startEngine();
    // New content under the same modification time, reported by nothing but the rescan record.
    const QFileInfo a(root + QStringLiteral("/D/a.txt"));
    const qint64 mtime = a.lastModified().toSecsSinceEpoch();
    write(QStringLiteral("/D/a.txt"), "new a");
    write(QStringLiteral("/D/E/b.txt"), "new b");
    setMtime(root + QStringLiteral("/D/a.txt"), mtime);
    setMtime(root + QStringLiteral("/D/E/b.txt"), mtime);
    events({{QStringLiteral("/D"), kRescan}});
    EXPECT_EQ(service->contentOf(QStringLiteral("/D/a.txt")), QByteArray("new a"));
    EXPECT_EQ(service->contentOf(QStringLiteral("/D/E/b.txt")), QByteArray("new b"));
    expectFolderEqualsServer();
}

TEST_F(EngineTest, FileDeletedWhileStoppedIsDeletedOnTheServer) {
    write(QStringLiteral("/keep.txt"), "keep");
    write(QStringLiteral("/gone.txt"), "gone");
    startEngine();
    ASSERT_EQ(service->snapshot().size(), 2u);
    stopEngine();
    QFile::remove(root + QStringLiteral("/gone.txt"));
    restartEngine();
    EXPECT_FALSE(hasNode(QStringLiteral("/gone.txt")));
    expectFolderEqualsServer();
}

TEST_F(EngineTest, SixUploadsRunFiveAtOnce) {
    startEngine();
    upload->gate = true;
    std::vector<std::pair<QString, quint32>> records;
    for (int i = 0; i < 6; ++i) {
        const QString name = QStringLiteral("/f%1.txt").arg(i);
        write(name, QByteArray("content ") + QByteArray::number(i));
        records.push_back({name, kModifiedFile});
    }
    events(records, false);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(upload->m);
        return upload->started == 5;
    }));
    VLTestSupport::processEventsFor(200);
    {
        std::lock_guard lock(upload->m);
        EXPECT_EQ(upload->started, 5);
        EXPECT_EQ(upload->maxRunning, 5);
    }
    upload->release(1);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(upload->m);
        return upload->started == 6;
    }));
    upload->gate = false;
    upload->release(10);
    ASSERT_TRUE(waitSettled());
    EXPECT_EQ(upload->maxRunning, 5);
    expectFolderEqualsServer();
}

TEST_F(EngineTest, ExcludedFolderIsRemovedLocallyAndComesBack) {
    service->serverMkdir(QStringLiteral("/Photos"));
    service->serverPut(QStringLiteral("/Photos/p1.jpg"), "p1");
    service->serverPut(QStringLiteral("/Photos/p2.jpg"), "p2");
    service->serverPut(QStringLiteral("/doc.txt"), "doc");
    startEngine();
    expectFolderEqualsServer();
    // A local file not uploaded yet stays when its folder leaves the sync.
    bool done = false;
    engine->setNonSyncPaths({QStringLiteral("/Photos")}, true, [&] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }));
    ASSERT_TRUE(waitSettled());
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/Photos")));
    EXPECT_TRUE(engine->binarySearchIsInExcludePath(QStringLiteral("/Photos/p1.jpg")));
    EXPECT_EQ(service->snapshot().size(), 4u) << "nothing is deleted on the server";
    done = false;
    engine->setNonSyncPaths({}, true, [&] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }));
    ASSERT_TRUE(waitSettled());
    EXPECT_EQ(VLTestSupport::readFile(root + QStringLiteral("/Photos/p2.jpg")), QByteArray("p2"));
    expectFolderEqualsServer();
}

TEST_F(EngineTest, HostileServerPathIsRefusedWhileTheRestSyncs) {
    service->serverPut(QStringLiteral("/fine.txt"), "fine");
    service->serverFeedRaw(QStringLiteral("/../escape.txt"), "evil");
    service->serverFeedRaw(QStringLiteral("/a/./b.txt"), "evil");
    service->serverPut(QStringLiteral("/also-fine.txt"), "also");
    startEngine();
    EXPECT_FALSE(QFileInfo::exists(home->path() + QStringLiteral("/escape.txt")));
    expectFolderEqualsServer();
}

TEST_F(EngineTest, EveryChangeFeedFetchIsAnnouncedToTheHostWhileItRuns) {
    host->isUpdating = [this] { return engine && engine->updateManager()->isUpdating(); };
    service->serverPut(QStringLiteral("/a.txt"), "a");
    startEngine();
    int first = 0;
    {
        std::lock_guard lock(host->m);
        first = host->willFetch;
    }
    EXPECT_GE(first, 1) << "the start's fetch";
    engine->fetchUpdate();
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(host->m);
        return host->willFetch > first;
    }));
    ASSERT_TRUE(waitSettled());
    std::lock_guard lock(host->m);
    // The status line reads the update manager when told: it must find the fetch running.
    EXPECT_EQ(host->willFetchWhileNotUpdating, 0);
}

TEST_F(EngineTest, MassDeletionIsHeldUntilConfirmed) {
    for (int i = 0; i < 80; ++i) {
        write(QStringLiteral("/m/file%1.txt").arg(i), QByteArray::number(i));
    }
    startEngine();
    ASSERT_EQ(service->snapshot().size(), 81u);
    stopEngine();
    for (int i = 0; i < 60; ++i) {
        QFile::remove(root + QStringLiteral("/m/file%1.txt").arg(i));
    }
    restartEngine();
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(host->m);
        return !host->held.empty();
    }));
    EXPECT_EQ(service->snapshot().size(), 81u) << "nothing deleted before the user confirms";
    EXPECT_EQ(engine->heldDeletionPaths().size(), 60);
    {
        std::lock_guard lock(host->m);
        EXPECT_EQ(host->held.front().fileCount, 60);
        EXPECT_EQ(host->held.front().reason, VLDeletionHoldReason::MassDeletion);
    }
    // Everything else keeps syncing meanwhile.
    write(QStringLiteral("/new.txt"), "new");
    events({{QStringLiteral("/new.txt"), kModifiedFile}});
    EXPECT_EQ(service->contentOf(QStringLiteral("/new.txt")), QByteArray("new"));
    engine->confirmHeldDeletions();
    ASSERT_TRUE(waitUntil([&] { return service->snapshot().size() == 22u; }));
    ASSERT_TRUE(waitSettled());
    expectFolderEqualsServer();
}

TEST_F(EngineTest, EmptiedFolderHoldsDeletionsAndRestoreBringsThemBack) {
    write(QStringLiteral("/a.txt"), "a");
    write(QStringLiteral("/b.txt"), "b");
    startEngine();
    stopEngine();
    QFile::remove(root + QStringLiteral("/a.txt"));
    QFile::remove(root + QStringLiteral("/b.txt"));
    restartEngine();
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(host->m);
        return !host->held.empty();
    }));
    {
        std::lock_guard lock(host->m);
        EXPECT_EQ(host->held.front().reason, VLDeletionHoldReason::FolderEmpty);
    }
    EXPECT_EQ(service->snapshot().size(), 2u);
    engine->restoreHeldDeletions();
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(root + QStringLiteral("/a.txt")); }));
    ASSERT_TRUE(waitSettled());
    expectFolderEqualsServer();
}

TEST_F(EngineTest, BatchDeletingMostFilesIsHeld) {
    std::vector<std::pair<QString, quint32>> removed;
    for (int i = 0; i < 60; ++i) {
        write(QStringLiteral("/f%1").arg(i), QByteArray::number(i));
    }
    startEngine();
    for (int i = 0; i < 55; ++i) {
        QFile::remove(root + QStringLiteral("/f%1").arg(i));
        removed.push_back({QStringLiteral("/f%1").arg(i), kRemovedFile});
    }
    events(removed);
    EXPECT_TRUE(engine->hasHeldDeletions());
    EXPECT_EQ(service->snapshot().size(), 60u);
    engine->confirmHeldDeletions();
    ASSERT_TRUE(waitUntil([&] { return service->snapshot().size() == 5u; }));
    ASSERT_TRUE(waitSettled());
    expectFolderEqualsServer();
}

TEST_F(EngineTest, MissingVorlenFolderTakesTheLostFolderPath) {
    write(QStringLiteral("/a.txt"), "a");
    startEngine();
    stopEngine();
    QDir(root).removeRecursively();
    startEngine(false, false);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(host->m);
        return host->lostFolder > 0;
    }));
    VLTestSupport::processEventsFor(200);
    EXPECT_EQ(service->snapshot().size(), 1u);
    EXPECT_FALSE(engine->hasHeldDeletions());
}

TEST_F(EngineTest, ServerChangeDuringLocalEditEndsAsConflictCopy) {
    write(QStringLiteral("/report.txt"), "base");
    startEngine();
    // Both sides change the file: the local edit survives as a conflict copy.
    service->serverPut(QStringLiteral("/report.txt"), "server edit");
    write(QStringLiteral("/report.txt"), "local edit");
    setMtime(root + QStringLiteral("/report.txt"), 1400000000);
    engine->fetchUpdate();
    ASSERT_TRUE(waitSettled());
    events({{QStringLiteral("/report.txt"), kModifiedFile}});
    walk();
    EXPECT_EQ(VLTestSupport::readFile(root + QStringLiteral("/report.txt")), QByteArray("server edit"));
    bool foundCopy = false;
    for (const auto& [path, entry] : localTree()) {
        if (path.startsWith(QStringLiteral("/report(冲突的文件"))) {
            foundCopy = VLTestSupport::readFile(root + path) == "local edit";
        }
    }
    EXPECT_TRUE(foundCopy);
    expectFolderEqualsServer();
}

// ---- with real inotify

TEST_F(EngineTest, EditorSaveThroughTemporaryFileCommitsTheTargetOnce) {
    write(QStringLiteral("/doc.txt"), "v1");
    startEngine(true);
    int before = 0;
    {
        std::lock_guard lock(service->m);
        before = service->commitCountByPath[QStringLiteral("/doc.txt")];
    }
    write(QStringLiteral("/.doc.txt.swp"), "v2 being written");
    QFile::remove(root + QStringLiteral("/doc.txt"));
    ASSERT_TRUE(QFile::rename(root + QStringLiteral("/.doc.txt.swp"), root + QStringLiteral("/doc.txt")));
    ASSERT_TRUE(waitUntil(
        [&] { return service->contentOf(QStringLiteral("/doc.txt")) == QByteArray("v2 being written"); }));
    ASSERT_TRUE(waitSettled());
    EXPECT_FALSE(hasNode(QStringLiteral("/.doc.txt.swp")));
    {
        std::lock_guard lock(service->m);
        EXPECT_EQ(service->commitCountByPath[QStringLiteral("/doc.txt")], before + 1);
        EXPECT_EQ(service->commitCountByPath.count(QStringLiteral("/.doc.txt.swp")), 0u);
    }
    expectFolderEqualsServer();
}

TEST_F(EngineTest, FolderMovedInIsPickedUpWithItsContent) {
    startEngine(true);
    const QString outside = home->path() + QStringLiteral("/outside");
    QDir().mkpath(outside + QStringLiteral("/sub"));
    VLTestSupport::writeFile(outside + QStringLiteral("/x.txt"), "x");
    VLTestSupport::writeFile(outside + QStringLiteral("/sub/y.txt"), "y");
    ASSERT_TRUE(QDir().rename(outside, root + QStringLiteral("/moved")));
    ASSERT_TRUE(waitUntil([&] { return service->snapshot().size() == 4u; }));
    ASSERT_TRUE(waitSettled());
    expectFolderEqualsServer();
}

TEST_F(EngineTest, FolderMovedOutIsADeletion) {
    write(QStringLiteral("/out/a.txt"), "a");
    write(QStringLiteral("/out/b.txt"), "b");
    write(QStringLiteral("/stay.txt"), "stay");
    startEngine(true);
    ASSERT_EQ(service->snapshot().size(), 4u);
    ASSERT_TRUE(QDir().rename(root + QStringLiteral("/out"), home->path() + QStringLiteral("/out")));
    ASSERT_TRUE(waitUntil([&] { return service->snapshot().size() == 1u; }));
    ASSERT_TRUE(waitSettled());
    EXPECT_FALSE(hasNode(QStringLiteral("/out/a.txt")));
    expectFolderEqualsServer();
}

TEST_F(EngineTest, WatchLimitFallsBackToPeriodicWalksAndTellsTheUserOnce) {
    for (const char* dir : {"/a/b/c", "/d/e", "/f"}) {
        QDir().mkpath(root + QString::fromLatin1(dir));
    }
    maxWatches = 2;
    startEngine(true);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(host->m);
        return !host->watchLimit.isEmpty();
    }));
    // Changes in every folder are still seen, watched or not.
    write(QStringLiteral("/a/b/c/deep.txt"), "deep");
    write(QStringLiteral("/f/flat.txt"), "flat");
    ASSERT_TRUE(waitUntil([&] {
        return service->contentOf(QStringLiteral("/a/b/c/deep.txt")) == "deep" &&
               service->contentOf(QStringLiteral("/f/flat.txt")) == "flat";
    }));
    ASSERT_TRUE(waitSettled());
    {
        std::lock_guard lock(host->m);
        EXPECT_EQ(host->watchLimit.size(), 1);
    }
    expectFolderEqualsServer();
    // A deletion in a folder nobody watches is found by a later periodic walk too.
    QFile::remove(root + QStringLiteral("/a/b/c/deep.txt"));
    ASSERT_TRUE(waitUntil([&] { return service->snapshot().count(QStringLiteral("/a/b/c/deep.txt")) == 0; }));
    ASSERT_TRUE(waitSettled());
    expectFolderEqualsServer();
}

TEST_F(EngineTest, FailedFeedFetchesAreRetriedUntilTheChangesArrive) {
    service->serverPut(QStringLiteral("/later.txt"), "eventually");
    {
        std::lock_guard lock(service->m);
        service->fetchFailures = 4;
    }
    startEngine(false, false);
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(root + QStringLiteral("/later.txt")); }));
    ASSERT_TRUE(waitSettled());
    expectFolderEqualsServer();
}

TEST_F(EngineTest, EditDuringUploadCancelsItAndUploadsTheNewContent) {
    startEngine();
    upload->gate = true;
    write(QStringLiteral("/busy.txt"), "first");
    events({{QStringLiteral("/busy.txt"), kModifiedFile}}, false);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(upload->m);
        return upload->started == 1;
    })) << dumpState().toStdString();
    write(QStringLiteral("/busy.txt"), "second, longer");
    upload->gate = false;
    events({{QStringLiteral("/busy.txt"), kModifiedFile}});
    EXPECT_EQ(upload->cancels, 1);
    EXPECT_EQ(service->contentOf(QStringLiteral("/busy.txt")), QByteArray("second, longer"));
    expectFolderEqualsServer();
    // The cancelled upload gave its permit back once: five uploads still run at once.
    upload->gate = true;
    std::vector<std::pair<QString, quint32>> records;
    for (int i = 0; i < 7; ++i) {
        write(QStringLiteral("/n%1").arg(i), QByteArray::number(i));
        records.push_back({QStringLiteral("/n%1").arg(i), kModifiedFile});
    }
    const int before = upload->started;
    events(records, false);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(upload->m);
        return upload->started == before + 5;
    }));
    VLTestSupport::processEventsFor(200);
    EXPECT_EQ(upload->started, before + 5);
    upload->gate = false;
    upload->release(10);
    ASSERT_TRUE(waitSettled());
    expectFolderEqualsServer();
}

// An event on a folder walks everything below it; a file being sent with the time and size it was
// indexed with goes on being sent, once.
TEST_F(EngineTest, FolderEventLeavesAnUnchangedUploadBelowItRunning) {
    write(QStringLiteral("/D/keep.txt"), "k");
    startEngine();
    upload->gate = true;
    const int before = upload->started;
    write(QStringLiteral("/D/big.bin"), "content being sent");
    events({{QStringLiteral("/D/big.bin"), kModifiedFile}}, false);
    ASSERT_TRUE(waitUntil([&] { return upload->started == before + 1; })) << dumpState().toStdString();
    // Outside the folder, so the walk never reaches it: the batch is handled in order, and once
    // other.txt's upload starts, the folder's walk is done.
    write(QStringLiteral("/other.txt"), "other");
    events({{QStringLiteral("/D"), kRescan}, {QStringLiteral("/other.txt"), kModifiedFile}}, false);
    ASSERT_TRUE(waitUntil([&] { return upload->started >= before + 2; })) << dumpState().toStdString();
    upload->gate = false;
    upload->release(10);
    ASSERT_TRUE(waitSettled());
    EXPECT_EQ(upload->cancels, 0);
    EXPECT_EQ(upload->started, before + 2);
    EXPECT_EQ(service->contentOf(QStringLiteral("/D/big.bin")), QByteArray("content being sent"));
    expectFolderEqualsServer();
}

// Monitor records of a large write arrive late. A record seen before the file's indexing was
// queued reports nothing that indexing did not read: the upload it started goes on, once. A
// record seen later may report an edit and stops it.
TEST_F(EngineTest, LateRecordOfAnIndexedWriteLeavesTheUploadRunning) {
    auto steadyNs = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    auto record = [&](const QString& rel, qint64 seenNs) {
        VLFSEventInfo event(root + rel, kModifiedFile);
        event.seenNs = seenNs;
        return event;
    };
    startEngine();
    upload->gate = true;
    const int before = upload->started;
    const qint64 seenBeforeIndexing = steadyNs();
    write(QStringLiteral("/late.bin"), "written once");
    events({{QStringLiteral("/late.bin"), kModifiedFile}}, false);
    ASSERT_TRUE(waitUntil([&] { return upload->started == before + 1; })) << dumpState().toStdString();
    write(QStringLiteral("/marker.txt"), "m");
    // Handled in order: once marker.txt's upload starts, the late record has been dealt with.
    engine->monitorDidReceiveFileSystemEvents({record(QStringLiteral("/late.bin"), seenBeforeIndexing),
                                               record(QStringLiteral("/marker.txt"), steadyNs())});
    ASSERT_TRUE(waitUntil([&] { return upload->started >= before + 2; })) << dumpState().toStdString();
    EXPECT_EQ(upload->cancels, 0);

    engine->monitorDidReceiveFileSystemEvents({record(QStringLiteral("/late.bin"), steadyNs())});
    ASSERT_TRUE(waitUntil([&] { return upload->cancels == 1; })) << dumpState().toStdString();
    upload->gate = false;
    upload->release(10);
    ASSERT_TRUE(waitSettled());
    EXPECT_EQ(service->contentOf(QStringLiteral("/late.bin")), QByteArray("written once"));
    expectFolderEqualsServer();
}

// A device that commits without pause sends push messages without pause: its changes arrive
// while the messages keep coming, not only once they stop.
TEST_F(EngineTest, ChangesArriveWhilePushMessagesKeepComing) {
    startEngine();
    service->serverPut(QStringLiteral("/pushed.txt"), "from elsewhere");
    QElapsedTimer stream;
    stream.start();
    bool arrived = false;
    while (!arrived && stream.elapsed() < 6000) {
        engine->zephManagerDidReceiveMessage();
        VLTestSupport::processEventsFor(200);
        arrived = QFileInfo::exists(root + QStringLiteral("/pushed.txt"));
    }
    EXPECT_TRUE(arrived) << "nothing fetched while the messages kept coming";
    ASSERT_TRUE(waitSettled());
    expectFolderEqualsServer();
}

TEST_F(EngineTest, SharedFolderInvitationIsAnnouncedOnce) {
    auto invitation = std::make_shared<VLPingInfo>(77, 1);
    invitation->status = 1;
    invitation->path = QStringLiteral("/Team");
    service->extraPingInfos << invitation;
    startEngine();
    service->serverPut(QStringLiteral("/poke.txt"), "a change so the next update runs");
    engine->fetchUpdate();
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(root + QStringLiteral("/poke.txt")); }));
    ASSERT_TRUE(waitSettled());
    std::lock_guard lock(host->m);
    EXPECT_EQ(host->notifications, QStringList{QStringLiteral("您有1个共享文件夹邀请。")});
}

TEST_F(EngineTest, ServerChangeDuringUploadKeepsBothVersions) {
    write(QStringLiteral("/both.txt"), "base");
    startEngine();
    const int before = upload->started;
    upload->gate = true;
    write(QStringLiteral("/both.txt"), "local edit");
    setMtime(root + QStringLiteral("/both.txt"), 1400000000);
    events({{QStringLiteral("/both.txt"), kModifiedFile}}, false);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(upload->m);
        return upload->started == before + 1;
    })) << dumpState().toStdString();
    // Another device commits a new version while this upload runs.
    service->serverPut(QStringLiteral("/both.txt"), "server edit");
    engine->fetchUpdate();
    VLTestSupport::processEventsFor(300);
    upload->gate = false;
    upload->release(10);
    ASSERT_TRUE(waitSettled());
    walk();
    QStringList contents;
    for (const auto& [path, entry] : localTree()) {
        if (path.startsWith(QStringLiteral("/both"))) {
            contents << QString::fromUtf8(VLTestSupport::readFile(root + path));
        }
    }
    contents.sort();
    EXPECT_EQ(contents, (QStringList{QStringLiteral("local edit"), QStringLiteral("server edit")}));
    expectFolderEqualsServer();
}

TEST_F(EngineTest, JoinedSharedFolderIsCreatedLocally) {
    auto joined = std::make_shared<VLPingInfo>(88, 0);
    joined->status = 3;
    joined->path = QStringLiteral("/Shared Team");
    auto hostile = std::make_shared<VLPingInfo>(89, 0);
    hostile->status = 3;
    hostile->path = QStringLiteral("/../outside");
    service->extraPingInfos << joined << hostile;
    startEngine();
    EXPECT_TRUE(QFileInfo(root + QStringLiteral("/Shared Team")).isDir());
    EXPECT_FALSE(QFileInfo::exists(home->path() + QStringLiteral("/outside")));
}

// A downloaded file is not indexed again for the download's own write, but an edit reported in the
// same batch (or before the download's own event) is: it changed the size or the time.
TEST_F(EngineTest, EditReportedWithTheDownloadsOwnWriteIsUploaded) {
    startEngine();
    service->serverPut(QStringLiteral("/doc.txt"), "v1 from elsewhere");
    engine->fetchUpdate();
    ASSERT_TRUE(waitUntil(
        [&] { return VLTestSupport::readFile(root + QStringLiteral("/doc.txt")) == "v1 from elsewhere"; }));
    ASSERT_TRUE(waitSettled());
    write(QStringLiteral("/doc.txt"), "v2 edited here");
    events({{QStringLiteral("/doc.txt"), kModifiedFile}});
    EXPECT_EQ(service->contentOf(QStringLiteral("/doc.txt")), QByteArray("v2 edited here"));
    expectFolderEqualsServer();
}

// Leaving a shared folder removes the copies the server holds, keeps an edit not yet committed
// (moved out of the left folder, so it is uploaded into the own space), and the engine settles.
TEST_F(EngineTest, LeftSharedFolderGoesLocallyButKeepsUnsyncedEdits) {
    const QString team = QStringLiteral("/Team");
    auto share = std::make_shared<VLPingInfo>(88, 0);
    share->status = 3;
    share->path = team;
    service->extraPingInfos << share;
    auto store = VLPersistentManager::sharedManager();
    store->performBlockAndWait([&] {
        auto tree = store->managedObjectContextInPrivateQueue()->insertNewObject<VLSyncTree>();
        tree->setNsid(88);
        tree->setPath(team);
        store->save();
    });
    startEngine();
    ASSERT_TRUE(QFileInfo(root + team).isDir());
    write(team + QStringLiteral("/synced.txt"), "on the server");
    write(team + QStringLiteral("/sub/edited.txt"), "committed");
    write(team + QStringLiteral("/sub/also synced.txt"), "on the server too");
    walk();
    ASSERT_EQ(service->contentOf(team + QStringLiteral("/sub/edited.txt")), QByteArray("committed"));
    // An edit nothing has seen yet.
    write(team + QStringLiteral("/sub/edited.txt"), "edited after the commit");
    setMtime(root + team + QStringLiteral("/sub/edited.txt"), 1400000000);

    {
        std::lock_guard lock(service->m);
        share->status = 4;
    }
    engine->fetchUpdate();
    ASSERT_TRUE(waitUntil([&] { return !QFileInfo::exists(root + team); }));
    const QString kept = root + team + QStringLiteral("(已退出的共享文件夹)");
    EXPECT_EQ(VLTestSupport::readFile(kept + QStringLiteral("/sub/edited.txt")),
              QByteArray("edited after the commit"));
    EXPECT_FALSE(QFileInfo::exists(kept + QStringLiteral("/synced.txt")));
    EXPECT_FALSE(QFileInfo::exists(kept + QStringLiteral("/sub/also synced.txt")));
    store->performBlockAndWait([&] { EXPECT_FALSE(store->fetchTreeWithNsid(88)); });
    walk();
    EXPECT_EQ(service->contentOf(team + QStringLiteral("(已退出的共享文件夹)/sub/edited.txt")),
              QByteArray("edited after the commit"));
    std::lock_guard lock(host->m);
    EXPECT_TRUE(host->notifications.contains(QStringLiteral("您已退出共享文件夹组\"/Team\"。")));
}

TEST_F(EngineTest, WorkInterruptedByAStopResumesAfterTheRestart) {
    startEngine();
    upload->gate = true;
    for (int i = 0; i < 3; ++i) {
        write(QStringLiteral("/r%1.txt").arg(i), QByteArray::number(i));
    }
    events({{QStringLiteral("/r0.txt"), kModifiedFile},
            {QStringLiteral("/r1.txt"), kModifiedFile},
            {QStringLiteral("/r2.txt"), kModifiedFile}},
           false);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(upload->m);
        return upload->started == 3;
    }));
    restartEngine(); // the held uploads never finish in the old run
    expectFolderEqualsServer();
    EXPECT_EQ(service->contentOf(QStringLiteral("/r2.txt")), QByteArray("2"));
}

// A server deletion of a file touched here since it was indexed (a new hard link, the same bytes
// written again) but not edited: the file is indexed again, and its unchanged content takes the
// deletion instead of going up again as a new file (which had made another device's edit of it a
// conflict). An edit is kept and sent.
TEST_F(EngineTest, AFileTouchedButNotEditedTakesTheServersDeletion) {
    struct Row {
        const char* name;
        std::function<void(const QString& full)> touch;
        QByteArray after; // the file's content afterwards here and on the server; empty: gone
    };
    const QString outside = QFileInfo(root).path();
    const Row rows[] = {
        {"a new hard link",
         [&](const QString& full) {
             ASSERT_EQ(::link(QFile::encodeName(full).constData(),
                              QFile::encodeName(outside + QStringLiteral("/link")).constData()),
                       0);
         },
         {}},
        {"the same bytes written again",
         [](const QString& full) { ASSERT_TRUE(VLTestSupport::writeFile(full, "base content")); },
         {}},
        {"an edit", [](const QString& full) { ASSERT_TRUE(VLTestSupport::writeFile(full, "edited here")); },
         "edited here"},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        write(QStringLiteral("/row%1.txt").arg(i), "base content");
    }
    startEngine();
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        const QString path = QStringLiteral("/row%1.txt").arg(i);
        QThread::msleep(20); // a later change time
        rows[i].touch(root + path);
        service->serverDelete(path);
        engine->fetchUpdate();
        ASSERT_TRUE(waitSettled()) << dumpState().toStdString();
        walk();
        ASSERT_TRUE(waitSettled());
        EXPECT_EQ(VLTestSupport::readFile(root + path), rows[i].after);
        EXPECT_EQ(service->contentOf(path), rows[i].after);
    }
    expectFolderEqualsServer();
}

// A file moved away while its content was on the wire: what was sent is no longer the file at that
// path, so it is not committed there (with the real service the commit would also bring back the
// folders of a path this side no longer has), and the node does not stay uploading whether the
// upload read the file (and failed) or the service held the content already (nothing read). The
// file goes up at its new place.
TEST_F(EngineTest, AFileMovedAwayWhileItWasSentIsNotCommittedAtItsOldPath) {
    write(QStringLiteral("/d/keep.txt"), "keep");
    startEngine();
    for (const bool serviceHasContent : {false, true}) {
        SCOPED_TRACE(serviceHasContent ? "content on the service already" : "content read from the file");
        const QString name = serviceHasContent ? QStringLiteral("held.txt") : QStringLiteral("read.txt");
        const QByteArray bytes = "moving content " + name.toUtf8();
        if (serviceHasContent) {
            std::lock_guard lock(service->m);
            service->content[gcidOf(bytes)] = bytes;
        }
        upload->gate = true;
        const int before = upload->started;
        write(QStringLiteral("/d/") + name, bytes);
        events({{QStringLiteral("/d/") + name, kModifiedFile}}, false);
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard lock(upload->m);
            return upload->started == before + 1;
        })) << dumpState().toStdString();
        ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/e")));
        ASSERT_TRUE(QFile::rename(root + QStringLiteral("/d/") + name, root + QStringLiteral("/e/") + name));
        upload->gate = false;
        upload->release(10);
        ASSERT_TRUE(waitSettled()) << dumpState().toStdString();
        walk();
        ASSERT_TRUE(waitSettled());
        {
            std::lock_guard lock(service->m);
            EXPECT_EQ(service->uploadCommitPaths.count(QStringLiteral("/d/") + name), 0u);
        }
        EXPECT_EQ(service->contentOf(QStringLiteral("/e/") + name), bytes);
        expectFolderEqualsServer();
    }
}

// A run stopped while a download ran may leave its node downloading with no action to finish it.
// The next start takes such a node up again: the file comes down, and the run does not wait for
// ever on it.
TEST_F(EngineTest, ADownloadLeftRunningByTheLastRunComesDownAtTheNextStart) {
    service->serverPut(QStringLiteral("/left.txt"), "from there");
    startEngine();
    ASSERT_EQ(VLTestSupport::readFile(root + QStringLiteral("/left.txt")), QByteArray("from there"));
    stopEngine();
    ASSERT_TRUE(QFile::remove(root + QStringLiteral("/left.txt")));
    auto store = VLPersistentManager::sharedManager();
    store->performBlockAndWait([&] {
        auto node = store->fetchNodeWithPath(QStringLiteral("/left.txt"));
        ASSERT_TRUE(node);
        ASSERT_TRUE(node->actions().empty());
        node->setLocalGcid(QString());
        node->setLocalIsDir(std::nullopt);
        node->setStatus(VLSyncNodeStatusDownloading);
        store->save();
    });
    VLSyncActionManager::resetSharedManager();
    startEngine();
    EXPECT_EQ(VLTestSupport::readFile(root + QStringLiteral("/left.txt")), QByteArray("from there"));
    expectFolderEqualsServer();
}

// A folder deleted on the server while a file added below it and an edit of another are being
// sent: both stay, and reach the server again with their own folders; what was in sync goes.
TEST_F(EngineTest, FolderDeletedElsewhereKeepsWorkInFlightBelowIt) {
    write(QStringLiteral("/d/synced.txt"), "synced");
    write(QStringLiteral("/d/edited.txt"), "base");
    startEngine();
    upload->gate = true;
    const int before = upload->started;
    write(QStringLiteral("/d/added.txt"), "added here");
    write(QStringLiteral("/d/edited.txt"), "edited here");
    setMtime(root + QStringLiteral("/d/edited.txt"), 1400000000);
    events(
        {{QStringLiteral("/d/added.txt"), kModifiedFile}, {QStringLiteral("/d/edited.txt"), kModifiedFile}},
        false);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(upload->m);
        return upload->started == before + 2;
    })) << dumpState().toStdString();
    service->serverDelete(QStringLiteral("/d/synced.txt"));
    service->serverDelete(QStringLiteral("/d/edited.txt"));
    service->serverDelete(QStringLiteral("/d"));
    engine->fetchUpdate();
    VLTestSupport::processEventsFor(300);
    EXPECT_EQ(VLTestSupport::readFile(root + QStringLiteral("/d/added.txt")), QByteArray("added here"));
    EXPECT_EQ(VLTestSupport::readFile(root + QStringLiteral("/d/edited.txt")), QByteArray("edited here"));
    upload->gate = false;
    upload->release(10);
    ASSERT_TRUE(waitSettled());
    walk();
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/d/synced.txt")));
    EXPECT_EQ(service->contentOf(QStringLiteral("/d/added.txt")), QByteArray("added here"));
    EXPECT_EQ(service->contentOf(QStringLiteral("/d/edited.txt")), QByteArray("edited here"));
    expectFolderEqualsServer();
}

// Folders made here below a folder deleted elsewhere are work of their own, like an added file: a
// new empty folder, and a file turned into a folder that the engine has not looked at yet when the
// deletion arrives. They stay, go up with their folder, and the untouched file beside them goes.
TEST_F(EngineTest, FolderDeletedElsewhereKeepsFoldersMadeHereBelowIt) {
    write(QStringLiteral("/d/note.txt"), "note");
    write(QStringLiteral("/d/plain.txt"), "plain");
    startEngine();
    ASSERT_TRUE(QFile::remove(root + QStringLiteral("/d/note.txt")));
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/d/note.txt")));
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/d/sub")));
    service->serverDelete(QStringLiteral("/d/note.txt"));
    service->serverDelete(QStringLiteral("/d/plain.txt"));
    service->serverDelete(QStringLiteral("/d"));
    engine->fetchUpdate();
    ASSERT_TRUE(waitSettled());
    walk();
    ASSERT_TRUE(waitSettled());
    EXPECT_TRUE(QFileInfo(root + QStringLiteral("/d/note.txt")).isDir());
    EXPECT_TRUE(QFileInfo(root + QStringLiteral("/d/sub")).isDir());
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/d/plain.txt")));
    expectFolderEqualsServer();
}

// A folder replaced here by a file while the server's pending set of a file inside it is the
// content this device already had there (another device moved the folder and made its files again
// at the new place, which this device followed): no work of another device is inside, so the folder
// goes and the file here takes its path, without a conflict copy. A set with other content still
// keeps the folder (EngineEndToEnd.AnItemGoneHereKeepsAnEditMadeElsewhere).
TEST_F(EngineTest, FolderReplacedHereGoesWhenInsideWaitsOnlyWhatThisDeviceHad) {
    write(QStringLiteral("/d/keep.txt"), "keep");
    write(QStringLiteral("/d/sub/a.txt"), "known here");
    startEngine();
    auto store = VLPersistentManager::sharedManager();
    store->performBlockAndWait([&] {
        auto node = store->fetchNodeWithPath(QStringLiteral("/d/sub/a.txt"));
        ASSERT_TRUE(node);
        // Gone here with its folder, and set again on the server with the content it had here.
        node->setLocalActionType(VLNodeActionTypeDeleted);
        node->setServerActionType(VLNodeActionTypeModified);
        ASSERT_EQ(node->check(), VLNodeCheckResultDownload);
        store->save();
    });
    ASSERT_TRUE(QDir(root + QStringLiteral("/d/sub")).removeRecursively());
    write(QStringLiteral("/d/sub"), "a file now");
    events({{QStringLiteral("/d/sub"), kModifiedFile}});
    walk();
    EXPECT_EQ(service->contentOf(QStringLiteral("/d/sub")), QByteArray("a file now"))
        << dumpState().toStdString();
    EXPECT_EQ(QDir(root + QStringLiteral("/d")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList({QStringLiteral("keep.txt"), QStringLiteral("sub")}));
    expectFolderEqualsServer();
}

// A folder renamed or moved elsewhere while a file in it is edited here and another is added below
// it. When the update shows the move (the same file ids under the new path), the work here follows
// into the moved folder, replacing the untouched base without a conflict copy, and the old folder
// does not come back; otherwise the old folder comes back holding only that work. The work may be
// unknown to the engine when the update arrives, or indexed and on its way up.
TEST_F(EngineTest, WorkBelowAFolderMovedElsewhereFollowsTheMove) {
    struct Case {
        const char* name;
        QString from;
        QString to;
        bool showsMove;
        bool indexed;
    };
    const std::vector<Case> cases = {
        {"renamed, work not indexed", "/r1", "/r1 new", true, false},
        {"moved into a new folder, work not indexed", "/m1", "/x/y/m1", true, false},
        {"renamed, work on its way up", "/r2", "/r2 new", true, true},
        {"moved, work on its way up", "/m2", "/x/m2", true, true},
        {"not shown as a move", "/n1", "/n1 new", false, false},
    };
    for (const auto& c : cases) {
        write(c.from + "/f.txt", "base");
        write(c.from + "/same.txt", "unchanged");
        write(c.from + "/sub/g.txt", "deeper");
    }
    startEngine();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.from + "/f.txt", "edited here");
        write(c.from + "/sub/new.txt", "added here");
        if (c.indexed) {
            upload->gate = true;
            const int before = upload->started;
            events({{c.from + "/f.txt", kModifiedFile}, {c.from + "/sub/new.txt", kModifiedFile}}, false);
            ASSERT_TRUE(waitUntil([&] {
                std::lock_guard lock(upload->m);
                return upload->started == before + 2;
            })) << dumpState().toStdString();
        }
        if (c.showsMove) {
            service->serverMove(c.from, c.to);
        } else {
            // Deleted, and made again with other content: nothing ties the two folders.
            service->serverMkdir(c.to);
            service->serverMkdir(c.to + "/sub");
            service->serverPut(c.to + "/f.txt", "rewritten elsewhere");
            service->serverPut(c.to + "/same.txt", "other");
            service->serverPut(c.to + "/sub/g.txt", "other deeper");
            for (const QString rel : {"/sub/g.txt", "/sub", "/same.txt", "/f.txt", ""}) {
                service->serverDelete(c.from + rel);
            }
        }
        engine->fetchUpdate();
        if (c.indexed) {
            VLTestSupport::processEventsFor(300);
            upload->gate = false;
            upload->release(10);
        }
        ASSERT_TRUE(waitSettled());
        walk(); // as a start does

        // As text, so a failure prints readable paths.
        std::map<std::string, std::string> expected;
        if (c.showsMove) {
            expected = {{(c.to + "/f.txt").toStdString(), "edited here"},
                        {(c.to + "/same.txt").toStdString(), "unchanged"},
                        {(c.to + "/sub/g.txt").toStdString(), "deeper"},
                        {(c.to + "/sub/new.txt").toStdString(), "added here"}};
        } else {
            expected = {{(c.to + "/f.txt").toStdString(), "rewritten elsewhere"},
                        {(c.to + "/same.txt").toStdString(), "other"},
                        {(c.to + "/sub/g.txt").toStdString(), "other deeper"},
                        {(c.from + "/f.txt").toStdString(), "edited here"},
                        {(c.from + "/sub/new.txt").toStdString(), "added here"}};
        }
        std::map<std::string, std::string> files;
        for (const auto& [path, entry] : service->snapshot()) {
            const bool inCase = path.startsWith(c.from + "/") || path.startsWith(c.to + "/");
            if (inCase && !entry.isDir) {
                files[path.toStdString()] = service->contentOf(path).toStdString();
            }
        }
        EXPECT_EQ(files, expected);
        EXPECT_EQ(service->snapshot().count(c.from), c.showsMove ? 0u : 1u);
        expectFolderEqualsServer();
    }
}
