#include "update/VLUpdateManager.h"

#include "account/VLMetadataService.h"
#include "actions/VLServerPath.h"
#include "actions/VLSyncActionManager.h"
#include "env/VLCurrentUser.h"
#include "protocol/VLSyncMessages.h"
#include "store/VLPersistentManager.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unordered_set>

namespace {

const QString kFolderGcid = QStringLiteral("ffffffffffffffffffffffffffffffffffffffff");

int pathElementCount(const QString& path) {
    return static_cast<int>(path.count(QLatin1Char('/')));
}

// The local item as it is now, for the store's answer on whether it may be removed.
VLFileIdentity localIdentity(const VLSyncNode& node) {
    return VLFileIdentity::read(QFile::encodeName(node.fullPath()));
}

// The set names what the node already holds as the server's side and no server change is
// pending: this client's own commit coming back after its outcome was applied, or a repeat. A
// recorded deletion is pending, so a set after it is a re-creation.
bool isCurrentServerSide(const VLSyncNode& node, const VLUpdateAction& action) {
    if (node.serverActionType() != VLNodeActionTypeNone || node.serverIsDirValue() != action.isDir) {
        return false;
    }
    if (action.isDir) {
        return true;
    }
    const QString gcid = QString::fromLatin1(action.gcid.toHex());
    if (node.serverGcid().isEmpty() || node.serverGcid().compare(gcid, Qt::CaseInsensitive) != 0) {
        return false;
    }
    // The service may name the same content under another file id than the one committed.
    const QByteArray known = node.serverSelvoID();
    return known.isEmpty() || action.selvoID.isEmpty() || known == action.selvoID;
}

// A file whose indexing runs: what it holds is not known yet, so a server change waits for the
// index result (which queues the download, the deletion, the upload or the conflict).
bool isIndexingFile(const VLSyncNode& node) {
    return node.status() == VLSyncNodeStatusIndexing && !node.localIsDir() && !node.serverIsDir();
}

// An idle file in sync whose file differs from what was recorded at its last indexing: whether its
// content changed is not known until it is indexed again.
bool isTouchedSinceIndexed(VLSyncNode& node, const VLFileIdentity& local) {
    return node.status() == VLSyncNodeStatusIdle && node.localActionType() == VLNodeActionTypeNone &&
           !node.localIsDir() && !node.serverIsDir() && !node.localGcid().isEmpty() &&
           node.localGcid() == node.serverGcid() && local.exists && local.isRegular &&
           !node.isLocalFileUnchanged(local);
}

} // namespace

VLSyncActionManager& VLUpdateManager::actionQueue() const {
    VLSyncActionManager* manager = m_actionManager.load();
    return manager ? *manager : VLSyncActionManager::sharedManager();
}

std::shared_ptr<VLUpdateManager> VLUpdateManager::create(VLMetadataService* service) {
    return std::shared_ptr<VLUpdateManager>(new VLUpdateManager(service));
}

VLUpdateManager::VLUpdateManager(VLMetadataService* service)
    : m_service(service),
      m_updateQueue(std::make_unique<VLDispatchQueue>(QStringLiteral("com.vorlen.update"))) {}

VLUpdateManager::~VLUpdateManager() {
    m_retry.cancel();
    if (m_updateQueue && m_updateQueue->isCurrent()) {
        // The last owner let go inside a block of the update queue: the queue cannot join itself,
        // so it is ended from the main queue.
        VLDispatchQueue* queue = m_updateQueue.release();
        VLDispatchQueue::main().async([queue] { delete queue; });
    }
}

std::shared_ptr<VLPingResult> VLUpdateManager::pingResult() const {
    std::lock_guard lock(m_mutex);
    return m_pingResult;
}

int VLUpdateManager::retryDelayMs() const {
    std::lock_guard lock(m_mutex);
    if (m_consecutiveFailures == 0) {
        return 0;
    }
    qint64 delay = m_firstRetryMs;
    for (int i = 1; i < m_consecutiveFailures && delay < m_maxRetryMs; ++i) {
        delay *= 2;
    }
    return static_cast<int>(std::min<qint64>(delay, m_maxRetryMs));
}

void VLUpdateManager::setRetryDelays(int firstMs, int maxMs) {
    std::lock_guard lock(m_mutex);
    m_firstRetryMs = std::max(1, firstMs);
    m_maxRetryMs = std::max(m_firstRetryMs, maxMs);
}

void VLUpdateManager::_noteFailure() {
    std::lock_guard lock(m_mutex);
    if (m_consecutiveFailures < 64) {
        ++m_consecutiveFailures;
    }
}

void VLUpdateManager::_noteSuccess() {
    std::lock_guard lock(m_mutex);
    m_consecutiveFailures = 0;
}

std::vector<VLUpdateManager::CacheEntry> VLUpdateManager::downloadNodeActions() const {
    std::lock_guard lock(m_mutex);
    return m_downloadNodeActions;
}

std::vector<VLUpdateManager::CacheEntry> VLUpdateManager::deleteLocalNodeActions() const {
    std::lock_guard lock(m_mutex);
    return m_deleteLocalNodeActions;
}

// ---- starting an update

