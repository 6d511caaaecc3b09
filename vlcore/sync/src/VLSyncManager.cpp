/*
 * Runs the sync engine around one shared Private state. The constructor wires three callback
 * objects: hooks for the action manager, a delegate for the update manager and a delegate for the
 * file monitor. Each holds only a weak pointer, so a callback that arrives after teardown does
 * nothing. The constructor also subscribes to notifications that trigger action processing, URL
 * processing, indexing, reachability changes and exclude-path changes. startSync loads the exclude
 * paths inside the store's block, then marks the manager as syncing and fetches an update on the
 * main queue. The first finished update resumes the last run's unfinished work, starts the monitor
 * and walks the root. Store work runs inside performBlock, and host calls are posted to the main
 * queue. shutdown sets stopping once, cancels the timers, joins the processor thread and drains
 * every queue before detaching the hooks.
 */
#include "VLSyncManagerPrivate.h"

#include "account/VLMetadataService.h"
#include "env/VLCurrentUser.h"
#include "env/VLUserDefaults.h"
#include "protocol/VLSyncMessages.h"
#include "store/VLSyncTree.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <cstdio>

#include <sys/stat.h>
#include <sys/time.h>

namespace {

// Notification names observed by the constructor; kUrlKey is the userInfo key that urlFromUserInfo
// reads.
constexpr const char* kShouldProcessActionsNotification = "VLShouldProcessActionsNotification";
constexpr const char* kShouldProcessUrlNotification = "VLShouldProcessUrlNotification";
constexpr const char* kShouldIndexUrlNotification = "VLShouldIndexUrlNotification";
constexpr const char* kReachabilityNotification = "VLNetworkReachabilityDidChangeNotification";
constexpr const char* kUrlKey = "VLShouldProcessUrlNotificationUrlKey";
// Written as the server gcid of every joined shared-folder node in didFinishUpdate.
constexpr const char* kFolderGcid = "ffffffffffffffffffffffffffffffffffffffff";

// Not owned: it is set only through setSharedManager and cleared by the destructor of the manager
// it points to.
VLSyncManager* g_sharedManager = nullptr;

// Accepts the value as a QUrl to a local file or as text. Text starting with "file:" is parsed as
// a URL and turned into a local path; any other text, such as "/home/u/Vorlen/a.txt", is returned
// unchanged. A missing key gives an empty string.
QString urlFromUserInfo(const QVariantMap& info) {
    const QVariant value = info.value(QString::fromLatin1(kUrlKey));
    if (value.canConvert<QUrl>() && value.toUrl().isLocalFile()) {
        return value.toUrl().toLocalFile();
    }
    const QString text = value.toString();
    if (text.startsWith(QLatin1String("file:"))) {
        return QUrl(text).toLocalFile();
    }
    return text;
}

// Calls into the manager from the action queue and the change processor, for as long as it lives.
class Hooks : public VLSyncManagerHooks {
public:
    // The action manager keeps these hooks, so they hold Private weakly and do not keep the
    // manager alive. Every call locks the pointer and does nothing once the manager is gone.
    explicit Hooks(std::weak_ptr<VLSyncManager::Private> d) : m_d(std::move(d)) {}
    void cancelUploadWithFilePath(const QString& nodePath) override {
        if (auto d = m_d.lock()) {
            d->cancelUploadWithFilePath(nodePath);
        }
    }
    void cancelDownloadWithFileId(const QString& fileId, const QString& nodePath) override {
        if (auto d = m_d.lock()) {
            d->cancelDownloadWithFileId(fileId, nodePath);
        }
    }
    void cancelCommitWithPath(const QString& nodePath, quint64 actionTime) override {
        if (auto d = m_d.lock()) {
            d->cancelCommitWithPath(nodePath, actionTime);
        }
    }
    void removeActionWithID(const VLObjectID& actionID) override {
        if (auto d = m_d.lock()) {
            d->q->removeActionWithID(actionID);
        }
    }
    void shouldProcessActions() override {
        if (auto d = m_d.lock()) {
            d->q->shouldProcessActions();
        }
    }
    void shouldProcessLocalPath(const QString& fullPath) override {
        if (auto d = m_d.lock()) {
            d->q->shouldProcessUrl(fullPath);
        }
    }
    // Once the manager is gone, no path counts as excluded.
    bool binarySearchIsInExcludePath(const QString& nodePath) override {
        auto d = m_d.lock();
        return d && d->isExcluded(nodePath);
    }

private:
    std::weak_ptr<VLSyncManager::Private> m_d;
};

// Each callback locks the weak pointer first; anything shown to the user is posted to the main
// queue through onMain.
class UpdateDelegate : public VLUpdateManagerDelegate {
public:
    explicit UpdateDelegate(std::weak_ptr<VLSyncManager::Private> d) : m_d(std::move(d)) {}
    void updateManagerDidCreateShareFolderWithSyncTree(VLUpdateManager*,
                                                       const std::shared_ptr<VLSyncTree>& tree) override {
        auto d = m_d.lock();
        // Only trees with a nonzero nsid are announced; a null tree is ignored.
        if (!d || !tree || tree->nsid() == 0) {
            return;
        }
        // The path is taken now and captured by value, so the posted block never reads the tree.
        const QString path = tree->path();
        d->onMain([d, path] {
            d->host->showUserNotification(
                QStringLiteral("沃棱文件夹\"%1\"已经开始接受，位于沃棱目录下。（点此查看）").arg(path),
                QVariantMap{{QStringLiteral("type"), QStringLiteral("LocalFile")},
                            {QStringLiteral("path"), path}});
        });
    }
    void updateManagerWillFetchUpdate(VLUpdateManager*) override {
        auto d = m_d.lock();
        if (!d || d->stopping) {
            return;
        }
        // Handed on after the fetch has begun, so whoever reads the update manager then sees it
        // fetching.
        d->onMain([d] { d->host->willFetchUpdate(); });
    }
    void updateManagerDidFinishProcessWithSyncNode(VLUpdateManager*, const std::shared_ptr<VLSyncNode>& node,
                                                   int action) override {
        if (auto d = m_d.lock()) {
            // The change is only remembered here; didFinishUpdate applies the remembered changes
            // through applyExcludedServerChangesLocked before it handles ping results.
            d->rememberExcludedServerChange(node, action);
        }
    }
    void updateManagerDidEndUpdateWithError(VLUpdateManager* manager, const VLError& error, bool) override {
        auto d = m_d.lock();
        // Only a real error schedules a retry, and none is scheduled while stopping; the trailing
        // bool argument is ignored.
        if (!d || !error.isError() || d->stopping) {
            return;
        }
        // A growing pause: the change processor's back-off, never below our own minimum.
        const int delay = std::max(d->cfg.fetchRetryMinMs, manager ? manager->retryDelayMs() : 0);
        qInfo().noquote() << QStringLiteral("update failed (%1 %2: %3); next attempt in %4 ms")
                                 .arg(error.domain())
                                 .arg(error.code())
                                 .arg(error.localizedDescription())
                                 .arg(delay);
        std::weak_ptr<VLSyncManager::Private> weak = d;
        // Cancelling first leaves one pending fetch at most, whether that fetch came from a push
        // burst or from an earlier failure.
        d->fetchUpdateDelayed.cancel();
        d->pushBurstStartMs = 0; // this fetch replaces one that push messages were waiting for
        // The timer holds a weak pointer, so a manager destroyed before the timer fires is never
        // touched.
        d->fetchUpdateDelayed = VLDispatchQueue::main().after(delay, [weak] {
            if (auto d = weak.lock()) {
                d->q->fetchUpdate();
            }
        });
    }
    void updateManagerDidFinishUpdateWithPingResult(VLUpdateManager*,
                                                    const std::shared_ptr<VLPingResult>& result) override {
        if (auto d = m_d.lock()) {
            d->didFinishUpdate(result);
        }
    }
    void updateManagerDidRefuseServerPaths(VLUpdateManager*, const QStringList& reports) override {
        auto d = m_d.lock();
        // An empty report list shows nothing; otherwise the number of reports is put into the
        // message.
        if (!d || reports.isEmpty()) {
            return;
        }
        d->onMain([d, reports] {
            d->host->reportRefusedLocalNames(
                reports,
                QStringLiteral("服务器上有%1个文件的名称不安全，已跳过，未写入本地。").arg(reports.size()));
        });
    }

private:
    std::weak_ptr<VLSyncManager::Private> m_d;
};

class MonitorDelegate : public VLMonitorDelegate {
public:
    explicit MonitorDelegate(std::weak_ptr<VLSyncManager::Private> d) : m_d(std::move(d)) {}
    void monitorDidReceiveFileSystemEvents(VLMonitor*, std::vector<VLFSEventInfo> events) override {
        if (auto d = m_d.lock()) {
            d->q->monitorDidReceiveFileSystemEvents(std::move(events));
        }
    }
    void monitorDidReachWatchLimit(VLMonitor*, quint64 limit) override {
        auto d = m_d.lock();
        if (!d) {
            return;
        }
        // The host hears of the limit only while watchLimitReported is unset, so only the first
        // call in this file reports it. Every call still starts the fallback walk, which covers
        // what the monitor cannot watch.
        if (!d->watchLimitReported) {
            d->watchLimitReported = true;
            d->host->reportWatchLimit(VLMonitorWatchLimitMessage(limit));
        }
        d->startFallbackWalk();
    }

private:
    std::weak_ptr<VLSyncManager::Private> m_d;
};

} // namespace

