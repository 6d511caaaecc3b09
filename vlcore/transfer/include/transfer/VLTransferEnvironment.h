#pragma once

#include <QString>
#include <functional>

class VLPersistentManager;
class VLSyncActionManager;

// What the transfer managers need from the engine around them. The application passes the shared
// instances and hooks into the sync manager; tests pass a store over a temporary folder.
struct VLTransferEnvironment {
    VLPersistentManager* store = nullptr;         // null: VLPersistentManager::sharedManager()
    VLSyncActionManager* actionManager = nullptr; // null: VLSyncActionManager::sharedManager()
    QString vorlenPath;                           // empty: VLCurrentUser::vorlenPath() at each use
    // The run's file-scan version, written on nodes a transfer brought in sync. Null: 0.
    std::function<qint64()> fileScanVersion;
    // Whether the service answers. Null: always.
    std::function<bool()> isReachable;
    // Asks the engine to fetch the server's change feed (the commit manager's 10501 and 10602).
    std::function<void()> fetchUpdate;

    // The pause before work that failed transiently (the service failed or did not answer) is tried
    // again: doubled after each further failure up to the maximum, reset by a success.
    int retryInitialMs = 1000;
    int retryMaxMs = 60000;

    VLPersistentManager* resolvedStore() const;
    VLSyncActionManager* resolvedActionManager() const;
    QString resolvedVorlenPath() const;
    qint64 resolvedFileScanVersion() const { return fileScanVersion ? fileScanVersion() : 0; }
    bool resolvedIsReachable() const { return isReachable ? isReachable() : true; }
    // The pause after the given number of consecutive transient failures (1 for the first).
    int retryDelayMs(int failures) const;
};

// Notifications the transfer managers post on the main queue.
namespace VLTransferNotifications {
inline constexpr const char* kShouldProcessActions = "VLShouldProcessActionsNotification";
inline constexpr const char* kShouldProcessUrl = "VLShouldProcessUrlNotification";
inline constexpr const char* kShouldIndexUrl = "VLShouldIndexUrlNotification";
// userInfo key of the two URL notifications: a file URL (QUrl).
inline constexpr const char* kUrlKey = "VLShouldProcessUrlNotificationUrlKey";

void postShouldProcessActions();
void postShouldProcessUrl(const QString& fullPath);
void postShouldIndexUrl(const QString& fullPath);
} // namespace VLTransferNotifications

// The processor refuses an action whose node has failed this many times (retryCount); a transfer
// manager whose own limit is higher gives up here instead, since no later attempt would be made.
inline constexpr qint64 kVLProcessorRetryLimit = 4;
