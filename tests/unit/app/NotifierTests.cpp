// Notifications through a notification server on a private session bus.
#include "app/VLDesktopUserNotifier.h"

#include "VLTestSupport.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// A stand-in notification server: records each Notify call and answers with an id.
class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Shown {
        QString appName;
        QString summary;
        QString body;
        QStringList actions;
    };
    std::vector<Shown> shown;

public slots:
    uint Notify(const QString& appName, uint replacesId, const QString& icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout) {
        (void)replacesId;
        (void)icon;
        (void)hints;
        (void)timeout;
        shown.push_back({appName, summary, body, actions});
        return uint(shown.size() + 100);
    }
};

// A private bus for the life of the test.
class PrivateBus {
public:
    PrivateBus() {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty()) {
            return;
        }
        m_process.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                 QStringLiteral("--nopidfile"), QStringLiteral("--print-address"),
                                 QStringLiteral("--address=unix:dir=") + m_dir.path()});
        if (!m_process.waitForStarted() ||
            !VLTestSupport::waitFor(
                [&] { return m_process.canReadLine() || m_process.state() != QProcess::Running; }, 20000)) {
            return;
        }
        address = QString::fromUtf8(m_process.readLine()).trimmed();
    }
    ~PrivateBus() {
        for (const QString& name : m_names) {
            QDBusConnection::disconnectFromBus(name);
        }
        m_process.terminate();
        m_process.waitForFinished(5000);
    }
    QDBusConnection connect(const QString& name) {
        m_names << name;
        return QDBusConnection::connectToBus(address, name);
    }
    QString address;

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QStringList m_names;
};

void emitSignal(QDBusConnection& from, const QString& name, const QVariantList& args) {
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                     QStringLiteral("org.freedesktop.Notifications"), name);
    signal.setArguments(args);
    from.send(signal);
}

TEST(NotifierTest, ShowsNotificationsAndRoutesTheirClickToTheHandler) {
    PrivateBus bus;
    if (bus.address.isEmpty()) {
        GTEST_SKIP() << "no dbus-daemon";
    }
    QDBusConnection serverBus = bus.connect(QStringLiteral("server"));
    FakeNotificationServer server;
    ASSERT_TRUE(serverBus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server,
                                         QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(serverBus.registerService(QStringLiteral("org.freedesktop.Notifications")));

    VLDesktopUserNotifier notifier(bus.connect(QStringLiteral("client")));
    std::vector<QVariantMap> activated;
    notifier.setActivationHandler([&](const QVariantMap& info) { activated.push_back(info); });
    notifier.deliverNotification(QStringLiteral("同步已完成"),
                                 {{QStringLiteral("path"), QStringLiteral("/a")}});
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return notifier.pendingCount() == 1; }));
    ASSERT_EQ(server.shown.size(), 1u);
    EXPECT_EQ(server.shown[0].body, QStringLiteral("同步已完成"));
    EXPECT_EQ(server.shown[0].actions.value(0), QStringLiteral("default"));

    // Another client on the bus cannot fake a click.
    QDBusConnection other = bus.connect(QStringLiteral("other"));
    emitSignal(other, QStringLiteral("ActionInvoked"), {uint(101), QStringLiteral("default")});
    // A click on something else than the notification itself, or on an unknown id, does nothing.
    emitSignal(serverBus, QStringLiteral("ActionInvoked"), {uint(101), QStringLiteral("other")});
    emitSignal(serverBus, QStringLiteral("ActionInvoked"), {uint(7), QStringLiteral("default")});
    emitSignal(serverBus, QStringLiteral("ActionInvoked"), {uint(101), QStringLiteral("default")});
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return !activated.empty(); }));
    VLTestSupport::processEventsFor(200);
    ASSERT_EQ(activated.size(), 1u);
    EXPECT_EQ(activated[0].value(QStringLiteral("path")).toString(), QStringLiteral("/a"));

    emitSignal(serverBus, QStringLiteral("NotificationClosed"), {uint(101), uint(2)});
    EXPECT_TRUE(VLTestSupport::waitFor([&] { return notifier.pendingCount() == 0; }));
}

TEST(NotifierTest, WithoutANotificationServerNothingHappens) {
    PrivateBus bus;
    if (bus.address.isEmpty()) {
        GTEST_SKIP() << "no dbus-daemon";
    }
    struct Case {
        const char* name;
        QDBusConnection connection;
    };
    Case cases[] = {
        {"a bus without the server", bus.connect(QStringLiteral("lonely"))},
        {"no bus at all", QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                        QStringLiteral("nobus"))},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        VLDesktopUserNotifier notifier(c.connection);
        bool called = false;
        notifier.setActivationHandler([&](const QVariantMap&) { called = true; });
        notifier.deliverNotification(QStringLiteral("x"), {});
        VLTestSupport::processEventsFor(300);
        EXPECT_EQ(notifier.pendingCount(), 0u);
        EXPECT_FALSE(called);
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("nobus"));
}

} // namespace

#include "NotifierTests.moc"
