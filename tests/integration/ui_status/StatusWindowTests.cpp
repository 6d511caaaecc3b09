// The status item, the main menu window and the mass-deletion window, driven through their
// widgets offscreen.
#include "../../unit/account/FakeHttpServer.h"
#include "../account/ReferenceServer.h"
#include "VLTestSupport.h"
#include "account/VLClient.h"
#include "account/VLKeychainStore.h"
#include "actions/VLSyncActionManager.h"
#include "env/VLCurrentUser.h"
#include "env/VLUserDefaults.h"
#include "protocol/VLBinaryRequestOperation.h"
#include "shell/VLMainMenuController.h"
#include "shell/VLShellHost.h"
#include "store/VLPersistentManager.h"
#include "sync/VLSyncManager.h"
#include "ui/VLMassDeletion.h"
#include "ui/VLNumberFormat.h"
#include "ui/VLRecentFile.h"
#include "ui/VLStatusItem.h"
#include "ui/VLSyncingIconView.h"
#include "ui/VLTrayFallback.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>
#include <gtest/gtest.h>

namespace {

// Global gtest environment that keeps one VLTestSupport::ScopedHome alive for the whole run. It is
// made in SetUp before the first test and dropped in TearDown after the last, so every test in
// this binary, including the ones that touch VLUserDefaults, runs under that same scoped home.
class HomeEnvironment : public ::testing::Environment {
public:
    void SetUp() override { m_home = std::make_unique<VLTestSupport::ScopedHome>(); }
    void TearDown() override { m_home.reset(); }

private:
    // Owned here and reset explicitly in TearDown, so it is destroyed when the run ends, not when
    // the environment object is deleted.
    std::unique_ptr<VLTestSupport::ScopedHome> m_home;
};
::testing::Environment* const g_home = ::testing::AddGlobalTestEnvironment(new HomeEnvironment);

// Services that touch nothing outside the test: recorded opens, a fixed list of recent paths.
struct FakeDesktop {
    // Returned by vorlenPath. Tests join the recent paths to it to build the URLs they expect, and
    // clearing it makes the folder count as absent.
    QString root = QStringLiteral("/home/li/沃棱");
    // Handed back as is by fetchRecentPaths. The tests treat the first entry as the newest file.
    QStringList recent;
    // Counts fetchRecentPaths calls, so a test can tell whether a state change made the window
    // reload its list.
    int recentFetches = 0;
    // Left as nullopt unless a test sets it, so createPublicLink reports a failed link by default.
    std::optional<QUrl> link;
    // Every URL the window asked to open, in call order. Tests compare the whole list, so the
    // order of their triggers matters.
    QList<QUrl> opened;
    QStringList revealed;
    // Null unless a test fills it in. Tests that read the usage line must set it before building
    // the window.
    std::shared_ptr<VLUserInfo> user;

    // Each callback captures this, so the FakeDesktop must outlive every window or item built from
    // the result. The fields are read when a callback runs, not when it is built, so a test can
    // change recent or root after construction and the next reload sees the new value.
    VLMainMenuServices services() {
        VLMainMenuServices s;
        s.vorlenPath = [this] { return root; };
        s.currentUser = [this] { return user; };
        // The completion runs before the call returns. A reloadRecentFiles call therefore sees the
        // list within the same statement, with no event loop turn.
        s.fetchRecentPaths = [this](std::function<void(QStringList)> done) {
            ++recentFetches;
            done(recent);
        };
        s.createPublicLink = [this](const QString&, std::function<void(std::optional<QUrl>)> done) {
            done(link);
        };
        // A fixed address that is handed back at once. It is only compared with the URL recorded
        // in opened and is never contacted.
        s.fetchWebsiteURL = [](std::function<void(const QUrl&)> done) {
            done(QUrl("http://127.0.0.1:9/web"));
        };
        s.openUrl = [this](const QUrl& url) { opened << url; };
        s.revealInFileManager = [this](const QString& path) { revealed << path; };
        s.feedbackURL = [] { return QUrl("http://127.0.0.1:9/feedback"); };
        s.shortVersion = [] { return QStringLiteral("2.1.0"); };
        // Analytics and quitting are no-ops here, so triggering the quit entry cannot end the test
        // process.
        s.trackEvent = [](int) {};
        s.quit = [] {};
        return s;
    }
};

// sendEvent delivers the enter event synchronously at local point (2,2). The cell shows its hover
// buttons before the next statement runs, without moving any real pointer.
void hover(QWidget* widget) {
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), widget->mapToGlobal(QPointF(2, 2)));
    QApplication::sendEvent(widget, &enter);
}

// Row 0 is the header, so qobject_cast gives null for it. File rows start at 1, with row k holding
// the k-th entry of the recent list.
VLMainMenuRecentFileCellView* cellAt(VLMainMenuWindowController& window, int row) {
    return qobject_cast<VLMainMenuRecentFileCellView*>(window.rowView(row));
}

// Returns the first action whose text matches exactly, or null. Callers that dereference the
// result rely on the entry being there.
QAction* actionTitled(QMenu* menu, const QString& title) {
    for (QAction* action : menu->actions()) {
        if (action->text() == title) {
            return action;
        }
    }
    return nullptr;
}

} // namespace

// ---- byte counts --------------------------------------------------------------------------------

TEST(NumberFormat, ByteCountsUseBinaryUnitsWithTheirDecimals) {
    // Each row pairs a byte count with the text it should format to. 1600 is 1.5625 KB, shown as
    // "2 KB" with no decimals. 1024*1023 is still below 1 MB. 1024^3-1 stays in MB but rounds up
    // to "1024.0 MB". GB and TB use two decimals, and 2048 TB shows that nothing goes past TB.
    const struct {
        quint64 bytes;
        const char* shown;
    } cases[] = {
        {0, "0 bytes"},
        {500, "500 bytes"},
        {1023, "1023 bytes"},
        {1024, "1 KB"},
        {1600, "2 KB"}, // no decimals for KB
        {1024 * 1023, "1023 KB"},
        {1536 * 1024, "1.5 MB"},
        {1024ULL * 1024 * 1024 - 1, "1024.0 MB"},
        {2ULL * 1024 * 1024 * 1024, "2.00 GB"},
        {5ULL << 40, "5.00 TB"},
        {2048ULL << 40, "2048.00 TB"}, // TB is the last unit
    };
    // Streaming the byte count labels the failing row when one case breaks.
    for (const auto& c : cases) {
        EXPECT_EQ(VLNumberFormat::stringWithByteCount(c.bytes), QString::fromUtf8(c.shown)) << c.bytes;
    }
}

