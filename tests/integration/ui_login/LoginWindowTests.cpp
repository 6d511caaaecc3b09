/*
 * Drives the login window and the account-merge window end to end against a reference server,
 * clicking and typing into named child widgets with QTest on an offscreen platform. The
 * LoginWindow fixture builds the controller with services that record tracked events, opened URLs,
 * alerts, sync starts and quits instead of acting on them. Tests can also supply a folder choice,
 * force failing folder listings and answer merges with a set error; listings and merges otherwise
 * go to the shared client. Every test resets the shared clients, keychain backend, current user
 * and persistent manager, so singletons start fresh. Login and merge presses poll until the
 * controller is no longer busy, because answers come back through the main queue.
 */
#include "LayerFailures.h"
#include "ReferenceServer.h"
#include "VLChineseText.h"
#include "VLTestSupport.h"
#include "account/AFOAuth2Client.h"
#include "account/VLClient.h"
#include "account/VLClientErrors.h"
#include "account/VLKeychainStore.h"
#include "env/VLCurrentUser.h"
#include "env/VLUserDefaults.h"
#include "platform/VLDispatch.h"
#include "protocol/VLBinaryRequestOperation.h"
#include "store/VLExcludeSyncPath.h"
#include "store/VLPersistentManager.h"
#include "ui/VLAccountMergeWindowController.h"
#include "ui/VLDesktopAppUI.h"
#include "ui/VLElidedLabel.h"
#include "ui/VLFolderBrowserModel.h"
#include "ui/VLLoginWindowController.h"
#include "ui/VLSelectiveSyncController.h"

#include <QApplication>
#include <QColumnView>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

// Widgets need a QApplication; the shared test main only makes a QCoreApplication.
int main(int argc, char** argv) {
    // The platform plugin is chosen when the QApplication is constructed, so the variable must be
    // set before it; offscreen lets windows be shown and exposed without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest runs first and strips its own flags from argc and argv, so Qt only sees what
    // is left. The global environment's SetUp runs inside RUN_ALL_TESTS, after the application
    // exists.
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}

namespace {

// Holds one VLTestSupport::ScopedHome for the whole run: gtest calls SetUp before the first test
// and TearDown after the last, so the object's lifetime spans every suite in the binary.
class HomeEnvironment : public ::testing::Environment {
public:
    void SetUp() override { m_home = std::make_unique<VLTestSupport::ScopedHome>(); }
    void TearDown() override { m_home.reset(); }

private:
    std::unique_ptr<VLTestSupport::ScopedHome> m_home;
};
::testing::Environment* const g_home = ::testing::AddGlobalTestEnvironment(new HomeEnvironment);

// Gives each generated user a fixed password derived from its name, e.g. "amy3" gives
// "pw-amy3-Secret!", so tests can sign in as any user newUser created without storing the
// password.
QString passwordFor(const QString& name) {
    return QStringLiteral("pw-%1-Secret!").arg(name);
}

// Drops the shared VLClient, the shared OAuth2 client and the request session manager's state, so
// the next controller or test builds them again from the current deployment.
void resetClients() {
    VLClient::resetSharedClient();
    VLOAuth2Client::resetSharedOstrelClient();
    VLBinaryRequestSessionManager::sharedManager().reset();
}

// Builds a directory record for commitFiles whose local path is the server path under
// "/nonexistent". The remaining fields take fixed values so that the commit carries a complete
// record.
std::shared_ptr<VLFile> folderToCommit(const QString& serverPath) {
    auto file = std::make_shared<VLFile>(QStringLiteral("/nonexistent") + serverPath);
    file->serverPath = serverPath;
    file->isDirectory = true;
    file->gcid = QString(40, QLatin1Char('f'));
    file->modifiedTime = 1700000000;
    file->actionType = 1;
    return file;
}

// Looks up a child by object name and records a non-fatal failure naming the widget when it is
// missing, including when the window itself is null. Callers get nullptr in that case; those that
// dereference the result right away rely on the widget being there.
template <typename T> T* child(QWidget* window, const char* name) {
    T* widget = window ? window->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    EXPECT_TRUE(widget) << name;
    return widget;
}

} // namespace

class LoginWindow : public ::testing::Test {
protected:
    // Shared by every test of a suite. MergeWindow inherits SetUpTestSuite, so gtest runs it again
    // for that suite and replaces the server with a new one.
    static inline std::unique_ptr<ReferenceServer> server;
    // Never reset, so the names newUser makes stay unique across all tests in the process, e.g.
    // "wrong1", then "first2".
    static inline int userCounter = 0;

    static void SetUpTestSuite() { server = std::make_unique<ReferenceServer>(false); }
    // Clients are reset before the server is destroyed, so no client is left bound to a server
    // that is gone.
    static void TearDownTestSuite() {
        resetClients();
        server.reset();
    }

    // What the window asked of the outside.
    std::vector<int> events;
    std::vector<QUrl> openedURLs;
    std::vector<VLAlert> alerts;
    // Handed unchanged to the chooseDirectory completion; std::nullopt is passed on as the user
    // cancelling the choice.
    std::optional<QString> nextFolderChoice;
    std::optional<VLError> mergeFailure; // answered by the service instead of merging when set
    int startSyncCount = 0;
    int quitCount = 0;
    int failingListings = 0; // folder listings that fail before the service is asked
    // Passed to the client as its application host; tests read its restart count and its own event
    // list.
    std::shared_ptr<VLRecordingApplicationHost> host = std::make_shared<VLRecordingApplicationHost>();
    // Passed as homePath, so each test gets an empty home folder that is removed when the fixture
    // is destroyed.
    QTemporaryDir home;
    std::unique_ptr<VLLoginWindowController> controller;