void VLUpdateManager::fetchUpdate() {
    if (_stopped()) {
        return;
    }
    if (auto* d = delegate()) {
        d->updateManagerWillFetchUpdate(this);
    }
    if (m_isUpdating.load()) {
        qDebug() << "update: a pass is running; another follows it";
        m_needReUpdate.store(true);
        return;
    }
    m_isUpdating.store(true);
    {
        std::lock_guard lock(m_mutex);
        m_updateActions.clear();
        m_downloadNodeActions.clear();
        m_deleteLocalNodeActions.clear();
    }
    VLPersistentManager* store = VLPersistentManager::sharedManager();
    if (!store) {
        _endUpdateWithError(VLError::withDescription(kVLPersistentErrorDomain,
                                                     VLPersistentErrorNotInitialized,
                                                     QStringLiteral("同步数据库不可用")),
                            false);
        return;
    }
    std::weak_ptr<VLUpdateManager> weak = weak_from_this();
    store->performBlock([weak, store] {
        auto self = weak.lock();
        if (!self || self->_stopped()) {
            return;
        }
        store->lockSaving(true);
        auto own = store->fetchTreeWithNsid(0);
        if (!own || own->currentVersion() == 0) {
            self->m_isFirstUpdating.store(true);
            self->actionQueue().SetNeedResumeFromDatabase(true);
        }
        self->m_nodePathMap.clear();
        const auto entries = store->fetchAllNodesWithObjectIDAndPathProperty();
        self->m_nodePathMap.reserve(entries.size());
        for (const auto& entry : entries) {
            if (!entry.path.isEmpty() && entry.objectID.isValid()) {
                self->m_nodePathMap.emplace(entry.path, entry.objectID);
            }
        }
        VLDispatchQueue::main().async([weak] {
            if (auto self = weak.lock()) {
                self->_ping();
            }
        });
    });
}

void VLUpdateManager::stop() {
    m_stopped.store(true);
    m_retry.cancel();
    if (m_updateQueue) {
        m_updateQueue->sync([] {});
    }
}

void VLUpdateManager::_ping() {
    if (_stopped()) {
        return;
    }
    std::weak_ptr<VLUpdateManager> weak = weak_from_this();
    m_service->pingServerWithCompletion([weak](std::shared_ptr<VLPingResult> result, const VLError& error) {
        auto self = weak.lock();
        if (!self || self->_stopped()) {
            return;
        }
        if (error || !result) {
            self->_noteFailure();
            self->_endUpdateWithError(
                error ? error
                      : VLError::withDescription(QStringLiteral("com.vorlen.client.error"), -1,
                                                 QStringLiteral("服务器返回了空的结果")),
                false);
            return;
        }
        self->_noteSuccess();
        {
            std::lock_guard lock(self->m_mutex);
            self->m_pingResult = result;
        }
        if (auto* d = self->delegate()) {
            d->updateManagerDidReceivePingResult(self.get(), result);
        }
        self->_refreshUsageInfoWithPingResult(result);
        self->_hasUpdateAvailableWithPingResult(result, [weak, result](bool available) {
            VLDispatchQueue::main().async([weak, result, available] {
                auto self = weak.lock();
                if (!self || self->_stopped()) {
                    return;
                }
                if (available) {
                    self->_updateWithPingResultUntilLatestVersion(result);
                } else {
                    self->_endUpdateWithError({}, false);
                }
            });
        });
    });
}

void VLUpdateManager::_refreshUsageInfoWithPingResult(const std::shared_ptr<VLPingResult>& result) {
    if (auto user = m_service->currentUser()) {
        user->setMaxStorage(result->maxStorage);
        user->setUsedStorage(result->usedStorage);
    }
}

void VLUpdateManager::_hasUpdateAvailableWithPingResult(const std::shared_ptr<VLPingResult>& result,
                                                        std::function<void(bool)> completion) {
    VLPersistentManager* store = VLPersistentManager::sharedManager();
    if (!store) {
        completion(false);
        return;
    }
    store->performBlock([store, result, completion = std::move(completion)] {
        bool available = false;
        for (const auto& info : result->pingInfos) {
            if (!info || !info->isUpdatable()) {
                continue;
            }
            auto tree = store->fetchTreeWithNsid(info->nsid);
            if (!tree || static_cast<qint64>(tree->currentVersion()) < static_cast<qint64>(info->version)) {
                available = true;
                break;
            }
        }
        completion(available);
    });
}

// ---- the fetch loop

void VLUpdateManager::_updateWithPingResultUntilLatestVersion(const std::shared_ptr<VLPingResult>& result) {
    if (_stopped()) {
        return;
    }
    std::weak_ptr<VLUpdateManager> weak = weak_from_this();
    m_service->fetchUpdateWithPingResult(
        result, [weak, result](std::shared_ptr<VLUpdateFetchResult> fetched, const VLError& error) {
            auto self = weak.lock();
            if (!self || self->_stopped()) {
                return;
            }
            if (error || !fetched) {
                // Retried without end, but after a growing pause: a service that fails at once must not
                // be asked again in a tight loop.
                self->_noteFailure();
                self->m_retry = VLDispatchQueue::main().after(self->retryDelayMs(), [weak, result] {
                    if (auto self = weak.lock()) {
                        self->_updateWithPingResultUntilLatestVersion(result);
                    }
                });
                return;
            }
            self->_noteSuccess();
            self->_updateSyncTreesWithPingResult(result, fetched, [weak, result] {
                auto self = weak.lock();
                if (!self || self->_stopped()) {
                    return;
                }
                self->_hasUpdateAvailableWithPingResult(result, [weak, result](bool available) {
                    VLDispatchQueue::main().async([weak, result, available] {
                        auto self = weak.lock();
                        if (!self || self->_stopped()) {
                            return;
                        }
                        if (available) {
                            self->_endUpdateWithError({}, true);
                            self->_updateWithPingResultUntilLatestVersion(result);
                        } else {
                            self->_endUpdateWithError({}, false);
                        }
                    });
                });
            });
        });
}

