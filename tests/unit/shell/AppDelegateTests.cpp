/*
 * Drives the app delegate's launch, login, retry and terminate paths against recorded services and
 * a recording UI, and checks the call order and the menu state they leave. SetUp wires each
 * service to append a tag to order or to keep its argument, so a test can assert the exact startup
 * sequence. autoLogin stores its completion in pendingLogin, and the test calls it with a chosen
 * result and error. schedule only queues timers, and fireOne runs them by hand. The menu
 * controller has no view and no status manager, so only its numeric state is observed.
 */
#include "shell/VLAppDelegate.h"
#include "shell/VLMainMenuController.h"

#include "account/VLClientErrors.h"
#include "account/VLClientInterfaces.h"
#include "protocol/VLAccountMessages.h"

#include <QStringList>
#include <gtest/gtest.h>

namespace {

// Records each UI request as a tag in calls. showAlert also keeps the alert and dismisses it at
// once, so whatever the delegate does after dismissal, such as terminating, happens inside the
// same call.
struct RecordingUI : VLAppUI {
    void showAlert(const VLAlert& alert, std::function<void()> dismissed) override {
        alerts.push_back(alert);
        calls << "alert";
        dismissed();
    }
    void showLoginWindow() override { calls << "loginWindow"; }
    void loginWindowHandleFailure(const VLError& error) override {
        calls << "failure:" + QString::number(error.code());
    }
    void loginWindowHandleSuccess(const std::shared_ptr<VLLoginResult>&) override { calls << "success"; }
    void terminate(int code) override { calls << "terminate:" + QString::number(code); }
    std::vector<VLAlert> alerts;
    QStringList calls;
};

class AppDelegateTest : public ::testing::Test {
protected:
    void SetUp() override {
        VLMainMenuController::Inputs inputs;
        inputs.hasCurrentUser = [] { return false; };
        menu = std::make_unique<VLMainMenuController>(nullptr, inputs, nullptr);
        // Tags the uniqueness check, so tests can show that it runs first and, for a second copy,
        // that nothing runs after it.
        services.isUniqueApplication = [this] {
            order << "unique";
            return unique;
        };
        services.alreadyRunningApplicationURL = [] { return QStringLiteral("/opt/other/Vorlen"); };
        services.terminateInjectFinderIfNeeded = [this] { order << "finder"; };
        services.startAnalytics = [this] { order << "analytics"; };
        services.trackEvent = [this](int e) { events.push_back(e); };
        // Records the menu state at the moment preferences are applied, which shows what the
        // delegate has set before login starts.
        services.applyPreferences = [this] {
            order << "preferences:" + QString::number(menu->menuItemState());
        };
        services.reportCrashes = [this] { order << "crashes"; };
        services.startUpdateChecks = [this] { order << "updates"; };
        services.isReachable = [this] { return reachable; };
        // Login never completes on its own: the completion waits in pendingLogin until a test
        // calls it, and a later login replaces it.
        services.autoLogin = [this](VLAppServices::LoginCompletion completion) {
            order << "login";
            pendingLogin = std::move(completion);
        };
        services.stopSync = [this] { order << "stopSync"; };
        // Timers never run by themselves. Each handle is queued with its block, and a test can
        // later fire it or check whether the delegate cancelled it.
        services.schedule = [this](int delayMs, std::function<void()> block) {
            VLCancellable handle;
            timers.push_back({delayMs, std::move(block), handle});
            return handle;
        };
    }
    std::unique_ptr<VLAppDelegate> make() {
        return std::make_unique<VLAppDelegate>(ui, menu.get(), services);
    }
    // Runs the one pending timer and returns its delay.
    int fireOne() {
        // Each step expects exactly one pending timer. With none, it returns -1, so the caller's
        // list of delays shows the gap.
        EXPECT_EQ(timers.size(), 1u);
        if (timers.empty()) {
            return -1;
        }
        auto t = std::move(timers.front());
        // The queue is cleared before the block runs, so a timer that the block schedules becomes
        // the next single pending one.
        timers.clear();
        // A cancelled timer still reports its delay, but its block is skipped.
        if (!std::get<2>(t).isCancelled()) {
            std::get<1>(t)();
        }
        return std::get<0>(t);
    }

