/*
 * Connects the login window and the sync session to the desktop. The login window controller is
 * built lazily with hooks for analytics, alerts, folder choice, database migration, exclusions,
 * starting sync and quitting, and startSync creates or replaces the VLSyncSession for the current
 * user. Exclusions read from the old database wait in m_migratedExclusions until a session exists
 * to take them. Alerts and folder dialogs run modally and report back through callbacks once
 * closed.
 */
#include "ui/VLDesktopAppUI.h"

#include "account/VLClient.h"
#include "account/VLClientErrors.h"
#include "app/LumoAnalytics.h"
#include "app/VLOldDBManager.h"
#include "protocol/VLAccountMessages.h"
#include "shell/VLShellHost.h"
#include "sync/VLSyncManager.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

namespace {

// Runs the alert modally; dismissed is called only after the box closes, and an empty button title
// falls back to a default label.
void runAlert(QWidget* parent, const VLAlert& alert, const std::function<void()>& dismissed) {
    QMessageBox box(parent);
    box.setWindowTitle(QStringLiteral("沃棱"));
    box.setText(alert.messageText);
    box.setInformativeText(alert.informativeText);
    box.addButton(alert.buttonTitle.isEmpty() ? QStringLiteral("确定") : alert.buttonTitle,
                  QMessageBox::AcceptRole);
    box.exec();
    if (dismissed) {
        dismissed();
    }
}

} // namespace

VLDesktopAppUI::VLDesktopAppUI(std::shared_ptr<VLShellHost> host) : m_host(std::move(host)) {}

VLDesktopAppUI::~VLDesktopAppUI() {
    resetSession();
    m_login.reset();
}

// Built on first use and kept for the object's lifetime; the hooks capture this, which holds
// because m_login is owned here and reset in the destructor.
VLLoginWindowController& VLDesktopAppUI::loginWindowController() {
    if (m_login) {
        return *m_login;
    }
    VLLoginServices services;
    services.identifyUser = [](const QString& userId) {
        if (LumoAnalytics* analytics = LumoAnalytics::sharedInstance()) {
            analytics->identifyWithUserId(userId);
        }
    };
    services.trackEvent = [](int eventId, const QVariantMap& properties) {
        if (LumoAnalytics* analytics = LumoAnalytics::sharedInstance()) {
            analytics->trackEvent(static_cast<quint64>(eventId), properties);
        }
    };
    services.showAlert = [this](const VLAlert& alert, std::function<void()> dismissed) {
        // The alert is parented to the login window when one exists.
        runAlert(m_login ? m_login->window() : nullptr, alert, dismissed);
    };
    services.chooseDirectory = [this](QWidget* window, const QString& message,
                                      std::function<void(std::optional<QString>)> completion) {
        chooseDirectory(window, message, std::move(completion));
    };
    services.migrateOldDatabase = [this](quint64 uid) { migrateOldDatabase(uid); };
    services.setNonSyncPathsFromWeb = [this](const QStringList& paths, std::function<void()> completion) {
        if (m_session) {
            m_session->engine().setNonSyncPathsFromWeb(paths, std::move(completion));
            return;
        }
        // No engine yet: the records are written for the engine to read at its start.
        VLLoginWindowController::storeNonSyncPaths(paths, std::move(completion));
    };
    services.startSync = [this] { startSync(); };
    // exit(), not quit(): quit() asks every window first, and the tray fallback window refuses.
    services.quitApplication = [] { QCoreApplication::exit(0); };
    m_login = std::make_unique<VLLoginWindowController>(std::move(services));
    return *m_login;
}

void VLDesktopAppUI::showAlert(const VLAlert& alert, std::function<void()> dismissed) {
    runAlert(nullptr, alert, dismissed);
}

void VLDesktopAppUI::showAlert(QObject* window, const VLAlert& alert, std::function<void()> dismissed) {
    runAlert(qobject_cast<QWidget*>(window), alert, dismissed);
}

void VLDesktopAppUI::chooseDirectory(QObject* window, const QString& message,
                                     std::function<void(std::optional<QString>)> completion) {
    QFileDialog dialog(qobject_cast<QWidget*>(window), message);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        completion(std::nullopt);
        return;
    }
    // Links are resolved: the folder that is synchronised is the real one.
    const QString chosen = dialog.selectedFiles().constFirst();
    // canonicalFilePath is empty when the path cannot be resolved, so the chosen path is passed on
    // as picked in that case; a cancelled dialog or empty selection yields nullopt.
    const QString real = QFileInfo(chosen).canonicalFilePath();
    completion(real.isEmpty() ? chosen : real);
}

void VLDesktopAppUI::showLoginWindow() {
    loginWindowController().showWindowAndMakeItKeyWindow();
}

void VLDesktopAppUI::loginWindowHandleFailure(const VLError& error) {
    VLLoginWindowController& login = loginWindowController();
    // A first start has no stored credential: the window simply asks for one.
    if (error.domain() == QLatin1String(VLClientErrors::kDomain) &&
        error.code() == VLClientErrors::NoStoredCredential) {
        login.showWindowAndMakeItKeyWindow();
        return;
    }
    login.handleFailureWithError(error);
}

void VLDesktopAppUI::loginWindowHandleSuccess(const std::shared_ptr<VLLoginResult>& result) {
    loginWindowController().handleSuccessWithLoginResult(result);
}

void VLDesktopAppUI::terminate(int exitCode) {
    QApplication::exit(exitCode);
}

void VLDesktopAppUI::migrateOldDatabase(quint64 uid) {
    VLOldDBManager::Hooks hooks;
    // Exclusions found in the old database are held in m_migratedExclusions until startSync hands
    // them to the engine.
    hooks.setNonSyncPaths = [this](const QStringList& paths) { m_migratedExclusions = paths; };
    // The folder was just chosen or confirmed in the login window: it is kept.
    hooks.setVorlenPath = [](const QString&) {};
    VLOldDBManager manager(uid, VLOldDBManager::previousGenerationDataPath(), hooks);
    manager.transferOldVorlenDatabaseToNewVersionEnvironment();
}

void VLDesktopAppUI::startSync() {
    const auto user = VLClient::sharedClient().currentUser();
    // Without a logged-in user with a non-zero uid and a sync folder, nothing starts and no
    // callback runs.
    if (!user || user->uid == 0 || user->vorlenPath().isEmpty()) {
        return;
    }
    // Example: a session for folder A while the user is now on folder B is destroyed and replaced;
    // the same folder reuses the existing session.
    if (m_session && m_session->vorlenPath() != user->vorlenPath()) {
        resetSession();
    }
    if (!m_session) {
        m_session = std::make_unique<VLSyncSession>(user->uid, user->vorlenPath(), m_host);
    }
    // Migrated exclusions are applied once and then cleared, so a later startSync does not apply
    // them again.
    if (!m_migratedExclusions.isEmpty()) {
        m_session->engine().setNonSyncPaths(m_migratedExclusions, false, {});
        m_migratedExclusions.clear();
    }
    m_session->start();
    if (onSyncStarted) {
        onSyncStarted(*m_session);
    }
}

void VLDesktopAppUI::stopSync() {
    if (m_session) {
        m_session->stop();
    }
}

void VLDesktopAppUI::resetSession() {
    m_session.reset();
}
