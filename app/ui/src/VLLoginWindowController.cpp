/*
 * Drives the login window through four views: the plain login form, the same form with a
 * check-code row, the guide that proposes a local sync folder, and a folder browser for leaving
 * server folders out of sync. The views sit in one QStackedWidget, where both login views share
 * index 0 and the guide and browser use indexes 1 and 2. A login goes through VLClient. Success
 * either opens the account-merge window, whose delegate callbacks come back here, or goes on to
 * choosing the sync folder; failure shakes the window, shows the error or asks for a check code.
 * Hooks in VLLoginServices replace the default handling of URLs, alerts, tracking, storage and
 * sync start, and every asynchronous callback captures a weak_ptr to m_alive and does nothing once
 * the controller is gone.
 */
#include "ui/VLLoginWindowController.h"
#include "VLFromSite.h"

#include "account/AFOAuth2Client.h"
#include "account/VLClient.h"
#include "account/VLClientErrors.h"
#include "actions/VLServerPath.h"
#include "env/VLCurrentUser.h"
#include "env/VLDeployment.h"
#include "env/VLUserDefaults.h"
#include "platform/VLDispatch.h"
#include "protocol/VLAccountMessages.h"
#include "store/VLExcludeSyncPath.h"
#include "store/VLManagedObjectContext.h"
#include "store/VLPersistentManager.h"
#include "sync/VLSyncManager.h"
#include "ui/VLElidedLabel.h"
#include "ui/VLSelectiveSyncController.h"
#include "ui/VLShakeAnimation.h"

#include <QApplication>
#include <QCloseEvent>
#include <QColumnView>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSaveFile>
#include <QStackedWidget>
#include <QUrlQuery>
#include <QVBoxLayout>

// Resources of a static library must be registered by hand, outside any namespace.
static void initLoginResources() {
    // Registers the login resource file that supplies the ':/login/' logo, folder and button
    // images.
    Q_INIT_RESOURCE(login);
}

namespace {

// Window sizes per view: one width for both login views, heights without and with the check-code
// row, then the size shared by the guide and sync views.
constexpr int kWindowWidth = 350;
constexpr int kNormalHeight = 420;
constexpr int kFullHeight = 480;
constexpr int kGuideWidth = 350;
constexpr int kGuideHeight = 460;
// Height of one suggestion row; updateSuggestions also derives the popup height from it.
constexpr int kSuggestionRowHeight = 32;

// The most recently constructed controller; sharedWindowController returns it, and the destructor
// clears it only if it still points at that instance.
VLLoginWindowController* g_shared = nullptr;

// Line edit with a 34-pixel minimum height, matching the fixed height of the check-code image
// placed beside one.
QLineEdit* makeField(QWidget* parent, const QString& name, const QString& placeholder) {
    auto* field = new QLineEdit(parent);
    field->setObjectName(name);
    field->setPlaceholderText(placeholder);
    field->setMinimumHeight(34);
    return field;
}

// Flat push button with a hand cursor and grey text, used as a link.
QPushButton* makeLinkButton(QWidget* parent, const QString& title) {
    auto* button = new QPushButton(title, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, QColor::fromRgbF(0.4, 0.4, 0.4));
    button->setPalette(palette);
    return button;
}

} // namespace

// ---- construction -------------------------------------------------------------------------------

VLLoginWindowController::VLLoginWindowController(VLLoginServices services, QObject* parent)
    : QObject(parent), m_services(std::move(services)) {
    // The static initialiser runs initLoginResources once per process, however many controllers
    // are made.
    static const bool registered = [] {
        initLoginResources();
        return true;
    }();
    (void)registered;
    // Missing sign-up and recovery URLs fall back to the current deployment, a missing home path
    // to the user's home directory, and a missing folder fetcher to VLClient.
    const VLDeployment& deployment = VLDeployment::current();
    if (m_services.signUpURL.isEmpty()) {
        m_services.signUpURL = QUrl(deployment.signUpURL);
    }
    if (m_services.passwordRecoveryURL.isEmpty()) {
        m_services.passwordRecoveryURL = QUrl(deployment.passwordRecoveryURL);
    }
    if (m_services.homePath.isEmpty()) {
        m_services.homePath = QDir::homePath();
    }
    if (!m_services.fetchFolders) {
        m_services.fetchFolders = [](const VLFileNodePtr& node, const std::shared_ptr<VLFileTree>& tree,
                                     auto completion) {
            VLClient::sharedClient().fetchSelectSyncPathWithNode(node, tree, std::move(completion));
        };
    }
    m_network = new QNetworkAccessManager(this);
    // The widgets must exist before showView, which switches the stack and focuses the user-name
    // field.
    buildWindow();
    m_forceLogin = false;
    showView(View::NormalLogin);
    // Registers this instance as the shared one; a later controller takes its place.
    g_shared = this;
}

// Sets m_closeWithoutQuit before the merge window and this window are destroyed, so a Close event
// that reaches the filter during teardown does not quit the application.
VLLoginWindowController::~VLLoginWindowController() {
    *m_alive = false;
    if (g_shared == this) {
        g_shared = nullptr;
    }
    m_closeWithoutQuit = true;
    m_mergeWindowController.reset();
    m_window.reset();
}

VLLoginWindowController* VLLoginWindowController::sharedWindowController() {
    return g_shared;
}

QWidget* VLLoginWindowController::window() const {
    return m_window.get();
}

