// VLLauncher: opens the main program, after the process that asked for it has ended.
//
// The desktop session starts it at login with no argument; the main program starts it to restart
// itself with its own process id as the last argument. The launcher then checks every half second
// whether that process still runs, and opens the main program once it does not. The main program is
// "Vorlen" beside this executable unless --program names another; the arguments between "--" and
// the final process id are handed to it, so a restart re-executes a program with its arguments.

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const char* kHelp = R"(usage: VLLauncher [--program PATH] [PID]
       VLLauncher [--program PATH] -- [ARG...] PID
       VLLauncher --help

Waits until the process PID has ended (checking every half second), then opens the main program:
PATH, or "Vorlen" in the folder of this executable. Without PID it opens the program at once.
After "--" every argument up to the last is passed to the program; the last is then PID, where
0 means that there is no process to wait for. The program inherits this launcher's environment
and working folder. Each attempt to open it prints one line on stderr; it is tried seven times.
)";

constexpr int kLaunchAttempts = 7;
constexpr int kCheckIntervalMs = 500;

bool isDecimal(const QString& text) {
    if (text.isEmpty() || text.size() > 10) {
        return false;
    }
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return false;
        }
    }
    return true;
}

// A process that has exited but was not yet reaped by its parent no longer runs.
bool isZombie(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return false;
    }
    // The state follows the command name, which is in parentheses and may itself hold ")".
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

class VLLAppDelegate {
public:
    VLLAppDelegate(QString program, QStringList arguments, pid_t parentPid)
        : parentPid(parentPid), m_program(std::move(program)), m_arguments(std::move(arguments)) {}

    ~VLLAppDelegate() {
        if (m_pidfd >= 0) {
            ::close(m_pidfd);
        }
    }

    void applicationDidFinishLaunching() {
        if (parentPid <= 0) {
            launchVorlenAndTerminate();
            return;
        }
        // A pidfd pins the very process we were given, so a reused process id is never mistaken
        // for it; older kernels fall back to asking by id.
#ifdef SYS_pidfd_open
        m_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, parentPid, 0));
#endif
        if (!parentIsRunning()) {
            launchVorlenAndTerminate();
            return;
        }
        timer.setInterval(kCheckIntervalMs);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            if (!parentIsRunning()) {
                launchVorlenAndTerminate();
            }
        });
        timer.start();
    }

    pid_t parentPid;
    QTimer timer;

private:
    bool parentIsRunning() const {
        if (m_pidfd >= 0) {
            pollfd p{m_pidfd, POLLIN, 0};
            return ::poll(&p, 1, 0) == 0;
        }
        if (::kill(parentPid, 0) != 0 && errno == ESRCH) {
            return false;
        }
        return !isZombie(parentPid);
    }

    void launchVorlenAndTerminate() {
        timer.stop();
        bool success = false;
        for (int attempt = 0; attempt < kLaunchAttempts && !success; ++attempt) {
            success = QProcess::startDetached(m_program, m_arguments, QDir::currentPath());
            std::fprintf(stderr, "%s - %s - success: %s\n", "-[VLLAppDelegate launchVorlenAndTerminate]",
                         qPrintable(m_program), success ? "YES" : "NO");
        }
        QCoreApplication::exit(success ? 0 : 1);
    }

    QString m_program;
    QStringList m_arguments;
    int m_pidfd = -1;
};

int usageError(const QString& message) {
    std::fprintf(stderr, "VLLauncher: %s (VLLauncher --help)\n", qPrintable(message));
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();

    QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/Vorlen");
    QStringList passThrough;
    QString pidText;
    for (int i = 1; i < args.size(); ++i) {
        const QString& arg = args.at(i);
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (arg == QLatin1String("--program")) {
            if (i + 1 >= args.size() || args.at(i + 1).isEmpty()) {
                return usageError(QStringLiteral("--program needs a path"));
            }
            program = args.at(++i);
            continue;
        }
        if (arg == QLatin1String("--")) {
            const QStringList rest = args.mid(i + 1);
            if (rest.isEmpty()) {
                return usageError(QStringLiteral("a process id must follow the arguments after \"--\""));
            }
            passThrough = rest.mid(0, rest.size() - 1);
            pidText = rest.last();
            if (!isDecimal(pidText)) {
                return usageError(QStringLiteral("not a process id: ") + pidText);
            }
            break;
        }
        if (i == args.size() - 1 && isDecimal(arg)) {
            pidText = arg;
            continue;
        }
        return usageError(QStringLiteral("unknown argument: ") + arg);
    }

    bool ok = true;
    const qint64 pid = pidText.isEmpty() ? 0 : pidText.toLongLong(&ok);
    if (!ok || pid < 0 || pid > 0x7fffffff) {
        return usageError(QStringLiteral("not a process id: ") + pidText);
    }

    VLLAppDelegate delegate(program, passThrough, static_cast<pid_t>(pid));
    QTimer::singleShot(0, [&delegate] { delegate.applicationDidFinishLaunching(); });
    return app.exec();
}
