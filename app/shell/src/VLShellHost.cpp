/*
 * Builds and owns one user's sync session: a Selvo client, the upload, download, commit and cache
 * managers, and the sync engine, which is published as the shared VLSyncManager and torn down in a
 * fixed order. VLShellHost is the application side that the engine and the push manager call back
 * into. Most of its callbacks forward to an optional std::function hook set by its owner; some
 * fall back to a shared client, launch agent or analytics instance when the hook is empty, and
 * others do nothing. It also owns the push manager and a system-events watcher whose resume and
 * network-change events rebuild the push channel.
 */
#include "shell/VLShellHost.h"

#include "account/VLClient.h"
#include "actions/VLSyncActionManager.h"
#include "app/LumoAnalytics.h"
#include "app/VLLaunchAgent.h"
#include "env/VLDeployment.h"
#include "env/VLUserDefaults.h"
#include "selvo/HttpSelvoClient.h"
#include "shell/VLSyncStatusManager.h"
#include "shell/VLSystemEvents.h"
#include "store/VLPersistentManager.h"
#include "store/VLSyncNode.h"
#include "sync/VLSyncManager.h"
#include "transfer/VLCacheManager.h"
#include "transfer/VLCommitMananger.h"
#include "transfer/VLDownloadManager.h"
#include "transfer/VLUploadManager.h"
#include "update/VLUpdateManager.h"

#include <QDir>

// ---------------------------------------------------------------------------------------------
// VLSyncSession

VLSyncSession::VLSyncSession(quint64 uid, const QString& vorlenPath,
                             std::shared_ptr<VLSyncApplicationHost> host)
    : m_vorlenPath(vorlenPath) {
    const VLDeployment& deployment = VLDeployment::current();
    SelvoConfig config = SelvoConfig::onlineConfig();
    // Partial downloads use a temporary folder derived from the sync folder path, matching what
    // the download manager cleans.
    config.temporaryFolder = VLDownloadManager::downloadFolderForVorlenPath(vorlenPath);
    m_selvo = std::make_unique<HttpSelvoClient>(config);
    m_selvo->setAppKey(deployment.appKey, deployment.appSecret);
    m_selvo->setUid(QString::number(uid));

    // Each session raises the persisted scan version once; the lambda hands every manager that
    // same captured number.
    const qint64 scanVersion = VLUserDefaults::sharedInstance().increaseFileScanVersion();
    VLTransferEnvironment env;
    env.vorlenPath = vorlenPath;
    env.fileScanVersion = [scanVersion] { return scanVersion; };
    env.isReachable = [] { return VLClient::sharedClient().isReachable(); };
    // The managers are built before the engine exists, so this callback checks m_engine, which
    // stays null until the engine is created below.
    env.fetchUpdate = [this] {
        if (m_engine) {
            m_engine->fetchUpdate();
        }
    };
    // The no-op deleter wraps the shared client so the managers can hold a shared_ptr without ever
    // deleting the singleton.
    std::shared_ptr<VLMetadataService> service(&VLClient::sharedClient(), [](VLMetadataService*) {});
    m_cache = std::make_shared<VLCacheManager>();
    m_upload = std::make_shared<VLUploadManager>(m_selvo.get(), env);
    m_download = std::make_shared<VLDownloadManager>(m_selvo.get(), env, m_cache.get());
    m_commit = std::make_shared<VLCommitMananger>(service, env);

    VLSyncManagerConfiguration cfg;
    cfg.service = service;
    cfg.uploadManager = m_upload;
    cfg.downloadManager = m_download;
    cfg.commitManager = m_commit;
    cfg.cacheManager = m_cache;
    cfg.host = std::move(host);
    cfg.vorlenPath = vorlenPath;
    cfg.fileScanVersion = scanVersion;
    m_engine = std::make_unique<VLSyncManager>(cfg);
    // The destructor clears this only if the shared pointer still names this session's engine.
    VLSyncManager::setSharedManager(m_engine.get());
}

VLSyncSession::~VLSyncSession() {
    // Syncing stops before the engine shuts down, so no new transfers start during teardown.
    stop();
    m_engine->shutdown();
    // What the transfer managers queued on the store runs now, while they still exist.
    if (VLPersistentManager* store = VLPersistentManager::sharedManager()) {
        store->performBlockAndWait([] {});
    }
    {
        // A count of the status line may be reading the engine on its own queue right now.
        std::unique_lock engineUse(VLSyncStatusSources::engineUseLock());
        // The exclusive lock waits for any status count holding the shared lock; counts that start
        // later see a null manager instead of a dying engine.
        if (VLSyncManager::sharedManager() == m_engine.get()) {
            VLSyncManager::setSharedManager(nullptr);
        }
    }
    // The engine goes first, because it was configured with the managers; the cache is released
    // along with the remaining members.
    m_engine.reset();
    m_commit.reset();
    m_download.reset();
    m_upload.reset();
    m_selvo.reset();
}

void VLSyncSession::start() {
    // The engine starts before stale partial downloads are cleaned.
    m_engine->startSync();
    m_download->startRemovingStalePartialDownloads();
}

void VLSyncSession::stop() {
    // The guards let stop() run again from the destructor after an explicit stop; stopSync is
    // called only while the engine syncs.
    if (m_download) {
        m_download->stopRemovingStalePartialDownloads();
    }
    if (m_engine && m_engine->isSyncing()) {
        m_engine->stopSync();
    }
}