    // The order matters: clients are reset before the deployment and the in-memory keychain are
    // set, so the fresh shared client sees them. The 50 ms retry delay and the zero keychain retry
    // policy keep failing paths short. A failed ASSERT here stops the test before any interaction.
    void SetUp() override {
        ASSERT_TRUE(server && server->isRunning()) << (server ? server->error().toStdString() : "");
        resetClients();
        VLDeployment::setCurrent(server->deployment());
        VLKeychainStore::setBackend(VLMakeMemoryKeychainBackend());
        VLBinaryRequestSessionManager::sharedManager().setRetryDelayMs(50);
        client().setApplicationHost(host);
        client().setClientUI(std::make_shared<VLRecordingClientUI>());
        client().setKeychainRetryPolicy(0, 0);
        controller = makeController();
        controller->showWindowAndMakeItKeyWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window()));
    }

    // The controller is destroyed first, while the clients and the store it may still use exist.
    // After that, the keychain backend, the current user and the persistent manager are cleared
    // for the next test.
    void TearDown() override {
        controller.reset();
        resetClients();
        VLKeychainStore::setBackend(nullptr);
        VLCurrentUser::clear();
        VLPersistentManager::resetSharedManager();
    }

    // Builds a controller whose outward actions all land in the fixture's fields; it is called
    // again to simulate a new start of the application.
    std::unique_ptr<VLLoginWindowController> makeController() {
        VLLoginServices services;
        services.trackEvent = [this](int eventId, const QVariantMap&) { events.push_back(eventId); };
        services.openURL = [this](const QUrl& url) { openedURLs.push_back(url); };
        // The alert is dismissed synchronously, as if the user clicked at once, so whatever the
        // controller does after dismissal runs inside this call.
        services.showAlert = [this](const VLAlert& alert, std::function<void()> dismissed) {
            alerts.push_back(alert);
            dismissed();
        };
        services.chooseDirectory = [this](QWidget*, const QString&,
                                          std::function<void(std::optional<QString>)> completion) {
            completion(nextFolderChoice);
        };
        // While failingListings is positive, each call uses up one failure and answers on the main
        // queue without asking the service. The answer is queued, not given in place, so it
        // arrives later as a real reply would. Otherwise the request goes to the shared client.
        services.fetchFolders = [this](const VLFileNodePtr& node, const std::shared_ptr<VLFileTree>& tree,
                                       auto completion) {
            if (failingListings > 0) {
                --failingListings;
                VLDispatchQueue::main().async([completion] { completion(false, nullptr, {}); });
                return;
            }
            client().fetchSelectSyncPathWithNode(node, tree, std::move(completion));
        };
        services.startSync = [this] { ++startSyncCount; };
        services.quitApplication = [this] { ++quitCount; };
        services.homePath = home.path();
        // With mergeFailure set, the completion gets a null result and that error right away and
        // the server is never contacted. The error stays set, so every later press fails the same
        // way.
        services.mergeAccount = [this](quint64 ostrelId, const QString& token, quint8 type, auto completion) {
            if (mergeFailure) {
                completion(nullptr, *mergeFailure);
                return;
            }
            client().mergeAccountWithOstrelId(ostrelId, token, type, std::move(completion));
        };
        return std::make_unique<VLLoginWindowController>(services);
    }

    static VLClient& client() { return VLClient::sharedClient(); }
    QWidget* window() const { return controller->window(); }
    QLineEdit* field(const char* name) const { return child<QLineEdit>(window(), name); }
    // Returns an empty string while the label is hidden, so a stale text in a hidden label never
    // matches.
    QString errorText() const {
        QLabel* label = child<QLabel>(window(), "errorLabel");
        return label && !label->isHidden() ? label->text() : QString();
    }

    // Registers the user with the derived password; extra holds arguments for the server, such as
    // "--legacy" in the merge tests.
    QString newUser(const QString& prefix, const QStringList& extra = {}) {
        const QString name = QStringLiteral("%1%2").arg(prefix).arg(++userCounter);
        EXPECT_TRUE(server->addUser(name, passwordFor(name), extra)) << name.toStdString();
        return name;
    }

    // Clears the field first, then sends real key clicks, so each character goes through the edit
    // and the window reacts to every change (button state, suggestions).
    void type(const char* fieldName, const QString& text) {
        QLineEdit* edit = field(fieldName);
        edit->clear();
        QTest::keyClicks(edit, text);
    }

    // Types the credentials (a password with line breaks is pasted), presses the button and waits
    // for the answer.
    void login(const QString& name, const QString& password) {
        type("userNameField", name);
        // setText places the whole text, line break included, in one step rather than key by key.
        if (password.contains(QLatin1Char('\n'))) {
            field("passwordField")->setText(password);
        } else {
            type("passwordField", password);
        }
        QPushButton* button = child<QPushButton>(window(), "loginButton");
        // An ASSERT in this helper only returns from the helper; the calling test goes on, and its
        // later checks fail instead.
        ASSERT_TRUE(button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton);
        // The controller must turn busy during the click itself, i.e. the request starts
        // synchronously; then the helper waits up to 30 s for the answer.
        ASSERT_TRUE(controller->isBusy());
        ASSERT_TRUE(VLTestSupport::waitFor([&] { return !controller->isBusy(); }, 30000));
    }

    // The window's own message arrives through the main queue.
    bool waitForError(const QString& text) {
        return VLTestSupport::waitFor([&] { return errorText() == text; });
    }

    void waitForGuide() {
        ASSERT_TRUE(VLTestSupport::waitFor(
            [&] { return controller->currentView() == VLLoginWindowController::View::Guide; }));
    }
};

