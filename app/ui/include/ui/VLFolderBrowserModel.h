#pragma once

#include "filetree/VLFileTree.h"

#include <QAbstractItemModel>
#include <QHash>
#include <QSet>
#include <QStyledItemDelegate>
#include <functional>
#include <memory>
#include <vector>

// The folders of a selective-sync tree as an item model for a column browser: one top-level row
// (the tree's root node), each node's children below it, a tick box per folder showing the node's
// three-state mark (checked, unchecked, partly checked). Ticking a folder sets the mark of its
// whole subtree; every row's box is redrawn afterwards, since the marks of the ancestors follow.
//
// Children can be loaded on demand (the login window lists the server's folders one level at a
// time): with a loader set, a folder that has no children in the tree yet offers to fetch more;
// the loader appends the nodes to the tree and calls done, and the new rows appear.
//
// Main thread only. The model keeps the tree alive; nodes are addressed by their own pointer.
class VLFolderBrowserModel : public QAbstractItemModel {
    Q_OBJECT
public:
    using Loader = std::function<void(const VLFileNodePtr& node, std::function<void(bool ok)> done)>;

    explicit VLFolderBrowserModel(QObject* parent = nullptr);
    ~VLFolderBrowserModel() override;

    void setTree(std::shared_ptr<VLFileTree> tree);
    std::shared_ptr<VLFileTree> tree() const { return m_tree; }
    void setLoader(Loader loader) { m_loader = std::move(loader); }

    VLFileNodePtr nodeForIndex(const QModelIndex& index) const;
    QModelIndex indexForNode(const VLFileNode* node) const;
    QModelIndex rootIndex() const { return index(0, 0); }
    // Picks up nodes appended to the tree below node since the model last listed its children.
    void childrenAppended(const VLFileNodePtr& node);
    // Every tick box again (after the marks changed outside the model).
    void reloadStates();

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    bool hasChildren(const QModelIndex& parent = QModelIndex()) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

signals:
    // A tick box changed the marks (the list of folders left out changed).
    void marksChanged();
    void loadingStarted(const VLFileNodePtr& node);
    void loadingFinished(const VLFileNodePtr& node, bool ok);

private:
    const std::vector<VLFileNodePtr>& childrenOf(const VLFileNode* node) const;
    qint64 stateOf(VLFileNode* node) const;
    bool isLoaded(const VLFileNode* node) const;

    std::shared_ptr<VLFileTree> m_tree;
    VLFileNodePtr m_root;
    Loader m_loader;
    // Children lists and row numbers as last listed; marks until the next change (a folder's mark
    // walks its whole subtree, so it is computed once per change, not once per paint).
    mutable QHash<const VLFileNode*, std::vector<VLFileNodePtr>> m_children;
    mutable QHash<const VLFileNode*, int> m_rows;
    mutable QHash<const VLFileNode*, qint64> m_states;
    QSet<const VLFileNode*> m_loaded;
    QSet<const VLFileNode*> m_loading;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The browser's cells: tick box, icon and name; a name longer than its column ends in "…"
// instead of running under the next column.
class VLFolderBrowserDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
