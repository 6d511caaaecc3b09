/*
 * Builds a test fixture that runs the real sync engine against a temporary folder and against
 * in-process fakes of the metadata service and the upload, download and commit managers.
 * FakeService holds the server tree, a content store keyed by gcid and a versioned change feed.
 * Its server* methods act as changes made by another client, and fetchUpdateWithPingResult hands
 * the client every feed entry newer than clientVersion. All fakes share one FakeService, guarded
 * by its mutex m, and one Worker queue, and they write node state back through the store's
 * performBlockAndWait. EngineTest starts from a fresh home, store and action manager in each test,
 * wires the fakes into a VLSyncManager with short delays, and polls quiet() until the engine is
 * idle before a scenario compares the folder with the server snapshot.
 */
#pragma once

// The engine harness: the real sync manager, change processor, action queue and store over a real
// temporary folder, against an in-process fake metadata service and fake transfer managers. A
// scenario changes the folder or the fake server, lets the engine settle, and checks that the folder
// equals the server's tree.

#include "VLTestSupport.h"
#include "account/VLMetadataService.h"
#include "actions/VLServerPath.h"
#include "actions/VLSyncActionManager.h"
#include "actions/VLTransferInterfaces.h"
#include "env/VLCurrentUser.h"
#include "index/VLDigest.h"
#include "platform/VLDispatch.h"
#include "platform/VLNotificationCenter.h"
#include "store/VLPersistentManager.h"
#include "store/VLSyncAction.h"
#include "store/VLSyncNode.h"
#include "store/VLSyncTree.h"
#include "sync/VLSyncManager.h"
#include "update/VLUpdateManager.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <algorithm>
#include <condition_variable>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <set>

namespace harness {

// Generous: the machine running the suite may be busy; a scenario normally takes milliseconds.
constexpr int kWaitMs = 60000;
// Polls the predicate through VLTestSupport::waitFor with kWaitMs as the bound and returns what
// waitFor reports, so callers wrap it in ASSERT_TRUE.
inline bool waitUntil(const std::function<bool()>& pred) {
    return VLTestSupport::waitFor(pred, kWaitMs);
}

// Empty content maps to one fixed id instead of a digest, and directories use the same id
// throughout the file. Other bytes are hashed and lower-cased, so ids from the tree, the content
// map and local files compare as plain strings.
inline QString gcidOf(const QByteArray& bytes) {
    return bytes.isEmpty() ? QStringLiteral("ffffffffffffffffffffffffffffffffffffffff")
                           : VLDigest::cid_hexString(bytes).toLower();
}

// ---- the fake service: a server tree with versions, a change feed and a content store

struct ServerEntry {
    bool isDir = false;
    // Lower-case hex, the same form used as the key of FakeService::content, so a file entry's
    // bytes can be found from it.
    QString gcid;
    quint64 size = 0;
    // Carried into the feed's modifiedTimestamp. expectFolderEqualsServer zeroes size and mtime,
    // so only isDir and gcid decide whether the two sides match.
    quint64 mtime = 0;
};

// Only ping, fetch, getTree, commitFiles and currentUser are overridden. getTree and commitFiles
// always reply with empty results on the main queue, so the engine's real commits go through
// FakeCommit instead.
class FakeService : public VLMetadataService {
public:
    // The tree and content: guarded by m (transfers touch them from their threads).
    mutable std::mutex m;
    // Keys start with "/" and are relative to the sync root, the same form localTree produces.
    // Being a std::map, it iterates parents before their children.
    std::map<QString, ServerEntry> tree;   // node path → entry
    std::map<QString, QByteArray> content; // gcid → bytes
    // Pairs of the version a change produced and its entry. Since version only grows, the entries
    // stay in version order.
    std::vector<std::pair<quint32, std::shared_ptr<VLUpdateAction>>> feed;
    // Every put, mkdir, delete or accepted commit adds one to it. serverMove adds one for each
    // item it sets and one for each item it deletes.
    quint32 version = 1;
    // Set to version by each successful fetch. A commit advances it only when the client had
    // already seen every version; see FakeCommit.
    quint32 clientVersion = 0;      // what the client's store holds (as far as replies told it)
    std::set<QString> failingFetch; // (unused paths) fetch fails while "fetch" is in it
    // Each failing fetch takes one off this count. The fetch then replies with an error, and
    // clientVersion stays where it was.
    int fetchFailures = 0;          // the next N fetches fail
    // Counts only accepted upload and delete commits. Refused ones go to refusedCommits instead.
    int commits = 0;
    std::map<QString, int> commitCountByPath;
    std::set<QString> uploadCommitPaths;               // paths whose uploaded content was committed
    std::vector<QString> hostilePaths;                 // served in the feed as they are
    QList<std::shared_ptr<VLPingInfo>> extraPingInfos; // shared folders: invitations and the like
    // Read by isStaleLocked. Puts, mkdirs, deletes and non-echoed commits set it. serverFeedRaw
    // and echoed commits leave it unchanged.
    std::map<QString, quint32> changedAt;              // path → version of its last change
    int refusedCommits = 0;
    // Per-path failure injection: the next N downloads of the path give up.
    std::map<QString, int> downloadGiveUps;
    // As the service does in shared folders: the client's own commits enter the feed and the reply
    // reports no new version, so they come back to the client as changes.
    bool echoOwnCommits = false;
    // Runs once when the client next fetches the feed, while its update is under way (main queue).
    std::function<void()> duringFetch;

    // A commit based on a version older than the path's last change is refused (the client must
    // fetch the change first), as a server that keeps every version must.
    bool isStaleLocked(const QString& path) const {
        // The caller must hold m. Example: a path changed at version 5 while clientVersion is 4 is
        // stale. Once a fetch raises clientVersion to 5, it is not. A path that never changed is
        // never stale.
        auto it = changedAt.find(path);
        return it != changedAt.end() && it->second > clientVersion;
    }

