/*
 * Tests VLInstanceRegistry, which records a running copy per identifier in a file under the home's
 * runtime folder and counts that file as live only while a process holds a lock on it. A child
 * started with the flock tool takes the lock and writes its pid and an executable path, then the
 * registry must report that holder, refuse this process, terminate the holder and afterwards
 * ignore the leftover file.
 */
#include "VLTestSupport.h"
#include "platform/VLInstanceRegistry.h"

#include <QProcess>
#include <gtest/gtest.h>
#include <unistd.h>

// A second process holds the registration with flock(1), as another running copy would.
TEST(InstanceRegistry, SeesAnotherLiveHolderAndNotAStaleFile) {
    VLTestSupport::ScopedHome home;
    const QString id = QStringLiteral("com.example.Other");
    // Nobody holds the identifier yet; a pid of 0 means not running.
    EXPECT_EQ(VLInstanceRegistry::runningInstance(id).pid, 0);

    const QString lockFile = home.path() + QStringLiteral("/runtime/") + id + QStringLiteral(".instance");
    QProcess holder;
    // $$ is the shell's pid, which exec keeps for sleep; flock holds the lock until its child
    // exits, so the lock stays held while sleep runs.
    holder.start(QStringLiteral("flock"),
                 {QStringLiteral("-x"), lockFile, QStringLiteral("sh"), QStringLiteral("-c"),
                  QStringLiteral("echo \"$$\" > '%1'; echo /usr/bin/other >> '%1'; echo ready; exec sleep 30")
                      .arg(lockFile)});
    // The child prints ready only after writing both lines, so the file is complete before it is
    // read.
    ASSERT_TRUE(holder.waitForReadyRead(5000));
    const auto running = VLInstanceRegistry::runningInstance(id);
    EXPECT_GT(running.pid, 0);
    EXPECT_EQ(running.executablePath, QStringLiteral("/usr/bin/other"));
    EXPECT_FALSE(VLInstanceRegistry::registerCurrentProcess(id));

    EXPECT_TRUE(VLInstanceRegistry::terminate(id));
    ASSERT_TRUE(holder.waitForFinished(5000));
    // The file stays behind, but nobody holds it: not running, and we can take it.
    EXPECT_EQ(VLInstanceRegistry::runningInstance(id).pid, 0);
    EXPECT_TRUE(VLInstanceRegistry::registerCurrentProcess(id));
    EXPECT_EQ(VLInstanceRegistry::runningInstance(id).pid, ::getpid());
    VLInstanceRegistry::release(id);
}

TEST(InstanceRegistry, RefusesIdentifiersThatAreNotPlainNames) {
    VLTestSupport::ScopedHome home;
    // An identifier that reaches outside the runtime folder, or an empty one, must be refused.
    EXPECT_FALSE(VLInstanceRegistry::registerCurrentProcess(QStringLiteral("../evil")));
    EXPECT_FALSE(VLInstanceRegistry::registerCurrentProcess(QString()));
}
