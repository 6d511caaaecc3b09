// The preferences window and the selective-sync browser, driven through their widgets offscreen.
#include "../account/LayerFailures.h"
#include "../account/ReferenceServer.h"
#include "VLChineseText.h"
#include "VLTestSupport.h"
#include "account/VLClient.h"
#include "account/VLKeychainStore.h"
#include "actions/VLSyncActionManager.h"
#include "app/SUUpdater.h"
#include "app/VLLaunchAgent.h"
#include "env/VLBuildInfo.h"
#include "env/VLCurrentUser.h"
#include "env/VLUserDefaults.h"
#include "protocol/VLBinaryRequestOperation.h"
#include "shell/VLShellHost.h"
#include "store/VLPersistentManager.h"
#include "sync/VLSyncManager.h"
#include "ui/VLPreferenceWindowController.h"
#include "ui/VLSelectiveSyncController.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QColumnView>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTest>
#include <QTextBrowser>
#include <gtest/gtest.h>
#include <map>

namespace {

// Keeps one VLTestSupport::ScopedHome alive from before the first test to after the last, so every
// test in this binary runs while that object exists; TearDown resets it before the framework
// deletes the environment.
class HomeEnvironment : public ::testing::Environment {
public:
    void SetUp() override { m_home = std::make_unique<VLTestSupport::ScopedHome>(); }
    void TearDown() override { m_home.reset(); }

private:
    std::unique_ptr<VLTestSupport::ScopedHome> m_home;
};
::testing::Environment* const g_home = ::testing::AddGlobalTestEnvironment(new HomeEnvironment);

// The column of the browser that lists the children of parent (the first column: no parent).
QAbstractItemView* columnShowing(QColumnView* browser, const QModelIndex& parent) {
    // Searches every item view under the browser and keeps a visible one on the browser's model
    // whose root is the parent. Columns hidden after an earlier choice are skipped by isVisible,
    // so a stale column with the same root is not returned.
    for (auto* view : browser->findChildren<QAbstractItemView*>()) {
        if (view != browser && view->isVisible() && view->model() == browser->model() &&
            view->rootIndex() == parent) {
            return view;
        }
    }
    // Null when no visible column lists that parent yet; callers poll until one appears.
    return nullptr;
}

// Clicks the tick box of index in its column, where the item delegate looks for it.
bool clickTickBox(QColumnView* browser, const QModelIndex& index) {
    // Columns appear only after their parent becomes current, so the lookup is polled. The lambda
    // assigns column on each try, so it holds the view that was found once waitFor succeeds.
    QAbstractItemView* column = nullptr;
    const bool found =
        VLTestSupport::waitFor([&] { return (column = columnShowing(browser, index.parent())); });
    if (!found) {
        return false;
    }
    // Scrolls first so visualRect lies inside the viewport; a row scrolled out of sight would put
    // the click outside the column.
    column->scrollTo(index);
    const QRect item = column->visualRect(index);
    // The option mirrors the one the item delegate builds: check indicator, text and icon on the
    // left, with a 16×16 icon when the column has no valid icon size. subElementRect then places
    // the indicator where it is painted, which depends on the text, icon and check state.
    QStyleOptionViewItem option;
    option.initFrom(column);
    option.rect = item;
    option.features = QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay |
                      QStyleOptionViewItem::HasDecoration;
    option.decorationSize = column->iconSize().isValid() ? column->iconSize() : QSize(16, 16);
    option.text = index.data().toString();
    option.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
    option.decorationPosition = QStyleOptionViewItem::Left;
    option.checkState = static_cast<Qt::CheckState>(index.data(Qt::CheckStateRole).toInt());
    option.widget = column;
    const QStyle* style = column->style();
    // The rectangle is in viewport coordinates, so its centre is clicked on the viewport and not
    // on the column widget.
    const QRect box = style->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, column);
    QTest::mouseClick(column->viewport(), Qt::LeftButton, {}, box.center());
    // True only means a click was sent; callers check the new state with tick().
    return true;
}

// A click on the tick box of a check box (a click beside its label does nothing).
void clickCheckBox(QCheckBox* box) {
    // x = 8 at half height falls on the indicator at the left edge. The vertical centre keeps the
    // click inside the box for any height.
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
}

// Linear search of the direct children in column 0. It returns the first row whose display text
// matches, or an invalid index when none does.
QModelIndex childNamed(const QAbstractItemModel* model, const QModelIndex& parent, const QString& name) {
    for (int row = 0; row < model->rowCount(parent); ++row) {
        const QModelIndex child = model->index(row, 0, parent);
        if (child.data().toString() == name) {
            return child;
        }
    }
    return {};
}

// A missing CheckStateRole value converts to 0 and so reads as Qt::Unchecked.
Qt::CheckState tick(const QModelIndex& index) {
    return static_cast<Qt::CheckState>(index.data(Qt::CheckStateRole).toInt());
}

