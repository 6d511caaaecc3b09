/*
 * End-to-end tests that run the built command-line programs (vorlen-server, its admin commands,
 * vlproto, vlcid, vorlen-sync) as child processes and check their exit codes, stdout and stderr.
 * run() starts a program from binDir(), feeds it stdin and collects its output into a ToolRun.
 * expectRefusal() checks the shape every refusal must have. ToolsTest gives each test a fresh
 * temporary folder holding a password file. ServerProcess keeps a long-running server alive so
 * later commands can run beside it. Each refusal table is followed by checks that nothing was
 * created or stored.
 */
#include "VLTestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace {

// exitCode stays -1 when the program could not start, timed out or crashed. rawOut keeps the
// unconverted bytes for binary output such as vlproto encodings.
struct ToolRun {
    int exitCode = -1;
    QString out;
    QString err;
    QByteArray rawOut;
};

// Returns a default ToolRun (exit -1, empty output) if the program does not start within 30 s or
// does not finish within 60 s. A hung program is killed and reaped first.
ToolRun run(const QString& program, const QStringList& args, const QByteArray& input = {},
            const QString& workDir = {}) {
    QProcess p;
    if (!workDir.isEmpty()) {
        p.setWorkingDirectory(workDir);
    }
    p.start(VLTestSupport::binDir() + "/" + program, args);
    if (!p.waitForStarted(30000)) {
        return {};
    }
    // Stdin is written and then closed even when input is empty, so a program that reads standard
    // input sees end of file instead of waiting until the timeout.
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    const QByteArray out = p.readAllStandardOutput();
    // A crash or kill gives -1 instead of whatever exit code QProcess reports for an abnormal end.
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(out),
            QString::fromUtf8(p.readAllStandardError()), out};
}

// lstat describes a symbolic link itself, not its target. The result is the full st_mode, file
// type bits included, or -1 when nothing is at the path.
int modeOf(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? static_cast<int>(st.st_mode) : -1;
}

// A refusal: one line on stderr that names the program, nothing on stdout, no exception name.
void expectRefusal(const ToolRun& r, int exitCode, const QString& prefix, const QString& says,
                   const QString& what) {
    // Every message is tagged with what, so a failure inside a table loop names the case.
    EXPECT_EQ(r.exitCode, exitCode) << qPrintable(what) << "\n" << qPrintable(r.err);
    EXPECT_TRUE(r.out.isEmpty()) << qPrintable(what) << ": " << qPrintable(r.out);
    // Exactly one newline, so the refusal is a single line.
    EXPECT_EQ(r.err.count('\n'), 1) << qPrintable(what) << ": " << qPrintable(r.err);
    EXPECT_TRUE(r.err.startsWith(prefix)) << qPrintable(what) << ": " << qPrintable(r.err);
    EXPECT_TRUE(r.err.contains(says)) << qPrintable(what) << ": " << qPrintable(r.err);
    // Rejects C++ library text leaking into the message, such as the std::sto* conversion function
    // names, any std:: name or what(). It is written as a word-bounded pattern so ordinary words
    // like "stop" or "store" do not match.
    EXPECT_FALSE(r.err.contains(QRegularExpression("\\bsto(i|l|ll|ul|ull)\\b|std::|what\\(\\)")))
        << qPrintable(what) << ": " << qPrintable(r.err);
}

class ToolsTest : public ::testing::Test {
protected:
    // Every test needs the server binary. The password file ends in a newline, so reading it has
    // to cope with a trailing line break.
    void SetUp() override {
        ASSERT_TRUE(QFileInfo::exists(VLTestSupport::binDir() + "/vorlen-server"))
            << qPrintable(VLTestSupport::binDir());
        ASSERT_TRUE(VLTestSupport::writeFile(path("pw"), "first-password\n"));
    }
    QString path(const QString& name) const { return dir.path() + "/" + name; }
    QString data() const { return path("data"); }
    // Creates the data folder with one account, alice.
    void addAlice() {
        // Uses the same password file as SetUp. Later tests rely on this account existing and on
        // the data folder now being present.
        const ToolRun r = run(
            "vorlen-server", {"admin", "--data", data(), "add-user", "alice", "--password-file", path("pw")});
        ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    }
    // Prepends admin --data with the test's data folder, so callers pass only the command and its
    // arguments.
    ToolRun admin(const QStringList& args) {
        return run("vorlen-server", QStringList{"admin", "--data", data()} + args);
    }

