/*
 * Moves server content onto the local disk for sync nodes and records the outcome in the store. A
 * download action either uses a local source (a cached file, or another synced file with the same
 * gcid that is staged and hashed on a private queue) or asks the HTTP client to fetch by selvo id
 * or gcid. The client's callbacks hop to the store's queue, where finishDownload or failDownload
 * check the content and what sits at the destination, then move the file into place. Node outcomes
 * go through markInSync, retryLater, giveUp or handOverAsConflict, which share a per-path failure
 * count guarded by m_mutex that sets the retry pause. Delayed callbacks hold a weak pointer to
 * m_alive and drop their work once it has expired; a periodic sweep deletes old partial files that
 * no pending download would resume.
 */
#include "transfer/VLDownloadManager.h"

#include "VLLocalFileOps.h"
#include "actions/VLServerPath.h"
#include "actions/VLSyncActionManager.h"
#include "env/VLBuildInfo.h"
#include "index/VLDigest.h"
#include "platform/VLPaths.h"
#include "selvo/HttpSelvoClient.h"
#include "store/VLPersistentManager.h"
#include "store/VLSyncAction.h"
#include "store/VLSyncNode.h"
#include "transfer/VLCacheManager.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QUuid>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Source tag handed to the client: selvo when the action carries a selvo id, vorlen when the gcid
// is used in its place.
const QString kSourceSelvo = QStringLiteral("selvo");
const QString kSourceVorlen = QStringLiteral("vorlen");
// Texts stored as a node's error message: the first for failed fetches and paths that may not be
// written, the second when the move into place fails, the third when the content id does not
// match.
const QString kMessageDownloadFailed = QStringLiteral("selvo 下载文件错误");
const QString kMessageMoveFailed = QStringLiteral("文件下载完成，但是移动时失败");
const QString kMessageVerifyFailed = QStringLiteral("文件校验失败!");

// Bytes for the POSIX calls, in Qt's file name encoding.
QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

bool isReadable(const QString& path) {
    return ::access(native(path).constData(), R_OK) == 0;
}

// Device of the path or, when it does not exist yet, of its nearest existing ancestor; 0 when
// nothing can be stat'ed. For a missing "/a/b/new" under an existing "/a/b", the device of "/a/b"
// is returned; the loop ends once QFileInfo::path stops changing the path.
dev_t deviceOf(QString path) {
    struct stat st {};
    while (!path.isEmpty()) {
        if (::stat(native(path).constData(), &st) == 0) {
            return st.st_dev;
        }
        const QString parent = QFileInfo(path).path();
        if (parent == path) {
            break;
        }
        path = parent;
    }
    return 0;
}

// A missing file is recognised either by its HTTP status or by the selvo domain's own 404 code.
bool isNotFound(const VLError& error) {
    return SelvoHTTPStatusCode(error) == 404 ||
           (error.domain() == QLatin1String(kSelvoErrorDomain) && error.code() == 404);
}

} // namespace

// A null cache falls back to the shared cache manager; m_localQueue runs file copies and sweeps
// off the store's queue.
VLDownloadManager::VLDownloadManager(HttpSelvoClient* client, VLTransferEnvironment environment,
                                     VLCacheManaging* cache)
    : m_client(client), m_env(std::move(environment)),
      m_cache(cache ? cache : &VLCacheManager::sharedManager()),
      m_localQueue(std::make_unique<VLDispatchQueue>(QStringLiteral("com.tavrin.download"))) {}

// Callbacks test the flag through weak_ptr::lock, which fails once the m_alive member itself is
// destroyed along with the manager.
VLDownloadManager::~VLDownloadManager() {
    *m_alive = false;
    // Cancelling the timer stops the sweep from scheduling itself again.
    m_sweepTimer.cancel();
    m_localQueue.reset();
}

// Callers treat an empty result as a path that must not be written, and pass nullptr when they
// need no error details.
QString VLDownloadManager::resolve(const QString& nodePath, VLError* error) const {
    return VLServerPath::resolveForWrite(m_env.resolvedVorlenPath(), nodePath, error);
}

// ---- static helpers --------------------------------------------------------------------------------

