/*
 * Runs one HTTP request as a queued operation. main() posts the request to a network dispatch
 * queue, where a QNetworkReply is made and its signal handlers fill the response, data and byte
 * count under m_lock, while the worker thread waits in waitUntilDone() until finishOnNetwork() or
 * cancel() calls signalDone(). An attempt counter ties each reply to the attempt that made it, so
 * cancel() and pause() only bump it and every handler of an older reply drops what it sees;
 * resume() starts a new attempt that asks for the rest with a Range header. On finish,
 * deliverCompletion() reports a transport or validation error, or else runs processResponse() on
 * the success queue and calls the success or failure block at most once. The JSON, XML, property
 * list and image kinds supply their acceptable content types, and all but the image kind also
 * supply parsing.
 */
#include "http/AFHTTPRequestOperation.h"

#include "http/AFSerialization.h"

#include <QAuthenticator>
#include <QCoreApplication>
#include <QFileDevice>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QStringDecoder>
#include <QThread>
#include <QTimer>
#include <QXmlStreamReader>
#include <algorithm>
#include <concepts>

#include "platform/VLSanitizers.h"
#if defined(VL_THREAD_SANITIZER)
#include <sanitizer/tsan_interface.h>
#endif

namespace {

// The process-wide default CA file path, which each new operation's constructor reads; it is
// touched only under defaultCAFileMutex().
QString& defaultCAFileStorage() {
    static QString path;
    return path;
}
std::mutex& defaultCAFileMutex() {
    static std::mutex m;
    return m;
}

// Dynamic property names set on the QNetworkReply. The credential travels with the reply because
// the authenticationRequired handler belongs to the manager and is shared by every reply on the
// thread; the last two carry the abort-when-started state.
const char* kCredentialUser = "afCredentialUser";
const char* kCredentialPassword = "afCredentialPassword";
const char* kReplyStarted = "afReplyStarted";
const char* kAbortWhenStarted = "afAbortWhenStarted";

// Qt's access manager (seen with 6.4) can stop sending anything at all, for good, after requests
// are aborted right after they were made. A request cancelled or paused before it showed a sign of
// life (bytes sent, headers or data received) is aborted when it does, or after a short grace
// period (so a long poll does not linger), whichever comes first. Network thread of the reply.
constexpr int kAbortGraceMs = 1000;

// A reply that has shown life is aborted at once; otherwise it is marked and given one grace timer
// whose context is the reply, so the timer does not fire once the reply is gone. The flag makes a
// second call do nothing, and the started handler aborts earlier if life shows first. Example:
// cancelled at 0 ms with headers at 300 ms, it aborts at 300 ms; with nothing by 1000 ms, the
// timer aborts it then.
void abortWhenSafe(QNetworkReply* reply) {
    if (reply->property(kReplyStarted).toBool()) {
        reply->abort();
        return;
    }
    if (!reply->property(kAbortWhenStarted).toBool()) {
        reply->setProperty(kAbortWhenStarted, true);
        QTimer::singleShot(kAbortGraceMs, reply, [reply] { reply->abort(); });
    }
}

// Qt ends the life of a reply's handlers on whichever thread last leaves the reply's connection
// list, often the HTTP thread of the access manager, ordered by Qt's own lock, which a thread
// checker cannot see: it then took the handlers' captured operation, destroyed there, for a race.
// In thread-checked builds a handler publishes its construction and each of its calls and takes
// them up before it is destroyed, so the checker sees the hand-over Qt makes; elsewhere the handler
// is connected as it is.
#if defined(VL_THREAD_SANITIZER)
template <typename F> class HandedToQt {
public:
    // Each construction or copy publishes this object to the thread checker, and the destructor
    // acquires it, so destruction on whichever thread Qt picks is seen as ordered after the
    // creation.
    explicit HandedToQt(F f) : m_f(std::move(f)) { __tsan_release(this); }
    HandedToQt(const HandedToQt& other) : m_f(other.m_f) { __tsan_release(this); }
    HandedToQt(HandedToQt&& other) noexcept : m_f(std::move(other.m_f)) { __tsan_release(this); }
    HandedToQt& operator=(const HandedToQt&) = delete;
    HandedToQt& operator=(HandedToQt&&) = delete;
    ~HandedToQt() { __tsan_acquire(this); }

    // Runs the wrapped handler and then releases, so the later destruction is ordered after this
    // call too; it only takes argument lists that the handler accepts.
    template <typename... Args>
    requires std::invocable<F&, Args...>
    void operator()(Args&&... args) {
        m_f(std::forward<Args>(args)...);
        __tsan_release(this);
    }

private:
    F m_f;
};
template <typename F> HandedToQt<F> handedToQt(F f) {
    return HandedToQt<F>(std::move(f));
}
#else
// Without the thread checker the same callable is returned unchanged, so both builds connect
// identical handlers.
template <typename F> F handedToQt(F f) {
    return f;
}
#endif

// One access manager per network thread, created on first use there and deleted when the thread
// finishes (a session's network threads end with it; their managers had stayed behind).
QNetworkAccessManager* networkManager() {
    // Each network thread has its own manager. The QPointer goes null once the manager is deleted,
    // so a later call on a thread whose manager was deleted builds a fresh one.
    thread_local QPointer<QNetworkAccessManager> manager;
    if (!manager) {
        manager = new QNetworkAccessManager();
        // Tying deletion to the thread's finished signal keeps the manager from outliving the
        // thread it lives on.
        QObject::connect(QThread::currentThread(), &QThread::finished, manager, &QObject::deleteLater);
        QObject::connect(manager, &QNetworkAccessManager::authenticationRequired,
                         [](QNetworkReply* reply, QAuthenticator* authenticator) {
                             // Reads the credential that startNetwork() stored on the reply; a
                             // reply without a user leaves the authenticator unfilled.
                             const QString user = reply->property(kCredentialUser).toString();
                             // Answer a challenge once; a refused credential ends the request.
                             if (!user.isEmpty() && !reply->property("afCredentialTried").toBool()) {
                                 // The flag lives on the reply, so every new attempt's reply gets
                                 // its own single try.
                                 reply->setProperty("afCredentialTried", true);
                                 authenticator->setUser(user);
                                 authenticator->setPassword(reply->property(kCredentialPassword).toString());
                             }
                         });
    }
    return manager;
}

// What a reply may hold before the socket is read no further, so a receiver slower than the
// network slows the socket down instead of letting the reply buffer a large download. Small
// enough to stay in the CPU caches: loopback downloads of 1 GiB ran about 1.5 to 2 times faster
// with 256 KiB than with 4 MiB, and the process stayed about 9 MiB smaller.
constexpr qint64 kReplyBufferBytes = 256 * 1024;

// Statuses that QtNetwork reports as errors although the server answered: these are judged
// by the status-code validation, not reported as transport failures.
bool isHTTPLevelError(QNetworkReply::NetworkError error) {
    // Compares the raw enum value: Qt numbers its content errors 201-299 and its server errors
    // 401-499, and ProtocolInvalidOperationError is the remaining one tied to an HTTP answer.
    // Example: ContentNotFoundError for a 404 returns true, so finishOnNetwork() leaves it to
    // status validation.
    const int code = static_cast<int>(error);
    return (code >= 201 && code <= 299) || code == QNetworkReply::ProtocolInvalidOperationError ||
           (code >= 401 && code <= 499);
}

// Translates Qt's error into the code stored in a transport VLError, and anything unlisted becomes
// -1. A cancel or pause also aborts with OperationCanceledError, but that reply's attempt is stale
// by then, so finishOnNetwork() never maps it.
int URLErrorCode(QNetworkReply::NetworkError error) {
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
        return -1004; // cannot connect to host
    case QNetworkReply::RemoteHostClosedError:
        return -1005; // network connection lost
    case QNetworkReply::HostNotFoundError:
        return -1003;
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError: // our transfer timeout aborts this way
        return -1001;
    case QNetworkReply::SslHandshakeFailedError:
        return -1202; // server certificate untrusted
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
        return -1009; // not connected
    case QNetworkReply::ProtocolFailure:
    case QNetworkReply::ProtocolUnknownError:
        return -1011; // bad server response
    default:
        return -1;
    }
}