    // A change made "elsewhere": appears in the feed.
    void serverPut(const QString& path, const QByteArray& bytes, quint64 mtime = 1500000000) {
        // Locks and puts with inFeed set, so the client learns of the change only through its next
        // fetch.
        std::lock_guard lock(m);
        putLocked(path, bytes, mtime, true);
    }
    // Example: with version 3, serverMkdir("/d") records "/d" as a directory at version 4, sets
    // changedAt to 4 and appends a feed entry tagged 4.
    void serverMkdir(const QString& path) {
        std::lock_guard lock(m);
        // Bumped first, so the tree change, changedAt and the feed tag all carry the new version.
        ++version;
        tree[path] = ServerEntry{true, gcidOf({}), 0, 1500000000};
        changedAt[path] = version;
        auto action = std::make_shared<VLUpdateAction>();
        // actionType 1 is what this file uses for every put, mkdir and move entry; deletes use 2.
        action->actionType = 1;
        action->isDir = true;
        action->filePath = path;
        // The feed carries the id as raw bytes, decoded from the hex form kept in the tree.
        action->gcid = QByteArray::fromHex(gcidOf({}).toLatin1());
        action->modifiedTimestamp = 1500000000;
        feed.push_back({version, action});
    }
    void serverDelete(const QString& path) {
        std::lock_guard lock(m);
        deleteLocked(path, true);
    }
    // A raw entry of the feed (hostile paths); never enters the tree.
    void serverFeedRaw(const QString& path, const QByteArray& bytes) {
        // The content is stored so a download of the path can find its bytes. The tree and
        // changedAt stay untouched, so expectFolderEqualsServer expects no such item in the
        // folder.
        std::lock_guard lock(m);
        ++version;
        content[gcidOf(bytes)] = bytes;
        auto action = std::make_shared<VLUpdateAction>();
        action->actionType = 1;
        action->filePath = path;
        action->gcid = QByteArray::fromHex(gcidOf(bytes).toLatin1());
        action->fileSize = static_cast<quint64>(bytes.size());
        action->modifiedTimestamp = 1500000000;
        feed.push_back({version, action});
    }

    // The caller must hold m. With inFeed false, the change reaches only the tree and changedAt,
    // and the client is never told of it.
    void putLocked(const QString& path, const QByteArray& bytes, quint64 mtime, bool inFeed) {
        ++version;
        const QString gcid = gcidOf(bytes);
        content[gcid] = bytes;
        tree[path] = ServerEntry{false, gcid, static_cast<quint64>(bytes.size()), mtime};
        changedAt[path] = version;
        if (inFeed) {
            auto action = std::make_shared<VLUpdateAction>();
            action->actionType = 1;
            action->filePath = path;
            action->gcid = QByteArray::fromHex(gcid.toLatin1());
            action->fileSize = static_cast<quint64>(bytes.size());
            action->modifiedTimestamp = mtime;
            // A file's id is taken from its content id, the same value FakeUpload stores with
            // setServerSelvoID.
            action->selvoID = gcid.toLatin1(); // one file id per content, as the uploads record it
            feed.push_back({version, action});
        }
    }
    // A folder renamed or moved elsewhere, as another client commits it: every item set again
    // under the new path with its file id (missing parents made), then the old items deleted.
    void serverMove(const QString& from, const QString& to) {
        // Example: the tree holds /a and /a/x, and /a moves to /b/c while /b is missing. The feed
        // gets /b, /b/c and /b/c/x as set entries, then deletes of /a/x and /a, each with its own
        // version.
        std::lock_guard lock(m);
        std::vector<std::pair<QString, ServerEntry>> moved;
        for (const auto& [path, entry] : tree) {
            // The appended "/" keeps a sibling such as /ab from matching when /a moves.
            if (path == from || path.startsWith(from + QLatin1Char('/'))) {
                moved.emplace_back(to + path.mid(from.size()), entry);
            }
        }
        // Walks from the target's parent up toward "/", stopping at the first parent the tree
        // already has. Each missing parent goes to the front, so /p comes before /p/q and the feed
        // creates folders before what they hold.
        for (QString parent = QFileInfo(to).path(); parent != QStringLiteral("/") && !tree.count(parent);
             parent = QFileInfo(parent).path()) {
            moved.insert(moved.begin(), {parent, ServerEntry{true, gcidOf({}), 0, 1500000000}});
        }
        for (const auto& [path, entry] : moved) {
            ++version;
            tree[path] = entry;
            changedAt[path] = version;
            auto action = std::make_shared<VLUpdateAction>();
            action->actionType = 1;
            action->isDir = entry.isDir;
            action->filePath = path;
            action->gcid = QByteArray::fromHex(entry.gcid.toLatin1());
            action->fileSize = entry.size;
            action->modifiedTimestamp = entry.mtime;
            // Directories get an empty id; files reuse their content id, as putLocked does.
            action->selvoID = entry.isDir ? QByteArray() : entry.gcid.toLatin1();
            feed.push_back({version, action});
        }
        std::vector<QString> old;
        // Collected after the new paths are set, so it lists only paths under the old name.
        for (const auto& [path, entry] : tree) {
            if (path == from || path.startsWith(from + QLatin1Char('/'))) {
                old.push_back(path);
            }
        }
        // In descending order a child such as /a/x sorts before /a. Each item then gets its own
        // delete entry before its folder's.
        std::sort(old.begin(), old.end(), std::greater<>()); // items before their folders
        for (const QString& path : old) {
            deleteLocked(path, true);
        }
    }
    // The caller must hold m. The path and everything under it leave the tree, but changedAt is
    // set only for the path itself. Content stays in the store, so uploads with the same gcid are
    // still treated as held.
    void deleteLocked(const QString& path, bool inFeed) {
        ++version;
        changedAt[path] = version;
        for (auto it = tree.begin(); it != tree.end();) {
            if (it->first == path || it->first.startsWith(path + QLatin1Char('/'))) {
                it = tree.erase(it);
            } else {
                ++it;
            }
        }
        if (inFeed) {
            auto action = std::make_shared<VLUpdateAction>();
            // A delete entry carries only the path; no id, size or time.
            action->actionType = 2;
            action->filePath = path;
            feed.push_back({version, action});
        }
    }