QString VLDownloadIdOfNode(const VLSyncNode& node) {
    const QString selvo = QString::fromUtf8(node.serverSelvoID());
    // The selvo ID, decoded from UTF-8, is preferred; a node without one falls back to its server
    // gcid.
    return selvo.isEmpty() ? node.serverGcid() : selvo;
}

// ---- Private helpers

QString VLSyncManager::Private::vorlenPath() const {
    // A configured path wins over the current user's path. Trailing slashes are stripped but a
    // lone "/" is kept, so "/home/u/Vorlen//" becomes "/home/u/Vorlen".
    QString path = cfg.vorlenPath.isEmpty() ? VLCurrentUser::vorlenPath() : cfg.vorlenPath;
    while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) {
        path.chop(1);
    }
    return path;
}

QString VLSyncManager::Private::relativePath(const QString& fullPath) const {
    const QString root = vorlenPath();
    // Returns a null string for a path outside the root and an empty, non-null string for the root
    // itself, so callers can tell the two apart.
    if (root.isEmpty() || !fullPath.startsWith(root)) {
        return {};
    }
    if (fullPath.size() == root.size()) {
        return QStringLiteral("");
    }
    if (fullPath.at(root.size()) != QLatin1Char('/')) {
        return {}; // "/home/u/Vorlen2" is not inside "/home/u/Vorlen"
    }
    // Example: with root "/home/u/Vorlen", the path "/home/u/Vorlen/a/b/" gives "/a/b/" here and
    // "/a/b" after trimming.
    QString rel = fullPath.mid(root.size());
    while (rel.size() > 1 && rel.endsWith(QLatin1Char('/'))) {
        rel.chop(1);
    }
    // A root followed only by slashes, such as "/home/u/Vorlen//", trims to "/" and counts as the
    // root.
    return rel == QLatin1String("/") ? QStringLiteral("") : rel;
}

