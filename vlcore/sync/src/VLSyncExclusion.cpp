/*
 * Keeps the selective-sync exclusions: the stored records, an in-memory set of their paths, and a
 * sorted snapshot of "path/" entries for fast ancestor lookups. The set, the snapshot and an
 * atomic flag are swapped together under excludeMutex. Readers take the snapshot pointer and
 * search it without holding the lock. The user's choice and the web's list each replace every
 * record on the store's queue, update the caches and then report on the main queue. The user's
 * choice can also remove synced local copies and start a rescan. Server changes under excluded
 * folders are remembered per path while a batch runs, and applied to the set and records
 * afterwards.
 */
#include "VLSyncManagerPrivate.h"

#include "env/VLUserDefaults.h"
#include "store/VLExcludeSyncPath.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <algorithm>
#include <cmath>

namespace {

// Adds a trailing "/" unless there is one, so "/a" never prefix-matches "/ab".
QString withSlash(const QString& path) {
    return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}

// Empty paths are left out; each entry gets "/" appended and the list is sorted for the binary
// search.
std::vector<QString> sortedWithSlashes(const QSet<QString>& paths) {
    std::vector<QString> sorted;
    sorted.reserve(static_cast<size_t>(paths.size()));
    for (const QString& path : paths) {
        if (!path.isEmpty()) {
            sorted.push_back(path + QLatin1Char('/'));
        }
    }
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

} // namespace

// ---- caches

void VLSyncManager::Private::updateExcludePathsCache(const QStringList& paths) {
    // The sorted snapshot is built before taking the lock, so the lock only covers the three
    // assignments.
    QSet<QString> set(paths.begin(), paths.end());
    auto sorted = std::make_shared<const std::vector<QString>>(sortedWithSlashes(set));
    std::lock_guard lock(excludeMutex);
    excludePathsCache = std::move(set);
    // The flag is stored before the snapshot is published under the same lock; isExcluded reads
    // the flag without the lock.
    hasExcludes.store(!sorted->empty(), std::memory_order_release);
    sortedExcludePathsCache = std::move(sorted);
}

std::shared_ptr<const std::vector<QString>> VLSyncManager::Private::sortedExcludes() const {
    std::lock_guard lock(excludeMutex);
    return sortedExcludePathsCache;
}

bool VLSyncManager::Private::isExcluded(const QString& path) const {
    if (!hasExcludes.load(std::memory_order_acquire)) {
        return false; // the common case, without the lock, on every path of every walk
    }
    // The shared pointer keeps this snapshot alive even if another update replaces the cache
    // during the search.
    auto sorted = sortedExcludes();
    return VLSyncManager::binarySearchIsInExcludePath(path, *sorted);
}

QSet<QString> VLSyncManager::excludePaths() const {
    std::lock_guard lock(d->excludeMutex);
    return d->excludePathsCache;
}

bool VLSyncManager::binarySearchIsInExcludePath(const QString& path) const {
    return d->isExcluded(path);
}

// Tests the path and each of its ancestors against the sorted entries; "/" itself and an empty
// path are never excluded.
bool VLSyncManager::binarySearchIsInExcludePath(const QString& path, const std::vector<QString>& sorted) {
    if (sorted.empty() || path.isEmpty() || path == QLatin1String("/")) {
        return false;
    }
    // A binary search finds an exact entry but can miss a shorter prefix entry, so each ancestor
    // is searched in turn. With entry "/a/", "/a/x/y" tries "/a/x/y/", then "/a/x/", then "/a/",
    // which matches.
    QString q = path;
    while (!q.isEmpty()) {
        const QString key = withSlash(q);
        qint64 low = 0;
        qint64 high = static_cast<qint64>(sorted.size()) - 1;
        while (low <= high) {
            const qint64 mid = (low + high) / 2;
            const QString& entry = sorted[static_cast<size_t>(mid)];
            if (key.startsWith(entry)) {
                return true;
            }
            if (key > entry) {
                low = mid + 1;
            } else {
                high = mid - 1;
            }
        }
        // One level up (a trailing "/" is ignored).
        QString trimmed = q;
        while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/'))) {
            trimmed.chop(1);
        }
        const int slash = trimmed.lastIndexOf(QLatin1Char('/'));
        // A path without a leading slash, such as "a", gives "/" after its own level has been
        // tried, ending the walk.
        q = slash <= 0 ? QStringLiteral("/") : trimmed.left(slash);
        if (q == QLatin1String("/")) {
            return false;
        }
    }
    return false;
}