    // Replies with one info for the root built from the current version, followed by any
    // extraPingInfos. The completion runs later on the main queue, never inside this call.
    void pingServerWithCompletion(Completion<VLPingResult> completion) override {
        auto result = std::make_shared<VLPingResult>();
        {
            std::lock_guard lock(m);
            auto info = std::make_shared<VLPingInfo>(0, version);
            info->status = 0;
            info->path = QStringLiteral("/");
            result->pingInfos << info;
            result->pingInfos << extraPingInfos;
        }
        VLDispatchQueue::main().async([completion, result] { completion(result, {}); });
    }
    // The ping result is ignored: the reply is built from the feed and clientVersion alone.
    void fetchUpdateWithPingResult(const std::shared_ptr<VLPingResult>&,
                                   Completion<VLUpdateFetchResult> completion) override {
        // std::exchange clears the hook before it runs, so it fires once even if it starts another
        // fetch. It runs before m is taken because hooks such as serverPut lock m themselves.
        if (auto hook = std::exchange(duringFetch, nullptr)) {
            hook(); // once, on the main queue, before the feed is read
        }
        std::shared_ptr<VLUpdateFetchResult> result;
        VLError error;
        {
            std::lock_guard lock(m);
            if (fetchFailures > 0) {
                --fetchFailures;
                error = VLError(QStringLiteral("com.vorlen.client.error"), 1);
            } else {
                // Example: with clientVersion 3 and version 6, the entries tagged 4, 5 and 6 are
                // sent in one info spanning 3 to 6, and clientVersion becomes 6. A failed fetch
                // sends nothing and moves nothing, so the next one sends the same range.
                result = std::make_shared<VLUpdateFetchResult>();
                auto info = std::make_shared<VLUpdateInfo>();
                info->nsid = 0;
                info->version = clientVersion;
                info->endVersion = version;
                for (const auto& [v, action] : feed) {
                    if (v > clientVersion) {
                        info->updateActions << action;
                    }
                }
                clientVersion = version;
                result->updateInfos << info;
            }
        }
        // Delivered on the main queue after m is released. Exactly one of result and error is set.
        VLDispatchQueue::main().async([completion, result, error] { completion(result, error); });
    }
    void getTreeWithSyncPath(const QString&, quint8, Completion<VLGetTreeResult> completion) override {
        VLDispatchQueue::main().async([completion] { completion(std::make_shared<VLGetTreeResult>(), {}); });
    }
    void commitFiles(const QList<std::shared_ptr<VLFile>>&, Completion<VLCommitResult> completion) override {
        VLDispatchQueue::main().async([completion] { completion(std::make_shared<VLCommitResult>(), {}); });
    }
    std::shared_ptr<VLUserInfo> currentUser() const override { return nullptr; }

    // A copy taken under the lock, so tests can compare it while transfers keep running.
    std::map<QString, ServerEntry> snapshot() const {
        std::lock_guard lock(m);
        return tree;
    }
    // Returns empty bytes for a path not in the tree and for an id with no stored content.
    QByteArray contentOf(const QString& path) const {
        std::lock_guard lock(m);
        auto it = tree.find(path);
        if (it == tree.end()) {
            return {};
        }
        auto c = content.find(it->second.gcid);
        return c == content.end() ? QByteArray() : c->second;
    }
};

// Runs transfer work off the store's queue, as real transfers do.
class Worker {
public:
    Worker() : m_queue(std::make_unique<VLDispatchQueue>(QStringLiteral("harness.transfers"))) {}
    void async(std::function<void()> block) { m_queue->async(std::move(block)); }
    // Returns once an empty block has run on the queue. TearDown, stopEngine and quiet() use it to
    // let transfer work queued before it be reached first.
    void drain() {
        m_queue->sync([] {});
    }

private:
    std::unique_ptr<VLDispatchQueue> m_queue;
};

// ---- fake transfers

class FakeUpload : public VLUploadManaging {
public:
    FakeUpload(std::shared_ptr<FakeService> service, std::shared_ptr<Worker> worker)
        : m_service(std::move(service)), m_worker(std::move(worker)) {}

    // With gate on, uploads wait until release() is called.
    std::atomic<bool> gate{false};
    std::mutex m;
    // Uploads started and not yet finished or cancelled, held ones included. It is changed only
    // under m, and maxRunning keeps its peak.
    int running = 0;
    std::atomic<int> maxRunning{0};
    std::atomic<int> started{0};
    // Closures that queue an upload's run on the worker. It is kept in step, index by index, with
    // heldPaths.
    std::vector<std::function<void()>> held;

