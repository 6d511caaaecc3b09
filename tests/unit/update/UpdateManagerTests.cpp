/*
 * Tests VLUpdateManager against an in-process FakeService that replays scripted ping and fetch
 * replies. Each fixture test points the current user at a scratch home, resets the shared action
 * manager, attaches RecordingHooks and builds a manager with short retry delays. A test seeds
 * trees and nodes, scripts the server, drives fetchUpdate through runUpdate and then inspects
 * several results: the queued sync actions, the cancel calls on the hooks, the delegate's counts
 * and the stored versions and nodes. Static helpers of the manager, which collapse a feed and
 * order the caches, are checked without a fixture.
 */
#include "VLTestSupport.h"
#include "account/VLMetadataService.h"
#include "actions/VLSyncActionManager.h"
#include "env/VLCurrentUser.h"
#include "store/VLPersistentManager.h"
#include "update/VLUpdateManager.h"

#include <QDir>
#include <deque>
#include <gtest/gtest.h>
#include <map>
#include <mutex>

using VLTestSupport::waitFor;

namespace {

using NodePtr = std::shared_ptr<VLSyncNode>;
using ActionPtr = std::shared_ptr<VLUpdateAction>;

// Both sides of a seeded folder get this gcid, and a shared folder's root node is expected to
// carry it as well.
const QString kFolder = QStringLiteral("ffffffffffffffffffffffffffffffffffffffff");

// Builds one server change. A folder always gets twenty 0xff bytes as its gcid, whatever gcid is
// passed in. The selvo id is derived from the path, so each path has its own, and the
// download-cancel rows can tell an old id from a new one.
ActionPtr change(quint8 type, const QString& path, const QByteArray& gcid = "\x01\x02", bool isDir = false,
                 quint64 timestamp = 10) {
    auto a = std::make_shared<VLUpdateAction>();
    a->actionType = type;
    a->filePath = path;
    a->gcid = isDir ? QByteArray(20, '\xff') : gcid;
    a->isDir = isDir;
    a->fileSize = 5;
    a->modifiedTimestamp = timestamp;
    a->selvoID = "sv-" + path.toUtf8();
    return a;
}
// Type 1 is a set and type 2 a delete, which is why paths() below prints type 2 with a minus.
ActionPtr set(const QString& path, quint64 ts = 10) {
    return change(1, path, "\x01\x02", false, ts);
}
ActionPtr setDir(const QString& path) {
    return change(1, path, {}, true);
}
ActionPtr del(const QString& path) {
    return change(2, path, {});
}

// Wraps the changes in a fetch result for a single tree; version and endVersion are both
// endVersion, so applying the reply moves that tree to endVersion.
std::shared_ptr<VLUpdateFetchResult> feed(quint64 nsid, quint32 endVersion,
                                          const std::vector<ActionPtr>& actions) {
    auto info = std::make_shared<VLUpdateInfo>();
    info->nsid = nsid;
    info->endVersion = endVersion;
    info->version = endVersion;
    for (const auto& a : actions) {
        info->updateActions.append(a);
    }
    auto result = std::make_shared<VLUpdateFetchResult>();
    result->updateInfos.append(info);
    return result;
}

struct PingEntry {
    quint64 nsid;
    quint32 version;
    quint16 status;
    QString path;
};
// Every reply reports 1000 as the storage maximum and 10 as used; the first fixture test checks
// that the 1000 reaches the current user.
std::shared_ptr<VLPingResult> ping(const std::vector<PingEntry>& entries) {
    auto result = std::make_shared<VLPingResult>();
    result->maxStorage = 1000;
    result->usedStorage = 10;
    for (const auto& e : entries) {
        auto info = VLPingInfo::initWithNsid(e.nsid, e.version);
        info->status = e.status;
        info->path = e.path;
        result->pingInfos.append(info);
    }
    return result;
}

// An in-process metadata service answering from scripted replies, on the main queue as the real
// client does. Without a scripted ping it answers the last one again.
class FakeService : public VLMetadataService {
public:
    // Counts each call. A scripted reply also becomes lastPing, so it is the reply repeated
    // afterwards. The completion is posted to the main queue rather than called in place, so
    // fetchUpdate has returned before it sees the reply.
    void pingServerWithCompletion(Completion<VLPingResult> completion) override {
        ++pings;
        std::pair<std::shared_ptr<VLPingResult>, VLError> reply = lastPing;
        if (!pingReplies.empty()) {
            reply = pingReplies.front();
            pingReplies.pop_front();
            lastPing = reply;
        }
        VLDispatchQueue::main().async([completion, reply] { completion(reply.first, reply.second); });
    }
    // onFetch runs before the reply is chosen, so a test can read the manager's state at each
    // attempt. With no reply scripted, the fetch fails with a generic error, which is how
    // StopEndsTheRetriesForGood keeps every fetch failing.
    void fetchUpdateWithPingResult(const std::shared_ptr<VLPingResult>&,
                                   Completion<VLUpdateFetchResult> completion) override {
        ++fetches;
        if (onFetch) {
            onFetch();
        }
        std::pair<std::shared_ptr<VLUpdateFetchResult>, VLError> reply{
            nullptr, VLError(QStringLiteral("com.vorlen.client.error"), -1)};
        if (!fetchReplies.empty()) {
            reply = fetchReplies.front();
            fetchReplies.pop_front();
        }
        VLDispatchQueue::main().async([completion, reply] { completion(reply.first, reply.second); });
    }
    // Tree and commit requests fail at once, inside the call, so none of these tests can depend on
    // them.
    void getTreeWithSyncPath(const QString&, quint8, Completion<VLGetTreeResult> completion) override {
        completion(nullptr, VLError(QStringLiteral("com.vorlen.client.error"), -1));
    }
    void commitFiles(const QList<std::shared_ptr<VLFile>>&, Completion<VLCommitResult> completion) override {
        completion(nullptr, VLError(QStringLiteral("com.vorlen.client.error"), -1));
    }
    std::shared_ptr<VLUserInfo> currentUser() const override { return user; }

