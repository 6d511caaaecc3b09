/*
 * Presents a VLFileTree as a single-column Qt item model: one top-level row for the tree's root
 * node, and under each node the children the tree reports, with every index carrying a raw
 * VLFileNode pointer. Child lists and row numbers are cached lazily in m_children and m_rows the
 * first time a level is asked for, and setTree empties every cache inside a model reset. A level
 * that has not been loaded is filled through fetchMore, which passes the node to m_loader; on
 * success childrenAppended adds the new rows. Check marks read node states through the m_states
 * cache, which reloadStates refreshes after every change, and setData writes the user's choice
 * back into the node.
 */
#include "ui/VLFolderBrowserModel.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QFileIconProvider>
#include <QIcon>
#include <QStyle>

namespace {
// Shared empty list returned by reference when there is no node or tree, so childrenOf never hands
// out a reference to a temporary.
const std::vector<VLFileNodePtr> kNoChildren;

// Looks up a themed icon by name and remembers each answer, fallbacks included, per name for the
// life of the process; a name the theme lacks falls back to the theme's "folder" icon, then to the
// platform folder icon.
QIcon folderIcon(const QString& themeName) {
    static QHash<QString, QIcon> cache;
    auto it = cache.find(themeName);
    if (it != cache.end()) {
        return *it;
    }
    // The desktop's icon theme names the icon; without a theme the platform's plain folder.
    static const QIcon generic = QFileIconProvider().icon(QFileIconProvider::Folder);
    QIcon icon = QIcon::fromTheme(themeName);
    if (icon.isNull()) {
        icon = QIcon::fromTheme(QStringLiteral("folder"), generic);
    }
    // The fallback is stored under the requested name too, so a name missing from the theme is
    // resolved only once.
    cache.insert(themeName, icon);
    return icon;
}
} // namespace

VLFolderBrowserModel::VLFolderBrowserModel(QObject* parent) : QAbstractItemModel(parent) {}

// Clears the flag that m_alive points to; loader completions hold only a weak_ptr to it, which
// expires once this model and its m_alive are gone.
VLFolderBrowserModel::~VLFolderBrowserModel() {
    *m_alive = false;
}

// Swaps the tree and empties every cache keyed by node pointer between beginResetModel and
// endResetModel, so views drop all indexes into the old nodes. A null tree leaves m_root null, and
// every query then reports an empty model.
void VLFolderBrowserModel::setTree(std::shared_ptr<VLFileTree> tree) {
    beginResetModel();
    m_tree = std::move(tree);
    m_root = m_tree ? m_tree->rootNode() : nullptr;
    m_children.clear();
    m_rows.clear();
    m_states.clear();
    m_loaded.clear();
    m_loading.clear();
    endResetModel();
}

// Turns an index back into an owning pointer through shared_from_this; the cached child lists and
// m_root hold shared pointers to every node an index can point at.
VLFileNodePtr VLFolderBrowserModel::nodeForIndex(const QModelIndex& index) const {
    if (!index.isValid() || !m_root) {
        return nullptr;
    }
    auto* node = static_cast<VLFileNode*>(index.internalPointer());
    return node ? node->shared_from_this() : nullptr;
}

// Returns the cached child list of node, building it on first request from the tree's children
// without null entries, the node itself or the root. Building also records each child's row in
// m_rows, which indexForNode depends on. Example: a tree reporting [root, A, null, B] for the root
// yields [A, B], with A at row 0 and B at row 1.
const std::vector<VLFileNodePtr>& VLFolderBrowserModel::childrenOf(const VLFileNode* node) const {
    if (!node || !m_tree) {
        return kNoChildren;
    }
    auto it = m_children.find(node);
    if (it == m_children.end()) {
        std::vector<VLFileNodePtr> list;
        for (const auto& child : m_tree->childrenNodesOfNode(*node)) {
            // The root names itself as its parent; it is never its own child.
            if (child && child.get() != node && child != m_root) {
                list.push_back(child);
            }
        }
        // Rows are keyed by child pointer alone, so a node listed under two parents keeps the row
        // from whichever list was built last.
        for (int row = 0; row < static_cast<int>(list.size()); ++row) {
            m_rows.insert(list[static_cast<size_t>(row)].get(), row);
        }
        it = m_children.insert(node, std::move(list));
    }
    return *it;
}

// Builds the index of any node by asking the tree for its nearest parent and looking up the node's
// row in that parent's filtered list; the root is always row 0 at top level. Gives an invalid
// index when no parent is known or the node is not in the parent's list.
QModelIndex VLFolderBrowserModel::indexForNode(const VLFileNode* node) const {
    if (!node || !m_root) {
        return {};
    }
    if (node == m_root.get()) {
        return createIndex(0, 0, m_root.get());
    }
    auto parent = m_tree->nearestParentNodeOfNode(*node);
    if (!parent) {
        return {};
    }
    // Called only for its side effect: it fills m_rows for the parent's children if that level was
    // not cached yet.
    childrenOf(parent.get());
    auto row = m_rows.constFind(node);
    if (row == m_rows.constEnd()) {
        return {};
    }
    return createIndex(*row, 0, const_cast<VLFileNode*>(node));
}

