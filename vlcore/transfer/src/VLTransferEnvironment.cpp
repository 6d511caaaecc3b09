/*
 * Fills in unset environment fields with the shared defaults, computes the retry pause after
 * failures, and posts the transfer notifications on the main queue.
 */
#include "transfer/VLTransferEnvironment.h"

#include "actions/VLSyncActionManager.h"
#include "env/VLCurrentUser.h"
#include "platform/VLDispatch.h"
#include "platform/VLNotificationCenter.h"
#include "store/VLPersistentManager.h"

#include <QUrl>
#include <algorithm>

VLPersistentManager* VLTransferEnvironment::resolvedStore() const {
    return store ? store : VLPersistentManager::sharedManager();
}

VLSyncActionManager* VLTransferEnvironment::resolvedActionManager() const {
    return actionManager ? actionManager : &VLSyncActionManager::sharedManager();
}

QString VLTransferEnvironment::resolvedVorlenPath() const {
    return vorlenPath.isEmpty() ? VLCurrentUser::vorlenPath() : vorlenPath;
}

int VLTransferEnvironment::retryDelayMs(int failures) const {
    // The delay doubles from the first pause per further failure until it reaches the ceiling.
    // With initial 1000 and max 8000: one failure gives 1000, three give 4000, five give 8000.
    qint64 delay = std::max(1, retryInitialMs);
    for (int i = 1; i < failures && delay < retryMaxMs; ++i) {
        delay *= 2;
    }
    // A ceiling below the first pause falls back to the first pause.
    return static_cast<int>(std::min<qint64>(delay, std::max(retryInitialMs, retryMaxMs)));
}

namespace VLTransferNotifications {

namespace {
void post(const char* name, const QVariantMap& userInfo) {
    // The name is copied into a QString so the queued block owns it.
    const QString n = QString::fromLatin1(name);
    // Observers always run on the main queue, whichever thread posted.
    VLDispatchQueue::main().async(
        [n, userInfo] { VLNotificationCenter::defaultCenter().post(n, nullptr, userInfo); });
}
} // namespace

void postShouldProcessActions() {
    post(kShouldProcessActions, {});
}

void postShouldProcessUrl(const QString& fullPath) {
    // The path travels as a file URL under kUrlKey.
    post(kShouldProcessUrl, {{QString::fromLatin1(kUrlKey), QUrl::fromLocalFile(fullPath)}});
}

void postShouldIndexUrl(const QString& fullPath) {
    post(kShouldIndexUrl, {{QString::fromLatin1(kUrlKey), QUrl::fromLocalFile(fullPath)}});
}

} // namespace VLTransferNotifications
