/*
 * Keeps one store manager per process that owns a private dispatch queue and, on first use there,
 * opens a SQLite-backed managed object context in a per-user folder. Every store method must run
 * on that queue through performBlock or performBlockAndWait, which an assertion checks. Each
 * method gets the context from managedObjectContextInPrivateQueue and returns null, an empty list
 * or kCountError when the store could not be opened. Every read that runs SQL straight on the
 * database flushes the context first, so unsaved changes show up in the rows. Open failures are
 * stored under a mutex so that lastError and openError can be read from other threads. The SQL
 * fragments in the anonymous namespace are shared by the fetch methods and perPathQueries.
 */
#include "store/VLPersistentManager.h"

#include "env/VLCurrentUser.h"
#include "env/VLEnvironmentInfo.h"
#include "platform/VLDispatch.h"
#include "platform/VLNotificationCenter.h"
#include "platform/VLPaths.h"
#include "sqlite/VLSqliteDatabase.h"

#include <QDir>
#include <QFileInfo>

namespace {

// Guards both the lazy creation in sharedManager and the hand-off in resetSharedManager.
std::mutex gSharedMutex;
// Owns the shared manager; it is created only by sharedManager and released only by
// resetSharedManager.
std::unique_ptr<VLPersistentManager> gShared;

// A file node: neither side is a folder (an absent flag counts as not a folder).
const QString kFileNode =
    QStringLiteral("(serverIsDir IS NULL OR serverIsDir = 0) AND (localIsDir IS NULL OR localIsDir = 0)");
// The pending-change condition is spelt as in the partial index VLSyncNode_pending, so that
// SQLite can use that index.
const QString kPending = QStringLiteral("(localActionType != 0 OR serverActionType != 0)");

// When several rows share a path, ORDER BY id LIMIT 1 makes the lowest row id win, so repeated
// lookups stay stable.
const QString kByPath = QStringLiteral("WHERE path = ? ORDER BY id LIMIT 1");
// Same lowest-id rule as the path lookup, keyed on localGcid.
const QString kByGcid = QStringLiteral("WHERE localGcid = ? ORDER BY id LIMIT 1");
// "path beginswith prefix" as a range on the path index: prefix <= path < successor(prefix).
const QString kChildren = QStringLiteral("WHERE path >= ? AND path < ? ORDER BY path, id");
// scanVersion stands for the context's scanVersionExpression() in these.
QString unsyncQuery(const QString& scanVersion) {
    // Picks nodes with a pending change, status 0 and fewer than three retries: fewest retries
    // first, then oldest serverTimestamp, then highest scan version. Excluded paths are skipped by
    // the caller while it reads rows, so the path is returned next to the id.
    return QStringLiteral("SELECT id, path FROM VLSyncNode WHERE %1 AND status = 0 AND retryCount < 3 "
                          "ORDER BY retryCount, serverTimestamp, %2 DESC")
        .arg(kPending, scanVersion);
}
// The same pending filter as unsyncQuery, pinned to one scan version given as a bound parameter,
// and returning only the row with the fewest retries.
QString scannedUnsyncCondition(const QString& scanVersion) {
    return QStringLiteral("WHERE %1 AND %2 = ? AND status = 0 AND retryCount < 3 ORDER BY retryCount LIMIT 1")
        .arg(kPending, scanVersion);
}
// No ORDER BY: with one, SQLite prefers walking the whole table in id order over the status index.
const QString kUnfinished = QStringLiteral("WHERE (status < 0 OR status > 0)");
// Rows with status 2 in id order; this is what fetchAllUploadNodes returns.
const QString kUploads = QStringLiteral("WHERE status = 2 ORDER BY id");
// File nodes with status 2 to 5, highest status first and then by id, with the path selected so
// excluded paths can be skipped without loading objects.
const QString kSyncingForDisplay =
    QStringLiteral(
        "SELECT id, path FROM VLSyncNode WHERE status IN (2, 3, 4, 5) AND %1 ORDER BY status DESC, id")
        .arg(kFileNode);
// Counts file nodes with status 1 that are still under the three-retry limit.
const QString kIndexingCount =
    QStringLiteral("SELECT count(*) FROM VLSyncNode WHERE status = 1 AND retryCount < 3 AND %1")
        .arg(kFileNode);
// Counts file nodes in the same status range 2 to 5 as the display query, limited to nodes under
// three retries.
const QString kTransferCount =
    QStringLiteral("SELECT count(*) FROM VLSyncNode WHERE status IN (2, 3, 4, 5) AND retryCount < 3 AND %1")
        .arg(kFileNode);
// Paths of at most 50 file nodes, newest syncingTimestamp first; a timestamp of 0 or less keeps a
// node out.
const QString kRecent = QStringLiteral("SELECT path FROM VLSyncNode WHERE syncingTimestamp > 0 AND %1 "
                                       "ORDER BY syncingTimestamp DESC LIMIT 50")
                            .arg(kFileNode);

// Builds a full-row SELECT from the context's column list for a given WHERE tail; in this file
// only perPathQueries uses it.
QString nodeSelect(const QString& where) {
    return QStringLiteral("SELECT id, %1 FROM VLSyncNode %2")
        .arg(VLManagedObjectContext::columnNames(VLEntity::SyncNode).join(QStringLiteral(", ")), where);
}

// The smallest string above every string that starts with prefix, in SQLite's binary (UTF-8
// byte) order: the prefix with its last byte raised by one. Node paths handed in end with "/",
// so the result stays valid UTF-8.
QByteArray prefixSuccessor(QByteArray bytes) {
    // Trailing 0xFF bytes cannot be raised, so they are dropped and the byte before them is raised
    // instead: 61 FF becomes 62. Empty input, or input made only of 0xFF bytes, comes back empty.
    while (!bytes.isEmpty() && static_cast<unsigned char>(bytes.back()) == 0xFF) {
        bytes.chop(1);
    }
    if (!bytes.isEmpty()) {
        // Example: "/A/" is 2F 41 2F and becomes 2F 41 30, that is "/A0".
        bytes.back() = static_cast<char>(static_cast<unsigned char>(bytes.back()) + 1);
    }
    return bytes;
}

// Wraps a code and a description in the persistent-error domain.
VLError persistentError(qint64 code, const QString& description) {
    return VLError(kVLPersistentErrorDomain, code, {{VLError::kDescriptionKey, description}});
}

} // namespace