// Sorts the codes and folds each run of consecutive values into "a-b". Example: 200 to 299 gives
// "200-299"; {200, 201, 204} gives "200-201,204"; an empty set gives an empty string.
QString rangesDescription(const QSet<int>& codes) {
    QList<int> sorted(codes.begin(), codes.end());
    std::sort(sorted.begin(), sorted.end());
    QStringList ranges;
    for (qsizetype i = 0; i < sorted.size();) {
        qsizetype j = i;
        while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) {
            ++j;
        }
        ranges.append(i == j ? QString::number(sorted[i])
                             : QStringLiteral("%1-%2").arg(sorted[i]).arg(sorted[j]));
        i = j + 1;
    }
    return ranges.join(QLatin1Char(','));
}

VLOperationQueue& standaloneQueue() {
    // Never deleted, so it outlives static destruction in the same way as defaultNetworkQueue().
    static auto* queue = new VLOperationQueue(QStringLiteral("com.vorlen.http.standalone"), 16);
    return *queue;
}

// Only the URL and method go under the failing-request key of the error info.
QVariant describeRequest(const AFMutableURLRequest& request) {
    QVariantMap map;
    map.insert(QStringLiteral("URL"), request.url.toString());
    map.insert(QStringLiteral("method"), QString::fromLatin1(request.httpMethod));
    return map;
}

// Header names are read as Latin-1 and values as UTF-8; if fields() lists a name twice, the later
// value replaces the earlier one in the map.
QVariant describeResponse(const AFHTTPURLResponse& response) {
    QVariantMap map;
    map.insert(QStringLiteral("URL"), response.url.toString());
    map.insert(QStringLiteral("statusCode"), response.statusCode);
    map.insert(QStringLiteral("MIMEType"), response.MIMEType);
    QVariantMap headers;
    for (const auto& field : response.headers.fields()) {
        headers.insert(QString::fromLatin1(field.first), QString::fromUtf8(field.second));
    }
    map.insert(QStringLiteral("headers"), headers);
    return map;
}

// What the reply says about the response so far; nothing before a status line arrived.
std::optional<AFHTTPURLResponse> responseFromReply(QNetworkReply* reply) {
    // Without a status attribute no status line has arrived yet, except for file: URLs, which
    // never get one; such a response is built with isHTTP false, and the status checks treat it as
    // 200.
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusAttribute.isValid() && reply->url().scheme() != QLatin1String("file")) {
        return std::nullopt;
    }
    AFHTTPURLResponse response;
    response.url = reply->url();
    response.isHTTP = statusAttribute.isValid();
    response.statusCode = statusAttribute.toInt();
    for (const auto& pair : reply->rawHeaderPairs()) {
        response.headers.setValue(pair.first, pair.second);
    }
    const QString contentType = QString::fromLatin1(reply->rawHeader("Content-Type"));
    const QStringList pieces = contentType.split(QLatin1Char(';'));
    // Example: "Text/HTML; Charset=\"UTF-8\"" gives MIMEType "text/html" and textEncodingName
    // "utf-8". A missing header gives an empty MIMEType, which the content-type check treats as
    // application/octet-stream.
    response.MIMEType = pieces.value(0).trimmed().toLower();
    for (qsizetype i = 1; i < pieces.size(); ++i) {
        const QString p = pieces[i].trimmed();
        if (p.startsWith(QLatin1String("charset="), Qt::CaseInsensitive)) {
            response.textEncodingName = p.mid(8).remove(QLatin1Char('"')).toLower();
        }
    }
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    // -1 when the reply carries no Content-Length header.
    response.expectedContentLength = length.isValid() ? length.toLongLong() : -1;
    return response;
}

} // namespace

