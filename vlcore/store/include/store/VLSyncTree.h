#pragma once

#include "store/VLManagedObject.h"

#include <QString>
#include <vector>

class VLSyncNode;

// A synced namespace: the user's own space (nsid 0) or a joined shared folder.
class VLSyncTree : public VLManagedObject {
public:
    static constexpr VLEntity kEntity = VLEntity::SyncTree;

    // Inserts a new, empty tree into the shared store's context; null without a store.
    static std::shared_ptr<VLSyncTree> tree();

    VL_MANAGED_ATTRIBUTE(quint64, nsid, setNsid)
    VL_MANAGED_ATTRIBUTE(QString, path, setPath)
    VL_MANAGED_ATTRIBUTE(qint32, currentVersion, setCurrentVersion)

public:
    // The nodes whose syncTree is this tree (including unsaved changes), by path.
    std::vector<std::shared_ptr<VLSyncNode>> nodes() const;
    // Makes this tree the syncTree of each node.
    void addNodes(const std::vector<std::shared_ptr<VLSyncNode>>& nodes);
    void addNodesObject(const std::shared_ptr<VLSyncNode>& node);

    VLSyncTree() : VLManagedObject(kEntity) {}

private:
    void bindColumns(VLSqliteStatement& statement, int firstIndex) const override;
    void readColumns(const VLSqliteStatement& statement, int firstColumn) override;
};
