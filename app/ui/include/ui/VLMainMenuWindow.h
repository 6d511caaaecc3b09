#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QList>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QRect>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/SUUpdater.h"
#include "sync/VLSyncInterfaces.h"
#include "ui/VLElidedLabel.h"

class QListWidget;
class QAction;
class QPropertyAnimation;
class QToolButton;
class VLSyncingIconView;
class VLUserInfo;

// What the main menu window reads and calls. defaults() wires the signed-in user, the sync store,
// the account client and the desktop; tests and the program replace single entries.
// Every callback runs on the main thread.
struct VLMainMenuServices {
    std::function<QString()> vorlenPath;
    std::function<std::shared_ptr<VLUserInfo>()> currentUser;
    // Node paths of the recently synced files, newest first; done runs on the main thread.
    std::function<void(std::function<void(QStringList)> done)> fetchRecentPaths;
    // A public link for the stored node at nodePath; none when the node or the link is missing.
    std::function<void(const QString& nodePath, std::function<void(std::optional<QUrl>)> done)>
        createPublicLink;
    std::function<void(std::function<void(const QUrl&)> done)> fetchWebsiteURL;
    std::function<void(const QUrl& url)> openUrl;
    // Shows a file selected in the desktop's file manager.
    std::function<void(const QString& fullPath)> revealInFileManager;
    std::function<void()> showPreferences;
    // A check the user asked for; done gets the answer, whatever it is.
    std::function<void(SUUpdater::CheckCompletion done)> checkForUpdates;
    std::function<QUrl()> feedbackURL;
    std::function<QUrl()> helpURL;
    std::function<QUrl()> otherClientsURL;
    std::function<QString()> shortVersion;
    std::function<void(int eventId)> trackEvent;
    std::function<void()> quit;
    // The items that cannot sync, with their reasons (the list the status line opens).
    std::function<std::vector<VLUnsyncableItem>()> unsyncableItems;

    // Every entry left empty gets the program's real behaviour.
    VLMainMenuServices withDefaults() const;
};

// The reveal of a file: org.freedesktop.FileManager1 ShowItems over D-Bus; when no file manager
// answers, the containing folder is opened instead (through openUrl).
void vlRevealInFileManager(const QString& fullPath, const std::function<void(const QUrl&)>& openUrl);

// Calls onClick on every left click of widget (a label has no signal of its own for it).
void vlCallOnClick(QWidget* widget, std::function<void()> onClick);

// The slim strip along the top of the recent-files list that confirms copies and reports
// failures. It slides in; with auto-hide it waits one second once it is in and slides out again.
class VLMainMenuHintView : public QLabel {
    Q_OBJECT
public:
    explicit VLMainMenuHintView(QWidget* parent);
    static constexpr int kHeight = 24;

    void showWithHint(const QString& hint, bool autoHide);
    // In view (sliding in or resting), not on its way out.
    bool isShowingHint() const { return m_showing; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void slide(bool in);
    QPropertyAnimation* m_animation = nullptr;
    bool m_showing = false;
    int m_generation = 0; // a newer hint cancels the pending hide of an older one
};

// The panel that drops down from the status item: status line and animated icon, the button
// that opens the Vorlen folder, the pop-up menu of further actions, and the recently synced files
// with open / reveal / share. Created once and kept; main thread only.
class VLMainMenuWindowController : public QWidget {
    Q_OBJECT
public:
    explicit VLMainMenuWindowController(VLMainMenuServices services = {}, QWidget* parent = nullptr);
    ~VLMainMenuWindowController() override;

    // The instance the program installed (null before).
    static VLMainMenuWindowController* sharedWindowController();
    static void setSharedWindowController(VLMainMenuWindowController* controller);

    // anchor: the status item's screen rectangle; empty when the platform gives none (the panel
    // then opens near the pointer, or as an ordinary window where windows cannot be placed).
    void toggleWindow(const QRect& anchor = {});
    void showWindow(const QRect& anchor = {});
    void hideWindow();
    // The user works elsewhere: the panel hides (and a tray click right after does not reopen it).
    void applicationDidResignActive();
    // True where the platform does not let a program place its windows (Wayland).
    static bool platformPlacesWindows();
    // Where the panel goes: centred under the item, just below it (above it when the item sits in
    // the lower half of the screen), kept inside the screen's available area.
    static QRect panelGeometry(const QRect& anchor, const QSize& panelSize, const QRect& availableScreen);