QString VLSyncManager::Private::fullPathOf(const QString& nodePath) const {
    // Takes node paths in the form relativePath produces, leading slash included; the root's own
    // path "" maps to vorlenPath itself.
    return vorlenPath() + nodePath;
}

std::shared_ptr<VLManagedObjectContext> VLSyncManager::Private::context() const {
    return store->managedObjectContextInPrivateQueue();
}

void VLSyncManager::Private::onMain(std::function<void()> block) {
    // Posts without waiting, so the block runs on a later turn of the main queue, after the caller
    // returns.
    VLDispatchQueue::main().async(std::move(block));
}

void VLSyncManager::Private::returnPermit(const std::shared_ptr<VLTaskPermit>& permit) {
    // Each permit releases at most one taskSema slot. The atomic exchange lets only the first
    // return of a given permit release, so a permit returned both on completion and on cancel adds
    // no extra slot. A null permit always releases.
    if (!permit || !permit->returned.exchange(true)) {
        taskSema.release();
    }
}

// ---- VLSyncManager

VLSyncManager* VLSyncManager::sharedManager() {
    return g_sharedManager;
}

void VLSyncManager::setSharedManager(VLSyncManager* manager) {
    g_sharedManager = manager;
}

VLSyncManager::VLSyncManager(VLSyncManagerConfiguration configuration) : d(std::make_shared<Private>()) {
    d->q = this;
    d->cfg = std::move(configuration);
    // Falls back to the shared store; the assertion below only checks in debug builds.
    d->store = d->cfg.store ? d->cfg.store : VLPersistentManager::sharedManager();
    Q_ASSERT_X(d->store, "VLSyncManager", "built without a logged-in user's store");
    d->actions = d->cfg.actionManager ? d->cfg.actionManager : &VLSyncActionManager::sharedManager();
    d->host = d->cfg.host ? d->cfg.host : std::make_shared<VLSyncApplicationHost>();
    // isInitialUpdate makes the first finished update resume the last run and start watching;
    // later updates only process actions.
    d->isInitialUpdate = true;
    d->completeEnumerateRoot = true;

    d->preprocessingQueue =
        std::make_unique<VLDispatchQueue>(QStringLiteral("com.tavrin.fsevent.preprocessing"));
    d->processingQueue = std::make_unique<VLDispatchQueue>(QStringLiteral("com.tavrin.fsevent.processing"));
    d->enumerateQueue = std::make_unique<VLDispatchQueue>(QStringLiteral("com.vorlen.enumerate.root"));
    d->urlQueue = std::make_unique<VLDispatchQueue>(QStringLiteral("com.vorlen.processUrl"));
    d->indexingQueue = std::make_unique<VLOperationQueue>(QStringLiteral("com.vorlen.indexing"), 1);

    // Every callback object gets only this weak pointer, so none of them keeps Private alive or
    // uses it after it is gone.
    std::weak_ptr<Private> weak = d;
    d->hooks = std::make_shared<Hooks>(weak);
    d->actions->setHooks(d->hooks);
    // Without a service there is no update manager, and fetchUpdate then does nothing.
    if (d->cfg.service) {
        d->updateManager = VLUpdateManager::create(d->cfg.service.get());
        d->updateDelegate = std::make_unique<UpdateDelegate>(weak);
        d->updateManager->setDelegate(d->updateDelegate.get());
    }
    d->monitorDelegate = std::make_unique<MonitorDelegate>(weak);

    // The processor loop owns a thread of its own for the life of the manager.
    d->processorThread = std::thread([raw = d.get()] { raw->processorLoop(); });

    auto& center = VLNotificationCenter::defaultCenter();
    // A handler runs only while Private exists and is not stopping. This check also covers the
    // captured this, until shutdown clears the observer tokens kept in observers.
    auto observe = [&](const char* name, std::function<void(const VLNotification&)> handler) {
        d->observers.push_back(center.addObserver(QString::fromLatin1(name), nullptr, nullptr,
                                                  [weak, handler](const VLNotification& n) {
                                                      if (auto d = weak.lock(); d && !d->stopping) {
                                                          handler(n);
                                                      }
                                                  }));
    };
    observe(kShouldProcessActionsNotification, [this](const VLNotification&) { shouldProcessActions(); });
    observe(kShouldProcessUrlNotification,
            [this](const VLNotification& n) { shouldProcessUrl(urlFromUserInfo(n.userInfo)); });
    observe(kShouldIndexUrlNotification,
            [this](const VLNotification& n) { shouldIndexUrl(urlFromUserInfo(n.userInfo)); });
    observe(kReachabilityNotification, [this](const VLNotification& n) {
        // A network link alone is not enough: the host says whether the service answers.
        const bool linkUp = n.userInfo.value(QStringLiteral("status")).toInt() != 0;
        d->onMain([this, weak = std::weak_ptr<Private>(d), linkUp] {
            if (auto d = weak.lock(); d && !d->stopping) {
                reachabilityChange(linkUp && d->host->isReachable());
            }
        });
    });
    observe(VLPersistentManager::kExcludeSyncPathsDidChangeNotification,
            [this](const VLNotification&) { excludeSyncPathsChanged(); });

    // A nonzero configured scan version is used as is; otherwise the value returned by the user
    // defaults' increaseFileScanVersion is taken.
    d->fileScanVersion =
        d->cfg.fileScanVersion != 0
            ? d->cfg.fileScanVersion
            : static_cast<qint64>(VLUserDefaults::sharedInstance().increaseFileScanVersion());
}

