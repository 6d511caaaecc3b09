#include "VLSyncManagerPrivate.h"

#include "env/VLUserDefaults.h"
#include "sqlite/VLSqliteDatabase.h"
#include "store/VLSyncTree.h"

#include <QDebug>
#include <QFile>
#include <QStringDecoder>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

struct DirEntry {
    QByteArray name;
    VLPathInfo info;
};

VLPathInfo infoFromStat(int rc, const struct stat& st) {
    VLPathInfo info;
    if (rc != 0) {
        info.missing = (errno == ENOENT || errno == ENOTDIR);
        // Properties that cannot be read for another reason: treated as existing.
        info.exists = !info.missing;
        return info;
    }
    info.exists = true;
    info.isDir = S_ISDIR(st.st_mode);
    info.isLink = S_ISLNK(st.st_mode);
    info.size = info.isDir ? 0 : static_cast<qint64>(st.st_size);
    info.mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    info.identity = VLFileIdentity::fromStat(st);
    return info;
}

// The entries of one folder with their facts (links not followed), hidden ones included.
std::vector<DirEntry> listDirectory(const QByteArray& encodedDir) {
    std::vector<DirEntry> out;
    const int fd = ::open(encodedDir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return out;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return out;
    }
    while (struct dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) {
            continue;
        }
        struct stat st;
        const int rc = ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW);
        out.push_back({QByteArray(name), infoFromStat(rc, st)});
    }
    ::closedir(dir);
    return out;
}

QByteArray lastComponent(const QByteArray& encodedPath) {
    const int slash = encodedPath.lastIndexOf('/');
    return encodedPath.mid(slash + 1);
}

bool isIgnoredName(const QString& name) {
    static const QStringList ignored = {QStringLiteral(".vorlen"),    QStringLiteral(".vorlen.cache"),
                                        QLatin1String(kRemovingName), QStringLiteral(".localized"),
                                        QStringLiteral("Icon\r"),     QStringLiteral(".DS_Store"),
                                        QStringLiteral(".uid")};
    if (ignored.contains(name)) {
        return true;
    }
    for (QChar c : name) {
        if (c == QLatin1Char(':') || c == QLatin1Char('*') || c == QLatin1Char('|') ||
            c == QLatin1Char('\\')) {
            return true;
        }
    }
    return false;
}

// isIgnoredName on a name's bytes, for names that are valid UTF-8 (every ignored name and
// character is ASCII, so bytes and characters agree).
bool isIgnoredNameBytes(const QByteArray& name) {
    static const QByteArrayList ignored = {QByteArrayLiteral(".vorlen"), QByteArrayLiteral(".vorlen.cache"),
                                           QByteArray(kRemovingName),    QByteArrayLiteral(".localized"),
                                           QByteArrayLiteral("Icon\r"),  QByteArrayLiteral(".DS_Store"),
                                           QByteArrayLiteral(".uid")};
    if (ignored.contains(name)) {
        return true;
    }
    for (char c : name) {
        if (c == ':' || c == '*' || c == '|' || c == '\\') {
            return true;
        }
    }
    return false;
}

// Why the service would refuse a local name (empty: it would not).
QString refusedNameReason(const QByteArray& name, int depth) {
    if (name.size() > VLServerPath::kMaxNameBytes) {
        return QStringLiteral("名称过长");
    }
    bool ascii = true;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            return QStringLiteral("名称含有控制字符");
        }
        ascii = ascii && u < 0x80;
    }
    if (ascii) {
        return depth > VLServerPath::kMaxDepth ? QStringLiteral("目录层级过深") : QString();
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder.decode(name);
    if (decoder.hasError()) {
        return QStringLiteral("名称不是有效的UTF-8编码");
    }
    if (depth > VLServerPath::kMaxDepth) {
        return QStringLiteral("目录层级过深");
    }
    return {};
}

int depthOf(const QString& rel) {
    return static_cast<int>(rel.count(QLatin1Char('/')));
}

// The server holds the item as the kind it was here before it was replaced by the other kind.
bool isLocalKindChange(const VLSyncNode& node, const VLPathInfo& info) {
    return info.exists && !info.missing && !node.localGcid().isEmpty() && !node.serverGcid().isEmpty() &&
           node.localIsDir() != info.isDir && node.serverIsDir() == node.localIsDir();
}

// A kind change whose deletion on the server is queued or on its way.
bool isKindChangePending(const VLSyncNode& node, const VLPathInfo& info) {
    return info.exists && !info.missing && node.localIsDir() != info.isDir &&
           (node.localActionType() == VLNodeActionTypeDeleted || node.status() == VLSyncNodeStatusDeleting);
}

} // namespace

VLPathInfo VLPathInfo::read(const QByteArray& encodedPath) {
    struct stat st;
    const int rc = ::lstat(encodedPath.constData(), &st);
    return infoFromStat(rc, st);
}

// ---- validity

void VLSyncManager::Private::reportRefused(const QString& fullPath, const QByteArray& encoded) {
    const QString rel = relativePath(fullPath);
    const QString reason = refusedNameReason(lastComponent(encoded), depthOf(rel));
    setUnsyncable(rel, {UnsyncableKind::Refused, reason, encoded});
    {
        std::lock_guard lock(refusedMutex);
        if (refusedReported.contains(encoded)) {
            return;
        }
        refusedReported.insert(encoded);
    }
    std::weak_ptr<Private> weak = shared_from_this();
    onMain([weak, fullPath, reason] {
        if (auto d = weak.lock(); d && !d->stopping) {
            d->host->reportRefusedLocalNames(
                {fullPath}, QStringLiteral("“%1”无法同步：%2。请重命名后再试。").arg(fullPath, reason));
        }
    });
}

