#pragma once

#include "account/VLClientInterfaces.h"

#include <QDBusConnection>
#include <QObject>
#include <QVariantMap>
#include <functional>
#include <map>
#include <optional>

class QDBusPendingCallWatcher;

// User notifications through the desktop's notification server (org.freedesktop.Notifications on
// the session bus). A click on a notification (its "default" action) hands the notification's
// user information to the activation handler. Without a session bus or a notification server
// notifications are silently dropped. Every notification carries the program's icon and its
// desktop entry, so the desktop attributes it to the program. Main queue only.
class VLDesktopUserNotifier : public QObject, public VLUserNotifier {
    Q_OBJECT
public:
    // The session bus by default; tests pass a private bus.
    explicit VLDesktopUserNotifier(const QDBusConnection& bus = QDBusConnection::sessionBus(),
                                   QObject* parent = nullptr);
    ~VLDesktopUserNotifier() override;

    // A notification of its own, never replaced (it may ask the user to act).
    void deliverNotification(const QString& informativeText, const QVariantMap& userInfo) override;
    // The status line's notification: it replaces the previous status notification, if the user
    // has not closed it, and nothing else, so one status notice at most is on screen.
    void deliverStatusNotification(const QString& informativeText);
    void setActivationHandler(std::function<void(const QVariantMap& userInfo)> handler);

    // Notifications shown and not yet closed (for tests and diagnosis).
    size_t pendingCount() const { return m_shown.size(); }

private slots:
    void actionInvoked(uint id, const QString& actionKey);
    void notificationClosed(uint id, uint reason);

private:
    void notify(const QString& text, const QVariantMap& userInfo, bool status);

    QDBusConnection m_bus;
    std::function<void(const QVariantMap&)> m_activation;
    std::map<uint, QVariantMap> m_shown; // by the server's notification id
    uint m_statusId = 0;                 // the status notification on screen, 0 if none
    // A status text that came while the previous status notification's id was still unknown:
    // sent once that id is known, so it replaces it rather than showing beside it.
    bool m_statusInFlight = false;
    std::optional<QString> m_queuedStatus;
};
