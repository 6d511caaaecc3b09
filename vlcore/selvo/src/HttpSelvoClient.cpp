/*
 * Implements the file-service client's core: helpers, error scrubbing, the cancellation state,
 * set-up, credentials, the token's life, request signing and sending, reply decoding, and task and
 * progress plumbing. A public call wraps its work in a task with startTask. The task body runs on
 * taskQueue and calls exchange, which runs ensureToken, then parametersWithACLPrefix, then
 * perform. perform blocks that worker until the operation ends, and onMain posts the outcome.
 * credentialsMutex guards the credentials, the token, the in-flight flag and the timer generation.
 * requestMutex serializes use of the base client's request builder and default headers. The shared
 * alive flag drops every callback, tick and report once destruction begins.
 */
#include "selvo/HttpSelvoClient.h"

#include "SelvoPrivate.h"
#include "env/VLBuildInfo.h"
#include "http/AFNetworkReachability.h"
#include "index/VLDigest.h"
#include "platform/VLPaths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Posted by the API host's reachability block with this client as sender; the observer registered
// in setupReachbilityForHost matches on this name and that sender.
constexpr const char* kReachabilityNotification = "com.halvex.t.selvo.ApiHostReachabilityChanged";

// Every client reports here, so a sync on this one serial queue, in setAPIDelegate or the
// destructor, waits for any report already running, whichever client queued it.
VLDispatchQueue& progressQueue() {
    // Created once, on first use, and kept for the process: delegates of any client report here.
    static auto* queue = new VLDispatchQueue(QStringLiteral("com.tavrin.selvo.progress"));
    return *queue;
}

QString hostBaseURL(const QString& host) {
    // Hosts are deployment settings: a full base URL, or a bare host name served over HTTPS.
    if (host.contains(QLatin1String("://"))) {
        QString url = host;
        while (url.endsWith(QLatin1Char('/'))) {
            url.chop(1);
        }
        return url;
    }
    return QStringLiteral("https://%1").arg(host);
}

} // namespace

// ---- free helpers ---------------------------------------------------------------------------

quint64 selvo_unixTimestamp() {
    // Qt returns a signed qint64 count of milliseconds; it is cast to the unsigned type that the
    // signatures and token expiries use.
    return static_cast<quint64>(QDateTime::currentMSecsSinceEpoch());
}

// Example: "0aff1" yields the two bytes 0x0a and 0xff; the lone trailing "1" is ignored.
QByteArray selvo_dataWithHexString(const QString& hex) {
    QByteArray out;
    out.reserve(hex.size() / 2);
    // The i + 1 < size test stops before an unpaired last digit, so an odd-length input drops it
    // instead of reading past the end.
    for (qsizetype i = 0; i + 1 < hex.size(); i += 2) {
        bool ok = false;
        const int byte = hex.mid(i, 2).toInt(&ok, 16);
        // A pair that is not valid hex becomes a zero byte instead of failing, so the output
        // always holds exactly size / 2 bytes.
        out.append(static_cast<char>(ok ? byte : 0));
    }
    return out;
}

// mkstemp creates the file exclusively, so two callers never get the same name. The descriptor is
// closed at once, and the empty file stays on disk for the caller to open by path.
QString selvo_genTempPath() {
    const QString dir = VLPaths::privateTempDir(QString::fromLatin1(VLBuildInfo::kBundleIdentifier));
    if (dir.isEmpty()) {
        return {};
    }
    // encodeName converts to the local 8-bit form the system call expects, and mkstemp overwrites
    // the six X's in this writable buffer; decodeName turns the result back into a QString.
    QByteArray path = QFile::encodeName(dir + QStringLiteral("/selvotemp.XXXXXX"));
    const int fd = ::mkstemp(path.data());
    if (fd < 0) {
        return {};
    }
    ::close(fd);
    return QFile::decodeName(path);
}

namespace {

// The failing URL in an error carries the token and the signature in its query: errors travel to
// callers that may show or log them, so only the URL's path stays.
QVariant withoutQueries(const QVariant& value) {
    if (value.typeId() == QMetaType::QVariantMap) {
        QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it) {
            it.value() = withoutQueries(it.value());
        }
        return map;
    }
    if (value.typeId() == QMetaType::QString) {
        const QString text = value.toString();
        if (text.startsWith(QLatin1String("http://")) || text.startsWith(QLatin1String("https://"))) {
            return QUrl(text).adjusted(QUrl::RemoveQuery | QUrl::RemoveUserInfo).toString();
        }
    }
    return value;
}

// A value without an error is returned as it is; otherwise only the copy's userInfo is rewritten,
// and domain and code stay the same.
VLError scrubbedError(const VLError& error) {
    if (!error) {
        return error;
    }
    VLError clean = error;
    clean.userInfo() = withoutQueries(error.userInfo()).toMap();
    return clean;
}

} // namespace

// Every cancellation takes this one shape: code 709 with the message "cancelled".
VLError SelvoCancelledError() {
    return SelvoMakeError(SelvoErrorCancelled, QStringLiteral("cancelled"));
}

// A refusal comes in two shapes. One is the service's own code 401, either from a JSON body or as
// mapped by exchange from an HTTP 200 reply. The other is an HTTP 401 status from the request
// layer.
bool SelvoIsTokenRefusal(const VLError& error) {
    if (error.domain() == QLatin1String(kSelvoErrorDomain) && error.code() == 401) {
        return true;
    }
    return error.domain() == QLatin1String(AFNetworkingErrorDomain) && SelvoHTTPStatusCode(error) == 401;
}

