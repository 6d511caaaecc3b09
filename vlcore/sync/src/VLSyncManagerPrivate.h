#pragma once

#include "actions/VLServerPath.h"
#include "actions/VLSyncActionManager.h"
#include "actions/VLSyncManagerHooks.h"
#include "actions/VLTransferInterfaces.h"
#include "index/VLFileIndexOperaion.h"
#include "monitor/VLMonitor.h"
#include "platform/VLDispatch.h"
#include "platform/VLNotificationCenter.h"
#include "store/VLPersistentManager.h"
#include "store/VLSyncAction.h"
#include "store/VLSyncNode.h"
#include "sync/VLSyncManager.h"
#include "update/VLUpdateManager.h"

#include <QHash>
#include <QSet>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

// The name a local file is moved to, beside itself, on its way out; the engine ignores it.
inline constexpr const char* kRemovingName = ".vorlen.removing";

// Facts of one item as the walk reads them (lstat: links are not followed).
struct VLPathInfo {
    bool exists = false;  // lstat succeeded
    bool missing = false; // lstat failed with "no such file" (or a component is not a folder)
    bool isDir = false;
    bool isLink = false;
    qint64 size = 0;
    double mtime = 0;
    VLFileIdentity identity; // for the store's test of whether a file is still what it recorded
    static VLPathInfo read(const QByteArray& encodedPath);
};

// A server deletion the walk or a batch found; applied at once, or held by the guard.
struct VLPendingDeletion {
    QString path;              // node path
    bool withChildren = false; // a monitor record: the nodes below go with it
    bool walkFound = false;    // found missing by a walk of the whole folder
    bool kindChange = false;   // the path holds an item of the other kind now
};

// Sinks for the deletions one batch or one walk finds, so the mass-deletion guard can look at them
// together before anything is deleted on the server.
struct VLDeletionSink {
    std::vector<VLPendingDeletion> deletions;
};

// The running transfer of one action and whether its task permit went back already.
struct VLTaskPermit {
    std::atomic<bool> returned{false};
};

struct VLSyncManager::Private : public std::enable_shared_from_this<VLSyncManager::Private> {
    VLSyncManager* q = nullptr;
    VLSyncManagerConfiguration cfg;
    VLPersistentManager* store = nullptr;
    VLSyncActionManager* actions = nullptr;
    std::shared_ptr<VLSyncApplicationHost> host;

    std::shared_ptr<VLUpdateManager> updateManager;
    std::unique_ptr<VLUpdateManagerDelegate> updateDelegate;
    std::shared_ptr<VLSyncManagerHooks> hooks;
    std::unique_ptr<VLMonitorDelegate> monitorDelegate;
    std::unique_ptr<VLMonitor> monitor; // main queue

    std::unique_ptr<VLDispatchQueue> preprocessingQueue; // "com.tavrin.fsevent.preprocessing"
    std::unique_ptr<VLDispatchQueue> processingQueue;    // "com.tavrin.fsevent.processing"
    std::unique_ptr<VLDispatchQueue> enumerateQueue;     // "com.vorlen.enumerate.root"
    std::unique_ptr<VLDispatchQueue> urlQueue;           // shouldProcessUrl
    std::unique_ptr<VLOperationQueue> indexingQueue;     // one operation at a time
    std::thread processorThread;                         // "com.tavrin.actions.processing"
    std::vector<VLObserver> observers;

    VLSemaphore processingSema{0};
    VLSemaphore taskSema{5};
    std::atomic<bool> isProcessing{false};
    std::atomic<bool> shouldStopActionProcess{false};
    std::atomic<bool> completeEnumerateRoot{true};
    std::atomic<bool> isInitialUpdate{true};
    std::atomic<bool> isSyncing{false};
    std::atomic<bool> stopping{false};
    std::atomic<qint64> fileScanVersion{0};
    std::atomic<int> pendingScans{0}; // walks, batches and path requests queued or running

    // Exclusion caches: replaced whole under the mutex, read as a snapshot.
    mutable std::mutex excludeMutex;
    QSet<QString> excludePathsCache;
    std::shared_ptr<const std::vector<QString>> sortedExcludePathsCache =
        std::make_shared<const std::vector<QString>>();
    std::atomic<bool> hasExcludes{false}; // the sorted list is not empty
    // Store queue: server changes below excluded paths during one update.
    std::optional<QHash<QString, QPair<qint64, quint8>>> actionForExcludePaths;

    // Store queue: node row id → when its latest indexing was queued (steady clock, nanoseconds).
    // A monitor record seen before that carries nothing the indexing has not read.
    std::unordered_map<qint64, qint64> indexQueuedNs;
    static constexpr size_t kIndexQueuedPruneMin = 100000;
    size_t indexQueuedPruneAt = kIndexQueuedPruneMin;
    bool isCoveredByIndexingLocked(const VLSyncNode& node, qint64 seenNs) const;
    // Index results waiting for the store queue, applied together: one block and one save for all
    // that finished while the queue was busy, not one per file.
    struct FinishedIndexing {
        VLObjectID nodeId;
        VLIndexResult result;
        qint64 queuedNs = 0;
    };
    std::mutex finishedIndexingMutex;
    std::vector<FinishedIndexing> finishedIndexing; // under finishedIndexingMutex
    bool finishedIndexingQueued = false;            // under finishedIndexingMutex
    void applyFinishedIndexing();