AFHTTPRequestOperation::AFHTTPRequestOperation(AFMutableURLRequest request) : m_request(std::move(request)) {
    // Each operation copies the process default at construction, so a later
    // setDefaultAdditionalCAFile() call does not reach it, while setAdditionalCAFile() still
    // changes it up to the moment the request is built.
    m_caFile = defaultAdditionalCAFile();
}

AFHTTPRequestOperation::~AFHTTPRequestOperation() = default;

// Each getter copies its value under m_lock, so the handlers writing on the network thread and
// readers on other threads see whole values.
std::optional<AFHTTPURLResponse> AFHTTPRequestOperation::response() const {
    std::lock_guard lock(m_lock);
    return m_response;
}

QByteArray AFHTTPRequestOperation::responseData() const {
    std::lock_guard lock(m_lock);
    return m_responseData;
}

QString AFHTTPRequestOperation::responseString() const {
    // Decodes as UTF-8 whatever textEncodingName says.
    return QString::fromUtf8(responseData());
}

qint64 AFHTTPRequestOperation::totalBytesRead() const {
    std::lock_guard lock(m_lock);
    return m_totalBytesRead;
}

AFHTTPRequestOperation::State AFHTTPRequestOperation::state() const {
    std::lock_guard lock(m_lock);
    return m_state;
}

// By default every 2xx status is accepted; the set is rebuilt on each call.
QSet<int> AFHTTPRequestOperation::acceptableStatusCodes() const {
    QSet<int> codes;
    for (int c = 200; c < 300; ++c) {
        codes.insert(c);
    }
    return codes;
}

bool AFHTTPRequestOperation::hasAcceptableStatusCode() const {
    const auto r = response();
    if (!r) {
        return false;
    }
    // A non-HTTP response, such as one for a file: URL, counts as status 200.
    const int status = r->isHTTP ? r->statusCode : 200;
    return acceptableStatusCodes().contains(status);
}

bool AFHTTPRequestOperation::hasAcceptableContentType() const {
    const auto r = response();
    if (!r) {
        return false;
    }
    const auto types = acceptableContentTypes();
    // A kind that returns no list accepts any content type.
    if (!types) {
        return true;
    }
    const QString mime = r->MIMEType.isEmpty() ? QStringLiteral("application/octet-stream") : r->MIMEType;
    return types->contains(mime);
}

// Status is checked before content type, so a 404 with a JSON type reports a bad server response
// rather than a decoding error. Before any response arrives the result is empty; both errors carry
// the failing request, the response and the status in their info.
VLError AFHTTPRequestOperation::validationError() const {
    std::lock_guard lock(m_lock);
    if (!m_response) {
        return {};
    }
    QVariantMap info;
    info.insert(AFNetworkingOperationFailingURLRequestErrorKey, describeRequest(m_request));
    info.insert(AFNetworkingOperationFailingURLResponseErrorKey, describeResponse(*m_response));
    info.insert(AFNetworkingErrorStatusCodeKey, m_response->statusCode);
    info.insert(QStringLiteral("NSErrorFailingURLKey"), m_request.url.toString());
    if (!hasAcceptableStatusCode()) {
        const int status = m_response->isHTTP ? m_response->statusCode : 200;
        // Example: "Expected status code in (200-299), got 404".
        info.insert(VLError::kDebugDescriptionKey, QStringLiteral("Expected status code in (%1), got %2")
                                                       .arg(rangesDescription(acceptableStatusCodes()))
                                                       .arg(status));
        return VLError(AFNetworkingErrorDomain, AFNetworkingErrorBadServerResponse, info);
    }
    if (!hasAcceptableContentType()) {
        // Dereferencing is sound here because hasAcceptableContentType() returns false only when a
        // list exists.
        QStringList types = *acceptableContentTypes();
        types.sort();
        const QString mime = m_response->MIMEType.isEmpty() ? QStringLiteral("application/octet-stream")
                                                            : m_response->MIMEType;
        info.insert(VLError::kDebugDescriptionKey, QStringLiteral("Expected content type {(%1)}, got %2")
                                                       .arg(types.join(QStringLiteral(", ")), mime));
        return VLError(AFNetworkingErrorDomain, AFNetworkingErrorCannotDecodeContentData, info);
    }
    return {};
}

// Precedence: a transport error comes first, even before the operation has finished; then, once
// finished, the validation error; then whatever processResponse() set. An unfinished operation
// without a transport error reports nothing.
VLError AFHTTPRequestOperation::error() const {
    std::lock_guard lock(m_lock);
    if (m_transportError) {
        return m_transportError;
    }
    if (m_state != State::Finished) {
        return {};
    }
    if (const VLError v = validationError()) {
        return v;
    }
    return m_processingError;
}

