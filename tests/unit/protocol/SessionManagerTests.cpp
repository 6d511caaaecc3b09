/*
 * Tests the binary request path from a queued operation to the caller's callbacks, against a real
 * loopback HTTP server. ScriptedServer hands out queued replies in order and records every request
 * body, so a test can check both what the caller heard and the exact bytes sent. FakeClient stands
 * in for the app client: it reports the server URL and a fixed uid, hands out scripted login
 * outcomes in call order, and counts logins, logouts and forced updates. Each test pushes the
 * replies first, then enqueues an operation, then waits on the main queue until the callbacks have
 * run.
 */
#include "ProtocolTestUtil.h"
#include "VLTestSupport.h"
#include "protocol/VLBinaryRequestOperation.h"
#include "protocol/VLSyncMessages.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <deque>
#include <mutex>
#include <thread>

using namespace ProtocolTestUtil;
using VLTestSupport::waitFor;

namespace {

// A loopback metadata server that answers POSTs with scripted replies and records the bodies.
class ScriptedServer {
public:
    ScriptedServer() {
        // The handler runs on the server's own thread, so the reply queue and the body log are
        // shared with the test thread under m_mutex. A request that arrives after the queue is
        // empty gets status 500 with an empty body.
        m_server.Post("/", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(m_mutex);
            m_bodies.push_back(QByteArray::fromStdString(req.body));
            Reply r = m_replies.empty() ? Reply{500, {}} : m_replies.front();
            if (!m_replies.empty()) {
                m_replies.pop_front();
            }
            res.status = r.status;
            res.set_content(r.body.toStdString(), "application/octet-stream");
        });
        // One request per connection, so stopping the server never waits on an idle keep-alive.
        m_server.set_keep_alive_max_count(1);
        m_server.set_keep_alive_timeout(1);
        m_server.set_read_timeout(1, 0);
        // Binding to any free port on loopback lets tests run in parallel without clashing. The
        // chosen port is kept for FakeClient's URL.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // Spin until listen has started, so a request sent right after construction can't reach
        // the port before the server accepts.
        while (!m_server.is_running()) {
            std::this_thread::yield();
        }
    }
    ~ScriptedServer() {
        // stop() must come before join(), because listen_after_bind only returns once the server
        // is stopped. Otherwise the destructor would block forever.
        m_server.stop();
        m_thread.join();
    }
    void push(const QByteArray& body, int status = 200) {
        std::lock_guard lock(m_mutex);
        m_replies.push_back({status, body});
    }
    // Returns a copy taken under the lock, so the caller can index it while the server thread
    // keeps appending.
    std::vector<QByteArray> bodies() {
        std::lock_guard lock(m_mutex);
        return m_bodies;
    }
    int port() const { return m_port; }

private:
    struct Reply {
        int status;
        QByteArray body;
    };
    httplib::Server m_server;
    std::thread m_thread;
    std::mutex m_mutex;
    std::deque<Reply> m_replies;
    std::vector<QByteArray> m_bodies;
    int m_port = 0;
};

struct LoginOutcome {
    std::shared_ptr<VLLoginResult> result;
    VLError error;
};

class FakeClient : public VLBinaryRequestClient {
public:
    explicit FakeClient(int port) : m_url(QStringLiteral("http://127.0.0.1:%1").arg(port)) {}
    QUrl metadataBaseURL() const override { return m_url; }
    quint64 currentUserUid() const override { return 7; }
    // The first calls use outcomes in order; any call past the end of the list gets fallback. The
    // completion is posted to the main queue rather than called inline, so the manager always
    // hears the login outcome asynchronously.
    void autoLoginWithCompletion(LoginCompletion completion) override {
        ++logins;
        LoginOutcome outcome = logins <= static_cast<int>(outcomes.size()) ? outcomes[logins - 1] : fallback;
        VLDispatchQueue::main().async([completion, outcome] { completion(outcome.result, outcome.error); });
    }
    bool isReachable() const override { return reachable; }
    void logout() override { ++logouts; }
    void forceUpdate() override { ++forcedUpdates; }
    void enqueueHTTPRequestOperation(const std::shared_ptr<AFHTTPRequestOperation>& op) override {
        queue.addOperation(op);
    }

    std::vector<LoginOutcome> outcomes;
    // Default outcome when no scripted one is left: no result and a network-domain error.
    LoginOutcome fallback{nullptr, VLError(QStringLiteral("NSURLErrorDomain"), -1009)};
    bool reachable = true;
    int logins = 0;
    int logouts = 0;
    int forcedUpdates = 0;
    // Operations enqueued through the client run on this queue, which runs at most four at once.
    VLOperationQueue queue{QStringLiteral("test.binary"), 4};

private:
    QUrl m_url;
};

