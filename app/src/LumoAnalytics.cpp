/*
 * Collects analytics events, merges each with device and app facts, and posts them in batches to
 * the collector's /track endpoint. All mutable state is touched only on one serial dispatch queue:
 * setters post async blocks, readers run sync blocks, and track() stamps the time on the caller's
 * thread before queueing. Every tracked event triggers flushOnQueue, which drains the backlog
 * batch by batch, posting each batch synchronously on the queue thread. setUploadsPaused stops the
 * drain between batches. One process-wide instance is created lazily by
 * sharedInstanceWithSecurityBox.
 */
#include "app/LumoAnalytics.h"

#include "app/DLSecurityBox.h"
#include "env/VLBuildInfo.h"
#include "env/VLDeployment.h"
#include "env/VLEnvironmentInfo.h"
#include "env/VLUserDefaults.h"
#include "http/AFHTTPRequestOperation.h"
#include "platform/VLDispatch.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>
#include <cmath>

namespace {

// The generated device id is persisted under this key, so it stays the same across runs.
const QString kDeviceIdKey = QStringLiteral("LumoAnalytics-fallback-uuid");

std::mutex g_sharedLock;
LumoAnalytics* g_shared = nullptr;

// Reads at most 256 bytes of the DMI vendor file. A missing, unreadable or blank file yields
// "unknown".
QString manufacturer() {
    QFile file(QStringLiteral("/sys/class/dmi/id/sys_vendor"));
    if (file.open(QIODevice::ReadOnly)) {
        const QString vendor = QString::fromUtf8(file.read(256)).trimmed();
        if (!vendor.isEmpty()) {
            return vendor;
        }
    }
    return QStringLiteral("unknown");
}

} // namespace

// Only the first call builds the instance. The box passed to any later call is dropped, and the
// existing instance is returned.
LumoAnalytics& LumoAnalytics::sharedInstanceWithSecurityBox(std::shared_ptr<DLSecurityBox> box) {
    std::lock_guard guard(g_sharedLock);
    if (!g_shared) {
        g_shared = new LumoAnalytics(std::move(box), VLUserDefaults::sharedInstance(),
                                     VLDeployment::current().analyticsURL);
    }
    return *g_shared;
}

// Returns null until sharedInstanceWithSecurityBox has run once.
LumoAnalytics* LumoAnalytics::sharedInstance() {
    std::lock_guard guard(g_sharedLock);
    return g_shared;
}

LumoAnalytics::LumoAnalytics(std::shared_ptr<DLSecurityBox> box, VLUserDefaults& defaults,
                             const QString& serverURL)
    : m_box(std::move(box)), m_serverURL(serverURL),
      m_queue(std::make_unique<VLDispatchQueue>(QStringLiteral("com.lumoanalytics.serialQueue"))) {
    // Strips every trailing slash so that appending "/track" gives exactly one slash; a URL ending
    // in "//" loses both.
    while (m_serverURL.endsWith(QLatin1Char('/'))) {
        m_serverURL.chop(1);
    }
    // The key is copied once here. With no box or an empty key, m_appKey stays empty and events
    // carry an empty app_key.
    if (m_box && m_box->appKey()) {
        m_appKey = *m_box->appKey();
    }
    // A stored id is reused. Otherwise a fresh uppercase UUID without braces is made and persisted
    // for later runs.
    m_deviceId = defaults.persistenceObjectForKey(kDeviceIdKey).toString();
    if (m_deviceId.isEmpty()) {
        m_deviceId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        defaults.setPersistenceObjectForKey(m_deviceId, kDeviceIdKey);
    }
    // The platform's own facts under the collector's field names.
    m_automaticProperties = {
        {QStringLiteral("lumo_lib"), QStringLiteral("linux")},
        {QStringLiteral("lib_version"), QStringLiteral("0.1")},
        {QStringLiteral("app_short_version"), QString::fromLatin1(VLBuildInfo::buildNumber())},
        {QStringLiteral("app_version"), QString::fromLatin1(VLBuildInfo::shortVersion())},
        {QStringLiteral("manufacturer"), manufacturer()},
        {QStringLiteral("os"), QStringLiteral("Linux")},
        {QStringLiteral("os_version"), VLEnvironmentInfo::systemVersion()},
        {QStringLiteral("model"), VLEnvironmentInfo::deviceModel()},
    };
    // "wifi" joins the events once the network has been seen to change (whatever the change).
    m_reachabilityObserver = VLNotificationCenter::defaultCenter().addObserver(
        QStringLiteral("VLNetworkReachabilityDidChangeNotification"), nullptr, m_queue.get(),
        [this](const VLNotification&) { m_wifi = true; });
}

