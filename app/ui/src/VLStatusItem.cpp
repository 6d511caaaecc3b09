#include "ui/VLStatusItem.h"

#include "ui/VLSyncingIconView.h"
#include "ui/VLTrayFallback.h"
#include "ui/VLTrayPresence.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>
#include <algorithm>

// Resources of a static library must be registered by hand, outside any namespace.
static void initStatusResources() {
    Q_INIT_RESOURCE(status);
}

namespace VLStatusArtwork {

QString resourcePath(const QString& name) {
    static const bool registered = [] {
        initStatusResources();
        return true;
    }();
    (void)registered;
    return QStringLiteral(":/status/") + name;
}

QPixmap pixmap(const QString& name, const QSize& size, qreal devicePixelRatio) {
    QSvgRenderer renderer(resourcePath(name));
    if (!renderer.isValid() || size.isEmpty()) {
        return {};
    }
    QPixmap out(size * devicePixelRatio);
    out.fill(Qt::transparent);
    {
        QPainter painter(&out);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter);
    }
    out.setDevicePixelRatio(devicePixelRatio);
    return out;
}

QIcon icon(const QString& name) {
    // Built once per image: the tray asks for it on every state change.
    static QHash<QString, QIcon> cache;
    auto it = cache.find(name);
    if (it != cache.end()) {
        return *it;
    }
    QIcon result;
    for (const int side : {16, 22, 24, 32, 48, 64}) {
        const QPixmap p = pixmap(name, QSize(side, side));
        if (!p.isNull()) {
            result.addPixmap(p);
        }
    }
    cache.insert(name, result);
    return result;
}

QString symbolicIconName(const QString& name) {
    static const QHash<QString, QString> names{
        {QStringLiteral("status_item"), QStringLiteral("com.halvex.Vorlen-idle-symbolic")},
        {QStringLiteral("status_item_busy"), QStringLiteral("com.halvex.Vorlen-busy-symbolic")},
        {QStringLiteral("status_item_off"), QStringLiteral("com.halvex.Vorlen-offline-symbolic")},
    };
    return names.value(name);
}

QIcon trayIcon(const QString& name) {
    static const bool searched = [] {
        // Run from the build tree (or another prefix), the symbolic icons are in share/icons
        // beside the program's bin folder; installed, they are in the system's theme folders.
        const QString local =
            QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/icons"));
        QStringList paths = QIcon::themeSearchPaths();
        if (QFileInfo(local).isDir() && !paths.contains(local)) {
            QIcon::setThemeSearchPaths(paths << local);
        }
        return true;
    }();
    (void)searched;
    const QString symbolic = symbolicIconName(name);
    return symbolic.isEmpty() ? icon(name) : QIcon::fromTheme(symbolic, icon(name));
}

} // namespace VLStatusArtwork

VLTrayStatusItem::VLTrayStatusItem(VLMainMenuServices services, bool forceFallback)
    : VLTrayStatusItem(std::move(services), forceFallback ? nullptr : std::make_unique<VLTrayPresence>()) {}

VLTrayStatusItem::VLTrayStatusItem(VLMainMenuServices services, std::unique_ptr<VLTrayPresence> presence)
    : m_window(std::make_unique<VLMainMenuWindowController>(std::move(services))),
      m_presence(std::move(presence)) {
    m_imageName = QStringLiteral("status_item_off");
    m_fallback = new VLTrayFallbackWindow(m_window.get());
    m_fallback->setWindowIcon(VLStatusArtwork::icon(m_imageName));
    if (!m_presence) {
        showFallback();
        return;
    }
    connect(m_presence.get(), &VLTrayPresence::hostAppeared, this, [this] { hostAppeared(); });
    connect(m_presence.get(), &VLTrayPresence::fallbackWantedChanged, this,
            [this](bool wanted) { fallbackWanted(wanted); });
    // Qt settles on the bus tray or the X11 one when it first needs a tray, for the whole run: no
    // tray is asked for before a host is there.
    if (m_presence->hostPresent()) {
        createTray();
    }
}

void VLTrayStatusItem::createTray() {
    m_tray = std::make_unique<QSystemTrayIcon>();
    m_tray->setContextMenu(m_window->trayMenu());
    connect(m_tray.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger) {
                    click();
                }
            });
    m_tray->setIcon(VLStatusArtwork::trayIcon(m_imageName));
    applyToolTip();
    m_tray->show();
}

