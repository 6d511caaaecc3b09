/*
 * Adapts the shared persistence manager to the client store interface, and each call copes with
 * the manager being absent. In that case blocks run inline, fetches return empty results, versions
 * are 0 and saves still notify on the main queue. Work is handed to the manager through
 * performBlock, or through performBlockAndWait where a value must come back.
 */
#include "account/VLPersistentClientStore.h"

#include "platform/VLDispatch.h"
#include "store/VLPersistentManager.h"

void VLPersistentClientStore::performBlock(std::function<void()> block) {
    if (VLPersistentManager* manager = VLPersistentManager::sharedManager()) {
        manager->performBlock(std::move(block));
    } else {
        // Without a manager, the block runs at once on the calling thread.
        block();
    }
}

std::vector<VLClientStore::DirNode> VLPersistentClientStore::fetchAllDirNodesWithPathProperty() {
    std::vector<DirNode> dirs;
    if (VLPersistentManager* manager = VLPersistentManager::sharedManager()) {
        for (const auto& entry : manager->fetchAllDirNodesWithPathProperty()) {
            dirs.push_back(DirNode{entry.path, entry.serverActionType});
        }
    }
    return dirs;
}

QStringList VLPersistentClientStore::fetchExcludeSyncPaths() {
    QStringList paths;
    if (VLPersistentManager* manager = VLPersistentManager::sharedManager()) {
        for (const auto& exclusion : manager->fetchExcludeSyncPaths()) {
            paths.append(exclusion->path());
        }
    }
    return paths;
}

quint32 VLPersistentClientStore::localVersionForNsid(quint64 nsid) {
    VLPersistentManager* manager = VLPersistentManager::sharedManager();
    if (!manager) {
        return 0;
    }
    quint32 version = 0;
    // Waiting keeps the captured references valid. A missing tree leaves the version at 0, and the
    // tree's version is cast to 32 bits.
    manager->performBlockAndWait([&] {
        if (auto tree = manager->fetchTreeWithNsid(nsid)) {
            version = static_cast<quint32>(tree->currentVersion());
        }
    });
    return version;
}

void VLPersistentClientStore::save(std::function<void()> done) {
    VLPersistentManager* manager = VLPersistentManager::sharedManager();
    if (!manager) {
        // The done callback is still posted to the main queue, so callers get the same
        // asynchronous completion with or without a manager.
        VLDispatchQueue::main().async(std::move(done));
        return;
    }
    // done is copied into the block and posted to the main queue only after save returns inside
    // the manager's block.
    manager->performBlock([manager, done] {
        manager->save();
        VLDispatchQueue::main().async(done);
    });
}

VLShareLinkNode VLShareLinkNodeFromSyncNode(const VLSyncNode& node) {
    VLShareLinkNode info;
    info.path = node.path();
    info.localGcid = node.localGcid();
    info.serverGcid = node.serverGcid();
    info.localFileSize = node.localFileSize();
    info.localTimestamp = node.localTimestamp();
    return info;
}