bool VLDownloadManager::verifyDownloadFile(const QString& path, const QString& expectedGcid) {
    // An unreadable file hashes to an empty string and never verifies; the expected id is
    // lower-cased before the compare.
    const QString actual = VLLocalFileOps::gcidOfFile(path);
    return !actual.isEmpty() && actual == expectedGcid.toLower();
}

bool VLDownloadManager::moveFileFrom(const QString& from, const QString& to) {
    return VLLocalFileOps::moveIntoPlace(from, to);
}

bool VLDownloadManager::copyFileFrom(const QString& from, const QString& to) {
    return VLLocalFileOps::copyIntoPlace(from, to);
}

// Returns the first folder that can be created with mode 0700 and lies on the target's device (or
// any device when the target's is unknown); otherwise the first one created, or empty when neither
// can be.
QString VLDownloadManager::downloadFolderForVorlenPath(const QString& vorlenPath) {
    const QString bundle = QString::fromLatin1(VLBuildInfo::kBundleIdentifier);
    // Never the runtime folder: it is a small memory-backed folder that a large download would
    // fill. The cache folder on disk comes first; the data folder is taken only when it, and not
    // the cache, lies on the Vorlen folder's file system (the final move is then a rename).
    const QString cache =
        VLPaths::cacheHome() + QLatin1Char('/') + bundle + QStringLiteral("/tmp/VorlenCache");
    const QString data = VLPaths::dataHome() + QLatin1Char('/') + bundle + QStringLiteral("/VorlenCache");
    // An empty Vorlen path, or one with no device that can be stat'ed, gives 0, which accepts the
    // cache folder at once.
    const dev_t target = vorlenPath.isEmpty() ? 0 : deviceOf(vorlenPath);
    QString fallback;
    // Example: Vorlen on a second disk shared with the data folder: the cache folder is created
    // but on another device and becomes the fallback; the data folder matches and is returned.
    for (const QString& candidate : {cache, data}) {
        if (!VLPaths::ensureDirectory(candidate, 0700)) {
            continue;
        }
        if (target == 0 || deviceOf(candidate) == target) {
            return candidate;
        }
        if (fallback.isEmpty()) {
            fallback = candidate;
        }
    }
    return fallback;
}

// The client's current temporary folder, the runtime folder used before, and the download folder;
// empties and duplicates are dropped so each folder is swept once. Calling
// downloadFolderForVorlenPath also creates its folders.
QStringList VLDownloadManager::partialDownloadFolders(const QString& vorlenPath) const {
    QStringList folders;
    const QString current = m_client ? m_client->temporaryFolderForDownloads() : QString();
    if (!current.isEmpty()) {
        folders << current;
    }
    // Where earlier versions put them, when it is still there.
    const QString bundle = QString::fromLatin1(VLBuildInfo::kBundleIdentifier);
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty()) {
        folders << QFile::decodeName(runtime) + QLatin1Char('/') + bundle + QStringLiteral("/VorlenCache");
    }
    folders << downloadFolderForVorlenPath(vorlenPath);
    folders.removeAll(QString());
    folders.removeDuplicates();
    return folders;
}

bool VLDownloadManager::isPartialDownloadName(const QString& name) {
    // A partial download (32 lower-case hexadecimal digits) or a local copy being checked
    // ("local-" and 32 of them).
    static const QRegularExpression pattern(QStringLiteral("^(local-)?[0-9a-f]{32}$"));
    // Staged copies named "local-" plus QUuid's Id128 text (32 lower-case hex digits) match too,
    // so leftovers of local copies are swept.
    return pattern.match(name).hasMatch();
}