VLSyncManager::~VLSyncManager() {
    shutdown();
    // The shared pointer is cleared only if it still points here, so destroying some other manager
    // leaves the registered one in place.
    if (g_sharedManager == this) {
        g_sharedManager = nullptr;
    }
}

void VLSyncManager::shutdown() {
    // The exchange lets the body run once; the destructor's call after an explicit shutdown
    // returns at once.
    if (d->stopping.exchange(true)) {
        return;
    }
    // Observers go first, so no new notification work is posted while the rest is torn down.
    d->observers.clear();
    d->fallbackWalk.cancel();
    d->processWakeup.cancel();
    d->fetchUpdateDelayed.cancel();
    d->droppedRetryTimer.cancel();
    if (d->monitor) {
        // The delegates are detached before stopping, so neither source calls back into a manager
        // that is ending.
        d->monitor->setDelegate(nullptr);
        d->monitor->stop();
        d->monitor.reset();
    }
    if (d->updateManager) {
        d->updateManager->setDelegate(nullptr);
        d->updateManager->stop();
    }
    // Wake the loop wherever it waits; it sees stopping and ends.
    d->processingSema.release();
    d->taskSema.release();
    if (d->processorThread.joinable()) {
        d->processorThread.join();
    }
    // Completion blocks are dropped before the wait, so cancelled indexing operations do not call
    // back into a manager being torn down.
    d->indexingQueue->cancelAllOperations();
    for (const auto& op : d->indexingQueue->operations()) {
        op->setCompletionBlock(nullptr);
    }
    d->indexingQueue->waitUntilAllOperationsAreFinished();
    // Let the queues finish what they hold (each checks stopping), then the store's blocks.
    d->preprocessingQueue->sync([] {});
    d->processingQueue->sync([] {});
    d->enumerateQueue->sync([] {});
    d->urlQueue->sync([] {});
    d->store->performBlockAndWait([] {});
    // The hooks are detached only if the action manager still holds ours, so hooks installed by
    // another manager on the shared action manager stay.
    if (d->actions->hooks() == d->hooks) {
        d->actions->setHooks(nullptr);
    }
}

bool VLSyncManager::isSyncing() const {
    return d->isSyncing;
}

VLUpdateManager* VLSyncManager::updateManager() const {
    return d->updateManager.get();
}

void VLSyncManager::startSync() {
    if (d->stopping) {
        return;
    }
    // A run that was stopped or killed during a burst left what it had taken into the cache; that
    // burst is over, and no later one may come to clean it.
    finishSync();
    std::weak_ptr<Private> weak = d;
    // Exclude paths are read and cached before the update is fetched, so the first update already
    // sees them.
    d->store->performBlock([weak] {
        auto d = weak.lock();
        if (!d) {
            return;
        }
        QStringList paths;
        for (const auto& record : d->store->fetchExcludeSyncPaths()) {
            paths << record->path();
        }
        d->updateExcludePathsCache(paths);
        d->onMain([weak] {
            auto d = weak.lock();
            // Checked again on the main queue, because shutdown may have begun while the store
            // block ran.
            if (!d || d->stopping) {
                return;
            }
            const QString root = d->vorlenPath();
            d->host->setFolderIcon(root, QStringLiteral("folder.png"));
            d->host->addSideBarItemIfNeeded(root);
            d->isSyncing = true;
            d->host->syncStatusChanged(true);
            d->q->fetchUpdate();
            d->host->trackEvent(8009);
        });
    });
}

void VLSyncManager::stopSync() {
    // Unlike shutdown, this does not set stopping, so startSync can run again afterwards.
    if (d->monitor) {
        d->monitor->setDelegate(nullptr);
        d->monitor->stop();
        d->monitor.reset();
    }
    d->fallbackWalk.cancel();
    d->host->stopZeph();
    const QString root = d->vorlenPath();
    d->host->removeFolderIcon(root);
    d->host->removeSideBarItem(root);
    d->isSyncing = false;
    d->host->syncStatusChanged(false);
}