// Whatever layer failed, the window speaks Chinese: no Latin word but the bracketed code of a
// failure without a text of its own.
TEST_F(LoginWindow, FailuresFromEveryLayerShowInChinese) {
    // Each error is given straight to the controller. The shown text must equal its
    // localizedDescription and contain no Latin word outside brackets.
    for (const LayerFailure& failure : failuresFromEveryLayer(*server)) {
        SCOPED_TRACE(failure.name.toStdString());
        controller->handleFailureWithError(failure.error);
        EXPECT_TRUE(waitForError(failure.error.localizedDescription())) << errorText().toStdString();
        EXPECT_EQ(VLTestSupport::latinWordsOutsideBrackets(errorText()), QStringList())
            << errorText().toStdString();
    }
    // A domain the client does not know, with code 42, must be shown as the generic message with
    // the domain and code inside the full-width brackets.
    controller->handleFailureWithError(VLError(QStringLiteral("com.example.elsewhere"), 42));
    EXPECT_TRUE(waitForError(QStringLiteral("发生未知错误（com.example.elsewhere 42）")))
        << errorText().toStdString();
}

TEST_F(LoginWindow, LongFolderPathIsShortenedInTheMiddle) {
    // 120 copies of one CJK character make the path far wider than the label. The label keeps the
    // full text and tooltip, while displayedText keeps the start of the home path and the last
    // component with an ellipsis (U+2026) between.
    const QString path =
        home.path() + QStringLiteral("/") + QString(120, QChar(u'深')) + QStringLiteral("/沃棱");
    controller->showGuideWithSyncPath(path);
    // Lets the label lay itself out before its displayed text is read.
    QApplication::processEvents();
    auto* label = child<VLElidedLabel>(window(), "syncPathLabel");
    ASSERT_TRUE(label);
    EXPECT_EQ(label->text(), path);
    EXPECT_EQ(label->toolTip(), path);
    const QString shown = label->displayedText();
    EXPECT_TRUE(shown.startsWith(home.path().left(4)) && shown.endsWith(QStringLiteral("/沃棱")) &&
                shown.contains(QChar(0x2026)))
        << shown.toStdString();
}

// Enabled only when both fields still have text after trimming, so " pw " counts as filled and "
// " does not. The imageName property switches with the enabled state.
TEST_F(LoginWindow, LoginButtonFollowsTrimmedInput) {
    struct Case {
        const char* name;
        QString user, password;
        bool enabled;
    } cases[] = {
        {"empty", QString(), QString(), false},
        {"password of spaces", QStringLiteral("amy"), QStringLiteral("   "), false},
        {"name of spaces", QStringLiteral("  "), QStringLiteral("pw"), false},
        {"both filled", QStringLiteral("amy"), QStringLiteral(" pw "), true},
    };
    // All cases share one window; type() clears each field first, so no text carries over from the
    // case before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        type("userNameField", c.user);
        type("passwordField", c.password);
        QPushButton* button = child<QPushButton>(window(), "loginButton");
        EXPECT_EQ(button->isEnabled(), c.enabled);
        EXPECT_EQ(button->property("imageName").toString(),
                  c.enabled ? QStringLiteral("btn_goto_normal") : QStringLiteral("btn_goto_disable"));
    }
}

TEST_F(LoginWindow, WrongPasswordShowsTheMessageAndShakes) {
    const QString name = newUser(QStringLiteral("wrong"));
    login(name, QStringLiteral("not-the-password"));
    EXPECT_TRUE(waitForError(VLClientErrors::messageForStatusCode(VLClientErrors::WrongPassword)))
        << errorText().toStdString();
    EXPECT_EQ(controller->shakeCount(), 1);
    EXPECT_EQ(controller->currentView(), VLLoginWindowController::View::NormalLogin);
    EXPECT_TRUE(window()->isVisible());
    // The fields stay as typed.
    EXPECT_EQ(field("userNameField")->text(), name);
    EXPECT_EQ(field("passwordField")->text(), QStringLiteral("not-the-password"));
    // Each of these event ids must have been tracked at least once during the failed login.
    for (int event : {8000, 8003, 8026}) {
        EXPECT_NE(std::find(events.begin(), events.end(), event), events.end()) << event;
    }
    EXPECT_EQ(startSyncCount, 0);
    EXPECT_EQ(quitCount, 0);
}