// A successful login whose user carries the given session id; the manager is expected to put that
// id into the replayed request.
LoginOutcome loginWithSid(const QByteArray& sid) {
    auto result = std::make_shared<VLLoginResult>();
    result->user = std::make_shared<VLUserInfo>();
    result->user->sid = sid;
    return {result, {}};
}

// Ping reply content: status 0, followed by fixed field values. The success test reads maxStorage
// as 1, so the first 64-bit value lands in that field.
QByteArray pingOk() {
    return reply(W().u16(0).u32(0).u64(1).u64(2).u32(0).u32(0).u32(0).u32(0).b);
}

class SessionManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The manager is a process-wide singleton, so each test starts from a reset. A 10 ms retry
        // delay keeps the login retry tests short.
        manager().reset();
        manager().setRetryDelayMs(10);
        manager().setClient(&client);
    }
    void TearDown() override {
        // Detach the client before resetting, so the singleton never keeps a pointer to this
        // fixture's client after the fixture is destroyed.
        manager().setClient(nullptr);
        manager().reset();
    }
    static VLBinaryRequestSessionManager& manager() { return VLBinaryRequestSessionManager::sharedManager(); }

    // Sends a ping with session id 01 and counts the outcomes the caller hears.
    void sendPing() {
        auto ping = VLPingSerializer::serializer();
        ping->sid = H("01");
        ping->pingInfos = {VLPingInfo::rootPingInfo()};
        auto op = VLBinaryRequestOperation::binaryRequestOperationWithSerializer(
            ping,
            [this](VLBinaryRequestOperation*, const VLBinaryResponse& r) {
                // Both callbacks check that they run on the main queue, whatever thread handled
                // the HTTP reply.
                EXPECT_TRUE(VLDispatchQueue::main().isCurrent());
                ++successes;
                lastResponse = r;
            },
            [this](VLBinaryRequestOperation*, const VLError& e) {
                EXPECT_TRUE(VLDispatchQueue::main().isCurrent());
                ++failures;
                lastError = e;
            });
        ASSERT_TRUE(op);
        client.enqueueHTTPRequestOperation(op);
    }

    VLTestSupport::ScopedHome home;
    // server has to be declared before client, because client's initializer reads server.port().
    // Members are built in declaration order.
    ScriptedServer server;
    FakeClient client{server.port()};
    int successes = 0;
    int failures = 0;
    VLBinaryResponse lastResponse;
    VLError lastError;
};

} // namespace

TEST_F(SessionManagerTest, SuccessReachesTheCallerWithTheParsedReply) {
    server.push(pingOk());
    sendPing();
    ASSERT_TRUE(waitFor([&] { return successes == 1; }));
    EXPECT_EQ(failures, 0);
    auto result = lastResponse.contentAs<VLPingResult>();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->maxStorage, 1u);
    EXPECT_EQ(result->sid, H("01"));
    const QByteArray sent = server.bodies().at(0);
    // Byte 1 of the request header holds the message type (5 for ping), and bytes 10 to 17 hold
    // the uid as a big-endian 64-bit value, here 7 from currentUserUid.
    EXPECT_EQ(sent.at(1), 5);                                            // type
    EXPECT_EQ(hex(sent.mid(10, 8)), QStringLiteral("0000000000000007")); // uid from the client
}

TEST_F(SessionManagerTest, ExpiredSessionLogsInAndReplaysWithTheNewSession) {
    client.outcomes = {loginWithSid(H("02"))};
    // Status 10301 comes first, so the first request has to be answered by a login and a replay
    // that consumes the second, successful reply.
    server.push(reply(W().u16(10301).b));
    server.push(pingOk());
    sendPing();
    ASSERT_TRUE(waitFor([&] { return successes + failures > 0; }));
    // Keep pumping events briefly so that a late second callback would show up in the counts.
    VLTestSupport::processEventsFor(50);
    EXPECT_EQ(successes, 1);
    EXPECT_EQ(failures, 0) << "the caller hears only the replay's outcome";
    EXPECT_EQ(client.logins, 1);
    const auto bodies = server.bodies();
    ASSERT_EQ(bodies.size(), 2u);
    // At offset 39 the content starts with the session id as a four-byte length followed by its
    // byte. 00000001 01 is the original id and 00000001 02 is the one from the login, so the
    // replay carried the new session.
    EXPECT_EQ(hex(bodies[0].mid(39, 5)), QStringLiteral("0000000101"));
    EXPECT_EQ(hex(bodies[1].mid(39, 5)), QStringLiteral("0000000102"));
    EXPECT_EQ(bodies[0].mid(44), bodies[1].mid(44)) << "same content apart from the session id";
    EXPECT_EQ(manager().queuedOperationCount(), 0u);
}

