// The launcher as a program: waits for the process named by its last argument, then opens the
// main program with the arguments it was given.
#include "VLTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Tests need the built launcher in the binary folder; SetUp fails when it is missing.
QString launcher() {
    return VLTestSupport::binDir() + QStringLiteral("/VLLauncher");
}

struct Outcome {
    int exitCode = -1;
    QString stderrText;
};

// A missing or invalid record parses as an empty array, so the result is then an empty list.
QStringList readRecord(const QString& path) {
    QStringList out;
    for (const QJsonValue& v : QJsonDocument::fromJson(VLTestSupport::readFile(path)).array()) {
        out << v.toString();
    }
    return out;
}

// Every launcher started here carries APP_TEST_RECORD, so whatever program it opens writes its
// arguments to record.
class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QFileInfo::exists(launcher())) << qPrintable(launcher());
        record = dir.path() + QStringLiteral("/record.json");
        env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("APP_TEST_RECORD"), record);
    }

    // Uses EXPECT rather than ASSERT because ASSERT only works in functions returning void.
    std::unique_ptr<QProcess> startLauncher(const QString& program, const QStringList& args) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(env);
        process->start(program, args);
        EXPECT_TRUE(process->waitForStarted());
        return process;
    }

    Outcome finish(QProcess& process) {
        // Polls for up to 30 seconds; if the process never ends, the exit code read next is not
        // meaningful.
        EXPECT_TRUE(VLTestSupport::waitFor([&] { return process.state() == QProcess::NotRunning; }, 30000));
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardError())};
    }

    QTemporaryDir dir;
    QString record;
    QProcessEnvironment env;
};

TEST_F(LauncherTest, WaitsForTheParentThenOpensTheProgramWithItsArguments) {
    QProcess parent;
    // In wait mode the helper lives until its standard input closes, so the test controls when the
    // parent ends.
    parent.start(QStringLiteral(APP_TEST_HELPER), {QStringLiteral("wait")});
    ASSERT_TRUE(parent.waitForStarted());

    // An empty string, a space, "$" and non-ASCII text must all reach the program unchanged.
    const QStringList passed{QStringLiteral("--folder"), QStringLiteral("/a b/$c"), QString(),
                             QStringLiteral("名字"), QStringLiteral("42")};
    auto process =
        startLauncher(launcher(), QStringList{QStringLiteral("--program"), QStringLiteral(APP_TEST_HELPER),
                                              QStringLiteral("--")} +
                                      passed + QStringList{QString::number(parent.processId())});

    // While the parent runs, the launcher waits (it checks every half second).
    VLTestSupport::processEventsFor(1200);
    EXPECT_FALSE(QFileInfo::exists(record));
    EXPECT_EQ(process->state(), QProcess::Running);

    // Closing the helper's input is what ends the parent.
    parent.closeWriteChannel();
    ASSERT_TRUE(parent.waitForFinished(10000));
    const Outcome run = finish(*process);
    EXPECT_EQ(run.exitCode, 0) << qPrintable(run.stderrText);
    // The opened program may write its record after the launcher has exited.
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return QFileInfo::exists(record); }, 10000));
    // Only the arguments after "--" reach the program; --program, its value and the trailing
    // process id are used by the launcher.
    EXPECT_EQ(readRecord(record), passed);
    EXPECT_EQ(run.stderrText, QStringLiteral("-[VLLAppDelegate launchVorlenAndTerminate] - ") +
                                  QStringLiteral(APP_TEST_HELPER) + QStringLiteral(" - success: YES\n"));
}

// No id at all, id 0 and an id that no running process has all mean there is nothing to wait for.
TEST_F(LauncherTest, WithoutAProcessToWaitForOpensAtOnce) {
    struct Case {
        const char* name;
        QStringList args;
    };
    const QList<Case> cases = {
        {"no argument", {QStringLiteral("--program"), QStringLiteral(APP_TEST_HELPER)}},
        {"process id 0",
         {QStringLiteral("--program"), QStringLiteral(APP_TEST_HELPER), QStringLiteral("--"),
          QStringLiteral("x"), QStringLiteral("0")}},
        // A process id that no process has.
        {"ended process",
         {QStringLiteral("--program"), QStringLiteral(APP_TEST_HELPER), QStringLiteral("2147483646")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed first so each case's record proves its own launch.
        QFile::remove(record);
        auto process = startLauncher(launcher(), c.args);
        const Outcome run = finish(*process);
        EXPECT_EQ(run.exitCode, 0) << qPrintable(run.stderrText);
        EXPECT_TRUE(VLTestSupport::waitFor([&] { return QFileInfo::exists(record); }, 10000));
    }
}

TEST_F(LauncherTest, OpensTheMainProgramBesideItself) {
    // A copy of the launcher with a "Vorlen" beside it, as in the installed layout.
    const QString bin = dir.path() + QStringLiteral("/bin");
    ASSERT_TRUE(QDir().mkpath(bin));
    // With no --program the launcher opens the main program from its own folder, so a copy in a
    // new folder finds the helper placed there under that name.
    ASSERT_TRUE(QFile::copy(launcher(), bin + QStringLiteral("/VLLauncher")));
    ASSERT_TRUE(QFile::copy(QStringLiteral(APP_TEST_HELPER), bin + QStringLiteral("/Vorlen")));
    auto process = startLauncher(bin + QStringLiteral("/VLLauncher"), {});
    const Outcome run = finish(*process);
    EXPECT_EQ(run.exitCode, 0) << qPrintable(run.stderrText);
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return QFileInfo::exists(record); }, 10000));
    // No arguments were given, so the program receives none.
    EXPECT_EQ(readRecord(record), QStringList());
}

// A program that cannot be opened is tried seven times with one failure line each, then exit code
// 1.
TEST_F(LauncherTest, RetriesAProgramThatCannotBeOpenedAndSaysSoEachTime) {
    const QString missing = dir.path() + QStringLiteral("/missing");
    auto process = startLauncher(launcher(), {QStringLiteral("--program"), missing});
    const Outcome run = finish(*process);
    EXPECT_EQ(run.exitCode, 1);
    const QString line = QStringLiteral("-[VLLAppDelegate launchVorlenAndTerminate] - ") + missing +
                         QStringLiteral(" - success: NO\n");
    EXPECT_EQ(run.stderrText, line.repeated(7));
}

TEST_F(LauncherTest, RefusesABadCommandLine) {
    // Cases: nothing after "--", "x" after "--", --program without a value, an unknown option, and
    // a number past the signed 32-bit range that 2147483646 above stays within.
    const QList<QStringList> cases = {
        {QStringLiteral("--program"), QStringLiteral(APP_TEST_HELPER), QStringLiteral("--")},
        {QStringLiteral("--program"), QStringLiteral(APP_TEST_HELPER), QStringLiteral("--"),
         QStringLiteral("x")},
        {QStringLiteral("--program")},
        {QStringLiteral("--verbose"), QStringLiteral("12")},
        {QStringLiteral("99999999999")},
    };
    for (const QStringList& args : cases) {
        SCOPED_TRACE(qPrintable(args.join(QLatin1Char(' '))));
        auto process = startLauncher(launcher(), args);
        const Outcome run = finish(*process);
        // Every bad command line exits with 2 and prints one line starting with the launcher's
        // name.
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(run.stderrText.startsWith(QStringLiteral("VLLauncher: "))) << qPrintable(run.stderrText);
        EXPECT_EQ(run.stderrText.count(QLatin1Char('\n')), 1);
    }
    // None of the bad command lines opened a program.
    EXPECT_FALSE(QFileInfo::exists(record));
}

} // namespace
