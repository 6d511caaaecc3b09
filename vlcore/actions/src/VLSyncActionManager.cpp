/*
 * Keeps the queue of sync work as VLSyncAction records in the store plus two in-memory id lists.
 * The lists are a waiting list and a parked list, and they are changed only in blocks on the
 * manager's serial dispatch queue. The add... calls create a record, reset or cancel the node's
 * other work, and append the action to the waiting list. The processor then takes ids with
 * fetchFirst..., parks them with moveActionToWaitQueue, and finishes them with
 * removeWaitActionWithPath, which deletes the record. IdList gives each list its order, at most
 * one entry per id, and cheap removal by id. Action times, node counts and committed versions
 * share m_mutex, and saves to the store are coalesced per persistent manager.
 */
#include "actions/VLSyncActionManager.h"

#include "actions/VLServerPath.h"
#include "platform/VLDispatch.h"
#include "store/VLPersistentManager.h"

#include <QDateTime>
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace {

// The shared instance, created lazily and destroyed by resetSharedManager, both under
// gSharedMutex.
std::mutex gSharedMutex;
std::unique_ptr<VLSyncActionManager> gShared;

// Null when there is no persistent manager; callers then skip their store work.
std::shared_ptr<VLManagedObjectContext> storeContext() {
    VLPersistentManager* manager = VLPersistentManager::sharedManager();
    return manager ? manager->managedObjectContextInPrivateQueue() : nullptr;
}

// The persistent managers that already have a save block queued; an entry is erased when its block
// starts.
std::mutex gSaveMutex;
std::unordered_set<const VLPersistentManager*> gSavesQueued;

// The id under which the download manager runs a node's download.
QString downloadIdForNode(const VLSyncNode& node) {
    // Prefers the serverSelvoID text and falls back to serverGcid, the id the download hook
    // expects.
    const QString selvoId = QString::fromUtf8(node.serverSelvoID());
    return selvoId.isEmpty() ? node.serverGcid() : selvoId;
}

// fetchSyncQueueCount also tidies the parked list on every call whose running count is a multiple
// of this.
constexpr quint32 kTidyEvery = 100;

} // namespace

// ---- IdList

namespace {
bool isUploadOrCommit(qint16 type) {
    return type == VLSyncActionTypeUpload || type == VLSyncActionTypeCommit;
}
} // namespace

// A slot counts only while m_live holds its id with the same sequence number. If id X is appended
// as seq 3, removed, and appended again as seq 7, the old seq 3 slot is skipped.
bool VLSyncActionManager::IdList::isLive(const Slot& slot) const {
    auto it = m_live.find(slot.entry.id);
    return it != m_live.end() && it->second.seq == slot.seq;
}

// Upload and commit entries go into both deques with the same seq. Taking one copy forgets the id,
// so the other copy becomes stale.
void VLSyncActionManager::IdList::append(const Entry& entry) {
    if (m_live.count(entry.id)) {
        return;
    }
    const Slot slot{entry, m_nextSeq++};
    m_live.emplace(entry.id, Live{slot.seq, entry.path});
    m_byPath[entry.path].push_back(entry.id);
    m_items.push_back(slot);
    if (isUploadOrCommit(entry.type)) {
        m_uploads.push_back(slot);
    }
}

// Also drops the path key once its last id is gone, so m_byPath holds only listed ids.
void VLSyncActionManager::IdList::forget(const VLObjectID& id) {
    auto it = m_live.find(id);
    if (it == m_live.end()) {
        return;
    }
    auto byPath = m_byPath.find(it->second.path);
    if (byPath != m_byPath.end()) {
        std::erase(byPath.value(), id);
        if (byPath.value().empty()) {
            m_byPath.erase(byPath);
        }
    }
    m_live.erase(it);
}

// Removal is lazy: the slot stays in the deques and is skipped when it reaches the head.
bool VLSyncActionManager::IdList::remove(const VLObjectID& id) {
    if (m_live.count(id) == 0) {
        return false;
    }
    forget(id);
    // Removed slots stay until they reach the head; rebuild when they dominate.
    if (m_items.size() > 64 && m_items.size() > 2 * m_live.size()) {
        compact();
    }
    return true;
}

