/*
 * Drives start-up and the automatic sign-in. After a uniqueness check it runs the optional
 * start-up services in a fixed order, shows the status item offline and starts _autoLogin.
 * _autoLogin marks the item as signing in and either calls the sign-in service or, while the
 * network is unreachable, schedules itself again after a growing pause. Every asynchronous
 * callback holds a weak alive flag, cleared by the destructor, and also checks m_terminated, so it
 * does nothing once the delegate is gone or terminating.
 */
#include "shell/VLAppDelegate.h"

#include "account/VLClientErrors.h"
#include "account/VLClientInterfaces.h"
#include "shell/VLMainMenuController.h"

namespace {
// Invokes an optional service; an empty std::function is skipped, so any member of VLAppServices
// may be left unset.
template <typename F, typename... A> void call(const F& f, A&&... args) {
    if (f) {
        f(std::forward<A>(args)...);
    }
}
} // namespace

VLAppDelegate::VLAppDelegate(std::shared_ptr<VLAppUI> ui, VLMainMenuController* menuController,
                             VLAppServices services)
    : m_ui(std::move(ui)), m_menu(menuController), m_services(std::move(services)) {
    // Without an injected scheduler, retries use the main queue's delayed call; tests supply their
    // own.
    if (!m_services.schedule) {
        m_services.schedule = [](int delayMs, std::function<void()> block) {
            return VLDispatchQueue::main().after(delayMs, std::move(block));
        };
    }
}

VLAppDelegate::~VLAppDelegate() {
    *m_alive = false;
    m_pendingRetry.cancel();
}

double VLAppDelegate::retryInterval() {
    // Zero means no retry has happened yet, so the first pause is 1 s.
    if (m_retryInterval == 0.0) {
        m_retryInterval = 1.0;
    }
    return m_retryInterval;
}

bool VLAppDelegate::applicationDidFinishLaunching() {
    // Another instance is running: the alert shows its location, and dismissing it terminates with
    // status 1; false tells the caller that launching stopped.
    if (m_services.isUniqueApplication && !m_services.isUniqueApplication()) {
        const QString path =
            m_services.alreadyRunningApplicationURL ? m_services.alreadyRunningApplicationURL() : QString();
        std::weak_ptr<bool> alive = m_alive;
        m_ui->showAlert(VLAlert{QStringLiteral("其他版本的沃棱正在运行，请关闭后重试。"),
                                QStringLiteral("确定"), QStringLiteral("正在运行的沃棱：%1").arg(path)},
                        [this, alive] {
                            if (auto a = alive.lock(); a && *a) {
                                m_ui->terminate(1);
                            }
                        });
        return false;
    }
    call(m_services.terminateInjectFinderIfNeeded);
    call(m_services.startAnalytics);
    if (m_menu) {
        m_menu->setMenuItemState(VLMainMenuController::Offline);
    }
    call(m_services.applyPreferences);
    call(m_services.reportCrashes);
    call(m_services.startUpdateChecks);
    _autoLogin();
    return true;
}

void VLAppDelegate::_autoLogin() {
    if (m_terminated) {
        return;
    }
    if (m_menu) {
        m_menu->setMenuItemState(VLMainMenuController::LoggingIn);
    }
    if (m_services.isReachable && !m_services.isReachable()) {
        _retryAutoLogin();
        return;
    }
    if (!m_services.autoLogin) {
        return;
    }
    std::weak_ptr<bool> alive = m_alive;
    m_services.autoLogin([this, alive](std::shared_ptr<VLLoginResult> result, const VLError& error) {
        if (auto a = alive.lock(); !a || !*a || m_terminated) {
            return;
        }
        // A result with an error is shown in the login window as a failure. A result alone means
        // signed in (idle). No result, with an error of the client's domain, is a refusal the user
        // must see. Any other error, such as a transport failure, is retried.
        if (result && error) {
            m_ui->showLoginWindow();
            m_ui->loginWindowHandleFailure(error);
        } else if (result) {
            if (m_menu) {
                m_menu->setMenuItemState(VLMainMenuController::Idle);
            }
            m_ui->loginWindowHandleSuccess(result);
        } else if (error.domain() == QLatin1String(VLClientErrors::kDomain)) {
            if (m_menu) {
                m_menu->setMenuItemState(VLMainMenuController::Offline);
            }
            m_ui->showLoginWindow();
            // The window says why (no stored credential, a refused sign-in...).
            m_ui->loginWindowHandleFailure(error);
        } else {
            _retryAutoLogin();
        }
    });
    call(m_services.trackEvent, 8002);
}

void VLAppDelegate::_retryAutoLogin() {
    const double interval = retryInterval();
    std::weak_ptr<bool> alive = m_alive;
    // Keeps at most one retry pending.
    m_pendingRetry.cancel();
    m_pendingRetry = m_services.schedule(static_cast<int>(interval * 1000.0), [this, alive] {
        if (auto a = alive.lock(); a && *a) {
            _autoLogin();
        }
    });
    // The pause grows by 1 s per retry and stops at 5 s, giving delays of 1, 2, 3, 4, then 5 s
    // every time after.
    if (m_retryInterval < 5.0) {
        m_retryInterval += 1.0;
    }
}

void VLAppDelegate::applicationWillTerminate() {
    // Idempotent. Setting m_terminated first makes a sign-in answer that is still on its way
    // return without effect.
    if (m_terminated) {
        return;
    }
    m_terminated = true;
    m_pendingRetry.cancel();
    call(m_services.stopSync);
}
