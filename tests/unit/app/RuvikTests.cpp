// Crash reports: written by the crash handler of a process that dies, uploaded at the next start.
#include "app/Ruvik.h"

#include "ReferenceServer.h"
#include "VLTestSupport.h"
#include "env/VLUserDefaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// Slug of the project every Ruvik in these tests reports for; the feedback page path checked in
// the last test is built from it.
const QString kSlug = QStringLiteral("vorlen-mac");

class RuvikTest : public ::testing::Test {
protected:
    QString reports() const { return Ruvik::crashReportsDirectory(); }

    // Builds a Ruvik over the fixture's defaults and the shared reports directory. Every finished
    // upload, failed ones included, is appended to uploads as (file name, HTTP status), which is
    // how the tests see which reports were chosen. The executable name decides which reports count
    // as this program's: a file named for another program is left on disk.
    std::unique_ptr<Ruvik> make(const QString& url,
                                const QString& executable = QStringLiteral("app_test_helper")) {
        auto ruvik = std::make_unique<Ruvik>(kSlug, url, defaults, reports(), executable);
        ruvik->setUploadObserver([this](const QString& name, int status) {
            uploads.push_back({name, status});
        });
        return ruvik;
    }
    // Writes a report and then backdates it. The write itself stamps the current time, so the
    // modification time has to be set afterwards through a second, read-write handle. A failed
    // ASSERT here ends only this helper, not the calling test.
    void writeReport(const QString& name, const QByteArray& text, const QDateTime& modified) {
        QDir().mkpath(reports());
        const QString path = reports() + QLatin1Char('/') + name;
        VLTestSupport::writeFile(path, text);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(modified, QFileDevice::FileModificationTime));
    }
    // Stores the date in the form Ruvik reads back, UTC in ISO 8601 with milliseconds, under
    // Ruvik's own key in the fixture's defaults.
    void setLastReportDate(const QDateTime& date) {
        defaults.setPersistenceObjectForKey(date.toUTC().toString(Qt::ISODateWithMs),
                                            QString::fromLatin1(Ruvik::kLastReportDateKey));
    }
    // Reads that key back; an absent or unparsable value gives an invalid QDateTime.
    QDateTime lastReportDate() const {
        return QDateTime::fromString(
            defaults.persistenceObjectForKey(QString::fromLatin1(Ruvik::kLastReportDateKey)).toString(),
            Qt::ISODateWithMs);
    }

    // Declared before defaults because defaults is built from this path, and members are
    // initialised in declaration order.
    VLTestSupport::ScopedHome home;
    VLUserDefaults defaults{home.path() + QStringLiteral("/defaults.json")};
    std::vector<std::pair<QString, int>> uploads;
};