void VLUpdateManager::_updateSyncTreesWithPingResult(const std::shared_ptr<VLPingResult>& pingResult,
                                                     const std::shared_ptr<VLUpdateFetchResult>& fetchResult,
                                                     std::function<void()> completion) {
    VLPersistentManager* store = VLPersistentManager::sharedManager();
    if (!store) {
        // Logged out meanwhile: the update ends instead of waiting for ever.
        _endUpdateWithError(VLError::withDescription(kVLPersistentErrorDomain,
                                                     VLPersistentErrorNotInitialized,
                                                     QStringLiteral("同步数据库不可用")),
                            false);
        return;
    }
    std::weak_ptr<VLUpdateManager> weak = weak_from_this();
    store->performBlock([weak, store, pingResult, fetchResult, completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self || self->_stopped()) {
            return;
        }
        bool progressed = false;
        QStringList refused;
        for (const auto& skipped : fetchResult->skippedEntries) {
            refused << skipped;
        }
        for (const auto& info : fetchResult->updateInfos) {
            if (!info) {
                continue;
            }
            auto tree = store->fetchTreeWithNsid(info->nsid);
            if (!tree) {
                tree = VLSyncTree::tree();
                if (!tree) {
                    continue;
                }
                tree->setNsid(info->nsid);
                tree->setCurrentVersion(0);
                QString path = info->nsid == 0 ? QStringLiteral("/") : QString();
                for (const auto& ping : pingResult->pingInfos) {
                    if (ping && ping->nsid == info->nsid) {
                        path = ping->path;
                        break;
                    }
                }
                tree->setPath(path);
                if (auto* d = self->delegate()) {
                    d->updateManagerDidCreateShareFolderWithSyncTree(self.get(), tree);
                }
            }
            if (static_cast<qint64>(info->endVersion) > static_cast<qint64>(tree->currentVersion())) {
                progressed = true;
            }
            tree->setCurrentVersion(static_cast<qint32>(info->endVersion));
            std::lock_guard lock(self->m_mutex);
            auto& list = self->m_updateActions[info->nsid];
            for (const auto& action : info->updateActions) {
                list.push_back(action);
            }
        }
        if (!refused.isEmpty()) {
            if (auto* d = self->delegate()) {
                d->updateManagerDidRefuseServerPaths(self.get(), refused);
            }
        }
        if (!progressed) {
            // A reply that moves no tree forward would be asked for again and again: the update
            // ends here with what it has, and the next ping starts over.
            VLDispatchQueue::main().async([weak] {
                if (auto self = weak.lock(); self && !self->_stopped()) {
                    self->_endUpdateWithError({}, false);
                }
            });
            return;
        }
        VLDispatchQueue::main().async(completion);
    });
}

// ---- ending a pass

void VLUpdateManager::_endUpdateWithError(const VLError& error, bool moreComing) {
    if (error) {
        m_isUpdating.store(false);
        m_needReUpdate.store(false);
        // The save lock stays set until an update completes: what a failed update applied to
        // the context is never stored on its own.
        if (auto* d = delegate()) {
            d->updateManagerDidEndUpdateWithError(this, error, moreComing);
        }
        return;
    }
    if (auto* d = delegate()) {
        d->updateManagerDidEndUpdateWithError(this, error, moreComing);
    }
    if (moreComing) {
        return;
    }
    std::weak_ptr<VLUpdateManager> weak = weak_from_this();
    _processActionsWithCompletion([weak] {
        auto self = weak.lock();
        if (!self || self->_stopped()) {
            return;
        }
        VLPersistentManager* store = VLPersistentManager::sharedManager();
        auto finish = [weak] {
            VLDispatchQueue::main().async([weak] {
                auto self = weak.lock();
                if (!self || self->_stopped()) {
                    return;
                }
                if (auto* d = self->delegate()) {
                    d->updateManagerDidFinishUpdateWithPingResult(self.get(), self->pingResult());
                }
            });
        };
        if (!store) {
            self->m_isUpdating.store(false);
            finish();
            return;
        }
        store->performBlock([weak, store, finish] {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            store->lockSaving(false);
            if (self->m_isFirstUpdating.exchange(false)) {
                self->actionQueue().SetNeedResumeFromDatabase(false);
                self->actionQueue().resumeFromAllSyncActions(store->fetchAllSyncActions());
            }
            self->m_isUpdating.store(false);
            if (self->m_needReUpdate.exchange(false)) {
                VLDispatchQueue::main().async([weak] {
                    if (auto self = weak.lock()) {
                        self->fetchUpdate();
                    }
                });
            }
            finish();
        });
    });
}

// ---- applying the collected changes

std::vector<std::shared_ptr<VLUpdateAction>>
VLUpdateManager::collapseUpdateActions(const std::vector<std::shared_ptr<VLUpdateAction>>& actions) {
    // path → index into kept; a replaced or dropped entry leaves a null slot behind.
    QHash<QString, size_t> index;
    std::vector<std::shared_ptr<VLUpdateAction>> kept;
    kept.reserve(actions.size());
    for (const auto& action : actions) {
        if (!action || action->filePath.isEmpty()) {
            continue;
        }
        // The last change of a path wins. A set followed by a delete keeps the delete rather than
        // dropping both: when the path existed before this update its node must still learn of the
        // deletion, and for a path the store never had the delete finds no node and does nothing.
        auto it = index.find(action->filePath);
        if (it != index.end()) {
            kept[*it].reset();
            *it = kept.size();
        } else {
            index.insert(action->filePath, kept.size());
        }
        kept.push_back(action);
    }
    std::vector<std::shared_ptr<VLUpdateAction>> out;
    out.reserve(static_cast<size_t>(index.size()));
    for (auto& slot : kept) {
        if (slot) {
            out.push_back(std::move(slot));
        }
    }
    return out;
}

