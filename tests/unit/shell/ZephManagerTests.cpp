/*
 * Exercises the push manager. It gets a host and token from an allot request, long-polls that
 * host, and acknowledges each delivered key. When polls or allots fail, it falls back to reconnect
 * timers, growing pauses, fresh allots and periodic feed fetches. FakeTransport keeps every
 * request with its completion, so a test answers the newest open request of a channel whenever it
 * chooses. Timers are only queued, and fire runs the ones whose delay matches a filter. The last
 * test repeats the key acknowledgement over the real HTTP transport against a local server.
 */
#include "shell/VLZephManager.h"

#include "../account/FakeHttpServer.h"
#include "VLTestSupport.h"
#include "account/VLClient.h"
#include "platform/VLNotificationCenter.h"

#include <QUrlQuery>
#include <gtest/gtest.h>

namespace {

struct Request {
    VLZephTransport::Channel channel;
    QUrl url;
    VLZephTransport::Completion completion;
};

class FakeTransport : public VLZephTransport {
public:
    // Sends nothing: it only queues the request with its completion. reset records which channel
    // was reset.
    void get(Channel channel, const QUrl& url, double, Completion completion) override {
        requests.push_back({channel, url, std::move(completion)});
    }
    void reset(Channel channel) override { resets.push_back(channel); }
    std::vector<Request> requests;
    std::vector<Channel> resets;

    int count(Channel channel) const {
        return static_cast<int>(std::count_if(requests.begin(), requests.end(),
                                              [&](const Request& r) { return r.channel == channel; }));
    }
    // Completes the newest request of that channel.
    void answer(Channel channel, const QByteArray& body, int status = 200, bool fail = false) {
        // Walks from the newest request backwards and skips those already answered, so repeated
        // answers complete older open requests in turn. With fail set, a transport-domain error is
        // passed whatever the status.
        for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
            if (it->channel == channel && it->completion) {
                // The completion is moved out and cleared before it is called, because it may add
                // requests; that can move the vector's elements, and the entry must already count
                // as answered.
                auto completion = std::move(it->completion);
                it->completion = nullptr;
                completion(status, body,
                           fail ? VLError(QStringLiteral("NSURLErrorDomain"), -1001) : VLError());
                return;
            }
        }
        ADD_FAILURE() << "no open request";
    }
};

struct Timer {
    int delayMs;
    std::function<void()> block;
    VLCancellable handle;
};

struct Delegate : VLZephManagerDelegate {
    void zephManagerDidReceiveMessage(VLZephManager*) override { ++messages; }
    void zephManagerDidFailToStartWithError(VLZephManager*, const VLError&) override { ++startFailures; }
    void zephManagerShouldFetchChanges(VLZephManager*) override { ++fetches; }
    int messages = 0;
    int startFailures = 0;
    int fetches = 0;
};

