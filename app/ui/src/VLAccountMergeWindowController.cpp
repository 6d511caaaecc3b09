/*
 * Runs the window that merges a legacy account with a passport account after login. buildWindow
 * lays out a stack with a legacy form, a passport form and a success page, and the login status in
 * the VLLoginResult picks the first form. Pressing merge, or Enter with both fields filled,
 * authenticates the typed account through the shared OAuth2 client and then calls the merge
 * service with the access token. An authentication error either reveals the captcha row, whose
 * image vlLoadCheckCodeImage fetches, or shows a message. Replies hold only a weak_ptr to m_alive
 * and do nothing once it no longer locks; the delegate hears of finish, skip and cancel, while any
 * other close quits the program.
 */
#include "ui/VLAccountMergeWindowController.h"
#include "VLFromSite.h"

#include "account/AFOAuth2Client.h"
#include "account/VLClient.h"
#include "account/VLClientErrors.h"
#include "account/VLKeychainStore.h"
#include "env/VLDeployment.h"
#include "protocol/VLAccountMessages.h"
#include "ui/VLShakeAnimation.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QUrlQuery>
#include <QVBoxLayout>

namespace {

// The window opens at kWindowWidth by kFormHeight; showForm resizes it to kSuccessHeight only for
// the success page, and no code here resizes it back.
constexpr int kWindowWidth = 430;
constexpr int kFormHeight = 400;
constexpr int kSuccessHeight = 430;

// Passport codes that ask for a captcha (required / the answer was wrong).
constexpr qint64 kPassportCheckCodeRequired = 20014;
constexpr qint64 kPassportCheckCodeWrong = 40010;

QString trimmed(const QLineEdit* field) {
    return field ? field->text().trimmed() : QString();
}

// Builds one form input parented to the given page; secret fields use password echo so the typed
// text is masked.
QLineEdit* makeField(QWidget* parent, const QString& name, const QString& placeholder, bool secret) {
    auto* field = new QLineEdit(parent);
    field->setObjectName(name);
    field->setPlaceholderText(placeholder);
    field->setMinimumHeight(32);
    if (secret) {
        field->setEchoMode(QLineEdit::Password);
    }
    return field;
}

// Builds the error line in a fixed red text colour, hidden until showMessage fills and shows it;
// errorText reports empty while it is hidden.
QLabel* makeErrorLabel(QWidget* parent, const QString& name) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setWordWrap(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor(0xd9, 0x3a, 0x2b));
    label->setPalette(palette);
    label->hide();
    return label;
}

} // namespace

// Fetches a captcha image and passes it to done only if the download succeeds and the bytes decode
// to a picture; on every failure done is never called, so the caller keeps whatever image it
// showed before.
void vlLoadCheckCodeImage(QNetworkAccessManager* network, const QUrl& url,
                          std::function<void(const QPixmap& image)> done) {
    // The address comes from the passport's answer: only web addresses are fetched.
    const QString scheme = url.scheme().toLower();
    if (!network || !url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        return;
    }
    QNetworkRequest request(url);
    // A 30 second stall in the transfer ends the request with an error, which the finished handler
    // below then ignores.
    request.setTransferTimeout(30000);
    QNetworkReply* reply = network->get(request);
    // A captcha is a few kilobytes; a larger answer is dropped rather than held in memory.
    constexpr qint64 kMaxImageBytes = 4 * 1024 * 1024;
    // Once more than 4 MiB has arrived the reply is aborted, which finishes it with an error, so
    // no image is decoded.
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > kMaxImageBytes) {
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, done] {
        // Scheduled before any early return so the reply is freed on every path, including the
        // aborted one.
        reply->deleteLater();
        if (reply->error() != QNetworkReply::NoError) {
            return;
        }
        const QByteArray bytes = reply->read(kMaxImageBytes);
        QPixmap image;
        if (image.loadFromData(bytes) && done) {
            done(image);
        }
    });
}

