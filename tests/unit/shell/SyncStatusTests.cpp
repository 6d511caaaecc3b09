/*
 * Tests the sync status manager and the menu controller. The manager turns engine counts into a
 * status line, a pending-task total, delayed user notifications and burst-end callbacks. The
 * controller maps a numeric state and that status line onto a status item view. World supplies
 * every input the manager reads and records what it emits. Its timers run only when fireTimers is
 * called, which models the delay before user notifications. MenuTest builds the controller on top
 * of a manager, so calling synchronize on the manager also drives the menu and its RecordingView.
 */
#include "shell/VLMainMenuController.h"
#include "shell/VLSyncStatusManager.h"

#include "platform/VLNotificationCenter.h"

#include <gtest/gtest.h>

namespace {

using Counts = VLSyncStatusSources::Counts;

// The engine, the preference and the notifier, all in the test's hands.
struct World {
    // The engine's syncing flag. While it is false, synchronize reads nothing and changes nothing.
    bool syncing = true;
    bool notificationsOn = true;
    Counts counts;
    QStringList delivered;
    std::vector<int> events;
    struct Timer {
        int delayMs;
        std::function<void()> block;
        VLCancellable handle;
    };
    std::vector<Timer> timers;

    VLSyncStatusSources sources() {
        VLSyncStatusSources s;
        s.isSyncing = [this] { return syncing; };
        // Answers synchronously with the counts the test set last, so synchronize finishes within
        // the call.
        s.fetchCounts = [this](std::function<void(Counts)> done) { done(counts); };
        s.showsUserNotification = [this] { return notificationsOn; };
        s.deliverNotification = [this](const QString& text) { delivered << text; };
        s.trackEvent = [this](int e) { events.push_back(e); };
        s.schedule = [this](int delayMs, std::function<void()> block) {
            VLCancellable handle;
            timers.push_back({delayMs, std::move(block), handle});
            return handle;
        };
        return s;
    }
    // Takes the whole queue first, so timers scheduled by a firing block wait for the next call.
    // Cancelled timers are dropped without running.
    void fireTimers() {
        auto due = std::move(timers);
        timers.clear();
        for (auto& t : due) {
            if (!t.handle.isCancelled()) {
                t.block();
            }
        }
    }
};

// Keeps only the latest line, tooltip, icon and disabled flag. Image changes and window actions
// are appended to calls in order.
struct RecordingView : VLStatusItemView {
    void setImage(const QString& name) override { calls << "image:" + name; }
    void setStatusLine(const QString& text) override { statusLine = text; }
    void setToolTip(const QString& text) override { toolTip = text; }
    void setAppearsDisabled(bool d) override { disabled = d; }
    void showSyncingAnimation() override { icon = "turning"; }
    void showComplete() override { icon = "complete"; }
    void showError() override { icon = "error"; }
    void reloadRecentFiles() override { ++recentReloads; }
    void bringVisibleWindowsToFront() override { calls << "front"; }
    void toggleMainWindow() override { calls << "toggle"; }
    QStringList calls;
    QString statusLine, toolTip, icon;
    bool disabled = false;
    int recentReloads = 0;
};

// Counts are, in order: pending actions, the pass's total, the index queue, whether a fetch runs,
// and items that cannot sync. The syncing line shows done / total, where total is the larger of
// pending and the pass count and done is their difference: {4, 10} gives 6 / 10, and {5, 3} gives
// 0 / 5. The outstanding total is pending plus the index queue (4 + 3 = 7) and is 0 whenever
// nothing is pending. Pending work beats fetching and unsyncable items, and fetching beats
// unsyncable items.
TEST(SyncStatus, StatusLinesAndOutstandingCount) {
    struct Case {
        const char* name;
        Counts counts;
        QString line;
        quint64 total;
    };
    const std::vector<Case> cases = {
        {"pending actions", {4, 10, 3, false}, "正在同步 ( 6 / 10 )", 7},
        {"only indexing", {0, 10, 3, false}, "正在建立本地文件索引", 0},
        {"fetching", {0, 0, 0, true}, "正在获取云端更新", 0},
        {"pending wins over fetching", {1, 1, 0, true}, "正在同步 ( 0 / 1 )", 1},
        {"all synced", {0, 5, 0, false}, "所有文件已同步完成", 0},
        {"pass count behind the queue", {5, 3, 0, false}, "正在同步 ( 0 / 5 )", 5},
        {"items that cannot sync", {0, 5, 0, false, 2}, "2 个项目无法同步", 0},
        {"syncing wins over the items left", {1, 1, 0, false, 2}, "正在同步 ( 0 / 1 )", 1},
        {"fetching wins over the items left", {0, 0, 0, true, 1}, "正在获取云端更新", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        VLSyncStatusManager manager(world.sources(), false);
        // A fresh manager shows the fetching line before its first synchronize.
        EXPECT_EQ(manager.displayString(), QStringLiteral("正在获取云端更新"));
        world.counts = c.counts;
        manager.synchronize();
        EXPECT_EQ(manager.displayString(), c.line);
        EXPECT_EQ(manager.totalTasksCount(), c.total);
    }
}

// With the engine idle, synchronize neither assigns the line nor calls observers, even though the
// counts show pending work.
TEST(SyncStatus, NothingHappensWhileNotSyncing) {
    World world;
    world.syncing = false;
    world.counts = {4, 10, 0, false};
    VLSyncStatusManager manager(world.sources(), false);
    int changes = 0;
    manager.addDisplayStringObserver([&] { ++changes; });
    manager.synchronize();
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(manager.displayString(), QStringLiteral("正在获取云端更新"));
}

// Observers fire on every assignment, even when the same line is set twice.
TEST(SyncStatus, ObserversHearEveryAssignment) {
    World world;
    VLSyncStatusManager manager(world.sources(), false);
    int changes = 0;
    manager.addDisplayStringObserver([&] { ++changes; });
    manager.synchronize();
    manager.synchronize();
    EXPECT_EQ(changes, 2);
}

// The complete notice is posted on the default center as soon as the burst ends. The user
// notification waits for the timer, and because the burst has already ended by then, only the end
// text is delivered and the stack is left empty.
TEST(SyncStatus, AQuickBurstShowsOnlyTheEndAndPostsSyncComplete) {
    World world;
    VLSyncStatusManager manager(world.sources(), false);
    int completes = 0;
    VLObserver observer = VLNotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(kVLSyncComplete), nullptr, nullptr, [&](const VLNotification&) { ++completes; });
    world.counts = {3, 3, 0, false};
    manager.synchronize();
    world.counts = {0, 3, 0, false};
    manager.synchronize();
    EXPECT_EQ(completes, 1);
    EXPECT_TRUE(world.delivered.isEmpty()) << "nothing before 3 s";
    world.fireTimers();
    EXPECT_EQ(world.delivered, QStringList{QStringLiteral("所有文件已同步完成")});
    EXPECT_EQ(world.events, std::vector<int>{8013});
    EXPECT_TRUE(manager.notificationStringStack().isEmpty());

    // A burst that outlives the delay announces its start, then its end.
    world.counts = {2, 2, 0, false};
    // Firing while the burst still runs delivers the start text, and the end then gets its own
    // timer and text.
    manager.synchronize();
    world.fireTimers();
    world.counts = {0, 2, 0, false};
    manager.synchronize();
    world.fireTimers();
    EXPECT_EQ(world.delivered,
              (QStringList{QStringLiteral("所有文件已同步完成"), QStringLiteral("文件已开始同步"),
                           QStringLiteral("所有文件已同步完成")}));
}

// A burst that ends with unsyncable items delivers and displays their count instead of the
// all-synced text.
TEST(SyncStatus, ABurstEndingWithItemsLeftIsNotAnnouncedAsSynced) {
    World world;
    VLSyncStatusManager manager(world.sources(), false);
    world.counts = {3, 3, 0, false};
    manager.synchronize();
    world.counts = {0, 3, 0, false, 1};
    manager.synchronize();
    world.fireTimers();
    EXPECT_EQ(world.delivered, QStringList{QStringLiteral("1 个项目无法同步")});
    EXPECT_EQ(manager.displayString(), QStringLiteral("1 个项目无法同步"));
    EXPECT_EQ(manager.unsyncableCount(), 1);
}

// With user notifications off, nothing is posted on the center, no text is delivered, and the
// previous sync count stays 0.
TEST(SyncStatus, NotificationsOffPostNothing) {
    World world;
    world.notificationsOn = false;
    VLSyncStatusManager manager(world.sources(), false);
    int completes = 0;
    VLObserver observer = VLNotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(kVLSyncComplete), nullptr, nullptr, [&](const VLNotification&) { ++completes; });
    world.counts = {3, 3, 0, false};
    manager.synchronize();
    world.counts = {0, 3, 0, false};
    manager.synchronize();
    world.fireTimers();
    EXPECT_EQ(completes, 0);
    EXPECT_TRUE(world.delivered.isEmpty());
    EXPECT_EQ(manager.previousSyncCount(), 0u);
}

