#include "VLSyncManagerPrivate.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Renames without replacing: fails with EEXIST when the target exists.
int renameNoReplace(const QByteArray& from, const QByteArray& to) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
#endif
    // A file system without renameat2 flags: link + unlink never replaces either.
    if (::link(from.constData(), to.constData()) != 0) {
        return errno;
    }
    ::unlink(from.constData());
    return 0;
}

} // namespace

// ---- the processor loop

void VLSyncManager::Private::processorLoop() {
    for (;;) {
        processingSema.acquire();
        if (stopping) {
            return;
        }
        if (shouldStopActionProcess) {
            continue;
        }
        taskSema.acquire();
        if (stopping) {
            return;
        }
        std::weak_ptr<Private> weak = weak_from_this();
        store->performBlock([weak] {
            if (auto d = weak.lock()) {
                d->step();
            }
        });
    }
}

void VLSyncManager::shouldProcessActions() {
    if (!d->isProcessing && !d->stopping) {
        d->processingSema.release();
    }
}

void VLSyncManager::Private::toggleProcessingStatus(bool processing) {
    if (isProcessing.exchange(processing) == processing) {
        return;
    }
    std::weak_ptr<Private> weak = weak_from_this();
    onMain([weak, processing] {
        auto d = weak.lock();
        if (!d) {
            return;
        }
        d->processWakeup.cancel();
        if (!processing && !d->stopping) {
            // An idle processor looks for work again every 30 seconds.
            d->processWakeup = VLDispatchQueue::main().after(30000, [weak] {
                if (auto d = weak.lock()) {
                    d->q->shouldProcessActions();
                }
            });
        }
    });
}

