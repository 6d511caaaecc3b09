// The tray item as a panel sees it: a StatusNotifierWatcher that the test registers on the test's
// own session bus (run under dbus-run-session and a virtual X display), the item's properties and
// menu read over D-Bus, and the fallback window following the watcher on a fake clock.
#include "VLTestSupport.h"
#include "ui/VLStatusItem.h"
#include "ui/VLTrayFallback.h"
#include "ui/VLTrayPresence.h"

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QMutex>
#include <QThread>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// A panel's watcher, living in a thread of its own: the item's calls to it are answered while the
// test's thread waits.
class FakeWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
public:
    // Answers the IsStatusNotifierHostRegistered property with true, as a watcher with a panel
    // host attached would; ProtocolVersion below is likewise a fixed answer.
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    // Read from the test's thread by registered() while the watcher's thread appends in
    // RegisterStatusNotifierItem, hence the lock.
    QStringList items() const {
        QMutexLocker lock(&m_mutex);
        return m_items;
    }
    // Where the item that registered last answers: its bus name and object path.
    std::pair<QString, QString> lastItem() const {
        QMutexLocker lock(&m_mutex);
        return m_last;
    }

    // Runs on the watcher's thread through invokeMethod. Each appearance opens a connection under
    // a new name (watcher1, watcher2, …), exports this object's slots, properties and signals at
    // /StatusNotifierWatcher, and only then claims the watcher's well-known name, so the object is
    // already answering when the item sees the name appear.
    Q_INVOKABLE void appear() {
        m_bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                              QStringLiteral("watcher%1").arg(++m_connections));
        m_bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), this,
                             QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties |
                                 QDBusConnection::ExportAllSignals);
        m_bus.registerService(QString::fromLatin1(VLTrayPresence::kWatcherService));
    }
    // Releases the well-known name first so the bus announces that the watcher left, then drops
    // this object's handle before disconnecting. Clearing the items makes registered() false until
    // an item registers with the next appearance.
    Q_INVOKABLE void vanish() {
        const QString name = m_bus.name();
        m_bus.unregisterService(QString::fromLatin1(VLTrayPresence::kWatcherService));
        m_bus = QDBusConnection(QString());
        QDBusConnection::disconnectFromBus(name);
        QMutexLocker lock(&m_mutex);
        m_items.clear();
    }

public slots:
    // The QDBusMessage parameter is filled by QtDBus with the incoming call rather than read from
    // the bus arguments, which gives the sender's unique name. An item may register an object path
    // ("/Item" → sender's name and "/Item") or a bus name (":1.5" → ":1.5" and
    // "/StatusNotifierItem").
    void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message) {
        QMutexLocker lock(&m_mutex);
        m_items << service;
        m_last = service.startsWith(QLatin1Char('/'))
                     ? std::pair{message.service(), service}
                     : std::pair{service, QStringLiteral("/StatusNotifierItem")};
    }
    // Accepted so a host's call succeeds; nothing is recorded.
    void RegisterStatusNotifierHost(const QString&) {}

signals:
    // Declared so ExportAllSignals publishes them; this fake never emits either.
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierHostRegistered();

private:
    // Mutable so the const readers items() and lastItem() can lock it.
    mutable QMutex m_mutex;
    QStringList m_items;
    std::pair<QString, QString> m_last;
    // A connection under an empty name is not connected to any bus; appear() replaces it.
    QDBusConnection m_bus{QString()};
    int m_connections = 0;
};

// Stands in for timers: a scheduled callback runs only inside advance(), on the calling thread,
// once the fake time reaches its due time.
class FakeClock {
public:
    VLTrayPresence::Scheduler scheduler() {
        // Captures this, so the clock must outlive every VLTrayPresence given the scheduler. Each
        // request is stored with due time now + delay: at 10 s, a 30 s delay is due at 40 s.
        return [this](std::chrono::milliseconds delay, std::function<void()> callback) {
            m_due.push_back({m_now + delay, std::move(callback)});
        };
    }
    // Runs every callback due at or before the new time. The callback is moved out and erased
    // before it runs, and i is not advanced, so one that schedules a callback already due sees it
    // appended and run in the same pass. Example: a 30 s timer set at 0; advance(29s) runs
    // nothing, advance(1s) runs it at 30 s.
    void advance(std::chrono::milliseconds by) {
        m_now += by;
        for (size_t i = 0; i < m_due.size();) {
            if (m_due[i].first <= m_now) {
                auto callback = std::move(m_due[i].second);
                m_due.erase(m_due.begin() + static_cast<std::ptrdiff_t>(i));
                callback();
            } else {
                ++i;
            }
        }
    }

private:
    // Fake time since the clock was made; starts at zero.
    std::chrono::milliseconds m_now{0};
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> m_due;
};

