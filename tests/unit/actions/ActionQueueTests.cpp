/*
 * Exercises the sync action queue of the shared VLSyncActionManager against a temporary home and
 * the shared VLPersistentManager store. Each test builds VLSyncNode records inside onStore blocks,
 * which run on the store's queue through performBlockAndWait. It then calls the manager's
 * add*IntoActionQueue operations and checks the node's action records, the queued and waiting
 * (parked) id lists, and the cancellations captured by RecordingHooks. SetUp points the current
 * user at the temporary home and installs fresh hooks on a reset manager. TearDown resets the
 * manager and store so no queue or record carries into the next test.
 */
#include "VLTestSupport.h"
#include "actions/VLSyncActionManager.h"
#include "env/VLCurrentUser.h"
#include "store/VLPersistentManager.h"

#include <QDir>
#include <gtest/gtest.h>
#include <mutex>

namespace {

using NodePtr = std::shared_ptr<VLSyncNode>;
using ActionPtr = std::shared_ptr<VLSyncAction>;

// The sync manager's side as the queue sees it: records what it was asked to cancel and deletes
// action records the way the sync manager does.
class RecordingHooks : public VLSyncManagerHooks {
public:
    // Each cancel hook only appends a one-line description, such as "upload /n0.txt", which the
    // tests compare against the single call they expect.
    void cancelUploadWithFilePath(const QString& nodePath) override { record("upload " + nodePath); }
    void cancelDownloadWithFileId(const QString& fileId, const QString& nodePath) override {
        record("download " + fileId + " " + nodePath);
    }
    // The action time is dropped, so a recorded commit cancellation names only the path.
    void cancelCommitWithPath(const QString& nodePath, quint64 actionTime) override {
        (void)actionTime;
        record("commit " + nodePath);
    }
    // Deletes the action record if the store still has it, then drops the node's count in the
    // manager; an id whose record is already gone is ignored. CountsFollowTheNodesWithWork calls
    // it directly to finish each action it takes.
    void removeActionWithID(const VLObjectID& actionID) override {
        VLPersistentManager* store = VLPersistentManager::sharedManager();
        if (auto action = store->existingObject<VLSyncAction>(actionID)) {
            const VLObjectID node = action->nodeID();
            store->deleteObject(action);
            VLSyncActionManager::sharedManager().deleteNodeCountFromDictionary(node);
        }
    }
    void shouldProcessActions() override {}

    // Copies the list under the same mutex that record takes, so a snapshot never interleaves with
    // an append.
    QStringList calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_calls.clear();
    }

private:
    void record(const QString& call) {
        std::lock_guard lock(m_mutex);
        m_calls << call;
    }
    std::mutex m_mutex;
    QStringList m_calls;
};

class ActionQueueTest : public ::testing::Test {
protected:
    // The manager is reset before the hooks are set, so they attach to the fresh instance that q()
    // returns for the rest of the test.
    void SetUp() override {
        VLCurrentUser::set(42, home.path() + "/Vorlen");
        QDir().mkpath(home.path() + "/Vorlen");
        VLSyncActionManager::resetSharedManager();
        q().setHooks(hooks);
    }
    // Resets both singletons and clears the user so the next test starts with empty queues and no
    // stored records.
    void TearDown() override {
        VLSyncActionManager::resetSharedManager();
        VLPersistentManager::resetSharedManager();
        VLCurrentUser::clear();
    }
    static VLSyncActionManager& q() { return VLSyncActionManager::sharedManager(); }
    static VLPersistentManager& store() { return *VLPersistentManager::sharedManager(); }
    // Runs the block synchronously on the store's queue; node and action records are created and
    // read inside such blocks.
    void onStore(const std::function<void()>& block) { store().performBlockAndWait(block); }

