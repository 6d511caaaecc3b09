#pragma once

#include "account/VLClientInterfaces.h"
#include "shell/VLAppDelegate.h"
#include "ui/VLLoginWindowController.h"

#include <functional>
#include <memory>

class VLShellHost;
class VLSyncSession;

// The windows of the desktop program behind the shell's seams: alerts as message boxes, the folder
// chooser, and the login window that automatic login lands in, which in turn starts the
// synchronisation session of the signed-in user. Main thread only.
//
// Wiring in the program (after the QApplication exists):
//   auto ui = std::make_shared<VLDesktopAppUI>(host);   // host: the VLShellHost
//   host->onStopSync = [ui] { ui->stopSync(); };
//   VLClient::sharedClient().setClientUI(ui);            // the client's alerts and folder chooser
//   VLAppDelegate delegate(ui, menu, services);          // start-up's windows
//   ... menu inputs read ui->session(); at exit call ui->resetSession() before saving the store.
class VLDesktopAppUI : public VLAppUI, public VLClientUI {
public:
    explicit VLDesktopAppUI(std::shared_ptr<VLShellHost> host);
    ~VLDesktopAppUI() override;

    // ---- start-up and shutdown ----
    void showAlert(const VLAlert& alert, std::function<void()> dismissed) override;
    void showLoginWindow() override;
    void loginWindowHandleFailure(const VLError& error) override;
    void loginWindowHandleSuccess(const std::shared_ptr<VLLoginResult>& result) override;
    void terminate(int exitCode) override;

    // ---- the account client's windows ----
    void showAlert(QObject* window, const VLAlert& alert, std::function<void()> dismissed) override;
    void chooseDirectory(QObject* window, const QString& message,
                         std::function<void(std::optional<QString>)> completion) override;

    // The login window, created on first use.
    VLLoginWindowController& loginWindowController();

    // The running synchronisation, or null before the first successful login.
    VLSyncSession* session() const { return m_session.get(); }
    // Stops synchronisation (the session stays, so pending work resumes with the next start).
    void stopSync();
    // Stops and destroys the session (the program's exit, before the store is saved).
    void resetSession();
    // Runs after a session was created and started.
    std::function<void(VLSyncSession& session)> onSyncStarted;

private:
    void startSync();
    void migrateOldDatabase(quint64 uid);

    std::shared_ptr<VLShellHost> m_host;
    std::unique_ptr<VLLoginWindowController> m_login;
    std::unique_ptr<VLSyncSession> m_session;
    QStringList m_migratedExclusions; // from the previous generation, applied when the session starts
};
