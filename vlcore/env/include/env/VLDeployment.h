#pragma once

#include <QString>
#include <QUrl>

// Where the services live and the keys the client presents to them. The built-in default is the
// local reference service on loopback; VORLEN_DEPLOYMENT=<file> (a JSON object with the keys
// below) overrides any of them. Read once per process, on first use.
struct VLDeployment {
    QString metadataURL;    // binary protocol and account client base, no path
    QString jsonURL;        // base of "/client1"
    QString shareLinkURL;   // base of "/interface/sharelink.php"
    QString websiteURL;     // the drive's web version
    QString passportURL;    // OAuth2 base; "oauth2/token" is appended as a path component
    QString selvoApiURL;    // file service: API host
    QString selvoUploadURL; // file service: upload host
    QString selvoDownloadURL;
    QString pushAllotURL; // push allocation host
    QString updateURL;    // appcast feeds' base
    QString ruvikURL;     // feedback and crash-report service
    QString analyticsURL; // usage collector ("/track" appended)
    QString signUpURL;
    QString passwordRecoveryURL;
    QString helpURL;
    QString otherClientsURL;
    QString caFile; // extra trusted CA (PEM), empty for none

    QString appKey;
    QString appSecret;
    QString passportClientID;
    QString passportClientSecret;
    int pushAppID = 0;
    QString pushDigestConstant;
    QString analyticsKey;

    // The process-wide deployment (defaults overlaid with $VORLEN_DEPLOYMENT).
    static const VLDeployment& current();
    // Replaces the process-wide deployment (headless client's --deployment, tests).
    static void setCurrent(const VLDeployment& deployment);
    static VLDeployment defaults();
    // Overlays the keys present in a JSON file onto base. Error text in *error when unreadable.
    static VLDeployment fromFile(const QString& path, const VLDeployment& base, QString* error = nullptr);
};
