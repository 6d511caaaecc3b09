#pragma once

#include "env/VLDeployment.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

// The reference service in a private data folder on a free loopback port, for the life of the
// object. With tls, a fresh CA signs the server's certificate and the deployment trusts that CA.
class ReferenceServer {
public:
    explicit ReferenceServer(bool tls = false);
    ~ReferenceServer();
    // A service whose password hashing is cheap (suites that sign in many times); when it did not
    // start, isRunning() says so as usual.
    static std::unique_ptr<ReferenceServer> startWithFastPasswords();

    bool isRunning() const { return m_running; }
    QString error() const { return m_error; }
    const VLDeployment& deployment() const { return m_deployment; }
    QString dataPath() const { return m_dir.path() + QStringLiteral("/data"); }
    QString tempPath() const { return m_dir.path(); }

    // Runs "vorlen-server admin --data DIR args..."; returns its output, *ok tells success.
    QString admin(const QStringList& args, bool* ok = nullptr) const;
    bool addUser(const QString& name, const QString& password, const QStringList& extra = {}) const;

    // A CA that signed nothing of this server (for refusal tests); only with tls.
    QString foreignCAFile() const { return m_dir.path() + QStringLiteral("/foreign-ca.pem"); }

private:
    bool makeCertificates();
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
    VLDeployment m_deployment;
    bool m_running = false;
    QString m_error;
};
