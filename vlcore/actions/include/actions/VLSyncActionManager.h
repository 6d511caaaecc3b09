#pragma once

#include "actions/VLSyncManagerHooks.h"
#include "store/VLObjectID.h"
#include "store/VLStoreTypes.h"

#include <QHash>
#include <QString>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

class VLDispatchQueue;
class VLSyncAction;
class VLSyncNode;

// The queue of synchronisation work. Each unit of work is a VLSyncAction record in the sync store
// attached to one node; the manager creates those records, cancels the work a new action
// supersedes, and keeps two in-memory lists of action ids: the actions waiting to be taken, oldest
// first, and the actions that were taken and wait for their commit.
//
// Threads: every operation that reads or writes records (the add..., cancle..., remove... and
// resume calls) runs on the sync store's queue, inside a store block. The two lists belong to the
// serial queue "com.tavrin.queue.action" and are changed only in blocks on it; the calls that answer
// from them (isEmpty, fetchFirst..., the counts) wait for that queue and may be made from any
// thread except the action queue itself. The node counts and the action clock are guarded by a
// mutex of their own.
class VLSyncActionManager {
public:
    static VLSyncActionManager& sharedManager();
    // Drops the shared instance (tests; a logout). The next sharedManager() starts empty.
    static void resetSharedManager();

    VLSyncActionManager();
    ~VLSyncActionManager(); // waits for the blocks already queued on the action queue
    VLSyncActionManager(const VLSyncActionManager&) = delete;
    VLSyncActionManager& operator=(const VLSyncActionManager&) = delete;

    // The sync manager's side (cancelling transfers, deleting action records, the exclusion test).
    // Without hooks records are deleted here and nothing running elsewhere is cancelled. Any thread.
    void setHooks(std::shared_ptr<VLSyncManagerHooks> hooks);
    std::shared_ptr<VLSyncManagerHooks> hooks() const;

    // ---- action times ----
    // Milliseconds since 1970 × 1000 plus a sequence number within the millisecond: unique and
    // increasing (a burst of more than 1000 in one millisecond borrows from the next one rather
    // than repeat or go back). Any thread.
    quint64 fetchNewActionTime();
    // The clock read by fetchNewActionTime (milliseconds since 1970); tests replace it.
    void setClockForTesting(std::function<qint64()> nowMs);

    // The action type a node's check result calls for (0 nothing, 5, 6, 3, 2, 7).
    static VLSyncActionType fetchNodeSyncAction(const VLSyncNode& node);

    // ---- adding work (store queue) ----
    // Each creates the action record for the node (fields by kind), cancels the node's other work
    // as the kind requires, saves the store (a no-op while saving is locked) and queues the action.
    // The decisions not to queue anything are documented per call in the .cpp.
    void addUploadNodeIntoActionQueue(const std::shared_ptr<VLSyncNode>& node);
    void addDownloadNodeIntoActionQueue(const std::shared_ptr<VLSyncNode>& node);
    void addCommitNodeIntoActionQueue(const std::shared_ptr<VLSyncNode>& node);
    void addDeleteLocalNodeIntoActionQueue(const std::shared_ptr<VLSyncNode>& node);
    void addDeleteServerNodeIntoActionQueue(const std::shared_ptr<VLSyncNode>& node);
    // The path holds an item of the other kind now: the server's item still goes (for the plain
    // form a present item means there is nothing to delete).
    void addReplacedDeleteServerNodeIntoActionQueue(const std::shared_ptr<VLSyncNode>& node);
    void addConflictNodeIntoActionQueue(const std::shared_ptr<VLSyncNode>& node);
    // Queues an existing action record in memory (not while needResumeFromDatabase is set: the
    // queue is rebuilt from the store then). Store queue.
    void addActionIntoQueue(const std::shared_ptr<VLSyncAction>& action);

