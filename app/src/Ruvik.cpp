/*
 * Writes crash reports from a signal handler and uploads them on a later run to a project's crash
 * service; it also fetches project info. installCrashHandler fills fixed global buffers and
 * installs crashHandler for fatal signals, so at crash time writeReport only formats into those
 * buffers and writes a .crash file. reportCrashIfNeeded scans the reports directory, posts each
 * report newer than the persisted last-report date, and deletes every matching file. A lazily
 * created process-wide Ruvik holds the service URL, slug and defaults. Uploads and project fetches
 * start asynchronous HTTP operations whose callbacks report to observers.
 */
#include "app/Ruvik.h"

#include "env/VLBuildInfo.h"
#include "env/VLDeployment.h"
#include "env/VLUserDefaults.h"
#include "http/AFHTTPRequestOperation.h"
#include "platform/VLPaths.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

// Only the first mebibyte of each report file is read and uploaded.
constexpr qint64 kMaxReportBytes = 1 << 20;

// ---- crash handler ----
// Everything the handler needs is prepared when it is installed; at crash time it only formats
// numbers into its own buffers and calls open(2), write(2), close(2) and sigaction(2).

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Null-terminated absolute directory bytes. installCrashHandler refuses any directory that would
// not fit here with its terminator.
char g_directory[PATH_MAX];
char g_header[2048]; // "Process: ...\nPath: ...\nVersion: ...\n"
// The header is copied without a terminator, so this length alone bounds it.
size_t g_headerLength = 0;
// Base name used in report file names. It holds no '/', so the report stays inside g_directory.
char g_executable[256];
// The first crashing thread sets this to 1, and any later crashing thread parks instead of writing
// a second report.
std::atomic<int> g_crashing{0};
constexpr size_t kAltStackSize = 64 * 1024;

// Copies until the text ends or only the terminator still fits. Output is truncated rather than
// overrun and always ends in a null, provided length starts below size.
void appendText(char* buffer, size_t size, size_t& length, const char* text) {
    while (*text && length + 1 < size) {
        buffer[length++] = *text++;
    }
    buffer[length] = '\0';
}

// Digits are produced least significant first into a local array and copied back reversed: 255 in
// base 16 gives "ff". The do-while makes zero print as "0".
void appendNumber(char* buffer, size_t size, size_t& length, unsigned long long value, int base = 10) {
    char digits[32];
    int n = 0;
    do {
        const int d = int(value % unsigned(base));
        digits[n++] = char(d < 10 ? '0' + d : 'a' + d - 10);
        value /= unsigned(base);
    } while (value && n < int(sizeof digits));
    while (n > 0 && length + 1 < size) {
        buffer[length++] = digits[--n];
    }
    buffer[length] = '\0';
}

// Retries on EINTR and continues after partial writes. Any other error, or a write of zero bytes,
// abandons the rest.
void writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written <= 0) {
            if (written < 0 && errno == EINTR) {
                continue;
            }
            return;
        }
        data += written;
        length -= size_t(written);
    }
}

// Gives names for the five handled signals; any other signal prints "?".
const char* signalName(int sig) {
    switch (sig) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGILL:
        return "SIGILL";
    case SIGABRT:
        return "SIGABRT";
    default:
        return "?";
    }
}