// The base result is the raw bytes unless an override was set; the parsing kinds replace this
// method with their own parsed value.
QVariant AFHTTPRequestOperation::responseObject() const {
    std::lock_guard lock(m_lock);
    if (m_objectOverride) {
        return *m_objectOverride;
    }
    return m_responseData;
}

// Set by processResponse() overrides; error() reports it only when neither a transport error nor a
// validation error exists.
void AFHTTPRequestOperation::setProcessingError(const VLError& error) {
    std::lock_guard lock(m_lock);
    m_processingError = error;
}

void AFHTTPRequestOperation::setResponseObjectOverride(const QVariant& object) {
    std::lock_guard lock(m_lock);
    m_objectOverride = object;
}

// deliverCompletion() clears both blocks together when either one runs, so each operation calls at
// most one of them.
void AFHTTPRequestOperation::setCompletionBlockWithSuccess(Success success, Failure failure) {
    std::lock_guard lock(m_lock);
    m_success = std::move(success);
    m_failure = std::move(failure);
}

// A null queue means the main queue, which deliverCompletion() picks.
void AFHTTPRequestOperation::setSuccessCallbackQueue(VLDispatchQueue* queue) {
    std::lock_guard lock(m_lock);
    m_successQueue = queue;
}

void AFHTTPRequestOperation::setFailureCallbackQueue(VLDispatchQueue* queue) {
    std::lock_guard lock(m_lock);
    m_failureQueue = queue;
}

// Both progress blocks are called on the main queue with the bytes of this step, the running total
// and the expected size.
void AFHTTPRequestOperation::setUploadProgressBlock(Progress block) {
    std::lock_guard lock(m_lock);
    m_uploadProgress = std::move(block);
}

void AFHTTPRequestOperation::setDownloadProgressBlock(Progress block) {
    std::lock_guard lock(m_lock);
    m_downloadProgress = std::move(block);
}

// Once set, readyRead and finishOnNetwork() write the body here instead of into responseData(),
// which then stays empty; a QFileDevice is also truncated if a resumed download starts over from
// zero.
void AFHTTPRequestOperation::setOutputStream(std::shared_ptr<QIODevice> stream) {
    std::lock_guard lock(m_lock);
    m_outputStream = std::move(stream);
}

std::shared_ptr<QIODevice> AFHTTPRequestOperation::outputStream() const {
    std::lock_guard lock(m_lock);
    return m_outputStream;
}

// Read when the request is built, so a change made while a request runs applies only to the next
// attempt.
void AFHTTPRequestOperation::setCredential(const AFCredential& credential) {
    std::lock_guard lock(m_lock);
    m_credential = credential;
}

void AFHTTPRequestOperation::setAdditionalCAFile(const QString& path) {
    std::lock_guard lock(m_lock);
    m_caFile = path;
}

void AFHTTPRequestOperation::setDefaultAdditionalCAFile(const QString& path) {
    std::lock_guard lock(defaultCAFileMutex());
    defaultCAFileStorage() = path;
}

QString AFHTTPRequestOperation::defaultAdditionalCAFile() {
    std::lock_guard lock(defaultCAFileMutex());
    return defaultCAFileStorage();
}

// startNetwork(), cancel() and pause() each read this to find the reply's thread, so they agree
// only if it stays the same while a request runs.
void AFHTTPRequestOperation::setNetworkQueue(VLDispatchQueue* queue) {
    std::lock_guard lock(m_lock);
    m_networkQueue = queue;
}

VLDispatchQueue& AFHTTPRequestOperation::defaultNetworkQueue() {
    // Lives for the whole process: operations may still be finishing while statics are destroyed.
    static auto* queue = new VLDispatchQueue(QStringLiteral("com.vorlen.http.network"));
    return *queue;
}

void AFHTTPRequestOperation::start() {
    // Queues the operation on standaloneQueue() instead of running it on the caller's thread.
    standaloneQueue().addOperation(shared_from_this());
}

// Holds a worker for the whole transfer: startNetwork() only posts to the network queue, and this
// thread waits until finishOnNetwork() or cancel() signals done. An operation cancelled before it
// ran signals done without making a request, and a paused one keeps the worker waiting.
void AFHTTPRequestOperation::main() {
    if (isCancelled()) {
        signalDone();
        return;
    }
    startNetwork();
    waitUntilDone();
}

void AFHTTPRequestOperation::waitUntilDone() {
    std::unique_lock lock(m_lock);
    // The predicate covers both spurious wakeups and a signal sent before the wait began.
    m_doneCondition.wait(lock, [this] { return m_done; });
}

void AFHTTPRequestOperation::signalDone() {
    {
        std::lock_guard lock(m_lock);
        // Because m_done is set under the lock and the notify follows, a waiter cannot miss the
        // change.
        m_done = true;
    }
    m_doneCondition.notify_all();
}