void VLUpdateManager::_processActionsWithCompletion(std::function<void()> completion) {
    std::weak_ptr<VLUpdateManager> weak = weak_from_this();
    m_updateQueue->async([weak, completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self || self->_stopped()) {
            return;
        }
        std::map<quint64, std::vector<std::shared_ptr<VLUpdateAction>>> all;
        {
            std::lock_guard lock(self->m_mutex);
            all.swap(self->m_updateActions);
        }
        VLPersistentManager* store = VLPersistentManager::sharedManager();
        if (store) {
            for (const auto& [nsid, list] : all) {
                if (list.empty()) {
                    continue;
                }
                store->performBlockAndWait([&] { self->_applyTreeChanges(nsid, list); });
            }
        }
        all.clear();
        self->sortDownloadNodeAndPutIntoActionQueueWithCompletion([weak, completion] {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            self->sortDeleteLocalNodeAndPutIntoActionQueueWithCompletion(completion);
        });
    });
}

void VLUpdateManager::_applyTreeChanges(quint64 nsid,
                                        const std::vector<std::shared_ptr<VLUpdateAction>>& actions) {
    VLPersistentManager* store = VLPersistentManager::sharedManager();
    auto tree = store ? store->fetchTreeWithNsid(nsid) : nullptr;
    if (!tree) {
        return;
    }
    // This client's own commits come back in the feed. In feed order, a set naming a version
    // committed here whose outcome is not applied yet is its echo; a deletion ends what is
    // remembered for the path, so a later set with the same content is a re-creation.
    std::unordered_set<const VLUpdateAction*> echoes;
    for (const auto& change : actions) {
        if (!change || change->filePath.isEmpty()) {
            continue;
        }
        VLError pathError;
        const QString fullPath =
            VLServerPath::appendPathComponent(tree->path(), change->filePath, &pathError);
        if (pathError) {
            continue;
        }
        if (change->actionType == 2) {
            actionQueue().forgetCommittedVersionsAtOrBelow(fullPath);
        } else if (change->actionType == 1 &&
                   actionQueue().takeCommittedVersion(fullPath, QString::fromLatin1(change->gcid.toHex()),
                                                      change->isDir)) {
            echoes.insert(change.get());
        }
    }
    const auto collapsed = collapseUpdateActions(actions);
    _followMovedFolders(tree, collapsed);
    std::vector<std::shared_ptr<VLSyncNode>> touched;
    std::unordered_set<VLObjectID> touchedIds;
    QStringList refused;
    quint64 latest = 0;
    for (const auto& change : collapsed) {
        latest = std::max(latest, change->modifiedTimestamp);
        VLError pathError;
        const QString fullPath =
            VLServerPath::appendPathComponent(tree->path(), change->filePath, &pathError);
        if (pathError) {
            // Never written: the entry is reported and the rest of the batch goes on.
            refused << QStringLiteral("%1: %2").arg(change->filePath, pathError.localizedDescription());
            continue;
        }
        if (change->actionType == 1) {
            if (echoes.count(change.get()) != 0) {
                // Its outcome records it, unless that outcome never comes (the entry was cancelled
                // while its batch was out and the reply was lost): what the server holds is known
                // from here all the same, or every later commit of the path is refused as stale.
                _recordEchoedServerSide(*change, fullPath);
                continue;
            }
            if (auto node = _createNodeInSyncTree(tree, *change, fullPath)) {
                if (auto* d = delegate()) {
                    d->updateManagerDidFinishProcessWithSyncNode(this, node, 1);
                }
                if (touchedIds.insert(node->objectID()).second) {
                    touched.push_back(node);
                }
            }
        } else if (change->actionType == 2) {
            if (auto node = _deleteNodeInSyncTree(tree, *change, fullPath)) {
                if (auto* d = delegate()) {
                    d->updateManagerDidFinishProcessWithSyncNode(this, node, 2);
                }
                if (touchedIds.erase(node->objectID())) {
                    touched.erase(std::remove(touched.begin(), touched.end(), node), touched.end());
                }
            }
        }
    }
    if (nsid != 0) {
        const QString rootPath = tree->path();
        if (VLServerPath::isValidNodePath(rootPath)) {
            std::shared_ptr<VLSyncNode> root;
            auto known = m_nodePathMap.find(rootPath);
            if (known != m_nodePathMap.end()) {
                root = store->existingObject<VLSyncNode>(known->second);
            }
            if (!root) {
                root = store->fetchNodeWithPath(rootPath);
            }
            if (!root) {
                root = VLSyncNode::node();
            }
            if (root) {
                root->setPath(rootPath);
                root->setServerGcid(kFolderGcid);
                root->setServerIsDir(true);
                root->setStatus(VLSyncNodeStatusIdle);
                root->setServerActionType(VLNodeActionTypeModified);
                root->setLocalActionType(VLNodeActionTypeNone);
                root->setServerTimestamp(static_cast<qint64>(latest));
                root->setSyncTree(tree);
                m_nodePathMap[rootPath] = root->objectID();
                if (auto* d = delegate()) {
                    d->updateManagerDidFinishProcessWithSyncNode(this, root, 1);
                }
            }
        } else {
            refused << QStringLiteral("%1: %2").arg(
                rootPath, VLServerPath::validateNodePath(rootPath).localizedDescription());
        }
    }
    tree->addNodes(touched);
    m_followedNodes.clear();
    if (!refused.isEmpty()) {
        if (auto* d = delegate()) {
            d->updateManagerDidRefuseServerPaths(this, refused);
        }
    }
}