// The file name is <dir>/<executable>_<seconds>_<pid>.crash, for example app_1000_42.crash under
// the reports directory.
void writeReport(int sig, siginfo_t* info) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const pid_t pid = ::getpid();

    char path[PATH_MAX + 320];
    size_t pathLength = 0;
    appendText(path, sizeof path, pathLength, g_directory);
    appendText(path, sizeof path, pathLength, "/");
    appendText(path, sizeof path, pathLength, g_executable);
    appendText(path, sizeof path, pathLength, "_");
    appendNumber(path, sizeof path, pathLength, static_cast<unsigned long long>(now.tv_sec));
    appendText(path, sizeof path, pathLength, "_");
    appendNumber(path, sizeof path, pathLength, static_cast<unsigned long long>(pid));
    appendText(path, sizeof path, pathLength, ".crash");
    // O_EXCL and O_NOFOLLOW make the open fail if a file or symlink already sits at the path. If
    // it fails, no report is written.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return;
    }
    writeAll(fd, g_header, g_headerLength);

    char text[512];
    size_t length = 0;
    appendText(text, sizeof text, length, "PID: ");
    appendNumber(text, sizeof text, length, static_cast<unsigned long long>(pid));
    appendText(text, sizeof text, length, "\nThread: ");
    appendNumber(text, sizeof text, length, static_cast<unsigned long long>(::syscall(SYS_gettid)));
    appendText(text, sizeof text, length, "\nTime: ");
    appendNumber(text, sizeof text, length, static_cast<unsigned long long>(now.tv_sec));
    appendText(text, sizeof text, length, "\nSignal: ");
    appendNumber(text, sizeof text, length, static_cast<unsigned long long>(sig));
    appendText(text, sizeof text, length, " (");
    appendText(text, sizeof text, length, signalName(sig));
    appendText(text, sizeof text, length, ")\n");
    if (info && sig != SIGABRT) {
        appendText(text, sizeof text, length, "Fault address: 0x");
        appendNumber(text, sizeof text, length, reinterpret_cast<unsigned long long>(info->si_addr), 16);
        appendText(text, sizeof text, length, "\nCode: ");
        appendNumber(text, sizeof text, length, static_cast<unsigned long long>(info->si_code));
        appendText(text, sizeof text, length, "\n");
    }
    appendText(text, sizeof text, length, "\nBacktrace:\n");
    writeAll(fd, text, length);
    // The header is on disk before the stack is walked: if walking it faults, the report is
    // still there. backtrace() was primed at installation, so it allocates nothing here.
    void* frames[64];
    // Records at most 64 frames. backtrace_symbols_fd writes their symbols straight to the file.
    const int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, fd);
    ::fsync(fd);
    ::close(fd);
}

// Runs on the alternate stack where the faulting thread has one. SA_RESETHAND has already restored
// the default action on entry, so a fault inside the handler ends the process.
void crashHandler(int sig, siginfo_t* info, void*) {
    // The exchange makes checking and setting the flag one atomic step, so only one thread can
    // win.
    if (g_crashing.exchange(1) != 0) {
        // Another thread is writing the report; it ends the process when done.
        for (;;) {
            ::pause();
        }
    }
    writeReport(sig, info);
    // The default action ends the process with the same signal (and a core dump where enabled)
    // once the handler returns and the signal is unblocked.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

// Base name of the file that /proc/self/exe links to; empty if the link cannot be read.
QString executableNameOfThisProcess() {
    return QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).fileName();
}

// The date is converted to UTC first, so the literal "+0000" suffix matches the time.
QString crashDateText(const QDateTime& date) {
    return date.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss +0000"));
}

std::mutex g_sharedLock;
Ruvik* g_shared = nullptr;

} // namespace

// Empty arguments fall back to the default reports directory and this process's executable name.
// It fails without installing anything if the name is empty or contains '/', if either value would
// overflow its buffer, or if the directory cannot be created with mode 0700.
bool Ruvik::installCrashHandler(const QString& directory, const QString& executableName) {
    const QString dir = directory.isEmpty() ? crashReportsDirectory() : directory;
    const QString name = executableName.isEmpty() ? executableNameOfThisProcess() : executableName;
    const QByteArray dirBytes = QFile::encodeName(QFileInfo(dir).absoluteFilePath());
    const QByteArray nameBytes = QFile::encodeName(name);
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || dirBytes.size() >= int(sizeof g_directory) ||
        nameBytes.size() >= int(sizeof g_executable) || !VLPaths::ensureDirectory(dir, 0700)) {
        return false;
    }
    // The +1 also copies the null terminator that QByteArray keeps after its data.
    std::memcpy(g_directory, dirBytes.constData(), size_t(dirBytes.size()) + 1);
    std::memcpy(g_executable, nameBytes.constData(), size_t(nameBytes.size()) + 1);
    const QByteArray header = "Process: " + nameBytes + "\nPath: " +
                              QFile::encodeName(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))) +
                              "\nVersion: " + QByteArray(VLBuildInfo::shortVersion()) + " (" +
                              QByteArray(VLBuildInfo::buildNumber()) + ")\n";
    // A header longer than the buffer is cut to 2047 bytes.
    g_headerLength = std::min(size_t(header.size()), sizeof g_header - 1);
    std::memcpy(g_header, header.constData(), g_headerLength);

    void* prime[2];
    ::backtrace(prime, 2); // loads the unwinder now, not in the handler

    // An alternate stack for the installing (main) thread, so its stack overflow is still reported.
    static std::vector<char> altStack(kAltStackSize);
    // The vector is static, so the stack outlives this call. Only the calling thread gets this
    // alternate stack.
    stack_t ss{};
    ss.ss_sp = altStack.data();
    ss.ss_size = altStack.size();
    ::sigaltstack(&ss, nullptr);

    struct sigaction action {};
    action.sa_sigaction = crashHandler;
    // SA_ONSTACK moves the handler onto an alternate stack where one is set. SA_RESETHAND puts the
    // default action back before the handler runs.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    ::sigemptyset(&action.sa_mask);
    bool ok = true;
    for (int sig : kSignals) {
        // Every signal is tried even after one fails, and ok is true only if all of them
        // succeeded.
        ok = ::sigaction(sig, &action, nullptr) == 0 && ok;
    }
    return ok;
}

