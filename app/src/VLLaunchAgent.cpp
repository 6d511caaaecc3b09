/*
 * Handles the program's desktop integration: an autostart entry for login, restarting through a
 * separate launcher, one GTK bookmark for the user's folder, and custom folder icons set through
 * gio. sharedAgent creates the one instance, which holds the user defaults, optional program and
 * launcher overrides, and a dispatch queue for icon work. The autostart entry and restartApp both
 * build the launcher's command line with launcherArguments, so the launcher gets the same program
 * and arguments either way; the entry passes pid 0. The bookmark it adds is recorded in the
 * defaults so that a later removal can find it by address digest and name.
 */
#include "app/VLLaunchAgent.h"

#include "env/VLBuildInfo.h"
#include "env/VLCurrentUser.h"
#include "env/VLUserDefaults.h"
#include "platform/VLDispatch.h"
#include "platform/VLPaths.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

#include <unistd.h>

namespace {

// A shown name whose bookmark is always removed along with the recorded one.
const QString kMyVorlen = QStringLiteral("My Vorlen");

// One argument of a desktop entry's Exec key: quoted, with the characters that are special inside
// quotes escaped, "%" doubled (field codes), then escaped again as a key-file string value.
QString execArgument(const QString& arg) {
    // Example: a"b%c becomes "a\"b%c" in quotes, then "a\"b%%c", then "a\\"b%%c" once the key-file
    // pass doubles the backslash.
    QString quoted;
    for (QChar c : arg) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
            c == QLatin1Char('\\')) {
            quoted += QLatin1Char('\\');
        }
        quoted += c;
    }
    quoted = QLatin1Char('"') + quoted + QLatin1Char('"');
    quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
    QString value;
    // Second pass: key-file escapes, applied after quoting so the backslashes added above are
    // doubled too.
    for (QChar c : quoted) {
        switch (c.unicode()) {
        case '\\':
            value += QStringLiteral("\\\\");
            break;
        case '\n':
            value += QStringLiteral("\\n");
            break;
        case '\t':
            value += QStringLiteral("\\t");
            break;
        case '\r':
            value += QStringLiteral("\\r");
            break;
        default:
            value += c;
        }
    }
    return value;
}

// A bookmark line: "URI[ label]". The label is what file managers show; without one they show
// the folder's name. Lines stay bytes, so the lines of others are written back exactly as read.
struct Bookmark {
    QString uri;
    QString label;

    QString displayName() const { return label.isEmpty() ? QUrl(uri).fileName(QUrl::FullyDecoded) : label; }
    // Bookmarks carry no identifier of their own; the item's identity is a digest of its address.
    quint32 identifier() const { return identifierForURI(uri); }

    // The first four bytes of the SHA-1 of the UTF-8 address, big-endian, so one address always
    // gives one identifier whatever its label.
    static quint32 identifierForURI(const QString& uri) {
        const QByteArray digest = QCryptographicHash::hash(uri.toUtf8(), QCryptographicHash::Sha1);
        return (quint32(quint8(digest[0])) << 24) | (quint32(quint8(digest[1])) << 16) |
               (quint32(quint8(digest[2])) << 8) | quint32(quint8(digest[3]));
    }
    // Splits at the first space: this code writes fully encoded addresses, so the rest of the
    // line, spaces included, is the label. A trailing CR is dropped first.
    static Bookmark parse(const QByteArray& line) {
        QByteArray text = line;
        if (text.endsWith('\r')) {
            text.chop(1);
        }
        const int space = text.indexOf(' ');
        if (space < 0) {
            return {QString::fromUtf8(text), {}};
        }
        return {QString::fromUtf8(text.left(space)), QString::fromUtf8(text.mid(space + 1))};
    }
};

// The file's lines; none when it exists but cannot be read (it is then left alone), an empty
// list when it does not exist.
std::optional<QList<QByteArray>> readLines(const QString& path) {
    QFile file(path);
    if (!file.exists()) {
        return QList<QByteArray>();
    }
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    // Trailing empty lines go, e.g. "a\nb\n" splits to a, b, "" and keeps a, b; blank lines inside
    // stay.
    QList<QByteArray> lines = file.readAll().split('\n');
    while (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
    return lines;
}

// Replaces the file atomically; an existing file keeps its permissions.
bool writeLines(const QString& path, const QList<QByteArray>& lines) {
    // The folder is created with mode 0700 when missing.
    if (!VLPaths::ensureDirectory(QFileInfo(path).absolutePath(), 0700)) {
        return false;
    }
    // QSaveFile writes a temporary file and commit renames it over the old one; on failure the old
    // file stays as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    QByteArray bytes;
    for (const QByteArray& line : lines) {
        // Every line, the last included, ends with a newline.
        bytes += line + '\n';
    }
    file.write(bytes);
    return file.commit();
}

// True for C0 control characters and DEL, such as line breaks.
bool hasControlCharacter(const QString& text) {
    for (QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
            return true;
        }
    }
    return false;
}

} // namespace