// A tree as the account client builds it: root "/我的沃棱" (id 0) and folders (name, id, parent, mark).
struct Folder {
    // Read as UTF-8 into the node name.
    const char* name;
    // Node id; children refer to it through parent.
    qint64 id;
    // Id of the parent folder; 0 places the folder directly under the root.
    qint64 parent;
    // Stored as the node's needs-sync mark.
    bool ticked;
};
// The root goes first in the node list and keeps its default id. Every node gets the tree
// back-reference before setNodes hands the whole list over in one call, so the tree never holds a
// node without its tree set.
std::shared_ptr<VLFileTree> makeTree(const std::vector<Folder>& folders) {
    auto tree = VLFileTree::create();
    std::vector<VLFileNodePtr> nodes;
    auto root = VLFileNode::create();
    root->setNodeName(QStringLiteral("/我的沃棱"));
    root->setTree(tree);
    nodes.push_back(root);
    for (const auto& f : folders) {
        auto node = VLFileNode::create();
        node->setNodeName(QString::fromUtf8(f.name));
        node->setNodeId(f.id);
        node->setParentNodeId(f.parent);
        node->setNeedsSync(f.ticked);
        node->setTree(tree);
        nodes.push_back(node);
    }
    tree->setNodes(nodes);
    return tree;
}

} // namespace

// ---- the browser of tick boxes ------------------------------------------------------------------

TEST(SelectiveSyncBrowser, TickBoxesOfANestedTreeFollowTheMarksOfWholeSubtrees) {
    VLCurrentUser::clear(); // no local folders: names and icons come from the tree
    // root → C (unticked), X (unticked) → Y (ticked), D (ticked) → E (ticked)
    auto tree = makeTree(
        {{"C", 1, 0, false}, {"X", 2, 0, false}, {"Y", 3, 2, true}, {"D", 4, 0, true}, {"E", 5, 4, true}});
    // The width lets several columns show side by side, so a tick box two levels down can still be
    // clicked.
    QColumnView browser;
    browser.resize(800, 300);
    VLSelectiveSyncController controller;
    // Records the payload of every selectionChanged, in order, to check the count and content at
    // the end.
    std::vector<QStringList> reported;
    QObject::connect(&controller, &VLSelectiveSyncController::selectionChanged,
                     [&](const QStringList& paths) { reported.push_back(paths); });
    controller.setBrowser(&browser);
    controller.setTree(tree);
    browser.show();

    VLFolderBrowserModel* model = controller.model();
    const QModelIndex root = model->rootIndex();
    // The root is selected once by itself, so its folders show in the second column.
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return browser.currentIndex() == root; }));
    EXPECT_FALSE(controller.isFirstToShowRootNode());
    // The root node is named "/我的沃棱" in makeTree, but its display text has no leading slash.
    EXPECT_EQ(root.data().toString(), QStringLiteral("我的沃棱"));
    const QModelIndex c = childNamed(model, root, QStringLiteral("C"));
    const QModelIndex x = childNamed(model, root, QStringLiteral("X"));
    const QModelIndex d = childNamed(model, root, QStringLiteral("D"));
    ASSERT_TRUE(c.isValid() && x.isValid() && d.isValid());
    const QModelIndex y = childNamed(model, x, QStringLiteral("Y"));
    ASSERT_TRUE(y.isValid());

    // The folder chosen below an unticked one keeps its way in; the unticked sibling stays out.
    EXPECT_EQ(tick(root), Qt::PartiallyChecked);
    EXPECT_EQ(tick(c), Qt::Unchecked);
    // X is unmarked in the tree, yet it reads as ticked because its only folder Y is marked.
    EXPECT_EQ(tick(x), Qt::Checked);
    EXPECT_EQ(tick(y), Qt::Checked);
    // X is left out of the list because a ticked folder lies below it; C has no ticked descendant.
    EXPECT_EQ(controller.allUnsyncedPaths(), QStringList{QStringLiteral("/C")});
    // C has no folders in the tree, and no children loader is set, so it shows as a leaf.
    EXPECT_FALSE(model->hasChildren(c));
    EXPECT_TRUE(model->hasChildren(x));

    // Unticking X unticks Y below it.
    ASSERT_TRUE(clickTickBox(&browser, x));
    EXPECT_EQ(tick(x), Qt::Unchecked);
    EXPECT_EQ(tick(y), Qt::Unchecked);
    EXPECT_EQ(tick(root), Qt::PartiallyChecked);
    // The list names each left-out folder before its children, in tree order: /C, then /X, then
    // /X/Y.
    EXPECT_EQ(controller.allUnsyncedPaths(),
              (QStringList{QStringLiteral("/C"), QStringLiteral("/X"), QStringLiteral("/X/Y")}));

    // Ticking Y again (in the third column) brings X back with it: Y is its only folder.
    browser.setCurrentIndex(x);
    ASSERT_TRUE(clickTickBox(&browser, y));
    EXPECT_EQ(tick(y), Qt::Checked);
    EXPECT_EQ(tick(x), Qt::Checked);
    EXPECT_EQ(controller.allUnsyncedPaths(), QStringList{QStringLiteral("/C")});

    // A click on the partly ticked root chooses everything.
    ASSERT_TRUE(clickTickBox(&browser, root));
    EXPECT_EQ(tick(root), Qt::Checked);
    EXPECT_EQ(tick(c), Qt::Checked);
    EXPECT_TRUE(controller.allUnsyncedPaths().isEmpty());
    // And unticking it leaves every folder out.
    ASSERT_TRUE(clickTickBox(&browser, root));
    EXPECT_EQ(tick(root), Qt::Unchecked);
    EXPECT_EQ(controller.allUnsyncedPaths(),
              (QStringList{QStringLiteral("/C"), QStringLiteral("/X"), QStringLiteral("/X/Y"),
                           QStringLiteral("/D"), QStringLiteral("/D/E")}));

    // One report per click and none from setTree: [0] unticks X, [1] is {"/C"} after Y, [2] is
    // empty after ticking the root, [3] lists all five after unticking it.
    ASSERT_EQ(reported.size(), 4u);
    EXPECT_EQ(reported[0], (QStringList{QStringLiteral("/C"), QStringLiteral("/X"), QStringLiteral("/X/Y")}));
    EXPECT_TRUE(reported[2].isEmpty());
}

