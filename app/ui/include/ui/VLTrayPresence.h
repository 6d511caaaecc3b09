#pragma once

#include <QDBusConnection>
#include <QObject>
#include <chrono>
#include <functional>

class QDBusServiceWatcher;

// Whether a tray host is on the session bus: the StatusNotifierWatcher of Plasma, of GNOME's
// AppIndicator extension and of most panels. Followed for the program's whole run, since a program
// started at login may come up before the panel, and a panel may restart. The fallback window is
// wanted once no host has been there for the grace period, and no longer as soon as one appears.
// Main thread only.
class VLTrayPresence : public QObject {
    Q_OBJECT
public:
    // Runs the callback after the delay on the main thread (a fake clock in tests).
    using Scheduler = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
    static constexpr std::chrono::milliseconds kGrace{30000};
    static constexpr const char* kWatcherService = "org.kde.StatusNotifierWatcher";

    explicit VLTrayPresence(QDBusConnection bus = QDBusConnection::sessionBus(), Scheduler scheduler = {},
                            std::chrono::milliseconds grace = kGrace);

    bool hostPresent() const { return m_present; }
    bool fallbackWanted() const { return m_fallbackWanted; }

signals:
    // A host registered on the bus (also again after one went): the tray item registers with it.
    void hostAppeared();
    void fallbackWantedChanged(bool wanted);

private:
    void appeared();
    void vanished();
    void armGrace();
    void setFallbackWanted(bool wanted);

    QDBusConnection m_bus;
    Scheduler m_scheduler;
    std::chrono::milliseconds m_grace;
    QDBusServiceWatcher* m_watcher = nullptr;
    bool m_present = false;
    bool m_fallbackWanted = false;
    quint64 m_generation = 0; // a grace period ends only if nothing changed since it began
};
