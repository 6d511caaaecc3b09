/*
 * Watches a D-Bus connection for the tray host service and decides when a fallback window is
 * wanted. Initial absence or a disappearance arms a grace delay through the scheduler, which is a
 * Qt single-shot timer unless one is supplied. When the delay ends, fallbackWantedChanged(true) is
 * emitted only if the host is still absent. A reappearance makes pending delays stale through a
 * generation counter, clears the wish and emits hostAppeared.
 */
#include "ui/VLTrayPresence.h"

#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QPointer>
#include <QTimer>

VLTrayPresence::VLTrayPresence(QDBusConnection bus, Scheduler scheduler, std::chrono::milliseconds grace)
    : m_bus(std::move(bus)), m_scheduler(std::move(scheduler)), m_grace(grace) {
    if (!m_scheduler) {
        m_scheduler = [this](std::chrono::milliseconds delay, std::function<void()> callback) {
            QTimer::singleShot(delay, this, std::move(callback));
        };
    }
    const QString service = QString::fromLatin1(kWatcherService);
    if (m_bus.isConnected()) {
        m_watcher = new QDBusServiceWatcher(
            service, m_bus,
            QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration, this);
        connect(m_watcher, &QDBusServiceWatcher::serviceRegistered, this, &VLTrayPresence::appeared);
        connect(m_watcher, &QDBusServiceWatcher::serviceUnregistered, this, &VLTrayPresence::vanished);
        QDBusConnectionInterface* names = m_bus.interface();
        // Without a bus interface the host counts as absent.
        m_present = names && names->isServiceRegistered(service).value();
    }
    if (!m_present) {
        armGrace();
    }
}

void VLTrayPresence::appeared() {
    m_present = true;
    // Bumping the generation makes any pending grace callback stale.
    ++m_generation;
    setFallbackWanted(false);
    emit hostAppeared();
}

void VLTrayPresence::vanished() {
    // A repeated unregistration would otherwise re-arm the delay.
    if (!m_present) {
        return;
    }
    m_present = false;
    armGrace();
}

void VLTrayPresence::armGrace() {
    const quint64 generation = ++m_generation;
    // The QPointer covers the object being destroyed before the scheduler runs the callback.
    QPointer<VLTrayPresence> self(this);
    m_scheduler(m_grace, [self, generation] {
        if (self && self->m_generation == generation && !self->m_present) {
            self->setFallbackWanted(true);
        }
    });
}

void VLTrayPresence::setFallbackWanted(bool wanted) {
    // Emits only on a real change.
    if (m_fallbackWanted != wanted) {
        m_fallbackWanted = wanted;
        emit fallbackWantedChanged(wanted);
    }
}