// The lock makes creation happen once even when several threads race for it.
VLPersistentManager* VLPersistentManager::sharedManager() {
    std::lock_guard lock(gSharedMutex);
    if (!gShared) {
        // With uid 0 nothing is created and null is returned, so a later call tries again.
        if (VLCurrentUser::uid() == 0) {
            return nullptr;
        }
        gShared = std::make_unique<VLPersistentManager>();
    }
    return gShared.get();
}

// The manager is moved out under the lock but destroyed after the lock is released. Its destructor
// waits on the queue, and a queued block that calls sharedManager would otherwise block on
// gSharedMutex while the destructor waits for that block.
void VLPersistentManager::resetSharedManager() {
    std::unique_ptr<VLPersistentManager> old;
    {
        std::lock_guard lock(gSharedMutex);
        old = std::move(gShared);
    }
}

// The address of a function-local static serves as a unique token for this class; it is posted as
// the sender of the exclude-path notification.
const void* VLPersistentManager::classIdentity() {
    static const char identity = 0;
    return &identity;
}

// A non-empty storeFilesDirectory overrides every other choice of folder (see
// storeFilesDirectory).
VLPersistentManager::VLPersistentManager(QString storeFilesDirectory)
    : m_queue(std::make_unique<VLDispatchQueue>(QStringLiteral("com.vorlen.store"))),
      m_fixedDirectory(std::move(storeFilesDirectory)) {}

VLPersistentManager::~VLPersistentManager() {
    // The connection belongs to the queue: close it there, after the blocks already queued.
    m_queue->sync([this] { m_context.reset(); });
    // The queue is destroyed only after the synchronous block has closed the context on it.
    m_queue.reset();
}

