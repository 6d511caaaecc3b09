/*
 * Keeps one running process per bundle id with an exclusive flock on a file in the runtime
 * directory. The holder writes its pid and executable path into the file so other processes can
 * find it. The locked descriptor stays open in a process-wide map, because closing it drops the
 * lock. runningInstance probes with a shared lock, and terminate signals whichever process it
 * finds.
 */
#include "platform/VLInstanceRegistry.h"

#include "platform/VLPaths.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace VLInstanceRegistry {
namespace {

QMutex g_mutex;
// Bundle id to the descriptor holding its lock, guarded by g_mutex.
QHash<QString, int>& heldLocks() {
    static QHash<QString, int> locks;
    return locks;
}

// The id becomes part of a file name. Allowing only letters, digits, '.', '-' and '_' rules out
// '/', and refusing a leading dot rules out hidden names and "..".
bool validBundleId(const QString& id) {
    if (id.isEmpty() || id.size() > 200) {
        return false;
    }
    for (const QChar c : id) {
        if (!(c.isLetterOrNumber() || c == QLatin1Char('.') || c == QLatin1Char('-') ||
              c == QLatin1Char('_'))) {
            return false;
        }
    }
    return !id.startsWith(QLatin1Char('.'));
}

QString lockPath(const QString& bundleId) {
    return VLPaths::runtimeDir() + QLatin1Char('/') + bundleId + QStringLiteral(".instance");
}

// Line one is the pid and line two the executable path, matching what registerCurrentProcess
// writes. An unparsable pid becomes 0, which terminate treats as no instance.
Instance parse(const QByteArray& text) {
    Instance instance;
    const QList<QByteArray> lines = text.split('\n');
    if (!lines.isEmpty()) {
        instance.pid = static_cast<pid_t>(lines[0].trimmed().toLong());
    }
    if (lines.size() > 1) {
        instance.executablePath = QString::fromUtf8(lines[1]);
    }
    return instance;
}

// Seeks to the start first, then reads until end of file or error, stopping once more than 8192
// bytes have been gathered.
QByteArray readAll(int fd) {
    QByteArray out;
    char buffer[512];
    ::lseek(fd, 0, SEEK_SET);
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        out.append(buffer, n);
        if (out.size() > 8192) {
            break;
        }
    }
    return out;
}

} // namespace

// True when the lock is held by this process, including a repeated call. False for a bad id, an
// unopenable file, or another holder, whose details then go to holder when it is given.
bool registerCurrentProcess(const QString& bundleId, Instance* holder) {
    if (!validBundleId(bundleId)) {
        return false;
    }
    QMutexLocker locker(&g_mutex);
    if (heldLocks().contains(bundleId)) {
        return true;
    }
    const QByteArray path = QFile::encodeName(lockPath(bundleId));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return false;
    }
    // Non-blocking, so a running instance makes this fail at once instead of waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (holder) {
            *holder = parse(readAll(fd));
        }
        ::close(fd);
        return false;
    }
    const QByteArray text = QByteArray::number(static_cast<qlonglong>(::getpid())) + '\n' +
                            QFile::encodeName(QCoreApplication::applicationFilePath()) + '\n';
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.constData(), static_cast<size_t>(text.size()), 0) < 0) {
        // The lock is what counts; the text only helps others find us.
    }
    heldLocks().insert(bundleId, fd);
    return true;
}

void release(const QString& bundleId) {
    QMutexLocker locker(&g_mutex);
    const int fd = heldLocks().take(bundleId);
    if (fd > 0) {
        ::close(fd);
    }
}

// A shared non-blocking lock succeeds only when nobody holds the exclusive one. In that case it is
// released again and an empty Instance (pid 0) is returned.
Instance runningInstance(const QString& bundleId) {
    if (!validBundleId(bundleId)) {
        return {};
    }
    {
        QMutexLocker locker(&g_mutex);
        if (heldLocks().contains(bundleId)) {
            return Instance{::getpid(), QCoreApplication::applicationFilePath()};
        }
    }
    const QByteArray path = QFile::encodeName(lockPath(bundleId));
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return {};
    }
    Instance instance;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        instance = parse(readAll(fd)); // someone holds it: running
    } else {
        ::flock(fd, LOCK_UN);
    }
    ::close(fd);
    return instance;
}

// Never signals this process itself, and returns false when no other holder is found or kill
// fails.
bool terminate(const QString& bundleId) {
    const Instance instance = runningInstance(bundleId);
    if (instance.pid <= 0 || instance.pid == ::getpid()) {
        return false;
    }
    return ::kill(instance.pid, SIGTERM) == 0;
}

} // namespace VLInstanceRegistry