void VLLoginWindowController::buildWindow() {
    // Top-level window without a parent, owned by m_window; the controller filters its events to
    // catch Close.
    m_window = std::make_unique<QWidget>(nullptr, Qt::Window);
    m_window->setObjectName(QStringLiteral("loginWindow"));
    m_window->setWindowTitle(QStringLiteral("沃棱"));
    m_window->setWindowIcon(QIcon(QStringLiteral(":/login/logo.svg")));
    m_window->installEventFilter(this);
    auto* outer = new QVBoxLayout(m_window.get());
    outer->setContentsMargins(0, 0, 0, 0);
    m_stack = new QStackedWidget(m_window.get());
    outer->addWidget(m_stack);

    // ---- the login view ----
    auto* login = new QWidget(m_stack);
    login->setObjectName(QStringLiteral("loginView"));
    // Filtered so that a mouse press on the form's background closes the suggestion list.
    login->installEventFilter(this);
    auto* layout = new QVBoxLayout(login);
    layout->setContentsMargins(36, 28, 36, 20);
    layout->setSpacing(10);
    auto* logo = new QLabel(login);
    logo->setPixmap(QIcon(QStringLiteral(":/login/logo.svg")).pixmap(72, 72));
    logo->setAlignment(Qt::AlignCenter);
    layout->addWidget(logo);
    auto* title = new QLabel(QStringLiteral("登录沃棱"), login);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    titleFont.setBold(true);
    title->setFont(titleFont);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    layout->addSpacing(8);
    m_userName =
        makeField(login, QStringLiteral("userNameField"), QStringLiteral("海维账号 / 手机号 / 邮箱"));
    layout->addWidget(m_userName);
    m_password = makeField(login, QStringLiteral("passwordField"), QStringLiteral("密码"));
    m_password->setEchoMode(QLineEdit::Password);
    layout->addWidget(m_password);

    // Stays hidden until a login answer asks for a check code; showView shows it only in FullLogin
    // and hides it again in NormalLogin.
    m_checkCodeRow = new QWidget(login);
    m_checkCodeRow->setObjectName(QStringLiteral("checkCodeRow"));
    auto* checkLayout = new QHBoxLayout(m_checkCodeRow);
    checkLayout->setContentsMargins(0, 0, 0, 0);
    m_checkCodeField = makeField(m_checkCodeRow, QStringLiteral("checkCodeField"), QStringLiteral("验证码"));
    m_checkCodeImage = new QLabel(m_checkCodeRow);
    m_checkCodeImage->setObjectName(QStringLiteral("checkCodeImage"));
    // Same height as the fields; scaled contents stretch the downloaded image into 100 by 34
    // pixels.
    m_checkCodeImage->setFixedSize(100, 34);
    m_checkCodeImage->setScaledContents(true);
    checkLayout->addWidget(m_checkCodeField, 1);
    checkLayout->addWidget(m_checkCodeImage);
    m_checkCodeRow->hide();
    layout->addWidget(m_checkCodeRow);

    // Hidden until showErrorMessage fills it.
    m_errorLabel = new QLabel(login);
    m_errorLabel->setObjectName(QStringLiteral("errorLabel"));
    m_errorLabel->setWordWrap(true);
    m_errorLabel->setAlignment(Qt::AlignCenter);
    QPalette errorPalette = m_errorLabel->palette();
    errorPalette.setColor(QPalette::WindowText, QColor(0xd9, 0x3a, 0x2b));
    m_errorLabel->setPalette(errorPalette);
    m_errorLabel->hide();
    layout->addWidget(m_errorLabel);

    m_loginButton = new QPushButton(login);
    m_loginButton->setObjectName(QStringLiteral("loginButton"));
    m_loginButton->setText(QStringLiteral("登录"));
    m_loginButton->setMinimumHeight(36);
    m_loginButton->setIconSize(QSize(18, 18));
    connect(m_loginButton, &QPushButton::clicked, this, [this] { loginAction(); });
    layout->addWidget(m_loginButton);
    // A range of 0 to 0 turns the bar into an indeterminate busy indicator, shown in place of the
    // login button while a request runs.
    m_spinner = new QProgressBar(login);
    m_spinner->setObjectName(QStringLiteral("spinner"));
    m_spinner->setRange(0, 0);
    m_spinner->setTextVisible(false);
    m_spinner->setMaximumHeight(6);
    m_spinner->hide();
    layout->addWidget(m_spinner);
    layout->addStretch(1);
    auto* links = new QHBoxLayout;
    auto* signUp = makeLinkButton(login, QStringLiteral("注册账号"));
    signUp->setObjectName(QStringLiteral("registerButton"));
    connect(signUp, &QPushButton::clicked, this, [this] { registerAction(); });
    auto* forgot = makeLinkButton(login, QStringLiteral("忘记密码"));
    forgot->setObjectName(QStringLiteral("forgetPasswordButton"));
    connect(forgot, &QPushButton::clicked, this, [this] { forgetPasswordAction(); });
    links->addWidget(signUp);
    links->addStretch(1);
    links->addWidget(forgot);
    layout->addLayout(links);

    // The suggestions float over the fields below the user name.
    m_suggestions = new QListWidget(login);
    m_suggestions->setObjectName(QStringLiteral("suggestionList"));
    // Never takes focus, so arrow keys keep reaching the user-name field, whose filter moves the
    // highlight.
    m_suggestions->setFocusPolicy(Qt::NoFocus);
    m_suggestions->setMouseTracking(true);
    m_suggestions->setUniformItemSizes(true);
    m_suggestions->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_suggestions->setFrameShape(QFrame::StyledPanel);
    m_suggestions->hide();
    // Hovering a row highlights it and copies its name into the field.
    connect(m_suggestions, &QListWidget::itemEntered, this,
            [this](QListWidgetItem* item) { highlightSuggestion(m_suggestions->row(item), true); });
    // A click takes the name, closes the list and moves focus to the password.
    connect(m_suggestions, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        highlightSuggestion(m_suggestions->row(item), true);
        hideSuggestions();
        m_password->setFocus();
    });

    // All three fields go through the event filter for Tab and Return, and any text change
    // re-evaluates the login button.
    for (QLineEdit* field : {m_userName, m_password, m_checkCodeField}) {
        field->installEventFilter(this);
        connect(field, &QLineEdit::textChanged, this, [this] { validate(); });
    }
    // textEdited fires only for the user's own typing, so copying a suggestion in with setText
    // does not rebuild the list.
    connect(m_userName, &QLineEdit::textEdited, this, [this] { updateSuggestions(); });
    m_stack->addWidget(login);

    // ---- the guide view: where the Vorlen folder goes ----
    auto* guide = new QWidget(m_stack);
    guide->setObjectName(QStringLiteral("guideView"));
    auto* guideLayout = new QVBoxLayout(guide);
    guideLayout->setContentsMargins(32, 28, 32, 24);
    guideLayout->setSpacing(12);
    auto* guideLogo = new QLabel(guide);
    guideLogo->setPixmap(QIcon(QStringLiteral(":/login/folder.svg")).pixmap(96, 96));
    guideLogo->setAlignment(Qt::AlignCenter);
    guideLayout->addWidget(guideLogo);
    auto* guideTitle = new QLabel(QStringLiteral("设置沃棱文件夹"), guide);
    guideTitle->setFont(titleFont);
    guideTitle->setAlignment(Qt::AlignCenter);
    guideLayout->addWidget(guideTitle);
    auto* guideText = new QLabel(QStringLiteral("沃棱将把您的文件同步到以下文件夹："), guide);
    guideText->setWordWrap(true);
    guideLayout->addWidget(guideText);
    // Elides the middle of a long path so that both its start and the folder name stay visible.
    m_syncPathLabel = new VLElidedLabel(Qt::ElideMiddle, guide);
    m_syncPathLabel->setObjectName(QStringLiteral("syncPathLabel"));
    guideLayout->addWidget(m_syncPathLabel);
    auto* browse = makeLinkButton(guide, QStringLiteral("更改位置…"));
    browse->setObjectName(QStringLiteral("browseButton"));
    connect(browse, &QPushButton::clicked, this, [this] { browsePathAction(); });
    guideLayout->addWidget(browse, 0, Qt::AlignLeft);
    guideLayout->addStretch(1);
    auto* syncAll = new QPushButton(QStringLiteral("同步全部文件"), guide);
    syncAll->setObjectName(QStringLiteral("syncAllButton"));
    syncAll->setDefault(true);
    syncAll->setMinimumHeight(36);
    connect(syncAll, &QPushButton::clicked, this, [this] { syncAllFiles(); });
    guideLayout->addWidget(syncAll);
    auto* select = new QPushButton(QStringLiteral("选择同步的文件夹"), guide);
    select->setObjectName(QStringLiteral("selectFoldersButton"));
    select->setMinimumHeight(36);
    connect(select, &QPushButton::clicked, this, [this] { selectSyncFolderAction(); });
    guideLayout->addWidget(select);
    m_stack->addWidget(guide);

    // ---- the sync view: folders left out of synchronisation ----
    auto* sync = new QWidget(m_stack);
    sync->setObjectName(QStringLiteral("syncView"));
    auto* syncLayout = new QVBoxLayout(sync);
    syncLayout->setContentsMargins(20, 20, 20, 20);
    auto* syncTitle = new QLabel(QStringLiteral("选择需要同步到本机的文件夹："), sync);
    syncTitle->setWordWrap(true);
    syncLayout->addWidget(syncTitle);
    // Empty until the first successful listing, when loadRootFolders adds the column view to it.
    m_browserContainer = new QWidget(sync);
    m_browserContainer->setObjectName(QStringLiteral("browserContainer"));
    auto* containerLayout = new QVBoxLayout(m_browserContainer);
    containerLayout->setContentsMargins(0, 0, 0, 0);
    syncLayout->addWidget(m_browserContainer, 1);
    m_browserSpinner = new QProgressBar(sync);
    m_browserSpinner->setObjectName(QStringLiteral("browserSpinner"));
    m_browserSpinner->setRange(0, 0);
    m_browserSpinner->setTextVisible(false);
    m_browserSpinner->setMaximumHeight(6);
    m_browserSpinner->hide();
    syncLayout->addWidget(m_browserSpinner);
    m_browserErrorRow = new QWidget(sync);
    auto* errorLayout = new QHBoxLayout(m_browserErrorRow);
    errorLayout->setContentsMargins(0, 0, 0, 0);
    m_browserErrorLabel = new QLabel(m_browserErrorRow);
    m_browserErrorLabel->setObjectName(QStringLiteral("browserErrorLabel"));
    m_browserErrorLabel->setWordWrap(true);
    m_browserErrorLabel->setStyleSheet(QStringLiteral("color: #d0021b;"));
    errorLayout->addWidget(m_browserErrorLabel, 1);
    auto* retry = new QPushButton(QStringLiteral("重试"), m_browserErrorRow);
    retry->setObjectName(QStringLiteral("browserRetryButton"));
    // Retry builds a new tree and lists the top level again.
    connect(retry, &QPushButton::clicked, this, [this] { loadRootFolders(); });
    errorLayout->addWidget(retry);
    m_browserErrorRow->hide();
    syncLayout->addWidget(m_browserErrorRow);
    m_syncOkButton = new QPushButton(QStringLiteral("确定"), sync);
    m_syncOkButton->setObjectName(QStringLiteral("syncOkButton"));
    m_syncOkButton->setDefault(true);
    connect(m_syncOkButton, &QPushButton::clicked, this, [this] { setSyncPathClicked(); });
    syncLayout->addWidget(m_syncOkButton, 0, Qt::AlignRight);
    m_stack->addWidget(sync);

    // Sets the login button's first state: disabled, because both fields start empty.
    validate();
}