// ---- the status item and its controller ---------------------------------------------------------

TEST(StatusItem, StatesSwitchImagesStatusLineAndIcon) {
    FakeDesktop desktop;
    // The item owns the main menu window and, without a tray, the fallback window. The test
    // reaches both through it.
    auto item = std::make_shared<VLTrayStatusItem>(desktop.services(), true);
    bool reachable = true;
    bool user = true;
    // The controller queries these callbacks each time it applies a state. The lambdas capture
    // reachable and user by reference, so flipping those locals changes later calls to
    // setMenuItemState.
    VLMainMenuController::Inputs inputs;
    inputs.isReachable = [&] { return reachable; };
    inputs.hasCurrentUser = [&] { return user; };
    inputs.isSyncing = [] { return true; };
    inputs.indexQueueIsEmpty = [] { return true; };
    VLMainMenuController controller(item, inputs, nullptr);
    VLMainMenuWindowController& window = item->mainMenuWindow();
    // The later checks read the fallback window's label and icon, so the test stops here if no
    // fallback window exists.
    VLTrayFallbackWindow* fallback = item->fallbackWindow();
    ASSERT_NE(fallback, nullptr);

    // State -1 greys the item and replaces the line with the offline text. State 2 puts the
    // signing-in text in both the line and the tool tip. States 0 and 1 keep the preset line and
    // clear the tip. Only -1 and 0 stop the ring on a static image.
    const struct {
        int state;
        const char* image;
        const char* line; // null: the line is left as it was
        const char* tip;
        const char* staticImage; // empty: the ring turns
    } cases[] = {
        {-1, "status_item_off", "网络连接中断", "", "status_error"},
        {2, "status_item_busy", "登录中...", "登录中...", ""},
        {0, "status_item", nullptr, "", "status_finish"},
        {1, "status_item_busy", nullptr, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        // The line is reset before every case. Where the table expects it to be left alone, that
        // shows the controller did not write it, rather than showing text left over from the
        // previous case.
        item->setStatusLine(QStringLiteral("正在同步 ( 6 / 10 )"));
        controller.setMenuItemState(c.state);
        EXPECT_EQ(item->imageName(), QString::fromUtf8(c.image));
        EXPECT_EQ(item->appearsDisabled(), c.state == -1);
        EXPECT_EQ(item->toolTip(), QString::fromUtf8(c.tip));
        const QString line = c.line ? QString::fromUtf8(c.line) : QStringLiteral("正在同步 ( 6 / 10 )");
        EXPECT_EQ(window.statusLabel()->text(), line);
        EXPECT_EQ(fallback->statusLabel()->text(), line);
        // Both windows' icons must agree. An empty static image name means the ring is visible and
        // turning, and any static image means both are off.
        for (VLSyncingIconView* icon : {window.syncingIconView(), fallback->iconView()}) {
            EXPECT_EQ(icon->staticImageName(), QString::fromUtf8(c.staticImage));
            EXPECT_EQ(icon->animating(), QString::fromUtf8(c.staticImage).isEmpty());
            EXPECT_EQ(icon->ringVisible(), QString::fromUtf8(c.staticImage).isEmpty());
        }
    }
    // Signed out, the offline line says so.
    user = false;
    // The same offline state reads hasCurrentUser. With no user it shows the signed-out text
    // instead of the network message.
    controller.setMenuItemState(-1);
    EXPECT_EQ(window.statusLabel()->text(), QStringLiteral("未登录"));

    // Idle reloads the recent files once; the same state again changes nothing.
    user = true;
    // The loop ended on state 1, so this 0 is a real change and may fetch. The count taken
    // afterwards lets the repeated 0 prove that it fetched nothing.
    controller.setMenuItemState(0);
    const int fetches = desktop.recentFetches;
    controller.setMenuItemState(0);
    EXPECT_EQ(desktop.recentFetches, fetches);
}

// With isSyncing false the click shows no panel. Once it is true, clicks alternate between showing
// and hiding.
TEST(StatusItem, ClickTogglesTheMainMenuOnlyWhileSyncing) {
    FakeDesktop desktop;
    auto item = std::make_shared<VLTrayStatusItem>(desktop.services(), true);
    bool syncing = false;
    VLMainMenuController::Inputs inputs;
    inputs.isSyncing = [&] { return syncing; };
    VLMainMenuController controller(item, inputs, nullptr);
    // Routes the item's click to the controller, as the program's own wiring would, so
    // item->click() goes down the real path.
    item->onClicked = [&] { controller.statusItemClicked(); };
    VLMainMenuWindowController& window = item->mainMenuWindow();

    item->click();
    EXPECT_FALSE(window.isVisible()) << "nobody signed in: no panel";
    syncing = true;
    item->click();
    EXPECT_TRUE(window.isVisible());
    EXPECT_GE(desktop.recentFetches, 1) << "showing loads the recent files";
    item->click();
    EXPECT_FALSE(window.isVisible());
}

// On GNOME the hint names the extension that brings a tray, once; elsewhere it says only why the
// window is there, and leaves the once-only hint for a GNOME session.
TEST(StatusItem, TrayHintNamesTheGnomeExtensionOnceAndOnlyOnGnome) {
    // The desktop variable is saved and put back at the end. The loop uses only EXPECT checks, so
    // the restore line is always reached.
    const QByteArray savedDesktop = qgetenv("XDG_CURRENT_DESKTOP");
    const QString key = QString::fromLatin1(VLTrayFallbackWindow::kTrayHintShownKey);
    // Clearing the stored once-only flag makes the first case start as if the hint had never been
    // shown.
    VLUserDefaults::sharedInstance().removePersistenceObjectForKey(key);
    FakeDesktop desktop;
    const struct {
        const char* desktop;
        bool named;
        bool shownAgain;
    } cases[] = {
        {"KDE", false, true},
        {"ubuntu:GNOME", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desktop);
        qputenv("XDG_CURRENT_DESKTOP", c.desktop);
        {
            // Built in its own block, so this item and its windows are gone before the second item
            // reads the stored flag.
            VLTrayStatusItem first(desktop.services(), true);
            EXPECT_TRUE(first.fallbackWindow()->isVisible()) << "without a tray the program keeps a window";
            EXPECT_TRUE(first.fallbackWindow()->hintLabel()->isVisible());
            EXPECT_EQ(first.fallbackWindow()->hintLabel()->text().contains(QStringLiteral("AppIndicator")),
                      c.named);
            // Closing the only window minimises it instead of leaving the program invisible.
            first.fallbackWindow()->close();
            EXPECT_TRUE(first.fallbackWindow()->isVisible());
        }
        // A fresh item after the first is destroyed. Whether its hint shows depends only on what
        // the first one stored.
        VLTrayStatusItem second(desktop.services(), true);
        EXPECT_EQ(second.fallbackWindow()->hintLabel()->isVisible(), c.shownAgain);
    }
    qputenv("XDG_CURRENT_DESKTOP", savedDesktop);
}

TEST(SyncingIconView, TurnsUntilStoppedThenFinishesItsHalfTurn) {
    VLSyncingIconView icon;
    icon.show();
    // The first call starts the repeating half-turn. The second must not stack another animation
    // on the running one.
    icon.showSyncingAnimation();
    EXPECT_TRUE(icon.turnRunning());
    icon.showSyncingAnimation(); // never added twice
    // The static finish image replaces the ring at once, even though the timer keeps running until
    // the current half-turn ends.
    icon.showComplete();
    EXPECT_FALSE(icon.animating());
    EXPECT_EQ(icon.staticImageName(), QStringLiteral("status_finish"));
    // Stopping only ends the repetition: the running half-turn finishes, then the timer stops.
    EXPECT_TRUE(VLTestSupport::waitFor([&] { return !icon.turnRunning(); }, 5000));
    icon.showError();
    EXPECT_EQ(icon.staticImageName(), QStringLiteral("status_error"));
}

// ---- the main menu window against fakes ---------------------------------------------------------

TEST(MainMenuWindow, RowsFollowTheRecentFiles) {
    FakeDesktop desktop;
    VLMainMenuWindowController window(desktop.services());
    window.show();

    // An empty list gives no header either, only the no-data label.
    window.reloadRecentFiles();
    EXPECT_EQ(window.recentFilesTableView()->count(), 0) << "no files: no rows at all";
    EXPECT_TRUE(window.noDataLabel()->isVisible());

    desktop.recent = {QStringLiteral("/新建文件.txt")};
    window.reloadRecentFiles();
    // A single file already needs two rows, because the header is added whenever there is at least
    // one file.
    EXPECT_EQ(window.recentFilesTableView()->count(), 2) << "a header and the file";
    EXPECT_FALSE(window.noDataLabel()->isVisible());
    EXPECT_NE(qobject_cast<VLMainMenuRecentFileHeaderView*>(window.rowView(0)), nullptr);

    desktop.recent = {QStringLiteral("/b/newest.pdf"), QStringLiteral("/a/older.txt"),
                      QStringLiteral("/oldest")};
    window.reloadRecentFiles();
    ASSERT_EQ(window.recentFilesTableView()->count(), 4);
    // The URL is the folder root joined with the relative path from the list, in the list's own
    // order.
    EXPECT_EQ(window.recentFileURLs().front(), QUrl::fromLocalFile(desktop.root + "/b/newest.pdf"));

    // Double-clicks: the header opens nothing, row k the k-th newest file.
    QTest::mouseDClick(window.rowView(0), Qt::LeftButton);
    EXPECT_TRUE(desktop.opened.isEmpty());
    // Row 2 is the second entry, the older file, and is opened through the openUrl service.
    QTest::mouseDClick(cellAt(window, 2), Qt::LeftButton);
    ASSERT_EQ(desktop.opened.size(), 1);
    EXPECT_EQ(desktop.opened.front(), QUrl::fromLocalFile(desktop.root + "/a/older.txt"));

    // The row's buttons appear under the pointer; reveal asks the file manager for that file.
    VLMainMenuRecentFileCellView* cell = cellAt(window, 1);
    EXPECT_FALSE(cell->buttonsShown());
    hover(cell);
    EXPECT_TRUE(cell->buttonsShown());
    // The tool tip carries the full local path, not just the name.
    EXPECT_EQ(cell->toolTip(), desktop.root + "/b/newest.pdf");
    QTest::mouseClick(cell->revealButton(), Qt::LeftButton);
    EXPECT_EQ(desktop.revealed, QStringList{desktop.root + "/b/newest.pdf"});

    // Without a Vorlen folder the list stays as it was.
    desktop.root.clear();
    desktop.recent.clear();
    window.reloadRecentFiles();
    EXPECT_EQ(window.recentFilesTableView()->count(), 4);
}

TEST(MainMenuWindow, HidesWhenTheUserWorksElsewhereAndTheClosingClickStaysClosed) {
    FakeDesktop desktop;
    VLMainMenuWindowController window(desktop.services());
    // The rect stands for the tray item's geometry. The panel is placed relative to it.
    window.toggleWindow(QRect(600, 0, 24, 28));
    ASSERT_TRUE(window.isVisible());
    // The click on the tray item takes the focus first, then arrives as a toggle.
    window.applicationDidResignActive();
    EXPECT_FALSE(window.isVisible());
    window.toggleWindow(QRect(600, 0, 24, 28));
    EXPECT_FALSE(window.isVisible()) << "that click meant close";
    // Only the one toggle after a resign is swallowed. The next one opens the panel again.
    window.toggleWindow(QRect(600, 0, 24, 28));
    EXPECT_TRUE(window.isVisible());
}

TEST(MainMenuWindow, RevealFallsBackToTheFolderWithoutAFileManagerService) {
    // No session bus at all (nothing in this process has used one before).
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vorlen-test-bus");
    QList<QUrl> opened;
    // The completion receives the URL of the file's parent folder, because no file manager service
    // could be asked to select the file.
    vlRevealInFileManager(QStringLiteral("/home/li/沃棱/工作/预算表.xlsx"),
                          [&](const QUrl& url) { opened << url; });
    // The fallback may be reported after a failed bus call returns, so the test polls for up to 10
    // s.
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return !opened.isEmpty(); }, 10000));
    EXPECT_EQ(opened, QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/home/li/沃棱/工作"))});
}