// Uses a children loader: folders below a level are requested only when that level is opened, and
// the test answers by hand.
TEST(SelectiveSyncBrowser, FoldersListedOnDemandAppearWhenTheirLevelArrives) {
    VLCurrentUser::clear();
    auto tree = makeTree({{"A", 1, 0, false}, {"B", 2, 0, true}});
    QColumnView browser;
    browser.resize(800, 300);
    VLSelectiveSyncController controller;
    std::vector<VLFileNodePtr> asked;
    std::function<void(bool)> finish;
    // The loader only records the node and keeps the completion. Nothing arrives until the test
    // appends children and calls finish.
    controller.setChildrenLoader([&](const VLFileNodePtr& node, std::function<void(bool)> done) {
        asked.push_back(node);
        finish = std::move(done);
    });
    int started = 0;
    int finished = 0;
    QObject::connect(&controller, &VLSelectiveSyncController::loadingStarted, [&] { ++started; });
    QObject::connect(&controller, &VLSelectiveSyncController::loadingFinished, [&] { ++finished; });
    controller.setBrowser(&browser);
    controller.setTree(tree);
    browser.show();
    VLFolderBrowserModel* model = controller.model();
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return browser.currentIndex() == model->rootIndex(); }));
    const QModelIndex a = childNamed(model, model->rootIndex(), QStringLiteral("A"));
    ASSERT_TRUE(a.isValid());
    // Not listed yet: it may have folders, so it can be opened.
    EXPECT_TRUE(model->hasChildren(a));

    VLFileNodePtr selected;
    QObject::connect(&controller, &VLSelectiveSyncController::nodeSelected,
                     [&](const VLFileNodePtr& node) { selected = node; });
    // Making A current both reports the node through nodeSelected and asks the loader for A's
    // level.
    browser.setCurrentIndex(a);
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return !asked.empty(); }));
    ASSERT_EQ(selected, model->nodeForIndex(a));
    EXPECT_EQ(asked.front()->nodeName(), QStringLiteral("A"));
    // loadingStarted fires once for the single request.
    EXPECT_EQ(started, 1);

    // The level arrives as the account client appends it: children inherit the folder's mark.
    auto child = VLFileNode::create();
    child->setNodeName(QStringLiteral("A1"));
    child->setNodeId(VLFileNode::fetchNodeId() + 100);
    // Parent id 1 is A; the node joins the tree through appendNodes, as a listed level would.
    child->setParentNodeId(1);
    child->setNeedsSync(false);
    child->setTree(tree);
    // Appended before finish, so the model finds A1 when the completion reports success.
    tree->appendNodes({child});
    finish(true);
    // loadingFinished has already fired when finish returns.
    EXPECT_EQ(finished, 1);
    ASSERT_EQ(model->rowCount(a), 1);
    const QModelIndex a1 = model->index(0, 0, a);
    EXPECT_EQ(a1.data().toString(), QStringLiteral("A1"));
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return columnShowing(&browser, a) != nullptr; }));
    // A listed folder with nothing below it is a leaf once its (empty) level came back.
    EXPECT_TRUE(model->canFetchMore(a1));
    // A's level has been listed, so there is nothing more to fetch. A1 has not been opened, so it
    // still can fetch.
    EXPECT_FALSE(model->canFetchMore(a));

    // A1 is A's only folder, so ticking it ticks A, which leaves no folder out.
    ASSERT_TRUE(clickTickBox(&browser, a1));
    EXPECT_EQ(tick(a), Qt::Checked);
    EXPECT_TRUE(controller.allUnsyncedPaths().isEmpty());

    // An account without folders: the root's level came with the tree, nothing more is asked.
    asked.clear();
    // The same model object is reused with the new tree, so the pointer taken earlier stays valid.
    controller.setTree(makeTree({}));
    EXPECT_FALSE(model->hasChildren(model->rootIndex()));
    EXPECT_FALSE(model->canFetchMore(model->rootIndex()));
    // Gives queued events time to run, so a request started late would still show up in asked.
    VLTestSupport::processEventsFor(100);
    EXPECT_TRUE(asked.empty());
}

// ---- the preferences window against fakes -------------------------------------------------------

namespace {

// Delayed calls on a clock the test moves.
struct FakeClock {
    // One scheduled call: its absolute due time on the fake clock, the work, and the handle
    // returned to the caller.
    struct Call {
        qint64 due;
        std::function<void()> block;
        VLCancellable handle;
    };
    qint64 now = 0;
    std::vector<Call> calls;
    // Produces the schedule hook for the services. Nothing runs when it is called; the work waits
    // for advanceTo, due at now plus the delay.
    std::function<VLCancellable(int, std::function<void()>)> schedule() {
        return [this](int delayMs, std::function<void()> block) {
            VLCancellable handle;
            calls.push_back({now + delayMs, std::move(block), handle});
            return handle;
        };
    }
    // Runs every due call that is still live, in the order they were scheduled. The loop re-reads
    // the size, so a call added by a running block is visited in the same pass if it is already
    // due.
    void advanceTo(qint64 t) {
        now = t;
        for (size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].due <= now && !calls[i].handle.isCancelled()) {
                // Cancelled before it runs, so later advances skip it.
                calls[i].handle.cancel(); // runs once
                calls[i].block();
            }
        }
    }
};