// Works in two steps: on the store's queue it collects the temporary names of downloads still to
// resume, then on the local queue it deletes older matching files. done receives the count
// removed, or 0 at once when there is no store or client.
void VLDownloadManager::removeStalePartialDownloads(qint64 maxAgeSeconds, std::function<void(int)> done) {
    VLPersistentManager* store = m_env.resolvedStore();
    if (!store || !m_client) {
        if (done) {
            done(0);
        }
        return;
    }
    std::weak_ptr<bool> alive = m_alive;
    store->performBlock([this, alive, store, maxAgeSeconds, done] {
        if (!alive.lock()) {
            return;
        }
        // The files pending downloads will resume, by the name the client gives them.
        const QString vorlenPath = m_env.resolvedVorlenPath();
        QSet<QString> keep;
        // Only the file name is kept, because the sweep compares names across every folder, not
        // full paths.
        const auto note = [&](const QString& path, const QString& id) {
            const QString fullPath = path.isEmpty() ? QString() : resolve(path, nullptr);
            if (!fullPath.isEmpty() && !id.isEmpty()) {
                keep.insert(QFileInfo(m_client->temporaryPathForDownload(id, fullPath)).fileName());
            }
        };
        for (const auto& action : store->fetchAllActions()) {
            if (action->syncActionType() == VLSyncActionTypeDownload) {
                const QString selvoId = QString::fromUtf8(action->selvoId());
                // Same id choice as downloadServerFileWithActionID, so the name matches the one
                // the client will resume.
                note(action->path(), selvoId.isEmpty() ? action->gcid() : selvoId);
            }
        }
        for (const auto& node : store->fetchAllUnfinishedNodes()) {
            const QString selvoId = QString::fromUtf8(node->serverSelvoID());
            note(node->path(), selvoId.isEmpty() ? node->serverGcid() : selvoId);
        }
        const QStringList folders = partialDownloadFolders(vorlenPath);
        m_localQueue->async([alive, folders, keep, maxAgeSeconds, done] {
            if (!alive.lock()) {
                return;
            }
            // Example: maxAgeSeconds 86400 at now = 1,000,000 gives a cutoff of 913,600; only
            // files last modified before that second go.
            const qint64 cutoff = QDateTime::currentSecsSinceEpoch() - maxAgeSeconds;
            int removed = 0;
            for (const QString& folder : folders) {
                const QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
                for (const QString& name : names) {
                    // Files named otherwise are not partial downloads; kept names belong to
                    // downloads still pending.
                    if (!isPartialDownloadName(name) || keep.contains(name)) {
                        continue;
                    }
                    const QByteArray path = QFile::encodeName(folder + QLatin1Char('/') + name);
                    struct stat st {};
                    // Only regular files of ours; the folder itself always stays.
                    if (::lstat(path.constData(), &st) == 0 && S_ISREG(st.st_mode) &&
                        st.st_uid == ::geteuid() && st.st_mtim.tv_sec < cutoff &&
                        ::unlink(path.constData()) == 0) {
                        ++removed;
                    }
                }
            }
            if (done) {
                done(removed);
            }
        });
    });
}

// Only the next scheduled run is cancelled; a sweep already queued still runs.
void VLDownloadManager::stopRemovingStalePartialDownloads() {
    m_sweepTimer.cancel();
}

// Sweeps now, then schedules itself again on the main queue; cancelling the previous timer first
// keeps only one run pending.
void VLDownloadManager::startRemovingStalePartialDownloads(int intervalMs) {
    removeStalePartialDownloads();
    std::weak_ptr<bool> alive = m_alive;
    m_sweepTimer.cancel();
    m_sweepTimer = VLDispatchQueue::main().after(intervalMs, [this, alive, intervalMs] {
        if (alive.lock()) {
            startRemovingStalePartialDownloads(intervalMs);
        }
    });
}

// ---- node states -----------------------------------------------------------------------------------