TEST(MainMenuWindow, FailedShareLinkShowsTheHintAndCopiesNothing) {
    FakeDesktop desktop;
    // desktop.link stays nullopt, so sharing this file always fails.
    desktop.recent = {QStringLiteral("/a.txt")};
    VLMainMenuWindowController window(desktop.services());
    window.show();
    window.reloadRecentFiles();
    // A known text placed in the clipboard first. If it is still there afterwards, nothing was
    // copied.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    // The share button only shows under the pointer, so the cell is hovered before the click.
    hover(cellAt(window, 1));
    QTest::mouseClick(cellAt(window, 1)->shareButton(), Qt::LeftButton);
    EXPECT_TRUE(window.hintView()->isShowingHint());
    EXPECT_EQ(window.hintView()->text(), QStringLiteral("获取分享链接失败"));
    EXPECT_EQ(window.shareMenu(), nullptr);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
    // The failure hint hides again by itself, within 10 s.
    EXPECT_TRUE(VLTestSupport::waitFor([&] { return window.hintView()->isHidden(); }, 10000));
}

TEST(MainMenuWindow, StatusLineOpensTheItemsThatCannotSync) {
    FakeDesktop desktop;
    std::vector<VLUnsyncableItem> items;
    VLMainMenuServices services = desktop.services();
    // Replaces the empty default so the dialog lists whatever items holds at the moment of the
    // click.
    services.unsyncableItems = [&] { return items; };
    VLMainMenuWindowController window(services);
    // The fallback is built on the main window, so its status line reaches the same
    // unsyncable-items dialog.
    VLTrayFallbackWindow fallback(&window);
    window.show();
    QTest::mouseClick(window.statusLabel(), Qt::LeftButton);
    // A click with nothing to list creates no dialog at all.
    EXPECT_EQ(window.unsyncableItemsDialog(), nullptr) << "nothing to list: nothing opens";

    // The first name holds a control character, so the list has to show names that cannot sync as
    // they are.
    items = {{QStringLiteral("/bell\x07.txt"), QStringLiteral("名称含有控制字符")},
             {QStringLiteral("/报告.pdf"), QStringLiteral("多次尝试后仍未成功")}};
    window.setSyncingStatusString(QStringLiteral("2 个项目无法同步"));
    QTest::mouseClick(window.statusLabel(), Qt::LeftButton);
    ASSERT_NE(window.unsyncableItemsDialog(), nullptr);
    // The dialog's rows sit in a QTreeWidget with the path in column 0 and the reason in column 1.
    auto* list = window.unsyncableItemsDialog()->findChild<QTreeWidget*>();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->topLevelItemCount(), 2);
    EXPECT_EQ(list->topLevelItem(1)->text(0), QStringLiteral("/报告.pdf"));
    EXPECT_EQ(list->topLevelItem(1)->text(1), QStringLiteral("多次尝试后仍未成功"));

    // The fallback window's status line opens the same list, refreshed.
    items.pop_back();
    // The earlier list pointer is reused here. The click must refresh the existing dialog, now one
    // row shorter, rather than open another.
    QTest::mouseClick(fallback.statusLabel(), Qt::LeftButton);
    EXPECT_EQ(list->topLevelItemCount(), 1);
}