    void pushPing(std::shared_ptr<VLPingResult> r, VLError e = {}) {
        pingReplies.push_back({std::move(r), e});
    }
    void pushFetch(std::shared_ptr<VLUpdateFetchResult> r, VLError e = {}) {
        fetchReplies.push_back({std::move(r), e});
    }

    std::deque<std::pair<std::shared_ptr<VLPingResult>, VLError>> pingReplies;
    // Until a test replaces it, every ping reports the own tree (nsid 0) at version 1 at the root.
    std::pair<std::shared_ptr<VLPingResult>, VLError> lastPing{ping({{0, 1, 0, "/"}}), {}};
    std::deque<std::pair<std::shared_ptr<VLUpdateFetchResult>, VLError>> fetchReplies;
    std::function<void()> onFetch;
    std::shared_ptr<VLUserInfo> user = std::make_shared<VLUserInfo>();
    int pings = 0;
    int fetches = 0;
};

// Created tree paths and refused reports are appended under the mutex. The finished and error
// counters let runUpdate tell an update that finished from one that failed.
class RecordingDelegate : public VLUpdateManagerDelegate {
public:
    void updateManagerDidCreateShareFolderWithSyncTree(VLUpdateManager*,
                                                       const std::shared_ptr<VLSyncTree>& tree) override {
        std::lock_guard lock(mutex);
        createdTrees << tree->path();
    }
    // A report with moreComing counts as a pass with more to come, whether or not it carries an
    // error.
    void updateManagerDidEndUpdateWithError(VLUpdateManager*, const VLError& error,
                                            bool moreComing) override {
        if (error) {
            ++errors;
        }
        if (moreComing) {
            ++passesWithMore;
        }
    }
    void updateManagerDidFinishUpdateWithPingResult(VLUpdateManager*,
                                                    const std::shared_ptr<VLPingResult>&) override {
        ++finished;
    }
    void updateManagerDidRefuseServerPaths(VLUpdateManager*, const QStringList& reports) override {
        std::lock_guard lock(mutex);
        refused << reports;
    }
    std::mutex mutex;
    QStringList createdTrees;
    QStringList refused;
    int errors = 0;
    int passesWithMore = 0;
    int finished = 0;
};

// Records each cancel as text, such as "download <id> <path>", so tests can search for one.
// Removing an action really deletes it and its node count, so the queue stays consistent. Paths at
// or below /excluded count as excluded.
class RecordingHooks : public VLSyncManagerHooks {
public:
    void cancelUploadWithFilePath(const QString& p) override { record("upload " + p); }
    void cancelDownloadWithFileId(const QString& id, const QString& p) override {
        record("download " + id + " " + p);
    }
    void cancelCommitWithPath(const QString& p, quint64) override { record("commit " + p); }
    // An id whose action is already gone is ignored; otherwise the node id is read before the
    // action is deleted, because it is needed to drop that node's count.
    void removeActionWithID(const VLObjectID& id) override {
        VLPersistentManager* store = VLPersistentManager::sharedManager();
        if (auto action = store->existingObject<VLSyncAction>(id)) {
            const VLObjectID node = action->nodeID();
            store->deleteObject(action);
            VLSyncActionManager::sharedManager().deleteNodeCountFromDictionary(node);
        }
    }
    void shouldProcessActions() override {}
    bool binarySearchIsInExcludePath(const QString& p) override {
        return p == QLatin1String("/excluded") || p.startsWith(QLatin1String("/excluded/"));
    }
    QStringList calls() {
        std::lock_guard lock(mutex);
        return m_calls;
    }

private:
    void record(const QString& c) {
        std::lock_guard lock(mutex);
        m_calls << c;
    }
    std::mutex mutex;
    QStringList m_calls;
};

class UpdateManagerTest : public ::testing::Test {
protected:
    // The user and its folder exist before the shared managers are reset and the hooks attached,
    // and the manager is built last, so it works with this home and these hooks. With retry delays
    // of 1 and 4, the failed-fetch test sees pauses of 1, 2, 4 and 4.
    void SetUp() override {
        VLCurrentUser::set(42, home.path() + "/Vorlen");
        QDir().mkpath(home.path() + "/Vorlen");
        VLSyncActionManager::resetSharedManager();
        VLSyncActionManager::sharedManager().setHooks(hooks);
        manager = VLUpdateManager::create(&service);
        manager->setDelegate(&delegate);
        manager->setRetryDelays(1, 4);
    }
    // The manager is stopped before it is released, which ends its retries, and then the shared
    // managers and the user are cleared.
    void TearDown() override {
        manager->stop();
        manager.reset();
        VLSyncActionManager::resetSharedManager();
        VLPersistentManager::resetSharedManager();
        VLCurrentUser::clear();
    }
    static VLPersistentManager& store() { return *VLPersistentManager::sharedManager(); }
    // Runs the block on the store's own context and waits for it; every node and tree access in
    // these tests goes through here.
    void onStore(const std::function<void()>& block) { store().performBlockAndWait(block); }