    void uploadFileWithActionID(const VLObjectID& actionID, std::function<void(bool)> completion) override {
        auto store = VLPersistentManager::sharedManager();
        auto action = store->existingObject<VLSyncAction>(actionID);
        // A missing action record is never uploaded. It fails on the worker without touching
        // started or running.
        if (!action) {
            m_worker->async([completion] { completion(false); });
            return;
        }
        // The action path starts with "/", so it joins the user's root path directly.
        const QString full = VLCurrentUser::vorlenPath() + action->path();
        const QString gcid = action->gcid();
        const bool isDir = action->isDirectory();
        // Captures plain values, so the worker touches the store only inside performBlockAndWait.
        auto run = [this, full, gcid, isDir, actionID, completion] {
            bool held = false;
            {
                // As the real service's check: content it holds already is not read again.
                std::lock_guard lock(m_service->m);
                // If the content store already has this gcid, the file is not read. Such an upload
                // succeeds even when the local file is gone.
                held = !isDir && m_service->content.count(gcid) != 0;
            }
            QFile file(full);
            if (!isDir && !held && !file.open(QIODevice::ReadOnly)) {
                finish(completion, false);
                return;
            }
            if (!held) {
                // A directory stores empty bytes under its action's gcid. The tree is not changed:
                // only a commit adds the item.
                const QByteArray bytes = isDir ? QByteArray() : file.readAll();
                std::lock_guard lock(m_service->m);
                m_service->content[gcid] = bytes;
            }
            // Looks the action up again on the store queue. If the action or its node has gone by
            // then, nothing is recorded, but the upload still succeeds.
            VLPersistentManager::sharedManager()->performBlockAndWait([&] {
                auto action = VLPersistentManager::sharedManager()->existingObject<VLSyncAction>(actionID);
                if (auto node = action ? action->node() : nullptr) {
                    node->setServerSelvoID(gcid.toLatin1());
                }
            });
            finish(completion, true);
        };
        std::lock_guard lock(m);
        ++started;
        ++running;
        // Updated under m. The atomic load and store are not one step, but every writer holds m.
        maxRunning = std::max(maxRunning.load(), running);
        if (gate) {
            // The closure only schedules run, so a release hands the upload to the worker instead
            // of running it on the releasing thread.
            held.push_back([this, run] { m_worker->async(run); });
            heldPaths.push_back({full, completion});
        } else {
            m_worker->async(run);
        }
    }
    // running drops before the completion runs, so a test that sees the completion also sees the
    // lower count.
    void finish(const std::function<void(bool)>& completion, bool ok) {
        {
            std::lock_guard lock(m);
            --running;
        }
        completion(ok);
    }
    // Releases held uploads first in, first out, up to count. A count above the number held
    // releases all of them, and zero releases none. The closures run outside m because each one
    // queues work.
    void release(size_t count) {
        std::vector<std::function<void()>> go;
        {
            std::lock_guard lock(m);
            while (!held.empty() && go.size() < count) {
                go.push_back(held.front());
                held.erase(held.begin());
                heldPaths.erase(heldPaths.begin());
            }
        }
        for (auto& g : go) {
            g();
        }
    }
    // A held upload of the path is cancelled: its own completion reports failure.
    void cancelUploadFileWithPath(const QString& fullPath, std::function<void(bool)> completion) override {
        std::function<void(bool)> cancelled;
        {
            std::lock_guard lock(m);
            for (size_t i = 0; i < heldPaths.size(); ++i) {
                if (heldPaths[i].first == fullPath) {
                    cancelled = heldPaths[i].second;
                    heldPaths.erase(heldPaths.begin() + static_cast<long>(i));
                    held.erase(held.begin() + static_cast<long>(i));
                    --running;
                    ++cancels;
                    break;
                }
            }
        }
        // The caller hears the outcome at once. The cancelled upload's own completion gets false
        // later, on the worker, as a failed upload would.
        completion(static_cast<bool>(cancelled));
        if (cancelled) {
            m_worker->async([cancelled] { cancelled(false); });
        }
    }
    // Full path and completion of each held upload, at the same index as its closure in held.
    std::vector<std::pair<QString, std::function<void(bool)>>> heldPaths;
    std::atomic<int> cancels{0};

private:
    std::shared_ptr<FakeService> m_service;
    std::shared_ptr<Worker> m_worker;
};

class FakeDownload : public VLDownloadManaging {
public:
    // scanVersion is stamped on every node a successful download finishes, and startEngine passes
    // the run's own value.
    FakeDownload(std::shared_ptr<FakeService> service, std::shared_ptr<Worker> worker, qint64 scanVersion)
        : m_service(std::move(service)), m_worker(std::move(worker)), m_scanVersion(scanVersion) {}
    std::atomic<int> downloads{0};