    // ---- taking work ----
    bool isEmpty();
    // Whether an upload (2) or commit (4) is waiting to be taken.
    bool hasUploadOrCommit();
    // The oldest waiting action, removed from the list; an invalid id when there is none.
    VLObjectID fetchFirstActionID();
    // The oldest waiting upload (2) or commit (4), removed from the list; the actions passed over
    // stay queued in their order. An invalid id when there is none.
    VLObjectID fetchFirstUploadActionID();
    // Parks a taken action until its commit finishes; completion runs afterwards, on the caller's
    // thread. A null action only runs the completion. Store queue.
    void moveActionToWaitQueue(const std::shared_ptr<VLSyncAction>& action,
                               const std::function<void()>& completion);

    // ---- finishing or dropping work ----
    // Removes the id from the waiting list, and with isCommitRequest also from the parked list.
    // Returns at once (the change is queued on the action queue). Any thread.
    void removeActionFromQueueWithActionID(const VLObjectID& actionID, bool isCommitRequest);
    // Finds the first parked action whose record exists and whose path and action time match (any
    // time when actionTime is 0), unparks it, deletes its record, lowers its node's count and saves.
    // Parked ids of that path whose record is already gone are unparked on the way (nothing can
    // match them any more). Synchronous; completion (optional) runs at the end, on the store queue. Store
    // queue.
    void removeWaitActionWithPath(const QString& nodePath, quint64 actionTime,
                                  const std::function<void()>& completion = {});
    // The same, matching on the action type instead of the time.
    void removeWaitActionWithPath(const QString& nodePath, VLSyncActionType syncActionType,
                                  const std::function<void()>& completion = {});

    // ---- cancelling a node's other work (store queue) ----
    // Cancels every action of the node (transfers through the hooks), unqueues and deletes them, and
    // sets the node's status and both action types to 0.
    void cancleOtherAction(const std::shared_ptr<VLSyncNode>& node);
    // As cancleOtherAction, but a running upload is left alone: nothing is cancelled while the node
    // is uploading (status 2), and uploads are never cancelled. The three fields become 0 anyway.
    void cancleOtherActionExceptUpload(const std::shared_ptr<VLSyncNode>& node);

    // ---- versions committed and not answered yet (any thread) ----
    // The change feed brings this client's own commits back (always in shared folders; in the own
    // space when another device wrote in between). A version sent for commit is remembered by path
    // until its outcome is applied or its echo is met, so the echo is not taken for a change made
    // elsewhere. Memory only: after a restart the commit is sent again and answered anew.
    void noteCommittedVersion(const QString& path, const QString& gcid, bool isDir);
    void forgetCommittedVersion(const QString& path, const QString& gcid, bool isDir);
    // Whether a server set of the path (content id, kind) is such a version; a match is forgotten.
    bool takeCommittedVersion(const QString& path, const QString& gcid, bool isDir);
    // A server deletion of the path: a later set of it, or of anything below it, is a re-creation.
    void forgetCommittedVersionsAtOrBelow(const QString& path);

    // ---- counts ----
    // The node's count of queued actions (an entry that drops to none is kept as −1, so the number
    // of keys counts the nodes with work since the lists were last empty). Any thread.
    void addNodeCountFromDictionary(const VLObjectID& nodeID);
    void deleteNodeCountFromDictionary(const VLObjectID& nodeID);
    qint64 fetchAllSyncCount();
    // Waiting plus parked actions; reading 0 empties the node counts. Every 100th call, and every
    // call that finds only parked ids left, also drops parked ids whose record is gone
    // (adjuestWaitQueueCount), so a finished burst never reads as work for long.
    qint64 fetchSyncQueueCount();
    // Drops parked ids whose record no longer exists. Reads the store: any thread but the store's.
    void adjuestWaitQueueCount();

    // ---- saving ----
    // Commits the store's open transaction soon, on the store's queue, after the blocks already
    // queued there: a burst of changes made in many store blocks is committed once. What is stored
    // is the same as with a save at the end of each block. Any thread.
    static void saveStoreSoon();