void VLSyncActionManager::IdList::compact() {
    auto keepLive = [this](std::deque<Slot>& list) {
        std::deque<Slot> kept;
        for (const Slot& slot : list) {
            if (isLive(slot)) {
                kept.push_back(slot);
            }
        }
        list.swap(kept);
    };
    keepLive(m_items);
    keepLive(m_uploads);
}

// Discards stale heads before taking one, so a removed id is never returned.
bool VLSyncActionManager::IdList::takeFrom(std::deque<Slot>& list, Entry* out) {
    while (!list.empty() && !isLive(list.front())) {
        list.pop_front();
    }
    if (list.empty()) {
        return false;
    }
    *out = list.front().entry;
    list.pop_front();
    forget(out->id);
    return true;
}

bool VLSyncActionManager::IdList::takeFirst(Entry* out) {
    return takeFrom(m_items, out);
}

bool VLSyncActionManager::IdList::takeFirstUploadOrCommit(Entry* out) {
    return takeFrom(m_uploads, out);
}

// Not const, because it pops stale heads of the upload lane on the way.
bool VLSyncActionManager::IdList::hasUploadOrCommit() {
    while (!m_uploads.empty() && !isLive(m_uploads.front())) {
        m_uploads.pop_front();
    }
    return !m_uploads.empty();
}

// Follows m_items, so the entries come out in append order, with uploads and commits in place
// among the other kinds.
std::vector<VLSyncActionManager::Entry> VLSyncActionManager::IdList::entries() const {
    std::vector<Entry> out;
    out.reserve(m_live.size());
    for (const Slot& slot : m_items) {
        if (isLive(slot)) {
            out.push_back(slot.entry);
        }
    }
    return out;
}

// Returns a copy, so callers may use it after the list changes.
std::vector<VLObjectID> VLSyncActionManager::IdList::idsWithPath(const QString& path) const {
    auto it = m_byPath.constFind(path);
    return it != m_byPath.constEnd() ? it.value() : std::vector<VLObjectID>{};
}

// m_nextSeq is not reset, so sequence numbers stay unique across clears.
void VLSyncActionManager::IdList::clear() {
    m_items.clear();
    m_uploads.clear();
    m_live.clear();
    m_byPath.clear();
}

// ---- the manager

VLSyncActionManager& VLSyncActionManager::sharedManager() {
    std::lock_guard lock(gSharedMutex);
    if (!gShared) {
        gShared = std::make_unique<VLSyncActionManager>();
    }
    return *gShared;
}

// The old instance is destroyed after the lock is released. Its destructor waits for queued
// blocks, and this way that wait does not happen while gSharedMutex is held.
void VLSyncActionManager::resetSharedManager() {
    std::unique_ptr<VLSyncActionManager> old;
    {
        std::lock_guard lock(gSharedMutex);
        old = std::move(gShared);
    }
}

VLSyncActionManager::VLSyncActionManager()
    : m_queue(std::make_unique<VLDispatchQueue>(QStringLiteral("com.tavrin.queue.action"))) {}

// alive is cleared first, so that tidy blocks queued on the store's queue do nothing. Then sync
// waits for the action-queue blocks that capture this.
VLSyncActionManager::~VLSyncActionManager() {
    {
        std::lock_guard lock(m_life->mutex);
        m_life->alive = false;
    }
    m_queue->sync([] {}); // the blocks queued before run first
    m_queue.reset();
}

void VLSyncActionManager::setHooks(std::shared_ptr<VLSyncManagerHooks> hooks) {
    std::lock_guard lock(m_mutex);
    m_hooks = std::move(hooks);
}

std::shared_ptr<VLSyncManagerHooks> VLSyncActionManager::hooks() const {
    std::lock_guard lock(m_mutex);
    return m_hooks;
}

// ---- action times

void VLSyncActionManager::setClockForTesting(std::function<qint64()> nowMs) {
    std::lock_guard lock(m_mutex);
    m_clock = std::move(nowMs);
}

