#pragma once

#include "monitor/VLMonitor.h"
#include "store/VLObjectID.h"
#include "sync/VLSyncInterfaces.h"

#include <QDateTime>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

class VLPersistentManager;
class VLSyncActionManager;
class VLMetadataService;
class VLUploadManaging;
class VLDownloadManaging;
class VLCommitManaging;
class VLCacheManaging;
class VLUpdateManager;
class VLPingResult;
class VLSyncNode;
class VLSyncTree;
class VLSyncAction;

// What a sync manager is built from. The application passes the shared instances; the engine's
// tests pass a store over a temporary folder, an in-process fake service and fake transfers.
struct VLSyncManagerConfiguration {
    // The store and the action queue; null: the shared instances (VLPersistentManager and
    // VLSyncActionManager work on the logged-in user's store). They outlive the manager.
    VLPersistentManager* store = nullptr;
    VLSyncActionManager* actionManager = nullptr;
    std::shared_ptr<VLMetadataService> service; // the metadata calls of the change processor
    std::shared_ptr<VLUploadManaging> uploadManager;
    std::shared_ptr<VLDownloadManaging> downloadManager;
    std::shared_ptr<VLCommitManaging> commitManager;
    std::shared_ptr<VLCacheManaging> cacheManager;
    std::shared_ptr<VLSyncApplicationHost> host; // null: a host that does nothing
    // The Vorlen folder; empty: VLCurrentUser::vorlenPath() at each use.
    QString vorlenPath;
    // The run's scan number; 0: VLUserDefaults' increaseFileScanVersion().
    qint64 fileScanVersion = 0;
    // The interval of the periodic walk that stands in for the monitor when inotify's watch limit
    // is reached.
    int fallbackWalkIntervalMs = 60000;
    // Whether the monitor is started at the end of the first update (tests that drive events by
    // hand turn it off).
    bool useMonitor = true;
    // The monitor's batching latency, and a cap on its watches (0: only the system's limit).
    int monitorLatencyMs = 1000;
    quint64 monitorMaxWatches = 0;
    // The least pause after a failed change-feed update; the change processor's own back-off
    // (doubling after each failure) makes it longer.
    int fetchRetryMinMs = 3000;
    // The pause before a conflict whose copy could not be made is tried again.
    int conflictRetryMs = 30000;
    // Work dropped after repeated failures is queued again after a pause that doubles with each
    // retry that fails as well, from the least to the longest; a success or a change of the item
    // starts it from the least again.
    int droppedRetryMinMs = 60000;
    int droppedRetryMaxMs = 3600000;
    // How long after the processor runs out of work it looks for work dropped meanwhile.
    int droppedSweepDelayMs = 1000;
};

// The centre of the sync engine: watches and walks the Vorlen folder, records what changed as
// nodes, indexes them one at a time, decides uploads and conflicts, applies selective-sync
// exclusions, and runs the action processor that hands actions to the transfer managers (at most
// five transfers at once). It owns the monitor, the indexing queue, the change processor and the
// processor loop.
//
// Threads and ownership: store records are read and written only in blocks on the store's queue;
// monitor batches go through the preprocessing and processing queues; the walk of the whole folder
// runs on the enumerate queue; the processor loop owns a thread of its own; timed calls are made on
// the main queue. Callbacks to the host run on the main queue.
//
// Life cycle: construct (the processor loop starts, idle), startSync() after a login, stopSync() on
// logout, shutdown() (or destruction) stops and joins every thread the manager started. After
// shutdown() the manager does no more work. A user must be logged in when the manager is built
// (the shared store belongs to the logged-in user).
class VLSyncManager {
public:
    explicit VLSyncManager(VLSyncManagerConfiguration configuration);
    ~VLSyncManager(); // shutdown()
    VLSyncManager(const VLSyncManager&) = delete;
    VLSyncManager& operator=(const VLSyncManager&) = delete;

    // The process-wide instance the application installs (null until then).
    static VLSyncManager* sharedManager();
    static void setSharedManager(VLSyncManager* manager);

    // ---- lifecycle ----
    void startSync();
    void stopSync();
    // Stops monitoring, walking, indexing and the processor loop and joins their threads. Pending
    // work stays in the store and resumes with the next run. Call from the main queue.
    void shutdown();
    bool isSyncing() const;
    void startMonitorIfNeeded();
    void fetchUpdate();
    VLUpdateManager* updateManager() const;

