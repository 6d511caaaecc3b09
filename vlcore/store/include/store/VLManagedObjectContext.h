#pragma once

#include "index/VLFileIdentity.h"
#include "platform/VLError.h"
#include "store/VLManagedObject.h"

#include <QByteArrayView>
#include <QString>
#include <QVariantList>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class VLSqliteDatabase;

// Error domain of the store.
inline constexpr const char* kVLPersistentErrorDomain = "com.vorlen.persistent";
enum VLPersistentErrorCode : qint64 {
    VLPersistentErrorDirectoryIsFile = 101, // a file stands where the store folder should be
    VLPersistentErrorForeignFile = 102,     // the store file is an SQLite file of something else
    VLPersistentErrorNewerVersion = 103,    // the store file was written by a newer schema version
    VLPersistentErrorReadOnly = 104,        // the store file or its folder cannot be written
    VLPersistentErrorNotInitialized = 9999, // no store: every query yields nothing
};

// The object context over one store file: an identity map of the loaded records, the changes not
// yet committed, and the one connection. Confined to one queue (the store's); nothing here locks.
//
// Changes are written into an open transaction before each query ("flushed"), so every fetch sees
// the context's unsaved inserts, updates and deletes; save() commits that transaction. Nothing is
// committed while saving is locked. Objects with uncommitted changes are held strongly; clean
// objects are held weakly, so a scan over all nodes does not pin them in memory.
class VLManagedObjectContext : public std::enable_shared_from_this<VLManagedObjectContext> {
public:
    // Opens (creating or migrating) the store file. Returns null with error set when the file
    // cannot be used: it is never deleted or overwritten then.
    static std::shared_ptr<VLManagedObjectContext> open(const QString& storeFilePath, VLError* error);
    ~VLManagedObjectContext(); // uncommitted changes are discarded

    static constexpr int kSchemaVersion = 3;
    static constexpr qint32 kApplicationId = 0x564c4353; // "VLCS"

    const QString& storeFilePath() const { return m_path; }

    template <typename T> std::shared_ptr<T> insertNewObject() {
        auto object = std::make_shared<T>();
        insertObject(object);
        return object;
    }
    // The live object for the id, loading it when needed; null when the record is gone.
    std::shared_ptr<VLManagedObject> existingObjectWithID(const VLObjectID& id);
    template <typename T> std::shared_ptr<T> existingObject(const VLObjectID& id) {
        if (id.entity != T::kEntity) {
            return nullptr;
        }
        return std::static_pointer_cast<T>(existingObjectWithID(id));
    }
    void deleteObject(const std::shared_ptr<VLManagedObject>& object);
    // Deletes every record of the entity with one statement; loaded objects are marked deleted.
    void deleteAllObjects(VLEntity entity);

    bool hasChanges() const { return !m_changed.empty() || !m_bulkDeletes.empty(); }
    // Commits every change; nothing happens while saving is locked (returns an error then).
    VLError save();
    // Writes pending changes into the open transaction without committing.
    VLError flush();

    // The save lock: while set, save() stores nothing.
    bool vl_lockSaving() const { return m_lockSaving; }
    void vl_setLockSaving(bool locked) { m_lockSaving = locked; }

    // Fetches records of an entity: where is an SQL condition with ORDER BY / LIMIT over the
    // entity's columns (named as the attributes), params its positional values. Sees unsaved
    // changes. On error the result is empty and *error is set when given.
    std::vector<std::shared_ptr<VLManagedObject>>
    fetch(VLEntity entity, const QString& where, const QVariantList& params = {}, VLError* error = nullptr);
    template <typename T>
    std::vector<std::shared_ptr<T>> fetchObjects(const QString& where, const QVariantList& params = {},
                                                 VLError* error = nullptr) {
        std::vector<std::shared_ptr<T>> out;
        auto objects = fetch(T::kEntity, where, params, error);
        out.reserve(objects.size());
        for (auto& object : objects) {
            out.push_back(std::static_pointer_cast<T>(object));
        }
        return out;
    }
    // Runs an arbitrary read over the store's tables after flushing; for dictionary results.
    // The callback is given each row's statement columns through the database's result set.
    VLSqliteDatabase* database();

    // Objects whose in-memory state must outlive their holders (see VLSyncNode::needIndex).
    void setPinned(const std::shared_ptr<VLManagedObject>& object, bool pinned);

    // The SQL column list of an entity, in bindColumns order, and its table name.
    static const QStringList& columnNames(VLEntity entity);
    static QString tableName(VLEntity entity);

    // Gives every node now in the store the scan version, as one small write: the store keeps a
    // mark (the version and the highest node id it covers) instead of rewriting every row. A
    // covered node reads the mark's version unless its own is higher; writing a lower version on
    // a covered node first spells the mark out into the rows. Loaded nodes take the version in
    // memory. Part of the open transaction, committed by save().
    VLError markAllNodesScanned(qint64 scanVersion);
    // The nodes' scan version as an SQL expression over VLSyncNode's columns (the mark applied),
    // for conditions and orderings on it.
    QString scanVersionExpression() const;

    // One node as a bulk reader sees it, without loading it. path is the stored UTF-8 text and
    // is valid only during the call that hands it over.
    struct NodeSummary {
        qint64 rowId = 0;
        QByteArrayView path;
        qint64 localTimestamp = 0;
        VLFileRecord file;  // the local file's recorded facts
        bool isDir = false; // either side is a folder
    };
    // Hands every node's summary to visit, in one pass over the table (after flushing).
    VLError forEachNodeSummary(const std::function<void(const NodeSummary&)>& visit);

    // The live object for the id when one is loaded, without reading the store; null otherwise.
    // Lets a bulk reader tell which records have in-memory state newer than their row.
    std::shared_ptr<VLManagedObject> registeredObject(const VLObjectID& id) const;

    // For diagnosis and tests: loaded objects, strongly held changes.
    size_t registeredObjectCount() const;
    size_t changedObjectCount() const { return m_changed.size(); }

private:
    friend class VLManagedObject;
    explicit VLManagedObjectContext(QString path);
    VLError openDatabase();
    VLError migrate(int fromVersion);
    void insertObject(const std::shared_ptr<VLManagedObject>& object);
    void objectDidChange(VLManagedObject& object);
    std::shared_ptr<VLManagedObject> materialize(VLEntity entity, const class VLSqliteStatement& row);
    std::shared_ptr<VLManagedObject> makeObject(VLEntity entity);
    void registerObject(const std::shared_ptr<VLManagedObject>& object);
    VLError ensureTransaction();
    VLError flushObject(VLManagedObject& object);
    void requeueAfterRollback();
    void loadScanMark();
    VLError spellOutScanMark();

    QString m_path;
    std::unique_ptr<VLSqliteDatabase> m_db;
    std::unordered_map<VLObjectID, std::weak_ptr<VLManagedObject>> m_registered;
    size_t m_purgeAt = 4096;
    std::unordered_map<VLObjectID, std::shared_ptr<VLManagedObject>> m_changed; // since last commit
    std::vector<std::shared_ptr<VLManagedObject>> m_flushQueue;
    std::vector<VLEntity> m_bulkDeletes; // since last commit, to redo after a rolled-back commit
    bool m_redoBulkDeletes = false;
    std::unordered_map<VLObjectID, std::shared_ptr<VLManagedObject>> m_pinned;
    qint64 m_nextRowId[5] = {};
    bool m_lockSaving = false;
    // The scan mark: nodes with id <= m_scanMarkLastNode read at least m_scanMarkVersion.
    qint64 m_scanMarkVersion = 0;
    qint64 m_scanMarkLastNode = 0;
};
