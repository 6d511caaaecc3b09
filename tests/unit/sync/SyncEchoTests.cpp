#include "SyncHarness.h"

#include <QScopeGuard>
#include <condition_variable>

using namespace harness;

// The client's own commits coming back in the change feed (always in shared folders; in the own
// space when another device wrote in between) are no changes made elsewhere.
namespace {
constexpr quint32 kModifiedFile = kVLFSEventFlagItemModified | kVLFSEventFlagItemIsFile;
} // namespace

class EchoTest : public EngineTest {
protected:
    // Holds the processor (as while the network is away) so queued actions stay visible.
    void holdProcessor() {
        engine->reachabilityChange(false);
        VLTestSupport::processEventsFor(50);
    }
    void releaseProcessor() { engine->reachabilityChange(true); }
    // One update, waited for until every change it brought is merged and queued.
    void fetchAndWait() {
        engine->fetchUpdate();
        ASSERT_TRUE(waitUntil([&] { return !engine->updateManager()->isUpdating(); }));
    }
    struct NodeState {
        int status = -1, lat = -1, sat = -1;
        QString S;
        size_t actions = 0;
    };
    NodeState stateOf(const QString& path) {
        NodeState out;
        auto store = VLPersistentManager::sharedManager();
        store->performBlockAndWait([&] {
            if (auto node = store->fetchNodeWithPath(path)) {
                out = {node->status(), node->localActionType(), node->serverActionType(), node->serverGcid(),
                       node->actions().size()};
            }
        });
        return out;
    }
};

// An edit whose indexing has begun when the echo of the synced version arrives is sent as an edit:
// the echo must not pass for a server change that makes the edit a conflict.
TEST_F(EchoTest, EchoOfTheSyncedVersionLeavesAnEditBeingIndexed) {
    service->echoOwnCommits = true;
    write(QStringLiteral("/doc.txt"), "first");
    startEngine();
    ASSERT_EQ(service->contentOf(QStringLiteral("/doc.txt")), QByteArray("first"));
    holdProcessor();
    write(QStringLiteral("/doc.txt"), "second, edited here");
    VLPersistentManager::sharedManager()->performBlockAndWait([&] {
        VLPersistentManager::sharedManager()
            ->fetchNodeWithPath(QStringLiteral("/doc.txt"))
            ->setStatus(VLSyncNodeStatusIndexing);
    });
    fetchAndWait();
    const NodeState during = stateOf(QStringLiteral("/doc.txt"));
    EXPECT_EQ(during.status, VLSyncNodeStatusIndexing);
    EXPECT_EQ(during.lat, 0);
    EXPECT_EQ(during.sat, 0);
    EXPECT_EQ(during.actions, 0u);
    engine->shouldIndexUrl(root + QStringLiteral("/doc.txt"));
    ASSERT_TRUE(
        waitUntil([&] { return stateOf(QStringLiteral("/doc.txt")).status != VLSyncNodeStatusIndexing; }));
    releaseProcessor();
    ASSERT_TRUE(waitSettled());
    fetchAndWait();
    ASSERT_TRUE(waitSettled());
    EXPECT_EQ(service->contentOf(QStringLiteral("/doc.txt")), QByteArray("second, edited here"));
    EXPECT_EQ(localTree().size(), 1u) << describe(localTree()).toStdString();
    expectFolderEqualsServer();
}

// The feed overtakes a commit's outcome while the file is edited again: the echo of the version
// on the wire is this client's own, not a change that makes the newer edit a conflict.
TEST_F(EchoTest, EchoArrivingBeforeItsOutcomeMakesNoConflictCopy) {
    service->echoOwnCommits = true;
    write(QStringLiteral("/doc.txt"), "first");
    startEngine();
    std::mutex m;
    std::condition_variable cv;
    bool held = false;
    bool go = false;
    commit->beforeOutcome = [&](const QString& path) {
        std::unique_lock lock(m);
        if (path != QStringLiteral("/doc.txt") || go) {
            return;
        }
        held = true;
        cv.notify_all();
        cv.wait(lock, [&] { return go; });
    };
    auto release = qScopeGuard([&] {
        {
            std::lock_guard lock(m);
            go = true;
        }
        cv.notify_all();
    });
    write(QStringLiteral("/doc.txt"), "second");
    events({{QStringLiteral("/doc.txt"), kModifiedFile}}, false);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(m);
        return held;
    }));
    // Edited again: its upload waits behind the held outcome.
    const int before = upload->started;
    write(QStringLiteral("/doc.txt"), "third, longer");
    events({{QStringLiteral("/doc.txt"), kModifiedFile}}, false);
    ASSERT_TRUE(waitUntil([&] { return upload->started == before + 1; })) << dumpState().toStdString();
    fetchAndWait();
    release.dismiss();
    {
        std::lock_guard lock(m);
        go = true;
    }
    cv.notify_all();
    ASSERT_TRUE(waitSettled());
    fetchAndWait();
    ASSERT_TRUE(waitSettled());
    EXPECT_EQ(service->contentOf(QStringLiteral("/doc.txt")), QByteArray("third, longer"));
    EXPECT_EQ(localTree().size(), 1u) << describe(localTree()).toStdString();
    expectFolderEqualsServer();
}

