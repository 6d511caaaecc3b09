#include "ui/VLStatusItem.h"

#include "ui/VLSyncingIconView.h"
#include "ui/VLTrayFallback.h"

#include <QApplication>
#include <QCursor>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>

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

} // namespace VLStatusArtwork

VLTrayStatusItem::VLTrayStatusItem(VLMainMenuServices services, bool forceFallback)
    : m_window(std::make_unique<VLMainMenuWindowController>(std::move(services))) {
    if (!forceFallback && QSystemTrayIcon::isSystemTrayAvailable()) {
        m_tray = std::make_unique<QSystemTrayIcon>();
        m_tray->setContextMenu(m_window->trayMenu());
        connect(m_tray.get(), &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason) {
                    if (reason == QSystemTrayIcon::Trigger) {
                        click();
                    }
                });
    } else {
        m_fallback = new VLTrayFallbackWindow(m_window.get());
    }
    m_imageName = QStringLiteral("status_item_off");
    if (m_tray) {
        m_tray->setIcon(VLStatusArtwork::icon(m_imageName));
        m_tray->show();
    } else {
        m_fallback->show();
        m_fallback->showTrayHintOnce();
    }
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
        m_tray->setIcon(VLStatusArtwork::icon(name));
    }
    if (m_fallback) {
        m_fallback->setWindowIcon(VLStatusArtwork::icon(name));
    }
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
    if (m_fallback) {
        m_fallback->setStatusLine(m_window->statusLabel()->text());
    }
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
    if (m_fallback) {
        m_fallback->iconView()->showSyncingAnimation();
    }
}

void VLTrayStatusItem::showComplete() {
    m_window->showCompleteIcon();
    if (m_fallback) {
        m_fallback->iconView()->showComplete();
    }
}

void VLTrayStatusItem::showError() {
    m_window->showDisableIcon();
    if (m_fallback) {
        m_fallback->iconView()->showError();
    }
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
    if (m_tray) {
        anchor = m_tray->geometry();
    } else if (m_fallback && m_fallback->isVisible()) {
        anchor = m_fallback->frameGeometry();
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