// Example with the clock at 5000 ms: the first call gives 5000000 and a second call in the same
// millisecond gives 5000001. If the clock then reads 4999, the result 4999000 is not greater than
// the last time, so 5000002 is returned. A negative clock reading is clamped to 0.
quint64 VLSyncActionManager::fetchNewActionTime() {
    std::lock_guard lock(m_mutex);
    const qint64 nowMs = m_clock ? m_clock() : static_cast<qint64>(QDateTime::currentMSecsSinceEpoch());
    const quint64 ms = static_cast<quint64>(std::max<qint64>(nowMs, 0));
    if (ms != m_beforActionTime) {
        m_beforActionTime = ms;
        m_currentIndex = 0;
    } else {
        ++m_currentIndex;
    }
    quint64 time = ms * 1000 + m_currentIndex;
    // A burst past 1000 in one millisecond, or a clock set back, must not repeat an earlier time:
    // the order of actions is their time.
    if (time <= m_lastActionTime && m_lastActionTime != 0) {
        time = m_lastActionTime + 1;
    }
    m_lastActionTime = time;
    return time;
}

VLSyncActionType VLSyncActionManager::fetchNodeSyncAction(const VLSyncNode& node) {
    switch (node.check()) {
    case VLNodeCheckResultNothing:
        return VLSyncActionTypeNone;
    case VLNodeCheckResultDeleteLocal:
        return VLSyncActionTypeDeleteLocal;
    case VLNodeCheckResultDeleteServer:
        return VLSyncActionTypeDeleteServer;
    case VLNodeCheckResultDownload:
        return VLSyncActionTypeDownload;
    case VLNodeCheckResultUpload:
        return VLSyncActionTypeUpload;
    case VLNodeCheckResultConflict:
        return VLSyncActionTypeConflict;
    }
    // Reached only for a check value outside the listed cases.
    return VLSyncActionTypeNone;
}

// stat follows links, so a link to a missing target counts as absent. The item must also be
// readable by this process.
bool VLSyncActionManager::readableItemExists(const QString& fullPath) {
    const QByteArray path = fullPath.toLocal8Bit();
    struct stat st {};
    return ::stat(path.constData(), &st) == 0 && ::access(path.constData(), R_OK) == 0;
}

VLSyncActionManager::Entry VLSyncActionManager::entryFor(const VLSyncAction& action) {
    return Entry{action.objectID(), action.syncActionType(), action.path(), action.actionTime()};
}

// ---- adding work

void VLSyncActionManager::createAction(const std::shared_ptr<VLSyncNode>& node, VLSyncActionType type) {
    auto action = VLSyncAction::action();
    if (!action) {
        return; // no store (logged out)
    }
    action->setSyncActionType(type);
    action->setPath(node->path());
    action->setActionTime(fetchNewActionTime());
    action->setNode(node);
    auto setNode = [&](qint16 status, qint16 local, qint16 server) {
        node->setStatus(status);
        node->setLocalActionType(local);
        node->setServerActionType(server);
    };
    switch (type) {
    case VLSyncActionTypeUpload:
        setNode(0, 1, 0);
        action->setGcid(node->localGcid());
        action->setMd5(node->localMD5());
        action->setFileSize(static_cast<quint64>(node->localFileSize()));
        action->setModifyTime(static_cast<quint64>(node->localTimestamp()));
        action->setIsDirectory(node->localIsDir());
        break;
    case VLSyncActionTypeDownload:
        setNode(0, 0, 1);
        action->setGcid(node->serverGcid());
        action->setSelvoId(node->serverSelvoID());
        action->setFileSize(static_cast<quint64>(node->serverFileSize()));
        action->setModifyTime(static_cast<quint64>(node->serverTimestamp()));
        action->setIsDirectory(node->serverIsDir());
        break;
    case VLSyncActionTypeCommit:
        setNode(2, 0, 0);
        action->setGcid(node->localGcid());
        // A null server gcid is stored as an empty string, not as null.
        action->setOldGcid(node->serverGcid().isNull() ? QStringLiteral("") : node->serverGcid());
        action->setFileSize(static_cast<quint64>(node->localFileSize()));
        action->setModifyTime(static_cast<quint64>(node->localTimestamp()));
        action->setIsDirectory(node->localIsDir());
        action->setSelvoId(node->serverSelvoID());
        break;
    case VLSyncActionTypeDeleteLocal:
        setNode(0, 0, 2);
        break;
    case VLSyncActionTypeDeleteServer: {
        setNode(0, 2, 0);
        // Prefers the node's deleteGcid, then the local gcid, then the server gcid.
        QString gcid = node->deleteGcid();
        if (gcid.isEmpty()) {
            gcid = !node->localGcid().isEmpty() ? node->localGcid() : node->serverGcid();
        }
        action->setGcid(gcid);
        action->setFileSize(static_cast<quint64>(node->localFileSize()));
        action->setModifyTime(static_cast<quint64>(node->localTimestamp()));
        action->setIsDirectory(node->localIsDir());
        break;
    }
    case VLSyncActionTypeConflict:
        setNode(0, 1, 1);
        action->setGcid(node->serverGcid());
        action->setMd5(node->localMD5());
        action->setFileSize(static_cast<quint64>(node->serverFileSize()));
        action->setModifyTime(static_cast<quint64>(node->serverTimestamp()));
        action->setIsDirectory(node->serverIsDir());
        break;
    case VLSyncActionTypeNone:
        break;
    }
    // The save is requested before the action is queued in memory.
    saveStoreSoon();
    addActionIntoQueue(action);
}

