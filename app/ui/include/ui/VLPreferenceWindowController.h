#pragma once

#include "app/SUUpdater.h"
#include "platform/VLDispatch.h"
#include "platform/VLNotificationCenter.h"
#include "ui/VLSelectiveSyncController.h"

#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QStackedWidget;
class QTextBrowser;
class QTimer;
class QToolBar;
class VLUserDefaults;
class VLUserInfo;

// What the preferences window reads and calls. standard() wires the program's shared services;
// a test replaces single members (an empty member falls back to the standard one).
struct VLPreferenceServices {
    // The engine's activity, sampled to tell whether the store changed and whether folders may be
    // chosen now.
    struct EngineState {
        bool completeEnumerateRoot = false; // the walk of the whole folder is done
        bool isUpdating = false;            // a change-feed fetch runs
        QList<qint64> activity;             // counts that change whenever the store does
    };
    using UpdateCheckDone =
        std::function<void(const std::optional<SUAppcastItem>& newer, const QString& error)>;

    VLUserDefaults* defaults = nullptr; // null: the shared preferences
    std::function<std::shared_ptr<VLUserInfo>()> currentUser;
    std::function<void(QWidget* window)> moveVorlenDirectory;
    std::function<void()> logout;
    std::function<void(bool enabled)> setAutoLaunchWhenLogin;
    // Read off the main thread; done runs on the main queue.
    std::function<void(std::function<void(EngineState)> done)> fetchEngineState;
    VLSelectiveSyncWindowController::Services selectiveSync;
    // Deletes every stored tree on the store's queue; done runs on the main queue.
    std::function<void(std::function<void()> done)> deleteAllTrees;
    std::function<void()> restartApp;
    std::function<void(UpdateCheckDone done)> checkForUpdates;
    // Delayed calls on the main queue (tests shorten them).
    std::function<VLCancellable(int delayMs, std::function<void()>)> schedule;
    // How often the engine is sampled while the window is open.
    int engineSampleIntervalMs = 1000;

    static VLPreferenceServices standard();
};

// The preferences window: three panes switched by a tool bar (通用, 高级, 关于). General: the
// account, its storage, log out, where the Vorlen folder lives (and moving it), launch at login,
// notifications. Advanced: choosing the folders to sync (only after the engine has been quiet for
// 3 seconds), clearing the cache (the store's trees, then a restart), the development update feed.
// About: the version (a click shows the build number), checking for updates, the licences.
// Created once and reused; main thread only.
class VLPreferenceWindowController : public QWidget {
    Q_OBJECT
public:
    enum Pane { General = 0, Advanced = 1, About = 2 };
    static constexpr int kChooseFolderQuietMs = 3000;

    static VLPreferenceWindowController& sharedPrefsWindowController();
    // Closes and drops the shared window (at shutdown).
    static void resetSharedPrefsWindowController();

    explicit VLPreferenceWindowController(VLPreferenceServices services = {}, QWidget* parent = nullptr);
    ~VLPreferenceWindowController() override;

    // Shows the window in front and reloads the user's state.
    void showWindow();
    void showPane(Pane pane);
    Pane currentPane() const;

    // ---- actions ----
    void logoutClicked();
    void otherVorlenDirectoryClick();
    void openAtLaunchClicked(bool checked);
    void userNotificationClicked(bool checked);
    void enableDevelopVersion(bool checked);
    void chooseFolderClicked();
    void removeAllCacheDataClicked();
    void checkForUpdates();
    void versionClicked();

    // The store changed: folders may be chosen again only 3 quiet seconds after the last change,
    // and not while the engine still walks the folder or fetches changes.
    void storeDidChange();
    // The same with a state already read (the sampler, tests).
    void applyEngineState(const VLPreferenceServices::EngineState& state);

    // ---- widgets (screenshots, tests) ----
    QToolBar* toolBar() const { return m_toolBar; }
    QAction* paneAction(Pane pane) const { return m_paneActions.value(pane); }
    QLabel* accountLabel() const { return m_accountLabel; }
    QLabel* usageLabel() const { return m_usageLabel; }
    QPushButton* logoutButton() const { return m_logoutButton; }
    QComboBox* folderLocationPopUp() const { return m_folderPopUp; }
    QCheckBox* launchAtLoginCheckBox() const { return m_launchCheckBox; }
    QCheckBox* notificationCheckBox() const { return m_notificationCheckBox; }
    QPushButton* chooseFolderButton() const { return m_chooseFolderButton; }
    QPushButton* clearCacheButton() const { return m_clearCacheButton; }
    QCheckBox* developVersionCheckBox() const { return m_betaCheckBox; }
    QPushButton* versionButton() const { return m_versionButton; }
    QPushButton* checkForUpdatesButton() const { return m_checkUpdatesButton; }
    QTextBrowser* licenceView() const { return m_licenceView; }
    // The open selective-sync window, the clear-cache alert, the last update-check message.
    VLSelectiveSyncWindowController* selectiveSyncWindow() const { return m_selectiveSyncWindow; }
    QMessageBox* clearCacheAlert() const { return m_clearCacheAlert; }
    QMessageBox* updateCheckAlert() const { return m_updateAlert; }

    static QString licenceText();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QWidget* buildGeneralPane();
    QWidget* buildAdvancedPane();
    QWidget* buildAboutPane();
    void reloadUserState();
    void refreshUsage();
    void sampleEngine();
    void disableChooseFolder(const QString& toolTip);
    VLUserDefaults& defaults() const;

    VLPreferenceServices m_services;
    QToolBar* m_toolBar = nullptr;
    QList<QAction*> m_paneActions;
    QStackedWidget* m_stack = nullptr;
    QLabel* m_accountLabel = nullptr;
    QLabel* m_usageLabel = nullptr;
    QPushButton* m_logoutButton = nullptr;
    QComboBox* m_folderPopUp = nullptr;
    QCheckBox* m_launchCheckBox = nullptr;
    QCheckBox* m_notificationCheckBox = nullptr;
    QPushButton* m_chooseFolderButton = nullptr;
    QPushButton* m_clearCacheButton = nullptr;
    QCheckBox* m_betaCheckBox = nullptr;
    QPushButton* m_versionButton = nullptr;
    QPushButton* m_checkUpdatesButton = nullptr;
    QTextBrowser* m_licenceView = nullptr;
    bool m_showsBuild = false;

    QPointer<VLSelectiveSyncWindowController> m_selectiveSyncWindow;
    QPointer<QMessageBox> m_clearCacheAlert;
    QPointer<QMessageBox> m_updateAlert;
    VLCancellable m_pendingEnable;
    QTimer* m_sampler = nullptr;
    std::optional<QList<qint64>> m_lastActivity;
    bool m_lastBusy = true;
    bool m_sampling = false;
    VLObserver m_diskUsageObserver;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