// The echo of a version whose outcome never comes (its entry was cancelled while the batch was out,
// and the reply was lost) still tells the node what the server holds: otherwise every later commit
// of the path names the old content and is refused as stale for ever.
TEST_F(EchoTest, EchoWhoseOutcomeNeverComesStillRecordsWhatTheServerHolds) {
    write(QStringLiteral("/doc.txt"), "first");
    startEngine();
    // Sent as this client's commit and applied by the service; the answer is lost.
    VLSyncActionManager::sharedManager().noteCommittedVersion(QStringLiteral("/doc.txt"), gcidOf("second"),
                                                              false);
    service->serverPut(QStringLiteral("/doc.txt"), "second");
    fetchAndWait();
    const NodeState after = stateOf(QStringLiteral("/doc.txt"));
    EXPECT_EQ(after.S.toStdString(), gcidOf("second").toStdString());
    EXPECT_EQ(after.sat, 0) << "an echo is no change made elsewhere";
    EXPECT_EQ(after.actions, 0u);
}

// Which sets are echoes: the node's own server side with nothing pending, or a version committed
// here and not answered yet (no change, but the node learns what the server holds); after a
// deletion the same content is a re-creation.
TEST_F(EchoTest, WhichServerSetsAreEchoes) {
    const QString X = gcidOf("x content");
    const QString Y = gcidOf("y content");
    struct Row {
        const char* name;
        bool committedY;              // Y was sent for commit here, outcome not applied
        std::vector<QByteArray> feed; // server sets of the path; "-" a deletion
        int sat;                      // the node's pending server change afterwards
        QString S;
    } rows[] = {
        {"the synced version again: nothing", false, {"x content"}, 0, X},
        {"a version committed here: no change, what the server holds is recorded", true, {"y content"}, 0, Y},
        {"a version written elsewhere: a change", false, {"y content"}, 1, Y},
        {"committed here, then deleted and set again: a re-creation", true, {"-", "y content"}, 1, Y},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        write(QStringLiteral("/row%1.txt").arg(i), "x content");
    }
    startEngine();
    holdProcessor();
    int i = 0;
    for (const auto& row : rows) {
        const QString path = QStringLiteral("/row%1.txt").arg(i++);
        ASSERT_EQ(stateOf(path).S, X) << row.name;
        auto& actions = VLSyncActionManager::sharedManager();
        if (row.committedY) {
            actions.noteCommittedVersion(path, Y, false);
        }
        for (const auto& bytes : row.feed) {
            if (bytes == "-") {
                service->serverDelete(path);
            } else {
                service->serverPut(path, bytes);
            }
        }
        fetchAndWait();
        const NodeState state = stateOf(path);
        EXPECT_EQ(state.sat, row.sat) << row.name;
        EXPECT_EQ(state.S, row.S) << row.name;
        actions.forgetCommittedVersionsAtOrBelow(path);
    }
}

// ---- a server change arriving while the node is indexed

