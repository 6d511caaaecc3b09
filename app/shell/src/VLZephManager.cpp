/*
 * Keeps a long-poll push channel open for one user and tells a delegate when a message arrives or
 * when changes should be fetched another way. startZeph leads to allot, which requests a host and
 * token with an MD5 digest; connect then long-polls that host, and processBody acknowledges each
 * key, informs the delegate and polls again. Failures retry with capped exponential or random
 * pauses, and repeated poll failures go back to allotting. While the channel is down, a fallback
 * timer keeps asking the delegate to fetch. Scheduled steps and transport callbacks capture
 * m_generation and the m_alive flag, so bumping the generation in start, stop or rebuild makes
 * stale callbacks do nothing.
 */
#include "shell/VLZephManager.h"

#include "account/VLClient.h"
#include "env/VLDeployment.h"
#include "http/AFHTTPRequestOperation.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrlQuery>
#include <map>

// Lowercase hex, two characters per byte.
QString zeph_hexString(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toHex());
}

QString zeph_MD5String(const QByteArray& bytes) {
    return zeph_hexString(QCryptographicHash::hash(bytes, QCryptographicHash::Md5));
}

namespace {

class HTTPZephTransport : public VLZephTransport {
public:
    explicit HTTPZephTransport(QString caFile)
        : m_caFile(std::move(caFile)), m_queue(QStringLiteral("com.vorlen.zeph"), 3) {}
    // Outstanding requests are cancelled so none completes into a destroyed transport.
    ~HTTPZephTransport() override {
        for (auto& entry : m_operations) {
            entry.second->cancel();
        }
        for (auto& operation : m_acks) {
            operation->cancel();
        }
    }

    void get(Channel channel, const QUrl& url, double timeoutSeconds, Completion completion) override {
        // A new allot or connect request cancels the previous one on that channel; acks never
        // cancel each other.
        if (channel != Channel::Ack) {
            reset(channel);
        }
        AFMutableURLRequest request;
        request.url = url;
        request.timeoutInterval = timeoutSeconds;
        request.setValueForHTTPHeaderField(AFHTTPClient::userAgent(), QStringLiteral("User-Agent"));
        auto operation = std::make_shared<AFHTTPRequestOperation>(std::move(request));
        if (!m_caFile.isEmpty()) {
            operation->setAdditionalCAFile(m_caFile);
        }
        // The completion is shared so the success and failure handlers can both hold it.
        auto shared = std::make_shared<Completion>(std::move(completion));
        operation->setCompletionBlockWithSuccess(
            [shared](AFHTTPRequestOperation* op, const QVariant&) {
                const auto response = op->response();
                (*shared)(response ? response->statusCode : 200, op->responseData(), VLError());
            },
            [shared](AFHTTPRequestOperation* op, const VLError& error) {
                const auto response = op->response();
                (*shared)(response ? response->statusCode : 0, op->responseData(), error);
            });
        if (channel == Channel::Ack) {
            // Every key of a delivery is acknowledged: a later ack must not cancel an earlier one.
            std::erase_if(m_acks, [](const auto& op) { return op->isFinished(); });
            m_acks.push_back(operation);
        } else {
            m_operations[channel] = operation;
        }
        m_queue.addOperation(operation);
    }

