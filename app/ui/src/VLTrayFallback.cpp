/*
 * A small top-level window that stands in for the tray icon when the desktop has none. It shows a
 * sync icon with a status line, buttons that forward to the main menu controller, and a hint that
 * explains why the tray is missing. Every action is handed to m_mainMenu, which the lambdas reach
 * through this, so the controller must outlive the window. showTrayHint picks the hint by desktop:
 * a GNOME session gets the extension advice once, remembered in user defaults, while other
 * desktops always get the generic text. Closing the window minimizes it instead.
 */
#include "ui/VLTrayFallback.h"

#include "env/VLUserDefaults.h"
#include "ui/VLMainMenuWindow.h"
#include "ui/VLStatusItem.h"
#include "ui/VLSyncingIconView.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

VLTrayFallbackWindow::VLTrayFallbackWindow(VLMainMenuWindowController* mainMenu, QWidget* parent)
    : QWidget(parent, Qt::Window), m_mainMenu(mainMenu) {
    setWindowTitle(QStringLiteral("沃棱"));
    setWindowIcon(VLStatusArtwork::icon(QStringLiteral("status_item_off")));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(10);

    auto* statusRow = new QHBoxLayout;
    m_icon = new VLSyncingIconView(this);
    // The window starts with the error image, matching the initial status text.
    m_icon->showError();
    m_status = new VLElidedLabel(QStringLiteral("未登录"), Qt::ElideRight, this);
    // The label elides on the right, so the tooltip carries the full text; setStatusLine keeps the
    // two in step.
    m_status->setToolTip(m_status->text());
    // As in the main menu window, the status line opens the items that cannot sync.
    vlCallOnClick(m_status, [this] { m_mainMenu->showUnsyncableItems(); });
    statusRow->addWidget(m_icon);
    statusRow->addWidget(m_status, 1);
    layout->addLayout(statusRow);

    auto* buttons = new QHBoxLayout;
    auto* folder = new QPushButton(VLStatusArtwork::icon(QStringLiteral("status_folder")),
                                   QStringLiteral("打开沃棱文件夹"), this);
    connect(folder, &QPushButton::clicked, this, [this] { m_mainMenu->openSyncFolder(); });
    m_recent = new QPushButton(QStringLiteral("最近同步的文件"), this);
    // Prefers the shared menu controller, so the button acts like a tray click; without one it
    // toggles the main menu window, anchored at this window's frame.
    connect(m_recent, &QPushButton::clicked, this, [this] {
        if (auto* controller = VLMainMenuController::sharedMenuController()) {
            controller->statusItemClicked();
        } else {
            m_mainMenu->toggleWindow(frameGeometry());
        }
    });
    auto* more = new QToolButton(this);
    more->setText(QStringLiteral("更多选项"));
    more->setToolTip(QStringLiteral("更多选项"));
    more->setIcon(VLStatusArtwork::icon(QStringLiteral("status_more")));
    more->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    more->setPopupMode(QToolButton::InstantPopup);
    // InstantPopup opens the main menu's user menu as soon as the button is pressed.
    more->setMenu(m_mainMenu->menuWithUser());
    buttons->addWidget(folder);
    buttons->addWidget(m_recent);
    buttons->addWidget(more);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    m_hint = new QLabel(trayHintText(), this);
    m_hint->setWordWrap(true);
    m_hint->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_hint->setFrameShape(QFrame::StyledPanel);
    m_hint->setMargin(8);
    m_hint->setBackgroundRole(QPalette::AlternateBase);
    m_hint->setAutoFillBackground(true);
    // Stays hidden until showTrayHint decides which text applies.
    m_hint->hide();
    layout->addWidget(m_hint);
    setMinimumWidth(380);
}

QString VLTrayFallbackWindow::trayHintText() {
    return genericTrayHintText() +
           QStringLiteral("如果使用 GNOME，请安装并启用“AppIndicator and KStatusNotifierItem Support”扩展"
                          "（Debian 中的软件包为 gnome-shell-extension-appindicator），重新登录后沃棱的图标"
                          "就会出现在顶栏上。");
}

QString VLTrayFallbackWindow::genericTrayHintText() {
    return QStringLiteral("当前桌面没有系统托盘，沃棱的图标无法显示在顶栏上，因此以这个小窗口代替。");
}

// XDG_CURRENT_DESKTOP may list several names separated by colons. For example, "ubuntu:GNOME"
// matches "GNOME" on its second entry. Case and surrounding spaces are ignored, and an unset
// variable matches nothing.
bool VLTrayFallbackWindow::desktopNamed(const char* wanted) {
    const QList<QByteArray> names = qgetenv("XDG_CURRENT_DESKTOP").split(':');
    return std::any_of(names.begin(), names.end(), [wanted](const QByteArray& name) {
        return name.trimmed().compare(wanted, Qt::CaseInsensitive) == 0;
    });
}

void VLTrayFallbackWindow::setStatusLine(const QString& text) {
    m_status->setText(text);
    m_status->setToolTip(text);
}

void VLTrayFallbackWindow::showTrayHint() {
    if (!desktopNamed("GNOME")) {
        // The extension means nothing here, and the once-only hint stays for a GNOME session.
        m_hint->setText(genericTrayHintText());
        m_hint->show();
        // adjustSize lets the window grow to fit the wrapped hint.
        adjustSize();
        return;
    }
    VLUserDefaults& defaults = VLUserDefaults::sharedInstance();
    const QString key = QString::fromLatin1(kTrayHintShownKey);
    // Once the flag is stored, later GNOME sessions hide the hint.
    if (defaults.persistenceObjectForKey(key).toBool()) {
        m_hint->hide();
        adjustSize();
        return;
    }
    m_hint->setText(trayHintText());
    m_hint->show();
    adjustSize();
    // The flag is written after the hint is shown, so in GNOME the extension text appears only on
    // the first call.
    defaults.setPersistenceObjectForKey(true, key);
}

void VLTrayFallbackWindow::closeEvent(QCloseEvent* event) {
    // Without a tray this window is the program's only presence; quitting is in the menu.
    event->ignore();
    showMinimized();
}