void VLDownloadManager::markInSync(const std::shared_ptr<VLSyncNode>& node, const QString& fullPath) {
    // Records the node as matching the server version: no action pending, the local gcid and size
    // taken from the server's, errors cleared.
    node->setRetryCount(0);
    node->setStatus(VLSyncNodeStatusIdle);
    node->setLocalActionType(VLNodeActionTypeNone);
    node->setServerActionType(VLNodeActionTypeNone);
    node->setLocalGcid(node->serverGcid());
    node->setLocalIsDir(false);
    node->setLocalFileSize(node->serverFileSize());
    node->setNeedIndex(false);
    node->setScanVersion(m_env.resolvedFileScanVersion());
    node->setIsConflicting(false);
    node->setError(false);
    node->setErrorMessage(QString());
    // A server time of 0 means none is known; the file's own time is recorded instead.
    if (node->serverTimestamp() != 0) {
        node->setLocalTimestamp(node->serverTimestamp());
        VLLocalFileOps::setModificationTime(fullPath, node->serverTimestamp());
    } else {
        node->setLocalTimestamp(VLLocalFileOps::modificationTime(fullPath));
    }
    // The file's facts from a stat after the client's own last change (the time just set). When
    // the stat shows another size or second, someone wrote to it meanwhile: the record keeps only
    // the downloaded size and time, so that write is seen as a change.
    const VLFileIdentity written = VLFileIdentity::read(native(fullPath));
    // Example: recorded size 100 and second 500; a stat showing 100 bytes at second 500 stores the
    // inode and nanosecond times, while 120 bytes stores zeros, so the next scan treats the file
    // as changed.
    const bool asWritten = written.isRegular && written.size == node->localFileSize() &&
                           written.mtimeSeconds() == node->localTimestamp();
    node->setLocalInode(asWritten ? static_cast<qint64>(written.inode) : 0);
    node->setLocalMtimeNs(asWritten ? written.mtimeNs : 0);
    node->setLocalCtimeNs(asWritten ? written.ctimeNs : 0);
    // Success clears this path's failure count, so a later failure starts the pause schedule from
    // the beginning.
    std::lock_guard lock(m_mutex);
    m_failures.remove(node->path());
}

void VLDownloadManager::giveUp(const std::shared_ptr<VLSyncNode>& node, const QString& message) {
    node->setError(true);
    node->setErrorMessage(message);
    node->setStatus(VLSyncNodeStatusIdle);
    node->setLocalActionType(VLNodeActionTypeNone);
    // The server's change stays pending: the content never reached the disk, so a walk that finds no
    // file here must not take it for a local deletion (and delete the other device's file).
    node->setServerActionType(VLNodeActionTypeModified);
    // The count is raised to at least the limit, so retryLater's counted path would give up at
    // once.
    node->setRetryCount(std::max(node->retryCount(), kVLProcessorRetryLimit));
    node->setIsConflicting(false);
    std::lock_guard lock(m_mutex);
    m_failures.remove(node->path());
}

void VLDownloadManager::retryLater(const std::shared_ptr<VLSyncNode>& node, bool countAttempt,
                                   const QString& message) {
    // Example with a limit of 3: a node at 2 retries reaches 3 and is given up; uncounted attempts
    // never give up.
    if (countAttempt && node->retryCount() + 1 >= kVLProcessorRetryLimit) {
        giveUp(node, message);
        return;
    }
    node->setError(true);
    node->setErrorMessage(message);
    node->setStatus(VLSyncNodeStatusIdle);
    node->setServerActionType(VLNodeActionTypeModified);
    if (countAttempt) {
        node->setRetryCount(node->retryCount() + 1);
    }
    int failures = 0;
    {
        std::lock_guard lock(m_mutex);
        // Counted or not, every failure raises this path's count, and the pause is
        // m_env.retryDelayMs of that count.
        failures = ++m_failures[node->path()];
    }
    // Only the object id is captured; the later block fetches the node again in the store's
    // context.
    const VLObjectID nodeID = node->objectID();
    VLPersistentManager* store = m_env.resolvedStore();
    VLSyncActionManager* actions = m_env.resolvedActionManager();
    std::weak_ptr<bool> alive = m_alive;
    // The node waits idle with the server change pending; after the pause it is queued again unless
    // other work (a newer server version, a cancellation) took it meanwhile.
    VLDispatchQueue::main().after(m_env.retryDelayMs(failures), [this, alive, store, actions, nodeID] {
        if (!alive.lock()) {
            return;
        }
        store->performBlock([this, alive, store, actions, nodeID] {
            auto node = store->existingObject<VLSyncNode>(nodeID);
            // Skips the retry when the manager went, the node was deleted, or the node is no
            // longer idle with only the server change pending and no actions.
            if (!alive.lock() || !node || node->status() != VLSyncNodeStatusIdle ||
                node->serverActionType() != VLNodeActionTypeModified || !node->actions().empty()) {
                return;
            }
            actions->addDownloadNodeIntoActionQueue(node);
            // While unreachable the action is queued but no processing is requested.
            if (m_env.resolvedIsReachable()) {
                VLTransferNotifications::postShouldProcessActions();
            }
        });
    });
}

