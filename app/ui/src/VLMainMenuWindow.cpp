/*
 * Builds and drives the tray panel: a frameless, stay-on-top window with a sync status bar, a list
 * of recently synced files with open, reveal and share actions, a lazily built options menu, and a
 * tray menu that reuses the same actions. Every outside dependency (folder path, user, storage,
 * links, URLs, updater, analytics, quit) comes through a VLMainMenuServices value whose unset
 * callbacks are filled by withDefaults() in the constructor. Storage work runs in the store's
 * performBlock and results come back on the main queue; callbacks that outlive the panel check the
 * weak m_alive token or a QPointer before touching members. Placement, deactivation hiding and the
 * rounded painting apply only where platformPlacesWindows() is true.
 */
#include "ui/VLMainMenuWindow.h"

#include "account/VLClient.h"
#include "app/LumoAnalytics.h"
#include "app/Ruvik.h"
#include "app/SUUpdater.h"
#include "env/VLCurrentUser.h"
#include "env/VLDeployment.h"
#include "env/VLEnvironmentInfo.h"
#include "platform/VLDispatch.h"
#include "store/VLPersistentManager.h"
#include "sync/VLSyncManager.h"
#include "ui/VLRecentFile.h"
#include "ui/VLStatusItem.h"
#include "ui/VLSyncingIconView.h"

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QUrlQuery>
#include <QVBoxLayout>

namespace {

// The controller registered through setSharedWindowController; the destructor resets it only when
// it still points at the object being destroyed.
VLMainMenuWindowController* gSharedWindowController = nullptr;

// Turns a click on a widget into a call.
class ClickFilter : public QObject {
public:
    ClickFilter(QObject* parent, std::function<void()> onClick)
        : QObject(parent), m_onClick(std::move(onClick)) {}

protected:
    // Fires on any left-button release delivered to the watched widget and then returns the base
    // result, so the widget still gets the event itself; the filter is a child of the widget and
    // is deleted with it.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonRelease &&
            static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            m_onClick();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> m_onClick;
};

constexpr int kPanelWidth = 320;
constexpr int kPanelHeight = 420;
// Pixels between the tray item's edge and the panel, used for both the downward and upward
// placement in panelGeometry.
constexpr int kGapBelowItem = 6;

// The node path of a file in the Vorlen folder ("/a/b.txt"); empty when it lies elsewhere.
QString nodePathOf(const QString& fullPath, const QString& vorlenPath) {
    // The trailing '/' keeps a sibling such as "/home/u/VorlenX/a" out, and the folder path itself
    // returns empty. Example: "/home/u/Vorlen/a/b.txt" with "/home/u/Vorlen" gives "/a/b.txt".
    if (vorlenPath.isEmpty() || !fullPath.startsWith(vorlenPath + QLatin1Char('/'))) {
        return {};
    }
    return fullPath.mid(vorlenPath.size());
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Services

void vlRevealInFileManager(const QString& fullPath, const std::function<void(const QUrl&)>& openUrl) {
    // The containing folder, opened through openUrl whenever the file manager cannot be asked over
    // D-Bus.
    const QUrl parent = QUrl::fromLocalFile(QFileInfo(fullPath).absolutePath());
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        openUrl(parent);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes a list of file URIs and a startup id; the empty string passes no startup id.
    call << QStringList{QUrl::fromLocalFile(fullPath).toString()} << QString();
    // Asynchronous: a file manager that is slow to start must not freeze the panel.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    // An error reply, including the 5000 ms timeout, falls back to opening the parent folder; the
    // watcher removes itself either way.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [watcher, parent, openUrl] {
        if (watcher->isError()) {
            openUrl(parent);
        }
        watcher->deleteLater();
    });
}

void vlCallOnClick(QWidget* widget, std::function<void()> onClick) {
    // The filter gets the widget as parent, so it needs no separate deletion.
    widget->installEventFilter(new ClickFilter(widget, std::move(onClick)));
}