// The observer is removed first, so no reachability block is queued while the queue is drained.
LumoAnalytics::~LumoAnalytics() {
    m_reachabilityObserver.reset();
    // Lets a running upload finish before the queue's thread goes.
    m_queue->sync([] {});
}

QString LumoAnalytics::appKey() const {
    return m_appKey;
}

// Applied on the queue, so events tracked before this call still carry the old value.
void LumoAnalytics::setPlatform(const QString& platform) {
    m_queue->async([this, platform] { m_platform = platform; });
}

void LumoAnalytics::setChannel(const QString& channel) {
    m_queue->async([this, channel] { m_channel = channel; });
}

// An empty id is ignored, so this call cannot clear the identity.
void LumoAnalytics::identifyWithUserId(const QString& userId) {
    if (userId.isEmpty()) {
        return;
    }
    m_queue->async([this, userId] { m_userId = userId; });
}

// Blocks until all earlier queued work has run, so it sees ids set by prior identifyWithUserId
// calls.
QString LumoAnalytics::userId() const {
    QString id;
    m_queue->sync([&] { id = m_userId; });
    return id;
}

// Numeric ids become names with an "E" prefix; 42 becomes "E42".
void LumoAnalytics::trackEvent(quint64 event, const QVariantMap& properties) {
    track(QStringLiteral("E%1").arg(event), properties);
}

void LumoAnalytics::track(const QString& name, const QVariantMap& properties) {
    // Milliseconds since the epoch, taken on the caller's thread so that time spent waiting in the
    // queue does not shift the timestamp.
    const qint64 time = std::llround(double(QDateTime::currentMSecsSinceEpoch()));
    m_queue->async([this, name, properties, time] {
        // Order decides which value wins. Super properties overwrite same-named automatic,
        // app_key, time, user_id and device_id entries, but channel_id, platform_id and event are
        // inserted later and override them. Caller properties stay nested under "properties".
        QVariantMap event = m_automaticProperties;
        if (m_wifi) {
            event.insert(QStringLiteral("wifi"), true);
        }
        event.insert(QStringLiteral("app_key"), m_appKey);
        event.insert(QStringLiteral("time"), time);
        if (!m_userId.isEmpty()) {
            event.insert(QStringLiteral("user_id"), m_userId);
        }
        event.insert(QStringLiteral("device_id"), m_deviceId);
        event.insert(m_superProperties);
        if (!properties.isEmpty()) {
            event.insert(QStringLiteral("properties"), properties);
        }
        if (!m_channel.isEmpty()) {
            event.insert(QStringLiteral("channel_id"), m_channel);
        }
        if (!m_platform.isEmpty()) {
            event.insert(QStringLiteral("platform_id"), m_platform);
        }
        event.insert(QStringLiteral("event"), name);
        m_eventsQueue.append(event);
        // Caps the backlog at kMaxQueuedEvents by dropping the oldest events first.
        while (m_eventsQueue.size() > kMaxQueuedEvents) {
            m_eventsQueue.removeFirst();
        }
        // Each event starts a flush, which returns at once while uploads are paused or a flush is
        // already running.
        flushOnQueue();
    });
}