void VLSyncManager::Private::step() {
    if (stopping) {
        taskSema.release();
        return;
    }
    toggleProcessingStatus(true);
    // Work queued while this step ran found the processor busy and did not signal it; once idle
    // again, look once more so that work never waits for the 30-second wake-up.
    auto goIdle = [this] {
        taskSema.release();
        toggleProcessingStatus(false);
        if (!stopping && !actions->isEmpty() && (completeEnumerateRoot || actions->hasUploadOrCommit())) {
            processingSema.release();
        } else if (!stopping && completeEnumerateRoot && !isInitialUpdate) {
            // Out of work: anything dropped meanwhile gets its retry scheduled.
            queueDroppedSweep(cfg.droppedSweepDelayMs);
        }
    };
    const VLObjectID id =
        completeEnumerateRoot ? actions->fetchFirstActionID() : actions->fetchFirstUploadActionID();
    if (!id.isValid()) {
        // Nothing queued; or only downloads and deletions, which wait for the walk, whose end
        // wakes the processor: signalling here would spin this loop for the whole walk.
        goIdle();
        return;
    }
    auto ctx = context();
    auto action = ctx ? ctx->existingObject<VLSyncAction>(id) : nullptr;
    auto node = action ? action->node() : nullptr;
    if (!node) {
        taskSema.release();
        if (action) {
            q->removeActionWithID(id);
        }
        VLSyncActionManager::saveStoreSoon();
        toggleProcessingStatus(false);
        processingSema.release();
        return;
    }

    bool permitKept = false;
    auto drop = [&] {
        qDebug().noquote() << QStringLiteral("action %1 dropped: %2 (check %3, status %4)")
                                  .arg(int(action->syncActionType()))
                                  .arg(node->path())
                                  .arg(node->check())
                                  .arg(node->status());
        node->setLocalActionType(VLNodeActionTypeNone);
        node->setServerActionType(VLNodeActionTypeNone);
        node->setStatus(VLSyncNodeStatusIdle);
        q->removeActionWithID(id);
    };
    auto start = [&](qint16 status) {
        node->setLocalActionType(VLNodeActionTypeNone);
        node->setServerActionType(VLNodeActionTypeNone);
        node->setStatus(status);
    };
    const qint16 check = node->check();
    const qint16 status = node->status();
    const QString path = node->path();
    std::weak_ptr<Private> weak = weak_from_this();

    const bool serverChangeWhileIndexing =
        status == VLSyncNodeStatusIndexing && (action->syncActionType() == VLSyncActionTypeDownload ||
                                               action->syncActionType() == VLSyncActionTypeDeleteLocal);
    if (serverChangeWhileIndexing) {
        // A node being indexed is not yet an edit: its index result decides on the server's change,
        // which stays recorded on the node (a local edit is kept and sent, an unchanged file takes
        // the server's version or deletion).
        qDebug().noquote() << QStringLiteral("action %1 waits for the indexing of %2")
                                  .arg(int(action->syncActionType()))
                                  .arg(path);
        q->removeActionWithID(id);
    } else if (node->retryCount() >= kProcessorRetryLimit || isExcluded(path)) {
        qDebug().noquote()
            << QStringLiteral("action dropped: %1 (retries %2)").arg(path).arg(node->retryCount());
        if (action->syncActionType() == VLSyncActionTypeCommit &&
            node->status() == VLSyncNodeStatusUploading) {
            // The upload has to run again: the local change stays pending for the retry.
            node->setStatus(VLSyncNodeStatusIdle);
            node->setLocalActionType(VLNodeActionTypeModified);
        }
        q->removeActionWithID(id);
    } else {
        switch (action->syncActionType()) {
        case VLSyncActionTypeUpload:
            if (check == VLNodeCheckResultUpload || status == VLSyncNodeStatusUploading) {
                start(VLSyncNodeStatusUploading);
                actions->moveActionToWaitQueue(action, {});
                auto permit = std::make_shared<VLTaskPermit>();
                {
                    std::lock_guard lock(permitMutex);
                    uploadPermits.insert(path, permit);
                }
                permitKept = true;
                auto done = [weak, id, nodeID = node->objectID(), permit](bool success) {
                    if (auto d = weak.lock()) {
                        d->uploadEnded(id, nodeID, permit, success);
                    }
                };
                qDebug().noquote() << QStringLiteral("upload started: %1").arg(path);
                if (cfg.uploadManager) {
                    cfg.uploadManager->uploadFileWithActionID(id, done);
                } else {
                    store->performBlock([done] { done(false); });
                }
            } else {
                drop();
            }
            break;
        case VLSyncActionTypeDownload:
            if ((check == VLNodeCheckResultDownload || status == VLSyncNodeStatusDownloading) &&
                !clearPathOfOtherKindLocked(node)) {
                // What is here of the old kind holds something the server never saw.
                settleKindConflictLocked(action, node);
            } else if (check == VLNodeCheckResultDownload || status == VLSyncNodeStatusDownloading) {
                start(VLSyncNodeStatusDownloading);
                actions->moveActionToWaitQueue(action, {});
                auto permit = std::make_shared<VLTaskPermit>();
                {
                    std::lock_guard lock(permitMutex);
                    downloadPermits.insert(path, permit);
                }
                permitKept = true;
                auto finish = [weak, id, permit, path, nodeID = node->objectID()](bool success) {
                    auto d = weak.lock();
                    if (!d) {
                        return;
                    }
                    d->returnPermit(permit);
                    {
                        std::lock_guard lock(d->permitMutex);
                        if (d->downloadPermits.value(path) == permit) {
                            d->downloadPermits.remove(path);
                        }
                    }
                    d->store->performBlock([weak, id, success, nodeID] {
                        auto d = weak.lock();
                        if (!d) {
                            return;
                        }
                        auto ctx = d->context();
                        auto action = ctx ? ctx->existingObject<VLSyncAction>(id) : nullptr;
                        auto orphan = !action && ctx ? ctx->existingObject<VLSyncNode>(nodeID) : nullptr;
                        if (orphan && !orphan->isDeleted() &&
                            orphan->status() == VLSyncNodeStatusDownloading && orphan->actions().empty()) {
                            // The action went while the download ran: the node would stay marked as
                            // downloading with nothing left to move it. What the server holds and
                            // this folder does not comes down again.
                            orphan->setStatus(VLSyncNodeStatusIdle);
                            if (!orphan->serverGcid().isEmpty() &&
                                orphan->localGcid() != orphan->serverGcid()) {
                                orphan->setServerActionType(VLNodeActionTypeModified);
                                d->actions->addDownloadNodeIntoActionQueue(orphan);
                            }
                        }
                        if (action) {
                            if (success) {
                                if (auto node = action->node()) {
                                    node->setSyncingTimestamp(QDateTime::currentSecsSinceEpoch());
                                }
                            }
                            d->actions->removeWaitActionWithPath(action->path(), action->actionTime());
                        } else {
                            d->urlQueue->async([weak] {
                                if (auto d = weak.lock()) {
                                    d->actions->adjuestWaitQueueCount();
                                }
                            });
                        }
                        d->q->removeActionWithID(id);
                        VLSyncActionManager::saveStoreSoon();
                        d->q->shouldProcessActions();
                    });
                };
                if (!cfg.downloadManager) {
                    store->performBlock([finish] { finish(false); });
                } else {
                    auto manager = cfg.downloadManager;
                    manager->downloadLocalFileWithAction(action, [weak, id, finish, manager](bool satisfied) {
                        if (satisfied) {
                            finish(true);
                            return;
                        }
                        auto d = weak.lock();
                        if (!d || d->stopping) {
                            finish(false);
                            return;
                        }
                        manager->downloadServerFileWithActionID(id, finish);
                    });
                }
            } else {
                drop();
            }
            break;
        case VLSyncActionTypeCommit:
            start(VLSyncNodeStatusUploading);
            actions->moveActionToWaitQueue(action, {});
            if (cfg.commitManager) {
                cfg.commitManager->commitUploadFileWithAction(action);
            }
            break;
        case VLSyncActionTypeDeleteLocal:
            if (check == VLNodeCheckResultDeleteLocal || status == VLSyncNodeStatusDeleting) {
                start(VLSyncNodeStatusDeleting);
                q->deleteLocalFile(node);
                q->removeActionWithID(id);
                ctx->deleteObject(node);
            } else {
                drop();
            }
            break;
        case VLSyncActionTypeDeleteServer:
            if (check == VLNodeCheckResultDeleteServer || status == VLSyncNodeStatusDeleting) {
                start(VLSyncNodeStatusDeleting);
                actions->moveActionToWaitQueue(action, {});
                if (cfg.commitManager) {
                    cfg.commitManager->commitDeleteServerFileWithAction(action);
                }
            } else {
                drop();
            }
            break;
        case VLSyncActionTypeConflict:
            conflictLocked(action, node);
            break;
        default:
            drop();
            break;
        }
    }
    if (!permitKept) {
        taskSema.release();
    }
    VLSyncActionManager::saveStoreSoon();
    toggleProcessingStatus(false);
    processingSema.release();
}