TEST(MainMenuWindow, MenuHasTheTwelveEntriesAndTheUsageOfTheMoment) {
    FakeDesktop desktop;
    desktop.user = std::make_shared<VLUserInfo>();
    desktop.user->userName = QStringLiteral("li");
    // Max 2 GiB and used 1.5 MiB, formatted by stringWithByteCount as "2.00 GB" and "1.5 MB", as
    // in the byte-count table.
    desktop.user->setMaxStorage(2ULL << 30);
    desktop.user->setUsedStorage(1536 * 1024);
    VLMainMenuWindowController window(desktop.services());
    QMenu* menu = window.menuWithUser();
    // A second call returns the same menu, so actions and their connections are not duplicated.
    EXPECT_EQ(menu, window.menuWithUser()) << "built once";
    QStringList titles;
    for (QAction* action : menu->actions()) {
        // Separators are written as "-----" so the layout can be compared as a list. The leading
        // empty title is the usage entry before any open has filled it.
        titles << (action->isSeparator() ? QStringLiteral("-----") : action->text());
    }
    EXPECT_EQ(titles, (QStringList{"", "-----", "打开网页版沃棱", "-----", "偏好设置", "版本更新", "-----",
                                   "问题反馈", "帮助中心", "其他沃棱客户端", "-----", "退出沃棱"}));
    EXPECT_FALSE(window.usageMenuItem()->isEnabled());

    // Each open rereads the user's storage. Used storage changed to 3 MiB must show as "3.0 MB" on
    // the next open.
    window.openAdvancedMenu();
    EXPECT_EQ(window.usageMenuItem()->text(), QStringLiteral("已使用 1.5 MB / 共 2.00 GB"));
    // The menu is hidden between opens so each open starts from a closed menu.
    menu->hide();
    desktop.user->setUsedStorage(3ULL << 20);
    window.openAdvancedMenu();
    EXPECT_EQ(window.usageMenuItem()->text(), QStringLiteral("已使用 3.0 MB / 共 2.00 GB"));
    menu->hide();

    actionTitled(menu, QStringLiteral("问题反馈"))->trigger();
    actionTitled(menu, QStringLiteral("打开网页版沃棱"))->trigger();
    ASSERT_EQ(desktop.opened.size(), 2);
    // The feedback address gets the user name and the short version from the services as query
    // items. The web address comes from fetchWebsiteURL as is.
    EXPECT_EQ(desktop.opened[0], QUrl("http://127.0.0.1:9/feedback?name=li&version=2.1.0"));
    EXPECT_EQ(desktop.opened[1], QUrl("http://127.0.0.1:9/web"));
}