bool VLSyncManager::Private::isValidEntry(const QString& fullPath, const QByteArray& encodedName,
                                          const VLPathInfo& info) {
    return isValidEntryWithRelativePath(fullPath, relativePath(fullPath), encodedName, info);
}

bool VLSyncManager::Private::isValidEntryWithRelativePath(const QString& fullPath, const QString& rel,
                                                          const QByteArray& encodedName,
                                                          const VLPathInfo& info) {
    if (rel.isNull()) {
        return false;
    }
    if (rel.isEmpty()) {
        return true; // the Vorlen folder itself
    }
    const QString name = rel.mid(rel.lastIndexOf(QLatin1Char('/')) + 1);
    if (isIgnoredName(name) || info.isLink) {
        return false;
    }
    const bool excluded = hasExcludes && isExcluded(rel + QLatin1Char('/'));
    if (!refusedNameReason(encodedName, depthOf(rel)).isEmpty()) {
        if (!excluded) {
            reportRefused(fullPath, QFile::encodeName(fullPath));
        }
        return false;
    }
    return !excluded;
}

bool VLSyncManager::hasPendingScans() const {
    return d->pendingScans > 0 || d->isInitialUpdate;
}

bool VLSyncManager::isValidUrl(const QString& fullPath) {
    if (fullPath.isEmpty()) {
        return false;
    }
    const QByteArray encoded = QFile::encodeName(fullPath);
    return d->isValidEntry(fullPath, lastComponent(encoded), VLPathInfo::read(encoded));
}

// ---- node look-up and creation (store queue)

std::shared_ptr<VLSyncNode> VLSyncManager::Private::fetchNodeWithPath(const QString& rel) {
    if (nodeMap) {
        const QByteArray key = rel.toUtf8();
        auto it = snapshot.constFind(QByteArrayView(key));
        if (it != snapshot.constEnd()) {
            if (auto ctx = context()) {
                if (auto node = ctx->existingObject<VLSyncNode>(it->id)) {
                    return node;
                }
            }
        }
    }
    return store->fetchNodeWithPath(rel);
}

void VLSyncManager::Private::addNodeIntoDatabase(const QString& rel) {
    const QString full = fullPathOf(rel);
    const VLPathInfo info = VLPathInfo::read(QFile::encodeName(full));
    if (!info.exists || info.missing) {
        return;
    }
    auto ctx = context();
    if (!ctx) {
        return;
    }
    auto node = ctx->insertNewObject<VLSyncNode>();
    node->setPath(rel);
    node->setStatus(VLSyncNodeStatusIndexing);
    node->setScanVersion(fileScanVersion);
    if (info.isDir) {
        node->setLocalIsDir(true);
    }
    // The tree: the first matching shared folder, else the last matching tree.
    std::shared_ptr<VLSyncTree> chosen;
    for (const auto& tree : store->fetchAllTrees()) {
        QString prefix = tree->path();
        if (!prefix.endsWith(QLatin1Char('/'))) {
            prefix += QLatin1Char('/');
        }
        if (!rel.startsWith(prefix)) {
            continue;
        }
        chosen = tree;
        if (tree->nsid() != 0) {
            break;
        }
    }
    if (chosen) {
        node->setSyncTree(chosen);
    }
    addNodeToIndexQueueWithPath(full, node->objectID());
}