void VLSyncActionManager::addUploadNodeIntoActionQueue(const std::shared_ptr<VLSyncNode>& node) {
    if (!node) {
        return;
    }
    // The check is read before cancleOtherAction resets the node's status and action types. With a
    // check of Nothing the node's work is still cancelled, but no upload is created.
    const VLNodeCheckResult check = node->check();
    cancleOtherAction(node);
    if (check != VLNodeCheckResultNothing) {
        createAction(node, VLSyncActionTypeUpload);
    }
}

void VLSyncActionManager::addDownloadNodeIntoActionQueue(const std::shared_ptr<VLSyncNode>& node) {
    if (!node) {
        return;
    }
    // A path that may not be written is never downloaded (the change processor refuses such
    // entries already; this also covers nodes stored before that check existed).
    if (VLServerPath::validateNodePath(node->path()).isError()) {
        // Cancelling still resets the node's status and action types even though nothing is
        // queued.
        cancleOtherAction(node);
        return;
    }
    // Nothing to fetch when the local item already holds the server's content. An absent local
    // content id matches nothing.
    if (node->serverActionType() != VLNodeActionTypeDeleted && node->status() != VLSyncNodeStatusDeleting &&
        !node->localGcid().isEmpty() && node->localGcid() == node->serverGcid() &&
        readableItemExists(node->fullPath())) {
        // This path is taken only when the server side is not marked deleted, the node is not
        // deleting, both gcids are non-empty and equal, and the item is readable on disk.
        cancleOtherAction(node);
        return;
    }
    cancleOtherAction(node);
    createAction(node, VLSyncActionTypeDownload);
}

void VLSyncActionManager::addCommitNodeIntoActionQueue(const std::shared_ptr<VLSyncNode>& node) {
    if (!node) {
        return;
    }
    // The node's other work is cancelled only when it is not uploading and its check is not
    // Nothing. Even then uploads are kept. The commit record is created in every case.
    if (node->status() != VLSyncNodeStatusUploading && node->check() != VLNodeCheckResultNothing) {
        cancleOtherActionExceptUpload(node);
    }
    createAction(node, VLSyncActionTypeCommit);
}

void VLSyncActionManager::addDeleteLocalNodeIntoActionQueue(const std::shared_ptr<VLSyncNode>& node) {
    if (!node) {
        return;
    }
    const VLNodeCheckResult check = node->check();
    // An indexing node, a node with nothing to do, or a path that may not be written gets its work
    // cancelled and no deletion.
    if (check == VLNodeCheckResultNothing || node->status() == VLSyncNodeStatusIndexing ||
        VLServerPath::validateNodePath(node->path()).isError()) {
        cancleOtherAction(node);
        return;
    }
    if (check == VLNodeCheckResultDeleteLocal || node->status() == VLSyncNodeStatusDeleting) {
        const auto actions = node->actions();
        // When the node's only action is already a local delete, nothing is cancelled or created,
        // so the existing record keeps its time.
        if (actions.size() == 1 && actions.front()->syncActionType() == VLSyncActionTypeDeleteLocal) {
            return; // already queued
        }
    }
    cancleOtherAction(node);
    createAction(node, VLSyncActionTypeDeleteLocal);
}

void VLSyncActionManager::addDeleteServerNodeIntoActionQueue(const std::shared_ptr<VLSyncNode>& node) {
    if (!node) {
        return;
    }
    // The item is tested after links are followed and must be readable.
    if (readableItemExists(node->fullPath())) {
        return; // the item is back (or never left): nothing to delete on the server
    }
    addReplacedDeleteServerNodeIntoActionQueue(node);
}

