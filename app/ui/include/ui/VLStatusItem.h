#pragma once

#include "shell/VLMainMenuController.h"
#include "ui/VLMainMenuWindow.h"

#include <QIcon>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>
#include <memory>

class VLTrayFallbackWindow;
class VLTrayPresence;

// The artwork of the status item and the main menu window (SVG resources under ":/status/").
namespace VLStatusArtwork {
QString resourcePath(const QString& name); // ":/status/<name>"
// The named image drawn at size × ratio device pixels; a null pixmap for an unknown name.
QPixmap pixmap(const QString& name, const QSize& size, qreal devicePixelRatio = 1.0);
// Every size a tray or a menu asks for (16 to 64 px).
QIcon icon(const QString& name);
// The tray's image of a status: named after the monochrome symbolic icon installed for it in the
// hicolor theme (so a panel can draw it in its own colours), with the colour artwork as fallback.
QIcon trayIcon(const QString& name);
QString symbolicIconName(const QString& name); // empty for an image without a symbolic one
} // namespace VLStatusArtwork

// The status item on a Linux desktop: a tray icon (StatusNotifierItem where the desktop has one)
// showing the state's image, its click toggling the main menu window and its menu the status and
// the main commands. While there is no tray host it shows the fallback window instead, so the
// program never runs invisibly: only after a grace period (the panel may start after the
// program), and it hides again when a host appears. Main thread only.
class VLTrayStatusItem : public QObject, public VLStatusItemView {
    Q_OBJECT
public:
    // forceFallback: use the fallback window even when a tray exists (tests, screenshots).
    explicit VLTrayStatusItem(VLMainMenuServices services = {}, bool forceFallback = false);
    // With the tray host followed by presence; without one, the fallback window at once.
    VLTrayStatusItem(VLMainMenuServices services, std::unique_ptr<VLTrayPresence> presence);
    ~VLTrayStatusItem() override;

    // ---- VLStatusItemView ----
    void setImage(const QString& name) override;
    void setAppearsDisabled(bool disabled) override;
    void setToolTip(const QString& text) override;
    void setStatusLine(const QString& text) override;
    void showSyncingAnimation() override;
    void showComplete() override;
    void showError() override;
    void reloadRecentFiles() override;
    void bringVisibleWindowsToFront() override;
    void toggleMainWindow() override;

    // A click on the item; by default the shared menu controller's statusItemClicked().
    std::function<void()> onClicked;
    void click();

    QString imageName() const { return m_imageName; }
    bool appearsDisabled() const { return m_disabled; }
    QString toolTip() const { return m_toolTip; }
    QString statusLine() const { return m_statusLine; }
    // The tool tip the desktop shows: the explicit one, else the status line.
    QString effectiveToolTip() const;

    VLMainMenuWindowController& mainMenuWindow() { return *m_window; }
    QSystemTrayIcon* trayIcon() const { return m_tray.get(); }          // null until a tray host was seen
    VLTrayFallbackWindow* fallbackWindow() const { return m_fallback; } // shown only without a tray

private:
    void applyToolTip();
    void createTray();
    void hostAppeared();
    void fallbackWanted(bool wanted);
    void showFallback();

    std::unique_ptr<VLMainMenuWindowController> m_window;
    std::unique_ptr<VLTrayPresence> m_presence;
    std::unique_ptr<QSystemTrayIcon> m_tray;
    VLTrayFallbackWindow* m_fallback = nullptr; // owned
    bool m_embeddedTray = false;                // an X11 tray without a StatusNotifierWatcher
    bool m_busTrayLost = false;                 // Qt decided against a bus tray for this run
    QString m_imageName;
    QString m_toolTip;
    QString m_statusLine;
    bool m_disabled = false;
};

// The desktop program's status item, its main menu window installed as the shared one. Create it
// after the QApplication and before VLMainMenuController, and hand it to the controller:
//   auto item = makeDesktopStatusItem(services);
//   auto menu = std::make_unique<VLMainMenuController>(item, inputs, status.get());
std::shared_ptr<VLTrayStatusItem> makeDesktopStatusItem(VLMainMenuServices services = {});