// Works on a copy and fills only the callbacks the caller left empty, so a supplied callback
// always wins over its default.
VLMainMenuServices VLMainMenuServices::withDefaults() const {
    VLMainMenuServices s = *this;
    if (!s.vorlenPath) {
        s.vorlenPath = [] { return VLCurrentUser::vorlenPath(); };
    }
    if (!s.currentUser) {
        s.currentUser = [] { return VLClient::sharedClient().currentUser(); };
    }
    if (!s.fetchRecentPaths) {
        // The default always calls done exactly once: at once with an empty list when there is no
        // store, otherwise with the store's paths delivered on the main queue.
        s.fetchRecentPaths = [](std::function<void(QStringList)> done) {
            VLPersistentManager* store = VLPersistentManager::sharedManager();
            if (!store) {
                done({});
                return;
            }
            store->performBlock([store, done] {
                QStringList paths = store->fetchRecentSyncedPathForDisplay();
                VLDispatchQueue::main().async([done, paths] { done(paths); });
            });
        };
    }
    if (!s.createPublicLink) {
        // Reports nullopt for a missing store, an empty node path (a file outside the folder) or a
        // path with no node; the node fields are copied inside the store block and the client
        // request is made afterwards on the main queue.
        s.createPublicLink = [](const QString& nodePath, std::function<void(std::optional<QUrl>)> done) {
            VLPersistentManager* store = VLPersistentManager::sharedManager();
            if (!store || nodePath.isEmpty()) {
                done(std::nullopt);
                return;
            }
            store->performBlock([store, nodePath, done] {
                std::optional<VLShareLinkNode> found;
                if (auto node = store->fetchNodeWithPath(nodePath)) {
                    found = VLShareLinkNode{node->path(), node->localGcid(), node->serverGcid(),
                                            node->localFileSize(), node->localTimestamp()};
                }
                VLDispatchQueue::main().async([found, done] {
                    if (!found) {
                        done(std::nullopt);
                        return;
                    }
                    VLClient::sharedClient().createPublicLinkWithNode(*found, done);
                });
            });
        };
    }
    if (!s.fetchWebsiteURL) {
        s.fetchWebsiteURL = [](std::function<void(const QUrl&)> done) {
            VLClient::sharedClient().fetchWebsiteAccessURLWithCompletion(done);
        };
    }
    if (!s.openUrl) {
        s.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    }
    if (!s.revealInFileManager) {
        // Captured after openUrl has been filled, so a caller-supplied openUrl is also what the
        // reveal fallback uses.
        auto open = s.openUrl;
        s.revealInFileManager = [open](const QString& fullPath) { vlRevealInFileManager(fullPath, open); };
    }
    if (!s.showPreferences) {
        // Without a supplied handler the preferences action does nothing.
        s.showPreferences = [] {};
    }
    if (!s.checkForUpdates) {
        s.checkForUpdates = [](SUUpdater::CheckCompletion done) {
            SUUpdater::sharedUpdater().checkForUpdates(std::move(done));
        };
    }
    if (!s.feedbackURL) {
        s.feedbackURL = [] {
            Ruvik* ruvik = Ruvik::sharedRuvik();
            // An empty URL when there is no shared instance; feedbackClicked then opens nothing.
            return ruvik ? ruvik->feedbackWebURL() : QUrl();
        };
    }
    if (!s.helpURL) {
        s.helpURL = [] { return QUrl(VLDeployment::current().helpURL); };
    }
    if (!s.otherClientsURL) {
        s.otherClientsURL = [] { return QUrl(VLDeployment::current().otherClientsURL); };
    }
    if (!s.shortVersion) {
        s.shortVersion = [] { return VLEnvironmentInfo::shortVersion(); };
    }
    if (!s.trackEvent) {
        s.trackEvent = [](int eventId) {
            if (LumoAnalytics* analytics = LumoAnalytics::sharedInstance()) {
                analytics->trackEvent(static_cast<quint64>(eventId));
            }
        };
    }
    if (!s.unsyncableItems) {
        s.unsyncableItems = [] {
            VLSyncManager* manager = VLSyncManager::sharedManager();
            // An empty list when there is no sync manager, which hides the unsyncable entries in
            // the panel and tray.
            return manager ? manager->unsyncableItems() : std::vector<VLUnsyncableItem>{};
        };
    }
    if (!s.quit) {
        s.quit = [] {
            QCoreApplication::exit(0);
        }; // quit() would ask the windows, and the fallback window refuses
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// VLMainMenuHintView

VLMainMenuHintView::VLMainMenuHintView(QWidget* parent) : QLabel(parent) {
    setAlignment(Qt::AlignCenter);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::ToolTipBase);
    setForegroundRole(QPalette::ToolTipText);
    // The strip spans the list: it follows the width of the area it lies on.
    parent->installEventFilter(this);
    // Slides the strip by animating its position between y = 0 and y = -kHeight inside the parent.
    m_animation = new QPropertyAnimation(this, "pos", this);
    m_animation->setDuration(180);
    // Hides the widget only after a slide out, as recorded in m_showing by slide().
    connect(m_animation, &QPropertyAnimation::finished, this, [this] {
        if (!m_showing) {
            hide();
        }
    });
    hide();
}

bool VLMainMenuHintView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        resize(parentWidget()->width(), kHeight);
    }
    return QLabel::eventFilter(watched, event);
}

// Each call takes a new generation number, so a later hint cancels the pending auto hide of an
// earlier one.
void VLMainMenuHintView::showWithHint(const QString& hint, bool autoHide) {
    setText(hint);
    const int generation = ++m_generation;
    slide(true);
    if (!autoHide) {
        return;
    }
    // Once in view, one second of rest; the wait is a timer, never a block of the main thread.
    auto conn = std::make_shared<QMetaObject::Connection>();
    *conn = connect(m_animation, &QPropertyAnimation::finished, this, [this, conn, generation] {
        disconnect(*conn);
        QTimer::singleShot(1000, this, [this, generation] {
            // Skipped when another hint arrived meanwhile or the strip is already sliding out.
            if (generation == m_generation && m_showing) {
                slide(false);
            }
        });
    });
}

// Sets m_showing before starting the animation so the finished handler in the constructor sees the
// new direction.
void VLMainMenuHintView::slide(bool in) {
    QWidget* host = parentWidget();
    const int width = host ? host->width() : this->width();
    resize(width, kHeight);
    m_showing = in;
    // Stopping first lets a new slide start from wherever the previous one left the strip.
    m_animation->stop();
    const QPoint shown(0, 0);
    const QPoint hidden(0, -kHeight);
    if (in) {
        // A strip already in view keeps its position, so reversing a slide is smooth; a hidden one
        // starts just above the area.
        move(isVisible() ? pos() : hidden);
        show();
        raise();
    }
    m_animation->setStartValue(pos());
    m_animation->setEndValue(in ? shown : hidden);
    m_animation->start();
}

