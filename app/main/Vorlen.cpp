// Vorlen: the desktop program. Runs the start-up sequence with a tray item showing the sync state;
// the windows (login, main menu, preferences) are added on top of the same shell.

#include "account/VLClient.h"
#include "actions/VLSyncActionManager.h"
#include "app/DLSecurityBox.h"
#include "app/LumoAnalytics.h"
#include "app/Ruvik.h"
#include "app/SUUpdater.h"
#include "app/VLDesktopUserNotifier.h"
#include "app/VLLaunchAgent.h"
#include "env/VLCurrentUser.h"
#include "env/VLEnvironmentInfo.h"
#include "env/VLUserDefaults.h"
#include "protocol/VLAccountMessages.h"
#include "shell/VLAppDelegate.h"
#include "shell/VLDebugLog.h"
#include "shell/VLMainMenuController.h"
#include "shell/VLQuitSignals.h"
#include "shell/VLShellHost.h"
#include "shell/VLSyncStatusManager.h"
#include "store/VLPersistentManager.h"
#include "sync/VLSyncManager.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <unistd.h>

namespace {

// The tray item until the windows exist: the state's image, the status line as tool tip and
// first menu entry, "open folder" and "quit".
class TrayView : public VLStatusItemView {
public:
    TrayView() {
        m_menu.addAction(&m_line);
        m_line.setEnabled(false);
        m_menu.addSeparator();
        QObject::connect(m_menu.addAction(QStringLiteral("打开沃棱文件夹")), &QAction::triggered, [] {
            const QString path = VLCurrentUser::vorlenPath();
            if (!path.isEmpty()) {
                QDesktopServices::openUrl(QUrl::fromLocalFile(path));
            }
        });
        QObject::connect(m_menu.addAction(QStringLiteral("退出沃棱")), &QAction::triggered,
                         [] { QApplication::quit(); });
        m_tray.setContextMenu(&m_menu);
        setImage(QStringLiteral("status_item_off"));
        m_tray.show();
    }
    void setImage(const QString& name) override {
        // Plain artwork: a ring whose colour follows the state.
        QPixmap pixmap(32, 32);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor colour = name == QLatin1String("status_item_off")    ? QColor(140, 140, 140)
                              : name == QLatin1String("status_item_busy") ? QColor(40, 120, 220)
                                                                          : QColor(40, 170, 90);
        painter.setPen(QPen(colour, 4));
        painter.drawEllipse(QRectF(5, 5, 22, 22));
        m_tray.setIcon(QIcon(pixmap));
    }
    void setToolTip(const QString& text) override {
        m_tip = text;
        m_tray.setToolTip(m_tip.isEmpty() ? m_line.text() : m_tip);
    }
    void setStatusLine(const QString& text) override {
        m_line.setText(text);
        m_tray.setToolTip(m_tip.isEmpty() ? text : m_tip);
    }
    QSystemTrayIcon& tray() { return m_tray; }

private:
    QSystemTrayIcon m_tray;
    QMenu m_menu;
    QAction m_line;
    QString m_tip;
};

class DesktopUI : public VLAppUI, public VLClientUI {
public:
    explicit DesktopUI(TrayView* tray, std::shared_ptr<VLShellHost> host)
        : m_tray(tray), m_host(std::move(host)) {}

    void showAlert(const VLAlert& alert, std::function<void()> dismissed) override {
        QMessageBox box;
        box.setText(alert.messageText);
        box.setInformativeText(alert.informativeText);
        box.addButton(alert.buttonTitle.isEmpty() ? QStringLiteral("确定") : alert.buttonTitle,
                      QMessageBox::AcceptRole);
        box.exec();
        dismissed();
    }
    void showAlert(QObject*, const VLAlert& alert, std::function<void()> dismissed) override {
        showAlert(alert, std::move(dismissed));
    }
    void showLoginWindow() override {
        m_tray->tray().showMessage(QStringLiteral("沃棱"), QStringLiteral("请登录沃棱账号后开始同步"));
    }
    void loginWindowHandleFailure(const VLError& error) override {
        m_tray->tray().showMessage(QStringLiteral("沃棱"), error.localizedDescription());
    }
    void loginWindowHandleSuccess(const std::shared_ptr<VLLoginResult>&) override {
        auto user = VLClient::sharedClient().currentUser();
        if (!user || user->vorlenPath().isEmpty() || !QFileInfo(user->vorlenPath()).isDir() || session) {
            return; // the folder choice comes with the login window
        }
        session = std::make_unique<VLSyncSession>(user->uid, user->vorlenPath(), m_host);
        session->start();
    }
    void terminate(int exitCode) override { QApplication::exit(exitCode); }

    std::unique_ptr<VLSyncSession> session;

private:
    TrayView* m_tray;
    std::shared_ptr<VLShellHost> m_host;
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    VLDebugLog::install();

