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
    if (!m_bus.isConnected()) {
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // The program's notifications carry no title of their own: the product name stands there.
    call << kAppName << uint(0) << QString() << kAppName << informativeText
         << QStringList{kDefaultAction, QStringLiteral("打开")} << QVariantMap() << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, kNotifyTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, userInfo](QDBusPendingCallWatcher* w) {
        QDBusPendingReply<uint> reply = *w;
        // No server (or a failing one): the notification is dropped without a word.
        if (!reply.isError()) {
            m_shown[reply.value()] = userInfo;
        }
        w->deleteLater();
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
}
