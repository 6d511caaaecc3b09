// The launch agent's desktop files (autostart entry, GTK bookmarks), folder icons and restart.
#include "app/VLLaunchAgent.h"

#include "VLTestSupport.h"
#include "env/VLCurrentUser.h"
#include "env/VLUserDefaults.h"
#include "platform/VLDispatch.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// Gives each test its own home directory, a defaults store kept inside it, and an agent built on
// that store; the autostart path check below shows the agent's paths resolve under home.path().
class LaunchAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        defaults = std::make_unique<VLUserDefaults>(home.path() + QStringLiteral("/defaults.json"));
        // The agent is built from *defaults, so defaults must exist first; members are destroyed
        // in reverse order (agent, then defaults, then home), so the agent never outlives the
        // store it was given.
        agent = std::make_unique<VLLaunchAgent>(*defaults);
    }
    // Several tests set a current user; clearing it here keeps one test's user from reaching the
    // next.
    void TearDown() override { VLCurrentUser::clear(); }

    QByteArray bookmarks() const { return VLTestSupport::readFile(VLLaunchAgent::bookmarksPath()); }
    void setBookmarks(const QByteArray& text) const {
        // A fresh home has no bookmarks folder yet, so it is created before the file is written.
        QDir().mkpath(QFileInfo(VLLaunchAgent::bookmarksPath()).absolutePath());
        VLTestSupport::writeFile(VLLaunchAgent::bookmarksPath(), text);
    }

    // Declared first so it is destroyed last, after everything that writes into the home.
    VLTestSupport::ScopedHome home;
    std::unique_ptr<VLUserDefaults> defaults;
    std::unique_ptr<VLLaunchAgent> agent;
};

// The agent's desktop entry path is fixed under the scoped home's config folder, and is rewritten
// on each enable and deleted on disable.
TEST_F(LaunchAgentTest, AutostartEntryIsWrittenAndRemoved) {
    const QString path = VLLaunchAgent::autostartEntryPath();
    EXPECT_EQ(path, home.path() + QStringLiteral("/config/autostart/com.halvex.VLLauncher.desktop"));

    struct Case {
        const char* name;
        QString program;
        QStringList args;
        QString exec;
    };
    // The space in the folder name forces the launcher path to be quoted in the Exec line.
    const QString bin = home.path() + QStringLiteral("/bin dir");
    agent->setLauncherPath(bin + QStringLiteral("/VLLauncher"));
    const QList<Case> cases = {
        {"the main program beside the launcher",
         bin + QStringLiteral("/Vorlen"),
         {},
         QStringLiteral("\"%1/VLLauncher\"").arg(bin)},
        // Quotes, "$", "\" and "%" are escaped for the Exec key, then "\" again for the key file.
        {"another program with arguments",
         QStringLiteral("/opt/v/vorlen-sync"),
         {QStringLiteral("--folder"), QStringLiteral("/a b/$c\"d\\e%f")},
         QStringLiteral("\"%1/VLLauncher\" \"--program\" \"/opt/v/vorlen-sync\" \"--\" \"--folder\" "
                        "\"/a b/\\\\$c\\\\\"d\\\\\\\\e%%f\" \"0\"")
             .arg(bin)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        agent->setProgram(c.program, c.args);
        // Enabling again for the second case overwrites the file written by the first case, so
        // this also checks replacement.
        ASSERT_TRUE(agent->setAutoLaunchWhenLogin(true));
        const QString text = QString::fromUtf8(VLTestSupport::readFile(path));
        EXPECT_TRUE(text.startsWith(QStringLiteral("[Desktop Entry]\n"))) << qPrintable(text);
        EXPECT_TRUE(text.contains(QStringLiteral("\nType=Application\n")));
        // The newline on both sides makes only a whole Exec line match, not a prefix of a longer
        // one.
        EXPECT_TRUE(text.contains(QStringLiteral("\nExec=") + c.exec + QLatin1Char('\n')))
            << qPrintable(text);
    }

    EXPECT_TRUE(agent->setAutoLaunchWhenLogin(false));
    EXPECT_FALSE(QFileInfo::exists(path));
    // Disabling when the entry is already absent still reports success.
    EXPECT_TRUE(agent->setAutoLaunchWhenLogin(false)); // already gone
}

TEST_F(LaunchAgentTest, SidebarFavouriteIsAddedOnTopAndRemovedKeepingOtherLines) {
    // Other lines come back byte for byte, even ones that are not valid UTF-8 or end in CR LF.
    const QByteArray others = "file:///home/u/Music\n"
                              "file:///home/u/Docs%20x Docs\xff\xfe\n"
                              "sftp://host/srv Server\r\n";
    setBookmarks(others);
    const QString folder = home.path() + QStringLiteral("/我的 Vorlen");
    // The agent takes the folder to bookmark from the current user, here user 7 with a non-ASCII
    // name that contains a space.
    VLCurrentUser::set(7, folder);
    // A bookmark line is the encoded file URL, a space, then the folder's last path component as
    // its label.
    const QByteArray line = QUrl::fromLocalFile(folder).toEncoded() + " 我的 Vorlen\n";
    EXPECT_TRUE(line.startsWith("file://"));
    // The URL part is percent-encoded, including the space, while the label after it stays raw
    // UTF-8.
    EXPECT_TRUE(line.contains("/%E6%88%91%E7%9A%84%20Vorlen 我的 Vorlen")) << line.constData();

    agent->addFinderSidebarIconIfNeeded();
    // The new line goes above the existing ones.
    EXPECT_EQ(bookmarks(), line + others);
    // The agent records what it inserted (label and folder path) in the defaults; removal later
    // uses this record.
    const auto item = defaults->currentSideBarItem();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->displayName, QStringLiteral("我的 Vorlen"));
    EXPECT_EQ(item->referencePath, folder);

    // Adding again replaces the earlier line instead of stacking a second one.
    agent->addFinderSidebarIconIfNeeded();
    EXPECT_EQ(bookmarks(), line + others);

    agent->removeFinderSidebarIcon();
    // Removal takes out only the agent's own line and gives back the other lines exactly as they
    // were.
    EXPECT_EQ(bookmarks(), others);
}