    // Local-file downloads always fail, asynchronously on the worker.
    void downloadLocalFileWithAction(const std::shared_ptr<VLSyncAction>&,
                                     std::function<void(bool)> completion) override {
        m_worker->async([completion] { completion(false); });
    }
    void downloadServerFileWithActionID(const VLObjectID& actionID,
                                        std::function<void(bool)> completion) override {
        // Counted at the call, whatever the outcome.
        ++downloads;
        m_worker->async([this, actionID, completion] {
            bool ok = false;
            auto store = VLPersistentManager::sharedManager();
            store->performBlockAndWait([&] {
                auto action = store->existingObject<VLSyncAction>(actionID);
                auto node = action ? action->node() : nullptr;
                // A missing action or node, or a node no longer in Downloading status, ends as a
                // failure with the node untouched.
                if (!node || node->status() != VLSyncNodeStatusDownloading) {
                    return;
                }
                if (takeGiveUp(action->path())) {
                    // As the real manager gives up: the server change stays pending and the node
                    // is at the processor's retry limit.
                    node->setError(true);
                    node->setErrorMessage(QStringLiteral("selvo 下载文件错误"));
                    node->setStatus(VLSyncNodeStatusIdle);
                    node->setLocalActionType(VLNodeActionTypeNone);
                    node->setServerActionType(VLNodeActionTypeModified);
                    // Raised to at least 4, never lowered. A node already past 4 keeps its count.
                    node->setRetryCount(std::max<qint64>(node->retryCount(), 4));
                    store->save();
                    return;
                }
                VLError error;
                // An empty result from resolveForWrite ends the download as a failure before
                // anything is written. feed entries made by serverFeedRaw rely on this check.
                const QString full =
                    VLServerPath::resolveForWrite(VLCurrentUser::vorlenPath(), action->path(), &error);
                if (full.isEmpty()) {
                    return;
                }
                // A directory needs no content lookup; it is made together with any missing
                // parents.
                if (action->isDirectory()) {
                    QDir().mkpath(full);
                    node->setLocalIsDir(true);
                    node->setLocalGcid(action->gcid());
                } else {
                    QByteArray bytes;
                    {
                        std::lock_guard lock(m_service->m);
                        auto it = m_service->content.find(action->gcid());
                        // Content the service never received fails the download, and the node
                        // stays in Downloading status.
                        if (it == m_service->content.end()) {
                            return;
                        }
                        bytes = it->second;
                    }
                    // A local file the store does not know (an edit not indexed yet) is never
                    // replaced: both sides changed, so it becomes a conflict.
                    if (QFileInfo(full).isFile()) {
                        const QString actual = gcidOf(VLTestSupport::readFile(full));
                        if (actual != node->serverGcid() && actual != node->localGcid()) {
                            node->setStatus(VLSyncNodeStatusIdle);
                            node->setLocalActionType(VLNodeActionTypeModified);
                            node->setServerActionType(VLNodeActionTypeModified);
                            VLSyncActionManager::sharedManager().addConflictNodeIntoActionQueue(node);
                            store->save();
                            VLNotificationCenter::defaultCenter().post(
                                QStringLiteral("VLShouldProcessActionsNotification"));
                            return;
                        }
                    }
                    QDir().mkpath(QFileInfo(full).absolutePath());
                    // Written to a temporary sibling file first, so the target never holds partial
                    // bytes. The modification time is set to the server timestamp before the
                    // rename, so the final file already carries it.
                    const QString temp = full + QStringLiteral(".vorlen-download");
                    if (!VLTestSupport::writeFile(temp, bytes)) {
                        return;
                    }
                    QFile file(temp);
                    file.open(QIODevice::ReadWrite);
                    file.setFileTime(QDateTime::fromSecsSinceEpoch(node->serverTimestamp()),
                                     QFileDevice::FileModificationTime);
                    file.close();
                    // Removed first because QFile::rename does not replace an existing file.
                    QFile::remove(full);
                    if (!QFile::rename(temp, full)) {
                        return;
                    }
                    // The local fields are copied from the server fields, so a later scan finds
                    // the file matching what the store records.
                    node->setLocalIsDir(false);
                    node->setLocalGcid(node->serverGcid());
                    node->setLocalFileSize(node->serverFileSize());
                    node->setLocalTimestamp(node->serverTimestamp());
                }
                node->setStatus(VLSyncNodeStatusIdle);
                node->setLocalActionType(VLNodeActionTypeNone);
                node->setServerActionType(VLNodeActionTypeNone);
                node->setRetryCount(0);
                node->setNeedIndex(false);
                node->setIsConflicting(false);
                node->setScanVersion(m_scanVersion);
                store->save();
                ok = true;
            });
            // Reported on the worker thread after the store block has saved.
            completion(ok);
        });
    }
    void cancelDownloadsWithSelvoId(const QString&, std::function<void(bool)> completion) override {
        completion(false);
    }

private:
    // Takes one give-up from the path's count under the service lock. Returns false, changing
    // nothing, when the count is missing or not positive.
    bool takeGiveUp(const QString& path) {
        std::lock_guard lock(m_service->m);
        auto it = m_service->downloadGiveUps.find(path);
        if (it == m_service->downloadGiveUps.end() || it->second <= 0) {
            return false;
        }
        --it->second;
        return true;
    }

    std::shared_ptr<FakeService> m_service;
    std::shared_ptr<Worker> m_worker;
    qint64 m_scanVersion;
};

class FakeCommit : public VLCommitManaging {
public:
    FakeCommit(std::shared_ptr<FakeService> service, std::shared_ptr<Worker> worker)
        : m_service(std::move(service)), m_worker(std::move(worker)) {}

