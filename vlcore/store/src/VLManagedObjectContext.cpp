/*
 * Keeps the record store in an SQLite file: it opens, checks and migrates the file, turns rows
 * into live records and writes changed records back. Each row maps to at most one live object,
 * found through the weak references in m_registered. A change queues the object once, and flush()
 * writes the queue as INSERT, UPDATE or DELETE inside an open transaction that save() commits.
 * Every fetch flushes first, so its SQL sees unsaved changes. m_changed holds each object written
 * since the last commit, so a rolled-back transaction can be written again.
 */
#include "store/VLManagedObjectContext.h"

#include "sqlite/VLSqliteDatabase.h"
#include "store/VLExcludeSyncPath.h"
#include "store/VLSyncAction.h"
#include "store/VLSyncNode.h"
#include "store/VLSyncTree.h"

#include <QFileInfo>
#include <array>
#include <sqlite3.h>

namespace {

// Version 1 of the schema. Tables and columns are named as the entities and attributes. Row ids
// use AUTOINCREMENT so that an id is never handed out twice, even after its row was deleted.
const char* const kSchemaV1 = R"SQL(
CREATE TABLE VLSyncTree (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    nsid INTEGER NOT NULL DEFAULT 0,
    path TEXT,
    currentVersion INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX VLSyncTree_nsid ON VLSyncTree(nsid);
CREATE TABLE VLSyncNode (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    syncTree INTEGER,
    path TEXT,
    status INTEGER NOT NULL DEFAULT 0,
    localActionType INTEGER NOT NULL DEFAULT 0,
    serverActionType INTEGER NOT NULL DEFAULT 0,
    localIsDir INTEGER,
    serverIsDir INTEGER,
    localGcid TEXT,
    serverGcid TEXT,
    localMD5 TEXT,
    localSelvoID BLOB,
    serverSelvoID BLOB,
    localTimestamp INTEGER NOT NULL DEFAULT 0,
    serverTimestamp INTEGER NOT NULL DEFAULT 0,
    localFileSize INTEGER NOT NULL DEFAULT 0,
    serverFileSize INTEGER NOT NULL DEFAULT 0,
    deleteGcid TEXT,
    scanVersion INTEGER NOT NULL DEFAULT 0,
    retryCount INTEGER NOT NULL DEFAULT 0,
    syncingTimestamp INTEGER NOT NULL DEFAULT 0,
    error INTEGER NOT NULL DEFAULT 0,
    errorMessage TEXT
);
CREATE INDEX VLSyncNode_path ON VLSyncNode(path);
CREATE INDEX VLSyncNode_localGcid ON VLSyncNode(localGcid);
CREATE INDEX VLSyncNode_status ON VLSyncNode(status);
CREATE INDEX VLSyncNode_syncTree ON VLSyncNode(syncTree);
CREATE INDEX VLSyncNode_syncingTimestamp ON VLSyncNode(syncingTimestamp) WHERE syncingTimestamp > 0;
CREATE INDEX VLSyncNode_pending ON VLSyncNode(retryCount, serverTimestamp, scanVersion DESC)
    WHERE (localActionType != 0 OR serverActionType != 0);
CREATE TABLE VLSyncAction (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    node INTEGER,
    syncActionType INTEGER NOT NULL DEFAULT 0,
    path TEXT,
    gcid TEXT,
    oldGcid TEXT,
    md5 TEXT,
    selvoId BLOB,
    isDirectory INTEGER NOT NULL DEFAULT 0,
    fileSize INTEGER NOT NULL DEFAULT 0,
    modifyTime INTEGER NOT NULL DEFAULT 0,
    actionTime INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX VLSyncAction_node ON VLSyncAction(node);
CREATE INDEX VLSyncAction_actionTime ON VLSyncAction(actionTime);
CREATE TABLE VLExcludeSyncPath (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    path TEXT
);
CREATE INDEX VLExcludeSyncPath_path ON VLExcludeSyncPath(path);
)SQL";

// Version 2: the scan mark (see markAllNodesScanned), at most one row.
const char* const kSchemaV2 = R"SQL(
CREATE TABLE VLScanMark (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    version INTEGER NOT NULL,
    lastNode INTEGER NOT NULL
);
)SQL";

// Version 3: the local file's inode and nanosecond times, to see a file replaced or rewritten
// within the same second at the same size. Old rows read 0: they take the facts from the next stat.
const char* const kSchemaV3 = R"SQL(
ALTER TABLE VLSyncNode ADD COLUMN localInode INTEGER NOT NULL DEFAULT 0;
ALTER TABLE VLSyncNode ADD COLUMN localMtimeNs INTEGER NOT NULL DEFAULT 0;
ALTER TABLE VLSyncNode ADD COLUMN localCtimeNs INTEGER NOT NULL DEFAULT 0;
)SQL";

