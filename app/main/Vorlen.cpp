// Vorlen: the desktop program. Runs the start-up sequence with the status item in the desktop's
// tray (or its fallback window), the login, main menu, preferences and mass-deletion windows, and
// synchronises the signed-in user's folder until it is told to quit (menu, SIGTERM, SIGINT).

#include "account/VLClient.h"
#include "actions/VLSyncActionManager.h"
#include "app/DLSecurityBox.h"
#include "app/LumoAnalytics.h"
#include "app/Ruvik.h"
#include "app/SUUpdater.h"
#include "app/VLDesktopUserNotifier.h"
#include "app/VLLaunchAgent.h"
#include "env/VLBuildInfo.h"
#include "env/VLCurrentUser.h"
#include "env/VLDeployment.h"
#include "env/VLEnvironmentInfo.h"
#include "env/VLUserDefaults.h"
#include "http/AFHTTPClient.h"
#include "platform/VLInstanceRegistry.h"
#include "platform/VLPaths.h"
#include "shell/VLAppDelegate.h"
#include "shell/VLDebugLog.h"
#include "shell/VLMainMenuController.h"
#include "shell/VLQuitSignals.h"
#include "shell/VLShellHost.h"
#include "shell/VLSyncStatusManager.h"
#include "store/VLPersistentManager.h"
#include "sync/VLSyncManager.h"
#include "ui/VLDesktopAppUI.h"
#include "ui/VLMassDeletion.h"
#include "ui/VLPreferenceWindowController.h"
#include "ui/VLQtTranslations.h"
#include "ui/VLStatusItem.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QTimer>
#include <QUrl>
#include <unistd.h>