void VLSyncManager::Private::uploadEnded(const VLObjectID& actionID, const VLObjectID& nodeID,
                                         const std::shared_ptr<VLTaskPermit>& permit, bool success) {
    returnPermit(permit);
    std::weak_ptr<Private> weak = weak_from_this();
    store->performBlock([weak, actionID, nodeID, permit, success] {
        auto d = weak.lock();
        if (!d) {
            return;
        }
        auto ctx = d->context();
        auto action = ctx ? ctx->existingObject<VLSyncAction>(actionID) : nullptr;
        std::shared_ptr<VLSyncNode> node = action ? action->node() : nullptr;
        qDebug().noquote() << QStringLiteral("upload ended (%1): %2 (node status %3)")
                                  .arg(success ? QStringLiteral("ok") : QStringLiteral("failed"),
                                       action ? action->path() : QStringLiteral("<action gone>"))
                                  .arg(node ? node->status() : -1);
        if (action) {
            {
                std::lock_guard lock(d->permitMutex);
                if (d->uploadPermits.value(action->path()) == permit) {
                    d->uploadPermits.remove(action->path());
                }
            }
            d->actions->removeWaitActionWithPath(action->path(), action->actionTime());
        }
        d->q->removeActionWithID(actionID);
        if (!action) {
            // The action went while the upload ran (nothing took the node over, or it would have a
            // new action): the node would stay marked as uploading with nothing left to move it,
            // its local change never sent. It goes back in the queue; content already on the
            // service makes the next upload cheap.
            auto orphan = ctx ? ctx->existingObject<VLSyncNode>(nodeID) : nullptr;
            if (orphan && !orphan->isDeleted() && orphan->status() == VLSyncNodeStatusUploading &&
                orphan->actions().empty()) {
                qDebug().noquote() << QStringLiteral("upload of %1 ended without its action; queued again")
                                          .arg(orphan->path());
                orphan->setStatus(VLSyncNodeStatusIdle);
                orphan->setLocalActionType(VLNodeActionTypeModified);
                d->actions->addUploadNodeIntoActionQueue(orphan);
                VLSyncActionManager::saveStoreSoon();
                d->onMain([weak] {
                    if (auto d = weak.lock()) {
                        d->q->shouldProcessActions();
                    }
                });
                return;
            }
        }
        if (success && node && !node->isDeleted() && node->status() == VLSyncNodeStatusUploading &&
            !d->sentContentIsGoneLocked(node)) {
            d->actions->addCommitNodeIntoActionQueue(node);
            VLSyncActionManager::saveStoreSoon();
            d->onMain([weak] {
                if (auto d = weak.lock()) {
                    d->q->shouldProcessActions();
                }
            });
        } else {
            if (node && !node->isDeleted() && node->status() == VLSyncNodeStatusUploading &&
                node->actions().empty()) {
                // Nothing took the node over and nothing will retry it (the file went, moved or
                // changed while it was sent, or the upload gave up): it is looked at again, so a
                // deletion, a move or a new version follows instead of a node uploading for ever.
                node->setStatus(VLSyncNodeStatusIdle);
                node->setLocalActionType(VLNodeActionTypeModified);
                const QString full = d->fullPathOf(node->path());
                d->onMain([weak, full] {
                    if (auto d = weak.lock()) {
                        d->q->shouldProcessUrl(full);
                    }
                });
            }
            VLSyncActionManager::saveStoreSoon();
        }
    });
}