// ---------------------------------------------------------------------------------------------
// VLMainMenuWindowController

VLMainMenuWindowController* VLMainMenuWindowController::sharedWindowController() {
    return gSharedWindowController;
}

void VLMainMenuWindowController::setSharedWindowController(VLMainMenuWindowController* controller) {
    gSharedWindowController = controller;
}

bool VLMainMenuWindowController::platformPlacesWindows() {
    // Any platform name beginning with "wayland" counts as one where the program cannot position
    // its own top-level windows.
    return !QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

VLMainMenuWindowController::VLMainMenuWindowController(VLMainMenuServices services, QWidget* parent)
    : QWidget(parent), m_services(services.withDefaults()) {
    if (platformPlacesWindows()) {
        // A frameless translucent tool window lets paintEvent draw the rounded panel with
        // transparent corners.
        setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        setAttribute(Qt::WA_TranslucentBackground);
    } else {
        // Where a program cannot place its windows, a panel under the tray would land anywhere.
        setWindowFlags(Qt::Window);
    }
    // The window title is only seen where the panel is an ordinary window.
    setWindowTitle(QStringLiteral("沃棱"));
    setMouseTracking(true);
    resize(kPanelWidth, kPanelHeight);
    buildLayout();
    // The panel closes as soon as the user works elsewhere.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state != Qt::ApplicationActive) {
            applicationDidResignActive();
        }
    });
}

VLMainMenuWindowController::~VLMainMenuWindowController() {
    if (gSharedWindowController == this) {
        gSharedWindowController = nullptr;
    }
    // These are created without a parent, so the controller deletes them itself.
    delete m_trayMenu;
    delete m_menuWithUser;
    delete m_unsyncableDialog.data();
    delete m_updateAnswer.data();
}

void VLMainMenuWindowController::buildLayout() {
    auto* outer = new QVBoxLayout(this);
    // The 6-pixel margin leaves room for the rounded border drawn in paintEvent; a plain window
    // needs none.
    const int margin = platformPlacesWindows() ? 6 : 0;
    outer->setContentsMargins(margin, margin, margin, margin);
    m_containerView = new QWidget(this);
    outer->addWidget(m_containerView);
    auto* layout = new QVBoxLayout(m_containerView);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_topBarContainerView = new QWidget(m_containerView);
    auto* top = new QHBoxLayout(m_topBarContainerView);
    top->setContentsMargins(12, 10, 8, 10);
    top->setSpacing(8);
    m_syncingIconView = new VLSyncingIconView(m_topBarContainerView);
    m_statusLabel =
        new VLElidedLabel(QStringLiteral("正在获取云端更新"), Qt::ElideRight, m_topBarContainerView);
    m_statusLabel->setToolTip(m_statusLabel->text());
    // The click does nothing unless unsyncable items exist, since showUnsyncableItems returns
    // early on an empty list.
    vlCallOnClick(m_statusLabel, [this] { showUnsyncableItems(); });
    m_syncPathButton = new QToolButton(m_topBarContainerView);
    m_syncPathButton->setIcon(VLStatusArtwork::icon(QStringLiteral("status_folder")));
    m_syncPathButton->setIconSize(QSize(22, 22));
    m_syncPathButton->setAutoRaise(true);
    m_syncPathButton->setToolTip(QStringLiteral("打开沃棱文件夹"));
    connect(m_syncPathButton, &QToolButton::clicked, this, [this] { openSyncFolder(); });
    m_advancedButton = new QToolButton(m_topBarContainerView);
    m_advancedButton->setIcon(VLStatusArtwork::icon(QStringLiteral("status_more")));
    m_advancedButton->setIconSize(QSize(22, 22));
    m_advancedButton->setAutoRaise(true);
    m_advancedButton->setToolTip(QStringLiteral("更多选项"));
    connect(m_advancedButton, &QToolButton::clicked, this, [this] { openAdvancedMenu(); });
    top->addWidget(m_syncingIconView);
    top->addWidget(m_statusLabel, 1);
    top->addWidget(m_syncPathButton);
    top->addWidget(m_advancedButton);
    layout->addWidget(m_topBarContainerView);

    auto* line = new QFrame(m_containerView);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);

    // The list and, above it in the same area, the no-data label and the hint strip.
    auto* listArea = new QWidget(m_containerView);
    auto* listLayout = new QVBoxLayout(listArea);
    listLayout->setContentsMargins(0, 0, 0, 0);
    m_recentFilesTableView = new QListWidget(listArea);
    m_recentFilesTableView->setFrameShape(QFrame::NoFrame);
    m_recentFilesTableView->setSelectionMode(QAbstractItemView::NoSelection);
    m_recentFilesTableView->setFocusPolicy(Qt::NoFocus);
    m_recentFilesTableView->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_recentFilesTableView->setMouseTracking(true);
    listLayout->addWidget(m_recentFilesTableView);
    m_noDataLabel = new QLabel(QStringLiteral("暂无已同步的文件"), listArea);
    m_noDataLabel->setAlignment(Qt::AlignCenter);
    m_noDataLabel->setForegroundRole(QPalette::PlaceholderText);
    listLayout->addWidget(m_noDataLabel);
    // The list starts hidden and the no-data label shown until setRecentFileURLs has files.
    m_recentFilesTableView->hide();
    // The hint strip is a child of the list area but not in its layout, so it floats over the top
    // of the list.
    m_hintView = new VLMainMenuHintView(listArea);
    layout->addWidget(listArea, 1);
}

