/*
 * Tests push delivery end to end, using a real reference service, a signed-in client and a
 * VLZephManager whose delegate counts calls. RestartableServer differs from ReferenceServer in
 * that it can stop the service and start it again on the port it chose first, with the same data
 * folder, so the user and their data survive a restart. Before every test the fixture points the
 * client at this server, uses an in-memory keychain, adds a user and signs in. commitFolder then
 * changes the user's space through the client. The single test checks that a commit reaches the
 * delegate, and that after a restart the manager gets a new token and deliveries resume.
 */
#include "shell/VLZephManager.h"

#include "VLTestSupport.h"
#include "account/VLClient.h"
#include "account/VLKeychainStore.h"
#include "env/VLCurrentUser.h"
#include "env/VLDeployment.h"
#include "index/VLFile.h"
#include "protocol/VLBinaryRequestOperation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// The reference service on a loopback port of its own choosing; restart() brings it back on the
// same port and data folder, as an operator's restart would.
class RestartableServer {
public:
    // The first start uses port 0. start() records the port the service chose in m_listen, and
    // restart() reuses it.
    RestartableServer() { start(QStringLiteral("127.0.0.1:0")); }
    ~RestartableServer() { stop(); }

    // Needs a running process and a recorded listen address, and start() sets that address only
    // after the deployment file has been read.
    bool isRunning() const {
        return m_process && m_process->state() == QProcess::Running && !m_listen.isEmpty();
    }
    const VLDeployment& deployment() const { return m_deployment; }

    // Does nothing when there is no process or it has already exited, so calling it from the
    // destructor after an explicit stop does no more. Otherwise the process gets 3 s after
    // terminate before it is killed.
    void stop() {
        if (m_process && m_process->state() != QProcess::NotRunning) {
            m_process->terminate();
            if (!m_process->waitForFinished(3000)) {
                m_process->kill();
                m_process->waitForFinished(5000);
            }
        }
    }
    // m_listen holds the port from the first start, so the service comes back on the address that
    // the deployment and the client already use.
    bool restart() {
        stop();
        return start(m_listen);
    }
    // Writes the password without a trailing newline into one shared file name. Success means the
    // admin run finished within 60 s with exit code 0.
    bool addUser(const QString& name, const QString& password) {
        const QString file = m_dir.path() + QStringLiteral("/pw");
        VLTestSupport::writeFile(file, password.toUtf8());
        QProcess admin;
        admin.start(binary(), {QStringLiteral("admin"), QStringLiteral("--data"), data(),
                               QStringLiteral("add-user"), name, QStringLiteral("--password-file"), file});
        return admin.waitForFinished(60000) && admin.exitCode() == 0;
    }

private:
    static QString binary() { return VLTestSupport::binDir() + QStringLiteral("/vorlen-server"); }
    QString data() const { return m_dir.path() + QStringLiteral("/data"); }

    bool start(const QString& listen) {
        QDir().mkpath(data());
        const QString out = m_dir.path() + QStringLiteral("/deployment.json");
        // On a restart the previous deployment file is still there, and the wait below would see
        // it at once and return before the new process is ready.
        QFile::remove(out);
        m_process = std::make_unique<QProcess>();
        m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process->start(binary(), {QStringLiteral("--data"), data(), QStringLiteral("--listen"), listen,
                                    QStringLiteral("--deployment-out"), out});
        if (!VLTestSupport::waitFor(
                [&] { return QFileInfo::exists(out) || m_process->state() == QProcess::NotRunning; },
                30000) ||
            !QFileInfo::exists(out)) {
            return false;
        }
        m_deployment = VLDeployment::fromFile(out, VLDeployment::defaults());
        const QUrl url(m_deployment.metadataURL);
        // The port of the metadata URL becomes the listen address for later restarts.
        m_listen = QStringLiteral("127.0.0.1:%1").arg(url.port());
        return true;
    }

    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
    VLDeployment m_deployment;
    QString m_listen;
};

// Only counts calls. The test reads messages to see push deliveries, and fetches is never checked.
struct Counter : VLZephManagerDelegate {
    void zephManagerDidReceiveMessage(VLZephManager*) override { ++messages; }
    void zephManagerShouldFetchChanges(VLZephManager*) override { ++fetches; }
    int messages = 0;
    int fetches = 0;
};

class PushIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.isRunning());
        VLDeployment::setCurrent(server.deployment());
        VLKeychainStore::setBackend(VLMakeMemoryKeychainBackend());
        VLBinaryRequestSessionManager::sharedManager().setRetryDelayMs(50);
        VLClient::resetSharedClient();
        VLClient::sharedClient().setKeychainRetryPolicy(0, 0);
        // The fixture's server is new for each test, so the user is added every time before
        // signing in.
        ASSERT_TRUE(server.addUser(QStringLiteral("pushuser"), QStringLiteral("push-pass-1")));
        bool done = false;
        VLError error;
        VLClient::sharedClient().loginWithUserName(QStringLiteral("pushuser"), QStringLiteral("push-pass-1"),
                                                   std::nullopt,
                                                   [&](std::shared_ptr<VLLoginResult>, const VLError& e) {
                                                       error = e;
                                                       done = true;
                                                   });
        ASSERT_TRUE(VLTestSupport::waitFor([&] { return done; }, 30000));
        ASSERT_FALSE(error.isError()) << error.localizedDescription().toStdString();
        uid = VLClient::sharedClient().currentUserUid();
        // The push manager in the test is built for this uid.
        ASSERT_NE(uid, 0u);
    }
    // Resets the shared client before removing the keychain backend it used, and clears the
    // current user so the next test starts signed out.
    void TearDown() override {
        VLClient::resetSharedClient();
        VLKeychainStore::setBackend(nullptr);
        VLCurrentUser::clear();
    }

    // Creates a folder in the user's space through the metadata protocol (another device's commit).
    bool commitFolder(const QString& serverPath) {
        // The local path under /nonexistent is never read. The commit carries only the fields set
        // here: a directory with a 40-character content id of all 'f', size 0 and a fixed
        // modification time.
        auto file = std::make_shared<VLFile>(QStringLiteral("/nonexistent") + serverPath);
        file->serverPath = serverPath;
        file->isDirectory = true;
        file->gcid = QString(40, QLatin1Char('f'));
        file->size = 0;
        file->modifiedTime = 1700000000;
        file->actionType = 1;
        bool done = false;
        VLError error;
        VLClient::sharedClient().commitFiles({file}, [&](std::shared_ptr<VLCommitResult>, const VLError& e) {
            error = e;
            done = true;
        });
        // True only when the commit finished within 30 s with no error.
        return VLTestSupport::waitFor([&] { return done; }, 30000) && !error.isError();
    }

    RestartableServer server;
    VLTestSupport::ScopedHome home;
    quint64 uid = 0;
};

TEST_F(PushIntegration, ARemoteCommitArrivesAndARestartedServiceBringsPushBack) {
    Counter delegate;
    VLZephConfiguration configuration = VLZephConfiguration::fromDeployment(server.deployment());
    configuration.fallbackFetchIntervalMs = 3600000; // only push may deliver here
    // The manager reports to delegate, which is declared first and so outlives it.
    VLZephManager manager(uid, &delegate, configuration);
    ASSERT_TRUE(manager.startZeph());
    // The first answered poll shows the channel is open; a commit right after it is delivered at once.
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return !manager.token().isEmpty(); }, 20000));
    ASSERT_TRUE(commitFolder(QStringLiteral("/pushed-1")));
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return delegate.messages >= 1; }, 20000))
        << "a commit elsewhere reaches the delegate well before the 30-second wake-up";
    // Kept so the token allocated after the restart can be told apart from this one.
    const QString firstToken = manager.token();

    // restart() returns only after the new process has written its deployment file.
    ASSERT_TRUE(server.restart());
    // The old poll dies with the process; the unknown token leads to a fresh allocation.
    ASSERT_TRUE(VLTestSupport::waitFor(
        [&] { return manager.token() != firstToken && !manager.token().isEmpty(); }, 60000));
    // Counting starts here, so messages from before the restart do not satisfy the wait.
    const int before = delegate.messages;
    int attempt = 0;
    ASSERT_TRUE(VLTestSupport::waitFor(
        [&] {
            // Commit until one lands while the new poll is open (the first may precede it).
            if (delegate.messages == before && attempt < 12) {
                // Each attempt commits a new folder name, up to 12 of them, and then pumps events
                // for 2 s before the condition is checked again. Once a message has arrived, no
                // further commits are made.
                EXPECT_TRUE(commitFolder(QStringLiteral("/pushed-after-restart-%1").arg(++attempt)));
                VLTestSupport::processEventsFor(2000);
            }
            return delegate.messages > before;
        },
        60000));
    // Stopped while the fixture's client and server still exist.
    manager.stopZeph();
}

} // namespace