bool VLSyncManager::Private::sentContentIsGoneLocked(const std::shared_ptr<VLSyncNode>& node) {
    if (node->localIsDir()) {
        return false;
    }
    // The content went up from the file as it was indexed (or the service already held it, and
    // nothing was read): committed only while that is still the file at the node's path.
    const VLFileIdentity now = VLFileIdentity::read(QFile::encodeName(fullPathOf(node->path())));
    return !now.exists || now.isDir || !node->isLocalFileUnchanged(now);
}

// ---- conflicts

bool VLSyncManager::Private::makeConflictCopyLocked(const std::shared_ptr<VLSyncNode>& node,
                                                    QString* copyPath) {
    const QString root = vorlenPath();
    VLError error;
    const QString from = VLServerPath::resolveForWrite(root, node->path(), &error);
    if (from.isEmpty()) {
        return false;
    }
    const QByteArray encodedFrom = QFile::encodeName(from);
    const VLPathInfo info = VLPathInfo::read(encodedFrom);
    if (!info.exists) {
        return true; // nothing local to keep: the server version simply comes down
    }
    node->setIsConflicting(true);
    const QDateTime now = QDateTime::currentDateTime();
    for (int counter = 0; counter < 100; ++counter) {
        const QString target = root + VLSyncManager::conflictCopyPath(node->path(), now, counter, info.isDir);
        const int rc = renameNoReplace(encodedFrom, QFile::encodeName(target));
        if (rc == 0) {
            if (copyPath) {
                *copyPath = target;
            }
            return true;
        }
        if (rc != EEXIST) {
            break;
        }
    }
    node->setIsConflicting(false);
    return false;
}