// Takes the login result and the injectable services; only the two URLs are filled in here when
// empty, the other hooks fall back to built-in behaviour where they are used.
VLAccountMergeWindowController::VLAccountMergeWindowController(std::shared_ptr<VLLoginResult> loginResult,
                                                               VLAccountMergeServices services,
                                                               QObject* parent)
    : QObject(parent), m_loginResult(std::move(loginResult)), m_services(std::move(services)) {
    // Without a user the status code keeps its default value; the first form, the skip button's
    // visibility and the merge kind are all decided from this code.
    if (m_loginResult && m_loginResult->user) {
        m_loginStatusCode = m_loginResult->user->status;
    }
    const VLDeployment& deployment = VLDeployment::current();
    if (m_services.signUpURL.isEmpty()) {
        m_services.signUpURL = QUrl(deployment.signUpURL);
    }
    if (m_services.passwordRecoveryURL.isEmpty()) {
        m_services.passwordRecoveryURL = QUrl(deployment.passwordRecoveryURL);
    }
    m_network = new QNetworkAccessManager(this);
    buildWindow();
    // Example: a VLLoginStatusLegacyOnly login opens on the passport form and later merges with
    // type 1; every other status opens the legacy form, prefilled by buildWindow, and merges with
    // type 0.
    showForm(m_loginStatusCode == VLLoginStatusLegacyOnly ? Form::Passport : Form::Legacy);
}

VLAccountMergeWindowController::~VLAccountMergeWindowController() {
    *m_alive = false;
    // Set before the window is destroyed so eventFilter does not take any Close event sent during
    // teardown as the user closing the window, which would quit the program.
    m_closeByCloseWindow = true;
    m_window.reset();
}

QWidget* VLAccountMergeWindowController::window() const {
    return m_window.get();
}