    // Copies every field from the action on the caller's thread. The worker then never reads the
    // action object.
    void commitUploadFileWithAction(const std::shared_ptr<VLSyncAction>& action) override {
        const QString path = action->path();
        const QString gcid = action->gcid();
        const bool isDir = action->isDirectory();
        const quint64 size = action->fileSize();
        const quint64 mtime = action->modifyTime();
        const quint64 time = action->actionTime();
        bool echo = false;
        {
            std::lock_guard lock(m_service->m);
            echo = m_service->echoOwnCommits;
        }
        // When echoing, the version is noted before the commit is queued. It is forgotten after
        // the outcome is applied or after a refusal, so the echo that comes back in the feed is
        // recognised.
        if (echo) {
            // As the real commit manager does, so the echo is known for what it is.
            VLSyncActionManager::sharedManager().noteCommittedVersion(path, gcid, isDir);
        }
        m_worker->async([=, this] {
            quint32 newVersion = 0;
            {
                std::lock_guard lock(m_service->m);
                // A stale path is refused before the tree changes. The node goes back to a pending
                // local edit, and the engine is asked to fetch.
                if (m_service->isStaleLocked(path)) {
                    ++m_service->refusedCommits;
                    refuse(path, time, VLNodeActionTypeModified);
                    if (echo) {
                        VLSyncActionManager::sharedManager().forgetCommittedVersion(path, gcid, isDir);
                    }
                    return;
                }
                // Read before the version bump. Example: version 7 with clientVersion 7 gives
                // version 8 and clientVersion 8, and the store's tree version is set to 8. With
                // clientVersion 6, the client stays at 6 and must still fetch version 7.
                const bool current = m_service->clientVersion == m_service->version;
                ++m_service->version;
                m_service->tree[path] = ServerEntry{isDir, gcid, size, mtime};
                ++m_service->commits;
                ++m_service->commitCountByPath[path];
                m_service->uploadCommitPaths.insert(path);
                // An echoed commit enters the feed and neither sets changedAt nor advances
                // clientVersion, so the next fetch returns the client's own change.
                if (echo) {
                    auto change = std::make_shared<VLUpdateAction>();
                    change->actionType = 1;
                    change->isDir = isDir;
                    change->filePath = path;
                    change->gcid = QByteArray::fromHex(gcid.toLatin1());
                    change->fileSize = size;
                    change->modifiedTimestamp = mtime;
                    m_service->feed.push_back({m_service->version, change});
                } else {
                    // A non-echoed commit adds no feed entry, only changedAt, so a later commit
                    // from a client that has not caught up is refused.
                    m_service->changedAt[path] = m_service->version;
                    if (current) {
                        m_service->clientVersion = m_service->version;
                        newVersion = m_service->version;
                    }
                }
            }
            // Runs outside the service lock, before any store change, so a hook can drive fetches
            // meanwhile.
            if (beforeOutcome) {
                beforeOutcome(path);
            }
            auto store = VLPersistentManager::sharedManager();
            store->performBlockAndWait([&] {
                // Nonzero only for a non-echoed commit made while the client was current.
                if (newVersion) {
                    if (auto tree = store->fetchTreeWithNsid(0)) {
                        tree->setCurrentVersion(static_cast<qint32>(newVersion));
                    }
                }
                if (auto node = store->fetchNodeWithPath(path)) {
                    // The retry count is reset whether or not the node finishes here.
                    node->setRetryCount(0);
                    // Done only while the node still holds the committed content; a later edit
                    // is still to be sent.
                    if (node->status() == VLSyncNodeStatusUploading &&
                        (!echo || (node->localGcid() == gcid && node->localIsDir() == isDir))) {
                        node->setStatus(VLSyncNodeStatusIdle);
                        node->setLocalActionType(VLNodeActionTypeNone);
                        node->setServerActionType(VLNodeActionTypeNone);
                    }
                    // An echo records the committed values as the server's. Otherwise the server
                    // fields copy the node's current local fields, which may already hold a newer
                    // edit.
                    if (echo) {
                        node->setServerGcid(gcid);
                        node->setServerFileSize(static_cast<qint64>(size));
                        node->setServerIsDir(isDir);
                        node->setServerTimestamp(static_cast<qint64>(mtime));
                    } else {
                        node->setServerGcid(node->localGcid());
                        node->setServerFileSize(node->localFileSize());
                        node->setServerIsDir(node->localIsDir());
                        node->setServerTimestamp(node->localTimestamp());
                    }
                }
                // Removes the waiting action matching this path and action time.
                VLSyncActionManager::sharedManager().removeWaitActionWithPath(path, time);
                store->save();
            });
            if (echo) {
                VLSyncActionManager::sharedManager().forgetCommittedVersion(path, gcid, isDir);
            }
            // Posted after the store block, so the action processor sees the saved state.
            VLNotificationCenter::defaultCenter().post(QStringLiteral("VLShouldProcessActionsNotification"));
        });
    }
    // Runs on the transfer thread after the service took an upload's commit and before its outcome
    // is applied (a test holds it there to let the feed overtake the outcome).
    std::function<void(const QString& path)> beforeOutcome;
    // A delete is not put in the feed, so the client never sees its own delete come back.
    // changedAt is still set by deleteLocked.
    void commitDeleteServerFileWithAction(const std::shared_ptr<VLSyncAction>& action) override {
        const QString path = action->path();
        const quint64 time = action->actionTime();
        m_worker->async([=, this] {
            quint32 newVersion = 0;
            {
                std::lock_guard lock(m_service->m);
                if (m_service->isStaleLocked(path)) {
                    ++m_service->refusedCommits;
                    refuse(path, time, VLNodeActionTypeDeleted);
                    return;
                }
                const bool current = m_service->clientVersion == m_service->version;
                // Removes the path and everything under it from the tree.
                m_service->deleteLocked(path, false);
                ++m_service->commits;
                ++m_service->commitCountByPath[path];
                if (current) {
                    m_service->clientVersion = m_service->version;
                    newVersion = m_service->version;
                }
            }
            auto store = VLPersistentManager::sharedManager();
            store->performBlockAndWait([&] {
                if (newVersion) {
                    if (auto tree = store->fetchTreeWithNsid(0)) {
                        tree->setCurrentVersion(static_cast<qint32>(newVersion));
                    }
                }
                VLSyncActionManager::sharedManager().removeWaitActionWithPath(path, time);
                // Records are removed only while the node is still Deleting. The children's other
                // actions are cancelled before their records are deleted, and the node itself goes
                // last.
                if (auto node = store->fetchNodeWithPath(path);
                    node && node->status() == VLSyncNodeStatusDeleting) {
                    for (const auto& child : store->fetchChildrenNodesWithPath(path)) {
                        VLSyncActionManager::sharedManager().cancleOtherAction(child);
                        store->deleteObject(child);
                    }
                    store->deleteObject(node);
                }
                store->save();
            });
        });
    }
    // The entry was refused: the node keeps its local edit pending and the feed is fetched first.
    void refuse(const QString& path, quint64 time, VLNodeActionType localChange) {
        auto store = VLPersistentManager::sharedManager();
        store->performBlock([store, path, time, localChange] {
            VLSyncActionManager::sharedManager().removeWaitActionWithPath(path, time);
            if (auto node = store->fetchNodeWithPath(path)) {
                node->setStatus(VLSyncNodeStatusIdle);
                node->setLocalActionType(localChange);
                node->setServerActionType(VLNodeActionTypeNone);
            }
            store->save();
        });
        VLDispatchQueue::main().async([this] {
            if (needUpdate) {
                needUpdate();
            }
        });
    }
    // startEngine sets this to engine->fetchUpdate, so a refusal makes the engine fetch before it
    // tries again.
    std::function<void()> needUpdate; // main queue
    // Cancel and resume do nothing: commits queued to the worker always run.
    void cancelCommitWithFilePath(const QString&) override {}
    void cancelCommitWithFilePath(const QString&, quint64) override {}
    void resumeCommit() override {}

private:
    std::shared_ptr<FakeService> m_service;
    std::shared_ptr<Worker> m_worker;
};

// Records each host callback under m, for scenarios to read after the engine settles.
class RecordingHost : public VLSyncApplicationHost {
public:
    std::mutex m;
    std::vector<VLHeldDeletions> held;
    QStringList refused;
    int lostFolder = 0;
    QStringList watchLimit;
    int willFetch = 0;
    int willFetchWhileNotUpdating = 0; // calls that came when the update manager was not fetching
    // Supplied by a test. When it is unset, willFetchWhileNotUpdating stays at zero.
    std::function<bool()> isUpdating;