    void reset(Channel channel) override {
        // Resetting the ack channel cancels every ack in flight.
        if (channel == Channel::Ack) {
            for (auto& operation : m_acks) {
                operation->cancel();
            }
            m_acks.clear();
            return;
        }
        auto it = m_operations.find(channel);
        if (it != m_operations.end()) {
            it->second->cancel();
            m_operations.erase(it);
        }
    }

private:
    QString m_caFile;
    VLOperationQueue m_queue;
    std::map<Channel, std::shared_ptr<AFHTTPRequestOperation>> m_operations;
    std::vector<std::shared_ptr<AFHTTPRequestOperation>> m_acks;
};

// A connection host from the allocation answer: a host name or address with an optional port,
// nothing that could add a path, credentials or another scheme to the poll's address.
bool isValidPushHost(const QString& host) {
    // Accepts forms like "push.example.com:8080" or "[::1]:443"; rejects a slash, "@" or a scheme,
    // and does not check the port's numeric range.
    static const QRegularExpression pattern(
        QStringLiteral("^[A-Za-z0-9.\\-]+(:[0-9]{1,5})?$|^\\[[0-9A-Fa-f:.]+\\](:[0-9]{1,5})?$"));
    return !host.isEmpty() && host.size() <= 255 && pattern.match(host).hasMatch();
}

QUrl pushURL(const QString& host, const QString& path, const QList<QPair<QString, QString>>& items) {
    // The host is already validated, so only the path and the encoded query are added to the http
    // scheme.
    QUrl url(QStringLiteral("http://") + host + path);
    QUrlQuery query;
    for (const auto& item : items) {
        query.addQueryItem(item.first, QString::fromLatin1(QUrl::toPercentEncoding(item.second)));
    }
    // The values were percent-encoded above, and StrictMode keeps them as given.
    url.setQuery(query.query(QUrl::FullyEncoded), QUrl::StrictMode);
    return url;
}

} // namespace

std::shared_ptr<VLZephTransport> VLMakeHTTPZephTransport(const QString& caFile) {
    return std::make_shared<HTTPZephTransport>(caFile);
}

VLZephConfiguration VLZephConfiguration::fromDeployment(const VLDeployment& deployment) {
    VLZephConfiguration configuration;
    configuration.allotURL = QUrl(deployment.pushAllotURL);
    configuration.appId = deployment.pushAppID;
    configuration.digestConstant = deployment.pushDigestConstant;
    configuration.transport = VLMakeHTTPZephTransport(deployment.caFile);
    return configuration;
}

VLZephManager::VLZephManager(quint64 uid, VLZephManagerDelegate* delegate, VLZephConfiguration configuration)
    : m_uid(uid), m_delegate(delegate), m_config(std::move(configuration)) {
    // With no transport configured, a default HTTP transport is built without arguments.
    m_transport = m_config.transport ? m_config.transport : VLMakeHTTPZephTransport();
    if (!m_config.schedule) {
        m_config.schedule = [](int delayMs, std::function<void()> block) {
            return VLDispatchQueue::main().after(delayMs, std::move(block));
        };
    }
}

VLZephManager::~VLZephManager() {
    *m_alive = false;
    stopZeph();
}

double VLZephManager::getReConnectTime() {
    // A random whole number of seconds from 4 to 13: generate() % 10 is 0 to 9, plus 4.
    return static_cast<double>(QRandomGenerator::global()->generate() % 10 + 4);
}

QString VLZephManager::allotDigest(int appId, quint64 uid, const QString& digestConstant) {
    // Example: appId 7 and uid 42 give the MD5 of "742" followed by the constant, in UTF-8 and
    // lowercase hex.
    return zeph_MD5String((QString::number(appId) + QString::number(uid) + digestConstant).toUtf8());
}

VLCancellable VLZephManager::later(int delayMs, std::function<void()> block) {
    std::weak_ptr<bool> alive = m_alive;
    const quint64 generation = m_generation;
    // The block is dropped if the manager is gone or the generation has changed since scheduling.
    return m_config.schedule(delayMs, [this, alive, generation, block = std::move(block)] {
        if (alive.lock() && *alive.lock() && generation == m_generation) {
            block();
        }
    });
}

bool VLZephManager::startZeph() {
    // Refuses uid 0 and a second start while running.
    if (m_uid == 0 || m_running) {
        return false;
    }
    m_running = true;
    ++m_generation;
    m_nReConnectFailedCount = 0;
    m_allotFailures = 0;
    m_quickRetries = 0;
    // Called after m_running is set, so the channel-down state arms the fallback fetch at once.
    setChannelUp(false);
    allot();
    startWatchNetwork();
    return true;
}