// Returns at once; the block runs later on the store queue, in submission order.
void VLPersistentManager::performBlock(std::function<void()> block) {
    m_queue->async(std::move(block));
}

// Blocks the caller until the block has run on the store queue.
void VLPersistentManager::performBlockAndWait(const std::function<void()>& block) {
    m_queue->sync(block);
}

// Chooses the fixed folder first, then the folder where the store was last opened, then the
// application-support folder under VLCore named by the current uid.
QString VLPersistentManager::storeFilesDirectory() const {
    if (!m_fixedDirectory.isEmpty()) {
        return m_fixedDirectory;
    }
    if (!m_directory.isEmpty()) {
        return m_directory;
    }
    return VLEnvironmentInfo::applicationSupportPath() + QStringLiteral("/VLCore/") +
           QString::number(VLCurrentUser::uid());
}

QString VLPersistentManager::storeFilePath() const {
    return storeFilesDirectory() + QLatin1Char('/') + QLatin1String(kStoreFileName);
}

VLError VLPersistentManager::lastError() const {
    std::lock_guard lock(m_errorMutex);
    return m_contextError;
}

VLError VLPersistentManager::openError() const {
    std::lock_guard lock(m_errorMutex);
    return m_openError;
}

// A successful open is cached and returned on later calls. A failure is not cached, so each later
// call retries the whole open.
std::shared_ptr<VLManagedObjectContext> VLPersistentManager::managedObjectContextInPrivateQueue() {
    Q_ASSERT_X(m_queue->isCurrent(), "VLPersistentManager", "store used outside performBlock");
    if (m_context) {
        return m_context;
    }
    const QString directory = storeFilesDirectory();
    VLError cause;
    const QFileInfo info(directory);
    // The checks run in order: a file in the way gives DirectoryIsFile, a folder that cannot be
    // created gives ReadOnly, and only otherwise is the database opened, which fills cause itself
    // on failure.
    if (info.exists() && !info.isDir()) {
        cause = persistentError(
            VLPersistentErrorDirectoryIsFile,
            QStringLiteral("Expected a folder to store application data, found a file (%1).").arg(directory));
    } else if (!info.exists() && !VLPaths::ensureDirectory(directory)) {
        cause = persistentError(
            VLPersistentErrorReadOnly,
            QStringLiteral("Cannot create the folder to store application data (%1).").arg(directory));
    } else {
        m_context = VLManagedObjectContext::open(directory + QLatin1Char('/') + QLatin1String(kStoreFileName),
                                                 &cause);
    }
    std::lock_guard lock(m_errorMutex);
    if (m_context) {
        // Recording the folder pins storeFilesDirectory to it, even if the current uid changes
        // later.
        m_directory = directory;
        m_openError = {};
        m_contextError = {};
        return m_context;
    }
    // openError keeps the raw cause. lastError gets a NotInitialized wrapper whose underlying
    // entry is the cause's userInfo with its domain and code added.
    m_openError = cause;
    QVariantMap underlying = cause.userInfo();
    underlying.insert(QStringLiteral("domain"), cause.domain());
    underlying.insert(QStringLiteral("code"), cause.code());
    m_contextError = VLError(
        kVLPersistentErrorDomain, VLPersistentErrorNotInitialized,
        {{VLError::kDescriptionKey, QStringLiteral("Failed to initialize the store")},
         {VLError::kFailureReasonKey, QStringLiteral("There was an error building up the data file.")},
         {VLError::kUnderlyingErrorKey, underlying}});
    return nullptr;
}

bool VLPersistentManager::save() {
    auto context = managedObjectContextInPrivateQueue();
    return context && !context->save();
}

// Unlocking queues a save as a new block, so it runs after blocks already waiting rather than
// inside the caller.
void VLPersistentManager::lockSaving(bool locked) {
    auto context = managedObjectContextInPrivateQueue();
    if (!context) {
        return;
    }
    context->vl_setLockSaving(locked);
    if (!locked) {
        performBlock([this] { save(); });
    }
}

bool VLPersistentManager::isSavingLocked() {
    auto context = managedObjectContextInPrivateQueue();
    return context && context->vl_lockSaving();
}

