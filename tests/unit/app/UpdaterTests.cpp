// The update feed: version order, reading a feed, and a check against the reference service.
#include "app/SUUpdater.h"

#include "FakeHttpServer.h"
#include "ReferenceServer.h"
#include "VLTestSupport.h"
#include "account/VLClientInterfaces.h"
#include "env/VLDeployment.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

TEST(UpdaterVersionTest, ComparesVersionsAsReleaseNumbersRead) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    const Case cases[] = {
        {"3200", "3200", 0},  {"3300", "3200", 1}, {"3200", "3300", -1},  {"1.10", "1.9", 1},
        {"1.0", "1.0.1", -1}, {"1.0", "1.0b1", 1}, {"1.0b2", "1.0b1", 1}, {"1.0b1", "1.0", -1},
        {"2.0", "10.0", -1},  {"1.01", "1.1", 0},  {"1.0.0", "1.0", 1},   {"1.0a", "1.0.1", -1},
        {"", "1", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(SUUpdater::compareVersions(QString::fromLatin1(c.a), QString::fromLatin1(c.b)), c.order);
        // Swapping the arguments must negate the result, so each row is checked in both orders.
        EXPECT_EQ(SUUpdater::compareVersions(QString::fromLatin1(c.b), QString::fromLatin1(c.a)), -c.order);
    }
}

TEST(UpdaterFeedTest, ReadsEntriesAndOffersOnlyWebPages) {
    // A gives its version as an element and B as an enclosure attribute next to a web link. The
    // last three items lack a version, point only at a file URL, or carry a script link.
    const QByteArray feed = R"(<?xml version="1.0"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel>
<item><title>A</title><sparkle:version>3300</sparkle:version>
  <enclosure url="https://dl.example/a.tar.gz" sparkle:shortVersionString="3.3.0"/></item>
<item><title>B</title><link>https://example/release-b</link>
  <enclosure url="https://dl.example/b.tar.gz" sparkle:version="3400" sparkle:shortVersionString="3.4.0"/></item>
<item><title>no version</title><enclosure url="https://dl.example/c.tar.gz"/></item>
<item><title>file page</title><sparkle:version>9999</sparkle:version><enclosure url="file:///etc/passwd"/></item>
<item><title>script link</title><link>javascript:alert(1)</link>
  <enclosure url="https://dl.example/d.tar.gz" sparkle:version="3500"/></item>
</channel></rss>)";
    QString error;
    const auto items = SUUpdater::parseAppcast(feed, &error);
    EXPECT_TRUE(error.isEmpty()) << qPrintable(error);
    // Three items are kept. The one without any version and the one whose only address is a file
    // URL are dropped.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].versionString, QStringLiteral("3300"));
    EXPECT_EQ(items[0].displayVersionString, QStringLiteral("3.3.0"));
    // Without a link element the enclosure URL is the page offered; when there is one, as in B,
    // the link is offered.
    EXPECT_EQ(items[0].downloadPageURL(), QUrl(QStringLiteral("https://dl.example/a.tar.gz")));
    EXPECT_EQ(items[1].downloadPageURL(), QUrl(QStringLiteral("https://example/release-b")));
    // The script link is dropped; the enclosure is offered instead.
    EXPECT_EQ(items[2].downloadPageURL(), QUrl(QStringLiteral("https://dl.example/d.tar.gz")));

    // bestUpdate picks the highest version above the current one, so out of 3300, 3400 and 3500
    // above 3200 it returns 3500. A version equal to the current one is not an update.
    const auto best = SUUpdater::bestUpdate(items, QStringLiteral("3200"));
    ASSERT_TRUE(best);
    EXPECT_EQ(best->versionString, QStringLiteral("3500"));
    EXPECT_FALSE(SUUpdater::bestUpdate(items, QStringLiteral("3500")));

    // HTML, truncated XML and empty input each give no items and a non-empty reason.
    for (const QByteArray& bad :
         {QByteArray("<html><body/></html>"), QByteArray("<rss><channel>"), QByteArray()}) {
        QString why;
        EXPECT_TRUE(SUUpdater::parseAppcast(bad, &why).empty());
        EXPECT_FALSE(why.isEmpty()) << bad.constData();
    }
}