void VLMainMenuWindowController::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // An ordinary window has no translucent background, so the whole rectangle is filled.
    if (!platformPlacesWindows()) {
        painter.fillRect(rect(), palette().color(QPalette::Window));
        return;
    }
    QPainterPath panel;
    // The half-pixel inset keeps the 1-pixel border inside the widget so it is not clipped.
    panel.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    painter.fillPath(panel, palette().color(QPalette::Window));
    painter.setPen(QPen(palette().color(QPalette::Mid), 1));
    painter.drawPath(panel);
}

bool VLMainMenuWindowController::event(QEvent* event) {
    // A non-null active window means focus went to another window of this program; focus leaving
    // the program leaves it null and is handled by applicationDidResignActive.
    if (event->type() == QEvent::WindowDeactivate && platformPlacesWindows() && isVisible() &&
        !QApplication::activePopupWidget() && QApplication::activeWindow() != nullptr) {
        // Another window of the program took the focus (the panel stays for its own menus).
        hideWindow();
    }
    return QWidget::event(event);
}

QRect VLMainMenuWindowController::panelGeometry(const QRect& anchor, const QSize& panelSize,
                                                const QRect& availableScreen) {
    // Centers the panel on the anchor, rounding half the width up. Example: anchor x 100, width
    // 24, panel 320 gives 100 + 12 - 160 = -48.
    const int left = anchor.left() + anchor.width() / 2 - (panelSize.width() + 1) / 2;
    // A panel at the bottom of the screen (KDE, Xfce) opens upwards.
    const bool below = anchor.center().y() < availableScreen.center().y();
    const int top =
        below ? anchor.bottom() + 1 + kGapBelowItem : anchor.top() - kGapBelowItem - panelSize.height();
    QRect rect(QPoint(left, top), panelSize);
    // Clamps the panel into the screen; the max() keeps the range valid when the panel is wider or
    // taller than the screen, pinning it to the left or top edge. The -48 above becomes 0.
    if (!availableScreen.isEmpty()) {
        rect.moveLeft(
            std::clamp(rect.left(), availableScreen.left(),
                       std::max(availableScreen.left(), availableScreen.right() + 1 - rect.width())));
        rect.moveTop(
            std::clamp(rect.top(), availableScreen.top(),
                       std::max(availableScreen.top(), availableScreen.bottom() + 1 - rect.height())));
    }
    return rect;
}

void VLMainMenuWindowController::applicationDidResignActive() {
    if (isVisible() && platformPlacesWindows() && !QApplication::activePopupWidget()) {
        hideWindow();
        // Records when the panel was hidden for toggleWindow's 400 ms check.
        m_autoHidden.start();
    }
}

void VLMainMenuWindowController::toggleWindow(const QRect& anchor) {
    if (isVisible()) {
        hideWindow();
        return;
    }
    // A click on the tray item first takes the focus from the panel, which hides it; that click
    // meant "close", so it must not open the panel again.
    const bool justHidden = m_autoHidden.isValid() && m_autoHidden.elapsed() < 400;
    // Invalidated either way, so only the first click after an automatic hide is swallowed.
    // Example: hidden at t, click at t + 120 ms does not reopen; a second click opens it.
    m_autoHidden.invalidate();
    if (!justHidden) {
        showWindow(anchor);
    }
}

void VLMainMenuWindowController::showWindow(const QRect& anchor) {
    // Where the platform places windows, the geometry is left to it.
    if (platformPlacesWindows()) {
        QRect item = anchor;
        if (item.isEmpty()) {
            // The tray gave no position: open at the pointer, on the screen that holds it.
            item = QRect(QCursor::pos(), QSize(1, 1));
        }
        QScreen* screen = QGuiApplication::screenAt(item.center());
        if (!screen) {
            // The primary screen is the fallback; with no screen at all, panelGeometry gets an
            // empty rectangle and skips clamping.
            screen = QGuiApplication::primaryScreen();
        }
        setGeometry(panelGeometry(item, size(), screen ? screen->availableGeometry() : QRect()));
    }
    show();
    raise();
    activateWindow();
    // The list is refetched on every show, so it reflects the latest synced files.
    reloadRecentFiles();
}

void VLMainMenuWindowController::hideWindow() {
    hide();
}