// ---- cancellation ---------------------------------------------------------------------------

void SelvoCancelState::cancel() {
    // The operations are swapped out under the lock and cancelled outside it, so an operation's
    // cancel handling never runs while m_mutex is held. A second call returns early and cancels
    // nothing twice.
    std::set<std::shared_ptr<AFHTTPRequestOperation>> operations;
    {
        std::lock_guard lock(m_mutex);
        if (m_cancelled) {
            return;
        }
        m_cancelled = true;
        operations.swap(m_operations);
    }
    // Wakes threads in sleepFor, so a retry pause ends as soon as the task is cancelled instead of
    // running its full length.
    m_wake.notify_all();
    for (const auto& op : operations) {
        op->cancel();
    }
}

bool SelvoCancelState::isCancelled() const {
    std::lock_guard lock(m_mutex);
    return m_cancelled;
}

// The cancelled check and the insert share one lock. An operation is therefore either refused
// here, or it is in m_operations when cancel swaps them out; none can slip between the two.
bool SelvoCancelState::attach(const std::shared_ptr<AFHTTPRequestOperation>& operation) {
    std::lock_guard lock(m_mutex);
    if (m_cancelled) {
        return false;
    }
    m_operations.insert(operation);
    return true;
}

void SelvoCancelState::detach(const std::shared_ptr<AFHTTPRequestOperation>& operation) {
    std::lock_guard lock(m_mutex);
    m_operations.erase(operation);
}

// True only when the full pause passed without a cancellation. Example: a 1000 ms chunk retry
// pause cancelled after 300 ms returns false at once. Because of the predicate, a state cancelled
// beforehand returns false without waiting.
bool SelvoCancelState::sleepFor(int ms) {
    std::unique_lock lock(m_mutex);
    m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_cancelled; });
    return !m_cancelled;
}

// ---- set-up ---------------------------------------------------------------------------------

HttpSelvoClient::HttpSelvoClient() : HttpSelvoClient(SelvoConfig::onlineConfig()) {}

// The base client gets no base URL because every request uses an absolute endpoint URL from the
// table. Private is built before setupWithConfig because that call fills it.
HttpSelvoClient::HttpSelvoClient(const SelvoConfig& config)
    : AFHTTPClient(QUrl()), d(std::make_shared<Private>(this)) {
    setupWithConfig(config);
}

// alive goes false first, so queued onMain blocks, timer ticks and reachability handlers stop. It
// also makes startTask cancel any task it creates from now on.
HttpSelvoClient::~HttpSelvoClient() {
    d->alive->store(false);
    stopRefreshTokenTimer();
    d->reachObserver.reset();
    d->apiReachability.reset();
    // A match-all predicate cancels every unfinished task of each kind. Each task's current
    // request ends through its cancel state, and the failure it then posts is dropped by onMain,
    // since alive is already false.
    d->cancelTasks(SelvoTask::Kind::Upload, [](const SelvoTask&) { return true; });
    d->cancelTasks(SelvoTask::Kind::Download, [](const SelvoTask&) { return true; });
    d->cancelTasks(SelvoTask::Kind::Other, [](const SelvoTask&) { return true; });
    // The workers use this client's request building and queue: wait until they are done.
    d->taskQueue->waitUntilAllOperationsAreFinished();
    d->uploadQueue->waitUntilAllOperationsAreFinished();
    // A sync on the progress queue from the progress queue itself would wait on its own running
    // block forever, so it is skipped there.
    if (!progressQueue().isCurrent()) {
        progressQueue().sync([] {}); // a report in progress ends before the delegate may go
    }
    // Operations still on the base client's queue are cancelled and awaited, so none outlives the
    // client.
    operationQueue().cancelAllOperations();
    operationQueue().waitUntilAllOperationsAreFinished();
}

