#pragma once

#include <QLabel>

// A one-line label that shortens its text with "…" to the width it gets instead of clipping it or
// widening its window; text() stays the full text. Without a tool tip of its own, a shortened text
// shows in full as the tool tip.
class VLElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit VLElidedLabel(Qt::TextElideMode mode, QWidget* parent = nullptr);
    VLElidedLabel(const QString& text, Qt::TextElideMode mode, QWidget* parent = nullptr);

    // What the label shows at its current width.
    QString displayedText() const;
    bool isElided() const { return displayedText() != text(); }

    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QRect textRect() const;
    Qt::TextElideMode m_mode;
};
