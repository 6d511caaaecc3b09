/*
 * Turns sync-engine counts into a one-line status, a total task count and debounced user
 * notifications. When startTimer is set, a one-second timer calls synchronize, which has the
 * sources count work off the main thread. The result comes back on the main queue to applyCounts,
 * which stores it, calls the display-string observers, signals burstFinished when a burst of work
 * ends, and runs notificationStep. Engine access goes only through VLSyncStatusSources callbacks,
 * and engine() builds the set that reads the real engine. A shared m_alive flag, seen through weak
 * pointers, keeps late callbacks from touching a destroyed manager.
 */
#include "shell/VLSyncStatusManager.h"

#include "actions/VLSyncActionManager.h"
#include "app/LumoAnalytics.h"
#include "env/VLUserDefaults.h"
#include "platform/VLNotificationCenter.h"
#include "sync/VLSyncManager.h"
#include "update/VLUpdateManager.h"

#include <QTimer>

namespace {

// Created lazily by sharedManager(); setSharedManager can replace it or clear it.
std::unique_ptr<VLSyncStatusManager>& sharedSlot() {
    static std::unique_ptr<VLSyncStatusManager> manager;
    return manager;
}

const QString kFetchingLine = QStringLiteral("正在获取云端更新");

} // namespace

VLSyncStatusSources VLSyncStatusSources::engine(std::function<void(const QString&)> deliverNotification) {
    VLSyncStatusSources sources;
    // Reports not syncing when no engine is registered.
    sources.isSyncing = [] {
        VLSyncManager* manager = VLSyncManager::sharedManager();
        return manager && manager->isSyncing();
    };
    // The action counts read the store now and then, so they are taken off the store's queue and
    // off the main thread, on a queue of their own that lives as long as the sources.
    auto countingQueue = std::make_shared<VLDispatchQueue>(QStringLiteral("com.vorlen.syncStatus.counting"));
    sources.fetchCounts = [countingQueue](std::function<void(Counts)> done) {
        countingQueue->async([done = std::move(done)] {
            Counts counts;
            // Shared lock; the session destructor takes it exclusively before clearing the shared
            // engine, so the engine cannot vanish mid-count.
            std::shared_lock engineUse(engineUseLock());
            VLSyncManager* manager = VLSyncManager::sharedManager();
            // With no engine, the counts stay as Counts is default-constructed.
            if (manager) {
                VLSyncActionManager& actions = VLSyncActionManager::sharedManager();
                // The pass's count first: the queue count clears it once the queue is empty, and a
                // burst that began and ended since the last count shows only there.
                counts.allActions = actions.fetchAllSyncCount();
                counts.pendingActions = actions.fetchSyncQueueCount();
                counts.indexQueue = manager->fetchIndexQueueCount();
                counts.isUpdating = manager->updateManager() && manager->updateManager()->isUpdating();
                counts.unsyncable = static_cast<qint64>(manager->unsyncableItems().size());
            }
            // Released before posting, so the main thread's callback never runs under the lock.
            engineUse.unlock();
            VLDispatchQueue::main().async([done, counts] { done(counts); });
        });
    };
    sources.unsyncableItems = [] {
        VLSyncManager* manager = VLSyncManager::sharedManager();
        return manager ? manager->unsyncableItems() : std::vector<VLUnsyncableItem>{};
    };
    sources.showsUserNotification = [] { return VLUserDefaults::sharedInstance().showsUserNotification(); };
    sources.deliverNotification = std::move(deliverNotification);
    sources.trackEvent = [](int eventId) {
        if (LumoAnalytics* analytics = LumoAnalytics::sharedInstance()) {
            analytics->trackEvent(static_cast<quint64>(eventId));
        }
    };
    sources.burstFinished = [] {
        if (VLSyncManager* manager = VLSyncManager::sharedManager()) {
            manager->finishSync();
        }
    };
    return sources;
}

std::shared_mutex& VLSyncStatusSources::engineUseLock() {
    static std::shared_mutex lock;
    return lock;
}

VLSyncStatusManager& VLSyncStatusManager::sharedManager() {
    auto& slot = sharedSlot();
    if (!slot) {
        // The default instance gets an empty deliverNotification, so queued texts are dropped at
        // delivery.
        slot = std::make_unique<VLSyncStatusManager>(VLSyncStatusSources::engine({}));
    }
    return *slot;
}

void VLSyncStatusManager::setSharedManager(std::unique_ptr<VLSyncStatusManager> manager) {
    sharedSlot() = std::move(manager);
}

VLSyncStatusManager::VLSyncStatusManager(VLSyncStatusSources sources, bool startTimer)
    : m_sources(std::move(sources)), m_displayString(kFetchingLine) {
    // With no scheduler given, delays run on the main queue.
    if (!m_sources.schedule) {
        m_sources.schedule = [](int delayMs, std::function<void()> block) {
            return VLDispatchQueue::main().after(delayMs, std::move(block));
        };
    }
    if (startTimer) {
        // Without startTimer, synchronize runs only when called explicitly.
        m_refreshTimer = new QTimer();
        m_refreshTimer->setInterval(1000);
        QObject::connect(m_refreshTimer, &QTimer::timeout, [this] { synchronize(); });
        m_refreshTimer->start();
    }
}

VLSyncStatusManager::~VLSyncStatusManager() {
    *m_alive = false;
    // The flag is cleared first, so a delivery already queued finds it false and skips.
    m_pendingDelivery.cancel();
    delete m_refreshTimer;
}