// Gives <state home>/<bundle identifier>/DiagnosticReports.
QString Ruvik::crashReportsDirectory() {
    return VLPaths::stateHome() + QLatin1Char('/') + QString::fromLatin1(VLBuildInfo::kBundleIdentifier) +
           QStringLiteral("/DiagnosticReports");
}

// Only the first call builds the instance, so the first slug wins and later slugs are ignored.
Ruvik& Ruvik::sharedRuvikWithProjectSlug(const QString& slug) {
    std::lock_guard guard(g_sharedLock);
    if (!g_shared) {
        g_shared = new Ruvik(slug, VLDeployment::current().ruvikURL, VLUserDefaults::sharedInstance(),
                             crashReportsDirectory(), executableNameOfThisProcess());
    }
    return *g_shared;
}

Ruvik* Ruvik::sharedRuvik() {
    std::lock_guard guard(g_sharedLock);
    return g_shared;
}

Ruvik::Ruvik(const QString& slug, const QString& serviceURL, VLUserDefaults& defaults,
             const QString& reportsDirectory, const QString& executableName)
    : m_slug(slug), m_serviceURL(serviceURL), m_defaults(&defaults), m_reportsDirectory(reportsDirectory),
      m_executableName(executableName) {
    // Trailing slashes are stripped so that projectURL joins its parts with exactly one slash.
    while (m_serviceURL.endsWith(QLatin1Char('/'))) {
        m_serviceURL.chop(1);
    }
}

Ruvik::~Ruvik() = default;

QUrl Ruvik::projectURL() const {
    // The slug is percent-encoded, so it stays a single path segment even if it contains '/'.
    return QUrl(m_serviceURL + QLatin1Char('/') + QString::fromUtf8(QUrl::toPercentEncoding(m_slug)));
}

QUrl Ruvik::feedbackWebURL() const {
    return QUrl(projectURL().toString() + QStringLiteral("/feedbacks/new"));
}

// Joins the short version and the build number with a dot.
QString Ruvik::appVersion() {
    return QStringLiteral("%1.%2").arg(QString::fromLatin1(VLBuildInfo::shortVersion()),
                                       QString::fromLatin1(VLBuildInfo::buildNumber()));
}

// Each upload copies the observer set when it starts, so a change here affects only later uploads.
void Ruvik::setUploadObserver(std::function<void(const QString&, int)> observer) {
    m_uploadObserver = std::move(observer);
}

