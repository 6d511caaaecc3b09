#pragma once

#include "account/VLClient.h"

class VLSyncNode;

// The account client's view of the sync store of the logged-in user (VLPersistentManager's shared
// store). Without a logged-in user there is no store: the lists are empty and versions are 0.
class VLPersistentClientStore : public VLClientStore {
public:
    void performBlock(std::function<void()> block) override;
    std::vector<DirNode> fetchAllDirNodesWithPathProperty() override;
    QStringList fetchExcludeSyncPaths() override;
    quint32 localVersionForNsid(quint64 nsid) override;
    void save(std::function<void()> done) override;
};

// The share-link facts of a node; call on the store's queue, where the node lives.
VLShareLinkNode VLShareLinkNodeFromSyncNode(const VLSyncNode& node);