// Runs on the queue, so it covers every event tracked before the call.
void LumoAnalytics::flush() {
    m_queue->async([this] { flushOnQueue(); });
}

// Unpausing drains the backlog at once. Pausing stops the drain loop before its next batch.
void LumoAnalytics::setUploadsPaused(bool paused) {
    m_queue->async([this, paused] {
        m_paused = paused;
        flushOnQueue();
    });
}

// Runs sync, so the observer is in place for every batch posted after this returns.
void LumoAnalytics::setBatchObserver(std::function<void(int, int, const QByteArray&)> observer) {
    m_queue->sync([&] { m_observer = std::move(observer); });
}

QVariantList LumoAnalytics::queuedEvents() const {
    QVariantList copy;
    m_queue->sync([&] { copy = m_eventsQueue; });
    return copy;
}

void LumoAnalytics::flushOnQueue() {
    // A flush already running keeps draining, so this call has nothing to add.
    if (m_paused || m_flushing) {
        return;
    }
    m_flushing = true;
    while (!m_eventsQueue.isEmpty() && !m_paused) {
        // The batch leaves the queue before it is posted: a failed post loses it, and events
        // recorded meanwhile are never sent twice.
        const int count = std::min<int>(kBatchSize, int(m_eventsQueue.size()));
        // Batches take events from the front in order. If kBatchSize were 50, a backlog of 120
        // would go out as batches of 50, 50 and 20.
        const QVariantList batch = m_eventsQueue.mid(0, count);
        m_eventsQueue.erase(m_eventsQueue.begin(), m_eventsQueue.begin() + count);
        postBatch(batch);
    }
    m_flushing = false;
}

void LumoAnalytics::postBatch(const QVariantList& batch) {
    // Seconds since the epoch, rounded. The value is sent as t and is also the prefix of the
    // signed text.
    const qint64 t = std::llround(double(QDateTime::currentMSecsSinceEpoch()) / 1000.0);
    const QByteArray json = QJsonDocument(QJsonArray::fromVariantList(batch)).toJson(QJsonDocument::Compact);
    // The batch is written as compact JSON and then base64-encoded; empty JSON gives empty data.
    const QByteArray data = json.isEmpty() ? QByteArray() : json.toBase64();
    // The signed text is the decimal t followed directly by the base64 data, so t 1000 and data
    // "AbC=" give "1000AbC=". With no box or no signature, sign is sent empty. The second list
    // element is not signed.
    const std::optional<QString> sign =
        m_box ? m_box->getSignForParams({QString::number(t) + QString::fromLatin1(data), QVariant()})
              : std::nullopt;
    // Base64 is sent as it is ("+" and "/" unescaped), so the body is not form-encoded and is
    // not labelled so: a form decoder would read "+" as a space.
    const QByteArray body = "t=" + QByteArray::number(t) + "&data=" + data +
                            "&sign=" + sign.value_or(QString()).toLower().toLatin1();

    // Stays 0 when no server URL is set or when no response arrives.
    int status = 0;
    if (!m_serverURL.isEmpty()) {
        AFMutableURLRequest request;
        request.url = QUrl(m_serverURL + QStringLiteral("/track"));
        request.httpMethod = "POST";
        request.httpBody = body;
        request.timeoutInterval = 30.0;
        request.headers.setValue("Accept-Encoding", "gzip");
        request.headers.setValue("Content-Type", "text/plain; charset=utf-8");
        auto operation = std::make_shared<AFHTTPRequestOperation>(request);
        operation->start();
        // Blocks the serial queue until the response arrives, so batches go out one at a time and
        // in order.
        operation->waitUntilDone();
        if (const auto response = operation->response()) {
            status = response->statusCode;
        }
    }
    // The observer hears about every batch, including ones that were never sent (status 0), and
    // receives the base64 payload.
    if (m_observer) {
        m_observer(status, int(batch.size()), data);
    }
}
