/*
 * Tests the persistent store of sync trees, nodes, actions and excluded paths through the shared
 * manager for user 42, whose data lives under a scoped home folder. Every store call goes through
 * onStore, which runs a block on the manager's queue and waits for it. restart() drops the shared
 * manager so that the next call reopens the file from disk. committedRows counts through a
 * separate read-only connection, which tells saved rows apart from pending in-memory changes. The
 * tests cover round-trips across restarts, save locking and failure, sync decisions, queries, the
 * scan mark, schema migrations and the ways opening the store can fail.
 */
#include "VLTestSupport.h"
#include "env/VLCurrentUser.h"
#include "env/VLEnvironmentInfo.h"
#include "index/VLFile.h"
#include "platform/VLDispatch.h"
#include "platform/VLNotificationCenter.h"
#include "sqlite/VLSqliteDatabase.h"
#include "store/VLPersistentManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <map>
#include <unistd.h>

namespace {

using NodePtr = std::shared_ptr<VLSyncNode>;

class StoreTest : public ::testing::Test {
protected:
    // A current user must be set before sharedManager() returns anything, as the first test shows;
    // the user's root is the Vorlen folder inside the scoped home.
    void SetUp() override { VLCurrentUser::set(42, home.path() + "/Vorlen"); }
    // The manager is dropped before the user is cleared, so no shared manager outlives the test's
    // home folder.
    void TearDown() override {
        VLPersistentManager::resetSharedManager();
        VLCurrentUser::clear();
    }
    VLPersistentManager* store() { return VLPersistentManager::sharedManager(); }
    // Runs the block on the store's queue and waits for it.
    void onStore(const std::function<void(VLPersistentManager&)>& block) {
        VLPersistentManager* m = store();
        ASSERT_NE(m, nullptr);
        // The block is captured by reference, which relies on performBlockAndWait not returning
        // until the block has run.
        m->performBlockAndWait([&] { block(*m); });
    }
    void restart() { VLPersistentManager::resetSharedManager(); }
    // The store folder is the application support path plus VLCore and the user id 42 set in
    // SetUp.
    QString storeDir() const { return VLEnvironmentInfo::applicationSupportPath() + "/VLCore/42"; }
    // Counts committed rows through a second connection, as another process would see the file.
    qint64 committedRows(const QString& table) {
        VLSqliteDatabase db(storeDir() + "/VLCore_v3.storedata");
        // open() returns an error on failure, so -1 stands for a failed open or query and is never
        // confused with a real count of zero.
        if (db.open(VLSqliteDatabase::OpenMode::ReadOnly)) {
            return -1;
        }
        return db.valueForQuery("SELECT count(*) FROM " + table).value_or(-1).toLongLong();
    }
    // The node is created through VLSyncNode::node(), which puts it straight into the store's
    // context: queries see it before any save. addNode must therefore run inside onStore. The
    // optional setup runs after the path is set.
    static NodePtr addNode(const QString& path, const std::function<void(VLSyncNode&)>& setup = {}) {
        auto node = VLSyncNode::node();
        node->setPath(path);
        if (setup) {
            setup(*node);
        }
        return node;
    }
    static QStringList paths(const std::vector<NodePtr>& nodes) {
        QStringList out;
        for (const auto& n : nodes) {
            out << n->path();
        }
        return out;
    }

    VLTestSupport::ScopedHome home;
};

// With no user there is no manager. Once a user is set, the store file appears in that user's
// folder inside the home, and its connection uses WAL journaling.
TEST_F(StoreTest, NoManagerWithoutUserAndStoreLivesInTheUserFolder) {
    VLCurrentUser::clear();
    EXPECT_EQ(VLPersistentManager::sharedManager(), nullptr);
    VLCurrentUser::set(42, home.path() + "/Vorlen");
    onStore([&](VLPersistentManager& m) {
        ASSERT_NE(m.managedObjectContextInPrivateQueue(), nullptr);
        EXPECT_EQ(m.storeFilePath(), storeDir() + "/VLCore_v3.storedata");
        EXPECT_EQ(m.managedObjectContextInPrivateQueue()->database()->stringForQuery("PRAGMA journal_mode"),
                  QStringLiteral("wal"));
    });
    EXPECT_TRUE(QFileInfo(storeDir() + "/VLCore_v3.storedata").isFile());
    EXPECT_TRUE(storeDir().startsWith(home.path()));
}

TEST_F(StoreTest, RecordsSurviveARestartWithIdsAndRelationships) {
    VLObjectID treeID, nodeID, actionID;
    onStore([&](VLPersistentManager& m) {
        auto tree = VLSyncTree::tree();
        // ~quint64(0) >> 1 is 2^63 - 1, the largest value a signed 64-bit column holds, so the
        // nsid tests the upper edge.
        tree->setNsid(~quint64(0) >> 1);
        tree->setPath("/");
        auto node = addNode("/Documents/a.txt", [](VLSyncNode& n) {
            n.setStatus(2);
            n.setLocalGcid(""); // empty, not absent
            n.setLocalSelvoID(QByteArray("\x00\x01", 2));
            n.setServerIsDir(false); // localIsDir stays absent
            // 1 << 40 is beyond 32 bits, so a narrower column or conversion would lose it.
            n.setLocalFileSize(1LL << 40);
            n.setErrorMessage("上传selvo失败");
            n.setError(true);
        });
        tree->addNodesObject(node);
        auto action = VLSyncAction::action();
        action->setSyncActionType(VLSyncActionTypeUpload);
        // An all-ones 64-bit file size only survives if it is stored as the same bits in a signed
        // integer and cast back.
        action->setFileSize(~quint64(0));
        action->setActionTime(1700000000000000ULL + 3);
        node->addActionsObject(action);
        treeID = tree->objectID();
        nodeID = node->objectID();
        actionID = action->objectID();
        // The node counts as unsaved until save(), even though its object id is already fixed.
        EXPECT_TRUE(node->vl_isUnsavedObject());
        EXPECT_TRUE(m.save());
        EXPECT_FALSE(node->vl_isUnsavedObject());
        EXPECT_EQ(node->objectID(), nodeID) << "ids are final before the first save";
    });
    restart();
    onStore([&](VLPersistentManager& m) {
        auto node = m.existingObject<VLSyncNode>(nodeID);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->path(), "/Documents/a.txt");
        EXPECT_EQ(node->status(), 2);
        EXPECT_FALSE(node->localGcid().isNull());
        EXPECT_TRUE(node->localGcid().isEmpty());
        // The server gcid was never set, so it must come back null; it must not turn into the
        // empty string stored for the local gcid.
        EXPECT_TRUE(node->serverGcid().isNull());
        EXPECT_EQ(node->localSelvoID(), QByteArray("\x00\x01", 2));
        // The local folder flag was never set, so it reads back absent, while the server flag that
        // was explicitly set to false comes back as false.
        EXPECT_FALSE(node->localIsDirValue().has_value());
        EXPECT_EQ(node->serverIsDirValue(), std::optional<bool>(false));
        EXPECT_EQ(node->localFileSize(), 1LL << 40);
        EXPECT_EQ(node->errorMessage(), QStringLiteral("上传selvo失败"));
        EXPECT_TRUE(node->error());
        ASSERT_NE(node->syncTree(), nullptr);
        EXPECT_EQ(node->syncTree()->objectID(), treeID);
        EXPECT_EQ(node->syncTree()->nsid(), ~quint64(0) >> 1);
        ASSERT_EQ(node->actions().size(), 1u);
        auto action = node->actions().front();
        EXPECT_EQ(action->objectID(), actionID);
        EXPECT_EQ(action->fileSize(), ~quint64(0));
        EXPECT_EQ(action->node(), node) << "one object per id in the context";
        EXPECT_EQ(m.fetchNodeWithPath("/Documents/a.txt"), node);
        ASSERT_EQ(m.existingObject<VLSyncTree>(treeID)->nodes().size(), 1u);
        // An object id converted to its URI form and parsed back must equal the original.
        EXPECT_EQ(VLObjectID::fromUriRepresentation(nodeID.uriRepresentation()), nodeID);
    });
}

