/*
 * Reports facts about this machine and this app instance. Single-instance checks go through the
 * instance registry keyed by the build's bundle identifiers. A per-device id is generated once and
 * stored through VLUserDefaults. Hardware model and serial come from Linux DMI files in sysfs, and
 * the system version comes from an os-release file plus the uname kernel release. Most functions
 * keep no state; deviceUUID serialises on its own mutex so two threads cannot store different ids.
 */
#include "env/VLEnvironmentInfo.h"

#include "env/VLBuildInfo.h"
#include "env/VLUserDefaults.h"
#include "platform/VLInstanceRegistry.h"
#include "platform/VLPaths.h"

#include <QFile>
#include <QMutex>
#include <QSysInfo>
#include <QUuid>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

// A missing or unreadable file gives an empty string, which the callers treat as "no answer".
QString readFirstLine(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(file.readLine(512)).trimmed();
}

// Strips one matching pair of quotes: "\"Foo\"" becomes Foo and "'x'" becomes x. A value like
// "'x\"" has mismatched ends and stays as is, and a lone quote is too short to strip.
QString unquote(QString value) {
    value = value.trimmed();
    if (value.size() >= 2 && (value.front() == QLatin1Char('"') || value.front() == QLatin1Char('\'')) &&
        value.back() == value.front()) {
        value = value.mid(1, value.size() - 2);
    }
    return value;
}

} // namespace

bool VLEnvironmentInfo::registerCurrentInstance() {
    return VLInstanceRegistry::registerCurrentProcess(QString::fromLatin1(VLBuildInfo::kBundleIdentifier));
}

// Any running instance under the legacy identifier makes this false without registering. Otherwise
// the outcome of registering under the current identifier decides.
bool VLEnvironmentInfo::isUniqueApplication() {
    if (VLInstanceRegistry::runningInstance(QString::fromLatin1(VLBuildInfo::kLegacyBundleIdentifier)).pid !=
        0) {
        return false;
    }
    // This process must be the one registered copy; registering is idempotent for the holder.
    return registerCurrentInstance();
}

QString VLEnvironmentInfo::alreadyRunningApplicationURL() {
    // The legacy identifier is checked first, so when both run, the legacy instance's path is
    // returned. A pid of 0 means the registry found none.
    for (const char* id : {VLBuildInfo::kLegacyBundleIdentifier, VLBuildInfo::kBundleIdentifier}) {
        const auto instance = VLInstanceRegistry::runningInstance(QString::fromLatin1(id));
        if (instance.pid != 0) {
            return instance.executablePath;
        }
    }
    return {};
}

void VLEnvironmentInfo::ternimateInjectFinderIfNeeded() {
    VLInstanceRegistry::terminate(QString::fromLatin1(VLBuildInfo::kFinderCompanionBundleIdentifier));
}

QString VLEnvironmentInfo::applicationSupportPath() {
    return VLPaths::dataHome() + QLatin1Char('/') + QString::fromLatin1(VLBuildInfo::kBundleIdentifier);
}

QString VLEnvironmentInfo::randomUUID() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// The first call creates an uppercase, brace-less UUID and stores it under kUUIDKey, and later
// calls return that stored value. Removing the key from the defaults makes the next call create a
// new id.
QString VLEnvironmentInfo::deviceUUID() {
    static QMutex mutex;
    QMutexLocker locker(&mutex);
    auto& defaults = VLUserDefaults::sharedInstance();
    QString uuid = defaults.persistenceObjectForKey(QString::fromLatin1(VLUserDefaults::kUUIDKey)).toString();
    if (uuid.isEmpty()) {
        uuid = randomUUID();
        defaults.setPersistenceObjectForKey(uuid, QString::fromLatin1(VLUserDefaults::kUUIDKey));
    }
    return uuid;
}

QString VLEnvironmentInfo::deviceModel() {
    QStringList parts;
    // A DMI name "N" and uname machine "x86_64" give "N x86_64". Either part is dropped when
    // unavailable, and the result is empty when both are.
    const QString model = readFirstLine(QStringLiteral("/sys/class/dmi/id/product_name"));
    if (!model.isEmpty()) {
        parts << model;
    }
    struct utsname names {};
    if (::uname(&names) == 0 && names.machine[0] != '\0') {
        parts << QString::fromLatin1(names.machine);
    }
    return parts.join(QLatin1Char(' '));
}

QString VLEnvironmentInfo::deviceName() {
    return QSysInfo::machineHostName();
}

std::optional<QString> VLEnvironmentInfo::deviceSerialNumberString() {
    // Readable by root only on most systems; none is a normal answer.
    const QString serial = readFirstLine(QStringLiteral("/sys/class/dmi/id/product_serial"));
    if (serial.isEmpty()) {
        return std::nullopt;
    }
    return serial;
}

// Takes NAME and VERSION_ID from KEY=VALUE lines, and a later line with the same key overwrites an
// earlier one. NAME="Foo Linux" with VERSION_ID="3" on kernel 6.1.0 gives "Foo Linux 3 (6.1.0)".
QString VLEnvironmentInfo::systemVersionFromFile(const QString& osReleasePath) {
    QFile file(osReleasePath);
    if (!file.open(QIODevice::ReadOnly)) {
        return QStringLiteral("unknown");
    }
    QString name;
    QString version;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine(4096)).trimmed();
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // Skips lines with no '=' and lines starting with '=', which have no key.
        if (eq <= 0) {
            continue;
        }
        const QString key = line.left(eq);
        if (key == QLatin1String("NAME")) {
            name = unquote(line.mid(eq + 1));
        } else if (key == QLatin1String("VERSION_ID")) {
            version = unquote(line.mid(eq + 1));
        }
    }
    // Without NAME the answer is "unknown" even when VERSION_ID was found; a missing VERSION_ID
    // alone becomes "-".
    if (name.isEmpty()) {
        return QStringLiteral("unknown");
    }
    struct utsname names {};
    const QString kernel =
        ::uname(&names) == 0 ? QString::fromLatin1(names.release) : QStringLiteral("unknown");
    return QStringLiteral("%1 %2 (%3)").arg(name, version.isEmpty() ? QStringLiteral("-") : version, kernel);
}

QString VLEnvironmentInfo::systemVersion() {
    return systemVersionFromFile(QStringLiteral("/etc/os-release"));
}

QString VLEnvironmentInfo::shortVersion() {
    return QString::fromLatin1(VLBuildInfo::shortVersion());
}

QString VLEnvironmentInfo::buildNumber() {
    return QString::fromLatin1(VLBuildInfo::buildNumber());
}
