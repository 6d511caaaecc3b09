/*
 * Test helpers that wait on the Qt event loop, give a test its own HOME and XDG folders, read and
 * write whole files, and find the built programs. waitFor and processEventsFor drive the main
 * thread's loop, so queued work and network replies are delivered while a test waits. A ScopedHome
 * points six environment variables at folders under one temporary directory and puts the old
 * values back when it is destroyed.
 */
#include "VLTestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QThread>

namespace VLTestSupport {

// The predicate is checked before each slice of events. Once the deadline passes it is checked one
// last time, so a condition that became true during the final slice still counts as success.
bool waitFor(const std::function<bool()>& pred, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired()) {
            return pred();
        }
        // Each slice handles events for at most 20 ms, and the short sleep after it keeps an idle
        // loop from spinning a core.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::usleep(200);
    }
    return true;
}

void processEventsFor(int ms) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::usleep(200);
    }
}

namespace {
// Pairs with kSub by index: HOME gets the temporary root itself (empty suffix), and each XDG
// variable gets its own subfolder.
const char* const kVars[6] = {"HOME",           "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                              "XDG_STATE_HOME", "XDG_CACHE_HOME",  "XDG_RUNTIME_DIR"};
const char* const kSub[6] = {"", "/config", "/data", "/state", "/cache", "/runtime"};
} // namespace

ScopedHome::ScopedHome() : m_dir(std::make_unique<QTemporaryDir>()) {
    for (int i = 0; i < 6; ++i) {
        // Whether the variable was set is kept apart from its value, so the destructor can tell
        // unset from set-to-empty.
        m_had[i] = qEnvironmentVariableIsSet(kVars[i]);
        m_saved[i] = qgetenv(kVars[i]);
        const QString dir = m_dir->path() + QString::fromLatin1(kSub[i]);
        QDir().mkpath(dir);
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv(kVars[i], QFile::encodeName(dir));
    }
}

// Runs before m_dir is destroyed, so the variables are restored before the temporary folders are
// deleted.
ScopedHome::~ScopedHome() {
    for (int i = 0; i < 6; ++i) {
        if (m_had[i]) {
            qputenv(kVars[i], m_saved[i]);
        } else {
            qunsetenv(kVars[i]);
        }
    }
}

QString ScopedHome::path() const {
    return m_dir->path();
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    // A file that cannot be opened gives the same empty array as an empty file.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    // False if the open fails or fewer bytes are written than given.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

QString binDir() {
    const QString fromEnvironment = qEnvironmentVariable("VORLEN_BIN_DIR");
    if (!fromEnvironment.isEmpty()) {
        return fromEnvironment;
    }
    // Run directly rather than by CTest: test executables sit in build/tests, programs in build/bin.
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../bin"));
}

} // namespace VLTestSupport