// Inserts and deletes that were never saved are visible to fetches in the same context. No row
// reaches the file, and after a restart the nodes are gone.
TEST_F(StoreTest, UnsavedChangesAreSeenByQueriesAndLostWithoutSave) {
    onStore([&](VLPersistentManager& m) {
        addNode("/A");
        auto doomed = addNode("/A/x");
        EXPECT_NE(m.fetchNodeWithPath("/A"), nullptr);
        EXPECT_EQ(paths(m.fetchChildrenNodesWithPath("/A")), QStringList{"/A/x"});
        m.deleteObject(doomed);
        EXPECT_EQ(m.fetchNodeWithPath("/A/x"), nullptr);
        // A deleted object can no longer be looked up by its id, even before a save.
        EXPECT_EQ(m.existingObjectWithID(doomed->objectID()), nullptr);
        EXPECT_EQ(committedRows("VLSyncNode"), 0);
    });
    restart();
    onStore([&](VLPersistentManager& m) { EXPECT_EQ(m.fetchAllNodes().size(), 0u); });
}

// While saving is locked, save() returns false and writes nothing, even after a later change.
// Unlocking queues one save that stores the node with its latest status, 3.
TEST_F(StoreTest, LockedSaveStoresNothingAndUnlockStoresEverything) {
    VLObjectID id;
    onStore([&](VLPersistentManager& m) {
        m.lockSaving(true);
        EXPECT_TRUE(m.isSavingLocked());
        auto node = addNode("/locked");
        id = node->objectID();
        EXPECT_FALSE(m.save());
        EXPECT_EQ(committedRows("VLSyncNode"), 0);
        node->setStatus(3);
        EXPECT_FALSE(m.save());
        m.lockSaving(false); // schedules the save on the store's queue
    });
    // Waiting for an empty block is how the test waits for the save that lockSaving(false) queued
    // earlier.
    onStore([&](VLPersistentManager&) {}); // the scheduled save has run
    EXPECT_EQ(committedRows("VLSyncNode"), 1);
    restart();
    onStore([&](VLPersistentManager& m) {
        auto node = m.existingObject<VLSyncNode>(id);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->status(), 3);
    });
}

// Setting the busy timeout to 0 makes the store's write fail at once, without waiting, while
// another connection holds the write lock.
TEST_F(StoreTest, FailedSaveKeepsChangesForTheNextSave) {
    VLObjectID id;
    onStore([&](VLPersistentManager& m) {
        auto node = addNode("/a");
        id = node->objectID();
        ASSERT_TRUE(m.save());
        m.managedObjectContextInPrivateQueue()->database()->setBusyTimeout(0);
    });
    // Another connection holds the write lock: the store cannot write now.
    VLSqliteDatabase other(storeDir() + "/VLCore_v3.storedata");
    ASSERT_FALSE(other.open());
    // The second connection starts a transaction with true and keeps the lock until its rollback
    // below.
    ASSERT_FALSE(other.beginTransaction(true));
    std::shared_ptr<VLSyncNode> held;
    onStore([&](VLPersistentManager& m) {
        held = m.existingObject<VLSyncNode>(id);
        held->setStatus(4);
        addNode("/b");
        // The save fails, yet both the status change and the new /b node stay pending; once the
        // other connection releases the lock, the next save writes both, as the restart shows.
        EXPECT_FALSE(m.save());
        EXPECT_EQ(held->status(), 4) << "the change stays in the context";
    });
    ASSERT_FALSE(other.rollback());
    onStore([&](VLPersistentManager& m) { EXPECT_TRUE(m.save()); });
    held.reset();
    restart();
    onStore([&](VLPersistentManager& m) {
        EXPECT_EQ(m.existingObject<VLSyncNode>(id)->status(), 4);
        EXPECT_NE(m.fetchNodeWithPath("/b"), nullptr);
    });
}

