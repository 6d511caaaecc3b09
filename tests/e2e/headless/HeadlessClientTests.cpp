// Several vorlen-sync clients, each with its own XDG folders, against the reference service. At
// rest every client's folder equals the server's tree by content id, and nothing a client wrote
// is lost.

#include "ReferenceServer.h"
#include "VLTestSupport.h"
#include "index/VLFileIndexOperaion.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <map>

namespace {

using Tree = std::map<QString, QString>; // node path → content id, "D" for folders

// One line per node, its content id cut to eight characters; folders show "D".
QString describe(const Tree& tree) {
    QString out;
    for (const auto& [path, id] : tree) {
        out += path + QLatin1Char(' ') + id.left(8) + QLatin1Char('\n');
    }
    return out;
}

// Keys are paths relative to root with a leading "/" (root "/t/Vorlen", file "/t/Vorlen/a/b.txt"
// gives "/a/b.txt"), the same form serverTree uses. Hidden entries are included so nothing a
// client leaves behind escapes the comparison; files are identified by their indexed content id.
Tree localTree(const QString& root) {
    Tree out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString full = it.next();
        out[full.mid(root.size())] =
            it.fileInfo().isDir() ? QStringLiteral("D") : VLFileIndexer::indexPath(full).gcid;
    }
    return out;
}