// Numbered migrations: kMigrations[i] takes the schema from version i to version i + 1.
const char* const kMigrations[] = {kSchemaV1, kSchemaV2, kSchemaV3};
// Adding a migration means raising kSchemaVersion too, or this fails to compile; migrate stamps
// kSchemaVersion as user_version after running the scripts.
static_assert(std::size(kMigrations) == VLManagedObjectContext::kSchemaVersion);

// The description has its %1 replaced by path, and the path itself is also kept under the key
// "path".
VLError storeError(qint64 code, const QString& description, const QString& path) {
    QVariantMap info;
    info.insert(VLError::kDescriptionKey, description.arg(path));
    info.insert(QStringLiteral("path"), path);
    return VLError(kVLPersistentErrorDomain, code, info);
}

// "SELECT id, <columns> FROM <table> ", built once per entity: it starts every fetch.
const QString& selectPrefix(VLEntity entity) {
    // Indexed by the entity's enum value; the None slot stays empty. Columns follow columnNames
    // order after id, which is why materialize reads attributes from column 1. Example:
    // ExcludeSyncPath gives "SELECT id, path FROM VLExcludeSyncPath ".
    static const std::array<QString, 5> prefixes = [] {
        std::array<QString, 5> out;
        for (VLEntity e :
             {VLEntity::SyncTree, VLEntity::SyncNode, VLEntity::SyncAction, VLEntity::ExcludeSyncPath}) {
            out[static_cast<size_t>(e)] =
                QStringLiteral("SELECT id, %1 FROM %2 ")
                    .arg(VLManagedObjectContext::columnNames(e).join(QStringLiteral(", ")),
                         VLManagedObjectContext::tableName(e));
        }
        return out;
    }();
    return prefixes[static_cast<size_t>(entity)];
}

} // namespace

QString VLEntityName(VLEntity entity) {
    return VLManagedObjectContext::tableName(entity);
}

QString VLObjectID::uriRepresentation() const {
    return QStringLiteral("x-vorlen-store://%1/p%2").arg(VLEntityName(entity)).arg(rowId);
}

// Yields an invalid id unless the text is the prefix, one of the four table names, a slash, and p
// followed by a positive number. Example: .../VLSyncNode/p42 gives node 42, while .../p0, .../p4x
// or a third path part give an invalid id.
VLObjectID VLObjectID::fromUriRepresentation(const QString& uri) {
    static const QString prefix = QStringLiteral("x-vorlen-store://");
    if (!uri.startsWith(prefix)) {
        return {};
    }
    const QStringList parts = uri.mid(prefix.size()).split(QLatin1Char('/'));
    if (parts.size() != 2 || !parts[1].startsWith(QLatin1Char('p'))) {
        return {};
    }
    bool ok = false;
    const qint64 row = parts[1].mid(1).toLongLong(&ok);
    for (VLEntity e :
         {VLEntity::SyncTree, VLEntity::SyncNode, VLEntity::SyncAction, VLEntity::ExcludeSyncPath}) {
        if (VLEntityName(e) == parts[0] && ok && row > 0) {
            return VLObjectID{e, row};
        }
    }
    return {};
}

QString VLManagedObjectContext::tableName(VLEntity entity) {
    switch (entity) {
    case VLEntity::SyncTree:
        return QStringLiteral("VLSyncTree");
    case VLEntity::SyncNode:
        return QStringLiteral("VLSyncNode");
    case VLEntity::SyncAction:
        return QStringLiteral("VLSyncAction");
    case VLEntity::ExcludeSyncPath:
        return QStringLiteral("VLExcludeSyncPath");
    case VLEntity::None:
        break;
    }
    return {};
}

// The attribute columns of each entity, without id, in the order their parameters are bound and
// their values read. flushObject and selectPrefix build their SQL from these lists, so a new
// column must appear here and in a schema migration.
const QStringList& VLManagedObjectContext::columnNames(VLEntity entity) {
    static const QStringList tree = {"nsid", "path", "currentVersion"};
    static const QStringList node = {
        "syncTree",       "path",          "status",         "localActionType", "serverActionType",
        "localIsDir",     "serverIsDir",   "localGcid",      "serverGcid",      "localMD5",
        "localSelvoID",   "serverSelvoID", "localTimestamp", "serverTimestamp", "localFileSize",
        "serverFileSize", "deleteGcid",    "scanVersion",    "retryCount",      "syncingTimestamp",
        "error",          "errorMessage",  "localInode",     "localMtimeNs",    "localCtimeNs"};
    static const QStringList action = {"node",      "syncActionType", "path",        "gcid",     "oldGcid",
                                       "md5",       "selvoId",        "isDirectory", "fileSize", "modifyTime",
                                       "actionTime"};
    static const QStringList exclude = {"path"};
    static const QStringList none;
    switch (entity) {
    case VLEntity::SyncTree:
        return tree;
    case VLEntity::SyncNode:
        return node;
    case VLEntity::SyncAction:
        return action;
    case VLEntity::ExcludeSyncPath:
        return exclude;
    case VLEntity::None:
        break;
    }
    return none;
}