    void willFetchUpdate() override {
        std::lock_guard lock(m);
        ++willFetch;
        if (isUpdating && !isUpdating()) {
            ++willFetchWhileNotUpdating;
        }
    }
    void reportHeldDeletions(const VLHeldDeletions& h) override {
        std::lock_guard lock(m);
        held.push_back(h);
    }
    void reportRefusedLocalNames(const QStringList& paths, const QString&) override {
        std::lock_guard lock(m);
        refused << paths;
    }
    void showLoseMainFolderError() override {
        std::lock_guard lock(m);
        ++lostFolder;
    }
    void showUserNotification(const QString& text, const QVariantMap&) override {
        std::lock_guard lock(m);
        notifications << text;
    }
    // Written under m by showUserNotification, like the other records.
    QStringList notifications;
    void reportWatchLimit(const QString& message) override {
        std::lock_guard lock(m);
        watchLimit << message;
    }
};

// ---- the fixture

class EngineTest : public ::testing::Test {
protected:
    // Each test gets a new home folder and root, with both singletons reset, so the store and
    // action queue start empty. The service, worker and host last for the whole test, so server
    // state survives restartEngine.
    void SetUp() override {
        home = std::make_unique<VLTestSupport::ScopedHome>();
        root = home->path() + QStringLiteral("/Vorlen");
        QDir().mkpath(root);
        VLCurrentUser::set(42, root);
        VLPersistentManager::resetSharedManager();
        VLSyncActionManager::resetSharedManager();
        service = std::make_shared<FakeService>();
        worker = std::make_shared<Worker>();
        host = std::make_shared<RecordingHost>();
    }
    // The engine stops and the worker drains before the singletons are reset, so no queued
    // transfer block runs against a reset store.
    void TearDown() override {
        stopEngine();
        worker->drain();
        VLSyncActionManager::resetSharedManager();
        VLPersistentManager::resetSharedManager();
        VLCurrentUser::clear();
    }

    // Starts an engine run (as a process start would) and waits for it to settle.
    void startEngine(bool monitor = false, bool settle = true) {
        // Each start gets a new scan version. The first start uses 101, because the field starts
        // at 100.
        ++scanVersion;
        // New transfer fakes are made for every run, but they share the test's service and worker.
        // gateUploads is copied into each new upload fake.
        upload = std::make_shared<FakeUpload>(service, worker);
        if (gateUploads) {
            upload->gate = true;
        }
        download = std::make_shared<FakeDownload>(service, worker, scanVersion);
        commit = std::make_shared<FakeCommit>(service, worker);
        VLSyncManagerConfiguration cfg;
        cfg.service = service;
        cfg.uploadManager = upload;
        cfg.downloadManager = download;
        cfg.commitManager = commit;
        cfg.host = host;
        cfg.fileScanVersion = scanVersion;
        cfg.useMonitor = monitor;
        cfg.monitorLatencyMs = 100;
        cfg.monitorMaxWatches = maxWatches;
        cfg.fallbackWalkIntervalMs = 100;
        cfg.fetchRetryMinMs = 50;
        cfg.conflictRetryMs = 200;
        cfg.droppedRetryMinMs = droppedRetryMinMs;
        // The dropped-retry range spans four times its minimum; with the default of 200 that is
        // 200 to 800 ms.
        cfg.droppedRetryMaxMs = 4 * droppedRetryMinMs;
        cfg.droppedSweepDelayMs = 20;
        engine = std::make_unique<VLSyncManager>(cfg);
        // Set after the engine exists, and checked for null because a refusal can post to the main
        // queue after stopEngine has reset the engine.
        commit->needUpdate = [this] {
            if (engine) {
                engine->fetchUpdate();
            }
        };
        engine->updateManager()->setRetryDelays(20, 100);
        engine->startSync();
        if (settle) {
            ASSERT_TRUE(waitSettled()) << "the engine did not settle";
        }
    }
    void stopEngine() {
        if (engine) {
            engine->stopSync();
            // Sync stops and the engine shuts down before it is destroyed. The drain then lets
            // pending transfer work reach the queue.
            engine->shutdown();
            engine.reset();
        }
        worker->drain();
    }
    void restartEngine(bool monitor = false) {
        stopEngine();
        // Only the action manager is reset; the store keeps its nodes, so the next run starts from
        // persisted state.
        VLSyncActionManager::resetSharedManager();
        startEngine(monitor);
    }

    // Nothing queued, running or waiting: no action records, every node idle, nothing indexing.
    bool quiet() {
        // The cheap engine checks come first. Draining the worker before reading the store lets
        // finished transfers' saves land.
        if (!engine || engine->fetchIndexQueueCount() != 0 || engine->hasPendingScans()) {
            return false;
        }
        if (engine->updateManager()->isUpdating()) {
            return false;
        }
        worker->drain();
        bool ok = false;
        auto store = VLPersistentManager::sharedManager();
        store->performBlockAndWait([&] {
            auto actions = store->fetchAllActions();
            auto nodes = store->fetchAllNodes();
            ok = actions.empty();
            for (const auto& node : nodes) {
                // A node in Conflict status still counts as quiet.
                ok = ok &&
                     (node->status() == VLSyncNodeStatusIdle || node->status() == VLSyncNodeStatusConflict);
            }
        });
        return ok && VLSyncActionManager::sharedManager().isEmpty() && engine->fetchIndexQueueCount() == 0;
    }
    bool waitSettled(int timeoutMs = kWaitMs) {
        // Quiet twice in a row, with the event loop turning in between (timers, completions).
        int streak = 0;
        // Any poll that is not quiet resets the streak to 0. It returns after three quiet polls in
        // a row; on timeout it adds a failure carrying dumpState.
        const bool ok = VLTestSupport::waitFor(
            [&] {
                streak = quiet() ? streak + 1 : 0;
                return streak >= 3;
            },
            timeoutMs);
        if (!ok) {
            ADD_FAILURE() << dumpState().toStdString();
        }
        return ok;
    }
    // One line of counters, then one line per node and per action record, read on the store queue.
    QString dumpState() {
        QStringList lines;
        lines << QStringLiteral("index queue %1, updating %2, queue empty %3")
                     .arg(engine ? engine->fetchIndexQueueCount() : -1)
                     .arg(engine && engine->updateManager()->isUpdating())
                     .arg(VLSyncActionManager::sharedManager().isEmpty());
        auto store = VLPersistentManager::sharedManager();
        store->performBlockAndWait([&] {
            for (const auto& node : store->fetchAllNodes()) {
                lines << QStringLiteral("node %1 status %2 lat %3 sat %4 L %5 S %6 check %7")
                             .arg(node->path())
                             .arg(node->status())
                             .arg(node->localActionType())
                             .arg(node->serverActionType())
                             .arg(node->localGcid().left(6), node->serverGcid().left(6))
                             .arg(node->check());
            }
            for (const auto& action : store->fetchAllActions()) {
                lines << QStringLiteral("action %1 type %2 time %3")
                             .arg(action->path())
                             .arg(action->syncActionType())
                             .arg(action->actionTime());
            }
        });
        return lines.join(QLatin1Char('\n'));
    }
    // Walks the folder as a start-up walk does and waits for the outcome.
    void walk() {
        std::atomic<bool> done{false};
        // An empty list of paths needing download, and a flag the callback sets before the wait.
        engine->enumerateRootFolderWithPathsNeedDownload({}, [&] { done = true; });
        ASSERT_TRUE(waitUntil([&] { return done.load(); }));
        ASSERT_TRUE(waitSettled());
    }
    // Delivers monitor records as the monitor would and waits for the outcome.
    void events(const std::vector<std::pair<QString, quint32>>& records, bool settle = true) {
        std::vector<VLFSEventInfo> batch;
        for (const auto& [rel, flags] : records) {
            // Relative paths are joined to root, so records use the same "/…" form as the server
            // tree.
            batch.emplace_back(root + rel, flags);
        }
        engine->monitorDidReceiveFileSystemEvents(batch);
        if (settle) {
            ASSERT_TRUE(waitSettled());
        }
    }

