// Work the engine dropped after repeated failures, and the items that cannot sync.
#include "VLSyncManagerPrivate.h"

#include <QDebug>
#include <QFile>

#include <algorithm>
#include <chrono>
#include <unordered_set>

namespace {

// Steady-clock milliseconds, so due times are unaffected by wall-clock changes; only differences
// between these values are used.
qint64 steadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Idle nodes with a pending change; the partial index on pending changes serves it.
const QString kDroppedCandidates =
    QStringLiteral("WHERE (localActionType != 0 OR serverActionType != 0) AND status = 0");

// Gives the fixed reason text alone when the node has no error message, otherwise that text, a
// full-width colon and the message.
QString failedReason(const VLSyncNode& node) {
    const QString reason = QStringLiteral("多次尝试后仍未成功");
    return node.errorMessage().isEmpty() ? reason : reason + QStringLiteral("：") + node.errorMessage();
}

} // namespace

// ---- items that cannot sync

void VLSyncManager::Private::setUnsyncable(const QString& nodePath, UnsyncableEntry entry) {
    // Calls without a path are ignored.
    if (nodePath.isEmpty()) {
        return;
    }
    std::lock_guard lock(unsyncableMutex);
    // A Recorded entry can only be replaced by another Recorded entry, while Failed and Refused
    // entries overwrite each other freely. For example, Recorded then Failed for one path keeps
    // the Recorded reason.
    auto it = unsyncable.find(nodePath);
    // A reason recorded on purpose stays until it is cleared on purpose.
    if (it != unsyncable.end() && it->second.kind == UnsyncableKind::Recorded &&
        entry.kind != UnsyncableKind::Recorded) {
        return;
    }
    unsyncable[nodePath] = std::move(entry);
}

// Removes the entry only when its kind matches, so clearing a Failed entry never removes a
// Recorded reason for the same path; an unknown path is a no-op.
void VLSyncManager::Private::clearUnsyncable(const QString& nodePath, UnsyncableKind kind) {
    std::lock_guard lock(unsyncableMutex);
    auto it = unsyncable.find(nodePath);
    if (it != unsyncable.end() && it->second.kind == kind) {
        unsyncable.erase(it);
    }
}

void VLSyncManager::recordUnsyncableItem(const QString& nodePath, const QString& reason) {
    d->setUnsyncable(nodePath, {Private::UnsyncableKind::Recorded, reason, {}});
}

void VLSyncManager::clearUnsyncableItem(const QString& nodePath) {
    d->clearUnsyncable(nodePath, Private::UnsyncableKind::Recorded);
}

// Returns a snapshot of every entry and prunes, in the same pass, Refused entries whose item no
// longer exists on disk.
std::vector<VLUnsyncableItem> VLSyncManager::unsyncableItems() const {
    std::vector<VLUnsyncableItem> out;
    // Encoded paths are collected here and removed from refusedReported only after unsyncableMutex
    // is released, so this method never holds both mutexes at once.
    std::vector<QByteArray> gone;
    {
        std::lock_guard lock(d->unsyncableMutex);
        for (auto it = d->unsyncable.begin(); it != d->unsyncable.end();) {
            // A refused name counts while it is there: renamed or removed, nothing waits.
            if (it->second.kind == Private::UnsyncableKind::Refused &&
                !VLPathInfo::read(it->second.encodedFullPath).exists) {
                gone.push_back(it->second.encodedFullPath);
                it = d->unsyncable.erase(it);
                continue;
            }
            out.push_back({it->first, it->second.reason});
            ++it;
        }
    }
    if (!gone.empty()) {
        // Made again under the same name, it is reported again.
        std::lock_guard lock(d->refusedMutex);
        for (const QByteArray& encoded : gone) {
            d->refusedReported.remove(encoded);
        }
    }
    return out;
}

// Counts dropped nodes that have no tracked entry yet or have not reached the retry limit. Nodes
// already reported as Failed are left out. Runs synchronously on the store queue and returns 0
// without a context.
qint64 VLSyncManager::waitingRetryCount() const {
    qint64 count = 0;
    d->store->performBlockAndWait([&] {
        auto ctx = d->context();
        if (!ctx) {
            return;
        }
        for (const auto& node : ctx->fetchObjects<VLSyncNode>(kDroppedCandidates)) {
            if (!d->isDroppedLocked(*node)) {
                continue;
            }
            auto it = d->dropped.find(node->objectID().rowId);
            if (it == d->dropped.end() || !it->second.counted) {
                ++count;
            }
        }
    });
    return count;
}

