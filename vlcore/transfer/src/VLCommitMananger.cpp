#include "transfer/VLCommitMananger.h"

#include "account/VLClientErrors.h"
#include "account/VLMetadataService.h"
#include "actions/VLSyncActionManager.h"
#include "index/VLDigest.h"
#include "protocol/VLSyncMessages.h"
#include "store/VLPersistentManager.h"
#include "store/VLSyncAction.h"
#include "store/VLSyncNode.h"
#include "store/VLSyncTree.h"

#include <QDateTime>
#include <QFile>
#include <algorithm>
#include <sys/stat.h>

namespace {

constexpr quint32 kStatusCommitted = 0;
constexpr quint32 kStatusAlreadyCommitted = 10724;
constexpr quint32 kStatusContentRefused = 10601;
constexpr quint32 kStatusContentRefused2 = 10905;
constexpr quint32 kStatusStale = 10602;
constexpr quint32 kStatusParentIsFile = 10741;
constexpr quint64 kStatusNeedUpdate = 10501;

bool isFolderDeletion(const VLFile& file) {
    return file.actionType != 1 && !(file.actionType == 2 && !file.isDirectory);
}

int depthOf(const VLFile& file) {
    return static_cast<int>(file.serverPath.split(QLatin1Char('/')).size());
}

QString joinPath(const QString& root, const QString& nodePath) {
    return root + nodePath;
}

bool existsHere(const QString& fullPath) {
    struct stat st {};
    return ::lstat(QFile::encodeName(fullPath).constData(), &st) == 0;
}

} // namespace

VLCommitMananger::VLCommitMananger(std::shared_ptr<VLMetadataService> service,
                                   VLTransferEnvironment environment)
    : m_service(std::move(service)), m_env(std::move(environment)),
      m_queue(std::make_unique<VLDispatchQueue>(QStringLiteral("com.tavrin.files.processing"))) {}

// The feed is fetched from the main queue; a manager destroyed meanwhile (its session ended) asks
// nothing of whoever set the request up.
void VLCommitMananger::fetchUpdateSoon() {
    VLDispatchQueue::main().async([alive = std::weak_ptr<bool>(m_alive), fetch = m_env.fetchUpdate] {
        if (auto live = alive.lock(); live && *live) {
            fetch();
        }
    });
}

VLCommitMananger::~VLCommitMananger() {
    *m_alive = false;
    m_queue->sync([this] { m_retry.cancel(); });
    m_queue.reset();
}

// ---- building entries ------------------------------------------------------------------------------

void VLCommitMananger::commitUploadFileWithAction(const std::shared_ptr<VLSyncAction>& action) {
    if (!action) {
        return;
    }
    auto file = std::make_shared<VLFile>(joinPath(m_env.resolvedVorlenPath(), action->path()));
    file->serverPath = action->path();
    file->actionType = 1;
    file->gcid = action->gcid();
    file->oldGcid = action->oldGcid();
    file->md5 = action->md5();
    file->size = action->fileSize();
    file->modifiedTime = action->modifyTime();
    file->isDirectory = action->isDirectory();
    file->actionTime = action->actionTime();
    file->selvoId = QString::fromUtf8(action->selvoId());
    // Until its outcome is applied, the feed may bring this version back: it is this client's own.
    if (VLSyncActionManager* actions = m_env.resolvedActionManager()) {
        actions->noteCommittedVersion(file->serverPath, file->gcid, file->isDirectory);
    }
    enqueue({file});
}

std::shared_ptr<VLFile> VLCommitMananger::transformDeleteNodeToFile(const std::shared_ptr<VLSyncNode>& node,
                                                                    const QString& vorlenPath) {
    if (!node) {
        return nullptr;
    }
    const bool isDirectory = node->localIsDir() || node->serverIsDir();
    QString oldGcid = node->deleteGcid();
    if (oldGcid.isEmpty()) {
        oldGcid = node->localGcid();
    }
    if (oldGcid.isEmpty()) {
        oldGcid = node->serverGcid();
    }
    if (oldGcid.isEmpty()) {
        if (!isDirectory) {
            return nullptr; // a file the server never had content for: nothing to delete there
        }
        oldGcid = QString::fromLatin1(VLDigest::kEmptyGcid);
    }
    auto file = std::make_shared<VLFile>(joinPath(vorlenPath, node->path()));
    file->serverPath = node->path();
    file->actionType = 2;
    file->gcid = QString();
    file->oldGcid = oldGcid;
    file->size = VLFile::kDeletedSize;
    file->modifiedTime =
        static_cast<quint64>(node->localTimestamp() != 0 ? node->localTimestamp() : node->serverTimestamp());
    file->isDirectory = isDirectory;
    file->actionTime = kNoActionTime;
    return file;
}