    QTemporaryDir dir;
};

// A server process that has printed its port (or exited).
struct ServerProcess {
    // Started in start() and left running until stop() or destruction.
    QProcess process;
    int port = 0;

    // Waits up to 30 s for a first line on stdout or for the process to end. The port is read from
    // that line, and a line that is not a number gives 0. The result is false whenever no positive
    // port was printed.
    bool start(const QStringList& args) {
        process.start(VLTestSupport::binDir() + "/vorlen-server", args);
        VLTestSupport::waitFor(
            [&] { return process.canReadLine() || process.state() == QProcess::NotRunning; }, 30000);
        port = process.canReadLine() ? QString::fromUtf8(process.readLine()).trimmed().toInt() : 0;
        return port > 0;
    }
    // Sends a terminate request and waits up to 30 s. The result is the exit code, or -1 if the
    // server did not exit normally.
    int stop() {
        process.terminate();
        process.waitForFinished(30000);
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
    // A server left running after a failed assertion is killed here, so it does not hold the port
    // or the data folder lock.
    ~ServerProcess() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
};

// Each case checks exit 0, a telltale phrase on stdout and nothing on stderr. Two vlproto cases
// share the same arguments and differ only in the phrase they look for.
TEST_F(ToolsTest, HelpGoesToStdoutWithExitZero) {
    struct Case {
        const char* program;
        QStringList args;
        const char* says;
    } cases[] = {
        {"vorlen-server", {"--help"}, "--listen HOST:PORT"},
        {"vorlen-server", {"-h"}, "--listen HOST:PORT"},
        {"vorlen-server", {"admin", "--help"}, "set-quota USER BYTES"},
        {"vorlen-server", {"admin", "help"}, "updatePageSize"},
        {"vorlen-server", {"admin", "--data", "{missing}", "help"}, "set KEY VALUE"},
        {"vlproto", {"--help"}, "standard input"},
        {"vlproto", {"--help"}, "filesToCommit: [{localPath, serverPath"},
        {"vlcid", {"--help"}, "CONTENT_ID  MD5  SIZE  PATH"},
        {"vorlen-sync", {"--help"}, "--version"},
        {"vorlen-sync", {"--version"}, "Apache 许可证 2.0"},
    };
    for (const Case& c : cases) {
        QStringList args = c.args;
        // {missing} becomes a folder that does not exist, so help given with a --data value can be
        // shown to create nothing.
        args.replaceInStrings("{missing}", path("missing"));
        const ToolRun r = run(c.program, args);
        EXPECT_EQ(r.exitCode, 0) << c.program << " " << qPrintable(args.join(' '));
        EXPECT_TRUE(r.out.contains(c.says)) << c.program << " " << qPrintable(args.join(' ')) << "\n"
                                            << qPrintable(r.out);
        EXPECT_TRUE(r.err.isEmpty()) << qPrintable(r.err);
    }
    // Checked once after all cases, because only the admin help case names this folder.
    EXPECT_FALSE(QFileInfo::exists(path("missing"))) << "help creates no data folder";
}

// Bad command lines and bad values: one line naming the program, the problem and the value, a
// non-zero exit, and nothing changed (no data folder made, no setting or quota stored).
TEST_F(ToolsTest, RefusesBadArgumentsAndValuesChangingNothing) {
    // With alice in place, the {data} cases get past "no data folder" and "unknown user" and reach
    // the value checks they mean to test.
    addAlice();
    struct Case {
        const char* program;
        QStringList args; // {data}: alice's data folder, {new}: a folder that must stay absent
        int exitCode;
        const char* says;
    } cases[] = {
        // The server's own command line.
        {"vorlen-server", {"--data", "{new}"}, 2, "--listen HOST:PORT is required"},
        {"vorlen-server",
         {"--data", "{new}", "--listen", "127.0.0.1:99999"},
         2,
         "0 to 65535: 127.0.0.1:99999"},
        {"vorlen-server", {"--data", "{new}", "--listen", "127.0.0.1:abc"}, 2, "0 to 65535: 127.0.0.1:abc"},
        {"vorlen-server", {"--data", "{new}", "--listen", "127.0.0.1"}, 2, "HOST:PORT: 127.0.0.1"},
        {"vorlen-server", {"--data", "{new}", "--listen", "::1:80"}, 2, "in brackets"},
        {"vorlen-server",
         {"--data", "{new}", "--listen", "127.0.0.1:0", "--bogus"},
         2,
         "unknown option: --bogus"},
        {"vorlen-server", {"--listen", "127.0.0.1:0", "--data"}, 2, "--data needs a value"},
        {"vorlen-server",
         {"--data", "{new}", "--listen", "127.0.0.1:0", "--tls-cert", "c.pem"},
         2,
         "go together"},
        {"vorlen-server",
         {"--data", "{new}", "--listen", "127.0.0.1:0", "--tls-cert", "{new}/c.pem", "--tls-key", "{pw}"},
         1,
         "cannot read --tls-cert: No such file or directory: "},
        // Admin: the command line itself.
        {"vorlen-server", {"admin", "--data", "{new}", "user", "alice"}, 1, "no data folder at"},
        {"vorlen-server", {"admin", "--data", "{new}", "set", "gzipReplies", "1"}, 1, "no data folder at"},
        {"vorlen-server", {"admin", "--data", "{data}"}, 2, "missing command"},
        {"vorlen-server", {"admin", "--data", "{data}", "frobnicate"}, 2, "unknown command: frobnicate"},
        {"vorlen-server", {"admin", "user", "alice"}, 2, "--data DIR is required"},
        {"vorlen-server",
         {"admin", "--data", "{data}", "set-quota", "alice"},
         2,
         "missing arguments; usage: vorlen-server admin --data DIR set-quota USER BYTES"},
        {"vorlen-server",
         {"admin", "--data", "{data}", "user", "alice", "bob"},
         2,
         "unexpected argument: bob"},
        {"vorlen-server", {"admin", "--data", "{data}", "user", "nobody"}, 1, "unknown user: nobody"},
        // Admin: values.
        {"vorlen-server", {"admin", "--data", "{data}", "set-quota", "alice", "abc"}, 2, "digits only"},
        {"vorlen-server", {"admin", "--data", "{data}", "set-quota", "alice", "1GB"}, 2, ": 1GB"},
        {"vorlen-server", {"admin", "--data", "{data}", "set-quota", "alice", "-1"}, 2, ": -1"},
        {"vorlen-server",
         {"admin", "--data", "{data}", "set-quota", "alice", "99999999999999999999"},
         2,
         "at most"},
        {"vorlen-server",
         {"admin", "--data", "{data}", "set", "updatePageSize", "abc"},
         2,
         "updatePageSize takes a whole number from 1 to 100000 (changes): abc"},
        {"vorlen-server", {"admin", "--data", "{data}", "set", "updatePageSize", "0"}, 2, ": 0"},
        {"vorlen-server", {"admin", "--data", "{data}", "set", "updatePageSize", "-5"}, 2, ": -5"},
        {"vorlen-server",
         {"admin", "--data", "{data}", "set", "gzipReplies", "7"},
         2,
         "gzipReplies takes 0 or 1: 7"},
        {"vorlen-server",
         {"admin", "--data", "{data}", "set", "maxBodyBytes", "10"},
         2,
         "maxBodyBytes takes"},
        {"vorlen-server", {"admin", "--data", "{data}", "set", "appcastVersion", "3..2"}, 2, "version"},
        {"vorlen-server",
         {"admin", "--data", "{data}", "set", "appcastDownloadURL", "ftp://x"},
         2,
         "https://"},
        {"vorlen-server",
         {"admin", "--data", "{data}", "set", "nosuchKey", "1"},
         2,
         "unknown setting: nosuchKey"},
        {"vorlen-server", {"admin", "--data", "{data}", "get", "nosuchKey"}, 2, "unknown setting: nosuchKey"},
        {"vorlen-server",
         {"admin", "--data", "{data}", "fault", "get", "/help", "status", "500", "1"},
         2,
         ": get"},
        {"vorlen-server",
         {"admin", "--data", "{data}", "fault", "GET", "help", "status", "500", "1"},
         2,
         "must begin with /: help"},
        {"vorlen-server",
         {"admin", "--data", "{data}", "fault", "GET", "/help", "status", "99", "1"},
         2,
         "200 to 599: 99"},
        {"vorlen-server",
         {"admin", "--data", "{data}", "fault", "GET", "/help", "status", "abc", "2"},
         2,
         ": abc"},
        {"vorlen-server",
         {"admin", "--data", "{data}", "fault", "GET", "/help", "explode", "1", "1"},
         2,
         "unknown fault kind"},
        {"vorlen-server",
         {"admin", "--data", "{data}", "fault", "GET", "/help", "delay", "10", "0"},
         2,
         "COUNT must be"},
        {"vorlen-server",
         {"admin", "--data", "{data}", "add-user", "100001", "--password-file", "{pw}"},
         2,
         "digits only would read as a uid: 100001"},
        {"vorlen-server", {"admin", "--data", "{data}", "add-user", "bob"}, 2, "--password-file is required"},
        {"vorlen-server",
         {"admin", "--data", "{data}", "add-user", "bob", "--pasword-file", "{pw}"},
         2,
         "unknown option: --pasword-file"},
        {"vorlen-server",
         {"admin", "--data", "{new}", "add-user", "bob", "--password-file", "{new}/pw"},
         1,
         "cannot read the password file"},
        {"vorlen-server", {"admin", "--data", "{data}", "invite", "abc", "alice"}, 2, "NSID must be"},
        {"vorlen-server",
         {"admin", "--data", "{data}", "expire-tokens", "alice", "weird"},
         2,
         "unknown token kind"},
        // vlproto and vlcid.
        {"vlproto", {}, 2, "missing command"},
        {"vlproto", {"frobnicate", "ping"}, 2, "unknown command (encode or decode): frobnicate"},
        {"vlproto", {"encode", "frobnicate"}, 2, "unknown message"},
        {"vlproto", {"encode", "ping", "{\"sid\":\"ab\"}"}, 2, "standard input"},
        {"vlcid", {}, 2, "missing FILE"},
        {"vlcid", {"-n"}, 2, "unknown option: -n"},
    };
    // {pw} points at the real password file, so a case fails only for the reason it names. In the
    // TLS case, for example, the key is readable and only the certificate is missing.
    for (const Case& c : cases) {
        QStringList args = c.args;
        args.replaceInStrings("{data}", data());
        args.replaceInStrings("{new}", path("new"));
        args.replaceInStrings("{pw}", path("pw"));
        const ToolRun r = run(c.program, args);
        // Admin commands prefix their refusals with "vorlen-server admin: ", and everything else
        // uses "program: ". So "vlcid" with no arguments must begin "vlcid: ".
        const QString prefix = QString(c.program) +
                               (args.value(0) == "admin" ? QStringLiteral(" admin: ") : QStringLiteral(": "));
        expectRefusal(r, c.exitCode, prefix, c.says, QString(c.program) + " " + args.join(' '));
        // Checked after every case, so the first command that creates the folder is the one
        // reported.
        EXPECT_FALSE(QFileInfo::exists(path("new"))) << qPrintable(args.join(' ')) << " made a data folder";
    }

    // Secrets are not echoed when refused.
    const ToolRun secret = admin({"set", "appSecret", "top secret"});
    // The refusal must name the setting but not repeat the secret value.
    expectRefusal(secret, 2, "vorlen-server admin: ", "appSecret takes", "set appSecret");
    EXPECT_FALSE(secret.err.contains("top secret"));

    // Nothing of the above was stored.
    const QStringList defaults[] = {
        {"updatePageSize", "1000"}, {"gzipReplies", "0"}, {"maxBodyBytes", "16777216"}, {"appSecret", ""}};
    // appSecret's expected value is empty, so only its exit code is checked. The others must still
    // print their defaults, one value and a newline.
    for (const QStringList& d : defaults) {
        const ToolRun r = admin({"get", d[0]});
        EXPECT_EQ(r.exitCode, 0) << qPrintable(d[0]);
        if (!d[1].isEmpty()) {
            EXPECT_EQ(r.out, d[1] + "\n");
        }
    }
    // The default quota, 10 × 1024³ = 10737418240 bytes, shows that the refused set-quota values
    // stored nothing.
    EXPECT_TRUE(admin({"user", "alice"}).out.contains("\"maxStorage\":10737418240"));
    // The expectation assumes alice was given uid 100001. That is also why add-user refuses the
    // all-digit name "100001".
    EXPECT_EQ(admin({"user", "100001"}).out, admin({"user", "alice"}).out) << "a uid names the account";
}

// Values are stored in a normal form. "0050" reads back as "50", and an empty analyticsKey reads
// back as a bare newline.
TEST_F(ToolsTest, AcceptedValuesAreStoredCanonically) {
    addAlice();
    struct Case {
        QStringList set;
        QStringList get;
        const char* shows;
    } cases[] = {
        {{"set", "updatePageSize", "0050"}, {"get", "updatePageSize"}, "50\n"},
        {{"set", "gzipReplies", "1"}, {"get", "gzipReplies"}, "1\n"},
        {{"set", "appcastVersion", "4.0.1"}, {"get", "appcastVersion"}, "4.0.1\n"},
        {{"set", "analyticsKey", ""}, {"get", "analyticsKey"}, "\n"},
        {{"set-quota", "alice", "1073741824"}, {"user", "alice"}, "\"maxStorage\":1073741824"},
        {{"fault", "*", "/help", "status", "503", "1"}, {"clear-faults"}, ""},
    };
    // For the fault case, shows is empty, so contains() always holds and only the exit codes of
    // fault and clear-faults are checked.
    for (const Case& c : cases) {
        const ToolRun set = admin(c.set);
        EXPECT_EQ(set.exitCode, 0) << qPrintable(c.set.join(' ')) << ": " << qPrintable(set.err);
        const ToolRun get = admin(c.get);
        EXPECT_EQ(get.exitCode, 0) << qPrintable(get.err);
        EXPECT_TRUE(get.out.contains(c.shows)) << qPrintable(c.set.join(' ')) << ": " << qPrintable(get.out);
    }
}

// Content refusals exit 1, unlike the usage refusals above, which exit 2.
TEST_F(ToolsTest, VlprotoRefusesUnknownKeysSetsHeaderFieldsAndChecksReplyType) {
    struct Case {
        const char* message;
        const char* json;
        const char* says;
    } refused[] = {
        {"login", R"({"token":"x"})", "unknown key \"token\" in the message"},
        {"commit", R"({"sid":"aa","filesToCommit":[{"path":"/a","actionType":1}]})",
         "unknown key \"path\" in a file"},
        {"update", R"({"pingResult":{"sid":"aa","pingInfos":[{"nsid":1,"vers":2}]}})",
         "unknown key \"vers\""},
        {"ping", R"({"header":{"peerID":"abcd"}})", "16 bytes"},
        {"ping", R"({"header":{"type":256}})", "\"type\" is out of range"},
        {"ping", R"({"userID":1,"header":{"userID":2}})", "not both"},
    };
    for (const Case& c : refused) {
        // The JSON is passed as stdin, since vlproto reads the message from standard input.
        expectRefusal(run("vlproto", {"encode", c.message}, c.json), 1, "vlproto: ", c.says, c.json);
    }

    // userID is given as the string "7", and the encoding still shows it as a number.
    const ToolRun encoded = run("vlproto", {"encode", "authcode"},
                                R"({"sid":"0102","header":{"sequenceNumber":9,"clientVersion":3,"userID":"7",
                                "peerID":"000102030405060708090a0b0c0d0e0f","encryptionType":1}})");
    ASSERT_EQ(encoded.exitCode, 0) << qPrintable(encoded.err);
    // 39 bytes = 2 + 4 + 4 + 8 + 16 + 1 + 4. Reading along: sequenceNumber 9 and clientVersion 3
    // as four bytes each, userID 7 as eight bytes, the sixteen peerID bytes, and encryptionType 1
    // as one byte.
    EXPECT_EQ(encoded.rawOut.left(39).toHex(), QByteArray("7604"
                                                          "00000009"
                                                          "00000003"
                                                          "0000000000000007"
                                                          "000102030405060708090a0b0c0d0e0f"
                                                          "01"
                                                          "00000006"));

    // A ping reply (type 5) decoded as a login reply names both types.
    QByteArray header = QByteArray::fromHex("7605"
                                            "00000000"
                                            "00000000"
                                            "0000000000000007") +
                        QByteArray(16, '\0') +
                        QByteArray::fromHex("00"
                                            "00000002");
    // The header above has the same 39-byte layout, followed by two more bytes. Its second byte is
    // 05, and the refusal must report that type 5 against the 17 expected for login.
    expectRefusal(run("vlproto", {"decode", "login"}, header + QByteArray::fromHex("0000")), 1,
                  "vlproto: ", "type 5 (ping), not 17 (login)", "decode login of a ping reply");
}