    auto host = std::make_shared<VLShellHost>();
    auto tray = std::make_shared<TrayView>();
    auto ui = std::make_shared<DesktopUI>(tray.get(), host);
    auto notifier = std::make_shared<VLDesktopUserNotifier>();
    notifier->setActivationHandler([](const QVariantMap& info) {
        const QString type = info.value(QStringLiteral("type")).toString();
        if (type.isEmpty() || type == QLatin1String("LocalFile")) {
            QDesktopServices::openUrl(QUrl::fromLocalFile(VLCurrentUser::vorlenPath()));
        } else if (type == QLatin1String("WebUrl")) {
            QDesktopServices::openUrl(QUrl(info.value(QStringLiteral("url")).toString()));
        }
    });
    host->onStopSync = [ui] {
        if (ui->session) {
            ui->session->stop();
        }
    };
    VLClient& client = VLClient::sharedClient();
    client.setApplicationHost(host);
    client.setClientUI(ui);
    client.setUserNotifier(notifier);

    auto status = std::make_unique<VLSyncStatusManager>(VLSyncStatusSources::engine(
        [notifier](const QString& text) { notifier->deliverNotification(text, {}); }));
    VLMainMenuController::Inputs inputs;
    inputs.isReachable = [] { return VLClient::sharedClient().isReachable(); };
    inputs.hasCurrentUser = [] { return VLClient::sharedClient().currentUserUid() != 0; };
    inputs.isSyncing = [ui] { return ui->session && ui->session->engine().isSyncing(); };
    inputs.indexQueueIsEmpty = [ui] {
        return !ui->session || ui->session->engine().fetchIndexQueueCount() == 0;
    };
    auto menu = std::make_unique<VLMainMenuController>(tray, inputs, status.get());
    VLMainMenuController::setSharedMenuController(menu.get());
    client.addReachabilityObserver([&menu](bool) { menu->handleReachabilityChange(); });

    VLAppServices services;
    services.isUniqueApplication = [] { return VLEnvironmentInfo::isUniqueApplication(); };
    services.alreadyRunningApplicationURL = [] { return VLEnvironmentInfo::alreadyRunningApplicationURL(); };
    services.terminateInjectFinderIfNeeded = [] { VLEnvironmentInfo::ternimateInjectFinderIfNeeded(); };
    services.startAnalytics = [] {
        LumoAnalytics& analytics = LumoAnalytics::sharedInstanceWithSecurityBox(
            DLSecurityBox::boxWithEnv(DLSecurityBox::kBuildEnvironmentCode));
        analytics.setPlatform(QStringLiteral("8"));
        analytics.setChannel(QStringLiteral("80001"));
        analytics.trackEvent(8024);
        analytics.identifyWithUserId(QStringLiteral("0"));
    };
    services.trackEvent = [host](int eventId) { host->trackEvent(eventId); };
    services.applyPreferences = [] {
        VLUserDefaults& defaults = VLUserDefaults::sharedInstance();
        defaults.setUpdateToBeta(defaults.updateToBeta());
        VLLaunchAgent::sharedAgent().setAutoLaunchWhenLogin(defaults.launchWhenLogin());
    };
    services.reportCrashes = [] {
        Ruvik& ruvik = Ruvik::sharedRuvikWithProjectSlug(QStringLiteral("vorlen-mac"));
        ruvik.reportCrashIfNeeded();
        ruvik.fetchProjectInfoWithCompletion({});
    };
    services.startUpdateChecks = [] {
        SUUpdater& updater = SUUpdater::sharedUpdater();
        updater.setAutomaticallyChecksForUpdates(true);
        updater.checkForUpdatesInBackground();
    };
    services.isReachable = [] { return VLClient::sharedClient().isReachable(); };
    services.autoLogin = [](VLAppServices::LoginCompletion completion) {
        VLClient::sharedClient().autoLoginWithCompletion(std::move(completion));
    };
    services.stopSync = [] { VLClient::sharedClient().terminate(); };
    VLAppDelegate delegate(ui, menu.get(), services);

    QObject::connect(&tray->tray(), &QSystemTrayIcon::activated,
                     [&menu](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::Trigger) {
                             menu->statusItemClicked();
                         }
                     });
    VLQuitSignals::install([](int) { QApplication::quit(); });
    QTimer::singleShot(0, [&delegate] { delegate.applicationDidFinishLaunching(); });
    const int code = QApplication::exec();

    delegate.applicationWillTerminate();
    host->stopZeph();
    if (ui->session) {
        ui->session.reset();
        VLPersistentManager* store = VLPersistentManager::sharedManager();
        store->performBlockAndWait([store] { store->save(); });
    }
    VLMainMenuController::setSharedMenuController(nullptr);
    menu.reset();
    status.reset();
    VLClient::resetSharedClient();
    VLSyncActionManager::resetSharedManager();
    VLPersistentManager::resetSharedManager();
    // Saved and joined; the remaining static objects need no destruction.
    ::_exit(code);
}