std::shared_ptr<VLManagedObject> VLPersistentManager::existingObjectWithID(const VLObjectID& id) {
    auto context = managedObjectContextInPrivateQueue();
    return context ? context->existingObjectWithID(id) : nullptr;
}

void VLPersistentManager::deleteObject(const std::shared_ptr<VLManagedObject>& object) {
    if (auto context = managedObjectContextInPrivateQueue()) {
        context->deleteObject(object);
    }
}

std::shared_ptr<VLSyncTree> VLPersistentManager::fetchTreeWithNsid(quint64 nsid) {
    auto context = managedObjectContextInPrivateQueue();
    if (!context) {
        return nullptr;
    }
    auto trees = context->fetchObjects<VLSyncTree>(QStringLiteral("WHERE nsid = ? ORDER BY id LIMIT 1"),
                                                   {static_cast<qint64>(nsid)});
    return trees.empty() ? nullptr : trees.front();
}

// Deletes in order: actions of the tree's nodes, then the nodes, then the tree, then saves.
// Returns false when there is no store or no tree with that nsid.
bool VLPersistentManager::deleteTreeWithNsid(quint64 nsid) {
    auto context = managedObjectContextInPrivateQueue();
    auto tree = fetchTreeWithNsid(nsid);
    if (!context || !tree) {
        return false;
    }
    const qint64 row = tree->objectID().rowId;
    // The subquery finds the tree's nodes by the tree's row id, so actions go before the nodes
    // they refer to.
    for (auto& action : context->fetchObjects<VLSyncAction>(
             QStringLiteral("WHERE node IN (SELECT id FROM VLSyncNode WHERE syncTree = ?)"), {row})) {
        context->deleteObject(action);
    }
    for (auto& node : context->fetchObjects<VLSyncNode>(QStringLiteral("WHERE syncTree = ?"), {row})) {
        context->deleteObject(node);
    }
    context->deleteObject(tree);
    save();
    return true;
}

// Uses the same order as deleteTreeWithNsid (actions, then nodes, then trees), applied to every
// tree.
void VLPersistentManager::deleteAllTrees() {
    auto context = managedObjectContextInPrivateQueue();
    if (!context) {
        return;
    }
    context->deleteAllObjects(VLEntity::SyncAction);
    context->deleteAllObjects(VLEntity::SyncNode);
    context->deleteAllObjects(VLEntity::SyncTree);
    save();
}

std::vector<std::shared_ptr<VLSyncTree>> VLPersistentManager::fetchAllTrees() {
    auto context = managedObjectContextInPrivateQueue();
    return context ? context->fetchObjects<VLSyncTree>(QStringLiteral("ORDER BY id"))
                   : decltype(fetchAllTrees()){};
}

std::vector<std::shared_ptr<VLSyncNode>> VLPersistentManager::fetchAllNodes() {
    auto context = managedObjectContextInPrivateQueue();
    return context ? context->fetchObjects<VLSyncNode>(QStringLiteral("ORDER BY id"))
                   : decltype(fetchAllNodes()){};
}

std::vector<std::shared_ptr<VLSyncAction>> VLPersistentManager::fetchAllActions() {
    auto context = managedObjectContextInPrivateQueue();
    return context ? context->fetchObjects<VLSyncAction>(QStringLiteral("ORDER BY id"))
                   : decltype(fetchAllActions()){};
}

std::shared_ptr<VLSyncNode> VLPersistentManager::fetchNodeWithPath(const QString& path) {
    auto context = managedObjectContextInPrivateQueue();
    if (!context) {
        return nullptr;
    }
    auto nodes = context->fetchObjects<VLSyncNode>(kByPath, {path});
    return nodes.empty() ? nullptr : nodes.front();
}

std::shared_ptr<VLSyncNode> VLPersistentManager::fetchNodeWithGcid(const QString& gcid) {
    auto context = managedObjectContextInPrivateQueue();
    if (!context) {
        return nullptr;
    }
    auto nodes = context->fetchObjects<VLSyncNode>(kByGcid, {gcid});
    return nodes.empty() ? nullptr : nodes.front();
}