std::shared_ptr<VLSyncNode> VLUpdateManager::_createNodeInSyncTree(const std::shared_ptr<VLSyncTree>& tree,
                                                                   const VLUpdateAction& action,
                                                                   const QString& fullPath) {
    VLPersistentManager* store = VLPersistentManager::sharedManager();
    std::shared_ptr<VLSyncNode> node;
    auto known = m_nodePathMap.find(fullPath);
    if (known != m_nodePathMap.end()) {
        node = store->existingObject<VLSyncNode>(known->second);
        if (!node || node->isDeleted()) {
            // The node went during the update (a deletion's outcome, a local deletion): the set is
            // a re-creation and gets a node of its own.
            m_nodePathMap.erase(known);
            node = nullptr;
        }
    }
    if (node) {
        if (isCurrentServerSide(*node, action)) {
            if (node->serverSelvoID().isEmpty() && !action.selvoID.isEmpty()) {
                node->setServerSelvoID(action.selvoID);
            }
            return nullptr;
        }
        if (m_followedNodes.count(node->objectID()) && node->serverActionType() != VLNodeActionTypeDeleted &&
            node->serverIsDir() == action.isDir &&
            (action.isDir || node->serverGcid() == QString::fromLatin1(action.gcid.toHex()))) {
            // The item the node had, at the path it was moved to here: not a change of the server's
            // content, so a local edit stays an edit of the same base.
            node->setServerTimestamp(static_cast<qint64>(action.modifiedTimestamp));
            node->setServerSelvoID(action.selvoID);
            node->setServerFileSize(static_cast<qint64>(action.fileSize));
            node->setSyncTree(tree);
            if (node->serverActionType() != VLNodeActionTypeNone) {
                addDownloadNodesIntoCache(node); // a server version still on its way down
            }
            return node;
        }
        _mergeServerSetWithCurrentStatus(node);
    } else {
        node = VLSyncNode::node();
        if (!node) {
            return nullptr;
        }
        node->setPath(fullPath);
        m_nodePathMap[fullPath] = node->objectID();
    }
    node->setServerTimestamp(static_cast<qint64>(action.modifiedTimestamp));
    node->setServerGcid(QString::fromLatin1(action.gcid.toHex()));
    node->setServerSelvoID(action.selvoID);
    node->setServerFileSize(static_cast<qint64>(action.fileSize));
    node->setServerIsDir(action.isDir);
    node->setServerActionType(static_cast<qint16>(action.actionType));
    node->setSyncTree(tree);
    addDownloadNodesIntoCache(node);
    return node;
}

void VLUpdateManager::_recordEchoedServerSide(const VLUpdateAction& action, const QString& fullPath) {
    auto known = m_nodePathMap.find(fullPath);
    if (known == m_nodePathMap.end()) {
        return;
    }
    auto node = VLPersistentManager::sharedManager()->existingObject<VLSyncNode>(known->second);
    if (!node || node->isDeleted() || node->serverActionType() != VLNodeActionTypeNone) {
        return;
    }
    node->setServerTimestamp(static_cast<qint64>(action.modifiedTimestamp));
    node->setServerGcid(QString::fromLatin1(action.gcid.toHex()));
    node->setServerSelvoID(action.selvoID);
    node->setServerFileSize(static_cast<qint64>(action.fileSize));
    node->setServerIsDir(action.isDir);
}

std::shared_ptr<VLSyncNode> VLUpdateManager::_deleteNodeInSyncTree(const std::shared_ptr<VLSyncTree>& tree,
                                                                   const VLUpdateAction& action,
                                                                   const QString& fullPath) {
    (void)action;
    VLPersistentManager* store = VLPersistentManager::sharedManager();
    auto known = m_nodePathMap.find(fullPath);
    if (known == m_nodePathMap.end()) {
        return nullptr;
    }
    auto node = store->existingObject<VLSyncNode>(known->second);
    if (!node || node->isDeleted()) {
        m_nodePathMap.erase(known);
        return nullptr;
    }
    auto hooks = actionQueue().hooks();
    if (hooks && hooks->binarySearchIsInExcludePath(node->path())) {
        // Out of sync here: nothing local is deleted, and no deletion may stay pending to remove a
        // copy put back here later. The record goes; such a copy is then a new item.
        actionQueue().cancleOtherAction(node);
        m_nodePathMap.erase(known);
        store->deleteObject(node);
        return nullptr;
    }
    if (_mergeServerDeleteWithCurrentStatus(node)) {
        node->setSyncTree(tree);
        return nullptr;
    }
    if (node->vl_isUnsavedObject()) {
        m_nodePathMap.erase(known);
        store->deleteObject(node);
        return node;
    }
    if (isIndexingFile(*node)) {
        // The index result decides: an edit is kept and sent, an unchanged file is deleted.
        node->setServerActionType(VLNodeActionTypeDeleted);
        node->setSyncTree(tree);
        return nullptr;
    }
    node->setServerActionType(VLNodeActionTypeDeleted);
    node->setLocalActionType(VLNodeActionTypeNone);
    node->setStatus(VLSyncNodeStatusIdle);
    node->setSyncTree(tree);
    addDeleteLoalNodeIntoCache(node);
    return nullptr;
}

