/*
 * Builds the preferences window: a toolbar that switches among the general, advanced and about
 * panes held in a stacked widget. Every outside operation goes through VLPreferenceServices, and
 * the constructor fills the empty members from standard(), which binds them to the shared client,
 * sync engine, store, launch agent and updater. While the window is visible, a timer samples
 * engine state off the main thread. applyEngineState then disables the choose-folders button while
 * the engine is busy, and turns it back on only after a quiet delay that each new state cancels.
 * Callbacks hold a weak_ptr to m_alive and do nothing once it has expired with the controller.
 */
#include "ui/VLPreferenceWindowController.h"

#include "account/VLClient.h"
#include "actions/VLSyncActionManager.h"
#include "app/VLLaunchAgent.h"
#include "env/VLBuildInfo.h"
#include "env/VLUserDefaults.h"
#include "protocol/VLAccountMessages.h"
#include "store/VLPersistentManager.h"
#include "sync/VLSyncManager.h"
#include "update/VLUpdateManager.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QTextBrowser>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

// The window's resources live in this static library; registered before first use.
static void initPreferenceResources() {
    // Registers the compiled resource named preference, so that ":/preference/..." paths resolve.
    // licenceText calls this before every read.
    Q_INIT_RESOURCE(preference);
}

namespace {

const QString kChooseFolderTitle = QStringLiteral("选择同步文件夹");
const QString kChooseFolderLaterTip = QStringLiteral("请稍后再选择同步文件夹");
const QString kClearCacheTip = QStringLiteral("如果出现同步异常，可以尝试清除缓存数据");
// The folder popup always ends with this item. Activating whatever is last starts a directory
// move.
const QString kOtherFolderItem = QStringLiteral("其他...");

// A function-local static, created on the first call rather than when the program loads.
// resetSharedPrefsWindowController empties it.
std::unique_ptr<VLPreferenceWindowController>& sharedSlot() {
    static std::unique_ptr<VLPreferenceWindowController> slot;
    return slot;
}

// A button at its natural width at the start of a form row.
QHBoxLayout* leading(QWidget* widget) {
    auto* row = new QHBoxLayout;
    row->addWidget(widget);
    row->addStretch(1);
    return row;
}

// Uses the desktop theme's icon by name when one exists, and otherwise the style's standard
// pixmap.
QIcon themeIcon(const char* name, QStyle::StandardPixmap fallback) {
    return QIcon::fromTheme(QString::fromLatin1(name), QApplication::style()->standardIcon(fallback));
}

// Counts are read off the main thread, on a queue of their own that lives for the process.
VLDispatchQueue& engineSamplingQueue() {
    static VLDispatchQueue* queue = new VLDispatchQueue(QStringLiteral("com.vorlen.preferences.engine"));
    return *queue;
}

} // namespace