void VLAccountMergeWindowController::buildWindow() {
    // A top-level widget with no QObject parent, owned only by m_window, so destroying the
    // controller destroys it.
    m_window = std::make_unique<QWidget>(nullptr, Qt::Window);
    m_window->setObjectName(QStringLiteral("accountMergeWindow"));
    m_window->setWindowTitle(QStringLiteral("账号合并"));
    m_window->installEventFilter(this);
    auto* layout = new QVBoxLayout(m_window.get());
    layout->setContentsMargins(32, 24, 32, 24);
    layout->setSpacing(12);

    auto* title = new QLabel(m_window.get());
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
    titleFont.setBold(true);
    title->setFont(titleFont);
    title->setText(QStringLiteral("合并账号"));
    layout->addWidget(title);

    m_stack = new QStackedWidget(m_window.get());
    layout->addWidget(m_stack, 1);

    // 10234: the legacy account offered for merging, and its password.
    auto* legacy = new QWidget(m_stack);
    auto* legacyLayout = new QVBoxLayout(legacy);
    legacyLayout->setContentsMargins(0, 0, 0, 0);
    auto* legacyIntro = new QLabel(
        QStringLiteral("您的海维账号关联了以下沃棱账号，输入沃棱账号的密码即可将其内容合并到海维账号。"),
        legacy);
    legacyIntro->setWordWrap(true);
    legacyLayout->addWidget(legacyIntro);
    auto* accountRow = new QHBoxLayout;
    m_legacyAccount =
        makeField(legacy, QStringLiteral("legacyAccountField"), QStringLiteral("沃棱账号"), false);
    m_legacyPhone = new QLabel(legacy);
    m_legacyPhone->setObjectName(QStringLiteral("legacyPhoneLabel"));
    accountRow->addWidget(m_legacyAccount, 1);
    accountRow->addWidget(m_legacyPhone);
    legacyLayout->addLayout(accountRow);
    m_legacyPassword =
        makeField(legacy, QStringLiteral("legacyPasswordField"), QStringLiteral("沃棱账号密码"), true);
    legacyLayout->addWidget(m_legacyPassword);
    auto* toPassport = new QPushButton(QStringLiteral("用海维账号合并"), legacy);
    toPassport->setFlat(true);
    connect(toPassport, &QPushButton::clicked, this, [this] { loginHalvexAccountClick(); });
    legacyLayout->addWidget(toPassport, 0, Qt::AlignLeft);
    legacyLayout->addStretch(1);
    // Page indices follow the order of addWidget: legacy is 0, passport 1, success 2, which
    // showForm relies on.
    m_stack->addWidget(legacy);

    // 10235: the passport account the legacy account moves into.
    auto* passport = new QWidget(m_stack);
    auto* passportLayout = new QVBoxLayout(passport);
    passportLayout->setContentsMargins(0, 0, 0, 0);
    auto* passportIntro = new QLabel(
        QStringLiteral("沃棱账号即将停止使用，请登录海维账号，您的文件将迁移到海维账号中。"), passport);
    passportIntro->setWordWrap(true);
    passportLayout->addWidget(passportIntro);
    m_passportAccount =
        makeField(passport, QStringLiteral("passportAccountField"), QStringLiteral("海维账号"), false);
    passportLayout->addWidget(m_passportAccount);
    m_passportPassword =
        makeField(passport, QStringLiteral("passportPasswordField"), QStringLiteral("密码"), true);
    passportLayout->addWidget(m_passportPassword);
    auto* links = new QHBoxLayout;
    auto* signUp = new QPushButton(QStringLiteral("注册海维账号"), passport);
    signUp->setFlat(true);
    connect(signUp, &QPushButton::clicked, this, [this] { registerAccount(); });
    auto* forgot = new QPushButton(QStringLiteral("忘记密码"), passport);
    forgot->setFlat(true);
    connect(forgot, &QPushButton::clicked, this, [this] { forgetPassword(); });
    auto* toLegacy = new QPushButton(QStringLiteral("用沃棱账号合并"), passport);
    toLegacy->setFlat(true);
    connect(toLegacy, &QPushButton::clicked, this, [this] { loginVorlenAccountClick(); });
    links->addWidget(signUp);
    links->addWidget(forgot);
    links->addStretch(1);
    links->addWidget(toLegacy);
    passportLayout->addLayout(links);
    passportLayout->addStretch(1);
    m_stack->addWidget(passport);

    // After a merge: the success message and the way in.
    auto* success = new QWidget(m_stack);
    auto* successLayout = new QVBoxLayout(success);
    m_successLabel = new QLabel(success);
    m_successLabel->setObjectName(QStringLiteral("successLabel"));
    m_successLabel->setWordWrap(true);
    successLayout->addStretch(1);
    successLayout->addWidget(m_successLabel);
    successLayout->addStretch(1);
    auto* enter = new QPushButton(QStringLiteral("进入沃棱"), success);
    enter->setObjectName(QStringLiteral("enterButton"));
    enter->setDefault(true);
    connect(enter, &QPushButton::clicked, this, [this] { enterVorlen(); });
    successLayout->addWidget(enter);
    m_stack->addWidget(success);

    // The captcha row, shown once the passport asks for one.
    m_checkCodeRow = new QWidget(m_window.get());
    m_checkCodeRow->setObjectName(QStringLiteral("checkCodeRow"));
    auto* checkLayout = new QHBoxLayout(m_checkCodeRow);
    checkLayout->setContentsMargins(0, 0, 0, 0);
    m_checkCodeField =
        makeField(m_checkCodeRow, QStringLiteral("checkCodeField"), QStringLiteral("验证码"), false);
    m_checkCodeImage = new QLabel(m_checkCodeRow);
    m_checkCodeImage->setObjectName(QStringLiteral("checkCodeImage"));
    m_checkCodeImage->setFixedSize(100, 36);
    m_checkCodeImage->setScaledContents(true);
    checkLayout->addWidget(m_checkCodeField, 1);
    checkLayout->addWidget(m_checkCodeImage);
    // The captcha row sits outside the stack, so once shown it stays visible on both forms until
    // the success page hides it.
    m_checkCodeRow->hide();
    layout->addWidget(m_checkCodeRow);

    m_errorLabel = makeErrorLabel(m_window.get(), QStringLiteral("errorLabel"));
    layout->addWidget(m_errorLabel);

    m_spinner = new QProgressBar(m_window.get());
    m_spinner->setObjectName(QStringLiteral("spinner"));
    // A 0..0 range turns the progress bar into an indeterminate busy indicator; setBusy shows and
    // hides it.
    m_spinner->setRange(0, 0);
    m_spinner->setTextVisible(false);
    m_spinner->setMaximumHeight(6);
    m_spinner->hide();
    layout->addWidget(m_spinner);

    auto* buttons = new QHBoxLayout;
    auto* cancel = new QPushButton(QStringLiteral("取消"), m_window.get());
    cancel->setObjectName(QStringLiteral("cancelButton"));
    connect(cancel, &QPushButton::clicked, this, [this] { cancelMerge(); });
    auto* skip = new QPushButton(QStringLiteral("暂不合并"), m_window.get());
    skip->setObjectName(QStringLiteral("skipButton"));
    connect(skip, &QPushButton::clicked, this, [this] { skipMerge(); });
    // Skipping is for a passport account only: a legacy account cannot sync unmerged.
    skip->setVisible(m_loginStatusCode == VLLoginStatusMergeable);
    m_mergeButton = new QPushButton(QStringLiteral("合并"), m_window.get());
    m_mergeButton->setObjectName(QStringLiteral("mergeButton"));
    m_mergeButton->setDefault(true);
    connect(m_mergeButton, &QPushButton::clicked, this, [this] { performMerge(); });
    buttons->addWidget(cancel);
    buttons->addStretch(1);
    buttons->addWidget(skip);
    buttons->addWidget(m_mergeButton);
    auto* buttonRow = new QWidget(m_window.get());
    // showForm finds this row by its object name to hide it on the success page, so the name must
    // not change.
    buttonRow->setObjectName(QStringLiteral("buttonRow"));
    buttonRow->setLayout(buttons);
    layout->addWidget(buttonRow);

    for (QLineEdit* field :
         {m_legacyAccount, m_legacyPassword, m_passportAccount, m_passportPassword, m_checkCodeField}) {
        field->installEventFilter(this);
    }

    // The first legacy account of the kind offered for merging.
    if (m_loginResult) {
        // Only the first matching entry is used; null entries are skipped, and if none matches
        // both fields stay empty.
        for (const auto& info : m_loginResult->mergeInfos) {
            if (info && info->type == 2) {
                m_legacyAccount->setText(info->email);
                m_legacyPhone->setText(info->phone);
                break;
            }
        }
    }
    m_window->resize(kWindowWidth, kFormHeight);
}

