/*
 * Builds small trees of VLFileNode under a root node and checks how paths, sync marks and lists of
 * unsynced folders come out of them. Each node gets an id and a parent id, and it is linked to its
 * parent when the tree receives it through setNodes or appendNodes. VLCurrentUser supplies the
 * base folder that filePath puts in front. state() reports 1 when a folder and everything below it
 * syncs, 0 when none of it does and -1 in between. Reading it can also rewrite the folder's own
 * mark.
 */
#include "VLTestSupport.h"
#include "env/VLCurrentUser.h"
#include "filetree/VLFileTree.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {
// Root "/我的沃棱" (0) with A (1) -> A1 (2), A2 (3); B (4).
struct Fixture {
    std::shared_ptr<VLFileTree> tree = VLFileTree::create();
    VLFileNodePtr root, a, a1, a2, b;

    // Attaches the node to this fixture's tree before the tree holds it; the last test moves nodes
    // onto another tree afterwards.
    VLFileNodePtr make(const QString& name, qint64 id, qint64 parent) {
        auto node = VLFileNode::create();
        node->setNodeName(name);
        node->setNodeId(id);
        node->setParentNodeId(parent);
        node->setTree(tree);
        return node;
    }
    Fixture() {
        // The root is its own parent, with id 0 and parent 0.
        root = make(QStringLiteral("/我的沃棱"), 0, 0);
        a = make(QStringLiteral("A"), 1, 0);
        a1 = make(QStringLiteral("A1"), 2, 1);
        a2 = make(QStringLiteral("A2"), 3, 1);
        b = make(QStringLiteral("B"), 4, 0);
        tree->setNodes({root, a, a1, a2, b});
    }
};
} // namespace

class FileTreeTest : public ::testing::Test {
protected:
    // User 7 with a local folder gives filePath a base. TearDown clears it so later tests start
    // without one.
    void SetUp() override { VLCurrentUser::set(7, QStringLiteral("/home/u/Vorlen")); }
    void TearDown() override { VLCurrentUser::clear(); }
};

TEST_F(FileTreeTest, LocationsFollowTheParentChainBelowTheRoot) {
    Fixture f;
    // The root's name is not part of the path: A1 under A gives /A/A1, and filePath puts the
    // user's folder in front.
    EXPECT_EQ(f.a1->relativePath(), QStringLiteral("/A/A1"));
    EXPECT_EQ(f.a1->filePath(), QStringLiteral("/home/u/Vorlen/A/A1"));
    EXPECT_EQ(f.b->relativePath(), QStringLiteral("/B"));
    EXPECT_EQ(f.tree->rootNode(), f.root);
    // The root is its own parent and ends the chain once.
    const auto chain = f.tree->allParentNodesOfNode(*f.a1);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], f.a);
    EXPECT_EQ(chain[1], f.root);
    EXPECT_EQ(f.tree->allParentNodesOfNode(*f.root).size(), 1u);
    // Lookup goes by the full local path.
    EXPECT_TRUE(f.tree->isNodeAlreadyInTree(QStringLiteral("/home/u/Vorlen/A/A2")));
    EXPECT_FALSE(f.tree->isNodeAlreadyInTree(QStringLiteral("/home/u/Vorlen/A/A3")));
}

TEST_F(FileTreeTest, WithoutVorlenFolderTheBaseIsSlash) {
    VLCurrentUser::clear();
    Fixture f;
    EXPECT_EQ(f.a1->filePath(), QStringLiteral("/A/A1"));
}

TEST_F(FileTreeTest, ThreeStateMarks) {
    Fixture f;
    // Every node syncs unless told otherwise, so a fresh root reads 1.
    EXPECT_EQ(f.root->state(), 1);

    // An unchecked folder whose children are all unchecked reports 0.
    f.a->setState(0);
    EXPECT_FALSE(f.a1->needsSync());
    EXPECT_FALSE(f.a2->needsSync());
    EXPECT_EQ(f.a->state(), 0);
    // The root is -1 because A is out while B is still in.
    EXPECT_EQ(f.root->state(), -1);
    // Parents come before their children in the list.
    EXPECT_EQ(f.tree->allUnsyncedPaths(),
              (QStringList{QStringLiteral("/A"), QStringLiteral("/A/A1"), QStringLiteral("/A/A2")}));

    // Checking one child makes the folder partly synced and marks the folder itself.
    f.a1->setState(1);
    EXPECT_EQ(f.a->state(), -1);
    EXPECT_TRUE(f.a->needsSync());

    // Checking the other child too makes it fully synced.
    f.a2->setState(1);
    EXPECT_EQ(f.a->state(), 1);
    EXPECT_EQ(f.root->state(), 1);
    EXPECT_TRUE(f.tree->allUnsyncedPaths().isEmpty());

    // -1 passes down without changing the marks below.
    f.a1->setNeedsSync(false);
    f.a->setState(-1);
    // A1 keeps the false set above, and A2 keeps its true.
    EXPECT_FALSE(f.a1->needsSync());
    EXPECT_TRUE(f.a2->needsSync());
}