VLPreferenceServices VLPreferenceServices::standard() {
    VLPreferenceServices s;
    s.currentUser = [] { return VLClient::sharedClient().currentUser(); };
    s.moveVorlenDirectory = [](QWidget* window) {
        VLClient::sharedClient().moveVorlenDirectoryWithWindow(window);
    };
    s.logout = [] { VLClient::sharedClient().logout(); };
    s.setAutoLaunchWhenLogin = [](bool enabled) {
        VLLaunchAgent::sharedAgent().setAutoLaunchWhenLogin(enabled);
    };
    // Sampling runs on engineSamplingQueue, and the result is always posted back to the main queue
    // for done. With no manager, or one that is not syncing, a default-constructed EngineState
    // goes back unchanged.
    s.fetchEngineState = [](std::function<void(EngineState)> done) {
        engineSamplingQueue().async([done = std::move(done)] {
            EngineState state;
            VLSyncManager* manager = VLSyncManager::sharedManager();
            if (manager && manager->isSyncing()) {
                const bool scanning = manager->hasPendingScans();
                // Enumeration counts as complete only when no scans are pending. activity packs
                // five numbers: sync queue, all syncs, index queue, scanning as 0 or 1, and
                // updating as 0 or 1. A change in any one of them makes the next comparison
                // differ.
                state.completeEnumerateRoot = !scanning;
                state.isUpdating = manager->updateManager() && manager->updateManager()->isUpdating();
                VLSyncActionManager& actions = VLSyncActionManager::sharedManager();
                state.activity = {actions.fetchSyncQueueCount(), actions.fetchAllSyncCount(),
                                  manager->fetchIndexQueueCount(), scanning ? 1 : 0,
                                  state.isUpdating ? 1 : 0};
            }
            VLDispatchQueue::main().async([done, state] { done(state); });
        });
    };
    s.selectiveSync.isReachable = [] { return VLClient::sharedClient().isReachable(); };
    s.selectiveSync.fetchTree = [](std::function<void(bool, std::shared_ptr<VLFileTree>)> done) {
        VLClient::sharedClient().fetchSelectSyncPathFromDBWithCompletion(std::move(done));
    };
    s.selectiveSync.setNonSyncPaths = [](const QStringList& paths, bool needSync,
                                         std::function<void()> done) {
        VLSyncManager* manager = VLSyncManager::sharedManager();
        if (!manager) {
            done(); // nothing syncs: the choice button is disabled then, so this is a late close
            return;
        }
        manager->setNonSyncPaths(paths, needSync, std::move(done));
    };
    // With no store, done runs at once. Otherwise the deletion and the save run inside
    // performBlock, and done is posted to the main queue after them.
    s.deleteAllTrees = [](std::function<void()> done) {
        VLPersistentManager* store = VLPersistentManager::sharedManager();
        if (!store) {
            done();
            return;
        }
        store->performBlock([store, done = std::move(done)] {
            store->deleteAllTrees();
            // Saved before the restart, so the next run really starts from an empty store.
            store->save();
            VLDispatchQueue::main().async(done);
        });
    };
    s.restartApp = [] { VLLaunchAgent::sharedAgent().restartApp(); };
    // The updater's VLError is reduced to a string that is empty when there is no error. That is
    // how the controller tells a failed check from an up-to-date one.
    s.checkForUpdates = [](UpdateCheckDone done) {
        SUUpdater::sharedUpdater().checkForUpdates(
            [done = std::move(done)](const std::optional<SUAppcastItem>& item, const VLError& error) {
                done(item, error.isError() ? error.localizedDescription() : QString());
            });
    };
    // Returns the handle from VLDispatchQueue::main().after. The controller keeps it in
    // m_pendingEnable and cancels it through that handle.
    s.schedule = [](int delayMs, std::function<void()> block) {
        return VLDispatchQueue::main().after(delayMs, std::move(block));
    };
    return s;
}

VLPreferenceWindowController& VLPreferenceWindowController::sharedPrefsWindowController() {
    auto& slot = sharedSlot();
    if (!slot) {
        slot = std::make_unique<VLPreferenceWindowController>();
    }
    return *slot;
}

void VLPreferenceWindowController::resetSharedPrefsWindowController() {
    sharedSlot().reset();
}