// A folder renamed or moved elsewhere arrives as the deletion of its old path and sets of the same
// files (the same file ids) below a new path, in one update. The local folder is then moved the same
// way, nodes and all, before the changes are applied: what was added or edited in it here goes up
// at its new place instead of bringing the old folder back, and an unchanged item is already where
// the server put it. Without such sets (or when the new place is taken here) nothing moves, and the
// deletion keeps what holds local work at the old path.
void VLUpdateManager::_followMovedFolders(const std::shared_ptr<VLSyncTree>& tree,
                                          const std::vector<std::shared_ptr<VLUpdateAction>>& changes) {
    m_followedNodes.clear();
    VLPersistentManager* store = VLPersistentManager::sharedManager();
    const QString root = VLCurrentUser::vorlenPath();
    if (!store || root.isEmpty()) {
        return;
    }
    QMultiHash<QByteArray, QString> setByFileId; // file id → full path set in this update
    QHash<QString, bool> setIsDir;               // full path set in this update → folder
    QStringList deleted;
    for (const auto& change : changes) {
        VLError error;
        const QString path = VLServerPath::appendPathComponent(tree->path(), change->filePath, &error);
        if (error) {
            continue;
        }
        if (change->actionType == 1) {
            setIsDir.insert(path, change->isDir);
            if (!change->isDir && !change->selvoID.isEmpty()) {
                setByFileId.insert(change->selvoID, path);
            }
        } else if (change->actionType == 2) {
            deleted << path;
        }
    }
    if (deleted.isEmpty() || setByFileId.isEmpty()) {
        return;
    }
    // Outermost first: a folder moved with its parent moves with it.
    std::sort(deleted.begin(), deleted.end(),
              [](const QString& a, const QString& b) { return pathElementCount(a) < pathElementCount(b); });
    auto under = [](const QString& path, const QString& folder) {
        return path.startsWith(folder) && path.size() > folder.size() &&
               path.at(folder.size()) == QLatin1Char('/');
    };
    auto hooks = actionQueue().hooks();
    QStringList moved;
    for (const QString& from : deleted) {
        if (std::any_of(moved.begin(), moved.end(), [&](const QString& m) { return under(from, m); })) {
            continue;
        }
        auto known = m_nodePathMap.find(from);
        auto folder =
            known != m_nodePathMap.end() ? store->existingObject<VLSyncNode>(known->second) : nullptr;
        if (!folder || !(folder->localIsDir() || folder->serverIsDir())) {
            continue;
        }
        const auto children = store->fetchChildrenNodesWithPath(from);
        // Where the folder went: the path below which its files reappear.
        QHash<QString, int> votes;
        for (const auto& child : children) {
            if (child->serverIsDir() || child->serverSelvoID().isEmpty()) {
                continue;
            }
            const QString rel = child->path().mid(from.size());
            for (const QString& now : setByFileId.values(child->serverSelvoID())) {
                if (now.endsWith(rel) && now.size() > rel.size()) {
                    ++votes[now.left(now.size() - rel.size())];
                }
            }
        }
        QString to;
        int best = 0;
        for (auto it = votes.constBegin(); it != votes.constEnd(); ++it) {
            if (it.value() > best || (it.value() == best && it.key() < to)) {
                to = it.key();
                best = it.value();
            }
        }
        if (to.isEmpty() || !setIsDir.value(to, false) || under(to, from) || under(from, to) ||
            (hooks && (hooks->binarySearchIsInExcludePath(from) || hooks->binarySearchIsInExcludePath(to)))) {
            continue;
        }
        if (std::any_of(m_nodePathMap.begin(), m_nodePathMap.end(),
                        [&](const auto& entry) { return entry.first == to || under(entry.first, to); })) {
            continue; // the new place is known here already
        }
        VLError error;
        const QString fromFull = VLServerPath::resolveForWrite(root, from, &error);
        const QString toFull = error ? QString() : VLServerPath::resolveForWrite(root, to, &error);
        if (fromFull.isEmpty() || toFull.isEmpty()) {
            continue;
        }
        const QByteArray fromEncoded = QFile::encodeName(fromFull);
        const QByteArray toEncoded = QFile::encodeName(toFull);
        struct stat st {};
        if (::lstat(fromEncoded.constData(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            ::lstat(toEncoded.constData(), &st) == 0 || errno != ENOENT) {
            continue;
        }
        if (!QDir().mkpath(QFileInfo(toFull).absolutePath()) ||
            ::rename(fromEncoded.constData(), toEncoded.constData()) != 0) {
            continue;
        }
        qDebug().noquote() << QStringLiteral("update: %1 moved to %2 as on the server").arg(from, to);
        moved << from;
        std::vector<std::shared_ptr<VLSyncNode>> nodes{folder};
        nodes.insert(nodes.end(), children.begin(), children.end());
        for (const auto& node : nodes) {
            const qint16 status = node->status();
            const qint16 local = node->localActionType();
            const qint16 server = node->serverActionType();
            if (status == VLSyncNodeStatusDeleting || local == VLNodeActionTypeDeleted) {
                continue; // deleted here: its deletion goes on at the old path
            }
            const QString oldPath = node->path();
            // Transfers and queued actions name the old path: they start again from the new one.
            actionQueue().cancleOtherAction(node);
            const bool edited = local == VLNodeActionTypeModified || status == VLSyncNodeStatusUploading ||
                                status == VLSyncNodeStatusIndexing;
            node->setLocalActionType(edited ? VLNodeActionTypeModified : VLNodeActionTypeNone);
            if (server == VLNodeActionTypeNone && status == VLSyncNodeStatusDownloading) {
                node->setServerActionType(VLNodeActionTypeModified); // its download starts again
            } else {
                node->setServerActionType(server);
            }
            node->setStatus(VLSyncNodeStatusIdle);
            const QString newPath = to + oldPath.mid(from.size());
            node->setPath(newPath);
            m_nodePathMap.erase(oldPath);
            m_nodePathMap[newPath] = node->objectID();
            m_followedNodes.insert(node->objectID());
        }
        for (const auto& node : nodes) {
            if (!m_followedNodes.count(node->objectID())) {
                continue;
            }
            const bool onServer = !node->serverGcid().isEmpty() || node->serverIsDir();
            if (onServer && !setIsDir.contains(node->path())) {
                // Not below the new path on the server: deleted there before the move.
                if (auto gone = _deleteNodeInSyncTree(tree, VLUpdateAction(), node->path())) {
                    if (auto* d = delegate()) {
                        d->updateManagerDidFinishProcessWithSyncNode(this, gone, 2);
                    }
                }
                continue;
            }
            if (node->localActionType() != VLNodeActionTypeModified) {
                continue;
            }
            // Work indexed here goes up from the new place; an edit made since is indexed by the
            // look below.
            const VLFileIdentity now = localIdentity(*node);
            if (node->localIsDir() ||
                (!node->localGcid().isEmpty() && now.exists && node->isLocalFileUnchanged(now))) {
                actionQueue().addUploadNodeIntoActionQueue(node);
            }
        }
        if (hooks) {
            hooks->shouldProcessLocalPath(toFull); // items added or edited here and not indexed yet
        }
    }
}

void VLUpdateManager::_mergeServerSetWithCurrentStatus(const std::shared_ptr<VLSyncNode>& node) {
    auto hooks = actionQueue().hooks();
    switch (node->status()) {
    case VLSyncNodeStatusDownloading: {
        node->setStatus(VLSyncNodeStatusIdle);
        const QString selvoId = QString::fromUtf8(node->serverSelvoID());
        if (hooks) {
            hooks->cancelDownloadWithFileId(selvoId.isEmpty() ? node->serverGcid() : selvoId, node->path());
        }
        break;
    }
    case VLSyncNodeStatusUploading:
        node->setStatus(VLSyncNodeStatusIdle);
        node->setLocalActionType(VLNodeActionTypeModified);
        if (hooks) {
            hooks->cancelUploadWithFilePath(node->path());
        }
        break;
    default:
        // A node being indexed is not yet an edit: its index result weighs the server's version.
        break;
    }
}

bool VLUpdateManager::_mergeServerDeleteWithCurrentStatus(const std::shared_ptr<VLSyncNode>& node) {
    if (isIndexingFile(*node)) {
        return false; // not yet an edit: the index result decides (_deleteNodeInSyncTree)
    }
    const VLFileIdentity local = localIdentity(*node);
    bool keep = !node->mayRemoveLocalItem(local);
    if (keep && isTouchedSinceIndexed(*node, local)) {
        // Touched since it was indexed (a new hard link, a time set back, a write of the same
        // bytes) but not known to be edited: as for a file being indexed, its index result decides.
        // The same content takes the deletion; an edit is kept and sent as a new item.
        node->setStatus(VLSyncNodeStatusIndexing);
        if (auto hooks = actionQueue().hooks()) {
            hooks->shouldProcessLocalPath(node->fullPath());
        }
        return false;
    }
    if (!keep && node->status() == VLSyncNodeStatusDownloading) {
        node->setStatus(VLSyncNodeStatusIdle);
        auto hooks = actionQueue().hooks();
        const QString selvoId = QString::fromUtf8(node->serverSelvoID());
        if (hooks) {
            hooks->cancelDownloadWithFileId(selvoId.isEmpty() ? node->serverGcid() : selvoId, node->path());
        }
    }
    if (!keep && (node->localIsDir() || node->serverIsDir())) {
        // Deleting a folder takes what lies below it: a folder holding an unsent local edit stays.
        if (VLPersistentManager* store = VLPersistentManager::sharedManager()) {
            for (const auto& child : store->fetchChildrenNodesWithPath(node->path())) {
                if (!child->mayRemoveLocalItem(localIdentity(*child))) {
                    keep = true;
                    break;
                }
            }
        }
    }
    if (!keep) {
        return false;
    }
    // The local edit wins over the server's deletion: the node forgets the server's copy and its
    // content goes up again as a new item.
    const bool indexing = node->status() == VLSyncNodeStatusIndexing;
    if (!indexing) {
        actionQueue().cancleOtherAction(node);
    }
    node->setServerActionType(VLNodeActionTypeNone);
    node->setServerGcid(QString());
    node->setServerSelvoID(QByteArray());
    node->setServerFileSize(0);
    node->setLocalActionType(VLNodeActionTypeModified);
    // A file changed since it was indexed is indexed again (its change is reported) and that
    // result queues the upload; so does an indexing under way. A kind changed here and not yet
    // looked at is reported as such, which sends it.
    const bool changedHere =
        local.exists && (local.isDir ? !node->localIsDir() : !node->isLocalFileUnchanged(local));
    if (!indexing && !changedHere && !node->localGcid().isEmpty()) {
        actionQueue().addUploadNodeIntoActionQueue(node);
    }
    return true;
}

// ---- the caches

void VLUpdateManager::_queueServerDelete(const std::shared_ptr<VLSyncNode>& node) {
    if (isIndexingFile(*node) || node->serverActionType() != VLNodeActionTypeDeleted) {
        return; // the index result decides, or has decided meanwhile
    }
    actionQueue().addDeleteLocalNodeIntoActionQueue(node);
}

void VLUpdateManager::_queueServerSet(const std::shared_ptr<VLSyncNode>& node) {
    if (isIndexingFile(*node) || node->serverActionType() != VLNodeActionTypeModified) {
        return; // the index result decides, or has decided meanwhile
    }
    // A file changed on both sides is a conflict: the local edit becomes a conflict copy and the
    // server's version is downloaded. So is an unsent item here of the other kind than the server's
    // (a kind conflict). Queuing a plain download here would forget the local change, and the item
    // would then count as in sync and be cleared away for the server's.
    if (node->localActionType() == VLNodeActionTypeModified && node->check() == VLNodeCheckResultConflict) {
        actionQueue().addConflictNodeIntoActionQueue(node);
        return;
    }
    actionQueue().addDownloadNodeIntoActionQueue(node);
}

void VLUpdateManager::addDownloadNodesIntoCache(const std::shared_ptr<VLSyncNode>& node) {
    if (!node) {
        return;
    }
    auto hooks = actionQueue().hooks();
    if (hooks && hooks->binarySearchIsInExcludePath(node->path())) {
        node->setStatus(VLSyncNodeStatusIdle);
        node->setLocalActionType(VLNodeActionTypeNone);
        node->setServerActionType(VLNodeActionTypeNone);
        return;
    }
    if (m_isFirstUpdating.load()) {
        _queueServerSet(node);
        return;
    }
    if (!node->path().isEmpty()) {
        std::lock_guard lock(m_mutex);
        m_downloadNodeActions.push_back(
            {node->path() + QLatin1Char('/'), node->objectID(), node->serverIsDir()});
    }
}

void VLUpdateManager::addDeleteLoalNodeIntoCache(const std::shared_ptr<VLSyncNode>& node) {
    if (!node) {
        return;
    }
    auto hooks = actionQueue().hooks();
    if (hooks && hooks->binarySearchIsInExcludePath(node->path())) {
        return;
    }
    if (m_isFirstUpdating.load()) {
        _queueServerDelete(node);
        return;
    }
    if (!node->path().isEmpty()) {
        std::lock_guard lock(m_mutex);
        m_deleteLocalNodeActions.push_back(
            {node->path() + QLatin1Char('/'), node->objectID(), node->localIsDir()});
    }
}

std::vector<VLUpdateManager::CacheEntry>
VLUpdateManager::orderedDownloadEntries(std::vector<CacheEntry> entries) {
    std::vector<CacheEntry> files;
    std::vector<CacheEntry> folders;
    for (auto& entry : entries) {
        (entry.isDir ? folders : files).push_back(std::move(entry));
    }
    // Parents before children, so a file's folder exists when the file arrives.
    std::stable_sort(folders.begin(), folders.end(), [](const CacheEntry& a, const CacheEntry& b) {
        return pathElementCount(a.path) < pathElementCount(b.path);
    });
    folders.insert(folders.end(), std::make_move_iterator(files.begin()),
                   std::make_move_iterator(files.end()));
    return folders;
}

std::vector<VLUpdateManager::CacheEntry>
VLUpdateManager::orderedDeleteLocalEntries(std::vector<CacheEntry> entries) {
    std::vector<CacheEntry> files;
    std::vector<CacheEntry> folders;
    for (auto& entry : entries) {
        (entry.isDir ? folders : files).push_back(std::move(entry));
    }
    // Children before parents, so a folder is empty when its turn comes.
    std::stable_sort(folders.begin(), folders.end(), [](const CacheEntry& a, const CacheEntry& b) {
        return pathElementCount(a.path) > pathElementCount(b.path);
    });
    files.insert(files.end(), std::make_move_iterator(folders.begin()),
                 std::make_move_iterator(folders.end()));
    return files;
}

void VLUpdateManager::_putEntriesIntoActionQueue(std::vector<CacheEntry> entries, bool download,
                                                 std::function<void()> completion) {
    VLPersistentManager* store = VLPersistentManager::sharedManager();
    auto done = [completion = std::move(completion)] {
        if (completion) {
            VLDispatchQueue::main().async(completion);
        }
    };
    if (m_isFirstUpdating.load() || entries.empty() || !store) {
        done();
        return;
    }
    std::weak_ptr<VLUpdateManager> weak = weak_from_this();
    store->performBlock([weak, store, entries = std::move(entries), download, done] {
        auto self = weak.lock();
        if (self && !self->_stopped()) {
            for (const auto& entry : entries) {
                auto node = store->existingObject<VLSyncNode>(entry.objectID);
                if (!node) {
                    continue; // gone meanwhile
                }
                if (download) {
                    self->_queueServerSet(node);
                } else {
                    self->_queueServerDelete(node);
                }
            }
        }
        done();
    });
}

void VLUpdateManager::sortDownloadNodeAndPutIntoActionQueueWithCompletion(std::function<void()> completion) {
    std::vector<CacheEntry> entries;
    {
        std::lock_guard lock(m_mutex);
        entries.swap(m_downloadNodeActions);
    }
    _putEntriesIntoActionQueue(orderedDownloadEntries(std::move(entries)), true, std::move(completion));
}

void VLUpdateManager::sortDeleteLocalNodeAndPutIntoActionQueueWithCompletion(
    std::function<void()> completion) {
    std::vector<CacheEntry> entries;
    {
        std::lock_guard lock(m_mutex);
        entries.swap(m_deleteLocalNodeActions);
    }
    _putEntriesIntoActionQueue(orderedDeleteLocalEntries(std::move(entries)), false, std::move(completion));
}
