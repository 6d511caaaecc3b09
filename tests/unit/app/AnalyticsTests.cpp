// Analytics events, their batches and signatures, against the reference service's collector.
#include "app/DLSecurityBox.h"
#include "app/LumoAnalytics.h"

#include "ReferenceServer.h"
#include "VLTestSupport.h"
#include "env/VLUserDefaults.h"
#include "platform/VLNotificationCenter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <gtest/gtest.h>
#include <mutex>

namespace {

// One batch as the observer reports it: status, number of events, and the base64 body that was
// posted.
struct Batch {
    int status;
    int count;
    QByteArray data;
};

class AnalyticsTest : public ::testing::Test {
protected:
    std::unique_ptr<LumoAnalytics> make(const QString& signingKey, const QString& url) {
        auto analytics = std::make_unique<LumoAnalytics>(
            std::make_shared<DLSecurityBox>(DLSecurityBox::kBuildEnvironmentCode, QStringLiteral("app-key"),
                                            signingKey),
            defaults, url);
        // Appends under the lock that takeBatches also takes, so a batch reported while a test
        // reads is not lost.
        analytics->setBatchObserver([this](int status, int count, const QByteArray& data) {
            std::lock_guard guard(lock);
            batches.push_back({status, count, data});
        });
        return analytics;
    }
    std::vector<Batch> takeBatches() {
        std::lock_guard guard(lock);
        // Hands over the batches seen so far and leaves the list empty for the next case.
        return std::exchange(batches, {});
    }