TEST(MainMenuWindow, VersionUpdateAnswersInADialogInEveryCase) {
    // The feed has one item at build 3300, shown as 3.3. Its page link, not the enclosure, is what
    // the download button opens.
    const QByteArray feed = QByteArrayLiteral(
        "<?xml version=\"1.0\"?><rss version=\"2.0\" "
        "xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\"><channel><item>"
        "<title>3.3</title><link>https://vorlen.example/download</link>"
        "<enclosure url=\"https://vorlen.example/vorlen_3.3.deb\" sparkle:version=\"3300\" "
        "sparkle:shortVersionString=\"3.3\"/></item></channel></rss>");
    struct Case {
        const char* name;
        const char* current; // this build
        QByteArray body;
        QString text;
        QString informative; // empty: not checked
    };
    // Build 3200 is older than 3300, so a newer version is reported. Build 3300 equals it, so the
    // build is up to date, and that message quotes the services' short version. An HTML body is
    // not a feed and ends in a format failure.
    const Case cases[] = {
        {"newer version", "3200", feed, QStringLiteral("发现新版本 3.3"), {}},
        {"up to date", "3300", feed, QStringLiteral("当前已是最新版本"),
         QStringLiteral("沃棱 2.1.0 是目前的最新版本。")},
        {"failure", "3200", "<html><body>维护中</body></html>", QStringLiteral("检查更新失败"),
         QStringLiteral("更新信息的格式不正确")},
    };
    FakeHttpServer server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The server is shared while the handler is replaced per case. It captures c by reference,
        // which stays valid for the case's iteration.
        server.setHandler([&](const FakeHttpServer::Request&) {
            return FakeHttpServer::Response{200, "application/rss+xml", c.body};
        });
        SUUpdater updater;
        updater.setCurrentVersion(QString::fromLatin1(c.current));
        updater.setFeedURL(server.baseURL().resolved(QUrl("/updates.xml")));
        FakeDesktop desktop;
        VLMainMenuServices services = desktop.services();
        // Version checks go through this service. The test can point it at a local SUUpdater whose
        // current version and feed it controls.
        services.checkForUpdates = [&updater](SUUpdater::CheckCompletion done) {
            updater.checkForUpdates(std::move(done));
        };
        VLMainMenuWindowController window(services);
        actionTitled(window.menuWithUser(), QStringLiteral("版本更新"))->trigger();
        // Polls for up to 30 s, until the answer box exists and is visible.
        ASSERT_TRUE(VLTestSupport::waitFor(
            [&] { return window.updateAnswer() && window.updateAnswer()->isVisible(); }, 30000));
        QMessageBox* box = window.updateAnswer();
        EXPECT_EQ(box->text(), c.text);
        if (!c.informative.isEmpty()) {
            EXPECT_EQ(box->informativeText(), c.informative);
        }
        // Only the newer-version box carries a button named downloadButton. Clicking it opens the
        // item's link through openUrl.
        auto* download = box->findChild<QPushButton*>(QStringLiteral("downloadButton"));
        EXPECT_EQ(download != nullptr, QByteArray(c.name) == "newer version");
        if (download) {
            QTest::mouseClick(download, Qt::LeftButton);
            EXPECT_EQ(desktop.opened, QList<QUrl>{QUrl("https://vorlen.example/download")});
        } else {
            box->close();
        }
        // The window clears updateAnswer once the box is dismissed, by either button or by
        // closing.
        EXPECT_TRUE(VLTestSupport::waitFor([&] { return !window.updateAnswer(); }));
    }
}

TEST(MainMenuWindow, TrayMenuLeadsWithTheStatusTheCountTheFolderAndTheRecentFiles) {
    FakeDesktop desktop;
    std::vector<VLUnsyncableItem> items;
    VLMainMenuServices services = desktop.services();
    services.unsyncableItems = [&] { return items; };
    VLMainMenuWindowController window(services);
    QMenu* menu = window.trayMenu();
    // Only visible actions count, and only the first five, which are the part this test fixes.
    auto titles = [&] {
        QStringList out;
        for (QAction* action : menu->actions()) {
            if (action->isVisible()) {
                out << (action->isSeparator() ? QStringLiteral("-----") : action->text());
            }
        }
        return out.mid(0, 5);
    };
    window.setSyncingStatusString(QStringLiteral("正在同步 ( 1 / 3 )"));
    // With no unsyncable items the count entry is hidden. Next come the folder and recent-files
    // entries, then a separator and an entry with empty text.
    EXPECT_EQ(titles(), (QStringList{"正在同步 ( 1 / 3 )", "打开沃棱文件夹", "最近同步的文件", "-----", ""}));
    // The status entry only reports state, so it is disabled.
    EXPECT_FALSE(menu->actions().front()->isEnabled());

    items = {{QStringLiteral("/a:b.txt"), QStringLiteral("名称含有冒号")}};
    desktop.recent = {QStringLiteral("/b/newest.pdf"), QStringLiteral("/older.txt")};
    window.reloadRecentFiles();
    // After the reload the count entry appears second, between the status and the folder entry.
    EXPECT_EQ(titles(), (QStringList{"正在同步 ( 1 / 3 )", "1 个项目无法同步（点击查看）", "打开沃棱文件夹",
                                     "最近同步的文件", "-----"}));
    actionTitled(menu, QStringLiteral("1 个项目无法同步（点击查看）"))->trigger();
    EXPECT_NE(window.unsyncableItemsDialog(), nullptr);

    actionTitled(menu, QStringLiteral("打开沃棱文件夹"))->trigger();
    // The recent entry has a submenu with one action per file, titled by file name, and each file
    // action has its own submenu with open and reveal.
    QMenu* recent = actionTitled(menu, QStringLiteral("最近同步的文件"))->menu();
    ASSERT_NE(recent, nullptr);
    ASSERT_EQ(recent->actions().size(), 2);
    EXPECT_EQ(recent->actions()[1]->text(), QStringLiteral("older.txt"));
    actionTitled(recent->actions()[1]->menu(), QStringLiteral("打开"))->trigger();
    actionTitled(recent->actions()[0]->menu(), QStringLiteral("打开所在文件夹"))->trigger();
    // The folder open from the earlier trigger comes first, then the open of older.txt. Reveal
    // goes through revealInFileManager instead.
    EXPECT_EQ(desktop.opened, (QList<QUrl>{QUrl::fromLocalFile(desktop.root),
                                           QUrl::fromLocalFile(desktop.root + "/older.txt")}));
    EXPECT_EQ(desktop.revealed, QStringList{desktop.root + "/b/newest.pdf"});

    // The pop-up menu's entries follow; the recent files are rebuilt, not piled up.
    EXPECT_NE(actionTitled(menu, QStringLiteral("退出沃棱")), nullptr);
    window.reloadRecentFiles();
    // Reloading rebuilds the submenu in place. The action count and the count of direct child
    // menus both stay at two, so old file submenus are deleted rather than piled up.
    EXPECT_EQ(recent->actions().size(), 2);
    EXPECT_EQ(recent->findChildren<QMenu*>(Qt::FindDirectChildrenOnly).size(), 2);
}

