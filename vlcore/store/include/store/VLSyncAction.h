/*
 * Declares the stored record of one pending action. Its attributes are columns of the VLSyncAction
 * table. Its node is kept only as an object id, written to the node column and resolved by node().
 * Deleting a node sets that column to NULL in the store.
 */
#pragma once

#include "store/VLManagedObject.h"
#include "store/VLStoreTypes.h"

#include <QByteArray>
#include <QString>

class VLSyncNode;

// One pending action of a node, ordered by actionTime.
class VLSyncAction : public VLManagedObject {
public:
    static constexpr VLEntity kEntity = VLEntity::SyncAction;

    static std::shared_ptr<VLSyncAction> action();

    VL_MANAGED_ATTRIBUTE(qint16, syncActionType, setSyncActionType)
    VL_MANAGED_ATTRIBUTE(QString, path, setPath)
    VL_MANAGED_ATTRIBUTE(QString, gcid, setGcid)
    VL_MANAGED_ATTRIBUTE(QString, oldGcid, setOldGcid)
    VL_MANAGED_ATTRIBUTE(QString, md5, setMd5)
    VL_MANAGED_ATTRIBUTE(QByteArray, selvoId, setSelvoId)
    VL_MANAGED_ATTRIBUTE(bool, isDirectory, setIsDirectory)
    VL_MANAGED_ATTRIBUTE(quint64, fileSize, setFileSize)
    VL_MANAGED_ATTRIBUTE(quint64, modifyTime, setModifyTime)
    VL_MANAGED_ATTRIBUTE(quint64, actionTime, setActionTime)

public:
    // The node the action belongs to; null when none or when it was deleted.
    std::shared_ptr<VLSyncNode> node() const;
    void setNode(const std::shared_ptr<VLSyncNode>& node);
    VLObjectID nodeID() const { return m_nodeID; }

    VLSyncAction() : VLManagedObject(kEntity) {}

private:
    // Fills the statement's parameters with the attributes, starting at firstIndex; flushObject
    // binds the row id right after the last of them.
    void bindColumns(VLSqliteStatement& statement, int firstIndex) const override;
    void readColumns(const VLSqliteStatement& statement, int firstColumn) override;
    VLObjectID m_nodeID;
};
