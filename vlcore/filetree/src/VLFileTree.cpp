/*
 * Implements the selective-sync folder tree. Each node carries an id, a parent id and a needsSync
 * mark, and the tree maps each id to its node and a children list built in the order nodes are
 * added. Paths come from walking the parent chain from the top, joining names under "/" or the
 * user's Vorlen folder, and each node caches its paths. stateOfNode computes the three-state value
 * and changes marks on the way, so an unchecked folder with chosen content below becomes checked.
 * allUnsyncedPaths settles every chain that way first, then lists the unchecked nodes.
 */
#include "filetree/VLFileTree.h"

#include "env/VLCurrentUser.h"

#include <QDir>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QSet>
#include <atomic>

namespace {
// Starts at 1 so generated ids never clash with the root's 0. It is atomic because trees may be
// built on another thread.
std::atomic<qint64> g_nextNodeId{1};

// Avoids a double slash under "/": "/" plus "Docs" is "/Docs", while "/home/u/Vorlen" plus "Docs"
// is "/home/u/Vorlen/Docs".
QString appendComponent(const QString& base, const QString& component) {
    if (base.endsWith(QLatin1Char('/'))) {
        return base + component;
    }
    return base + QLatin1Char('/') + component;
}
} // namespace

VLFileNodePtr VLFileNode::create() {
    return VLFileNodePtr(new VLFileNode());
}

qint64 VLFileNode::fetchNodeId() {
    return g_nextNodeId.fetch_add(1);
}

// Empty when the tree is gone or this object is not the one mapped under its id.
std::vector<VLFileNodePtr> VLFileNode::children() const {
    auto owner = tree();
    return owner ? owner->childrenNodesOfNode(*this) : std::vector<VLFileNodePtr>{};
}

QUrl VLFileNode::fileURL() {
    if (!m_fileURL) {
        auto owner = tree();
        m_fileURL =
            owner ? owner->fileURLOfNode(*this, false) : QUrl::fromLocalFile(VLFileTree::basePath(false));
    }
    return *m_fileURL;
}

QUrl VLFileNode::relativeURL() {
    if (!m_relativeURL) {
        auto owner = tree();
        m_relativeURL = owner ? owner->fileURLOfNode(*this, true) : QUrl::fromLocalFile(QStringLiteral("/"));
    }
    return *m_relativeURL;
}

// A node outside any tree reports only its own mark and never -1.
qint64 VLFileNode::state() {
    auto owner = tree();
    if (!owner) {
        return m_needsSync ? 1 : 0;
    }
    return owner->stateOfNode(*this);
}

// A 0 or 1 overwrites every descendant: setState(0) on Docs also clears Docs/Work. With -1 the
// recursion visits every descendant but changes no mark.
void VLFileNode::setState(qint64 state) {
    if (state == 0 || state == 1) {
        m_needsSync = state == 1;
    }
    for (const auto& child : children()) {
        child->setState(state);
    }
}

// True only for an existing directory; a plain file at that path counts as unreachable.
bool VLFileNode::isReachable() {
    return QFileInfo(filePath()).isDir();
}

QString VLFileNode::displayName() {
    if (isReachable()) {
        // The name as the file system spells it, not as the server sent it.
        const QString canonical = QFileInfo(filePath()).canonicalFilePath();
        if (!canonical.isEmpty()) {
            return QFileInfo(canonical).fileName();
        }
    }
    return m_nodeName;
}

QString VLFileNode::iconImage() {
    if (isReachable()) {
        // Built once, on the first call for a reachable folder.
        static const QMimeDatabase database;
        const QString name = database.mimeTypeForFile(filePath()).iconName();
        if (!name.isEmpty()) {
            return name;
        }
    }
    return QStringLiteral("folder");
}

QString VLFileNode::labelColor() {
    return {};
}

// For example: <VLFileNode 5 "Work"> "/home/u/Vorlen/Docs/Work".
QString VLFileNode::description() {
    return QStringLiteral("<VLFileNode %1 \"%2\"> \"%3\"").arg(m_nodeId).arg(m_nodeName, filePath());
}

std::shared_ptr<VLFileTree> VLFileTree::create() {
    return std::shared_ptr<VLFileTree>(new VLFileTree());
}

void VLFileTree::setNodes(const std::vector<VLFileNodePtr>& nodes) {
    m_nodes = nodes;
    // Set even for an empty list, so hasNodes tells "loaded" apart from "never loaded".
    m_hasNodes = true;
    mapNodes(nodes);
}

void VLFileTree::appendNodes(const std::vector<VLFileNodePtr>& nodes) {
    m_nodes.insert(m_nodes.end(), nodes.begin(), nodes.end());
    m_hasNodes = true;
    mapNodes(nodes);
}

// The parent is looked up before the node is inserted, so a node listed before its parent is not
// linked. The root, whose parent id is its own 0, is therefore never its own child. Inserting an
// id that is already mapped replaces its entry along with that entry's children list.
void VLFileTree::mapNodes(const std::vector<VLFileNodePtr>& nodes) {
    for (const auto& node : nodes) {
        if (!node) {
            continue;
        }
        auto parent = m_nodeMap.find(node->parentNodeId());
        if (parent != m_nodeMap.end()) {
            parent->children.push_back(node);
        }
        m_nodeMap.insert(node->nodeId(), Entry{node, {}});
    }
}