TEST_F(RuvikTest, ACrashingProcessLeavesAReportThatIsUploadedAtTheNextStart) {
    ReferenceServer server;
    ASSERT_TRUE(server.isRunning()) << qPrintable(server.error());
    // A last report date one day back makes the report written below count as new. With no date at
    // all, as the date test shows, nothing already on disk is sent.
    setLastReportDate(QDateTime::currentDateTimeUtc().addDays(-1));

    struct Case {
        const char* signal;
        int number;
    };
    // The name builds both the helper's argument and the expected line, and number is the platform
    // value. For example, SEGV on Linux must give "Signal: 11 (SIGSEGV)".
    const Case cases[] = {
        {"SEGV", SIGSEGV}, {"BUS", SIGBUS}, {"FPE", SIGFPE}, {"ILL", SIGILL}, {"ABRT", SIGABRT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signal);
        QProcess child;
        // Under the address checker its own handlers would take the signals before the program's.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The flags are appended to any options already set, with the leading colon separating
        // them.
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   env.value(QStringLiteral("ASAN_OPTIONS")) +
                       QStringLiteral(":handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
                                      "handle_abort=0:allow_user_segv_handler=1"));
        child.setProcessEnvironment(env);
        child.start(QStringLiteral(APP_TEST_HELPER),
                    {QStringLiteral("crash"), QString::fromLatin1(c.signal)});
        ASSERT_TRUE(child.waitForStarted());
        // Read before the child exits, because the pid ends the report's file name.
        const qint64 pid = child.processId();
        ASSERT_TRUE(child.waitForFinished(30000));
        EXPECT_EQ(child.exitStatus(), QProcess::CrashExit) << child.exitCode();

        const QStringList written = QDir(reports()).entryList(QDir::Files);
        // There is exactly one file each round because reportCrashIfNeeded removed the previous
        // round's report before this child ran.
        ASSERT_EQ(written.size(), 1);
        EXPECT_TRUE(written[0].startsWith(QStringLiteral("app_test_helper_"))) << qPrintable(written[0]);
        EXPECT_TRUE(written[0].endsWith(QStringLiteral("_%1.crash").arg(pid)));
        const QString path = reports() + QLatin1Char('/') + written[0];
        // The report must carry no read permission for group or others.
        EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
        const QString text = QString::fromUtf8(VLTestSupport::readFile(path));
        EXPECT_TRUE(text.startsWith(QStringLiteral("Process: app_test_helper\n"))) << qPrintable(text);
        EXPECT_TRUE(text.contains(
            QStringLiteral("\nSignal: %1 (SIG%2)\n").arg(c.number).arg(QString::fromLatin1(c.signal))))
            << qPrintable(text);
        EXPECT_TRUE(text.contains(QStringLiteral("\nBacktrace:\n")));

        // The count is taken before each upload, so every round checks for exactly one more crash
        // event whatever earlier rounds did.
        const QString before = server.admin({QStringLiteral("events"), QStringLiteral("crash:vorlen-mac")});
        uploads.clear();
        auto ruvik = make(server.deployment().ruvikURL);
        ruvik->reportCrashIfNeeded();
        // The file is already gone when reportCrashIfNeeded returns; only the upload itself is
        // awaited afterwards.
        EXPECT_FALSE(QFileInfo::exists(path));
        ASSERT_TRUE(VLTestSupport::waitFor([&] { return !uploads.empty(); }, 30000));
        // The observer gets the report's own file name and the status 201.
        EXPECT_EQ(uploads[0], std::make_pair(written[0], 201));
        EXPECT_EQ(server.admin({QStringLiteral("events"), QStringLiteral("crash:vorlen-mac")}).toInt(),
                  before.toInt() + 1);
    }
}

