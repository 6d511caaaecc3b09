#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>

// The seams between the sync manager and the application around it (push messages, status item,
// analytics, folder icons, windows and notifications). The application installs a real host; the
// defaults do nothing, so the engine runs headless in tests and in the command-line client.
// Every method is called on the main queue.

// Why server deletions are held back until the user confirms them.
enum class VLDeletionHoldReason {
    MassDeletion, // one walk or one batch would delete more than half of the known files (at least 50)
    FolderEmpty,  // the Vorlen folder is empty while the store knows files (an unmounted disk?)
};

struct VLHeldDeletions {
    VLDeletionHoldReason reason = VLDeletionHoldReason::MassDeletion;
    int fileCount = 0;       // files whose deletion is held (folders not counted)
    int knownFileCount = 0;  // files the store knew of when the hold began
    QStringList samplePaths; // a few of the held node paths, for the message
    QString message;         // what to tell the user, in the product's words
};

// An item that cannot sync and why, for the user (its node path: "/" then the path inside the Vorlen
// folder).
struct VLUnsyncableItem {
    QString path;
    QString reason;
};

class VLSyncApplicationHost {
public:
    virtual ~VLSyncApplicationHost() = default;

    // A usage event (numbered 8000-8030).
    virtual void trackEvent(int eventId) { (void)eventId; }
    // Push messages for the user (the push manager's start and stop). The application calls
    // VLSyncManager::zephManagerDidReceiveMessage() for every message that arrives.
    virtual void startZeph(quint64 uid) { (void)uid; }
    virtual void stopZeph() {}
    // Whether the metadata service answers (not only whether a network link is up).
    virtual bool isReachable() { return true; }
    // Syncing started (true) or stopped: the status item and the launch agent follow it.
    virtual void syncStatusChanged(bool isSyncing) { (void)isSyncing; }
    // A change-feed fetch has started (or was asked for while one runs): the status line refreshes
    // now rather than at its next tick, so the fetch shows.
    virtual void willFetchUpdate() {}
    // The Vorlen folder's custom icon (imageName: a resource name) and its sidebar entry.
    virtual void setFolderIcon(const QString& fullPath, const QString& imageName) {
        (void)fullPath;
        (void)imageName;
    }
    virtual void removeFolderIcon(const QString& fullPath) { (void)fullPath; }
    virtual void addSideBarItemIfNeeded(const QString& fullPath) { (void)fullPath; }
    virtual void removeSideBarItem(const QString& fullPath) { (void)fullPath; }
    // The Vorlen folder is gone (moved, deleted, unmounted): the account client's lost-folder error.
    virtual void showLoseMainFolderError() {}
    // A user notification: text and the information its click handler gets.
    virtual void showUserNotification(const QString& text, const QVariantMap& info) {
        (void)text;
        (void)info;
    }
    // The web site's address put into the invitation notification.
    virtual QString websiteURL() { return {}; }

    // Reports. Each arrives once per occurrence; the engine keeps syncing everything else.
    // The folder can no longer be watched in full (inotify's watch limit): the engine now walks it
    // periodically. message says which limit and how to raise it.
    virtual void reportWatchLimit(const QString& message) { (void)message; }
    // Server deletions are held until confirmHeldDeletions() (or discardHeldDeletions()).
    virtual void reportHeldDeletions(const VLHeldDeletions& held) { (void)held; }
    // Local names the service refuses (not valid UTF-8, control characters, too long, too deep):
    // never uploaded, never taken for deletions; each path is reported once per run. Full paths as
    // the file system spells them (decoded for display). Also used for entries of the server's
    // change feed that were refused because their path may not be written ("nsid N: path").
    virtual void reportRefusedLocalNames(const QStringList& fullPaths, const QString& message) {
        (void)fullPaths;
        (void)message;
    }
};
