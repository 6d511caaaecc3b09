#pragma once

#include "account/VLClientInterfaces.h"

#include <QDBusConnection>
#include <QObject>
#include <QVariantMap>
#include <functional>
#include <map>

class QDBusPendingCallWatcher;

// User notifications through the desktop's notification server (org.freedesktop.Notifications on
// the session bus). A click on a notification (its "default" action) hands the notification's
// user information to the activation handler. Without a session bus or a notification server
// notifications are silently dropped. Main queue only.
class VLDesktopUserNotifier : public QObject, public VLUserNotifier {
    Q_OBJECT
public:
    // The session bus by default; tests pass a private bus.
    explicit VLDesktopUserNotifier(const QDBusConnection& bus = QDBusConnection::sessionBus(),
                                   QObject* parent = nullptr);
    ~VLDesktopUserNotifier() override;

    void deliverNotification(const QString& informativeText, const QVariantMap& userInfo) override;
    void setActivationHandler(std::function<void(const QVariantMap& userInfo)> handler);

    // Notifications shown and not yet closed (for tests and diagnosis).
    size_t pendingCount() const { return m_shown.size(); }

private slots:
    void actionInvoked(uint id, const QString& actionKey);
    void notificationClosed(uint id, uint reason);

private:
    QDBusConnection m_bus;
    std::function<void(const QVariantMap&)> m_activation;
    std::map<uint, QVariantMap> m_shown; // by the server's notification id
};
