#pragma once

#include "account/VLClientInterfaces.h"
#include "filetree/VLFileTree.h"
#include "platform/VLError.h"
#include "ui/VLAccountMergeWindowController.h"

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QListWidget;
class QNetworkAccessManager;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QWidget;
class VLElidedLabel;
class VLLoginResult;
class VLSelectiveSyncController;
class VLUserInfo;

// What the login window reaches outside itself. Every member is optional: an empty one does
// nothing (or, where said, the built-in behaviour runs). The desktop program fills them with the
// real services (VLDesktopAppUI); tests record what the window asked for.
struct VLLoginServices {
    // Analytics: identify the user (decimal uid), then record an event with properties.
    std::function<void(const QString& userId)> identifyUser;
    std::function<void(int eventId, const QVariantMap& properties)> trackEvent;
    // Opens a web page in the default browser (default: QDesktopServices).
    std::function<void(const QUrl& url)> openURL;
    // A modal alert; dismissed runs once it is closed (default: a QMessageBox on the window).
    std::function<void(const VLAlert& alert, std::function<void()> dismissed)> showAlert;
    // A folder chooser attached to the window; completion receives the folder or none
    // (default: QFileDialog).
    std::function<void(QWidget* window, const QString& message,
                       std::function<void(std::optional<QString>)> completion)>
        chooseDirectory;
    // Deletes every stored tree on the store's own queue, then runs done on the main queue
    // (default: the logged-in user's sync store).
    std::function<void(std::function<void()> done)> deleteAllTrees;
    // The previous generation's settings for this user (default: nothing).
    std::function<void(quint64 uid)> migrateOldDatabase;
    // Hands the exclusions chosen in the browser to the sync manager; completion on the main queue
    // (default: the shared sync manager when one exists).
    std::function<void(const QStringList& paths, std::function<void()> completion)> setNonSyncPathsFromWeb;
    // Lists the children of node (the root when null) into tree for the folder choice; completion on
    // the main queue (default: the account client's listing).
    std::function<void(const VLFileNodePtr& node, const std::shared_ptr<VLFileTree>& tree,
                       std::function<void(bool ok, std::shared_ptr<VLFileTree>, std::vector<VLFileNodePtr>)>)>
        fetchFolders;
    // Starts synchronisation of the current user's folder (the sync manager's startSync).
    std::function<void()> startSync;
    // Ends the program: the user closed the window (default: QCoreApplication::quit).
    std::function<void()> quitApplication;
    // Web pages: the sign-up page and the password-recovery page (default: the deployment's).
    QUrl signUpURL;
    QUrl passwordRecoveryURL;
    // The home folder the Vorlen folder is proposed in (default: QDir::homePath()).
    QString homePath;
    // Handed to the account merge window (default: the shared account client).
    decltype(VLAccountMergeServices::mergeAccount) mergeAccount;
};

// The login window: name and password with suggestions from the login history, the passport's
// captcha, error display, the hand-over to the account merge window, the choice of the Vorlen
// folder (proposed, browsed, or with folders left out), the identity marker in it, the one-time
// store reset and the start of synchronisation. Automatic login at start-up lands here too.
// Created once; main thread only.
class VLLoginWindowController : public QObject, public VLAccountMergeWindowControllerDelegate {
    Q_OBJECT
public:
    enum class View { NormalLogin, FullLogin, Guide, Sync };

    explicit VLLoginWindowController(VLLoginServices services = {}, QObject* parent = nullptr);
    ~VLLoginWindowController() override;

    // The instance the program installed (the last one constructed and still alive), or null.
    static VLLoginWindowController* sharedWindowController();

    void showWindowAndMakeItKeyWindow();
    void handleSuccessWithLoginResult(const std::shared_ptr<VLLoginResult>& result);
    void handleFailureWithError(const VLError& error);
    void showErrorMessage(const QString& message, bool force);
    // The captcha row for a passport answer ("cc_id", "check_code_url"): the full view the first
    // time, a shake after that; the image loads in the background.
    void showCheckCode(const QVariantMap& passportAnswer);
    // The folder choice with a proposed folder.
    void showGuideWithSyncPath(const QString& proposedPath);

    // ---- user actions ----
    void loginAction();
    void registerAction();
    void forgetPasswordAction();
    void syncAllFiles();
    void browsePathAction();
    void selectSyncFolderAction();
    // The top level of the folder choice, again after a failure ("重试").
    void loadRootFolders();
    void setSyncPathClicked();
    // Loads a folder's children into the tree (the browser asks when a folder is first selected).
    void browserCellSelected(const VLFileNodePtr& node, std::function<void(bool ok)> done);

    // ---- account merge outcomes ----
    void accountMergeWindowControllerDidFinishMerge(VLAccountMergeWindowController* controller) override;
    void accountMergeWindowControllerDidCancelMerge(VLAccountMergeWindowController* controller) override;
    void accountMergeWindowControllerDidSkipMerge(VLAccountMergeWindowController* controller) override;