void VLAccountMergeWindowController::showWindowAndMakeItKeyWindow() {
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
    if (QLineEdit* field = passwordField(); field && m_form != Form::Success) {
        field->setFocus();
    }
}

void VLAccountMergeWindowController::close() {
    m_closeByCloseWindow = true;
    m_window->close();
}

// On the success page the button row, captcha row and error line are hidden and the window grows;
// the other forms only change the page and re-show the button row.
void VLAccountMergeWindowController::showForm(Form form) {
    m_form = form;
    m_stack->setCurrentIndex(form == Form::Legacy ? 0 : form == Form::Passport ? 1 : 2);
    const bool success = form == Form::Success;
    m_window->findChild<QWidget*>(QStringLiteral("buttonRow"))->setVisible(!success);
    if (success) {
        m_checkCodeRow->hide();
        m_errorLabel->hide();
        m_window->resize(kWindowWidth, kSuccessHeight);
    }
}

// Both accessors key off m_form, so any form other than Passport, including Success, maps to the
// legacy fields.
QLineEdit* VLAccountMergeWindowController::accountField() const {
    return m_form == Form::Passport ? m_passportAccount : m_legacyAccount;
}

QLineEdit* VLAccountMergeWindowController::passwordField() const {
    return m_form == Form::Passport ? m_passportPassword : m_legacyPassword;
}

QString VLAccountMergeWindowController::errorText() const {
    return m_errorLabel->isHidden() ? QString() : m_errorLabel->text();
}

QString VLAccountMergeWindowController::successText() const {
    return m_successLabel->text();
}

void VLAccountMergeWindowController::loginHalvexAccountClick() {
    showForm(Form::Passport);
    m_passportAccount->setFocus();
}

void VLAccountMergeWindowController::loginVorlenAccountClick() {
    showForm(Form::Legacy);
    m_legacyPassword->setFocus();
}

// Opens the recovery page through the openURL hook when one is given, otherwise through the
// desktop's default handler; the URL passes through VLWithFromSite first, while registerAccount
// opens the sign-up URL unchanged.
void VLAccountMergeWindowController::forgetPassword() {
    const QUrl url = VLWithFromSite(m_services.passwordRecoveryURL, QStringLiteral("0"));
    m_services.openURL ? m_services.openURL(url) : void(QDesktopServices::openUrl(url));
}

void VLAccountMergeWindowController::registerAccount() {
    const QUrl url = m_services.signUpURL;
    m_services.openURL ? m_services.openURL(url) : void(QDesktopServices::openUrl(url));
}

void VLAccountMergeWindowController::trackEvent(int eventId, const QVariantMap& properties) {
    if (m_services.trackEvent) {
        m_services.trackEvent(eventId, properties);
    }
}