// Sorting with the trailing "/" makes every path under a folder follow that folder directly, so
// only the last kept entry needs checking.
QStringList VLSyncManager::normalizedNonSyncPaths(const QStringList& paths) {
    std::vector<QString> sorted;
    for (const QString& path : paths) {
        if (!path.isEmpty()) {
            sorted.push_back(withSlash(path));
        }
    }
    std::sort(sorted.begin(), sorted.end());
    QStringList out;
    QString kept;
    for (const QString& entry : sorted) {
        // Root, in either spelling, is never kept as an exclusion.
        if (entry == QLatin1String("//") || entry == QLatin1String("/")) {
            continue;
        }
        if (!kept.isEmpty() && entry.startsWith(kept)) {
            continue; // inside a folder already excluded
        }
        kept = entry;
        // Example: "/a/b", "/a", "/ab" and "/c/" give "/a", "/ab" and "/c", with the trailing
        // slash removed again.
        out << entry.left(entry.size() - 1);
    }
    return out;
}

// The weak pointer lets a block queued after the manager is gone do nothing.
void VLSyncManager::excludeSyncPathsChanged() {
    std::weak_ptr<Private> weak = d;
    d->store->performBlock([weak] {
        auto d = weak.lock();
        if (!d) {
            return;
        }
        QStringList paths;
        for (const auto& record : d->store->fetchExcludeSyncPaths()) {
            paths << record->path();
        }
        d->updateExcludePathsCache(paths);
    });
}

// ---- the user's choice and the web's list

void VLSyncManager::setNonSyncPaths(const QStringList& paths, bool needSync,
                                    std::function<void()> completion) {
    // Normalized on the caller's thread; the store work then runs as one block on the store's
    // queue.
    const QStringList chosen = normalizedNonSyncPaths(paths);
    std::weak_ptr<Private> weak = d;
    d->store->performBlock([weak, chosen, needSync, completion] {
        auto d = weak.lock();
        if (!d) {
            return;
        }
        auto ctx = d->context();
        // Collects the previous exclusions; whatever the new choice does not record again stays in
        // this set and is later downloaded again.
        QSet<QString> before;
        for (const auto& record : d->store->fetchExcludeSyncPaths()) {
            before.insert(record->path());
        }
        // Every record is replaced. Only paths that have a node, the chosen node and all its
        // children, are recorded, so a chosen path with no nodes records nothing.
        d->store->deleteAllExcludeSyncPaths();
        std::vector<std::shared_ptr<VLSyncNode>> nodes;
        for (const QString& path : chosen) {
            if (auto node = d->store->fetchNodeWithPath(path)) {
                nodes.push_back(node);
            }
            for (const auto& child : d->store->fetchChildrenNodesWithPath(path)) {
                nodes.push_back(child);
            }
        }
        QStringList recorded;
        // Without a context no record is written, but the path still goes into the cache, leaves
        // the previous set, and has its pending node tasks cancelled.
        for (const auto& node : nodes) {
            if (ctx) {
                auto record = ctx->insertNewObject<VLExcludeSyncPath>();
                record->setPath(node->path());
            }
            recorded << node->path();
            before.remove(node->path());
            d->q->cancelNodeTask(node);
        }
        d->store->save();
        d->updateExcludePathsCache(recorded);

        const QString root = d->vorlenPath();
        // Local copies are removed only when needSync is set and the Vorlen folder is known; a
        // path that cannot be resolved for writing is skipped.
        if (needSync && !root.isEmpty()) {
            for (const QString& path : chosen) {
                if (path.isEmpty() || path == QLatin1String("/")) {
                    continue;
                }
                VLError error;
                const QString full = VLServerPath::resolveForWrite(root, path, &error);
                if (full.isEmpty()) {
                    continue;
                }
                // Only what the server holds as it is here goes; anything else (new or edited files
                // not uploaded yet) stays, so leaving a folder out of sync never loses a file.
                QDirIterator it(full, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                QDirIterator::Subdirectories);
                QStringList dirs;
                while (it.hasNext()) {
                    const QString item = it.next();
                    const QFileInfo info = it.fileInfo();
                    if (info.isDir() && !info.isSymLink()) {
                        dirs << item;
                        continue;
                    }
                    const QString rel = d->relativePath(item);
                    // A file without a node (or outside the folder) is passed with a null node.
                    auto node = rel.isEmpty() ? nullptr : d->store->fetchNodeWithPath(rel);
                    d->removeLocalFileLocked(item, node, false);
                }
                // Reverse order puts each subfolder before its parent ("/x/a/b" sorts after
                // "/x/a"), so emptied folders go first; QDir::rmdir leaves any folder that still
                // holds kept files.
                std::sort(dirs.begin(), dirs.end(), [](const QString& a, const QString& b) { return a > b; });
                for (const QString& dir : dirs) {
                    QDir().rmdir(dir);
                }
                QDir().rmdir(full);
            }
            // A fixed scan version from the configuration is bumped locally; otherwise the user
            // defaults hand out the next one.
            d->fileScanVersion =
                d->cfg.fileScanVersion != 0
                    ? d->fileScanVersion + 1
                    : static_cast<qint64>(VLUserDefaults::sharedInstance().increaseFileScanVersion());
            // Walks again and downloads the paths taken back into sync, then asks for the server's
            // changes on the main queue.
            d->q->enumerateRootFolderWithPathsNeedDownload(before);
            d->onMain([weak] {
                if (auto d = weak.lock()) {
                    d->q->fetchUpdate();
                }
            });
        }
        // Event 8011 is tracked only while the manager exists, but the completion runs on the main
        // queue either way; it is skipped only when the manager was already gone as the store
        // block began.
        d->onMain([weak, completion] {
            if (auto d = weak.lock()) {
                d->host->trackEvent(8011);
            }
            if (completion) {
                completion();
            }
        });
    });
}