    // ---- the identity marker ".uid" in the Vorlen folder ----
    static bool identityMarkerMatches(const QString& folder, quint64 uid);
    static bool writeIdentityMarker(const QString& folder, quint64 uid);
    // Replaces the exclusion records of the signed-in user's store (before any engine exists; the
    // engine reads them when it starts). done runs on the main queue.
    static void storeNonSyncPaths(const QStringList& paths, std::function<void()> done);
    // The history's names sorted by "username" with neighbouring repeats dropped.
    static QStringList sortedHistoryNames(const QVariantList& history);
    // The folder to propose for a user: "Vorlen" in home, unless that folder exists and is
    // readable but marked for someone else, then "Vorlen_<name>" (the name made a single component).
    static QString proposedSyncPath(const QString& home, quint64 uid, const QString& userName);

    // ---- state (read by tests and the screenshots) ----
    QWidget* window() const;
    View currentView() const { return m_view; }
    bool needCheckCode() const { return m_needCheckCode; }
    const QString& currentCCID() const { return m_currentCCID; }
    const QUrl& checkCodeURL() const { return m_checkCodeURL; }
    qint64 loginType() const { return m_loginType; }
    bool forceLogin() const { return m_forceLogin; }
    bool closeWithoutQuit() const { return m_closeWithoutQuit; }
    const QString& syncPath() const { return m_syncPath; }
    const QStringList& userNameList() const { return m_userNameList; }
    int currentSelectedUsernameIndex() const { return m_currentSelectedUsernameIndex; }
    bool isSuggestionListVisible() const;
    bool isBusy() const { return m_busy; }
    int shakeCount() const { return m_shakeCount; }
    // The size the window is given for its current view (the resize is animated towards it).
    QSize targetWindowSize() const { return m_targetSize; }
    VLAccountMergeWindowController* mergeWindowController() const { return m_mergeWindowController.get(); }
    const std::shared_ptr<VLFileTree>& tree() const { return m_tree; }
    VLSelectiveSyncController* syncController() const { return m_syncController; }

    // Named child widgets for tests: "userNameField", "passwordField", "checkCodeField",
    // "checkCodeImage", "loginButton", "errorLabel", "suggestionList", "syncAllButton",
    // "browseButton", "selectFoldersButton", "syncPathLabel", "folderBrowser", "syncOkButton",
    // "spinner", "browserSpinner".

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showSyncPath();
    void buildWindow();
    void showView(View view);
    void animateWindowTo(const QSize& size);
    void validate();
    void setBusy(bool busy);
    void shake();
    void reloadLoginHistory();
    void updateSuggestions();
    void hideSuggestions();
    void highlightSuggestion(int index, bool copyName);
    void focusNextField(bool backwards);
    void loadCheckCodeImage();
    void continueAfterMergeDecision(const std::shared_ptr<VLLoginResult>& result);
    void finishSettingSyncPath();
    void _startSync();
    void deleteAllTrees(std::function<void()> done);
    void trackEvent(int eventId, const QVariantMap& properties = {});
    void closeMergeWindow();
    std::shared_ptr<VLUserInfo> currentUser() const;

    VLLoginServices m_services;

    // State (main thread).
    bool m_needCheckCode = false;
    QString m_currentCCID;
    QUrl m_checkCodeURL;
    std::optional<QString> m_checkCode; // the captcha answer of the attempt under way
    qint64 m_loginType = 0;
    std::shared_ptr<VLLoginResult> m_halvexLoginResult;
    bool m_forceLogin = false;
    std::unique_ptr<VLAccountMergeWindowController> m_mergeWindowController;
    bool m_closeWithoutQuit = false;
    QString m_syncPath;
    std::shared_ptr<VLFileTree> m_tree;
    VLSelectiveSyncController* m_syncController = nullptr; // child of this, created on first use
    QStringList m_loginHistory;
    QStringList m_userNameList;
    int m_tableViewCount = 0;
    int m_currentSelectedUsernameIndex = -1;
    View m_view = View::NormalLogin;
    QSize m_targetSize;
    bool m_busy = false;
    int m_shakeCount = 0;
    quint64 m_checkCodeRequest = 0; // the newest captcha image request; older answers are dropped
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

    // Widgets, owned by the window.
    std::unique_ptr<QWidget> m_window;
    QStackedWidget* m_stack = nullptr;
    QLineEdit* m_userName = nullptr;
    QLineEdit* m_password = nullptr;
    QLineEdit* m_checkCodeField = nullptr;
    QLabel* m_checkCodeImage = nullptr;
    QWidget* m_checkCodeRow = nullptr;
    QPushButton* m_loginButton = nullptr;
    QProgressBar* m_spinner = nullptr;
    QLabel* m_errorLabel = nullptr;
    QListWidget* m_suggestions = nullptr;
    VLElidedLabel* m_syncPathLabel = nullptr;
    QWidget* m_browserContainer = nullptr;
    QProgressBar* m_browserSpinner = nullptr;
    QWidget* m_browserErrorRow = nullptr; // the failed listing's message and "重试"
    QLabel* m_browserErrorLabel = nullptr;
    QPushButton* m_syncOkButton = nullptr;
    QNetworkAccessManager* m_network = nullptr;
};