// The node leaves downloading for idle with both sides marked modified before it joins the
// conflict queue.
void VLDownloadManager::handOverAsConflict(const std::shared_ptr<VLSyncNode>& node) {
    // Both sides changed: the engine moves the local file to a conflict copy and downloads again.
    node->setStatus(VLSyncNodeStatusIdle);
    node->setLocalActionType(VLNodeActionTypeModified);
    node->setServerActionType(VLNodeActionTypeModified);
    m_env.resolvedActionManager()->addConflictNodeIntoActionQueue(node);
    VLTransferNotifications::postShouldProcessActions();
}

// Decides what a download may do with the destination: Free to write over, AlreadyThere when it
// already holds the expected content, Foreign when it holds content the store never recorded.
VLDownloadManager::Destination VLDownloadManager::checkDestination(const std::shared_ptr<VLSyncNode>& node,
                                                                   const QString& fullPath,
                                                                   const QString& expectedGcid) {
    struct stat st {};
    if (::lstat(native(fullPath).constData(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return Destination::Free; // nothing there, a link (replaced, not followed) or a folder
    }
    const QString known = node->localGcid();
    // A stat identical to the recorded one marks the known version, which is overwritten without
    // hashing.
    if (!known.isEmpty() && node->isLocalFileUnchanged(VLFileIdentity::fromStat(st))) {
        return Destination::Free; // the version the store knows, already on the server
    }
    // Otherwise the file is hashed; an empty hash from an unreadable file matches neither id and
    // ends as Foreign.
    const QString actual = VLLocalFileOps::gcidOfFile(fullPath);
    if (!actual.isEmpty() && actual == expectedGcid.toLower()) {
        return Destination::AlreadyThere;
    }
    // The recorded version whose stat facts changed (a touch, say) is still safe to replace.
    if (!known.isEmpty() && actual == known.toLower()) {
        return Destination::Free;
    }
    return Destination::Foreign;
}

// Stands in for a download with no id: the node is recorded in sync with the empty-content gcid
// and an empty file is placed at its path.
void VLDownloadManager::downloadErrorFile(const std::shared_ptr<VLSyncNode>& node) {
    if (!node) {
        return;
    }
    const QString empty = QString::fromLatin1(VLDigest::kEmptyGcid);
    node->setRetryCount(0);
    node->setStatus(VLSyncNodeStatusIdle);
    node->setLocalActionType(VLNodeActionTypeNone);
    node->setServerActionType(VLNodeActionTypeNone);
    node->setServerGcid(empty);
    node->setLocalGcid(empty);
    node->setLocalIsDir(false);
    node->setLocalFileSize(node->serverFileSize());
    node->setNeedIndex(false);
    node->setScanVersion(m_env.resolvedFileScanVersion());
    const QString fullPath = resolve(node->path(), nullptr);
    if (!fullPath.isEmpty()) {
        // An empty file stands for the node; a file already there is left as it is.
        QDir().mkpath(QFileInfo(fullPath).absolutePath());
        // O_EXCL keeps a file that is already there, O_NOFOLLOW refuses a link as the last
        // component; a failed open is ignored and the timestamp is set on whatever is there.
        const int fd =
            ::open(native(fullPath).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
        }
        if (node->serverTimestamp() != 0) {
            node->setLocalTimestamp(node->serverTimestamp());
            VLLocalFileOps::setModificationTime(fullPath, node->serverTimestamp());
        } else {
            node->setLocalTimestamp(VLLocalFileOps::modificationTime(fullPath));
        }
    }
    // Saved here because no completion carries the change to a caller.
    if (VLPersistentManager* store = m_env.resolvedStore()) {
        store->save();
    }
}

// ---- local copies ----------------------------------------------------------------------------------

void VLDownloadManager::downloadLocalFileWithAction(const std::shared_ptr<VLSyncAction>& action,
                                                    std::function<void(bool)> completion) {
    // completion(false) tells the caller to fall back to a network download.
    VLPersistentManager* store = m_env.resolvedStore();
    if (!action || !store || action->isDirectory() || action->fileSize() == 0) {
        completion(false); // folders and empty files take the network road, which needs no transfer
        return;
    }
    const QString nodePath = action->path();
    const QString destination = resolve(nodePath, nullptr);
    const QString gcid = action->gcid().toLower();
    if (destination.isEmpty() || !VLLocalFileOps::isValidGcid(gcid)) {
        completion(false);
        return;
    }
    QString source;
    bool fromCache = false;
    // The cache is tried first, then another node with the same gcid at a different path, read
    // from the Vorlen folder.
    if (auto cached = m_cache->fetchFileWithGCID(gcid)) {
        source = *cached;
        fromCache = true;
    } else if (auto other = store->fetchNodeWithGcid(gcid); other && other->path() != nodePath) {
        source = m_env.resolvedVorlenPath() + other->path();
    } else {
        completion(false);
        return;
    }
    const QString folder = downloadFolderForVorlenPath(m_env.resolvedVorlenPath());
    std::weak_ptr<bool> alive = m_alive;
    // The copy and its hash run on the local queue, away from the store's queue.
    m_localQueue->async([this, alive, store, source, fromCache, folder, destination, nodePath, gcid,
                         completion] {
        // The completion touches the store (the caller goes on with a network download): it runs
        // on the store's queue, never on this one.
        auto fail = [store, completion] { store->performBlock([completion] { completion(false); }); };
        if (!alive.lock() || !isReadable(source)) {
            fail();
            return;
        }
        // A copy of another synced file is made beside the downloads first and checked: that file may
        // have changed since it was indexed.
        QString staged = source;
        // A cached file is used as it is: no staging and no new hash, and it is moved into place
        // itself.
        if (!fromCache) {
            if (folder.isEmpty()) {
                fail();
                return;
            }
            // The "local-" name matches isPartialDownloadName, so a copy left behind is removed by
            // a later sweep.
            staged = folder + QStringLiteral("/local-") + QUuid::createUuid().toString(QUuid::Id128);
            if (!VLLocalFileOps::copyIntoPlace(source, staged) ||
                VLLocalFileOps::gcidOfFile(staged) != gcid) {
                QFile::remove(staged);
                fail();
                return;
            }
        }
        // Back on the store's queue the node is fetched again by path, since it may have changed
        // while the copy ran.
        store->performBlock([this, alive, store, staged, fromCache, destination, nodePath, gcid, completion] {
            auto node = alive.lock() ? store->fetchNodeWithPath(nodePath) : nullptr;
            bool ok = false;
            // A node no longer downloading (cancelled or replaced) is left alone; the staged copy
            // is still removed and completion gets false.
            if (node && node->status() == VLSyncNodeStatusDownloading) {
                switch (checkDestination(node, destination, gcid)) {
                case Destination::Foreign:
                    handOverAsConflict(node);
                    break;
                case Destination::AlreadyThere:
                    markInSync(node, destination);
                    ok = true;
                    break;
                case Destination::Free:
                    if (node->serverTimestamp() != 0) {
                        VLLocalFileOps::setModificationTime(staged, node->serverTimestamp());
                    }
                    // Staged copies get the mode new files get; a cached file keeps its own mode.
                    if (!fromCache) {
                        ::chmod(native(staged).constData(), static_cast<mode_t>(VLPaths::newFileMode()));
                    }
                    ok = VLLocalFileOps::moveIntoPlace(staged, destination);
                    if (ok) {
                        markInSync(node, destination);
                    }
                    break;
                }
                store->save();
            }
            if (!fromCache) {
                QFile::remove(staged); // gone already when it was moved into place
            }
            completion(ok);
        });
    });
}

// ---- network downloads -----------------------------------------------------------------------------

void VLDownloadManager::downloadServerFileWithActionID(const VLObjectID& actionID,
                                                       std::function<void(bool)> completion) {
    // A missing action or node ends the call with no change to the store.
    VLPersistentManager* store = m_env.resolvedStore();
    auto action = store ? store->existingObject<VLSyncAction>(actionID) : nullptr;
    auto node = action ? action->node() : nullptr;
    if (!node) {
        completion(false);
        return;
    }
    VLError pathError;
    const QString fullPath = resolve(action->path(), &pathError);
    if (fullPath.isEmpty()) {
        // A path that may not be written (it leads out of the Vorlen folder): never retried.
        giveUp(node, kMessageDownloadFailed);
        store->save();
        completion(false);
        return;
    }

    // Folders need no transfer: the folder is created and the node recorded in sync right here.
    if (action->isDirectory()) {
        if (!QDir().mkpath(fullPath) || !QFileInfo(fullPath).isDir()) {
            // The creation failed or a non-folder sits at the path: counted retry.
            retryLater(node, true, kMessageDownloadFailed);
            store->save();
            completion(false);
            return;
        }
        node->setStatus(VLSyncNodeStatusIdle);
        node->setLocalActionType(VLNodeActionTypeNone);
        node->setServerActionType(VLNodeActionTypeNone);
        node->setLocalIsDir(true);
        node->setIsConflicting(false); // a local item of the other kind was set aside for it
        node->setLocalGcid(action->gcid());
        node->setScanVersion(m_env.resolvedFileScanVersion());
        if (node->serverTimestamp() != 0) {
            node->setLocalTimestamp(node->serverTimestamp());
            VLLocalFileOps::setModificationTime(fullPath, node->serverTimestamp());
        } else {
            node->setLocalTimestamp(VLLocalFileOps::modificationTime(fullPath));
            // With no server time, the folder's own time becomes both the local and the server
            // timestamp.
            node->setServerTimestamp(node->localTimestamp());
        }
        node->setNeedIndex(false);
        store->save();
        completion(true);
        return;
    }

    // The selvo id is preferred; without one, the gcid is fetched from the vorlen source.
    QString downloadId = QString::fromUtf8(action->selvoId());
    QString source = kSourceSelvo;
    if (downloadId.isEmpty()) {
        downloadId = action->gcid();
        source = kSourceVorlen;
    }
    // With neither id nothing can be fetched; downloadErrorFile records an empty file in its
    // place.
    if (downloadId.isEmpty()) {
        node->setStatus(VLSyncNodeStatusIdle);
        downloadErrorFile(node);
        completion(false);
        return;
    }

    std::weak_ptr<bool> alive = m_alive;
    m_client->downloadFileWithId(
        downloadId, fullPath, fullPath, source,
        [this, alive, store, actionID, completion](const SelvoDownloadResult& result) {
            // With the manager gone the fetched file has no owner and is deleted.
            if (!alive.lock()) {
                QFile::remove(result.temporaryPath);
                completion(false);
                return;
            }
            // Store changes happen only on the store's queue, so the result waits there.
            store->performBlock([this, alive, actionID, result, completion] {
                if (!alive.lock()) {
                    QFile::remove(result.temporaryPath); // the manager went while this waited
                    completion(false);
                    return;
                }
                finishDownload(actionID, result, completion);
            });
        },
        [this, alive, store, actionID, completion](const VLError& error) {
            // Failure path: the node is updated only through failDownload on the store's queue.
            if (!alive.lock()) {
                completion(false);
                return;
            }
            store->performBlock([this, alive, actionID, error, completion] {
                if (!alive.lock()) {
                    completion(false); // the manager went while this waited for the store
                    return;
                }
                failDownload(actionID, error, completion);
            });
        });
}

// Runs on the store's queue with the client's temporary file; every path either moves that file
// into place or deletes it.
void VLDownloadManager::finishDownload(const VLObjectID& actionID, const SelvoDownloadResult& result,
                                       std::function<void(bool)> completion) {
    VLPersistentManager* store = m_env.resolvedStore();
    auto action = store->existingObject<VLSyncAction>(actionID);
    auto node = action ? action->node() : nullptr;
    // Every exit here and below saves the node's new state and reports success through completion.
    if (!node || node->status() != VLSyncNodeStatusDownloading) {
        QFile::remove(result.temporaryPath); // cancelled or replaced meanwhile
        completion(false);
        return;
    }
    const QString expected = action->gcid().toLower();
    const QString fullPath = resolve(action->path(), nullptr);
    // The client hashed the bytes as they arrived; a result without a content id is read again.
    const bool verified = result.gcid.isEmpty() ? verifyDownloadFile(result.temporaryPath, expected)
                                                : result.gcid.toLower() == expected;
    // A mismatch counts as an attempt; a path that may not be written is given up, as in
    // downloadServerFileWithActionID.
    if (!verified || fullPath.isEmpty()) {
        QFile::remove(result.temporaryPath);
        if (!verified) {
            retryLater(node, true, kMessageVerifyFailed);
        } else {
            giveUp(node, kMessageDownloadFailed);
        }
        store->save();
        completion(false);
        return;
    }
    bool ok = false;
    // Foreign content is kept and handed over as a conflict; AlreadyThere drops the download as
    // redundant.
    switch (checkDestination(node, fullPath, expected)) {
    case Destination::Foreign:
        QFile::remove(result.temporaryPath);
        handOverAsConflict(node);
        break;
    case Destination::AlreadyThere:
        QFile::remove(result.temporaryPath);
        markInSync(node, fullPath);
        ok = true;
        break;
    case Destination::Free:
        if (node->serverTimestamp() != 0) {
            VLLocalFileOps::setModificationTime(result.temporaryPath, node->serverTimestamp());
        }
        // The partial file was private while it was written; in place it is a file like any other.
        ::chmod(native(result.temporaryPath).constData(), static_cast<mode_t>(VLPaths::newFileMode()));
        // Timestamp and mode are set before the move, so the file appears in place already
        // complete.
        if (VLLocalFileOps::moveIntoPlace(result.temporaryPath, fullPath)) {
            markInSync(node, fullPath);
            ok = true;
        } else {
            // Kept at idle with the server change pending (not stuck at downloading), and tried
            // again after a pause; the temporary file is dropped, the next attempt fetches afresh.
            QFile::remove(result.temporaryPath);
            retryLater(node, true, kMessageMoveFailed);
        }
        break;
    }
    store->save();
    completion(ok);
}

// Runs on the store's queue and turns a client error into retry, give-up or nothing.
void VLDownloadManager::failDownload(const VLObjectID& actionID, const VLError& error,
                                     std::function<void(bool)> completion) {
    VLPersistentManager* store = m_env.resolvedStore();
    auto action = store->existingObject<VLSyncAction>(actionID);
    auto node = action ? action->node() : nullptr;
    // A cancelled download changes nothing: whoever cancelled it owns the node's state.
    const bool cancelled =
        error.domain() == QLatin1String(kSelvoErrorDomain) && error.code() == SelvoErrorCancelled;
    if (!node || cancelled || node->status() != VLSyncNodeStatusDownloading) {
        completion(false);
        return;
    }
    // A missing file will not appear by retrying, so it is given up at once.
    if (isNotFound(error)) {
        giveUp(node, QStringLiteral("selvo %1").arg(404));
    } else if (error.domain() == QLatin1String(kSelvoErrorDomain) &&
               error.code() == SelvoErrorVerificationFailed) {
        retryLater(node, true, kMessageVerifyFailed);
    } else if (SelvoIsTransientError(error)) {
        // The service failed or did not answer: not the file's fault, so not counted, never given up.
        retryLater(node, false, kMessageDownloadFailed);
    } else {
        // Other errors count toward the retry limit.
        retryLater(node, true, kMessageDownloadFailed);
    }
    store->save();
    completion(false);
}

// Forwards to the client; completion may be null and then nothing is reported.
void VLDownloadManager::cancelDownloadsWithSelvoId(const QString& downloadId,
                                                   std::function<void(bool)> completion) {
    m_client->cancelDownloadWithSelvoId(downloadId, [completion](bool cancelled) {
        if (completion) {
            completion(cancelled);
        }
    });
}