// Each row gives the local and server action types, both gcids, both folder flags and the expected
// decision. Equal gcids with matching folder flags make a pending change moot: 0/1 with "a","a" is
// Nothing, while "a","b" is Download. Two absent gcids do not count as equal, so 0/1 still
// downloads. A local folder against a server file conflicts even when the gcids are equal. A local
// type of 3 gives Nothing even when the gcids differ.
TEST_F(StoreTest, CheckDecidesFromBothPendingChanges) {
    struct Case {
        int local, server;
        const char* localGcid;
        const char* serverGcid;
        bool localDir, serverDir;
        VLNodeCheckResult expected;
    } cases[] = {
        {0, 0, "a", "b", false, false, VLNodeCheckResultNothing},
        {0, 1, "a", "a", false, false, VLNodeCheckResultNothing},
        {0, 1, "a", "b", false, false, VLNodeCheckResultDownload},
        {0, 1, nullptr, nullptr, false, false, VLNodeCheckResultDownload}, // absent equals nothing
        {0, 2, "a", "a", false, false, VLNodeCheckResultDeleteLocal},
        {1, 0, "a", "a", false, false, VLNodeCheckResultNothing},
        {1, 0, "a", "b", false, false, VLNodeCheckResultUpload},
        {1, 1, "a", "a", false, false, VLNodeCheckResultNothing},
        {1, 1, "a", "b", false, false, VLNodeCheckResultConflict},
        {1, 1, "f", "f", true, false, VLNodeCheckResultConflict}, // local folder, server file
        {1, 2, "a", "a", false, false, VLNodeCheckResultUpload},
        {2, 0, "a", "a", false, false, VLNodeCheckResultDeleteServer},
        {2, 1, "a", "a", false, false, VLNodeCheckResultDownload},
        {2, 2, "a", "a", false, false, VLNodeCheckResultDeleteLocal},
        {3, 1, "a", "b", false, false, VLNodeCheckResultNothing},
    };
    onStore([&](VLPersistentManager&) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << c.local << "/" << c.server << " " << (c.localGcid ? c.localGcid : "nil"));
            // Every case adds another node at /n; nothing is saved, so these duplicates exist only
            // in the context.
            auto n = addNode("/n");
            n->setLocalActionType(c.local);
            n->setServerActionType(c.server);
            n->setLocalGcid(c.localGcid ? QString(c.localGcid) : QString());
            n->setServerGcid(c.serverGcid ? QString(c.serverGcid) : QString());
            n->setLocalIsDir(c.localDir);
            n->setServerIsDir(c.serverDir);
            EXPECT_EQ(n->check(), c.expected);
        }
    });
}

// Action type 1 maps the local gcid to gcid and the server gcid to oldGcid. It joins the user's
// root with the node path for localPath, takes nsid from the tree and uses an all-ones 32-bit
// version.
TEST_F(StoreTest, FileWithActionType) {
    onStore([&](VLPersistentManager& m) {
        auto tree = VLSyncTree::tree();
        tree->setNsid(7);
        auto n = addNode("/Docs/a.txt", [](VLSyncNode& n) {
            n.setLocalGcid("lg");
            n.setServerGcid("sg");
            n.setLocalMD5("md5");
            n.setLocalTimestamp(1234);
            n.setLocalFileSize(99);
            n.setLocalSelvoID("sel");
            n.setServerSelvoID("ser");
        });
        n->setSyncTree(tree);
        const VLFile f = n->fileWithActionType(1);
        // The root is the folder given to VLCurrentUser::set in SetUp, so "/Docs/a.txt" lands
        // inside the home's Vorlen folder.
        EXPECT_EQ(f.localPath, home.path() + "/Vorlen/Docs/a.txt");
        EXPECT_EQ(f.serverPath, "/Docs/a.txt");
        EXPECT_EQ(f.gcid, "lg");
        EXPECT_EQ(f.oldGcid, "sg");
        EXPECT_EQ(f.size, 99u);
        EXPECT_EQ(f.md5, "md5");
        EXPECT_EQ(f.modifiedTime, 1234u);
        EXPECT_EQ(f.nsid, 7u);
        EXPECT_EQ(f.version, 0xFFFFFFFFu);
        EXPECT_EQ(f.actionType, 1);
        EXPECT_EQ(f.syncType, 0u);

        // Action type 2 leaves gcid null, moves the local gcid into oldGcid and reports an
        // all-ones size. As the checks below show, the call also clears the node's gcids, MD5 and
        // selvo ids.
        const VLFile d = n->fileWithActionType(2);
        EXPECT_TRUE(d.gcid.isNull());
        EXPECT_EQ(d.oldGcid, "lg");
        EXPECT_EQ(d.size, ~quint64(0));
        EXPECT_TRUE(n->localGcid().isNull());
        EXPECT_TRUE(n->serverGcid().isNull());
        EXPECT_TRUE(n->localMD5().isNull());
        EXPECT_TRUE(n->localSelvoID().isNull());
        EXPECT_TRUE(n->serverSelvoID().isNull());
        EXPECT_TRUE(m.save());
        n->setServerGcid("only-server");
        // With the local gcid now null, oldGcid for type 2 falls back to the server gcid.
        EXPECT_EQ(n->fileWithActionType(2).oldGcid, "only-server");
    });
}

// The paths include siblings that share a prefix with /A (/AB, /A0) and a non-ASCII child. They
// check that the children of a path are its descendants at any depth, and only those.
TEST_F(StoreTest, PathQueries) {
    onStore([&](VLPersistentManager& m) {
        for (const char* p : {"/A", "/A/x", "/A/y", "/A/y/z", "/AB", "/AB/q", "/A0", "/B", "/A/é"}) {
            addNode(p);
        }
        // This second /A/y/z gets a higher row id than the first; both show up in child listings,
        // but fetchNodeWithPath returns the lower one.
        addNode("/A/y/z"); // a duplicate path: the first one wins
        EXPECT_TRUE(m.save());
        EXPECT_EQ(paths(m.fetchChildrenNodesWithPath("/A")),
                  (QStringList{"/A/x", "/A/y", "/A/y/z", "/A/y/z", "/A/é"}));
        // A trailing slash on the parent makes no difference to the result.
        EXPECT_EQ(paths(m.fetchChildrenNodesWithPath("/A/")), paths(m.fetchChildrenNodesWithPath("/A")));
        EXPECT_EQ(paths(m.fetchChildrenNodesWithPath("/A/y")), (QStringList{"/A/y/z", "/A/y/z"}));
        EXPECT_TRUE(m.fetchChildrenNodesWithPath("/B").empty());
        EXPECT_EQ(m.fetchNodeWithPath("/a"), nullptr) << "paths compare case-sensitively";
        // The node returned for the duplicated path has a lower row id than the last child listed
        // under /A/y, so the first-inserted node wins.
        EXPECT_LT(m.fetchNodeWithPath("/A/y/z")->objectID().rowId,
                  m.fetchChildrenNodesWithPath("/A/y").back()->objectID().rowId);

        auto g = m.fetchNodeWithPath("/B");
        g->setLocalGcid("abc");
        // The gcid was changed without a save, and the lookup by gcid already finds the node.
        EXPECT_EQ(m.fetchNodeWithGcid("abc"), g);
        EXPECT_EQ(m.fetchNodeWithGcid("nope"), nullptr);

        const auto all = m.fetchAllNodesWithObjectIDAndPathProperty();
        // Ten entries: the nine listed paths plus the duplicate /A/y/z.
        EXPECT_EQ(all.size(), 10u);
        for (const auto& e : all) {
            EXPECT_EQ(m.existingObject<VLSyncNode>(e.objectID)->path(), e.path);
        }
        m.fetchNodeWithPath("/A")->setLocalIsDir(true);
        m.fetchNodeWithPath("/AB")->setServerIsDir(true);
        m.fetchNodeWithPath("/AB")->setServerActionType(2);
        // A node counts as a folder when either its local or its server flag is set; each entry
        // also carries the server action type.
        const auto dirs = m.fetchAllDirNodesWithPathProperty();
        ASSERT_EQ(dirs.size(), 2u);
        EXPECT_EQ(dirs[0].path, "/A");
        EXPECT_EQ(dirs[1].path, "/AB");
        EXPECT_EQ(dirs[1].serverActionType, 2);
    });
}