// ---- views --------------------------------------------------------------------------------------

void VLLoginWindowController::showWindowAndMakeItKeyWindow() {
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
    // Only the two login views put focus into the user-name field.
    if (m_view == View::NormalLogin || m_view == View::FullLogin) {
        m_userName->setFocus();
    }
}

// Only NormalLogin reloads the login history and resets the highlighted suggestion; FullLogin
// keeps the form's contents and adds the check-code row.
void VLLoginWindowController::showView(View view) {
    m_view = view;
    switch (view) {
    case View::NormalLogin:
        m_stack->setCurrentIndex(0);
        m_checkCodeRow->hide();
        reloadLoginHistory();
        animateWindowTo(QSize(kWindowWidth, kNormalHeight));
        m_userName->setFocus();
        break;
    case View::FullLogin:
        m_stack->setCurrentIndex(0);
        m_checkCodeRow->show();
        animateWindowTo(QSize(kWindowWidth, kFullHeight));
        break;
    case View::Guide:
        m_stack->setCurrentIndex(1);
        animateWindowTo(QSize(kGuideWidth, kGuideHeight));
        break;
    case View::Sync:
        m_stack->setCurrentIndex(2);
        animateWindowTo(QSize(kGuideWidth, kGuideHeight));
        break;
    }
}

