/*
 * Maps the sync store's records (trees, their nodes, each node's queued actions and excluded
 * paths) to and from SQLite statements, and holds the node rules the sync engine decides by. Each
 * record binds its fields to consecutive statement parameters from a given index and reads them
 * back from consecutive columns in the same order, so bindColumns and readColumns of one type must
 * stay in step. Relations are kept as object IDs on the child side (a node's tree, an action's
 * node). They are resolved through the record's managed object context, and a missing context
 * gives null or an empty list. Nodes also compare recorded local file identity with the disk,
 * choose what to do from the local and server action types, and build the VLFile handed on for a
 * transfer.
 */
#include "env/VLCurrentUser.h"
#include "index/VLFile.h"
#include "sqlite/VLSqliteDatabase.h"
#include "store/VLExcludeSyncPath.h"
#include "store/VLManagedObjectContext.h"
#include "store/VLPersistentManager.h"
#include "store/VLSyncAction.h"
#include "store/VLSyncNode.h"
#include "store/VLSyncTree.h"

namespace {

// Creates a new T in the shared manager's private-queue context; null when there is no shared
// manager or no such context.
template <typename T> std::shared_ptr<T> insertIntoSharedContext() {
    VLPersistentManager* manager = VLPersistentManager::sharedManager();
    if (!manager) {
        return nullptr;
    }
    auto context = manager->managedObjectContextInPrivateQueue();
    return context ? context->insertNewObject<T>() : nullptr;
}

// An unset optional is stored as SQL NULL and a set one as 1 or 0, so unknown stays apart from
// false when read back.
void bindOptionalBool(VLSqliteStatement& s, int index, const std::optional<bool>& value) {
    if (value) {
        s.bindInt64(index, *value ? 1 : 0);
    } else {
        s.bindNull(index);
    }
}

// NULL reads back as nullopt, and any non-zero integer as true.
std::optional<bool> readOptionalBool(const VLSqliteStatement& s, int column) {
    if (s.isNull(column)) {
        return std::nullopt;
    }
    return s.int64(column) != 0;
}

// An invalid ID is stored as NULL rather than a row id, and readID turns NULL back into a
// default-constructed ID.
void bindID(VLSqliteStatement& s, int index, const VLObjectID& id) {
    if (id.isValid()) {
        s.bindInt64(index, id.rowId);
    } else {
        s.bindNull(index);
    }
}

VLObjectID readID(const VLSqliteStatement& s, int column, VLEntity entity) {
    if (s.isNull(column)) {
        return {};
    }
    return VLObjectID{entity, s.int64(column)};
}

} // namespace

// ---- VLSyncTree

std::shared_ptr<VLSyncTree> VLSyncTree::tree() {
    return insertIntoSharedContext<VLSyncTree>();
}

// Three parameters from i: nsid (its unsigned bits kept through the signed cast), path, current
// version.
void VLSyncTree::bindColumns(VLSqliteStatement& s, int i) const {
    s.bindInt64(i, static_cast<qint64>(m_nsid));
    s.bindText(i + 1, m_path);
    s.bindInt64(i + 2, m_currentVersion);
}

void VLSyncTree::readColumns(const VLSqliteStatement& s, int c) {
    m_nsid = static_cast<quint64>(s.int64(c));
    m_path = s.text(c + 1);
    m_currentVersion = static_cast<qint32>(s.int64(c + 2));
}

// Nodes point at their tree, so the tree's nodes come from a query on the node table by this
// tree's row id, ordered by path and then id for a stable order.
std::vector<std::shared_ptr<VLSyncNode>> VLSyncTree::nodes() const {
    auto context = managedObjectContext();
    if (!context) {
        return {};
    }
    return context->fetchObjects<VLSyncNode>(QStringLiteral("WHERE syncTree = ? ORDER BY path, id"),
                                             {objectID().rowId});
}