void VLMainMenuWindowController::setSyncingStatusString(const QString& text) {
    // An empty status means everything is synced and shows the completed message instead.
    m_statusLabel->setText(text.isEmpty() ? QStringLiteral("所有文件已同步完成") : text);
    // Only a status mentioning items that cannot sync ("无法同步") gets the click hint and pointing
    // cursor; an empty status never does.
    const bool listed = text.contains(QStringLiteral("无法同步"));
    m_statusLabel->setToolTip(listed ? m_statusLabel->text() + QStringLiteral("（点击查看）")
                                     : m_statusLabel->text());
    m_statusLabel->setCursor(listed ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // The tray status entry exists only after trayMenu() has built the tray menu.
    if (m_trayStatusItem) {
        m_trayStatusItem->setText(m_statusLabel->text());
    }
}

void VLMainMenuWindowController::showUnsyncableItems() {
    const std::vector<VLUnsyncableItem> items =
        m_services.unsyncableItems ? m_services.unsyncableItems() : std::vector<VLUnsyncableItem>{};
    // No items means no dialog, so clicks on the status label do nothing then.
    if (items.empty()) {
        return;
    }
    if (!m_unsyncableDialog) {
        // A window of its own: the panel hides as soon as the user works elsewhere.
        m_unsyncableDialog = new QDialog();
        // WA_DeleteOnClose frees the dialog when closed; the check above builds a new one whenever
        // the member holds none.
        m_unsyncableDialog->setAttribute(Qt::WA_DeleteOnClose);
        m_unsyncableDialog->setWindowTitle(QStringLiteral("无法同步的项目"));
        m_unsyncableDialog->resize(520, 320);
        auto* layout = new QVBoxLayout(m_unsyncableDialog);
        layout->addWidget(
            new QLabel(QStringLiteral("以下项目无法同步，处理后会自动重试："), m_unsyncableDialog));
        auto* list = new QTreeWidget(m_unsyncableDialog);
        list->setObjectName(QStringLiteral("unsyncableList"));
        list->setColumnCount(2);
        list->setHeaderLabels({QStringLiteral("路径"), QStringLiteral("原因")});
        list->setRootIsDecorated(false);
        list->header()->setSectionResizeMode(0, QHeaderView::Stretch);
        layout->addWidget(list);
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, m_unsyncableDialog);
        buttons->button(QDialogButtonBox::Close)->setText(QStringLiteral("关闭"));
        connect(buttons, &QDialogButtonBox::rejected, m_unsyncableDialog, &QDialog::close);
        layout->addWidget(buttons);
    }
    // Rows are rebuilt on each call from the current list, so a reopened dialog never shows stale
    // items.
    auto* list = m_unsyncableDialog->findChild<QTreeWidget*>(QStringLiteral("unsyncableList"));
    list->clear();
    for (const auto& item : items) {
        auto* row = new QTreeWidgetItem(list, {item.path, item.reason});
        row->setToolTip(0, item.path);
        row->setToolTip(1, item.reason);
    }
    m_unsyncableDialog->show();
    m_unsyncableDialog->raise();
    m_unsyncableDialog->activateWindow();
}

void VLMainMenuWindowController::beginSyncingAnimation() {
    m_syncingIconView->showSyncingAnimation();
}

void VLMainMenuWindowController::showCompleteIcon() {
    m_syncingIconView->showComplete();
}

void VLMainMenuWindowController::showDisableIcon() {
    m_syncingIconView->showError();
}

// ---- recent files

void VLMainMenuWindowController::reloadRecentFiles() {
    // A weak copy of the token: if the controller is destroyed before the fetch returns, lock()
    // fails and the callback returns without touching members.
    std::weak_ptr<bool> alive = m_alive;
    m_services.fetchRecentPaths([this, alive](const QStringList& paths) {
        if (!alive.lock()) {
            return;
        }
        const QString root = m_services.vorlenPath();
        if (root.isEmpty()) {
            return; // no folder: the list stays as it was
        }
        QList<QUrl> urls;
        urls.reserve(paths.size());
        for (const QString& path : paths) {
            // The folder and the stored path are joined with no separator, so each stored path
            // starts with '/', as in "/home/u/Vorlen" + "/a/b.txt".
            urls << QUrl::fromLocalFile(root + path);
        }
        setRecentFileURLs(urls);
    });
}

void VLMainMenuWindowController::setRecentFileURLs(const QList<QUrl>& urls) {
    // The URL list is the single source for all row handlers; row r of the widget maps to
    // m_recentFileURLs[r - 1].
    m_recentFileURLs = urls;
    QListWidget* list = m_recentFilesTableView;
    list->clear();
    if (!urls.isEmpty()) {
        // Row 0 is a disabled header, which is why file i sits at row i + 1.
        auto* header = new QListWidgetItem(list);
        header->setFlags(Qt::NoItemFlags);
        header->setSizeHint(QSize(0, VLMainMenuRecentFileHeaderView::kHeight));
        list->setItemWidget(header, new VLMainMenuRecentFileHeaderView);
        for (int i = 0; i < urls.size(); ++i) {
            auto* item = new QListWidgetItem(list);
            item->setFlags(Qt::ItemIsEnabled);
            item->setSizeHint(QSize(0, VLMainMenuRecentFileCellView::kHeight));
            auto* cell = new VLMainMenuRecentFileCellView(urls[i]);
            // Handlers capture the row, not the URL, and look the URL up at click time, so they
            // follow the current list.
            const int row = i + 1;
            connect(cell, &VLMainMenuRecentFileCellView::openRequested, this,
                    [this, row] { openFileAtRow(row); });
            connect(cell, &VLMainMenuRecentFileCellView::revealRequested, this,
                    [this, row] { revealFileAtRow(row); });
            connect(cell, &VLMainMenuRecentFileCellView::shareRequested, this,
                    [this, row] { shareFileAtRow(row); });
            list->setItemWidget(item, cell);
        }
    }
    list->setVisible(!urls.isEmpty());
    m_noDataLabel->setVisible(urls.isEmpty());
    // Keeps the tray submenu in step with the panel list.
    refreshTrayMenu();
    emit recentFilesReloaded();
}

QWidget* VLMainMenuWindowController::rowView(int row) const {
    QListWidgetItem* item = m_recentFilesTableView->item(row);
    return item ? m_recentFilesTableView->itemWidget(item) : nullptr;
}