void VLSyncManager::Private::conflictLocked(const std::shared_ptr<VLSyncAction>& action,
                                            const std::shared_ptr<VLSyncNode>& node) {
    const VLObjectID id = action->objectID();
    node->setStatus(VLSyncNodeStatusConflict);
    const bool isFile = !node->localIsDir() && !node->serverIsDir();
    const bool kindConflict = node->localIsDir() != node->serverIsDir();
    if (!isFile && !kindConflict) {
        q->removeActionWithID(id);
        return;
    }
    if (kindConflict) {
        settleKindConflictLocked(action, node);
        return;
    }
    if (makeConflictCopyLocked(node)) {
        actions->addDownloadNodeIntoActionQueue(node);
        q->removeActionWithID(id);
        return;
    }
    // The local edit could not be set aside: the server version waits rather than overwrite it.
    q->removeActionWithID(id);
    node->setStatus(VLSyncNodeStatusIdle);
    scheduleConflictRetry(node->objectID());
}

void VLSyncManager::Private::scheduleConflictRetry(const VLObjectID& nodeID) {
    std::weak_ptr<Private> weak = weak_from_this();
    onMain([weak, nodeID] {
        auto d = weak.lock();
        if (!d || d->stopping) {
            return;
        }
        VLDispatchQueue::main().after(d->cfg.conflictRetryMs, [weak, nodeID] {
            auto d = weak.lock();
            if (!d || d->stopping) {
                return;
            }
            d->store->performBlock([weak, nodeID] {
                auto d = weak.lock();
                auto ctx = d ? d->context() : nullptr;
                auto node = ctx ? ctx->existingObject<VLSyncNode>(nodeID) : nullptr;
                if (!node || node->status() != VLSyncNodeStatusIdle || !node->actions().empty()) {
                    return;
                }
                d->actions->addConflictNodeIntoActionQueue(node);
                VLSyncActionManager::saveStoreSoon();
                d->q->shouldProcessActions();
            });
        });
    });
}

// The server holds the path as the other kind: its item keeps the path. The local item moves to a
// conflict copy name beside it and is sent from there as a new item, with everything inside it; the
// nodes of what was inside it here are forgotten (the server never had them, a file being there).
void VLSyncManager::Private::settleKindConflictLocked(const std::shared_ptr<VLSyncAction>& action,
                                                      const std::shared_ptr<VLSyncNode>& node) {
    const VLObjectID id = action->objectID();
    QString copy;
    if (!makeConflictCopyLocked(node, &copy)) {
        // Retried like any conflict whose local side could not be set aside.
        q->removeActionWithID(id);
        node->setStatus(VLSyncNodeStatusIdle);
        scheduleConflictRetry(node->objectID());
        return;
    }
    qDebug().noquote() << QStringLiteral("kind conflict: %1 kept as %2").arg(node->path(), copy);
    q->removeActionWithID(id);
    if (node->localIsDir()) {
        auto ctx = context();
        for (const auto& child : store->fetchChildrenNodesWithPath(node->path())) {
            q->dealWithDeleteNode(child);
            actions->cancleOtherAction(child);
            if (ctx) {
                ctx->deleteObject(child);
            }
        }
    }
    node->setLocalGcid(QString());
    node->setLocalIsDir(node->serverIsDir());
    node->setLocalFileSize(0);
    node->setLocalTimestamp(0);
    node->setLocalActionType(VLNodeActionTypeNone);
    node->setStatus(VLSyncNodeStatusIdle);
    actions->addDownloadNodeIntoActionQueue(node);
    if (node->serverIsDir()) {
        // What the server holds inside the folder comes back with it, also a file whose download
        // already ran while a file stood where the folder goes (and so could not finish).
        for (const auto& child : store->fetchChildrenNodesWithPath(node->path())) {
            const bool missing = !child->serverGcid().isEmpty() && !child->serverIsDir() &&
                                 child->localGcid() != child->serverGcid() &&
                                 child->localActionType() == VLNodeActionTypeNone;
            if ((child->check() == VLNodeCheckResultDownload || missing) && child->actions().empty()) {
                if (child->status() == VLSyncNodeStatusDownloading) {
                    cancelDownloadWithFileId(VLDownloadIdOfNode(*child), child->path());
                }
                child->setStatus(VLSyncNodeStatusIdle);
                child->setServerActionType(VLNodeActionTypeModified);
                actions->addDownloadNodeIntoActionQueue(child);
            }
        }
    }
    if (!copy.isEmpty()) {
        q->shouldProcessUrl(copy);
    }
}

