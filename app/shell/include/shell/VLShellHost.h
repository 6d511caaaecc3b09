#pragma once

#include "account/VLClientInterfaces.h"
#include "shell/VLZephManager.h"
#include "sync/VLSyncInterfaces.h"

#include <QString>
#include <functional>
#include <memory>

class HttpSelvoClient;
class VLCacheManager;
class VLCommitMananger;
class VLDownloadManager;
class VLSyncManager;
class VLSystemEvents;
class VLUploadManager;

// The synchronisation of the signed-in user's Vorlen folder: the file-service client, the
// transfer managers and the sync manager, built for one user and one folder, installed as the
// shared sync manager while it lives. Main queue only.
class VLSyncSession {
public:
    VLSyncSession(quint64 uid, const QString& vorlenPath, std::shared_ptr<VLSyncApplicationHost> host);
    ~VLSyncSession(); // stops synchronisation and joins the engine's threads (the store keeps the rest)
    VLSyncSession(const VLSyncSession&) = delete;
    VLSyncSession& operator=(const VLSyncSession&) = delete;

    void start();
    void stop();
    VLSyncManager& engine() { return *m_engine; }
    VLCommitMananger& commitManager() { return *m_commit; }
    const QString& vorlenPath() const { return m_vorlenPath; }
    // Nothing queued, running or waiting anywhere in the engine (local changes committed, the
    // change feed applied). Reads the store: main queue, blocks briefly.
    bool isQuiet() const;

private:
    QString m_vorlenPath;
    std::unique_ptr<HttpSelvoClient> m_selvo;
    std::shared_ptr<VLCacheManager> m_cache;
    std::shared_ptr<VLUploadManager> m_upload;
    std::shared_ptr<VLDownloadManager> m_download;
    std::shared_ptr<VLCommitMananger> m_commit;
    std::unique_ptr<VLSyncManager> m_engine;
};

// The real host of the account client and of the sync engine: analytics, stopping sync, restarts
// through the launch agent, the push channel, reachability, the folder's icon and sidebar entry,
// and the engine's reports (handed to the program through the report handlers).
// Main queue only.
class VLShellHost : public VLApplicationHost, public VLSyncApplicationHost, public VLZephManagerDelegate {
public:
    VLShellHost();
    ~VLShellHost() override;

    // Both seams share one analytics event.
    void trackEvent(int eventId) override;
    // ---- account client ----
    void stopSync() override;
    void restartApp() override;
    // ---- sync engine ----
    void startZeph(quint64 uid) override;
    void stopZeph() override;
    bool isReachable() override;
    void syncStatusChanged(bool isSyncing) override;
    void willFetchUpdate() override;
    void setFolderIcon(const QString& fullPath, const QString& imageName) override;
    void removeFolderIcon(const QString& fullPath) override;
    void addSideBarItemIfNeeded(const QString& fullPath) override;
    void removeSideBarItem(const QString& fullPath) override;
    void showLoseMainFolderError() override;
    void showUserNotification(const QString& text, const QVariantMap& info) override;
    QString websiteURL() override;
    void reportWatchLimit(const QString& message) override;
    void reportHeldDeletions(const VLHeldDeletions& held) override;
    void reportRefusedLocalNames(const QStringList& fullPaths, const QString& message) override;
    // ---- push ----
    void zephManagerDidReceiveMessage(VLZephManager* manager) override;
    void zephManagerShouldFetchChanges(VLZephManager* manager) override;

    // Program-specific reactions (all optional).
    std::function<void()> onStopSync; // default: the shared sync manager's stopSync()
    std::function<void()> onRestart;  // default: the launch agent's restart
    std::function<void(bool)> onSyncStatusChanged;
    std::function<void()> onWillFetchUpdate;      // the status manager's synchronize()
    std::function<void(const QString&)> onReport; // watch limit, refused names: one line for the user
    std::function<void(const VLHeldDeletions&)> onHeldDeletions;
    std::function<void()> onLoseMainFolder; // default: the account client's alert and logout
    // The folder icons and the sidebar entry (the headless client leaves the desktop alone).
    bool touchesDesktop = true;
    // Image files of the folder icons by resource name; a name without a file is skipped.
    std::function<QString(const QString& imageName)> iconFile;

    VLZephManager* zephManager() const { return m_zeph.get(); }

private:
    std::unique_ptr<VLZephManager> m_zeph;
    VLSystemEvents* m_systemEvents = nullptr; // owned
};