// An empty appKey, appSecret or aclName falls back to a fixed string, and uid starts as a fixed
// string until setUid replaces it.
void HttpSelvoClient::setupWithConfig(const SelvoConfig& config) {
    m_config = config;
    d->config = config;
    {
        std::lock_guard lock(d->credentialsMutex);
        d->appKey = config.appKey.isEmpty() ? QStringLiteral("wxyz9876") : config.appKey;
        d->appSecret = config.appSecret.isEmpty() ? QStringLiteral("wxyz9876") : config.appSecret;
        d->acl = config.aclName.isEmpty() ? QStringLiteral("acl") : config.aclName;
        d->uid = QStringLiteral("uid");
    }
    // Used by the base client and by every operation perform creates.
    d->networkQueue = std::make_unique<VLDispatchQueue>(QStringLiteral("SelvoThumbnailNetworking"));
    // Receives operation completion callbacks and reachability notifications, so neither occupies
    // the main queue.
    d->eventQueue = std::make_unique<VLDispatchQueue>(QStringLiteral("com.halvex.t.selvo.sdk.event"));
    // Each transfer's driver blocks one thread while it waits for the network; the processor runs
    // at most five transfers at once, so this never limits it.
    d->taskQueue = std::make_unique<VLOperationQueue>(QStringLiteral("com.halvex.t.selvo.sdk.tasks"), 32);
    // Its width comes from maxUploadConcurrentCount, at least one; a setting of 0 or -3 still
    // yields one worker instead of a queue that never runs.
    d->uploadQueue = std::make_unique<VLOperationQueue>(QStringLiteral("com.halvex.t.selvo.sdk.upload"),
                                                        std::max(1, config.maxUploadConcurrentCount));
    // perform adds every request to this queue, while each waiting driver occupies a taskQueue
    // thread.
    operationQueue().setMaxConcurrentOperationCount(32);
    // The base client was built without a host, so its own monitor is stopped;
    // setupReachbilityForHost watches the API host instead.
    if (reachability()) {
        reachability()->stopMonitoring(); // the base client has no host; the API host is watched below
    }
    setNetworkQueue(d->networkQueue.get());
    // Set on the base client here; perform also sets it on each operation it builds.
    if (!config.caFile.isEmpty()) {
        setAdditionalCAFile(config.caFile);
    }

    const QString api = hostBaseURL(config.apiServerHost);
    const QString upload = hostBaseURL(config.uploadServerHost);
    const QString download = hostBaseURL(config.downloadServerHost);
    auto add = [this](const char* version, const char* name, const QString& base, const char* prefix,
                      const char* path) {
        m_endpoints[QLatin1String(version)][QLatin1String(name)] =
            base + QLatin1String(prefix) + QLatin1String(path);
    };
    const char* v10 = "/rest/1.0";
    add("1_0", "kSelvoTokenPath", api, v10, "/token");
    add("1_0", "kSelvoFile", api, v10, "/file");
    add("1_0", "kSelvoFileMeta", api, v10, "/file/meta");
    add("1_0", "kSelvoFileExt", api, v10, "/file/ext");
    add("1_0", "kSelvoChunkMeta", api, v10, "/chunk/meta");
    add("1_0", "kSelvoChunkInfo", api, v10, "/chunkinfo");
    add("1_0", "kSelvoDlCode", api, v10, "/code");
    add("1_0", "kSelvoUpFilePath", upload, v10, "/file");
    add("1_0", "kSelvoUpTransaction", upload, v10, "/file/transaction");
    add("1_0", "kSelvoUpChunk", upload, v10, "/file/chunk");
    add("1_0", "kSelvoDlFile", download, v10, "/file");
    add("1_0", "kSelvoDlImage", download, v10, "/image");
    add("1_0", "kSelvoDlChunk", download, v10, "/chunk");
    const char* v11 = "/rest/1.1";
    add("1_1", "kSelvoTokenPath", api, v11, "/token");
    add("1_1", "kSelvoUpChunk", upload, v11, "/file/chunk");
    add("1_1", "kSelvoFileHead", upload, v11, "/file/head");
    add("1_1", "kSelvoChunkHead", upload, v11, "/file/chunk/head");
    const char* v12 = "/rest/1.2";
    add("1_2", "kSelvoDlPackage", download, v12, "/package");
    add("1_2", "kSelvoStreamContent", api, v12, "/stream/content");
    add("1_2", "kSelvoStreamTask", api, v12, "/stream/task");
    // Workers look URLs up in Private's copy through url(), while m_endpoints backs
    // APIVersionDict. Neither copy changes after this point.
    d->endpoints = m_endpoints;

    const QUrl apiURL(api);
    setupReachbilityForHost(apiURL.host(), static_cast<quint16>(apiURL.port(
                                               apiURL.scheme() == QLatin1String("http") ? 80 : 443)));
    // The timer runs from set-up whatever the reachability; later notifications stop or restart
    // it.
    startRefreshTokenTimer();
}

// Any earlier observer and monitor are dropped first, so calling this again never leaves two
// watchers. With an empty host nothing is watched, and the timer keeps its state.
void HttpSelvoClient::setupReachbilityForHost(const QString& host, quint16 port) {
    d->reachObserver.reset();
    d->apiReachability.reset();
    if (host.isEmpty()) {
        return;
    }
    // Only a weak reference is captured, so the observer never keeps Private alive after the
    // client is gone.
    std::weak_ptr<Private> weak = d;
    d->reachObserver = VLNotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(kReachabilityNotification), this, d->eventQueue.get(),
        [weak](const VLNotification& n) {
            auto p = weak.lock();
            if (!p || !p->alive->load()) {
                return;
            }
            // Bit value 2 of "flags" means reachable; the status block below sets it for any
            // status above zero.
            const quint32 flags = n.userInfo.value(QStringLiteral("flags")).toUInt();
            HttpSelvoClient* client = p->q;
            // The timer chain lives on the main queue, so starting and stopping hop there. alive
            // is checked again because the destructor may have begun between the two queues.
            VLDispatchQueue::main().async([weak, client, flags] {
                auto p2 = weak.lock();
                if (!p2 || !p2->alive->load()) {
                    return;
                }
                if (flags & 2) {
                    client->startRefreshTokenTimer();
                } else {
                    client->stopRefreshTokenTimer();
                }
            });
        });
    d->apiReachability = std::make_unique<AFNetworkReachability>(host, port);
    const void* sender = this;
    // Only this client is given as sender, so observers of other clients ignore its posts.
    d->apiReachability->setStatusChangeBlock([sender](AFNetworkReachabilityStatus status) {
        VLNotificationCenter::defaultCenter().post(QString::fromLatin1(kReachabilityNotification), sender,
                                                   {{QStringLiteral("flags"), status > 0 ? 2u : 0u}});
    });
    d->apiReachability->startMonitoring();
}

// ---- credentials ----------------------------------------------------------------------------