// On the first run the last-report date is set to now, so reports left from before are deleted
// without being sent.
void Ruvik::reportCrashIfNeeded() {
    QDateTime last = QDateTime::fromString(
        m_defaults->persistenceObjectForKey(QString::fromLatin1(kLastReportDateKey)).toString(),
        Qt::ISODateWithMs);
    if (!last.isValid()) {
        // First run: reports older than this moment are never sent.
        last = QDateTime::currentDateTimeUtc();
        m_defaults->setPersistenceObjectForKey(last.toString(Qt::ISODateWithMs),
                                               QString::fromLatin1(kLastReportDateKey));
    }
    // With no executable name nothing can be matched, so the scan is skipped, but the date above
    // is still initialized.
    if (m_executableName.isEmpty()) {
        return;
    }

    struct Report {
        QString path;
        QString relative;
        QDateTime modified;
    };
    std::vector<Report> reports;
    const QDir root(m_reportsDirectory);
    QDirIterator it(m_reportsDirectory, QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = root.relativeFilePath(path);
        // Matching uses the path relative to the reports directory, so a file in a subdirectory
        // matches only if that subdirectory's name starts with the executable name.
        if (relative.startsWith(m_executableName)) {
            reports.push_back({path, relative, it.fileInfo().lastModified()});
        }
    }
    // Oldest first, so that no report is skipped because a newer one was listed before it.
    std::stable_sort(reports.begin(), reports.end(),
                     [](const Report& a, const Report& b) { return a.modified < b.modified; });
    // Each newer report has its upload started and the date advanced before the loop moves on.
    // Every matched file is then deleted, whether or not it was newer.
    for (const Report& report : reports) {
        if (report.modified > last) {
            QFile file(report.path);
            QByteArray log;
            if (file.open(QIODevice::ReadOnly)) {
                // An unreadable file is still uploaded, with an empty log.
                log = file.read(kMaxReportBytes);
            }
            uploadReport(report.relative, log, report.modified);
            last = report.modified;
            // Stored as UTC ISO text with milliseconds, the format read back at the top of this
            // method.
            m_defaults->setPersistenceObjectForKey(last.toUTC().toString(Qt::ISODateWithMs),
                                                   QString::fromLatin1(kLastReportDateKey));
        }
        QFile::remove(report.path);
    }
}

// Starts the upload and returns without waiting. Success and failure both pass the file name to
// the observer, with the HTTP status or 0 when there was no response.
void Ruvik::uploadReport(const QString& fileName, const QByteArray& log, const QDateTime& modified) {
    AFMutableURLRequest request;
    request.url = QUrl(projectURL().toString() + QStringLiteral("/crashes.json"));
    request.httpMethod = "POST";
    request.headers.setValue("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    // Every value is form-encoded: the date's "+" would otherwise arrive as a space.
    request.httpBody = "crash[version]=" + QUrl::toPercentEncoding(appVersion()) +
                       "&crash[crashed_at]=" + QUrl::toPercentEncoding(crashDateText(modified)) +
                       "&crash[log]=" + QUrl::toPercentEncoding(QString::fromUtf8(log));
    auto operation = std::make_shared<AFHTTPRequestOperation>(request);
    // The observer is copied, so a later setUploadObserver call does not change this upload's
    // callback.
    auto observer = m_uploadObserver;
    operation->setCompletionBlockWithSuccess(
        [observer, fileName](AFHTTPRequestOperation* op, const QVariant&) {
            if (observer) {
                observer(fileName, op->response() ? op->response()->statusCode : 0);
            }
        },
        [observer, fileName](AFHTTPRequestOperation* op, const VLError&) {
            if (observer) {
                observer(fileName, op->response() ? op->response()->statusCode : 0);
            }
        });
    operation->start();
}

// Fetches <project>.json. An empty body counts as a failure with code -1. Any other body is cached
// in m_project and reported as success even if it fails to parse; the fields are then empty and
// the error carries the parse message.
void Ruvik::fetchProjectInfoWithCompletion(
    std::function<void(bool, const std::optional<RuvikProjectInfo>&, const VLError&)> completion) {
    AFMutableURLRequest request;
    request.url = QUrl(projectURL().toString() + QStringLiteral(".json"));
    auto operation = std::make_shared<AFHTTPRequestOperation>(request);
    // The slug is copied, so the callback reports the slug as it was when the request started.
    const QString slug = m_slug;
    operation->setCompletionBlockWithSuccess(
        [this, completion, slug](AFHTTPRequestOperation* op, const QVariant&) {
            const QByteArray body = op->responseData();
            if (body.isEmpty()) {
                if (completion) {
                    completion(false, std::nullopt, VLError(QStringLiteral("com.ruvik"), -1));
                }
                return;
            }
            QJsonParseError parseError{};
            const QJsonObject json = QJsonDocument::fromJson(body, &parseError).object();
            RuvikProjectInfo info{slug, json.value(QStringLiteral("app_store_url")).toString(),
                                  json.value(QStringLiteral("lastest_version")).toString()};
            m_project = info;
            VLError error;
            if (parseError.error != QJsonParseError::NoError) {
                error = VLError::withDescription(QStringLiteral("NSCocoaErrorDomain"), 3840,
                                                 parseError.errorString());
            }
            if (completion) {
                completion(true, info, error);
            }
        },
        [completion](AFHTTPRequestOperation*, const VLError& error) {
            if (completion) {
                completion(false, std::nullopt, error);
            }
        });
    operation->start();
}