void AFHTTPRequestOperation::startNetwork() {
    // The closure and every reply handler hold this shared pointer, so the operation outlives its
    // reply even after the queue has dropped it.
    auto self = std::static_pointer_cast<AFHTTPRequestOperation>(shared_from_this());
    quint64 attempt = 0;
    VLDispatchQueue* queue = nullptr;
    {
        std::lock_guard lock(m_lock);
        // A cancelled or finished operation never starts another attempt, which also covers a
        // resume() that races with cancel().
        if (isCancelled() || m_state == State::Finished) {
            return;
        }
        m_state = State::Executing;
        // Each attempt gets a new number; the closure and every handler compare it with m_attempt
        // and do nothing once cancel() or pause() has moved the counter on.
        attempt = ++m_attempt;
        queue = m_networkQueue ? m_networkQueue : &defaultNetworkQueue();
    }
    // The rest runs on the network queue's thread, which owns the reply and the access manager for
    // that thread.
    queue->async([self, attempt] {
        AFMutableURLRequest request;
        QString caFile;
        AFCredential credential;
        qint64 offset = 0;
        QByteArray etag;
        {
            std::lock_guard lock(self->m_lock);
            // When cancel() or pause() ran before this closure, no reply is made at all.
            if (attempt != self->m_attempt) {
                return;
            }
            request = self->m_request;
            caFile = self->m_caFile;
            credential = self->m_credential;
            // A resumed attempt starts after the bytes already kept. Example: a pause after 300000
            // bytes sends "Range: bytes=300000-", plus If-Range with the earlier ETag, so a
            // resource that has changed comes back whole with status 200.
            offset = self->m_totalBytesRead;
            if (self->m_response) {
                etag = self->m_response->headers.value("ETag");
            }
            // Upload progress restarts from zero because the body is sent again from its start.
            self->m_lastUploadSent = 0;
        }
        QNetworkRequest req(request.url);
        for (const auto& field : request.headers.fields()) {
            req.setRawHeader(field.first, field.second);
        }
        if (offset > 0) {
            // Continue a paused transfer where it stopped.
            req.setRawHeader("Range", "bytes=" + QByteArray::number(offset) + "-");
            if (!etag.isEmpty()) {
                req.setRawHeader("If-Range", etag);
            }
        }
        // A body, whether a stream or bytes, that has no Content-Type header of its own gets the
        // form type.
        const bool hasBody = request.httpBodyStream || !request.httpBody.isEmpty();
        if (hasBody && !request.headers.contains("Content-Type")) {
            // The type the platform's stack sends for a body without one.
            req.setRawHeader("Content-Type", "application/x-www-form-urlencoded");
        }
        // Converts seconds to milliseconds with a floor of one second. Example: a timeoutInterval
        // of 0 or 0.2 gives 1000 ms; 30 gives 30000 ms.
        req.setTransferTimeout(static_cast<int>(std::max(1.0, request.timeoutInterval) * 1000));
        if (request.url.scheme() == QLatin1String("https")) {
            QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
            if (!caFile.isEmpty()) {
                // Naming any CA switches off the lazy loading of the system store, so the
                // system's authorities are listed explicitly beside the extra one.
                ssl.setCaCertificates(QSslConfiguration::systemCaCertificates());
                ssl.addCaCertificates(caFile);
            }
            req.setSslConfiguration(ssl);
        }
        QNetworkAccessManager* manager = networkManager();
        QNetworkReply* reply = nullptr;
        // The stream factory makes a new body device for each attempt; parenting it to the reply
        // after sending hands it to Qt, so it lives until the reply is deleted.
        if (request.httpBodyStream) {
            std::unique_ptr<QIODevice> body = request.httpBodyStream();
            reply = manager->sendCustomRequest(req, request.httpMethod, body.get());
            body.release()->setParent(reply);
        } else if (!request.httpBody.isEmpty()) {
            reply = manager->sendCustomRequest(req, request.httpMethod, request.httpBody);
        } else {
            reply = manager->sendCustomRequest(req, request.httpMethod);
        }
        // Caps what the reply buffers, so the readyRead handler below has to drain it for the
        // socket to be read further.
        reply->setReadBufferSize(kReplyBufferBytes);
        // The credential goes on the reply rather than on the manager, because the manager and its
        // handler serve every request on this thread.
        if (!credential.isEmpty()) {
            reply->setProperty(kCredentialUser, credential.user);
            reply->setProperty(kCredentialPassword, credential.password);
        }
        bool stale = false;
        {
            std::lock_guard lock(self->m_lock);
            // Second check: cancel() or pause() may have bumped the attempt while the request was
            // being built, and they then found no m_reply to abort, so this thread aborts the
            // reply itself.
            stale = attempt != self->m_attempt;
            if (!stale) {
                self->m_reply = reply;
            }
        }
        if (stale) {
            // Cancelled or paused while the request was made; every handler ignores a reply of an
            // earlier attempt.
            abortWhenSafe(reply);
        }
        // The signs of life abortWhenSafe() waits for.
        auto started = [reply] {
            reply->setProperty(kReplyStarted, true);
            if (reply->property(kAbortWhenStarted).toBool()) {
                reply->abort();
            }
        };
        // A report with nothing sent yet does not count as a sign of life.
        QObject::connect(reply, &QNetworkReply::uploadProgress, reply,
                         handedToQt([started](qint64 sent, qint64) {
                             if (sent > 0) {
                                 started();
                             }
                         }));
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, handedToQt(started));
        QObject::connect(reply, &QNetworkReply::readyRead, reply, handedToQt(started));
        // Headers are known before the body: a pause may need the ETag.
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply,
                         handedToQt([self, reply, attempt, offset] {
                             // Built before taking the lock, since it only reads the reply; an
                             // empty result, meaning no status line yet, leaves m_response as it
                             // was.
                             auto response = responseFromReply(reply);
                             std::lock_guard lock(self->m_lock);
                             if (attempt != self->m_attempt || !response) {
                                 return;
                             }
                             // Example: with offset 300000, a 206 reply keeps the first part and
                             // appends to it, while a 200 reply clears the data and the count so
                             // the full body does not follow a partial copy.
                             if (offset > 0 && response->statusCode == 200) {
                                 // The server ignored the range and sends everything again: start over rather
                                 // than append a second copy.
                                 self->m_responseData.clear();
                                 self->m_totalBytesRead = 0;
                                 if (auto* file = qobject_cast<QFileDevice*>(self->m_outputStream.get())) {
                                     file->resize(0);
                                     file->seek(0);
                                 }
                             }
                             self->m_response = std::move(response);
                         }));
        QObject::connect(reply, &QNetworkReply::readyRead, reply, handedToQt([self, reply, attempt] {
                             Progress progress;
                             qint64 received = 0;
                             qint64 total = 0;
                             qint64 expected = -1;
                             {
                                 std::lock_guard lock(self->m_lock);
                                 if (attempt != self->m_attempt) {
                                     return;
                                 }
                                 // With an output stream, the data goes through a buffer shared by
                                 // all replies on this network thread, and those replies' handlers
                                 // run one after another.
                                 if (self->m_outputStream) {
                                     // Straight from the reply into the stream through one reused buffer: no
                                     // allocation per piece.
                                     thread_local std::unique_ptr<char[]> buffer(new char[kReplyBufferBytes]);
                                     for (;;) {
                                         const qint64 n = reply->read(buffer.get(), kReplyBufferBytes);
                                         if (n <= 0) {
                                             break;
                                         }
                                         self->m_outputStream->write(buffer.get(), n);
                                         received += n;
                                     }
                                 } else {
                                     const QByteArray chunk = reply->readAll();
                                     self->m_responseData.append(chunk);
                                     received = chunk.size();
                                 }
                                 self->m_totalBytesRead += received;
                                 total = self->m_totalBytesRead;
                                 // This is the Content-Length of this reply, so for a resumed 206
                                 // it counts only the remaining part while total includes the
                                 // earlier bytes; it is 0 when the header is absent.
                                 expected = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
                                 progress = self->m_downloadProgress;
                             }
                             // Gives the bytes of this read, the running total and the expected
                             // length; a block set after this read is copied only on later reads.
                             if (progress && received > 0) {
                                 const quint64 n = static_cast<quint64>(received);
                                 VLDispatchQueue::main().async(
                                     [progress, n, total, expected] { progress(n, total, expected); });
                             }
                         }));
        QObject::connect(reply, &QNetworkReply::uploadProgress, reply,
                         handedToQt([self, attempt](qint64 sent, qint64 total) {
                             Progress progress;
                             qint64 delta = 0;
                             {
                                 std::lock_guard lock(self->m_lock);
                                 // Reports only growth, and m_lastUploadSent is reset to 0 for
                                 // each attempt, so repeated or smaller counts are dropped.
                                 // Example: 1000 then 4000 bytes sent give deltas of 1000 and
                                 // 3000.
                                 if (attempt != self->m_attempt || !self->m_uploadProgress ||
                                     sent <= self->m_lastUploadSent) {
                                     return;
                                 }
                                 delta = sent - self->m_lastUploadSent;
                                 self->m_lastUploadSent = sent;
                                 progress = self->m_uploadProgress;
                             }
                             VLDispatchQueue::main().async([progress, delta, sent, total] {
                                 progress(static_cast<quint64>(delta), sent, total);
                             });
                         }));
        QObject::connect(reply, &QNetworkReply::finished, reply, handedToQt([self, reply, attempt] {
                             bool current = false;
                             {
                                 std::lock_guard lock(self->m_lock);
                                 // current decides whether this finish counts at all; a reply from
                                 // an older attempt is only deleted.
                                 current = attempt == self->m_attempt;
                                 // Also when a cancel or pause has already moved on to the next attempt: its
                                 // abort runs after this on the same thread and must not find the reply
                                 // deleted below (aborting the freed reply crashed the process).
                                 if (self->m_reply == reply) {
                                     self->m_reply = nullptr;
                                 }
                             }
                             if (current) {
                                 self->finishOnNetwork(reply);
                             }
                             // deleteLater rather than delete, since the reply is still inside its
                             // finished emission; by now m_reply no longer points at it, so no
                             // later abort can reach it.
                             reply->deleteLater();
                         }));
    });
}