VLPreferenceWindowController::VLPreferenceWindowController(VLPreferenceServices services, QWidget* parent)
    : QWidget(parent, Qt::Window), m_services(std::move(services)) {
    // Whatever the caller left empty comes from the program's shared services.
    const VLPreferenceServices standard = VLPreferenceServices::standard();
    // A generic lambda over each std::function member. A member the caller set is left alone; only
    // empty ones take the standard binding.
    auto fill = [](auto& member, const auto& fallback) {
        if (!member) {
            member = fallback;
        }
    };
    fill(m_services.currentUser, standard.currentUser);
    fill(m_services.moveVorlenDirectory, standard.moveVorlenDirectory);
    fill(m_services.logout, standard.logout);
    fill(m_services.setAutoLaunchWhenLogin, standard.setAutoLaunchWhenLogin);
    fill(m_services.fetchEngineState, standard.fetchEngineState);
    fill(m_services.selectiveSync.isReachable, standard.selectiveSync.isReachable);
    fill(m_services.selectiveSync.fetchTree, standard.selectiveSync.fetchTree);
    fill(m_services.selectiveSync.setNonSyncPaths, standard.selectiveSync.setNonSyncPaths);
    fill(m_services.deleteAllTrees, standard.deleteAllTrees);
    fill(m_services.restartApp, standard.restartApp);
    fill(m_services.checkForUpdates, standard.checkForUpdates);
    // defaults and engineSampleIntervalMs are not filled here. defaults() falls back to the shared
    // instance on every call.
    fill(m_services.schedule, standard.schedule);

    setWindowTitle(QStringLiteral("偏好设置"));
    // Closing this window does not end the application, even when it is the last window visible.
    setAttribute(Qt::WA_QuitOnClose, false);

    m_toolBar = new QToolBar(this);
    m_toolBar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    m_toolBar->setMovable(false);
    m_toolBar->setIconSize(QSize(32, 32));
    auto* group = new QActionGroup(this);
    const struct {
        const char* label;
        const char* icon;
        QStyle::StandardPixmap fallback;
    } panes[] = {
        {"通用", "preferences-system", QStyle::SP_ComputerIcon},
        {"高级", "preferences-other", QStyle::SP_FileDialogDetailedView},
        {"关于", "help-about", QStyle::SP_MessageBoxInformation},
    };
    // The index i doubles as the Pane value and as the stack index. The three entries above must
    // therefore stay in the same order as the addWidget calls below and as the Pane enum.
    for (int i = 0; i < 3; ++i) {
        QAction* action = m_toolBar->addAction(themeIcon(panes[i].icon, panes[i].fallback),
                                               QString::fromUtf8(panes[i].label));
        action->setCheckable(true);
        group->addAction(action);
        connect(action, &QAction::triggered, this, [this, i] { showPane(static_cast<Pane>(i)); });
        m_paneActions.append(action);
    }

    m_stack = new QStackedWidget(this);
    m_stack->addWidget(buildGeneralPane());
    m_stack->addWidget(buildAdvancedPane());
    m_stack->addWidget(buildAboutPane());

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_toolBar);
    layout->addWidget(m_stack, 1);
    resize(540, 380);
    // Also checks the first toolbar action, so the toolbar and the stack agree from the start.
    showPane(General);

    // Window load: check boxes from the preferences, and the storage line follows the account.
    m_launchCheckBox->setChecked(defaults().launchWhenLogin());
    m_notificationCheckBox->setChecked(defaults().showsUserNotification());
    m_betaCheckBox->setChecked(defaults().updateToBeta());
    // Usage is refreshed on every disk-usage notification, delivered on the main queue. The
    // destructor resets the observer to stop delivery.
    m_diskUsageObserver = VLNotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(VLDiskUsageChangeNotification), nullptr, &VLDispatchQueue::main(),
        [this](const VLNotification&) { refreshUsage(); });

    // Created stopped. showEvent starts it and hideEvent stops it, so sampling runs only while the
    // window is visible.
    m_sampler = new QTimer(this);
    m_sampler->setInterval(m_services.engineSampleIntervalMs);
    connect(m_sampler, &QTimer::timeout, this, [this] { sampleEngine(); });
}

VLPreferenceWindowController::~VLPreferenceWindowController() {
    *m_alive = false;
    // Cancels the scheduled enable and drops the disk-usage observer, so neither can call into
    // this object while its members are torn down.
    m_pendingEnable.cancel();
    m_diskUsageObserver.reset();
}

// A defaults object supplied in the services takes precedence; otherwise the process-wide instance
// is used.
VLUserDefaults& VLPreferenceWindowController::defaults() const {
    return m_services.defaults ? *m_services.defaults : VLUserDefaults::sharedInstance();
}

