/*
 * Supplies the process's deployment settings, which are service addresses, client credentials and
 * push values. A built-in loopback default is optionally overlaid by a JSON file named in the
 * VORLEN_DEPLOYMENT environment variable. current() builds that object once under g_mutex, and
 * setCurrent() swaps in another. Objects are never freed once handed out, so a reference from
 * current() stays usable after a later swap. fromFile reads every string setting through one table
 * of JSON keys and pointers to members, and reads pushAppID separately because it is a number.
 */
#include "env/VLDeployment.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <memory>
#include <vector>

namespace {

QMutex g_mutex;
// Null until the first current() or setCurrent(); read and written only while g_mutex is held.
VLDeployment* g_current = nullptr;

struct StringField {
    const char* key;
    QString VLDeployment::*member;
};

// Each entry pairs a JSON key with the member it fills, so fromFile can read every string setting
// in one loop. Adding a string setting needs only a new row here.
const StringField kStringFields[] = {
    {"metadataURL", &VLDeployment::metadataURL},
    {"jsonURL", &VLDeployment::jsonURL},
    {"shareLinkURL", &VLDeployment::shareLinkURL},
    {"websiteURL", &VLDeployment::websiteURL},
    {"passportURL", &VLDeployment::passportURL},
    {"selvoApiURL", &VLDeployment::selvoApiURL},
    {"selvoUploadURL", &VLDeployment::selvoUploadURL},
    {"selvoDownloadURL", &VLDeployment::selvoDownloadURL},
    {"pushAllotURL", &VLDeployment::pushAllotURL},
    {"updateURL", &VLDeployment::updateURL},
    {"ruvikURL", &VLDeployment::ruvikURL},
    {"analyticsURL", &VLDeployment::analyticsURL},
    {"signUpURL", &VLDeployment::signUpURL},
    {"passwordRecoveryURL", &VLDeployment::passwordRecoveryURL},
    {"helpURL", &VLDeployment::helpURL},
    {"otherClientsURL", &VLDeployment::otherClientsURL},
    {"caFile", &VLDeployment::caFile},
    {"appKey", &VLDeployment::appKey},
    {"appSecret", &VLDeployment::appSecret},
    {"passportClientID", &VLDeployment::passportClientID},
    {"passportClientSecret", &VLDeployment::passportClientSecret},
    {"pushDigestConstant", &VLDeployment::pushDigestConstant},
    {"analyticsKey", &VLDeployment::analyticsKey},
};

} // namespace

VLDeployment VLDeployment::defaults() {
    // The embedded default: the reference service on loopback, as scripts/run starts it.
    const QString base = QStringLiteral("http://127.0.0.1:47080");
    VLDeployment d;
    d.metadataURL = base;
    d.jsonURL = base;
    d.shareLinkURL = base;
    d.websiteURL = base + QStringLiteral("/web");
    d.passportURL = base + QStringLiteral("/passport/");
    d.selvoApiURL = base;
    d.selvoUploadURL = base;
    d.selvoDownloadURL = base;
    d.pushAllotURL = base;
    d.updateURL = base;
    d.ruvikURL = base + QStringLiteral("/ruvik");
    d.analyticsURL = base;
    d.signUpURL = base + QStringLiteral("/signup");
    d.passwordRecoveryURL = base + QStringLiteral("/recover");
    d.helpURL = base + QStringLiteral("/help");
    d.otherClientsURL = base + QStringLiteral("/clients");
    d.appKey = QStringLiteral("vorlen");
    d.appSecret = QStringLiteral("7dc440aadf5a4e23fa03edaab6b4c02a");
    d.passportClientID = QStringLiteral("a3e90f1b6c2d48d5970b4e1f2c8a6d37");
    d.passportClientSecret = QStringLiteral("e66e4896e6b7606727c0ceb3778ea83d");
    d.pushAppID = 1075;
    d.pushDigestConstant = QStringLiteral("qmtrzp");
    return d;
}

// Starts from base, so the file overrides only the keys it holds. For example,
// {"helpURL":"x","pushAppID":7} changes just those two fields. Any failure returns base unchanged
// with a message in error, and success clears error.
VLDeployment VLDeployment::fromFile(const QString& path, const VLDeployment& base, QString* error) {
    VLDeployment d = base;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error) {
            *error = QStringLiteral("cannot read deployment file %1: %2").arg(path, file.errorString());
        }
        return d;
    }
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parseError);
    // A document that parses but is not an object, such as an array, also ends here and leaves
    // every field at base.
    if (!doc.isObject()) {
        if (error) {
            *error = QStringLiteral("deployment file %1 is not a JSON object: %2")
                         .arg(path, parseError.errorString());
        }
        return d;
    }
    const QJsonObject object = doc.object();
    for (const auto& field : kStringFields) {
        const QJsonValue value = object.value(QLatin1String(field.key));
        // A missing key or a value of another JSON type, such as a number or null, keeps the base
        // value.
        if (value.isString()) {
            d.*(field.member) = value.toString();
        }
    }
    // Only a JSON number is taken; a quoted "1075" is ignored and base's pushAppID stays.
    if (object.value(QStringLiteral("pushAppID")).isDouble()) {
        d.pushAppID = object.value(QStringLiteral("pushAppID")).toInt();
    }
    if (error) {
        error->clear();
    }
    return d;
}

// The environment is read only on the first call; setting VORLEN_DEPLOYMENT later has no effect.
// The returned reference outlives the lock, which holds only because old objects are never
// deleted.
const VLDeployment& VLDeployment::current() {
    QMutexLocker locker(&g_mutex);
    if (!g_current) {
        VLDeployment d = defaults();
        const QString file = qEnvironmentVariable("VORLEN_DEPLOYMENT");
        if (!file.isEmpty()) {
            QString error;
            d = fromFile(file, d, &error);
            // A bad file is not fatal: the defaults, or whatever base it fell back to, are still
            // used, and only a warning is logged.
            if (!error.isEmpty()) {
                qWarning("%s", qPrintable(error));
            }
        }
        g_current = new VLDeployment(d);
    }
    return *g_current;
}

void VLDeployment::setCurrent(const VLDeployment& deployment) {
    QMutexLocker locker(&g_mutex);
    // Keep every earlier object alive: callers may hold references to one for the life of the process.
    static std::vector<std::unique_ptr<VLDeployment>> replaced;
    if (g_current) {
        // The vector takes ownership of the old pointer, so each call keeps one more object for
        // the rest of the process.
        replaced.emplace_back(g_current);
    }
    g_current = new VLDeployment(deployment);
}