// Records the target size, then fixes it at once when the window is hidden or already that size,
// or animates there over 200 ms. The finish handler fixes the size only if no later call changed
// m_targetSize, so an earlier animation ending cannot undo a newer view change.
void VLLoginWindowController::animateWindowTo(const QSize& size) {
    m_targetSize = size;
    QWidget* window = m_window.get();
    if (!window->isVisible() || window->size() == size) {
        window->setFixedSize(size);
        return;
    }
    // Free the size while it moves; fixed again at the end.
    window->setMinimumSize(0, 0);
    window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    // Parented to the window and deleted when it stops.
    auto* animation = new QPropertyAnimation(window, "size", window);
    animation->setDuration(200);
    animation->setStartValue(window->size());
    animation->setEndValue(size);
    std::weak_ptr<bool> alive = m_alive;
    connect(animation, &QPropertyAnimation::finished, window, [this, alive, size] {
        if (alive.lock() && m_targetSize == size) {
            m_window->setFixedSize(size);
        }
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// The button stays disabled while either trimmed field is empty or a request runs; the icon and
// the imageName property follow the fields alone, not the busy state.
void VLLoginWindowController::validate() {
    const bool valid = !m_userName->text().trimmed().isEmpty() && !m_password->text().trimmed().isEmpty();
    const QString image = valid ? QStringLiteral("btn_goto_normal") : QStringLiteral("btn_goto_disable");
    m_loginButton->setEnabled(valid && !m_busy);
    m_loginButton->setProperty("imageName", image);
    m_loginButton->setIcon(QIcon(QStringLiteral(":/login/%1.svg").arg(image)));
}

// Swaps the login button for the spinner and re-runs validate so the button's state matches.
void VLLoginWindowController::setBusy(bool busy) {
    m_busy = busy;
    m_loginButton->setVisible(!busy);
    m_spinner->setVisible(busy);
    validate();
}

void VLLoginWindowController::shake() {
    ++m_shakeCount;
    vlShakeWindow(m_window.get());
}

// With force set, the window is shown first. The text is set on a later turn of the main queue and
// dropped if the window is not visible by then.
void VLLoginWindowController::showErrorMessage(const QString& message, bool force) {
    if (force) {
        showWindowAndMakeItKeyWindow();
    }
    std::weak_ptr<bool> alive = m_alive;
    VLDispatchQueue::main().async([this, alive, message] {
        if (!alive.lock() || !m_window->isVisible()) {
            return;
        }
        m_errorLabel->setText(message);
        m_errorLabel->show();
    });
}

// ---- suggestions --------------------------------------------------------------------------------

QStringList VLLoginWindowController::sortedHistoryNames(const QVariantList& history) {
    // Takes each history entry's "username", sorts the names and drops empty ones and duplicates;
    // sorting makes equal names adjacent, so comparing with the last kept name removes them all.
    // Example: [b, a, empty, b] gives [a, b].
    QStringList names;
    for (const QVariant& item : history) {
        names << item.toMap().value(QStringLiteral("username")).toString();
    }
    std::sort(names.begin(), names.end());
    QStringList unique;
    for (const QString& name : names) {
        if (name.isEmpty() || (!unique.isEmpty() && unique.last() == name)) {
            continue;
        }
        unique << name;
    }
    return unique;
}

void VLLoginWindowController::reloadLoginHistory() {
    m_loginHistory = sortedHistoryNames(VLUserDefaults::sharedInstance().loginAccountHistory());
    // -1 means no suggestion is highlighted.
    m_currentSelectedUsernameIndex = -1;
}

bool VLLoginWindowController::isSuggestionListVisible() const {
    return m_suggestions && !m_suggestions->isHidden();
}

// Keeps the history names that start with the typed text, case-sensitively; an empty field lists
// every name, and no match hides the list.
void VLLoginWindowController::updateSuggestions() {
    const QString typed = m_userName->text();
    m_userNameList.clear();
    for (const QString& name : m_loginHistory) {
        if (typed.isEmpty() || name.startsWith(typed, Qt::CaseSensitive)) {
            m_userNameList << name;
        }
    }
    m_tableViewCount = int(m_userNameList.size());
    m_currentSelectedUsernameIndex = -1;
    if (m_userNameList.isEmpty()) {
        hideSuggestions();
        return;
    }
    m_suggestions->clear();
    for (const QString& name : m_userNameList) {
        auto* item = new QListWidgetItem(name, m_suggestions);
        item->setSizeHint(QSize(0, kSuggestionRowHeight));
    }
    // 114 pixels for three or more matches, otherwise 32 per row plus 18. Example: two matches
    // give 82.
    const int height = m_tableViewCount >= 3 ? 114 : kSuggestionRowHeight * m_tableViewCount + 18;
    const QRect field = m_userName->geometry();
    // Placed 2 pixels below the user-name field; both are children of the login view, so the
    // field's geometry is already in the list's coordinates.
    m_suggestions->setGeometry(field.left(), field.bottom() + 2, field.width(), height);
    m_suggestions->show();
    m_suggestions->raise();
}

void VLLoginWindowController::hideSuggestions() {
    m_suggestions->hide();
}

// Out-of-range indexes, including -1, are ignored, so Return with nothing highlighted only closes
// the list.
void VLLoginWindowController::highlightSuggestion(int index, bool copyName) {
    if (index < 0 || index >= m_userNameList.size()) {
        return;
    }
    m_currentSelectedUsernameIndex = index;
    m_suggestions->setCurrentRow(index);
    if (copyName) {
        m_userName->setText(m_userNameList.at(index));
    }
}

// Cycles focus through the visible fields, adding the check-code field in FullLogin; focus on
// anything else counts as the first field. Example: going backwards from the user-name field among
// three fields moves to (0 + 2) % 3 = 2, the password.
void VLLoginWindowController::focusNextField(bool backwards) {
    QList<QLineEdit*> order{m_userName, m_password};
    if (m_view == View::FullLogin) {
        order = {m_userName, m_checkCodeField, m_password};
    }
    QWidget* focused = QApplication::focusWidget();
    qsizetype index = order.indexOf(qobject_cast<QLineEdit*>(focused));
    if (index < 0) {
        index = 0;
    }
    const qsizetype count = order.size();
    order.at((index + (backwards ? count - 1 : 1)) % count)->setFocus(Qt::TabFocusReason);
}

// Handles, in this order: the window's Close, mouse presses outside the list and the user-name
// field, focus leaving the user name, Tab and Backtab, arrow, Return and Escape keys while
// suggestions show, and Return in a field. Returning true consumes the key.
bool VLLoginWindowController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_window.get() && event->type() == QEvent::Close) {
        if (!m_closeWithoutQuit) {
            // The login window is the program while nobody is signed in.
            QCoreApplication* app = QCoreApplication::instance();
            m_services.quitApplication ? m_services.quitApplication() : (app ? app->quit() : void());
        }
        // The flag spares one close only; it is cleared for the next.
        m_closeWithoutQuit = false;
        // The close itself is never blocked.
        return false;
    }
    if (event->type() == QEvent::MouseButtonPress && watched != m_suggestions && watched != m_userName) {
        hideSuggestions(); // a click anywhere else in the window
        return false;
    }
    if (watched == m_userName && event->type() == QEvent::FocusOut) {
        hideSuggestions();
        return false;
    }
    if (event->type() != QEvent::KeyPress) {
        return QObject::eventFilter(watched, event);
    }
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
        hideSuggestions();
        focusNextField(key->key() == Qt::Key_Backtab);
        return true;
    }
    // Down from nothing goes to row 0 and wraps after the last row; Up from nothing or from row 0
    // goes to the last row. Example: with 3 rows, Up from row 0 selects row 2.
    if (watched == m_userName && isSuggestionListVisible() && m_tableViewCount > 0) {
        const int count = m_tableViewCount;
        const int current = m_currentSelectedUsernameIndex;
        if (key->key() == Qt::Key_Down) {
            highlightSuggestion(current < 0 ? 0 : (current + 1) % count, true);
            return true;
        }
        if (key->key() == Qt::Key_Up) {
            highlightSuggestion(current <= 0 ? count - 1 : current - 1, true);
            return true;
        }
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            highlightSuggestion(current, true);
            hideSuggestions();
            return true;
        }
        if (key->key() == Qt::Key_Escape) {
            hideSuggestions();
            return true;
        }
    }
    // Return in any field logs in when the button allows it, and is consumed either way.
    if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
        (watched == m_userName || watched == m_password || watched == m_checkCodeField)) {
        if (m_loginButton->isEnabled()) {
            loginAction();
        }
        return true;
    }
    return QObject::eventFilter(watched, event);
}