    VLTestSupport::ScopedHome home;
    // The preferences file lives in the temporary home, so a device id stored by one client is
    // seen by the next one made in the same test.
    VLUserDefaults defaults{home.path() + QStringLiteral("/defaults.json")};
    std::mutex lock;
    std::vector<Batch> batches;
};

TEST(SecurityBoxTest, SignsAsTheCollectorChecks) {
    DLSecurityBox box(1, QStringLiteral("k"), QStringLiteral("secret"));
    // The expected signature is the hex HMAC-SHA256 of the first parameter under the secret; the
    // null second parameter changes nothing.
    const QString expected = QString::fromLatin1(
        QMessageAuthenticationCode::hash("1700000000ZGF0YQ==", "secret", QCryptographicHash::Sha256).toHex());
    EXPECT_EQ(box.getSignForParams({QStringLiteral("1700000000ZGF0YQ=="), QVariant()}), expected);
    EXPECT_EQ(box.appKey(), QStringLiteral("k"));

    // With no app key or secret, both the key and any signature are absent.
    DLSecurityBox empty(1, QString(), QString());
    EXPECT_FALSE(empty.appKey());
    EXPECT_FALSE(empty.getSignForParams({QStringLiteral("x")}));
}

TEST_F(AnalyticsTest, EventsCarryTheirNamePropertiesAndIdentity) {
    auto analytics = make(QString(), QString());
    // Pausing uploads keeps events in the queue so they can be inspected.
    analytics->setUploadsPaused(true);
    analytics->setPlatform(QStringLiteral("8"));
    analytics->setChannel(QStringLiteral("80001"));
    analytics->identifyWithUserId(QStringLiteral("42"));
    analytics->identifyWithUserId(QString()); // ignored
    // Numeric events are named with an E prefix, so 8003 becomes E8003.
    analytics->trackEvent(8003, {{QStringLiteral("code"), 0}});
    analytics->trackEvent(8024);

    const QVariantList events = analytics->queuedEvents();
    ASSERT_EQ(events.size(), 2);
    const QVariantMap first = events[0].toMap();
    EXPECT_EQ(first.value(QStringLiteral("event")).toString(), QStringLiteral("E8003"));
    EXPECT_EQ(first.value(QStringLiteral("properties")).toMap(), (QVariantMap{{QStringLiteral("code"), 0}}));
    EXPECT_EQ(first.value(QStringLiteral("user_id")).toString(), QStringLiteral("42"));
    EXPECT_EQ(first.value(QStringLiteral("platform_id")).toString(), QStringLiteral("8"));
    EXPECT_EQ(first.value(QStringLiteral("channel_id")).toString(), QStringLiteral("80001"));
    EXPECT_EQ(first.value(QStringLiteral("app_key")).toString(), QStringLiteral("app-key"));
    EXPECT_EQ(first.value(QStringLiteral("device_id")).toString(), analytics->deviceId());
    EXPECT_GT(first.value(QStringLiteral("time")).toLongLong(), 1600000000000LL);
    for (const char* key :
         {"lumo_lib", "lib_version", "app_short_version", "app_version", "os", "os_version", "model"}) {
        EXPECT_TRUE(first.contains(QString::fromLatin1(key))) << key;
    }
    // An event tracked without properties has no properties key at all.
    EXPECT_FALSE(events[1].toMap().contains(QStringLiteral("properties")));
    EXPECT_FALSE(first.contains(QStringLiteral("wifi")));

    // After the first change of the network's reachability, events say "wifi".
    VLNotificationCenter::defaultCenter().post(QStringLiteral("VLNetworkReachabilityDidChangeNotification"),
                                               nullptr, {{QStringLiteral("status"), 2}});
    analytics->trackEvent(8013);
    EXPECT_EQ(analytics->queuedEvents().last().toMap().value(QStringLiteral("wifi")), QVariant(true));
    // The empty id passed earlier did not replace 42.
    EXPECT_EQ(analytics->userId(), QStringLiteral("42"));

    // The device id is kept in the preferences and reused.
    auto again = make(QString(), QString());
    EXPECT_EQ(again->deviceId(), analytics->deviceId());
}

TEST_F(AnalyticsTest, TheQueueKeepsTheNewest500) {
    auto analytics = make(QString(), QString());
    analytics->setUploadsPaused(true);
    // 503 events into a queue of at most 500 drop the oldest three, n0 to n2, so n3 comes first.
    for (int i = 0; i < 503; ++i) {
        analytics->track(QStringLiteral("n%1").arg(i));
    }
    const QVariantList events = analytics->queuedEvents();
    ASSERT_EQ(events.size(), 500);
    EXPECT_EQ(events.first().toMap().value(QStringLiteral("event")).toString(), QStringLiteral("n3"));
    EXPECT_EQ(events.last().toMap().value(QStringLiteral("event")).toString(), QStringLiteral("n502"));
}

TEST_F(AnalyticsTest, BatchesAreSignedAndAcceptedByTheCollector) {
    ReferenceServer server;
    ASSERT_TRUE(server.isRunning()) << qPrintable(server.error());
    bool ok = false;
    // Gives the collector the key it checks signatures with; only batches signed with it are kept.
    server.admin({QStringLiteral("set"), QStringLiteral("analyticsKey"), QStringLiteral("collector-key")},
                 &ok);
    ASSERT_TRUE(ok);

    struct Case {
        const char* name;
        QString key;
        int status;
        int recorded; // batches the collector kept
    };
    const Case cases[] = {
        {"the deployment's key", QStringLiteral("collector-key"), 200, 3},
        {"a wrong key", QStringLiteral("wrong"), 403, 0},
        {"no key", QString(), 403, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString before = server.admin({QStringLiteral("events"), QStringLiteral("track")});
        auto analytics = make(c.key, server.deployment().analyticsURL);
        analytics->setUploadsPaused(true);
        // 120 events cycle through codes 8000 to 8030; the last, i = 119, is 8000 + 119 % 31 =
        // 8026, which must end the final batch.
        for (int i = 0; i < 120; ++i) {
            analytics->trackEvent(8000 + (i % 31));
        }
        // Unpausing flushes the queue in batches of at most 50: 50, 50 and 20.
        analytics->setUploadsPaused(false);
        ASSERT_TRUE(analytics->queuedEvents().isEmpty());
        const std::vector<Batch> sent = takeBatches();
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(sent[0].count, 50);
        EXPECT_EQ(sent[1].count, 50);
        EXPECT_EQ(sent[2].count, 20);
        for (const Batch& b : sent) {
            EXPECT_EQ(b.status, c.status);
            // Each body decodes from base64 into a JSON array holding exactly the batch's events.
            const QJsonArray array = QJsonDocument::fromJson(QByteArray::fromBase64(b.data)).array();
            EXPECT_EQ(array.size(), b.count);
        }
        EXPECT_EQ(
            QJsonDocument::fromJson(QByteArray::fromBase64(sent[2].data)).array().last()["event"].toString(),
            QStringLiteral("E8026"));
        const QString after = server.admin({QStringLiteral("events"), QStringLiteral("track")});
        // The collector's count of kept batches rises by 3 only with the right key; the other keys
        // get 403 and add nothing.
        EXPECT_EQ(after.toInt() - before.toInt(), c.recorded);
    }
}

TEST_F(AnalyticsTest, ABatchThatCannotBePostedIsDropped) {
    // A port nobody listens on: every batch fails, and the queue still ends empty.
    auto analytics = make(QStringLiteral("k"), QStringLiteral("http://127.0.0.1:1"));
    analytics->setUploadsPaused(true);
    for (int i = 0; i < 120; ++i) {
        analytics->trackEvent(8024);
    }
    analytics->setUploadsPaused(false);
    EXPECT_TRUE(analytics->queuedEvents().isEmpty());
    const std::vector<Batch> sent = takeBatches();
    ASSERT_EQ(sent.size(), 3u);
    for (const Batch& b : sent) {
        // Status 0 marks a post that got no answer; the batch still leaves the queue.
        EXPECT_EQ(b.status, 0);
    }
}

} // namespace
