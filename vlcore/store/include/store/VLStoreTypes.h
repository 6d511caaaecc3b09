#pragma once

#include <QtGlobal>

// Work state of a node (attribute status).
enum VLSyncNodeStatus : qint16 {
    VLSyncNodeStatusIdle = 0,
    VLSyncNodeStatusIndexing = 1,
    VLSyncNodeStatusUploading = 2, // uploading, or waiting for / running the commit of an upload
    VLSyncNodeStatusDownloading = 3,
    VLSyncNodeStatusDeleting = 4, // committing a deletion
    VLSyncNodeStatusConflict = 5,
};

// Pending change on one side of a node (localActionType, serverActionType).
enum VLNodeActionType : qint16 {
    VLNodeActionTypeNone = 0,
    VLNodeActionTypeModified = 1, // created or modified
    VLNodeActionTypeDeleted = 2,
};

// Kind of a pending action (syncActionType). 1 is not used.
enum VLSyncActionType : qint16 {
    VLSyncActionTypeNone = 0,
    VLSyncActionTypeUpload = 2,
    VLSyncActionTypeDownload = 3,
    VLSyncActionTypeCommit = 4,
    VLSyncActionTypeDeleteLocal = 5,
    VLSyncActionTypeDeleteServer = 6,
    VLSyncActionTypeConflict = 7,
};

// What a node needs, from its two pending changes (VLSyncNode::check()).
enum VLNodeCheckResult : qint16 {
    VLNodeCheckResultNothing = 0,
    VLNodeCheckResultDeleteLocal = 1,
    VLNodeCheckResultDeleteServer = 2,
    VLNodeCheckResultDownload = 3,
    VLNodeCheckResultUpload = 4,
    VLNodeCheckResultConflict = 5,
};