    // Creates a node at the given path and lets setup fill its local or server fields before
    // anything is queued for it.
    static NodePtr node(const QString& path, const std::function<void(VLSyncNode&)>& setup = {}) {
        auto n = VLSyncNode::node();
        n->setPath(path);
        if (setup) {
            setup(*n);
        }
        return n;
    }
    // Looks the node up by path on the store's queue; the pointer stays empty when no node has
    // that path.
    NodePtr nodeAt(const QString& path) {
        NodePtr n;
        onStore([&] { n = store().fetchNodeWithPath(path); });
        return n;
    }
    // The node's actions as "type:path" in action-time order (read on the store queue).
    static QStringList describe(const NodePtr& n) {
        QStringList out;
        for (const auto& a : n->actions()) {
            out << QString::number(a->syncActionType());
        }
        return out;
    }
    // Writes a real file under the user's sync folder at the node path, creating parent folders,
    // and returns its full path, so checks that look at the disk find it.
    QString file(const QString& nodePath, const QByteArray& bytes = "x") {
        const QString full = home.path() + "/Vorlen" + nodePath;
        QDir().mkpath(QFileInfo(full).path());
        VLTestSupport::writeFile(full, bytes);
        return full;
    }
    // Marks a local change (local action type 1) with content aaaa; the upload and commit rows
    // expect these values copied into the action.
    static void localEdit(VLSyncNode& n) {
        n.setLocalActionType(1);
        n.setLocalGcid("aaaa");
        n.setLocalMD5("md5");
        n.setLocalFileSize(11);
        n.setLocalTimestamp(111);
    }
    // Marks a server change with content bbbb and file-service id sv, which downloads and
    // conflicts carry.
    static void serverChange(VLSyncNode& n) {
        n.setServerActionType(1);
        n.setServerGcid("bbbb");
        n.setServerSelvoID("sv");
        n.setServerFileSize(22);
        n.setServerTimestamp(222);
    }

    VLTestSupport::ScopedHome home;
    // Handed to the manager through setHooks in SetUp; tests that loop clear it per row.
    std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
};

} // namespace

