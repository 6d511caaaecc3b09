/*
 * Drives a status-item view from sync status through four states (Offline, Idle, Syncing,
 * LoggingIn) set by setMenuItemState, which redraws the icon, status line and tooltip only when
 * the state actually changes. The constructor subscribes to the status manager's display-string
 * observer and the destructor unsubscribes, so the manager must outlive the controller. The Inputs
 * are optional callbacks, and ask() supplies a fallback answer when one is empty. One shared
 * instance pointer lives in a file-scope global, which is cleared when that instance is destroyed.
 */
#include "shell/VLMainMenuController.h"

#include "shell/VLSyncStatusManager.h"

namespace {
VLMainMenuController* gShared = nullptr;

// Returns f() when set, otherwise the fallback; for example, a missing isReachable counts as
// reachable, while a missing hasCurrentUser counts as no user.
bool ask(const std::function<bool()>& f, bool fallback) {
    return f ? f() : fallback;
}
} // namespace

VLMainMenuController* VLMainMenuController::sharedMenuController() {
    return gShared;
}

void VLMainMenuController::setSharedMenuController(VLMainMenuController* controller) {
    gShared = controller;
}

// A null view is replaced by a default one, so every other method can use m_view without checking
// it.
VLMainMenuController::VLMainMenuController(std::shared_ptr<VLStatusItemView> view, Inputs inputs,
                                           VLSyncStatusManager* statusManager)
    : m_view(view ? std::move(view) : std::make_shared<VLStatusItemView>()), m_inputs(std::move(inputs)),
      m_statusManager(statusManager) {
    if (m_statusManager) {
        // The observer captures this, which is why the destructor must remove it by this id.
        m_observerId = m_statusManager->addDisplayStringObserver([this] { handleMenuHintChange(); });
    }
}

VLMainMenuController::~VLMainMenuController() {
    if (m_statusManager) {
        m_statusManager->removeDisplayStringObserver(m_observerId);
    }
    // The global is cleared only if it still points here, so destroying a controller that is not
    // the shared one leaves the shared one registered.
    if (gShared == this) {
        gShared = nullptr;
    }
}

void VLMainMenuController::setMenuItemState(int state) {
    // Setting the same state again does nothing, so repeated Idle updates neither reload recent
    // files nor reset m_showsUnsyncable.
    if (state == m_menuItemState) {
        return;
    }
    m_menuItemState = state;
    m_showsUnsyncable = false; // every state sets the icon anew
    switch (state) {
    case Offline:
        m_view->setImage(QStringLiteral("status_item_off"));
        // The offline line depends on whether a user is signed in: a lost-connection text with a
        // user, a not-signed-in text without one.
        m_view->setStatusLine(ask(m_inputs.hasCurrentUser, false) ? QStringLiteral("网络连接中断")
                                                                  : QStringLiteral("未登录"));
        m_view->showError();
        m_view->setToolTip(QString());
        break;
    case Idle:
        m_view->setImage(QStringLiteral("status_item"));
        // Idle leaves the status line alone; handleMenuHintChange sets it from the status manager.
        m_view->showComplete();
        m_view->reloadRecentFiles();
        m_view->setToolTip(QString());
        break;
    case Syncing:
        m_view->setImage(QStringLiteral("status_item_busy"));
        m_view->showSyncingAnimation();
        m_view->setToolTip(QString());
        break;
    case LoggingIn:
        m_view->setImage(QStringLiteral("status_item_busy"));
        m_view->setStatusLine(QStringLiteral("登录中..."));
        m_view->showSyncingAnimation();
        m_view->setToolTip(QStringLiteral("登录中..."));
        break;
    default:
        break;
    }
    // Only Offline looks disabled; an unknown state falls through the default case and re-enables
    // the item.
    m_view->setAppearsDisabled(state == Offline);
}

void VLMainMenuController::statusItemClicked() {
    m_view->bringVisibleWindowsToFront();
    if (ask(m_inputs.isSyncing, false)) {
        m_view->toggleMainWindow();
    }
}

void VLMainMenuController::handleMenuHintChange() {
    // While unreachable, the offline status line set by setMenuItemState is not overwritten by the
    // manager's text.
    if (!ask(m_inputs.isReachable, true) || !m_statusManager) {
        return;
    }
    const QString line = m_statusManager->displayString();
    m_view->setStatusLine(line);
    // Idle needs no tasks, an empty index queue and a status line that is not the fetching line;
    // for example, zero tasks while updates are being fetched still shows Syncing.
    if (m_statusManager->totalTasksCount() == 0 && ask(m_inputs.indexQueueIsEmpty, true) &&
        !line.startsWith(QStringLiteral("正在获取云端更新"))) {
        setMenuItemState(Idle);
        // Idle with items that cannot sync is not complete: the icon says so until they are gone.
        const bool unsyncable = m_statusManager->unsyncableCount() > 0;
        // Entering Idle from another state resets the flag to false, so a nonzero unsyncable count
        // shows the error right after showComplete; while staying Idle, the view changes only when
        // the count crosses zero.
        if (unsyncable != m_showsUnsyncable) {
            m_showsUnsyncable = unsyncable;
            if (unsyncable) {
                m_view->showError();
            } else {
                m_view->showComplete();
            }
        }
    } else {
        setMenuItemState(Syncing);
    }
}

void VLMainMenuController::handleReachabilityChange() {
    // Reachable with a user only leaves Offline; Syncing or LoggingIn are left to the other
    // handlers.
    if (ask(m_inputs.isReachable, true) && ask(m_inputs.hasCurrentUser, false)) {
        if (m_menuItemState == Offline) {
            setMenuItemState(Idle);
        }
    } else if (m_menuItemState != LoggingIn || ask(m_inputs.hasCurrentUser, false)) {
        // While signing in there is no user yet: the sign-in's own answer sets the next state.
        setMenuItemState(Offline);
    }
}

void VLMainMenuController::handleUserLogin() {
    // Reuses the reachability rules to leave Offline once a user exists, then reloads recent files
    // whatever the state.
    handleReachabilityChange();
    m_view->reloadRecentFiles();
}