    // The own tree at a version, as after an earlier update, and nodes already synced.
    void seedTree(qint32 version) {
        // Only the own tree, nsid 0, is created; seedNode looks it up, so seedTree must run first.
        onStore([&] {
            auto tree = VLSyncTree::tree();
            tree->setNsid(0);
            tree->setPath("/");
            tree->setCurrentVersion(version);
            store().save();
        });
    }
    // Creates a node already in sync: both sides agree on kind and gcid ("0000" for a file or
    // kFolder for a folder) and it belongs to tree 0. setup then alters what the case needs before
    // the node is saved.
    NodePtr seedNode(const QString& path, const std::function<void(VLSyncNode&)>& setup = {},
                     bool isDir = false) {
        NodePtr n;
        onStore([&] {
            n = VLSyncNode::node();
            n->setPath(path);
            n->setLocalIsDir(isDir);
            n->setServerIsDir(isDir);
            n->setLocalGcid(isDir ? kFolder : "0000");
            n->setServerGcid(isDir ? kFolder : "0000");
            n->setSyncTree(store().fetchTreeWithNsid(0));
            if (setup) {
                setup(*n);
            }
            store().save();
        });
        return n;
    }
    // Runs one update to its end; false when it failed or did not finish.
    bool runUpdate() {
        // Counts taken before the call separate this update's outcome from earlier ones. The
        // result is true only when a finish report arrives and isUpdating() then turns false; an
        // error report alone gives false.
        const int before = delegate.finished;
        const int errorsBefore = delegate.errors;
        manager->fetchUpdate();
        return waitFor([&] { return delegate.finished > before || delegate.errors > errorsBefore; }) &&
               delegate.finished > before && waitFor([&] { return !manager->isUpdating(); });
    }
    // The waiting actions as "type path", in queue order.
    QStringList queued() {
        QStringList out;
        // Queue order comes from the action manager. An id whose stored action has gone shows as
        // "gone" rather than being skipped, so an exact list comparison notices it.
        const auto ids = VLSyncActionManager::sharedManager().queuedActionIDs();
        onStore([&] {
            for (const auto& id : ids) {
                auto a = store().existingObject<VLSyncAction>(id);
                out << (a ? QStringLiteral("%1 %2").arg(a->syncActionType()).arg(a->path())
                          : QStringLiteral("gone"));
            }
        });
        return out;
    }