bool VLSyncSession::isQuiet() const {
    // The cheap in-memory checks come first and return early; a missing update manager also counts
    // as not quiet, and the store is read only when all of these pass.
    if (!m_engine->isSyncing() || m_engine->hasPendingScans() || m_engine->fetchIndexQueueCount() != 0 ||
        !m_engine->updateManager() || m_engine->updateManager()->isUpdating() ||
        !m_commit->queuedFiles().isEmpty() || m_engine->hasHeldDeletions()) {
        return false;
    }
    bool quiet = false;
    VLPersistentManager* store = VLPersistentManager::sharedManager();
    // This runs on the store's queue and blocks; it stays quiet only with no stored actions and
    // every node in the idle status.
    store->performBlockAndWait([&] {
        quiet = store->fetchAllActions().empty();
        if (quiet) {
            for (const auto& node : store->fetchAllNodes()) {
                if (node->status() != VLSyncNodeStatusIdle) {
                    quiet = false;
                    break;
                }
            }
        }
    });
    // Besides the store, the action manager's own queue must be empty too.
    return quiet && VLSyncActionManager::sharedManager().isEmpty();
}

// ---------------------------------------------------------------------------------------------
// VLShellHost

VLShellHost::VLShellHost() {
    // Owned as a raw pointer and deleted in the destructor.
    m_systemEvents = new VLSystemEvents();
    // Resume and network change both rebuild the push channel, and only when a push manager
    // exists.
    m_systemEvents->setResumedHandler([this] {
        if (m_zeph) {
            m_zeph->rebuildChannel();
        }
    });
    m_systemEvents->setNetworkChangedHandler([this] {
        if (m_zeph) {
            m_zeph->rebuildChannel();
        }
    });
}

VLShellHost::~VLShellHost() {
    // The push manager, which holds this host as its delegate, is destroyed before the events
    // watcher whose handlers capture this.
    m_zeph.reset();
    delete m_systemEvents;
}

void VLShellHost::trackEvent(int eventId) {
    // Analytics may be absent, and then the event is dropped.
    if (LumoAnalytics* analytics = LumoAnalytics::sharedInstance()) {
        analytics->trackEvent(static_cast<quint64>(eventId));
    }
}

void VLShellHost::stopSync() {
    if (onStopSync) {
        onStopSync();
    } else if (VLSyncManager* engine = VLSyncManager::sharedManager()) {
        engine->stopSync();
    }
}

void VLShellHost::restartApp() {
    if (onRestart) {
        onRestart();
    } else {
        VLLaunchAgent::sharedAgent().restartApp();
    }
}

void VLShellHost::startZeph(quint64 uid) {
    // For the same uid the existing manager is reused, and startZeph returns early if it already
    // runs; a new uid replaces it, and destroying the old one stops it.
    if (m_zeph && m_zeph->uid() == uid) {
        m_zeph->startZeph();
        return;
    }
    m_zeph = std::make_unique<VLZephManager>(uid, this,
                                             VLZephConfiguration::fromDeployment(VLDeployment::current()));
    m_zeph->startZeph();
}

void VLShellHost::stopZeph() {
    if (m_zeph) {
        m_zeph->stopZeph();
    }
}

bool VLShellHost::isReachable() {
    return VLClient::sharedClient().isReachable();
}

void VLShellHost::syncStatusChanged(bool isSyncing) {
    if (onSyncStatusChanged) {
        onSyncStatusChanged(isSyncing);
    }
}

void VLShellHost::willFetchUpdate() {
    if (onWillFetchUpdate) {
        onWillFetchUpdate();
    }
}

void VLShellHost::setFolderIcon(const QString& fullPath, const QString& imageName) {
    // Needs both the desktop flag and an icon resolver; an image name that resolves to an empty
    // file sets nothing.
    if (!touchesDesktop || !iconFile) {
        return;
    }
    const QString file = iconFile(imageName);
    if (!file.isEmpty()) {
        VLLaunchAgent::sharedAgent().setFileIcon(file, fullPath);
    }
}

void VLShellHost::removeFolderIcon(const QString& fullPath) {
    if (touchesDesktop) {
        VLLaunchAgent::sharedAgent().setFileIcon(QString(), fullPath);
    }
}

// The path is ignored: the launch agent manages one sidebar item.
void VLShellHost::addSideBarItemIfNeeded(const QString&) {
    if (touchesDesktop) {
        VLLaunchAgent::sharedAgent().addFinderSidebarIconIfNeeded();
    }
}

void VLShellHost::removeSideBarItem(const QString&) {
    if (touchesDesktop) {
        VLLaunchAgent::sharedAgent().removeFinderSidebarIcon();
    }
}

void VLShellHost::showLoseMainFolderError() {
    if (onLoseMainFolder) {
        onLoseMainFolder();
        return;
    }
    VLClient::sharedClient().showLoseMainFolderError();
}

void VLShellHost::showUserNotification(const QString& text, const QVariantMap& info) {
    VLClient::sharedClient().showUserNotification(text, info);
}

QString VLShellHost::websiteURL() {
    return VLDeployment::current().websiteURL;
}

void VLShellHost::reportWatchLimit(const QString& message) {
    if (onReport) {
        onReport(message);
    }
}

void VLShellHost::reportHeldDeletions(const VLHeldDeletions& held) {
    if (onHeldDeletions) {
        onHeldDeletions(held);
    }
}

void VLShellHost::reportRefusedLocalNames(const QStringList& fullPaths, const QString& message) {
    (void)fullPaths;
    if (onReport) {
        onReport(message);
    }
}

void VLShellHost::zephManagerDidReceiveMessage(VLZephManager*) {
    // Push messages are handed to the engine only while a shared engine exists.
    if (VLSyncManager* engine = VLSyncManager::sharedManager()) {
        engine->zephManagerDidReceiveMessage();
    }
}

void VLShellHost::zephManagerShouldFetchChanges(VLZephManager*) {
    // The same coalesced fetch a push message causes.
    if (VLSyncManager* engine = VLSyncManager::sharedManager()) {
        engine->zephManagerDidReceiveMessage();
    }
}