VLManagedObjectContext::VLManagedObjectContext(QString path) : m_path(std::move(path)) {}

// Rolling back drops whatever flush wrote since the last save, so unsaved writes never reach the
// file.
VLManagedObjectContext::~VLManagedObjectContext() {
    if (m_db && m_db->isInTransaction()) {
        m_db->rollback();
    }
    // Objects that outlive the context keep their values but can no longer be stored.
    for (auto& [id, weak] : m_registered) {
        if (auto object = weak.lock()) {
            object->m_context.reset();
        }
    }
}

// Yields null and fills error when the file cannot be opened or fails a check. The context must
// live in a shared_ptr because its objects point back to it through weak_from_this().
std::shared_ptr<VLManagedObjectContext> VLManagedObjectContext::open(const QString& storeFilePath,
                                                                     VLError* error) {
    std::shared_ptr<VLManagedObjectContext> context(new VLManagedObjectContext(storeFilePath));
    if (VLError e = context->openDatabase()) {
        if (error) {
            *error = e;
        }
        return nullptr;
    }
    return context;
}

// Checks the file in this order: something that is not a file at the path, a read-only open, a
// header that is not a database, a database of another application, a newer schema, and a journal
// that cannot switch to WAL. Each failure drops m_db, so database() then yields null.
VLError VLManagedObjectContext::openDatabase() {
    const QFileInfo info(m_path);
    if (info.exists() && !info.isFile()) {
        return storeError(VLPersistentErrorForeignFile, QStringLiteral("The store file is not a file (%1)."),
                          m_path);
    }
    m_db = std::make_unique<VLSqliteDatabase>(m_path);
    if (VLError e = m_db->open(VLSqliteDatabase::OpenMode::ReadWriteCreate)) {
        m_db.reset();
        return e;
    }
    if (sqlite3_db_readonly(m_db->handle(), "main") == 1) {
        m_db.reset();
        return storeError(VLPersistentErrorReadOnly, QStringLiteral("The store file cannot be written (%1)."),
                          m_path);
    }
    // The first read tells a database from any other file (SQLITE_NOTADB) without changing it.
    VLSqliteResultSet header = m_db->query(
        QStringLiteral("SELECT (SELECT application_id FROM pragma_application_id), (SELECT user_version FROM "
                       "pragma_user_version), (SELECT count(*) FROM sqlite_master)"));
    // A failing first read, such as SQLITE_NOTADB, becomes a foreign-file error that keeps the
    // SQLite error as its underlying cause.
    if (!header.next()) {
        VLError e = header.error();
        header.close();
        m_db.reset();
        QVariantMap info;
        info.insert(VLError::kDescriptionKey,
                    QStringLiteral("The store file is damaged or not a database (%1).").arg(m_path));
        info.insert(VLError::kUnderlyingErrorKey, e.userInfo());
        info.insert(QStringLiteral("path"), m_path);
        return VLError(kVLPersistentErrorDomain, VLPersistentErrorForeignFile, info);
    }
    const qint64 applicationId = header.int64(0);
    const int version = static_cast<int>(header.int64(1));
    const qint64 objects = header.int64(2);
    header.close();
    // A brand-new empty file has all three values at zero and takes the schema; any other database
    // must carry kApplicationId.
    const bool fresh = applicationId == 0 && version == 0 && objects == 0;
    if (!fresh && applicationId != kApplicationId) {
        m_db.reset();
        return storeError(VLPersistentErrorForeignFile,
                          QStringLiteral("The file is not a Vorlen store (%1)."), m_path);
    }
    // Checked before the journal switch, so a store of a newer schema is not changed at all.
    if (version > kSchemaVersion) {
        m_db.reset();
        return storeError(VLPersistentErrorNewerVersion,
                          QStringLiteral("The store was written by a newer version of Vorlen (%1)."), m_path);
    }
    // WAL keeps readers and the writer apart and makes a commit one append; NORMAL synchronisation
    // is safe against corruption in WAL mode (a power cut may lose only the last commits).
    const auto mode = m_db->stringForQuery(QStringLiteral("PRAGMA journal_mode=WAL"));
    // Any answer but wal fails the open, using SQLite's own error when there is one.
    if (!mode || mode->compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0) {
        VLError e = m_db->lastError();
        m_db.reset();
        return e ? e
                 : storeError(VLPersistentErrorReadOnly, QStringLiteral("Cannot journal the store (%1)."),
                              m_path);
    }
    m_db->executeScript(QStringLiteral("PRAGMA synchronous=NORMAL"));
    // Example: a fresh file at version 0 runs all three scripts, while a version 2 store runs only
    // kSchemaV3.
    if (version < kSchemaVersion) {
        if (VLError e = migrate(version)) {
            m_db.reset();
            return e;
        }
    }
    // Seeds the in-memory id counters at one more than both the highest row and SQLite's
    // AUTOINCREMENT sequence. Example: rows up to 10 remain but ids up to 15 were once used, so
    // seq is 15 and the next id is 16. An empty new table starts at 1.
    for (VLEntity entity :
         {VLEntity::SyncTree, VLEntity::SyncNode, VLEntity::SyncAction, VLEntity::ExcludeSyncPath}) {
        const QString table = tableName(entity);
        const qint64 maxRow =
            m_db->valueForQuery(QStringLiteral("SELECT max(id) FROM %1").arg(table)).value_or(0).toLongLong();
        const qint64 seq =
            m_db->valueForQuery(QStringLiteral("SELECT seq FROM sqlite_sequence WHERE name = ?"), {table})
                .value_or(0)
                .toLongLong();
        m_nextRowId[static_cast<int>(entity)] = std::max(maxRow, seq) + 1;
    }
    loadScanMark();
    return {};
}