// While busy the merge button and all five inputs are disabled and m_busy blocks performMerge, so
// a second request cannot start; showMessage and a successful merge clear it.
void VLAccountMergeWindowController::setBusy(bool busy) {
    m_busy = busy;
    m_spinner->setVisible(busy);
    m_mergeButton->setEnabled(!busy);
    for (QLineEdit* field :
         {m_legacyAccount, m_legacyPassword, m_passportAccount, m_passportPassword, m_checkCodeField}) {
        field->setEnabled(!busy);
    }
}

// Validates the current form, then authenticates the typed account and, on success, hands the
// credential to merge; each failure ends in showMessage or showCheckCode, both of which clear the
// busy state.
void VLAccountMergeWindowController::performMerge() {
    // Ignores repeated presses while a request is running and after the merge has succeeded.
    if (m_busy || m_form == Form::Success) {
        return;
    }
    const QString account = trimmed(accountField());
    const QString password = trimmed(passwordField());
    const QString code = trimmed(m_checkCodeField);
    // The merge kind is fixed by the login status, not by which form is on screen: 1 for a
    // legacy-only login, 0 otherwise.
    const quint8 type = m_loginStatusCode == VLLoginStatusLegacyOnly ? 1 : 0;
    if (account.isEmpty()) {
        showMessage(QStringLiteral("帐号不能为空"));
        return;
    }
    if (password.isEmpty()) {
        showMessage(QStringLiteral("密码不能为空"));
        return;
    }
    std::optional<VLOstrelCheckCodeInfo> checkCode;
    // A captcha answer is sent only after the passport asked for one and both the typed code and
    // its cc_id are present; otherwise authentication runs without it.
    if (m_isShowFullView && !code.isEmpty() && !m_ccId.isEmpty()) {
        checkCode = VLOstrelCheckCodeInfo::checkCode(code, m_ccId);
    }
    setBusy(true);
    std::weak_ptr<bool> alive = m_alive;
    VLOAuth2Client::sharedOstrelClient().authenticateOstrelWithUsername(
        account, password, checkCode,
        [this, alive, account, type](const AFOAuthCredential& credential) {
            if (alive.lock()) {
                merge(credential, account, type);
            }
        },
        [this, alive](const VLError& error) {
            if (!alive.lock()) {
                return;
            }
            trackEvent(8007, {{QStringLiteral("code"), error.code()}});
            const QString message = VLClientErrors::translateOstrelError(error).localizedDescription();
            // Only these two OAuth2 codes switch to the captcha path, which reads cc_id and the
            // image address from the raw passport answer in the error's userInfo.
            if (error.domain() == QLatin1String(VLClientErrors::kOAuth2Domain) &&
                (error.code() == kPassportCheckCodeRequired || error.code() == kPassportCheckCodeWrong)) {
                showCheckCode(
                    error.userInfo().value(QLatin1String(AFOAuth2Client::kResponseObjectKey)).toMap(),
                    message);
                return;
            }
            showMessage(message);
        });
}

// Sends the access token to the merge service for the logged-in account; the injected mergeAccount
// hook is used when set, otherwise the shared VLClient.
void VLAccountMergeWindowController::merge(const AFOAuthCredential& credential, const QString& account,
                                           quint8 type) {
    // Missing login data falls back to id 0 and an empty user name, which are passed on as they
    // are.
    const quint64 ostrelId = m_loginResult ? m_loginResult->ostrelId : 0;
    const QString userName = m_loginResult && m_loginResult->user ? m_loginResult->user->userName : QString();
    std::weak_ptr<bool> alive = m_alive;
    auto mergeAccount = m_services.mergeAccount;
    if (!mergeAccount) {
        mergeAccount = [](quint64 id, const QString& token, quint8 kind, auto done) {
            VLClient::sharedClient().mergeAccountWithOstrelId(id, token, kind, std::move(done));
        };
    }
    mergeAccount(ostrelId, credential.accessToken(), type,
                 [this, alive, credential, account, type, userName](std::shared_ptr<VLUserInfo> user,
                                                                    const VLError& error) {
                     if (!alive.lock()) {
                         return;
                     }
                     trackEvent(8007, {{QStringLiteral("code"), error.isError() ? error.code() : 0}});
                     if (error.isError()) {
                         showMessage(error.localizedDescription());
                         return;
                     }
                     // A reply without error still counts as a failure unless it carries a user
                     // whose status is 0.
                     if (!user || user->status != 0) {
                         showMessage(QStringLiteral("合并失败，请重试"));
                         return;
                     }
                     setBusy(false);
                     // The message names the retired legacy account first, then the passport account.
                     if (type == 0) {
                         showSuccess(account, userName);
                         return;
                     }
                     // The legacy account is retired: from now on this passport credential signs in.
                     m_credential = credential;
                     VLKeychainStore::vl_setCurrentCredential(credential);
                     showSuccess(userName, account);
                 });
}