TEST_F(LoginWindow, FirstLoginChoosesAFolderAndTheNextGoesStraightToSync) {
    const QString name = newUser(QStringLiteral("first"));
    // "Vorlen" in the home folder belongs to someone else.
    ASSERT_TRUE(QDir().mkpath(home.path() + QStringLiteral("/Vorlen")));
    ASSERT_TRUE(
        VLLoginWindowController::writeIdentityMarker(home.path() + QStringLiteral("/Vorlen"), 999999));

    // The password is sent trimmed.
    login(name, QStringLiteral("  ") + passwordFor(name) + QStringLiteral(" \n"));
    waitForGuide();
    const auto user = client().currentUser();
    ASSERT_TRUE(user);
    EXPECT_EQ(controller->syncPath(), home.path() + QStringLiteral("/Vorlen_") + name);
    EXPECT_EQ(controller->targetWindowSize(), QSize(350, 460));

    // Browsing proposes another folder; the guide stays for confirmation.
    QTemporaryDir chosenParent;
    const QString chosen = chosenParent.path() + QStringLiteral("/Mine");
    // chooseDirectory answers synchronously, so syncPath has the chosen path as soon as the click
    // returns.
    nextFolderChoice = chosen;
    QTest::mouseClick(child<QPushButton>(window(), "browseButton"), Qt::LeftButton);
    EXPECT_EQ(controller->syncPath(), chosen);
    EXPECT_EQ(controller->currentView(), VLLoginWindowController::View::Guide);
    EXPECT_EQ(startSyncCount, 0);

    // Syncing everything starts the sync once, hides the window, creates the chosen folder, marks
    // it with the user's uid and stores the path on the user, the current user and the login
    // history.
    QTest::mouseClick(child<QPushButton>(window(), "syncAllButton"), Qt::LeftButton);
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return startSyncCount == 1; }));
    EXPECT_FALSE(window()->isVisible());
    EXPECT_EQ(quitCount, 0);
    EXPECT_TRUE(QFileInfo(chosen).isDir());
    EXPECT_TRUE(VLLoginWindowController::identityMarkerMatches(chosen, user->uid));
    EXPECT_EQ(user->vorlenPath(), chosen);
    EXPECT_EQ(VLCurrentUser::vorlenPath(), chosen);
    EXPECT_TRUE(VLUserDefaults::sharedInstance().isDBUpdated());
    // Any history entry with this uid and the chosen path counts.
    bool remembered = false;
    for (const QVariant& entry : VLUserDefaults::sharedInstance().loginAccountHistory()) {
        const QVariantMap map = entry.toMap();
        remembered |= map.value(QStringLiteral("uid")).toULongLong() == user->uid &&
                      map.value(QStringLiteral("path")).toString() == chosen;
    }
    EXPECT_TRUE(remembered);

    // The next run: the folder is valid and marked, so synchronisation starts without the guide.
    controller.reset();
    resetClients();
    VLDeployment::setCurrent(server->deployment());
    client().setApplicationHost(host);
    controller = makeController();
    controller->showWindowAndMakeItKeyWindow();
    login(name, passwordFor(name));
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return startSyncCount == 2; }));
    EXPECT_NE(controller->currentView(), VLLoginWindowController::View::Guide);
    EXPECT_FALSE(window()->isVisible());
    EXPECT_EQ(quitCount, 0);
}

TEST_F(LoginWindow, CaptchaRowAppearsAndARightAnswerSignsIn) {
    const QString name = newUser(QStringLiteral("captcha"));
    // Three wrong passwords, one shake each; the captcha row is still hidden after them.
    for (int i = 0; i < 3; ++i) {
        login(name, QStringLiteral("wrong-%1").arg(i));
        ASSERT_EQ(controller->shakeCount(), i + 1);
    }
    QWidget* row = child<QWidget>(window(), "checkCodeRow");
    EXPECT_TRUE(row->isHidden());

    // The service now wants a captcha even for the right password.
    login(name, passwordFor(name));
    EXPECT_TRUE(waitForError(QStringLiteral("请输入验证码"))) << errorText().toStdString();
    EXPECT_TRUE(controller->needCheckCode());
    EXPECT_EQ(controller->currentView(), VLLoginWindowController::View::FullLogin);
    EXPECT_FALSE(row->isHidden());
    EXPECT_EQ(controller->targetWindowSize(), QSize(350, 480));
    EXPECT_EQ(controller->shakeCount(), 3); // the first captcha grows the window instead
    // Kept to notice when a wrong answer brings a new captcha id.
    const QString firstCCID = controller->currentCCID();
    ASSERT_FALSE(firstCCID.isEmpty());
    EXPECT_FALSE(controller->checkCodeURL().isEmpty());
    QLabel* image = child<QLabel>(window(), "checkCodeImage");
    // The captcha image is loaded after the error is shown, so its pixmap is polled for.
    EXPECT_TRUE(VLTestSupport::waitFor([&] { return !image->pixmap().isNull(); }));
    EXPECT_NE(std::find(events.begin(), events.end(), 8015), events.end());

    // Tab walks user name -> captcha -> password -> user name.
    QApplication::setActiveWindow(window());
    field("userNameField")->setFocus();
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return field("userNameField")->hasFocus(); }));
    for (const char* next : {"checkCodeField", "passwordField", "userNameField"}) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_TRUE(field(next)->hasFocus()) << next;
    }

    // A wrong answer: a new captcha and a shake, no second resize.
    type("checkCodeField", QStringLiteral("nope"));
    login(name, passwordFor(name));
    // A new captcha id shows that the captcha was refreshed; the answer field is emptied and the
    // window keeps its captcha size.
    EXPECT_TRUE(VLTestSupport::waitFor([&] { return controller->currentCCID() != firstCCID; }));
    EXPECT_EQ(controller->shakeCount(), 4);
    EXPECT_EQ(controller->targetWindowSize(), QSize(350, 480));
    EXPECT_TRUE(field("checkCodeField")->text().isEmpty());

    // The reference server tells the answer for the captcha id the window currently holds.
    bool ok = false;
    const QString answer = server->admin({QStringLiteral("captcha-answer"), controller->currentCCID()}, &ok);
    ASSERT_TRUE(ok) << answer.toStdString();
    type("checkCodeField", answer);
    login(name, passwordFor(name));
    waitForGuide();
    EXPECT_EQ(client().currentUser()->userName, name);
}