// One entry of a menu as com.canonical.dbusmenu lays it out.
struct MenuEntry {
    int id = 0;
    QVariantMap properties;
    std::vector<MenuEntry> children;
};

// A layout node is the structure (id, property map, array of variants), and each variant holds a
// child node of the same shape, so the children are read by recursion.
void readEntry(const QDBusArgument& argument, MenuEntry& entry) {
    argument.beginStructure();
    argument >> entry.id >> entry.properties;
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        MenuEntry read;
        readEntry(child.variant().value<QDBusArgument>(), read);
        entry.children.push_back(std::move(read));
    }
    argument.endArray();
    argument.endStructure();
}

// A call answered by this thread's own objects: asynchronous, waited for with the event loop.
QDBusMessage call(const QDBusMessage& message) {
    // Waits up to 10 s, processing events so this thread's exported objects can answer the call.
    QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(message);
    VLTestSupport::waitFor([&] { return pending.isFinished(); }, 10000);
    return pending.reply();
}

// Calls Properties.Get on the StatusNotifierItem interface; the value arrives wrapped in a
// QDBusVariant. An error reply carries no arguments and yields an invalid QVariant.
QVariant itemProperty(const std::pair<QString, QString>& item, const QString& name) {
    QDBusMessage get = QDBusMessage::createMethodCall(
        item.first, item.second, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.kde.StatusNotifierItem") << name;
    const QDBusMessage reply = call(get);
    return reply.arguments().isEmpty() ? QVariant()
                                       : reply.arguments().first().value<QDBusVariant>().variant();
}

// The labels of the menu's visible entries, in order, without separators; a disabled entry is
// marked with a leading "-".
QStringList menuLabels(const QString& service, const QString& path) {
    QDBusMessage layout = QDBusMessage::createMethodCall(
        service, path, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("GetLayout"));
    // Parent id 0 is the root, depth -1 asks for every level, and an empty list asks for all
    // properties.
    layout << 0 << -1 << QStringList();
    const QDBusMessage reply = call(layout);
    // A good reply is (revision, layout), so the layout is argument 1. Fewer than two arguments
    // means an error, returned as a single label so the failing assertion prints it.
    if (reply.arguments().size() < 2) {
        return {QStringLiteral("no layout: ") + reply.errorMessage()};
    }
    MenuEntry root;
    readEntry(reply.arguments().at(1).value<QDBusArgument>(), root);
    QStringList labels;
    for (const MenuEntry& entry : root.children) {
        const QVariantMap& p = entry.properties;
        if (p.value(QStringLiteral("type")).toString() == QLatin1String("separator") ||
            !p.value(QStringLiteral("visible"), true).toBool()) {
            continue;
        }
        // Removes every underscore, the menu's mnemonic marker: "_Quit" becomes "Quit".
        const QString label = p.value(QStringLiteral("label")).toString().remove(QLatin1Char('_'));
        labels << (p.value(QStringLiteral("enabled"), true).toBool() ? label : QLatin1Char('-') + label);
    }
    return labels;
}

// Every callback answers at once with fixed values and currentUser returns no user, so the menu is
// built without a network or a signed-in account.
VLMainMenuServices services() {
    VLMainMenuServices s;
    s.vorlenPath = [] { return QStringLiteral("/home/li/沃棱"); };
    s.currentUser = [] { return std::shared_ptr<VLUserInfo>(); };
    s.fetchRecentPaths = [](std::function<void(QStringList)> done) { done({}); };
    s.createPublicLink = [](const QString&, std::function<void(std::optional<QUrl>)> done) {
        done(std::nullopt);
    };
    s.fetchWebsiteURL = [](std::function<void(const QUrl&)> done) { done(QUrl("http://127.0.0.1:9/web")); };
    s.openUrl = [](const QUrl&) {};
    s.revealInFileManager = [](const QString&) {};
    s.feedbackURL = [] { return QUrl("http://127.0.0.1:9/feedback"); };
    s.shortVersion = [] { return QStringLiteral("2.1.0"); };
    s.trackEvent = [](int) {};
    s.quit = [] {};
    return s;
}

class Tray : public ::testing::Test {
protected:
    // Static: one watcher and one thread serve all tests of the suite.
    static inline FakeWatcher* watcher = nullptr;
    static inline QThread* thread = nullptr;

    static void SetUpTestSuite() {
        thread = new QThread;
        // Created without a parent so it can be moved to the thread before the thread starts.
        watcher = new FakeWatcher;
        watcher->moveToThread(thread);
        thread->start();
    }
    static void TearDownTestSuite() {
        // The watcher stays until the process ends: the bus's own thread may still look at an object
        // it exported, ordered by locks the thread checker cannot see.
        thread->quit();
        thread->wait();
    }
    // A test that leaves the watcher present withdraws it here, so the next test starts with no
    // watcher on the bus.
    void TearDown() override {
        if (present) {
            vanish();
        }
    }

    void appear() {
        // BlockingQueuedConnection runs appear() on the watcher's thread and returns only once it
        // has finished, so the name is on the bus when this returns; calling it from the watcher's
        // own thread would deadlock.
        QMetaObject::invokeMethod(watcher, "appear", Qt::BlockingQueuedConnection);
        present = true;
    }
    void vanish() {
        QMetaObject::invokeMethod(watcher, "vanish", Qt::BlockingQueuedConnection);
        present = false;
    }
    // True once any item has registered since the last vanish().
    static bool registered() { return !watcher->items().isEmpty(); }

    bool present = false;
    VLTestSupport::ScopedHome home;
};

TEST_F(Tray, TheItemRegistersWithTheWatcherWithASymbolicIconAndTheStatusMenuFirst) {
    appear();
    FakeClock clock;
    VLTrayStatusItem item(services(),
                          std::make_unique<VLTrayPresence>(QDBusConnection::sessionBus(), clock.scheduler()));
    item.setStatusLine(QStringLiteral("所有文件已同步完成"));
    // Registration happens over the bus after construction, so it is waited for.
    ASSERT_TRUE(VLTestSupport::waitFor(registered, 10000)) << "the item never registered with the watcher";
    const auto where = watcher->lastItem();

    EXPECT_TRUE(
        itemProperty(where, QStringLiteral("IconName")).toString().endsWith(QStringLiteral("-symbolic")))
        << itemProperty(where, QStringLiteral("IconName")).toString().toStdString();
    // The Menu property is an object path on the item's connection; the item's bus name and that
    // path reach the menu.
    const QString menu = itemProperty(where, QStringLiteral("Menu")).value<QDBusObjectPath>().path();
    ASSERT_FALSE(menu.isEmpty());
    const QStringList labels = menuLabels(where.first, menu);
    ASSERT_GE(labels.size(), 3) << labels.join(QLatin1Char('|')).toStdString();
    // The status line comes first and disabled, hence the leading "-" that menuLabels adds.
    EXPECT_EQ(labels.mid(0, 3),
              (QStringList{QStringLiteral("-所有文件已同步完成"), QStringLiteral("打开沃棱文件夹"),
                           QStringLiteral("最近同步的文件")}))
        << labels.join(QLatin1Char('|')).toStdString();

    // Well past the 30 s grace period the fallback window stays hidden because a watcher took the
    // item.
    clock.advance(60s);
    EXPECT_FALSE(item.fallbackWindow()->isVisible()) << "a tray, so no fallback window";
}

// Started before the panel (at login): the window waits out the grace period, hides when the
// watcher comes, and comes back when the watcher has been gone for the grace period.
TEST_F(Tray, TheFallbackWindowFollowsTheWatcher) {
    // Saved and restored around the test; the checks below are EXPECTs, so the restore at the end
    // is always reached.
    const QByteArray savedDesktop = qgetenv("XDG_CURRENT_DESKTOP");
    qputenv("XDG_CURRENT_DESKTOP", "GNOME");
    FakeClock clock;
    VLTrayStatusItem item(services(),
                          std::make_unique<VLTrayPresence>(QDBusConnection::sessionBus(), clock.scheduler()));
    VLTrayFallbackWindow* fallback = item.fallbackWindow();
    // No watcher yet: hidden at 29 s and shown at 30 s, the grace period counted from the item's
    // construction.
    clock.advance(29s);
    EXPECT_FALSE(fallback->isVisible()) << "the panel may still be starting";
    clock.advance(1s);
    EXPECT_TRUE(fallback->isVisible());

    clock.advance(10s);
    appear();
    // Polling processes events, so the owner change of the watcher's name reaches the item on this
    // thread.
    EXPECT_TRUE(VLTestSupport::waitFor([&] { return !fallback->isVisible() && registered(); }, 10000))
        << "a watcher 40 s after the start takes the item";

    vanish();
    VLTestSupport::processEventsFor(300); // the bus tells the item the watcher went
    // The grace period counts from when the item learned of the loss, which is why events are
    // processed before the clock moves: hidden 29 s later, shown at 30 s.
    clock.advance(29s);
    EXPECT_FALSE(fallback->isVisible()) << "a panel restarting comes back within the grace period";
    clock.advance(1s);
    EXPECT_TRUE(fallback->isVisible());
    qputenv("XDG_CURRENT_DESKTOP", savedDesktop);
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Exit code 77 is the conventional one for a skipped test.
    if (qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        fprintf(stderr, "needs a display and a session bus of its own (xvfb-run, dbus-run-session)\n");
        return 77;
    }
    // Forces the X11 platform so the fallback window is a real window on the virtual display;
    // QApplication is needed for widgets.
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}

#include "TrayTests.moc"
