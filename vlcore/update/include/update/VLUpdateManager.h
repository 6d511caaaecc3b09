#pragma once

#include "platform/VLDispatch.h"
#include "platform/VLError.h"
#include "store/VLObjectID.h"

#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class VLMetadataService;
class VLPingResult;
class VLSyncActionManager;
class VLSyncNode;
class VLSyncTree;
class VLUpdateAction;
class VLUpdateFetchResult;
class VLUpdateManager;

// What the change processor tells its owner (the sync manager). Every call has a default that
// does nothing. Threads as stated per call.
class VLUpdateManagerDelegate {
public:
    virtual ~VLUpdateManagerDelegate() = default;

    // An update is about to start (also when one runs already): the status display refreshes.
    // Main queue.
    virtual void updateManagerWillFetchUpdate(VLUpdateManager* manager) { (void)manager; }
    // A ping succeeded. Main queue.
    virtual void updateManagerDidReceivePingResult(VLUpdateManager* manager,
                                                   const std::shared_ptr<VLPingResult>& result) {
        (void)manager;
        (void)result;
    }
    // The feed names a tree the store did not have; the new tree was created. Store queue.
    virtual void updateManagerDidCreateShareFolderWithSyncTree(VLUpdateManager* manager,
                                                               const std::shared_ptr<VLSyncTree>& tree) {
        (void)manager;
        (void)tree;
    }
    // A server change was applied to the node (action 1 set, 2 delete). Store queue.
    virtual void updateManagerDidFinishProcessWithSyncNode(VLUpdateManager* manager,
                                                           const std::shared_ptr<VLSyncNode>& node,
                                                           int action) {
        (void)manager;
        (void)node;
        (void)action;
    }
    // A pass ended: with an error the update failed (the caller retries later, see
    // VLUpdateManager::retryDelayMs); with moreComing further fetch passes follow. Main queue.
    virtual void updateManagerDidEndUpdateWithError(VLUpdateManager* manager, const VLError& error,
                                                    bool moreComing) {
        (void)manager;
        (void)error;
        (void)moreComing;
    }
    // Every change of the update was applied and queued. Main queue.
    virtual void updateManagerDidFinishUpdateWithPingResult(VLUpdateManager* manager,
                                                            const std::shared_ptr<VLPingResult>& result) {
        (void)manager;
        (void)result;
    }
    // Server entries refused because their path may not be written (a hostile or malformed path).
    // They were skipped; the rest of the batch was applied. Store queue.
    virtual void updateManagerDidRefuseServerPaths(VLUpdateManager* manager, const QStringList& reports) {
        (void)manager;
        (void)reports;
    }
};

// Brings the sync store up to date with the server: one update pings the metadata server, fetches
// the change feed of every tree the server reports as newer until it is exhausted, merges the
// collected changes into the nodes of the store and puts download and local-delete actions into
// the action queue (VLSyncActionManager).
//
// Saving of the store is locked for the whole update, so the new tree versions are stored together
// with the applied changes or not at all; the lock stays set after a failed update until one
// completes.
//
// Threads: fetchUpdate() and stop() run on the main queue. Store work runs in blocks on the store's
// queue; the collected changes are applied on the serial queue "com.vorlen.update", which waits for
// the store's blocks one tree at a time. Create with create(); the manager must be owned by a
// shared_ptr because queued blocks hold it weakly.
class VLUpdateManager : public std::enable_shared_from_this<VLUpdateManager> {
public:
    // The service must outlive the manager.
    static std::shared_ptr<VLUpdateManager> create(VLMetadataService* service);
    ~VLUpdateManager();

    // Held weakly in spirit: the owner clears it (or drops the manager) before it goes away. Main queue.
    void setDelegate(VLUpdateManagerDelegate* delegate) { m_delegate.store(delegate); }
    VLUpdateManagerDelegate* delegate() const { return m_delegate.load(); }

    // The action queue the changes go into (null: VLSyncActionManager::sharedManager()); its hooks
    // are the sync manager's side (cancelling transfers, the exclusion test). Set before the first
    // update.
    void setActionManager(VLSyncActionManager* actionManager) { m_actionManager.store(actionManager); }

    // Starts an update; returns at once. During an update only remembers that one more is wanted,
    // which starts once the running one completes. Main queue.
    void fetchUpdate();
    // Stops for good: pending retries are cancelled, replies still on their way are ignored, and
    // the update queue is drained. Main queue. The store's save lock is left as it is.
    void stop();

    bool isUpdating() const { return m_isUpdating.load(); }
    bool needReUpdate() const { return m_needReUpdate.load(); }
    bool isFirstUpdating() const { return m_isFirstUpdating.load(); }
    std::shared_ptr<VLPingResult> pingResult() const;

    // The pause before the next attempt after consecutive failed pings or fetches: 1 s, doubling,
    // at most 60 s; 0 after a success. The update fetch is retried with it internally; the owner
    // uses it (at least its own minimum) for the retry of a failed update.
    int retryDelayMs() const;
    // Sets the first pause and the ceiling (tests use small values).
    void setRetryDelays(int firstMs, int maxMs);