void HttpSelvoClient::setAppKey(const QString& appKey, const QString& appSecret) {
    // Key and secret change under one lock, and signers copy them under the same lock, so no
    // signature mixes an old key with a new secret.
    std::lock_guard lock(d->credentialsMutex);
    d->appKey = appKey;
    d->appSecret = appSecret;
}

void HttpSelvoClient::setAcl(const QString& acl) {
    std::lock_guard lock(d->credentialsMutex);
    d->acl = acl;
}

// Like setAcl, this takes effect at the next parametersWithACLPrefix call; a request already
// signed keeps the old values.
void HttpSelvoClient::setUid(const QString& uid) {
    std::lock_guard lock(d->credentialsMutex);
    d->uid = uid;
}

QString HttpSelvoClient::appKey() const {
    std::lock_guard lock(d->credentialsMutex);
    return d->appKey;
}

QString HttpSelvoClient::uid() const {
    std::lock_guard lock(d->credentialsMutex);
    return d->uid;
}

QString HttpSelvoClient::acl() const {
    std::lock_guard lock(d->credentialsMutex);
    return d->acl;
}

// Queued reports read the shared box only when they run, so none reaches the old delegate after
// this store. The sync waits for a report on the progress queue that may have read the box just
// before the store.
void HttpSelvoClient::setAPIDelegate(SelvoAPIDelegate* delegate) {
    d->delegate->store(delegate);
    // Reports already running on the progress queue end before this returns.
    if (!progressQueue().isCurrent()) {
        progressQueue().sync([] {});
    }
}

// ---- token ----------------------------------------------------------------------------------

bool HttpSelvoClient::Private::needRefreshTokenLocked(quint64 now) const {
    // A token never fetched, or one dropped by tokenRefused, always needs a fetch.
    if (selvoToken.isEmpty()) {
        return true;
    }
    // An expiry at or before now, or within the margin, needs a new token.
    return tokenExpireTime <= now ||
           tokenExpireTime - now <= static_cast<quint64>(std::max<qint64>(0, config.tokenRefreshMarginMs));
}

// Example with the 300000 ms margin: an expiry 200000 ms ahead needs a refresh, and one 400000 ms
// ahead does not. The expiry ≤ now test runs first, so the unsigned subtraction never wraps, and a
// negative margin counts as 0.
bool HttpSelvoClient::needRefreshToken() const {
    std::lock_guard lock(d->credentialsMutex);
    return d->needRefreshTokenLocked(selvo_unixTimestamp());
}

QString HttpSelvoClient::selvoToken() const {
    std::lock_guard lock(d->credentialsMutex);
    return d->selvoToken;
}

quint64 HttpSelvoClient::tokenExpireTime() const {
    std::lock_guard lock(d->credentialsMutex);
    return d->tokenExpireTime;
}

// Plain concatenation with the decimal timestamp and no separators: key "k", time 5 and secret "s"
// sign the text "k5s".
QString HttpSelvoClient::tokenSignature(const QString& appKey, quint64 timestamp, const QString& appSecret) {
    return VLDigest::selvo_MD5String(appKey + QString::number(timestamp) + appSecret);
}

// Same scheme, in the order prefix, timestamp, uid, acl name, secret, with no separators between
// them.
QString HttpSelvoClient::aclSignature(const QString& prefix, quint64 timestamp, const QString& uid,
                                      const QString& acl, const QString& appSecret) {
    return VLDigest::selvo_MD5String(prefix + QString::number(timestamp) + uid + acl + appSecret);
}

// Goes straight to perform, without exchange, so a refused token request is never retried. Success
// needs all four: a JSON object, code 0, a reply that maps, and a non-empty token. Only then are
// the token and expiry stored and counted.
std::optional<SelvoToken>
HttpSelvoClient::Private::fetchToken(const QString& key, const QString& secret,
                                     const std::shared_ptr<SelvoCancelState>& cancel, VLError* error) {
    const quint64 t = selvo_unixTimestamp();
    QVariantMap params{{QStringLiteral("appKey"), key},
                       {QStringLiteral("timestamp"), t},
                       {QStringLiteral("signature"), HttpSelvoClient::tokenSignature(key, t, secret)}};
    AFMutableURLRequest request =
        buildRequest(QStringLiteral("GET"), url(QStringLiteral("1_0.kSelvoTokenPath")), params);
    // Strips the Cookie default header that parametersWithACLPrefix may have set on the client.
    request.headers.remove("Cookie"); // the token request carries only its three parameters
    const SelvoReply reply = perform(request, cancel);
    VLError e = reply.error;
    std::optional<SelvoToken> token;
    if (!e) {
        if (auto json = HttpSelvoClient::JSONDictWithData(reply.data, &e)) {
            token = SelvoToken::fromJSON(*json, &e);
            // An empty token stored as valid would count as none in needRefreshTokenLocked, so
            // every request would fetch again; such a reply fails as 707 instead.
            if (token && token->token.isEmpty()) {
                token.reset();
                e = SelvoMakeError(SelvoErrorMalformedReply, QStringLiteral("token reply without a token"));
            }
        }
    }
    if (!token) {
        if (error) {
            *error = e;
        }
        return std::nullopt;
    }
    counters.tokenFetches++;
    std::lock_guard lock(credentialsMutex);
    selvoToken = token->token;
    tokenExpireTime = token->expireTime;
    return token;
}