    // The local folder as the server would see it (ignored names left out).
    std::map<QString, ServerEntry> localTree() const {
        // Hidden entries are included. Keys are cut after root, so they start with "/" like server
        // paths. Directories get the empty-content id, as on the server.
        std::map<QString, ServerEntry> out;
        QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString full = it.next();
            const QString rel = full.mid(root.size());
            const QFileInfo info = it.fileInfo();
            if (info.isDir()) {
                out[rel] = ServerEntry{true, gcidOf({}), 0, 0};
            } else {
                out[rel] = ServerEntry{false, gcidOf(VLTestSupport::readFile(full)),
                                       static_cast<quint64>(info.size()), 0};
            }
        }
        return out;
    }
    // Directories end with "/" and files show the first eight characters of their id. Since
    // std::map is sorted, equal trees give equal text, and a mismatch prints as a readable diff.
    static QString describe(const std::map<QString, ServerEntry>& tree) {
        QStringList lines;
        for (const auto& [path, entry] : tree) {
            lines << (entry.isDir ? path + QStringLiteral("/")
                                  : path + QStringLiteral(" ") + entry.gcid.left(8));
        }
        return lines.join(QLatin1Char('\n'));
    }
    // The one assertion of a scenario: the folder equals the server's tree.
    void expectFolderEqualsServer() {
        auto local = localTree();
        auto server = service->snapshot();
        std::map<QString, ServerEntry> serverCmp;
        for (const auto& [path, entry] : server) {
            // Size and mtime are zeroed and directory ids normalised on both sides, so only kind
            // and content decide equality.
            serverCmp[path] = ServerEntry{entry.isDir, entry.isDir ? gcidOf({}) : entry.gcid, 0, 0};
        }
        std::map<QString, ServerEntry> localCmp;
        for (const auto& [path, entry] : local) {
            localCmp[path] = ServerEntry{entry.isDir, entry.gcid, 0, 0};
        }
        EXPECT_EQ(describe(localCmp).toStdString(), describe(serverCmp).toStdString());
        // Settled means nothing is left counted as work either (the status line reads it): a
        // finished action must not stay listed.
        auto& actions = VLSyncActionManager::sharedManager();
        // The action manager's lists are checked after the trees, so a finished action left listed
        // fails even when the trees match.
        EXPECT_TRUE(actions.queuedActionIDs().empty()) << dumpState().toStdString();
        EXPECT_TRUE(actions.waitingActionIDs().empty()) << dumpState().toStdString();
    }

    void write(const QString& rel, const QByteArray& bytes) {
        // Missing parent folders are made first.
        QDir().mkpath(QFileInfo(root + rel).absolutePath());
        ASSERT_TRUE(VLTestSupport::writeFile(root + rel, bytes));
    }
    std::shared_ptr<VLSyncNode> nodeAt(const QString& rel, VLObjectID* id = nullptr) {
        std::shared_ptr<VLSyncNode> out;
        auto store = VLPersistentManager::sharedManager();
        store->performBlockAndWait([&] {
            out = store->fetchNodeWithPath(rel);
            if (out && id) {
                *id = out->objectID();
            }
        });
        return out; // read its fields only through the store queue
    }
    bool hasNode(const QString& rel) { return nodeAt(rel) != nullptr; }
    qint64 nodeRow(const QString& rel) {
        VLObjectID id;
        nodeAt(rel, &id);
        return id.rowId;
    }

    std::unique_ptr<VLTestSupport::ScopedHome> home;
    QString root;
    std::shared_ptr<FakeService> service;
    std::shared_ptr<Worker> worker;
    std::shared_ptr<RecordingHost> host;
    std::shared_ptr<FakeUpload> upload;
    std::shared_ptr<FakeDownload> download;
    std::shared_ptr<FakeCommit> commit;
    std::unique_ptr<VLSyncManager> engine;
    // Bumped by every startEngine before it is passed to the download fake and the config.
    qint64 scanVersion = 100;
    // Read in startEngine, so it must be set before the engine starts.
    bool gateUploads = false;
    quint64 maxWatches = 0;
    int droppedRetryMinMs = 200; // the least pause before dropped work is queued again
};

} // namespace harness