void VLCommitMananger::commitDeleteServerFileWithAction(const std::shared_ptr<VLSyncAction>& action) {
    if (!action) {
        return;
    }
    const QString vorlenPath = m_env.resolvedVorlenPath();
    if (!action->isDirectory()) {
        auto file = std::make_shared<VLFile>(joinPath(vorlenPath, action->path()));
        file->serverPath = action->path();
        file->actionType = 2;
        file->gcid = QString();
        file->oldGcid = action->gcid();
        file->size = VLFile::kDeletedSize;
        file->modifiedTime = action->modifyTime();
        file->isDirectory = false;
        file->actionTime = action->actionTime();
        enqueue({file});
        return;
    }
    auto folder = transformDeleteNodeToFile(action->node(), vorlenPath);
    if (!folder) {
        return;
    }
    folder->actionTime = action->actionTime();
    QList<std::shared_ptr<VLFile>> files;
    QList<std::shared_ptr<VLFile>> folders{folder};
    if (VLPersistentManager* store = m_env.resolvedStore()) {
        for (const auto& child : store->fetchChildrenNodesWithPath(action->path())) {
            // A version written elsewhere that has not come down yet (or is coming down) stays, and
            // so does one that came down into the folder after it was deleted here: it is here, so
            // no one deleted it.
            if (child->serverActionType() == VLNodeActionTypeModified ||
                child->status() == VLSyncNodeStatusDownloading ||
                existsHere(joinPath(vorlenPath, child->path()))) {
                continue;
            }
            child->setStatus(VLSyncNodeStatusDeleting);
            if (auto entry = transformDeleteNodeToFile(child, vorlenPath)) {
                (entry->isDirectory ? folders : files).append(entry);
            }
        }
    }
    // Contents before their folder, inner folders before outer ones.
    std::stable_sort(folders.begin(), folders.end(),
                     [](const auto& a, const auto& b) { return depthOf(*a) > depthOf(*b); });
    enqueue(files + folders);
}

void VLCommitMananger::commitFile(const std::shared_ptr<VLFile>& file) {
    if (file) {
        enqueue({file});
    }
}

void VLCommitMananger::commitFiles(const QList<std::shared_ptr<VLFile>>& files) {
    QList<std::shared_ptr<VLFile>> entries;
    for (const auto& file : files) {
        if (file) {
            entries.append(file);
        }
    }
    if (!entries.isEmpty()) {
        enqueue(std::move(entries));
    }
}

void VLCommitMananger::enqueue(QList<std::shared_ptr<VLFile>> entries) {
    m_queue->async([this, entries = std::move(entries)] {
        const bool wasEmpty = m_commitFiles.isEmpty();
        m_commitFiles.append(entries);
        if (wasEmpty && !m_commitFiles.isEmpty()) {
            commitAllFiles();
        }
    });
}

// ---- sending ---------------------------------------------------------------------------------------