// Callers find the token fresh, wait for another caller's fetch, or fetch themselves. A waiter
// that wakes to a token still stale, because the shared fetch failed, loops and starts its own.
// The error returned is only this caller's own fetch error.
VLError HttpSelvoClient::Private::ensureToken(const std::shared_ptr<SelvoCancelState>& cancel) {
    std::unique_lock lock(credentialsMutex);
    for (;;) {
        if (cancel && cancel->isCancelled()) {
            return SelvoCancelledError();
        }
        if (!needRefreshTokenLocked(selvo_unixTimestamp())) {
            return {};
        }
        if (!tokenFetchInFlight) {
            break;
        }
        // Another request is fetching one: share its result (checking for cancellation meanwhile).
        tokenFetched.wait_for(lock, std::chrono::milliseconds(200));
    }
    // Key and secret are copied while the lock is held, so the fetch signs with one consistent
    // pair. The lock is then released, so other threads can read credentials during the network
    // call.
    tokenFetchInFlight = true;
    const QString key = appKey;
    const QString secret = appSecret;
    lock.unlock();
    VLError error;
    fetchToken(key, secret, cancel, &error);
    lock.lock();
    // The flag is cleared and waiters are woken whatever the outcome, or a failed fetch would
    // leave the others waiting.
    tokenFetchInFlight = false;
    tokenFetched.notify_all();
    return error;
}

// The token is cleared only when it is still the one refused, so a newer token that another thread
// stored meanwhile survives. A cleared token makes the next ensureToken fetch.
void HttpSelvoClient::Private::tokenRefused(const QString& refusedToken) {
    // The service forgot or revoked the token before its announced expiry: fetch a new one.
    std::lock_guard lock(credentialsMutex);
    if (selvoToken == refusedToken) {
        selvoToken.clear();
        tokenExpireTime = 0;
    }
}

// The fetch happens whatever the current token's freshness, and it bypasses ensureToken's shared
// in-flight flag. A cancellation during the fetch reports SelvoErrorCancelled, even though a token
// that arrived is already stored.
void HttpSelvoClient::getTokenWithAppKey(const QString& appKey, const QString& appSecret,
                                         std::function<void(const SelvoToken&)> success, Fail fail) {
    d->startTask(SelvoTask::Kind::Other, QString(),
                 [p = d.get(), appKey, appSecret, success, fail](SelvoTask& task) {
                     VLError error;
                     auto token = p->fetchToken(appKey, appSecret, task.cancelState, &error);
                     if (task.cancelState->isCancelled()) {
                         token.reset();
                         error = SelvoCancelledError();
                     }
                     p->onMain([token, error, success, fail] {
                         if (token) {
                             if (success) {
                                 success(*token);
                             }
                         } else if (fail) {
                             fail(error);
                         }
                     });
                 });
}

// The success value holds only token and expireTime, and only when this call found a refresh
// needed and ensureToken ended without error. Nothing is reported when the stored token was
// already fresh.
void HttpSelvoClient::checkTokenWithSuccess(std::function<void(const std::optional<SelvoToken>&)> success,
                                            Fail fail) {
    d->startTask(SelvoTask::Kind::Other, QString(), [p = d.get(), success, fail](SelvoTask& task) {
        bool needed = false;
        {
            std::lock_guard lock(p->credentialsMutex);
            needed = p->needRefreshTokenLocked(selvo_unixTimestamp());
        }
        VLError error = needed ? p->ensureToken(task.cancelState) : VLError();
        std::optional<SelvoToken> token;
        if (needed && !error) {
            std::lock_guard lock(p->credentialsMutex);
            SelvoToken t;
            t.token = p->selvoToken;
            t.expireTime = p->tokenExpireTime;
            token = t;
        }
        p->onMain([token, error, success, fail] {
            if (error) {
                if (fail) {
                    fail(error);
                }
            } else if (success) {
                success(token);
            }
        });
    });
}

namespace {

// One tick of the refresh timer on the main queue; a newer start or a stop retires the chain.
void scheduleRefreshTick(std::weak_ptr<HttpSelvoClient::Private> weak,
                         std::shared_ptr<std::atomic<bool>> generation, int interval,
                         std::function<void()> tick) {
    // Each tick reschedules itself after running, so the period runs from the end of one tick to
    // the start of the next. A cleared generation flag, an expired Private or a false alive ends
    // the chain at its next tick.
    VLDispatchQueue::main().after(interval, [weak, generation, interval, tick] {
        auto p = weak.lock();
        if (!p || !generation->load() || !p->alive->load()) {
            return;
        }
        tick();
        scheduleRefreshTick(weak, generation, interval, tick);
    });
}

} // namespace

// A fresh generation flag retires the previous chain, so a second start, for example from a
// reachability notification, still leaves a single chain running. The first tick comes one
// interval after the start, and the interval is at least 10 ms.
void HttpSelvoClient::startRefreshTokenTimer() {
    auto generation = std::make_shared<std::atomic<bool>>(true);
    {
        std::lock_guard lock(d->credentialsMutex);
        if (d->timerGeneration) {
            d->timerGeneration->store(false);
        }
        d->timerGeneration = generation;
    }
    HttpSelvoClient* self = this; // only called while generation holds, which the destructor ends
    scheduleRefreshTick(d, generation, std::max(10, m_config.tokenRefreshIntervalMs),
                        [self] { self->refreshTimerCallback(); });
}

// A tick already queued reads the cleared flag and returns without running or rescheduling.
void HttpSelvoClient::stopRefreshTokenTimer() {
    std::lock_guard lock(d->credentialsMutex);
    if (d->timerGeneration) {
        d->timerGeneration->store(false);
        d->timerGeneration.reset();
    }
}

