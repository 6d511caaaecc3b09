/*
 * Turns system sleep-resume and network changes into two optional callbacks. Resume comes from
 * logind's PrepareForSleep signal on the system D-Bus, and network changes come from Qt's
 * network-information backend. If either source is unavailable, that watch is simply not set up.
 */
#include "shell/VLSystemEvents.h"

#include <QDBusConnection>
#include <QNetworkInformation>

VLSystemEvents::VLSystemEvents(QObject* parent) : QObject(parent) {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (bus.isConnected()) {
        // Records whether the D-Bus subscription succeeded.
        m_watchesSleep =
            bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
                        this, SLOT(prepareForSleep(bool)));
    }
    if (QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
        QNetworkInformation* info = QNetworkInformation::instance();
        QObject::connect(info, &QNetworkInformation::reachabilityChanged, this,
                         [this](QNetworkInformation::Reachability reachability) {
                             // Only a change to Online fires; going offline is ignored.
                             if (reachability == QNetworkInformation::Reachability::Online &&
                                 m_networkChanged) {
                                 m_networkChanged();
                             }
                         });
        // Any change of transport medium fires, for example Wi-Fi to Ethernet, even with no change
        // in reachability.
        QObject::connect(info, &QNetworkInformation::transportMediumChanged, this, [this] {
            if (m_networkChanged) {
                m_networkChanged();
            }
        });
    }
}

VLSystemEvents::~VLSystemEvents() = default;

void VLSystemEvents::prepareForSleep(bool sleeping) {
    // logind sends true before sleeping and false after waking, so only the false case is treated
    // as resume.
    if (!sleeping && m_resumed) {
        m_resumed();
    }
}