void VLCommitMananger::commitAllFiles() {
    if (m_isCommiting) {
        return;
    }
    m_isCommiting = true;
    QList<std::shared_ptr<VLFile>> batch;
    bool hasFileDeletion = false;
    for (qsizetype i = 0; i < m_commitFiles.size() && batch.size() < kMaxBatchSize; ++i) {
        const auto& entry = m_commitFiles.at(i);
        if (!isFolderDeletion(*entry)) {
            hasFileDeletion = hasFileDeletion || entry->actionType == 2;
            batch.append(entry);
            continue;
        }
        if (hasFileDeletion) {
            break;
        }
        // One run of folder deletions of equal depth ends the batch.
        batch.append(entry);
        const int depth = depthOf(*entry);
        for (qsizetype j = i + 1; j < m_commitFiles.size() && batch.size() < kMaxBatchSize; ++j) {
            const auto& next = m_commitFiles.at(j);
            if (!isFolderDeletion(*next) || depthOf(*next) != depth) {
                break;
            }
            batch.append(next);
        }
        break;
    }
    if (batch.isEmpty()) {
        m_isCommiting = false;
        return;
    }

    if (VLPersistentManager* store = m_env.resolvedStore()) {
        store->performBlockAndWait([&] {
            for (const auto& entry : batch) {
                auto tree = store->fetchTreeWithNsid(entry->nsid);
                if (!tree) {
                    continue;
                }
                if (entry->serverPath == tree->path()) {
                    // The root of a shared folder is an entry of the user's own space.
                    if (auto own = store->fetchTreeWithNsid(0)) {
                        entry->nsid = own->nsid();
                        entry->version = static_cast<quint32>(own->currentVersion());
                    }
                } else {
                    entry->version = static_cast<quint32>(tree->currentVersion());
                }
            }
        });
    }
    m_files = batch;

    std::weak_ptr<bool> alive = m_alive;
    auto service = m_service;
    VLDispatchQueue::main().async([this, alive, service, batch] {
        if (!service) {
            return;
        }
        service->commitFiles(
            batch, [this, alive, batch](std::shared_ptr<VLCommitResult> result, const VLError& error) {
                auto guard = alive.lock();
                if (!guard || !*guard) {
                    return;
                }
                m_queue->async([this, batch, result, error] { handleAnswer(batch, result, error); });
            });
    });
}

void VLCommitMananger::scheduleRetry() {
    if (m_retryScheduled) {
        return;
    }
    m_retryScheduled = true;
    ++m_transientFailures;
    m_retry = m_queue->after(m_env.retryDelayMs(m_transientFailures), [this] {
        m_retryScheduled = false;
        if (!m_isCommiting && !m_commitFiles.isEmpty()) {
            commitAllFiles();
        }
    });
}

// ---- outcomes --------------------------------------------------------------------------------------

void VLCommitMananger::handleAnswer(const QList<std::shared_ptr<VLFile>>& batch,
                                    const std::shared_ptr<VLCommitResult>& result, const VLError& error) {
    // The entries still in flight are m_files: cancelled ones were taken out of it, and only what
    // the service did with them is recorded (recordAcceptedCancelledEntry).
    m_isCommiting = false;
    m_needReCommitAfterError = false;
    if (!result) {
        if (error.domain() != QLatin1String(VLClientErrors::kDomain)) {
            // The service failed or did not answer. While it is unreachable the batch waits for the
            // network's return (resumeCommit); otherwise it goes again after a growing pause rather
            // than in a tight loop against a failing service.
            if (!m_env.resolvedIsReachable()) {
                m_needReCommitAfterNetworkReachable = true;
            } else if (!m_commitFiles.isEmpty()) {
                scheduleRetry();
            }
        } else {
            // A refusal of the client: the change feed (fetched here for 10501) or the network's
            // return usually resumes the queue, but neither may come, so it also goes again by
            // itself after a growing pause.
            m_needReCommitAfterError = true;
            if (error.code() == static_cast<qint64>(kStatusNeedUpdate) && m_env.fetchUpdate) {
                fetchUpdateSoon();
            }
            if (!m_commitFiles.isEmpty()) {
                scheduleRetry();
            }
        }
        return;
    }
    m_transientFailures = 0;

    VLPersistentManager* store = m_env.resolvedStore();
    bool needUpdate = false;
    if (store) {
        store->performBlockAndWait([&] {
            for (const auto& info : result->commitVersionInfos) {
                if (auto tree = store->fetchTreeWithNsid(info->nsid)) {
                    tree->setCurrentVersion(static_cast<qint32>(info->version));
                }
            }
            store->save();
        });
        for (const auto& info : result->commitActionInfos) {
            auto it = std::find_if(m_files.begin(), m_files.end(),
                                   [&](const auto& entry) { return entry->actionId == info->actionId; });
            if (it != m_files.end()) {
                applyOutcome(*it, info->status, &needUpdate);
                continue;
            }
            // An entry cancelled while its batch was on the wire: the service may still have
            // applied it, and what the server holds now must be known, or every later commit of
            // the path would name the old content and be refused for ever.
            auto sent = std::find_if(batch.begin(), batch.end(),
                                     [&](const auto& entry) { return entry->actionId == info->actionId; });
            if (sent != batch.end() &&
                (info->status == kStatusCommitted || info->status == kStatusAlreadyCommitted)) {
                recordAcceptedCancelledEntry(*sent);
            }
        }
    }

    // Answered, also where cancelled on the wire: the outcome recorded what the server holds.
    if (VLSyncActionManager* actions = m_env.resolvedActionManager()) {
        for (const auto& entry : batch) {
            if (entry->actionType == 1) {
                actions->forgetCommittedVersion(entry->serverPath, entry->gcid, entry->isDirectory);
            }
        }
    }
    const QList<std::shared_ptr<VLFile>> answered = m_files;
    removeWaitingActions(answered);
    for (const auto& entry : answered) {
        m_commitFiles.removeOne(entry);
    }
    m_files.clear();
    if (needUpdate && m_env.fetchUpdate) {
        fetchUpdateSoon();
    }
    if (!m_commitFiles.isEmpty()) {
        commitAllFiles();
    }
}