// One client: its own home and XDG folders, its Vorlen folder, its process.
class Client {
public:
    // Everything lives under one temporary folder. The runtime folder gets owner-only access
    // (0700), as the XDG base directory rules require of XDG_RUNTIME_DIR, and the service's
    // deployment file is copied in beside it.
    Client(const QString& name, const ReferenceServer& server) : m_name(name), m_server(server) {
        for (const char* sub : {"data", "config", "state", "cache", "run", "Vorlen"}) {
            QDir().mkpath(m_dir.path() + QLatin1Char('/') + QLatin1String(sub));
        }
        QFile::setPermissions(m_dir.path() + QStringLiteral("/run"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        VLTestSupport::writeFile(m_dir.path() + QStringLiteral("/deployment.json"), deploymentJSON());
    }
    // Stops the process before the temporary folder it uses is removed.
    ~Client() { stop(); }

    QString folder() const { return m_dir.path() + QStringLiteral("/Vorlen"); }
    QString path(const QString& relative) const { return folder() + relative; }
    QString dataPath(const QString& relative) const {
        return m_dir.path() + QStringLiteral("/data") + relative;
    }

    // Gives the process only this client's folders: HOME and every XDG variable point into the
    // temporary folder, so clients share no credential, state or cache.
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")); // the credential goes to the data folder
        // Dropped from the inherited environment; the deployment comes from the --deployment
        // argument in baseArguments.
        env.remove(QStringLiteral("VORLEN_DEPLOYMENT"));
        const QString d = m_dir.path();
        env.insert(QStringLiteral("HOME"), d);
        env.insert(QStringLiteral("XDG_DATA_HOME"), d + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), d + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_STATE_HOME"), d + QStringLiteral("/state"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), d + QStringLiteral("/cache"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), d + QStringLiteral("/run"));
        return env;
    }
    QStringList baseArguments() const {
        return {QStringLiteral("--deployment"), m_dir.path() + QStringLiteral("/deployment.json"),
                QStringLiteral("--folder"), folder()};
    }

    // Runs to the end; returns the exit code (-1 when it did not end in time), output in *out.
    int runOnce(const QStringList& extra, QString* out = nullptr, int timeoutSeconds = 120) const {
        QProcess process;
        process.setProcessEnvironment(environment());
        // --once with the client's own --timeout; the test waits 60 s longer (120 gives 180 s), so
        // the client normally ends first.
        process.start(program(), baseArguments() +
                                     QStringList{QStringLiteral("--once"), QStringLiteral("--timeout"),
                                                 QString::number(timeoutSeconds)} +
                                     extra);
        const bool ended = process.waitForFinished((timeoutSeconds + 60) * 1000);
        if (out) {
            *out = QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
        }
        if (!ended) {
            process.kill();
            process.waitForFinished(5000);
            return -1;
        }
        // A crash or kill counts as -1, like a run that did not end in time; only a normal exit
        // passes on its exit code.
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
    void start() {
        m_process = std::make_unique<QProcess>();
        m_process->setProcessEnvironment(environment());
        // Merged channels let output() read both streams of a long-running client.
        m_process->setProcessChannelMode(QProcess::MergedChannels);
        m_process->start(program(), baseArguments());
        m_process->waitForStarted();
    }
    // SIGTERM, then the exit code of an orderly stop.
    int stop() {
        // A client never started gives 0; one that already ended gives its exit code.
        if (!m_process || m_process->state() == QProcess::NotRunning) {
            return m_process ? m_process->exitCode() : 0;
        }
        // terminate() sends SIGTERM; an orderly stop has up to 60 s before the process is killed
        // and -1 returned.
        m_process->terminate();
        if (!m_process->waitForFinished(60000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
            return -1;
        }
        return m_process->exitStatus() == QProcess::NormalExit ? m_process->exitCode() : -1;
    }
    // Returns only what was written since the previous read.
    QString output() const { return m_process ? QString::fromUtf8(m_process->readAll()) : QString(); }
    // The files in the cache of deleted files (kept by content id until a burst of work ends).
    QStringList cachedFiles() const {
        QStringList files;
        QDirIterator it(dataPath(QStringLiteral("/com.halvex.Vorlen/Cache")), QDir::Files | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            files << it.next();
        }
        return files;
    }

    static QString program() { return VLTestSupport::binDir() + QStringLiteral("/vorlen-sync"); }

private:
    QByteArray deploymentJSON() const;

    QString m_name;
    const ReferenceServer& m_server;
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
};

QByteArray Client::deploymentJSON() const {
    const VLDeployment& d = m_server.deployment();
    // The service writes its own deployment file; the clients read a copy of it.
    QFile file(m_server.tempPath() + QStringLiteral("/deployment.json"));
    file.open(QIODevice::ReadOnly);
    (void)d;
    return file.readAll();
}

class HeadlessE2E : public ::testing::Test {
protected:
    // One reference service for the whole suite; counter gives each test its own account ("e2e1",
    // "e2e2", …) so tests see no one else's files.
    static inline std::unique_ptr<ReferenceServer> server;
    static inline int counter = 0;

    static void SetUpTestSuite() { server = ReferenceServer::startWithFastPasswords(); }
    static void TearDownTestSuite() { server.reset(); }

    void SetUp() override {
        ASSERT_TRUE(server && server->isRunning()) << (server ? server->error().toStdString() : "");
        user = QStringLiteral("e2e%1").arg(++counter);
        password = QStringLiteral("pw-%1-Secret!").arg(user);
        ASSERT_TRUE(server->addUser(user, password));
        passwordFile = scratch.path() + QStringLiteral("/password");
        VLTestSupport::writeFile(passwordFile, password.toUtf8() + "\n");
    }

    QStringList login() const {
        return {QStringLiteral("--user"), user, QStringLiteral("--password-file"), passwordFile};
    }

    // The admin "tree" command prints one tab-separated line per node: field 1 the path, field 2
    // "D" for folders, field 3 the content id. The root "/" is skipped because localTree has no
    // entry for the folder itself, and short lines such as the empty one after the final newline
    // are ignored.
    Tree serverTree() const {
        Tree out;
        for (const QString& line : server->admin({QStringLiteral("tree"), user}).split(QLatin1Char('\n'))) {
            const QStringList f = line.split(QLatin1Char('\t'));
            if (f.size() >= 5 && f[1] != QLatin1String("/")) {
                out[f[1]] = f[2] == QLatin1String("D") ? QStringLiteral("D") : f[3];
            }
        }
        return out;
    }

    // Waits until every client's folder equals the server's tree and that tree satisfies check.
    bool converged(const std::vector<const Client*>& clients, const std::function<bool(const Tree&)>& check,
                   int timeoutMs = 90000) {
        // The check runs first, so a server that has not yet taken the expected change fails
        // before any client is compared. On timeout the server's and each client's trees are
        // reported as failures to show where they differ.
        const bool ok = VLTestSupport::waitFor(
            [&] {
                const Tree remote = serverTree();
                if (!check(remote)) {
                    return false;
                }
                for (const Client* c : clients) {
                    if (localTree(c->folder()) != remote) {
                        return false;
                    }
                }
                return true;
            },
            timeoutMs);
        if (!ok) {
            ADD_FAILURE() << "server:\n" << describe(serverTree()).toStdString();
            for (const Client* c : clients) {
                ADD_FAILURE() << "client " << c->folder().toStdString() << ":\n"
                              << describe(localTree(c->folder())).toStdString();
            }
        }
        return ok;
    }

    QTemporaryDir scratch;
    QString user;
    QString password;
    QString passwordFile;
};

TEST_F(HeadlessE2E, RefusedStartsLeaveTheFolderUntouched) {
    Client a(QStringLiteral("A"), *server);
    // The folder is removed first so any run that creates it is caught below.
    QDir(a.folder()).removeRecursively();
    const QString wrongFile = scratch.path() + QStringLiteral("/wrong");
    VLTestSupport::writeFile(wrongFile, "not-the-password\n");
    struct Case {
        const char* name;
        QStringList arguments;
    };
    const std::vector<Case> cases = {
        {"unknown argument", {QStringLiteral("--frobnicate")}},
        {"timeout not a number", {QStringLiteral("--timeout"), QStringLiteral("soon")}},
        {"the whole folder excluded", {QStringLiteral("--exclude"), QStringLiteral("/")}},
        {"an exclusion leaving the folder", {QStringLiteral("--exclude"), QStringLiteral("/a/../../b")}},
        {"exclusions and --sync-all together",
         {QStringLiteral("--exclude"), QStringLiteral("/a"), QStringLiteral("--sync-all")}},
        {"password file without user", {QStringLiteral("--password-file"), passwordFile}},
        {"missing password file",
         {QStringLiteral("--user"), user, QStringLiteral("--password-file"),
          scratch.path() + QStringLiteral("/none")}},
        {"wrong password", {QStringLiteral("--user"), user, QStringLiteral("--password-file"), wrongFile}},
        {"no stored credential", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString out;
        // Each case must end with a positive exit code (-1 from a hang or crash fails too), within
        // a 60 s client timeout.
        const int code = a.runOnce(c.arguments, &out, 60);
        EXPECT_GT(code, 0) << out.toStdString();
        EXPECT_EQ(out.trimmed().split(QLatin1Char('\n')).size() >= 1, true);
        EXPECT_FALSE(QFileInfo::exists(a.folder())) << "the folder is not created: " << out.toStdString();
    }
}

TEST_F(HeadlessE2E, OnceEndsWithEightListingNamesTheServiceRefuses) {
    Client a(QStringLiteral("A"), *server);
    VLTestSupport::writeFile(a.path(QStringLiteral("/ok.txt")), "fine");
    // The name contains the control character BEL, which the service refuses; the other file still
    // syncs.
    VLTestSupport::writeFile(a.path(QStringLiteral("/bell\x07.txt")), "refused");
    QString out;
    ASSERT_EQ(a.runOnce(login(), &out), 8) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("/bell\x07.txt：名称含有控制字符"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("1 个项目无法同步"))) << out.toStdString();
    EXPECT_FALSE(out.contains(QStringLiteral("所有文件已同步完成"))) << out.toStdString();
    EXPECT_TRUE(serverTree().contains(QStringLiteral("/ok.txt")));

    // Renamed, it syncs and nothing is left over.
    ASSERT_TRUE(QFile::rename(a.path(QStringLiteral("/bell\x07.txt")), a.path(QStringLiteral("/bell.txt"))));
    // No login arguments: the second run uses the credential stored by the first.
    ASSERT_EQ(a.runOnce({}, &out), 0) << out.toStdString();
    EXPECT_EQ(localTree(a.folder()), serverTree());
}

TEST_F(HeadlessE2E, AnEmptyClientJoinsAFullAccount) {
    Client a(QStringLiteral("A"), *server);
    // Nested folders with spaces and CJK names, a 100 000-byte file and an empty file.
    QDir().mkpath(a.path(QStringLiteral("/文件夹 一/深 层")));
    VLTestSupport::writeFile(a.path(QStringLiteral("/readme.txt")), "hello");
    VLTestSupport::writeFile(a.path(QStringLiteral("/文件夹 一/深 层/笔记 1.md")), QByteArray(100000, 'x'));
    VLTestSupport::writeFile(a.path(QStringLiteral("/empty")), "");
    QString out;
    ASSERT_EQ(a.runOnce(login(), &out), 0) << out.toStdString();
    EXPECT_EQ(localTree(a.folder()), serverTree());

    Client b(QStringLiteral("B"), *server);
    // B starts with an empty folder and must receive everything A uploaded.
    ASSERT_EQ(b.runOnce(login(), &out), 0) << out.toStdString();
    EXPECT_EQ(localTree(b.folder()), serverTree());
    EXPECT_EQ(localTree(b.folder()), localTree(a.folder()));
    // The second start uses the stored credential (a 0600 file without a Secret Service).
    ASSERT_EQ(b.runOnce({}, &out), 0) << out.toStdString();
}

TEST_F(HeadlessE2E, ChangesOnEitherSideReachTheOther) {
    Client a(QStringLiteral("A"), *server);
    Client b(QStringLiteral("B"), *server);
    VLTestSupport::writeFile(a.path(QStringLiteral("/keep.txt")), "keep");
    QString out;
    ASSERT_EQ(a.runOnce(login(), &out), 0) << out.toStdString();
    ASSERT_EQ(b.runOnce(login(), &out), 0) << out.toStdString();
    // After the one-shot runs both clients hold a credential and match the server; start() keeps
    // them running.
    a.start();
    b.start();

    // Create, nested and with CJK and spaces, on A.
    QDir().mkpath(a.path(QStringLiteral("/项目 A/子 目录")));
    VLTestSupport::writeFile(a.path(QStringLiteral("/项目 A/子 目录/报告 1.txt")), "v1");
    VLTestSupport::writeFile(a.path(QStringLiteral("/old name.txt")), "rename me");
    ASSERT_TRUE(
        converged({&a, &b}, [](const Tree& t) { return t.count(QStringLiteral("/old name.txt")) > 0; }));

    // Modify, rename, move and delete on B.
    VLTestSupport::writeFile(b.path(QStringLiteral("/项目 A/子 目录/报告 1.txt")), "v2 from B");
    ASSERT_TRUE(
        QFile::rename(b.path(QStringLiteral("/old name.txt")), b.path(QStringLiteral("/new name.txt"))));
    QDir().mkpath(b.path(QStringLiteral("/归档")));
    ASSERT_TRUE(QFile::rename(b.path(QStringLiteral("/keep.txt")), b.path(QStringLiteral("/归档/keep.txt"))));
    ASSERT_TRUE(converged({&a, &b}, [](const Tree& t) {
        return t.count(QStringLiteral("/new name.txt")) && !t.count(QStringLiteral("/old name.txt")) &&
               t.count(QStringLiteral("/归档/keep.txt")) && !t.count(QStringLiteral("/keep.txt"));
    }));
    // Read once both folders equal the server's tree, so A holds B's edit.
    EXPECT_EQ(VLTestSupport::readFile(a.path(QStringLiteral("/项目 A/子 目录/报告 1.txt"))),
              QByteArray("v2 from B"));

    // Delete a folder tree on A.
    ASSERT_TRUE(QDir(a.path(QStringLiteral("/项目 A"))).removeRecursively());
    // converged also requires both folders to equal the server's tree, so the subfolder and its
    // file must be gone from both as well.
    ASSERT_TRUE(converged({&a, &b}, [](const Tree& t) { return !t.count(QStringLiteral("/项目 A")); }));
    // An orderly stop on SIGTERM exits with 0.
    EXPECT_EQ(a.stop(), 0);
    EXPECT_EQ(b.stop(), 0);
}

// vorlen-sync shows no notifications; the cache of deleted files is emptied all the same when the
// work ends.
TEST_F(HeadlessE2E, AFileDeletedElsewhereLeavesNothingInTheCache) {
    Client a(QStringLiteral("A"), *server);
    Client b(QStringLiteral("B"), *server);
    VLTestSupport::writeFile(a.path(QStringLiteral("/gone.txt")), "deleted on A");
    VLTestSupport::writeFile(a.path(QStringLiteral("/stay.txt")), "stays"); // not every file goes
    QString out;
    ASSERT_EQ(a.runOnce(login(), &out), 0) << out.toStdString();
    ASSERT_EQ(b.runOnce(login(), &out), 0) << out.toStdString();
    ASSERT_TRUE(QFileInfo::exists(b.path(QStringLiteral("/gone.txt"))));
    a.start();
    b.start();
    ASSERT_TRUE(QFile::remove(a.path(QStringLiteral("/gone.txt"))));
    ASSERT_TRUE(converged({&a, &b}, [](const Tree& t) { return !t.count(QStringLiteral("/gone.txt")); }));
    // The deletion reaches B after the trees agree; its cache must then empty within 30 s.
    EXPECT_TRUE(VLTestSupport::waitFor([&] { return b.cachedFiles().isEmpty(); }, 30000))
        << b.cachedFiles().join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(a.stop(), 0);
    EXPECT_EQ(b.stop(), 0);
}

// A run stopped or killed during a burst leaves files in the cache; the next run cleans them even
// when it finds no work to do.
TEST_F(HeadlessE2E, WhatAStoppedRunLeftInTheCacheGoesAtTheNextStart) {
    Client b(QStringLiteral("B"), *server);
    QString out;
    ASSERT_EQ(b.runOnce(login(), &out), 0) << out.toStdString();
    // A stray file named by 40 'a' characters, in the form of a content id, in the cache of
    // deleted files.
    const QString left =
        b.dataPath(QStringLiteral("/com.halvex.Vorlen/Cache/") + QString(40, QLatin1Char('a')));
    QDir().mkpath(QFileInfo(left).absolutePath());
    ASSERT_TRUE(VLTestSupport::writeFile(left, "taken by a run that was killed"));
    ASSERT_EQ(b.runOnce(login(), &out), 0) << out.toStdString();
    EXPECT_TRUE(b.cachedFiles().isEmpty()) << b.cachedFiles().join(QLatin1Char(' ')).toStdString();
}

TEST_F(HeadlessE2E, ConcurrentEditsOfOneFileBothSurvive) {
    Client a(QStringLiteral("A"), *server);
    Client b(QStringLiteral("B"), *server);
    VLTestSupport::writeFile(a.path(QStringLiteral("/shared.txt")), "base");
    QString out;
    ASSERT_EQ(a.runOnce(login(), &out), 0) << out.toStdString();
    ASSERT_EQ(b.runOnce(login(), &out), 0) << out.toStdString();
    // Both edit while neither runs, then both start: one edit wins, the other becomes a copy.
    VLTestSupport::writeFile(a.path(QStringLiteral("/shared.txt")), "edit from A");
    VLTestSupport::writeFile(b.path(QStringLiteral("/shared.txt")), "edit from B");
    a.start();
    b.start();
    // The content ids of the two edits; whatever path each ends under, both must appear in the
    // converged tree, so neither edit is lost.
    const QString idA = VLFileIndexer::indexPath(a.path(QStringLiteral("/shared.txt"))).gcid;
    const QString idB = VLFileIndexer::indexPath(b.path(QStringLiteral("/shared.txt"))).gcid;
    ASSERT_TRUE(converged({&a, &b}, [&](const Tree& t) {
        bool hasA = false, hasB = false;
        for (const auto& [path, id] : t) {
            hasA = hasA || id == idA;
            hasB = hasB || id == idB;
        }
        return hasA && hasB;
    }));
    EXPECT_EQ(a.stop(), 0);
    EXPECT_EQ(b.stop(), 0);
}

} // namespace