namespace {

// The launcher beside the program (build tree), else where an installation puts it.
QString launcherPath() {
    const QString dir = QCoreApplication::applicationDirPath();
    const QString beside = dir + QStringLiteral("/VLLauncher");
    if (QFileInfo(beside).isExecutable()) {
        return beside;
    }
    return QDir::cleanPath(dir + QLatin1Char('/') + QStringLiteral(VORLEN_INSTALLED_LAUNCHER));
}

// $VORLEN_DEPLOYMENT wins; otherwise a deployment file in the settings folder points the program
// at a service other than the built-in one. A file that cannot be read leaves the built-in one.
void loadDeploymentFile() {
    if (!qEnvironmentVariableIsEmpty("VORLEN_DEPLOYMENT")) {
        return;
    }
    const QString file = VLPaths::configHome() + QLatin1Char('/') +
                         QString::fromLatin1(VLBuildInfo::kBundleIdentifier) +
                         QStringLiteral("/deployment.json");
    if (!QFileInfo::exists(file)) {
        return;
    }
    QString error;
    const VLDeployment deployment = VLDeployment::fromFile(file, VLDeployment::defaults(), &error);
    if (!error.isEmpty()) {
        qWarning("%s", qPrintable(error));
        return;
    }
    VLDeployment::setCurrent(deployment);
}

// One program per data folder: besides the desktop program's own registration, the headless
// client's registration for the same data folder counts, since two engines on one store and one
// folder would undo each other's work. Fills runningPath with the copy that runs.
bool isUniqueOnDataFolder(QString* runningPath) {
    if (!VLEnvironmentInfo::isUniqueApplication()) {
        *runningPath = VLEnvironmentInfo::alreadyRunningApplicationURL();
        return false;
    }
    const QString dataFolder = VLEnvironmentInfo::applicationSupportPath();
    const QString id =
        QString::fromLatin1(VLBuildInfo::kBundleIdentifier) + QStringLiteral(".data-") +
        QString::fromLatin1(
            QCryptographicHash::hash(dataFolder.toUtf8(), QCryptographicHash::Sha1).toHex().left(16));
    VLInstanceRegistry::Instance holder;
    if (!VLInstanceRegistry::registerCurrentProcess(id, &holder)) {
        *runningPath = holder.executablePath;
        return false;
    }
    return true;
}

// The custom folder icons, by the names the engine asks for: in share/vorlen/folder-icons beside
// the program's bin folder (installed, and in the build tree). Empty when there is no such file.
QString folderIconFile(const QString& imageName) {
    if (imageName.isEmpty() || imageName.contains(QLatin1Char('/')) ||
        imageName.startsWith(QLatin1Char('.'))) {
        return {};
    }
    const QString file = QDir::cleanPath(QCoreApplication::applicationDirPath() +
                                         QStringLiteral("/../share/vorlen/folder-icons/") + imageName);
    return QFileInfo(file).isFile() ? file : QString();
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QGuiApplication::setDesktopFileName(QStringLiteral("com.halvex.Vorlen"));
    // The name panels show for the tray item; the requests keep the program's Latin name.
    AFHTTPClient::setUserAgentComponents(QStringLiteral("Vorlen"), QString(), QString());
    QCoreApplication::setApplicationName(QStringLiteral("沃棱"));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("com.halvex.Vorlen")));
    VLInstallQtChineseTranslations(app);
    VLDebugLog::install();
    qInfo().noquote() << QStringLiteral("platform plugin: %1").arg(QGuiApplication::platformName());
    // A crash leaves a report that the reporter sends at the next start.
    Ruvik::installCrashHandler();
    loadDeploymentFile();
    VLLaunchAgent::sharedAgent().setLauncherPath(launcherPath());
    // Qt's quit() first asks every window to close, and the tray's fallback window refuses (it
    // minimises instead): every way out of the program ends the event loop directly.
    VLLaunchAgent::sharedAgent().setTerminateHandler([] { QCoreApplication::exit(0); });

    auto host = std::make_shared<VLShellHost>();
    auto ui = std::make_shared<VLDesktopAppUI>(host);
    auto notifier = std::make_shared<VLDesktopUserNotifier>();
    notifier->setActivationHandler([](const QVariantMap& info) {
        const QString type = info.value(QStringLiteral("type")).toString();
        if (type.isEmpty() || type == QLatin1String("LocalFile")) {
            QDesktopServices::openUrl(QUrl::fromLocalFile(VLCurrentUser::vorlenPath()));
        } else if (type == QLatin1String("WebUrl")) {
            QDesktopServices::openUrl(QUrl(info.value(QStringLiteral("url")).toString()));
        }
    });
    host->iconFile = folderIconFile;
    host->onStopSync = [ui] { ui->stopSync(); };
    host->onHeldDeletions = [](const VLHeldDeletions& held) {
        VLMassDeletionWindow::sharedWindow().showHeldDeletions(held);
    };
    host->onReport = [notifier](const QString& message) { notifier->deliverNotification(message, {}); };
    VLClient& client = VLClient::sharedClient();
    client.setApplicationHost(host);
    client.setClientUI(ui);
    client.setUserNotifier(notifier);

    auto status = std::make_unique<VLSyncStatusManager>(VLSyncStatusSources::engine(
        [notifier](const QString& text) { notifier->deliverStatusNotification(text); }));
    VLMainMenuServices menuServices;
    menuServices.quit = [] { QCoreApplication::exit(0); };
    menuServices.showPreferences = [] {
        VLPreferenceWindowController::sharedPrefsWindowController().showWindow();
    };
    std::shared_ptr<VLTrayStatusItem> item = makeDesktopStatusItem(menuServices);
    VLMainMenuController::Inputs inputs;
    inputs.isReachable = [] { return VLClient::sharedClient().isReachable(); };
    inputs.hasCurrentUser = [] { return VLClient::sharedClient().currentUserUid() != 0; };
    inputs.isSyncing = [ui] { return ui->session() && ui->session()->engine().isSyncing(); };
    inputs.indexQueueIsEmpty = [ui] {
        return !ui->session() || ui->session()->engine().fetchIndexQueueCount() == 0;
    };
    auto menu = std::make_unique<VLMainMenuController>(item, inputs, status.get());
    VLMainMenuController::setSharedMenuController(menu.get());
    host->onWillFetchUpdate = [&status] {
        if (status) {
            status->synchronize();
        }
    };
    // Whether through the window or automatically: the item leaves its grey state at once and the
    // recent files are the new user's.
    ui->onSyncStarted = [&menu](VLSyncSession&) {
        if (menu) {
            menu->handleUserLogin();
        }
    };
    client.addReachabilityObserver([&menu](bool) { menu->handleReachabilityChange(); });

    QString runningPath;
    VLAppServices services;
    services.isUniqueApplication = [&runningPath] { return isUniqueOnDataFolder(&runningPath); };
    services.alreadyRunningApplicationURL = [&runningPath] { return runningPath; };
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
    services.startUpdateChecks = [notifier] {
        SUUpdater& updater = SUUpdater::sharedUpdater();
        // The start-up and daily checks speak only of a newer version; a click opens its page.
        updater.setUpdateFoundHandler(SUUpdater::notifyingHandler(notifier));
        updater.setAutomaticallyChecksForUpdates(true);
        updater.checkForUpdatesInBackground();
    };
    services.isReachable = [] { return VLClient::sharedClient().isReachable(); };
    services.autoLogin = [](VLAppServices::LoginCompletion completion) {
        VLClient::sharedClient().autoLoginWithCompletion(std::move(completion));
    };
    services.stopSync = [] { VLClient::sharedClient().terminate(); };
    VLAppDelegate delegate(ui, menu.get(), services);

    VLQuitSignals::install([](int) { QCoreApplication::exit(0); });
    QTimer::singleShot(0, [&delegate] { delegate.applicationDidFinishLaunching(); });
    const int code = QApplication::exec();

    delegate.applicationWillTerminate();
    host->stopZeph();
    VLPreferenceWindowController::resetSharedPrefsWindowController();
    VLMassDeletionWindow::resetSharedWindow();
    // Joins the engine's threads; unfinished work stays in the store for the next start.
    const bool synced = ui->session() != nullptr;
    ui->resetSession();
    if (synced) {
        VLPersistentManager* store = VLPersistentManager::sharedManager();
        store->performBlockAndWait([store] { store->save(); });
    }
    VLMainMenuController::setSharedMenuController(nullptr);
    menu.reset();
    VLMainMenuWindowController::setSharedWindowController(nullptr);
    item.reset();
    status.reset();
    VLClient::resetSharedClient();
    VLSyncActionManager::resetSharedManager();
    VLPersistentManager::resetSharedManager();
    // Saved and joined; the remaining static objects need no destruction.
    ::_exit(code);
}