TEST(UpdaterServiceTest, ChecksTheStableAndDevelopmentFeeds) {
    ReferenceServer server;
    ASSERT_TRUE(server.isRunning()) << qPrintable(server.error());
    // Sends the feed paths to the reference server. The defaults are restored at the end so later
    // tests do not reach it.
    VLDeployment::setCurrent(server.deployment());

    struct Case {
        const char* name;
        bool beta;
        const char* current;
        const char* offered; // empty: no update
    };
    const Case cases[] = {
        {"stable, older build", false, "3100", "3200"},
        {"stable, same build", false, "3200", ""},
        {"development", true, "3200", "3300"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SUUpdater updater;
        // feedURLForPath builds on the current deployment, so it depends on the setCurrent call
        // above.
        updater.setFeedURL(SUUpdater::feedURLForPath(c.beta ? QStringLiteral("/vorlen-mac/updates-devel.xml")
                                                            : QStringLiteral("/vorlen-mac/updates.xml")));
        updater.setCurrentVersion(QString::fromLatin1(c.current));
        std::optional<SUAppcastItem> found;
        bool finished = false;
        VLError error;
        updater.checkForUpdates([&](const std::optional<SUAppcastItem>& item, const VLError& why) {
            finished = true;
            found = item;
            error = why;
        });
        ASSERT_TRUE(VLTestSupport::waitFor([&] { return finished; }, 30000));
        EXPECT_FALSE(error.isError()) << qPrintable(error.localizedDescription());
        // An empty offered string means no update; *c.offered tests its first character.
        if (*c.offered) {
            ASSERT_TRUE(found);
            EXPECT_EQ(found->versionString, QString::fromLatin1(c.offered));
            // The offered page must use https.
            EXPECT_EQ(found->downloadPageURL().scheme(), QStringLiteral("https"));
        } else {
            EXPECT_FALSE(found);
        }
    }
    VLDeployment::setCurrent(VLDeployment::defaults());
}

// A feed on a loopback server of the test's own, offering build 3300 at its download page.
QByteArray feedOffering3300() {
    // Because the item has a link element, that page is what is offered, not the package
    // enclosure.
    return QByteArrayLiteral(
        "<?xml version=\"1.0\"?><rss version=\"2.0\" "
        "xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\"><channel><item>"
        "<title>3.3</title><link>https://vorlen.example/download</link>"
        "<enclosure url=\"https://vorlen.example/vorlen_3.3.deb\" sparkle:version=\"3300\" "
        "sparkle:shortVersionString=\"3.3\"/></item></channel></rss>");
}

// One reply of the fake server. noAddress instead leaves the updater with an empty feed URL.
struct FeedCase {
    const char* name;
    int status;
    QByteArray contentType;
    QByteArray body;
    bool noAddress; // the updater has no feed address at all
};

// Turns a case into the fake server's reply: status, content type and body.
FakeHttpServer::Response answer(const FeedCase& c) {
    return {c.status, c.contentType, c.body};
}

TEST(UpdaterServiceTest, AnAskedCheckAnswersEveryCaseAndFailuresSayWhyInChinese) {
    struct Case {
        FeedCase feed;
        const char* offered; // empty: no newer version
        const char* domain;  // empty: no failure; "*": any domain but the updater's own
        int code;
    };
    // The "*" domain covers transport failures such as a 500, which come under the HTTP layer's
    // domain. The oversized body is 2 << 20 = 2,097,152 spaces (2 MiB) and must be refused as too
    // large rather than read as a feed.
    const Case cases[] = {
        {{"newer version", 200, "application/rss+xml", feedOffering3300(), false}, "3300", "", 0},
        {{"up to date", 200, "application/rss+xml", feedOffering3300().replace("3300", "3200"), false},
         "",
         "",
         0},
        {{"server error", 500, "text/plain", "oops", false}, "", "*", 0},
        {{"not a feed", 200, "text/html", "<html><body>维护中</body></html>", false},
         "",
         SUUpdaterErrorDomain,
         SUUpdaterErrorFeedNotRSS},
        {{"far too large", 200, "application/rss+xml", QByteArray(2 << 20, ' '), false},
         "",
         SUUpdaterErrorDomain,
         SUUpdaterErrorFeedTooLarge},
        {{"no feed address", 200, "", "", true}, "", SUUpdaterErrorDomain, SUUpdaterErrorNoFeedURL},
    };
    // One server serves every case. Its handler is replaced each round and captures c by
    // reference, which stays valid for that round.
    FakeHttpServer server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.feed.name);
        server.setHandler([&](const FakeHttpServer::Request&) { return answer(c.feed); });
        SUUpdater updater;
        updater.setCurrentVersion(QStringLiteral("3200"));
        // The noAddress case passes an empty QUrl and must fail with SUUpdaterErrorNoFeedURL.
        updater.setFeedURL(c.feed.noAddress ? QUrl() : server.baseURL().resolved(QUrl("/updates.xml")));
        bool backgroundSpoke = false;
        // The found handler serves background checks. An asked check reports only through its own
        // completion, so this flag must stay false.
        updater.setUpdateFoundHandler([&](const SUAppcastItem&) { backgroundSpoke = true; });
        bool answered = false;
        std::optional<SUAppcastItem> newer;
        VLError error;
        updater.checkForUpdates([&](const std::optional<SUAppcastItem>& item, const VLError& why) {
            answered = true;
            newer = item;
            error = why;
        });
        ASSERT_TRUE(VLTestSupport::waitFor([&] { return answered; }, 30000));
        EXPECT_FALSE(backgroundSpoke) << "the asked check answers once, in its own way";
        // Compared as strings, so a missing item matches an empty expected version.
        EXPECT_EQ(newer ? newer->versionString : QString(), QString::fromLatin1(c.offered));
        if (newer) {
            EXPECT_EQ(newer->downloadPageURL(), QUrl("https://vorlen.example/download"));
        }
        const QString domain = QString::fromLatin1(c.domain);
        if (domain.isEmpty()) {
            EXPECT_FALSE(error.isError()) << qPrintable(error.localizedDescription());
            continue;
        }
        ASSERT_TRUE(error.isError());
        if (domain == QLatin1String("*")) {
            EXPECT_NE(error.domain(), QString::fromLatin1(SUUpdaterErrorDomain));
        } else {
            EXPECT_EQ(error.domain(), domain);
            EXPECT_EQ(error.code(), c.code);
            // The updater's own failures read in Chinese (transport failures are the HTTP layer's).
            EXPECT_FALSE(
                error.localizedDescription().contains(QRegularExpression(QStringLiteral("[A-Za-z]"))))
                << qPrintable(error.localizedDescription());
        }
    }
}