void VLZephManager::stopZeph() {
    if (!m_running) {
        return;
    }
    // Each channel is reset, and the generation bump below makes any callback that still arrives
    // return early.
    m_transport->reset(VLZephTransport::Channel::Allot);
    m_transport->reset(VLZephTransport::Channel::Connect);
    m_transport->reset(VLZephTransport::Channel::Ack);
    m_pendingStep.cancel();
    m_fallbackFetch.cancel();
    m_fallbackArmed = false;
    // Dropping the observer lets a later startWatchNetwork install a new one.
    m_reachabilityObserver.reset();
    m_channelUp = false;
    m_running = false;
    ++m_generation;
}

bool VLZephManager::startWatchNetwork() {
    if (!m_running) {
        return false;
    }
    if (!m_reachabilityObserver) {
        std::weak_ptr<bool> alive = m_alive;
        m_reachabilityObserver = VLNotificationCenter::defaultCenter().addObserver(
            QString::fromLatin1(VLNetworkReachabilityDidChangeNotification), nullptr,
            &VLDispatchQueue::main(), [this, alive](const VLNotification& notification) {
                if (auto a = alive.lock(); a && *a) {
                    // A notification without a status reads as -1, which matches no branch.
                    networkStatusChanged(notification.userInfo.value(QStringLiteral("status"), -1).toInt());
                }
            });
    }
    return true;
}

void VLZephManager::networkStatusChanged(int status) {
    // m_networkStatus 1 means up and 2 means down; only transitions act, so repeated "reachable"
    // notices rebuild once.
    if ((status == 1 || status == 2) && m_networkStatus == 2) {
        m_networkStatus = 1;
        rebuildChannel();
    } else if (status == 0 && m_networkStatus == 1) {
        m_networkStatus = 2;
        setChannelUp(false);
    }
}

void VLZephManager::rebuildChannel() {
    if (!m_running || m_networkStatus != 1) {
        return;
    }
    // The bump invalidates every pending step and callback before the counters reset and allot
    // starts afresh.
    ++m_generation;
    m_transport->reset(VLZephTransport::Channel::Connect);
    m_transport->reset(VLZephTransport::Channel::Allot);
    m_pendingStep.cancel();
    m_nReConnectFailedCount = 0;
    m_allotFailures = 0;
    m_quickRetries = 0;
    setChannelUp(false);
    allot();
    if (m_delegate) {
        // The delegate is asked to fetch at once alongside the new allot.
        m_delegate->zephManagerShouldFetchChanges(this);
    }
}

bool VLZephManager::allot() {
    if (!m_running || m_networkStatus != 1) {
        return false;
    }
    const QString digest = allotDigest(m_config.appId, m_uid, m_config.digestConstant);
    // The absolute path replaces any path in allotURL and keeps its scheme and host.
    QUrl url = m_config.allotURL.resolved(QUrl(QStringLiteral("/allot.do")));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("appId"), QString::number(m_config.appId));
    query.addQueryItem(QStringLiteral("userid"), QString::number(m_uid));
    query.addQueryItem(QStringLiteral("digest"), digest);
    url.setQuery(query);
    std::weak_ptr<bool> alive = m_alive;
    const quint64 generation = m_generation;
    m_transport->get(VLZephTransport::Channel::Allot, url, 60.0,
                     [this, alive, generation](int, const QByteArray& body, const VLError& error) {
                         // Dropped if the manager died, was stopped, or was restarted since the
                         // request.
                         if (!alive.lock() || !*alive.lock() || generation != m_generation || !m_running) {
                             return;
                         }
                         if (error) {
                             // The delegate hears only transport errors; a bad answer retries
                             // silently.
                             if (m_delegate) {
                                 m_delegate->zephManagerDidFailToStartWithError(this, error);
                             }
                             allotFailed();
                             return;
                         }
                         const QJsonObject object = QJsonDocument::fromJson(body).object();
                         const QString host = object.value(QStringLiteral("host")).toString();
                         const QString token = object.value(QStringLiteral("token")).toString();
                         // The code must be the string "0", the host must pass isValidPushHost,
                         // and the token must be non-empty.
                         if (object.value(QStringLiteral("code")).toString() != QLatin1String("0") ||
                             !isValidPushHost(host) || token.isEmpty()) {
                             allotFailed();
                             return;
                         }
                         m_allotFailures = 0;
                         qDebug("push: channel allotted on %s", qPrintable(host));
                         m_host = host;
                         m_token = token;
                         connect();
                     });
    return true;
}

