#include "app/VLDesktopUserNotifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kDefaultAction = QStringLiteral("default");
const QString kAppName = QStringLiteral("沃棱");
// The installed desktop entry's id, which is also the name of the program's icon in the theme.
const QString kDesktopEntry = QStringLiteral("com.halvex.Vorlen");
constexpr int kNotifyTimeoutMs = 25000;
} // namespace

VLDesktopUserNotifier::VLDesktopUserNotifier(const QDBusConnection& bus, QObject* parent)
    : QObject(parent), m_bus(bus) {
    if (!m_bus.isConnected()) {
        return;
    }
    // Signals are accepted only from the current owner of the notification service's name, so
    // another client on the bus cannot fake a click.
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                  SLOT(actionInvoked(uint, QString)));
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                  SLOT(notificationClosed(uint, uint)));
}

VLDesktopUserNotifier::~VLDesktopUserNotifier() {
    if (m_bus.isConnected()) {
        m_bus.disconnect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                         SLOT(actionInvoked(uint, QString)));
        m_bus.disconnect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                         SLOT(notificationClosed(uint, uint)));
    }
}

void VLDesktopUserNotifier::setActivationHandler(std::function<void(const QVariantMap&)> handler) {
    m_activation = std::move(handler);
}

void VLDesktopUserNotifier::deliverNotification(const QString& informativeText, const QVariantMap& userInfo) {
    notify(informativeText, userInfo, false);
}

void VLDesktopUserNotifier::deliverStatusNotification(const QString& informativeText) {
    if (m_statusInFlight) {
        m_queuedStatus = informativeText;
        return;
    }
    notify(informativeText, {}, true);
}

void VLDesktopUserNotifier::notify(const QString& text, const QVariantMap& userInfo, bool status) {
    if (!m_bus.isConnected()) {
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    const QVariantMap hints{{QStringLiteral("desktop-entry"), kDesktopEntry}};
    // The program's notifications carry no title of their own: the product name stands there.
    call << kAppName << (status ? m_statusId : uint(0)) << kDesktopEntry << kAppName << text
         << QStringList{kDefaultAction, QStringLiteral("打开")} << hints << int(-1);
    m_statusInFlight = m_statusInFlight || status;
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, kNotifyTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, userInfo, status](QDBusPendingCallWatcher* w) {
                QDBusPendingReply<uint> reply = *w;
                // No server (or a failing one): the notification is dropped without a word.
                if (!reply.isError()) {
                    m_shown[reply.value()] = userInfo;
                    if (status) {
                        m_statusId = reply.value();
                    }
                }
                w->deleteLater();
                if (status) {
                    m_statusInFlight = false;
                    if (m_queuedStatus) {
                        const QString next = *m_queuedStatus;
                        m_queuedStatus.reset();
                        deliverStatusNotification(next);
                    }
                }
            });
}

void VLDesktopUserNotifier::actionInvoked(uint id, const QString& actionKey) {
    auto it = m_shown.find(id);
    if (it == m_shown.end() || actionKey != kDefaultAction) {
        return;
    }
    const QVariantMap userInfo = it->second;
    if (m_activation) {
        m_activation(userInfo);
    }
}

void VLDesktopUserNotifier::notificationClosed(uint id, uint reason) {
    (void)reason;
    m_shown.erase(id);
    // Closed (by the user or on expiry): the next status notification is a new one.
    if (id == m_statusId) {
        m_statusId = 0;
    }
}