TEST_F(SessionManagerTest, ForcedUpdateRunsOnceThenReportsTheCode) {
    // Status 10223 triggers exactly one forceUpdate call, and the caller gets the code as a
    // client-domain error with an empty userInfo. No login takes place.
    server.push(reply(W().u16(10223).b));
    sendPing();
    ASSERT_TRUE(waitFor([&] { return failures == 1; }));
    VLTestSupport::processEventsFor(50);
    EXPECT_EQ(client.forcedUpdates, 1);
    EXPECT_EQ(successes, 0);
    EXPECT_EQ(lastError.domain(), QString(VLClientErrorDomain));
    EXPECT_EQ(lastError.code(), 10223);
    EXPECT_TRUE(lastError.userInfo().isEmpty());
    EXPECT_EQ(client.logins, 0);
}

// A commit refused as a whole answers with its status alone: it gets the same re-login and replay
// as every other message, and the same forced update.
TEST_F(SessionManagerTest, CommitRefusedWithOnlyAStatusIsHandledLikeEveryMessage) {
    auto sendCommit = [this] {
        auto commit = VLCommitSerializer::serializer();
        commit->sid = H("01");
        auto file = std::make_shared<VLFile>(QStringLiteral("/v/a.txt"));
        file->serverPath = QStringLiteral("/a.txt");
        commit->filesToCommit = {file};
        auto op = VLBinaryRequestOperation::binaryRequestOperationWithSerializer(
            commit,
            [this](VLBinaryRequestOperation*, const VLBinaryResponse& r) {
                ++successes;
                lastResponse = r;
            },
            [this](VLBinaryRequestOperation*, const VLError& e) {
                ++failures;
                lastError = e;
            });
        ASSERT_TRUE(op);
        client.enqueueHTTPRequestOperation(op);
    };
    client.outcomes = {loginWithSid(H("02"))};
    server.push(reply(W().u16(10301).b));
    // Commit success content: status 0 followed by the commit result fields. The first commit uses
    // both pushed replies, so the server has seen two bodies.
    server.push(reply(W().u16(0).u64(1).u64(2).u32(0).u32(0).b));
    sendCommit();
    ASSERT_TRUE(waitFor([&] { return successes + failures > 0; }));
    EXPECT_EQ(successes, 1);
    EXPECT_EQ(client.logins, 1);
    ASSERT_TRUE(lastResponse.contentAs<VLCommitResult>());
    EXPECT_EQ(server.bodies().size(), 2u);

    // The second phase reuses the fixture counters, so failures is still 0 from the first phase
    // and the wait for exactly one failure holds.
    server.push(reply(W().u16(10223).b));
    sendCommit();
    ASSERT_TRUE(waitFor([&] { return failures == 1; }));
    EXPECT_EQ(client.forcedUpdates, 1);
    EXPECT_EQ(lastError.code(), 10223);
}

TEST_F(SessionManagerTest, OtherStatusesAreReportedAsClientErrors) {
    // A status that is not one of the special ones above is passed to the failure callback as its
    // own code, with no login.
    server.push(reply(W().u16(10500).b));
    sendPing();
    ASSERT_TRUE(waitFor([&] { return failures == 1; }));
    EXPECT_EQ(lastError.code(), 10500);
    EXPECT_EQ(client.logins, 0);
}

// A login that gets no answer (not a refusal) is tried again, reachable or not; the queued request
// waits silently and is replayed once, with the new session.
TEST_F(SessionManagerTest, UnansweredLoginsWhileReachableAreRetriedUntilOneSucceeds) {
    // Three failed logins and then one with session 03 add up to four login calls. logouts staying
    // 0 shows that these failures never end the session.
    client.outcomes = {{nullptr, VLError(QStringLiteral("OAuth2"), 400)},
                       {nullptr, VLError(QStringLiteral("NSURLErrorDomain"), -1001)},
                       {nullptr, VLError(QStringLiteral("NSURLErrorDomain"), -1001)},
                       loginWithSid(H("03"))};
    server.push(reply(W().u16(10302).b));
    server.push(pingOk());
    sendPing();
    ASSERT_TRUE(waitFor([&] { return successes == 1; }));
    VLTestSupport::processEventsFor(100);
    EXPECT_EQ(successes, 1);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(client.logins, 4);
    EXPECT_EQ(client.logouts, 0);
    // After a new session id arrives, the retry-refresh flag has to be cleared again.
    EXPECT_FALSE(manager().isRetryRefreshSessionId()) << "a new session ends the pending retry state";
    EXPECT_EQ(hex(server.bodies().back().mid(39, 5)), QStringLiteral("0000000103"));
}

