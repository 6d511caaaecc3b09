#pragma once

#include "store/VLObjectID.h"

#include <QString>

// The calls the action queue and the change processor make back into the sync manager. The sync
// manager implements them and installs itself with VLSyncActionManager::setHooks(); without hooks
// the queue does the record keeping itself and cancels nothing that runs elsewhere.
//
// Threads: every method is called on the sync store's queue, inside a store block, and must return
// without waiting for another block on that queue (the caller holds it). Work that needs the store
// afterwards is queued with performBlock().
class VLSyncManagerHooks {
public:
    virtual ~VLSyncManagerHooks() = default;

    // Cancels the upload of the node path and drops its waiting upload action when it is gone.
    virtual void cancelUploadWithFilePath(const QString& nodePath) = 0;
    // Cancels the downloads running under fileId (the node's serverSelvoID as UTF-8 text, or its
    // serverGcid when that text is empty) for the node path.
    virtual void cancelDownloadWithFileId(const QString& fileId, const QString& nodePath) = 0;
    // Drops the queued or in-flight commit entry of the node path made by the action of that time.
    virtual void cancelCommitWithPath(const QString& nodePath, quint64 actionTime) = 0;
    // Deletes the action record (when it still exists) and lowers its node's count in the queue
    // (VLSyncActionManager::deleteNodeCountFromDictionary).
    virtual void removeActionWithID(const VLObjectID& actionID) = 0;
    // Wakes the action processor; may be called from any thread.
    virtual void shouldProcessActions() = 0;
    // Looks at a local item (a folder with what is inside it) as a change seen on disk would.
    virtual void shouldProcessLocalPath(const QString& fullPath) { (void)fullPath; }
    // True when the node path lies in (or is) a folder excluded from synchronisation.
    virtual bool binarySearchIsInExcludePath(const QString& nodePath) {
        (void)nodePath;
        return false;
    }
};