void VLSyncActionManager::addReplacedDeleteServerNodeIntoActionQueue(
    const std::shared_ptr<VLSyncNode>& node) {
    if (!node) {
        return;
    }
    // No disk test here, unlike addDeleteServerNodeIntoActionQueue.
    cancleOtherAction(node);
    createAction(node, VLSyncActionTypeDeleteServer);
}

void VLSyncActionManager::addConflictNodeIntoActionQueue(const std::shared_ptr<VLSyncNode>& node) {
    if (!node) {
        return;
    }
    cancleOtherAction(node);
    createAction(node, VLSyncActionTypeConflict);
}

void VLSyncActionManager::addActionIntoQueue(const std::shared_ptr<VLSyncAction>& action) {
    if (!action || m_needResumeFromDatabase.load()) {
        return;
    }
    // The count is raised at once, while the append is queued. The entry is copied from the record
    // here because the record is used only on the store's queue.
    addNodeCountFromDictionary(action->nodeID());
    Entry entry = entryFor(*action);
    m_queue->async([this, entry] { m_actions.append(entry); });
}

// ---- taking work

bool VLSyncActionManager::isEmpty() {
    bool empty = true;
    // sync waits for appends and removals queued earlier, so the answer includes them. Calling
    // this on the action queue itself would deadlock.
    m_queue->sync([&] { empty = m_actions.size() == 0; });
    return empty;
}

bool VLSyncActionManager::hasUploadOrCommit() {
    bool found = false;
    m_queue->sync([&] { found = m_actions.hasUploadOrCommit(); });
    return found;
}

VLObjectID VLSyncActionManager::fetchFirstActionID() {
    Entry entry;
    bool found = false;
    m_queue->sync([&] { found = m_actions.takeFirst(&entry); });
    // An empty VLObjectID means nothing was waiting.
    return found ? entry.id : VLObjectID{};
}

VLObjectID VLSyncActionManager::fetchFirstUploadActionID() {
    Entry entry;
    bool found = false;
    m_queue->sync([&] { found = m_actions.takeFirstUploadOrCommit(&entry); });
    return found ? entry.id : VLObjectID{};
}

void VLSyncActionManager::moveActionToWaitQueue(const std::shared_ptr<VLSyncAction>& action,
                                                const std::function<void()>& completion) {
    if (action) {
        Entry entry = entryFor(*action);
        // sync, so the action is parked before completion runs. Parking an id that is already
        // parked leaves it in place.
        m_queue->sync([&] { m_waitActions.append(entry); });
    }
    if (completion) {
        completion();
    }
}

// ---- finishing or dropping work

void VLSyncActionManager::removeActionFromQueueWithActionID(const VLObjectID& actionID,
                                                            bool isCommitRequest) {
    // Queued, not waited for, so a following fetch on another thread still sees the order of
    // calls. Unlisted ids are ignored.
    m_queue->async([this, actionID, isCommitRequest] {
        m_actions.remove(actionID);
        if (isCommitRequest) {
            m_waitActions.remove(actionID);
        }
    });
}

// Takes a snapshot of the parked ids for the path, then looks each one up in the store. Ids whose
// record is gone are unparked. The first record that still has this path and passes match is
// deleted and its node's count lowered, and the search stops there. Unparking is queued. A save is
// requested even without a store.
void VLSyncActionManager::removeWaitActionMatching(const QString& nodePath,
                                                   const std::function<bool(const VLSyncAction&)>& match) {
    std::vector<VLObjectID> waiting;
    m_queue->sync([&] { waiting = m_waitActions.idsWithPath(nodePath); });
    auto context = storeContext();
    if (context) {
        std::vector<VLObjectID> unpark;
        for (const VLObjectID& id : waiting) {
            auto action = context->existingObject<VLSyncAction>(id);
            if (!action) {
                // Deleted with its node (or by a cancel) while parked: left listed, it would count
                // as work until the next tidy-up.
                unpark.push_back(id);
                continue;
            }
            if (action->path() != nodePath || !match(*action)) {
                continue;
            }
            unpark.push_back(id);
            const VLObjectID nodeID = action->nodeID();
            context->deleteObject(action);
            deleteNodeCountFromDictionary(nodeID);
            break;
        }
        if (!unpark.empty()) {
            m_queue->async([this, unpark = std::move(unpark)] {
                for (const VLObjectID& id : unpark) {
                    m_waitActions.remove(id);
                }
            });
        }
    }
    saveStoreSoon();
}