void VLTrayStatusItem::hostAppeared() {
    if (m_busTrayLost || m_embeddedTray) {
        return; // the tray this run has (or the fallback window) stays
    }
    // A new host knows nothing of an item registered with the one before: register afresh.
    m_tray.reset();
    createTray();
    m_fallback->hide();
}

void VLTrayStatusItem::fallbackWanted(bool wanted) {
    if (!wanted) {
        return; // hostAppeared() decides
    }
    if (!m_tray && !m_busTrayLost && QGuiApplication::platformName() == QLatin1String("xcb") &&
        !VLTrayFallbackWindow::desktopNamed("GNOME") && !VLTrayFallbackWindow::desktopNamed("KDE")) {
        // An X11 panel may have a tray of the older kind and no watcher. Asking ends any chance
        // of a bus tray for this run, hence only now, and never where the panel's tray is a
        // watcher that may still come (GNOME's extension, Plasma restarting).
        if (QSystemTrayIcon::isSystemTrayAvailable()) {
            m_embeddedTray = true;
            createTray();
            return;
        }
        m_busTrayLost = true;
    }
    if (!m_embeddedTray) {
        showFallback();
    }
}

void VLTrayStatusItem::showFallback() {
    m_fallback->show();
    m_fallback->showTrayHint();
}

VLTrayStatusItem::~VLTrayStatusItem() {
    if (VLMainMenuWindowController::sharedWindowController() == m_window.get()) {
        VLMainMenuWindowController::setSharedWindowController(nullptr);
    }
    delete m_fallback;
}

void VLTrayStatusItem::setImage(const QString& name) {
    m_imageName = name;
    if (m_tray) {
        m_tray->setIcon(VLStatusArtwork::trayIcon(name));
    }
    m_fallback->setWindowIcon(VLStatusArtwork::icon(name));
}

void VLTrayStatusItem::setAppearsDisabled(bool disabled) {
    // The offline image is already the gray one; the flag is kept for the tool tip and tests.
    m_disabled = disabled;
}

void VLTrayStatusItem::setToolTip(const QString& text) {
    m_toolTip = text;
    applyToolTip();
}

void VLTrayStatusItem::setStatusLine(const QString& text) {
    m_statusLine = text;
    m_window->setSyncingStatusString(text);
    m_fallback->setStatusLine(m_window->statusLabel()->text());
    applyToolTip();
}

QString VLTrayStatusItem::effectiveToolTip() const {
    // A tray item without a tool tip tells nothing on hover, so the status line stands in.
    if (!m_toolTip.isEmpty()) {
        return m_toolTip;
    }
    return m_statusLine.isEmpty() ? QStringLiteral("沃棱") : QStringLiteral("沃棱 - ") + m_statusLine;
}

void VLTrayStatusItem::applyToolTip() {
    if (m_tray) {
        m_tray->setToolTip(effectiveToolTip());
    }
}

void VLTrayStatusItem::showSyncingAnimation() {
    m_window->beginSyncingAnimation();
    m_fallback->iconView()->showSyncingAnimation();
}

void VLTrayStatusItem::showComplete() {
    m_window->showCompleteIcon();
    m_fallback->iconView()->showComplete();
}

void VLTrayStatusItem::showError() {
    m_window->showDisableIcon();
    m_fallback->iconView()->showError();
}

void VLTrayStatusItem::reloadRecentFiles() {
    m_window->reloadRecentFiles();
}

void VLTrayStatusItem::bringVisibleWindowsToFront() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && widget != m_window.get() && widget->isWindow() &&
            !(widget->windowFlags() & Qt::Popup)) {
            widget->raise();
        }
    }
}

void VLTrayStatusItem::toggleMainWindow() {
    QRect anchor;
    if (m_fallback->isVisible()) {
        anchor = m_fallback->frameGeometry();
    } else if (m_tray) {
        anchor = m_tray->geometry();
    }
    m_window->toggleWindow(anchor);
}

void VLTrayStatusItem::click() {
    if (onClicked) {
        onClicked();
    } else if (VLMainMenuController* controller = VLMainMenuController::sharedMenuController()) {
        controller->statusItemClicked();
    }
}

std::shared_ptr<VLTrayStatusItem> makeDesktopStatusItem(VLMainMenuServices services) {
    auto item = std::make_shared<VLTrayStatusItem>(std::move(services));
    VLMainMenuWindowController::setSharedWindowController(&item->mainMenuWindow());
    return item;
}