void VLSyncManager::startMonitorIfNeeded() {
    // Does nothing while stopping, when the configuration turns monitoring off, or when a started
    // monitor exists. A monitor that exists but is not started is replaced.
    if (d->stopping || !d->cfg.useMonitor || (d->monitor && d->monitor->isStarted())) {
        return;
    }
    VLMonitorOptions options;
    options.latencyMs = d->cfg.monitorLatencyMs;
    options.maxWatches = d->cfg.monitorMaxWatches;
    d->monitor = std::make_unique<VLMonitor>(d->vorlenPath(), options);
    d->monitor->setDelegate(d->monitorDelegate.get());
    // The event is tracked only when the monitor really starts.
    if (d->monitor->start()) {
        d->host->trackEvent(8016);
    }
}

void VLSyncManager::fetchUpdate() {
    // Does nothing without an update manager or once shutdown has begun.
    if (d->updateManager && !d->stopping) {
        d->updateManager->fetchUpdate();
    }
}

qint64 VLSyncManager::fetchIndexQueueCount() const {
    return static_cast<qint64>(d->indexingQueue->operationCount());
}

qint64 VLSyncManager::fetchScanVersion() const {
    return d->fileScanVersion;
}

void VLSyncManager::finishSync() {
    // Without a configured cache manager there is nothing to clean.
    if (d->cfg.cacheManager) {
        d->cfg.cacheManager->cleanCacheDirectory();
    }
}

void VLSyncManager::zephManagerDidReceiveMessage() {
    std::weak_ptr<Private> weak = d;
    d->onMain([weak] {
        auto d = weak.lock();
        if (!d || d->stopping) {
            return;
        }
        // A burst of messages gives one fetch, a second after the last one; but a device that
        // commits without pause sends messages without pause, and its changes must not wait for
        // it to stop: a burst postpones its fetch to at most three seconds after its first message.
        constexpr qint64 kCoalesceMs = 1000;
        constexpr qint64 kLongestWaitMs = 3000;
        // The steady clock keeps the wait from being stretched or cut by a change of wall time.
        const qint64 now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
        // Zero means no burst is open. The timer firing, or a failed update's retry, sets it back
        // to zero.
        if (d->pushBurstStartMs == 0) {
            d->pushBurstStartMs = now;
        }
        // Example: a message 500 ms into a burst gets min(2500, 1000) = 1000 ms; one at 2600 ms
        // gets 400 ms; one after 3000 ms gets 0 and fetches on the next turn of the main queue.
        const qint64 delay = std::clamp(d->pushBurstStartMs + kLongestWaitMs - now, qint64(0), kCoalesceMs);
        // Each message replaces the pending fetch, so only the last message's timer fires.
        d->fetchUpdateDelayed.cancel();
        d->fetchUpdateDelayed = VLDispatchQueue::main().after(static_cast<int>(delay), [weak] {
            if (auto d = weak.lock()) {
                d->pushBurstStartMs = 0;
                d->q->fetchUpdate();
            }
        });
    });
}

void VLSyncManager::reachabilityChange(bool reachable) {
    qInfo() << "service reachable:" << reachable;
    std::weak_ptr<Private> weak = d;
    if (reachable) {
        d->store->performBlock([weak] {
            auto d = weak.lock();
            if (!d || d->stopping) {
                return;
            }
            // Interrupted uploads start again from scratch.
            for (const auto& node : d->store->fetchAllUploadNodes()) {
                d->cancelUploadWithFilePath(node->path());
                if (d->cfg.commitManager) {
                    d->cfg.commitManager->cancelCommitWithFilePath(node->path());
                }
                node->setStatus(VLSyncNodeStatusIdle);
                node->setLocalActionType(VLNodeActionTypeModified);
                node->setServerActionType(VLNodeActionTypeNone);
                d->actions->addUploadNodeIntoActionQueue(node);
            }
            d->store->save();
            d->onMain([weak] {
                auto d = weak.lock();
                if (!d || d->stopping) {
                    return;
                }
                // Clears the two flags that the unreachable branch sets, then restarts action
                // processing, resumes commits and fetches an update.
                d->isProcessing = false;
                d->shouldStopActionProcess = false;
                d->q->shouldProcessActions();
                if (d->cfg.commitManager) {
                    d->cfg.commitManager->resumeCommit();
                }
                d->q->fetchUpdate();
            });
        });
    } else {
        d->onMain([weak] {
            auto d = weak.lock();
            if (!d) {
                return;
            }
            // Going offline cancels the pending processing wakeup and sets both flags that the
            // reachable branch clears again.
            d->processWakeup.cancel();
            d->isProcessing = true;
            d->shouldStopActionProcess = true;
        });
    }
}