TEST_F(LoginWindow, GuideViewWithFoldersLeftOut) {
    const QString name = newUser(QStringLiteral("select"));
    login(name, passwordFor(name));
    waitForGuide();
    // Folders on the server to choose from.
    bool committed = false;
    // Three directories go to the server; /Docs/Work only appears in the tree once /Docs is
    // opened.
    client().commitFiles({folderToCommit(QStringLiteral("/Docs")),
                          folderToCommit(QStringLiteral("/Docs/Work")),
                          folderToCommit(QStringLiteral("/Pics"))},
                         [&](std::shared_ptr<VLCommitResult> result, const VLError& error) {
                             EXPECT_TRUE(result && !error.isError());
                             committed = true;
                         });
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return committed; }));

    // Switches to the Sync view at once; the sync controller is created later, so it is polled
    // for.
    QTest::mouseClick(child<QPushButton>(window(), "selectFoldersButton"), Qt::LeftButton);
    EXPECT_EQ(controller->currentView(), VLLoginWindowController::View::Sync);
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return controller->syncController() != nullptr; }));
    VLFolderBrowserModel* model = controller->syncController()->model();
    VLFileNodePtr pics;
    VLFileNodePtr docs;
    // Polls the top-level nodes until both /Docs and /Pics have been listed.
    ASSERT_TRUE(VLTestSupport::waitFor([&] {
        for (const auto& node : controller->tree()->nodes()) {
            if (node->relativePath() == QStringLiteral("/Pics")) {
                pics = node;
            } else if (node->relativePath() == QStringLiteral("/Docs")) {
                docs = node;
            }
        }
        return pics && docs;
    }));
    // Opening a folder loads its children through the service.
    model->fetchMore(model->indexForNode(docs.get()));
    ASSERT_TRUE(
        VLTestSupport::waitFor([&] { return !controller->tree()->childrenNodesOfNode(*docs).empty(); }));
    // /Docs/Work is the only directory committed under /Docs, so it is the first child.
    const VLFileNodePtr work = controller->tree()->childrenNodesOfNode(*docs).front();

    // Untick /Pics and /Docs/Work.
    ASSERT_TRUE(model->setData(model->indexForNode(pics.get()), Qt::Unchecked, Qt::CheckStateRole));
    ASSERT_TRUE(model->setData(model->indexForNode(work.get()), Qt::Unchecked, Qt::CheckStateRole));
    QTest::mouseClick(child<QPushButton>(window(), "syncOkButton"), Qt::LeftButton);
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return startSyncCount == 1; }));

    // Records are read on the store's own context through performBlockAndWait, then sorted so the
    // comparison does not depend on fetch order.
    QStringList excluded;
    VLPersistentManager* store = VLPersistentManager::sharedManager();
    ASSERT_TRUE(store);
    store->performBlockAndWait([&] {
        for (const auto& record : store->fetchExcludeSyncPaths()) {
            excluded << record->path();
        }
    });
    excluded.sort();
    EXPECT_EQ(excluded, (QStringList{QStringLiteral("/Docs/Work"), QStringLiteral("/Pics")}));
    // This test's home has no conflicting marker, so the default folder home/Vorlen is used and
    // marked for the user.
    EXPECT_EQ(client().currentUser()->vorlenPath(), home.path() + QStringLiteral("/Vorlen"));
    EXPECT_TRUE(VLLoginWindowController::identityMarkerMatches(home.path() + QStringLiteral("/Vorlen"),
                                                               client().currentUser()->uid));
}

TEST_F(LoginWindow, AFailedFolderListingOffersARetryAndKeepsOkDisabled) {
    const QString name = newUser(QStringLiteral("retry"));
    login(name, passwordFor(name));
    waitForGuide();
    // Only the first listing fails; the retry reaches the real service.
    failingListings = 1;
    QTest::mouseClick(child<QPushButton>(window(), "selectFoldersButton"), Qt::LeftButton);
    QLabel* error = child<QLabel>(window(), "browserErrorLabel");
    QPushButton* retry = child<QPushButton>(window(), "browserRetryButton");
    QPushButton* ok = child<QPushButton>(window(), "syncOkButton");
    // The message is on the page the user looks at, beside "重试".
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return error->isVisible(); }));
    EXPECT_EQ(controller->currentView(), VLLoginWindowController::View::Sync);
    EXPECT_TRUE(error->text().contains(QStringLiteral("获取文件夹列表失败"))) << qPrintable(error->text());
    EXPECT_TRUE(retry->isVisible());
    EXPECT_EQ(retry->text(), QStringLiteral("重试"));
    EXPECT_FALSE(ok->isEnabled());
    // A click on the disabled OK button must not start anything; 200 ms of event processing gives
    // any queued start time to show up.
    QTest::mouseClick(ok, Qt::LeftButton);
    VLTestSupport::processEventsFor(200);
    EXPECT_EQ(startSyncCount, 0);

    QTest::mouseClick(retry, Qt::LeftButton);
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return ok->isEnabled(); }, 30000));
    EXPECT_FALSE(error->isVisible());
    EXPECT_TRUE(controller->syncController());
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_TRUE(VLTestSupport::waitFor([&] { return startSyncCount == 1; }));
}

