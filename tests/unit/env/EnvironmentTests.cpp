/*
 * Checks the environment helpers against a temporary home. The device UUID is kept in the shared
 * defaults and renewed only when its key is removed. The application support path lies under the
 * XDG data folder, the OS name is read from an os-release file, and single-instance detection
 * works against a lock file held by another process. The EnvironmentTest cases share one home
 * created before the first of them runs, while the Deployment test uses only its own temporary
 * folder.
 */
#include "VLTestSupport.h"
#include "env/VLDeployment.h"
#include "env/VLEnvironmentInfo.h"
#include "env/VLUserDefaults.h"
#include "platform/VLInstanceRegistry.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

// The shared defaults domain is bound to the environment of its first use, so this suite
// points the XDG folders at a temporary home for the whole binary before anything reads them.
class EnvironmentTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { home = new VLTestSupport::ScopedHome(); }
    static VLTestSupport::ScopedHome* home;
};
VLTestSupport::ScopedHome* EnvironmentTest::home = nullptr;

TEST_F(EnvironmentTest, DeviceUUIDIsStableAndRenewedOnlyWhenRemoved) {
    const QString first = VLEnvironmentInfo::deviceUUID();
    // The UUID must be uppercase hex in 8-4-4-4-12 groups.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{8}-([0-9A-F]{4}-){3}[0-9A-F]{12}$"))
                    .match(first)
                    .hasMatch())
        << first.toStdString();
    EXPECT_EQ(VLEnvironmentInfo::deviceUUID(), first);
    // A restart reads the same file.
    VLUserDefaults restarted(VLUserDefaults::sharedInstance().filePath());
    EXPECT_EQ(restarted.persistenceObjectForKey(QString::fromLatin1(VLUserDefaults::kUUIDKey)).toString(),
              first);

    // Removing the key is what makes deviceUUID generate a new value, which is then kept like the
    // first.
    VLUserDefaults::sharedInstance().removePersistenceObjectForKey(
        QString::fromLatin1(VLUserDefaults::kUUIDKey));
    const QString second = VLEnvironmentInfo::deviceUUID();
    EXPECT_NE(second, first);
    EXPECT_EQ(VLEnvironmentInfo::deviceUUID(), second);
}

TEST_F(EnvironmentTest, ApplicationSupportFollowsXdgDataHome) {
    EXPECT_EQ(VLEnvironmentInfo::applicationSupportPath(),
              home->path() + QStringLiteral("/data/com.halvex.Vorlen"));
}

TEST_F(EnvironmentTest, SystemVersionFromOsRelease) {
    QTemporaryDir dir;
    const QString good = dir.path() + QStringLiteral("/os-release");
    VLTestSupport::writeFile(
        good, "PRETTY_NAME=\"Debian GNU/Linux 12\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
    // Only the PRETTY_NAME text and the opening parenthesis are pinned; what follows is not
    // checked.
    EXPECT_TRUE(
        VLEnvironmentInfo::systemVersionFromFile(good).startsWith(QStringLiteral("Debian GNU/Linux 12 (")));
    // A missing file and unreadable bytes both give "unknown".
    EXPECT_EQ(VLEnvironmentInfo::systemVersionFromFile(dir.path() + QStringLiteral("/missing")),
              QStringLiteral("unknown"));
    const QString garbage = dir.path() + QStringLiteral("/garbage");
    VLTestSupport::writeFile(garbage, QByteArray("\x00\x01\x02", 3));
    EXPECT_EQ(VLEnvironmentInfo::systemVersionFromFile(garbage), QStringLiteral("unknown"));
    EXPECT_FALSE(VLEnvironmentInfo::systemVersion().isEmpty());
    EXPECT_FALSE(VLEnvironmentInfo::deviceModel().isEmpty());
}

TEST_F(EnvironmentTest, UniqueWhileRegisteredAndNotWhileTheLegacyClientRuns) {
    EXPECT_TRUE(VLEnvironmentInfo::isUniqueApplication());
    // With no other instance running, the reported application is this test binary.
    EXPECT_EQ(VLEnvironmentInfo::alreadyRunningApplicationURL(), QCoreApplication::applicationFilePath());

    const QString lockFile = home->path() + QStringLiteral("/runtime/me.vorlen.mac.instance");
    QProcess legacy;
    // flock holds an exclusive lock on the file while the shell writes its pid and an install path
    // into it, prints ready and sleeps, imitating the legacy client.
    legacy.start(QStringLiteral("flock"),
                 {QStringLiteral("-x"), lockFile, QStringLiteral("sh"), QStringLiteral("-c"),
                  QStringLiteral("echo \"$$\" > '%1'; echo /opt/legacy >> '%1'; echo ready; exec sleep 30")
                      .arg(lockFile)});
    // Waiting for the ready line ensures the lock is held and the file complete before the checks.
    ASSERT_TRUE(legacy.waitForReadyRead(5000));
    EXPECT_FALSE(VLEnvironmentInfo::isUniqueApplication());
    // The path reported is the second line written to the lock file.
    EXPECT_EQ(VLEnvironmentInfo::alreadyRunningApplicationURL(), QStringLiteral("/opt/legacy"));
    // terminate ends the lock holder well before its 30-second sleep, and the lock is released
    // with it.
    ASSERT_TRUE(VLInstanceRegistry::terminate(QStringLiteral("me.vorlen.mac")));
    ASSERT_TRUE(legacy.waitForFinished(5000));
    EXPECT_TRUE(VLEnvironmentInfo::isUniqueApplication());
}

// Keys in the file replace the defaults. appSecret is absent from the file and keeps its default
// value.
TEST(Deployment, FileOverlaysOnlyTheKeysItHas) {
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/deployment.json");
    VLTestSupport::writeFile(path,
                             R"({"metadataURL":"https://127.0.0.1:9","pushAppID":7,"caFile":"/x/ca.pem"})");
    QString error;
    const VLDeployment d = VLDeployment::fromFile(path, VLDeployment::defaults(), &error);
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(d.metadataURL, QStringLiteral("https://127.0.0.1:9"));
    EXPECT_EQ(d.pushAppID, 7);
    EXPECT_EQ(d.caFile, QStringLiteral("/x/ca.pem"));
    EXPECT_EQ(d.appSecret, QStringLiteral("7dc440aadf5a4e23fa03edaab6b4c02a"));

    // A JSON array is not an object, so an error is reported and the defaults come back unchanged.
    VLTestSupport::writeFile(path, "[1,2]");
    const VLDeployment bad = VLDeployment::fromFile(path, VLDeployment::defaults(), &error);
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(bad.metadataURL, VLDeployment::defaults().metadataURL);
}
