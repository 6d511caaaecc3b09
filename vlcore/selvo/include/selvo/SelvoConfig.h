#pragma once

#include <QString>
#include <QtGlobal>

// The file service's configuration: where its three hosts live, the credentials the client
// presents, and the sizes and limits of transfers. A plain value; the presets read the hosts and
// keys from the deployment settings (VLDeployment), so every field is a setting whose default is
// the product's value.
struct SelvoConfig {
    // Base URLs (scheme, host and port, no path) of the API host (tokens, metadata), the upload
    // host (transactions, chunks, small files) and the download host (bodies, chunks).
    QString apiServerHost;
    QString downloadServerHost;
    QString uploadServerHost;
    QString version = QStringLiteral("1.0"); // carried, not used to build paths

    qint32 maxUploadConcurrentCount = 5;    // chunk uploads running at once
    qint32 chunkRetryCount = 2;             // attempts per chunk, the first included
    qint32 maxThumbnailConCurrentCount = 3; // width of the thumbnail queue

    // Credentials and the access-control list name (signatures and the "Cookie" header).
    QString appKey;
    QString appSecret;
    QString aclName = QStringLiteral("VidAzor");
    QString caFile; // extra trusted CA (PEM) for HTTPS hosts, empty for none

    // Transfer rules. The thresholds are settings so tests can exercise each road with small files.
    qint64 smallFileUploadLimit = 10485760;     // a file up to this size goes in one request
    qint64 wholeFileDownloadLimit = 2147483646; // a file up to this size comes in one request
    int chunkRetryDelayMs = 1000;               // pause between two attempts of one chunk
    int requestTimeoutSeconds = 60;             // a request without progress for this long fails
    int tokenRefreshIntervalMs = 30000;         // the refresh timer's period
    qint64 tokenRefreshMarginMs = 300000;       // a token closer than this to its expiry is renewed
    // Partial downloads live here (created with mode 0700). Empty: "Incomplete" in the program's
    // private temporary folder in the cache home ($XDG_CACHE_HOME/<bundle id>/tmp, mode 0700),
    // which holds files of any size and usually shares the home's file system.
    QString temporaryFolder;

    // Presets. The system uses onlineConfig(); the hosts of all three come from the deployment.
    static SelvoConfig dailyConfig();
    static SelvoConfig preOnlineConfig(); // version not set
    static SelvoConfig onlineConfig();
};