// ---- login --------------------------------------------------------------------------------------

void VLLoginWindowController::trackEvent(int eventId, const QVariantMap& properties) {
    if (m_services.trackEvent) {
        m_services.trackEvent(eventId, properties);
    }
}

std::shared_ptr<VLUserInfo> VLLoginWindowController::currentUser() const {
    return VLClient::sharedClient().currentUser();
}

// Needs both trimmed fields and no request in flight. When a check code is needed it is sent with
// m_currentCCID from the last passport answer. The completion ends the busy state, treats a result
// that comes with an error as a failure, and clears the stored code.
void VLLoginWindowController::loginAction() {
    if (m_busy) {
        return;
    }
    const QString userName = m_userName->text().trimmed();
    const QString password = m_password->text().trimmed();
    if (userName.isEmpty() || password.isEmpty()) {
        return;
    }
    hideSuggestions();
    std::optional<VLOstrelCheckCodeInfo> checkCode;
    if (m_needCheckCode) {
        m_checkCode = m_checkCodeField->text().trimmed();
        checkCode = VLOstrelCheckCodeInfo::checkCode(*m_checkCode, m_currentCCID);
    }
    setBusy(true);
    std::weak_ptr<bool> alive = m_alive;
    VLClient::sharedClient().loginWithUserName(
        userName, password, checkCode,
        [this, alive](std::shared_ptr<VLLoginResult> result, const VLError& error) {
            if (!alive.lock()) {
                return;
            }
            setBusy(false);
            // A result that comes with an error (the keychain refused the credential) is a failure.
            if (result && !error.isError()) {
                handleSuccessWithLoginResult(result);
            } else {
                handleFailureWithError(
                    error.isError() ? error
                                    : VLClientErrors::statusCodeToError(VLClientErrors::EmptyLoginResponse));
            }
            m_checkCode.reset();
        });
    // Tracked when the request is sent, not when it finishes.
    trackEvent(8000);
}

void VLLoginWindowController::registerAction() {
    const QUrl url = m_services.signUpURL;
    m_services.openURL ? m_services.openURL(url) : void(QDesktopServices::openUrl(url));
}

void VLLoginWindowController::forgetPasswordAction() {
    // The recovery page opens with fromSite set to 11.
    const QUrl url = VLWithFromSite(m_services.passwordRecoveryURL, QStringLiteral("11"));
    m_services.openURL ? m_services.openURL(url) : void(QDesktopServices::openUrl(url));
}

// A result without a user is a failure. Mergeable and legacy-only accounts open the merge window
// and close this one without quitting, and a mergeable result is kept for when the merge window
// reports back. With m_forceLogin set by a skipped merge, a mergeable account goes straight on;
// status 0 continues to the sync folder, and any other status stops here with no message.
void VLLoginWindowController::handleSuccessWithLoginResult(const std::shared_ptr<VLLoginResult>& result) {
    if (!result || !result->user) {
        handleFailureWithError(VLClientErrors::statusCodeToError(VLClientErrors::EmptyLoginResponse));
        return;
    }
    if (m_services.identifyUser) {
        m_services.identifyUser(QString::number(result->user->uid));
    }
    trackEvent(8003, {{QStringLiteral("code"), 0}});
    m_loginType = result->user->status;
    if (m_loginType == VLLoginStatusMergeable && m_forceLogin) {
        m_forceLogin = false;
        continueAfterMergeDecision(result);
        return;
    }
    if (m_loginType == VLLoginStatusMergeable || m_loginType == VLLoginStatusLegacyOnly) {
        if (m_loginType == VLLoginStatusMergeable) {
            m_halvexLoginResult = result;
        }
        VLAccountMergeServices mergeServices;
        mergeServices.trackEvent = m_services.trackEvent;
        mergeServices.openURL = m_services.openURL;
        mergeServices.quitApplication = m_services.quitApplication;
        mergeServices.signUpURL = m_services.signUpURL;
        mergeServices.passwordRecoveryURL = m_services.passwordRecoveryURL;
        mergeServices.mergeAccount = m_services.mergeAccount;
        closeMergeWindow();
        m_mergeWindowController = std::make_unique<VLAccountMergeWindowController>(result, mergeServices);
        m_mergeWindowController->delegate = this;
        // Closing this window must not quit the application, because the merge window takes its
        // place.
        m_closeWithoutQuit = true;
        m_window->close();
        m_mergeWindowController->showWindowAndMakeItKeyWindow();
        return;
    }
    if (m_loginType != 0) {
        return;
    }
    continueAfterMergeDecision(result);
}