QWidget* VLPreferenceWindowController::buildGeneralPane() {
    auto* pane = new QWidget(this);
    m_accountLabel = new QLabel(pane);
    m_accountLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_usageLabel = new QLabel(pane);
    m_logoutButton = new QPushButton(QStringLiteral("退出登录"), pane);
    m_folderPopUp = new QComboBox(pane);
    m_folderPopUp->setIconSize(QSize(19, 19)); // the folder's icon at 0.6 of its 32-pixel size
    m_folderPopUp->setMinimumWidth(200);
    m_launchCheckBox = new QCheckBox(QStringLiteral("登录系统时自动启动沃棱"), pane);
    m_notificationCheckBox = new QCheckBox(QStringLiteral("显示同步开始和完成的通知"), pane);

    auto* account = new QHBoxLayout;
    account->addWidget(m_accountLabel, 1);
    account->addWidget(m_logoutButton);
    auto* form = new QFormLayout(pane);
    form->setContentsMargins(24, 20, 24, 20);
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    form->addRow(QStringLiteral("账号："), account);
    form->addRow(QStringLiteral("空间："), m_usageLabel);
    form->addRow(QStringLiteral("沃棱文件夹位置："), leading(m_folderPopUp));
    form->addRow(QString(), m_launchCheckBox);
    form->addRow(QString(), m_notificationCheckBox);

    connect(m_logoutButton, &QPushButton::clicked, this, [this] { logoutClicked(); });
    // activated fires only on a user's choice. Picking the folder item does nothing; only the last
    // item, "其他...", starts a move.
    connect(m_folderPopUp, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        if (index == m_folderPopUp->count() - 1) {
            otherVorlenDirectoryClick();
        }
    });
    connect(m_launchCheckBox, &QCheckBox::clicked, this,
            [this](bool checked) { openAtLaunchClicked(checked); });
    connect(m_notificationCheckBox, &QCheckBox::clicked, this,
            [this](bool checked) { userNotificationClicked(checked); });
    return pane;
}

QWidget* VLPreferenceWindowController::buildAdvancedPane() {
    auto* pane = new QWidget(this);
    m_chooseFolderButton = new QPushButton(kChooseFolderTitle, pane);
    auto* chooseHint = new QLabel(QStringLiteral("只同步您选择的文件夹，未选择的文件夹将从本机移除。"), pane);
    chooseHint->setWordWrap(true);
    chooseHint->setForegroundRole(QPalette::PlaceholderText);
    m_clearCacheButton = new QPushButton(QStringLiteral("清除缓存"), pane);
    m_clearCacheButton->setToolTip(kClearCacheTip);
    m_chooseFolderButton->setMinimumWidth(m_chooseFolderButton->sizeHint().width() + 24);
    // The choose button gets 24 pixels beyond its natural width, and the clear-cache button copies
    // that minimum so the two buttons line up.
    m_clearCacheButton->setMinimumWidth(m_chooseFolderButton->minimumWidth());
    auto* clearHint = new QLabel(kClearCacheTip + QStringLiteral("。"), pane);
    clearHint->setWordWrap(true);
    clearHint->setForegroundRole(QPalette::PlaceholderText);
    m_betaCheckBox = new QCheckBox(QStringLiteral("接收开发版更新"), pane);

    auto* form = new QFormLayout(pane);
    form->setContentsMargins(24, 20, 24, 20);
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    form->addRow(QStringLiteral("同步文件夹："), leading(m_chooseFolderButton));
    form->addRow(QString(), chooseHint);
    form->addRow(QStringLiteral("缓存数据："), leading(m_clearCacheButton));
    form->addRow(QString(), clearHint);
    form->addRow(QStringLiteral("更新："), m_betaCheckBox);

    connect(m_chooseFolderButton, &QPushButton::clicked, this, [this] { chooseFolderClicked(); });
    connect(m_clearCacheButton, &QPushButton::clicked, this, [this] { removeAllCacheDataClicked(); });
    connect(m_betaCheckBox, &QCheckBox::clicked, this,
            [this](bool checked) { enableDevelopVersion(checked); });
    return pane;
}

QWidget* VLPreferenceWindowController::buildAboutPane() {
    auto* pane = new QWidget(this);
    auto* name = new QLabel(QStringLiteral("沃棱"), pane);
    QFont big = name->font();
    big.setPointSizeF(big.pointSizeF() * 1.4);
    big.setBold(true);
    name->setFont(big);
    m_versionButton = new QPushButton(pane);
    m_versionButton->setFlat(true);
    m_versionButton->setCursor(Qt::PointingHandCursor);
    // versionClicked swaps this text with the build number and back.
    m_versionButton->setText(QStringLiteral("版本 %1").arg(QString::fromLatin1(VLBuildInfo::shortVersion())));
    m_checkUpdatesButton = new QPushButton(QStringLiteral("检查更新"), pane);
    m_licenceView = new QTextBrowser(pane);
    m_licenceView->setOpenExternalLinks(true);
    m_licenceView->setHtml(licenceText());

    auto* header = new QHBoxLayout;
    header->addWidget(name);
    header->addWidget(m_versionButton);
    header->addStretch(1);
    header->addWidget(m_checkUpdatesButton);
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(24, 16, 24, 16);
    layout->addLayout(header);
    layout->addWidget(m_licenceView, 1);

    connect(m_versionButton, &QPushButton::clicked, this, [this] { versionClicked(); });
    connect(m_checkUpdatesButton, &QPushButton::clicked, this, [this] { checkForUpdates(); });
    return pane;
}