TEST_F(FileTreeTest, UncheckedFolderWithAllChildrenCheckedReportsOne) {
    Fixture f;
    f.a->setNeedsSync(false);
    // state() derives A's value from its two synced children and raises A's own mark to match.
    EXPECT_EQ(f.a->state(), 1);
    EXPECT_TRUE(f.a->needsSync());
}

TEST_F(FileTreeTest, NodeAppendedBeforeItsParentIsNotAChild) {
    Fixture f;
    // late names parent 10 before node 10 exists in the same append, so it is never linked.
    auto orphan = f.make(QStringLiteral("late"), 11, 10);
    auto parent = f.make(QStringLiteral("parent"), 10, 0);
    f.tree->appendNodes({orphan, parent});
    EXPECT_TRUE(f.tree->childrenNodesOfNode(*parent).empty());
    // Both nodes are still stored: the 5 fixture nodes plus 2.
    EXPECT_EQ(f.tree->nodes().size(), 7u);
    // A node appended after its parent is linked, and its path resolves through that parent.
    auto child = f.make(QStringLiteral("child"), 12, 10);
    f.tree->appendNodes({child});
    ASSERT_EQ(parent->children().size(), 1u);
    EXPECT_EQ(child->relativePath(), QStringLiteral("/parent/child"));
}

TEST_F(FileTreeTest, DisplayNameComesFromTheDiskWhenTheFolderExists) {
    QTemporaryDir dir;
    // The base is a real temporary folder in which only A exists.
    VLCurrentUser::set(7, dir.path());
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("A")));
    Fixture f;
    EXPECT_TRUE(f.a->isReachable());
    EXPECT_EQ(f.a->displayName(), QStringLiteral("A"));
    EXPECT_FALSE(f.b->isReachable());
    EXPECT_EQ(f.b->displayName(), QStringLiteral("B"));
    // A local folder gets the desktop's icon for its type, a server-only one the generic folder.
    EXPECT_EQ(f.a->iconImage(), QStringLiteral("inode-directory"));
    EXPECT_EQ(f.b->iconImage(), QStringLiteral("folder"));
    // No label colour is set for the folder.
    EXPECT_TRUE(f.a->labelColor().isEmpty());
}

// The marks of a whole choice, as the selective-sync browser leaves them. Each row lists the
// folders below the root "/我的沃棱" (id 0) as name, id, parent id and the user's tick.
TEST_F(FileTreeTest, UnsyncedPathsKeepEveryAncestorOfAChosenFolder) {
    struct Folder {
        const char* name;
        qint64 id;
        qint64 parent;
        bool ticked;
    };
    struct Case {
        const char* name;
        std::vector<Folder> folders;
        qint64 rootState;
        QStringList unsynced;
    };
    // In the third case, X and Z lead to the chosen Y and stay off the list. W under X has nothing
    // chosen and is listed, and C is unchecked on its own.
    const std::vector<Case> cases = {
        {"a checked folder below an unchecked one after an unchecked sibling",
         {{"C", 1, 0, false}, {"X", 2, 0, false}, {"Y", 3, 2, true}},
         -1,
         {QStringLiteral("/C")}},
        {"the same with the siblings the other way round",
         {{"X", 1, 0, false}, {"Y", 2, 1, true}, {"C", 3, 0, false}},
         -1,
         {QStringLiteral("/C")}},
        {"a chosen folder two levels below unchecked ones",
         {{"C", 1, 0, false}, {"X", 2, 0, false}, {"Z", 3, 2, false}, {"Y", 4, 3, true}, {"W", 5, 2, false}},
         -1,
         {QStringLiteral("/C"), QStringLiteral("/X/W")}},
        {"nothing chosen below an unchecked folder",
         {{"X", 1, 0, false}, {"Y", 2, 1, false}},
         -1,
         {QStringLiteral("/X"), QStringLiteral("/X/Y")}},
        {"everything chosen", {{"X", 1, 0, true}, {"Y", 2, 1, true}}, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Each case gets its own tree. make attaches nodes to the fixture's tree, so each node is
        // moved onto this one before setNodes.
        auto tree = VLFileTree::create();
        auto root = f.make(QStringLiteral("/我的沃棱"), 0, 0);
        root->setTree(tree);
        std::vector<VLFileNodePtr> nodes{root};
        for (const auto& folder : c.folders) {
            auto node = f.make(QString::fromUtf8(folder.name), folder.id, folder.parent);
            node->setTree(tree);
            node->setNeedsSync(folder.ticked);
            nodes.push_back(node);
        }
        tree->setNodes(nodes);
        // Without asking for any state first, and again after the browser asked the root.
        EXPECT_EQ(tree->allUnsyncedPaths(), c.unsynced);
        // state() can rewrite the marks of unchecked folders, yet the list checked next must not
        // change.
        EXPECT_EQ(root->state(), c.rootState);
        EXPECT_EQ(tree->allUnsyncedPaths(), c.unsynced);
    }
}

TEST(FileNodeIds, CounterHandsOutIncreasingIds) {
    // Ids come from a process-wide counter, so only the step of one between consecutive calls is
    // pinned, not the starting value.
    const qint64 first = VLFileNode::fetchNodeId();
    EXPECT_GE(first, 1);
    EXPECT_EQ(VLFileNode::fetchNodeId(), first + 1);
}