    VLTestSupport::ScopedHome home;
    FakeService service;
    RecordingDelegate delegate;
    std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
    std::shared_ptr<VLUpdateManager> manager;
};

QStringList paths(const std::vector<ActionPtr>& actions) {
    QStringList out;
    for (const auto& a : actions) {
        out << QStringLiteral("%1%2").arg(a->actionType == 2 ? "-" : "+", a->filePath);
    }
    return out;
}

QStringList paths(const std::vector<VLUpdateManager::CacheEntry>& entries) {
    QStringList out;
    for (const auto& e : entries) {
        out << e.path;
    }
    return out;
}

} // namespace

// Each path keeps only its last change, placed where that last change stood in the feed: set /a at
// 1, set /b, then set /a at 2 gives /b followed by /a. Entries with an empty path are dropped.
TEST(UpdateFeed, CollapsingKeepsTheLastChangeOfEachPath) {
    struct Case {
        const char* name;
        std::vector<ActionPtr> feed;
        QStringList expected;
    };
    const std::vector<Case> cases = {
        {"distinct paths keep feed order", {set("/a"), set("/b"), del("/c")}, {"+/a", "+/b", "-/c"}},
        {"a later set replaces an earlier one", {set("/a", 1), set("/b"), set("/a", 2)}, {"+/b", "+/a"}},
        // Kept as a delete: a node the store had before must learn of it; for a path the store never
        // had, the delete finds no node and leaves nothing behind.
        {"set then delete", {set("/a"), del("/a")}, {"-/a"}},
        {"delete then set", {del("/a"), set("/a")}, {"+/a"}},
        {"entries without a path are dropped", {set(""), set("/a")}, {"+/a"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(paths(VLUpdateManager::collapseUpdateActions(c.feed)), c.expected) << c.name;
    }
    // The change kept is the later one itself, as its timestamp 2 shows.
    const auto last = VLUpdateManager::collapseUpdateActions({set("/a", 1), set("/a", 2)});
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0]->modifiedTimestamp, 2u);
}

// Entry paths end with a slash and carry a folder flag. For downloads, folders come first from
// shallow to deep and the files follow. For deletes, the files come first and the folders follow
// from deepest to shallowest.
TEST(UpdateFeed, CachesEnterTheQueueParentsFirstForDownloadsAndChildrenFirstForDeletes) {
    using E = VLUpdateManager::CacheEntry;
    const std::vector<E> entries = {{"/a/b/c.txt/", {}, false},
                                    {"/z.txt/", {}, false},
                                    {"/a/b/", {}, true},
                                    {"/a/", {}, true},
                                    {"/q/", {}, true}};
    EXPECT_EQ(paths(VLUpdateManager::orderedDownloadEntries(entries)),
              QStringList({"/a/", "/q/", "/a/b/", "/a/b/c.txt/", "/z.txt/"}));
    EXPECT_EQ(paths(VLUpdateManager::orderedDeleteLocalEntries(entries)),
              QStringList({"/a/b/c.txt/", "/z.txt/", "/a/b/", "/a/", "/q/"}));
}