// Answers each hook with a fake and counts or records what the window asked for, so tests can
// check every effect without an engine or a network.
struct FakeServices {
    FakeClock clock;
    VLPreferenceServices::EngineState engine;
    std::unique_ptr<VLUserDefaults> defaults;
    std::shared_ptr<VLUserInfo> user = std::make_shared<VLUserInfo>();
    int logouts = 0;
    std::vector<QWidget*> moves;
    int restarts = 0;
    int treeDeletions = 0;
    std::vector<bool> autoLaunch;
    // The temporary folder holds the defaults file and the user's folder, and it is removed with
    // the object.
    QTemporaryDir dir;

    FakeServices() {
        defaults = std::make_unique<VLUserDefaults>(dir.path() + QStringLiteral("/defaults.json"));
        user->uid = 42;
        user->userName = QStringLiteral("李雷");
        // 10 << 30 bytes is 10 GiB of quota with 3 GiB used.
        user->setMaxStorage(10ull << 30);
        user->setUsedStorage(3ull << 30);
        // The folder must exist. The location pop-up shows the name of the folder that holds it,
        // here "我的文档".
        QDir().mkpath(dir.path() + QStringLiteral("/我的文档/Vorlen"));
        user->setVorlenPath(dir.path() + QStringLiteral("/我的文档/Vorlen"));
        // Root enumeration counts as finished from the start, so the choose-folder button starts
        // enabled.
        engine.completeEnumerateRoot = true;
    }
    VLPreferenceServices services() {
        VLPreferenceServices s;
        s.defaults = defaults.get();
        // Returns the shared user object, so changes a test makes to fake.user reach the window.
        s.currentUser = [this] { return user; };
        s.logout = [this] { ++logouts; };
        s.moveVorlenDirectory = [this](QWidget* window) { moves.push_back(window); };
        s.setAutoLaunchWhenLogin = [this](bool on) { autoLaunch.push_back(on); };
        s.fetchEngineState = [this](std::function<void(VLPreferenceServices::EngineState)> done) {
            // Answers at once with the current snapshot, so a test can change engine fields and
            // then call storeDidChange.
            done(engine);
        };
        s.deleteAllTrees = [this](std::function<void()> done) {
            ++treeDeletions;
            done();
        };
        s.restartApp = [this] { ++restarts; };
        // Always reports no update and no error.
        s.checkForUpdates = [](VLPreferenceServices::UpdateCheckDone done) { done(std::nullopt, QString()); };
        s.schedule = clock.schedule();
        s.engineSampleIntervalMs = 3600 * 1000; // changes are announced by hand here
        return s;
    }
};

// Matches the exact button text; null when no button has that title.
QAbstractButton* buttonTitled(QMessageBox* box, const QString& title) {
    for (QAbstractButton* button : box->buttons()) {
        if (button->text() == title) {
            return button;
        }
    }
    return nullptr;
}

} // namespace

TEST(PreferenceWindow, ChooseFoldersComesBackOnlyAfterThreeQuietSeconds) {
    FakeServices fake;
    VLPreferenceWindowController window(fake.services());
    window.showWindow();
    window.showPane(VLPreferenceWindowController::Advanced);
    QPushButton* choose = window.chooseFolderButton();
    EXPECT_TRUE(choose->isEnabled());

    // The engine walks the folder: no choice, and the tool tip says to come back later.
    fake.engine.completeEnumerateRoot = false;
    window.storeDidChange();
    EXPECT_FALSE(choose->isEnabled());
    EXPECT_EQ(choose->toolTip(), QStringLiteral("请稍后再选择同步文件夹"));
    EXPECT_EQ(choose->text(), QStringLiteral("选择同步文件夹"));

    // Two changes one second apart once the walk is done: back three seconds after the second.
    fake.engine.completeEnumerateRoot = true;
    // Worked timing: the change at 10000 would bring the button back at 13000, and the change at
    // 11000 moves that to 14000. At 13500 it is still off, so the earlier return did not run.
    fake.clock.advanceTo(10000);
    window.storeDidChange();
    fake.clock.advanceTo(11000);
    window.storeDidChange();
    fake.clock.advanceTo(13500);
    EXPECT_FALSE(choose->isEnabled());
    fake.clock.advanceTo(14000);
    EXPECT_TRUE(choose->isEnabled());
    EXPECT_TRUE(choose->toolTip().isEmpty());

    // A change-feed fetch starting inside the quiet time cancels the pending return.
    window.storeDidChange();
    fake.engine.isUpdating = true;
    fake.clock.advanceTo(15000);
    window.storeDidChange();
    fake.clock.advanceTo(20000);
    EXPECT_FALSE(choose->isEnabled());
}