TEST(MainMenuWindow, PanelIsCentredUnderTheItemAndStaysOnScreen) {
    const QRect screen(0, 0, 1920, 1080);
    const QSize panel(320, 420);
    const struct {
        const char* name;
        QRect item;
        QRect expected;
    } cases[] = {
        {"top bar", QRect(1000, 0, 24, 28), QRect(852, 34, 320, 420)},
        {"bottom panel", QRect(1000, 1040, 24, 40), QRect(852, 614, 320, 420)},
        {"right edge", QRect(1900, 0, 20, 28), QRect(1600, 34, 320, 420)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VLMainMenuWindowController::panelGeometry(c.item, panel, screen), c.expected) << c.name;
    }
}

// ---- the mass-deletion window -------------------------------------------------------------------

TEST(MassDeletionWindow, ListsOutermostFoldersAndRoutesBothAnswers) {
    // A file at the root makes "/" the only folder, since every other folder lies inside it.
    EXPECT_EQ(
        VLMassDeletionWindow::foldersOf({"/a.txt", "/docs/x", "/docs/sub/y", "/docs2/z", "/pics/2024/q"}),
        (QStringList{"/"}));
    // Each path gives its parent folder, and folders nested in another are dropped. "/docs"
    // absorbs "/docs/sub", while "/docs2" is kept despite the shared prefix.
    EXPECT_EQ(VLMassDeletionWindow::foldersOf({"/docs/x", "/docs/sub/y", "/docs2/z", "/pics/2024/q"}),
              (QStringList{"/docs", "/docs2", "/pics/2024"}));

    int confirmed = 0;
    int restored = 0;
    VLMassDeletionActions actions;
    // The folder list comes from this callback, not from the held deletions passed in. It shows
    // "docs" and "photos", each by its last component.
    actions.heldDeletionPaths = [] { return QStringList{"/docs/x", "/docs/sub/y", "/photos/z"}; };
    actions.confirmHeldDeletions = [&] { ++confirmed; };
    actions.restoreHeldDeletions = [&] { ++restored; };
    VLMassDeletionWindow window(actions);
    VLHeldDeletions held;
    // fileCount appears in the count label. knownFileCount is filled in but not checked here.
    held.fileCount = 3;
    held.knownFileCount = 4;
    held.message = QStringLiteral("本地一次删除了3个文件");
    window.showHeldDeletions(held);
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(window.countLabel()->text().contains(QStringLiteral(" 3 个文件")));
    ASSERT_EQ(window.folderList()->count(), 2);
    EXPECT_EQ(window.folderList()->item(0)->text(), QStringLiteral("docs"));
    // Restoring calls restoreHeldDeletions once and hides the window.
    QTest::mouseClick(window.restoreButton(), Qt::LeftButton);
    EXPECT_EQ(restored, 1);
    EXPECT_FALSE(window.isVisible());
    window.showHeldDeletions(held);
    // After a fresh show, deleting confirms once and leaves the restore count unchanged.
    QTest::mouseClick(window.deleteButton(), Qt::LeftButton);
    EXPECT_EQ(confirmed, 1);
    EXPECT_EQ(restored, 1);
}

// ---- against the reference service with a real engine -------------------------------------------

// Reports held deletions to the mass-deletion window, as the program's host does.
class DeletionHost : public VLSyncApplicationHost {
public:
    // Counts reports so a test can wait for a new one. Each report reopens the shared window,
    // which the engine tests then drive.
    void reportHeldDeletions(const VLHeldDeletions& held) override {
        ++reports;
        VLMassDeletionWindow::sharedWindow().showHeldDeletions(held);
    }
    int reports = 0;
};

class StatusWithEngine : public ::testing::Test {
protected:
    // One server for the whole suite, started once. Each test keeps apart from the others by using
    // its own user.
    static inline std::unique_ptr<ReferenceServer> server;
    // Each SetUp makes a fresh name (status1, status2, ...), so no test meets another's files on
    // the shared server.
    static inline int userCounter = 0;

    static void SetUpTestSuite() { server = ReferenceServer::startWithFastPasswords(); }
    // The shared client and session manager are reset before the server goes away.
    static void TearDownTestSuite() {
        VLClient::resetSharedClient();
        VLBinaryRequestSessionManager::sharedManager().reset();
        server.reset();
    }

    QString userName;
    QTemporaryDir dir;
    QString vorlen;
    quint64 uid = 0;
    std::shared_ptr<DeletionHost> host = std::make_shared<DeletionHost>();
    std::unique_ptr<VLSyncSession> session;

