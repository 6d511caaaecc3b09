#pragma once

#include "index/VLFileIdentity.h"
#include "store/VLObjectID.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>

class VLSyncAction;

// The transfer managers as the sync engine drives them. The sync manager owns one of each and
// hands them actions from the action queue; the file-service implementations live in vlcore/transfer,
// and the engine's tests put in-process fakes behind the same interfaces.
//
// Threads: every method is called on the sync store's queue (inside a store block) unless stated
// otherwise, and must return at once. A method given a VLSyncAction record reads what it needs
// before it returns (records never leave the store's queue). Completions may run on any thread; the
// sync manager moves to the store's queue itself. Each completion is called exactly once, also when
// the transfer is cancelled (then with false).
//
// Node paths are relative to the Vorlen folder ("/A/b.txt"); full paths are VLCurrentUser's
// vorlenPath with the node path appended.

// Uploads a file's content to the file service (content only; the new version is committed later).
class VLUploadManaging {
public:
    virtual ~VLUploadManaging() = default;

    // Uploads the file of the upload action with this id. On success the node's serverSelvoID holds
    // the file-service id and completion gets true; the sync manager then removes the action and
    // queues the commit. On failure the manager puts the node back for a later upload itself (or
    // marks it failed) and completion gets false.
    virtual void uploadFileWithActionID(const VLObjectID& actionID,
                                        std::function<void(bool success)> completion) = 0;
    // Cancels the running or queued upload of the full path. cancelledRunning is true when an upload
    // that had started was cancelled: its task permit is then returned by the caller (the upload's
    // own completion still runs, with false). May be called from any thread.
    virtual void cancelUploadFileWithPath(const QString& fullPath,
                                          std::function<void(bool cancelledRunning)> completion) = 0;
};

// Brings server content into the Vorlen folder.
class VLDownloadManaging {
public:
    virtual ~VLDownloadManaging() = default;

    // Tries to satisfy the download action from a local copy (the cache, or another node with the
    // same content). completion gets true when it did; the node is then in sync.
    virtual void downloadLocalFileWithAction(const std::shared_ptr<VLSyncAction>& action,
                                             std::function<void(bool satisfied)> completion) = 0;
    // Downloads the action's content from the file service and moves it into place. Only a file
    // that verified against the action's gcid is written to the action's path. completion gets
    // true when the node is in sync.
    virtual void downloadServerFileWithActionID(const VLObjectID& actionID,
                                                std::function<void(bool success)> completion) = 0;
    // Cancels the downloads running under this download id (the node's serverSelvoID as text, or
    // its serverGcid when that is empty). cancelledRunning as for uploads. May be called from any
    // thread.
    virtual void cancelDownloadsWithSelvoId(const QString& downloadId,
                                            std::function<void(bool cancelledRunning)> completion) = 0;
};

// Sends new versions and deletions to the metadata server in batches and applies the outcomes to
// the store (the node's state, the waiting action's removal).
class VLCommitManaging {
public:
    virtual ~VLCommitManaging() = default;

    // Queues the commit of an uploaded version (an action of type commit).
    virtual void commitUploadFileWithAction(const std::shared_ptr<VLSyncAction>& action) = 0;
    // Queues the deletion on the server (an action of type delete on server; a folder's nodes below
    // it go with it).
    virtual void commitDeleteServerFileWithAction(const std::shared_ptr<VLSyncAction>& action) = 0;
    // Drops queued or in-flight entries of the node path; with an action time only the entries of
    // that action. Their waiting actions are removed from the action queue. Any thread.
    virtual void cancelCommitWithFilePath(const QString& path) = 0;
    virtual void cancelCommitWithFilePath(const QString& path, quint64 actionTime) = 0;
    // Sends what waits after the network returned or the change feed was fetched. Any thread.
    virtual void resumeCommit() = 0;
};

enum class VLCacheTake {
    Taken,       // the file is in the cache now
    Changed,     // it changed since it was recorded: it stays, announced to be looked at again
    Unavailable, // no cache folder, no valid content id, or the cache lies on another file system
};

// The local download cache: content removed from the Vorlen folder, kept by gcid for a while so a
// move (delete here, create there) needs no download.
class VLCacheManaging {
public:
    virtual ~VLCacheManaging() = default;

    // The cache file of the gcid when a readable one exists.
    virtual std::optional<QString> fetchFileWithGCID(const QString& gcid) = 0;
    // Takes the file at fullPath into the cache under gcid, only while it is what record describes
    // (checked after the move). A file the cache does not take stays where it is.
    virtual VLCacheTake deleteFileAtURL(const QString& fullPath, const QString& gcid,
                                        const VLFileRecord& record) = 0;
    // Removes the whole cache folder (called when a synchronisation finished). Any thread.
    virtual void cleanCacheDirectory() = 0;
};