namespace {
constexpr qint64 kIndexQueuedKeepNs = 15LL * 60 * 1000 * 1000 * 1000;

qint64 steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

bool VLSyncManager::Private::isCoveredByIndexingLocked(const VLSyncNode& node, qint64 seenNs) const {
    if (seenNs <= 0) {
        return false;
    }
    const auto it = indexQueuedNs.find(node.objectID().rowId);
    return it != indexQueuedNs.end() && seenNs < it->second;
}

void VLSyncManager::Private::addNodeToIndexQueueWithPath(const QString& fullPath, const VLObjectID& nodeId) {
    auto ctx = context();
    auto node = ctx ? ctx->existingObject<VLSyncNode>(nodeId) : nullptr;
    if (!node) {
        return;
    }
    const qint64 now = steadyNowNs();
    if (indexQueuedNs.size() >= indexQueuedPruneAt) {
        // Monitor records are handled within minutes: older entries can no longer matter. The
        // next look comes when the table has doubled, so a walk of many new files stays linear.
        std::erase_if(indexQueuedNs,
                      [now](const auto& entry) { return now - entry.second > kIndexQueuedKeepNs; });
        indexQueuedPruneAt = std::max<size_t>(kIndexQueuedPruneMin, 2 * indexQueuedNs.size());
    }
    indexQueuedNs[nodeId.rowId] = now;
    if (!node->actions().empty()) {
        // A pending server change (a new version or a deletion) stays queued: the index result
        // decides against it. A folder emptied by the deletions of its items must not lose its own.
        const auto server = node->serverActionType();
        if (server != VLNodeActionTypeModified && server != VLNodeActionTypeDeleted) {
            actions->cancleOtherAction(node);
        }
        node->setStatus(VLSyncNodeStatusIndexing);
    }
    auto op = VLFileIndexOperaion::initWithLocalPath(fullPath);
    std::weak_ptr<VLFileIndexOperaion> weakOp = op;
    std::weak_ptr<Private> weak = shared_from_this();
    op->setCompletionBlock([weak, weakOp, nodeId, queuedNs = now] {
        auto op = weakOp.lock();
        auto d = weak.lock();
        if (!op || !d || d->stopping) {
            return;
        }
        VLIndexResult result = op->indexResult();
        if (!result.isIndexSuccess) {
            return; // the node waits in status 1 for a later scan
        }
        bool schedule = false;
        {
            std::lock_guard lock(d->finishedIndexingMutex);
            d->finishedIndexing.push_back({nodeId, std::move(result), queuedNs});
            schedule = !std::exchange(d->finishedIndexingQueued, true);
        }
        if (schedule) {
            d->store->performBlock([weak] {
                if (auto d = weak.lock()) {
                    d->applyFinishedIndexing();
                }
            });
        }
    });
    indexingQueue->addOperation(op);
}

void VLSyncManager::Private::applyFinishedIndexing() {
    std::vector<FinishedIndexing> batch;
    {
        std::lock_guard lock(finishedIndexingMutex);
        batch.swap(finishedIndexing);
        finishedIndexingQueued = false;
    }
    for (const auto& finished : batch) {
        // A result of an indexing that a later one has replaced may have read the file before its
        // last change: the later one brings the current content.
        const auto latest = indexQueuedNs.find(finished.nodeId.rowId);
        if (latest != indexQueuedNs.end() && latest->second != finished.queuedNs) {
            continue;
        }
        applyIndexResult(finished.nodeId, finished.result);
    }
    store->save();
}

void VLSyncManager::Private::applyIndexResult(const VLObjectID& nodeId, const VLIndexResult& result) {
    auto ctx = context();
    auto node = ctx ? ctx->existingObject<VLSyncNode>(nodeId) : nullptr;
    if (!node || node->status() != VLSyncNodeStatusIndexing) {
        return;
    }
    const QString L = node->localGcid();
    const QString S = node->serverGcid();
    const QString G = result.gcid;
    // An edit indexed before and not yet sent (a queued or refused upload).
    const bool unsentEdit = node->localActionType() == VLNodeActionTypeModified;
    node->setLocalIsDir(result.fileType == QLatin1String(kVLFileTypeDirectory));
    if (result.identity.exists) {
        node->recordLocalFileIdentity(result.identity);
    } else {
        node->setLocalFileSize(static_cast<qint64>(result.fileSize));
        node->setLocalTimestamp(static_cast<qint64>(std::floor(result.modifyTime)));
    }
    node->setLocalMD5(result.md5);
    node->setStatus(VLSyncNodeStatusIdle);
    node->setLocalActionType(VLNodeActionTypeNone);

    const bool serverChanged = node->serverActionType() == VLNodeActionTypeModified;
    const bool serverDeleted = node->serverActionType() == VLNodeActionTypeDeleted;
    enum { Nothing, Upload, Conflict } todo = Nothing;
    auto uploadOrConflict = [&] { todo = serverChanged ? Conflict : Upload; };
    if (!L.isEmpty()) {
        if (L == G) {
            if (S.isEmpty()) {
                todo = Upload;
            } else if (S != L && (unsentEdit || !serverChanged)) {
                uploadOrConflict();
            }
            // Otherwise the content is what it was: the server's new version comes down as it
            // would have without this indexing.
        } else {
            node->setLocalGcid(G);
            uploadOrConflict();
        }
    } else if (S == G) {
        node->setLocalGcid(S);
        todo = Upload;
    } else if (!S.isEmpty()) {
        node->setLocalGcid(G);
        uploadOrConflict();
    } else {
        node->setLocalGcid(G);
        todo = Upload;
    }
    if (serverDeleted) {
        if (todo == Nothing || (L.isEmpty() && S == G)) {
            // Unchanged here and deleted on the server: the deletion goes on.
            actions->addDeleteLocalNodeIntoActionQueue(node);
            q->shouldProcessActions();
            return;
        }
        // Edited here since the server deleted it: the edit wins and goes up as a new item.
        node->setServerGcid(QString());
        node->setServerSelvoID(QByteArray());
        node->setServerActionType(VLNodeActionTypeNone);
        todo = Upload;
    }
    if (todo != Nothing) {
        node->setLocalActionType(VLNodeActionTypeModified);
        if (todo == Upload) {
            actions->addUploadNodeIntoActionQueue(node);
        } else {
            actions->addConflictNodeIntoActionQueue(node);
        }
        q->shouldProcessActions();
    }
    if (todo == Nothing && serverChanged && node->actions().empty()) {
        // The indexing stopped the download of the server's version (or it was never queued).
        actions->addDownloadNodeIntoActionQueue(node);
        q->shouldProcessActions();
    }
    if (node->serverActionType() != VLNodeActionTypeModified) {
        node->setServerActionType(VLNodeActionTypeNone);
    }
}

// ---- one path

bool VLSyncManager::Private::processPathLocked(const QString& fullPath, const QString& rel,
                                               const VLPathInfo& info, bool isDelete, bool isSet,
                                               VLDeletionSink* sink, bool walkedInto, qint64 seenNs) {
    if (isDelete || info.missing) {
        auto node = fetchNodeWithPath(rel);
        if (node && !node->isConflicting()) {
            VLPendingDeletion deletion{rel, true, false};
            if (sink) {
                sink->deletions.push_back(deletion);
            } else {
                recordDeletionLocked(deletion);
                store->save();
            }
        }
        return true;
    }
    bool descend = true;
    const qint64 seconds = static_cast<qint64>(std::floor(info.mtime));
    auto node = fetchNodeWithPath(rel);
    if (node && isKindChangePending(*node, info)) {
        return false; // the path is created again once the server's item of the old kind is gone
    }
    if (node && isLocalKindChange(*node, info)) {
        return recordKindChangeLocked(node, sink);
    }
    if (node && !node->localGcid().isEmpty() && node->localIsDir() != info.isDir) {
        // The other kind, where the server holds nothing of the old kind: indexed afresh as what it
        // is now.
        actions->cancleOtherAction(node);
        node->setLocalGcid(QString());
        node->setLocalIsDir(info.isDir);
        node->setNeedIndex(true);
        isSet = true;
    }
    if (node) {
        if ((node->localIsDir() || node->serverIsDir()) && !node->needIndex()) {
            descend = false;
        }
        // A file is compared with what the store recorded of it (inode, size, times to the
        // nanosecond): a file renamed over another of the same size in the same second is a
        // change. A folder's time is compared in whole seconds, as the store keeps it.
        // A download's own write is not indexed again (needIndex NO), but only while the file is
        // still what the download left: an edit reported in the same batch as the download's
        // write, or before it, has changed it and must not be swallowed.
        const bool fileChanged = !info.isDir && !node->isLocalFileUnchanged(info.identity);
        const bool timeChanged = info.isDir ? node->localTimestamp() != seconds : fileChanged;
        const bool changedSinceDownload = fileChanged;
        // An event on a folder walks everything below it with isSet. A file below it that is being
        // sent or fetched, with the time and size it had when that began, is left to finish: an
        // edit of the file reports the file itself. Stopping it would only index the same content
        // again and send it again, and a running download stopped this way ended as a conflict
        // copy of a file nobody had edited.
        const bool transferUntouched =
            walkedInto && !info.isDir && !changedSinceDownload &&
            (node->status() == VLSyncNodeStatusUploading || node->status() == VLSyncNodeStatusDownloading);
        // A record the monitor saw before the node's latest indexing was queued reports a change
        // that indexing reads anyway (records arrive late when a large batch of files is written):
        // indexing again would only stop the upload of what it found and send the same bytes again.
        const bool alreadyIndexed =
            (node->status() == VLSyncNodeStatusIdle || node->status() == VLSyncNodeStatusIndexing ||
             node->status() == VLSyncNodeStatusUploading) &&
            isCoveredByIndexingLocked(*node, seenNs);
        if ((timeChanged || isSet) && (node->needIndex() || changedSinceDownload) && !transferUntouched &&
            !alreadyIndexed) {
            switch (node->status()) {
            case VLSyncNodeStatusIdle:
                node->setStatus(VLSyncNodeStatusIndexing);
                break;
            case VLSyncNodeStatusIndexing:
                q->cancelIndexWithPath(fullPath);
                break;
            case VLSyncNodeStatusUploading:
                node->setStatus(VLSyncNodeStatusIndexing);
                cancelUploadWithFilePath(rel);
                break;
            case VLSyncNodeStatusDownloading:
                node->setStatus(VLSyncNodeStatusIndexing);
                node->setServerActionType(VLNodeActionTypeModified);
                cancelDownloadWithFileId(VLDownloadIdOfNode(*node), rel);
                break;
            case VLSyncNodeStatusDeleting:
                node->setStatus(VLSyncNodeStatusIndexing);
                if (cfg.commitManager) {
                    cfg.commitManager->cancelCommitWithFilePath(rel);
                }
                if (!node->localGcid().isEmpty() || !node->serverGcid().isEmpty()) {
                    node->setDeleteGcid(!node->serverGcid().isEmpty() ? node->serverGcid()
                                                                      : node->localGcid());
                }
                node->setLocalActionType(VLNodeActionTypeNone);
                node->setServerActionType(VLNodeActionTypeNone);
                node->setLocalGcid(QString());
                node->setServerGcid(QString());
                node->setLocalSelvoID(QByteArray());
                node->setServerSelvoID(QByteArray());
                node->setLocalFileSize(0);
                node->setServerFileSize(0);
                node->setLocalTimestamp(0);
                node->setServerTimestamp(0);
                break;
            default:
                node->setStatus(VLSyncNodeStatusIndexing);
                break;
            }
            forgetDroppedLocked(node->objectID().rowId);
            addNodeToIndexQueueWithPath(fullPath, node->objectID());
        }
        node->setScanVersion(fileScanVersion);
        if (!node->needIndex()) {
            node->setNeedIndex(true);
        }
    } else {
        QStringList missingAncestors;
        QString ancestor = rel;
        for (;;) {
            const int slash = ancestor.lastIndexOf(QLatin1Char('/'));
            if (slash <= 0) {
                break;
            }
            ancestor = ancestor.left(slash);
            auto known = fetchNodeWithPath(ancestor);
            if (!known) {
                missingAncestors << ancestor;
                continue;
            }
            // The ones above it exist as well (walks go top-down). A known file that holds this
            // item has become a folder: its contents wait until the path is created again.
            const VLPathInfo ancestorInfo = VLPathInfo::read(QFile::encodeName(fullPathOf(ancestor)));
            if (isKindChangePending(*known, ancestorInfo)) {
                return false;
            }
            if (isLocalKindChange(*known, ancestorInfo)) {
                return recordKindChangeLocked(known, sink);
            }
            break;
        }
        // Ancestors first, so a folder's node exists before the nodes inside it.
        for (auto it = missingAncestors.crbegin(); it != missingAncestors.crend(); ++it) {
            addNodeIntoDatabase(*it);
        }
        addNodeIntoDatabase(rel);
    }
    return descend;
}

bool VLSyncManager::Private::processUrl(const QString& fullPath, bool isDelete, bool isSet,
                                        VLDeletionSink* sink) {
    const QString rel = relativePath(fullPath);
    if (rel.isNull()) {
        return false;
    }
    if (rel.isEmpty()) {
        return true;
    }
    const VLPathInfo info = VLPathInfo::read(QFile::encodeName(fullPath));
    bool descend = false;
    store->performBlockAndWait(
        [&] { descend = processPathLocked(fullPath, rel, info, isDelete, isSet, sink); });
    return descend;
}

// Breadth first from the path; each accepted folder's children are appended with the same flags.
void VLSyncManager::Private::enumerateUrl(const QString& fullPath, bool isDelete, bool isSet,
                                          VLDeletionSink* sink, qint64 seenNs) {
    if (fullPath.isEmpty()) {
        return;
    }
    std::deque<QString> list{fullPath};
    while (!list.empty() && !stopping) {
        const QString current = list.front();
        list.pop_front();
        const QByteArray encoded = QFile::encodeName(current);
        const VLPathInfo info = VLPathInfo::read(encoded);
        if (!isValidEntry(current, lastComponent(encoded), info)) {
            continue;
        }
        const QString rel = relativePath(current);
        bool descend = true;
        if (!rel.isEmpty()) {
            const bool walkedInto = current != fullPath;
            store->performBlockAndWait([&] {
                descend = processPathLocked(current, rel, info, isDelete, isSet, sink, walkedInto, seenNs);
            });
        }
        if (descend && info.isDir) {
            for (const auto& entry : listDirectory(encoded)) {
                list.push_back(current + QLatin1Char('/') + QFile::decodeName(entry.name));
            }
        }
    }
}

// ---- monitor batches

void VLSyncManager::monitorDidReceiveFileSystemEvents(std::vector<VLFSEventInfo> events) {
    if (d->stopping || events.empty()) {
        return;
    }
    std::weak_ptr<Private> weak = d;
    ++d->pendingScans;
    d->preprocessingQueue->async([weak, events = std::move(events)]() mutable {
        auto d = weak.lock();
        if (!d) {
            return;
        }
        if (d->stopping) {
            --d->pendingScans;
            return;
        }
        for (auto& event : events) {
            const bool readable = ::access(QFile::encodeName(event.filePath()).constData(), R_OK) == 0;
            event.isSet = readable;
            event.isDelete = !readable;
        }
        d->processingQueue->async([weak, events = std::move(events)]() mutable {
            if (auto d = weak.lock()) {
                if (!d->stopping) {
                    d->handleBatch(std::move(events));
                }
                --d->pendingScans;
            }
        });
    });
}

void VLSyncManager::Private::handleBatch(std::vector<VLFSEventInfo> events) {
    const QString root = vorlenPath();
    VLDeletionSink sink;
    bool lost = false;
    // Files of this batch that have other names: a write through one name is seen under it alone.
    std::vector<std::pair<QString, quint64>> linked;
    QSet<QString> recorded;
    for (const auto& event : events) {
        if (stopping) {
            return;
        }
        const quint32 flags = event.eventFlags();
        const bool file = !(flags & (kVLFSEventFlagItemIsDir | kVLFSEventFlagItemIsSymlink));
        const VLPathInfo info =
            file && event.isSet ? VLPathInfo::read(QFile::encodeName(event.filePath())) : VLPathInfo{};
        if ((flags & kVLFSEventFlagItemCreated) && file &&
            !(flags &
              (kVLFSEventFlagItemChangeOwner | kVLFSEventFlagItemRemoved | kVLFSEventFlagItemRenamed))) {
            // A new file counts once it has content: an empty new file is usually about to be
            // written. One made by link() has its content without any write being seen.
            if (!(info.exists && info.size > 0)) {
                continue;
            }
        }
        if (info.exists && !info.isDir && info.identity.links > 1) {
            linked.emplace_back(event.filePath(), info.identity.inode);
        }
        recorded.insert(event.filePath());
        if (root.isEmpty() ||
            (event.filePath() == root && (event.actionType() == kVLFSEventActionTypeRemoved ||
                                          event.actionType() == kVLFSEventActionTypeRenamed))) {
            lost = true;
        }
        if (root.isEmpty()) {
            continue;
        }
        enumerateUrl(event.filePath(), event.isDelete, event.isSet, &sink, event.seenNs);
    }
    for (const auto& [path, inode] : linked) {
        QStringList names;
        store->performBlockAndWait(
            [&, inode = inode] { names = store->fetchFilePathsWithLocalInode(inode); });
        for (const QString& rel : names) {
            const QString other = fullPathOf(rel);
            if (!stopping && !root.isEmpty() && other != path && !recorded.contains(other)) {
                recorded.insert(other);
                enumerateUrl(other, false, true, &sink, 0);
            }
        }
    }
    if (lost) {
        onMain([weak = weak_from_this()] {
            if (auto d = weak.lock(); d && !d->stopping) {
                d->host->showLoseMainFolderError();
                d->host->trackEvent(8012);
            }
        });
    }
    store->performBlockAndWait([&] {
        // With the folder itself gone nothing below it is deleted on the server.
        const VLPathInfo rootInfo = VLPathInfo::read(QFile::encodeName(root));
        if (!root.isEmpty() && rootInfo.exists && rootInfo.isDir) {
            guardDeletionsLocked(std::move(sink.deletions), false, false);
        }
        store->save();
    });
    q->shouldProcessActions();
}

// ---- deletions and the mass-deletion guard (store queue)

void VLSyncManager::Private::recordDeletionLocked(const VLPendingDeletion& deletion) {
    auto node = fetchNodeWithPath(deletion.path);
    if (!node || node->isConflicting()) {
        return;
    }
    // The item may have come back since (a held deletion, a disk mounted again); as the other
    // kind, the server's item still goes.
    const VLPathInfo now = VLPathInfo::read(QFile::encodeName(fullPathOf(deletion.path)));
    const bool replaced = deletion.kindChange && now.exists && now.isDir != node->localIsDir();
    if (now.exists && !replaced) {
        return;
    }
    if (!node->serverIsDir() && node->serverActionType() == VLNodeActionTypeModified &&
        node->check() == VLNodeCheckResultDownload) {
        // Another device wrote a version of the file that never reached this one: deleting the
        // file here does not delete that version. It comes down, and an item of the other kind
        // that replaced the file here moves to a conflict copy beside it.
        if (node->status() != VLSyncNodeStatusDownloading) {
            actions->addDownloadNodeIntoActionQueue(node);
        }
        return;
    }
    if (replaced && node->localIsDir() && folderHoldsServerChangesLocked(deletion.path)) {
        // A folder replaced here by a file while another device wrote inside it: the folder
        // stays with that work, and the file here is a kind conflict (kept as a copy beside it).
        node->setLocalIsDir(false);
        node->setLocalActionType(VLNodeActionTypeModified);
        node->setServerIsDir(true);
        node->setServerActionType(VLNodeActionTypeModified);
        actions->addConflictNodeIntoActionQueue(node);
        return;
    }
    if (deletion.walkFound) {
        node->setLocalActionType(VLNodeActionTypeDeleted);
        node->setServerActionType(VLNodeActionTypeNone);
        node->setStatus(VLSyncNodeStatusIdle);
        if (node->deleteGcid().isEmpty()) {
            node->setDeleteGcid(!node->localGcid().isEmpty() ? node->localGcid() : node->serverGcid());
        }
        actions->addDeleteServerNodeIntoActionQueue(node);
        return;
    }
    q->dealWithDeleteNode(node);
    if (deletion.withChildren && (node->localIsDir() || node->serverIsDir())) {
        for (const auto& child : store->fetchChildrenNodesWithPath(deletion.path)) {
            // A version another device wrote that never reached this one (or is coming down now)
            // is not deleted with the folder: it comes down, bringing its folders back.
            if (!child->isConflicting() && child->serverActionType() != VLNodeActionTypeModified &&
                child->status() != VLSyncNodeStatusDownloading) {
                q->dealWithDeleteNode(child);
            }
        }
    }
    if (replaced) {
        actions->addReplacedDeleteServerNodeIntoActionQueue(node);
    } else {
        actions->addDeleteServerNodeIntoActionQueue(node);
    }
}

bool VLSyncManager::Private::folderHoldsServerChangesLocked(const QString& path) {
    for (const auto& child : store->fetchChildrenNodesWithPath(path)) {
        // The content this device last had there is no work of another device, even when it comes
        // again (another device moved the folder, and this one followed before its files came).
        if (!child->serverIsDir() && !child->serverGcid().isEmpty() &&
            child->serverGcid() == child->localGcid()) {
            continue;
        }
        if (child->status() == VLSyncNodeStatusDownloading ||
            (child->serverActionType() == VLNodeActionTypeModified &&
             child->check() == VLNodeCheckResultDownload)) {
            return true;
        }
    }
    return false;
}

bool VLSyncManager::Private::recordKindChangeLocked(const std::shared_ptr<VLSyncNode>& node,
                                                    VLDeletionSink* sink) {
    qDebug().noquote() << QStringLiteral("kind changed: %1 (was a %2)")
                              .arg(node->path(),
                                   node->localIsDir() ? QStringLiteral("folder") : QStringLiteral("file"));
    const VLPendingDeletion deletion{node->path(), node->localIsDir(), false, true};
    if (sink) {
        sink->deletions.push_back(deletion);
    } else {
        recordDeletionLocked(deletion);
        store->save();
    }
    return false;
}

qint64 VLSyncManager::Private::knownFileCountLocked() {
    auto ctx = context();
    if (!ctx) {
        return 0;
    }
    ctx->flush();
    auto value = ctx->database()->valueForQuery(
        QStringLiteral("SELECT COUNT(*) FROM VLSyncNode WHERE NOT (IFNULL(localIsDir, 0) = 1 OR "
                       "IFNULL(serverIsDir, 0) = 1)"));
    return value ? value->toLongLong() : 0;
}

void VLSyncManager::Private::guardDeletionsLocked(std::vector<VLPendingDeletion> deletions, bool folderEmpty,
                                                  bool walk) {
    if (deletions.empty()) {
        return;
    }
    // Files the deletions would remove on the server.
    qint64 files = 0;
    QStringList samples;
    for (const auto& deletion : deletions) {
        auto node = fetchNodeWithPath(deletion.path);
        if (!node) {
            continue;
        }
        const bool isDir = node->localIsDir() || node->serverIsDir();
        if (!isDir) {
            ++files;
        } else if (deletion.withChildren) {
            for (const auto& child : store->fetchChildrenNodesWithPath(deletion.path)) {
                files += (child->localIsDir() || child->serverIsDir()) ? 0 : 1;
            }
        }
        if (samples.size() < 5) {
            samples << deletion.path;
        }
    }
    const qint64 known = walk ? snapshotFileCount : knownFileCountLocked();
    const bool mass = files >= 50 && files * 2 > known;
    const bool empty = folderEmpty && known > 0;
    if (!mass && !empty) {
        for (const auto& deletion : deletions) {
            recordDeletionLocked(deletion);
        }
        return;
    }
    VLHeldDeletions report;
    report.reason = empty ? VLDeletionHoldReason::FolderEmpty : VLDeletionHoldReason::MassDeletion;
    report.fileCount = static_cast<int>(files);
    report.knownFileCount = static_cast<int>(known);
    report.samplePaths = samples;
    report.message =
        empty ? QStringLiteral("沃棱文件夹是空的，但有%1个文件已同步过。为防止误删，暂不删除服务器上的文件，"
                               "请确认沃棱文件夹所在的磁盘已连接。")
                    .arg(known)
              : QStringLiteral("本地一次删除了%1个文件（共%2个）。为防止误删，暂不删除服务器上的这些文件，"
                               "请确认是否要删除。")
                    .arg(files)
                    .arg(known);
    bool announce = false;
    {
        std::lock_guard lock(heldMutex);
        QSet<QString> present;
        for (const auto& h : held) {
            present.insert(h.path);
        }
        for (auto& deletion : deletions) {
            if (!present.contains(deletion.path)) {
                held.push_back(std::move(deletion));
            }
        }
        announce = true;
        heldReported = true;
    }
    if (announce) {
        onMain([weak = weak_from_this(), report] {
            if (auto d = weak.lock(); d && !d->stopping) {
                d->host->reportHeldDeletions(report);
            }
        });
    }
}

// ---- the walk of the whole folder

void VLSyncManager::enumerateRootFolderWithPathsNeedDownload(const QSet<QString>& pathsNeedDownload,
                                                             std::function<void()> completion) {
    if (d->stopping) {
        return;
    }
    std::weak_ptr<Private> weak = d;
    ++d->pendingScans;
    d->enumerateQueue->async([weak, pathsNeedDownload, completion] {
        if (auto d = weak.lock()) {
            if (!d->stopping) {
                d->enumerateRoot(pathsNeedDownload, completion);
            }
            --d->pendingScans;
        }
    });
}

void VLSyncManager::Private::clearSnapshot() {
    nodeMap.reset();
    snapshot.clear();
    snapshot.squeeze();
    snapshotPaths.clear();
    snapshotPathsFree = 0;
    seenRows.clear();
    seenRows.shrink_to_fit();
    snapshotFileCount = 0;
}

// The walk's shortcut for an entry that is known and unchanged: a folder with the node's
// whole-second time or a file still what the store recorded (a record without the file's inode
// takes the full path, which gives it one), no node loaded (so no state in memory, needIndex
// YES), and a name that passes every check without a report. processPathLocked would only mark it seen (and
// descend into a folder); the mark comes from the store's scan mark at the end of the walk.
// Anything else takes the full path.
bool VLSyncManager::Private::isUnchangedPlainEntryLocked(VLManagedObjectContext& ctx, const QByteArray& rel,
                                                         const QByteArray& name, const VLPathInfo& info,
                                                         int depth) {
    auto it = snapshot.constFind(rel);
    if (it == snapshot.constEnd() || static_cast<size_t>(it->id.rowId) >= seenRows.size() || info.missing ||
        !info.exists || info.isLink || it->isDir != info.isDir ||
        (info.isDir ? it->localTimestamp != static_cast<qint64>(std::floor(info.mtime))
                    : VLCompareFileWithRecord(it->file, info.identity) != VLFileMatch::Unchanged) ||
        ctx.registeredObject(it->id)) {
        return false;
    }
    if (isIgnoredNameBytes(name) || !refusedNameReason(name, depth).isEmpty()) {
        return false;
    }
    if (hasExcludes && isExcluded(QString::fromUtf8(rel) + QLatin1Char('/'))) {
        return false;
    }
    seenRows[static_cast<size_t>(it->id.rowId)] = true;
    return true;
}

void VLSyncManager::Private::enumerateRoot(const QSet<QString>& pathsNeedDownload,
                                           std::function<void()> completion) {
    const QString root = vorlenPath();
    const VLPathInfo rootInfo = VLPathInfo::read(QFile::encodeName(root));
    if (root.isEmpty() || !rootInfo.exists || !rootInfo.isDir) {
        // No folder: no deletions; the account client's lost-folder path.
        onMain([weak = weak_from_this()] {
            if (auto d = weak.lock(); d && !d->stopping) {
                d->host->showLoseMainFolderError();
                d->host->trackEvent(8012);
            }
        });
        if (completion) {
            completion();
        }
        return;
    }

    // The known nodes in one query; the walk compares against them without a store block per file.
    store->performBlockAndWait([&] {
        completeEnumerateRoot = false;
        clearSnapshot();
        auto ctx = context();
        if (!ctx) {
            return;
        }
        ctx->flush();
        if (auto maxRow = ctx->database()->valueForQuery(QStringLiteral("SELECT MAX(id) FROM VLSyncNode"))) {
            const qint64 rows = std::max<qint64>(0, maxRow->toLongLong());
            seenRows.assign(static_cast<size_t>(rows) + 1, false);
            snapshot.reserve(rows);
        }
        constexpr size_t kBlock = 1 << 20;
        char* block = nullptr;
        ctx->forEachNodeSummary([&](const VLManagedObjectContext::NodeSummary& node) {
            snapshotFileCount += node.isDir ? 0 : 1;
            const auto size = static_cast<size_t>(node.path.size());
            if (size == 0) {
                return; // no path: nothing on disk can match it
            }
            if (size > snapshotPathsFree) {
                const size_t blockSize = std::max(kBlock, size);
                snapshotPaths.push_back(std::unique_ptr<char[]>(new char[blockSize]));
                block = snapshotPaths.back().get();
                snapshotPathsFree = blockSize;
            }
            std::memcpy(block, node.path.data(), size);
            const QByteArrayView path(block, static_cast<qsizetype>(size));
            block += size;
            snapshotPathsFree -= size;
            snapshot.insert(path, SnapshotEntry{VLObjectID{VLEntity::SyncNode, node.rowId},
                                                node.localTimestamp, node.file, node.isDir});
        });
        nodeMap.emplace();
    });

    VLDeletionSink sink;
    bool rootEmpty = true;
    struct Folder {
        QString full;
        QByteArray rel; // relative path in UTF-8: "" for the Vorlen folder
    };
    std::deque<Folder> dirs{{root, {}}};
    QByteArray rel;
    while (!dirs.empty() && !stopping) {
        const Folder dir = std::move(dirs.front());
        dirs.pop_front();
        std::vector<DirEntry> entries = listDirectory(QFile::encodeName(dir.full));
        const int depth = static_cast<int>(dir.rel.count('/')) + 1;
        const bool inRoot = dir.rel.isEmpty();
        std::vector<Folder> subdirs;
        store->performBlockAndWait([&] {
            auto ctx = context();
            if (!ctx) {
                return;
            }
            for (const auto& entry : entries) {
                rel.truncate(0);
                rel.append(dir.rel).append('/').append(entry.name);
                if (isUnchangedPlainEntryLocked(*ctx, rel, entry.name, entry.info, depth)) {
                    if (inRoot) {
                        rootEmpty = false;
                    }
                    if (entry.info.isDir) {
                        subdirs.push_back({dir.full + QLatin1Char('/') + QString::fromUtf8(entry.name), rel});
                    }
                    continue;
                }
                const QString full = dir.full + QLatin1Char('/') + QFile::decodeName(entry.name);
                const QString relPath = full.mid(root.size());
                if (!isValidEntryWithRelativePath(full, relPath, entry.name, entry.info)) {
                    continue;
                }
                if (inRoot) {
                    rootEmpty = false;
                }
                if (processPathLocked(full, relPath, entry.info, false, false, &sink) && entry.info.isDir) {
                    subdirs.push_back({full, rel});
                }
            }
        });
        for (auto& sub : subdirs) {
            dirs.push_back(std::move(sub));
        }
    }

    auto seen = [this](qint64 row) {
        return row >= 0 && static_cast<size_t>(row) < seenRows.size() && seenRows[static_cast<size_t>(row)];
    };
    store->performBlockAndWait([&] {
        auto ctx = context();
        if (!ctx || stopping) {
            clearSnapshot();
            return;
        }
        const qint64 version = fileScanVersion;
        std::vector<VLPendingDeletion> deletions = std::move(sink.deletions);
        for (auto it = snapshot.constBegin(); it != snapshot.constEnd(); ++it) {
            if (seen(it->id.rowId)) {
                continue;
            }
            auto node = ctx->existingObject<VLSyncNode>(it->id);
            if (!node || node->scanVersion() == version) {
                continue;
            }
            const QString path = node->path();
            if (pathsNeedDownload.contains(path)) {
                node->setLocalActionType(VLNodeActionTypeNone);
                node->setLocalGcid(QString());
                if (node->serverActionType() == VLNodeActionTypeNone ||
                    node->serverActionType() == VLNodeActionTypeModified) {
                    actions->addDownloadNodeIntoActionQueue(node);
                }
            } else if (node->serverActionType() != VLNodeActionTypeModified && node->actions().empty() &&
                       node->status() != VLSyncNodeStatusDownloading && !isExcluded(path)) {
                if (::access(QFile::encodeName(fullPathOf(path)).constData(), R_OK) != 0) {
                    deletions.push_back(VLPendingDeletion{path, false, true});
                }
            }
            node->setScanVersion(version);
        }
        guardDeletionsLocked(std::move(deletions), rootEmpty, true);

        // Every node now carries this walk's number: the store's scan mark, one small write
        // instead of rewriting every row; loaded copies take the number in memory.
        ctx->markAllNodesScanned(version);
        store->save();
        clearSnapshot();
    });
    completeEnumerateRoot = true;
    q->shouldProcessActions();
    if (completion) {
        completion();
    }
}

void VLSyncManager::Private::startFallbackWalk() {
    fallbackWalk.cancel();
    std::weak_ptr<Private> weak = shared_from_this();
    fallbackWalk = VLDispatchQueue::main().after(cfg.fallbackWalkIntervalMs, [weak] {
        auto d = weak.lock();
        if (!d || d->stopping || !d->isSyncing) {
            return;
        }
        if (d->completeEnumerateRoot) {
            d->store->performBlock([weak] {
                auto d = weak.lock();
                if (!d || d->stopping) {
                    return;
                }
                // A walk of its own number: under the last walk's number every known node counts
                // as seen already, and a file deleted while it was not watched would never be found.
                d->fileScanVersion =
                    d->cfg.fileScanVersion != 0
                        ? d->fileScanVersion + 1
                        : static_cast<qint64>(VLUserDefaults::sharedInstance().increaseFileScanVersion());
                d->q->enumerateRootFolderWithPathsNeedDownload({});
            });
        }
        d->startFallbackWalk();
    });
}

// ---- requests from the commit manager and the indexing queue

void VLSyncManager::shouldProcessUrl(const QString& fullPath) {
    if (fullPath.isEmpty() || d->stopping) {
        return;
    }
    std::weak_ptr<Private> weak = d;
    ++d->pendingScans;
    d->urlQueue->async([weak, fullPath] {
        auto d = weak.lock();
        if (!d) {
            return;
        }
        struct Done {
            std::atomic<int>& counter;
            ~Done() { --counter; }
        } done{d->pendingScans};
        if (d->stopping) {
            return;
        }
        const QByteArray encoded = QFile::encodeName(fullPath);
        if (!d->isValidEntry(fullPath, lastComponent(encoded), VLPathInfo::read(encoded))) {
            return;
        }
        VLDeletionSink sink;
        // A folder is looked at with what is inside it: it may be one created again after the
        // server's item of the other kind went.
        d->enumerateUrl(fullPath, false, false, &sink);
        d->store->performBlockAndWait([&] {
            d->guardDeletionsLocked(std::move(sink.deletions), false, false);
            d->store->save();
        });
        d->q->shouldProcessActions();
    });
}

void VLSyncManager::shouldIndexUrl(const QString& fullPath) {
    if (fullPath.isEmpty() || d->stopping) {
        return;
    }
    std::weak_ptr<Private> weak = d;
    d->store->performBlock([weak, fullPath] {
        auto d = weak.lock();
        if (!d || d->stopping) {
            return;
        }
        const QString rel = d->relativePath(fullPath);
        if (rel.isEmpty()) {
            return;
        }
        auto node = d->store->fetchNodeWithPath(rel);
        if (!node) {
            return;
        }
        node->setStatus(VLSyncNodeStatusIndexing);
        d->addNodeToIndexQueueWithPath(fullPath, node->objectID());
    });
}

void VLSyncManager::cancelIndexWithPath(const QString& fullPath) {
    for (const auto& op : d->indexingQueue->operations()) {
        auto index = std::dynamic_pointer_cast<VLFileIndexOperaion>(op);
        if (index && index->path() == fullPath) {
            index->setCompletionBlock(nullptr);
            index->cancel();
        }
    }
}