// A tree whose path contains the file path whole, segment by segment, is chosen over the root
// tree. /SharedOther/x is not under /Shared, so it falls back to the root tree "/". The path of a
// tree itself also maps to that tree.
TEST_F(StoreTest, TreeForAPathPrefersSharedTrees) {
    onStore([&](VLPersistentManager& m) {
        auto own = VLSyncTree::tree();
        own->setPath("/");
        auto shared = VLSyncTree::tree();
        shared->setPath("/Shared");
        shared->setNsid(7);
        EXPECT_EQ(m.fetchTreeWithFilePath("/Shared/x"), shared);
        EXPECT_EQ(m.fetchTreeWithFilePath("/Shared"), shared);
        EXPECT_EQ(m.fetchTreeWithFilePath("/SharedOther/x"), own);
        EXPECT_EQ(m.fetchTreeWithFilePath("/Other"), own);
        // Looking up an nsid that no tree has returns null.
        EXPECT_EQ(m.fetchTreeWithNsid(7), shared);
        EXPECT_EQ(m.fetchTreeWithNsid(8), nullptr);
        EXPECT_EQ(m.fetchAllTrees().size(), 2u);
    });
}

TEST_F(StoreTest, WorkQueries) {
    onStore([&](VLPersistentManager& m) {
        // The arguments are, in order: status, local action, server action, retry count, server
        // timestamp, scan version and local folder flag.
        auto make = [&](const char* path, int status, int local, int server, qint64 retry, qint64 serverTs,
                        qint64 scan, bool dir = false) {
            return addNode(path, [&](VLSyncNode& n) {
                n.setStatus(status);
                n.setLocalActionType(local);
                n.setServerActionType(server);
                n.setRetryCount(retry);
                n.setServerTimestamp(serverTs);
                n.setScanVersion(scan);
                n.setLocalIsDir(dir);
            });
        };
        make("/idle", 0, 0, 0, 0, 0, 1);
        make("/late", 0, 1, 0, 0, 50, 1);
        make("/early", 0, 0, 1, 0, 10, 1);
        make("/early-newer-scan", 0, 0, 1, 0, 10, 2);
        make("/retried", 0, 1, 0, 1, 0, 2);
        make("/given-up", 0, 1, 0, 3, 0, 3);
        make("/indexing", 1, 1, 0, 0, 0, 2);
        make("/indexing-dir", 1, 1, 0, 0, 0, 2, true);
        make("/uploading", 2, 1, 0, 0, 0, 1);
        make("/downloading", 3, 0, 1, 0, 0, 1);
        make("/conflict", 5, 1, 1, 4, 0, 1);

        // The expected picks are status-0 nodes with a pending action and a retry count below 3,
        // so /idle and /given-up are never chosen. /early-newer-scan and /early tie on 0 retries
        // and server time 10, and the higher scan version 2 comes first. /early at time 10 then
        // comes before /late at 50. Once those three are excluded, /retried with its 1 retry is
        // the last candidate.
        EXPECT_EQ(m.fetchUnsyncNodeWithExcludePaths({})->path(), "/early-newer-scan");
        EXPECT_EQ(m.fetchUnsyncNodeWithExcludePaths({"/early-newer-scan"})->path(), "/early");
        EXPECT_EQ(m.fetchUnsyncNodeWithExcludePaths({"/early-newer-scan", "/early", "/late"})->path(),
                  "/retried");
        EXPECT_EQ(m.fetchUnsyncNodeWithExcludePaths({"/early-newer-scan", "/early", "/late", "/retried"}),
                  nullptr);
        EXPECT_EQ(m.fetchScannedUnsyncNodeWithScanVersion(2)->path(), "/early-newer-scan");
        // /given-up has scan version 3 but a retry count of 3, so no node qualifies for version 3.
        EXPECT_EQ(m.fetchScannedUnsyncNodeWithScanVersion(3), nullptr);

        // The unfinished nodes are exactly those with a nonzero status; only status 2 counts as
        // uploading.
        QStringList unfinished = paths(m.fetchAllUnfinishedNodes());
        unfinished.sort();
        EXPECT_EQ(unfinished,
                  (QStringList{"/conflict", "/downloading", "/indexing", "/indexing-dir", "/uploading"}));
        EXPECT_EQ(paths(m.fetchAllUploadNodes()), QStringList{"/uploading"});
        // Five nodes have a scan version other than 1: /early-newer-scan, /retried, /given-up,
        // /indexing and /indexing-dir.
        EXPECT_EQ(m.fetchAllUnscanNodesWithVersion(1).size(), 5u);
        EXPECT_EQ(m.fetchIndexingTasksCountWithExcludePaths({}), 1) << "folders are not counted";
        EXPECT_EQ(m.fetchUploadingAndDownloadingTasksCountWithExcludePaths({"/uploading"}), 2)
            << "retry count 3 and above are not counted; the set does not narrow";
        EXPECT_EQ(paths(m.fetchSyncingNodesForDisplayWithExcludePaths({}, 0)),
                  (QStringList{"/conflict", "/downloading", "/uploading"}));
        EXPECT_EQ(paths(m.fetchSyncingNodesForDisplayWithExcludePaths({"/conflict"}, 1)),
                  QStringList{"/downloading"});

        // After the reset /given-up has 0 retries, server time 0 and scan version 3, and it now
        // comes ahead of the time-10 nodes.
        m.clearAllRetryCount();
        EXPECT_EQ(m.fetchNodeWithPath("/given-up")->retryCount(), 0);
        EXPECT_EQ(m.fetchUnsyncNodeWithExcludePaths({})->path(), "/given-up")
            << "sorted by server time after retries";
    });
}

