#pragma once

#include "platform/VLDispatch.h"

#include <QString>
#include <atomic>
#include <functional>
#include <memory>

// Reachability of one host. Status: -1 unknown (before the first answer), 0 not reachable,
// 1 reachable over a cellular link, 2 reachable over any other link.
//
// Where the system's network information service loads, its answers are used for remote hosts;
// otherwise (and always for loopback hosts) a TCP connection to the host is tried periodically.
// Each change runs the status block on the main queue and posts
// AFNetworkingReachabilityDidChangeNotification with the new status under
// AFNetworkingReachabilityNotificationStatusItem.
enum AFNetworkReachabilityStatus : int {
    AFNetworkReachabilityStatusUnknown = -1,
    AFNetworkReachabilityStatusNotReachable = 0,
    AFNetworkReachabilityStatusReachableViaWWAN = 1,
    AFNetworkReachabilityStatusReachableViaWiFi = 2,
};

inline constexpr const char* AFNetworkingReachabilityDidChangeNotification =
    "com.alamofire.networking.reachability.change";
inline constexpr const char* AFNetworkingReachabilityNotificationStatusItem =
    "AFNetworkingReachabilityNotificationStatusItem";

class AFNetworkReachability {
public:
    // port 0 means 443 (or 80 for plain HTTP hosts, chosen by the caller).
    AFNetworkReachability(QString host, quint16 port);
    ~AFNetworkReachability(); // stops monitoring

    void startMonitoring();
    void stopMonitoring();
    AFNetworkReachabilityStatus status() const { return m_shared->status.load(); }
    bool isReachable() const { return status() > 0; }
    void setStatusChangeBlock(std::function<void(AFNetworkReachabilityStatus)> block);
    // How often the connection probe runs (milliseconds); 10 s by default.
    void setProbeInterval(int milliseconds);

    struct Shared {
        std::atomic<AFNetworkReachabilityStatus> status{AFNetworkReachabilityStatusUnknown};
        std::atomic<bool> running{false};
        std::function<void(AFNetworkReachabilityStatus)> block; // main queue only
        const void* owner = nullptr;
    };

private:
    void scheduleProbe(int delayMs);

    QString m_host;
    quint16 m_port;
    int m_probeInterval = 10000;
    std::shared_ptr<Shared> m_shared;
    VLCancellable m_nextProbe;
    std::shared_ptr<void> m_informationConnection;
};