TEST(PreferenceWindow, PanesCheckBoxesVersionAndClearCache) {
    FakeServices fake;
    VLPreferenceWindowController window(fake.services());
    window.showWindow();

    // General: the account, its storage, and the folder holding the Vorlen folder.
    EXPECT_EQ(window.paneAction(VLPreferenceWindowController::General)->text(), QStringLiteral("通用"));
    EXPECT_EQ(window.paneAction(VLPreferenceWindowController::Advanced)->text(), QStringLiteral("高级"));
    EXPECT_EQ(window.paneAction(VLPreferenceWindowController::About)->text(), QStringLiteral("关于"));
    EXPECT_EQ(window.accountLabel()->text(), QStringLiteral("李雷"));
    EXPECT_EQ(window.usageLabel()->text(), fake.user->diskUsage());
    // The usage label follows a notification, not a direct call, so it is polled.
    fake.user->setUsedStorage(5ull << 30); // posts the usage notification
    EXPECT_TRUE(
        VLTestSupport::waitFor([&] { return window.usageLabel()->text() == fake.user->diskUsage(); }));
    QComboBox* location = window.folderLocationPopUp();
    ASSERT_EQ(location->count(), 2);
    EXPECT_EQ(location->itemText(0), QStringLiteral("我的文档"));
    EXPECT_EQ(location->itemText(1), QStringLiteral("其他..."));
    // "其他..." asks to move the folder, with this window for the dialogs, and shows the folder again.
    location->setCurrentIndex(1);
    emit location->activated(1);
    EXPECT_EQ(fake.moves, std::vector<QWidget*>{&window});
    // After asking for the move, the pop-up shows the folder's location again.
    EXPECT_EQ(location->currentIndex(), 0);

    // Check boxes start from the preferences and write them back.
    EXPECT_TRUE(window.launchAtLoginCheckBox()->isChecked());
    clickCheckBox(window.launchAtLoginCheckBox());
    EXPECT_FALSE(fake.defaults->launchWhenLogin());
    // The login-item hook is called once, with the new value.
    EXPECT_EQ(fake.autoLaunch, std::vector<bool>{false});
    clickCheckBox(window.notificationCheckBox());
    EXPECT_FALSE(fake.defaults->showsUserNotification());
    window.showPane(VLPreferenceWindowController::Advanced);
    EXPECT_EQ(window.clearCacheButton()->toolTip(), QStringLiteral("如果出现同步异常，可以尝试清除缓存数据"));
    clickCheckBox(window.developVersionCheckBox());
    EXPECT_TRUE(fake.defaults->updateToBeta());

    // About: a click on the version shows the build, a second one the version again.
    window.showPane(VLPreferenceWindowController::About);
    const QString version = QStringLiteral("版本 %1").arg(QString::fromLatin1(VLBuildInfo::shortVersion()));
    EXPECT_EQ(window.versionButton()->text(), version);
    // Each click on the version button toggles between version and build, so two clicks restore
    // the first text.
    QTest::mouseClick(window.versionButton(), Qt::LeftButton);
    EXPECT_EQ(window.versionButton()->text(),
              QStringLiteral("Build %1").arg(QString::fromLatin1(VLBuildInfo::buildNumber())));
    QTest::mouseClick(window.versionButton(), Qt::LeftButton);
    EXPECT_EQ(window.versionButton()->text(), version);
    EXPECT_FALSE(window.licenceView()->toPlainText().isEmpty());
    // The fake check returns no update and no reason, which gives the up-to-date alert.
    QTest::mouseClick(window.checkForUpdatesButton(), Qt::LeftButton);
    ASSERT_TRUE(window.updateCheckAlert());
    EXPECT_EQ(window.updateCheckAlert()->text(), QStringLiteral("当前已是最新版本"));
    // Closed so the next alert the window opens is the one checked.
    window.updateCheckAlert()->close();

    // Clear cache: "取消" changes nothing, "立即清除" deletes the trees and restarts.
    window.showPane(VLPreferenceWindowController::Advanced);
    QTest::mouseClick(window.clearCacheButton(), Qt::LeftButton);
    ASSERT_TRUE(window.clearCacheAlert());
    EXPECT_EQ(window.clearCacheAlert()->text(),
              QStringLiteral(
                  "清除所有缓存数据后，沃棱将自动重新启动并重新索引所有文件。是否确定清除所有缓存数据？"));
    QTest::mouseClick(buttonTitled(window.clearCacheAlert(), QStringLiteral("取消")), Qt::LeftButton);
    // The alert goes away only after events run, so the test polls for the window's pointer to
    // clear.
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return !window.clearCacheAlert(); }));
    EXPECT_EQ(fake.treeDeletions, 0);
    EXPECT_EQ(fake.restarts, 0);
    QTest::mouseClick(window.clearCacheButton(), Qt::LeftButton);
    ASSERT_TRUE(window.clearCacheAlert());
    QTest::mouseClick(buttonTitled(window.clearCacheAlert(), QStringLiteral("立即清除")), Qt::LeftButton);
    // The fake deletes and completes at once, so both counters have moved when the click returns.
    EXPECT_EQ(fake.treeDeletions, 1);
    EXPECT_EQ(fake.restarts, 1);

    window.showPane(VLPreferenceWindowController::General);
    QTest::mouseClick(window.logoutButton(), Qt::LeftButton);
    EXPECT_EQ(fake.logouts, 1);
}

// Every way an update check fails reads as a Chinese reason under "检查更新失败".
TEST(PreferenceWindow, UpdateCheckFailuresGiveAChineseReason) {
    // updateCheckFailures builds its cases against this server; each case's name labels the trace.
    ReferenceServer server;
    ASSERT_TRUE(server.isRunning()) << qPrintable(server.error());
    for (const UpdateCheckFailure& failure : updateCheckFailures(server)) {
        SCOPED_TRACE(failure.name.toStdString());
        // A fresh fake and window for each case, so an alert from one case cannot be read in the
        // next.
        FakeServices fake;
        VLPreferenceServices services = fake.services();
        // The hook passes the reason through unchanged, and the alert must show it as its
        // informative text.
        services.checkForUpdates = [&](VLPreferenceServices::UpdateCheckDone done) {
            done(std::nullopt, failure.reason);
        };
        VLPreferenceWindowController window(services);
        window.showWindow();
        window.showPane(VLPreferenceWindowController::About);
        QTest::mouseClick(window.checkForUpdatesButton(), Qt::LeftButton);
        ASSERT_TRUE(window.updateCheckAlert());
        EXPECT_EQ(window.updateCheckAlert()->text(), QStringLiteral("检查更新失败"));
        const QString reason = window.updateCheckAlert()->informativeText();
        EXPECT_EQ(reason, failure.reason);
        // Any Latin words in the reason must sit inside brackets.
        EXPECT_EQ(VLTestSupport::latinWordsOutsideBrackets(reason), QStringList()) << reason.toStdString();
        window.updateCheckAlert()->close();
    }
}