void VLSyncTree::addNodes(const std::vector<std::shared_ptr<VLSyncNode>>& nodes) {
    for (const auto& node : nodes) {
        addNodesObject(node);
    }
}

// Only the node changes (its tree ID); a null node is skipped.
void VLSyncTree::addNodesObject(const std::shared_ptr<VLSyncNode>& node) {
    if (node) {
        node->setSyncTree(std::static_pointer_cast<VLSyncTree>(shared_from_this()));
    }
}

// ---- VLExcludeSyncPath

std::shared_ptr<VLExcludeSyncPath> VLExcludeSyncPath::excludeSyncPath() {
    return insertIntoSharedContext<VLExcludeSyncPath>();
}

void VLExcludeSyncPath::bindColumns(VLSqliteStatement& s, int i) const {
    s.bindText(i, m_path);
}
void VLExcludeSyncPath::readColumns(const VLSqliteStatement& s, int c) {
    m_path = s.text(c);
}

// ---- VLSyncAction

std::shared_ptr<VLSyncAction> VLSyncAction::action() {
    return insertIntoSharedContext<VLSyncAction>();
}

// Eleven parameters from i: the node ID (NULL when none), then type, path, the content ids, MD5,
// blob, directory flag as 1/0, and the size and times cast to signed 64-bit.
void VLSyncAction::bindColumns(VLSqliteStatement& s, int i) const {
    bindID(s, i, m_nodeID);
    s.bindInt64(i + 1, m_syncActionType);
    s.bindText(i + 2, m_path);
    s.bindText(i + 3, m_gcid);
    s.bindText(i + 4, m_oldGcid);
    s.bindText(i + 5, m_md5);
    s.bindBlob(i + 6, m_selvoId);
    s.bindInt64(i + 7, m_isDirectory ? 1 : 0);
    s.bindInt64(i + 8, static_cast<qint64>(m_fileSize));
    s.bindInt64(i + 9, static_cast<qint64>(m_modifyTime));
    s.bindInt64(i + 10, static_cast<qint64>(m_actionTime));
}

void VLSyncAction::readColumns(const VLSqliteStatement& s, int c) {
    m_nodeID = readID(s, c, VLEntity::SyncNode);
    m_syncActionType = static_cast<qint16>(s.int64(c + 1));
    m_path = s.text(c + 2);
    m_gcid = s.text(c + 3);
    m_oldGcid = s.text(c + 4);
    m_md5 = s.text(c + 5);
    m_selvoId = s.blob(c + 6);
    m_isDirectory = s.int64(c + 7) != 0;
    m_fileSize = static_cast<quint64>(s.int64(c + 8));
    m_modifyTime = static_cast<quint64>(s.int64(c + 9));
    m_actionTime = static_cast<quint64>(s.int64(c + 10));
}

// Null when there is no context, or when the context yields no object for the stored node ID.
std::shared_ptr<VLSyncNode> VLSyncAction::node() const {
    auto context = managedObjectContext();
    return context ? context->existingObject<VLSyncNode>(m_nodeID) : nullptr;
}

// Passing null clears the link with an invalid ID; either way the record is marked changed so it
// is saved.
void VLSyncAction::setNode(const std::shared_ptr<VLSyncNode>& node) {
    m_nodeID = node ? node->objectID() : VLObjectID{};
    markChanged();
}

// ---- VLSyncNode

std::shared_ptr<VLSyncNode> VLSyncNode::node() {
    return insertIntoSharedContext<VLSyncNode>();
}

VLSyncNode::~VLSyncNode() = default;