bool VLSyncManager::Private::clearPathOfOtherKindLocked(const std::shared_ptr<VLSyncNode>& node) {
    VLError error;
    const QString full = VLServerPath::resolveForWrite(vorlenPath(), node->path(), &error);
    if (full.isEmpty()) {
        return true; // the download refuses the path itself
    }
    const VLPathInfo info = VLPathInfo::read(QFile::encodeName(full));
    if (!info.exists || info.missing || info.isLink || info.isDir == node->serverIsDir()) {
        return true;
    }
    qDebug().noquote() << QStringLiteral("kind changed on the server: %1").arg(node->path());
    // The removal's own event must not read as a deletion here; the download clears the mark.
    node->setIsConflicting(true);
    bool cleared = false;
    if (info.isDir) {
        QStringList kept;
        cleared = node->mayRemoveLocalItem(VLFileIdentity::read(QFile::encodeName(full))) &&
                  q->removeSyncedFolder(full, node->path(), kept);
    } else {
        cleared = node->localActionType() == VLNodeActionTypeNone && q->removeSyncedFile(full, node);
    }
    if (cleared) {
        node->setLocalGcid(QString());
        node->setLocalIsDir(node->serverIsDir());
    } else {
        node->setIsConflicting(false);
    }
    return cleared;
}

// ---- local deletion and cancelling (store queue)

bool VLSyncManager::deleteLocalFile(const std::shared_ptr<VLSyncNode>& node) {
    if (!node || node->path().isEmpty()) {
        return false;
    }
    VLError error;
    const QString full = VLServerPath::resolveForWrite(d->vorlenPath(), node->path(), &error);
    if (full.isEmpty()) {
        return false;
    }
    const QByteArray encoded = QFile::encodeName(full);
    const VLPathInfo info = VLPathInfo::read(encoded);
    if (!info.exists) {
        return false;
    }
    if (info.isDir && !info.isLink) {
        // The server deleted the folder with everything in it; the deletions of the items inside
        // may still be queued or running beside this one. What is in sync goes now, deepest first;
        // what holds an edit the server never saw (or was never indexed) stays and is looked at
        // again, so it is uploaded as new and nothing a user wrote is lost.
        QStringList kept;
        const bool gone = removeSyncedFolder(full, node->path(), kept);
        for (const QString& path : kept) {
            shouldProcessUrl(path);
        }
        if (!gone) {
            // The folder stays for what it holds, and its record goes with the server's: looked at
            // again, it is sent as new, so the server holds it and this side knows that it does.
            shouldProcessUrl(full);
        }
        return gone;
    }
    if (removeSyncedFile(full, node)) {
        return true;
    }
    if (VLPathInfo::read(encoded).exists) {
        shouldProcessUrl(full); // kept: indexed again and uploaded as new
    }
    return false;
}

bool VLSyncManager::removeSyncedFile(const QString& full, const std::shared_ptr<VLSyncNode>& node) {
    // A file that changed since it was last indexed, or whose indexed edit is not on the server,
    // stays, and is looked at again so it goes up as a new file.
    if (!d->removeLocalFileLocked(full, node, true)) {
        return false;
    }
    d->store->deleteExcludeSyncPathWithPath(node->path());
    return true;
}