// Reads the licence HTML from the compiled resources. If the file cannot be opened, the view stays
// empty.
QString VLPreferenceWindowController::licenceText() {
    initPreferenceResources();
    QFile file(QStringLiteral(":/preference/licences.html"));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(file.readAll());
}

// Pane is used directly as the stack index. m_paneActions.value gives null for an index out of
// range, which only skips the checkmark.
void VLPreferenceWindowController::showPane(Pane pane) {
    m_stack->setCurrentIndex(pane);
    if (QAction* action = m_paneActions.value(pane)) {
        action->setChecked(true);
    }
}

VLPreferenceWindowController::Pane VLPreferenceWindowController::currentPane() const {
    return static_cast<Pane>(m_stack->currentIndex());
}

// Reloads account state before every show, so a reopened window reflects the current user.
void VLPreferenceWindowController::showWindow() {
    reloadUserState();
    show();
    raise();
    activateWindow();
}

// Clearing m_lastActivity makes the first sample after showing always apply, because sampleEngine
// compares against a previous value.
void VLPreferenceWindowController::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    m_lastActivity.reset();
    m_sampler->start();
}

void VLPreferenceWindowController::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    m_sampler->stop();
}

void VLPreferenceWindowController::reloadUserState() {
    auto user = m_services.currentUser();
    // The folder that holds the Vorlen folder, with its icon, and the way to move it elsewhere.
    m_folderPopUp->clear();
    const QString vorlenPath = user ? user->displayVorlenPath() : QString();
    if (!vorlenPath.isEmpty()) {
        // Cleaning the path and then taking absolutePath gives the folder that contains the Vorlen
        // folder. For example, "/Users/a/Vorlen/" gives "/Users/a", shown as "a". A container at
        // the filesystem root has an empty fileName, so the full path "/" is shown instead.
        const QFileInfo container(QFileInfo(QDir::cleanPath(vorlenPath)).absolutePath());
        const QString name =
            container.fileName().isEmpty() ? container.absoluteFilePath() : container.fileName();
        // The container's full path is stored as item data and as the tooltip, while the label
        // shows only its name.
        m_folderPopUp->addItem(QFileIconProvider().icon(container), name, container.absoluteFilePath());
        m_folderPopUp->setItemData(0, container.absoluteFilePath(), Qt::ToolTipRole);
    }
    // Always added. With no user, the popup holds only this item at index 0 and is disabled.
    m_folderPopUp->addItem(kOtherFolderItem);
    m_folderPopUp->setCurrentIndex(0);
    m_folderPopUp->setEnabled(user != nullptr);

    m_accountLabel->setText(user ? user->userName : QString());
    m_logoutButton->setEnabled(user != nullptr);
    refreshUsage();

    // The button starts out enabled. storeDidChange then asks the engine, and a busy answer
    // disables the button again when it arrives.
    m_chooseFolderButton->setEnabled(true);
    m_chooseFolderButton->setText(kChooseFolderTitle);
    m_chooseFolderButton->setToolTip(QString());
    storeDidChange();
}

void VLPreferenceWindowController::refreshUsage() {
    auto user = m_services.currentUser();
    // Shows whatever diskUsage returns for the current user, and an empty text when no one is
    // signed in.
    m_usageLabel->setText(user ? user->diskUsage() : QString());
}

// ---- choose-folders availability ---------------------------------------------------------------

void VLPreferenceWindowController::storeDidChange() {
    // Unlike sampleEngine, this applies the fetched state unconditionally, without comparing it to
    // the last one.
    std::weak_ptr<bool> alive = m_alive;
    m_services.fetchEngineState([this, alive](const VLPreferenceServices::EngineState& state) {
        if (alive.lock()) {
            applyEngineState(state);
        }
    });
}