void VLMainMenuWindowController::openFileAtRow(int row) {
    // Valid rows run from 1 to the number of URLs; row 0 is the header.
    if (row < 1 || row > m_recentFileURLs.size()) {
        return; // the header row, or a row that no longer exists
    }
    m_services.openUrl(m_recentFileURLs[row - 1]);
}

void VLMainMenuWindowController::revealFileAtRow(int row) {
    if (row < 1 || row > m_recentFileURLs.size()) {
        return;
    }
    m_services.revealInFileManager(m_recentFileURLs[row - 1].toLocalFile());
}

void VLMainMenuWindowController::shareFileAtRow(int row) {
    if (row < 1 || row > m_recentFileURLs.size()) {
        return;
    }
    const QUrl file = m_recentFileURLs[row - 1];
    // Empty when the file lies outside the folder or no folder is set; the default
    // createPublicLink then reports failure, shown as the failure hint.
    const QString nodePath = nodePathOf(file.toLocalFile(), m_services.vorlenPath());
    std::weak_ptr<bool> alive = m_alive;
    m_services.createPublicLink(nodePath, [this, alive, row, file](std::optional<QUrl> link) {
        if (!alive.lock()) {
            return;
        }
        // A missing or empty link both count as failure.
        if (!link || link->isEmpty()) {
            m_hintView->showWithHint(QStringLiteral("获取分享链接失败"), true);
            return;
        }
        // The list may have been reloaded meanwhile: the picker opens at the file's current row.
        const int current = static_cast<int>(m_recentFileURLs.indexOf(file));
        // Falls back to the original row when the file is gone from the list; showShareMenu then
        // copes with a row that has no URL.
        showShareMenu(current >= 0 ? current + 1 : row, *link);
    });
}

void VLMainMenuWindowController::showShareMenu(int row, const QUrl& link) {
    // value() returns an empty URL for a row out of range, giving an empty file name rather than a
    // crash.
    const QString name = QFileInfo(m_recentFileURLs.value(row - 1).toLocalFile()).fileName();
    const QString message = QStringLiteral("我通过沃棱分享了文件 %1，快来下载吧！").arg(name);
    delete m_shareMenu;
    m_shareMenu = new QMenu(this);
    m_shareMenu->setAttribute(Qt::WA_DeleteOnClose);
    // The desktop's own handlers for the text and the link, then the program's copy service.
    QAction* mail = m_shareMenu->addAction(QStringLiteral("通过邮件发送"));
    connect(mail, &QAction::triggered, this, [this, message, link] {
        QUrl mailto(QStringLiteral("mailto:"));
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("subject"), QStringLiteral("沃棱分享"));
        query.addQueryItem(QStringLiteral("body"),
                           message + QLatin1Char('\n') + link.toString(QUrl::FullyEncoded));
        mailto.setQuery(query);
        m_services.openUrl(mailto);
    });
    QAction* browse = m_shareMenu->addAction(QStringLiteral("在浏览器中打开"));
    connect(browse, &QAction::triggered, this, [this, link] { m_services.openUrl(link); });
    m_shareMenu->addSeparator();
    QIcon copyIcon;
    copyIcon.addPixmap(VLStatusArtwork::pixmap(QStringLiteral("status_pasteboard"), QSize(16, 16)),
                       QIcon::Normal);
    copyIcon.addPixmap(VLStatusArtwork::pixmap(QStringLiteral("status_pasteboard_highlight"), QSize(16, 16)),
                       QIcon::Active);
    QAction* copy = m_shareMenu->addAction(copyIcon, QStringLiteral("复制分享链接"));
    connect(copy, &QAction::triggered, this, [this, link] { copyShareLink(link); });

    QPoint at = QCursor::pos();
    // The menu opens at the top-right corner of the row's share button, or at the pointer when the
    // row has no cell widget.
    if (auto* cell = qobject_cast<VLMainMenuRecentFileCellView*>(rowView(row))) {
        QWidget* button = cell->shareButton();
        at = button->mapToGlobal(QPoint(button->width(), 0));
    }
    m_shareMenu->popup(at);
    emit shareMenuShown(m_shareMenu);
}

void VLMainMenuWindowController::copyShareLink(const QUrl& link) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Clearing first replaces whatever the clipboard held before the link text is set.
    clipboard->clear();
    clipboard->setText(link.toString(QUrl::FullyEncoded));
    m_hintView->showWithHint(QStringLiteral("分享链接已复制"), true);
}

// ---- folder and menu

void VLMainMenuWindowController::openSyncFolder() {
    const QString path = m_services.vorlenPath();
    if (!path.isEmpty()) {
        m_services.openUrl(QUrl::fromLocalFile(path));
    }
    // The event is tracked even when no folder is set and nothing opens.
    m_services.trackEvent(8020);
}