// The engine hears the end of every burst (it cleans its cache then), with notifications on or off,
// also of one that began and ended between two counts.
TEST(SyncStatus, EveryBurstEndReachesTheEngine) {
    for (const bool notificationsOn : {true, false}) {
        SCOPED_TRACE(notificationsOn);
        World world;
        world.notificationsOn = notificationsOn;
        VLSyncStatusSources sources = world.sources();
        int finished = 0;
        sources.burstFinished = [&] { ++finished; };
        VLSyncStatusManager manager(sources, false);
        // Counts as the engine gives them: the pass's count falls to 0 after a count of an empty queue.
        const std::vector<std::pair<Counts, int>> steps = {
            {{0, 0, 0, false}, 0}, // idle
            {{3, 3, 0, false}, 0}, {{1, 3, 2, false}, 0}, {{0, 3, 0, false}, 1},
            {{0, 0, 0, false}, 1}, {{0, 2, 0, false}, 2}, // a burst between two counts
            {{0, 0, 0, false}, 2}, {{0, 0, 0, true}, 2},
        };
        // Tracing the steps: {3,3} then {1,3,2} then {0,3,0} ends one burst. Falling back to {0,0}
        // adds none. {0,2,0} shows a pass count with nothing pending, so a burst that ran between
        // two counts is counted, giving 2. The fetching step adds none.
        for (const auto& [counts, expected] : steps) {
            world.counts = counts;
            manager.synchronize();
            EXPECT_EQ(finished, expected);
        }
    }
}