// With no record nothing is removed; with a record the recorded path, a line labelled "My Vorlen"
// or a line whose last component matches the given name is removed, and with several matches only
// the last goes.
TEST_F(LaunchAgentTest, SidebarRemovalMatchesAtMostOneItem) {
    struct Case {
        const char* name;
        bool recorded;
        QByteArray before;
        QString removeName;
        QByteArray after;
    };
    const QList<Case> cases = {
        {"nothing recorded leaves the list alone", false, "file:///home/u/Vorlen\nfile:///x/My%20Vorlen\n",
         QStringLiteral("Vorlen"), "file:///home/u/Vorlen\nfile:///x/My%20Vorlen\n"},
        {"the recorded item, even when renamed by the given name", true, "file:///a\nfile:///home/u/Vorlen\n",
         QStringLiteral("Other"), "file:///a\n"},
        {"an item called \"My Vorlen\"", true, "file:///a\nfile:///b My Vorlen\n", QStringLiteral("Other"),
         "file:///a\n"},
        {"the last of several matches only", true, "file:///x/Box\nfile:///y/Box\nfile:///z\n",
         QStringLiteral("Box"), "file:///x/Box\nfile:///z\n"},
        {"no match", true, "file:///a\nfile:///b B\n", QStringLiteral("Other"), "file:///a\nfile:///b B\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from no record, so earlier cases cannot decide what is removed.
        defaults->setCurrentSideBarItem(std::nullopt);
        if (c.recorded) {
            // The identifier the agent gave the line it inserted for this folder.
            VLCurrentUser::set(7, QStringLiteral("/home/u/Vorlen"));
            // An empty list is written first so the add inserts into a known list and records its
            // item.
            setBookmarks({});
            agent->addFinderSidebarIconIfNeeded();
            ASSERT_TRUE(defaults->currentSideBarItem());
            VLSideBarItemInfo item = *defaults->currentSideBarItem();
            item.displayName = QStringLiteral("Vorlen");
            defaults->setCurrentSideBarItem(item);
        }
        // The case's list replaces the list left by the add, so removal sees exactly the "before"
        // text.
        setBookmarks(c.before);
        agent->removeFinderSidebarIcon(c.removeName);
        EXPECT_EQ(bookmarks(), c.after);
    }
}

// Icons are set and cleared by running gio, with the folder passed after "--" as a separate
// argument.
TEST_F(LaunchAgentTest, FolderIconsGoThroughGioWithAnArgumentList) {
    // A stand-in gio that records its arguments, first on PATH.
    const QString fakeBin = home.path() + QStringLiteral("/fakebin");
    const QString log = home.path() + QStringLiteral("/gio.log");
    QDir().mkpath(fakeBin);
    // The script appends each argument on its own line and a "---" line after each call, so the
    // log shows how the arguments were split.
    VLTestSupport::writeFile(fakeBin + QStringLiteral("/gio"),
                             "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" + log.toUtf8() +
                                 "\"; done\necho --- >> \"" + log.toUtf8() + "\"\n");
    // Only the owner needs execute permission to run the script.
    QFile::setPermissions(fakeBin + QStringLiteral("/gio"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray savedPath = qgetenv("PATH");
    // Prepended so this gio wins over any on the system; the saved value is put back once the
    // queue has drained.
    qputenv("PATH", fakeBin.toUtf8() + ":" + savedPath);

    // The leading "-" and the shell syntax would be taken as an option or run by a shell; the
    // expected log shows the name arriving whole after "--".
    const QString folder = home.path() + QStringLiteral("/-odd name;$(x)");
    agent->setFileIcon(QStringLiteral("/icons/vorlen folder.png"), folder);
    // An empty icon clears the custom icon, as the second block in the log (set -t unset) shows.
    agent->setFileIcon(QString(), folder);
    // An empty folder produces no third block in the log.
    agent->setFileIcon(QStringLiteral("/icons/x.png"), QString()); // ignored
    // The test relies on this empty task returning only after the queued icon changes have run, so
    // the log is complete when read.
    agent->iconChangingQueue().sync([] {});
    qputenv("PATH", savedPath);

    EXPECT_EQ(QString::fromUtf8(VLTestSupport::readFile(log)),
              QStringLiteral("set\n--\n%1\nmetadata::custom-icon\nfile:///icons/vorlen%20folder.png\n---\n"
                             "set\n-t\nunset\n--\n%1\nmetadata::custom-icon\n---\n")
                  .arg(folder));
}

// Restart starts the launcher with the current program and this process's id, sets
// launch-at-login, keeps the login history and calls the terminate handler once.
TEST_F(LaunchAgentTest, RestartStartsTheLauncherResetsPreferencesAndTerminates) {
    // The helper stands in for the launcher and records the arguments it was started with.
    const QString record = home.path() + QStringLiteral("/launcher.json");
    // The child inherits this variable, so the helper started as the launcher writes its arguments
    // to record.
    qputenv("APP_TEST_RECORD", record.toUtf8());
    agent->setLauncherPath(QStringLiteral(APP_TEST_HELPER));
    agent->setProgram(QStringLiteral("/opt/v/vorlen-sync"), {QStringLiteral("--once")});
    int terminated = 0;
    // Counting calls replaces a real exit, which would end the test run.
    agent->setTerminateHandler([&] { ++terminated; });
    defaults->setLaunchWhenLogin(false);
    defaults->addAccountToLoginHistory({{QStringLiteral("uid"), 5}});

    agent->restartApp();
    EXPECT_EQ(terminated, 1);
    EXPECT_TRUE(defaults->launchWhenLogin());
    EXPECT_EQ(defaults->loginAccountHistory().size(), 1);
    // The launcher runs on its own, so its record may appear only after restartApp returns; the
    // wait allows up to 10 seconds.
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return QFileInfo::exists(record); }, 10000));
    // Unset so that later child processes of this test process do not record.
    qunsetenv("APP_TEST_RECORD");
    QStringList args;
    for (const QJsonValue& v : QJsonDocument::fromJson(VLTestSupport::readFile(record)).array()) {
        args << v.toString();
    }
    // The last argument is this process's id, which the launcher waits on before opening the
    // program.
    EXPECT_EQ(args,
              (QStringList{QStringLiteral("--program"), QStringLiteral("/opt/v/vorlen-sync"),
                           QStringLiteral("--"), QStringLiteral("--once"), QString::number(::getpid())}));
}

} // namespace