// Doubles the minimum once per retry and stops once the cap is reached. With min 1000 and max
// 60000: 3 retries give 8000, and 10 retries stop at 64000, which is clamped to 60000. A minimum
// below 1 becomes 1; if max is below min, min is the cap. The qint64 type keeps the doubling from
// overflowing before the clamp.
int VLSyncManager::droppedRetryPauseMs(int retries, int minMs, int maxMs) {
    qint64 pause = std::max(minMs, 1);
    for (int i = 0; i < retries && pause < maxMs; ++i) {
        pause *= 2;
    }
    return static_cast<int>(std::min<qint64>(pause, std::max(minMs, maxMs)));
}

// ---- dropped work (store queue)

bool VLSyncManager::Private::isDroppedLocked(const VLSyncNode& node) const {
    // The candidate query only narrows the rows; this predicate decides. It also requires no
    // queued actions, no conflict, a check result other than Nothing, and a path that is not
    // excluded.
    return node.status() == VLSyncNodeStatusIdle &&
           (node.localActionType() != VLNodeActionTypeNone ||
            node.serverActionType() != VLNodeActionTypeNone) &&
           node.actions().empty() && !node.isConflicting() && node.check() != VLNodeCheckResultNothing &&
           !isExcluded(node.path());
}

// Returns true only when the node was put on an action or index queue. Callers use false to
// reschedule without counting a retry. Resetting the retry count gives the processor its full
// number of attempts again.
bool VLSyncManager::Private::requeueDroppedLocked(const std::shared_ptr<VLSyncNode>& node) {
    // The normal path of the work, with every check a first attempt makes: a download or a local
    // deletion looks at the local item first, a local change is indexed again.
    node->setRetryCount(0);
    const QString full = fullPathOf(node->path());
    const VLPathInfo info = VLPathInfo::read(QFile::encodeName(full));
    switch (node->check()) {
    case VLNodeCheckResultDownload:
        actions->addDownloadNodeIntoActionQueue(node);
        return true;
    case VLNodeCheckResultDeleteLocal:
        actions->addDeleteLocalNodeIntoActionQueue(node);
        return true;
    case VLNodeCheckResultConflict:
        actions->addConflictNodeIntoActionQueue(node);
        return true;
    case VLNodeCheckResultDeleteServer:
        if (!info.exists) {
            actions->addDeleteServerNodeIntoActionQueue(node);
            return true;
        }
        // A server deletion whose local item still exists is treated as a local change and
        // indexed.
        [[fallthrough]];
    case VLNodeCheckResultUpload:
        if (!info.exists || info.isLink) {
            return false; // gone meanwhile: a walk or the monitor takes it as a deletion
        }
        // Leaving Idle removes the node from isDroppedLocked until it settles again.
        node->setStatus(VLSyncNodeStatusIndexing);
        addNodeToIndexQueueWithPath(full, node->objectID());
        return true;
    default:
        return false;
    }
}

// Clears the Failed reason only if this row is the one that reported it.
void VLSyncManager::Private::forgetDroppedLocked(qint64 row) {
    auto it = dropped.find(row);
    if (it == dropped.end()) {
        return;
    }
    if (it->second.counted) {
        clearUnsyncable(it->second.path, UnsyncableKind::Failed);
    }
    dropped.erase(it);
}

void VLSyncManager::Private::queueDroppedSweep(int delayMs) {
    // The exchange lets at most one sweep be pending at a time. The flag is reset on the store
    // queue just before the sweep runs, so a request made during a sweep queues another one.
    if (stopping || droppedSweepQueued.exchange(true)) {
        return;
    }
    // The weak pointer lets a destroyed Private skip both the delayed main-queue hop and the
    // store-queue hop.
    std::weak_ptr<Private> weak = weak_from_this();
    VLDispatchQueue::main().after(std::max(delayMs, 0), [weak] {
        auto d = weak.lock();
        if (!d || d->stopping) {
            return;
        }
        d->store->performBlock([weak] {
            auto d = weak.lock();
            if (!d || d->stopping) {
                return;
            }
            d->droppedSweepQueued = false;
            d->sweepDroppedWorkLocked(false);
        });
    });
}