// Files /f1 to /f60 get syncing times 1 to 60. The folder at time 1000 and the node never synced
// are left out. The 50 newest files come newest first, from /f60 down to /f11 (60 - 50 + 1).
TEST_F(StoreTest, RecentSyncedPathsAndActionOrder) {
    onStore([&](VLPersistentManager& m) {
        for (int i = 1; i <= 60; ++i) {
            addNode(QString("/f%1").arg(i), [&](VLSyncNode& n) { n.setSyncingTimestamp(i); });
        }
        addNode("/folder", [](VLSyncNode& n) {
            n.setSyncingTimestamp(1000);
            n.setServerIsDir(true);
        });
        addNode("/never");
        const QStringList recent = m.fetchRecentSyncedPathForDisplay();
        ASSERT_EQ(recent.size(), 50);
        EXPECT_EQ(recent.first(), "/f60");
        EXPECT_EQ(recent.last(), "/f11");

        std::vector<VLObjectID> expected(3);
        for (quint64 t : {30ULL, 10ULL, 20ULL}) {
            auto a = VLSyncAction::action();
            a->setActionTime(t);
            // Actions created with times 30, 10 and 20 are placed at index t / 10 - 1, so the
            // expected list is in ascending action time.
            expected[t / 10 - 1] = a->objectID();
        }
        EXPECT_EQ(m.fetchAllSyncActions(), expected);
    });
}

TEST_F(StoreTest, DeletingTreesAndExclusions) {
    VLObjectID keptNode, goneNode, goneAction;
    onStore([&](VLPersistentManager& m) {
        auto own = VLSyncTree::tree();
        auto shared = VLSyncTree::tree();
        shared->setNsid(7);
        auto a = addNode("/mine");
        own->addNodes({a});
        auto b = addNode("/Shared/x");
        shared->addNodes({b});
        auto action = VLSyncAction::action();
        action->setNode(b);
        keptNode = a->objectID();
        goneNode = b->objectID();
        goneAction = action->objectID();
        EXPECT_TRUE(m.save());
        // An nsid no tree has returns false. Deleting nsid 7 removes that tree's node and the
        // node's action, and the removal is committed without a separate save, since the file
        // keeps only the other node's row.
        EXPECT_FALSE(m.deleteTreeWithNsid(8));
        EXPECT_TRUE(m.deleteTreeWithNsid(7));
        EXPECT_EQ(m.existingObjectWithID(goneNode), nullptr);
        EXPECT_EQ(m.existingObjectWithID(goneAction), nullptr);
        EXPECT_NE(m.existingObjectWithID(keptNode), nullptr);
        EXPECT_EQ(committedRows("VLSyncNode"), 1);

        for (const char* p : {"/x", "/y", "/x"}) {
            // Two entries share the path /x; they become rows with the save that follows.
            VLExcludeSyncPath::excludeSyncPath()->setPath(p);
        }
        m.save();
    });
    int posted = 0;
    const void* object = nullptr;
    VLObserver observer = VLNotificationCenter::defaultCenter().addObserver(
        VLPersistentManager::kExcludeSyncPathsDidChangeNotification, nullptr, nullptr,
        [&](const VLNotification& n) {
            ++posted;
            object = n.object;
        });
    onStore([&](VLPersistentManager& m) {
        m.deleteExcludeSyncPathWithPath("/x");
        QStringList left;
        for (auto& e : m.fetchExcludeSyncPaths()) {
            left << e->path();
        }
        // Deleting /x removes only one of the two entries and commits at once: two rows remain,
        // listed /y then /x.
        EXPECT_EQ(left, (QStringList{"/y", "/x"}));
        EXPECT_EQ(committedRows("VLExcludeSyncPath"), 2);
        m.deleteAllExcludeSyncPaths();
        EXPECT_TRUE(m.fetchExcludeSyncPaths().empty());
        m.deleteAllTrees();
        EXPECT_TRUE(m.fetchAllTrees().empty());
        EXPECT_TRUE(m.fetchAllNodes().empty());
        EXPECT_EQ(m.existingObjectWithID(keptNode), nullptr);
    });
    // Exactly one exclude-path notification reaches the observer for the whole block, and its
    // object is the manager's class identity.
    EXPECT_EQ(posted, 1);
    EXPECT_EQ(object, VLPersistentManager::classIdentity());
    EXPECT_EQ(committedRows("VLSyncNode"), 0);
    EXPECT_EQ(committedRows("VLExcludeSyncPath"), 0);
    restart();
    onStore([&](VLPersistentManager& m) {
        // After a restart, an id whose row was deleted resolves to null, and new row ids are
        // higher than any deleted one.
        EXPECT_EQ(m.existingObjectWithID(goneNode), nullptr) << "a stale id reads as gone";
        auto fresh = addNode("/new");
        EXPECT_GT(fresh->objectID().rowId, goneNode.rowId) << "ids are never handed out twice";
    });
}

// needIndex starts true and isConflicting starts false. Values set on them carry from one block to
// the next even though no pointer kept the node alive, yet they return to those defaults after a
// restart because they are not stored.
TEST_F(StoreTest, InMemoryFlagsAreKeptButNeverStored) {
    VLObjectID id;
    onStore([&](VLPersistentManager& m) {
        auto n = addNode("/f");
        id = n->objectID();
        EXPECT_TRUE(n->needIndex());
        EXPECT_FALSE(n->isConflicting());
        n->setNeedIndex(false);
        n->setIsConflicting(true);
        m.save();
    });
    onStore([&](VLPersistentManager& m) {
        auto n = m.existingObject<VLSyncNode>(id); // nobody held it in between
        EXPECT_FALSE(n->needIndex());
        EXPECT_TRUE(n->isConflicting());
        n->setNeedIndex(true);
        n->setIsConflicting(false);
    });
    restart();
    onStore([&](VLPersistentManager& m) {
        auto n = m.existingObject<VLSyncNode>(id);
        EXPECT_TRUE(n->needIndex());
        EXPECT_FALSE(n->isConflicting());
    });
}

