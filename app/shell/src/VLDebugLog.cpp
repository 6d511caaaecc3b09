/*
 * Sends every Qt message through one handler. When VORLEN_LOG opened a file, the handler appends a
 * timestamped, level-tagged, masked line to it; otherwise it drops the message. log() and ordinary
 * qDebug output both reach the file through this handler, so both are masked.
 */
#include "shell/VLDebugLog.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QtGlobal>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {
std::mutex gMutex;
int gFd = -1;

void handler(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (gFd < 0) {
        // Even when nothing is written, a fatal message still aborts.
        if (type == QtFatalMsg) {
            abort();
        }
        return;
    }
    // Critical and fatal messages are both labelled "error".
    const char* level = type == QtDebugMsg     ? "debug"
                        : type == QtInfoMsg    ? "info"
                        : type == QtWarningMsg ? "warning"
                                               : "error";
    const QByteArray line = QStringLiteral("%1 [%2] %3\n")
                                .arg(QDateTime::currentDateTime().toString(Qt::ISODateWithMs),
                                     QLatin1String(level), VLDebugLog::mask(message))
                                .toUtf8();
    // The lock keeps lines written from different threads whole.
    std::lock_guard lock(gMutex);
    [[maybe_unused]] const ssize_t written = ::write(gFd, line.constData(), static_cast<size_t>(line.size()));
    if (type == QtFatalMsg) {
        abort();
    }
}
} // namespace

QString VLDebugLog::mask(const QString& message) {
    // key=value (query strings, forms, headers) and "key":"value" (JSON) for every secret-looking key.
    static const QRegularExpression pairs(
        QStringLiteral(
            "((?:access_token|refresh_token|token|password|passwd|secret|sid|session_?id|sessionId|"
            "digest|credential|authorization|cookie|key)\"?\\s*[=:]\\s*\"?)([^&\\s\",}]+)"),
        QRegularExpression::CaseInsensitiveOption);
    // Header lines carry the secret after a scheme word ("Bearer ..."): the whole value goes.
    static const QRegularExpression headers(
        QStringLiteral("\\b(authorization|cookie|set-cookie)\\s*:[^\\n]*"),
        QRegularExpression::CaseInsensitiveOption);
    QString out = message;
    // Headers are masked first, so the whole header value is hidden; the pair pattern then only
    // sees "***". For example, "token=abc&x=1" becomes "token=***&x=1", because a value ends at &,
    // whitespace, a quote, a comma or }.
    out.replace(headers, QStringLiteral("\\1: ***"));
    out.replace(pairs, QStringLiteral("\\1***"));
    return out;
}

bool VLDebugLog::install() {
    const QByteArray path = qgetenv("VORLEN_LOG");
    if (!path.isEmpty()) {
        // O_NOFOLLOW makes the open fail when the path is a symbolic link.
        gFd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
    // The handler is installed even without a file, so messages are dropped rather than reaching
    // Qt's default output.
    qInstallMessageHandler(handler);
    return path.isEmpty() || gFd >= 0;
}

void VLDebugLog::log(const QString& line) {
    if (gFd >= 0) {
        qDebug().noquote() << line;
    }
}