// Twenty-five parameters from i; the two directory flags use bindOptionalBool, so an unknown kind
// is stored as NULL.
void VLSyncNode::bindColumns(VLSqliteStatement& s, int i) const {
    bindID(s, i, m_syncTreeID);
    s.bindText(i + 1, m_path);
    s.bindInt64(i + 2, m_status);
    s.bindInt64(i + 3, m_localActionType);
    s.bindInt64(i + 4, m_serverActionType);
    bindOptionalBool(s, i + 5, m_localIsDir);
    bindOptionalBool(s, i + 6, m_serverIsDir);
    s.bindText(i + 7, m_localGcid);
    s.bindText(i + 8, m_serverGcid);
    s.bindText(i + 9, m_localMD5);
    s.bindBlob(i + 10, m_localSelvoID);
    s.bindBlob(i + 11, m_serverSelvoID);
    s.bindInt64(i + 12, m_localTimestamp);
    s.bindInt64(i + 13, m_serverTimestamp);
    s.bindInt64(i + 14, m_localFileSize);
    s.bindInt64(i + 15, m_serverFileSize);
    s.bindText(i + 16, m_deleteGcid);
    s.bindInt64(i + 17, m_scanVersion);
    s.bindInt64(i + 18, m_retryCount);
    s.bindInt64(i + 19, m_syncingTimestamp);
    s.bindInt64(i + 20, m_error ? 1 : 0);
    s.bindText(i + 21, m_errorMessage);
    s.bindInt64(i + 22, m_localInode);
    s.bindInt64(i + 23, m_localMtimeNs);
    s.bindInt64(i + 24, m_localCtimeNs);
}

// Reads the columns in the order bindColumns writes them; the tree ID becomes invalid when its
// column is NULL.
void VLSyncNode::readColumns(const VLSqliteStatement& s, int c) {
    m_syncTreeID = readID(s, c, VLEntity::SyncTree);
    m_path = s.text(c + 1);
    m_status = static_cast<qint16>(s.int64(c + 2));
    m_localActionType = static_cast<qint16>(s.int64(c + 3));
    m_serverActionType = static_cast<qint16>(s.int64(c + 4));
    m_localIsDir = readOptionalBool(s, c + 5);
    m_serverIsDir = readOptionalBool(s, c + 6);
    m_localGcid = s.text(c + 7);
    m_serverGcid = s.text(c + 8);
    m_localMD5 = s.text(c + 9);
    m_localSelvoID = s.blob(c + 10);
    m_serverSelvoID = s.blob(c + 11);
    m_localTimestamp = s.int64(c + 12);
    m_serverTimestamp = s.int64(c + 13);
    m_localFileSize = s.int64(c + 14);
    m_serverFileSize = s.int64(c + 15);
    m_deleteGcid = s.text(c + 16);
    m_scanVersion = s.int64(c + 17);
    m_retryCount = s.int64(c + 18);
    m_syncingTimestamp = s.int64(c + 19);
    m_error = s.int64(c + 20) != 0;
    m_errorMessage = s.text(c + 21);
    m_localInode = s.int64(c + 22);
    m_localMtimeNs = s.int64(c + 23);
    m_localCtimeNs = s.int64(c + 24);
}

// Stores size, whole-second and nanosecond times and inode of a file that exists; for a missing
// file the record is left as it was.
void VLSyncNode::recordLocalFileIdentity(const VLFileIdentity& identity) {
    if (!identity.exists) {
        return;
    }
    setLocalFileSize(identity.size);
    setLocalTimestamp(identity.mtimeSeconds());
    setLocalInode(static_cast<qint64>(identity.inode));
    setLocalMtimeNs(identity.mtimeNs);
    setLocalCtimeNs(identity.ctimeNs);
}

VLFileRecord VLSyncNode::localFileRecord() const {
    return VLFileRecord{m_localFileSize, m_localTimestamp, static_cast<quint64>(m_localInode), m_localMtimeNs,
                        m_localCtimeNs};
}

// Compares the stored local record with the file's current identity.
bool VLSyncNode::isLocalFileUnchanged(const VLFileIdentity& now) {
    switch (VLCompareFileWithRecord(localFileRecord(), now)) {
    case VLFileMatch::Changed:
        return false;
    // The record matched but held no identity yet, so the current identity is stored and the next
    // comparison can use it; this is a side effect of a query.
    case VLFileMatch::UnchangedWithoutIdentity:
        recordLocalFileIdentity(now);
        return true;
    case VLFileMatch::Unchanged:
        return true;
    }
    return false;
}

