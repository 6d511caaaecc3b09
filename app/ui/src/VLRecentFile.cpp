/*
 * Builds the rows of the main menu's recent-files list: a muted header band, and one row per file
 * URL. Each row shows the file's system icon, its middle-elided name and three action buttons. The
 * buttons stay hidden until the pointer enters the row. Entering also sets m_hovered, which
 * paintEvent reads to tint the row. The buttons and a left double-click only emit openRequested,
 * revealRequested or shareRequested, so the row's owner decides what each action does.
 */
#include "ui/VLRecentFile.h"

#include "ui/VLElidedLabel.h"
#include "ui/VLStatusItem.h"

#include <QFileIconProvider>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>

VLMainMenuRecentFileHeaderView::VLMainMenuRecentFileHeaderView(QWidget* parent) : QWidget(parent) {
    setFixedHeight(kHeight);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 0, 10, 0);
    auto* title = new QLabel(QStringLiteral("已同步的文件"), this);
    QFont font = title->font();
    // Scales the label's own font to 90% so the title reads as secondary; a 10 pt font becomes 9
    // pt.
    font.setPointSizeF(font.pointSizeF() * 0.9);
    title->setFont(font);
    // PlaceholderText picks the palette's dimmed text color, so the title follows the current
    // theme.
    title->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(title);
}

void VLMainMenuRecentFileHeaderView::paintEvent(QPaintEvent*) {
    // A light band on light windows (246/255 gray), its counterpart on dark ones.
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::AlternateBase));
}

namespace {
QToolButton* rowButton(QWidget* parent, const QString& image, const QString& tip) {
    auto* button = new QToolButton(parent);
    button->setIcon(VLStatusArtwork::icon(image));
    button->setIconSize(QSize(18, 18));
    button->setAutoRaise(true);
    button->setToolTip(tip);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}
} // namespace

VLMainMenuRecentFileCellView::VLMainMenuRecentFileCellView(const QUrl& fileURL, QWidget* parent)
    : QWidget(parent), m_url(fileURL) {
    setFixedHeight(kHeight);
    setAttribute(Qt::WA_Hover);
    const QString path = fileURL.toLocalFile();
    const QFileInfo info(path);
    setToolTip(path);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 4, 6, 4);
    layout->setSpacing(8);
    m_icon = new QLabel(this);
    const QFileIconProvider provider;
    m_icon->setPixmap(provider.icon(info).pixmap(24, 24));
    m_icon->setFixedSize(24, 24);
    m_name = new VLElidedLabel(info.fileName(), Qt::ElideMiddle, this);
    m_name->setObjectName(QStringLiteral("recentFileName"));
    m_name->setToolTip(path);
    m_open = rowButton(this, QStringLiteral("status_open"), QStringLiteral("打开"));
    m_reveal = rowButton(this, QStringLiteral("status_reveal"), QStringLiteral("打开所在文件夹"));
    m_share = rowButton(this, QStringLiteral("status_share"), QStringLiteral("分享"));
    layout->addWidget(m_icon);
    // Stretch 1 gives the name all the width that the fixed-size icon and buttons leave.
    // ElideMiddle then cuts long names in the middle, so both the start and the extension stay
    // visible.
    layout->addWidget(m_name, 1);
    layout->addWidget(m_open);
    layout->addWidget(m_reveal);
    layout->addWidget(m_share);
    connect(m_open, &QToolButton::clicked, this, &VLMainMenuRecentFileCellView::openRequested);
    connect(m_reveal, &QToolButton::clicked, this, &VLMainMenuRecentFileCellView::revealRequested);
    connect(m_share, &QToolButton::clicked, this, &VLMainMenuRecentFileCellView::shareRequested);
    // Rows start with the actions hidden; enterEvent shows them.
    setButtonsShown(false);
}

bool VLMainMenuRecentFileCellView::buttonsShown() const {
    // isHidden reflects the explicit setVisible state even while the row is off screen, where
    // isVisible would report false. setButtonsShown always changes the three buttons together, so
    // checking one is enough.
    return !m_share->isHidden();
}

void VLMainMenuRecentFileCellView::setButtonsShown(bool shown) {
    m_open->setVisible(shown);
    m_reveal->setVisible(shown);
    m_share->setVisible(shown);
}

void VLMainMenuRecentFileCellView::enterEvent(QEnterEvent* event) {
    m_hovered = true;
    setButtonsShown(true);
    update();
    QWidget::enterEvent(event);
}

void VLMainMenuRecentFileCellView::leaveEvent(QEvent* event) {
    m_hovered = false;
    setButtonsShown(false);
    update();
    QWidget::leaveEvent(event);
}

void VLMainMenuRecentFileCellView::mouseDoubleClickEvent(QMouseEvent* event) {
    // A double-click with any other button is ignored and is not passed on to QWidget.
    if (event->button() == Qt::LeftButton) {
        emit openRequested();
    }
}

void VLMainMenuRecentFileCellView::paintEvent(QPaintEvent*) {
    // An unhovered row paints nothing and leaves the parent's background; a hovered one gets the
    // highlight color at 15% opacity.
    if (m_hovered) {
        QPainter painter(this);
        QColor highlight = palette().color(QPalette::Highlight);
        highlight.setAlphaF(0.15);
        painter.fillRect(rect(), highlight);
    }
}
