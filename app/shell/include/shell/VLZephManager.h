#pragma once

#include "platform/VLDispatch.h"
#include "platform/VLError.h"
#include "platform/VLNotificationCenter.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>

class VLZephManager;
struct VLDeployment;

// Lower-case hexadecimal digests of the push channel.
QString zeph_MD5String(const QByteArray& bytes);
QString zeph_hexString(const QByteArray& bytes);

class VLZephManagerDelegate {
public:
    virtual ~VLZephManagerDelegate() = default;
    // A delivery arrived and was acknowledged: the change feed should be fetched.
    virtual void zephManagerDidReceiveMessage(VLZephManager* manager) { (void)manager; }
    // The allocation request failed in transport.
    virtual void zephManagerDidFailToStartWithError(VLZephManager* manager, const VLError& error) {
        (void)manager;
        (void)error;
    }
    // The channel is down (or was just rebuilt): changes may have been missed, fetch the feed.
    // Called every fallback interval while push is down, and once after every rebuild.
    virtual void zephManagerShouldFetchChanges(VLZephManager* manager) { (void)manager; }
};

// The HTTP GETs of the channel, one kind of request per channel (allocation, long-poll,
// acknowledgement). A new allocation or long-poll replaces the one under way; acknowledgements run
// side by side, one per key. completion runs on the main queue exactly once unless reset() dropped
// the channel first: statusCode is the HTTP status (0 when no answer arrived), body the answer's
// bytes, error set for a transport failure or a status outside 2xx.
class VLZephTransport {
public:
    enum class Channel { Allot, Connect, Ack };
    using Completion = std::function<void(int statusCode, const QByteArray& body, const VLError& error)>;
    virtual ~VLZephTransport() = default;
    virtual void get(Channel channel, const QUrl& url, double timeoutSeconds, Completion completion) = 0;
    // Drops the channel's client; its requests under way are cancelled.
    virtual void reset(Channel channel) = 0;
};

// Over the HTTP request layer: one client per channel (the allocation client is kept, the poll
// client is replaced by every request, as the platform expects one open poll per user).
std::shared_ptr<VLZephTransport> VLMakeHTTPZephTransport(const QString& caFile = {});

struct VLZephConfiguration {
    QUrl allotURL;          // allocation host (scheme, host, port)
    int appId = 1075;       // "appId" on allot and build-connection
    QString digestConstant; // mixed into the allocation digest, never sent
    double pollTimeoutSeconds = 120.0;
    int fallbackFetchIntervalMs = 30000; // change-feed fetch period while push is down
    int allotRetryMinMs = 2000;          // first pause after a failed allocation; doubles
    int allotRetryMaxMs = 60000;
    // Pause before polling again after a poll refused (401/403/404) or answered empty; doubles up
    // to the maximum and starts over after a poll that delivered something readable.
    int quickRetryMinMs = 1000;
    int quickRetryMaxMs = 60000;
    // Delayed calls (tests replace it); default: the main queue's after().
    std::function<VLCancellable(int delayMs, std::function<void()>)> schedule;
    std::shared_ptr<VLZephTransport> transport; // null: the HTTP transport

    // The allocation host, application id and digest constant of a deployment.
    static VLZephConfiguration fromDeployment(const VLDeployment& deployment);
};

// One push channel for one user: allocate a host and token, hold a long-poll open on that host,
// acknowledge every delivered key and tell the delegate, so the change feed is fetched soon after
// a change anywhere. Failed polls are retried three times after 4-13 s each, then the channel is
// allocated again; a failed allocation, a refused poll and an empty answer are retried with a
// growing pause; while no poll is open the
// delegate is asked every 30 s to fetch the feed, so a dead channel never leaves the client stale.
// Network loss silences the channel; the network's return, resuming from suspend and a change of
// network rebuild it.
//
// Main queue only: every field, every completion and every delegate call.
class VLZephManager {
public:
    VLZephManager(quint64 uid, VLZephManagerDelegate* delegate, VLZephConfiguration configuration);
    ~VLZephManager();
    VLZephManager(const VLZephManager&) = delete;
    VLZephManager& operator=(const VLZephManager&) = delete;

    // False when uid is 0 or the manager runs already.
    bool startZeph();
    void stopZeph();
    bool isRunning() const { return m_running; }

    // The steps; each refuses (false) unless running and, except startWatchNetwork, the network is up.
    bool allot();
    bool connect();
    bool ack();
    bool reConnectWithError(bool failed);
    bool startWatchNetwork();
    // The reachability handler (status 0 lost, 1 and 2 reachable).
    void networkStatusChanged(int status);
    // Drops whatever is under way and starts over with an allocation, then asks for a fetch
    // (after resume from suspend or a change of network).
    void rebuildChannel();

    static double getReConnectTime(); // whole seconds, 4 to 13
    static QString allotDigest(int appId, quint64 uid, const QString& digestConstant);

    quint64 uid() const { return m_uid; }
    int networkStatus() const { return m_networkStatus; }
    QString host() const { return m_host; }
    QString token() const { return m_token; }
    QString key() const { return m_key; }
    int nReConnectFailedCount() const { return m_nReConnectFailedCount; }
    // True while a long-poll is expected to be open (a poll answered since the last failure).
    bool isChannelUp() const { return m_channelUp; }

private:
    void processBody(const QByteArray& body);
    void allotFailed();
    int nextQuickRetryPause();
    void setChannelUp(bool up);
    void scheduleFallbackFetch();
    VLCancellable later(int delayMs, std::function<void()> block);

    const quint64 m_uid;
    VLZephManagerDelegate* m_delegate;
    VLZephConfiguration m_config;
    std::shared_ptr<VLZephTransport> m_transport;
    bool m_running = false;
    int m_networkStatus = 1;
    QString m_host;
    QString m_token;
    QString m_key;
    int m_nReConnectFailedCount = 0;
    int m_allotFailures = 0;
    int m_quickRetries = 0; // polls refused or answered empty since the last readable answer
    bool m_channelUp = false;
    bool m_fallbackArmed = false;
    // Bumped by stop and rebuild: completions and timers of an older generation are dropped, so a
    // rebuilt channel never runs two polls side by side.
    quint64 m_generation = 0;
    VLCancellable m_pendingStep;
    VLCancellable m_fallbackFetch;
    VLObserver m_reachabilityObserver;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