// programSet tells an explicit setProgram from none; an empty launcher means the default beside
// the executable.
struct VLLaunchAgent::Private {
    VLUserDefaults* defaults = nullptr;
    std::function<void()> terminate;
    QString program;
    QStringList arguments;
    bool programSet = false;
    QString launcher;
    std::unique_ptr<VLDispatchQueue> iconQueue;
};

VLLaunchAgent& VLLaunchAgent::sharedAgent() {
    // Created on first use and never deleted.
    static VLLaunchAgent* agent = new VLLaunchAgent(VLUserDefaults::sharedInstance());
    return *agent;
}

VLLaunchAgent::VLLaunchAgent(VLUserDefaults& defaults) : d(std::make_unique<Private>()) {
    d->defaults = &defaults;
    // Icon changes run on this queue, off the caller's thread.
    d->iconQueue = std::make_unique<VLDispatchQueue>(QStringLiteral("com.vorlen.fileIcon"));
}

VLLaunchAgent::~VLLaunchAgent() = default;

// ---- login item ----

QString VLLaunchAgent::autostartEntryPath() {
    // configHome + "/autostart/" + the launcher's bundle identifier + ".desktop".
    return VLPaths::configHome() + QStringLiteral("/autostart/") +
           QString::fromLatin1(VLBuildInfo::kLauncherBundleIdentifier) + QStringLiteral(".desktop");
}

QString VLLaunchAgent::autostartEntryText() const {
    // The entry starts the launcher, not the program; pid 0 means the default form appends no
    // process id.
    QStringList exec{execArgument(launcherPath())};
    for (const QString& arg : launcherArguments(0)) {
        exec << execArgument(arg);
    }
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=沃棱\n"
                          "Comment=登录时启动沃棱\n"
                          "Exec=%1\n"
                          "Terminal=false\n"
                          "NoDisplay=true\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(exec.join(QLatin1Char(' ')));
}