// Skips the guide when the user's stored folder exists, carries this account's .uid marker and a
// sync path was set before; the window then closes without quitting and sync starts. Otherwise the
// cached trees are deleted first and the guide then proposes a folder.
void VLLoginWindowController::continueAfterMergeDecision(const std::shared_ptr<VLLoginResult>& result) {
    (void)result;
    trackEvent(8025);
    const auto user = currentUser();
    if (!user) {
        return;
    }
    const QString path = user->vorlenPath();
    const bool valid = !path.isEmpty() && QFileInfo(path).isDir() && identityMarkerMatches(path, user->uid);
    if (valid && user->alreadySetSyncPath) {
        m_closeWithoutQuit = true;
        m_window->close();
        _startSync();
        return;
    }
    const quint64 uid = user->uid;
    const QString userName = user->userName;
    std::weak_ptr<bool> alive = m_alive;
    deleteAllTrees([this, alive, uid, userName] {
        if (!alive.lock()) {
            return;
        }
        showGuideWithSyncPath(proposedSyncPath(m_services.homePath, uid, userName));
    });
}

// Proposes home/Vorlen unless that folder exists, is readable and has no marker naming this uid; a
// missing or unreadable marker counts as no match. In that case it proposes home/Vorlen_ followed
// by the user name. Example: user a/b gets Vorlen_a_b, and a name of ".." becomes the uid.
QString VLLoginWindowController::proposedSyncPath(const QString& home, quint64 uid, const QString& userName) {
    const QString plain = QDir(home).filePath(QStringLiteral("Vorlen"));
    const QFileInfo info(plain);
    if (!(info.exists() && info.isReadable() && !identityMarkerMatches(plain, uid))) {
        return plain;
    }
    // The name comes from the account: it may name one folder, never a path.
    QString safeName = userName;
    // Slashes and NUL characters become underscores, so the result names one folder inside home.
    safeName.replace(QLatin1Char('/'), QLatin1Char('_')).replace(QChar(0), QLatin1Char('_'));
    if (safeName == QLatin1String(".") || safeName == QLatin1String("..")) {
        safeName = QString::number(uid);
    }
    return QDir(home).filePath(QStringLiteral("Vorlen_") + safeName);
}

// Tracks the error code, sends some codes to their own event ids, then branches. Check-code codes
// show the code row; lost user info raises an alert and logs out once it is dismissed; every other
// error shakes the window and shows a message.
void VLLoginWindowController::handleFailureWithError(const VLError& error) {
    const qint64 code = error.code();
    const auto user = currentUser();
    // Uid 0 is used when no user is known.
    if (m_services.identifyUser) {
        m_services.identifyUser(QString::number(user ? user->uid : 0));
    }
    trackEvent(8003, {{QStringLiteral("code"), code}});
    const QVariantMap nameProperty{{QStringLiteral("login_name"), user ? user->userName : QString()}};
    switch (code) {
    case 1:
        trackEvent(8026, nameProperty);
        break;
    case 5:
    case 6:
        trackEvent(8027, nameProperty);
        break;
    case 7:
        trackEvent(8029, nameProperty);
        break;
    case 11:
        trackEvent(8030, nameProperty);
        break;
    default:
        break;
    }
    if (code == VLClientErrors::CheckCodeRequired || code == VLClientErrors::CheckCodeInvalid) {
        trackEvent(8015);
        // The passport's answer object in the error's user info carries the check-code image URL
        // and its cc_id.
        showCheckCode(error.userInfo().value(QLatin1String(AFOAuth2Client::kResponseObjectKey)).toMap());
        showErrorMessage(QStringLiteral("请输入验证码"), false);
        return;
    }
    if (code == VLClientErrors::UserInfoLost) {
        const VLAlert alert{QStringLiteral("登录信息丢失"), QStringLiteral("重新登录"),
                            QStringLiteral("当前用户的登录信息丢失，请重新登录")};
        auto dismissed = [] { VLClient::sharedClient().logout(); };
        if (m_services.showAlert) {
            m_services.showAlert(alert, dismissed);
        } else {
            // Without the alert hook, a modal message box blocks until it is dismissed, and logout
            // runs after it closes.
            QMessageBox box(m_window.get());
            box.setText(alert.messageText);
            box.setInformativeText(alert.informativeText);
            box.addButton(alert.buttonTitle, QMessageBox::AcceptRole);
            box.exec();
            dismissed();
        }
        return;
    }
    shake();
    // Errors of the client's own domain show the description entry from their user info; other
    // errors, or an empty entry, fall back to the localized description.
    const QString message =
        error.domain() == QLatin1String(VLClientErrors::kDomain)
            ? error.userInfo().value(QLatin1String(VLClientErrors::kDescriptionKey)).toString()
            : error.localizedDescription();
    showErrorMessage(message.isEmpty() ? error.localizedDescription() : message, false);
}

// Stores the image URL and cc_id, clears the field, and the first time switches to FullLogin; when
// a code was already required, the window shakes instead. The image is fetched again on every
// call.
void VLLoginWindowController::showCheckCode(const QVariantMap& passportAnswer) {
    m_checkCodeURL = QUrl(passportAnswer.value(QStringLiteral("check_code_url")).toString());
    m_currentCCID = passportAnswer.value(QStringLiteral("cc_id")).toString();
    m_checkCodeField->clear();
    if (m_needCheckCode) {
        shake();
    } else {
        m_needCheckCode = true;
        showView(View::FullLogin);
    }
    m_checkCodeImage->clear();
    loadCheckCodeImage();
    m_checkCodeField->setFocus();
}

void VLLoginWindowController::loadCheckCodeImage() {
    // Numbers each request and shows an answer only if no newer request was made since, so a slow
    // earlier image cannot replace a newer one.
    const quint64 request = ++m_checkCodeRequest;
    std::weak_ptr<bool> alive = m_alive;
    vlLoadCheckCodeImage(m_network, m_checkCodeURL, [this, alive, request](const QPixmap& image) {
        if (alive.lock() && request == m_checkCodeRequest) {
            m_checkCodeImage->setPixmap(image);
        }
    });
}