// No tree is seeded, so this is a first update. The server is at 3 and arrives in two replies, up
// to 2 and then up to 3. Throughout the fetches the action manager must still be flagged to resume
// from the store, and the download caches stay empty. At the end the flag is cleared, the actions
// are queued in feed order and the save lock is released.
TEST_F(UpdateManagerTest, FirstUpdateQueuesDirectlyThenResumesFromTheStore) {
    service.lastPing = {ping({{0, 3, 0, "/"}}), {}};
    service.pushFetch(feed(0, 2, {setDir("/a"), set("/a/b.txt")}));
    service.pushFetch(feed(0, 3, {set("/c.txt"), set("/excluded/x.txt")}));
    VLObjectID treeID;
    service.onFetch = [&] {
        EXPECT_TRUE(VLSyncActionManager::sharedManager().needResumeFromDatabase());
        EXPECT_TRUE(manager->downloadNodeActions().empty()) << "the first update bypasses the caches";
    };
    ASSERT_TRUE(runUpdate());
    EXPECT_EQ(service.fetches, 2);
    // The first reply stops at 2 of 3, so exactly one pass reports more to come.
    EXPECT_EQ(delegate.passesWithMore, 1);
    EXPECT_FALSE(VLSyncActionManager::sharedManager().needResumeFromDatabase());
    EXPECT_EQ(queued(), QStringList({"3 /a", "3 /a/b.txt", "3 /c.txt"}));
    onStore([&] {
        EXPECT_FALSE(store().isSavingLocked());
        EXPECT_EQ(store().fetchTreeWithNsid(0)->currentVersion(), 3);
        auto excluded = store().fetchNodeWithPath("/excluded/x.txt");
        ASSERT_TRUE(excluded);
        EXPECT_EQ(excluded->serverActionType(), 0) << "an excluded path is remembered, not queued";
    });
    // The versions and nodes were stored with the update: a restart keeps them.
    VLPersistentManager::resetSharedManager();
    onStore([&] {
        EXPECT_EQ(store().fetchTreeWithNsid(0)->currentVersion(), 3);
        EXPECT_TRUE(store().fetchNodeWithPath("/a/b.txt"));
    });
    // The ping's storage maximum has been copied to the current user.
    EXPECT_EQ(service.user->maxStorage(), 1000u);
}

// The tree starts at 1. The folders /a and /a/b are queued before the file inside them even though
// the feed lists the file first, and the deletes run from /x/y/z.txt up to /x.
TEST_F(UpdateManagerTest, LaterUpdatesQueueFoldersBeforeFilesAndDeleteChildrenFirst) {
    seedTree(1);
    seedNode("/x", {}, true);
    seedNode("/x/y", {}, true);
    seedNode("/x/y/z.txt");
    service.lastPing = {ping({{0, 2, 0, "/"}}), {}};
    service.pushFetch(feed(
        0, 2, {set("/a/b/c.txt"), setDir("/a/b"), del("/x"), setDir("/a"), del("/x/y"), del("/x/y/z.txt")}));
    ASSERT_TRUE(runUpdate());
    EXPECT_EQ(queued(), QStringList({"3 /a", "3 /a/b", "3 /a/b/c.txt", "5 /x/y/z.txt", "5 /x/y", "5 /x"}));
}