TEST_F(LoginWindow, SuggestionsFollowTheKeyboard) {
    // "amy" appears twice with the same uid; the suggestions must be sorted and without repeats.
    QVariantList history;
    for (const char* name : {"bob", "amy", "amy", "alan"}) {
        history << QVariantMap{{QStringLiteral("uid"), 1},
                               {QStringLiteral("username"), QString::fromLatin1(name)}};
    }
    VLUserDefaults::sharedInstance().setPersistenceObjectForKey(
        history, QString::fromLatin1(VLUserDefaults::kLoginsKey));
    controller = makeController(); // the history is read when the login view is shown
    controller->showWindowAndMakeItKeyWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window()));
    QApplication::setActiveWindow(window());
    QLineEdit* user = field("userNameField");
    QListWidget* list = child<QListWidget>(window(), "suggestionList");
    user->setFocus();

    QTest::keyClicks(user, QStringLiteral("a"));
    // "a" matches "alan" and "amy" in sorted order. The list is two rows of 32 plus 18, i.e. 82
    // pixels high, and nothing is selected yet (-1).
    EXPECT_EQ(controller->userNameList(), (QStringList{QStringLiteral("alan"), QStringLiteral("amy")}));
    EXPECT_TRUE(controller->isSuggestionListVisible());
    EXPECT_EQ(list->height(), 2 * 32 + 18);
    EXPECT_EQ(controller->currentSelectedUsernameIndex(), -1);

    // Down and Up move the selection and copy the selected name into the field, wrapping at both
    // ends.
    struct Step {
        Qt::Key key;
        int index;
        const char* text;
    } steps[] = {
        {Qt::Key_Down, 0, "alan"},
        {Qt::Key_Down, 1, "amy"},
        {Qt::Key_Down, 0, "alan"}, // wraps to the first
        {Qt::Key_Up, 1, "amy"},    // wraps to the last
    };
    for (const Step& step : steps) {
        QTest::keyClick(user, step.key);
        EXPECT_EQ(controller->currentSelectedUsernameIndex(), step.index);
        EXPECT_EQ(user->text(), QString::fromLatin1(step.text));
    }
    // Return closes the list; since the controller stays idle, no login started.
    QTest::keyClick(user, Qt::Key_Return);
    EXPECT_FALSE(controller->isSuggestionListVisible());
    EXPECT_EQ(user->text(), QStringLiteral("amy"));
    EXPECT_FALSE(controller->isBusy()); // Return closed the list; it did not log in

    // Empty: every name, sorted and without repeats, in three rows at most.
    user->selectAll();
    QTest::keyClick(user, Qt::Key_Backspace);
    EXPECT_EQ(controller->userNameList(),
              (QStringList{QStringLiteral("alan"), QStringLiteral("amy"), QStringLiteral("bob")}));
    // Three rows: 3 * 32 + 18 = 114 pixels.
    EXPECT_EQ(list->height(), 114);
    // Prefixes are case-sensitive; nothing to offer hides the list.
    QTest::keyClicks(user, QStringLiteral("A"));
    EXPECT_FALSE(controller->isSuggestionListVisible());

    // A click on a row takes its name and moves on to the password.
    user->selectAll();
    QTest::keyClick(user, Qt::Key_Backspace);
    ASSERT_TRUE(controller->isSuggestionListVisible());
    // Row 2 of the sorted list alan, amy, bob is "bob".
    const QRect row = list->visualItemRect(list->item(2));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center());
    EXPECT_EQ(user->text(), QStringLiteral("bob"));
    EXPECT_FALSE(controller->isSuggestionListVisible());
    EXPECT_TRUE(field("passwordField")->hasFocus());

    // Tab cycles password -> user name -> password in the normal view.
    QTest::keyClick(field("passwordField"), Qt::Key_Tab);
    EXPECT_TRUE(user->hasFocus());
    QTest::keyClick(user, Qt::Key_Tab);
    EXPECT_TRUE(field("passwordField")->hasFocus());
}

TEST_F(LoginWindow, LostUserRecordAlertsAndLogsOut) {
    // showAlert dismisses the alert at once, so the logout starts during this call; its restart
    // and event go through the application host, not the fixture's lists.
    controller->handleFailureWithError(VLClientErrors::statusCodeToError(VLClientErrors::UserInfoLost));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].messageText, QStringLiteral("登录信息丢失"));
    EXPECT_EQ(alerts[0].buttonTitle, QStringLiteral("重新登录"));
    EXPECT_EQ(alerts[0].informativeText, QStringLiteral("当前用户的登录信息丢失，请重新登录"));
    // Logout ends in a restart once the store is saved.
    EXPECT_TRUE(VLTestSupport::waitFor([&] { return host->restartCount == 1; }));
    EXPECT_NE(std::find(host->events.begin(), host->events.end(), 8001), host->events.end());
}

TEST_F(LoginWindow, ClosingTheWindowQuits) {
    // Closing the window calls quitApplication synchronously.
    window()->close();
    EXPECT_EQ(quitCount, 1);
}

TEST_F(LoginWindow, WebPagesOpenInTheBrowser) {
    // Register opens the deployment's sign-up URL; for the forgotten-password page only the query
    // is checked.
    QTest::mouseClick(child<QPushButton>(window(), "registerButton"), Qt::LeftButton);
    QTest::mouseClick(child<QPushButton>(window(), "forgetPasswordButton"), Qt::LeftButton);
    ASSERT_EQ(openedURLs.size(), 2u);
    EXPECT_EQ(openedURLs[0], QUrl(server->deployment().signUpURL));
    EXPECT_EQ(openedURLs[1].query(), QStringLiteral("fromSite=11"));
}

