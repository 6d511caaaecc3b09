#include "ui/VLSyncingIconView.h"

#include "ui/VLStatusItem.h"

#include <QPainter>
#include <QPainterPath>

namespace {
constexpr int kHalfTurnMs = 1000;
constexpr qreal kRestScale = 0.7;
} // namespace

VLSyncingIconView::VLSyncingIconView(QWidget* parent) : QWidget(parent) {
    m_timer.setInterval(33);
    connect(&m_timer, &QTimer::timeout, this, [this] { tick(); });
    setFixedSize(sizeHint());
}

void VLSyncingIconView::showSyncingAnimation() {
    if (m_animating) {
        return;
    }
    m_ringVisible = true;
    m_staticImage.clear();
    m_animating = true;
    // A half-turn still running is not started twice; it simply repeats at its end.
    if (!m_timer.isActive()) {
        m_turn.start();
        m_timer.start();
    }
    update();
}

void VLSyncingIconView::showComplete() {
    showStatic(QStringLiteral("status_finish"));
}

void VLSyncingIconView::showError() {
    showStatic(QStringLiteral("status_error"));
}

void VLSyncingIconView::showStatic(const QString& imageName) {
    m_animating = false;
    m_ringVisible = false;
    m_staticImage = imageName;
    update();
}

void VLSyncingIconView::tick() {
    const qint64 elapsed = m_turn.elapsed();
    if (elapsed >= kHalfTurnMs) {
        // The ring looks the same after half a turn, so starting over from rest is seamless.
        m_angle = 0.0;
        if (m_animating) {
            m_turn.start();
        } else {
            m_timer.stop();
        }
    } else {
        m_angle = -180.0 * static_cast<qreal>(elapsed) / kHalfTurnMs;
    }
    update();
}

void VLSyncingIconView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = QRectF(rect()).adjusted(1, 1, -1, -1);
    if (!m_ringVisible) {
        if (!m_staticImage.isEmpty()) {
            const QPixmap pixmap = VLStatusArtwork::pixmap(m_staticImage, size(), devicePixelRatioF());
            painter.drawPixmap(rect(), pixmap);
        }
        return;
    }
    // Gray 0.4 on light windows; a lighter gray keeps the ring visible on dark ones.
    const bool dark = palette().color(QPalette::Window).lightnessF() < 0.5;
    const QColor gray = dark ? QColor::fromRgbF(0.7, 0.7, 0.7, 1.0) : QColor::fromRgbF(0.4, 0.4, 0.4, 1.0);
    const qreal radius = std::min(bounds.width(), bounds.height()) / 2.0;
    painter.translate(bounds.center());
    painter.scale(kRestScale, kRestScale);
    painter.rotate(m_angle);

    QPen ring(gray, 1.5, Qt::CustomDashLine, Qt::RoundCap);
    ring.setDashPattern({20.0 / 1.5, 6.0 / 1.5}); // in units of the line width
    painter.setPen(ring);
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(QPointF(0, 0), radius, radius);

    // Two arrow heads opposite each other, pointing the way the ring turns.
    QPen head(gray, 0.5);
    painter.setPen(head);
    painter.setBrush(gray);
    for (const qreal sign : {1.0, -1.0}) {
        QPainterPath path;
        path.moveTo(sign * (radius - 3.5), sign * 1.5);
        path.lineTo(sign * (radius + 3.5), sign * 1.5);
        path.lineTo(sign * radius, sign * -4.0);
        path.closeSubpath();
        painter.drawPath(path);
    }
}
