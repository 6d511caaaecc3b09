/*
 * A plain-text QLabel that shows its text elided to the width the layout gives it, painting the
 * shortened text itself and offering the full text as a tooltip when it is cut.
 */
#include "ui/VLElidedLabel.h"

#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QToolTip>

VLElidedLabel::VLElidedLabel(Qt::TextElideMode mode, QWidget* parent)
    : VLElidedLabel(QString(), mode, parent) {}

VLElidedLabel::VLElidedLabel(const QString& text, Qt::TextElideMode mode, QWidget* parent)
    : QLabel(text, parent), m_mode(mode) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    // The width comes from the layout, never from the text.
    setSizePolicy(QSizePolicy::Ignored, sizePolicy().verticalPolicy());
}

// Mirrors the area QLabel draws text in: contents minus margin, then the indent, which when not
// set explicitly is half an 'x' if a frame is drawn.
QRect VLElidedLabel::textRect() const {
    const int m = margin();
    QRect rect = contentsRect().adjusted(m, m, -m, -m);
    const int indentation =
        indent() > 0 ? indent() : (frameWidth() > 0 ? fontMetrics().horizontalAdvance(u'x') / 2 : 0);
    if (indentation > 0) {
        if (alignment() & Qt::AlignLeft) {
            rect.setLeft(rect.left() + indentation);
        } else if (alignment() & Qt::AlignRight) {
            rect.setRight(rect.right() - indentation);
        }
    }
    return rect;
}

QString VLElidedLabel::displayedText() const {
    // Recomputed from the current width on every call: a resize re-elides by itself.
    return fontMetrics().elidedText(text(), m_mode, textRect().width());
}

QSize VLElidedLabel::minimumSizeHint() const {
    const QSize full = QLabel::minimumSizeHint();
    const int ellipsis = fontMetrics().horizontalAdvance(QChar(0x2026));
    // Lets the layout shrink the label to one ellipsis plus margins and frame, never above
    // QLabel's own minimum.
    return {std::min(full.width(), ellipsis + 2 * margin() + 2 * frameWidth()), full.height()};
}

bool VLElidedLabel::event(QEvent* event) {
    // An explicit tooltip wins; otherwise the full text is offered only when isElided reports it
    // cut.
    if (event->type() == QEvent::ToolTip && toolTip().isEmpty() && isElided()) {
        QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), text(), this);
        return true;
    }
    return QLabel::event(event);
}

void VLElidedLabel::paintEvent(QPaintEvent* event) {
    const QString shown = displayedText();
    // Unshortened text is painted by QLabel as usual; otherwise the frame and the elided text are
    // drawn by hand, with alignment mirrored for right-to-left layouts.
    if (shown == text()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    drawFrame(&painter);
    style()->drawItemText(&painter, textRect(), QStyle::visualAlignment(layoutDirection(), alignment()),
                          palette(), isEnabled(), shown, foregroundRole());
}