class ZephTest : public ::testing::Test {
protected:
    // The allot URL is never contacted, because every request stays in the transport. The app id
    // and constant fix the expected digest input as "107542qmtrzp".
    std::unique_ptr<VLZephManager> make(quint64 uid = 42) {
        VLZephConfiguration configuration;
        configuration.allotURL = QUrl(QStringLiteral("http://127.0.0.1:9/"));
        configuration.appId = 1075;
        configuration.digestConstant = QStringLiteral("qmtrzp");
        configuration.transport = transport;
        configuration.schedule = [this](int delayMs, std::function<void()> block) {
            VLCancellable handle;
            timers.push_back({delayMs, std::move(block), handle});
            return handle;
        };
        return std::make_unique<VLZephManager>(uid, &delegate, configuration);
    }
    // Runs the pending timers whose delay satisfies the filter (once each).
    int fire(const std::function<bool(int)>& which) {
        std::vector<Timer> due;
        // Matching timers are removed before any block runs, so timers that those blocks schedule
        // are left for a later call. Cancelled timers stay queued but never match.
        for (auto it = timers.begin(); it != timers.end();) {
            if (!it->handle.isCancelled() && which(it->delayMs)) {
                due.push_back(std::move(*it));
                it = timers.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& t : due) {
            t.block();
        }
        return static_cast<int>(due.size());
    }
    int pending(const std::function<bool(int)>& which) const {
        // Counts queued, uncancelled timers that match the filter, without running them.
        return static_cast<int>(std::count_if(timers.begin(), timers.end(), [&](const Timer& t) {
            return !t.handle.isCancelled() && which(t.delayMs);
        }));
    }
    // Matches reconnect delays: whole seconds from 4 to 13, the range getReConnectTime is checked
    // against.
    static bool isReconnect(int ms) { return ms >= 4000 && ms <= 13000 && ms % 1000 == 0; }
    void allotOK() {
        // The token holds a space and an ampersand, so the poll URL must encode it for PollBodies
        // to read it back decoded.
        transport->answer(VLZephTransport::Channel::Allot,
                          R"({"code":"0","host":"127.0.0.1:8123","token":"t o&k"})");
    }

    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::vector<Timer> timers;
    Delegate delegate;
    using C = VLZephTransport::Channel;
};

TEST_F(ZephTest, DigestsAndReconnectTime) {
    // hexString writes two lowercase hex digits per byte, and empty input gives an empty string.
    // The allot digest is the MD5 of the app id, user id and constant joined as text, and 200
    // draws of the reconnect time all fall between 4 and 13 seconds.
    EXPECT_EQ(zeph_hexString(QByteArray("\x00\xff\x10", 3)), QStringLiteral("00ff10"));
    EXPECT_EQ(zeph_hexString({}), QString());
    EXPECT_EQ(zeph_MD5String("abc"), QStringLiteral("900150983cd24fb0d6963f7d28e17f72"));
    EXPECT_EQ(VLZephManager::allotDigest(1075, 42, QStringLiteral("qmtrzp")), zeph_MD5String("107542qmtrzp"));
    for (int i = 0; i < 200; ++i) {
        const double t = VLZephManager::getReConnectTime();
        EXPECT_GE(t, 4.0);
        EXPECT_LE(t, 13.0);
    }
}

TEST_F(ZephTest, StartRefusesNoUserAndSecondStart) {
    // User id 0 makes startZeph refuse without sending anything, and a second start on a running
    // manager also returns false. The one allot request carries appId, userid and the digest, and
    // has no item named by the constant.
    auto none = make(0);
    EXPECT_FALSE(none->startZeph());
    EXPECT_TRUE(transport->requests.empty());
    auto manager = make();
    EXPECT_TRUE(manager->startZeph());
    EXPECT_FALSE(manager->startZeph());
    ASSERT_EQ(transport->requests.size(), 1u);
    const QUrlQuery query(transport->requests[0].url);
    EXPECT_EQ(transport->requests[0].url.path(), QStringLiteral("/allot.do"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("appId")), QStringLiteral("1075"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("userid")), QStringLiteral("42"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("digest")), zeph_MD5String("107542qmtrzp"));
    EXPECT_FALSE(query.hasQueryItem(QStringLiteral("qmtrzp")));
}

TEST_F(ZephTest, PollBodies) {
    struct Case {
        const char* name;
        QByteArray body;
        int acks;
        int messages;
        QStringList keys;
    };
    // Type 1 or a missing type delivers nothing. Type 2 sends one ack per entry that has a key, in
    // order, and reports one message. When a body holds two JSON objects, only the last one
    // counts.
    const std::vector<Case> cases = {
        {"type 1 polls again", R"({"type":"1"})", 0, 0, {}},
        {"missing type polls again", R"({})", 0, 0, {}},
        {"three keys in order",
         R"({"type":"2","st":[{"key":"a"},{"key":"b"},{"x":1},{"key":"c"}]})",
         3,
         1,
         {"a", "b", "c"}},
        {"two objects: only the last", R"({"type":"2","st":[{"key":"a"}]}{"type":"1"})", 0, 0, {}},
        {"two objects: last delivers", R"({"type":"1"}{"type":"2","st":[{"key":"z"}]})", 1, 1, {"z"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        transport->requests.clear();
        // Clears the delegate counts and the requests, so each case starts from a single allot.
        delegate = Delegate();
        auto manager = make();
        manager->startZeph();
        allotOK();
        ASSERT_EQ(transport->count(C::Connect), 1);
        const QUrl poll = transport->requests.back().url;
        EXPECT_EQ(poll.host(), QStringLiteral("127.0.0.1"));
        EXPECT_EQ(poll.port(), 8123);
        EXPECT_EQ(QUrlQuery(poll).queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded),
                  QStringLiteral("t o&k"));
        transport->answer(C::Connect, c.body);
        EXPECT_EQ(transport->count(C::Ack), c.acks);
        EXPECT_EQ(delegate.messages, c.messages);
        // Whatever the body, exactly one new poll is sent inside the answer.
        EXPECT_EQ(transport->count(C::Connect), 2) << "the next poll follows at once";
        QStringList keys;
        for (const Request& r : transport->requests) {
            if (r.channel == C::Ack) {
                keys << QUrlQuery(r.url).queryItemValue(QStringLiteral("key"));
            }
        }
        EXPECT_EQ(keys, c.keys);
        manager->stopZeph();
    }
}

// The first three failed polls each schedule one reconnect timer and raise the failure count to 1,
// 2 and 3. The fourth schedules none, resets the count to 0 and sends a second allot instead.
TEST_F(ZephTest, FourFailuresGiveThreeReconnectsThenOneAllot) {
    auto manager = make();
    manager->startZeph();
    allotOK();
    for (int i = 1; i <= 3; ++i) {
        transport->answer(C::Connect, {}, 0, true);
        EXPECT_EQ(manager->nReConnectFailedCount(), i);
        ASSERT_EQ(fire(isReconnect), 1);
        EXPECT_EQ(transport->count(C::Connect), i + 1);
    }
    transport->answer(C::Connect, {}, 0, true);
    EXPECT_EQ(pending(isReconnect), 0);
    EXPECT_EQ(transport->count(C::Allot), 2);
    EXPECT_EQ(manager->nReConnectFailedCount(), 0);
}

TEST_F(ZephTest, RefusedOrEmptyPollsPauseLongerEachTime) {
    struct Case {
        const char* name;
        int status;
        bool fail;
        C next; // what the pause leads to
    };
    // 401, 403 and 404 failures and an empty 200 body each send nothing at once. A timer that
    // doubles from 1000 ms up to a 60000 ms cap leads to a new allot for the refusals and to a
    // plain poll for the empty body.
    const std::vector<Case> cases = {
        {"unknown token", 401, true, C::Allot},
        {"forbidden", 403, true, C::Allot},
        {"not found", 404, true, C::Allot},
        {"empty answer", 200, false, C::Connect},
    };
    // 30000 ms timers are the feed fallback, and they stay unfired here.
    const auto notFallback = [](int ms) { return ms != 30000; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        transport->requests.clear();
        timers.clear();
        auto manager = make();
        manager->startZeph();
        allotOK();
        const auto failPoll = [&] {
            const size_t before = transport->requests.size();
            transport->answer(C::Connect, {}, c.status, c.fail);
            EXPECT_EQ(transport->requests.size(), before) << "nothing is sent before the pause";
            // Takes the delay of the last uncancelled non-fallback timer as the pause just
            // scheduled.
            int delay = -1;
            for (const Timer& t : timers) {
                if (!t.handle.isCancelled() && notFallback(t.delayMs)) {
                    delay = t.delayMs;
                }
            }
            EXPECT_EQ(fire(notFallback), 1);
            EXPECT_EQ(transport->requests.back().channel, c.next);
            if (c.next == C::Allot) {
                allotOK();
            }
            return delay;
        };
        std::vector<int> delays;
        for (int i = 0; i < 8; ++i) {
            delays.push_back(failPoll());
        }
        EXPECT_EQ(delays, (std::vector<int>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}));
        // A readable answer starts the pauses over.
        const int polls = transport->count(C::Connect);
        // A readable answer polls again at once and resets the next pause to 1000 ms.
        transport->answer(C::Connect, R"({"type":"1"})");
        EXPECT_EQ(transport->count(C::Connect), polls + 1);
        EXPECT_EQ(failPoll(), 1000);
        manager->stopZeph();
    }
}

TEST_F(ZephTest, FailedAllotIsRetriedWithGrowingPause) {
    auto manager = make();
    manager->startZeph();
    // A refused code, unparsable text and a host that carries a path each count as a failed allot,
    // retried after 2000, 4000 and then 8000 ms. Across these and the final transport failure, the
    // delegate hears exactly one start failure.
    const std::vector<QByteArray> refusals = {R"({"code":"1"})", "not json",
                                              R"({"code":"0","host":"evil.example/x?","token":"t"})"};
    std::vector<int> delays;
    for (const QByteArray& body : refusals) {
        transport->answer(C::Allot, body);
        int delay = -1;
        for (const Timer& t : timers) {
            if (!t.handle.isCancelled() && t.delayMs != 30000) {
                delay = t.delayMs;
            }
        }
        delays.push_back(delay);
        fire([](int ms) { return ms != 30000; });
    }
    transport->answer(C::Allot, {}, 0, true);
    EXPECT_EQ(delegate.startFailures, 1);
    EXPECT_EQ(delays, (std::vector<int>{2000, 4000, 8000}));
    EXPECT_EQ(transport->count(C::Connect), 0) << "a host with a path is never polled";
}

TEST_F(ZephTest, FeedIsFetchedEvery30SecondsWhilePushIsDown) {
    // While no poll has been answered, a 30000 ms timer asks the delegate to fetch changes and
    // re-arms after each firing. Once an allot succeeds and a poll is answered, the channel is up
    // and the fallback no longer fires.
    auto manager = make();
    manager->startZeph();
    transport->answer(C::Allot, R"({"code":"1"})");
    EXPECT_EQ(fire([](int ms) { return ms == 30000; }), 1);
    EXPECT_EQ(delegate.fetches, 1);
    EXPECT_EQ(fire([](int ms) { return ms == 30000; }), 1);
    EXPECT_EQ(delegate.fetches, 2);
    fire([](int ms) { return ms != 30000; }); // the allot retry
    allotOK();
    transport->answer(C::Connect, R"({"type":"1"})");
    EXPECT_TRUE(manager->isChannelUp());
    EXPECT_EQ(fire([](int ms) { return ms == 30000; }), 0) << "no fallback while a poll is answered";
}

TEST_F(ZephTest, UnreadableBodyRetriesInsteadOfGoingIdle) {
    // A body that is valid JSON but not an object sends no immediate poll, and schedules one
    // reconnect timer instead.
    auto manager = make();
    manager->startZeph();
    allotOK();
    transport->answer(C::Connect, "[1,2]");
    EXPECT_EQ(transport->count(C::Connect), 1);
    EXPECT_EQ(fire(isReconnect), 1);
    EXPECT_EQ(transport->count(C::Connect), 2);
}

TEST_F(ZephTest, NetworkLossSilencesAndReturnAllotsOnce) {
    // networkStatusChanged(0) leaves networkStatus at 2 and makes allot, connect and ack return
    // false, and answering a poll then sends nothing. Moving to 2 and then to 1 sends a single new
    // allot and asks for one fetch.
    auto manager = make();
    manager->startZeph();
    allotOK();
    const QString name = QString::fromLatin1(VLNetworkReachabilityDidChangeNotification);
    manager->networkStatusChanged(0);
    EXPECT_EQ(manager->networkStatus(), 2);
    const size_t before = transport->requests.size();
    EXPECT_FALSE(manager->allot());
    EXPECT_FALSE(manager->connect());
    EXPECT_FALSE(manager->ack());
    transport->answer(C::Connect, R"({"type":"2","st":[{"key":"k"}]})");
    EXPECT_EQ(transport->requests.size(), before);
    manager->networkStatusChanged(2);
    manager->networkStatusChanged(1);
    EXPECT_EQ(transport->count(C::Allot), 2);
    EXPECT_EQ(delegate.fetches, 1) << "a rebuilt channel fetches the feed once";
}

TEST_F(ZephTest, RebuildDropsTheOldPoll) {
    // rebuildChannel sends a second allot. A late answer to the old poll (request 1) starts no
    // poll, so only the new allot's answer opens the next one.
    auto manager = make();
    manager->startZeph();
    allotOK();
    manager->rebuildChannel();
    EXPECT_EQ(transport->count(C::Allot), 2);
    transport->requests[1].completion(200, R"({"type":"1"})", VLError()); // the old poll ends late
    EXPECT_EQ(transport->count(C::Connect), 1) << "no second poll loop";
    allotOK();
    EXPECT_EQ(transport->count(C::Connect), 2);
}

TEST_F(ZephTest, StopEndsTheLoop) {
    // After stopZeph, no uncancelled timer remains, and a later startZeph begins again with a
    // fresh allot.
    auto manager = make();
    manager->startZeph();
    allotOK();
    manager->stopZeph();
    EXPECT_FALSE(manager->isRunning());
    EXPECT_EQ(fire([](int) { return true; }), 0);
    EXPECT_TRUE(manager->startZeph());
    EXPECT_EQ(transport->count(C::Allot), 2);
}

// Over the real HTTP transport: several keys in one delivery are each acknowledged, none
// cancelled by the next.
TEST(ZephHTTPTest, EveryKeyOfADeliveryIsAcknowledged) {
    FakeHttpServer server;
    // The allot answer points the manager at the server itself, so polls and acks reach the same
    // handler.
    const QByteArray host = QStringLiteral("127.0.0.1:%1").arg(server.baseURL().port()).toLatin1();
    int polls = 0;
    QStringList acked;
    // Routes by path: allot and ack get fixed answers, and anything else counts as a poll. The
    // first poll delivers five keys, and later polls get an unparsable array, so nothing more is
    // delivered.
    server.setHandler([&](const FakeHttpServer::Request& request) -> FakeHttpServer::Response {
        const QUrl url(QString::fromLatin1(request.target));
        if (url.path() == QStringLiteral("/allot.do")) {
            return {200, "application/json", R"({"code":"0","host":")" + host + R"(","token":"t"})"};
        }
        if (url.path() == QStringLiteral("/ack.do")) {
            acked << QUrlQuery(url).queryItemValue(QStringLiteral("key"));
            return {200, "application/json", R"({"code":"0"})"};
        }
        if (++polls == 1) {
            return {
                200, "application/json",
                R"({"type":"2","st":[{"key":"k1"},{"key":"k2"},{"key":"k3"},{"key":"k4"},{"key":"k5"}]})"};
        }
        return {200, "application/json", "[]"}; // unreadable: the next poll waits on a timer
    });
    VLZephConfiguration configuration;
    configuration.allotURL = server.baseURL();
    configuration.digestConstant = QStringLiteral("qmtrzp");
    configuration.transport = VLMakeHTTPZephTransport();
    // Timers never run, so after the first poll only the acks go on.
    configuration.schedule = [](int, std::function<void()>) { return VLCancellable(); }; // never fires
    Delegate delegate;
    VLZephManager manager(42, &delegate, configuration);
    ASSERT_TRUE(manager.startZeph());
    // Acks may arrive in any order, hence the sort. All five keys must be acknowledged, and
    // exactly one message is reported.
    EXPECT_TRUE(VLTestSupport::waitFor([&] { return acked.size() >= 5; }));
    acked.sort();
    EXPECT_EQ(acked, QStringList({"k1", "k2", "k3", "k4", "k5"}));
    EXPECT_EQ(delegate.messages, 1);
    manager.stopZeph();
}

} // namespace
