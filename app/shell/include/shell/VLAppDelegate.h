#pragma once

#include "platform/VLDispatch.h"
#include "platform/VLError.h"

#include <QString>
#include <functional>
#include <memory>

class VLLoginResult;
class VLMainMenuController;
struct VLAlert;

// The windows start-up and shutdown open: the modal alert, the login window. The desktop program
// shows them with widgets; the headless client prints the alert and has no login window.
class VLAppUI {
public:
    virtual ~VLAppUI() = default;
    // dismissed runs on the main queue once the alert is closed.
    virtual void showAlert(const VLAlert& alert, std::function<void()> dismissed) = 0;
    // The login window, shown and made key, with a failed automatic login's error.
    virtual void showLoginWindow() = 0;
    virtual void loginWindowHandleFailure(const VLError& error) = 0;
    // A successful automatic login: sync starts, or the merge / folder choice opens first.
    virtual void loginWindowHandleSuccess(const std::shared_ptr<VLLoginResult>& result) = 0;
    // Ends the program (its event loop) with the exit code.
    virtual void terminate(int exitCode) = 0;
};

// What start-up calls, in its order. The program wires the real services; tests record the calls.
struct VLAppServices {
    using LoginCompletion = std::function<void(std::shared_ptr<VLLoginResult> result, const VLError& error)>;

    // True when this is the one running copy (it registers itself); else the running copy's path.
    std::function<bool()> isUniqueApplication;
    std::function<QString()> alreadyRunningApplicationURL;
    std::function<void()> terminateInjectFinderIfNeeded;
    // Analytics: box, platform "8", channel "80001", event 8024, user "0".
    std::function<void()> startAnalytics;
    std::function<void(int eventId)> trackEvent;
    // updateToBeta written back (feed address) and launchWhenLogin applied to the launch agent.
    std::function<void()> applyPreferences;
    // Pending crash report sent, project information fetched.
    std::function<void()> reportCrashes;
    // Automatic update checks on, one background check.
    std::function<void()> startUpdateChecks;
    std::function<bool()> isReachable;
    std::function<void(LoginCompletion)> autoLogin;
    // Stops synchronisation (the account client's terminate).
    std::function<void()> stopSync;
    // Delayed calls (tests replace it); default: the main queue's after().
    std::function<VLCancellable(int delayMs, std::function<void()>)> schedule;
};

// The program's entry and exit: the single-instance check, the services started in order, the
// automatic login retried after 1, 2, 3, 4 and then every 5 s while the network or the transport
// fails, and the orderly stop. Main queue only.
class VLAppDelegate {
public:
    VLAppDelegate(std::shared_ptr<VLAppUI> ui, VLMainMenuController* menuController, VLAppServices services);
    ~VLAppDelegate();
    VLAppDelegate(const VLAppDelegate&) = delete;
    VLAppDelegate& operator=(const VLAppDelegate&) = delete;

    // False when another copy runs (the alert is up; the program ends when it is dismissed).
    bool applicationDidFinishLaunching();
    // Idempotent: the first call stops synchronisation, later ones do nothing.
    void applicationWillTerminate();

    void _autoLogin();
    void _retryAutoLogin();
    // 0 means unset; the getter turns it into 1.0 and keeps it.
    double retryInterval();
    void setRetryInterval(double seconds) { m_retryInterval = seconds; }
    bool isTerminated() const { return m_terminated; }

private:
    std::shared_ptr<VLAppUI> m_ui;
    VLMainMenuController* m_menu;
    VLAppServices m_services;
    double m_retryInterval = 0.0;
    VLCancellable m_pendingRetry;
    bool m_terminated = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