TEST(PreferenceWindow, SelectiveSyncWindowOffersAChoiceOnlyWithAFolderList) {
    FakeServices fake;
    VLPreferenceServices services = fake.services();
    bool reachable = false;
    int fetches = 0;
    bool listOk = true;
    std::vector<std::pair<QStringList, bool>> applied;
    // Starts unreachable, so the first opening must not fetch at all.
    services.selectiveSync.isReachable = [&] { return reachable; };
    services.selectiveSync.fetchTree = [&](std::function<void(bool, std::shared_ptr<VLFileTree>)> done) {
        ++fetches;
        // On failure the hook passes a null tree along with false.
        done(listOk, listOk ? makeTree({{"A", 1, 0, true}, {"B", 2, 0, false}}) : nullptr);
    };
    // Records each hand-over as the list of left-out paths and the needSync flag.
    services.selectiveSync.setNonSyncPaths = [&](const QStringList& paths, bool needSync,
                                                 std::function<void()> done) {
        applied.emplace_back(paths, needSync);
        done();
    };
    VLPreferenceWindowController window(services);
    window.showWindow();
    window.showPane(VLPreferenceWindowController::Advanced);
    // Each click opens a new sheet; the window's pointer to it is returned.
    auto open = [&]() -> VLSelectiveSyncWindowController* {
        QTest::mouseClick(window.chooseFolderButton(), Qt::LeftButton);
        return window.selectiveSyncWindow();
    };
    // Closing is asynchronous, so this polls until the window drops its pointer to the sheet.
    auto closed = [&] { return VLTestSupport::waitFor([&] { return !window.selectiveSyncWindow(); }); };

    // Without network nothing is listed and nothing can be confirmed.
    VLSelectiveSyncWindowController* sheet = open();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->titleLabel()->text(), QStringLiteral("获取同步文件夹失败"));
    EXPECT_FALSE(sheet->confirmButton()->isEnabled());
    // Unreachable means fetchTree is never called.
    EXPECT_EQ(fetches, 0);
    QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(closed());

    // A list that cannot be read: the same.
    reachable = true;
    listOk = false;
    sheet = open();
    EXPECT_EQ(sheet->titleLabel()->text(), QStringLiteral("获取同步文件夹失败"));
    EXPECT_FALSE(sheet->confirmButton()->isEnabled());
    QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(closed());

    // Listed: cancelling after a change applies nothing; confirming hands over the folders left out.
    listOk = true;
    sheet = open();
    EXPECT_EQ(sheet->titleLabel()->text(), QStringLiteral("选择需要同步的文件夹"));
    ASSERT_TRUE(sheet->confirmButton()->isEnabled());
    VLFolderBrowserModel* model = sheet->syncController()->model();
    ASSERT_TRUE(
        VLTestSupport::waitFor([&] { return sheet->browserView()->currentIndex() == model->rootIndex(); }));
    ASSERT_TRUE(
        clickTickBox(sheet->browserView(), childNamed(model, model->rootIndex(), QStringLiteral("A"))));
    QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(closed());
    // A was unticked before cancelling, yet nothing was handed over.
    EXPECT_TRUE(applied.empty());

    sheet = open();
    model = sheet->syncController()->model();
    ASSERT_TRUE(
        VLTestSupport::waitFor([&] { return sheet->browserView()->currentIndex() == model->rootIndex(); }));
    ASSERT_TRUE(
        clickTickBox(sheet->browserView(), childNamed(model, model->rootIndex(), QStringLiteral("B"))));
    QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
    ASSERT_TRUE(closed());
    ASSERT_EQ(applied.size(), 1u);
    // B starts unticked and A ticked. Ticking B leaves no folder out, so the list is empty and
    // needSync is true.
    EXPECT_TRUE(applied[0].first.isEmpty());
    EXPECT_TRUE(applied[0].second);
}

// ---- against the reference service with a real engine -------------------------------------------

class PreferenceWithEngine : public ::testing::Test {
protected:
    // One server for the whole suite; the counter gives each test a new account (prefs1, prefs2,
    // …).
    static inline std::unique_ptr<ReferenceServer> server;
    static inline int userCounter = 0;

    static void SetUpTestSuite() { server = ReferenceServer::startWithFastPasswords(); }
    // The shared client and session manager are reset before the server stops.
    static void TearDownTestSuite() {
        VLClient::resetSharedClient();
        VLBinaryRequestSessionManager::sharedManager().reset();
        server.reset();
    }

    QString userName;
    QTemporaryDir dir;
    QString vorlen;
    std::shared_ptr<VLRecordingApplicationHost> clientHost = std::make_shared<VLRecordingApplicationHost>();
    std::unique_ptr<VLSyncSession> session;