// The top level holds exactly one row, the root; deeper rows come from the parent's cached list.
// Negative or out-of-range rows and any column other than 0 give an invalid index.
QModelIndex VLFolderBrowserModel::index(int row, int column, const QModelIndex& parent) const {
    if (column != 0 || row < 0 || !m_root) {
        return {};
    }
    if (!parent.isValid()) {
        return row == 0 ? createIndex(0, 0, m_root.get()) : QModelIndex();
    }
    const auto& children = childrenOf(static_cast<VLFileNode*>(parent.internalPointer()));
    if (row >= static_cast<int>(children.size())) {
        return {};
    }
    return createIndex(row, 0, children[static_cast<size_t>(row)].get());
}

// The root has no parent; every other node resolves upward through the tree's nearest parent and
// indexForNode.
QModelIndex VLFolderBrowserModel::parent(const QModelIndex& child) const {
    if (!child.isValid() || !m_root) {
        return {};
    }
    auto* node = static_cast<VLFileNode*>(child.internalPointer());
    if (node == m_root.get()) {
        return {};
    }
    auto parentNode = m_tree->nearestParentNodeOfNode(*node);
    return parentNode ? indexForNode(parentNode.get()) : QModelIndex();
}

// One row at top level, for the root; for a node, the size of its cached child list, which builds
// that list on the first call.
int VLFolderBrowserModel::rowCount(const QModelIndex& parent) const {
    if (!m_root) {
        return 0;
    }
    if (!parent.isValid()) {
        return 1;
    }
    return static_cast<int>(childrenOf(static_cast<VLFileNode*>(parent.internalPointer())).size());
}

int VLFolderBrowserModel::columnCount(const QModelIndex&) const {
    return 1;
}

// Loaded means there is no loader to call, the node is the root, a fetch succeeded for it, or the
// tree already lists children for it.
bool VLFolderBrowserModel::isLoaded(const VLFileNode* node) const {
    // The root's level comes with the tree itself; its own location is no server path to list.
    return !m_loader || node == m_root.get() || m_loaded.contains(node) || !childrenOf(node).empty();
}

// Reports an arrow for nodes that have children or can still get some from the loader, so views
// offer expansion and then ask canFetchMore.
bool VLFolderBrowserModel::hasChildren(const QModelIndex& parent) const {
    if (!parent.isValid()) {
        return m_root != nullptr;
    }
    const auto* node = static_cast<VLFileNode*>(parent.internalPointer());
    // A folder whose children were not asked for yet may have some: it keeps its arrow.
    return !childrenOf(node).empty() || !isLoaded(node);
}

// False while a fetch for the node is in flight, so a second expansion does not start a duplicate
// request.
bool VLFolderBrowserModel::canFetchMore(const QModelIndex& parent) const {
    if (!parent.isValid()) {
        return false;
    }
    const auto* node = static_cast<VLFileNode*>(parent.internalPointer());
    return !isLoaded(node) && !m_loading.contains(node);
}

// Marks the node as loading, announces it, and passes it to m_loader with a completion. The
// completion is dropped if the model is gone or another tree was set meanwhile. On failure the
// node only leaves m_loading, so canFetchMore allows a retry on the next expansion.
void VLFolderBrowserModel::fetchMore(const QModelIndex& parent) {
    if (!canFetchMore(parent)) {
        return;
    }
    VLFileNodePtr node = nodeForIndex(parent);
    m_loading.insert(node.get());
    emit loadingStarted(node);
    std::weak_ptr<bool> alive = m_alive;
    // Captured so the completion can tell whether setTree replaced the tree; the copy also keeps
    // that tree alive until the loader answers.
    auto tree = m_tree;
    m_loader(node, [this, alive, node, tree](bool ok) {
        if (!alive.lock() || tree != m_tree) {
            return; // the model went or shows another tree now
        }
        m_loading.remove(node.get());
        if (ok) {
            m_loaded.insert(node.get());
            childrenAppended(node);
        }
        emit loadingFinished(node, ok);
    });
}