bool HttpSelvoClient::isRefreshTokenTimerRunning() const {
    std::lock_guard lock(d->credentialsMutex);
    return d->timerGeneration && d->timerGeneration->load();
}

// Runs on the main queue. The check there is only a lock and a comparison, and the fetch runs in a
// worker task, so the main queue never waits on the network. A failed fetch is dropped, and the
// next tick tries again.
void HttpSelvoClient::refreshTimerCallback() {
    if (needRefreshToken()) {
        d->startTask(SelvoTask::Kind::Other, QString(),
                     [p = d.get()](SelvoTask& task) { p->ensureToken(task.cancelState); });
    }
}

// ---- signing, requests, decoding --------------------------------------------------------------

QVariantMap HttpSelvoClient::Private::parametersWithACLPrefix(const std::optional<QString>& prefix) {
    // All four values are copied under one lock, so the token, the uid, the acl name and the
    // secret used for signing belong together.
    QString token;
    QString theUid;
    QString theAcl;
    QString secret;
    {
        std::lock_guard lock(credentialsMutex);
        // A token never fetched becomes an empty, non-null string, so the map always holds a
        // string under "token".
        token = selvoToken.isNull() ? QString(QLatin1String("")) : selvoToken;
        theUid = uid;
        theAcl = acl;
        secret = appSecret;
    }
    QVariantMap params{{QStringLiteral("token"), token}};
    if (prefix) {
        // The same t goes into the parameters and into the signature.
        const quint64 t = selvo_unixTimestamp();
        params.insert(QStringLiteral("timestamp"), t);
        params.insert(QStringLiteral("acl"),
                      HttpSelvoClient::aclSignature(*prefix, t, theUid, theAcl, secret));
        // setDefaultHeader changes the base client that buildRequest uses on other threads, hence
        // requestMutex. The header then rides on every later request, including those signed
        // without a prefix. Example: uid "42" and acl "VidAzor" give
        // "SELVO_UID=42;SELVO_ACL=VidAzor".
        std::lock_guard lock(requestMutex);
        q->setDefaultHeader(QStringLiteral("Cookie"),
                            QStringLiteral("SELVO_UID=%1;SELVO_ACL=%2").arg(theUid, theAcl));
    }
    return params;
}

QVariantMap HttpSelvoClient::parametersWithACLPrefix(const std::optional<QString>& prefix) {
    return d->parametersWithACLPrefix(prefix);
}

// requestMutex keeps request building apart from default-header changes. A time-out setting of 0
// or less becomes 1 second.
AFMutableURLRequest HttpSelvoClient::Private::buildRequest(const QString& method, const QString& url,
                                                           const QVariantMap& parameters) {
    std::lock_guard lock(requestMutex);
    AFMutableURLRequest request = q->requestWithMethod(method, url, parameters);
    request.timeoutInterval = std::max(1, config.requestTimeoutSeconds);
    return request;
}

AFMutableURLRequest
HttpSelvoClient::Private::buildMultipart(const QString& url, const QVariantMap& parameters,
                                         const std::function<void(AFMultipartFormData&)>& parts) {
    std::lock_guard lock(requestMutex);
    AFMutableURLRequest request =
        q->multipartFormRequestWithMethod(QStringLiteral("POST"), url, parameters, parts);
    request.timeoutInterval = std::max(1, config.requestTimeoutSeconds);
    return request;
}

// Needs exactly two dot-separated parts. "1_0.kSelvoTokenPath" looks up version "1_0" and then the
// name; "a.b.c" or an unknown key gives an empty string.
QString HttpSelvoClient::Private::url(const QString& keyPath) const {
    const QStringList parts = keyPath.split(QLatin1Char('.'));
    return parts.size() == 2 ? endpoints.value(parts[0]).value(parts[1]) : QString();
}

QString HttpSelvoClient::endpointURL(const QString& keyPath) const {
    return d->url(keyPath);
}

// Blocks the calling worker until the operation ends. A cancellation noticed before the start or
// after the end replaces any result with SelvoErrorCancelled. With an output stream the body goes
// there, and reply.data stays empty.
SelvoReply HttpSelvoClient::Private::perform(AFMutableURLRequest request,
                                             const std::shared_ptr<SelvoCancelState>& cancel,
                                             const SelvoRequestOptions& options) {
    SelvoReply reply;
    auto op = std::make_shared<SelvoHTTPRequestOperation>(std::move(request));
    op->accepts416 = options.accepts416;
    op->selvoId = options.selvoId;
    op->path = options.path;
    op->setNetworkQueue(networkQueue.get());
    if (!config.caFile.isEmpty()) {
        op->setAdditionalCAFile(config.caFile);
    }
    // Nobody waits for these callbacks (the caller waits for the operation): keep them off the main queue.
    op->setSuccessCallbackQueue(eventQueue.get());
    op->setFailureCallbackQueue(eventQueue.get());
    if (options.output) {
        op->setOutputStream(options.output);
    }
    if (options.uploadProgress) {
        op->setUploadProgressBlock(options.uploadProgress);
    }
    // The hook sees the fully configured operation before it is attached or started.
    if (options.prepared) {
        options.prepared(op.get());
    }
    // Attaching fails once the task is cancelled, so a cancelled task never starts a request.
    // Without a cancel state no request is made, and the reply is a cancellation.
    if (!cancel || !cancel->attach(op)) {
        reply.error = SelvoCancelledError();
        return reply;
    }
    q->operationQueue().addOperation(op);
    op->waitUntilDone();
    cancel->detach(op);
    if (cancel->isCancelled()) {
        reply.error = SelvoCancelledError();
        return reply;
    }
    reply.response = op->response();
    reply.error = scrubbedError(op->error());
    if (!options.output) {
        reply.data = op->responseData();
    }
    // Example: an HTTP 403 with body {"code":1002,"msg":"no"} keeps the request layer's error and
    // status, and gains "msg" = "no" and "selvoCode" = 1002.
    if (reply.error && reply.error.domain() == QLatin1String(AFNetworkingErrorDomain) &&
        !reply.data.isEmpty()) {
        // The service explains refusals in a JSON body: keep its code and message with the error.
        const QJsonDocument doc = QJsonDocument::fromJson(reply.data);
        if (doc.isObject()) {
            const QJsonObject o = doc.object();
            reply.error.userInfo().insert(kSelvoErrorMessageKey, o.value(QStringLiteral("msg")).toString());
            reply.error.userInfo().insert(QStringLiteral("selvoCode"),
                                          o.value(QStringLiteral("code")).toInteger());
        }
    }
    return reply;
}