    // Store queue: path → node id while a walk of the whole folder runs.
    std::optional<QHash<QString, VLObjectID>> nodeMap;
    struct SnapshotEntry {
        VLObjectID id;
        qint64 localTimestamp = 0;
        VLFileRecord file;
        bool isDir = false;
    };
    // Store queue: the known nodes at the start of the walk, and those the walk saw unchanged.
    // Keyed by the path in UTF-8, whose bytes live in snapshotPaths (a few large blocks instead
    // of one allocation per node).
    QHash<QByteArrayView, SnapshotEntry> snapshot;
    std::vector<std::unique_ptr<char[]>> snapshotPaths;
    size_t snapshotPathsFree = 0;
    std::vector<bool> seenRows; // by row id: seen unchanged by the walk
    qint64 snapshotFileCount = 0;
    void clearSnapshot();

    // Main queue.
    QList<quint64> inviteShareFolders;
    VLCancellable processWakeup;
    VLCancellable fetchUpdateDelayed;
    // When the first push message of the burst that the pending fetch coalesces arrived
    // (steady clock, milliseconds); 0 when no fetch waits for push messages.
    qint64 pushBurstStartMs = 0;
    VLCancellable fallbackWalk;
    bool watchLimitReported = false;

    // Held server deletions.
    mutable std::mutex heldMutex;
    std::vector<VLPendingDeletion> held;
    bool heldReported = false;

    // Refused local names reported once each.
    std::mutex refusedMutex;
    QSet<QByteArray> refusedReported;

    // The processor refuses an action of a node that failed this many times (retryCount).
    static constexpr qint64 kProcessorRetryLimit = 4;

    // Items that cannot sync, by node path.
    enum class UnsyncableKind { Refused, Recorded, Failed };
    struct UnsyncableEntry {
        UnsyncableKind kind = UnsyncableKind::Recorded;
        QString reason;
        QByteArray encodedFullPath; // a refused name: counted while it exists
    };
    mutable std::mutex unsyncableMutex;
    std::map<QString, UnsyncableEntry> unsyncable;
    void setUnsyncable(const QString& nodePath, UnsyncableEntry entry);
    void clearUnsyncable(const QString& nodePath, UnsyncableKind kind);

    // Store queue: work dropped after failures (an idle node with a pending change and no action),
    // by node row, and when it is queued again.
    struct DroppedWork {
        QString path;
        int retries = 0;  // retries queued since the last success or change
        qint64 dueMs = 0; // steady clock; 0 while a retry runs
        bool counted = false;
    };
    std::unordered_map<qint64, DroppedWork> dropped;
    std::atomic<bool> droppedSweepQueued{false};
    VLCancellable droppedRetryTimer; // main queue
    // Looks for dropped work after delayMs (a look already queued covers it). Any thread.
    void queueDroppedSweep(int delayMs);
    // startUp: everything dropped is queued again at once (a start is a first attempt).
    void sweepDroppedWorkLocked(bool startUp);
    bool requeueDroppedLocked(const std::shared_ptr<VLSyncNode>& node);
    bool isDroppedLocked(const VLSyncNode& node) const;
    // The item changed: its retries start from the least pause again.
    void forgetDroppedLocked(qint64 row);

    // Running transfers by node path (for returning the permit when one is cancelled).
    std::mutex permitMutex;
    QHash<QString, std::shared_ptr<VLTaskPermit>> uploadPermits;
    QHash<QString, std::shared_ptr<VLTaskPermit>> downloadPermits;

    // ---- helpers (VLSyncManager.cpp) ----
    QString vorlenPath() const;
    QString relativePath(const QString& fullPath) const; // null when outside the folder
    QString fullPathOf(const QString& nodePath) const;
    std::shared_ptr<VLManagedObjectContext> context() const;
    void onMain(std::function<void()> block);
    void returnPermit(const std::shared_ptr<VLTaskPermit>& permit);