// Called once the tree may hold more children for node: compares the tree's filtered list with the
// known row count, inserts only the extra rows at the end, then refreshes every check mark.
// Example: 2 known rows and 5 listed children give beginInsertRows(parent, 2, 4) and rows 2 to 4
// recorded in m_rows.
void VLFolderBrowserModel::childrenAppended(const VLFileNodePtr& node) {
    if (!node || !m_tree) {
        return;
    }
    const QModelIndex parentIndex = indexForNode(node.get());
    if (!parentIndex.isValid()) {
        return;
    }
    // If no list was cached, rowCount builds it from the current tree; before then equals the
    // fresh count and no rows are inserted.
    const int before = rowCount(parentIndex);
    std::vector<VLFileNodePtr> fresh;
    for (const auto& child : m_tree->childrenNodesOfNode(*node)) {
        if (child && child.get() != node.get() && child != m_root) {
            fresh.push_back(child);
        }
    }
    // The tree only ever appends, so the listed rows keep their places.
    if (static_cast<int>(fresh.size()) > before) {
        beginInsertRows(parentIndex, before, static_cast<int>(fresh.size()) - 1);
        for (int row = before; row < static_cast<int>(fresh.size()); ++row) {
            m_rows.insert(fresh[static_cast<size_t>(row)].get(), row);
        }
        // Replaces the cached list while the insert is open, so rowCount reports the new size when
        // endInsertRows notifies views.
        m_children.insert(node.get(), std::move(fresh));
        endInsertRows();
    }
    reloadStates();
}

// Returns a node's state from the cache; on a miss the state is read from the node and stored.
qint64 VLFolderBrowserModel::stateOf(VLFileNode* node) const {
    auto it = m_states.constFind(node);
    if (it != m_states.constEnd()) {
        return *it;
    }
    // Asking the root first settles every mark below it the way the tree defines.
    if (m_root && node != m_root.get() && !m_states.contains(m_root.get())) {
        m_states.insert(m_root.get(), m_root->state());
    }
    const qint64 state = node->state();
    m_states.insert(node, state);
    return state;
}

// Drops every cached state and tells views to re-read the check role of the root and of every row
// in each cached child list, so a mark that changed on any listed node repaints, not only the
// clicked one.
void VLFolderBrowserModel::reloadStates() {
    m_states.clear();
    if (!m_root) {
        return;
    }
    const QList<int> roles{Qt::CheckStateRole};
    const QModelIndex top = rootIndex();
    emit dataChanged(top, top, roles);
    for (auto it = m_children.constBegin(); it != m_children.constEnd(); ++it) {
        if (it->empty()) {
            continue;
        }
        const QModelIndex parentIndex = indexForNode(it.key());
        if (parentIndex.isValid()) {
            emit dataChanged(index(0, 0, parentIndex),
                             index(static_cast<int>(it->size()) - 1, 0, parentIndex), roles);
        }
    }
}

// Display and tooltip show the node's display name, except for the root, which shows its node name
// with one leading slash removed. For the check role, 1 maps to checked, 0 to unchecked and any
// other value to partially checked.
QVariant VLFolderBrowserModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || !m_root) {
        return {};
    }
    auto* node = static_cast<VLFileNode*>(index.internalPointer());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        // The root shows its own name ("/我的沃棱" without the slash), not the folder's.
        if (node == m_root.get()) {
            QString name = node->nodeName();
            return name.startsWith(QLatin1Char('/')) ? name.mid(1) : name;
        }
        return node->displayName();
    case Qt::DecorationRole:
        // The root always uses the "folder" theme name; every other node passes its own icon name
        // through the cached lookup.
        return folderIcon(node == m_root.get() ? QStringLiteral("folder") : node->iconImage());
    case Qt::CheckStateRole: {
        const qint64 state = stateOf(node);
        return state == 1 ? Qt::Checked : state == 0 ? Qt::Unchecked : Qt::PartiallyChecked;
    }
    default:
        return {};
    }
}

// Accepts only the check role on a valid index; writes 0 for Unchecked and 1 for any other
// requested state, refreshes all marks and emits marksChanged.
bool VLFolderBrowserModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::CheckStateRole || !index.isValid() || !m_root) {
        return false;
    }
    auto* node = static_cast<VLFileNode*>(index.internalPointer());
    // A click on a partly checked box chooses the whole folder; the mixed mark is never set by hand.
    const auto wanted = static_cast<Qt::CheckState>(value.toInt());
    node->setState(wanted == Qt::Unchecked ? 0 : 1);
    reloadStates();
    emit marksChanged();
    return true;
}

// Every valid index is enabled, selectable and user-checkable.
Qt::ItemFlags VLFolderBrowserModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) {
        return Qt::NoItemFlags;
    }
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
}

// Caps the style's width hint at the viewport width when that width is known; the height is left
// as it is. Example: a 420-pixel hint in a 300-pixel viewport becomes 300.
QSize VLFolderBrowserDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    // A list column lays its rows out as wide as their hints: capped to the column, the text is
    // elided when painted.
    if (const auto* view = qobject_cast<const QAbstractItemView*>(option.widget)) {
        const int available = view->viewport()->width();
        if (available > 0 && size.width() > available) {
            size.setWidth(available);
        }
    }
    return size;
}