// At most two attempts are made. The second is made only when the first was a token refusal:
// tokenRefused drops that token, ensureToken fetches a new one, and the parameters are signed
// again with a new timestamp. A refusal on the second attempt is returned as it is.
SelvoReply
HttpSelvoClient::Private::exchange(const std::optional<QString>& aclPrefix, const QVariantMap& extra,
                                   const std::function<AFMutableURLRequest(const QVariantMap&)>& makeRequest,
                                   const std::shared_ptr<SelvoCancelState>& cancel,
                                   const SelvoRequestOptions& options) {
    for (int attempt = 0;; ++attempt) {
        SelvoReply reply;
        if (VLError e = ensureToken(cancel)) {
            reply.error = e;
            return reply;
        }
        QVariantMap params = parametersWithACLPrefix(aclPrefix);
        // The token actually sent is kept, so tokenRefused clears exactly that one and not a newer
        // token.
        const QString usedToken = params.value(QStringLiteral("token")).toString();
        // insert replaces existing keys, so an extra entry named like a signing parameter
        // overrides it.
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            params.insert(it.key(), it.value());
        }
        reply = perform(makeRequest(params), cancel, options);
        VLError refusal = reply.error;
        // A reply streamed to an output has no data here, so it is never examined for a code 401.
        if (!refusal && !options.output) {
            // A JSON reply may refuse the token with HTTP 200 and code 401.
            const QJsonDocument doc = QJsonDocument::fromJson(reply.data);
            if (doc.isObject() && doc.object().value(QStringLiteral("code")).toInteger() == 401) {
                refusal = SelvoMakeError(401);
            }
        }
        if (attempt == 0 && refusal && SelvoIsTokenRefusal(refusal)) {
            tokenRefused(usedToken);
            continue;
        }
        return reply;
    }
}

// makeRequest runs for each attempt, so a retry carries the freshly signed parameters. The object
// comes back only when the reply succeeded and its "code" is zero.
std::optional<QJsonObject> HttpSelvoClient::Private::sendJSON(const QString& method, const QString& keyPath,
                                                              const std::optional<QString>& aclPrefix,
                                                              const QVariantMap& extra,
                                                              const std::shared_ptr<SelvoCancelState>& cancel,
                                                              VLError* error) {
    const QString target = url(keyPath);
    const SelvoReply reply = exchange(
        aclPrefix, extra, [&](const QVariantMap& params) { return buildRequest(method, target, params); },
        cancel);
    VLError e = reply.error;
    std::optional<QJsonObject> json;
    if (!e) {
        json = HttpSelvoClient::JSONDictWithData(reply.data, &e);
    }
    if (!json && error) {
        *error = e;
    }
    return json;
}

// Missing, null or boolean codes count as 0 and succeed.
std::optional<QJsonObject> HttpSelvoClient::JSONDictWithData(const QByteArray& data, VLError* error) {
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        if (error) {
            *error =
                SelvoMakeError(SelvoErrorMalformedReply,
                               parseError.error != QJsonParseError::NoError
                                   ? QStringLiteral("reply is not JSON: %1").arg(parseError.errorString())
                                   : QStringLiteral("reply is not a JSON object"));
            // Nothing, or JSON that stops short, is what a connection cut mid-reply leaves.
            const bool cutShort = data.trimmed().isEmpty() ||
                                  parseError.error == QJsonParseError::UnterminatedObject ||
                                  parseError.error == QJsonParseError::UnterminatedArray ||
                                  parseError.error == QJsonParseError::UnterminatedString;
            // A reply that is empty, only whitespace, or stops inside an object, array or string
            // is marked transient, since a dropped connection leaves such bytes. Other parse
            // failures are final.
            error->userInfo().insert(kSelvoTransientKey, cutShort);
        }
        return std::nullopt;
    }
    const QJsonObject object = doc.object();
    const QJsonValue code = object.value(QStringLiteral("code"));
    qint64 value = 0;
    if (code.isDouble()) {
        // toInteger keeps a whole number exactly, and a fractional one falls back to its
        // truncation. So 3.5 fails as code 3, and 0.5 passes as 0.
        value = code.toInteger(static_cast<qint64>(code.toDouble()));
    } else if (code.isString()) {
        bool ok = false;
        // Decimal text counts too: "0" passes and "17" fails as 17. Non-numeric text becomes -1 so
        // that it still fails; empty text stays 0.
        value = code.toString().toLongLong(&ok);
        if (!ok && !code.toString().isEmpty()) {
            value = -1;
        }
    }
    if (value != 0) {
        if (error) {
            QVariantMap info;
            const QString msg = object.value(QStringLiteral("msg")).toString();
            info.insert(kSelvoErrorMessageKey, msg);
            // The server's message also becomes the error's description, but only when it is not
            // empty.
            if (!msg.isEmpty()) {
                info.insert(VLError::kDescriptionKey, msg);
            }
            *error = VLError(kSelvoErrorDomain, value, info);
        }
        return std::nullopt;
    }
    return object;
}

