/*
 * Runs the reference service binary as a child process, with its own temporary data folder and
 * loopback port, for the life of a ReferenceServer. The constructor starts the process with port 0
 * and waits for it to write a deployment file, which holds the real addresses and is read into
 * m_deployment. Any failure leaves m_running false and a reason in m_error. With TLS,
 * makeCertificates first runs openssl to make a test CA, an unrelated CA and a server certificate
 * signed by the test CA. admin and addUser run the same binary in admin mode against the data
 * folder. The destructor stops the service, by force if it does not exit soon.
 */
#include "ReferenceServer.h"

#include "VLTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <csignal>
#include <sys/prctl.h>

namespace {
// The service binary sits next to the test binaries. The constructor checks that it exists before
// doing anything else.
QString serverBinary() {
    return VLTestSupport::binDir() + QStringLiteral("/vorlen-server");
}

// Runs a program to completion within 60 s and kills it on timeout. When output is asked for, it
// receives stdout followed by stderr. Success needs both a normal exit and exit code 0, so a crash
// and a nonzero exit both return false.
bool run(const QString& program, const QStringList& args, QString* output, const QString& workDir = {}) {
    QProcess process;
    if (!workDir.isEmpty()) {
        process.setWorkingDirectory(workDir);
    }
    process.start(program, args);
    if (!process.waitForFinished(60000)) {
        process.kill();
        return false;
    }
    if (output) {
        *output = QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}
} // namespace

ReferenceServer::ReferenceServer(bool tls) {
    if (!QFileInfo::exists(serverBinary())) {
        m_error = QStringLiteral("no server binary at ") + serverBinary();
        return;
    }
    // The data folder lives inside m_dir and goes away with it.
    QDir().mkpath(dataPath());
    // Port 0 lets the service pick a free port. The test learns the chosen address only through
    // the deployment file.
    QStringList args{QStringLiteral("--data"),           dataPath(),
                     QStringLiteral("--listen"),         QStringLiteral("127.0.0.1:0"),
                     QStringLiteral("--deployment-out"), m_dir.path() + QStringLiteral("/deployment.json")};
    if (tls) {
        // On failure makeCertificates has already set m_error, so the constructor returns without
        // starting the service.
        if (!makeCertificates()) {
            return;
        }
        args << QStringLiteral("--tls-cert") << m_dir.path() + QStringLiteral("/server-chain.pem")
             << QStringLiteral("--tls-key") << m_dir.path() + QStringLiteral("/server-key.pem");
    }
    m_process = std::make_unique<QProcess>();
    // Only stderr is forwarded to the test's own output; stdout stays in the process's buffer.
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The server goes with the test process even when that dies without running destructors (a
    // sanitizer's abort): left behind, it kept the suite's output open, so CTest waited for it until
    // the suite's time limit.
    m_process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    m_process->start(serverBinary(), args);
    const QString deploymentFile = m_dir.path() + QStringLiteral("/deployment.json");
    // Waits until the deployment file appears or the process exits. The second existence check
    // tells an early exit apart from a start, and running past 30 s also counts as not started.
    if (!VLTestSupport::waitFor(
            [&] { return QFileInfo::exists(deploymentFile) || m_process->state() == QProcess::NotRunning; },
            30000) ||
        !QFileInfo::exists(deploymentFile)) {
        m_error = QStringLiteral("the server did not start");
        return;
    }
    QString readError;
    // Values missing from the file fall back to VLDeployment::defaults(). A non-empty readError
    // leaves the server marked as not running.
    m_deployment = VLDeployment::fromFile(deploymentFile, VLDeployment::defaults(), &readError);
    if (!readError.isEmpty()) {
        m_error = readError;
        return;
    }
    if (tls) {
        // Trust the CA that signed the server, not the server's own certificate.
        m_deployment.caFile = m_dir.path() + QStringLiteral("/ca.pem");
    }
    m_running = true;
}

ReferenceServer::~ReferenceServer() {
    if (m_process && m_process->state() != QProcess::NotRunning) {
        // A server holding idle keep-alive connections may wait out their timeout; the data
        // folder is thrown away anyway.
        m_process->terminate();
        // Allows 1.5 s after terminate, then kills the process and waits up to 5 s more.
        if (!m_process->waitForFinished(1500)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }
}

bool ReferenceServer::makeCertificates() {
    const QString d = m_dir.path();
    QString out;
    const QString ext = d + QStringLiteral("/server.ext");
    QFile extFile(ext);
    extFile.open(QIODevice::WriteOnly);
    extFile.write(
        "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
        "extendedKeyUsage=serverAuth\n");
    extFile.close();
    const QString openssl = QStringLiteral("openssl");
    const QList<QStringList> steps = {
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Vorlen Test CA",
         "-keyout", d + "/ca-key.pem", "-out", d + "/ca.pem"},
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Someone Else CA",
         "-keyout", d + "/foreign-ca-key.pem", "-out", d + "/foreign-ca.pem"},
        {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", d + "/server-key.pem",
         "-out", d + "/server.csr"},
        {"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca-key.pem",
         "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", d + "/server.pem"},
    };
    for (const QStringList& step : steps) {
        if (!run(openssl, step, &out, d)) {
            m_error = QStringLiteral("openssl failed: ") + out;
            return false;
        }
    }
    // The chain is the server certificate followed by the test CA; the constructor passes this
    // file as --tls-cert.
    QFile chain(d + QStringLiteral("/server-chain.pem"));
    chain.open(QIODevice::WriteOnly);
    chain.write(VLTestSupport::readFile(d + QStringLiteral("/server.pem")));
    chain.write(VLTestSupport::readFile(d + QStringLiteral("/ca.pem")));
    return true;
}

// The output is trimmed, so a one-value reply such as a new user's uid can be used as it is. ok is
// written only when the caller passed a pointer.
QString ReferenceServer::admin(const QStringList& args, bool* ok) const {
    QString output;
    const bool success =
        run(serverBinary(), QStringList{QStringLiteral("admin"), QStringLiteral("--data"), dataPath()} + args,
            &output);
    if (ok) {
        *ok = success;
    }
    return output.trimmed();
}

// The password goes through a file named after the user, not on the command line. That file is
// removed after the admin run whether or not the run succeeded.
bool ReferenceServer::addUser(const QString& name, const QString& password, const QStringList& extra) const {
    const QString file = m_dir.path() + QStringLiteral("/pw-") + name;
    VLTestSupport::writeFile(file, password.toUtf8() + "\n");
    bool ok = false;
    admin(QStringList{QStringLiteral("add-user"), name, QStringLiteral("--password-file"), file} + extra,
          &ok);
    QFile::remove(file);
    return ok;
}

// Lowers passwordIterations to 1000 through the admin command, but only when the service started.
// The result of that admin run is not checked.
std::unique_ptr<ReferenceServer> ReferenceServer::startWithFastPasswords() {
    auto server = std::make_unique<ReferenceServer>(false);
    if (server->isRunning()) {
        server->admin({QStringLiteral("set"), QStringLiteral("passwordIterations"), QStringLiteral("1000")});
    }
    return server;
}