void VLSyncActionManager::removeWaitActionWithPath(const QString& nodePath, quint64 actionTime,
                                                   const std::function<void()>& completion) {
    // An actionTime of 0 matches any parked action of the path.
    removeWaitActionMatching(nodePath, [actionTime](const VLSyncAction& a) {
        return actionTime == 0 || a.actionTime() == actionTime;
    });
    if (completion) {
        completion();
    }
}

void VLSyncActionManager::removeWaitActionWithPath(const QString& nodePath, VLSyncActionType syncActionType,
                                                   const std::function<void()>& completion) {
    removeWaitActionMatching(
        nodePath, [syncActionType](const VLSyncAction& a) { return a.syncActionType() == syncActionType; });
    if (completion) {
        completion();
    }
}

// ---- cancelling

void VLSyncActionManager::removeActionRecord(const VLObjectID& actionID) {
    // With hooks, deleting the record and lowering the count are left to the sync manager; without
    // hooks, a record that is already gone is simply ignored.
    if (auto hooks = this->hooks()) {
        hooks->removeActionWithID(actionID);
        return;
    }
    auto context = storeContext();
    if (!context) {
        return;
    }
    if (auto action = context->existingObject<VLSyncAction>(actionID)) {
        const VLObjectID nodeID = action->nodeID();
        context->deleteObject(action);
        deleteNodeCountFromDictionary(nodeID);
    }
}

void VLSyncActionManager::cancelActions(const std::shared_ptr<VLSyncNode>& node, bool exceptUpload) {
    // With exceptUpload and the node uploading, nothing is cancelled at all; only the three fields
    // are reset below.
    if (!exceptUpload || node->status() != VLSyncNodeStatusUploading) {
        const auto hooks = this->hooks();
        const QString path = node->path();
        std::vector<VLObjectID> cancelled;
        for (const auto& action : node->actions()) {
            const qint16 type = action->syncActionType();
            if (exceptUpload && type == VLSyncActionTypeUpload) {
                continue; // the running upload goes on; its end queues the commit
            }
            switch (type) {
            case VLSyncActionTypeUpload:
                if (hooks) {
                    hooks->cancelUploadWithFilePath(path);
                }
                break;
            case VLSyncActionTypeDownload:
                if (hooks) {
                    hooks->cancelDownloadWithFileId(downloadIdForNode(*node), path);
                }
                break;
            case VLSyncActionTypeCommit:
            case VLSyncActionTypeDeleteServer:
                if (hooks) {
                    hooks->cancelCommitWithPath(action->path(), action->actionTime());
                }
                // For commit kinds the parked copy is also removed, which deletes its record.
                // removeActionRecord below then finds nothing to delete, or leaves it to the
                // hooks, which delete only when the record still exists.
                removeWaitActionWithPath(path, action->actionTime());
                break;
            default:
                break;
            }
            // Only commit and delete-on-server actions are parked, so only they are also dropped
            // from the parked list.
            const bool isCommit = type == VLSyncActionTypeCommit || type == VLSyncActionTypeDeleteServer;
            removeActionFromQueueWithActionID(action->objectID(), isCommit);
            cancelled.push_back(action->objectID());
        }
        // Records are deleted only after every action of the node has been read in the loop.
        for (const VLObjectID& id : cancelled) {
            removeActionRecord(id);
        }
    }
    // Status and both action types become 0 even when nothing was cancelled.
    node->setStatus(VLSyncNodeStatusIdle);
    node->setLocalActionType(VLNodeActionTypeNone);
    node->setServerActionType(VLNodeActionTypeNone);
}

void VLSyncActionManager::cancleOtherAction(const std::shared_ptr<VLSyncNode>& node) {
    if (node) {
        cancelActions(node, false);
    }
}

void VLSyncActionManager::cancleOtherActionExceptUpload(const std::shared_ptr<VLSyncNode>& node) {
    if (node) {
        cancelActions(node, true);
    }
}

// ---- counts

void VLSyncActionManager::addNodeCountFromDictionary(const VLObjectID& nodeID) {
    std::lock_guard lock(m_mutex);
    qint64& count = m_totalNodes[nodeID];
    // A new entry or one kept at −1 starts again at 1.
    count = count <= 0 ? 1 : count + 1;
}

