// vorlen-screenshots DIR: renders every window of the desktop program, in each of its states,
// into PNG files in DIR (real widgets on the offscreen platform, filled with sample data). It
// touches no settings, store or credential of the user: each area renders from its own data.

#include "ui/VLQtTranslations.h"
#include "ui/VLScreenshots.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>

namespace {

const char* kUsage =
    "usage: vorlen-screenshots DIR\n"
    "Renders each window of Vorlen in each of its states into DIR/<area>-<window>-<state>.png\n"
    "and prints the files it wrote, one a line.\n";

void printLine(FILE* stream, const QString& line) {
    const QByteArray bytes = (line + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
}

// The offscreen platform says for every window that it cannot raise it or pass size hints on;
// that is expected here and would drown the list of files.
QtMessageHandler previousHandler = nullptr;

void filterMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.startsWith(QLatin1String("This plugin does not support"))) {
        return;
    }
    if (previousHandler) {
        previousHandler(type, context, message);
    } else {
        std::fprintf(stderr, "%s\n", qPrintable(message));
    }
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // The windows read preferences and paths while they are built: keep them off the user's files.
    QTemporaryDir home;
    if (!home.isValid()) {
        std::fprintf(stderr, "vorlen-screenshots: cannot create a temporary folder\n");
        return 1;
    }
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
        const QString dir = home.path() + QLatin1Char('/') + QString::fromLatin1(name);
        QDir().mkpath(dir);
        qputenv(name, QFile::encodeName(dir));
    }
    const QString runtime = home.path() + QStringLiteral("/runtime");
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    previousHandler = qInstallMessageHandler(filterMessages);
    QApplication app(argc, argv);
    VLInstallQtChineseTranslations(app);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() == 2 && (args[1] == QLatin1String("--help") || args[1] == QLatin1String("-h"))) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (args.size() != 2 || args[1].isEmpty()) {
        std::fprintf(stderr, "vorlen-screenshots: one argument, the output folder, is needed\n%s", kUsage);
        return 2;
    }
    const QString dir = QDir(args[1]).absolutePath();
    if (!QDir().mkpath(dir)) {
        printLine(stderr, QStringLiteral("vorlen-screenshots: cannot create the folder %1").arg(dir));
        return 1;
    }
    QStringList written;
    written += vlRenderStatusScreenshots(dir);
    written += vlRenderLoginScreenshots(dir);
    written += vlRenderPreferenceScreenshots(dir);
    for (const QString& file : written) {
        printLine(stdout, file);
    }
    std::fflush(stdout);
    return 0;
}