    // ---- resuming ----
    // While set, new actions go to the store only; the in-memory lists are rebuilt from the store by
    // resumeFromAllSyncActions. Any thread.
    void SetNeedResumeFromDatabase(bool needResume);
    bool needResumeFromDatabase() const { return m_needResumeFromDatabase.load(); }
    // Rebuilds the waiting list from the given ids (fetchAllSyncActions) merged with the ids already
    // waiting, ordered by action time, counting each for its node. Store queue.
    void resumeFromAllSyncActions(const std::vector<VLObjectID>& actionIDs);

    // For tests and diagnosis: snapshots of the two lists, in order. Any thread but the action queue.
    std::vector<VLObjectID> queuedActionIDs();
    std::vector<VLObjectID> waitingActionIDs();

private:
    struct Entry {
        VLObjectID id;
        qint16 type = 0;
        QString path;
        quint64 actionTime = 0;
    };
    // An ordered list of ids, each at most once, with removal by id in O(1): removed entries are
    // skipped when met. Uploads and commits are also threaded on a list of their own, so taking the
    // first of them never walks past the other kinds.
    class IdList {
    public:
        void append(const Entry& entry); // an id already listed keeps its place
        bool remove(const VLObjectID& id);
        bool takeFirst(Entry* out);
        bool takeFirstUploadOrCommit(Entry* out);
        bool hasUploadOrCommit();
        std::vector<Entry> entries() const;
        // The listed ids whose path is the given one, in list order (without walking the list).
        std::vector<VLObjectID> idsWithPath(const QString& path) const;
        size_t size() const { return m_live.size(); }
        bool contains(const VLObjectID& id) const { return m_live.count(id) != 0; }
        void clear();

    private:
        struct Slot {
            Entry entry;
            quint64 seq = 0;
        };
        struct Live {
            quint64 seq = 0; // of its listed slot
            QString path;
        };
        bool isLive(const Slot& slot) const;
        bool takeFrom(std::deque<Slot>& list, Entry* out);
        void forget(const VLObjectID& id); // drops a listed id from m_live and m_byPath
        void compact();
        std::deque<Slot> m_items;
        std::deque<Slot> m_uploads;
        std::unordered_map<VLObjectID, Live> m_live;
        QHash<QString, std::vector<VLObjectID>> m_byPath; // listed ids by path, in list order
        quint64 m_nextSeq = 1;
    };

    void createAction(const std::shared_ptr<VLSyncNode>& node, VLSyncActionType type);
    void cancelActions(const std::shared_ptr<VLSyncNode>& node, bool exceptUpload);
    void removeActionRecord(const VLObjectID& actionID);
    void removeWaitActionMatching(const QString& nodePath,
                                  const std::function<bool(const VLSyncAction&)>& match);
    static bool readableItemExists(const QString& fullPath);
    static Entry entryFor(const VLSyncAction& action);

    // Lets a block queued on the store's queue find out that the manager is gone (checked and held
    // under the mutex while the block runs).
    struct Life {
        std::mutex mutex;
        bool alive = true;
    };
    std::shared_ptr<Life> m_life = std::make_shared<Life>();
    std::unique_ptr<VLDispatchQueue> m_queue;
    // On m_queue:
    IdList m_actions;
    IdList m_waitActions;
    // Guarded by m_mutex:
    mutable std::mutex m_mutex;
    std::shared_ptr<VLSyncManagerHooks> m_hooks;
    std::unordered_map<VLObjectID, qint64> m_totalNodes;
    quint64 m_beforActionTime = 0;
    quint64 m_currentIndex = 0;
    quint64 m_lastActionTime = 0;
    std::function<qint64()> m_clock;
    quint32 m_countIndex = 0;
    std::atomic<bool> m_needResumeFromDatabase{false};
    // Guarded by m_mutex: node path → versions committed and not answered yet (content id; empty
    // for a folder, whose kind is all that counts).
    QHash<QString, std::vector<QString>> m_committedVersions;
};