void VLSyncManager::resumeLasttimeUnfinishedTaskWithCompletion(std::function<void()> completion) {
    std::weak_ptr<Private> weak = d;
    d->store->performBlock([weak, completion] {
        auto d = weak.lock();
        if (!d) {
            return;
        }
        // Persisted actions are given back to the action manager first, so the loop below can see
        // which nodes already have queued work.
        d->actions->resumeFromAllSyncActions(d->store->fetchAllSyncActions());
        // A node the last run left uploading or downloading with nothing queued for it (it stopped
        // while the transfer ran, and the action did not outlive it) would wait for ever, counted
        // nowhere. It goes back to idle with its change marked, so the start's sweep of dropped
        // work queues it with every check a first attempt makes.
        for (const auto& node : d->store->fetchAllUnfinishedNodes()) {
            // Conflicting nodes and nodes with queued actions are left exactly as they are.
            if (!node->actions().empty() || node->isConflicting()) {
                continue;
            }
            if (node->status() == VLSyncNodeStatusUploading) {
                node->setStatus(VLSyncNodeStatusIdle);
                node->setLocalActionType(VLNodeActionTypeModified);
            } else if (node->status() == VLSyncNodeStatusDownloading) {
                node->setStatus(VLSyncNodeStatusIdle);
                node->setServerActionType(VLNodeActionTypeModified);
            }
        }
        // Retry counts start again from zero for this run.
        d->store->clearAllRetryCount();
        d->store->save();
        // The completion runs inside the store's block, not on the main queue, and is not called
        // if the manager is gone; didFinishUpdate posts to the main queue itself.
        if (completion) {
            completion();
        }
    });
}

void VLSyncManager::Private::didFinishUpdate(const std::shared_ptr<VLPingResult>& result) {
    if (stopping) {
        return;
    }
    // Commits resume on every finished update, before the store work below.
    if (cfg.commitManager) {
        cfg.commitManager->resumeCommit();
    }
    std::weak_ptr<Private> weak = shared_from_this();
    store->performBlock([weak, result] {
        auto d = weak.lock();
        if (!d) {
            return;
        }
        // Server changes to excluded paths, remembered during the update, are applied before the
        // ping results.
        d->applyExcludedServerChangesLocked();

        // Host calls are gathered here and made later on the main queue: an icon to set, or with
        // removeIcon to remove, and an optional text to show.
        struct Note {
            QString text;
            QVariantMap info;
            QString iconPath;
            bool removeIcon = false;
        };
        std::vector<Note> notes;
        QList<quint64> invitations;
        const QString root = d->vorlenPath();
        // A null result is treated as having no ping infos.
        for (const auto& info : result ? result->pingInfos : QList<std::shared_ptr<VLPingInfo>>{}) {
            if (!info) {
                continue;
            }
            // Status 1 collects invitation nsids, 3 sets up a joined shared folder, and 4 leaves a
            // shared tree; any other status is ignored.
            if (info->status == 1) {
                invitations << info->nsid;
            } else if (info->status == 3) {
                // A joined shared folder: its node and local folder. The path comes from the server.
                if (!VLServerPath::isValidNodePath(info->path)) {
                    continue;
                }
                // An existing node at the path is reused and reset; otherwise a new one is
                // inserted in the private-queue context, and the item is skipped if there is no
                // context.
                auto node = d->store->fetchNodeWithPath(info->path);
                if (!node) {
                    auto ctx = d->context();
                    if (!ctx) {
                        continue;
                    }
                    node = ctx->insertNewObject<VLSyncNode>();
                }
                node->setPath(info->path);
                node->setServerGcid(QString::fromLatin1(kFolderGcid));
                node->setServerIsDir(true);
                node->setStatus(VLSyncNodeStatusIdle);
                node->setLocalActionType(VLNodeActionTypeNone);
                node->setServerActionType(VLNodeActionTypeNone);
                node->setSyncTree(d->store->fetchTreeWithNsid(info->nsid));
                node->setLocalFileSize(0);
                // An excluded folder keeps its node but gets no local folder and no icon.
                if (d->isExcluded(info->path)) {
                    continue;
                }
                VLError error;
                // An empty result means the path could not be resolved for writing under the root,
                // and the folder is skipped.
                const QString full = VLServerPath::resolveForWrite(root, info->path, &error);
                if (full.isEmpty()) {
                    continue;
                }
                // Only a folder created here gets a timestamp. A known server time is written to
                // disk with utimes and recorded as the local time; otherwise the new folder's own
                // mtime is recorded. An existing folder keeps its local timestamp.
                if (!QFileInfo::exists(full) && QDir().mkpath(full)) {
                    if (node->serverTimestamp() != 0) {
                        node->setLocalTimestamp(node->serverTimestamp());
                        struct timeval times[2] = {{static_cast<time_t>(node->serverTimestamp()), 0},
                                                   {static_cast<time_t>(node->serverTimestamp()), 0}};
                        ::utimes(QFile::encodeName(full).constData(), times);
                    } else {
                        node->setLocalTimestamp(VLPathInfo::read(QFile::encodeName(full)).mtime);
                    }
                }
                // Every joined folder that resolved gets the shared icon, whether it already
                // existed or was just created.
                notes.push_back({{}, {}, full, false});
            } else if (info->status == 4) {
                // A notice is added only when the store had the tree; the icon is removed only
                // when the path is valid.
                if (d->leaveSharedTreeLocked(info->nsid, info->path)) {
                    notes.push_back(
                        {QStringLiteral("您已退出共享文件夹组\"%1\"。").arg(info->path),
                         {},
                         VLServerPath::isValidNodePath(info->path) ? root + info->path : QString(),
                         true});
                }
            }
        }
        d->store->save();
        d->onMain([weak, notes, invitations] {
            auto d = weak.lock();
            if (!d || d->stopping) {
                return;
            }
            for (const auto& note : notes) {
                if (!note.iconPath.isEmpty()) {
                    if (note.removeIcon) {
                        d->host->removeFolderIcon(note.iconPath);
                    } else {
                        d->host->setFolderIcon(note.iconPath, QStringLiteral("Vorlen_share.png"));
                    }
                }
                if (!note.text.isEmpty()) {
                    d->host->showUserNotification(note.text, note.info);
                }
            }
            // An nsid already in inviteShareFolders is not counted again, so repeated pings for
            // the same invitation notify only once.
            int fresh = 0;
            for (quint64 nsid : invitations) {
                if (!d->inviteShareFolders.contains(nsid)) {
                    d->inviteShareFolders << nsid;
                    ++fresh;
                }
            }
            if (fresh > 0) {
                d->host->showUserNotification(QStringLiteral("您有%1个共享文件夹邀请。").arg(fresh),
                                              QVariantMap{{QStringLiteral("type"), QStringLiteral("WebUrl")},
                                                          {QStringLiteral("url"), d->host->websiteURL()}});
            }
            // The first finished update resumes the last run, then starts push, the monitor and
            // the root walk; any later update just processes actions.
            if (d->isInitialUpdate) {
                d->q->resumeLasttimeUnfinishedTaskWithCompletion([weak] {
                    if (auto d = weak.lock()) {
                        d->onMain([weak] {
                            auto d = weak.lock();
                            if (!d || d->stopping) {
                                return;
                            }
                            qInfo() << "first update done: watching and walking the folder";
                            d->host->startZeph(VLCurrentUser::uid());
                            d->q->startMonitorIfNeeded();
                            // Work dropped after failures in an earlier run is queued again once
                            // the walk has looked at the folder.
                            d->q->enumerateRootFolderWithPathsNeedDownload({}, [weak] {
                                if (auto d = weak.lock(); d && !d->stopping) {
                                    // performBlockAndWait runs the sweep before returning, so
                                    // capturing d by reference holds for the whole block.
                                    d->store->performBlockAndWait([&] { d->sweepDroppedWorkLocked(true); });
                                }
                            });
                            d->isInitialUpdate = false;
                        });
                    }
                });
            } else {
                d->q->shouldProcessActions();
            }
        });
    });
}

