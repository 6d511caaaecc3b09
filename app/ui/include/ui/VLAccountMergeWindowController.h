#pragma once

#include "account/AFOAuthCredential.h"
#include "platform/VLError.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QNetworkAccessManager;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QWidget;
class VLAccountMergeWindowController;
class VLLoginResult;
class VLUserInfo;

// The three ways a merge ends. Each is called after the controller set closeByCloseWindow, so
// closing the merge window then does not quit the program.
class VLAccountMergeWindowControllerDelegate {
public:
    virtual ~VLAccountMergeWindowControllerDelegate() = default;
    virtual void accountMergeWindowControllerDidFinishMerge(VLAccountMergeWindowController* controller) = 0;
    virtual void accountMergeWindowControllerDidCancelMerge(VLAccountMergeWindowController* controller) = 0;
    virtual void accountMergeWindowControllerDidSkipMerge(VLAccountMergeWindowController* controller) = 0;
};

// What the merge window reaches outside itself; every member is optional.
struct VLAccountMergeServices {
    std::function<void(int eventId, const QVariantMap& properties)> trackEvent;
    std::function<void(const QUrl& url)> openURL; // default: QDesktopServices
    std::function<void()> quitApplication;        // default: QCoreApplication::quit
    QUrl signUpURL, passwordRecoveryURL;          // default: the deployment's pages
    // Asks the service to merge the accounts (default: the shared account client).
    std::function<void(quint64 ostrelId, const QString& token, quint8 type,
                       std::function<void(std::shared_ptr<VLUserInfo>, const VLError&)> completion)>
        mergeAccount;
};

// The account merge window for a login that answered 10234 (a passport account with legacy
// accounts to merge in) or 10235 (a legacy account without a passport account): asks for the other
// side's credentials, checks them with the passport, asks the account client to merge and reports
// the outcome to its delegate. One per merge; main thread only.
class VLAccountMergeWindowController : public QObject {
    Q_OBJECT
public:
    enum class Form { Legacy, Passport, Success };

    explicit VLAccountMergeWindowController(std::shared_ptr<VLLoginResult> loginResult,
                                            VLAccountMergeServices services = {}, QObject* parent = nullptr);
    ~VLAccountMergeWindowController() override;

    void showWindowAndMakeItKeyWindow();
    void close(); // closes the window without quitting

    VLAccountMergeWindowControllerDelegate* delegate = nullptr;

    // ---- user actions ----
    void performMerge();
    void enterVorlen();
    void skipMerge();
    void cancelMerge();
    void loginHalvexAccountClick();
    void loginVorlenAccountClick();
    void forgetPassword();
    void registerAccount();
    // The success view: the retired legacy account and the passport account it moved into.
    void showSuccess(const QString& oldAccount, const QString& newAccount);

    // ---- state ----
    const std::shared_ptr<VLLoginResult>& loginResult() const { return m_loginResult; }
    qint64 loginStatusCode() const { return m_loginStatusCode; }
    // The passport credential obtained here (10235), once the merge succeeded.
    const std::optional<AFOAuthCredential>& credential() const { return m_credential; }
    const QString& ccId() const { return m_ccId; }
    bool isShowFullView() const { return m_isShowFullView; }
    bool closeByCloseWindow() const { return m_closeByCloseWindow; }
    bool isBusy() const { return m_busy; }
    int shakeCount() const { return m_shakeCount; }
    Form activeForm() const { return m_form; }
    QString errorText() const;
    QString successText() const;
    QWidget* window() const;
    // Named child widgets for tests: "legacyAccountField", "legacyPhoneLabel", "legacyPasswordField",
    // "passportAccountField", "passportPasswordField", "checkCodeField", "checkCodeImage",
    // "mergeButton", "skipButton", "cancelButton", "enterButton", "errorLabel", "successLabel".

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildWindow();
    void showForm(Form form);
    void setBusy(bool busy);
    void showMessage(const QString& message);
    void showCheckCode(const QVariantMap& passportAnswer, const QString& message);
    void merge(const AFOAuthCredential& credential, const QString& account, quint8 type);
    void trackEvent(int eventId, const QVariantMap& properties);
    QLineEdit* accountField() const;
    QLineEdit* passwordField() const;

    std::shared_ptr<VLLoginResult> m_loginResult;
    VLAccountMergeServices m_services;
    qint64 m_loginStatusCode = 0;
    std::optional<AFOAuthCredential> m_credential;
    QString m_ccId;
    bool m_isShowFullView = false;
    bool m_closeByCloseWindow = false;
    bool m_busy = false;
    int m_shakeCount = 0;
    Form m_form = Form::Legacy;
    quint64 m_imageRequest = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

    std::unique_ptr<QWidget> m_window;
    QStackedWidget* m_stack = nullptr;
    QLineEdit* m_legacyAccount = nullptr;
    QLabel* m_legacyPhone = nullptr;
    QLineEdit* m_legacyPassword = nullptr;
    QLineEdit* m_passportAccount = nullptr;
    QLineEdit* m_passportPassword = nullptr;
    QWidget* m_checkCodeRow = nullptr;
    QLineEdit* m_checkCodeField = nullptr;
    QLabel* m_checkCodeImage = nullptr;
    QLabel* m_errorLabel = nullptr;
    QLabel* m_successLabel = nullptr;
    QPushButton* m_mergeButton = nullptr;
    QProgressBar* m_spinner = nullptr;
    QNetworkAccessManager* m_network = nullptr;
};

// Loads a passport captcha image (http or https only) and hands it to done on the main thread;
// a failed or undecodable download gives nothing. Shared by the login and merge windows.
void vlLoadCheckCodeImage(QNetworkAccessManager* network, const QUrl& url,
                          std::function<void(const QPixmap& image)> done);
