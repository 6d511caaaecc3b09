#pragma once

#include "platform/VLError.h"
#include "store/VLExcludeSyncPath.h"
#include "store/VLManagedObjectContext.h"
#include "store/VLSyncAction.h"
#include "store/VLSyncNode.h"
#include "store/VLSyncTree.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class VLDispatchQueue;

// One row of fetchAllNodesWithObjectIDAndPathProperty().
struct VLNodePathEntry {
    VLObjectID objectID;
    QString path;
};

// One row of fetchAllDirNodesWithPathProperty().
struct VLDirNodeEntry {
    qint16 serverActionType = 0;
    QString path;
};

// The sync store of the logged-in user and its named queries.
//
// Every operation except sharedManager(), performBlock() and performBlockAndWait() must run inside
// a block performed on the store's queue. Records never leave that queue; pass their objectID()
// to a later block and read the record again there with existingObjectWithID(), accepting that it
// may be gone. Queries pass no error out: a failed fetch yields null or an empty list, a failed
// count yields kCountError; lastError() tells why the store could not be opened.
class VLPersistentManager {
public:
    // The notification posted (object: classIdentity()) when an exclusion record is deleted.
    static constexpr const char* kExcludeSyncPathsDidChangeNotification =
        "VLExcludeSyncPathsDidChangeNotification";
    static constexpr qint64 kCountError = -1;
    static constexpr const char* kStoreFileName = "VLCore_v3.storedata";

    // The singleton, created on first use; null while no user is logged in (uid 0).
    static VLPersistentManager* sharedManager();
    // Closes the singleton's store and drops it (a later sharedManager() opens the store of the
    // user then logged in). Must not be called from the store's queue.
    static void resetSharedManager();
    // The identity posted as the notification object: stands for the manager class.
    static const void* classIdentity();

    // A manager over the store in storeFilesDirectory (tests, tools); the singleton uses the user's.
    explicit VLPersistentManager(QString storeFilesDirectory = {});
    ~VLPersistentManager(); // discards changes that were not saved

    void performBlock(std::function<void()> block);
    void performBlockAndWait(const std::function<void()>& block);
    VLDispatchQueue& queue() { return *m_queue; }

    // applicationSupportPath/VLCore/<uid> of the user logged in when the store is first opened.
    QString storeFilesDirectory() const;
    QString storeFilePath() const;
    // The context, opening the store on first use; null (lastError() set) when it cannot be opened,
    // and the next call tries again.
    std::shared_ptr<VLManagedObjectContext> managedObjectContextInPrivateQueue();
    // Why there is no store: domain "com.vorlen.persistent", code 9999 with the cause under
    // NSUnderlyingError (code 101 when a file stands where the store folder should be).
    VLError lastError() const;
    VLError openError() const; // the cause alone

    // Saves unless saving is locked; false while locked or on error (the changes stay pending).
    bool save();
    // Sets the save lock; unlocking also schedules a save on the store's queue.
    void lockSaving(bool locked);
    bool isSavingLocked();

    std::shared_ptr<VLManagedObject> existingObjectWithID(const VLObjectID& id);
    template <typename T> std::shared_ptr<T> existingObject(const VLObjectID& id) {
        auto context = managedObjectContextInPrivateQueue();
        return context ? context->existingObject<T>(id) : nullptr;
    }
    void deleteObject(const std::shared_ptr<VLManagedObject>& object);

    std::shared_ptr<VLSyncTree> fetchTreeWithNsid(quint64 nsid);
    bool deleteTreeWithNsid(quint64 nsid);
    void deleteAllTrees();
    std::vector<std::shared_ptr<VLSyncTree>> fetchAllTrees();
    std::vector<std::shared_ptr<VLSyncNode>> fetchAllNodes();
    std::vector<std::shared_ptr<VLSyncAction>> fetchAllActions();
    std::shared_ptr<VLSyncNode> fetchNodeWithPath(const QString& path);
    std::shared_ptr<VLSyncNode> fetchNodeWithGcid(const QString& gcid);
    // Every action's id, by actionTime ascending.
    std::vector<VLObjectID> fetchAllSyncActions();
    std::vector<VLNodePathEntry> fetchAllNodesWithObjectIDAndPathProperty();
    // Folder nodes (either side), by path.
    std::vector<VLDirNodeEntry> fetchAllDirNodesWithPathProperty();
    // Every node below path (not the node itself), by path.
    std::vector<std::shared_ptr<VLSyncNode>> fetchChildrenNodesWithPath(const QString& path);
    std::shared_ptr<VLSyncNode> fetchUnsyncNodeWithExcludePaths(const QSet<QString>& excludePaths);
    std::shared_ptr<VLSyncNode> fetchScannedUnsyncNodeWithScanVersion(qint64 scanVersion);
    std::vector<std::shared_ptr<VLSyncNode>> fetchAllUnfinishedNodes();
    std::vector<std::shared_ptr<VLSyncNode>> fetchAllUploadNodes();
    std::vector<std::shared_ptr<VLSyncNode>> fetchAllUnscanNodesWithVersion(qint64 scanVersion);
    // Paths of the file nodes last recorded with this inode (the names of a hard-linked file).
    QStringList fetchFilePathsWithLocalInode(quint64 inode);
    // Paths of at most 50 synced files, newest first.
    QStringList fetchRecentSyncedPathForDisplay();
    // limit 0 means no limit.
    std::vector<std::shared_ptr<VLSyncNode>>
    fetchSyncingNodesForDisplayWithExcludePaths(const QSet<QString>& excludePaths, int fetchLimit);
    // The set does not narrow the counts (kept for callers that pass it).
    qint64 fetchIndexingTasksCountWithExcludePaths(const QSet<QString>& excludePaths);
    qint64 fetchUploadingAndDownloadingTasksCountWithExcludePaths(const QSet<QString>& excludePaths);
    std::vector<std::shared_ptr<VLExcludeSyncPath>> fetchExcludeSyncPaths();
    void deleteExcludeSyncPathWithPath(const QString& path);
    void deleteAllExcludeSyncPaths();
    // Among the trees whose path contains the given path, one with a non-zero nsid wins.
    std::shared_ptr<VLSyncTree> fetchTreeWithFilePath(const QString& path);
    void clearAllRetryCount();

    // The SQL of the queries run per path (by path, by content id, children, by status), for
    // checking their plans. Their parameters are positional.
    static QStringList perPathQueries();

private:
    std::unique_ptr<VLDispatchQueue> m_queue;
    QString m_fixedDirectory;
    // On m_queue:
    std::shared_ptr<VLManagedObjectContext> m_context;
    QString m_directory;
    mutable std::mutex m_errorMutex;
    VLError m_openError;
    VLError m_contextError;
};