void AFHTTPRequestOperation::finishOnNetwork(QNetworkReply* reply) {
    // Bytes still unread at finish go the same way that readyRead sends them.
    const QByteArray rest = reply->readAll();
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    {
        std::lock_guard lock(m_lock);
        if (!rest.isEmpty()) {
            if (m_outputStream) {
                m_outputStream->write(rest);
            } else {
                m_responseData.append(rest);
            }
            m_totalBytesRead += rest.size();
        }
        // Refreshes the response from the final headers; when no status line ever arrived, any
        // response stored by metaDataChanged is kept.
        if (auto response = responseFromReply(reply)) {
            m_response = std::move(response);
        }
        const auto qtError = reply->error();
        // A failure counts as transport only when no HTTP answer came or Qt's error is not an
        // HTTP-level one. Example: a 404 has a status attribute and ContentNotFoundError, so no
        // transport error is set and validationError() reports it; a refused connection has no
        // status and gets a transport error.
        if (qtError != QNetworkReply::NoError && !(statusAttribute.isValid() && isHTTPLevelError(qtError))) {
            QVariantMap info;
            info.insert(VLError::kDebugDescriptionKey, reply->errorString());
            info.insert(QStringLiteral("NSErrorFailingURLKey"), m_request.url.toString());
            info.insert(QStringLiteral("QNetworkReplyError"), static_cast<int>(qtError));
            info.insert(AFNetworkingOperationFailingURLRequestErrorKey, describeRequest(m_request));
            if (m_response) {
                info.insert(AFNetworkingOperationFailingURLResponseErrorKey, describeResponse(*m_response));
            }
            m_transportError = VLError(AFURLErrorDomain, URLErrorCode(qtError), info);
        }
        if (m_outputStream) {
            // Waits with no time limit for the stream to write out its bytes before the operation
            // is marked finished, so the output is complete when the completion blocks run.
            m_outputStream->waitForBytesWritten(-1);
        }
        m_state = State::Finished;
    }
    // Completion is queued before main() is woken, so the callbacks are already scheduled when the
    // worker returns.
    deliverCompletion();
    signalDone();
}