bool VLLaunchAgent::setAutoLaunchWhenLogin(bool enabled) {
    const QString path = autostartEntryPath();
    if (!enabled) {
        // Disabling succeeds when no entry exists or it was removed.
        return !QFileInfo::exists(path) || QFile::remove(path);
    }
    if (!VLPaths::ensureDirectory(QFileInfo(path).absolutePath(), 0700)) {
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    // The whole entry is rewritten each time, so the command line follows the current launcher
    // settings.
    file.write(autostartEntryText().toUtf8());
    return file.commit();
}

// ---- restart ----

void VLLaunchAgent::setTerminateHandler(std::function<void()> handler) {
    d->terminate = std::move(handler);
}

void VLLaunchAgent::setProgram(const QString& path, const QStringList& arguments) {
    d->program = path;
    d->arguments = arguments;
    d->programSet = true;
}

QString VLLaunchAgent::launcherPath() const {
    if (!d->launcher.isEmpty()) {
        return d->launcher;
    }
    return QCoreApplication::applicationDirPath() + QStringLiteral("/VLLauncher");
}

void VLLaunchAgent::setLauncherPath(const QString& path) {
    d->launcher = path;
}

// Default case: the program is the executable beside the launcher and has no arguments, giving
// just "1234", or nothing for pid 0. Otherwise ["--program", "/abs/prog", "--", args…, "1234"],
// where the pid is appended even when it is 0.
QStringList VLLaunchAgent::launcherArguments(qint64 pid) const {
    QString program = d->program;
    QStringList arguments = d->arguments;
    // Without setProgram this process's own executable and its arguments minus argv[0] are used.
    if (!d->programSet) {
        program = QCoreApplication::applicationFilePath();
        arguments = QCoreApplication::arguments().mid(1);
    }
    // The launcher opens "Vorlen" beside itself on its own; any other program is named, and its
    // arguments follow "--" with the process id last.
    const QString defaultProgram = QFileInfo(launcherPath()).absolutePath() + QLatin1Char('/') +
                                   QString::fromLatin1(VLBuildInfo::kExecutableName);
    if (arguments.isEmpty() &&
        QFileInfo(program).absoluteFilePath() == QFileInfo(defaultProgram).absoluteFilePath()) {
        return pid > 0 ? QStringList{QString::number(pid)} : QStringList{};
    }
    return QStringList{QStringLiteral("--program"), QFileInfo(program).absoluteFilePath(),
                       QStringLiteral("--")} +
           arguments + QStringList{QString::number(pid)};
}

void VLLaunchAgent::restartApp() {
    // The launcher is started detached, before this process exits, with this process id and the
    // current directory.
    QProcess::startDetached(launcherPath(), launcherArguments(::getpid()), QDir::currentPath());
    d->defaults->resetToDefaults();
    if (d->terminate) {
        d->terminate();
    } else {
        QCoreApplication::exit(0); // quit() would first ask the windows, which may refuse
    }
}

// ---- sidebar favourite ----

QString VLLaunchAgent::bookmarksPath() {
    return VLPaths::configHome() + QStringLiteral("/gtk-3.0/bookmarks");
}

void VLLaunchAgent::addFinderSidebarIconIfNeeded() {
    // Nothing is done while the user's folder path is empty.
    const QString folder = VLCurrentUser::vorlenPath();
    if (folder.isEmpty()) {
        return;
    }
    const QString displayName = QFileInfo(folder).fileName();
    // Any earlier bookmark for the folder is removed first, so adding it again does not duplicate
    // it.
    removeFinderSidebarIcon(displayName);

    // Fully encoded, so the address holds no space that parse would take for the label break.
    const QString uri = QString::fromLatin1(QUrl::fromLocalFile(folder).toEncoded(QUrl::FullyEncoded));
    // A name with a line break would split the line; the folder's own name then shows instead.
    const QString line = hasControlCharacter(displayName) ? uri : uri + QLatin1Char(' ') + displayName;
    // An unreadable file is left alone rather than overwritten.
    std::optional<QList<QByteArray>> lines = readLines(bookmarksPath());
    if (!lines) {
        return;
    }
    // Prepended so the folder appears first in the list.
    lines->prepend(line.toUtf8());
    if (!writeLines(bookmarksPath(), *lines)) {
        return;
    }
    // Recorded only after the write succeeds; the identifier matches what Bookmark::identifier
    // computes for this line.
    d->defaults->setCurrentSideBarItem(
        VLSideBarItemInfo::create(Bookmark::identifierForURI(uri), displayName, folder));
}

void VLLaunchAgent::removeFinderSidebarIcon() {
    const QString folder = VLCurrentUser::vorlenPath();
    removeFinderSidebarIcon(folder.isEmpty() ? QString() : QFileInfo(folder).fileName());
}

// A line matches when its identifier and shown name both equal the recorded item's, when its name
// equals displayName, or when it shows kMyVorlen. Only the last matching line is removed, and
// nothing happens without a recorded item.
void VLLaunchAgent::removeFinderSidebarIcon(const QString& displayName) {
    const std::optional<VLSideBarItemInfo> recorded = d->defaults->currentSideBarItem();
    if (!recorded) {
        return;
    }
    std::optional<QList<QByteArray>> lines = readLines(bookmarksPath());
    if (!lines) {
        return;
    }
    int match = -1;
    for (int i = 0; i < lines->size(); ++i) {
        const Bookmark item = Bookmark::parse(lines->at(i));
        // Blank lines are skipped.
        if (item.uri.isEmpty()) {
            continue;
        }
        const QString name = item.displayName();
        if ((item.identifier() == recorded->Id && name == recorded->displayName) ||
            (!displayName.isEmpty() && name == displayName) || name == kMyVorlen) {
            match = i;
        }
    }
    if (match >= 0) {
        lines->removeAt(match);
        // The write's result is not checked.
        writeLines(bookmarksPath(), *lines);
    }
}

// ---- folder icons ----

VLDispatchQueue& VLLaunchAgent::iconChangingQueue() {
    return *d->iconQueue;
}

// An empty iconFile unsets the custom icon. The call returns before gio runs, since the work goes
// to the icon queue.
void VLLaunchAgent::setFileIcon(const QString& iconFile, const QString& path) {
    if (path.isEmpty()) {
        return;
    }
    d->iconQueue->async([iconFile, path] {
        // Without gio on the PATH nothing happens.
        const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
        if (gio.isEmpty()) {
            return;
        }
        // An argument list, never a shell; "--" keeps a path that begins with "-" a path.
        QStringList args;
        if (iconFile.isEmpty()) {
            args = {QStringLiteral("set"),
                    QStringLiteral("-t"),
                    QStringLiteral("unset"),
                    QStringLiteral("--"),
                    path,
                    QStringLiteral("metadata::custom-icon")};
        } else {
            args = {QStringLiteral("set"), QStringLiteral("--"), path,
                    QStringLiteral("metadata::custom-icon"),
                    QString::fromLatin1(QUrl::fromLocalFile(iconFile).toEncoded(QUrl::FullyEncoded))};
        }
        QProcess process;
        // All three standard streams go to the null device, so gio reads no input and no output
        // pipe fills.
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        process.start(gio, args);
        // Waits up to 10 s, then kills gio and waits 1 s more; this blocks only the icon queue.
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(1000);
        }
    });
}
