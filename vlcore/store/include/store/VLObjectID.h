#pragma once

#include <QHashFunctions>
#include <QMetaType>
#include <QString>
#include <functional>

enum class VLEntity : quint8 { None = 0, SyncTree = 1, SyncNode = 2, SyncAction = 3, ExcludeSyncPath = 4 };

// Names the entity's record kind, as the classes are named ("VLSyncNode", ...).
QString VLEntityName(VLEntity entity);

// The stable id of one stored record: its entity and row id. Row ids are assigned when the object
// is inserted and never reused by the store, so an id stays valid across blocks, saves and
// restarts for as long as the record exists.
struct VLObjectID {
    VLEntity entity = VLEntity::None;
    qint64 rowId = 0;

    bool isValid() const { return entity != VLEntity::None && rowId > 0; }
    // "x-vorlen-store://VLSyncNode/p12": for logs and for carrying an id in text form.
    QString uriRepresentation() const;
    static VLObjectID fromUriRepresentation(const QString& uri);

    friend bool operator==(const VLObjectID& a, const VLObjectID& b) {
        return a.entity == b.entity && a.rowId == b.rowId;
    }
    friend bool operator<(const VLObjectID& a, const VLObjectID& b) {
        return a.entity != b.entity ? a.entity < b.entity : a.rowId < b.rowId;
    }
};
Q_DECLARE_METATYPE(VLObjectID)

inline size_t qHash(const VLObjectID& id, size_t seed = 0) {
    return qHashMulti(seed, static_cast<int>(id.entity), id.rowId);
}

template <> struct std::hash<VLObjectID> {
    size_t operator()(const VLObjectID& id) const noexcept {
        return std::hash<qint64>()(id.rowId) ^ (static_cast<size_t>(id.entity) << 56);
    }
};