// The merge of a server change with the work a node has in flight. Rows marked "local edit" would
// overwrite or delete a change not yet on the server if the server side simply won; they end as a
// conflict (server set) or keep the local version for upload (server delete).
TEST_F(UpdateManagerTest, ServerChangesMergeWithTheWorkInFlight) {
    seedTree(1);
    struct Case {
        const char* name;
        QString path;
        std::function<void(VLSyncNode&)> state;
        ActionPtr change;
        // The action types queued for the path, joined in queue order.
        QString queuedAs; // "" when nothing may be queued
        QString cancelled;
    };
    // Builds a node holding a local change with gcid "aaaa" and the given status; only status 0
    // also marks that change as pending with local action 1.
    auto edited = [](qint16 s) {
        return [s](VLSyncNode& n) {
            n.setStatus(s);
            n.setLocalActionType(s == 0 ? 1 : 0);
            n.setLocalGcid("aaaa");
        };
    };
    // The hex form of the default change gcid; the indexed row expects the store to keep it as the
    // server gcid.
    const QString newGcid = QString::fromLatin1(QByteArray("\x01\x02").toHex());
    const std::vector<Case> cases = {
        {"set, idle", "/s0.txt", {}, set("/s0.txt"), "3", ""},
        {"set, downloading", "/s1.txt",
         [](VLSyncNode& n) {
             n.setStatus(3);
             n.setServerSelvoID("old");
         },
         set("/s1.txt"), "3", "download old /s1.txt"},
        {"set, local edit uploading", "/s2.txt", edited(2), set("/s2.txt"), "7", "upload /s2.txt"},
        {"set, local edit queued", "/s3.txt", edited(0), set("/s3.txt"), "7", ""},
        // Not yet an edit: the index result weighs the recorded server change (checked below).
        {"set, file being indexed", "/s4.txt", edited(1), set("/s4.txt"), "", ""},
        // The other kind on each side: a kind conflict, never a download that forgets the local side.
        {"folder set, local file edit queued", "/k1", edited(0), setDir("/k1"), "7", ""},
        {"file set, local folder not yet sent", "/k2",
         [](VLSyncNode& n) {
             n.setLocalIsDir(true);
             n.setLocalGcid(kFolder);
             n.setLocalActionType(1);
         },
         set("/k2"), "7", ""},
        {"set of the content the file holds", "/s5.txt",
         [&](VLSyncNode& n) {
             // The local gcid already equals the incoming one and the file is on disk, so the set
             // needs no download and nothing may be queued.
             n.setLocalGcid(newGcid);
             VLTestSupport::writeFile(n.fullPath(), "x");
         },
         set("/s5.txt"), "", ""},
        {"delete, idle", "/d0.txt", {}, del("/d0.txt"), "5", ""},
        {"delete, downloading", "/d1.txt",
         [](VLSyncNode& n) {
             n.setStatus(3);
             n.setServerSelvoID("old");
         },
         del("/d1.txt"), "5", "download old /d1.txt"},
        {"delete, local edit uploading", "/d2.txt", edited(2), del("/d2.txt"), "2", ""},
        {"delete, local edit queued", "/d3.txt", edited(0), del("/d3.txt"), "2", ""},
    };
    for (const auto& c : cases) {
        seedNode(c.path, c.state);
    }
    // A folder deleted on the server that holds a new local file keeps both.
    seedNode("/f", {}, true);
    // No server gcid and a pending local add: the server never had this file, so deleting /f must
    // not remove it.
    seedNode("/f/new.txt", [](VLSyncNode& n) {
        n.setLocalActionType(1);
        n.setServerGcid(QString());
    });
    std::vector<ActionPtr> changes;
    for (const auto& c : cases) {
        changes.push_back(c.change);
    }
    changes.push_back(del("/f"));
    service.lastPing = {ping({{0, 2, 0, "/"}}), {}};
    service.pushFetch(feed(0, 2, changes));
    ASSERT_TRUE(runUpdate());

    // Several actions for one path are joined into one string, so a path queued twice fails the
    // exact comparison.
    QMap<QString, QString> queuedByPath;
    for (const auto& entry : queued()) {
        const auto parts = entry.split(' ');
        queuedByPath[parts[1]] += parts[0];
    }
    const QStringList calls = hooks->calls();
    for (const auto& c : cases) {
        EXPECT_EQ(queuedByPath.value(c.path), c.queuedAs) << c.name;
        if (!c.cancelled.isEmpty()) {
            EXPECT_TRUE(calls.contains(c.cancelled)) << c.name << ": " << calls.join(", ").toStdString();
        }
    }
    EXPECT_EQ(queuedByPath.value("/f"), "2") << "the folder goes up again instead of being deleted";
    onStore([&] {
        // The indexed file keeps status 1 and no local action, but records the server set, type 1,
        // together with its gcid for the index result to weigh.
        auto indexing = store().fetchNodeWithPath("/s4.txt");
        ASSERT_TRUE(indexing);
        EXPECT_EQ(indexing->status(), 1);
        EXPECT_EQ(indexing->localActionType(), 0);
        EXPECT_EQ(indexing->serverActionType(), 1);
        EXPECT_EQ(indexing->serverGcid(), newGcid);
        // A server delete of a locally edited file keeps the node with a local set pending and
        // forgets the server's gcid.
        for (const char* kept : {"/d2.txt", "/d3.txt"}) {
            auto n = store().fetchNodeWithPath(kept);
            ASSERT_TRUE(n) << kept;
            EXPECT_EQ(n->localActionType(), 1) << kept;
            EXPECT_TRUE(n->serverGcid().isEmpty()) << kept << ": the server's deleted copy is forgotten";
        }
    });
}