// A plain test without the fixture: no reference server is involved and VLDesktopAppUI owns its
// own login controller, which it registers as the shared one. It has to hide the window and reset
// the clients itself at the end.
TEST(DesktopAppUI, AutomaticLoginFailuresLandInTheLoginWindow) {
    VLDesktopAppUI ui(nullptr);
    VLLoginWindowController& login = ui.loginWindowController();
    EXPECT_EQ(VLLoginWindowController::sharedWindowController(), &login);
    // A first start has no stored credential: the window asks, without an error or a shake.
    ui.showLoginWindow();
    ui.loginWindowHandleFailure(
        VLError(QString::fromLatin1(VLClientErrors::kDomain), VLClientErrors::NoStoredCredential));
    QLabel* error = child<QLabel>(login.window(), "errorLabel");
    // Gives a queued error message time to arrive before checking that none is shown.
    VLTestSupport::processEventsFor(50);
    EXPECT_TRUE(login.window()->isVisible());
    EXPECT_TRUE(error->isHidden());
    EXPECT_EQ(login.shakeCount(), 0);
    // A refused sign-in says why.
    ui.loginWindowHandleFailure(VLClientErrors::statusCodeToError(VLClientErrors::AccountLocked));
    EXPECT_TRUE(VLTestSupport::waitFor([&] { return !error->isHidden(); }));
    EXPECT_EQ(error->text(), VLClientErrors::messageForStatusCode(VLClientErrors::AccountLocked));
    EXPECT_EQ(login.shakeCount(), 1);
    login.window()->hide();
    resetClients();
}

// ---- account merging ----------------------------------------------------------------------------

class MergeWindow : public LoginWindow {
protected:
    // Null until the login controller opens the merge window, and null again after the user enters
    // (see the passport test).
    VLAccountMergeWindowController* merge() const { return controller->mergeWindowController(); }
    QWidget* mergeWindow() const { return merge() ? merge()->window() : nullptr; }

    // The merge window replaces the login window without quitting the application.
    void waitForMergeWindow() {
        ASSERT_TRUE(VLTestSupport::waitFor([&] { return merge() && mergeWindow()->isVisible(); }));
        EXPECT_FALSE(window()->isVisible());
        EXPECT_EQ(quitCount, 0);
    }

    void typeInMerge(const char* fieldName, const QString& text) {
        QLineEdit* edit = child<QLineEdit>(mergeWindow(), fieldName);
        edit->clear();
        QTest::keyClicks(edit, text);
    }

    // Waits up to 30 s for the merge controller to finish what the press started.
    void pressMerge() {
        QTest::mouseClick(child<QPushButton>(mergeWindow(), "mergeButton"), Qt::LeftButton);
        ASSERT_TRUE(VLTestSupport::waitFor([&] { return !merge()->isBusy(); }, 30000));
    }
};

TEST_F(MergeWindow, PassportAccountMergesItsLegacyAccount) {
    // The legacy user is created with "--legacy" and linked to the passport user, so logging in as
    // the passport user opens the merge window on the legacy form with the linked account filled
    // in.
    const QString legacy = newUser(QStringLiteral("oldacct"), {QStringLiteral("--legacy")});
    const QString passport = newUser(QStringLiteral("halvex"));
    bool ok = false;
    server->admin({QStringLiteral("link-legacy"), legacy, passport}, &ok);
    ASSERT_TRUE(ok);

    login(passport, passwordFor(passport));
    waitForMergeWindow();
    EXPECT_EQ(controller->loginType(), 10234);
    EXPECT_EQ(merge()->activeForm(), VLAccountMergeWindowController::Form::Legacy);
    EXPECT_EQ(child<QLineEdit>(mergeWindow(), "legacyAccountField")->text(), legacy);

    // An empty password never reaches the passport.
    pressMerge();
    EXPECT_EQ(merge()->errorText(), QStringLiteral("密码不能为空"));
    EXPECT_EQ(merge()->shakeCount(), 1);

    typeInMerge("legacyPasswordField", QStringLiteral("wrong"));
    pressMerge();
    // A wrong legacy password leaves the typed text in place so the user can correct it.
    EXPECT_EQ(merge()->errorText(), VLClientErrors::messageForStatusCode(VLClientErrors::WrongPassword));
    EXPECT_EQ(child<QLineEdit>(mergeWindow(), "legacyPasswordField")->text(), QStringLiteral("wrong"));

    typeInMerge("legacyPasswordField", passwordFor(legacy));
    pressMerge();
    ASSERT_EQ(merge()->activeForm(), VLAccountMergeWindowController::Form::Success)
        << merge()->errorText().toStdString();
    // The success text names the legacy account first, then the passport account.
    EXPECT_EQ(merge()->successText(),
              QStringLiteral("            原沃棱账号%1已停止使用，其内容已迁移到海维账号%2。")
                  .arg(legacy, passport));
    EXPECT_NE(std::find(events.begin(), events.end(), 8007), events.end());

    // Entering goes on with the passport account, now merged: the folder choice.
    QTest::mouseClick(child<QPushButton>(mergeWindow(), "enterButton"), Qt::LeftButton);
    waitForGuide();
    EXPECT_FALSE(merge());
    EXPECT_TRUE(window()->isVisible());
    EXPECT_EQ(client().currentUser()->status, 0);
    EXPECT_EQ(quitCount, 0);
}

// With mergeFailure set, each press gets the layer's error without the server; the form stays on
// Legacy so the user can try again.
TEST_F(MergeWindow, FailuresFromEveryLayerShowInChinese) {
    const QString legacy = newUser(QStringLiteral("oldtext"), {QStringLiteral("--legacy")});
    const QString passport = newUser(QStringLiteral("halvextext"));
    bool ok = false;
    server->admin({QStringLiteral("link-legacy"), legacy, passport}, &ok);
    ASSERT_TRUE(ok);
    login(passport, passwordFor(passport));
    waitForMergeWindow();
    typeInMerge("legacyPasswordField", passwordFor(legacy));
    for (const LayerFailure& failure : failuresFromEveryLayer(*server)) {
        SCOPED_TRACE(failure.name.toStdString());
        mergeFailure = failure.error;
        pressMerge();
        const QString shown = merge()->errorText();
        EXPECT_EQ(shown, failure.error.localizedDescription());
        EXPECT_EQ(VLTestSupport::latinWordsOutsideBrackets(shown), QStringList()) << shown.toStdString();
        EXPECT_EQ(merge()->activeForm(), VLAccountMergeWindowController::Form::Legacy);
    }
}

TEST_F(MergeWindow, SkippingGoesOnWithoutMerging) {
    const QString legacy = newUser(QStringLiteral("keep"), {QStringLiteral("--legacy")});
    const QString passport = newUser(QStringLiteral("skipper"));
    bool ok = false;
    server->admin({QStringLiteral("link-legacy"), legacy, passport}, &ok);
    ASSERT_TRUE(ok);
    login(passport, passwordFor(passport));
    waitForMergeWindow();
    QTest::mouseClick(child<QPushButton>(mergeWindow(), "skipButton"), Qt::LeftButton);
    waitForGuide();
    EXPECT_FALSE(controller->forceLogin()); // used up by the pass it allowed
    EXPECT_EQ(quitCount, 0);
}

// Logging in as the unlinked legacy user opens the passport form; the legacy uid is kept to see
// the account switch after the merge.
TEST_F(MergeWindow, LegacyAccountMovesIntoAPassportAccount) {
    const QString legacy = newUser(QStringLiteral("legacy"), {QStringLiteral("--legacy")});
    const QString passport = newUser(QStringLiteral("target"));

    login(legacy, passwordFor(legacy));
    waitForMergeWindow();
    EXPECT_EQ(controller->loginType(), 10235);
    EXPECT_EQ(merge()->activeForm(), VLAccountMergeWindowController::Form::Passport);
    const quint64 legacyUid = client().currentUser()->uid;

    typeInMerge("passportAccountField", passport);
    typeInMerge("passportPasswordField", QStringLiteral("wrong"));
    pressMerge();
    EXPECT_FALSE(merge()->errorText().isEmpty());
    EXPECT_EQ(merge()->shakeCount(), 1);
    // A failed merge leaves no credential on the controller.
    EXPECT_FALSE(merge()->credential().has_value());

    typeInMerge("passportPasswordField", passwordFor(passport));
    pressMerge();
    ASSERT_EQ(merge()->activeForm(), VLAccountMergeWindowController::Form::Success)
        << merge()->errorText().toStdString();
    EXPECT_EQ(merge()->successText(),
              QStringLiteral("            原沃棱账号%1已停止使用，其内容已迁移到海维账号%2。")
                  .arg(legacy, passport));
    // From now on the passport credential signs in.
    const auto stored = VLKeychainStore::vl_fetchCurrentCredentialWithError();
    ASSERT_TRUE(stored && merge()->credential());
    // The keychain now holds the same access token the merge returned.
    EXPECT_EQ(stored->accessToken(), merge()->credential()->accessToken());

    QTest::mouseClick(child<QPushButton>(mergeWindow(), "enterButton"), Qt::LeftButton);
    waitForGuide();
    // Entering continues as a different user, the passport account, with status 0.
    EXPECT_NE(client().currentUser()->uid, legacyUid);
    EXPECT_EQ(client().currentUser()->status, 0);
}

TEST_F(MergeWindow, PassportCaptchaIsAskedAndAnswered) {
    const QString legacy = newUser(QStringLiteral("oldcap"), {QStringLiteral("--legacy")});
    const QString passport = newUser(QStringLiteral("newcap"));
    login(legacy, passwordFor(legacy));
    waitForMergeWindow();
    typeInMerge("passportAccountField", passport);
    // Three wrong passport passwords, each failing with one shake, before the right one is tried.
    for (int i = 0; i < 3; ++i) {
        typeInMerge("passportPasswordField", QStringLiteral("wrong-%1").arg(i));
        pressMerge();
    }
    EXPECT_EQ(merge()->shakeCount(), 3);
    QWidget* row = child<QWidget>(mergeWindow(), "checkCodeRow");
    EXPECT_TRUE(row->isHidden());

    typeInMerge("passportPasswordField", passwordFor(passport));
    pressMerge();
    // The captcha row is shown in the full view instead of a fourth shake, and the passport issued
    // a captcha id.
    EXPECT_TRUE(merge()->isShowFullView());
    EXPECT_FALSE(row->isHidden());
    EXPECT_EQ(merge()->errorText(), QStringLiteral("请输入验证码"));
    EXPECT_EQ(merge()->shakeCount(), 3); // a captcha row is shown instead of a shake
    ASSERT_FALSE(merge()->ccId().isEmpty());
    QLabel* image = child<QLabel>(mergeWindow(), "checkCodeImage");
    EXPECT_TRUE(VLTestSupport::waitFor([&] { return !image->pixmap().isNull(); }));

    // The typed code goes with the captcha id the passport issued.
    bool ok = false;
    const QString answer = server->admin({QStringLiteral("captcha-answer"), merge()->ccId()}, &ok);
    ASSERT_TRUE(ok) << answer.toStdString();
    typeInMerge("checkCodeField", answer);
    pressMerge();
    EXPECT_EQ(merge()->activeForm(), VLAccountMergeWindowController::Form::Success)
        << merge()->errorText().toStdString();
}

// Closing the merge window quits the application, just as closing the login window does.
TEST_F(MergeWindow, ClosingTheMergeWindowQuits) {
    const QString legacy = newUser(QStringLiteral("closer"), {QStringLiteral("--legacy")});
    login(legacy, passwordFor(legacy));
    waitForMergeWindow();
    mergeWindow()->close();
    EXPECT_EQ(quitCount, 1);
}