void VLPreferenceWindowController::sampleEngine() {
    // While a fetch is outstanding, timer ticks are skipped, so requests never overlap on the
    // sampling queue.
    if (m_sampling) {
        return;
    }
    m_sampling = true;
    std::weak_ptr<bool> alive = m_alive;
    m_services.fetchEngineState([this, alive](const VLPreferenceServices::EngineState& state) {
        if (!alive.lock()) {
            return;
        }
        m_sampling = false;
        // Trace: if the last reading was {0,0,0,0,0} and not busy, the same reading returns early
        // and the scheduled enable keeps running. If a queue count goes from 2 to 3, the state is
        // applied again, and the enable is cancelled and rescheduled.
        const bool busy = !state.completeEnumerateRoot || state.isUpdating;
        // Only a change counts: a quiet engine lets the pending enable go ahead.
        if (m_lastActivity && *m_lastActivity == state.activity && busy == m_lastBusy) {
            return;
        }
        applyEngineState(state);
    });
}

void VLPreferenceWindowController::disableChooseFolder(const QString& toolTip) {
    m_chooseFolderButton->setEnabled(false);
    m_chooseFolderButton->setText(kChooseFolderTitle);
    m_chooseFolderButton->setToolTip(toolTip);
}

void VLPreferenceWindowController::applyEngineState(const VLPreferenceServices::EngineState& state) {
    // Every call records the state and cancels any scheduled enable. The button therefore comes on
    // only after the engine has stayed idle with an unchanged reading for kChooseFolderQuietMs.
    const bool busy = !state.completeEnumerateRoot || state.isUpdating;
    m_lastActivity = state.activity;
    m_lastBusy = busy;
    m_pendingEnable.cancel();
    if (busy) {
        // A pending enable is dropped too: it would hand out the choice while the engine works.
        disableChooseFolder(kChooseFolderLaterTip);
        return;
    }
    std::weak_ptr<bool> alive = m_alive;
    // The handle is kept so that the next state, or the destructor, can cancel the enable before
    // it runs.
    m_pendingEnable = m_services.schedule(kChooseFolderQuietMs, [this, alive] {
        if (!alive.lock()) {
            return;
        }
        m_chooseFolderButton->setEnabled(true);
        m_chooseFolderButton->setText(kChooseFolderTitle);
        m_chooseFolderButton->setToolTip(QString());
    });
}

// ---- actions -------------------------------------------------------------------------------------

void VLPreferenceWindowController::logoutClicked() {
    m_services.logout();
}

void VLPreferenceWindowController::otherVorlenDirectoryClick() {
    // When the move call returns, the selection goes back to item 0, so "其他..." does not stay
    // shown as the choice.
    m_services.moveVorlenDirectory(this);
    if (m_folderPopUp->count() > 0) {
        m_folderPopUp->setCurrentIndex(0);
    }
}

void VLPreferenceWindowController::openAtLaunchClicked(bool checked) {
    // The preference is stored first, then the launch agent is told to match it.
    defaults().setLaunchWhenLogin(checked);
    m_services.setAutoLaunchWhenLogin(checked);
}

void VLPreferenceWindowController::userNotificationClicked(bool checked) {
    defaults().setShowsUserNotification(checked);
}

void VLPreferenceWindowController::enableDevelopVersion(bool checked) {
    // Only with the shared defaults is the updater touched here; an injected defaults object skips
    // it.
    if (!m_services.defaults) {
        SUUpdater::sharedUpdater(); // follows the preference from now on
    }
    defaults().setUpdateToBeta(checked);
}

void VLPreferenceWindowController::chooseFolderClicked() {
    // While m_selectiveSyncWindow is set, a click raises that window instead of opening a second
    // one.
    if (m_selectiveSyncWindow) {
        m_selectiveSyncWindow->raise();
        return;
    }
    auto* window = new VLSelectiveSyncWindowController(m_services.selectiveSync, this);
    window->needSync = true;
    window->fetchFromLocal = true;
    m_selectiveSyncWindow = window;
    window->runModalFromWindow(this);
}

