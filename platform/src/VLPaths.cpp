/*
 * Resolves the XDG base directories with home-based fallbacks and creates directories with a given
 * mode. It also works out the mode new files get under the current umask and provides a per-bundle
 * private temporary directory.
 */
#include "platform/VLPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <sys/stat.h>
#include <unistd.h>

namespace VLPaths {
namespace {

// Unset, empty or relative values give the fallback. An absolute value is normalised, so
// "/tmp//x/" becomes "/tmp/x".
QString fromEnv(const char* name, const QString& fallback) {
    const QString value = qEnvironmentVariable(name);
    // Relative values are invalid by the XDG rules and are ignored.
    if (!value.isEmpty() && QDir::isAbsolutePath(value)) {
        return QDir::cleanPath(value);
    }
    return fallback;
}

} // namespace

QString homeDir() {
    const QString home = qEnvironmentVariable("HOME");
    return home.isEmpty() ? QDir::homePath() : QDir::cleanPath(home);
}

QString configHome() {
    return fromEnv("XDG_CONFIG_HOME", homeDir() + QStringLiteral("/.config"));
}
QString dataHome() {
    return fromEnv("XDG_DATA_HOME", homeDir() + QStringLiteral("/.local/share"));
}
QString stateHome() {
    return fromEnv("XDG_STATE_HOME", homeDir() + QStringLiteral("/.local/state"));
}
QString cacheHome() {
    return fromEnv("XDG_CACHE_HOME", homeDir() + QStringLiteral("/.cache"));
}

// XDG_RUNTIME_DIR is used only when it names an existing writable directory. Otherwise a 0700
// folder under the cache home is used, and the path is returned even if creating it failed.
QString runtimeDir() {
    const QString runtime = fromEnv("XDG_RUNTIME_DIR", QString());
    if (!runtime.isEmpty() && QFileInfo(runtime).isDir() && QFileInfo(runtime).isWritable()) {
        return runtime;
    }
    const QString fallback = cacheHome() + QStringLiteral("/runtime");
    ensureDirectory(fallback, 0700);
    return fallback;
}

// False when something that is not a directory already sits at the path. The mode is applied only
// to the last component; parents made by mkpath keep default permissions.
bool ensureDirectory(const QString& path, int mode) {
    QFileInfo info(path);
    if (info.isDir()) {
        return true;
    }
    if (info.exists()) {
        return false;
    }
    if (!QDir().mkpath(path)) {
        return false;
    }
    ::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode));
    return QFileInfo(path).isDir();
}

// Reads the octal Umask field from /proc; when the file is unreadable or the field is unparsable,
// 022 gives 0644. Umask 077 gives 0666 & ~077 = 0600.
int newFileMode() {
    mode_t mask = 022;
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("Umask:")) {
                bool ok = false;
                const uint value = line.mid(6).trimmed().toUInt(&ok, 8);
                if (ok) {
                    mask = static_cast<mode_t>(value);
                }
                break;
            }
        }
    }
    return static_cast<int>(0666 & ~mask);
}

// Returns an empty string when the folder cannot be made or fails the ownership check.
QString privateTempDir(const QString& bundleId) {
    QString dir = fromEnv("XDG_RUNTIME_DIR", QString());
    dir = dir.isEmpty() ? cacheHome() + QLatin1Char('/') + bundleId + QStringLiteral("/tmp")
                        : dir + QLatin1Char('/') + bundleId;
    if (!ensureDirectory(dir, 0700)) {
        return {};
    }
    // Refuse a folder someone else owns or can write into.
    struct stat st {};
    // lstat does not follow a symlink, so a link standing at the path fails the S_ISDIR test.
    if (::lstat(QFile::encodeName(dir).constData(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid()) {
        return {};
    }
    // Any group or other permission bits are stripped back to owner-only.
    if ((st.st_mode & 0077) != 0) {
        ::chmod(QFile::encodeName(dir).constData(), 0700);
    }
    return dir;
}

} // namespace VLPaths