    // ---- scanning and indexing ----
    // Walks the whole Vorlen folder; paths in pathsNeedDownload (node paths taken back into sync)
    // that are missing locally are downloaded again. completion (optional) runs on the enumerate
    // queue when the walk and its store work are done.
    void enumerateRootFolderWithPathsNeedDownload(const QSet<QString>& pathsNeedDownload,
                                                  std::function<void()> completion = {});
    // A monitor batch (what the monitor's delegate receives); returns at once.
    void monitorDidReceiveFileSystemEvents(std::vector<VLFSEventInfo> events);
    // Whether a full path may become a node (ignored names, links, refused names, exclusions).
    bool isValidUrl(const QString& fullPath);
    void cancelIndexWithPath(const QString& fullPath);
    qint64 fetchIndexQueueCount() const;
    qint64 fetchScanVersion() const;
    // True while a walk, a monitor batch or a path request is queued or running, or the first
    // update of the run has not led to the walk of the whole folder yet.
    bool hasPendingScans() const;
    // The commit manager's requests: look at a path again / index it again.
    void shouldProcessUrl(const QString& fullPath);
    void shouldIndexUrl(const QString& fullPath);

    // ---- selective sync ----
    QSet<QString> excludePaths() const;
    bool binarySearchIsInExcludePath(const QString& path) const;
    void setNonSyncPaths(const QStringList& paths, bool needSync, std::function<void()> completion);
    void setNonSyncPathsFromWeb(const QStringList& paths, std::function<void()> completion);
    // Reloads the exclusion records into the caches (on "VLExcludeSyncPathsDidChangeNotification").
    void excludeSyncPathsChanged();

    // ---- action processing ----
    // Wakes the processor (drops the wake-up while a step runs; the step re-signals at its end).
    void shouldProcessActions();
    void reachabilityChange(bool reachable);
    void resumeLasttimeUnfinishedTaskWithCompletion(std::function<void()> completion);
    void zephManagerDidReceiveMessage();
    // The end of a burst of work (the status manager tells it): cleans the cache of deleted files.
    void finishSync();
    // Called on the store's queue.
    bool deleteLocalFile(const std::shared_ptr<VLSyncNode>& node);
    void dealWithDeleteNode(const std::shared_ptr<VLSyncNode>& node);
    void cancelNodeTask(const std::shared_ptr<VLSyncNode>& node);
    void removeActionWithID(const VLObjectID& actionID);

    // ---- held server deletions (mass deletion, empty folder) ----
    bool hasHeldDeletions() const;
    // The held node paths, sorted.
    QStringList heldDeletionPaths() const;
    // The user confirmed: every held path still missing locally is deleted on the server.
    void confirmHeldDeletions();
    // The user refused: the held items are downloaded again from the server.
    void restoreHeldDeletions();

    // ---- items that cannot sync ----
    // Records an item (node path) that cannot sync with the reason shown to the user (a second
    // call replaces the reason) until clearUnsyncableItem(). Any thread.
    void recordUnsyncableItem(const QString& nodePath, const QString& reason);
    void clearUnsyncableItem(const QString& nodePath);
    // What is counted as unable to sync, by path: names the service refuses (while they exist),
    // recorded items, and items still failing at the retry limit (their retries go on until they
    // succeed or change). Any thread.
    std::vector<VLUnsyncableItem> unsyncableItems() const;
    // Items with a change that waits for a retry (dropped after failures) and are not counted
    // above. Reads the store: not on the store's queue.
    qint64 waitingRetryCount() const;
    // The pause before retry number retries (0 for the first) of dropped work.
    static int droppedRetryPauseMs(int retries, int minMs, int maxMs);

    // ---- helpers with a fixed contract (unit-tested) ----
    // "/a/report.txt" at 2015-03-01 12:30:05 → "/a/report(冲突的文件20150301-123005).txt"; without an
    // extension the marker ends the name. counter > 0 adds " counter" inside the marker, for when
    // the one-second name is taken. A folder's marker always ends its name. The name always fits in
    // 255 bytes: the stem is shortened (never inside a UTF-8 sequence), the marker and an extension
    // of at most 64 bytes are kept.
    static QString conflictCopyPath(const QString& nodePath, const QDateTime& localTime, int counter = 0,
                                    bool isDir = false);
    // The top-level exclusions of a user's choice (sorted, "/" dropped, paths inside others dropped).
    static QStringList normalizedNonSyncPaths(const QStringList& paths);
    // The exclusion test over a sorted list of "path/" entries.
    static bool binarySearchIsInExcludePath(const QString& path, const std::vector<QString>& sorted);

    struct Private;

private:
    // Server deletions applied to the disk: only what is in sync goes (store queue).
    bool removeSyncedFile(const QString& fullPath, const std::shared_ptr<VLSyncNode>& node);
    bool removeSyncedFolder(const QString& fullPath, const QString& nodePath, QStringList& kept);

    std::shared_ptr<Private> d;
};