void AFHTTPRequestOperation::deliverCompletion() {
    auto self = std::static_pointer_cast<AFHTTPRequestOperation>(shared_from_this());
    VLError failureNow;
    VLDispatchQueue* successQueue = nullptr;
    VLDispatchQueue* failureQueue = nullptr;
    {
        std::lock_guard lock(m_lock);
        // Delivers at most once, and a cancelled operation delivers nothing.
        if (m_delivered || isCancelled()) {
            return;
        }
        m_delivered = true;
        failureNow = m_transportError ? m_transportError : validationError();
        successQueue = m_successQueue ? m_successQueue : &VLDispatchQueue::main();
        failureQueue = m_failureQueue ? m_failureQueue : &VLDispatchQueue::main();
    }
    // Takes the failure block and clears both blocks under the lock, so whichever path runs first
    // leaves the other nothing to call; a cancel between scheduling and running stops the call.
    auto fail = [self](const VLError& error) {
        Failure failure;
        {
            std::lock_guard lock(self->m_lock);
            failure = std::move(self->m_failure);
            self->m_failure = nullptr;
            self->m_success = nullptr;
        }
        if (failure && !self->isCancelled()) {
            failure(self.get(), error);
        }
    };
    // A transport or validation failure skips processResponse() entirely.
    if (failureNow) {
        failureQueue->async([fail, failureNow] { fail(failureNow); });
        return;
    }
    successQueue->async([self, fail, failureQueue] {
        if (self->isCancelled()) {
            return;
        }
        bool process = false;
        {
            std::lock_guard lock(self->m_lock);
            // processResponse() runs only once, even if this block is run again.
            process = !self->m_processed;
            self->m_processed = true;
        }
        if (process) {
            self->processResponse();
        }
        // error() now includes any processing error that processResponse() set; it goes to the
        // failure queue, and the block is called directly when this thread is already on that
        // queue.
        const VLError processingError = self->error();
        if (processingError) {
            if (failureQueue->isCurrent()) {
                fail(processingError);
            } else {
                failureQueue->async([fail, processingError] { fail(processingError); });
            }
            return;
        }
        Success success;
        {
            std::lock_guard lock(self->m_lock);
            success = std::move(self->m_success);
            self->m_success = nullptr;
            self->m_failure = nullptr;
        }
        if (success) {
            // For the parsing kinds this is their parsed value; for the base class it is the raw
            // bytes or the override.
            success(self.get(), self->responseObject());
        }
    });
}

// Takes the live reply away from the operation and aborts it on the network thread that owns it.
void AFHTTPRequestOperation::abortReplyOn(VLDispatchQueue* queue) {
    // The swap takes the reply out under the lock, so this abort and the finished handler never
    // both act on it; if the reply has already finished, m_reply is null and nothing is aborted.
    auto self = std::static_pointer_cast<AFHTTPRequestOperation>(shared_from_this());
    queue->async([self] {
        QNetworkReply* reply = nullptr;
        {
            std::lock_guard lock(self->m_lock);
            std::swap(reply, self->m_reply);
        }
        if (!reply) {
            return;
        }
        abortWhenSafe(reply);
    });
}

void AFHTTPRequestOperation::cancel() {
    VLDispatchQueue* queue = nullptr;
    {
        std::lock_guard lock(m_lock);
        if (isCancelled()) {
            return;
        }
        // The operation is marked cancelled even after it has finished, which still stops any
        // queued completion block from calling user code.
        VLOperation::cancel();
        if (m_state == State::Finished) {
            return;
        }
        // Bumping the attempt makes the network closure and every pending handler ignore the
        // current reply, and marking the operation Finished keeps startNetwork() and resume() from
        // starting another attempt.
        ++m_attempt;
        m_state = State::Finished;
        queue = m_networkQueue ? m_networkQueue : &defaultNetworkQueue();
    }
    abortReplyOn(queue);
    // Wakes main() at once; the abort of the reply follows on the network thread.
    signalDone();
}

void AFHTTPRequestOperation::pause() {
    VLDispatchQueue* queue = nullptr;
    {
        std::lock_guard lock(m_lock);
        // Only an executing, uncancelled operation pauses. main() keeps waiting, and the kept data
        // and byte count are where resume() continues from.
        if (m_state != State::Executing || isCancelled()) {
            return;
        }
        ++m_attempt;
        m_state = State::Paused;
        queue = m_networkQueue ? m_networkQueue : &defaultNetworkQueue();
    }
    abortReplyOn(queue);
}

void AFHTTPRequestOperation::resume() {
    {
        std::lock_guard lock(m_lock);
        if (m_state != State::Paused || isCancelled()) {
            return;
        }
        // Ready here, then Executing in startNetwork(), which makes a new attempt with a Range
        // request starting at m_totalBytesRead.
        m_state = State::Ready;
    }
    startNetwork();
}

// ---- kinds ------------------------------------------------------------------------------