// After saving 2000 new nodes the context holds neither changed nor registered objects.
// fetchAllNodes registers all 2000 only while the returned vector lives; once it goes out of scope
// the count drops back to 0.
TEST_F(StoreTest, CleanObjectsAreNotPinned) {
    onStore([&](VLPersistentManager& m) {
        for (int i = 0; i < 2000; ++i) {
            addNode(QString("/n%1").arg(i));
        }
        ASSERT_TRUE(m.save());
        auto context = m.managedObjectContextInPrivateQueue();
        EXPECT_EQ(context->changedObjectCount(), 0u);
        EXPECT_EQ(context->registeredObjectCount(), 0u);
        {
            auto all = m.fetchAllNodes();
            EXPECT_EQ(all.size(), 2000u);
            EXPECT_EQ(context->registeredObjectCount(), 2000u);
        }
        EXPECT_EQ(context->registeredObjectCount(), 0u);
    });
}

// A walk gives every node its scan version through the store's mark, not by rewriting each row:
// every node present then reads the version, before and after a restart and in the queries on it,
// while a node added later, or written with a lower version afterwards, keeps its own.
TEST_F(StoreTest, ScanMarkGivesEveryNodeTheVersion) {
    VLObjectID pending, newer, plain;
    // A missing node reads as -1, which keeps it apart from a real scan version of 0.
    auto scanOf = [](VLPersistentManager& m, const VLObjectID& id) {
        auto node = m.existingObject<VLSyncNode>(id);
        return node ? node->scanVersion() : -1;
    };
    onStore([&](VLPersistentManager& m) {
        pending = addNode("/pending", [](VLSyncNode& n) {
                      n.setScanVersion(3);
                      n.setLocalActionType(1);
                  })->objectID();
        newer = addNode("/newer", [](VLSyncNode& n) { n.setScanVersion(9); })->objectID();
        plain = addNode("/plain")->objectID();
        ASSERT_TRUE(m.save());
        auto loaded = m.existingObject<VLSyncNode>(pending); // held in memory across the mark
        auto context = m.managedObjectContextInPrivateQueue();
        // The mark returns no error, and a node already loaded in memory reads 5 at once without
        // being marked changed.
        ASSERT_FALSE(context->markAllNodesScanned(5));
        EXPECT_EQ(loaded->scanVersion(), 5);
        EXPECT_EQ(context->changedObjectCount(), 0u) << "the mark writes no node";
        ASSERT_TRUE(m.save());
        // The rows below the version keep their numbers; only the mark was written.
        EXPECT_EQ(context->database()
                      ->valueForQuery("SELECT scanVersion FROM VLSyncNode WHERE path = '/plain'")
                      .value_or(-1)
                      .toLongLong(),
                  0);
    });
    restart();
    onStore([&](VLPersistentManager& m) {
        EXPECT_EQ(scanOf(m, pending), 5);
        // /newer had 9, yet reads 5: the mark sets the version of every node present at that time,
        // whether the node's own number was higher or lower.
        EXPECT_EQ(scanOf(m, newer), 5) << "every node carries exactly the walk's number";
        EXPECT_EQ(scanOf(m, plain), 5);
        EXPECT_TRUE(m.fetchAllUnscanNodesWithVersion(5).empty());
        ASSERT_NE(m.fetchScannedUnsyncNodeWithScanVersion(5), nullptr);
        EXPECT_EQ(m.fetchScannedUnsyncNodeWithScanVersion(5)->path(), "/pending");
        EXPECT_EQ(m.fetchUnsyncNodeWithExcludePaths({})->path(), "/pending");

        addNode("/later");                                // not covered: reads its own 0
        m.fetchNodeWithPath("/plain")->setScanVersion(2); // lower than the mark: kept as written
        // /later, added after the mark, keeps 0, and /plain was set to 2 afterwards; both are
        // below 5, so both count as unscanned for version 5.
        EXPECT_EQ(paths(m.fetchAllUnscanNodesWithVersion(5)), (QStringList{"/plain", "/later"}));
        ASSERT_TRUE(m.save());
    });
    restart();
    onStore([&](VLPersistentManager& m) {
        EXPECT_EQ(scanOf(m, plain), 2);
        EXPECT_EQ(scanOf(m, pending), 5);
        EXPECT_EQ(scanOf(m, newer), 5);
        EXPECT_EQ(m.fetchNodeWithPath("/later")->scanVersion(), 0);
        EXPECT_EQ(paths(m.fetchAllUnscanNodesWithVersion(5)), (QStringList{"/plain", "/later"}));
    });
}

// The walk's bulk read: every node's id, path, local time and folder flag (either side), unsaved
// changes included, without loading the nodes.
TEST_F(StoreTest, NodeSummariesCoverEveryNodeWithoutLoadingIt) {
    onStore([&](VLPersistentManager& m) {
        // Only /file gets a local timestamp, so every other node should report 0.
        addNode("/file", [](VLSyncNode& n) { n.setLocalTimestamp(1700000000); });
        addNode("/local-dir", [](VLSyncNode& n) { n.setLocalIsDir(true); });
        const VLObjectID serverDir = addNode("/server-dir", [](VLSyncNode& n) {
                                         n.setServerIsDir(true);
                                         n.setLocalIsDir(false);
                                     })->objectID();
        ASSERT_TRUE(m.save());
        addNode("/unsaved/名字"); // not saved yet
        auto context = m.managedObjectContextInPrivateQueue();
        std::map<QString, std::pair<qint64, bool>> seen;
        qint64 serverDirRow = 0;
        // /server-dir counts as a folder through its server flag alone. The unsaved node with a
        // non-ASCII path is included, and its path comes as UTF-8 bytes that are decoded here. The
        // summary's row id matches the node's object id.
        ASSERT_FALSE(context->forEachNodeSummary([&](const VLManagedObjectContext::NodeSummary& node) {
            const QString path = QString::fromUtf8(node.path);
            seen[path] = {node.localTimestamp, node.isDir};
            if (path == "/server-dir") {
                serverDirRow = node.rowId;
            }
        }));
        EXPECT_EQ(seen, (std::map<QString, std::pair<qint64, bool>>{{"/file", {1700000000, false}},
                                                                    {"/local-dir", {0, true}},
                                                                    {"/server-dir", {0, true}},
                                                                    {"/unsaved/名字", {0, false}}}));
        EXPECT_EQ(serverDirRow, serverDir.rowId);
    });
}