TEST_F(ToolsTest, VlcidTakesDoubleDashAndNamesFileTypesPlainly) {
    // A file whose name looks like an option.
    ASSERT_TRUE(VLTestSupport::writeFile(path("-n"), "abc"));
    // Run from the test folder, so "-n" is a relative path. "--" ends option parsing, so it is
    // taken as a file name.
    const ToolRun named = run("vlcid", {"--", "-n"}, {}, dir.path());
    EXPECT_EQ(named.exitCode, 0) << qPrintable(named.err);
    // One line: a 40-hex-digit content id, the MD5 of the three bytes "abc" written above, the
    // size 3 and the path as given.
    EXPECT_TRUE(
        named.out.contains(QRegularExpression("^[0-9a-f]{40}  900150983cd24fb0d6963f7d28e17f72  3  -n\n$")))
        << qPrintable(named.out);

    // The link points at the regular file, so the refusal can only come from vlcid checking the
    // path itself rather than following the link.
    ASSERT_TRUE(QFile::link(path("-n"), path("link")));
    expectRefusal(run("vlcid", {path("link")}), 1,
                  "vlcid: ", "not a regular file or folder but a symbolic link", "a symbolic link");
    // A second run, checking that the message carries no internal file-type constant name.
    EXPECT_FALSE(run("vlcid", {path("link")}).err.contains("NSFileType"));
}

