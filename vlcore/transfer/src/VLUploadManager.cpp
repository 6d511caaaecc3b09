/*
 * Uploads the file of a sync action through the HTTP client and stores the returned file id on the
 * action's node. On a failure that may be retried, the node goes back to idle with its local
 * change pending, and after a pause that grows with that path's failure count it is queued again.
 * Callbacks hold only a weak reference to m_alive, which expires when the manager is destroyed, so
 * late replies just call completion(false).
 */
#include "transfer/VLUploadManager.h"

#include "actions/VLSyncActionManager.h"
#include "index/VLFile.h"
#include "platform/VLDispatch.h"
#include "selvo/HttpSelvoClient.h"
#include "store/VLPersistentManager.h"
#include "store/VLSyncAction.h"
#include "store/VLSyncNode.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <unistd.h>

namespace {

// An empty path counts as unreadable; access tests read permission with the process's real ids.
bool isReadable(const QString& path) {
    return !path.isEmpty() && ::access(QFile::encodeName(path).constData(), R_OK) == 0;
}

} // namespace

VLUploadManager::VLUploadManager(HttpSelvoClient* client, VLTransferEnvironment environment)
    : m_client(client), m_env(std::move(environment)) {}

VLUploadManager::~VLUploadManager() {
    *m_alive = false;
}

// Called from client callbacks, hence the mutex; returns the count after the increment, so the
// first failure gives 1.
int VLUploadManager::recordFailure(const QString& nodePath) {
    std::lock_guard lock(m_mutex);
    return ++m_failures[nodePath];
}

// A success clears the path's count, so its next failure starts again at the first pause.
void VLUploadManager::recordSuccess(const QString& nodePath) {
    std::lock_guard lock(m_mutex);
    m_failures.remove(nodePath);
}

void VLUploadManager::uploadFileWithActionID(const VLObjectID& actionID,
                                             std::function<void(bool)> completion) {
    VLPersistentManager* store = m_env.resolvedStore();
    // A missing store or action ends with false.
    auto action = store ? store->existingObject<VLSyncAction>(actionID) : nullptr;
    if (!action) {
        completion(false);
        return;
    }
    if (action->isDirectory()) {
        completion(true); // a folder has no content to put on the service
        return;
    }
    const QString nodePath = action->path();
    const QString path = m_env.resolvedVorlenPath() + nodePath;
    std::weak_ptr<bool> alive = m_alive;
    auto failed = [this, alive, store, actionID, completion](const VLError& error) {
        if (!alive.lock()) {
            completion(false);
            return;
        }
        // Only a cancellation in the client's own error domain counts; the handler then does not
        // queue the node again.
        const bool cancelled =
            error.domain() == QLatin1String(kSelvoErrorDomain) && error.code() == SelvoErrorCancelled;
        qDebug().noquote() << QStringLiteral("upload failed: %1 %2 %3")
                                  .arg(error.domain())
                                  .arg(error.code())
                                  .arg(error.localizedDescription());
        // Node changes happen only inside the store's block, on its queue.
        store->performBlock([this, alive, actionID, cancelled, completion] {
            if (!alive.lock()) {
                completion(false); // the manager went while this waited for the store
                return;
            }
            handleUploadFailedWithActionID(actionID, cancelled, completion);
        });
    };
    m_client->uploadFileWithPath(
        path, QFileInfo(path).fileName(), action->gcid(), action->md5(),
        [this, alive, store, actionID, nodePath, completion](const SelvoTransaction& transaction) {
            if (!alive.lock()) {
                completion(false);
                return;
            }
            recordSuccess(nodePath);
            const QByteArray selvoId = transaction.selvoId.toUtf8();
            // The action is looked up again inside the block because it may be gone by then.
            store->performBlock([store, actionID, selvoId, completion] {
                if (auto action = store->existingObject<VLSyncAction>(actionID)) {
                    if (auto node = action->node()) {
                        node->setServerSelvoID(selvoId);
                    }
                }
                completion(true);
            });
        },
        failed);
}

// Runs inside a store block.
void VLUploadManager::handleUploadFailedWithActionID(const VLObjectID& actionID, bool cancelled,
                                                     std::function<void(bool)> completion) {
    VLPersistentManager* store = m_env.resolvedStore();
    auto action = store ? store->existingObject<VLSyncAction>(actionID) : nullptr;
    if (!action) {
        completion(false);
        return;
    }
    const QString nodePath = action->path();
    const QString path = m_env.resolvedVorlenPath() + nodePath;
    auto node = action->node();
    // There is no retry when the upload was cancelled, the file can no longer be read, or the node
    // was taken over by other work.
    if (cancelled || !isReadable(path) || !node || node->status() != VLSyncNodeStatusUploading) {
        qDebug().noquote() << QStringLiteral(
                                  "failed upload not queued again: %1 (cancelled %2, node status %3)")
                                  .arg(nodePath)
                                  .arg(cancelled)
                                  .arg(node ? node->status() : -1);
        completion(false); // cancelled, gone, or taken over by newer work: nothing to put back
        return;
    }
    // Idle with a Modified local action is the state the delayed block checks for.
    node->setStatus(VLSyncNodeStatusIdle);
    node->setLocalActionType(VLNodeActionTypeModified);
    const VLObjectID nodeID = node->objectID();
    const int failures = recordFailure(nodePath);
    // With a first pause of 1000 ms and a high ceiling, the third failure of a path waits 4000 ms.
    const int delay = m_env.retryDelayMs(failures);
    std::weak_ptr<bool> alive = m_alive;
    VLSyncActionManager* actions = m_env.resolvedActionManager();
    // The node waits idle with its local change pending; after the pause it is queued again unless
    // other work took it meanwhile.
    VLDispatchQueue::main().after(delay, [alive, store, actions, nodeID] {
        if (!alive.lock()) {
            return;
        }
        store->performBlock([store, actions, nodeID] {
            auto node = store->existingObject<VLSyncNode>(nodeID);
            // Queued actions on the node mean something else has taken it up already.
            if (!node || node->status() != VLSyncNodeStatusIdle ||
                node->localActionType() != VLNodeActionTypeModified || !node->actions().empty()) {
                return;
            }
            actions->addUploadNodeIntoActionQueue(node);
            VLTransferNotifications::postShouldProcessActions();
        });
    });
    // The status change is saved now; completion still reports false although a retry is
    // scheduled.
    store->save();
    completion(false);
}

// A standalone upload with no store or retry; its only effect is setting the file id on the given
// file.
void VLUploadManager::uploadFile(const std::shared_ptr<VLFile>& file, std::function<void(bool)> completion) {
    if (!file) {
        completion(false);
        return;
    }
    m_client->uploadFileWithPath(
        file->localPath, QFileInfo(file->localPath).fileName(), file->gcid, file->md5,
        [file, completion](const SelvoTransaction& transaction) {
            file->selvoId = transaction.selvoId;
            completion(true);
        },
        [completion](const VLError&) { completion(false); });
}

void VLUploadManager::cancelUploadFileWithPath(const QString& fullPath,
                                               std::function<void(bool)> completion) {
    // completion may be null.
    m_client->cancelUploadWithPath(fullPath, [completion](bool cancelled) {
        if (completion) {
            completion(cancelled);
        }
    });
}
