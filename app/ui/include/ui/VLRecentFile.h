#pragma once

#include <QLabel>
#include <QUrl>
#include <QWidget>

class QToolButton;
class VLElidedLabel;

// The header row of the recent-files list ("已同步的文件"), 24 px high. Double-clicking it does
// nothing.
class VLMainMenuRecentFileHeaderView : public QWidget {
    Q_OBJECT
public:
    explicit VLMainMenuRecentFileHeaderView(QWidget* parent = nullptr);
    static constexpr int kHeight = 24;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// One file row, 40 px high: the desktop's icon for the file, its name (the full path as tool
// tip), and three buttons (open, reveal, share) shown only while the pointer is over the row.
class VLMainMenuRecentFileCellView : public QWidget {
    Q_OBJECT
public:
    explicit VLMainMenuRecentFileCellView(const QUrl& fileURL, QWidget* parent = nullptr);
    static constexpr int kHeight = 40;

    QUrl fileURL() const { return m_url; }
    QToolButton* openButton() const { return m_open; }
    QToolButton* revealButton() const { return m_reveal; }
    QToolButton* shareButton() const { return m_share; }
    bool buttonsShown() const;
    void setButtonsShown(bool shown);

signals:
    void openRequested();
    void revealRequested();
    void shareRequested();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QUrl m_url;
    QLabel* m_icon = nullptr;
    VLElidedLabel* m_name = nullptr;
    QToolButton* m_open = nullptr;
    QToolButton* m_reveal = nullptr;
    QToolButton* m_share = nullptr;
    bool m_hovered = false;
};