void VLSyncActionManager::deleteNodeCountFromDictionary(const VLObjectID& nodeID) {
    std::lock_guard lock(m_mutex);
    auto it = m_totalNodes.find(nodeID);
    if (it == m_totalNodes.end()) {
        return;
    }
    // A count of 1 or less becomes −1, which keeps the key: two actions go 2, 1, then −1. An
    // unknown node is ignored.
    it->second = it->second < 2 ? -1 : it->second - 1;
}

qint64 VLSyncActionManager::fetchAllSyncCount() {
    std::lock_guard lock(m_mutex);
    // Counts keys, so nodes whose work already ended (−1) are included until the lists are next
    // found empty.
    return static_cast<qint64>(m_totalNodes.size());
}

qint64 VLSyncActionManager::fetchSyncQueueCount() {
    size_t count = 0;
    bool onlyParked = false;
    m_queue->sync([&] {
        // Both sizes are read in one block, so they describe the same moment.
        count = m_actions.size() + m_waitActions.size();
        onlyParked = m_actions.size() == 0 && m_waitActions.size() != 0;
    });
    bool tidy = false;
    {
        std::lock_guard lock(m_mutex);
        if (count == 0) {
            m_totalNodes.clear();
        }
        // With nothing left to take, parked ids are all that keeps the count up: make sure each
        // still stands for a record now, not at the next 100th call.
        tidy = ++m_countIndex % kTidyEvery == 0 || onlyParked;
    }
    if (tidy) {
        adjuestWaitQueueCount();
    }
    return static_cast<qint64>(count);
}

// The tidy step takes a snapshot of the parked entries, checks each id in the store, and queues
// the removal of those whose record is gone.
void VLSyncActionManager::adjuestWaitQueueCount() {
    VLPersistentManager* manager = VLPersistentManager::sharedManager();
    if (!manager) {
        return;
    }
    auto tidy = [this] {
        std::vector<Entry> waiting;
        m_queue->sync([&] { waiting = m_waitActions.entries(); });
        auto context = storeContext();
        if (!context) {
            return;
        }
        for (const Entry& entry : waiting) {
            if (!context->existingObject<VLSyncAction>(entry.id)) {
                const VLObjectID id = entry.id;
                m_queue->async([this, id] { m_waitActions.remove(id); });
            }
        }
    };
    // Called from the store's queue (the processor) it runs at once; elsewhere it is queued there.
    if (manager->queue().isCurrent()) {
        tidy();
    } else {
        manager->performBlock([life = m_life, tidy] {
            std::lock_guard lock(life->mutex);
            if (life->alive) {
                tidy();
            }
        });
    }
}

// ---- saving

void VLSyncActionManager::saveStoreSoon() {
    VLPersistentManager* manager = VLPersistentManager::sharedManager();
    if (!manager) {
        return;
    }
    {
        std::lock_guard lock(gSaveMutex);
        if (!gSavesQueued.insert(manager).second) {
            return; // a save queued earlier has not run yet and will take these changes too
        }
    }
    // The manager's queue runs this before the manager closes the store.
    manager->performBlock([manager] {
        {
            std::lock_guard lock(gSaveMutex);
            gSavesQueued.erase(manager);
        }
        manager->save(); // a no-op while an update holds the save lock
    });
}

// ---- resuming

void VLSyncActionManager::SetNeedResumeFromDatabase(bool needResume) {
    m_needResumeFromDatabase.store(needResume);
}