// One server per address and per data folder; the data folder and its files are private, and the
// deployment file is written under a fresh name, never through a link planted beside it.
TEST_F(ToolsTest, ServerOwnsItsAddressAndDataFolderAndKeepsItsFilesPrivate) {
    // The .tmp link points at victim, so a server that wrote its deployment file through that name
    // would overwrite victim.
    const QString deployment = path("deployment.json");
    ASSERT_TRUE(VLTestSupport::writeFile(path("victim"), "untouched"));
    ASSERT_TRUE(QFile::link(path("victim"), deployment + ".tmp"));

    ServerProcess first;
    // Port 0 lets the system choose a free port, which the server prints on its first line.
    ASSERT_TRUE(first.start({"--data", data(), "--listen", "127.0.0.1:0", "--deployment-out", deployment}))
        << qPrintable(QString::fromUtf8(first.process.readAllStandardError()));

    // The same address, another folder: refused before the folder is made.
    const QString address = "127.0.0.1:" + QString::number(first.port);
    // Exit 1, not 2: the command line is valid, and listening fails only at run time.
    expectRefusal(run("vorlen-server", {"--data", path("second"), "--listen", address}), 1,
                  "vorlen-server: ", "cannot listen on " + address + ": address in use", "the same address");
    EXPECT_FALSE(QFileInfo::exists(path("second")));

    // The same folder, another address.
    expectRefusal(run("vorlen-server", {"--data", data(), "--listen", "127.0.0.1:0"}), 1, "vorlen-server: ",
                  "data folder in use by another vorlen-server (pid " +
                      QString::number(first.process.processId()) + "): " + data(),
                  "the same data folder");

    // The admin command line works beside the running server.
    const ToolRun added = admin({"add-user", "bob", "--password-file", path("pw")});
    // The admin command line must not be locked out by the running server's data folder lock.
    EXPECT_EQ(added.exitCode, 0) << qPrintable(added.err);

    // The admin API refuses a bad value in the same words (its connection closed before the stop).
    {
        // The manager lives only in this block, so its connection closes before the server is
        // stopped below.
        QNetworkAccessManager manager;
        QNetworkRequest request(QUrl("http://" + address + "/admin/run"));
        // The token is read from the data folder and trimmed of its trailing newline before it
        // goes into the header.
        request.setRawHeader("Authorization",
                             "Bearer " + VLTestSupport::readFile(data() + "/admin-token").trimmed());
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QNetworkReply* reply = manager.post(request, R"({"args":["set","gzipReplies","7"]})");
        ASSERT_TRUE(VLTestSupport::waitFor([&] { return reply->isFinished(); }, 30000));
        EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 400);
        EXPECT_TRUE(reply->readAll().contains("gzipReplies takes 0 or 1: 7"));
        reply->deleteLater();
    }
    // The refused API call stored nothing, so the default 0 remains.
    EXPECT_EQ(admin({"get", "gzipReplies"}).out, "0\n");

    // The deployment file was written under another temporary name and moved into place, so victim
    // was never written.
    EXPECT_EQ(VLTestSupport::readFile(path("victim")), "untouched");
    // 0100600 is st_mode for a regular file with owner-only read and write. 040700, used below, is
    // a directory with owner-only access.
    EXPECT_EQ(modeOf(deployment), 0100600);
    EXPECT_TRUE(VLTestSupport::readFile(deployment).contains("\"appSecret\""));
    EXPECT_EQ(modeOf(data()), 040700);
    // This includes SQLite's write-ahead log and shared-memory files and the lock file, which are
    // created beside the database.
    for (const char* name : {"vorlen.db", "vorlen.db-wal", "vorlen.db-shm", "admin-token", "server.lock"}) {
        EXPECT_EQ(modeOf(data() + "/" + name), 0100600) << name;
    }
    // A terminate request must end the server with a normal exit and code 0.
    EXPECT_EQ(first.stop(), 0);

    // A data folder of an earlier version, readable by all, is made private when opened again.
    ASSERT_EQ(::chmod(QFile::encodeName(data()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(data() + "/vorlen.db").constData(), 0644), 0);
    EXPECT_EQ(admin({"get", "gzipReplies"}).exitCode, 0);
    EXPECT_EQ(modeOf(data()), 040700);
    EXPECT_EQ(modeOf(data() + "/vorlen.db"), 0100600);
}

} // namespace