bool VLSyncManager::Private::leaveSharedTreeLocked(quint64 nsid, const QString& path) {
    // Returns whether the store had the tree. Without a writable mount (no root, an invalid or
    // excluded path, or a path that cannot be resolved) only the tree's records are deleted, and
    // local files are left alone.
    auto tree = store->fetchTreeWithNsid(nsid);
    if (!tree) {
        return false;
    }
    const QString root = vorlenPath();
    QString mount;
    if (!root.isEmpty() && VLServerPath::isValidNodePath(path) && !isExcluded(path)) {
        mount = VLServerPath::resolveForWrite(root, path);
    }
    if (mount.isEmpty()) {
        return store->deleteTreeWithNsid(nsid);
    }
    // The candidates are the children plus the top folder, filtered below to nodes that belong to
    // this tree.
    std::vector<std::shared_ptr<VLSyncNode>> nodes = store->fetchChildrenNodesWithPath(path);
    if (auto top = store->fetchNodeWithPath(path)) {
        nodes.push_back(top);
    }
    QStringList folders;
    for (const auto& node : nodes) {
        if (node->syncTreeID() != tree->objectID() || !VLServerPath::isValidNodePath(node->path())) {
            continue;
        }
        const QString full = root + node->path();
        const VLPathInfo info = VLPathInfo::read(QFile::encodeName(full));
        // Missing entries and symlinks are not touched; folders are set aside for removal after
        // their contents.
        if (!info.exists || info.isLink) {
            continue;
        }
        if (info.isDir) {
            folders << full;
            continue;
        }
        // Only a copy the server holds unchanged goes; an edit not yet committed stays.
        removeLocalFileLocked(full, node, false);
    }
    // Tree records are deleted only after the per-file pass, which still reads the nodes.
    const bool existed = store->deleteTreeWithNsid(nsid);
    // Deepest first, so a folder emptied by its children goes too; a folder with anything left
    // in it stays.
    std::sort(folders.begin(), folders.end(),
              [](const QString& a, const QString& b) { return a.size() > b.size(); });
    // rmdir fails on a folder that is not empty, so a folder still holding files stays. Sorting by
    // length puts "/V/s/a/b" before "/V/s/a".
    for (const QString& folder : folders) {
        QDir().rmdir(folder);
    }
    QDir().rmdir(mount);
    // A mount still holding something is renamed with the marker suffix; while that name is taken,
    // a number is added, counting up from 2.
    if (QFileInfo::exists(mount)) {
        QString target = mount + QStringLiteral("(已退出的共享文件夹)");
        for (int n = 2; QFileInfo::exists(target); ++n) {
            target = mount + QStringLiteral("(已退出的共享文件夹 %1)").arg(n);
        }
        // The walk or the monitor finds it as a new folder of the user's own space.
        ::rename(QFile::encodeName(mount).constData(), QFile::encodeName(target).constData());
    }
    return existed;
}

// ---- held deletions