void VLPreferenceWindowController::removeAllCacheDataClicked() {
    // Same single-instance rule for the alert, which deletes itself when closed through
    // WA_DeleteOnClose.
    if (m_clearCacheAlert) {
        m_clearCacheAlert->raise();
        return;
    }
    auto* alert = new QMessageBox(this);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setIcon(QMessageBox::Warning);
    alert->setWindowTitle(QStringLiteral("清除缓存"));
    alert->setText(QStringLiteral(
        "清除所有缓存数据后，沃棱将自动重新启动并重新索引所有文件。是否确定清除所有缓存数据？"));
    alert->setInformativeText(QStringLiteral("如果出现同步异常，可以尝试清除缓存数据。"));
    QPushButton* clear = alert->addButton(QStringLiteral("立即清除"), QMessageBox::AcceptRole);
    alert->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    alert->setDefaultButton(clear);
    m_clearCacheAlert = alert;
    std::weak_ptr<bool> alive = m_alive;
    // Only the accept button acts. Once the trees are deleted and saved, the app restarts, unless
    // the controller is already gone.
    connect(alert, &QMessageBox::buttonClicked, this, [this, alive, clear](QAbstractButton* button) {
        if (button != clear) {
            return;
        }
        m_services.deleteAllTrees([this, alive] {
            if (alive.lock()) {
                m_services.restartApp();
            }
        });
    });
    // open() on a window-modal box returns at once, and the answer arrives through buttonClicked.
    alert->setWindowModality(Qt::WindowModal);
    alert->open();
}

void VLPreferenceWindowController::checkForUpdates() {
    // Disabled for the duration of the check and enabled again in the callback. An earlier update
    // alert is closed, so only one is ever shown.
    m_checkUpdatesButton->setEnabled(false);
    std::weak_ptr<bool> alive = m_alive;
    m_services.checkForUpdates(
        [this, alive](const std::optional<SUAppcastItem>& newer, const QString& error) {
            if (!alive.lock()) {
                return;
            }
            m_checkUpdatesButton->setEnabled(true);
            if (m_updateAlert) {
                m_updateAlert->close();
            }
            auto* alert = new QMessageBox(this);
            alert->setAttribute(Qt::WA_DeleteOnClose);
            alert->setWindowTitle(QStringLiteral("检查更新"));
            if (newer) {
                // The display version is preferred, with a fallback to the raw version string when
                // it is empty.
                const QString version = newer->displayVersionString.isEmpty() ? newer->versionString
                                                                              : newer->displayVersionString;
                alert->setText(QStringLiteral("发现新版本 %1").arg(version));
                alert->setInformativeText(QStringLiteral("前往下载页面获取新版本安装包。"));
                QPushButton* download = alert->addButton(QStringLiteral("前往下载"), QMessageBox::AcceptRole);
                alert->addButton(QStringLiteral("以后再说"), QMessageBox::RejectRole);
                const QUrl page = newer->downloadPageURL();
                connect(alert, &QMessageBox::buttonClicked, this, [download, page](QAbstractButton* button) {
                    // The feed is outside input: only a web page is handed to the browser.
                    const QString scheme = page.scheme().toLower();
                    if (button == download && page.isValid() &&
                        (scheme == QLatin1String("https") || scheme == QLatin1String("http"))) {
                        QDesktopServices::openUrl(page);
                    }
                });
            } else if (!error.isEmpty()) {
                alert->setIcon(QMessageBox::Warning);
                alert->setText(QStringLiteral("检查更新失败"));
                alert->setInformativeText(error);
                alert->addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
            } else {
                alert->setText(QStringLiteral("当前已是最新版本"));
                alert->setInformativeText(
                    QStringLiteral("版本 %1").arg(QString::fromLatin1(VLBuildInfo::shortVersion())));
                alert->addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
            }
            m_updateAlert = alert;
            alert->setWindowModality(Qt::WindowModal);
            alert->open();
        });
}

void VLPreferenceWindowController::versionClicked() {
    // Each click toggles between the build number and the short version.
    m_showsBuild = !m_showsBuild;
    m_versionButton->setText(
        m_showsBuild ? QStringLiteral("Build %1").arg(QString::fromLatin1(VLBuildInfo::buildNumber()))
                     : QStringLiteral("版本 %1").arg(QString::fromLatin1(VLBuildInfo::shortVersion())));
}
