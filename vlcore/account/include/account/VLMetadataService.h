#pragma once

#include "index/VLFile.h"
#include "platform/VLError.h"
#include "protocol/VLAccountMessages.h"
#include "protocol/VLSyncMessages.h"

#include <QList>
#include <QString>
#include <functional>
#include <memory>

// The metadata calls the sync engine makes. VLClient implements them against the metadata server;
// tests put an in-process fake behind the same interface. Every completion runs on the main queue
// and gets either a result or an error (some commit failures carry both: the error's userInfo then
// holds the per-entry outcomes as for every other status).
class VLMetadataService {
public:
    template <typename T>
    using Completion = std::function<void(std::shared_ptr<T> result, const VLError& error)>;

    virtual ~VLMetadataService() = default;

    // Which trees changed: one entry per tree with its server version and status.
    virtual void pingServerWithCompletion(Completion<VLPingResult> completion) = 0;
    // The changes of every tree the ping reported as newer than the local store holds.
    virtual void fetchUpdateWithPingResult(const std::shared_ptr<VLPingResult>& pingResult,
                                           Completion<VLUpdateFetchResult> completion) = 0;
    // A listing of a tree (getType as the get-tree message defines it).
    virtual void getTreeWithSyncPath(const QString& syncPath, quint8 getType,
                                     Completion<VLGetTreeResult> completion) = 0;
    // New versions and deletions; each file gets its actionId while the message is built.
    virtual void commitFiles(const QList<std::shared_ptr<VLFile>>& files,
                             Completion<VLCommitResult> completion) = 0;
    // The logged-in user (null when nobody is logged in). Read and written on the main queue.
    virtual std::shared_ptr<VLUserInfo> currentUser() const = 0;
};