// A store written before the scan mark existed opens, keeps its nodes and takes a mark.
TEST_F(StoreTest, StoreFromBeforeTheScanMarkIsMigrated) {
    onStore([&](VLPersistentManager& m) {
        addNode("/old", [](VLSyncNode& n) { n.setScanVersion(4); });
        ASSERT_TRUE(m.save());
    });
    restart();
    {
        VLSqliteDatabase db(storeDir() + "/VLCore_v3.storedata");
        // The old layout is rebuilt by hand on a read-write connection that must not create the
        // file, and it is closed before the store opens it again.
        ASSERT_FALSE(db.open(VLSqliteDatabase::OpenMode::ReadWrite));
        // Version 1 had neither the scan mark nor the local file's identity.
        ASSERT_FALSE(
            db.executeScript("DROP TABLE VLScanMark; ALTER TABLE VLSyncNode DROP COLUMN localInode; "
                             "ALTER TABLE VLSyncNode DROP COLUMN localMtimeNs; "
                             "ALTER TABLE VLSyncNode DROP COLUMN localCtimeNs; PRAGMA user_version=1"));
    }
    onStore([&](VLPersistentManager& m) {
        // The migrated store keeps the node's own version 4 until a new mark of 6 replaces it.
        ASSERT_NE(m.fetchNodeWithPath("/old"), nullptr);
        EXPECT_EQ(m.fetchNodeWithPath("/old")->scanVersion(), 4);
        ASSERT_FALSE(m.managedObjectContextInPrivateQueue()->markAllNodesScanned(6));
        ASSERT_TRUE(m.save());
    });
    restart();
    onStore([&](VLPersistentManager& m) { EXPECT_EQ(m.fetchNodeWithPath("/old")->scanVersion(), 6); });
}

// A store from before the local file's identity was kept: a node takes the inode and times from
// the first stat that still matches its size and whole second, with no indexing; from then on a
// file put in its place (same size, same second) is a change.
TEST_F(StoreTest, StoreFromBeforeTheFileIdentityIsMigrated) {
    const QString file = home.path() + "/kept.txt";
    ASSERT_TRUE(VLTestSupport::writeFile(file, "same size"));
    // The identity comes from the real file's stat and gives the size, whole-second mtime, inode
    // and nanosecond times the node is checked against.
    const VLFileIdentity original = VLFileIdentity::read(QFile::encodeName(file));
    onStore([&](VLPersistentManager& m) {
        addNode("/kept.txt", [&](VLSyncNode& n) {
            n.setLocalFileSize(original.size);
            n.setLocalTimestamp(original.mtimeSeconds());
        });
        ASSERT_TRUE(m.save());
    });
    restart();
    {
        VLSqliteDatabase db(storeDir() + "/VLCore_v3.storedata");
        ASSERT_FALSE(db.open(VLSqliteDatabase::OpenMode::ReadWrite));
        ASSERT_FALSE(
            db.executeScript("ALTER TABLE VLSyncNode DROP COLUMN localInode; "
                             "ALTER TABLE VLSyncNode DROP COLUMN localMtimeNs; "
                             "ALTER TABLE VLSyncNode DROP COLUMN localCtimeNs; PRAGMA user_version=2"));
    }
    onStore([&](VLPersistentManager& m) {
        auto node = m.fetchNodeWithPath("/kept.txt");
        ASSERT_NE(node, nullptr);
        // Right after the migration the node has no identity stored. The stat still matches on
        // size and second, so it counts as unchanged, and the node takes over the stat's inode.
        EXPECT_FALSE(node->localFileRecord().hasIdentity());
        EXPECT_TRUE(node->isLocalFileUnchanged(original));
        EXPECT_EQ(node->localInode(), static_cast<qint64>(original.inode));
        ASSERT_TRUE(m.save());
    });
    restart();
    onStore([&](VLPersistentManager& m) {
        auto node = m.fetchNodeWithPath("/kept.txt");
        ASSERT_NE(node, nullptr);
        // The nanosecond times adopted in the previous block were saved and survive the restart.
        EXPECT_EQ(node->localMtimeNs(), original.mtimeNs);
        EXPECT_EQ(node->localCtimeNs(), original.ctimeNs);
        EXPECT_TRUE(node->isLocalFileUnchanged(original));
        VLFileIdentity replaced = original;
        // With an identity now stored, a different inode or a 1 ns mtime difference within the
        // same second counts as a change.
        replaced.inode += 1; // another file renamed over it
        EXPECT_FALSE(node->isLocalFileUnchanged(replaced));
        replaced = original;
        replaced.mtimeNs += 1; // rewritten within the same second
        EXPECT_FALSE(node->isLocalFileUnchanged(replaced));
    });
    VLSqliteDatabase db(storeDir() + "/VLCore_v3.storedata");
    ASSERT_FALSE(db.open(VLSqliteDatabase::OpenMode::ReadOnly));
    // After migrating from version 2, the file's user_version equals the current schema version.
    EXPECT_EQ(db.valueForQuery("PRAGMA user_version").value_or(0).toInt(),
              VLManagedObjectContext::kSchemaVersion);
}

TEST_F(StoreTest, PerPathQueriesUseIndexes) {
    onStore([&](VLPersistentManager& m) {
        ASSERT_NE(m.managedObjectContextInPrivateQueue(), nullptr);
        VLSqliteDatabase* db = m.managedObjectContextInPrivateQueue()->database();
        // Each per-path query is run through EXPLAIN QUERY PLAN, whose fourth column is the step's
        // detail text; a plain "SCAN VLSyncNode" step would mean that every row is read.
        for (const QString& sql : VLPersistentManager::perPathQueries()) {
            SCOPED_TRACE(sql.toStdString());
            VLSqliteResultSet plan = db->query("EXPLAIN QUERY PLAN " + sql);
            QStringList steps;
            while (plan.next()) {
                steps << plan.text(3);
            }
            ASSERT_FALSE(steps.isEmpty());
            for (const QString& step : steps) {
                EXPECT_NE(step, "SCAN VLSyncNode") << "a full table scan";
            }
        }
    });
}

