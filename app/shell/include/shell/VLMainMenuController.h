#pragma once

#include <QString>
#include <functional>
#include <memory>

class VLSyncStatusManager;

// The drawn status item and the main menu window as the controller sees them. The desktop program
// implements it with a tray icon and windows; the headless client and tests with plain objects.
class VLStatusItemView {
public:
    virtual ~VLStatusItemView() = default;
    virtual void setImage(const QString& name) { (void)name; } // "status_item", "_off", "_busy"
    virtual void setAppearsDisabled(bool disabled) { (void)disabled; }
    virtual void setToolTip(const QString& text) { (void)text; }
    // The main menu window's status line.
    virtual void setStatusLine(const QString& text) { (void)text; }
    // The window's animated icon.
    virtual void showSyncingAnimation() {}
    virtual void showComplete() {}
    virtual void showError() {}
    virtual void reloadRecentFiles() {}
    // A click: every visible window forward; the main menu window shown or hidden.
    virtual void bringVisibleWindowsToFront() {}
    virtual void toggleMainWindow() {}
};

// The status item's four states (−1 offline or signed out, 0 idle, 1 syncing, 2 signing in) and
// the reactions to the status line, the reachability and the signed-in user. Main queue only.
class VLMainMenuController {
public:
    enum State { Offline = -1, Idle = 0, Syncing = 1, LoggingIn = 2 };

    // What the controller asks about the rest of the program.
    struct Inputs {
        std::function<bool()> isReachable;
        std::function<bool()> hasCurrentUser;
        std::function<bool()> isSyncing;
        std::function<bool()> indexQueueIsEmpty;
    };

    static VLMainMenuController* sharedMenuController(); // null until installed
    static void setSharedMenuController(VLMainMenuController* controller);

    // Observes the status manager's line (the account client's user and reachability are handed
    // in by whoever observes them: handleUserLogin(), handleReachabilityChange()).
    VLMainMenuController(std::shared_ptr<VLStatusItemView> view, Inputs inputs,
                         VLSyncStatusManager* statusManager);
    ~VLMainMenuController();
    VLMainMenuController(const VLMainMenuController&) = delete;
    VLMainMenuController& operator=(const VLMainMenuController&) = delete;

    void setMenuItemState(int state);
    int menuItemState() const { return m_menuItemState; }
    void statusItemClicked();
    void handleMenuHintChange();
    void handleReachabilityChange();
    void handleUserLogin();

    VLStatusItemView& view() { return *m_view; }

private:
    std::shared_ptr<VLStatusItemView> m_view;
    Inputs m_inputs;
    VLSyncStatusManager* m_statusManager;
    int m_observerId = 0;
    int m_menuItemState = 0;        // 0 until the first assignment
    bool m_showsUnsyncable = false; // idle, the icon showing that items cannot sync
};