// Returns only object IDs, with ties on actionTime broken by id so the order is fixed.
std::vector<VLObjectID> VLPersistentManager::fetchAllSyncActions() {
    std::vector<VLObjectID> out;
    auto context = managedObjectContextInPrivateQueue();
    if (!context) {
        return out;
    }
    context->flush();
    VLSqliteResultSet rows =
        context->database()->query(QStringLiteral("SELECT id FROM VLSyncAction ORDER BY actionTime, id"));
    while (rows.next()) {
        out.push_back(VLObjectID{VLEntity::SyncAction, rows.int64(0)});
    }
    return out;
}

// Returns id and path pairs in no set order, without loading node objects.
std::vector<VLNodePathEntry> VLPersistentManager::fetchAllNodesWithObjectIDAndPathProperty() {
    std::vector<VLNodePathEntry> out;
    auto context = managedObjectContextInPrivateQueue();
    if (!context) {
        return out;
    }
    context->flush();
    VLSqliteResultSet rows = context->database()->query(QStringLiteral("SELECT id, path FROM VLSyncNode"));
    while (rows.next()) {
        out.push_back(VLNodePathEntry{VLObjectID{VLEntity::SyncNode, rows.int64(0)}, rows.text(1)});
    }
    return out;
}

// Pairs serverActionType with path for each node that is a folder on either side, sorted by path.
std::vector<VLDirNodeEntry> VLPersistentManager::fetchAllDirNodesWithPathProperty() {
    std::vector<VLDirNodeEntry> out;
    auto context = managedObjectContextInPrivateQueue();
    if (!context) {
        return out;
    }
    context->flush();
    VLSqliteResultSet rows =
        context->database()->query(QStringLiteral("SELECT serverActionType, path FROM VLSyncNode WHERE "
                                                  "localIsDir = 1 OR serverIsDir = 1 ORDER BY path"));
    while (rows.next()) {
        out.push_back(VLDirNodeEntry{static_cast<qint16>(rows.int64(0)), rows.text(1)});
    }
    return out;
}

std::vector<std::shared_ptr<VLSyncNode>>
VLPersistentManager::fetchChildrenNodesWithPath(const QString& path) {
    auto context = managedObjectContextInPrivateQueue();
    if (!context) {
        return {};
    }
    // Example: "/A" gives the range "/A/" up to "/A0". This matches "/A/b" and "/A/b/c" (every
    // descendant, not just direct children) but not "/A" itself or "/AB/x".
    const QString prefix = path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
    const QByteArray low = prefix.toUtf8();
    const QByteArray high = prefixSuccessor(low);
    // Bound as text of the same bytes, so SQLite compares them with memcmp as it does paths.
    return context->fetchObjects<VLSyncNode>(kChildren, {prefix, QString::fromUtf8(high)});
}

std::shared_ptr<VLSyncNode>
VLPersistentManager::fetchUnsyncNodeWithExcludePaths(const QSet<QString>& excludePaths) {
    auto context = managedObjectContextInPrivateQueue();
    if (!context) {
        return nullptr;
    }
    context->flush();
    VLObjectID found;
    {
        // The result set is scoped so it is finished before the chosen node is loaded. Rows are
        // read in query order and the first path not in excludePaths wins.
        VLSqliteResultSet rows = context->database()->query(unsyncQuery(context->scanVersionExpression()));
        while (rows.next()) {
            if (!excludePaths.contains(rows.text(1))) {
                found = VLObjectID{VLEntity::SyncNode, rows.int64(0)};
                break;
            }
        }
    }
    return context->existingObject<VLSyncNode>(found);
}

std::shared_ptr<VLSyncNode> VLPersistentManager::fetchScannedUnsyncNodeWithScanVersion(qint64 scanVersion) {
    auto context = managedObjectContextInPrivateQueue();
    if (!context) {
        return nullptr;
    }
    context->flush(); // a flush may spell the scan mark out, which changes the expression
    auto nodes = context->fetchObjects<VLSyncNode>(scannedUnsyncCondition(context->scanVersionExpression()),
                                                   {scanVersion});
    return nodes.empty() ? nullptr : nodes.front();
}