TEST(UpdaterServiceTest, BackgroundChecksSpeakOnlyOfANewerVersion) {
    const FeedCase cases[] = {
        {"newer version", 200, "application/rss+xml", feedOffering3300(), false},
        {"up to date", 200, "application/rss+xml", feedOffering3300().replace("3300", "3200"), false},
        {"server error", 500, "text/plain", "oops", false},
        {"not a feed", 200, "text/html", "<html/>", false},
    };
    FakeHttpServer server;
    for (const FeedCase& c : cases) {
        SCOPED_TRACE(c.name);
        server.setHandler([&](const FakeHttpServer::Request&) { return answer(c); });
        // The server keeps requests across cases, so this case counts only those made after this
        // point.
        const size_t asked = server.requests().size();
        auto notifier = std::make_shared<VLRecordingUserNotifier>();
        SUUpdater updater;
        updater.setCurrentVersion(QStringLiteral("3200"));
        updater.setFeedURL(server.baseURL().resolved(QUrl("/updates.xml")));
        // notifyingHandler turns a found update into a notification on the recording notifier.
        updater.setUpdateFoundHandler(SUUpdater::notifyingHandler(notifier));
        updater.checkForUpdatesInBackground();
        // Only the request is awaited here; the reply is handled after it.
        ASSERT_TRUE(VLTestSupport::waitFor([&] { return server.requests().size() > asked; }));
        if (QByteArray(c.name) != "newer version") {
            // Half a second for a notification that must not come.
            VLTestSupport::processEventsFor(500);
            EXPECT_TRUE(notifier->notifications.empty());
            continue;
        }
        ASSERT_TRUE(VLTestSupport::waitFor([&] { return !notifier->notifications.empty(); }));
        // A short extra wait lets a second notification arrive, so the size check below catches
        // duplicates.
        VLTestSupport::processEventsFor(100);
        ASSERT_EQ(notifier->notifications.size(), 1u);
        const auto& [text, info] = notifier->notifications.front();
        // The text names the display version 3.3 rather than the build number 3300.
        EXPECT_TRUE(text.contains(QStringLiteral("3.3"))) << qPrintable(text);
        // A click opens the download page (the desktop program's handler for "WebUrl").
        EXPECT_EQ(info.value(QStringLiteral("type")).toString(), QStringLiteral("WebUrl"));
        EXPECT_EQ(info.value(QStringLiteral("url")).toString(),
                  QStringLiteral("https://vorlen.example/download"));
    }
}

} // namespace