    std::shared_ptr<RecordingUI> ui = std::make_shared<RecordingUI>();
    std::unique_ptr<VLMainMenuController> menu;
    VLAppServices services;
    QStringList order;
    std::vector<int> events;
    std::vector<std::tuple<int, std::function<void()>, VLCancellable>> timers;
    VLAppServices::LoginCompletion pendingLogin;
    bool unique = true;
    bool reachable = true;
};

// A launch that is not unique returns false and shows one alert naming where the other copy runs,
// taken from alreadyRunningApplicationURL. After the alert is dismissed, it terminates with code
// 1.
TEST_F(AppDelegateTest, SecondCopyShowsTheAlertAndQuits) {
    unique = false;
    auto delegate = make();
    EXPECT_FALSE(delegate->applicationDidFinishLaunching());
    ASSERT_EQ(ui->alerts.size(), 1u);
    EXPECT_EQ(ui->alerts[0].messageText, QStringLiteral("其他版本的沃棱正在运行，请关闭后重试。"));
    EXPECT_EQ(ui->alerts[0].buttonTitle, QStringLiteral("确定"));
    EXPECT_EQ(ui->alerts[0].informativeText, QStringLiteral("正在运行的沃棱：/opt/other/Vorlen"));
    EXPECT_EQ(ui->calls, (QStringList{"alert", "terminate:1"}));
    EXPECT_EQ(order, QStringList{"unique"}) << "nothing further runs";
}

// Preferences see the menu at -1, before login begins. The login request itself leaves the menu at
// 2, and exactly one event is tracked.
TEST_F(AppDelegateTest, ServicesStartInOrder) {
    auto delegate = make();
    EXPECT_TRUE(delegate->applicationDidFinishLaunching());
    EXPECT_EQ(order, (QStringList{"unique", "finder", "analytics", "preferences:-1", "crashes", "updates",
                                  "login"}));
    EXPECT_EQ(menu->menuItemState(), 2);
    EXPECT_EQ(events, std::vector<int>{8002});
}

// A client-domain error wins over a result: the login window opens, failure -99 is reported and
// the state stays 2. A result alone reports success and state 0. No result with a client error
// gives the login window and state -1. A transport error touches no UI, keeps state 2 and
// schedules one retry.
TEST_F(AppDelegateTest, LoginOutcomes) {
    struct Case {
        const char* name;
        bool result;
        VLError error;
        QStringList calls;
        int state;
        bool retried;
    };
    const VLError clientError(QString::fromLatin1(VLClientErrors::kDomain), -99);
    const VLError transport(QStringLiteral("NSURLErrorDomain"), -1004);
    const std::vector<Case> cases = {
        {"result and error", true, clientError, {"loginWindow", "failure:-99"}, 2, false},
        {"result", true, VLError(), {"success"}, 0, false},
        {"no credential", false, clientError, {"loginWindow", "failure:-99"}, -1, false},
        {"transport failure", false, transport, {}, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui->calls.clear();
        timers.clear();
        auto delegate = make();
        delegate->applicationDidFinishLaunching();
        ASSERT_TRUE(pendingLogin);
        pendingLogin(c.result ? std::make_shared<VLLoginResult>() : nullptr, c.error);
        EXPECT_EQ(ui->calls, c.calls);
        EXPECT_EQ(menu->menuItemState(), c.state);
        EXPECT_EQ(timers.size(), c.retried ? 1u : 0u);
        // Resets the shared menu, so one case's final state cannot leak into the next.
        menu->setMenuItemState(-1);
    }
}

// While unreachable, each retry reschedules with a delay that grows by 1000 ms up to a 5000 ms cap
// (1000, 2000, 3000, 4000, 5000, 5000, 5000), and the menu holds state 2 the whole time.
TEST_F(AppDelegateTest, RetriesGrowToFiveSecondsAndKeepTheLoggingInLook) {
    reachable = false;
    auto delegate = make();
    EXPECT_EQ(delegate->retryInterval(), 1.0) << "unset reads as 1.0";
    delegate->applicationDidFinishLaunching();
    std::vector<int> delays;
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(menu->menuItemState(), 2);
        delays.push_back(fireOne());
    }
    EXPECT_EQ(delays, (std::vector<int>{1000, 2000, 3000, 4000, 5000, 5000, 5000}));
    EXPECT_FALSE(order.contains("login"));
    // Once reachable, the next timer runs autoLogin. A transport error then schedules the next
    // retry at the 5000 ms the interval had already reached.
    reachable = true;
    fireOne();
    EXPECT_TRUE(order.contains("login"));
    pendingLogin(nullptr, VLError(QStringLiteral("NSURLErrorDomain"), -1001));
    EXPECT_EQ(fireOne(), 5000) << "the interval is never reset";
}

// Two terminate calls stop sync only once, and they cancel the retry timer left pending by the
// unreachable launch.
TEST_F(AppDelegateTest, TerminateStopsSyncOnceAndEndsRetries) {
    reachable = false;
    auto delegate = make();
    delegate->applicationDidFinishLaunching();
    delegate->applicationWillTerminate();
    delegate->applicationWillTerminate();
    EXPECT_EQ(order.count("stopSync"), 1);
    EXPECT_TRUE(std::get<2>(timers.front()).isCancelled());
}

} // namespace