void VLCommitMananger::applyOutcome(const std::shared_ptr<VLFile>& entry, quint32 status, bool* needUpdate) {
    VLPersistentManager* store = m_env.resolvedStore();
    const qint16 uploading = VLSyncNodeStatusUploading;
    const qint16 deleting = VLSyncNodeStatusDeleting;
    // The processor refuses an action of a node that failed kVLProcessorRetryLimit times, so a node
    // refused that often waits for the next run (which clears the counts); kRetryLimit ends it for
    // good once the counts have piled up over several runs.
    switch (status) {
    case kStatusCommitted:
    case kStatusAlreadyCommitted:
        store->performBlockAndWait([&] {
            auto node = store->fetchNodeWithPath(entry->serverPath);
            if (!node) {
                return;
            }
            node->setRetryCount(0);
            if (entry->actionType == 1) {
                // The server now holds what the entry named, whatever the node holds now: an edit
                // indexed while the commit was on the wire is still to be sent, so the node is
                // done only while its content is the committed one.
                if (node->status() == uploading && holdsCommittedContent(*node, *entry)) {
                    node->setStatus(0);
                    node->setLocalActionType(0);
                    node->setServerActionType(0);
                }
                recordCommittedFacts(*node, *entry);
            } else if (node->status() == deleting) {
                node->setStatus(0);
                node->setLocalActionType(0);
                node->setServerActionType(0);
                const QString path = node->path();
                store->deleteObject(node);
                store->deleteExcludeSyncPathWithPath(path);
                // An item here again (one of the other kind replaced the deleted one) is new.
                if (existsHere(entry->localPath)) {
                    VLTransferNotifications::postShouldProcessUrl(entry->localPath);
                }
            }
            store->save();
        });
        break;
    case kStatusContentRefused:
    case kStatusContentRefused2:
        store->performBlockAndWait([&] {
            auto node = store->fetchNodeWithPath(entry->serverPath);
            if (node && node->status() == uploading) {
                node->setStatus(0);
                node->setLocalGcid(QString());
                node->setRetryCount(node->retryCount() + 1);
                if (node->retryCount() >= kRetryLimit) {
                    store->deleteObject(node);
                }
                store->save();
            }
        });
        VLTransferNotifications::postShouldProcessUrl(entry->localPath);
        break;
    case kStatusStale:
        // Someone else changed the path first. The edit is kept as a pending local change; the
        // change feed brings the other version and the engine makes the conflict copy.
        store->performBlockAndWait([&] {
            auto node = store->fetchNodeWithPath(entry->serverPath);
            if (node && node->status() == deleting && entry->actionType == 2 && entry->isDirectory) {
                // The folder holds items written elsewhere that this client never had: it stays
                // on the server, and comes back here with them from the change feed.
                node->setStatus(0);
                node->setLocalActionType(0);
                node->setServerActionType(0);
                node->setServerIsDir(true);
                node->setServerGcid(QString::fromLatin1(VLDigest::kEmptyGcid));
                store->save();
            } else if (node && node->status() == deleting && entry->actionType == 2) {
                // Another device wrote a version of the file after the one deleted here: it stays,
                // and comes down, brought by the feed now or already while the deletion was on
                // the wire.
                node->setStatus(0);
                node->setLocalActionType(0);
                VLSyncActionManager* actions = m_env.resolvedActionManager();
                if (node->serverActionType() == 1 && actions) {
                    actions->addDownloadNodeIntoActionQueue(node);
                } else if (actions && !node->serverGcid().isEmpty() && node->serverGcid() != entry->oldGcid &&
                           !existsHere(entry->localPath)) {
                    // The deletion named content the server never had (an edit not sent) or an older
                    // version (this device's own commit was accepted after the deletion was built);
                    // the server holds the version this device had: the deletion goes again naming
                    // it. Once it names that version, a refusal means another device wrote.
                    node->setDeleteGcid(node->serverGcid());
                    node->setLocalActionType(2);
                    actions->addDeleteServerNodeIntoActionQueue(node);
                }
                store->save();
            } else if (node && node->status() == uploading && entry->actionType == 1 &&
                       !node->serverGcid().isEmpty() && node->serverIsDir() != entry->isDirectory) {
                // The server holds the other kind at the path, as this client knows: a kind
                // conflict, which the engine settles (the item here goes to a conflict copy).
                node->setStatus(0);
                node->setLocalActionType(1);
                node->setServerActionType(1);
                store->save();
            } else if (node && node->status() == uploading) {
                node->setStatus(0);
                node->setRetryCount(node->retryCount() + 1);
                if (node->retryCount() < kRetryLimit) {
                    node->setLocalActionType(entry->actionType == 1 ? 1 : 2);
                } else {
                    node->setLocalActionType(0);
                    node->setServerActionType(0);
                }
                store->save();
            }
        });
        *needUpdate = true;
        // An item not here is left to the feed: looked at now, it would be deleted again.
        if (entry->actionType != 2 || existsHere(entry->localPath)) {
            VLTransferNotifications::postShouldProcessUrl(entry->localPath);
        }
        break;
    case kStatusParentIsFile:
        store->performBlockAndWait([&] {
            auto node = store->fetchNodeWithPath(entry->serverPath);
            if (node && node->status() == deleting) {
                node->setStatus(0);
                node->setLocalActionType(2);
                node->setServerActionType(0);
                node->setRetryCount(node->retryCount() + 1);
                if (node->retryCount() >= kRetryLimit) {
                    store->deleteObject(node);
                }
                store->save();
            }
            // Otherwise the entry is dropped: it leaves the queue with the rest of the batch.
        });
        VLTransferNotifications::postShouldProcessActions();
        break;
    case 10801:
    case 14201:
    case 14301:
    case 14303:
        break;
    default:
        store->performBlockAndWait([&] {
            auto node = store->fetchNodeWithPath(entry->serverPath);
            if (node && node->status() == uploading) {
                node->setError(true);
                node->setErrorMessage(QStringLiteral("Commit 未知错误"));
                store->save();
                VLTransferNotifications::postShouldIndexUrl(entry->localPath);
            }
        });
        break;
    }
}