// Uses the same setup as StoreTest under its own name for the tests where opening the store fails.
class StoreOpenFailureTest : public StoreTest {};

TEST_F(StoreOpenFailureTest, FileWhereTheFolderShouldBe) {
    QDir().mkpath(QFileInfo(storeDir()).path());
    // A plain file takes the place of the store folder, so the folder cannot be created there.
    ASSERT_TRUE(VLTestSupport::writeFile(storeDir(), "not a folder"));
    onStore([&](VLPersistentManager& m) {
        // The manager still exists but has no context. lastError gives the generic code 9999,
        // while openError gives the specific code 101 and names the blocking path. Creating nodes
        // yields null, fetches come back empty, counts return kCountError and save() fails.
        EXPECT_EQ(m.managedObjectContextInPrivateQueue(), nullptr);
        EXPECT_EQ(m.lastError().domain(), "com.vorlen.persistent");
        EXPECT_EQ(m.lastError().code(), 9999);
        EXPECT_EQ(m.lastError().debugDescription(), "Failed to initialize the store");
        EXPECT_EQ(m.lastError().localizedDescription(), QStringLiteral("同步数据库不可用"));
        EXPECT_EQ(m.openError().code(), 101);
        EXPECT_EQ(m.openError().debugDescription(),
                  "Expected a folder to store application data, found a file (" + storeDir() + ").");
        EXPECT_EQ(VLSyncNode::node(), nullptr);
        EXPECT_EQ(m.fetchNodeWithPath("/x"), nullptr);
        EXPECT_TRUE(m.fetchAllNodes().empty());
        EXPECT_EQ(m.fetchIndexingTasksCountWithExcludePaths({}), VLPersistentManager::kCountError);
        EXPECT_FALSE(m.save());
    });
    // The blocking file is left exactly as it was.
    EXPECT_EQ(VLTestSupport::readFile(storeDir()), "not a folder");
    // Once the obstacle is gone, the next use opens the store.
    QFile::remove(storeDir());
    // No restart() is needed: the same manager tries to open the store again on its next use.
    onStore([&](VLPersistentManager& m) { EXPECT_NE(m.managedObjectContextInPrivateQueue(), nullptr); });
}

TEST_F(StoreOpenFailureTest, DamagedForeignOrNewerFilesAreReportedAndKept) {
    const QString file = storeDir() + "/VLCore_v3.storedata";
    struct Case {
        const char* name;
        std::function<void()> make;
        qint64 code;
    } cases[] = {
        {"garbage", [&] { VLTestSupport::writeFile(file, QByteArray(8192, '\x5a')); },
         VLPersistentErrorForeignFile},
        {"another program's database",
         [&] {
             VLSqliteDatabase db(file);
             db.open();
             db.executeScript("CREATE TABLE songs (title TEXT)");
         },
         VLPersistentErrorForeignFile},
        {"newer schema",
         [&] {
             VLSqliteDatabase db(file);
             db.open();
             // The application id matches the store's own, so only user_version 99 sets this file
             // apart, as a newer version rather than a foreign file.
             db.executeScript(QString("CREATE TABLE x (y); PRAGMA application_id=%1; PRAGMA user_version=99")
                                  .arg(VLManagedObjectContext::kApplicationId));
         },
         VLPersistentErrorNewerVersion},
        {"a folder named like the store file", [&] { QDir().mkpath(file); }, VLPersistentErrorForeignFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty store folder, so no case inherits another's file.
        QDir(storeDir()).removeRecursively();
        QDir().mkpath(storeDir());
        c.make();
        // The folder case has no file to read, so its bytes stay empty and the comparison after
        // the restart is skipped.
        const QByteArray before = QFileInfo(file).isFile() ? VLTestSupport::readFile(file) : QByteArray();
        onStore([&](VLPersistentManager& m) {
            EXPECT_EQ(m.managedObjectContextInPrivateQueue(), nullptr);
            EXPECT_EQ(m.lastError().code(), 9999);
            EXPECT_EQ(m.openError().code(), c.code);
            EXPECT_FALSE(m.openError().localizedDescription().isEmpty());
        });
        restart();
        if (QFileInfo(file).isFile()) {
            EXPECT_EQ(VLTestSupport::readFile(file), before) << "never overwritten";
        }
    }
}

TEST_F(StoreOpenFailureTest, DataFolderThatCannotHoldTheStore) {
    // The data folder itself is a file: the store folder cannot be created (holds for root too).
    QDir().mkpath(QFileInfo(VLEnvironmentInfo::applicationSupportPath()).path());
    ASSERT_TRUE(VLTestSupport::writeFile(VLEnvironmentInfo::applicationSupportPath(), "x"));
    onStore([&](VLPersistentManager& m) {
        EXPECT_EQ(m.managedObjectContextInPrivateQueue(), nullptr);
        EXPECT_EQ(m.lastError().code(), 9999);
    });
}

TEST_F(StoreOpenFailureTest, ReadOnlyDataFolder) {
    // Permission bits do not restrict root, so the read-only setup could not fail for root.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root writes into read-only folders";
    }
    QDir().mkpath(storeDir());
    // The first open creates the store file, which is then made read-only along with its folder.
    onStore([&](VLPersistentManager& m) { ASSERT_NE(m.managedObjectContextInPrivateQueue(), nullptr); });
    restart();
    QFile::setPermissions(storeDir(), QFile::ReadOwner | QFile::ExeOwner);
    QFile::setPermissions(storeDir() + "/VLCore_v3.storedata", QFile::ReadOwner);
    onStore([&](VLPersistentManager& m) {
        EXPECT_EQ(m.managedObjectContextInPrivateQueue(), nullptr);
        EXPECT_EQ(m.lastError().code(), 9999);
    });
    restart();
    // Write permission is restored on the folder, which deleting its contents needs.
    QFile::setPermissions(storeDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace
