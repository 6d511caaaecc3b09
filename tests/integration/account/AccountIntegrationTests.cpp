/*
 * Drives the account client end to end against a ReferenceServer started once per suite. It covers
 * password login, automatic login, captcha, activation, session and token renewal, forced updates,
 * account merging, share links, server listings, moving the local folder, reachability and TLS
 * trust. Each test gets a fresh shared client, deployment and in-memory keychain from useServer,
 * and TearDown resets those singletons again. Server-side state changes only through
 * ReferenceServer::admin commands, and newUser's counter keeps user names distinct on the shared
 * server. Asynchronous calls become blocking checks: each completion is recorded, and
 * VLTestSupport::waitFor spins until the recorded call count moves.
 */
#include "ReferenceServer.h"
#include "VLTestSupport.h"
#include "account/AFOAuth2Client.h"
#include "account/VLClient.h"
#include "account/VLKeychainStore.h"
#include "env/VLCurrentUser.h"
#include "env/VLUserDefaults.h"
#include "platform/VLNotificationCenter.h"
#include "store/VLPersistentManager.h"

#include <QDir>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <gtest/gtest.h>

namespace {

// One private home for the whole run: the user defaults are a process-wide object.
class HomeEnvironment : public ::testing::Environment {
public:
    // The ScopedHome is created before the first test of the run and lives until after the last,
    // so every suite in the process shares one home directory; TearDown releases it explicitly
    // rather than leaving it to the environment object's destruction.
    void SetUp() override { m_home = std::make_unique<VLTestSupport::ScopedHome>(); }
    void TearDown() override { m_home.reset(); }

private:
    std::unique_ptr<VLTestSupport::ScopedHome> m_home;
};
::testing::Environment* const g_home = ::testing::AddGlobalTestEnvironment(new HomeEnvironment);

// Collects one login completion: calls counts how often the completion ran, so tests can prove it
// ran exactly once, while result and error keep the values from the last call.
struct LoginOutcome {
    int calls = 0;
    std::shared_ptr<VLLoginResult> result;
    VLError error;
};

// Every test account's password is derived from its name, so helpers can log in again or fetch a
// credential knowing only the name; the same derived string is what the tests search for in error
// text to show it never leaks.
QString passwordFor(const QString& name) {
    return QStringLiteral("pw-%1-Secret!").arg(name);
}

// Everything a caller could show or log about an error.
QString errorText(const VLError& error) {
    // QDebug streams domain, code, user info and localized description into text, giving one
    // string that tests can search for a leaked password.
    QString text;
    QDebug(&text) << error.domain() << error.code() << error.userInfo() << error.localizedDescription();
    return text;
}

// Resets the three shared networking objects; useServer calls this before setting a new
// deployment, and both teardowns call it so no test or suite inherits their state.
void resetClients() {
    VLClient::resetSharedClient();
    VLOAuth2Client::resetSharedOstrelClient();
    VLBinaryRequestSessionManager::sharedManager().reset();
}

// A 40-character run of 'f', used as the gcid of every zero-sized file committed here and of the
// share-link nodes.
QString emptyGcid() {
    return QString(40, QLatin1Char('f'));
}

// Builds a commit entry for serverPath: the local path is /tmp/unused followed by serverPath,
// which the tests never create, size is 0 with the fixed gcid, and time, action type, nsid and
// version are fixed, so only the path and the folder flag vary. Callers committing into a share
// overwrite nsid afterwards.
std::shared_ptr<VLFile> fileToCommit(const QString& serverPath, bool isDir) {
    auto file = std::make_shared<VLFile>(QStringLiteral("/tmp/unused") + serverPath);
    file->serverPath = serverPath;
    file->isDirectory = isDir;
    file->gcid = emptyGcid();
    file->size = 0;
    file->modifiedTime = 1700000000;
    file->actionType = 1;
    file->nsid = 0;
    file->version = 0;
    return file;
}

} // namespace

// Fixture sharing one plain ReferenceServer across the suite; the recording host, UI and notifier
// are per-test members that useServer hands to the client, so each test sees only its own
// restarts, alerts and notifications.
class AccountIntegration : public ::testing::Test {
protected:
    // Static so the server outlives each test; the TLS subclass swaps its own server into this
    // slot for the length of each of its tests.
    static inline std::unique_ptr<ReferenceServer> server;
    // Only ever incremented, so every user newUser adds during the process gets a distinct name
    // even though all tests share one server.
    static inline int userCounter = 0;

    // false asks for the plain server; AccountIntegrationTLS passes true for the TLS one.
    static void SetUpTestSuite() { server = std::make_unique<ReferenceServer>(false); }
    // The clients are reset before the server is destroyed, leaving no shared client state built
    // for a server that no longer runs.
    static void TearDownTestSuite() {
        resetClients();
        server.reset();
    }

    std::shared_ptr<VLRecordingApplicationHost> host = std::make_shared<VLRecordingApplicationHost>();
    std::shared_ptr<VLRecordingClientUI> ui = std::make_shared<VLRecordingClientUI>();
    std::shared_ptr<VLRecordingUserNotifier> notifier = std::make_shared<VLRecordingUserNotifier>();

    void SetUp() override {
        // If the server failed to start, every test stops here and prints the server's own error
        // rather than failing later on network timeouts.
        ASSERT_TRUE(server && server->isRunning()) << (server ? server->error().toStdString() : "");
        useServer(*server);
    }
    // Undoes what tests change in process-wide singletons, namely clients, keychain backend,
    // current user and persistence manager, so the next test's useServer starts from defaults.
    void TearDown() override {
        resetClients();
        VLKeychainStore::setBackend(nullptr);
        VLCurrentUser::clear();
        VLPersistentManager::resetSharedManager();
    }

    // keepKeychain: a restart of the program, which finds what the keychain holds.
    void useServer(const ReferenceServer& s, bool keepKeychain = false) {
        // Resetting first means the client configured below is obtained after the new deployment
        // is current.
        resetClients();
        VLDeployment::setCurrent(s.deployment());
        // Unless keepKeychain is set, a new empty in-memory keychain replaces any stored
        // credential, so the test starts logged out; keeping it lets a test act as a restart that
        // finds the old credential.
        if (!keepKeychain) {
            VLKeychainStore::setBackend(VLMakeMemoryKeychainBackend());
        }
        // A 50 retry delay keeps the renewal and replay tests fast.
        VLBinaryRequestSessionManager::sharedManager().setRetryDelayMs(50);
        client().setApplicationHost(host);
        client().setClientUI(ui);
        client().setUserNotifier(notifier);
        // Keychain retries are off by default (0, 0); AutoLoginWaitsForALockedKeyring sets its own
        // policy after calling useServer.
        client().setKeychainRetryPolicy(0, 0);
    }

    static VLClient& client() { return VLClient::sharedClient(); }

    // Names are prefix plus the next counter value, so prefix "u" as the third user gives "u3".
    // extra passes server flags such as --inactive or --legacy. A failed addUser is only an
    // EXPECT, so the test goes on and fails later at login.
    QString newUser(const QString& prefix, const QStringList& extra = {}) {
        const QString name = QStringLiteral("%1%2").arg(prefix).arg(++userCounter);
        EXPECT_TRUE(server->addUser(name, passwordFor(name), extra)) << name.toStdString();
        return name;
    }

    // The returned completion captures outcome by reference, so the LoginOutcome must stay alive
    // until the completion has run; login waits for that before returning.
    static VLClient::LoginCompletion record(LoginOutcome& outcome) {
        return [&outcome](std::shared_ptr<VLLoginResult> result, const VLError& error) {
            ++outcome.calls;
            outcome.result = std::move(result);
            outcome.error = error;
        };
    }

    // Blocks until the completion has run or the 20000 wait ends; on timeout the EXPECT fails and
    // calls stays 0, which the callers' own checks then report.
    LoginOutcome login(const QString& name, const QString& password,
                       const std::optional<VLOstrelCheckCodeInfo>& checkCode = std::nullopt) {
        LoginOutcome outcome;
        client().loginWithUserName(name, password, checkCode, record(outcome));
        EXPECT_TRUE(VLTestSupport::waitFor([&] { return outcome.calls > 0; }, 20000));
        return outcome;
    }

    // Logs in with the name's derived password and records any failure without stopping the test;
    // callers that need the result still ASSERT on it.
    LoginOutcome loginOK(const QString& name) {
        LoginOutcome outcome = login(name, passwordFor(name));
        EXPECT_FALSE(outcome.error.isError()) << errorText(outcome.error).toStdString();
        EXPECT_TRUE(outcome.result != nullptr);
        return outcome;
    }

    // A passport credential for an account, without touching the current user.
    AFOAuthCredential passportCredential(const QString& name) {
        // The OAuth2 client is used directly rather than loginWithUserName, so neither the current
        // user nor the keychain changes; on failure or timeout a default-constructed credential
        // comes back, and callers check its access token.
        std::optional<AFOAuthCredential> credential;
        bool failed = false;
        VLOAuth2Client::sharedOstrelClient().authenticateOstrelWithUsername(
            name, passwordFor(name), std::nullopt, [&](const AFOAuthCredential& c) { credential = c; },
            [&](const VLError&) { failed = true; });
        EXPECT_TRUE(VLTestSupport::waitFor([&] { return credential.has_value() || failed; }));
        return credential.value_or(AFOAuthCredential());
    }

    // Merges through the account client and waits for its one answer.
    std::pair<std::shared_ptr<VLUserInfo>, VLError> merge(quint64 ostrelId, const QString& token,
                                                          quint8 type) {
        // Holds the merged user and the error from the single completion; both stay default if the
        // wait times out.
        std::pair<std::shared_ptr<VLUserInfo>, VLError> outcome;
        bool done = false;
        client().mergeAccountWithOstrelId(ostrelId, token, type,
                                          [&](std::shared_ptr<VLUserInfo> user, const VLError& e) {
                                              outcome = {user, e};
                                              done = true;
                                          });
        EXPECT_TRUE(VLTestSupport::waitFor([&] { return done; }));
        return outcome;
    }

    std::shared_ptr<VLCommitResult> commit(const QList<std::shared_ptr<VLFile>>& files) {
        // The result may be null when the call failed; that failure is already reported by the
        // EXPECT below.
        std::shared_ptr<VLCommitResult> result;
        VLError error;
        bool done = false;
        client().commitFiles(files, [&](std::shared_ptr<VLCommitResult> r, const VLError& e) {
            result = r;
            error = e;
            done = true;
        });
        EXPECT_TRUE(VLTestSupport::waitFor([&] { return done; }));
        EXPECT_FALSE(error.isError()) << errorText(error).toStdString();
        return result;
    }
};

TEST_F(AccountIntegration, PasswordLoginMakesTheCurrentUserAndStoresTheCredential) {
    const QString name = newUser(QStringLiteral("alice"));
    const LoginOutcome outcome = loginOK(name);
    ASSERT_TRUE(outcome.result);
    const auto user = outcome.result->user;
    ASSERT_TRUE(user);
    EXPECT_EQ(outcome.calls, 1);
    // EXPECT_EQ on shared pointers compares identity: the completion's user must be the very
    // object the client now holds as current.
    EXPECT_EQ(user, client().currentUser());
    EXPECT_EQ(user->status, 0);
    EXPECT_GT(user->uid, 0u);
    EXPECT_FALSE(user->sid.isEmpty());
    EXPECT_EQ(user->userName, name);
    EXPECT_EQ(outcome.result->ostrelId, user->uid);
    EXPECT_EQ(VLCurrentUser::uid(), user->uid);

    const auto stored = VLKeychainStore::vl_fetchCurrentCredentialWithError();
    ASSERT_TRUE(stored.has_value());
    // The keychain must hold exactly the credential attached to the logged-in user.
    EXPECT_EQ(*stored, user->credential.value<AFOAuthCredential>());
    EXPECT_FALSE(stored->accessToken().isEmpty());
    EXPECT_FALSE(stored->isExpired());

    bool inHistory = false;
    // Scans every history entry; |= keeps the flag set once any entry matches both uid and
    // username.
    for (const QVariant& item : VLUserDefaults::sharedInstance().loginAccountHistory()) {
        const QVariantMap entry = item.toMap();
        inHistory |= entry.value(QStringLiteral("uid")).toULongLong() == user->uid &&
                     entry.value(QStringLiteral("username")).toString() == name;
    }
    EXPECT_TRUE(inHistory);
}

TEST_F(AccountIntegration, ActivationAndAuthCode) {
    // The --inactive flag makes the server create an account whose login succeeds with a nonzero
    // status until it is activated.
    const QString name = newUser(QStringLiteral("nina"), {QStringLiteral("--inactive")});
    const LoginOutcome first = loginOK(name);
    ASSERT_TRUE(first.result);
    const qint64 status = first.result->user->status;
    EXPECT_NE(status, 0);
    const quint64 uid = first.result->user->uid;
    ASSERT_GT(uid, 0u);

    LoginOutcome activated;
    // Activation reuses LoginOutcome and record because its completion has the same shape as a
    // login's; the current user afterwards must carry the activated status and sid.
    client().activeAccountWithOstrelId(uid, record(activated));
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return activated.calls > 0; }));
    ASSERT_FALSE(activated.error.isError()) << errorText(activated.error).toStdString();
    EXPECT_EQ(activated.result->user->status, 0);
    EXPECT_EQ(client().currentUser()->status, 0);
    EXPECT_EQ(client().currentUser()->sid, activated.result->user->sid);
    EXPECT_EQ(client().currentUser()->userName, name);

    std::shared_ptr<VLAuthcodeResult> code;
    VLError error;
    bool done = false;
    // An empty session id is passed; the test then requires a non-empty authcode and no error.
    client().fetchAuthcodeWithSessionId({}, [&](std::shared_ptr<VLAuthcodeResult> r, const VLError& e) {
        code = r;
        error = e;
        done = true;
    });
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return done; }));
    ASSERT_FALSE(error.isError()) << errorText(error).toStdString();
    EXPECT_FALSE(code->authcode.isEmpty());
}

TEST_F(AccountIntegration, PassportRefusalsBecomeStatusesWithTheirMessages) {
    const QString name = newUser(QStringLiteral("bob"));
    struct Case {
        QString name;
        QString password;
        qint64 code;
        QString message;
    };
    // Each case pairs a refused login with the error code and server message the client must
    // surface: a wrong password for an existing account, then an account name the server does not
    // know.
    const std::vector<Case> cases = {
        {name, QStringLiteral("wrong-Password-1"), 1, QStringLiteral("密码错误")},
        {QStringLiteral("nobody-here"), QStringLiteral("whatever-Password-2"), 7,
         QStringLiteral("不存在该帐号")},
    };
    for (const auto& c : cases) {
        const LoginOutcome outcome = login(c.name, c.password);
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_FALSE(outcome.result);
        EXPECT_EQ(outcome.error.domain(), QStringLiteral("com.vorlen.client.error"));
        EXPECT_EQ(outcome.error.code(), c.code);
        EXPECT_EQ(outcome.error.localizedDescription(), c.message);
        // Nothing a caller could print or log may contain the password that was sent.
        EXPECT_FALSE(errorText(outcome.error).contains(c.password));
    }
    // After both refusals no credential is stored and no current user is set.
    EXPECT_FALSE(VLKeychainStore::vl_fetchCurrentCredentialWithError().has_value());
    EXPECT_FALSE(client().currentUser());
}

TEST_F(AccountIntegration, CaptchaRequiredThenAnswered) {
    const QString name = newUser(QStringLiteral("carol"));
    // Three wrong passwords, each refused with code 1, bring the account to the state where the
    // server asks for a captcha.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(login(name, QStringLiteral("wrong-%1").arg(i)).error.code(), 1);
    }
    // Even the right password now needs the captcha.
    const LoginOutcome asked = login(name, passwordFor(name));
    ASSERT_EQ(asked.error.code(), 30001);
    EXPECT_EQ(asked.error.localizedDescription(), QStringLiteral("请输入验证码"));
    // The captcha id travels in the error's user info, under response_object and then cc_id.
    const QVariantMap answer = asked.error.userInfo().value(QStringLiteral("response_object")).toMap();
    const QString ccid = answer.value(QStringLiteral("cc_id")).toString();
    ASSERT_FALSE(ccid.isEmpty());

    bool ok = false;
    // The admin command returns the answer the server expects for ccid; ok reports whether the
    // command itself succeeded.
    const QString code = server->admin({QStringLiteral("captcha-answer"), ccid}, &ok);
    ASSERT_TRUE(ok) << code.toStdString();

    const LoginOutcome wrongCode =
        login(name, passwordFor(name), VLOstrelCheckCodeInfo::checkCode(QStringLiteral("x"), ccid));
    EXPECT_EQ(wrongCode.error.code(), 30002);
    EXPECT_EQ(wrongCode.error.localizedDescription(), QStringLiteral("验证码无效"));

    // A wrong answer replaces the captcha; answer the new one.
    const QString ccid2 = wrongCode.error.userInfo()
                              .value(QStringLiteral("response_object"))
                              .toMap()
                              .value(QStringLiteral("cc_id"))
                              .toString();
    ASSERT_FALSE(ccid2.isEmpty());
    const QString code2 = server->admin({QStringLiteral("captcha-answer"), ccid2}, &ok);
    // The new answer together with the right password completes the login, and the user's status
    // is 0.
    const LoginOutcome answered =
        login(name, passwordFor(name), VLOstrelCheckCodeInfo::checkCode(code2, ccid2));
    EXPECT_FALSE(answered.error.isError()) << errorText(answered.error).toStdString();
    ASSERT_TRUE(answered.result);
    EXPECT_EQ(answered.result->user->status, 0);
}

TEST_F(AccountIntegration, AutoLoginRefreshesAnExpiredCredential) {
    const QString name = newUser(QStringLiteral("dave"));
    loginOK(name);
    auto stored = VLKeychainStore::vl_fetchCurrentCredentialWithError();
    ASSERT_TRUE(stored.has_value());
    AFOAuthCredential expired = *stored;
    // Backdating the expiry by 60 seconds makes the stored credential already expired when auto
    // login reads it.
    expired.setExpiration(QDateTime::currentDateTimeUtc().addSecs(-60));
    ASSERT_TRUE(VLKeychainStore::vl_setCurrentCredential(expired));

    // A fresh process: no current user, only the keychain.
    useServer(*server, true);
    LoginOutcome outcome;
    client().autoLoginWithCompletion(record(outcome));
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return outcome.calls > 0; }));
    EXPECT_FALSE(outcome.error.isError()) << errorText(outcome.error).toStdString();
    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(outcome.result->user->userName, name); // from the login history

    // The stored credential must have been replaced by an unexpired one with different tokens,
    // which shows a refresh really happened.
    const auto refreshed = VLKeychainStore::vl_fetchCurrentCredentialWithError();
    ASSERT_TRUE(refreshed.has_value());
    EXPECT_FALSE(refreshed->isExpired());
    EXPECT_NE(refreshed->accessToken(), expired.accessToken());
    EXPECT_NE(refreshed->refreshToken(), expired.refreshToken()); // this passport rotates them
}

TEST_F(AccountIntegration, TheLoginKeyringCarriesTheCredentialToTheNextStart) {
    // This test needs a real Secret Service session; when the environment variable is empty it is
    // skipped.
    if (qEnvironmentVariableIsEmpty("VORLEN_SECRET_SERVICE")) {
        GTEST_SKIP() << "no Secret Service in this session (run under scripts/with-keyring)";
    }
    // Dropping the in-memory backend from useServer; the test then requires the store to report
    // isPersistent().
    VLKeychainStore::setBackend(nullptr);
    const QString name = newUser(QStringLiteral("otto"));
    const LoginOutcome first = loginOK(name);
    EXPECT_TRUE(VLKeychainStore::isPersistent());

    // The next start: nothing in memory, only the keyring.
    resetClients();
    VLKeychainStore::setBackend(nullptr);
    LoginOutcome outcome;
    client().autoLoginWithCompletion(record(outcome));
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return outcome.calls > 0; }));
    EXPECT_FALSE(outcome.error.isError()) << errorText(outcome.error).toStdString();
    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(outcome.result->user->uid, first.result->user->uid);
    // Deleting the credential leaves the keyring without this account once the test ends.
    EXPECT_TRUE(VLKeychainStore::vl_deleteCredential());
}

TEST_F(AccountIntegration, AutoLoginWithoutCredentialSendsNothing) {
    LoginOutcome outcome;
    // The keychain from useServer is empty, so the completion runs inside the call with code -99;
    // calls is checked with no waiting.
    client().autoLoginWithCompletion(record(outcome));
    // Answered at once, before any request could have been made.
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.error.domain(), QStringLiteral("com.vorlen.client.error"));
    EXPECT_EQ(outcome.error.code(), -99);
    EXPECT_TRUE(outcome.error.userInfo().isEmpty());
    // Both operation queues are empty, so neither client queued a request.
    EXPECT_EQ(client().operationQueue().operationCount(), 0u);
    EXPECT_EQ(VLOAuth2Client::sharedOstrelClient().operationQueue().operationCount(), 0u);
}

namespace {
// A keyring that answers "locked" a few times (as while the desktop is still unlocking it), then
// behaves like the one it wraps; or one that is not there at all.
class SlowKeyring : public VLKeychainBackend {
public:
    SlowKeyring(std::shared_ptr<VLKeychainBackend> inner, int lockedAnswers, bool absent = false)
        : m_inner(std::move(inner)), m_lockedAnswers(lockedAnswers), m_absent(absent) {}
    // Counts every fetch, refused or not. With lockedAnswers 2, the first fetch sees 2 > 0 and the
    // second 1 > 0, both refused as Locked; the third sees 0 and the wrapped backend answers. When
    // absent, the short-circuit skips the decrement and every fetch is refused.
    std::optional<QByteArray> fetch(const QString& s, const QString& a, VLError* error) override {
        ++fetches;
        if (m_absent || m_lockedAnswers-- > 0) {
            *error = refusal();
            return std::nullopt;
        }
        return m_inner->fetch(s, a, error);
    }
    // store and remove are refused only when the keyring is absent, never for being locked;
    // otherwise they go straight to the wrapped backend.
    bool store(const QString& s, const QString& a, const QByteArray& d, VLError* error) override {
        if (m_absent) {
            *error = refusal();
            return false;
        }
        return m_inner->store(s, a, d, error);
    }
    bool remove(const QString& s, const QString& a, VLError* error) override {
        if (m_absent) {
            *error = refusal();
            return false;
        }
        return m_inner->remove(s, a, error);
    }
    // Public so tests can check how many times the client asked for the credential.
    int fetches = 0;

private:
    // An absent keyring reports ServiceUnavailable and a locked one reports Locked, both in the
    // store's error domain, so the two cases reach the client as different codes.
    VLError refusal() const {
        return VLError(QString::fromLatin1(VLKeychainStore::kErrorDomain),
                       m_absent ? VLKeychainStore::ServiceUnavailable : VLKeychainStore::Locked);
    }
    std::shared_ptr<VLKeychainBackend> m_inner;
    // Remaining locked answers; it keeps falling below zero once the locked phase is over, which
    // still reads as open.
    int m_lockedAnswers;
    bool m_absent;
};
} // namespace

TEST_F(AccountIntegration, AutoLoginWaitsForALockedKeyring) {
    const QString name = newUser(QStringLiteral("kate"));
    loginOK(name);
    // A separate memory backend receives a copy of the credential the login just stored, under
    // these service and account names.
    auto memory = VLMakeMemoryKeychainBackend();
    memory->store(QStringLiteral("com.halvex.Vorlen"), QStringLiteral("com.vorlen.genericAccount"),
                  VLKeychainStore::vl_fetchCurrentCredentialWithError()->archivedData(), nullptr);
    auto keyring = std::make_shared<SlowKeyring>(memory, 2);

    // useServer installs a new empty memory keychain, which is then replaced by the keyring that
    // wraps the copy.
    useServer(*server);
    VLKeychainStore::setBackend(keyring);
    client().setKeychainRetryPolicy(5, 20);
    LoginOutcome outcome;
    client().autoLoginWithCompletion(record(outcome));
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return outcome.calls > 0; }));
    EXPECT_FALSE(outcome.error.isError()) << errorText(outcome.error).toStdString();
    // Two locked answers plus the successful third fetch make three.
    EXPECT_EQ(keyring->fetches, 3);

    // A keyring that never opens: given up after the retries, as "no credential".
    useServer(*server);
    // With 1000 locked answers every fetch in this test is refused; the client stops after 4
    // fetches under the (3, 10) policy and then reports -99, the same code as when no credential
    // exists.
    auto locked = std::make_shared<SlowKeyring>(memory, 1000);
    VLKeychainStore::setBackend(locked);
    client().setKeychainRetryPolicy(3, 10);
    LoginOutcome gaveUp;
    client().autoLoginWithCompletion(record(gaveUp));
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return gaveUp.calls > 0; }));
    EXPECT_EQ(gaveUp.error.code(), -99);
    EXPECT_EQ(locked->fetches, 4);
}

TEST_F(AccountIntegration, WithoutAKeyringTheLoginWorksForThisRunAndTheUserIsTold) {
    // absent is true, so every fetch, store and remove fails with ServiceUnavailable from the
    // first call on.
    VLKeychainStore::setBackend(std::make_shared<SlowKeyring>(VLMakeMemoryKeychainBackend(), 0, true));
    const QString name = newUser(QStringLiteral("liam"));
    const LoginOutcome outcome = loginOK(name);
    EXPECT_FALSE(VLKeychainStore::isPersistent());
    // The login still succeeds, and exactly one notification with a non-empty first field reaches
    // the notifier.
    ASSERT_EQ(notifier->notifications.size(), 1u);
    EXPECT_FALSE(notifier->notifications[0].first.isEmpty());
    // The credential is still there for re-logins in this run.
    const auto kept = VLKeychainStore::vl_fetchCurrentCredentialWithError();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, outcome.result->user->credential.value<AFOAuthCredential>());
    loginOK(name);
    // A second login in the same run must not produce another notification.
    EXPECT_EQ(notifier->notifications.size(), 1u);
}

TEST_F(AccountIntegration, ExpiredSessionIsRenewedAndTheRequestReplayedOnce) {
    const QString name = newUser(QStringLiteral("erin"));
    loginOK(name);
    const QByteArray oldSid = client().currentUser()->sid;
    bool ok = false;
    // expire-sessions ends the account's server sessions while the stored credential stays
    // untouched.
    server->admin({QStringLiteral("expire-sessions"), name}, &ok);
    ASSERT_TRUE(ok);

    int calls = 0;
    VLError error;
    std::shared_ptr<VLPingResult> ping;
    client().pingServerWithCompletion([&](std::shared_ptr<VLPingResult> result, const VLError& e) {
        ++calls;
        ping = result;
        error = e;
    });
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return calls > 0; }));
    VLTestSupport::processEventsFor(300); // a second outcome would arrive meanwhile
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(error.isError()) << errorText(error).toStdString();
    ASSERT_TRUE(ping);
    EXPECT_FALSE(ping->pingInfos.isEmpty());
    // A different sid means the session was renewed before the ping was answered.
    EXPECT_NE(client().currentUser()->sid, oldSid);
    // Once the replayed ping is answered, nothing is left queued in the session manager.
    EXPECT_EQ(VLBinaryRequestSessionManager::sharedManager().queuedOperationCount(), 0u);
}

// The session and the passport's tokens end together, while the stored credential still looks
// valid: the next request signs in again (refresh grant, else the program's own sign-in) and is
// answered once; a credential refused for good signs the account out.
TEST_F(AccountIntegration, ExpiredSessionAndTokensSignInAgainOrSignOut) {
    struct Case {
        const char* name;
        const char* tokens; // expire-tokens USER <tokens>
        bool signInAgain;   // the program can sign in by itself (a password file)
        bool passportBusy;  // the passport answers two refresh grants with HTTP 500
        bool answered;      // the request succeeds
    };
    // The busy case has the passport answer two refresh grants with HTTP 500, yet the pings must
    // still succeed with the user signed in; the last case has no sign-in hook and every token
    // refused, so both pings fail and the account is signed out.
    const Case cases[] = {
        {"access token refused, refresh grant", "access", false, false, true},
        {"access token refused, passport busy twice: retried, not signed out", "access", false, true, true},
        {"every token refused, program signs in", "all", true, false, true},
        {"every token refused, nothing to sign in with", "all", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with fresh clients, an empty keychain and a new user.
        useServer(*server);
        const QString name = newUser(QStringLiteral("tess"));
        loginOK(name);
        const QByteArray oldSid = client().currentUser()->sid;
        const quint64 uid = client().currentUser()->uid;
        int signIns = 0;
        if (c.signInAgain) {
            // The hook counts its calls, so the answered cases can check that one sign-in served
            // both requests.
            client().setSignInAgain([&signIns, name](VLClient::LoginCompletion completion) {
                ++signIns;
                VLClient::sharedClient().loginWithUserName(name, passwordFor(name), std::nullopt,
                                                           std::move(completion));
            });
        }
        bool ok = false;
        // expire-tokens with "access" or "all" selects which passport tokens the server refuses,
        // and expire-sessions with --revoke then ends the sessions.
        server->admin({QStringLiteral("expire-tokens"), name, QString::fromLatin1(c.tokens)}, &ok);
        ASSERT_TRUE(ok);
        server->admin({QStringLiteral("expire-sessions"), name, QStringLiteral("--revoke")}, &ok);
        ASSERT_TRUE(ok);
        if (c.passportBusy) {
            // A fault rule makes the next two POST requests under /passport/ answer with status
            // 500, as the passportBusy field describes.
            server->admin({QStringLiteral("fault"), QStringLiteral("POST"), QStringLiteral("/passport/"),
                           QStringLiteral("status"), QStringLiteral("500"), QStringLiteral("2")},
                          &ok);
            ASSERT_TRUE(ok);
        }

        // Two requests at once: one sign-in serves both.
        int calls = 0;
        int failures = 0;
        VLError error;
        // Both pings are sent before either is answered, so they meet the expired session
        // together.
        for (int i = 0; i < 2; ++i) {
            client().pingServerWithCompletion([&](std::shared_ptr<VLPingResult>, const VLError& e) {
                ++calls;
                if (e.isError()) {
                    ++failures;
                    error = e;
                }
            });
        }
        ASSERT_TRUE(VLTestSupport::waitFor([&] { return calls >= 2; }, 20000));
        VLTestSupport::processEventsFor(300); // a second outcome would arrive meanwhile
        EXPECT_EQ(calls, 2);
        if (c.answered) {
            EXPECT_EQ(failures, 0) << errorText(error).toStdString();
            EXPECT_NE(client().currentUser()->sid, oldSid);
            EXPECT_EQ(client().currentUser()->uid, uid);
            // One hook call in the program-sign-in case and none elsewhere; the host never
            // restarts and the credential is still stored.
            EXPECT_EQ(signIns, c.signInAgain ? 1 : 0);
            EXPECT_EQ(host->restartCount, 0);
            EXPECT_TRUE(VLKeychainStore::vl_fetchCurrentCredentialWithError().has_value());
        } else {
            EXPECT_EQ(failures, 2);
            EXPECT_EQ(error.domain(), QStringLiteral("com.vorlen.client.error"));
            // A credential refused for good signs the account out: the host restarts once and the
            // keychain no longer holds a credential.
            ASSERT_TRUE(VLTestSupport::waitFor([&] { return host->restartCount == 1; }));
            EXPECT_FALSE(VLKeychainStore::vl_fetchCurrentCredentialWithError().has_value());
        }
    }
}

TEST_F(AccountIntegration, ForcedUpdateIsHandledOnce) {
    const QString name = newUser(QStringLiteral("frank"));
    loginOK(name);
    bool ok = false;
    // With minClientVersion set to 1, the test expects every request from this client to fail with
    // code 10223.
    server->admin({QStringLiteral("set"), QStringLiteral("minClientVersion"), QStringLiteral("1")}, &ok);
    ASSERT_TRUE(ok);

    std::vector<VLError> errors;
    for (int i = 0; i < 2; ++i) {
        client().pingServerWithCompletion(
            [&](std::shared_ptr<VLPingResult>, const VLError& e) { errors.push_back(e); });
    }
    const bool finished = VLTestSupport::waitFor([&] { return errors.size() == 2; });
    // The minimum goes back to 0 before the ASSERT, so a timeout cannot leave the shared server
    // refusing every later test.
    server->admin({QStringLiteral("set"), QStringLiteral("minClientVersion"), QStringLiteral("0")});
    ASSERT_TRUE(finished);
    for (const auto& e : errors) {
        EXPECT_EQ(e.code(), 10223);
    }
    // Two requests failed, yet exactly one alert is shown, with the texts checked below.
    ASSERT_EQ(ui->alerts.size(), 1u);
    EXPECT_EQ(ui->alerts[0].messageText, QStringLiteral("版本过低"));
    EXPECT_EQ(ui->alerts[0].buttonTitle, QStringLiteral("确定"));
    EXPECT_EQ(ui->alerts[0].informativeText, QStringLiteral("当前版本过低"));
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return host->restartCount > 0; }));
    EXPECT_EQ(host->restartCount, 1);
    // Each of the two host events the test looks for is recorded exactly once, and the host
    // restarts once.
    EXPECT_EQ(std::count(host->events.begin(), host->events.end(), 8014), 1);
    EXPECT_EQ(std::count(host->events.begin(), host->events.end(), 8001), 1);
    // Logout removed the credential.
    EXPECT_FALSE(VLKeychainStore::vl_fetchCurrentCredentialWithError().has_value());
}

TEST_F(AccountIntegration, MergeOfferedToAPassportAccount) {
    // --legacy creates a legacy account, and link-legacy ties it to the passport account; the
    // passport login then reports status 10234 with one merge offer.
    const QString legacy = newUser(QStringLiteral("old"), {QStringLiteral("--legacy")});
    const QString passport = newUser(QStringLiteral("new"));
    bool ok = false;
    server->admin({QStringLiteral("link-legacy"), legacy, passport}, &ok);
    ASSERT_TRUE(ok);

    const LoginOutcome outcome = loginOK(passport);
    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(outcome.result->user->status, 10234);
    ASSERT_EQ(outcome.result->mergeInfos.size(), 1);
    const quint64 passportUid = outcome.result->ostrelId;
    EXPECT_EQ(passportUid, client().currentUser()->uid);

    const AFOAuthCredential legacyToken = passportCredential(legacy);
    ASSERT_FALSE(legacyToken.accessToken().isEmpty());
    // From the passport side the legacy account's access token goes in with type 0; afterwards the
    // current uid is unchanged and the status is 0.
    const auto [merged, error] = merge(passportUid, legacyToken.accessToken(), 0);
    ASSERT_FALSE(error.isError()) << errorText(error).toStdString();
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->status, 0);
    EXPECT_EQ(client().currentUser()->uid, passportUid);
    EXPECT_EQ(client().currentUser()->status, 0);
}

TEST_F(AccountIntegration, LegacyAccountMergesIntoAPassportAccount) {
    const QString legacy = newUser(QStringLiteral("legacy"), {QStringLiteral("--legacy")});
    const QString passport = newUser(QStringLiteral("target"));

    const LoginOutcome outcome = loginOK(legacy);
    ASSERT_TRUE(outcome.result);
    // Logging in with the legacy account gives status 10235, and its ostrelId equals its own uid.
    EXPECT_EQ(outcome.result->user->status, 10235);
    const quint64 legacyUid = outcome.result->ostrelId;
    EXPECT_EQ(legacyUid, outcome.result->user->uid);

    const AFOAuthCredential passportToken = passportCredential(passport);
    // From the legacy side the passport account's token goes in with type 1; the current user
    // becomes the merged account, with a uid different from the legacy one and no local folder
    // path.
    const auto [merged, error] = merge(legacyUid, passportToken.accessToken(), 1);
    ASSERT_FALSE(error.isError()) << errorText(error).toStdString();
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->status, 0);
    EXPECT_NE(merged->uid, legacyUid);
    EXPECT_EQ(client().currentUser()->uid, merged->uid);
    EXPECT_TRUE(client().currentUser()->vorlenPath().isEmpty());
}

TEST_F(AccountIntegration, ShareLinksAreCreatedAndCancelled) {
    const QString name = newUser(QStringLiteral("gina"));
    loginOK(name);
    // Two empty files are committed so there is something to share; the user's tree version must
    // then equal the last commit version.
    const auto result = commit(
        {fileToCommit(QStringLiteral("/a.txt"), false), fileToCommit(QStringLiteral("/b.txt"), false)});
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->commitVersionInfos.isEmpty());
    EXPECT_EQ(client().currentUser()->currentTreeVersion, result->commitVersionInfos.last()->version);

    // Blocks until the link completion runs; a path the server does not hold yields nullopt, as
    // the /missing.txt case checks.
    auto create = [&](const QString& path) {
        std::optional<QUrl> link;
        bool done = false;
        VLShareLinkNode node;
        node.path = path;
        node.serverGcid = emptyGcid();
        client().createPublicLinkWithNode(node, [&](std::optional<QUrl> url) {
            link = url;
            done = true;
        });
        EXPECT_TRUE(VLTestSupport::waitFor([&] { return done; }));
        return link;
    };
    const auto linkA = create(QStringLiteral("/a.txt"));
    const auto linkB = create(QStringLiteral("/b.txt"));
    ASSERT_TRUE(linkA && linkB);
    EXPECT_NE(*linkA, *linkB);
    EXPECT_FALSE(create(QStringLiteral("/missing.txt")).has_value());

    // The share key is the last segment of the link URL's path.
    const QString keyA = linkA->path().section(QLatin1Char('/'), -1);
    client().closePublicLinkWithShareLink(keyA);
    // closePublicLinkWithShareLink takes no completion, so the test waits for the client's queue
    // to drain instead.
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return client().operationQueue().operationCount() == 0; }));

    // The share page: gone for the cancelled link, still there for the other one.
    QNetworkAccessManager manager;
    // Fetches the share page outside the account client, with a plain QNetworkAccessManager and a
    // local event loop, and returns its HTTP status.
    auto pageStatus = [&](const QUrl& link) {
        QNetworkReply* reply = manager.get(QNetworkRequest(link));
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        reply->deleteLater();
        return status;
    };
    EXPECT_EQ(pageStatus(*linkA), 404);
    EXPECT_EQ(pageStatus(*linkB), 200);
}

TEST_F(AccountIntegration, PingThenUpdateFetchesTheCommittedChanges) {
    const QString name = newUser(QStringLiteral("uma"));
    loginOK(name);
    commit({fileToCommit(QStringLiteral("/x.txt"), false)});

    std::shared_ptr<VLPingResult> ping;
    bool done = false;
    client().pingServerWithCompletion([&](std::shared_ptr<VLPingResult> result, const VLError& e) {
        EXPECT_FALSE(e.isError()) << errorText(e).toStdString();
        ping = result;
        done = true;
    });
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return done; }));
    ASSERT_TRUE(ping);
    // The ping result must carry the sid of the current session.
    EXPECT_EQ(ping->sid, client().currentUser()->sid);

    std::shared_ptr<VLUpdateFetchResult> update;
    done = false;
    // The update fetched for this ping must list /x.txt among its actions' paths, showing the
    // earlier commit reaches the update feed.
    client().fetchUpdateWithPingResult(ping,
                                       [&](std::shared_ptr<VLUpdateFetchResult> result, const VLError& e) {
                                           EXPECT_FALSE(e.isError()) << errorText(e).toStdString();
                                           update = result;
                                           done = true;
                                       });
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return done; }));
    ASSERT_TRUE(update);
    QStringList paths;
    for (const auto& info : update->updateInfos) {
        for (const auto& action : info->updateActions) {
            paths << action->filePath;
        }
    }
    EXPECT_TRUE(paths.contains(QStringLiteral("/x.txt"))) << paths.join(QLatin1Char(',')).toStdString();
}

TEST_F(AccountIntegration, ServerListingBecomesAFileTree) {
    const QString name = newUser(QStringLiteral("hank"));
    loginOK(name);
    commit({fileToCommit(QStringLiteral("/Docs"), true), fileToCommit(QStringLiteral("/Docs/Work"), true),
            fileToCommit(QStringLiteral("/Pics"), true), fileToCommit(QStringLiteral("/note.txt"), false)});

    // Asks the server for the children of node, nullptr meaning the top, and returns only the
    // nodes that call added to tree.
    auto tree = VLFileTree::create();
    auto list = [&](const VLFileNodePtr& node) {
        std::vector<VLFileNodePtr> added;
        bool ok = false;
        bool done = false;
        client().fetchSelectSyncPathWithNode(
            node, tree, [&](bool success, std::shared_ptr<VLFileTree>, std::vector<VLFileNodePtr> nodes) {
                ok = success;
                added = nodes;
                done = true;
            });
        EXPECT_TRUE(VLTestSupport::waitFor([&] { return done; }));
        EXPECT_TRUE(ok);
        return added;
    };
    // The top listing must return the root node first and then the two top folders; /note.txt and
    // /Docs/Work are not among them.
    auto top = list(nullptr);
    QStringList paths;
    for (const auto& node : top) {
        paths << node->relativePath();
    }
    ASSERT_EQ(top.size(), 3u) << paths.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(top[0], tree->rootNode());
    // The root is dropped and the rest sorted, since the test fixes no order for the folders.
    paths.removeFirst();
    paths.sort();
    EXPECT_EQ(paths, (QStringList{QStringLiteral("/Docs"), QStringLiteral("/Pics")}));

    VLFileNodePtr docs;
    for (const auto& node : top) {
        if (node->nodeName() == QStringLiteral("Docs")) {
            docs = node;
        }
    }
    ASSERT_TRUE(docs);
    const auto below = list(docs);
    ASSERT_EQ(below.size(), 1u);
    EXPECT_EQ(below[0]->relativePath(), QStringLiteral("/Docs/Work"));
    // The listed Work node is also attached as the only child of Docs.
    ASSERT_EQ(docs->children().size(), 1u);

    // Listing a folder again adds nothing twice.
    EXPECT_TRUE(list(docs).empty());
    // After setState(0) on Docs, the tree must report Docs and its listed child as unsynced paths.
    docs->setState(0);
    EXPECT_EQ(tree->allUnsyncedPaths(), (QStringList{QStringLiteral("/Docs"), QStringLiteral("/Docs/Work")}));
}

TEST_F(AccountIntegration, SharedFoldersMountedDeeperShowTheFoldersOnTheWay) {
    const QString owner = newUser(QStringLiteral("sam"));
    const QString member = newUser(QStringLiteral("tom"));
    bool ok = false;
    // create-share makes /Team a shared folder owned by owner and returns its nsid as text.
    const QString nsid = server->admin({QStringLiteral("create-share"), owner, QStringLiteral("/Team")}, &ok);
    ASSERT_TRUE(ok) << nsid.toStdString();
    loginOK(owner);
    auto plans = fileToCommit(QStringLiteral("/Team/Plans"), true);
    // The folder inside the share is committed with the share's nsid.
    plans->nsid = nsid.toULongLong();
    commit({plans});
    server->admin({QStringLiteral("invite"), nsid, member}, &ok);
    ASSERT_TRUE(ok);
    // After the invite, the member joins and mounts the share at /Shared/Team.
    server->admin({QStringLiteral("join"), nsid, member, QStringLiteral("/Shared/Team")}, &ok);
    ASSERT_TRUE(ok);

    // Switching accounts needs fresh clients and an empty keychain before the member logs in.
    useServer(*server);
    loginOK(member);
    // The member also owns a plain folder, used below to show that a folder holding no mount lists
    // only its own children.
    commit({fileToCommit(QStringLiteral("/Docs"), true)});
    auto tree = VLFileTree::create();
    auto list = [&](const VLFileNodePtr& node) {
        std::vector<VLFileNodePtr> added;
        bool done = false;
        client().fetchSelectSyncPathWithNode(
            node, tree, [&](bool, std::shared_ptr<VLFileTree>, std::vector<VLFileNodePtr> nodes) {
                added = nodes;
                done = true;
            });
        EXPECT_TRUE(VLTestSupport::waitFor([&] { return done; }));
        return added;
    };
    auto find = [](const std::vector<VLFileNodePtr>& nodes, const QString& relative) -> VLFileNodePtr {
        for (const auto& node : nodes) {
            if (node->relativePath() == relative) {
                return node;
            }
        }
        return nullptr;
    };
    const auto top = list(nullptr);
    // /Shared must appear at the top even though the member never committed it, because the mount
    // lies beneath it.
    const auto shared = find(top, QStringLiteral("/Shared"));
    ASSERT_TRUE(shared);
    // A folder that holds no mount shows only its own children.
    const auto docs = find(top, QStringLiteral("/Docs"));
    ASSERT_TRUE(docs);
    EXPECT_TRUE(list(docs).empty());
    const auto team = find(list(shared), QStringLiteral("/Shared/Team"));
    ASSERT_TRUE(team);
    // Inside the shared folder: its own entries.
    EXPECT_TRUE(find(list(team), QStringLiteral("/Shared/Team/Plans")));
}

TEST_F(AccountIntegration, MovingTheFolderIntoItselfIsRefusedAndAMoveElsewhereWorks) {
    const QString name = newUser(QStringLiteral("ivy"));
    loginOK(name);
    QTemporaryDir places;
    const QString current = places.path() + QStringLiteral("/Vorlen");
    ASSERT_TRUE(QDir().mkpath(current + QStringLiteral("/inner")));
    ASSERT_TRUE(VLTestSupport::writeFile(current + QStringLiteral("/keep.txt"), "data"));
    // The local folder holds an inner folder and one file, and becomes the current user's folder
    // path.
    client().currentUser()->setVorlenPath(current);

    // The recording UI answers the next folder prompt with inner, which lies inside the current
    // folder.
    ui->nextChoice = current + QStringLiteral("/inner");
    client().moveVorlenDirectoryWithWindow(nullptr);
    ASSERT_EQ(ui->alerts.size(), 1u);
    EXPECT_EQ(ui->alerts[0].messageText, QStringLiteral("移动旧目录出错"));
    EXPECT_EQ(ui->alerts[0].informativeText,
              QStringLiteral("无法将旧目录移动到自己的内部或是自己本身的位置"));
    EXPECT_EQ(ui->panelMessages.at(0), QStringLiteral("请选择一个目录，我们会在您选择的目录下新建沃棱目录"));
    // The refused move restarts the host once, stops no sync and leaves keep.txt in place.
    EXPECT_EQ(host->restartCount, 1);
    EXPECT_EQ(host->stopSyncCount, 0);
    EXPECT_TRUE(QFileInfo::exists(current + QStringLiteral("/keep.txt")));

    // A sibling whose name starts like the folder's is not inside it.
    const QString sibling = places.path() + QStringLiteral("/Vorlen2");
    ASSERT_TRUE(QDir().mkpath(sibling));
    ui->nextChoice = sibling;
    // The sibling's path shares the current folder's name as a prefix but lies outside it, so this
    // move goes ahead.
    client().moveVorlenDirectoryWithWindow(nullptr);
    EXPECT_EQ(ui->alerts.size(), 1u);
    EXPECT_EQ(host->stopSyncCount, 1);
    EXPECT_EQ(host->restartCount, 2);
    // The folder is recreated under the chosen folder with its old name, keep.txt moves with it,
    // and the old location is gone.
    EXPECT_EQ(client().currentUser()->vorlenPath(), sibling + QStringLiteral("/Vorlen"));
    EXPECT_EQ(VLCurrentUser::vorlenPath(), sibling + QStringLiteral("/Vorlen"));
    EXPECT_EQ(VLTestSupport::readFile(sibling + QStringLiteral("/Vorlen/keep.txt")), QByteArray("data"));
    EXPECT_FALSE(QFileInfo::exists(current));
}

TEST_F(AccountIntegration, ReachabilityIsAnnounced) {
    std::vector<int> statuses;
    // The observer is added before resetClients, so announcements from the client created
    // afterwards are caught.
    auto observer = VLNotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(VLNetworkReachabilityDidChangeNotification), nullptr, nullptr,
        [&](const VLNotification& n) {
            statuses.push_back(n.userInfo.value(QStringLiteral("status")).toInt());
        });
    bool observed = false;
    resetClients();
    client().addReachabilityObserver([&](bool reachable) { observed = reachable; });
    // Waits up to 20000 for reachability, then for both the notification status and the observer
    // callback.
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return client().isReachable(); }, 20000));
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return !statuses.empty() && observed; }));
    EXPECT_GT(statuses.back(), 0);
}

// The same client over TLS, trusting only the CA that signed the server.
class AccountIntegrationTLS : public AccountIntegration {
protected:
    // Owns the TLS server between tests; during each test it is swapped into server, so every
    // inherited helper talks to it.
    static inline std::unique_ptr<ReferenceServer> tlsServer;
    static void SetUpTestSuite() { tlsServer = std::make_unique<ReferenceServer>(true); }
    static void TearDownTestSuite() {
        resetClients();
        tlsServer.reset();
    }
    // After the swap, tlsServer holds whatever server held until TearDown swaps them back.
    void SetUp() override {
        ASSERT_TRUE(tlsServer && tlsServer->isRunning())
            << (tlsServer ? tlsServer->error().toStdString() : "");
        server.swap(tlsServer);
        useServer(*server);
    }
    // The base teardown runs first, then the swap returns each server to its own slot, so the next
    // test's SetUp finds tlsServer filled again.
    void TearDown() override {
        AccountIntegration::TearDown();
        server.swap(tlsServer);
    }
};

TEST_F(AccountIntegrationTLS, LoginAndRequestsOverTLS) {
    // The deployment's metadata URL must use https, so these requests really go over TLS.
    ASSERT_TRUE(server->deployment().metadataURL.startsWith(QStringLiteral("https://")));
    const QString name = newUser(QStringLiteral("tls"));
    loginOK(name);
    int calls = 0;
    VLError error;
    client().pingServerWithCompletion([&](std::shared_ptr<VLPingResult>, const VLError& e) {
        ++calls;
        error = e;
    });
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return calls > 0; }));
    EXPECT_FALSE(error.isError()) << errorText(error).toStdString();
}

TEST_F(AccountIntegrationTLS, AServerSignedByAnotherCAIsRefused) {
    // A server no connection has been made to yet (a verified connection would be reused).
    ReferenceServer fresh(true);
    ASSERT_TRUE(fresh.isRunning()) << fresh.error().toStdString();
    const QString name = QStringLiteral("tlsbad");
    ASSERT_TRUE(fresh.addUser(name, passwordFor(name)));
    VLDeployment untrusted = fresh.deployment();
    // The deployment is given the foreign CA file in place of the one that signed this server.
    untrusted.caFile = fresh.foreignCAFile();
    resetClients();
    VLDeployment::setCurrent(untrusted);
    AFHTTPRequestOperation::setDefaultAdditionalCAFile(untrusted.caFile);
    const LoginOutcome outcome = login(name, passwordFor(name));
    // The default extra CA goes back at once, before any check could abort the test with the
    // foreign CA still set.
    AFHTTPRequestOperation::setDefaultAdditionalCAFile(server->deployment().caFile);
    EXPECT_FALSE(outcome.result);
    EXPECT_FALSE(errorText(outcome.error).contains(passwordFor(name)));
    // The refused handshake must surface as code 2 with the server's network-error message, with
    // no password in its text and no credential stored.
    EXPECT_EQ(outcome.error.code(), 2);
    EXPECT_EQ(outcome.error.localizedDescription(), QStringLiteral("网络错误"));
    EXPECT_FALSE(VLKeychainStore::vl_fetchCurrentCredentialWithError().has_value());
}
