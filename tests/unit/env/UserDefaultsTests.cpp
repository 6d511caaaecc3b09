/*
 * Exercises VLUserDefaults on a JSON file in a fresh temporary folder per test. It covers the
 * values a new domain reports, the login history, the scan counter, and what resetToDefaults
 * keeps. Persistence is checked by opening a second instance on the same path after the writes.
 * The last test checks only which fields VLSideBarItemInfo::create requires.
 */
#include "VLTestSupport.h"
#include "env/VLUserDefaults.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {
// Builds a login history entry with the keys uid, username and an empty path.
QVariantMap entry(int uid, const QString& name) {
    return {{QStringLiteral("uid"), uid},
            {QStringLiteral("username"), name},
            {QStringLiteral("path"), QString()}};
}
} // namespace

class UserDefaultsTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path() const { return dir.path() + QStringLiteral("/defaults.json"); }
};

TEST_F(UserDefaultsTest, AFreshDomainReadsTheRegisteredDefaults) {
    VLUserDefaults defaults(path());
    EXPECT_TRUE(defaults.loginAccountHistory().isEmpty());
    EXPECT_TRUE(defaults.launchWhenLogin());
    EXPECT_TRUE(defaults.showsUserNotification());
    EXPECT_FALSE(defaults.updateToBeta());
    EXPECT_EQ(defaults.fileScanVersion(), 0u);
    EXPECT_FALSE(defaults.isDBUpdated());
    EXPECT_FALSE(defaults.currentSideBarItem().has_value());
}

TEST_F(UserDefaultsTest, HistoryKeepsOneEntryPerUidNewestLast) {
    VLUserDefaults defaults(path());
    defaults.addAccountToLoginHistory(entry(1, QStringLiteral("a")));
    defaults.addAccountToLoginHistory(entry(2, QStringLiteral("b")));
    // Adding uid 1 again drops its earlier entry and appends the new one. The history therefore
    // reads uid 2 first, then uid 1 named a2.
    defaults.addAccountToLoginHistory(entry(1, QStringLiteral("a2")));
    VLUserDefaults reopened(path());
    const QVariantList history = reopened.loginAccountHistory();
    ASSERT_EQ(history.size(), 2);
    EXPECT_EQ(history[0].toMap().value(QStringLiteral("uid")).toInt(), 2);
    EXPECT_EQ(history[1].toMap().value(QStringLiteral("username")).toString(), QStringLiteral("a2"));
}

TEST_F(UserDefaultsTest, ScanVersionIncrementsAndPersists) {
    VLUserDefaults defaults(path());
    // The counter starts at 0, and each call returns the value after incrementing.
    EXPECT_EQ(defaults.increaseFileScanVersion(), 1u);
    EXPECT_EQ(defaults.increaseFileScanVersion(), 2u);
    EXPECT_EQ(VLUserDefaults(path()).fileScanVersion(), 2u);
}

TEST_F(UserDefaultsTest, ResetKeepsHistorySidebarDatabaseFlagAndDeviceId) {
    VLUserDefaults defaults(path());
    QString feed;
    // Records the feed path the defaults announce; turning beta on announces the development feed.
    defaults.setFeedPathObserver([&](const QString& p) { feed = p; });
    defaults.addAccountToLoginHistory(entry(5, QStringLiteral("e")));
    defaults.setCurrentSideBarItem(
        VLSideBarItemInfo::create(9, QStringLiteral("Vorlen"), QStringLiteral("/h/Vorlen")));
    defaults.setDBUpdatedToYES();
    defaults.setPersistenceObjectForKey(QStringLiteral("UUID-1"),
                                        QString::fromLatin1(VLUserDefaults::kUUIDKey));
    defaults.setLaunchWhenLogin(false);
    defaults.setShowsUserNotification(false);
    defaults.setUpdateToBeta(true);
    EXPECT_EQ(feed, QStringLiteral("/vorlen-mac/updates-devel.xml"));
    defaults.increaseFileScanVersion();

    defaults.resetToDefaults();
    // Read through a reopened instance, so the checks below show what the reset left in the file.
    VLUserDefaults reopened(path());
    EXPECT_TRUE(reopened.launchWhenLogin());
    EXPECT_TRUE(reopened.showsUserNotification());
    EXPECT_FALSE(reopened.updateToBeta());
    EXPECT_EQ(reopened.fileScanVersion(), 0u);
    EXPECT_EQ(reopened.loginAccountHistory().size(), 1);
    ASSERT_TRUE(reopened.currentSideBarItem().has_value());
    EXPECT_EQ(reopened.currentSideBarItem()->Id, 9u);
    EXPECT_TRUE(reopened.isDBUpdated());
    EXPECT_EQ(reopened.persistenceObjectForKey(QString::fromLatin1(VLUserDefaults::kUUIDKey)).toString(),
              QStringLiteral("UUID-1"));
}

TEST(SideBarItemInfo, RequiresADisplayName) {
    // An empty display name is refused, while an empty path is accepted.
    EXPECT_FALSE(VLSideBarItemInfo::create(1, QString(), QStringLiteral("/x")).has_value());
    EXPECT_TRUE(VLSideBarItemInfo::create(1, QStringLiteral("n"), QString()).has_value());
}