// Unlike the user's choice, the web's list is stored as given without node lookups, and no local
// file is removed and no walk started.
void VLSyncManager::setNonSyncPathsFromWeb(const QStringList& paths, std::function<void()> completion) {
    std::weak_ptr<Private> weak = d;
    d->store->performBlock([weak, paths, completion] {
        auto d = weak.lock();
        if (!d) {
            return;
        }
        d->store->deleteAllExcludeSyncPaths();
        QStringList stored;
        // Without a context nothing is stored, yet the old records are still deleted and the cache
        // is emptied.
        if (auto ctx = d->context()) {
            for (const QString& path : paths) {
                // The list comes from the web side: only well-formed node paths are kept.
                if (!VLServerPath::isValidNodePath(path)) {
                    continue;
                }
                ctx->insertNewObject<VLExcludeSyncPath>()->setPath(path);
                stored << path;
            }
        }
        d->store->save();
        d->updateExcludePathsCache(stored);
        d->onMain([weak, completion] {
            if (auto d = weak.lock()) {
                d->host->trackEvent(8011);
            }
            if (completion) {
                completion();
            }
        });
    });
}

// ---- server changes below excluded paths (store queue)

void VLSyncManager::Private::rememberExcludedServerChange(const std::shared_ptr<VLSyncNode>& node,
                                                          int action) {
    // Only nodes at or below an excluded path count; the added "/" is kept by withSlash, so the
    // node's own path is tested too.
    if (!node || !isExcluded(node->path() + QLatin1Char('/'))) {
        return;
    }
    if (!actionForExcludePaths) {
        actionForExcludePaths.emplace();
    }
    auto it = actionForExcludePaths->find(node->path());
    // Only the newest change per path is kept: an equal or older server timestamp leaves the
    // stored one.
    if (it == actionForExcludePaths->end() || it->first < node->serverTimestamp()) {
        actionForExcludePaths->insert(node->path(),
                                      qMakePair(node->serverTimestamp(), static_cast<quint8>(action)));
    }
}

// Folds the remembered changes into the exclusions, then forgets them; nothing happens when none
// were remembered.
void VLSyncManager::Private::applyExcludedServerChangesLocked() {
    if (!actionForExcludePaths) {
        return;
    }
    auto ctx = context();
    bool changed = false;
    QSet<QString> set;
    {
        std::lock_guard lock(excludeMutex);
        // Works on a copy of the set, so readers keep the old snapshot until the swap below.
        set = excludePathsCache;
    }
    for (auto it = actionForExcludePaths->constBegin(); it != actionForExcludePaths->constEnd(); ++it) {
        const QString& path = it.key();
        // Any action but 1 drops the path from the in-memory set only; its record is not deleted
        // here.
        if (it->second != 1) {
            changed |= set.remove(path);
        } else if (!path.isEmpty()) {
            if (!set.contains(path)) {
                set.insert(path);
                changed = true;
                if (ctx) {
                    ctx->insertNewObject<VLExcludeSyncPath>()->setPath(path);
                }
            }
        }
    }
    // The snapshot and flag are rebuilt only when the set actually changed.
    if (changed) {
        auto sorted = std::make_shared<const std::vector<QString>>(sortedWithSlashes(set));
        std::lock_guard lock(excludeMutex);
        excludePathsCache = set;
        hasExcludes.store(!sorted->empty(), std::memory_order_release);
        sortedExcludePathsCache = std::move(sorted);
    }
    // The map is cleared even when nothing changed, so the next batch starts empty.
    actionForExcludePaths.reset();
}