namespace {

bool acceptsAnyOf(const AFMutableURLRequest& request, const QStringList& types,
                  const QStringList& extensions) {
    const QString accept = request.valueForHTTPHeaderField(QStringLiteral("Accept"));
    for (const QString& item : accept.split(QLatin1Char(','))) {
        if (types.contains(item.split(QLatin1Char(';')).value(0).trimmed())) {
            return true;
        }
    }
    return extensions.contains(QFileInfo(request.url.path()).suffix().toLower());
}

// Compared exactly against the lowercased MIMEType that responseFromReply() stores.
const QStringList kJSONTypes = {QStringLiteral("application/json"), QStringLiteral("text/json"),
                                QStringLiteral("text/javascript")};
const QStringList kXMLTypes = {QStringLiteral("application/xml"), QStringLiteral("text/xml")};
const QStringList kPlistTypes = {QStringLiteral("application/x-plist")};
const QStringList kImageTypes = {QStringLiteral("image/tiff"),      QStringLiteral("image/jpeg"),
                                 QStringLiteral("image/gif"),       QStringLiteral("image/png"),
                                 QStringLiteral("image/ico"),       QStringLiteral("image/x-icon"),
                                 QStringLiteral("image/bmp"),       QStringLiteral("image/x-bmp"),
                                 QStringLiteral("image/x-xbitmap"), QStringLiteral("image/x-win-bitmap")};

// The error info holds only the debug description.
VLError parseError(const QString& message) {
    return VLError(AFNetworkingErrorDomain, AFNetworkingErrorCannotParseResponse,
                   {{QString::fromLatin1(VLError::kDebugDescriptionKey), message}});
}

} // namespace

bool AFJSONRequestOperation::canProcessRequest(const AFMutableURLRequest& request) {
    return acceptsAnyOf(request, kJSONTypes, {QStringLiteral("json")});
}

std::optional<QStringList> AFJSONRequestOperation::acceptableContentTypes() const {
    return kJSONTypes;
}

QVariant AFJSONRequestOperation::responseObject() const {
    std::lock_guard lock(m_lock);
    // An undefined m_json, meaning nothing was parsed or the body was empty, gives a null
    // QVariant.
    return m_json.isUndefined() ? QVariant() : m_json.toVariant();
}

QJsonValue AFJSONRequestOperation::responseJSON() const {
    std::lock_guard lock(m_lock);
    return m_json;
}

void AFJSONRequestOperation::processResponse() {
    const QByteArray data = responseData();
    // An empty body or a single space gives neither an object nor an error, so the request
    // succeeds with a null responseObject().
    if (data.isEmpty() || data == " ") {
        return; // no object and no error
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(data);
    // Strict UTF-8 comes first: invalid bytes fail the operation instead of being replaced.
    if (decoder.hasError()) {
        setProcessingError(
            parseError(QStringLiteral("Operation responseData failed decoding as a UTF-8 string")));
        return;
    }
    // Wrapping the text in a list lets bare scalars ("1", "\"x\"") parse as well.
    QJsonParseError jsonError;
    // Example: the body "42" becomes "[42\n]" and parses to the single element 42, while "1,2"
    // parses to two elements and fails the size check. The reported offset is reduced by one for
    // the added "[".
    const QJsonDocument document = QJsonDocument::fromJson("[" + text.toUtf8() + "\n]", &jsonError);
    if (jsonError.error != QJsonParseError::NoError || document.array().size() != 1) {
        setProcessingError(parseError(QStringLiteral("JSON text did not parse: %1 at offset %2")
                                          .arg(jsonError.errorString())
                                          .arg(std::max(0, jsonError.offset - 1))));
        return;
    }
    std::lock_guard lock(m_lock);
    m_json = document.array().at(0);
}

bool AFXMLRequestOperation::canProcessRequest(const AFMutableURLRequest& request) {
    return acceptsAnyOf(request, kXMLTypes, {QStringLiteral("xml")});
}

std::optional<QStringList> AFXMLRequestOperation::acceptableContentTypes() const {
    return kXMLTypes;
}

void AFXMLRequestOperation::processResponse() {
    // Only checks that the XML is well-formed by reading it to the end; no parsed value is stored
    // here.
    QXmlStreamReader xml(responseData());
    while (!xml.atEnd()) {
        xml.readNext();
    }
    if (xml.hasError()) {
        setProcessingError(parseError(QStringLiteral("XML did not parse: %1").arg(xml.errorString())));
    }
}

bool AFPropertyListRequestOperation::canProcessRequest(const AFMutableURLRequest& request) {
    return acceptsAnyOf(request, kPlistTypes, {QStringLiteral("plist")});
}

std::optional<QStringList> AFPropertyListRequestOperation::acceptableContentTypes() const {
    return kPlistTypes;
}

QVariant AFPropertyListRequestOperation::responseObject() const {
    std::lock_guard lock(m_lock);
    return m_plist;
}

void AFPropertyListRequestOperation::processResponse() {
    QString message;
    // AFPropertyListFromXMLData reports failure with an empty result and fills the message.
    const auto value = AFPropertyListFromXMLData(responseData(), &message);
    if (!value) {
        setProcessingError(parseError(QStringLiteral("Property list did not parse: %1").arg(message)));
        return;
    }
    std::lock_guard lock(m_lock);
    m_plist = *value;
}

// The "cur" extension is accepted even though kImageTypes lists no cursor type.
bool AFImageRequestOperation::canProcessRequest(const AFMutableURLRequest& request) {
    return acceptsAnyOf(request, kImageTypes,
                        {QStringLiteral("tif"), QStringLiteral("tiff"), QStringLiteral("jpg"),
                         QStringLiteral("jpeg"), QStringLiteral("gif"), QStringLiteral("png"),
                         QStringLiteral("ico"), QStringLiteral("bmp"), QStringLiteral("cur")});
}

std::optional<QStringList> AFImageRequestOperation::acceptableContentTypes() const {
    return kImageTypes;
}
