#pragma once

#include "platform/VLNotificationCenter.h"

#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <mutex>

class DLSecurityBox;
class VLDispatchQueue;
class VLUserDefaults;

// The usage-analytics client. Each recorded event is wrapped with device and application facts,
// queued (at most 500, the oldest dropped) and posted right away to the collector's "/track" in
// signed batches of up to 50. Events live in memory only; a batch whose post fails is lost.
// Every queue change and upload runs on the serial queue "com.lumoanalytics.serialQueue"; an
// upload blocks that queue (never the caller) until the answer arrives. Public calls are
// thread-safe and return at once.
class LumoAnalytics {
public:
    static constexpr int kMaxQueuedEvents = 500;
    static constexpr int kBatchSize = 50;

    // The shared instance, created by the first call; later calls return it whatever box they pass.
    static LumoAnalytics& sharedInstanceWithSecurityBox(std::shared_ptr<DLSecurityBox> box);
    // The shared instance, or null before it was created.
    static LumoAnalytics* sharedInstance();

    // For tests: an instance with its own preferences and collector address.
    LumoAnalytics(std::shared_ptr<DLSecurityBox> box, VLUserDefaults& defaults, const QString& serverURL);
    ~LumoAnalytics();
    LumoAnalytics(const LumoAnalytics&) = delete;
    LumoAnalytics& operator=(const LumoAnalytics&) = delete;

    void setPlatform(const QString& platform);
    void setChannel(const QString& channel);
    // Ignored when empty.
    void identifyWithUserId(const QString& userId);

    // Records the event named "E<number>".
    void trackEvent(quint64 event, const QVariantMap& properties = {});
    void track(const QString& name, const QVariantMap& properties = {});
    // Posts everything queued.
    void flush();

    QString appKey() const;
    QString deviceId() const { return m_deviceId; }
    const QVariantMap& automaticProperties() const { return m_automaticProperties; }

    // While held, events queue up without being posted (for callers that batch, and tests).
    void setUploadsPaused(bool paused);
    // Runs after each batch's post on the serial queue: the HTTP status (0 for no answer), the
    // number of events and the batch's data field.
    void setBatchObserver(std::function<void(int status, int count, const QByteArray& data)> observer);
    // Waits for the serial queue to finish what was submitted so far, then returns a copy of the
    // queued events (for tests and diagnosis).
    QVariantList queuedEvents() const;
    QString userId() const;

private:
    void flushOnQueue();
    void postBatch(const QVariantList& batch);

    std::shared_ptr<DLSecurityBox> m_box;
    QString m_appKey;
    QString m_serverURL;
    QString m_deviceId;
    QVariantMap m_automaticProperties;
    QVariantMap m_superProperties;
    std::unique_ptr<VLDispatchQueue> m_queue;
    // Serial queue only:
    QVariantList m_eventsQueue;
    QString m_userId;
    QString m_platform;
    QString m_channel;
    bool m_paused = false;
    bool m_flushing = false;
    bool m_wifi = false; // set by the first reachability change
    std::function<void(int, int, const QByteArray&)> m_observer;
    VLObserver m_reachabilityObserver; // declared after m_queue: removed before the queue goes
};