// ---- the Vorlen folder --------------------------------------------------------------------------

bool VLLoginWindowController::identityMarkerMatches(const QString& folder, quint64 uid) {
    // True only for a nonzero uid whose .uid file in folder holds that number. At most 64 bytes
    // are read and surrounding whitespace is trimmed; text that does not parse counts as no match.
    QFile file(QDir(folder).filePath(QStringLiteral(".uid")));
    if (uid == 0 || !file.open(QIODevice::ReadOnly)) {
        return false;
    }
    bool ok = false;
    const quint64 stored = QString::fromUtf8(file.read(64)).trimmed().toULongLong(&ok);
    return ok && stored == uid;
}

bool VLLoginWindowController::writeIdentityMarker(const QString& folder, quint64 uid) {
    // QSaveFile writes to a temporary file and replaces .uid only on commit, so a failed write
    // leaves any earlier marker in place; the uid is written as decimal text.
    QSaveFile file(QDir(folder).filePath(QStringLiteral(".uid")));
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    file.write(QByteArray::number(uid));
    return file.commit();
}

// Deletes every cached file tree, then calls done on the main queue. The hook is used when given,
// otherwise the persistent store's block; with no store, done still runs on a later main-queue
// turn.
void VLLoginWindowController::deleteAllTrees(std::function<void()> done) {
    if (m_services.deleteAllTrees) {
        m_services.deleteAllTrees(std::move(done));
        return;
    }
    VLPersistentManager* store = VLPersistentManager::sharedManager();
    if (!store) {
        VLDispatchQueue::main().async(std::move(done));
        return;
    }
    store->performBlock([store, done] {
        store->deleteAllTrees();
        VLDispatchQueue::main().async(done);
    });
}

void VLLoginWindowController::showGuideWithSyncPath(const QString& proposedPath) {
    m_syncPath = proposedPath;
    showSyncPath();
    showView(View::Guide);
    showWindowAndMakeItKeyWindow();
}

void VLLoginWindowController::showSyncPath() {
    // Shows the path with native separators; the tooltip holds the full text where the label
    // elides it.
    m_syncPathLabel->setText(QDir::toNativeSeparators(m_syncPath));
    m_syncPathLabel->setToolTip(m_syncPathLabel->text());
}

// Keeps every folder: no exclusions are written, and the chosen folder is set up directly.
void VLLoginWindowController::syncAllFiles() {
    finishSettingSyncPath();
}

// The hook or a window-modal directory dialog reports the chosen folder; an empty or absent choice
// keeps the current path, and any other choice is cleaned before it is stored.
void VLLoginWindowController::browsePathAction() {
    std::weak_ptr<bool> alive = m_alive;
    auto chosen = [this, alive](std::optional<QString> folder) {
        if (!alive.lock() || !folder || folder->isEmpty()) {
            return;
        }
        m_syncPath = QDir::cleanPath(*folder);
        showSyncPath();
    };
    const QString message = QStringLiteral("请选择保存您文件的文件夹");
    if (m_services.chooseDirectory) {
        m_services.chooseDirectory(m_window.get(), message, chosen);
        return;
    }
    auto* dialog = new QFileDialog(m_window.get(), message);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setLabelText(QFileDialog::LookIn, message);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    connect(dialog, &QFileDialog::fileSelected, this, [chosen](const QString& path) {
        // Links are resolved: the folder that is synchronised is the real one.
        const QString real = QFileInfo(path).canonicalFilePath();
        chosen(real.isEmpty() ? path : real);
    });
    dialog->open();
}

void VLLoginWindowController::selectSyncFolderAction() {
    showView(View::Sync);
    loadRootFolders();
}

void VLLoginWindowController::loadRootFolders() {
    // Without a listing there is nothing to leave out: "确定" would sync every folder, the
    // opposite of what the user came here for, so it waits for a listing that succeeded.
    m_syncOkButton->setEnabled(false);
    m_browserErrorRow->hide();
    m_browserSpinner->show();
    // A new tree on every call, so a retry or a return to this view never reuses an old listing.
    m_tree = VLFileTree::create();
    std::weak_ptr<bool> alive = m_alive;
    // A null node asks for the top level.
    m_services.fetchFolders(
        nullptr, m_tree,
        [this, alive](bool ok, std::shared_ptr<VLFileTree> tree, std::vector<VLFileNodePtr>) {
            if (!alive.lock()) {
                return;
            }
            m_browserSpinner->hide();
            if (!ok || !tree) {
                m_browserErrorLabel->setText(QStringLiteral("获取文件夹列表失败，请检查网络后重试"));
                m_browserErrorRow->show();
                return;
            }
            // The column view and its controller are made once, on the first successful listing;
            // later listings only swap the tree.
            if (!m_syncController) {
                auto* browser = new QColumnView(m_browserContainer);
                browser->setObjectName(QStringLiteral("folderBrowser"));
                m_browserContainer->layout()->addWidget(browser);
                m_syncController = new VLSelectiveSyncController(this);
                m_syncController->setBrowser(browser);
                m_syncController->setChildrenLoader(
                    [this](const VLFileNodePtr& node, std::function<void(bool)> done) {
                        browserCellSelected(node, std::move(done));
                    });
            }
            m_syncController->setTree(tree);
            m_syncController->clickRootNode();
            m_syncOkButton->setEnabled(true);
        });
}

// Fetches the level below node into m_tree and passes the outcome to done; with no node or tree,
// done gets false at once. After the controller is gone, done is still called and only the spinner
// is left alone.
void VLLoginWindowController::browserCellSelected(const VLFileNodePtr& node,
                                                  std::function<void(bool ok)> done) {
    if (!node || !m_tree) {
        if (done) {
            done(false);
        }
        return;
    }
    m_browserSpinner->show();
    std::weak_ptr<bool> alive = m_alive;
    m_services.fetchFolders(
        node, m_tree, [this, alive, done](bool ok, std::shared_ptr<VLFileTree>, std::vector<VLFileNodePtr>) {
            if (alive.lock()) {
                m_browserSpinner->hide();
            }
            if (done) {
                done(ok);
            }
        });
}