    void SetUp() override {
        ASSERT_TRUE(server && server->isRunning()) << (server ? server->error().toStdString() : "");
        // Each test points the client at the suite's server and starts from a fresh shared client,
        // session manager and in-memory keychain.
        VLDeployment::setCurrent(server->deployment());
        VLClient::resetSharedClient();
        VLBinaryRequestSessionManager::sharedManager().reset();
        VLKeychainStore::setBackend(VLMakeMemoryKeychainBackend());
        VLClient& client = VLClient::sharedClient();
        // Retry policy 0, 0 for keychain access.
        client.setKeychainRetryPolicy(0, 0);
        client.setApplicationHost(clientHost);
        userName = QStringLiteral("prefs%1").arg(++userCounter);
        // The password is derived from the user name, so each account's password differs.
        const QString password = QStringLiteral("pw-%1-Secret!").arg(userName);
        ASSERT_TRUE(server->addUser(userName, password));
        bool done = false;
        VLError error;
        client.loginWithUserName(userName, password, std::nullopt,
                                 [&](std::shared_ptr<VLLoginResult>, const VLError& e) {
                                     error = e;
                                     done = true;
                                 });
        // Login completes through the callback, which gets up to 20 s.
        ASSERT_TRUE(VLTestSupport::waitFor([&] { return done; }, 20000));
        ASSERT_FALSE(error.isError()) << error.localizedDescription().toStdString();
        vorlen = dir.path() + QStringLiteral("/Vorlen");
        // Local tree: A/a.txt, A/sub/c.txt and B/b.txt, so A has a nested folder to exclude with
        // it.
        ASSERT_TRUE(QDir().mkpath(vorlen + QStringLiteral("/A/sub")));
        ASSERT_TRUE(QDir().mkpath(vorlen + QStringLiteral("/B")));
        ASSERT_TRUE(VLTestSupport::writeFile(vorlen + QStringLiteral("/A/a.txt"), "alpha"));
        ASSERT_TRUE(VLTestSupport::writeFile(vorlen + QStringLiteral("/A/sub/c.txt"), "gamma"));
        ASSERT_TRUE(VLTestSupport::writeFile(vorlen + QStringLiteral("/B/b.txt"), "beta"));
        auto user = client.currentUser();
        user->setVorlenPath(vorlen);
        VLCurrentUser::set(user->uid, vorlen);
        session =
            std::make_unique<VLSyncSession>(user->uid, vorlen, std::make_shared<VLSyncApplicationHost>());
        session->start();
        // Each test starts only once all three files are on the server and the session is quiet.
        ASSERT_TRUE(waitUntilSynced(
            {QStringLiteral("/A/a.txt"), QStringLiteral("/A/sub/c.txt"), QStringLiteral("/B/b.txt")}));
    }

    void TearDown() override {
        // The session goes first, before the shared action and persistent managers are reset.
        session.reset();
        VLSyncActionManager::resetSharedManager();
        VLPersistentManager::resetSharedManager();
        VLCurrentUser::clear();
        VLKeychainStore::setBackend(nullptr);
    }

    // Reads the admin "tree" listing line by line with tab-separated fields. Lines with at least
    // five fields whose third field is not "D" contribute their second field as a path.
    QStringList serverFiles() const {
        QStringList out;
        for (const QString& line :
             server->admin({QStringLiteral("tree"), userName}).split(QLatin1Char('\n'))) {
            const QStringList f = line.split(QLatin1Char('\t'));
            if (f.size() >= 5 && f[2] != QLatin1String("D")) {
                out << f[1];
            }
        }
        return out;
    }

    // Both conditions are needed: the files present on the server and the session quiet, polled
    // for up to 120 s.
    bool waitUntilSynced(const QStringList& files) {
        return VLTestSupport::waitFor(
            [&] {
                const QStringList onServer = serverFiles();
                for (const QString& f : files) {
                    if (!onServer.contains(f)) {
                        return false;
                    }
                }
                return session->isQuiet();
            },
            120000);
    }

    VLPreferenceServices services() {
        VLPreferenceServices s;
        // The restart is counted on the client host. The engine is sampled every 200 ms, so the
        // button follows the engine without calls to storeDidChange.
        s.restartApp = [this] { ++clientHost->restartCount; };
        s.engineSampleIntervalMs = 200;
        return s;
    }

    // Opens the selective-sync window, ticks or unticks a top-level folder, confirms.
    void chooseFolder(VLPreferenceWindowController& window, const QString& name, Qt::CheckState wanted) {
        QPushButton* choose = window.chooseFolderButton();
        // The button stays off until the engine allows a choice, which may take a while on a real
        // engine.
        ASSERT_TRUE(VLTestSupport::waitFor([&] { return choose->isEnabled(); }, 60000));
        QTest::mouseClick(choose, Qt::LeftButton);
        // QPointer turns null when the sheet is deleted; the final wait relies on that.
        QPointer<VLSelectiveSyncWindowController> sheet = window.selectiveSyncWindow();
        ASSERT_TRUE(sheet);
        ASSERT_TRUE(VLTestSupport::waitFor([&] { return sheet->confirmButton()->isEnabled(); }, 20000));
        EXPECT_EQ(sheet->titleLabel()->text(), QStringLiteral("选择需要同步的文件夹"));
        VLFolderBrowserModel* model = sheet->syncController()->model();
        ASSERT_TRUE(VLTestSupport::waitFor(
            [&] { return sheet->browserView()->currentIndex() == model->rootIndex(); }));
        const QModelIndex folder = childNamed(model, model->rootIndex(), name);
        ASSERT_TRUE(folder.isValid());
        // The folder must not already be in the wanted state, or the click would flip it away from
        // it.
        EXPECT_NE(tick(folder), wanted);
        ASSERT_TRUE(clickTickBox(sheet->browserView(), folder));
        EXPECT_EQ(tick(folder), wanted);
        QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
        ASSERT_TRUE(VLTestSupport::waitFor([&] { return !sheet; }, 60000));
    }
};