    // Record a node for download or local deletion (store queue). During the first update the node
    // goes straight into the action queue; otherwise it is cached until the update ends.
    void addDownloadNodesIntoCache(const std::shared_ptr<VLSyncNode>& node);
    void addDeleteLoalNodeIntoCache(const std::shared_ptr<VLSyncNode>& node);
    // Move the cached nodes into the action queue: downloads folders first (parents before
    // children) then files, local deletes files first then folders (children before parents).
    // completion runs on the main queue. Any thread but the store's.
    void sortDownloadNodeAndPutIntoActionQueueWithCompletion(std::function<void()> completion);
    void sortDeleteLocalNodeAndPutIntoActionQueueWithCompletion(std::function<void()> completion);

    // A cached node waiting for the action queue.
    struct CacheEntry {
        QString path; // node path followed by "/"
        VLObjectID objectID;
        bool isDir = false;
    };
    // The order in which cached entries enter the action queue (exposed for tests).
    static std::vector<CacheEntry> orderedDownloadEntries(std::vector<CacheEntry> entries);
    static std::vector<CacheEntry> orderedDeleteLocalEntries(std::vector<CacheEntry> entries);

    // The feed of one tree collapsed by path, in feed order: a change without a path is dropped; a
    // delete of a path that already has an entry removes the entry (created and deleted within the
    // feed); any other change replaces the path's entry.
    static std::vector<std::shared_ptr<VLUpdateAction>>
    collapseUpdateActions(const std::vector<std::shared_ptr<VLUpdateAction>>& actions);

    // Snapshots of the caches (tests).
    std::vector<CacheEntry> downloadNodeActions() const;
    std::vector<CacheEntry> deleteLocalNodeActions() const;

private:
    explicit VLUpdateManager(VLMetadataService* service);

    void _ping();
    void _refreshUsageInfoWithPingResult(const std::shared_ptr<VLPingResult>& result);
    void _hasUpdateAvailableWithPingResult(const std::shared_ptr<VLPingResult>& result,
                                           std::function<void(bool)> completion);
    void _updateWithPingResultUntilLatestVersion(const std::shared_ptr<VLPingResult>& result);
    void _updateSyncTreesWithPingResult(const std::shared_ptr<VLPingResult>& pingResult,
                                        const std::shared_ptr<VLUpdateFetchResult>& fetchResult,
                                        std::function<void()> completion);
    void _endUpdateWithError(const VLError& error, bool moreComing);
    void _processActionsWithCompletion(std::function<void()> completion);
    void _applyTreeChanges(quint64 nsid, const std::vector<std::shared_ptr<VLUpdateAction>>& actions);
    std::shared_ptr<VLSyncNode> _createNodeInSyncTree(const std::shared_ptr<VLSyncTree>& tree,
                                                      const VLUpdateAction& action, const QString& fullPath);
    std::shared_ptr<VLSyncNode> _deleteNodeInSyncTree(const std::shared_ptr<VLSyncTree>& tree,
                                                      const VLUpdateAction& action, const QString& fullPath);
    // An echo of this client's own commit: the server's side of the node, nothing more.
    void _recordEchoedServerSide(const VLUpdateAction& action, const QString& fullPath);
    // A folder the update shows moved (see the .cpp) is moved here too, with its nodes.
    void _followMovedFolders(const std::shared_ptr<VLSyncTree>& tree,
                             const std::vector<std::shared_ptr<VLUpdateAction>>& changes);
    void _mergeServerSetWithCurrentStatus(const std::shared_ptr<VLSyncNode>& node);
    // True when the node keeps its local edit (it is then queued for upload, not deleted).
    bool _mergeServerDeleteWithCurrentStatus(const std::shared_ptr<VLSyncNode>& node);
    void _queueServerSet(const std::shared_ptr<VLSyncNode>& node);
    void _queueServerDelete(const std::shared_ptr<VLSyncNode>& node);
    void _putEntriesIntoActionQueue(std::vector<CacheEntry> entries, bool download,
                                    std::function<void()> completion);
    void _noteFailure();
    void _noteSuccess();
    bool _stopped() const { return m_stopped.load(); }

    VLMetadataService* m_service;
    std::atomic<VLUpdateManagerDelegate*> m_delegate{nullptr};
    std::atomic<VLSyncActionManager*> m_actionManager{nullptr};
    VLSyncActionManager& actionQueue() const;
    std::unique_ptr<VLDispatchQueue> m_updateQueue; // "com.vorlen.update"

    // Flags: written on the main queue and the store queue, read anywhere.
    std::atomic<bool> m_isUpdating{false};
    std::atomic<bool> m_needReUpdate{false};
    std::atomic<bool> m_isFirstUpdating{false};
    std::atomic<bool> m_stopped{false};

    // Guarded by m_mutex: the update's collections, replaced per update.
    mutable std::mutex m_mutex;
    std::shared_ptr<VLPingResult> m_pingResult;
    std::map<quint64, std::vector<std::shared_ptr<VLUpdateAction>>> m_updateActions;
    std::vector<CacheEntry> m_downloadNodeActions;
    std::vector<CacheEntry> m_deleteLocalNodeActions;
    int m_consecutiveFailures = 0;
    int m_firstRetryMs = 1000;
    int m_maxRetryMs = 60000;

    // Store queue: node path → node id, loaded at the start of an update.
    std::unordered_map<QString, VLObjectID> m_nodePathMap;
    // Store queue: the nodes moved with their folder while one tree's changes are applied.
    std::unordered_set<VLObjectID> m_followedNodes;

    // Main queue: the pending retry of a failed fetch.
    VLCancellable m_retry;
};