// A lastNode of 0 means there is no mark, and then the scan mark changes nothing.
void VLManagedObjectContext::loadScanMark() {
    m_scanMarkVersion = 0;
    m_scanMarkLastNode = 0;
    VLSqliteResultSet rows =
        m_db->query(QStringLiteral("SELECT version, lastNode FROM VLScanMark WHERE id = 1"));
    if (rows.next()) {
        m_scanMarkVersion = rows.int64(0);
        m_scanMarkLastNode = rows.int64(1);
    }
}

// Writes the mark into the rows it covers and removes it, inside the open transaction. This is
// needed before a covered node is written with a lower scanVersion. Example with mark (7, 1000):
// node 500 written with 3 would still read 7. So rows up to 1000 that are below 7 are first set to
// 7, the mark is deleted, and only then is 500 written as 3.
VLError VLManagedObjectContext::spellOutScanMark() {
    if (m_scanMarkLastNode == 0) {
        return {};
    }
    if (VLError e = ensureTransaction()) {
        return e;
    }
    if (VLError e = m_db->execute(
            QStringLiteral("UPDATE VLSyncNode SET scanVersion = ?1 WHERE id <= ?2 AND scanVersion < ?1"),
            {m_scanMarkVersion, m_scanMarkLastNode})) {
        return e;
    }
    if (VLError e = m_db->execute(QStringLiteral("DELETE FROM VLScanMark"))) {
        return e;
    }
    m_scanMarkVersion = 0;
    m_scanMarkLastNode = 0;
    return {};
}

// Gives every node the scanVersion at once without rewriting each row. Pending changes are flushed
// first. Then a one-row mark records that each node up to the highest id handed out reads
// scanVersion, while nodes inserted later keep their own value. The mark lives in the open
// transaction, so it lasts only if save() commits.
VLError VLManagedObjectContext::markAllNodesScanned(qint64 scanVersion) {
    if (!m_db) {
        return VLError(kVLPersistentErrorDomain, VLPersistentErrorNotInitialized);
    }
    if (VLError e = flush()) {
        return e;
    }
    if (VLError e = ensureTransaction()) {
        return e;
    }
    // Rows above the version come down to it (none while versions only grow); every other row
    // reads the mark's version.
    if (VLError e = m_db->execute(
            QStringLiteral("UPDATE VLSyncNode SET scanVersion = ?1 WHERE scanVersion > ?1"), {scanVersion})) {
        return e;
    }
    // Ids are handed out at insertion, and flush() has just written the inserted nodes, so the
    // mark covers every node this context knows.
    const qint64 lastNode = m_nextRowId[static_cast<int>(VLEntity::SyncNode)] - 1;
    if (VLError e = m_db->execute(
            QStringLiteral("INSERT OR REPLACE INTO VLScanMark (id, version, lastNode) VALUES (1, ?1, ?2)"),
            {scanVersion, lastNode})) {
        return e;
    }
    m_scanMarkVersion = scanVersion;
    m_scanMarkLastNode = lastNode;
    // Live nodes take the version directly, without being queued, since their rows already read it
    // through the mark.
    for (const auto& [id, weak] : m_registered) {
        if (id.entity != VLEntity::SyncNode) {
            continue;
        }
        if (auto object = weak.lock()) {
            static_cast<VLSyncNode&>(*object).m_scanVersion = scanVersion;
        }
    }
    return {};
}

