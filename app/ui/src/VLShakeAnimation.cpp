/*
 * Shakes a window sideways for 400 ms by animating its position, then puts it back at its starting
 * point. A dynamic property marks the window while it shakes, so calls made during a shake do
 * nothing and never take a shifted position as the origin.
 */
#include "ui/VLShakeAnimation.h"

#include <QPointer>
#include <QPropertyAnimation>
#include <QWidget>

void vlShakeWindow(QWidget* window) {
    if (!window || window->property("vl_shaking").toBool()) {
        return;
    }
    const QPoint origin = window->pos();
    auto* animation = new QPropertyAnimation(window, "pos", window);
    animation->setDuration(400);
    constexpr int kShakes = 4;
    constexpr int kOffset = 10;
    animation->setStartValue(origin);
    for (int i = 0; i < kShakes; ++i) {
        const qreal step = 1.0 / kShakes;
        // Each quarter of the run swings left and then right. For i = 1 the keys fall at 0.3125
        // (left) and 0.4375 (right).
        animation->setKeyValueAt(step * i + step / 4, origin + QPoint(-kOffset, 0));
        animation->setKeyValueAt(step * i + step * 3 / 4, origin + QPoint(kOffset, 0));
    }
    animation->setEndValue(origin);
    window->setProperty("vl_shaking", true);
    QPointer<QWidget> guard(window);
    QObject::connect(animation, &QPropertyAnimation::finished, window, [guard, origin] {
        if (guard) {
            guard->move(origin);
            guard->setProperty("vl_shaking", false);
        }
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}
