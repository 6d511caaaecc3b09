#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <memory>
#include <optional>
#include <vector>

class VLFileTree;
class VLFileNode;
using VLFileNodePtr = std::shared_ptr<VLFileNode>;

// One folder of a selective-sync choice. Nodes are linked by numeric ids inside their tree; the
// tree owns its nodes and a node only points back at its tree weakly. A tree is built on one
// thread and then used on the main thread only.
class VLFileNode : public std::enable_shared_from_this<VLFileNode> {
public:
    static VLFileNodePtr create();
    // Ids from a process-wide counter: 1, 2, 3, ... The root node keeps id 0.
    static qint64 fetchNodeId();

    QString nodeName() const { return m_nodeName; }
    void setNodeName(const QString& name) { m_nodeName = name; }
    qint64 nodeId() const { return m_nodeId; }
    void setNodeId(qint64 nodeId) { m_nodeId = nodeId; }
    qint64 parentNodeId() const { return m_parentNodeId; }
    void setParentNodeId(qint64 parentNodeId) { m_parentNodeId = parentNodeId; }
    bool needsSync() const { return m_needsSync; }
    void setNeedsSync(bool needsSync) { m_needsSync = needsSync; }
    std::shared_ptr<VLFileTree> tree() const { return m_tree.lock(); }
    void setTree(const std::shared_ptr<VLFileTree>& tree) { m_tree = tree; }

    std::vector<VLFileNodePtr> children() const;
    // The local location (under the current user's Vorlen folder) and the location relative to
    // that folder ("/Docs/Work"). Both are computed once and then kept, so the name must not change
    // after either was asked for.
    QUrl fileURL();
    QUrl relativeURL();
    QString filePath() { return fileURL().toLocalFile(); }
    QString relativePath() { return relativeURL().toLocalFile(); }

    // 1 synced, 0 not synced, -1 partly synced (some folder below is not synced).
    qint64 state();
    // 0 and 1 set this folder's own mark; every value is then handed down to the whole subtree
    // (with -1 the folders below keep their own marks).
    void setState(qint64 state);

    // Whether the folder exists on this computer; the windows pick name and icon from it.
    bool isReachable();
    // The file system's name of the folder when it exists locally, else nodeName.
    QString displayName();
    // The desktop's icon for the folder as a freedesktop icon-theme name (the UI turns it into an
    // image with QIcon::fromTheme, so this library stays free of Qt GUI): the MIME database's
    // icon for the path when the folder exists locally, else the generic "folder".
    QString iconImage();
    // The item's label colour. Linux file managers keep no such label, so there is none: always
    // an empty string.
    QString labelColor();
    QString description();

private:
    VLFileNode() = default;
    QString m_nodeName;
    qint64 m_nodeId = 0;
    qint64 m_parentNodeId = 0;
    bool m_needsSync = true;
    std::weak_ptr<VLFileTree> m_tree;
    std::optional<QUrl> m_fileURL;
    std::optional<QUrl> m_relativeURL;
};

class VLFileTree : public std::enable_shared_from_this<VLFileTree> {
public:
    static std::shared_ptr<VLFileTree> create();

    const std::vector<VLFileNodePtr>& nodes() const { return m_nodes; }
    bool hasNodes() const { return m_hasNodes; }
    // Replaces the node list and maps every node under its parent. A parent must come before its
    // children: a node listed before its parent is not found among the parent's children.
    void setNodes(const std::vector<VLFileNodePtr>& nodes);
    void appendNodes(const std::vector<VLFileNodePtr>& nodes);

    // The node of id 0, looked up on first use and then kept.
    VLFileNodePtr rootNode();
    VLFileNodePtr nodeWithId(qint64 nodeId) const;
    VLFileNodePtr nearestParentNodeOfNode(const VLFileNode& node) const;
    // Nearest parent first; stops before a node would repeat, so the root (its own parent) ends
    // every chain once.
    std::vector<VLFileNodePtr> allParentNodesOfNode(const VLFileNode& node) const;
    std::vector<VLFileNodePtr> childrenNodesOfNode(const VLFileNode& node) const;
    // True when some mapped node's local path equals fullPath.
    bool isNodeAlreadyInTree(const QString& fullPath) const;
    // The relative paths of the folders not chosen for syncing, in node order. The three-state
    // marks are settled first, so an ancestor of a chosen folder is never listed.
    QStringList allUnsyncedPaths() const;

    QUrl fileURLOfNode(VLFileNode& node, bool relative) const;
    qint64 stateOfNode(VLFileNode& node) const;

    // "/" relative, else the current user's Vorlen folder (or "/" when none).
    static QString basePath(bool relative);

private:
    struct Entry {
        VLFileNodePtr node;
        std::vector<VLFileNodePtr> children;
    };
    void mapNodes(const std::vector<VLFileNodePtr>& nodes);

    std::vector<VLFileNodePtr> m_nodes;
    bool m_hasNodes = false;
    QHash<qint64, Entry> m_nodeMap;
    VLFileNodePtr m_rootNode;
};