// With startUp set, every dropped node is requeued at once. Otherwise a node first gets a due time
// and is requeued at a later sweep once that time has passed. For example, with min 1000, a node
// first seen at now 5000 is due at 6000; a sweep at 6200 requeues it, sets retries to 1 and clears
// dueMs. If it is dropped again, the next due time is 2000 ms later.
void VLSyncManager::Private::sweepDroppedWorkLocked(bool startUp) {
    auto ctx = context();
    if (!ctx || stopping) {
        return;
    }
    const qint64 now = steadyNowMs();
    std::unordered_set<qint64> found;
    bool queued = false;
    for (const auto& node : ctx->fetchObjects<VLSyncNode>(kDroppedCandidates)) {
        if (!isDroppedLocked(*node)) {
            continue;
        }
        const qint64 row = node->objectID().rowId;
        found.insert(row);
        // A new row gets a default entry here; dropped keeps its retry history across sweeps.
        DroppedWork& work = dropped[row];
        work.path = node->path();
        // counted is set once per entry, so the Failed reason is recorded once until the entry is
        // forgotten.
        if (node->retryCount() >= kProcessorRetryLimit && !work.counted) {
            work.counted = true;
            setUnsyncable(work.path, {UnsyncableKind::Failed, failedReason(*node), {}});
        }
        if (startUp) {
            queued = requeueDroppedLocked(node) || queued;
            // Start-up requeues do not raise retries, and the cleared due time means the pause is
            // scheduled afresh if the node is dropped again.
            work.dueMs = 0;
            continue;
        }
        if (work.dueMs == 0) {
            work.dueMs = now + VLSyncManager::droppedRetryPauseMs(work.retries, cfg.droppedRetryMinMs,
                                                                  cfg.droppedRetryMaxMs);
        } else if (work.dueMs <= now) {
            qDebug().noquote() << QStringLiteral("dropped work queued again: %1 (retry %2)")
                                      .arg(work.path)
                                      .arg(work.retries + 1);
            if (requeueDroppedLocked(node)) {
                ++work.retries;
                work.dueMs = 0;
                queued = true;
            } else {
                // The node could not be queued, so it waits again with the same retry count and
                // the pause does not grow.
                work.dueMs = now + VLSyncManager::droppedRetryPauseMs(work.retries, cfg.droppedRetryMinMs,
                                                                      cfg.droppedRetryMaxMs);
            }
        }
    }
    // Work no longer found dropped: synced, gone or left out of sync, unless its retry still runs.
    for (auto it = dropped.begin(); it != dropped.end();) {
        if (found.count(it->first)) {
            ++it;
            continue;
        }
        auto node = ctx->existingObject<VLSyncNode>(VLObjectID{VLEntity::SyncNode, it->first});
        // The entry is kept while a retry for the same path is still in flight, either through
        // queued actions or a status from Indexing to Deleting, so its retry count survives. A
        // changed path or an excluded path ends the entry.
        const bool running = node && node->path() == it->second.path && !isExcluded(node->path()) &&
                             (!node->actions().empty() || (node->status() >= VLSyncNodeStatusIndexing &&
                                                           node->status() <= VLSyncNodeStatusDeleting));
        if (running) {
            ++it;
            continue;
        }
        if (it->second.counted) {
            clearUnsyncable(it->second.path, UnsyncableKind::Failed);
        }
        it = dropped.erase(it);
    }
    // The store is saved and processing is requested only when something was queued.
    if (queued) {
        store->save();
        q->shouldProcessActions();
    }
    // next is the earliest due time; 0 means nothing is due, and the timer is then cancelled and
    // not rearmed.
    qint64 next = 0;
    for (const auto& entry : dropped) {
        if (entry.second.dueMs > 0 && (next == 0 || entry.second.dueMs < next)) {
            next = entry.second.dueMs;
        }
    }
    std::weak_ptr<Private> weak = weak_from_this();
    onMain([weak, next, now] {
        auto d = weak.lock();
        if (!d || d->stopping) {
            return;
        }
        d->droppedRetryTimer.cancel();
        if (next == 0) {
            return;
        }
        d->droppedRetryTimer =
            VLDispatchQueue::main().after(static_cast<int>(std::max<qint64>(next - now, 0)), [weak] {
                auto d = weak.lock();
                if (!d || d->stopping) {
                    return;
                }
                d->store->performBlock([weak] {
                    if (auto d = weak.lock(); d && !d->stopping) {
                        d->sweepDroppedWorkLocked(false);
                    }
                });
            });
    });
}