// Calls visit once per node row, after a flush so that unsaved changes are included. The summary
// is reused between rows, and its path points into SQLite's row buffer, valid only during that
// call. visit must copy whatever it keeps.
VLError VLManagedObjectContext::forEachNodeSummary(const std::function<void(const NodeSummary&)>& visit) {
    if (!m_db) {
        return VLError(kVLPersistentErrorDomain, VLPersistentErrorNotInitialized);
    }
    if (VLError e = flush()) {
        return e;
    }
    VLError error;
    auto statement = m_db->statement(
        QStringLiteral("SELECT id, path, localTimestamp, IFNULL(localIsDir, 0) OR IFNULL(serverIsDir, 0), "
                       "localFileSize, localInode, localMtimeNs, localCtimeNs FROM VLSyncNode"),
        &error);
    if (!statement) {
        return error;
    }
    sqlite3_stmt* raw = statement->handle();
    NodeSummary summary;
    VLSqliteStatement::Step step;
    // The path is read in place (no copy per row): the table can hold hundreds of thousands.
    while ((step = statement->step()) == VLSqliteStatement::Step::Row) {
        summary.rowId = sqlite3_column_int64(raw, 0);
        const char* path = static_cast<const char*>(sqlite3_column_blob(raw, 1));
        summary.path = QByteArrayView(path, path ? sqlite3_column_bytes(raw, 1) : 0);
        summary.localTimestamp = sqlite3_column_int64(raw, 2);
        summary.isDir = sqlite3_column_int64(raw, 3) != 0;
        summary.file = VLFileRecord{sqlite3_column_int64(raw, 4), summary.localTimestamp,
                                    static_cast<quint64>(sqlite3_column_int64(raw, 5)),
                                    sqlite3_column_int64(raw, 6), sqlite3_column_int64(raw, 7)};
        visit(summary);
    }
    if (step == VLSqliteStatement::Step::Error) {
        error = m_db->lastError();
    }
    statement->reset();
    return error;
}

// SQL for a node's effective scanVersion, for queries that filter or sort by it. Without a mark it
// is just the column. With mark (7, 1000) it is (CASE WHEN id <= 1000 AND scanVersion < 7 THEN 7
// ELSE scanVersion END), with the numbers written into the text.
QString VLManagedObjectContext::scanVersionExpression() const {
    if (m_scanMarkLastNode == 0) {
        return QStringLiteral("scanVersion");
    }
    return QStringLiteral("(CASE WHEN id <= %1 AND scanVersion < %2 THEN %2 ELSE scanVersion END)")
        .arg(m_scanMarkLastNode)
        .arg(m_scanMarkVersion);
}

// Runs the scripts from fromVersion up, then stamps application_id and user_version, all in one
// transaction, so a failure at any step leaves the file at its old version. Example: from 1 it
// runs kSchemaV2 and kSchemaV3, then sets user_version to 3.
VLError VLManagedObjectContext::migrate(int fromVersion) {
    if (VLError e = m_db->beginTransaction()) {
        return e;
    }
    for (int v = fromVersion; v < kSchemaVersion; ++v) {
        if (VLError e = m_db->executeScript(QString::fromUtf8(kMigrations[v]))) {
            m_db->rollback();
            return e;
        }
    }
    VLError e = m_db->executeScript(QStringLiteral("PRAGMA application_id=%1; PRAGMA user_version=%2")
                                        .arg(kApplicationId)
                                        .arg(kSchemaVersion));
    if (!e) {
        e = m_db->commit();
    }
    if (e && m_db->isInTransaction()) {
        m_db->rollback();
    }
    return e;
}

VLSqliteDatabase* VLManagedObjectContext::database() {
    return m_db.get();
}

// Yields the live object even when it is marked deleted, unlike materialize and
// existingObjectWithID.
std::shared_ptr<VLManagedObject> VLManagedObjectContext::registeredObject(const VLObjectID& id) const {
    auto it = m_registered.find(id);
    return it == m_registered.end() ? nullptr : it->second.lock();
}

// Counts live objects only; expired entries stay in the map until registerObject purges them.
size_t VLManagedObjectContext::registeredObjectCount() const {
    size_t n = 0;
    for (const auto& [id, weak] : m_registered) {
        n += weak.expired() ? 0 : 1;
    }
    return n;
}