    void reloadRecentFiles();
    void setSyncingStatusString(const QString& text); // empty shows "所有文件已同步完成"
    // A click on the status line: the items that cannot sync with their reasons, in a small
    // window of their own (nothing when there are none).
    void showUnsyncableItems();
    QDialog* unsyncableItemsDialog() const { return m_unsyncableDialog; }
    // The answer to "版本更新": a newer version with its download page, up to date, or why the check
    // failed. Null before the first answer and once it is closed.
    QMessageBox* updateAnswer() const { return m_updateAnswer; }
    void showUpdateAnswer(const std::optional<SUAppcastItem>& newer, const VLError& error);
    void beginSyncingAnimation();
    void showCompleteIcon();
    void showDisableIcon();

    // ---- user actions ----
    void openSyncFolder();
    void openAdvancedMenu();
    void openWebsiteClicked();
    void preferenceClicked();
    void checkUpdateClicked();
    void feedbackClicked();
    void helpClicked();
    void otherPlatformsClicked();
    void quitClicked();
    void openFileAtRow(int row); // a double-click: the header row (0) opens nothing
    void revealFileAtRow(int row);
    void shareFileAtRow(int row);
    // The program's own share service: the link alone on the clipboard, then the hint.
    void copyShareLink(const QUrl& link);

    // The pop-up menu, built once; the usage line is refreshed each time it opens.
    QMenu* menuWithUser();
    void refreshUsageMenuItem();
    QAction* usageMenuItem() const { return m_usageMenuItem; }
    // The tray item's own menu, built once: the status line, the items that cannot sync (when
    // there are any), "打开沃棱文件夹", the recent files, then the pop-up menu's entries.
    QMenu* trayMenu();
    void refreshTrayMenu();

    // ---- for the status item, tests and screenshots ----
    const QList<QUrl>& recentFileURLs() const { return m_recentFileURLs; }
    void setRecentFileURLs(const QList<QUrl>& urls);
    QListWidget* recentFilesTableView() const { return m_recentFilesTableView; }
    QWidget* rowView(int row) const;
    VLMainMenuHintView* hintView() const { return m_hintView; }
    VLElidedLabel* statusLabel() const { return m_statusLabel; }
    QLabel* noDataLabel() const { return m_noDataLabel; }
    VLSyncingIconView* syncingIconView() const { return m_syncingIconView; }
    QToolButton* syncPathButton() const { return m_syncPathButton; }
    QToolButton* advancedButton() const { return m_advancedButton; }
    QMenu* shareMenu() const { return m_shareMenu; } // the last share picker
    VLMainMenuServices& services() { return m_services; }

signals:
    void recentFilesReloaded();
    void shareMenuShown(QMenu* menu);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    void buildLayout();
    void showShareMenu(int row, const QUrl& link);

    VLMainMenuServices m_services;
    QList<QUrl> m_recentFileURLs;
    QMenu* m_menuWithUser = nullptr;
    QAction* m_usageMenuItem = nullptr;
    QAction* m_syncingMenuItem = nullptr; // no pause/resume entry in this menu
    QMenu* m_trayMenu = nullptr;
    QAction* m_trayStatusItem = nullptr;
    QAction* m_trayUnsyncableItem = nullptr;
    QMenu* m_trayRecentMenu = nullptr;
    QPointer<QMenu> m_shareMenu;
    VLMainMenuHintView* m_hintView = nullptr;
    QWidget* m_containerView = nullptr;
    QWidget* m_topBarContainerView = nullptr;
    QListWidget* m_recentFilesTableView = nullptr;
    QToolButton* m_syncPathButton = nullptr;
    QToolButton* m_advancedButton = nullptr;
    VLElidedLabel* m_statusLabel = nullptr;
    VLSyncingIconView* m_syncingIconView = nullptr;
    QLabel* m_noDataLabel = nullptr;
    QPointer<QDialog> m_unsyncableDialog;
    QPointer<QMessageBox> m_updateAnswer; // top level: the panel is hidden while it shows
    QElapsedTimer m_autoHidden;           // since the panel hid because the user worked elsewhere
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
