/*
 * Watches whether a host can be reached and delivers each change of status to a callback and a
 * notification, both on the main queue. When the host is not loopback, startMonitoring runs on the
 * application thread and the system network-information backend gives a known reachability, that
 * backend drives updates. Otherwise a chain of TCP connect probes runs on the network queue. The
 * monitor and its queued work share one Shared object (running flag, last status, block, owner).
 * Queued work holds only weak references and checks the running flag, so stopping or destroying
 * the monitor silences it.
 */
#include "http/AFNetworkReachability.h"

#include "http/AFHTTPRequestOperation.h"
#include "platform/VLNotificationCenter.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkInformation>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

namespace {

constexpr int kConnectTimeoutMs = 5000;

// exchange stores the new status and returns the old one, so only real changes are delivered; the
// status is updated on the calling thread, and the callback and notification are queued to main.
void report(const std::weak_ptr<AFNetworkReachability::Shared>& weak, AFNetworkReachabilityStatus status) {
    auto shared = weak.lock();
    if (!shared || !shared->running.load()) {
        return;
    }
    if (shared->status.exchange(status) == status) {
        return;
    }
    VLDispatchQueue::main().async([weak, status] {
        auto s = weak.lock();
        // Checked again because monitoring may have stopped between queueing and running on the
        // main queue.
        if (!s || !s->running.load()) {
            return;
        }
        if (s->block) {
            s->block(status);
        }
        VLNotificationCenter::defaultCenter().post(
            AFNetworkingReachabilityDidChangeNotification, s->owner,
            {{AFNetworkingReachabilityNotificationStatusItem, static_cast<int>(status)}});
    });
}

bool isLoopbackHost(const QString& host) {
    if (host.isEmpty() || host == QLatin1String("localhost")) {
        return true;
    }
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// nullopt when no backend is loaded or reachability is unknown, which sends startMonitoring to
// probing. Any state other than Disconnected counts as reachable, reported as WWAN only for
// cellular transport.
std::optional<AFNetworkReachabilityStatus> statusFromInformation() {
    QNetworkInformation* info = QNetworkInformation::instance();
    if (!info) {
        return std::nullopt;
    }
    switch (info->reachability()) {
    case QNetworkInformation::Reachability::Unknown:
        return std::nullopt;
    case QNetworkInformation::Reachability::Disconnected:
        return AFNetworkReachabilityStatusNotReachable;
    default:
        return info->transportMedium() == QNetworkInformation::TransportMedium::Cellular
                   ? AFNetworkReachabilityStatusReachableViaWWAN
                   : AFNetworkReachabilityStatusReachableViaWiFi;
    }
}

} // namespace

AFNetworkReachability::AFNetworkReachability(QString host, quint16 port)
    : m_host(std::move(host)), m_port(port ? port : 443), m_shared(std::make_shared<Shared>()) {
    m_shared->owner = this;
}

AFNetworkReachability::~AFNetworkReachability() {
    stopMonitoring();
}

void AFNetworkReachability::setStatusChangeBlock(std::function<void(AFNetworkReachabilityStatus)> block) {
    // The block is only read on the main queue.
    auto shared = m_shared;
    if (VLDispatchQueue::main().isCurrent()) {
        shared->block = std::move(block);
    } else {
        // sync blocks until the main queue has made the assignment, which is why capturing block
        // and shared by reference is enough here.
        VLDispatchQueue::main().sync([&] { shared->block = std::move(block); });
    }
}

void AFNetworkReachability::setProbeInterval(int milliseconds) {
    // Values under 100 ms are raised to 100; a running probe chain keeps the interval it captured
    // when it was scheduled.
    m_probeInterval = std::max(100, milliseconds);
}

void AFNetworkReachability::startMonitoring() {
    // A second start while running returns at once.
    if (m_shared->running.exchange(true)) {
        return;
    }
    const bool onMainThread =
        QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
    if (!isLoopbackHost(m_host) && onMainThread &&
        QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
        if (auto status = statusFromInformation()) {
            std::weak_ptr<Shared> weak = m_shared;
            // The connection is held by a shared_ptr<void> whose deleter disconnects it, so
            // resetting m_informationConnection in stopMonitoring removes the slot; the slot runs
            // in the main queue's context.
            auto connection = std::make_shared<QMetaObject::Connection>(
                QObject::connect(QNetworkInformation::instance(), &QNetworkInformation::reachabilityChanged,
                                 VLDispatchQueue::main().context(), [weak] {
                                     if (auto s = statusFromInformation()) {
                                         report(weak, *s);
                                     }
                                 }));
            m_informationConnection =
                std::shared_ptr<void>(nullptr, [connection](void*) { QObject::disconnect(*connection); });
            report(m_shared, *status);
            return;
        }
    }
    // Fallback: the first probe runs with no delay.
    scheduleProbe(0);
}

void AFNetworkReachability::stopMonitoring() {
    // The flag is cleared first so that probes and reports already queued drop out when they check
    // it.
    m_shared->running.store(false);
    m_nextProbe.cancel();
    m_informationConnection.reset();
}

void AFNetworkReachability::scheduleProbe(int delayMs) {
    if (!m_shared->running.load()) {
        return;
    }
    std::weak_ptr<Shared> weak = m_shared;
    const QString host = m_host;
    const quint16 port = m_port;
    const int interval = m_probeInterval;
    // The probe chain runs on the network thread and holds only a weak reference, so it ends by
    // itself once monitoring stops or the monitor is gone.
    struct Chain {
        // Each run makes one connect attempt, settled by whichever comes first of connected, an
        // error or the 5000 ms timer. A successful TCP connect is always reported as WiFi.
        static void run(std::weak_ptr<Shared> weak, QString host, quint16 port, int interval) {
            auto shared = weak.lock();
            if (!shared || !shared->running.load()) {
                return;
            }
            auto* socket = new QTcpSocket();
            // Parented to the socket, so it is deleted along with it.
            auto* timer = new QTimer(socket);
            timer->setSingleShot(true);
            // The shared flag makes finish act once, even when a second signal fires, including
            // any raised by abort() itself.
            auto done = std::make_shared<bool>(false);
            auto finish = [weak, host, port, interval, socket, done](AFNetworkReachabilityStatus status) {
                if (*done) {
                    return;
                }
                *done = true;
                report(weak, status);
                socket->abort();
                socket->deleteLater();
                // Later runs are not stored in m_nextProbe, so stopMonitoring cancels only the
                // first one; the rest end through the running check at the top of run.
                AFHTTPRequestOperation::defaultNetworkQueue().after(
                    interval, [weak, host, port, interval] { run(weak, host, port, interval); });
            };
            QObject::connect(socket, &QTcpSocket::connected, socket,
                             [finish] { finish(AFNetworkReachabilityStatusReachableViaWiFi); });
            QObject::connect(socket, &QTcpSocket::errorOccurred, socket,
                             [finish] { finish(AFNetworkReachabilityStatusNotReachable); });
            QObject::connect(timer, &QTimer::timeout, socket,
                             [finish] { finish(AFNetworkReachabilityStatusNotReachable); });
            timer->start(kConnectTimeoutMs);
            socket->connectToHost(host.isEmpty() ? QStringLiteral("127.0.0.1") : host, port);
        }
    };
    m_nextProbe = AFHTTPRequestOperation::defaultNetworkQueue().after(
        delayMs, [weak, host, port, interval] { Chain::run(weak, host, port, interval); });
}