std::vector<std::shared_ptr<VLSyncNode>> VLPersistentManager::fetchAllUnfinishedNodes() {
    auto context = managedObjectContextInPrivateQueue();
    return context ? context->fetchObjects<VLSyncNode>(kUnfinished) : decltype(fetchAllUnfinishedNodes()){};
}

std::vector<std::shared_ptr<VLSyncNode>> VLPersistentManager::fetchAllUploadNodes() {
    auto context = managedObjectContextInPrivateQueue();
    return context ? context->fetchObjects<VLSyncNode>(kUploads) : decltype(fetchAllUploadNodes()){};
}

// Returns nodes whose scan version differs from the given one, after a flush so that the
// expression and the rows match.
std::vector<std::shared_ptr<VLSyncNode>>
VLPersistentManager::fetchAllUnscanNodesWithVersion(qint64 scanVersion) {
    auto context = managedObjectContextInPrivateQueue();
    if (!context) {
        return {};
    }
    context->flush();
    return context->fetchObjects<VLSyncNode>(
        QStringLiteral("WHERE %1 != ? ORDER BY id").arg(context->scanVersionExpression()), {scanVersion});
}

QStringList VLPersistentManager::fetchFilePathsWithLocalInode(quint64 inode) {
    QStringList out;
    auto context = managedObjectContextInPrivateQueue();
    // An inode of 0 returns an empty list without querying.
    if (!context || inode == 0) {
        return out;
    }
    context->flush();
    // No index on the column: this runs only for files that have more than one name.
    VLSqliteResultSet rows = context->database()->query(
        QStringLiteral("SELECT path FROM VLSyncNode WHERE localInode = ? AND %1").arg(kFileNode),
        {QVariant::fromValue(static_cast<qint64>(inode))});
    while (rows.next()) {
        out << rows.text(0);
    }
    return out;
}

QStringList VLPersistentManager::fetchRecentSyncedPathForDisplay() {
    QStringList out;
    auto context = managedObjectContextInPrivateQueue();
    if (!context) {
        return out;
    }
    context->flush();
    VLSqliteResultSet rows = context->database()->query(kRecent);
    while (rows.next()) {
        out << rows.text(0);
    }
    return out;
}

std::vector<std::shared_ptr<VLSyncNode>>
VLPersistentManager::fetchSyncingNodesForDisplayWithExcludePaths(const QSet<QString>& excludePaths,
                                                                 int fetchLimit) {
    std::vector<std::shared_ptr<VLSyncNode>> out;
    auto context = managedObjectContextInPrivateQueue();
    if (!context) {
        return out;
    }
    context->flush();
    std::vector<VLObjectID> ids;
    {
        VLSqliteResultSet rows = context->database()->query(kSyncingForDisplay);
        // A fetchLimit of 0 or less means no limit. Only accepted rows count toward it, and the
        // limit is checked before next(), so no extra row is read once it is reached.
        while ((fetchLimit <= 0 || static_cast<int>(ids.size()) < fetchLimit) && rows.next()) {
            if (!excludePaths.contains(rows.text(1))) {
                ids.push_back(VLObjectID{VLEntity::SyncNode, rows.int64(0)});
            }
        }
    }
    // The IDs are loaded only after the result set is closed, and IDs whose object cannot be
    // loaded are left out.
    for (const auto& id : ids) {
        if (auto node = context->existingObject<VLSyncNode>(id)) {
            out.push_back(std::move(node));
        }
    }
    return out;
}

qint64 VLPersistentManager::fetchIndexingTasksCountWithExcludePaths(const QSet<QString>&) {
    auto context = managedObjectContextInPrivateQueue();
    if (!context) {
        return kCountError;
    }
    context->flush();
    // kCountError is also returned when the count query yields no value.
    const auto value = context->database()->valueForQuery(kIndexingCount);
    return value ? value->toLongLong() : kCountError;
}

