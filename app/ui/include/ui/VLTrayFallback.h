#pragma once

#include "ui/VLElidedLabel.h"

#include <QLabel>
#include <QWidget>

class QToolButton;
class QPushButton;
class VLMainMenuWindowController;
class VLSyncingIconView;

// The small window the status item opens when the desktop has no system tray: the status line
// with its icon, the folder button, the recent files (the main menu window) and the menu of
// further actions, plus a hint on how to get a tray. Closing it minimises it, because
// the program would otherwise run with nothing on screen. Main thread only.
class VLTrayFallbackWindow : public QWidget {
    Q_OBJECT
public:
    VLTrayFallbackWindow(VLMainMenuWindowController* mainMenu, QWidget* parent = nullptr);

    // The preference key that remembers that the tray hint was shown.
    static constexpr const char* kTrayHintShownKey = "com.vorlen.trayHintShown";
    static QString trayHintText();        // on GNOME: names the extension that brings a tray
    static QString genericTrayHintText(); // elsewhere
    // Whether XDG_CURRENT_DESKTOP (which may list several names) names this desktop ("GNOME", "KDE").
    static bool desktopNamed(const char* name);

    void setStatusLine(const QString& text);
    VLElidedLabel* statusLabel() const { return m_status; }
    QLabel* hintLabel() const { return m_hint; }
    VLSyncingIconView* iconView() const { return m_icon; }
    QPushButton* recentFilesButton() const { return m_recent; }
    // On GNOME, shows the hint when it was never shown before and remembers that it was; elsewhere
    // shows the hint without the extension, and remembers nothing.
    void showTrayHint();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    VLMainMenuWindowController* m_mainMenu;
    VLSyncingIconView* m_icon = nullptr;
    VLElidedLabel* m_status = nullptr;
    QLabel* m_hint = nullptr;
    QPushButton* m_recent = nullptr;
};