bool VLSyncManager::hasHeldDeletions() const {
    // The held list is read and swapped only under heldMutex.
    std::lock_guard lock(d->heldMutex);
    return !d->held.empty();
}

QStringList VLSyncManager::heldDeletionPaths() const {
    std::lock_guard lock(d->heldMutex);
    QStringList out;
    for (const auto& deletion : d->held) {
        out << deletion.path;
    }
    out.sort();
    return out;
}

void VLSyncManager::confirmHeldDeletions() {
    std::vector<VLPendingDeletion> held;
    {
        std::lock_guard lock(d->heldMutex);
        // The list is swapped out under the lock and heldReported is reset, so deletions held
        // later are reported again. The recording then happens in the store's block, without the
        // lock.
        held.swap(d->held);
        d->heldReported = false;
    }
    std::weak_ptr<Private> weak = d;
    d->store->performBlock([weak, held] {
        auto d = weak.lock();
        if (!d) {
            return;
        }
        for (const auto& deletion : held) {
            d->recordDeletionLocked(deletion);
        }
        d->store->save();
        d->q->shouldProcessActions();
    });
}

void VLSyncManager::restoreHeldDeletions() {
    std::vector<VLPendingDeletion> held;
    {
        std::lock_guard lock(d->heldMutex);
        held.swap(d->held);
        d->heldReported = false;
    }
    std::weak_ptr<Private> weak = d;
    d->store->performBlock([weak, held] {
        auto d = weak.lock();
        if (!d) {
            return;
        }
        // A node whose file is back on disk is left alone. Otherwise its local deletion is undone,
        // and when the server has no change or only a modification, the node is queued for
        // download.
        auto restore = [&](const std::shared_ptr<VLSyncNode>& node) {
            if (!node || VLPathInfo::read(QFile::encodeName(d->fullPathOf(node->path()))).exists) {
                return;
            }
            node->setLocalActionType(VLNodeActionTypeNone);
            node->setLocalGcid(QString());
            if (node->serverActionType() == VLNodeActionTypeNone ||
                node->serverActionType() == VLNodeActionTypeModified) {
                d->actions->addDownloadNodeIntoActionQueue(node);
            }
        };
        for (const auto& deletion : held) {
            auto node = d->store->fetchNodeWithPath(deletion.path);
            restore(node);
            // Children are restored only when the top node is still in the store.
            if (deletion.withChildren && node) {
                for (const auto& child : d->store->fetchChildrenNodesWithPath(deletion.path)) {
                    restore(child);
                }
            }
        }
        d->store->save();
        d->q->shouldProcessActions();
    });
}

// ---- fixed helpers

QString VLSyncManager::conflictCopyPath(const QString& nodePath, const QDateTime& localTime, int counter,
                                        bool isDir) {
    // Names are limited to 255 bytes on the file systems users keep their folder on; an extension
    // longer than this is more likely part of the name than a type, so it may be shortened too.
    constexpr qsizetype kNameMax = 255;
    constexpr qsizetype kExtensionMax = 64;
    // With no slash, slash is -1, so dir is empty and name is the whole path.
    const int slash = nodePath.lastIndexOf(QLatin1Char('/'));
    const QString dir = nodePath.left(slash + 1);
    const QString name = nodePath.mid(slash + 1);
    // A leading dot starts a hidden name, not an extension; a folder's marker ends its name.
    const int dot = isDir ? -1 : name.lastIndexOf(QLatin1Char('.'));
    // dot > 0 skips a leading dot. An extension of more than 64 UTF-8 bytes, dot included, stays
    // in the base and may be cut with it.
    const QByteArray extension = dot > 0 ? name.mid(dot).toUtf8() : QByteArray();
    const bool hasExtension = dot > 0 && extension.size() <= kExtensionMax;
    QByteArray base = (hasExtension ? name.left(dot) : name).toUtf8();
    QString marker =
        QStringLiteral("(冲突的文件%1").arg(localTime.toString(QStringLiteral("yyyyMMdd-HHmmss")));
    if (counter > 0) {
        marker += QStringLiteral(" %1").arg(counter);
    }
    marker += QLatin1Char(')');
    // Without a counter the marker is 32 UTF-8 bytes: the bracket, five CJK characters of three
    // bytes each, 15 for the timestamp and the closing bracket. Example: with ".txt" the base gets
    // 255 - 32 - 4 = 219 bytes.
    const qsizetype room = kNameMax - marker.toUtf8().size() - (hasExtension ? extension.size() : 0);
    if (base.size() > room) {
        // Cut before the first byte that does not fit, stepping back over continuation bytes so
        // no UTF-8 sequence is split.
        qsizetype cut = std::max<qsizetype>(room, 0);
        // The byte at cut is the first one dropped. If it is a continuation byte (10xxxxxx), the
        // cut steps back to its lead byte, so a three-byte character straddling the limit is
        // dropped whole.
        while (cut > 0 && (static_cast<unsigned char>(base.at(cut)) & 0xC0) == 0x80) {
            --cut;
        }
        base.truncate(cut);
    }
    // The extension, when kept, goes after the marker, so the copy keeps its type.
    return dir + QString::fromUtf8(base) + marker + (hasExtension ? QString::fromUtf8(extension) : QString());
}