    // The shared client and session manager are reset and an in-memory keychain is installed
    // before logging in. A keychain retry policy of 0, 0 is set on the shared client. The login
    // runs asynchronously and is awaited for up to 20 s.
    void SetUp() override {
        ASSERT_TRUE(server && server->isRunning()) << (server ? server->error().toStdString() : "");
        VLDeployment::setCurrent(server->deployment());
        VLClient::resetSharedClient();
        VLBinaryRequestSessionManager::sharedManager().reset();
        VLKeychainStore::setBackend(VLMakeMemoryKeychainBackend());
        VLClient& client = VLClient::sharedClient();
        client.setKeychainRetryPolicy(0, 0);
        userName = QStringLiteral("status%1").arg(++userCounter);
        const QString password = QStringLiteral("pw-%1-Secret!").arg(userName);
        ASSERT_TRUE(server->addUser(userName, password));
        bool done = false;
        VLError error;
        client.loginWithUserName(userName, password, std::nullopt,
                                 [&](std::shared_ptr<VLLoginResult>, const VLError& e) {
                                     error = e;
                                     done = true;
                                 });
        ASSERT_TRUE(VLTestSupport::waitFor([&] { return done; }, 20000));
        ASSERT_FALSE(error.isError()) << error.localizedDescription().toStdString();
        vorlen = dir.path() + QStringLiteral("/Vorlen");
        ASSERT_TRUE(QDir().mkpath(vorlen));
        auto user = client.currentUser();
        user->setVorlenPath(vorlen);
        uid = user->uid;
        // Registers the signed-in user and folder for code that reads VLCurrentUser, such as the
        // recent files of a window built without services.
        VLCurrentUser::set(uid, vorlen);
    }

    // The session is stopped first, so its engine is gone before the window it reports to and the
    // current user are cleared.
    void TearDown() override {
        stopSession();
        VLMassDeletionWindow::resetSharedWindow();
        VLCurrentUser::clear();
        VLKeychainStore::setBackend(nullptr);
    }

    // A start of the program: a fresh engine over the same store.
    void startSession() {
        stopSession();
        session = std::make_unique<VLSyncSession>(uid, vorlen, host);
        session->start();
    }
    // The store is saved on its own context before the shared managers are discarded. The next
    // start then builds fresh managers over what was written.
    void stopSession() {
        if (!session) {
            return;
        }
        session.reset();
        VLPersistentManager* store = VLPersistentManager::sharedManager();
        store->performBlockAndWait([store] { store->save(); });
        VLSyncActionManager::resetSharedManager();
        VLPersistentManager::resetSharedManager();
    }

    // Asks the server admin for the user's tree. It keeps lines of at least five tab-separated
    // fields whose third field is not "D", takes the second field as the path, and sorts the
    // result.
    QStringList serverFiles() const {
        QStringList out;
        for (const QString& line :
             server->admin({QStringLiteral("tree"), userName}).split(QLatin1Char('\n'))) {
            const QStringList f = line.split(QLatin1Char('\t'));
            if (f.size() >= 5 && f[2] != QLatin1String("D")) {
                out << f[1];
            }
        }
        out.sort();
        return out;
    }

    // Sorting the expected list first makes the caller's order irrelevant. It also waits for the
    // session to go quiet, so no upload is still in flight, and polls for up to 120 s.
    bool waitUntilServerHas(QStringList files) {
        files.sort();
        return VLTestSupport::waitFor([&] { return serverFiles() == files && session->isQuiet(); }, 120000);
    }

    // Parent folders are created first, so nested paths can be written in one call.
    void write(const QString& path, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(vorlen + path).absolutePath());
        ASSERT_TRUE(VLTestSupport::writeFile(vorlen + path, bytes));
    }
};

TEST_F(StatusWithEngine, RecentFilesOfARealSyncAndACopiedShareLink) {
    write(QStringLiteral("/文档/报告.txt"), "report");
    write(QStringLiteral("/照片/a.jpg"), "jpeg bytes");
    write(QStringLiteral("/readme.md"), "# hello");
    // The files exist before the first start, so the engine's first scan uploads all three.
    startSession();
    ASSERT_TRUE(waitUntilServerHas({"/文档/报告.txt", "/照片/a.jpg", "/readme.md"}))
        << serverFiles().join(' ').toStdString();

    // Only openUrl is replaced. The test expects the recent files and the share link to come from
    // the running engine and server.
    VLMainMenuServices services;
    QList<QUrl> opened;
    services.openUrl = [&](const QUrl& url) { opened << url; };
    VLMainMenuWindowController window(services);
    window.show();
    window.reloadRecentFiles();
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return window.recentFileURLs().size() == 3; }, 20000));
    EXPECT_EQ(window.recentFilesTableView()->count(), 4);
    QStringList shown;
    for (const QUrl& url : window.recentFileURLs()) {
        // Strips the folder prefix so the rows compare with the paths as written.
        shown << url.toLocalFile().mid(vorlen.size());
    }
    shown.sort();
    EXPECT_EQ(shown, (QStringList{"/readme.md", "/文档/报告.txt", "/照片/a.jpg"}));

    // The oldest file is edited: it comes to the top of the list. Sync times are kept in whole
    // seconds, so the edit waits for the clock to pass the second of the first sync.
    const QString edited = window.recentFileURLs().last().toLocalFile();
    const qint64 syncedBy = QDateTime::currentSecsSinceEpoch();
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return QDateTime::currentSecsSinceEpoch() > syncedBy; }, 5000));
    write(edited.mid(vorlen.size()), "edited content");
    // Asks the engine to rescan the root with no paths to download, so it picks up the local edit.
    session->engine().enumerateRootFolderWithPathsNeedDownload({});
    ASSERT_TRUE(VLTestSupport::waitFor(
        [&] {
            // Reloads on every poll and runs events for 50 ms. The reload's results may arrive
            // after the call returns.
            window.reloadRecentFiles();
            VLTestSupport::processEventsFor(50);
            return !window.recentFileURLs().isEmpty() &&
                   window.recentFileURLs().front().toLocalFile() == edited;
        },
        60000));

    // Share the first file: the picker opens; its copy service puts the link alone on the clipboard.
    QMenu* picker = nullptr;
    // The picker is only reachable through this signal. The lambda keeps it for the test.
    QObject::connect(&window, &VLMainMenuWindowController::shareMenuShown,
                     [&](QMenu* menu) { picker = menu; });
    QGuiApplication::clipboard()->clear();
    // Row 1 is the newest file, the one just edited.
    VLMainMenuRecentFileCellView* cell = cellAt(window, 1);
    ASSERT_NE(cell, nullptr);
    hover(cell);
    QTest::mouseClick(cell->shareButton(), Qt::LeftButton);
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return picker != nullptr; }, 20000)) << "no link came back";
    EXPECT_TRUE(picker->isVisible());
    QAction* copy = actionTitled(picker, QStringLiteral("复制分享链接"));
    ASSERT_NE(copy, nullptr);
    copy->trigger();
    const QString copied = QGuiApplication::clipboard()->text();
    const QUrl link(copied);
    EXPECT_TRUE(link.isValid()) << copied.toStdString();
    // The copied link must point at the host named by the deployment's share link URL.
    EXPECT_EQ(link.host(), QUrl(server->deployment().shareLinkURL).host());
    EXPECT_FALSE(copied.contains(QLatin1Char('\n'))) << "the address alone";
    EXPECT_EQ(window.hintView()->text(), QStringLiteral("分享链接已复制"));
    EXPECT_TRUE(window.hintView()->isShowingHint());
    // It slides out again on its own, about a second after it has slid in.
    EXPECT_TRUE(VLTestSupport::waitFor([&] { return window.hintView()->isHidden(); }, 10000));
}