QMenu* VLMainMenuWindowController::menuWithUser() {
    // Built once and reused; trayMenu() also shares its actions.
    if (m_menuWithUser) {
        return m_menuWithUser;
    }
    static const char* const kTitleKey = "com.vorlen.menuItem.title";
    static const char* const kActionKey = "com.vorlen.menuItem.action";
    const QString separator = QStringLiteral("-----");
    auto item = [](const QString& title, const QString& action = {}) {
        QVariantMap d;
        d.insert(QLatin1String(kTitleKey), title);
        if (!action.isEmpty()) {
            d.insert(QLatin1String(kActionKey), action);
        }
        return d;
    };
    // Each entry is a title and an optional action name; the title "-----" stands for a separator.
    const QList<QVariantMap> descriptions = {
        item(QStringLiteral("com.vorlen.usage")),
        item(separator),
        item(QStringLiteral("打开网页版沃棱"), QStringLiteral("openWebsiteClicked:")),
        item(separator),
        item(QStringLiteral("偏好设置"), QStringLiteral("preferenceClicked:")),
        item(QStringLiteral("版本更新"), QStringLiteral("checkUpdateClicked:")),
        item(separator),
        item(QStringLiteral("问题反馈"), QStringLiteral("feedbackClicked:")),
        item(QStringLiteral("帮助中心"), QStringLiteral("helpClicked:")),
        item(QStringLiteral("其他沃棱客户端"), QStringLiteral("otherPlatformsClicked:")),
        item(separator),
        item(QStringLiteral("退出沃棱"), QStringLiteral("quitClicked:")),
    };
    const QHash<QString, void (VLMainMenuWindowController::*)()> actions = {
        {QStringLiteral("openWebsiteClicked:"), &VLMainMenuWindowController::openWebsiteClicked},
        {QStringLiteral("preferenceClicked:"), &VLMainMenuWindowController::preferenceClicked},
        {QStringLiteral("checkUpdateClicked:"), &VLMainMenuWindowController::checkUpdateClicked},
        {QStringLiteral("feedbackClicked:"), &VLMainMenuWindowController::feedbackClicked},
        {QStringLiteral("helpClicked:"), &VLMainMenuWindowController::helpClicked},
        {QStringLiteral("otherPlatformsClicked:"), &VLMainMenuWindowController::otherPlatformsClicked},
        {QStringLiteral("quitClicked:"), &VLMainMenuWindowController::quitClicked},
    };
    m_menuWithUser = new QMenu;
    for (const QVariantMap& d : descriptions) {
        const QString title = d.value(QLatin1String(kTitleKey)).toString();
        if (title == separator) {
            m_menuWithUser->addSeparator();
            continue;
        }
        QAction* action = m_menuWithUser->addAction(title);
        const QString selector = d.value(QLatin1String(kActionKey)).toString();
        // An action name missing from the table gives a null member pointer, and the item is
        // disabled.
        const auto method = actions.value(selector);
        if (method) {
            connect(action, &QAction::triggered, this, [this, method] { (this->*method)(); });
        } else {
            action->setEnabled(false); // informational, or an action this controller lacks
        }
        // The usage entry's title is only a marker: its text is blanked here and filled with the
        // disk usage each time the menu is about to show.
        if (title == QLatin1String("com.vorlen.usage")) {
            m_usageMenuItem = action;
            action->setText(QString());
        } else if (title == QLatin1String("com.vorlen.toggleSyncing")) {
            m_syncingMenuItem = action;
        }
    }
    connect(m_menuWithUser, &QMenu::aboutToShow, this, [this] { refreshUsageMenuItem(); });
    return m_menuWithUser;
}

QMenu* VLMainMenuWindowController::trayMenu() {
    if (m_trayMenu) {
        return m_trayMenu;
    }
    m_trayMenu = new QMenu;
    // Starts with the current status text; setSyncingStatusString keeps it updated afterwards.
    m_trayStatusItem = m_trayMenu->addAction(m_statusLabel->text());
    m_trayStatusItem->setEnabled(false);
    m_trayUnsyncableItem = m_trayMenu->addAction(QString());
    connect(m_trayUnsyncableItem, &QAction::triggered, this, [this] { showUnsyncableItems(); });
    connect(m_trayMenu->addAction(QStringLiteral("打开沃棱文件夹")), &QAction::triggered, this,
            [this] { openSyncFolder(); });
    m_trayRecentMenu = m_trayMenu->addMenu(QStringLiteral("最近同步的文件"));
    m_trayMenu->addSeparator();
    // The same QAction objects appear in both menus, so enabling or renaming one changes both.
    m_trayMenu->addActions(menuWithUser()->actions());
    // A tray asks for the menu's contents as it opens it (over D-Bus too).
    connect(m_trayMenu, &QMenu::aboutToShow, this, [this] {
        refreshUsageMenuItem();
        refreshTrayMenu();
    });
    // Filled once now so the menu has contents even before its first aboutToShow.
    refreshTrayMenu();
    return m_trayMenu;
}

void VLMainMenuWindowController::refreshTrayMenu() {
    // Nothing to refresh until trayMenu() has built the tray menu.
    if (!m_trayMenu) {
        return;
    }
    const size_t unsyncable = m_services.unsyncableItems ? m_services.unsyncableItems().size() : 0;
    m_trayUnsyncableItem->setText(QStringLiteral("%1 个项目无法同步（点击查看）").arg(unsyncable));
    m_trayUnsyncableItem->setVisible(unsyncable > 0);
    // Submenus made by addMenu are children of the recent menu, so they are deleted explicitly to
    // keep them from piling up over refreshes.
    for (QMenu* file : m_trayRecentMenu->findChildren<QMenu*>(Qt::FindDirectChildrenOnly)) {
        delete file;
    }
    m_trayRecentMenu->clear();
    if (m_recentFileURLs.isEmpty()) {
        // With no files, the submenu shows the panel's no-data text as a disabled entry.
        m_trayRecentMenu->addAction(m_noDataLabel->text())->setEnabled(false);
    }
    // Row k of the panel is the k-th newest file (row 0 is its header).
    for (int row = 1; row <= m_recentFileURLs.size(); ++row) {
        QMenu* file = m_trayRecentMenu->addMenu(m_recentFileURLs[row - 1].fileName());
        file->setToolTipsVisible(true);
        file->menuAction()->setToolTip(m_recentFileURLs[row - 1].toLocalFile());
        connect(file->addAction(QStringLiteral("打开")), &QAction::triggered, this,
                [this, row] { openFileAtRow(row); });
        connect(file->addAction(QStringLiteral("打开所在文件夹")), &QAction::triggered, this,
                [this, row] { revealFileAtRow(row); });
    }
}

