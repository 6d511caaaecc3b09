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
    // One entry per Notify call, including the id the server answered with.
    struct Shown {
        QString appName;
        QString summary;
        QString body;
        QStringList actions;
        uint replacesId = 0;
        QString icon;
        QVariantMap hints;
        uint id = 0;
    };
    std::vector<Shown> shown;

public slots:
    // As a real server: a replacement keeps the replaced id, a new notification gets the next one.
    uint Notify(const QString& appName, uint replacesId, const QString& icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout) {
        (void)timeout;
        // Ids start at 101, which is why the tests send signals for id 101.
        const uint id = replacesId != 0 ? replacesId : m_nextId++;
        shown.push_back({appName, summary, body, actions, replacesId, icon, hints, id});
        return id;
    }

private:
    uint m_nextId = 101;
};

// A private bus for the life of the test.
class PrivateBus {
public:
    // Leaves address empty when dbus-daemon is missing, fails to start or prints no address in 20
    // seconds; tests then skip.
    PrivateBus() {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty()) {
            return;
        }
        // --print-address writes the bus address as the first line on standard output; --nofork
        // keeps the daemon as this child process so terminate stops it.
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
    // Named connections are closed before the daemon is stopped.
    ~PrivateBus() {
        for (const QString& name : m_names) {
            QDBusConnection::disconnectFromBus(name);
        }
        m_process.terminate();
        m_process.waitForFinished(5000);
    }
    // Qt shares connections by name, so each caller passes a distinct name; each name is kept so
    // the destructor can close it.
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

// The signal's sender is the connection it is sent from, which lets the notifier tell signals from
// the server apart from others.
void emitSignal(QDBusConnection& from, const QString& name, const QVariantList& args) {
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                     QStringLiteral("org.freedesktop.Notifications"), name);
    signal.setArguments(args);
    from.send(signal);
}

// A private bus with the stand-in server on it.
class NotifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (bus.address.isEmpty()) {
            GTEST_SKIP() << "no dbus-daemon";
        }
        // The server owns the well-known notification name and exports Notify at the standard
        // path, so a notifier on the same bus reaches it.
        serverBus = bus.connect(QStringLiteral("server"));
        ASSERT_TRUE(serverBus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server,
                                             QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(serverBus.registerService(QStringLiteral("org.freedesktop.Notifications")));
    }

    // Declared first so the bus outlives the server connection and the server object.
    PrivateBus bus;
    QDBusConnection serverBus{QString()};
    FakeNotificationServer server;
};

TEST_F(NotifierTest, ShowsNotificationsAndRoutesTheirClickToTheHandler) {
    VLDesktopUserNotifier notifier(bus.connect(QStringLiteral("client")));
    std::vector<QVariantMap> activated;
    notifier.setActivationHandler([&](const QVariantMap& info) { activated.push_back(info); });
    notifier.deliverNotification(QStringLiteral("同步已完成"),
                                 {{QStringLiteral("path"), QStringLiteral("/a")}});
    // The count reaches 1 only after the server's reply, the id the notifier then waits on for a
    // click or close.
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return notifier.pendingCount() == 1; }));
    ASSERT_EQ(server.shown.size(), 1u);
    EXPECT_EQ(server.shown[0].body, QStringLiteral("同步已完成"));
    // The "default" action is the click on the notification itself.
    EXPECT_EQ(server.shown[0].actions.value(0), QStringLiteral("default"));

    // Another client on the bus cannot fake a click.
    QDBusConnection other = bus.connect(QStringLiteral("other"));
    // Same id and action as the real click, but sent by another connection, so it is ignored.
    emitSignal(other, QStringLiteral("ActionInvoked"), {uint(101), QStringLiteral("default")});
    // A click on something else than the notification itself, or on an unknown id, does nothing.
    emitSignal(serverBus, QStringLiteral("ActionInvoked"), {uint(101), QStringLiteral("other")});
    emitSignal(serverBus, QStringLiteral("ActionInvoked"), {uint(7), QStringLiteral("default")});
    emitSignal(serverBus, QStringLiteral("ActionInvoked"), {uint(101), QStringLiteral("default")});
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return !activated.empty(); }));
    // Extra time lets any wrongly accepted signal arrive before the count is checked.
    VLTestSupport::processEventsFor(200);
    ASSERT_EQ(activated.size(), 1u);
    EXPECT_EQ(activated[0].value(QStringLiteral("path")).toString(), QStringLiteral("/a"));

    // A close (reason 2) drops the notification from the pending set.
    emitSignal(serverBus, QStringLiteral("NotificationClosed"), {uint(101), uint(2)});
    EXPECT_TRUE(VLTestSupport::waitFor([&] { return notifier.pendingCount() == 0; }));
}