// Decides whether the local item may be removed for a server-side deletion, so that no local work
// is lost.
bool VLSyncNode::mayRemoveLocalItem(const VLFileIdentity& now) {
    if (m_localActionType == VLNodeActionTypeModified || m_status == VLSyncNodeStatusIndexing ||
        m_status == VLSyncNodeStatusUploading) {
        return false; // an edit on its way to the server
    }
    if (!now.exists) {
        return true; // nothing here to lose
    }
    // On disk a folder: allowed when the node knew a local folder, or knew no local kind and the
    // server's item is a folder.
    if (now.isDir) {
        // A synced folder: its callers ask for each item in it. A folder where the node knew a file
        // (or only the server's item) was made here, a change of its own.
        return localIsDir() || (!m_localIsDir.has_value() && serverIsDir());
    }
    // The base, the content id both sides last agreed on, is the local one while no local change
    // is pending: the server's equals it, or the server has changed or deleted the item since
    // (its id then names the server's new state, not the base). An edit indexed but not sent yet
    // has a pending local change and never counts.
    const bool agreed = !m_localGcid.isEmpty() && (m_localGcid == m_serverGcid || m_serverActionType != 0);
    // Example: local "A", server "A" is agreed; local "A", server "B" with server action 0 is not;
    // the same with server action 1 is. The file must also be regular and unchanged since it was
    // recorded.
    return agreed && now.isRegular && isLocalFileUnchanged(now);
}

void VLSyncNode::setLocalIsDir(std::optional<bool> value) {
    m_localIsDir = value;
    markChanged();
}

void VLSyncNode::setServerIsDir(std::optional<bool> value) {
    m_serverIsDir = value;
    markChanged();
}

std::shared_ptr<VLSyncTree> VLSyncNode::syncTree() const {
    auto context = managedObjectContext();
    return context ? context->existingObject<VLSyncTree>(m_syncTreeID) : nullptr;
}

void VLSyncNode::setSyncTree(const std::shared_ptr<VLSyncTree>& tree) {
    m_syncTreeID = tree ? tree->objectID() : VLObjectID{};
    markChanged();
}

std::vector<std::shared_ptr<VLSyncAction>> VLSyncNode::actions() const {
    auto context = managedObjectContext();
    if (!context) {
        return {};
    }
    return context->fetchObjects<VLSyncAction>(QStringLiteral("WHERE node = ? ORDER BY actionTime, id"),
                                               {objectID().rowId});
}

void VLSyncNode::addActionsObject(const std::shared_ptr<VLSyncAction>& action) {
    if (action) {
        action->setNode(std::static_pointer_cast<VLSyncNode>(shared_from_this()));
    }
}

void VLSyncNode::removeActionsObject(const std::shared_ptr<VLSyncAction>& action) {
    if (action && action->nodeID() == objectID()) {
        action->setNode(nullptr);
    }
}

// The node is pinned in its context unless it needs indexing and is not conflicting; both setters
// below call this after storing the flag.
void VLSyncNode::updatePin() {
    if (auto context = managedObjectContext()) {
        context->setPinned(shared_from_this(), !m_needIndex || m_isConflicting);
    }
}

void VLSyncNode::setNeedIndex(bool value) {
    m_needIndex = value;
    updatePin();
}

void VLSyncNode::setIsConflicting(bool value) {
    m_isConflicting = value;
    updatePin();
}