qint64 VLPersistentManager::fetchUploadingAndDownloadingTasksCountWithExcludePaths(const QSet<QString>&) {
    auto context = managedObjectContextInPrivateQueue();
    if (!context) {
        return kCountError;
    }
    context->flush();
    const auto value = context->database()->valueForQuery(kTransferCount);
    return value ? value->toLongLong() : kCountError;
}

std::vector<std::shared_ptr<VLExcludeSyncPath>> VLPersistentManager::fetchExcludeSyncPaths() {
    auto context = managedObjectContextInPrivateQueue();
    return context ? context->fetchObjects<VLExcludeSyncPath>(QStringLiteral("ORDER BY id"))
                   : decltype(fetchExcludeSyncPaths()){};
}

// The save and the change notification happen even when no row matched the path; the sender is
// classIdentity().
void VLPersistentManager::deleteExcludeSyncPathWithPath(const QString& path) {
    auto context = managedObjectContextInPrivateQueue();
    if (!context) {
        return;
    }
    auto found = context->fetchObjects<VLExcludeSyncPath>(
        QStringLiteral("WHERE path = ? ORDER BY id LIMIT 1"), {path});
    if (!found.empty()) {
        context->deleteObject(found.front());
    }
    save();
    VLNotificationCenter::defaultCenter().post(QString::fromLatin1(kExcludeSyncPathsDidChangeNotification),
                                               classIdentity());
}

// Removes every exclude path and saves; unlike deleteExcludeSyncPathWithPath, it posts no
// notification.
void VLPersistentManager::deleteAllExcludeSyncPaths() {
    auto context = managedObjectContextInPrivateQueue();
    if (!context) {
        return;
    }
    context->deleteAllObjects(VLEntity::ExcludeSyncPath);
    save();
}

std::shared_ptr<VLSyncTree> VLPersistentManager::fetchTreeWithFilePath(const QString& path) {
    // A tree contains the path when its own path is the path or a whole-component prefix of it
    // (so a tree at /Shared does not claim /SharedOther); a tree at "" or "/" contains every path.
    std::vector<std::shared_ptr<VLSyncTree>> matches;
    // Goes through fetchAllTrees, so with no store there are no trees and the result is null.
    for (auto& tree : fetchAllTrees()) {
        QString root = tree->path();
        // Trailing slashes are stripped, so "/" becomes "" and is treated as containing every
        // path.
        while (root.endsWith(QLatin1Char('/'))) {
            root.chop(1);
        }
        if (root.isEmpty() || path == root || path.startsWith(root + QLatin1Char('/'))) {
            matches.push_back(tree);
        }
    }
    if (matches.empty()) {
        return nullptr;
    }
    // With two or more matches, the first tree in id order with a nonzero nsid wins; otherwise the
    // first match does. Example: trees "" (nsid 0) and "/Shared" (nsid 7) both match "/Shared/a",
    // and "/Shared" is returned. The choice rests on nsid, not on path length.
    if (matches.size() >= 2) {
        for (auto& tree : matches) {
            if (tree->nsid() != 0) {
                return tree;
            }
        }
    }
    return matches.front();
}

void VLPersistentManager::clearAllRetryCount() {
    auto context = managedObjectContextInPrivateQueue();
    if (!context) {
        return;
    }
    // Only nodes with a nonzero retry count are loaded and reset; nothing is saved here.
    for (auto& node : context->fetchObjects<VLSyncNode>(QStringLiteral("WHERE retryCount != 0"))) {
        node->setRetryCount(0);
    }
}

// Lists the SQL texts used above, with the plain column name scanVersion in place of the context's
// scan-version expression, and node lookups expanded to full-row SELECTs.
QStringList VLPersistentManager::perPathQueries() {
    return {nodeSelect(kByPath),
            nodeSelect(kByGcid),
            nodeSelect(kChildren),
            nodeSelect(scannedUnsyncCondition(QStringLiteral("scanVersion"))),
            nodeSelect(kUnfinished),
            nodeSelect(kUploads),
            unsyncQuery(QStringLiteral("scanVersion")),
            kSyncingForDisplay,
            kIndexingCount,
            kTransferCount,
            kRecent};
}