TEST_F(PreferenceWithEngine, ExcludingAFolderRemovesItLocallyAndTakingItBackBringsItBack) {
    VLPreferenceWindowController window(services());
    window.showWindow();
    EXPECT_EQ(window.accountLabel()->text(), userName);
    ASSERT_EQ(window.folderLocationPopUp()->count(), 2);
    // The first entry is the name of the folder that holds the sync folder, here the temporary
    // folder.
    EXPECT_EQ(window.folderLocationPopUp()->itemText(0), QFileInfo(dir.path()).fileName());
    EXPECT_EQ(window.folderLocationPopUp()->itemText(1), QStringLiteral("其他..."));

    // Preferences reach the shared defaults, the login item and the update feed.
    VLUserDefaults& defaults = VLUserDefaults::sharedInstance();
    ASSERT_TRUE(window.launchAtLoginCheckBox()->isChecked());
    clickCheckBox(window.launchAtLoginCheckBox());
    EXPECT_FALSE(defaults.launchWhenLogin());
    // Turning launch-at-login off removes the autostart entry file, and turning it back on creates
    // it again.
    EXPECT_FALSE(QFile::exists(VLLaunchAgent::autostartEntryPath()));
    clickCheckBox(window.launchAtLoginCheckBox());
    EXPECT_TRUE(defaults.launchWhenLogin());
    EXPECT_TRUE(QFile::exists(VLLaunchAgent::autostartEntryPath()));
    clickCheckBox(window.notificationCheckBox());
    EXPECT_FALSE(defaults.showsUserNotification());
    window.showPane(VLPreferenceWindowController::Advanced);
    clickCheckBox(window.developVersionCheckBox());
    EXPECT_TRUE(defaults.updateToBeta());
    // The update feed changes with the beta setting, between updates-devel.xml and updates.xml.
    EXPECT_TRUE(SUUpdater::sharedUpdater().feedURL().path().endsWith(QStringLiteral("/updates-devel.xml")));
    clickCheckBox(window.developVersionCheckBox());
    EXPECT_FALSE(defaults.updateToBeta());
    EXPECT_TRUE(SUUpdater::sharedUpdater().feedURL().path().endsWith(QStringLiteral("/updates.xml")));

    // Leaving A out removes it (and what is below it) here, not on the server.
    chooseFolder(window, QStringLiteral("A"), Qt::Unchecked);
    EXPECT_FALSE(QFileInfo::exists(vorlen + QStringLiteral("/A")));
    EXPECT_TRUE(QFileInfo::exists(vorlen + QStringLiteral("/B/b.txt")));
    EXPECT_TRUE(session->engine().excludePaths().contains(QStringLiteral("/A")));
    // The exclusion also covers paths below A, such as /A/sub.
    EXPECT_TRUE(session->engine().binarySearchIsInExcludePath(QStringLiteral("/A/sub")));
    // The excluded files stay on the server, and A is still absent locally after the sync settles.
    ASSERT_TRUE(waitUntilSynced({QStringLiteral("/A/a.txt"), QStringLiteral("/A/sub/c.txt")}));
    EXPECT_FALSE(QFileInfo::exists(vorlen + QStringLiteral("/A")));

    // Taking it back downloads it again.
    chooseFolder(window, QStringLiteral("A"), Qt::Checked);
    EXPECT_TRUE(VLTestSupport::waitFor(
        [&] {
            return VLTestSupport::readFile(vorlen + QStringLiteral("/A/a.txt")) == "alpha" &&
                   VLTestSupport::readFile(vorlen + QStringLiteral("/A/sub/c.txt")) == "gamma";
        },
        60000));
    // After A is taken back, it no longer matches the exclude list.
    EXPECT_FALSE(session->engine().binarySearchIsInExcludePath(QStringLiteral("/A")));
}

TEST_F(PreferenceWithEngine, ClearCacheEmptiesTheStoreAndLogoutForgetsTheCredential) {
    VLPreferenceWindowController window(services());
    window.showWindow();
    VLPersistentManager* store = VLPersistentManager::sharedManager();
    size_t trees = 0;
    store->performBlockAndWait([&] { trees = store->fetchAllTrees().size(); });
    // The store holds trees before clearing; otherwise the empty count below would prove nothing.
    ASSERT_GT(trees, 0u);

    window.showPane(VLPreferenceWindowController::Advanced);
    QTest::mouseClick(window.clearCacheButton(), Qt::LeftButton);
    ASSERT_TRUE(window.clearCacheAlert());
    QTest::mouseClick(buttonTitled(window.clearCacheAlert(), QStringLiteral("立即清除")), Qt::LeftButton);
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return clientHost->restartCount == 1; }));
    // The session is stopped before the store is read again.
    session->stop();
    store->performBlockAndWait([&] { trees = store->fetchAllTrees().size(); });
    EXPECT_EQ(trees, 0u);

    // A credential exists before logout, so its absence afterwards comes from the logout.
    ASSERT_TRUE(VLKeychainStore::vl_fetchCurrentCredentialWithError().has_value());
    window.showPane(VLPreferenceWindowController::General);
    QTest::mouseClick(window.logoutButton(), Qt::LeftButton);
    // Logout also ends in a restart, the second one this test counts.
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return clientHost->restartCount == 2; }));
    EXPECT_FALSE(VLKeychainStore::vl_fetchCurrentCredentialWithError().has_value());
}