void VLMainMenuWindowController::refreshUsageMenuItem() {
    if (!m_usageMenuItem) {
        return;
    }
    // With no current user the entry shows blank text.
    const auto user = m_services.currentUser();
    m_usageMenuItem->setText(user ? user->diskUsage() : QString());
}

void VLMainMenuWindowController::openAdvancedMenu() {
    QMenu* menu = menuWithUser();
    // Opens the menu just below the button's bottom-left corner.
    menu->popup(m_advancedButton->mapToGlobal(QPoint(0, m_advancedButton->height())));
}

void VLMainMenuWindowController::openWebsiteClicked() {
    std::weak_ptr<bool> alive = m_alive;
    m_services.fetchWebsiteURL([this, alive](const QUrl& url) {
        // An invalid or empty URL opens nothing.
        if (alive.lock() && url.isValid() && !url.isEmpty()) {
            m_services.openUrl(url);
        }
    });
    m_services.trackEvent(8021);
}

void VLMainMenuWindowController::preferenceClicked() {
    // Hides the panel first so the stay-on-top panel does not cover the window that opens next.
    hideWindow();
    m_services.showPreferences();
    m_services.trackEvent(8019);
}

void VLMainMenuWindowController::checkUpdateClicked() {
    hideWindow();
    // A QPointer, so an answer arriving after the controller is destroyed is dropped.
    QPointer<VLMainMenuWindowController> self(this);
    m_services.checkForUpdates([self](const std::optional<SUAppcastItem>& newer, const VLError& error) {
        if (self) {
            self->showUpdateAnswer(newer, error);
        }
    });
}

void VLMainMenuWindowController::showUpdateAnswer(const std::optional<SUAppcastItem>& newer,
                                                  const VLError& error) {
    if (m_updateAnswer) {
        // Only one answer box at a time: closing the old one deletes it, since it was created with
        // WA_DeleteOnClose.
        m_updateAnswer->close();
    }
    auto* box = new QMessageBox();
    box->setObjectName(QStringLiteral("updateAnswer"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(QStringLiteral("版本更新"));
    if (newer) {
        const QString version =
            newer->displayVersionString.isEmpty() ? newer->versionString : newer->displayVersionString;
        box->setIcon(QMessageBox::Information);
        box->setText(QStringLiteral("发现新版本 %1").arg(version));
        box->setInformativeText(QStringLiteral("前往下载页面获取新版本安装包。"));
        QPushButton* download = box->addButton(QStringLiteral("前往下载"), QMessageBox::AcceptRole);
        download->setObjectName(QStringLiteral("downloadButton"));
        box->addButton(QStringLiteral("以后再说"), QMessageBox::RejectRole);
        box->setDefaultButton(download);
        const QUrl page = newer->downloadPageURL();
        auto open = m_services.openUrl;
        connect(box, &QMessageBox::buttonClicked, box, [download, page, open](QAbstractButton* button) {
            // The feed is outside input: only a web page is handed to the browser.
            const QString scheme = page.scheme().toLower();
            if (button == download && page.isValid() &&
                (scheme == QLatin1String("https") || scheme == QLatin1String("http"))) {
                open(page);
            }
        });
    } else if (error.isError()) {
        box->setIcon(QMessageBox::Warning);
        box->setText(QStringLiteral("检查更新失败"));
        box->setInformativeText(error.localizedDescription());
        box->addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
    } else {
        box->setIcon(QMessageBox::Information);
        box->setText(QStringLiteral("当前已是最新版本"));
        box->setInformativeText(QStringLiteral("沃棱 %1 是目前的最新版本。").arg(m_services.shortVersion()));
        box->addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
    }
    m_updateAnswer = box;
    box->show();
    box->raise();
    box->activateWindow();
}

void VLMainMenuWindowController::feedbackClicked() {
    const QUrl base = m_services.feedbackURL();
    // No feedback page means the action does nothing.
    if (base.isEmpty() || !base.isValid()) {
        return;
    }
    const auto user = m_services.currentUser();
    // The name and version are inserted as they are; an address they break opens nothing.
    const QUrl url(base.toString() + QStringLiteral("?name=%1&version=%2")
                                         .arg(user ? user->userName : QString(), m_services.shortVersion()),
                   QUrl::StrictMode);
    if (url.isValid()) {
        m_services.openUrl(url);
    }
}

void VLMainMenuWindowController::helpClicked() {
    // The help and other-clients URLs are passed to openUrl without checks.
    m_services.openUrl(m_services.helpURL());
}

void VLMainMenuWindowController::otherPlatformsClicked() {
    m_services.openUrl(m_services.otherClientsURL());
}

void VLMainMenuWindowController::quitClicked() {
    m_services.quit();
}