TEST_F(RuvikTest, ChoosesWhichReportsToSendByDate) {
    // One hour back, so every case's dates lie in the past; the cases give their dates as offsets
    // in seconds from here.
    const QDateTime base = QDateTime::currentDateTimeUtc().addSecs(-3600);
    struct Case {
        const char* name;
        std::optional<QDateTime> last; // none: the very first run
        std::vector<std::pair<QString, QDateTime>> reports;
        QStringList sent;
    };
    const QString a = QStringLiteral("app_test_helper_1_1.crash");
    const QString b = QStringLiteral("app_test_helper_2_2.crash");
    // Only reports modified after the stored date are sent, oldest first. With no stored date,
    // none are sent.
    const std::vector<Case> cases = {
        {"first run: nothing older is sent", std::nullopt, {{a, base}, {b, base.addSecs(10)}}, {}},
        {"two new reports, oldest first", base.addSecs(-10), {{a, base}, {b, base.addSecs(10)}}, {a, b}},
        // Listed newest first, the older one is still sent: the scan goes by date.
        {"two new reports, newest listed first",
         base.addSecs(-10),
         {{a, base.addSecs(10)}, {b, base}},
         {b, a}},
        {"one old, one new", base.addSecs(5), {{a, base}, {b, base.addSecs(10)}}, {b}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared each round so that a date stored by the previous case cannot leak into this one.
        defaults.removePersistenceObjectForKey(QString::fromLatin1(Ruvik::kLastReportDateKey));
        if (c.last) {
            setLastReportDate(*c.last);
        }
        for (const auto& [name, modified] : c.reports) {
            writeReport(name, "report " + name.toUtf8(), modified);
        }
        // This report belongs to another program and is newer than all the others. It must stay on
        // disk and must not move the stored date past base+10.
        writeReport(QStringLiteral("OtherProgram_1_1.crash"), "not ours", base.addSecs(20));
        uploads.clear();
        // An address nobody answers on: what was chosen shows as failed uploads.
        auto ruvik = make(QStringLiteral("http://127.0.0.1:1/ruvik"));
        ruvik->reportCrashIfNeeded();
        // Whether sent or not, all of this program's reports are removed by the scan; only the
        // other program's file remains.
        EXPECT_EQ(QDir(reports()).entryList(QDir::Files),
                  QStringList{QStringLiteral("OtherProgram_1_1.crash")});
        ASSERT_TRUE(VLTestSupport::waitFor([&] { return uploads.size() == size_t(c.sent.size()); }, 30000));
        // A short extra wait lets any surplus callback arrive, so the exact list comparison below
        // also catches extra uploads.
        VLTestSupport::processEventsFor(100);
        QStringList sent;
        for (const auto& u : uploads) {
            sent << u.first;
        }
        EXPECT_EQ(sent, c.sent);
        // The stored date becomes the newest sent report's time, base+10 in every sending case. In
        // "one old, one new" it moves from base+5 to base+10 while a, at base, is skipped.
        if (!c.sent.isEmpty()) {
            QDateTime newest = base.addSecs(10);
            EXPECT_EQ(lastReportDate().toMSecsSinceEpoch(), newest.toMSecsSinceEpoch());
        } else {
            // On a first run a date is still stored, so the next start has a cut-off.
            EXPECT_TRUE(lastReportDate().isValid());
        }
    }
}

TEST_F(RuvikTest, FetchesTheProjectAndNamesItsPages) {
    ReferenceServer server;
    ASSERT_TRUE(server.isRunning()) << qPrintable(server.error());
    auto ruvik = make(server.deployment().ruvikURL);
    // The page is the service URL followed by /<slug>/feedbacks/new.
    EXPECT_EQ(ruvik->feedbackWebURL().toString(),
              server.deployment().ruvikURL + QStringLiteral("/vorlen-mac/feedbacks/new"));
    // Three dots means the reported version has four dot-separated parts.
    EXPECT_EQ(Ruvik::appVersion().count(QLatin1Char('.')), 3);

    bool done = false;
    bool success = false;
    // The completion writes into these locals, and the waits below poll them.
    std::optional<RuvikProjectInfo> info;
    ruvik->fetchProjectInfoWithCompletion(
        [&](bool ok, const std::optional<RuvikProjectInfo>& i, const VLError&) {
            done = true;
            success = ok;
            info = i;
        });
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return done; }, 30000));
    EXPECT_TRUE(success);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->slug, kSlug);
    EXPECT_EQ(info->lastestVersion, QStringLiteral("3.2.0"));
    // A successful fetch also leaves the project stored on the Ruvik.
    ASSERT_TRUE(ruvik->project());

    // Nothing listens on loopback port 1, so this fetch must fail: ok is false, there is no info
    // and the error is set.
    auto offline = make(QStringLiteral("http://127.0.0.1:1/ruvik"));
    done = false;
    offline->fetchProjectInfoWithCompletion(
        [&](bool ok, const std::optional<RuvikProjectInfo>& i, const VLError& e) {
            done = true;
            success = ok;
            info = i;
            EXPECT_TRUE(e.isError());
        });
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return done; }, 30000));
    EXPECT_FALSE(success);
    EXPECT_FALSE(info);
}

} // namespace