// The controller's inputs read the test's flags and World, and the index-queue check reads the
// third count.
class MenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        status = std::make_unique<VLSyncStatusManager>(world.sources(), false);
        VLMainMenuController::Inputs inputs;
        inputs.isReachable = [this] { return reachable; };
        inputs.hasCurrentUser = [this] { return user; };
        inputs.isSyncing = [this] { return world.syncing; };
        inputs.indexQueueIsEmpty = [this] { return world.counts.indexQueue == 0; };
        controller = std::make_unique<VLMainMenuController>(view, inputs, status.get());
    }
    World world;
    bool reachable = true;
    bool user = true;
    std::shared_ptr<RecordingView> view = std::make_shared<RecordingView>();
    std::unique_ptr<VLSyncStatusManager> status;
    std::unique_ptr<VLMainMenuController> controller;
};

// With no current user, state -1 shows the off image, the not-signed-in line and the error icon,
// and it is disabled. State 2 shows the busy image and turning icon, and its signing-in text is
// also the tooltip. State 0 shows the plain image and the complete icon. State 1 shows busy and
// turning.
TEST_F(MenuTest, StateTable) {
    struct Case {
        int state;
        QString image, line, tip, icon;
        bool disabled;
    };
    user = false;
    const std::vector<Case> cases = {
        {-1, "status_item_off", "未登录", "", "error", true},
        {2, "status_item_busy", "登录中...", "登录中...", "turning", false},
        {0, "status_item", "登录中...", "", "complete", false},
        {1, "status_item_busy", "登录中...", "", "turning", false},
    };
    for (const Case& c : cases) {
        controller->setMenuItemState(c.state);
        EXPECT_EQ(view->calls.last(), "image:" + c.image);
        EXPECT_EQ(view->statusLine, c.line) << c.state;
        EXPECT_EQ(view->toolTip, c.tip);
        EXPECT_EQ(view->icon, c.icon);
        EXPECT_EQ(view->disabled, c.disabled);
    }
    // With a user present, state -1 shows the network-loss line instead.
    user = true;
    controller->setMenuItemState(-1);
    EXPECT_EQ(view->statusLine, QStringLiteral("网络连接中断"));
}

// The controller starts at 0, and setting the current state again makes no view calls and reloads
// nothing.
TEST_F(MenuTest, StartsAtZeroAndTheSameStateTwiceChangesNothing) {
    EXPECT_EQ(controller->menuItemState(), 0);
    controller->setMenuItemState(0);
    EXPECT_TRUE(view->calls.isEmpty());
    controller->setMenuItemState(-1);
    controller->setMenuItemState(0);
    const auto calls = view->calls;
    const int reloads = view->recentReloads;
    controller->setMenuItemState(0);
    EXPECT_EQ(view->calls, calls);
    EXPECT_EQ(view->recentReloads, reloads);
}