int VLSyncStatusManager::addDisplayStringObserver(Observer observer) {
    // Ids only grow, so a removed id is never handed out again by this instance.
    const int id = m_nextObserverId++;
    m_observers.emplace_back(id, std::move(observer));
    return id;
}

void VLSyncStatusManager::removeDisplayStringObserver(int id) {
    std::erase_if(m_observers, [id](const auto& entry) { return entry.first == id; });
}

void VLSyncStatusManager::synchronize() {
    // While not syncing, nothing is fetched, and the display string and counts keep their last
    // values.
    if (!m_sources.isSyncing || !m_sources.isSyncing() || !m_sources.fetchCounts) {
        return;
    }
    std::weak_ptr<bool> alive = m_alive;
    m_sources.fetchCounts([this, alive](VLSyncStatusSources::Counts counts) {
        if (auto a = alive.lock(); a && *a) {
            applyCounts(counts);
        }
    });
}

QString VLSyncStatusManager::statusLine(const VLSyncStatusSources::Counts& counts) {
    // Example: allActions 10 and pending 4 give total 10 and "6 / 10"; allActions 2 and pending 5
    // give total 5 and "0 / 5".
    if (counts.pendingActions > 0) {
        // A pass can count fewer actions than are queued while the lists are being refilled.
        const qint64 total = std::max(counts.allActions, counts.pendingActions);
        return QStringLiteral("正在同步 ( %1 / %2 )").arg(total - counts.pendingActions).arg(total);
    }
    // Priority order: queued actions, then indexing, then fetching updates, then unsyncable items,
    // then all synced.
    if (counts.indexQueue > 0) {
        return QStringLiteral("正在建立本地文件索引");
    }
    if (counts.isUpdating) {
        return kFetchingLine;
    }
    if (counts.unsyncable > 0) {
        return QStringLiteral("%1 个项目无法同步").arg(counts.unsyncable);
    }
    return QStringLiteral("所有文件已同步完成");
}

std::vector<VLUnsyncableItem> VLSyncStatusManager::unsyncableItems() const {
    return m_sources.unsyncableItems ? m_sources.unsyncableItems() : std::vector<VLUnsyncableItem>{};
}

void VLSyncStatusManager::applyCounts(const VLSyncStatusSources::Counts& counts) {
    // The total counts indexing only while actions are pending: pending 3 and index 2 give 5,
    // while pending 0 and index 7 give 0.
    m_totalTasksCount =
        counts.pendingActions > 0
            ? static_cast<quint64>(counts.pendingActions + std::max<qint64>(counts.indexQueue, 0))
            : 0;
    m_unsyncableCount = counts.unsyncable;
    m_displayString = statusLine(counts);
    const auto observers = m_observers; // an observer may remove itself
    for (const auto& entry : observers) {
        entry.second();
    }
    // Cleaning must not hang on the user's choice of notifications, nor miss a burst that began and
    // ended between two counts (nothing queued now, yet the pass counted actions).
    const bool burstEnded = m_totalTasksCount == 0 && (m_previousBurstCount != 0 || counts.allActions > 0);
    // Stored before burstFinished runs, so the next count compares against this one.
    m_previousBurstCount = m_totalTasksCount;
    if (burstEnded && m_sources.burstFinished) {
        m_sources.burstFinished();
    }
    notificationStep();
}

void VLSyncStatusManager::notificationStep() {
    if (!m_sources.showsUserNotification || !m_sources.showsUserNotification()) {
        return;
    }
    // m_previousSyncCount is kept apart from the burst count because it moves only while
    // notifications are on.
    if (m_previousSyncCount == 0 && m_totalTasksCount != 0) {
        queueNotificationText(QStringLiteral("文件已开始同步"));
    }
    if (m_previousSyncCount != 0 && m_totalTasksCount == 0) {
        // A burst that ends with items left over does not end synced.
        queueNotificationText(m_unsyncableCount > 0
                                  ? QStringLiteral("%1 个项目无法同步").arg(m_unsyncableCount)
                                  : QStringLiteral("所有文件已同步完成"));
        // The sync-complete notification is posted only when user notifications are enabled.
        VLNotificationCenter::defaultCenter().post(QString::fromLatin1(kVLSyncComplete));
    }
    m_previousSyncCount = m_totalTasksCount;
}

void VLSyncStatusManager::queueNotificationText(const QString& text) {
    // Each new text restarts the three-second delay, so a start and an end within it deliver only
    // the end text.
    m_pendingDelivery.cancel();
    // An empty text only restarts the delay.
    if (!text.isEmpty()) {
        m_notificationStringStack.append(text);
    }
    std::weak_ptr<bool> alive = m_alive;
    m_pendingDelivery = m_sources.schedule(3000, [this, alive] {
        if (auto a = alive.lock(); a && *a) {
            deliverQueuedNotification();
        }
    });
}

void VLSyncStatusManager::deliverQueuedNotification() {
    if (m_notificationStringStack.isEmpty()) {
        return;
    }
    // Only the newest text is shown; the older ones are discarded with the stack.
    const QString text = m_notificationStringStack.last();
    m_notificationStringStack.clear();
    if (m_sources.deliverNotification) {
        m_sources.deliverNotification(text);
    }
    if (m_sources.trackEvent) {
        // Records an analytics event for each delivered notification.
        m_sources.trackEvent(8013);
    }
}