void VLZephManager::allotFailed() {
    qDebug("push: allocation failed (%d in a row)", m_allotFailures + 1);
    // The platform may be restarting: try again later rather than leave push down for good.
    setChannelUp(false);
    // The delay is min times 2 to the number of failures, capped at max; if min were 1000 ms,
    // failures 0, 1 and 2 would wait 1, 2 and 4 seconds. The shift is capped at 16 so it stays in
    // range.
    const int shift = std::min(m_allotFailures, 16);
    const int delay = static_cast<int>(
        std::min<qint64>(static_cast<qint64>(m_config.allotRetryMinMs) << shift, m_config.allotRetryMaxMs));
    ++m_allotFailures;
    m_pendingStep = later(delay, [this] { allot(); });
}

int VLZephManager::nextQuickRetryPause() {
    // Same doubling as allotFailed; the count resets on a readable poll answer, on start and on
    // rebuild.
    const int shift = std::min(m_quickRetries, 16);
    ++m_quickRetries;
    return static_cast<int>(
        std::min<qint64>(static_cast<qint64>(m_config.quickRetryMinMs) << shift, m_config.quickRetryMaxMs));
}

bool VLZephManager::connect() {
    if (!m_running || m_networkStatus != 1) {
        return false;
    }
    const QUrl url = pushURL(m_host, QStringLiteral("/buildconnection.do"),
                             {{QStringLiteral("ctype"), QStringLiteral("login")},
                              {QStringLiteral("appId"), QString::number(m_config.appId)},
                              {QStringLiteral("token"), m_token}});
    std::weak_ptr<bool> alive = m_alive;
    const quint64 generation = m_generation;
    m_transport->get(VLZephTransport::Channel::Connect, url, m_config.pollTimeoutSeconds,
                     [this, alive, generation](int statusCode, const QByteArray& body, const VLError& error) {
                         if (!alive.lock() || !*alive.lock() || generation != m_generation || !m_running) {
                             return;
                         }
                         if (error) {
                             setChannelUp(false);
                             // These codes go back to allot after a growing pause instead of
                             // polling again with the same token.
                             if (statusCode == 401 || statusCode == 403 || statusCode == 404) {
                                 // The platform no longer knows the token (it restarted): a new one,
                                 // after a pause, as a host that refuses every token answers at once.
                                 m_nReConnectFailedCount = 0;
                                 m_pendingStep = later(nextQuickRetryPause(), [this] { allot(); });
                                 return;
                             }
                             reConnectWithError(true);
                             return;
                         }
                         processBody(body);
                     });
    return true;
}