bool VLCommitMananger::holdsCommittedContent(const VLSyncNode& node, const VLFile& entry) {
    return node.localIsDir() == entry.isDirectory && node.localGcid() == entry.gcid;
}

void VLCommitMananger::recordCommittedFacts(VLSyncNode& node, const VLFile& entry) {
    node.setServerSelvoID(entry.selvoId.toUtf8());
    node.setServerFileSize(entry.isDirectory ? 0 : static_cast<qint64>(entry.size));
    node.setServerGcid(entry.gcid);
    node.setServerIsDir(entry.isDirectory);
    node.setServerTimestamp(static_cast<qint64>(entry.modifiedTime));
    node.setSyncingTimestamp(QDateTime::currentSecsSinceEpoch());
}

void VLCommitMananger::recordAcceptedCancelledEntry(const std::shared_ptr<VLFile>& entry) {
    VLPersistentManager* store = m_env.resolvedStore();
    store->performBlockAndWait([&] {
        auto node = store->fetchNodeWithPath(entry->serverPath);
        if (!node) {
            return;
        }
        if (entry->actionType == 1) {
            recordCommittedFacts(*node, *entry);
        } else if (node->status() != VLSyncNodeStatusDeleting) {
            // The item is gone on the server: what is here now is new to it.
            node->setServerGcid(QString());
            node->setServerSelvoID(QByteArray());
            node->setServerFileSize(0);
            node->setServerTimestamp(0);
            node->setServerIsDir(false);
        }
        store->save();
    });
}