std::shared_ptr<VLManagedObject> VLManagedObjectContext::makeObject(VLEntity entity) {
    switch (entity) {
    case VLEntity::SyncTree:
        return std::make_shared<VLSyncTree>();
    case VLEntity::SyncNode:
        return std::make_shared<VLSyncNode>();
    case VLEntity::SyncAction:
        return std::make_shared<VLSyncAction>();
    case VLEntity::ExcludeSyncPath:
        return std::make_shared<VLExcludeSyncPath>();
    case VLEntity::None:
        break;
    }
    return nullptr;
}

// Replaces any earlier entry for the id. Expired entries are purged when the map reaches
// m_purgeAt, and the next purge is set to twice what remains, but at least 4096. Example: with
// 5000 live after a purge, the next purge comes at 10000.
void VLManagedObjectContext::registerObject(const std::shared_ptr<VLManagedObject>& object) {
    m_registered[object->m_id] = object;
    if (m_registered.size() >= m_purgeAt) {
        std::erase_if(m_registered, [](const auto& entry) { return entry.second.expired(); });
        m_purgeAt = std::max<size_t>(4096, m_registered.size() * 2);
    }
}

// m_inDatabase is still false, so the first flush writes an INSERT. The uncommitted mark makes a
// rollback before the next commit insert the object again, rather than update a row that is
// missing.
void VLManagedObjectContext::insertObject(const std::shared_ptr<VLManagedObject>& object) {
    // Ids are handed out at insertion, so they are final before the first save.
    object->m_id.rowId = m_nextRowId[static_cast<int>(object->entity())]++;
    object->m_context = weak_from_this();
    object->m_insertedUncommitted = true;
    registerObject(object);
    objectDidChange(*object);
}

// Queues an object once per flush, since m_needsFlush blocks repeats until flush writes it.
// m_changed holds a strong reference until the commit, so an unsaved object stays alive even when
// no caller holds it. emplace keeps the first entry for an id.
void VLManagedObjectContext::objectDidChange(VLManagedObject& object) {
    if (object.m_needsFlush) {
        return;
    }
    auto self = object.shared_from_this();
    object.m_needsFlush = true;
    m_changed.emplace(object.m_id, self);
    m_flushQueue.push_back(std::move(self));
}

// Does nothing for deleted objects, for objects already queued, and for objects whose context is
// gone.
void VLManagedObject::markChanged() {
    if (m_needsFlush || m_deleted) {
        return;
    }
    if (auto context = m_context.lock()) {
        context->objectDidChange(*this);
    }
}

VLManagedObject::~VLManagedObject() = default;

// Ignores null, already deleted, and other contexts' objects. The object is unpinned and queued
// once; flushObject then deletes its row, or does nothing when the row was never written.
void VLManagedObjectContext::deleteObject(const std::shared_ptr<VLManagedObject>& object) {
    if (!object || object->m_deleted || object->m_context.lock().get() != this) {
        return;
    }
    object->m_deleted = true;
    m_pinned.erase(object->m_id);
    if (!object->m_needsFlush) {
        object->m_needsFlush = true;
        m_changed.emplace(object->m_id, object);
        m_flushQueue.push_back(object);
    }
}

// Empties a whole table with one DELETE. Pending changes are flushed first so the DELETE also
// covers them. The entity goes into m_bulkDeletes so a rolled-back transaction can run the DELETE
// again. Loaded objects are marked deleted and not in the database, so flushing them writes
// nothing.
void VLManagedObjectContext::deleteAllObjects(VLEntity entity) {
    flush();
    if (ensureTransaction()) {
        return;
    }
    m_db->execute(QStringLiteral("DELETE FROM %1").arg(tableName(entity)));
    m_bulkDeletes.push_back(entity);
    for (auto& [id, weak] : m_registered) {
        if (id.entity != entity) {
            continue;
        }
        if (auto object = weak.lock(); object && !object->m_deleted) {
            object->m_deleted = true;
            object->m_inDatabase = false;
            m_pinned.erase(id);
            m_changed.emplace(id, object); // so a rolled-back commit can redo it
        }
    }
}

// m_pinned holds a strong reference, keeping the object alive while it is pinned; a deleted object
// can only be unpinned.
void VLManagedObjectContext::setPinned(const std::shared_ptr<VLManagedObject>& object, bool pinned) {
    if (pinned && !object->m_deleted) {
        m_pinned.emplace(object->m_id, object);
    } else {
        m_pinned.erase(object->m_id);
    }
}