bool VLSyncManager::Private::removeLocalFileLocked(const QString& full,
                                                   const std::shared_ptr<VLSyncNode>& node, bool withCache) {
    const QByteArray encoded = QFile::encodeName(full);
    const VLFileIdentity now = VLFileIdentity::read(encoded);
    if (!node || !now.exists || now.isDir || !node->mayRemoveLocalItem(now)) {
        return false;
    }
    const VLFileRecord record = node->localFileRecord();
    if (withCache && cfg.cacheManager) {
        switch (cfg.cacheManager->deleteFileAtURL(full, node->localGcid(), record)) {
        case VLCacheTake::Taken:
            return true;
        case VLCacheTake::Changed:
            return false;
        case VLCacheTake::Unavailable:
            break;
        }
    }
    // No cache can hold it: moved aside first and checked there, so a write made just before is
    // never unlinked.
    const QByteArray aside = encoded.left(encoded.lastIndexOf('/') + 1) + kRemovingName;
    if (VLTakeFileIfUnchanged(encoded, aside, record) != VLFileTake::Taken) {
        return false;
    }
    return ::unlink(aside.constData()) == 0 || errno == ENOENT;
}

bool VLSyncManager::removeSyncedFolder(const QString& full, const QString& nodePath, QStringList& kept) {
    const QDir dir(full);
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        const QString childFull = entry.filePath();
        const QString childPath = nodePath + QLatin1Char('/') + entry.fileName();
        if (entry.isDir() && !entry.isSymLink()) {
            // A folder made here (or one whose creation is still to be sent) is local work like an
            // unsent file: it stays with what is in it and goes up as new.
            const auto child = d->store->fetchNodeWithPath(childPath);
            if (!child || !child->mayRemoveLocalItem(VLFileIdentity::read(QFile::encodeName(childFull)))) {
                kept.append(childFull);
                continue;
            }
            if (!removeSyncedFolder(childFull, childPath, kept)) {
                continue;
            }
        } else if (!removeSyncedFile(childFull, d->store->fetchNodeWithPath(childPath))) {
            if (VLPathInfo::read(QFile::encodeName(childFull)).exists) {
                kept.append(childFull);
            }
        }
    }
    const QByteArray encoded = QFile::encodeName(full);
    if (::rmdir(encoded.constData()) == 0 || errno == ENOENT) {
        return true;
    }
    return false;
}

void VLSyncManager::dealWithDeleteNode(const std::shared_ptr<VLSyncNode>& node) {
    if (!node || node->isConflicting()) {
        return;
    }
    d->actions->cancleOtherAction(node);
    node->setScanVersion(d->fileScanVersion);
    node->setServerActionType(VLNodeActionTypeNone);
    switch (node->status()) {
    case VLSyncNodeStatusIdle:
        break;
    case VLSyncNodeStatusIndexing:
        cancelIndexWithPath(d->fullPathOf(node->path()));
        node->setStatus(VLSyncNodeStatusIdle);
        break;
    case VLSyncNodeStatusUploading:
        d->cancelUploadWithFilePath(node->path());
        if (d->cfg.commitManager) {
            d->cfg.commitManager->cancelCommitWithFilePath(node->path());
        }
        node->setStatus(VLSyncNodeStatusIdle);
        break;
    case VLSyncNodeStatusDownloading:
        d->cancelDownloadWithFileId(VLDownloadIdOfNode(*node), node->path());
        node->setStatus(VLSyncNodeStatusIdle);
        break;
    case VLSyncNodeStatusDeleting:
        if (d->cfg.commitManager) {
            d->cfg.commitManager->cancelCommitWithFilePath(node->path());
        }
        break;
    default:
        node->setStatus(VLSyncNodeStatusIdle);
        break;
    }
    node->setLocalActionType(VLNodeActionTypeDeleted);
    if (!node->localGcid().isEmpty() || !node->serverGcid().isEmpty()) {
        node->setDeleteGcid(!node->serverGcid().isEmpty() ? node->serverGcid() : node->localGcid());
    }
    node->setLocalActionType(VLNodeActionTypeNone);
    node->setLocalGcid(QString());
    node->setServerActionType(VLNodeActionTypeNone);
    node->setServerSelvoID(QByteArray());
    node->setServerGcid(QString());
}