// Takes a snapshot of the waiting and parked lists, then merges the given ids with the ones
// already waiting. Duplicates, parked ids and ids without a record are dropped. Records come from
// one fetchAllActions query, with a lookup by id for the rest. The stable sort orders by action
// time and keeps the earlier listing first on equal times. Node counts are rebuilt from scratch,
// and the waiting list is replaced in one queued block.
void VLSyncActionManager::resumeFromAllSyncActions(const std::vector<VLObjectID>& actionIDs) {
    std::vector<Entry> queued;
    std::unordered_set<VLObjectID> parked;
    m_queue->sync([&] {
        queued = m_actions.entries();
        for (const Entry& e : m_waitActions.entries()) {
            parked.insert(e.id);
        }
    });
    VLPersistentManager* manager = VLPersistentManager::sharedManager();
    if (!manager) {
        return;
    }
    // One query for the records instead of one per id.
    std::unordered_map<VLObjectID, std::shared_ptr<VLSyncAction>> records;
    for (auto& action : manager->fetchAllActions()) {
        records.emplace(action->objectID(), action);
    }
    std::unordered_set<VLObjectID> seen;
    std::vector<std::shared_ptr<VLSyncAction>> merged;
    auto take = [&](const VLObjectID& id) {
        // An action taken and parked is running: queueing it again would run it twice.
        if (!seen.insert(id).second || parked.count(id)) {
            return;
        }
        auto it = records.find(id);
        auto action = it != records.end() ? it->second : manager->existingObject<VLSyncAction>(id);
        if (action) {
            merged.push_back(action);
        }
    };
    for (const VLObjectID& id : actionIDs) {
        take(id);
    }
    for (const Entry& e : queued) {
        take(e.id);
    }
    std::stable_sort(merged.begin(), merged.end(),
                     [](const auto& a, const auto& b) { return a->actionTime() < b->actionTime(); });
    {
        std::lock_guard lock(m_mutex);
        m_totalNodes.clear();
    }
    std::vector<Entry> entries;
    entries.reserve(merged.size());
    for (const auto& action : merged) {
        addNodeCountFromDictionary(action->nodeID());
        entries.push_back(entryFor(*action));
    }
    m_queue->async([this, entries = std::move(entries)] {
        m_actions.clear();
        for (const Entry& e : entries) {
            m_actions.append(e);
        }
    });
}

std::vector<VLObjectID> VLSyncActionManager::queuedActionIDs() {
    std::vector<VLObjectID> out;
    m_queue->sync([&] {
        for (const Entry& e : m_actions.entries()) {
            out.push_back(e.id);
        }
    });
    return out;
}

std::vector<VLObjectID> VLSyncActionManager::waitingActionIDs() {
    std::vector<VLObjectID> out;
    m_queue->sync([&] {
        for (const Entry& e : m_waitActions.entries()) {
            out.push_back(e.id);
        }
    });
    return out;
}

// ---- versions committed and not answered yet

namespace {
// A folder's content id says nothing (the sides spell it differently): only its kind counts.
QString committedKey(const QString& gcid, bool isDir) {
    // Lowercasing makes gcids that differ only in case match; every folder shares the empty key.
    return isDir ? QString() : gcid.toLower();
}
} // namespace

void VLSyncActionManager::noteCommittedVersion(const QString& path, const QString& gcid, bool isDir) {
    // A file needs a gcid to be noted. The same version noted twice is kept twice, so it takes two
    // echoes to clear it.
    if (path.isEmpty() || (!isDir && gcid.isEmpty())) {
        return;
    }
    std::lock_guard lock(m_mutex);
    m_committedVersions[path].push_back(committedKey(gcid, isDir));
}

void VLSyncActionManager::forgetCommittedVersion(const QString& path, const QString& gcid, bool isDir) {
    takeCommittedVersion(path, gcid, isDir);
}

// Removes one occurrence only and drops the path once its list is empty.
bool VLSyncActionManager::takeCommittedVersion(const QString& path, const QString& gcid, bool isDir) {
    if (!isDir && gcid.isEmpty()) {
        return false;
    }
    std::lock_guard lock(m_mutex);
    auto it = m_committedVersions.find(path);
    if (it == m_committedVersions.end()) {
        return false;
    }
    auto& versions = it.value();
    auto found = std::find(versions.begin(), versions.end(), committedKey(gcid, isDir));
    if (found == versions.end()) {
        return false;
    }
    versions.erase(found);
    if (versions.empty()) {
        m_committedVersions.erase(it);
    }
    return true;
}

void VLSyncActionManager::forgetCommittedVersionsAtOrBelow(const QString& path) {
    // The trailing "/" keeps "/a" from matching "/ab". For path "/" the prefix is "/", which
    // matches every stored path.
    const QString prefix = path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
    std::lock_guard lock(m_mutex);
    for (auto it = m_committedVersions.begin(); it != m_committedVersions.end();) {
        if (it.key() == path || it.key().startsWith(prefix)) {
            it = m_committedVersions.erase(it);
        } else {
            ++it;
        }
    }
}