// ---- tasks ----------------------------------------------------------------------------------

std::shared_ptr<SelvoTask> HttpSelvoClient::Private::startTask(SelvoTask::Kind kind, const QString& key,
                                                               std::function<void(SelvoTask&)> body) {
    // The list holds weak references; expired ones are pruned before each insertion. The alive
    // test shares tasksMutex with cancelTasks, so a task started during destruction is either
    // found by the destructor's cancelTasks or cancelled here.
    auto task = std::make_shared<SelvoTask>(kind, key, std::move(body));
    {
        std::lock_guard lock(tasksMutex);
        tasks.erase(std::remove_if(tasks.begin(), tasks.end(), [](const auto& w) { return w.expired(); }),
                    tasks.end());
        tasks.push_back(task);
        if (!alive->load()) {
            task->cancelState->cancel();
        }
    }
    taskQueue->addOperation(task);
    return task;
}

// Matches are gathered under tasksMutex and cancelled outside it, so cancelling operations never
// runs under that lock. Finished and already cancelled tasks are skipped, so a repeated call for
// the same tasks returns false.
bool HttpSelvoClient::Private::cancelTasks(SelvoTask::Kind kind,
                                           const std::function<bool(const SelvoTask&)>& match) {
    std::vector<std::shared_ptr<SelvoTask>> hits;
    {
        std::lock_guard lock(tasksMutex);
        for (const auto& w : tasks) {
            if (auto t = w.lock();
                t && t->kind == kind && !t->isFinished() && !t->cancelState->isCancelled() && match(*t)) {
                hits.push_back(t);
            }
        }
    }
    for (const auto& t : hits) {
        t->cancelState->cancel();
    }
    return !hits.empty();
}

// alive is captured as a shared pointer, so the queued block can test it after the client and
// Private are gone; blocks queued before destruction are then dropped.
void HttpSelvoClient::Private::onMain(std::function<void()> f) const {
    VLDispatchQueue::main().async([flag = alive, f = std::move(f)] {
        if (flag->load()) {
            f();
        }
    });
}

// Each counter is read separately, so a snapshot taken during transfers may combine totals from
// slightly different moments.
SelvoClientStatistics HttpSelvoClient::statistics() const {
    SelvoClientStatistics s;
    s.tokenFetches = d->counters.tokenFetches.load();
    s.contentHits = d->counters.contentHits.load();
    s.filesSent = d->counters.filesSent.load();
    s.chunksSent = d->counters.chunksSent.load();
    s.chunksCommitted = d->counters.chunksCommitted.load();
    s.bytesSent = d->counters.bytesSent.load();
    s.bytesReceived = d->counters.bytesReceived.load();
    return s;
}

// ---- progress -------------------------------------------------------------------------------

void HttpSelvoClient::Private::reportUploadProgress(const QString& path, qint64 bytes, qint64 total,
                                                    qint64 expected) {
    // Nothing is queued when no delegate is set. The block reads alive and the box again when it
    // runs, and a delegate cleared in the meantime receives nothing.
    if (delegate->load()) {
        progressQueue().async([box = delegate, flag = alive, path, bytes, total, expected] {
            if (SelvoAPIDelegate* dlg = flag->load() ? box->load() : nullptr) {
                dlg->uploadProgressWithFilePath(path, bytes, total, expected);
            }
        });
    }
}

void HttpSelvoClient::Private::reportDownloadProgress(const QString& path, const QString& extraPath,
                                                      qint64 bytes, qint64 total, qint64 expected) {
    if (delegate->load()) {
        progressQueue().async([box = delegate, flag = alive, path, extraPath, bytes, total, expected] {
            if (SelvoAPIDelegate* dlg = flag->load() ? box->load() : nullptr) {
                dlg->downloadProgressWithPath(path, extraPath, bytes, total, expected);
            }
        });
    }
}

void HttpSelvoClient::Private::reportUploadedChunk(const QString& selvoId, qint64 number, qint64 total,
                                                   const QString& md5) {
    // Chunk reports go through onMain, so they follow the alive flag, and the box is read on the
    // main queue when the block runs.
    if (delegate->load()) {
        onMain([box = delegate, selvoId, number, total, md5] {
            if (SelvoAPIDelegate* dlg = box->load()) {
                dlg->sendUploadedChunkId(selvoId, number, total, md5);
            }
        });
    }
}

void HttpSelvoClient::Private::reportDownloadedChunk(const QString& chunkId, qint64 number, qint64 total,
                                                     const QString& md5) {
    if (delegate->load()) {
        onMain([box = delegate, chunkId, number, total, md5] {
            if (SelvoAPIDelegate* dlg = box->load()) {
                dlg->sendDownloadedChunkId(chunkId, number, total, md5);
            }
        });
    }
}