void VLSyncManager::cancelNodeTask(const std::shared_ptr<VLSyncNode>& node) {
    if (!node) {
        return;
    }
    node->setScanVersion(d->fileScanVersion);
    auto clearTypes = [&] {
        node->setLocalActionType(VLNodeActionTypeNone);
        node->setServerActionType(VLNodeActionTypeNone);
    };
    switch (node->status()) {
    case VLSyncNodeStatusIdle:
        clearTypes();
        break;
    case VLSyncNodeStatusIndexing:
        cancelIndexWithPath(d->fullPathOf(node->path()));
        d->actions->cancleOtherAction(node);
        node->setStatus(VLSyncNodeStatusIdle);
        clearTypes();
        break;
    case VLSyncNodeStatusUploading:
    case VLSyncNodeStatusDownloading:
        d->actions->cancleOtherAction(node);
        node->setStatus(VLSyncNodeStatusIdle);
        clearTypes();
        break;
    case VLSyncNodeStatusDeleting:
        d->actions->cancleOtherAction(node);
        node->setStatus(VLSyncNodeStatusDeleting);
        node->setLocalGcid(QString());
        node->setServerGcid(QString());
        node->setLocalSelvoID(QByteArray());
        node->setServerSelvoID(QByteArray());
        node->setLocalFileSize(0);
        node->setServerFileSize(0);
        node->setLocalTimestamp(0);
        node->setServerTimestamp(0);
        break;
    case VLSyncNodeStatusConflict:
        break;
    default:
        node->setStatus(VLSyncNodeStatusIdle);
        clearTypes();
        break;
    }
}

void VLSyncManager::removeActionWithID(const VLObjectID& actionID) {
    auto ctx = d->context();
    auto action = ctx ? ctx->existingObject<VLSyncAction>(actionID) : nullptr;
    if (!action) {
        return;
    }
    const VLObjectID nodeID = action->nodeID();
    ctx->deleteObject(action);
    d->actions->deleteNodeCountFromDictionary(nodeID);
    // A deleted action is no work any more, wherever it was listed.
    d->actions->removeActionFromQueueWithActionID(actionID, true);
}

void VLSyncManager::Private::cancelUploadWithFilePath(const QString& nodePath) {
    if (!cfg.uploadManager) {
        return;
    }
    std::weak_ptr<Private> weak = weak_from_this();
    cfg.uploadManager->cancelUploadFileWithPath(
        fullPathOf(nodePath), [weak, nodePath](bool cancelledRunning) {
            if (auto d = weak.lock()) {
                d->cancelFinished(d->uploadPermits, nodePath, VLSyncActionTypeUpload, cancelledRunning);
            }
        });
}

void VLSyncManager::Private::cancelFinished(QHash<QString, std::shared_ptr<VLTaskPermit>>& permits,
                                            const QString& nodePath, VLSyncActionType type,
                                            bool cancelledRunning) {
    if (cancelledRunning) {
        std::shared_ptr<VLTaskPermit> permit;
        {
            std::lock_guard lock(permitMutex);
            permit = permits.take(nodePath);
        }
        // The permit goes back once, whether the cancel or the transfer's own end gets there first.
        if (permit) {
            returnPermit(permit);
        }
    }
    std::weak_ptr<Private> weak = weak_from_this();
    store->performBlock([weak, nodePath, type] {
        if (auto d = weak.lock()) {
            d->actions->removeWaitActionWithPath(nodePath, type);
        }
    });
}

void VLSyncManager::Private::cancelDownloadWithFileId(const QString& fileId, const QString& nodePath) {
    if (!cfg.downloadManager) {
        return;
    }
    std::weak_ptr<Private> weak = weak_from_this();
    cfg.downloadManager->cancelDownloadsWithSelvoId(fileId, [weak, nodePath](bool cancelledRunning) {
        if (auto d = weak.lock()) {
            d->cancelFinished(d->downloadPermits, nodePath, VLSyncActionTypeDownload, cancelledRunning);
        }
    });
}

void VLSyncManager::Private::cancelCommitWithPath(const QString& nodePath, quint64 actionTime) {
    if (cfg.commitManager) {
        cfg.commitManager->cancelCommitWithFilePath(nodePath, actionTime);
    }
}
