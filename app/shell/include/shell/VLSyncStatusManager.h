#pragma once

#include "platform/VLDispatch.h"
#include "sync/VLSyncInterfaces.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <vector>

class QTimer;

inline constexpr const char* kVLSyncComplete = "kVLSyncComplete";

// What the status manager reads from the engine and where its notices go. The application wires
// the shared engine; tests give fakes.
struct VLSyncStatusSources {
    struct Counts {
        qint64 pendingActions = 0; // Q: sync actions still queued
        qint64 allActions = 0;     // A: every action of the current pass (0 after an idle count)
        qint64 indexQueue = 0;     // I: files waiting for indexing
        bool isUpdating = false;   // the change feed is being fetched
        qint64 unsyncable = 0;     // items that cannot sync (the engine's unsyncableItems())
    };
    std::function<bool()> isSyncing;
    // The items that cannot sync, with their reasons (for the list the status line opens).
    std::function<std::vector<VLUnsyncableItem>()> unsyncableItems;
    // Counts on the store's queue; done runs on the main queue.
    std::function<void(std::function<void(Counts)> done)> fetchCounts;
    std::function<bool()> showsUserNotification;
    // Replaces the previous status notification, if still shown, by one with this text; notices
    // that ask the user to act stay.
    std::function<void(const QString& text)> deliverNotification;
    std::function<void(int eventId)> trackEvent;
    // A burst of work ended (the outstanding count fell to 0), whether or not notifications are on:
    // the engine cleans its cache of deleted files.
    std::function<void()> burstFinished;
    // Delayed calls (tests replace it); default: the main queue's after().
    std::function<VLCancellable(int delayMs, std::function<void()>)> schedule;

    // The shared engine, the preferences, the analytics instance and the given notifier.
    static VLSyncStatusSources engine(std::function<void(const QString&)> deliverNotification);
    // Held shared while the engine's counts are read off the main thread; whoever takes the shared
    // engine away takes it exclusively, so no count still reads an engine being destroyed.
    static std::shared_mutex& engineUseLock();
};

// Turns the engine's counters into one status line every second and tells the user when a burst
// of work starts and ends (one notification at most, 3 s after the last change of either kind).
// The end of a burst is also reported to the engine (burstFinished), notifications or not.
// Main queue only: fields, observers, timers.
class VLSyncStatusManager {
public:
    static VLSyncStatusManager& sharedManager(); // the engine's sources; created on the main thread
    static void setSharedManager(std::unique_ptr<VLSyncStatusManager> manager);

    explicit VLSyncStatusManager(VLSyncStatusSources sources, bool startTimer = true);
    ~VLSyncStatusManager();
    VLSyncStatusManager(const VLSyncStatusManager&) = delete;
    VLSyncStatusManager& operator=(const VLSyncStatusManager&) = delete;

    // Refresh now instead of at the next tick.
    void synchronize();

    const QString& displayString() const { return m_displayString; }
    // How many items cannot sync, as of the last refresh, and the items themselves (read now).
    qint64 unsyncableCount() const { return m_unsyncableCount; }
    std::vector<VLUnsyncableItem> unsyncableItems() const;
    quint64 totalTasksCount() const { return m_totalTasksCount; }
    quint64 previousSyncCount() const { return m_previousSyncCount; }
    const QStringList& notificationStringStack() const { return m_notificationStringStack; }

    // Runs after every assignment of the status line, even when the text did not change.
    using Observer = std::function<void()>;
    int addDisplayStringObserver(Observer observer);
    void removeDisplayStringObserver(int id);

    // The counting result applied (step 3 and 4 of a refresh), for the engine's callback and tests.
    void applyCounts(const VLSyncStatusSources::Counts& counts);
    static QString statusLine(const VLSyncStatusSources::Counts& counts);

private:
    void notificationStep();
    void queueNotificationText(const QString& text);
    void deliverQueuedNotification();

    VLSyncStatusSources m_sources;
    quint64 m_totalTasksCount = 0;
    qint64 m_unsyncableCount = 0;
    QString m_displayString;
    quint64 m_previousSyncCount = 0;
    quint64 m_previousBurstCount = 0; // as m_previousSyncCount, kept with notifications off too
    QStringList m_notificationStringStack;
    VLCancellable m_pendingDelivery;
    QTimer* m_refreshTimer = nullptr; // owned
    std::vector<std::pair<int, Observer>> m_observers;
    int m_nextObserverId = 1;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
