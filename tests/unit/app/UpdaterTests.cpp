// The update feed: version order, reading a feed, and a check against the reference service.
#include "app/SUUpdater.h"

#include "ReferenceServer.h"
#include "VLTestSupport.h"
#include "env/VLDeployment.h"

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
        EXPECT_EQ(SUUpdater::compareVersions(QString::fromLatin1(c.b), QString::fromLatin1(c.a)), -c.order);
    }
}

TEST(UpdaterFeedTest, ReadsEntriesAndOffersOnlyWebPages) {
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
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].versionString, QStringLiteral("3300"));
    EXPECT_EQ(items[0].displayVersionString, QStringLiteral("3.3.0"));
    EXPECT_EQ(items[0].downloadPageURL(), QUrl(QStringLiteral("https://dl.example/a.tar.gz")));
    EXPECT_EQ(items[1].downloadPageURL(), QUrl(QStringLiteral("https://example/release-b")));
    // The script link is dropped; the enclosure is offered instead.
    EXPECT_EQ(items[2].downloadPageURL(), QUrl(QStringLiteral("https://dl.example/d.tar.gz")));

    const auto best = SUUpdater::bestUpdate(items, QStringLiteral("3200"));
    ASSERT_TRUE(best);
    EXPECT_EQ(best->versionString, QStringLiteral("3500"));
    EXPECT_FALSE(SUUpdater::bestUpdate(items, QStringLiteral("3500")));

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
        updater.setFeedURL(SUUpdater::feedURLForPath(c.beta ? QStringLiteral("/vorlen-mac/updates-devel.xml")
                                                            : QStringLiteral("/vorlen-mac/updates.xml")));
        updater.setCurrentVersion(QString::fromLatin1(c.current));
        std::optional<SUAppcastItem> found;
        bool finished = false;
        QString error;
        updater.setUpdateFoundHandler([&](const SUAppcastItem& item) { found = item; });
        updater.setCheckFinishedHandler([&](const std::optional<SUAppcastItem>&, const QString& why) {
            finished = true;
            error = why;
        });
        updater.checkForUpdatesInBackground();
        ASSERT_TRUE(VLTestSupport::waitFor([&] { return finished; }, 30000));
        EXPECT_TRUE(error.isEmpty()) << qPrintable(error);
        if (*c.offered) {
            ASSERT_TRUE(found);
            EXPECT_EQ(found->versionString, QString::fromLatin1(c.offered));
            EXPECT_EQ(found->downloadPageURL().scheme(), QStringLiteral("https"));
        } else {
            EXPECT_FALSE(found);
        }
    }
    VLDeployment::setCurrent(VLDeployment::defaults());
}

} // namespace