// The manager's line picks the state: indexing or fetching gives 1, and all synced gives 0.
TEST_F(MenuTest, StatusLineDrivesIdleAndSyncing) {
    world.counts = {0, 10, 3, false}; // indexing only
    status->synchronize();
    EXPECT_EQ(view->statusLine, QStringLiteral("正在建立本地文件索引"));
    EXPECT_EQ(controller->menuItemState(), 1);
    world.counts = {0, 0, 0, true};
    status->synchronize();
    EXPECT_EQ(controller->menuItemState(), 1);
    world.counts = {0, 0, 0, false};
    status->synchronize();
    EXPECT_EQ(controller->menuItemState(), 0);
    EXPECT_EQ(view->statusLine, QStringLiteral("所有文件已同步完成"));
}

// Idle with unsyncable items stays at state 0 but shows the error icon. Pending work switches to
// the turning icon, and once the unsyncable count is 0 the icon becomes complete.
TEST_F(MenuTest, IdleWithItemsThatCannotSyncShowsTheErrorIcon) {
    world.counts = {0, 0, 0, false, 2};
    status->synchronize();
    EXPECT_EQ(controller->menuItemState(), 0);
    EXPECT_EQ(view->statusLine, QStringLiteral("2 个项目无法同步"));
    EXPECT_EQ(view->icon, "error");
    world.counts = {1, 1, 0, false, 2};
    status->synchronize();
    EXPECT_EQ(view->icon, "turning");
    world.counts = {0, 1, 0, false, 2};
    status->synchronize();
    EXPECT_EQ(view->icon, "error");
    world.counts = {0, 1, 0, false, 0};
    status->synchronize();
    EXPECT_EQ(view->icon, "complete");
    EXPECT_EQ(view->statusLine, QStringLiteral("所有文件已同步完成"));
}

// Losing the network forces state -1, and synchronize cannot change it while unreachable.
// Regaining the network returns to 0, after which a syncing count raises it to 1.
TEST_F(MenuTest, NetworkLossAndReturn) {
    controller->setMenuItemState(0);
    reachable = false;
    controller->handleReachabilityChange();
    EXPECT_EQ(controller->menuItemState(), -1);
    EXPECT_EQ(view->statusLine, QStringLiteral("网络连接中断"));
    world.counts = {2, 2, 0, false};
    status->synchronize();
    EXPECT_EQ(controller->menuItemState(), -1) << "the offline state stays while unreachable";
    EXPECT_EQ(view->statusLine, QStringLiteral("网络连接中断"));
    reachable = true;
    controller->handleReachabilityChange();
    EXPECT_EQ(controller->menuItemState(), 0);
    status->synchronize();
    EXPECT_EQ(controller->menuItemState(), 1);
    controller->handleReachabilityChange();
    EXPECT_EQ(controller->menuItemState(), 1) << "states 0, 1, 2 are left alone";
}

// State 2 ignores reachability news either way and keeps the signing-in line.
TEST_F(MenuTest, ReachabilityNewsWhileSigningInKeepsSigningIn) {
    user = false;
    controller->setMenuItemState(2);
    for (const bool r : {true, false, true}) {
        reachable = r;
        controller->handleReachabilityChange();
        EXPECT_EQ(controller->menuItemState(), 2) << r;
        EXPECT_EQ(view->statusLine, QStringLiteral("登录中..."));
    }
}

// handleUserLogin moves to 0 and reloads recent files when a user exists, and to -1 when none
// does. A click always brings windows to the front and, while syncing, also toggles the main
// window.
TEST_F(MenuTest, LoginAndLogoutAndClicks) {
    controller->setMenuItemState(-1);
    const int reloads = view->recentReloads;
    controller->handleUserLogin();
    EXPECT_EQ(controller->menuItemState(), 0);
    EXPECT_GT(view->recentReloads, reloads);
    user = false;
    controller->handleUserLogin();
    EXPECT_EQ(controller->menuItemState(), -1);
    EXPECT_EQ(view->statusLine, QStringLiteral("未登录"));

    view->calls.clear();
    world.syncing = false;
    controller->statusItemClicked();
    EXPECT_EQ(view->calls, QStringList{"front"});
    world.syncing = true;
    controller->statusItemClicked();
    EXPECT_EQ(view->calls, (QStringList{"front", "front", "toggle"}));
}

} // namespace