// Seven reports are expected. Six are bad paths in the feed: parent steps, a dot segment, a
// backslash, a double slash, a control character, and a delete that climbs above the root. The
// seventh is the entry the reply already marks as skipped. The two plain files are still stored
// and queued.
TEST_F(UpdateManagerTest, HostilePathsAreRefusedWhileTheRestOfTheBatchIsApplied) {
    seedTree(1);
    auto result =
        feed(0, 2,
             {set("/../escape.txt"), set("/ok.txt"), set("/a/./b.txt"), set("/back\\slash"), set("//double"),
              set(QStringLiteral("/ctl\x01")), del("/../../etc/passwd"), set("/ok2.txt")});
    result->skippedEntries << QStringLiteral("nsid 0: /\uFFFD");
    service.lastPing = {ping({{0, 2, 0, "/"}}), {}};
    service.pushFetch(result);
    ASSERT_TRUE(runUpdate());
    EXPECT_EQ(queued(), QStringList({"3 /ok.txt", "3 /ok2.txt"}));
    {
        std::lock_guard lock(delegate.mutex);
        EXPECT_EQ(delegate.refused.size(), 7) << delegate.refused.join("\n").toStdString();
    }
    onStore([&] {
        QStringList stored;
        for (const auto& n : store().fetchAllNodes()) {
            stored << n->path();
        }
        stored.sort();
        EXPECT_EQ(stored, QStringList({"/ok.txt", "/ok2.txt"}));
        EXPECT_EQ(store().fetchTreeWithNsid(0)->currentVersion(), 2) << "the batch is not refetched for ever";
    });
}

// Four failed fetches come before one that succeeds. onFetch reads the pause before each attempt:
// 0 for the first, then 1, 2, 4 and 4 as the pause doubles and is capped at 4. No error is
// reported, and the pause drops back to 0 after the success.
TEST_F(UpdateManagerTest, FailedFetchesAreRetriedWithAGrowingPause) {
    seedTree(1);
    service.lastPing = {ping({{0, 2, 0, "/"}}), {}};
    const VLError failure(QStringLiteral("NSURLErrorDomain"), -1001);
    service.pushFetch(nullptr, failure);
    service.pushFetch(nullptr, failure);
    service.pushFetch(nullptr, failure);
    service.pushFetch(nullptr, failure);
    service.pushFetch(feed(0, 2, {set("/late.txt")}));
    std::vector<int> pauses;
    service.onFetch = [&] { pauses.push_back(manager->retryDelayMs()); };
    ASSERT_TRUE(runUpdate());
    EXPECT_EQ(pauses, (std::vector<int>{0, 1, 2, 4, 4})) << "doubling up to the ceiling";
    EXPECT_EQ(delegate.errors, 0) << "a failed fetch does not end the update";
    EXPECT_EQ(queued(), QStringList({"3 /late.txt"}));
    EXPECT_EQ(manager->retryDelayMs(), 0);
}

// A failed ping ends the update with one error report, leaves a positive retry pause and keeps the
// store's save lock held; the next successful update releases it.
TEST_F(UpdateManagerTest, AFailedPingEndsTheUpdateAndKeepsTheSaveLock) {
    seedTree(1);
    service.pushPing(nullptr, VLError(QStringLiteral("NSURLErrorDomain"), -1009));
    manager->fetchUpdate();
    ASSERT_TRUE(waitFor([&] { return delegate.errors == 1; }));
    EXPECT_FALSE(manager->isUpdating());
    EXPECT_GT(manager->retryDelayMs(), 0) << "the owner waits before trying again";
    onStore([&] { EXPECT_TRUE(store().isSavingLocked()); });
    service.lastPing = {ping({{0, 1, 0, "/"}}), {}};
    ASSERT_TRUE(runUpdate()) << "the next update runs and releases the lock";
    onStore([&] { EXPECT_FALSE(store().isSavingLocked()); });
}

