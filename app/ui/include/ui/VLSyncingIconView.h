#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <QWidget>

// The small status icon of the main menu window: a dashed ring with two arrow heads that turns
// half a revolution per second while work goes on, or a static image ("status_finish",
// "status_error"). Main thread only.
class VLSyncingIconView : public QWidget {
    Q_OBJECT
public:
    explicit VLSyncingIconView(QWidget* parent = nullptr);

    // Shows the ring and keeps it turning; a call while it already turns changes nothing.
    void showSyncingAnimation();
    // Stop turning (the current half-turn is not repeated) and show the static image.
    void showComplete();
    void showError();

    bool animating() const { return m_animating; }
    bool ringVisible() const { return m_ringVisible; }
    QString staticImageName() const { return m_staticImage; } // empty while the ring shows
    bool turnRunning() const { return m_timer.isActive(); }

    QSize sizeHint() const override { return {22, 22}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void showStatic(const QString& imageName);
    void tick();

    bool m_animating = false;
    bool m_ringVisible = true;
    QString m_staticImage;
    QTimer m_timer;
    QElapsedTimer m_turn; // the running half-turn
    qreal m_angle = 0.0;  // degrees, 0 at rest
};