// Status notifications reuse the previous status id; other notices get their own id and are never
// replaced.
TEST_F(NotifierTest, AStatusNotificationReplacesOnlyThePreviousStatusNotification) {
    VLDesktopUserNotifier notifier(bus.connect(QStringLiteral("client")));
    auto shownCount = [&](size_t n) {
        return VLTestSupport::waitFor([&] { return server.shown.size() >= n; });
    };

    notifier.deliverStatusNotification(QStringLiteral("文件已开始同步"));
    ASSERT_TRUE(shownCount(1));
    // A notice that asks the user to act comes between two status notifications.
    notifier.deliverNotification(QStringLiteral("有 120 个文件被删除，已暂停删除"), {});
    ASSERT_TRUE(shownCount(2));
    notifier.deliverStatusNotification(QStringLiteral("所有文件已同步完成"));
    ASSERT_TRUE(shownCount(3));
    // Waiting lets the notifier store the id from the third notification's reply before the next
    // ones.
    VLTestSupport::processEventsFor(300); // its answer is in
    // Two in quick succession, before the server has answered the first: still one notification.
    notifier.deliverStatusNotification(QStringLiteral("文件已开始同步"));
    // Sent before the reply to the previous one, yet the table below shows it too replacing the
    // status id, so it does not become a new notification.
    notifier.deliverStatusNotification(QStringLiteral("所有文件已同步完成"));
    ASSERT_TRUE(shownCount(5));
    // Once the user closed it, the next status notification is a new one.
    emitSignal(serverBus, QStringLiteral("NotificationClosed"), {server.shown[0].id, uint(2)});
    VLTestSupport::processEventsFor(200);
    notifier.deliverStatusNotification(QStringLiteral("文件已开始同步"));
    ASSERT_TRUE(shownCount(6));
    VLTestSupport::processEventsFor(200);

    const uint status = server.shown[0].id;
    const uint held = server.shown[1].id;
    EXPECT_NE(status, held);
    // Index 1 is the user notice and never replaces anything; indexes 2 to 4 replace the first
    // status id, and index 5 follows the close.
    const std::vector<uint> replaced = {0, 0, status, status, status, 0};
    ASSERT_EQ(server.shown.size(), replaced.size());
    for (size_t i = 0; i < replaced.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& shown = server.shown[i];
        EXPECT_EQ(shown.replacesId, replaced[i]);
        // Each notification carries the same icon, desktop-entry hint and application name.
        EXPECT_EQ(shown.icon, QStringLiteral("com.halvex.Vorlen"));
        EXPECT_EQ(shown.hints.value(QStringLiteral("desktop-entry")).toString(),
                  QStringLiteral("com.halvex.Vorlen"));
        EXPECT_EQ(shown.appName, QStringLiteral("沃棱"));
    }
    EXPECT_EQ(server.shown[4].body, QStringLiteral("所有文件已同步完成"));
    // The new status notification gets a fresh id from the server counter, not the held notice's
    // id.
    EXPECT_NE(server.shown[5].id, held);
}

TEST(NotifierNoServerTest, WithoutANotificationServerNothingHappens) {
    PrivateBus bus;
    if (bus.address.isEmpty()) {
        GTEST_SKIP() << "no dbus-daemon";
    }
    struct Case {
        const char* name;
        QDBusConnection connection;
    };
    // Connecting to a socket path that does not exist gives a connection that is not connected.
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
        // Nothing is pending and the handler never runs, whether the server is absent or there is
        // no bus.
        EXPECT_EQ(notifier.pendingCount(), 0u);
        EXPECT_FALSE(called);
    }
    // This named connection was not made through PrivateBus::connect, so it is closed here by
    // hand.
    QDBusConnection::disconnectFromBus(QStringLiteral("nobus"));
}

} // namespace

#include "NotifierTests.moc"