// Example: a passport login (type 0) that merged typed legacy account "a" into logged-in user "p"
// calls showSuccess("a", "p"); a legacy-only login (type 1) as "a" that typed passport account "p"
// also calls showSuccess("a", "p"), by swapping the arguments.
void VLAccountMergeWindowController::showSuccess(const QString& oldAccount, const QString& newAccount) {
    m_successLabel->setText(QStringLiteral("            原沃棱账号%1已停止使用，其内容已迁移到海维账号%2。")
                                .arg(oldAccount, newAccount));
    showForm(Form::Success);
}

// Reveals the captcha row, clears the previous answer, stores the new cc_id and starts loading the
// image; a missing or empty image address leaves the old picture in place.
void VLAccountMergeWindowController::showCheckCode(const QVariantMap& passportAnswer,
                                                   const QString& message) {
    // From here on performMerge can attach the captcha answer and showMessage stops shaking the
    // window.
    m_isShowFullView = true;
    m_checkCodeRow->show();
    m_checkCodeField->clear();
    m_ccId = passportAnswer.value(QStringLiteral("cc_id")).toString();
    const QUrl imageURL(passportAnswer.value(QStringLiteral("check_code_url")).toString());
    if (!imageURL.isEmpty()) {
        // Each request takes a new number and only the reply to the latest one is shown: if the
        // image for request 1 arrives after request 2 was started, it is dropped.
        const quint64 request = ++m_imageRequest;
        std::weak_ptr<bool> alive = m_alive;
        vlLoadCheckCodeImage(m_network, imageURL, [this, alive, request](const QPixmap& image) {
            if (alive.lock() && request == m_imageRequest) {
                m_checkCodeImage->setPixmap(image);
            }
        });
    }
    showMessage(message);
    m_checkCodeField->setFocus();
}

// Brings the window forward, shows the text, ends the busy state and puts focus back in the
// current form's password field.
void VLAccountMergeWindowController::showMessage(const QString& message) {
    m_window->raise();
    m_window->activateWindow();
    m_errorLabel->setText(message);
    m_errorLabel->show();
    setBusy(false);
    // The window shakes for plain errors only; once the captcha row is shown it stays still, and
    // m_shakeCount counts each shake.
    if (!m_isShowFullView) {
        ++m_shakeCount;
        vlShakeWindow(m_window.get());
    }
    if (QLineEdit* field = passwordField()) {
        field->setFocus();
    }
}

// This and the skip and cancel exits set the flag first, so if the delegate closes the window in
// response, eventFilter does not quit the program; with no delegate nothing else happens.
void VLAccountMergeWindowController::enterVorlen() {
    m_closeByCloseWindow = true;
    if (delegate) {
        delegate->accountMergeWindowControllerDidFinishMerge(this);
    }
}

void VLAccountMergeWindowController::skipMerge() {
    m_closeByCloseWindow = true;
    if (delegate) {
        delegate->accountMergeWindowControllerDidSkipMerge(this);
    }
}

void VLAccountMergeWindowController::cancelMerge() {
    m_closeByCloseWindow = true;
    if (delegate) {
        delegate->accountMergeWindowControllerDidCancelMerge(this);
    }
}

// A Close of the window quits the program unless one of the controller's own paths set
// m_closeByCloseWindow, and Return or Enter in the window or a filtered field triggers a merge;
// the close itself always goes ahead.
bool VLAccountMergeWindowController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_window.get() && event->type() == QEvent::Close) {
        if (!m_closeByCloseWindow) {
            // The user closed the window: the program cannot go on without a merged account.
            QCoreApplication* app = QCoreApplication::instance();
            m_services.quitApplication ? m_services.quitApplication() : (app ? app->quit() : void());
        }
        return false;
    }
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && m_form != Form::Success) {
            if (!trimmed(accountField()).isEmpty() && !trimmed(passwordField()).isEmpty()) {
                performMerge();
            }
            // The key is consumed even when a field is empty, so it does nothing further; on the
            // success page it is passed on.
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}