// Action times are the clock's milliseconds times 1000 plus a counter within that millisecond: at
// 1 700 000 000 123 ms the first is ...123000 and the second ...123001, and one millisecond later
// the counter restarts at ...124000.
TEST_F(ActionQueueTest, ActionTimesAreUniqueAndIncreasing) {
    qint64 now = 1'700'000'000'123;
    q().setClockForTesting([&] { return now; });
    EXPECT_EQ(q().fetchNewActionTime(), 1'700'000'000'123'000ull);
    EXPECT_EQ(q().fetchNewActionTime(), 1'700'000'000'123'001ull);
    now += 1;
    EXPECT_EQ(q().fetchNewActionTime(), 1'700'000'000'124'000ull);
    // A burst beyond 1000 in one millisecond and a clock set back never repeat or go back.
    quint64 last = q().fetchNewActionTime();
    // 1500 calls within one fixed millisecond overrun the 1000 counter slots; each time must still
    // exceed the one before.
    for (int i = 0; i < 1500; ++i) {
        const quint64 t = q().fetchNewActionTime();
        ASSERT_GT(t, last);
        last = t;
    }
    // Setting the clock back 5 seconds must not yield a time at or below the last one handed out.
    now -= 5000;
    EXPECT_GT(q().fetchNewActionTime(), last);
}

// Each row queues one action on a fresh node and checks the node's status and its local and server
// action types afterwards, the action's type, path and node, and the fields that action kind
// copies from the node.
TEST_F(ActionQueueTest, NewActionsCarryTheFieldsOfTheirKind) {
    using Op = void (VLSyncActionManager::*)(const NodePtr&);
    // status, local and server are the values the node must hold after queueing; type is the
    // expected syncActionType of the single action.
    struct Case {
        const char* name;
        std::function<void(VLSyncNode&)> setup;
        Op op;
        qint16 type;
        qint16 status, local, server;
        std::function<void(const VLSyncAction&)> check;
    };
    const std::vector<Case> cases = {
        {"upload", localEdit, &VLSyncActionManager::addUploadNodeIntoActionQueue, 2, 0, 1, 0,
         [](const VLSyncAction& a) {
             EXPECT_EQ(a.gcid(), "aaaa");
             EXPECT_EQ(a.md5(), "md5");
             EXPECT_EQ(a.fileSize(), 11u);
             EXPECT_EQ(a.modifyTime(), 111u);
         }},
        {"download", serverChange, &VLSyncActionManager::addDownloadNodeIntoActionQueue, 3, 0, 0, 1,
         [](const VLSyncAction& a) {
             EXPECT_EQ(a.gcid(), "bbbb");
             EXPECT_EQ(a.selvoId(), "sv");
             EXPECT_EQ(a.fileSize(), 22u);
             EXPECT_EQ(a.modifyTime(), 222u);
         }},
        {"commit of a new file", localEdit, &VLSyncActionManager::addCommitNodeIntoActionQueue, 4, 2, 0, 0,
         [](const VLSyncAction& a) {
             EXPECT_EQ(a.gcid(), "aaaa");
             EXPECT_FALSE(a.oldGcid().isNull()) << "an empty string, not none";
             EXPECT_TRUE(a.oldGcid().isEmpty());
         }},
        {"commit over a server version",
         [](VLSyncNode& n) {
             localEdit(n);
             n.setServerGcid("bbbb");
         },
         &VLSyncActionManager::addCommitNodeIntoActionQueue, 4, 2, 0, 0,
         [](const VLSyncAction& a) { EXPECT_EQ(a.oldGcid(), "bbbb"); }},
        {"delete local", [](VLSyncNode& n) { n.setServerActionType(2); },
         &VLSyncActionManager::addDeleteLocalNodeIntoActionQueue, 5, 0, 0, 2, [](const VLSyncAction&) {}},
        {"delete on server names the deleted content",
         [](VLSyncNode& n) {
             n.setLocalActionType(2);
             n.setDeleteGcid("dddd");
             n.setLocalGcid("aaaa");
         },
         &VLSyncActionManager::addDeleteServerNodeIntoActionQueue, 6, 0, 2, 0,
         [](const VLSyncAction& a) { EXPECT_EQ(a.gcid(), "dddd"); }},
        {"delete on server falls back to the server content",
         [](VLSyncNode& n) {
             n.setLocalActionType(2);
             n.setServerGcid("bbbb");
         },
         &VLSyncActionManager::addDeleteServerNodeIntoActionQueue, 6, 0, 2, 0,
         [](const VLSyncAction& a) { EXPECT_EQ(a.gcid(), "bbbb"); }},
        {"conflict",
         [](VLSyncNode& n) {
             localEdit(n);
             serverChange(n);
         },
         &VLSyncActionManager::addConflictNodeIntoActionQueue, 7, 0, 1, 1,
         [](const VLSyncAction& a) {
             // A conflict takes gcid and size from the server side but md5 from the local side.
             EXPECT_EQ(a.gcid(), "bbbb");
             EXPECT_EQ(a.md5(), "md5");
             EXPECT_EQ(a.fileSize(), 22u);
         }},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row uses its own path, /case0.txt, /case1.txt and so on, so rows never share a
        // node.
        const QString path = QStringLiteral("/case%1.txt").arg(i++);
        std::vector<VLObjectID> queued;
        onStore([&] {
            auto n = node(path, c.setup);
            (q().*c.op)(n);
            EXPECT_EQ(n->status(), c.status);
            EXPECT_EQ(n->localActionType(), c.local);
            EXPECT_EQ(n->serverActionType(), c.server);
            const auto actions = n->actions();
            ASSERT_EQ(actions.size(), 1u);
            EXPECT_EQ(actions[0]->syncActionType(), c.type);
            EXPECT_EQ(actions[0]->path(), path);
            EXPECT_EQ(actions[0]->nodeID(), n->objectID());
            c.check(*actions[0]);
            queued.push_back(actions[0]->objectID());
        });
        // Taking the head returns the id just queued and leaves the queue empty, so the next row
        // starts from nothing.
        EXPECT_EQ(q().fetchFirstActionID(), queued.at(0));
        EXPECT_TRUE(q().isEmpty());
    }
}

// The rows where queueing would do harm: a transfer that is not needed, a deletion of a file
// that is there, or a second copy of the same work.
TEST_F(ActionQueueTest, RequestsThatQueueNothing) {
    using Op = void (VLSyncActionManager::*)(const NodePtr&);
    // fileExists writes the file to disk before queueing; actionsAfter is the number of action
    // records the node should end with.
    struct Case {
        const char* name;
        QString path;
        bool fileExists;
        std::function<void(VLSyncNode&)> setup;
        Op op;
        int actionsAfter;
    };
    const std::vector<Case> cases = {
        {"upload of content the server has", "/same.txt", true,
         [](VLSyncNode& n) {
             // The local content aaaa already matches the server's gcid, so there is nothing to
             // upload.
             localEdit(n);
             n.setServerGcid("aaaa");
         },
         &VLSyncActionManager::addUploadNodeIntoActionQueue, 0},
        {"download of content the file already holds", "/held.txt", true,
         [](VLSyncNode& n) {
             // The local content bbbb already matches the server's, so there is nothing to
             // download.
             serverChange(n);
             n.setLocalGcid("bbbb");
         },
         &VLSyncActionManager::addDownloadNodeIntoActionQueue, 0},
        {"download to a path that may not be written", "/a/../../escape.txt", false, serverChange,
         &VLSyncActionManager::addDownloadNodeIntoActionQueue, 0},
        {"server delete of a file still present", "/present.txt", true,
         [](VLSyncNode& n) { n.setLocalActionType(2); },
         &VLSyncActionManager::addDeleteServerNodeIntoActionQueue, 0},
        {"local delete while indexing", "/indexing.txt", true,
         [](VLSyncNode& n) {
             n.setStatus(1);
             n.setServerActionType(2);
         },
         &VLSyncActionManager::addDeleteLocalNodeIntoActionQueue, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows whose refusal depends on the file being on disk write it first.
        if (c.fileExists) {
            file(c.path);
        }
        onStore([&] {
            auto n = node(c.path, c.setup);
            (q().*c.op)(n);
            EXPECT_EQ(static_cast<int>(n->actions().size()), c.actionsAfter);
        });
        EXPECT_TRUE(q().isEmpty());
    }

    // A local delete already queued is not queued twice.
    onStore([&] {
        auto n = node("/gone.txt", [](VLSyncNode& n) { n.setServerActionType(2); });
        q().addDeleteLocalNodeIntoActionQueue(n);
        q().addDeleteLocalNodeIntoActionQueue(n);
        EXPECT_EQ(n->actions().size(), 1u);
    });
    // The second call added no id to the queue either, not only no record.
    EXPECT_EQ(q().queuedActionIDs().size(), 1u);
}

// A download is queued before an upload: the upload-first fetch used during a walk passes over the
// download, which stays at the head for the ordinary fetch.
TEST_F(ActionQueueTest, TakingWorkInOrderAndUploadsFirstDuringAWalk) {
    VLObjectID download, upload;
    onStore([&] {
        auto d = node("/d.txt", serverChange);
        q().addDownloadNodeIntoActionQueue(d);
        download = d->actions().at(0)->objectID();
        auto u = node("/u.txt", localEdit);
        q().addUploadNodeIntoActionQueue(u);
        upload = u->actions().at(0)->objectID();
    });
    EXPECT_FALSE(q().isEmpty());
    EXPECT_EQ(q().fetchFirstUploadActionID(), upload);
    EXPECT_EQ(q().queuedActionIDs(), std::vector<VLObjectID>{download}) << "the download stays at the head";
    // With no upload left, the upload fetch returns an invalid id rather than handing out the
    // download.
    EXPECT_FALSE(q().fetchFirstUploadActionID().isValid());
    EXPECT_EQ(q().fetchFirstActionID(), download);
    EXPECT_TRUE(q().isEmpty());
    // An empty queue yields an invalid id.
    EXPECT_FALSE(q().fetchFirstActionID().isValid());
}

// A new action supersedes the node's other work: each kind is cancelled where it runs, leaves both
// lists, and its record is deleted.
TEST_F(ActionQueueTest, ANewActionCancelsTheNodesOtherWork) {
    // expectedCall is the single hook call the later action must trigger; remainingType is the
    // type of the one action left on the node.
    struct Case {
        const char* name;
        std::function<void(const NodePtr&)> before; // queues (and maybe parks) the earlier work
        std::function<void(const NodePtr&)> after;
        QString expectedCall;
        qint16 remainingType;
    };
    // Takes the head action's id and moves its record to the wait list, the state of work already
    // handed out.
    auto park = [](const NodePtr& n) {
        const VLObjectID id = VLSyncActionManager::sharedManager().fetchFirstActionID();
        q().moveActionToWaitQueue(VLPersistentManager::sharedManager()->existingObject<VLSyncAction>(id), {});
        (void)n;
    };
    const std::vector<Case> cases = {
        {"upload cancelled by a download", [](const NodePtr& n) { q().addUploadNodeIntoActionQueue(n); },
         [](const NodePtr& n) {
             serverChange(*n);
             q().addDownloadNodeIntoActionQueue(n);
         },
         "upload /n0.txt", 3},
        {"download cancelled by a conflict, by its file-service id",
         [](const NodePtr& n) {
             serverChange(*n);
             q().addDownloadNodeIntoActionQueue(n);
         },
         [](const NodePtr& n) {
             localEdit(*n);
             serverChange(*n);
             q().addConflictNodeIntoActionQueue(n);
         },
         "download sv /n1.txt", 7},
        {"parked commit cancelled by an upload",
         [&](const NodePtr& n) {
             q().addCommitNodeIntoActionQueue(n);
             park(n);
         },
         [](const NodePtr& n) {
             localEdit(*n);
             q().addUploadNodeIntoActionQueue(n);
         },
         "commit /n2.txt", 2},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Hook calls are cleared per row so each row sees only its own cancellation.
        hooks->clear();
        const QString path = QStringLiteral("/n%1.txt").arg(i++);
        // Queueing and superseding run in separate store blocks, so the later action is made on
        // the node as fetched back from the store by path.
        onStore([&] {
            auto n = node(path, localEdit);
            c.before(n);
        });
        onStore([&] {
            auto n = store().fetchNodeWithPath(path);
            c.after(n);
            const auto actions = n->actions();
            ASSERT_EQ(actions.size(), 1u);
            EXPECT_EQ(actions[0]->syncActionType(), c.remainingType);
        });
        EXPECT_EQ(hooks->calls(), QStringList{c.expectedCall});
        EXPECT_EQ(q().queuedActionIDs().size(), 1u);
        EXPECT_TRUE(q().waitingActionIDs().empty());
        // Pops the surviving action so the next row starts with an empty queue.
        q().fetchFirstActionID();
    }
}

// A commit added while an upload of the same node is queued keeps both actions, upload (2) then
// commit (4), and cancels nothing.
TEST_F(ActionQueueTest, ACommitLeavesTheRunningUploadAlone) {
    onStore([&] {
        auto n = node("/c.txt", localEdit);
        q().addUploadNodeIntoActionQueue(n);
        serverChange(*n);
        n->setLocalActionType(1);
        n->setLocalGcid("cccc");
        q().addCommitNodeIntoActionQueue(n);
        QStringList types;
        for (const auto& a : n->actions()) {
            types << QString::number(a->syncActionType());
        }
        EXPECT_EQ(types, QStringList({"2", "4"}));
    });
    EXPECT_TRUE(hooks->calls().isEmpty());
}

// Three commit actions, two for /p.txt and one for /q.txt, go straight to the wait list without
// being queued, each with a fresh action time.
TEST_F(ActionQueueTest, ParkedActionsLeaveByPathAndTimeOrType) {
    std::vector<ActionPtr> parked;
    quint64 secondTime = 0;
    onStore([&] {
        // The second /p.txt action reuses the node the first one created instead of making a
        // second node at that path.
        for (const char* p : {"/p.txt", "/p.txt", "/q.txt"}) {
            auto n = store().fetchNodeWithPath(p);
            if (!n) {
                n = node(p, localEdit);
            }
            auto a = VLSyncAction::action();
            a->setPath(p);
            a->setSyncActionType(4);
            a->setActionTime(q().fetchNewActionTime());
            a->setNode(n);
            q().moveActionToWaitQueue(a, {});
            parked.push_back(a);
        }
        secondTime = parked[1]->actionTime();
    });
    onStore([&] { q().removeWaitActionWithPath("/p.txt", secondTime); });
    EXPECT_EQ(q().waitingActionIDs(),
              (std::vector<VLObjectID>{parked[0]->objectID(), parked[2]->objectID()}));
    bool completed = false;
    onStore(
        [&] { q().removeWaitActionWithPath("/q.txt", VLSyncActionTypeCommit, [&] { completed = true; }); });
    EXPECT_TRUE(completed);
    // With a time of 0 the remaining /p.txt action goes too, leaving the wait list empty.
    onStore([&] { q().removeWaitActionWithPath("/p.txt", quint64(0)); });
    EXPECT_TRUE(q().waitingActionIDs().empty());
    onStore([&] { EXPECT_TRUE(store().fetchAllActions().empty()) << "their records are deleted"; });
}

TEST_F(ActionQueueTest, CountsFollowTheNodesWithWork) {
    std::vector<VLObjectID> ids;
    onStore([&] {
        auto a = node("/a.txt", localEdit);
        q().addUploadNodeIntoActionQueue(a);
        auto b = node("/b.txt", serverChange);
        q().addDownloadNodeIntoActionQueue(b);
    });
    // Two nodes with one action each give both counts 2.
    EXPECT_EQ(q().fetchAllSyncCount(), 2);
    EXPECT_EQ(q().fetchSyncQueueCount(), 2);
    // Takes and finishes every queued action the way the sync manager does, through the hook that
    // deletes the record and the node's count.
    while (true) {
        const VLObjectID id = q().fetchFirstActionID();
        if (!id.isValid()) {
            break;
        }
        onStore([&] { hooks->removeActionWithID(id); });
    }
    EXPECT_EQ(q().fetchAllSyncCount(), 2) << "finished nodes still count until the queues are read empty";
    // Order matters: the all-sync count reads 0 only after the queue count has been read as empty.
    EXPECT_EQ(q().fetchSyncQueueCount(), 0);
    EXPECT_EQ(q().fetchAllSyncCount(), 0);
}

TEST_F(ActionQueueTest, ResumingRebuildsTheQueueFromTheStoreInActionTimeOrder) {
    // While resuming from the database is pending, new uploads are stored as records but kept out
    // of the in-memory queue.
    q().SetNeedResumeFromDatabase(true);
    onStore([&] {
        for (const char* p : {"/1.txt", "/2.txt", "/3.txt"}) {
            q().addUploadNodeIntoActionQueue(node(p, localEdit));
        }
    });
    EXPECT_TRUE(q().isEmpty()) << "while resuming is pending, actions go to the store only";
    std::vector<VLObjectID> stored;
    onStore([&] { stored = store().fetchAllSyncActions(); });
    ASSERT_EQ(stored.size(), 3u);

    // One of them was already taken and is running (parked): it must not be queued again.
    q().SetNeedResumeFromDatabase(false);
    // Resumes only the first stored action and parks it, as if it had been taken and were running.
    onStore([&] {
        q().resumeFromAllSyncActions({stored[0]});
        q().moveActionToWaitQueue(store().existingObject<VLSyncAction>(q().fetchFirstActionID()), {});
    });
    // The full list comes back reversed; the queue must still come out in action-time order and
    // leave out the id already parked.
    std::vector<VLObjectID> reversed(stored.rbegin(), stored.rend());
    onStore([&] { q().resumeFromAllSyncActions(reversed); });
    EXPECT_EQ(q().queuedActionIDs(), (std::vector<VLObjectID>{stored[1], stored[2]}));
    EXPECT_EQ(q().waitingActionIDs(), std::vector<VLObjectID>{stored[0]});
    EXPECT_EQ(q().fetchAllSyncCount(), 2);
}

// 300 actions on one node are each queued twice, and two of every three are then removed by id.
TEST_F(ActionQueueTest, RemovedActionsAreSkippedAndTheOrderKept) {
    std::vector<VLObjectID> ids;
    std::vector<qint16> types;
    onStore([&] {
        auto n = node("/many.txt");
        for (int i = 0; i < 300; ++i) {
            auto a = VLSyncAction::action();
            // Odd indexes get type 2 (upload) and even ones type 3 (download), so index 2 is a
            // download and index 5 an upload.
            a->setSyncActionType(i % 2 ? 2 : 3);
            a->setPath("/many.txt");
            a->setActionTime(q().fetchNewActionTime());
            a->setNode(n);
            q().addActionIntoQueue(a);
            q().addActionIntoQueue(a); // listed once however often it is queued
            ids.push_back(a->objectID());
            types.push_back(a->syncActionType());
        }
    });
    std::vector<VLObjectID> kept;
    // Keeps every third action (indexes 2, 5, 8, ...), 100 in all, and removes the other 200.
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i % 3 == 2) {
            kept.push_back(ids[i]);
        } else {
            q().removeActionFromQueueWithActionID(ids[i], false);
        }
    }
    EXPECT_EQ(q().queuedActionIDs(), kept);
    EXPECT_EQ(q().fetchSyncQueueCount(), static_cast<qint64>(kept.size()));
    // kept[0] is index 2 (a download), kept[1] index 5 (an upload).
    EXPECT_EQ(q().fetchFirstUploadActionID(), kept[1]);
    EXPECT_EQ(q().fetchFirstActionID(), kept[0]);
    EXPECT_EQ(q().fetchFirstActionID(), kept[2]) << "a taken upload is not handed out again";
}

TEST_F(ActionQueueTest, ParkedActionsWhoseRecordIsGoneAreTidiedAway) {
    // Queues an upload for a new node at path, takes it and parks it, returning the parked record.
    auto parkOne = [&](const QString& path) {
        std::shared_ptr<VLSyncAction> parked;
        onStore([&] {
            q().addUploadNodeIntoActionQueue(node(path, localEdit));
            parked = store().existingObject<VLSyncAction>(q().fetchFirstActionID());
            q().moveActionToWaitQueue(parked, {});
        });
        return parked;
    };
    // With nothing else left, one read of the count clears a parked id whose record went with its
    // node, so the status line does not read "syncing" until the 100th read.
    onStore([&] { store().deleteObject(parkOne("/t.txt")); });
    EXPECT_EQ(q().waitingActionIDs().size(), 1u);
    // This one read must find the parked id with no record behind it and schedule its removal.
    q().fetchSyncQueueCount();
    onStore([] {}); // the tidy-up runs on the store's queue
    EXPECT_TRUE(q().waitingActionIDs().empty());
    EXPECT_EQ(q().fetchSyncQueueCount(), 0);
    EXPECT_EQ(q().fetchAllSyncCount(), 0);

    // Finishing one parked action of a path also unparks the ids of that path whose record is gone.
    auto stale = parkOne("/u.txt");
    auto live = parkOne("/u.txt");
    // The first parked record is deleted directly; finishing the second by its time must also
    // unpark the first one's id.
    onStore([&] {
        store().deleteObject(stale);
        q().removeWaitActionWithPath("/u.txt", live->actionTime());
    });
    EXPECT_TRUE(q().waitingActionIDs().empty());
    onStore([&] { EXPECT_TRUE(store().fetchAllActions().empty()); });
}