    // ---- scanning (VLSyncScanning.cpp) ----
    bool isValidEntry(const QString& fullPath, const QByteArray& encodedName, const VLPathInfo& info);
    bool isValidEntryWithRelativePath(const QString& fullPath, const QString& rel,
                                      const QByteArray& encodedName, const VLPathInfo& info);
    void reportRefused(const QString& fullPath, const QByteArray& encoded);
    bool processUrl(const QString& fullPath, bool isDelete, bool isSet, VLDeletionSink* sink);
    // Removes the local file of a node when the store says it may go (mayRemoveLocalItem): into
    // the cache when withCache, else moved aside under an ignored name, checked, and unlinked. A
    // file that may not go, or that the cache found changed, stays. Store queue.
    bool removeLocalFileLocked(const QString& fullPath, const std::shared_ptr<VLSyncNode>& node,
                               bool withCache);
    bool isUnchangedPlainEntryLocked(VLManagedObjectContext& ctx, const QByteArray& rel,
                                     const QByteArray& name, const VLPathInfo& info, int depth);
    // walkedInto: the path was reached by walking into a folder an event named, not named itself.
    // seenNs: when the monitor saw the change that led here (0 for walks and requests).
    bool processPathLocked(const QString& fullPath, const QString& rel, const VLPathInfo& info, bool isDelete,
                           bool isSet, VLDeletionSink* sink, bool walkedInto = false, qint64 seenNs = 0);
    void enumerateUrl(const QString& fullPath, bool isDelete, bool isSet, VLDeletionSink* sink,
                      qint64 seenNs = 0);
    void handleBatch(std::vector<VLFSEventInfo> events);
    std::shared_ptr<VLSyncNode> fetchNodeWithPath(const QString& rel);
    void addNodeIntoDatabase(const QString& rel);
    void addNodeToIndexQueueWithPath(const QString& fullPath, const VLObjectID& nodeId);
    // Store queue; the caller saves.
    void applyIndexResult(const VLObjectID& nodeId, const VLIndexResult& result);
    void enumerateRoot(const QSet<QString>& pathsNeedDownload, std::function<void()> completion);
    void recordDeletionLocked(const VLPendingDeletion& deletion);
    // Whether an item below the folder holds a version another device wrote that is not here.
    bool folderHoldsServerChangesLocked(const QString& path);
    // The item at a synced path is of the other kind now: the server's item is deleted as the kind
    // it is there, and the path is created again once that deletion is committed (store queue).
    // Returns false: nothing below the path is looked at before then.
    bool recordKindChangeLocked(const std::shared_ptr<VLSyncNode>& node, VLDeletionSink* sink);
    // Applies or holds the deletions of one batch or walk (store queue).
    void guardDeletionsLocked(std::vector<VLPendingDeletion> deletions, bool folderEmpty, bool walk);
    qint64 knownFileCountLocked();
    void startFallbackWalk();

    // ---- exclusions (VLSyncExclusion.cpp) ----
    void updateExcludePathsCache(const QStringList& paths);
    std::shared_ptr<const std::vector<QString>> sortedExcludes() const;
    bool isExcluded(const QString& path) const;
    void rememberExcludedServerChange(const std::shared_ptr<VLSyncNode>& node, int action);
    void applyExcludedServerChangesLocked();

    // ---- processing (VLSyncProcessing.cpp) ----
    void processorLoop();
    void step();
    void toggleProcessingStatus(bool processing);
    // nodeID: the node the upload was started for; when the action is gone by the time the
    // upload ends, the node is put back in the queue rather than left marked as uploading.
    void uploadEnded(const VLObjectID& actionID, const VLObjectID& nodeID,
                     const std::shared_ptr<VLTaskPermit>& permit, bool success);
    void conflictLocked(const std::shared_ptr<VLSyncAction>& action, const std::shared_ptr<VLSyncNode>& node);
    // copyPath: where the local item went (full path), when it was moved.
    bool makeConflictCopyLocked(const std::shared_ptr<VLSyncNode>& node, QString* copyPath = nullptr);
    void settleKindConflictLocked(const std::shared_ptr<VLSyncAction>& action,
                                  const std::shared_ptr<VLSyncNode>& node);
    void scheduleConflictRetry(const VLObjectID& nodeID);
    // Whether the file a node's upload read is no longer what lies at its path (gone, replaced or
    // changed since it was indexed): such content is not committed there.
    bool sentContentIsGoneLocked(const std::shared_ptr<VLSyncNode>& node);
    // The server's item changed kind: what is here of the old kind goes when it may (it holds
    // nothing the server never saw). Returns false when it stays: a kind conflict.
    bool clearPathOfOtherKindLocked(const std::shared_ptr<VLSyncNode>& node);
    void cancelUploadWithFilePath(const QString& nodePath);
    void cancelDownloadWithFileId(const QString& fileId, const QString& nodePath);
    // A transfer's cancellation answered: its permit goes back when it was running (once), and its
    // waiting action leaves the queue.
    void cancelFinished(QHash<QString, std::shared_ptr<VLTaskPermit>>& permits, const QString& nodePath,
                        VLSyncActionType type, bool cancelledRunning);
    void cancelCommitWithPath(const QString& nodePath, quint64 actionTime);
    void didFinishUpdate(const std::shared_ptr<VLPingResult>& result);
    // The user left the shared folder of tree nsid mounted at path: removes the local copies that
    // are on the server unchanged, then the tree with its nodes and actions. Whatever else is left
    // below the mount (local edits not yet committed, items the store never saw) moves to a new
    // folder beside it, so that it is uploaded into the user's own space instead of being lost or
    // refused for ever. Returns whether the tree existed (store queue).
    bool leaveSharedTreeLocked(quint64 nsid, const QString& path);
};

// The download id of a node: its file-service id as text, else its server content id.
QString VLDownloadIdOfNode(const VLSyncNode& node);