// An already loaded object wins over the row, because its unsaved state is newer; a deleted one
// yields null, so fetches skip it. A newly built node covered by the scan mark reads the larger of
// its stored value and the mark.
std::shared_ptr<VLManagedObject> VLManagedObjectContext::materialize(VLEntity entity,
                                                                     const VLSqliteStatement& row) {
    const VLObjectID id{entity, row.int64(0)};
    if (auto it = m_registered.find(id); it != m_registered.end()) {
        if (auto live = it->second.lock()) {
            return live->m_deleted ? nullptr : live;
        }
    }
    auto object = makeObject(entity);
    object->m_id = id;
    object->m_context = weak_from_this();
    object->m_inDatabase = true;
    object->readColumns(row, 1);
    if (entity == VLEntity::SyncNode && id.rowId <= m_scanMarkLastNode) {
        auto& node = static_cast<VLSyncNode&>(*object);
        node.m_scanVersion = std::max(node.m_scanVersion, m_scanMarkVersion);
    }
    registerObject(object);
    return object;
}

std::shared_ptr<VLManagedObject> VLManagedObjectContext::existingObjectWithID(const VLObjectID& id) {
    if (!id.isValid() || !m_db) {
        return nullptr;
    }
    if (auto it = m_registered.find(id); it != m_registered.end()) {
        if (auto live = it->second.lock()) {
            return live->m_deleted ? nullptr : live;
        }
    }
    // Not loaded, so it has no pending changes: the database row is its state.
    auto statement = m_db->statement(selectPrefix(id.entity) + QStringLiteral("WHERE id = ?"));
    if (!statement) {
        return nullptr;
    }
    statement->bindInt64(1, id.rowId);
    VLSqliteResultSet rows(statement, {});
    if (!rows.next()) {
        return nullptr;
    }
    return materialize(id.entity, *statement);
}

// Runs selectPrefix plus where, for example "WHERE path = ? ORDER BY path", with positional
// params. The flush first means that rows written but not yet committed are seen. Objects deleted
// in memory are left out. On failure, error is set and the rows read so far are returned.
std::vector<std::shared_ptr<VLManagedObject>> VLManagedObjectContext::fetch(VLEntity entity,
                                                                            const QString& where,
                                                                            const QVariantList& params,
                                                                            VLError* error) {
    std::vector<std::shared_ptr<VLManagedObject>> out;
    if (!m_db) {
        if (error) {
            *error = VLError(kVLPersistentErrorDomain, VLPersistentErrorNotInitialized);
        }
        return out;
    }
    flush();
    const QString sql = selectPrefix(entity) + where;
    VLError prepareError;
    auto statement = m_db->statement(sql, &prepareError);
    if (!statement || !statement->bindAll(params)) {
        if (error) {
            *error = statement ? m_db->lastError() : prepareError;
        }
        return out;
    }
    VLSqliteResultSet rows(statement, {});
    while (rows.next()) {
        if (auto object = materialize(entity, *statement)) {
            out.push_back(std::move(object));
        }
    }
    if (rows.error() && error) {
        *error = rows.error();
    }
    return out;
}

// Every flush writes inside this one transaction until save() commits it or a rollback ends it.
VLError VLManagedObjectContext::ensureTransaction() {
    if (!m_db) {
        return VLError(kVLPersistentErrorDomain, VLPersistentErrorNotInitialized);
    }
    if (m_db->isInTransaction()) {
        return {};
    }
    return m_db->beginTransaction(true);
}