void VLCommitMananger::removeWaitingActions(const QList<std::shared_ptr<VLFile>>& entries) {
    VLPersistentManager* store = m_env.resolvedStore();
    VLSyncActionManager* actions = m_env.resolvedActionManager();
    if (!store || !actions) {
        return;
    }
    QList<std::shared_ptr<VLFile>> withAction;
    for (const auto& entry : entries) {
        if (entry->actionTime != kNoActionTime) {
            withAction.append(entry);
        }
    }
    if (withAction.isEmpty()) {
        return;
    }
    store->performBlockAndWait([&] {
        for (const auto& entry : withAction) {
            actions->removeWaitActionWithPath(entry->serverPath, entry->actionTime);
        }
    });
}

// ---- cancelling and resuming -----------------------------------------------------------------------

void VLCommitMananger::cancel(const QString& path, bool matchTime, quint64 actionTime) {
    m_queue->async([this, path, matchTime, actionTime] {
        auto matches = [&](const std::shared_ptr<VLFile>& entry) {
            return entry->serverPath == path && (!matchTime || entry->actionTime == actionTime);
        };
        QList<std::shared_ptr<VLFile>> removed;
        // The first waiting entry, and every entry of the batch in flight (whose outcomes are then
        // ignored: they find no entry).
        for (qsizetype i = 0; i < m_commitFiles.size(); ++i) {
            if (matches(m_commitFiles.at(i)) && !m_files.contains(m_commitFiles.at(i))) {
                removed.append(m_commitFiles.takeAt(i));
                // Never sent, no echo of it can come. One sent in a batch whose reply was lost (it
                // has its message id) may have been applied: its echo must still be known as such.
                const auto& entry = removed.last();
                if (entry->actionType == 1 && entry->actionId.isEmpty()) {
                    if (VLSyncActionManager* actions = m_env.resolvedActionManager()) {
                        actions->forgetCommittedVersion(entry->serverPath, entry->gcid, entry->isDirectory);
                    }
                }
                break;
            }
        }
        for (qsizetype i = m_files.size() - 1; i >= 0; --i) {
            if (matches(m_files.at(i))) {
                auto entry = m_files.takeAt(i);
                m_commitFiles.removeOne(entry);
                removed.append(entry);
            }
        }
        removeWaitingActions(removed);
    });
}

void VLCommitMananger::cancelCommitWithFilePath(const QString& path) {
    cancel(path, false, 0);
}

void VLCommitMananger::cancelCommitWithFilePath(const QString& path, quint64 actionTime) {
    cancel(path, true, actionTime);
}

void VLCommitMananger::resumeCommit() {
    m_queue->async([this] {
        // Both waits end here, and so does a queue left behind by another refusal of the client;
        // such a queue need not sit out its pause (a transient failure's pause still holds).
        m_needReCommitAfterNetworkReachable = false;
        if (m_needReCommitAfterError && m_retryScheduled) {
            m_retry.cancel();
            m_retryScheduled = false;
        }
        m_needReCommitAfterError = false;
        if (!m_isCommiting && !m_retryScheduled && !m_commitFiles.isEmpty()) {
            commitAllFiles();
        }
    });
}

// ---- diagnosis -------------------------------------------------------------------------------------

QList<std::shared_ptr<VLFile>> VLCommitMananger::queuedFiles() {
    QList<std::shared_ptr<VLFile>> files;
    m_queue->sync([&] { files = m_commitFiles; });
    return files;
}

bool VLCommitMananger::isCommiting() {
    bool value = false;
    m_queue->sync([&] { value = m_isCommiting; });
    return value;
}

void VLCommitMananger::drain() {
    m_queue->sync([] {});
}