void VLZephManager::processBody(const QByteArray& body) {
    if (body.isEmpty()) {
        // A host that does not hold the poll answers empty at once: pause before the next one.
        setChannelUp(false);
        m_pendingStep = later(nextQuickRetryPause(), [this] { reConnectWithError(false); });
        return;
    }
    m_nReConnectFailedCount = 0;
    setChannelUp(true);
    qDebug("push: poll answered (%d bytes)", int(body.size()));
    QString text = QString::fromUtf8(body);
    // A body holding several objects, like "{a}{b}", keeps only the last one, from its opening
    // brace.
    const qsizetype split = text.lastIndexOf(QStringLiteral("}{"));
    if (split >= 0) {
        text = text.mid(split + 1);
    }
    // A body that lacks its leading brace gets one added before parsing.
    if (!text.startsWith(QLatin1Char('{'))) {
        text.prepend(QLatin1Char('{'));
    }
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (!document.isObject()) {
        // An answer we cannot read: poll again after a pause instead of leaving the channel idle.
        setChannelUp(false);
        reConnectWithError(true);
        return;
    }
    m_quickRetries = 0;
    const QJsonObject object = document.object();
    if (object.value(QStringLiteral("type")).toString() == QLatin1String("2")) {
        const QJsonArray st = object.value(QStringLiteral("st")).toArray();
        for (const QJsonValue& item : st) {
            const QJsonObject entry = item.toObject();
            if (entry.contains(QStringLiteral("key"))) {
                const QJsonValue key = entry.value(QStringLiteral("key"));
                // Numeric keys are sent back as decimal strings.
                m_key = key.isString() ? key.toString() : QString::number(key.toVariant().toLongLong());
                // ack() reads m_key at once, so overwriting it on the next key is harmless.
                ack();
            }
        }
        // The delegate hears once per answer, however many keys it carried.
        if (m_delegate) {
            m_delegate->zephManagerDidReceiveMessage(this);
        }
        if (!m_running) {
            return; // the delegate stopped the channel
        }
    }
    // Any other type, or a handled message, is followed by the next poll at once.
    reConnectWithError(false);
}

bool VLZephManager::ack() {
    if (!m_running || m_networkStatus != 1) {
        return false;
    }
    const QUrl url = pushURL(m_host, QStringLiteral("/ack.do"), {{QStringLiteral("key"), m_key}});
    m_transport->get(VLZephTransport::Channel::Ack, url, 60.0, [](int, const QByteArray&, const VLError&) {});
    return true;
}

bool VLZephManager::reConnectWithError(bool failed) {
    if (!m_running || m_networkStatus != 1) {
        return false;
    }
    if (!failed) {
        connect();
        return true;
    }
    setChannelUp(false);
    qDebug("push: poll failed (%d in a row)", m_nReConnectFailedCount + 1);
    // Failures one to three each retry the poll after 4 to 13 seconds; the fourth resets the count
    // and allots a new host and token.
    if (m_nReConnectFailedCount < 3) {
        ++m_nReConnectFailedCount;
        m_pendingStep = later(static_cast<int>(getReConnectTime() * 1000.0), [this] { connect(); });
    } else {
        m_nReConnectFailedCount = 0;
        allot();
    }
    return true;
}

void VLZephManager::setChannelUp(bool up) {
    // Up cancels the fallback timer; down arms it only while running.
    m_channelUp = up;
    if (up) {
        m_fallbackFetch.cancel();
        m_fallbackArmed = false;
    } else if (m_running) {
        scheduleFallbackFetch();
    }
}

void VLZephManager::scheduleFallbackFetch() {
    // The armed flag keeps a single fallback timer pending at a time.
    if (m_fallbackArmed) {
        return;
    }
    m_fallbackArmed = true;
    std::weak_ptr<bool> alive = m_alive;
    m_fallbackFetch = m_config.schedule(m_config.fallbackFetchIntervalMs, [this, alive] {
        if (auto a = alive.lock(); !a || !*a) {
            return;
        }
        // Cleared first, so the re-arm below or a later setChannelUp(false) can schedule again.
        m_fallbackArmed = false;
        if (!m_running || m_channelUp) {
            return;
        }
        if (m_delegate) {
            m_delegate->zephManagerShouldFetchChanges(this);
        }
        // Repeats every fallbackFetchIntervalMs until the channel comes up or the delegate stops
        // the manager.
        if (m_running && !m_channelUp) {
            scheduleFallbackFetch();
        }
    });
}