TEST_F(StatusWithEngine, EmptiedFolderAsksAndBothAnswersReachTheEngine) {
    write(QStringLiteral("/docs/a.txt"), "a");
    write(QStringLiteral("/docs/sub/b.txt"), "b");
    write(QStringLiteral("/c.txt"), "c");
    startSession();
    ASSERT_TRUE(waitUntilServerHas({"/c.txt", "/docs/a.txt", "/docs/sub/b.txt"}));
    // Stopping the session means the deletions below happen while no engine is watching.
    stopSession();

    // The folder is emptied while the program is not running: nothing is deleted before an answer.
    QDir(vorlen + QStringLiteral("/docs")).removeRecursively();
    QFile::remove(vorlen + QStringLiteral("/c.txt"));
    startSession();
    VLMassDeletionWindow& window = VLMassDeletionWindow::sharedWindow();
    // The new engine is expected to hold the deletions and report them, which opens the shared
    // window.
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return window.isVisible(); }, 60000));
    EXPECT_TRUE(session->engine().hasHeldDeletions());
    // All three files are still on the server while the answer is pending.
    EXPECT_EQ(serverFiles().size(), 3);
    EXPECT_TRUE(window.countLabel()->text().contains(QStringLiteral("个文件")));
    ASSERT_GE(window.folderList()->count(), 1);

    // "From the server": everything comes back.
    QTest::mouseClick(window.restoreButton(), Qt::LeftButton);
    ASSERT_TRUE(VLTestSupport::waitFor(
        [&] {
            return QFile::exists(vorlen + QStringLiteral("/docs/sub/b.txt")) &&
                   QFile::exists(vorlen + QStringLiteral("/c.txt")) && session->isQuiet();
        },
        120000));
    EXPECT_EQ(VLTestSupport::readFile(vorlen + QStringLiteral("/docs/a.txt")), QByteArray("a"));
    EXPECT_EQ(serverFiles().size(), 3);
    stopSession();

    // Emptied again, and this time the user confirms: the server follows the folder.
    QDir(vorlen + QStringLiteral("/docs")).removeRecursively();
    QFile::remove(vorlen + QStringLiteral("/c.txt"));
    // The window object outlives the restore, so the test waits for a report from this start
    // rather than trusting a visible window.
    const int reports = host->reports;
    startSession();
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return host->reports > reports && window.isVisible(); }, 60000));
    // Confirming releases the held deletions. The server then becomes empty and nothing stays
    // held.
    QTest::mouseClick(window.deleteButton(), Qt::LeftButton);
    EXPECT_TRUE(waitUntilServerHas({}));
    EXPECT_FALSE(session->engine().hasHeldDeletions());
}

// Long status lines and file names are shortened with "…" (the end of a line, the middle of a
// name) and stay whole in the tool tip and in text(); a wider window shows them whole again.
TEST(MainMenuWindow, LongStatusLineAndFileNamesAreShortenedWithAnEllipsis) {
    FakeDesktop desktop;
    // 80 repeated characters make the name far wider than a row. The prefix and the ".pdf" suffix
    // show that the middle was cut.
    const QString longName =
        QStringLiteral("季度报告") + QString(80, QChar(u'长')) + QStringLiteral("最终版.pdf");
    desktop.recent = {QStringLiteral("/") + longName};
    VLMainMenuWindowController window(desktop.services());
    // Built on the window, so it shows the same status text in a second label.
    VLTrayFallbackWindow fallback(&window);
    window.show();
    fallback.show();
    const QString line = QStringLiteral("正在同步 ( 6 / 10 ) ") + QString(80, QChar(u'字'));
    window.setSyncingStatusString(line);
    fallback.setStatusLine(line);
    window.reloadRecentFiles();
    // Lets the layout settle so the labels elide against their real widths.
    QApplication::processEvents();

    for (VLElidedLabel* status : {window.statusLabel(), fallback.statusLabel()}) {
        EXPECT_EQ(status->text(), line);
        EXPECT_TRUE(status->toolTip().startsWith(line)) << status->toolTip().toStdString();
        const QString shown = status->displayedText();
        EXPECT_TRUE(shown.startsWith(QStringLiteral("正在同步")) && shown.endsWith(QChar(0x2026)))
            << shown.toStdString();
    }
    auto* name = cellAt(window, 1)->findChild<VLElidedLabel*>(QStringLiteral("recentFileName"));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text(), longName);
    EXPECT_EQ(name->toolTip(), desktop.root + QStringLiteral("/") + longName);
    const QString shownName = name->displayedText();
    EXPECT_TRUE(shownName.startsWith(QStringLiteral("季度")) && shownName.endsWith(QStringLiteral(".pdf")) &&
                shownName.contains(QChar(0x2026)))
        << shownName.toStdString();
    // The elided name must fit the label's width in its own font.
    EXPECT_LE(name->fontMetrics().horizontalAdvance(shownName), name->width());

    // Re-elided on resize.
    fallback.resize(fallback.fontMetrics().horizontalAdvance(line) + 400, fallback.height());
    QApplication::processEvents();
    EXPECT_FALSE(fallback.statusLabel()->isElided()) << fallback.statusLabel()->displayedText().toStdString();
    fallback.resize(200, fallback.height());
    QApplication::processEvents();
    EXPECT_TRUE(fallback.statusLabel()->isElided());
}