// Writes one object. Example for ExcludeSyncPath: INSERT INTO VLExcludeSyncPath (path, id) VALUES
// (?, ?), or UPDATE VLExcludeSyncPath SET path = ? WHERE id = ?. In both, the attributes bind from
// 1 and the row id binds last, at columns.size() + 1.
VLError VLManagedObjectContext::flushObject(VLManagedObject& object) {
    const QString table = tableName(object.entity());
    const qint64 row = object.m_id.rowId;
    if (object.m_deleted) {
        if (!object.m_inDatabase) {
            return {};
        }
        if (VLError e = m_db->execute(QStringLiteral("DELETE FROM %1 WHERE id = ?").arg(table), {row})) {
            return e;
        }
        // Nullify the inverse side, so no row keeps pointing at a record that is gone.
        if (object.entity() == VLEntity::SyncNode) {
            m_db->execute(QStringLiteral("UPDATE VLSyncAction SET node = NULL WHERE node = ?"), {row});
        } else if (object.entity() == VLEntity::SyncTree) {
            m_db->execute(QStringLiteral("UPDATE VLSyncNode SET syncTree = NULL WHERE syncTree = ?"), {row});
        }
        object.m_inDatabase = false;
        return {};
    }
    if (object.entity() == VLEntity::SyncNode && row <= m_scanMarkLastNode &&
        static_cast<VLSyncNode&>(object).m_scanVersion < m_scanMarkVersion) {
        // The row would read the mark's version, not the one written.
        if (VLError e = spellOutScanMark()) {
            return e;
        }
    }
    const QStringList& columns = columnNames(object.entity());
    QString sql;
    if (object.m_inDatabase) {
        QStringList assignments;
        for (const QString& c : columns) {
            assignments << c + QStringLiteral(" = ?");
        }
        sql = QStringLiteral("UPDATE %1 SET %2 WHERE id = ?")
                  .arg(table, assignments.join(QStringLiteral(", ")));
    } else {
        sql = QStringLiteral("INSERT INTO %1 (%2, id) VALUES (%3?)")
                  .arg(table, columns.join(QStringLiteral(", ")),
                       QStringLiteral("?, ").repeated(columns.size()));
    }
    VLError error;
    auto statement = m_db->statement(sql, &error);
    if (!statement) {
        return error;
    }
    object.bindColumns(*statement, 1);
    statement->bindInt64(static_cast<int>(columns.size()) + 1, row);
    const auto step = statement->step();
    if (step == VLSqliteStatement::Step::Error) {
        error = m_db->lastError();
    }
    statement->reset();
    if (!error) {
        object.m_inDatabase = true;
    }
    return error;
}

// Writes every queued object in the open transaction. Bulk deletes lost to a rollback are redone
// first, so the objects queued again are written after them. Objects that fail stay queued with
// m_needsFlush set and are retried on the next flush; only the first error is returned.
VLError VLManagedObjectContext::flush() {
    if (m_flushQueue.empty() && !m_redoBulkDeletes) {
        return {};
    }
    if (VLError e = ensureTransaction()) {
        return e;
    }
    if (m_redoBulkDeletes) {
        for (VLEntity entity : m_bulkDeletes) {
            m_db->execute(QStringLiteral("DELETE FROM %1").arg(tableName(entity)));
        }
        m_redoBulkDeletes = false;
    }
    VLError firstError;
    std::vector<std::shared_ptr<VLManagedObject>> failed;
    for (auto& object : m_flushQueue) {
        if (VLError e = flushObject(*object)) {
            if (!firstError) {
                firstError = e;
            }
            failed.push_back(object);
            continue;
        }
        object->m_needsFlush = false;
    }
    m_flushQueue = std::move(failed);
    if (firstError && !m_db->isInTransaction()) {
        // SQLite rolled the whole transaction back (disk full, I/O error): write everything again.
        requeueAfterRollback();
    }
    return firstError;
}

// Commits what flush wrote. A locked save yields an error with code 0 and writes nothing. A flush
// error returns before the commit, leaving the writes in the open transaction. With no transaction
// open, nothing was written since the last commit, so only the bookkeeping is cleared.
VLError VLManagedObjectContext::save() {
    if (!m_db) {
        return VLError(kVLPersistentErrorDomain, VLPersistentErrorNotInitialized);
    }
    if (m_lockSaving) {
        return VLError(kVLPersistentErrorDomain, 0,
                       {{VLError::kDescriptionKey, QStringLiteral("Saving is locked.")}});
    }
    if (VLError e = flush()) {
        return e;
    }
    if (!m_db->isInTransaction()) {
        m_changed.clear();
        m_bulkDeletes.clear();
        return {};
    }
    if (VLError e = m_db->commit()) {
        if (m_db->isInTransaction()) {
            m_db->rollback();
        }
        // Everything written since the last commit is gone from the file: write it again later.
        requeueAfterRollback();
        return e;
    }
    // Committed inserts are now rows of the file, so a later rollback must update them rather than
    // insert them again.
    for (auto& [id, object] : m_changed) {
        object->m_insertedUncommitted = false;
    }
    m_changed.clear();
    m_bulkDeletes.clear();
    return {};
}

// Restores the state after the file lost the uncommitted transaction. The committed scan mark is
// read back. Every object changed since the last commit is queued again: uncommitted inserts as
// INSERT, the rest as UPDATE or DELETE. The recorded bulk deletes are set to run again first.
void VLManagedObjectContext::requeueAfterRollback() {
    loadScanMark(); // the committed one
    m_flushQueue.clear();
    for (auto& [id, object] : m_changed) {
        object->m_inDatabase = !object->m_insertedUncommitted;
        object->m_needsFlush = true;
        m_flushQueue.push_back(object);
    }
    m_redoBulkDeletes = !m_bulkDeletes.empty();
}