TEST_F(SessionManagerTest, UnreachableNetworkRetriesUntilTheLoginSucceeds) {
    client.reachable = false;
    client.outcomes = {{nullptr, VLError(QStringLiteral("NSURLErrorDomain"), -1009)},
                       {nullptr, VLError(QStringLiteral("NSURLErrorDomain"), -1009)},
                       loginWithSid(H("04"))};
    // The network is marked unreachable, and the outcomes give two failures and a third login with
    // session 04. The queued ping still succeeds, once, with that id.
    server.push(reply(W().u16(10401).b));
    server.push(pingOk());
    sendPing();
    ASSERT_TRUE(waitFor([&] { return successes == 1; }));
    EXPECT_EQ(client.logins, 3);
    EXPECT_EQ(failures, 0);
    EXPECT_FALSE(manager().isRetryRefreshSessionId());
    EXPECT_EQ(hex(server.bodies().back().mid(39, 5)), QStringLiteral("0000000104"));
}

TEST_F(SessionManagerTest, UnusableCredentialLogsOutAndEndsTheQueuedRequests) {
    // outcomes is empty, so every login gets this client-domain code 2 error. The manager logs out
    // once and fails every queued request instead of retrying.
    client.fallback = {nullptr, VLError(QString(VLClientErrorDomain), 2)};
    server.push(reply(W().u16(10304).b));
    sendPing();
    ASSERT_TRUE(waitFor([&] { return failures == 1; }));
    EXPECT_EQ(client.logouts, 1);
    EXPECT_EQ(lastError.domain(), QString(VLClientErrorDomain));
    EXPECT_EQ(manager().queuedOperationCount(), 0u);
    EXPECT_EQ(successes, 0);
}

TEST_F(SessionManagerTest, TransportAndFramingFailuresReachTheFailureCallback) {
    struct Case {
        const char* name;
        QByteArray body;
        int status;
        const char* domain;
    } cases[] = {
        {"http 500", QByteArray("oops"), 500, "AFNetworkingErrorDomain"},
        {"empty body", QByteArray(), 200, VLProtocolErrorDomain},
        {"not a protocol reply", QByteArray("<html></html>"), 200, VLProtocolErrorDomain},
        {"truncated result", reply(W().u16(0).u32(1).b), 200, VLProtocolErrorDomain},
        {"bad gzip", reply(QByteArray("xxxx"), 1), 200, VLProtocolErrorDomain},
    };
    for (const auto& c : cases) {
        // Reset per case, so the wait checks only that case's failure. successes and logins are
        // checked once, after the loop.
        failures = 0;
        server.push(c.body, c.status);
        sendPing();
        ASSERT_TRUE(waitFor([&] { return failures == 1; })) << c.name;
        EXPECT_EQ(lastError.domain(), QString(c.domain)) << c.name;
        EXPECT_FALSE(lastError.localizedDescription().isEmpty()) << c.name;
    }
    EXPECT_EQ(successes, 0);
    EXPECT_EQ(client.logins, 0);
}

TEST_F(SessionManagerTest, ConnectionRefusedIsATransportFailure) {
    // Bind a server only to get a free port, then destroy it so that connections to that port are
    // refused.
    ScriptedServer* gone = new ScriptedServer();
    FakeClient other(gone->port());
    delete gone; // nothing listens on that port any more
    // Point the manager at the client for the dead port. TearDown clears it again.
    manager().setClient(&other);
    auto op = VLBinaryRequestOperation::binaryRequestOperationWithSerializer(
        VLPingSerializer::serializer(),
        [this](VLBinaryRequestOperation*, const VLBinaryResponse&) { ++successes; },
        [this](VLBinaryRequestOperation*, const VLError& e) {
            ++failures;
            lastError = e;
        });
    other.enqueueHTTPRequestOperation(op);
    ASSERT_TRUE(waitFor([&] { return failures == 1; }));
    EXPECT_EQ(lastError.domain(), QString(AFURLErrorDomain));
    // The operation sits in other's queue, so wait for it to finish before other goes out of
    // scope.
    other.queue.waitUntilAllOperationsAreFinished();
}