// A node being indexed is not yet an edit: a server deletion or new version that arrives meanwhile,
// or was queued before the indexing began, waits for the index result. An edit is kept and sent
// (a conflict copy where the server wrote a new version); an unchanged file takes the deletion or
// the new version.
TEST_F(EchoTest, ServerChangeDuringIndexingWaitsForTheIndexResult) {
    struct Row {
        const char* name;
        bool deletion;     // the server deletes the file, else writes a new version
        bool queuedFirst;  // the change was queued before the indexing began, else arrives during it
        bool edited;       // the file was edited here
        QByteArray server; // the server's content afterwards ("" none)
        QByteArray local;  // the local file afterwards ("" none)
        size_t localFiles;
    } rows[] = {
        {"deletion queued, then an edit is indexed: kept and sent", true, true, true, "edited here",
         "edited here", 1},
        {"deletion queued, then the unchanged file is indexed: deleted", true, true, false, "", "", 0},
        {"deletion during the indexing of an edit: kept and sent", true, false, true, "edited here",
         "edited here", 1},
        {"deletion during the indexing of an unchanged file: deleted", true, false, false, "", "", 0},
        {"new version during the indexing of an unchanged file: it comes down", false, false, false,
         "from elsewhere", "from elsewhere", 1},
        {"new version during the indexing of an edit: both are kept", false, false, true, "from elsewhere",
         "from elsewhere", 2},
    };
    int i = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const QString dir = QStringLiteral("/r%1").arg(i++);
        const QString path = dir + QStringLiteral("/doc.txt");
        write(path, "synced");
        if (!engine) {
            startEngine();
        } else {
            walk();
        }
        ASSERT_EQ(service->contentOf(path), QByteArray("synced"));
        holdProcessor();
        auto serverChange = [&] {
            if (row.deletion) {
                service->serverDelete(path);
            } else {
                service->serverPut(path, "from elsewhere");
            }
            fetchAndWait();
        };
        if (row.queuedFirst) {
            serverChange();
        }
        if (row.edited) {
            write(path, "edited here");
        }
        // The indexing has begun (its result is delivered below).
        VLPersistentManager::sharedManager()->performBlockAndWait([&] {
            VLPersistentManager::sharedManager()->fetchNodeWithPath(path)->setStatus(
                VLSyncNodeStatusIndexing);
        });
        if (!row.queuedFirst) {
            serverChange();
        }
        // The processor meets whatever is queued while the node is still being indexed.
        releaseProcessor();
        ASSERT_TRUE(waitUntil([&] { return VLSyncActionManager::sharedManager().isEmpty(); }));
        VLTestSupport::processEventsFor(100);
        ASSERT_TRUE(hasNode(path)) << dumpState().toStdString();
        EXPECT_EQ(stateOf(path).status, VLSyncNodeStatusIndexing);
        engine->shouldIndexUrl(root + path);
        ASSERT_TRUE(waitSettled());
        walk();
        EXPECT_EQ(service->contentOf(path), row.server);
        EXPECT_EQ(VLTestSupport::readFile(root + path), row.local);
        size_t files = 0;
        for (const auto& [p, entry] : localTree()) {
            files += p.startsWith(dir + QLatin1Char('/')) ? 1 : 0;
        }
        EXPECT_EQ(files, row.localFiles) << describe(localTree()).toStdString();
    }
    expectFolderEqualsServer();
}

// ---- the update's view of the store

// The update looks nodes up by path from a table filled when it starts: a node deleted while the
// update runs (as a committed deletion's outcome does) must not swallow a re-creation of its path.
TEST_F(EchoTest, ReCreationOfANodeDeletedDuringTheUpdateComesDown) {
    write(QStringLiteral("/doc.txt"), "old");
    startEngine();
    service->duringFetch = [&] {
        // Deleted here, the deletion committed and its node gone; then made again elsewhere.
        QFile::remove(root + QStringLiteral("/doc.txt"));
        {
            std::lock_guard lock(service->m);
            service->deleteLocked(QStringLiteral("/doc.txt"), false);
        }
        auto store = VLPersistentManager::sharedManager();
        store->performBlockAndWait(
            [&] { store->deleteObject(store->fetchNodeWithPath(QStringLiteral("/doc.txt"))); });
        service->serverPut(QStringLiteral("/doc.txt"), "made again elsewhere");
    };
    service->serverPut(QStringLiteral("/other.txt"), "from elsewhere"); // the update has work
    fetchAndWait();
    ASSERT_TRUE(waitSettled());
    EXPECT_EQ(VLTestSupport::readFile(root + QStringLiteral("/doc.txt")), QByteArray("made again elsewhere"));
    expectFolderEqualsServer();
}

// A deletion received for a file of an excluded folder leaves nothing pending: a copy of the file
// put back once the folder syncs again is a new file, not one the server deleted.
TEST_F(EchoTest, DeletionBelowAnExcludedFolderLeavesNothingPending) {
    service->serverMkdir(QStringLiteral("/Photos"));
    service->serverPut(QStringLiteral("/Photos/p1.jpg"), "p1");
    service->serverPut(QStringLiteral("/Photos/p2.jpg"), "p2");
    startEngine();
    auto exclude = [&](QStringList paths) {
        bool done = false;
        engine->setNonSyncPaths(paths, true, [&] { done = true; });
        ASSERT_TRUE(waitUntil([&] { return done; }));
        ASSERT_TRUE(waitSettled());
    };
    exclude({QStringLiteral("/Photos")});
    service->serverDelete(QStringLiteral("/Photos/p1.jpg"));
    fetchAndWait();
    ASSERT_TRUE(waitSettled());
    exclude({});
    ASSERT_EQ(VLTestSupport::readFile(root + QStringLiteral("/Photos/p2.jpg")), QByteArray("p2"));
    write(QStringLiteral("/Photos/p1.jpg"), "p1"); // put back from a backup
    events({{QStringLiteral("/Photos/p1.jpg"), kModifiedFile}});
    EXPECT_EQ(VLTestSupport::readFile(root + QStringLiteral("/Photos/p1.jpg")), QByteArray("p1"));
    EXPECT_EQ(service->contentOf(QStringLiteral("/Photos/p1.jpg")), QByteArray("p1"));
    expectFolderEqualsServer();
}