// Joins the Vorlen folder and the node path: "/home/u/Vorlen/" and "/a/b" give
// "/home/u/Vorlen/a/b".
QString VLSyncNode::fullPath() const {
    QString base = VLCurrentUser::vorlenPath();
    // Trailing slashes are dropped but a lone "/" is kept, so a root base stays "/".
    while (base.size() > 1 && base.endsWith(QLatin1Char('/'))) {
        base.chop(1);
    }
    QString relative = m_path;
    while (relative.startsWith(QLatin1Char('/'))) {
        relative.remove(0, 1);
    }
    if (relative.isEmpty()) {
        return base;
    }
    if (base.isEmpty()) {
        return relative;
    }
    // The base can still end in "/" only when it is "/", where "/" and "x" give "/x" without a
    // doubled slash.
    return base.endsWith(QLatin1Char('/')) ? base + relative : base + QLatin1Char('/') + relative;
}

// A table over the local and server action types; a pair not listed below, such as both 0 or a
// value above 2, yields Nothing.
VLNodeCheckResult VLSyncNode::check() const {
    // An absent local content id equals nothing, not even an absent server id.
    const bool sameContent = !m_localGcid.isNull() && !m_serverGcid.isNull() && m_localGcid == m_serverGcid;
    const int local = m_localActionType;
    const int server = m_serverActionType;
    // A server-only change downloads unless both content ids already match.
    if (local == 0 && server == 1) {
        return sameContent ? VLNodeCheckResultNothing : VLNodeCheckResultDownload;
    }
    if (local == 0 && server == 2) {
        return VLNodeCheckResultDeleteLocal;
    }
    if (local == 1 && server == 0) {
        return sameContent ? VLNodeCheckResultNothing : VLNodeCheckResultUpload;
    }
    // Changes on both sides: differing item kinds always conflict; otherwise matching content
    // needs nothing and different content conflicts.
    if (local == 1 && server == 1) {
        if (localIsDir() != serverIsDir()) {
            return VLNodeCheckResultConflict;
        }
        return sameContent ? VLNodeCheckResultNothing : VLNodeCheckResultConflict;
    }
    // Server action 2 against local action 1 keeps the local item by uploading it; local 2 against
    // server 1 downloads instead.
    if (local == 1 && server == 2) {
        return VLNodeCheckResultUpload;
    }
    if (local == 2 && server == 0) {
        return VLNodeCheckResultDeleteServer;
    }
    if (local == 2 && server == 1) {
        return VLNodeCheckResultDownload;
    }
    if (local == 2 && server == 2) {
        return VLNodeCheckResultDeleteLocal;
    }
    return VLNodeCheckResultNothing;
}

// Builds the file description for a transfer from the local fields, with the tree's nsid (0
// without a tree) and an unknown version.
VLFile VLSyncNode::fileWithActionType(quint8 actionType) {
    VLFile file(fullPath());
    file.serverPath = m_path;
    file.md5 = m_localMD5;
    file.modifiedTime = static_cast<quint64>(m_localTimestamp);
    file.isDirectory = localIsDir();
    file.syncType = 0;
    file.actionType = actionType;
    const auto tree = syncTree();
    file.nsid = tree ? tree->nsid() : 0;
    file.version = VLFile::kUnknownVersion;
    // Any action type but 2 sends the local content id, with the server's as the old id, and the
    // local size.
    if (actionType != 2) {
        file.gcid = m_localGcid;
        file.oldGcid = m_serverGcid;
        file.size = static_cast<quint64>(m_localFileSize);
        return file;
    }
    file.gcid = QString();
    // For action type 2 the old id is the local one when present, else the server's: local "" and
    // server "S" give "S".
    file.oldGcid = !m_localGcid.isEmpty() ? m_localGcid : m_serverGcid;
    file.size = VLFile::kDeletedSize;
    // Action type 2 also clears the node's content ids, MD5 and blobs and marks it changed, so
    // this call alters the node as well as returning the file.
    m_localGcid = QString();
    m_localMD5 = QString();
    m_serverGcid = QString();
    m_localSelvoID = QByteArray();
    m_serverSelvoID = QByteArray();
    markChanged();
    return file;
}