// Collects the paths that are unchecked in the tree and hands them to the hook, the sync manager
// or the local store, in that order of preference; done then finishes the folder setup. With no
// tree the list is empty.
void VLLoginWindowController::setSyncPathClicked() {
    const QStringList paths = m_tree ? m_tree->allUnsyncedPaths() : QStringList();
    std::weak_ptr<bool> alive = m_alive;
    auto done = [this, alive] {
        if (alive.lock()) {
            finishSettingSyncPath();
        }
    };
    if (m_services.setNonSyncPathsFromWeb) {
        m_services.setNonSyncPathsFromWeb(paths, done);
    } else if (VLSyncManager* manager = VLSyncManager::sharedManager()) {
        manager->setNonSyncPathsFromWeb(paths, done);
    } else {
        storeNonSyncPaths(paths, done);
    }
}

// Replaces every stored exclusion with the given paths inside the store's block, then calls done
// on the main queue; without a store or a context nothing is written, but done still runs.
void VLLoginWindowController::storeNonSyncPaths(const QStringList& paths, std::function<void()> done) {
    VLPersistentManager* store = VLPersistentManager::sharedManager();
    if (!store) {
        VLDispatchQueue::main().async(std::move(done));
        return;
    }
    store->performBlock([store, paths, done] {
        if (auto context = store->managedObjectContextInPrivateQueue()) {
            store->deleteAllExcludeSyncPaths();
            for (const QString& path : paths) {
                // Only well-formed node paths become exclusions.
                if (VLServerPath::isValidNodePath(path)) {
                    context->insertNewObject<VLExcludeSyncPath>()->setPath(path);
                }
            }
            store->save();
        }
        VLDispatchQueue::main().async(done);
    });
}

// Needs a signed-in user and a chosen path. Hides the window without quitting, creates the folder
// and writes this uid's marker. If the folder equals the user's stored one, sync starts at once;
// otherwise the new path is recorded and the cached trees are deleted before sync starts.
void VLLoginWindowController::finishSettingSyncPath() {
    const auto user = currentUser();
    if (!user || m_syncPath.isEmpty()) {
        return;
    }
    m_closeWithoutQuit = true;
    m_window->hide();
    // Cleared right away, so a later close of the window still quits.
    m_closeWithoutQuit = false;
    // Failures here are met by the engine when it starts on the folder.
    QDir().mkpath(m_syncPath);
    writeIdentityMarker(m_syncPath, user->uid);
    if (user->vorlenPath() == m_syncPath) {
        user->setVorlenPath(m_syncPath);
        _startSync();
        return;
    }
    user->setVorlenPath(m_syncPath);
    VLCurrentUser::set(user->uid, m_syncPath);
    std::weak_ptr<bool> alive = m_alive;
    deleteAllTrees([this, alive] {
        if (alive.lock()) {
            _startSync();
        }
    });
}

// Records the current user and folder, gives the migration hook the uid, then starts sync through
// the hook or the sync manager. The flag is set before the trees are deleted, so this rebuild
// happens only once.
void VLLoginWindowController::_startSync() {
    const auto user = currentUser();
    if (user) {
        VLCurrentUser::set(user->uid, user->vorlenPath());
    }
    if (user && m_services.migrateOldDatabase) {
        m_services.migrateOldDatabase(user->uid);
    }
    auto start = [this] {
        if (m_services.startSync) {
            m_services.startSync();
        } else if (VLSyncManager* manager = VLSyncManager::sharedManager()) {
            manager->startSync();
        }
    };
    VLUserDefaults& defaults = VLUserDefaults::sharedInstance();
    if (!defaults.isDBUpdated()) {
        // Once per installation: the store is rebuilt from the server after an upgrade.
        defaults.setDBUpdatedToYES();
        std::weak_ptr<bool> alive = m_alive;
        deleteAllTrees([alive, start] {
            if (alive.lock()) {
                start();
            }
        });
        return;
    }
    start();
}

// ---- account merge ------------------------------------------------------------------------------

void VLLoginWindowController::closeMergeWindow() {
    // Ownership is released to deleteLater, so m_mergeWindowController is empty as soon as this
    // returns.
    if (m_mergeWindowController) {
        m_mergeWindowController->close();
        // Not deleted here: the merge window's own handler may still be on the stack.
        m_mergeWindowController.release()->deleteLater();
    }
}

// Handles a finished merge. A legacy-only account logs in again with the merge window's credential
// and runs the usual success or failure handling; a mergeable account replays the stored result.
// The credential is read before the merge controller is closed.
void VLLoginWindowController::accountMergeWindowControllerDidFinishMerge(
    VLAccountMergeWindowController* controller) {
    const std::optional<AFOAuthCredential> credential = controller ? controller->credential() : std::nullopt;
    closeMergeWindow();
    showWindowAndMakeItKeyWindow();
    setBusy(false);
    if (m_loginType == VLLoginStatusLegacyOnly) {
        if (!credential) {
            return;
        }
        setBusy(true);
        std::weak_ptr<bool> alive = m_alive;
        VLClient::sharedClient().loginToVorlenWithCredential(
            *credential, [this, alive](std::shared_ptr<VLLoginResult> result, const VLError& error) {
                if (!alive.lock()) {
                    return;
                }
                setBusy(false);
                if (result && !error.isError()) {
                    handleSuccessWithLoginResult(result);
                } else {
                    handleFailureWithError(error.isError() ? error
                                                           : VLClientErrors::statusCodeToError(
                                                                 VLClientErrors::EmptyLoginResponse));
                }
            });
        return;
    }
    if (m_loginType == VLLoginStatusMergeable && m_halvexLoginResult) {
        handleSuccessWithLoginResult(m_halvexLoginResult);
    }
}

// Returns to the login form as it was, with nothing sent.
void VLLoginWindowController::accountMergeWindowControllerDidCancelMerge(VLAccountMergeWindowController*) {
    closeMergeWindow();
    showWindowAndMakeItKeyWindow();
    setBusy(false);
}

// Replays the stored mergeable result with m_forceLogin set, so handleSuccessWithLoginResult
// continues to the sync folder instead of reopening the merge window.
void VLLoginWindowController::accountMergeWindowControllerDidSkipMerge(VLAccountMergeWindowController*) {
    closeMergeWindow();
    showWindowAndMakeItKeyWindow();
    setBusy(false);
    if (m_loginType == VLLoginStatusMergeable && m_halvexLoginResult) {
        m_forceLogin = true;
        handleSuccessWithLoginResult(m_halvexLoginResult);
    }
}