VLFileNodePtr VLFileTree::rootNode() {
    if (!m_rootNode) {
        m_rootNode = nodeWithId(0);
    }
    return m_rootNode;
}

VLFileNodePtr VLFileTree::nodeWithId(qint64 nodeId) const {
    auto it = m_nodeMap.constFind(nodeId);
    return it == m_nodeMap.constEnd() ? nullptr : it->node;
}

VLFileNodePtr VLFileTree::nearestParentNodeOfNode(const VLFileNode& node) const {
    return nodeWithId(node.parentNodeId());
}

// Work in Docs (id 5) under the root gives [Docs, root]. The root's parent is the root, so the
// seen set ends the walk there, and any cycle stops the same way.
std::vector<VLFileNodePtr> VLFileTree::allParentNodesOfNode(const VLFileNode& node) const {
    std::vector<VLFileNodePtr> chain;
    QSet<const VLFileNode*> seen;
    VLFileNodePtr parent = nearestParentNodeOfNode(node);
    while (parent && !seen.contains(parent.get())) {
        seen.insert(parent.get());
        chain.push_back(parent);
        parent = nearestParentNodeOfNode(*parent);
    }
    return chain;
}

std::vector<VLFileNodePtr> VLFileTree::childrenNodesOfNode(const VLFileNode& node) const {
    auto it = m_nodeMap.constFind(node.nodeId());
    // The identity check returns no children for a different object that happens to share a mapped
    // id.
    if (it == m_nodeMap.constEnd() || it->node.get() != &node) {
        return {};
    }
    return it->children;
}

// Only the argument is cleaned, and each node's path comes from fileURL, which is cached on first
// use. The check scans every mapped node.
bool VLFileTree::isNodeAlreadyInTree(const QString& fullPath) const {
    const QString wanted = QDir::cleanPath(fullPath);
    for (auto it = m_nodeMap.constBegin(); it != m_nodeMap.constEnd(); ++it) {
        if (it->node && it->node->filePath() == wanted) {
            return true;
        }
    }
    return false;
}

QStringList VLFileTree::allUnsyncedPaths() const {
    // Settle the marks first from the top of every chain, so a folder above a chosen one is never
    // listed just because its state was not asked for yet.
    for (auto it = m_nodeMap.constBegin(); it != m_nodeMap.constEnd(); ++it) {
        const VLFileNodePtr& node = it->node;
        // Starts only at chain tops, meaning nodes that are their own parent or whose parent is
        // not mapped. stateOfNode recurses down through child->state() and settles the marks
        // below.
        if (node && (node->parentNodeId() == node->nodeId() || !m_nodeMap.contains(node->parentNodeId()))) {
            stateOfNode(*node);
        }
    }
    QStringList paths;
    // The list follows m_nodes, which is the order of setNodes and appendNodes, not map order.
    for (const auto& node : m_nodes) {
        if (node && !node->needsSync()) {
            paths.append(node->relativePath());
        }
    }
    return paths;
}

QString VLFileTree::basePath(bool relative) {
    if (relative) {
        return QStringLiteral("/");
    }
    const QString vorlenPath = VLCurrentUser::vorlenPath();
    return vorlenPath.isEmpty() ? QStringLiteral("/") : vorlenPath;
}

// Walks the chain from the top and skips the root so its name never enters the path, then adds the
// node's own name. With base "/", Work under Docs gives "/Docs/Work". A node with no mapped parent
// has an empty chain and maps to the base path itself.
QUrl VLFileTree::fileURLOfNode(VLFileNode& node, bool relative) const {
    QString path = basePath(relative);
    const auto chain = allParentNodesOfNode(node);
    const VLFileNode* root = nodeWithId(0).get();
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (it->get() == root) {
            continue;
        }
        path = appendComponent(path, (*it)->nodeName());
    }
    if (!chain.empty()) {
        path = appendComponent(path, node.nodeName());
    }
    return QUrl::fromLocalFile(path);
}

// A leaf returns its own mark. A checked folder asks every child and returns 1 only if all are 1,
// else -1. An unchecked folder with no synced or partial child returns 0. Otherwise it becomes
// checked and returns -1 unless every child is 1. For example, unchecked Docs with Work at 1 and
// Old at 0 becomes checked and returns -1.
qint64 VLFileTree::stateOfNode(VLFileNode& node) const {
    const auto children = childrenNodesOfNode(node);
    const qint64 own = node.needsSync() ? 1 : 0;
    if (children.empty()) {
        return own;
    }
    if (node.needsSync()) {
        // Every child is asked, not only up to the first one that is not synced: asking settles
        // the marks below (an unchecked folder above a checked one becomes checked), and a sibling
        // that is never asked would leave its chosen content excluded.
        bool allSynced = true;
        for (const auto& child : children) {
            if (child->state() != 1) {
                allSynced = false;
            }
        }
        return allSynced ? 1 : -1;
    }
    bool anySynced = false;
    bool anyPartial = false;
    bool anyUnsynced = false;
    for (const auto& child : children) {
        switch (child->state()) {
        case 1:
            anySynced = true;
            break;
        case -1:
            anyPartial = true;
            break;
        default:
            anyUnsynced = true;
            break;
        }
    }
    if (!anySynced && !anyPartial) {
        return 0;
    }
    // A folder with chosen content below it must itself be synced for that content to arrive.
    node.setNeedsSync(true);
    return (anySynced && !anyPartial && !anyUnsynced) ? 1 : -1;
}