// Three calls in a row give two updates: the first starts and the other two fold into a single
// follow-up. The ping reports version 1, equal to the stored version, so nothing is fetched.
TEST_F(UpdateManagerTest, RequestsDuringAnUpdateRunExactlyOneMore) {
    seedTree(1);
    service.lastPing = {ping({{0, 1, 0, "/"}}), {}};
    manager->fetchUpdate();
    manager->fetchUpdate();
    manager->fetchUpdate();
    ASSERT_TRUE(waitFor([&] { return delegate.finished == 2 && !manager->isUpdating(); }));
    // A short extra wait catches any third update.
    VLTestSupport::processEventsFor(50);
    EXPECT_EQ(delegate.finished, 2);
    EXPECT_EQ(service.pings, 2);
    EXPECT_EQ(service.fetches, 0) << "nothing newer on the server";
}

// The ping claims version 5, but the reply ends at 1, the stored version, so the manager stops
// after that one fetch instead of asking again.
TEST_F(UpdateManagerTest, AReplyThatMovesNoTreeForwardEndsTheUpdate) {
    seedTree(1);
    service.lastPing = {ping({{0, 5, 0, "/"}}), {}};
    service.pushFetch(feed(0, 1, {}));
    ASSERT_TRUE(runUpdate());
    EXPECT_EQ(service.fetches, 1);
}

// The ping entry with nsid 9 at /Team creates a new tree through the delegate. Its files are
// queued under /Team, and the root node gets the folder gcid and the latest file time: 300, out of
// 100, 300 and 200.
TEST_F(UpdateManagerTest, ASharedFolderGetsItsTreeAndARootWithTheLatestTime) {
    seedTree(1);
    service.lastPing = {ping({{0, 1, 0, "/"}, {9, 2, 3, "/Team"}}), {}};
    service.pushFetch(feed(9, 2, {set("/a.txt", 100), set("/b.txt", 300), set("/c.txt", 200)}));
    ASSERT_TRUE(runUpdate());
    EXPECT_EQ(delegate.createdTrees, QStringList({"/Team"}));
    EXPECT_EQ(queued(), QStringList({"3 /Team/a.txt", "3 /Team/b.txt", "3 /Team/c.txt"}));
    onStore([&] {
        auto root = store().fetchNodeWithPath("/Team");
        ASSERT_TRUE(root);
        EXPECT_EQ(root->serverTimestamp(), 300);
        EXPECT_TRUE(root->serverIsDir());
        EXPECT_EQ(root->serverGcid(), kFolder);
        auto tree = store().fetchTreeWithNsid(9);
        ASSERT_TRUE(tree);
        EXPECT_EQ(tree->currentVersion(), 2);
        EXPECT_EQ(store().fetchNodeWithPath("/Team/a.txt")->syncTreeID(), tree->objectID());
    });
}

// Both paths are set and then deleted within one feed, so each collapses to a delete. The known
// node gets a queued delete, while the new path leaves no node and nothing queued.
TEST_F(UpdateManagerTest, CreatedAndDeletedWithinOneUpdate) {
    seedTree(1);
    seedNode("/known.txt");
    service.lastPing = {ping({{0, 2, 0, "/"}}), {}};
    service.pushFetch(feed(0, 2, {set("/new.txt"), set("/known.txt"), del("/new.txt"), del("/known.txt")}));
    ASSERT_TRUE(runUpdate());
    EXPECT_EQ(queued(), QStringList({"5 /known.txt"})) << "a path that existed before still gets deleted";
    onStore([&] { EXPECT_FALSE(store().fetchNodeWithPath("/new.txt")); });
}

// Every fetch fails and is retried until stop(). After stop() no further fetch occurs, and a later
// fetchUpdate does not even ping.
TEST_F(UpdateManagerTest, StopEndsTheRetriesForGood) {
    seedTree(1);
    service.lastPing = {ping({{0, 2, 0, "/"}}), {}}; // every fetch fails: no reply is scripted
    manager->fetchUpdate();
    ASSERT_TRUE(waitFor([&] { return service.fetches >= 3; }));
    manager->stop();
    const int fetches = service.fetches;
    VLTestSupport::processEventsFor(50);
    EXPECT_EQ(service.fetches, fetches);
    manager->fetchUpdate();
    VLTestSupport::processEventsFor(20);
    EXPECT_EQ(service.pings, 1) << "a stopped manager starts nothing";
}
