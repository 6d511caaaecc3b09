/*
 * Builds, flattens and classifies the Selvo client's errors. SelvoMakeError gives a code the Selvo
 * domain. SelvoErrorToMap flattens an error so it can sit in another error's userInfo under
 * kSelvoUnderlyingErrorKey, and SelvoUnderlyingError rebuilds it from there. SelvoHTTPStatusCode
 * and SelvoIsTransientError look through that wrapped cause of a download or chunk-upload failure
 * to find the HTTP status and to decide whether a retry may help.
 */
#include "selvo/SelvoErrors.h"

#include "http/AFHTTPRequestOperation.h"

VLError SelvoMakeError(int code, const QString& msg) {
    QVariantMap info;
    // A null message adds no keys, so userInfo stays empty; an empty but non-null string is still
    // stored under both keys.
    if (!msg.isNull()) {
        info.insert(kSelvoErrorMessageKey, msg);
        info.insert(VLError::kDescriptionKey, msg);
    }
    return VLError(kSelvoErrorDomain, code, info);
}

QVariantMap SelvoErrorToMap(const VLError& error) {
    QVariantMap map;
    // A null error becomes an empty map, which SelvoUnderlyingError reads back as having no cause.
    if (!error) {
        return map;
    }
    map.insert(QStringLiteral("domain"), error.domain());
    map.insert(QStringLiteral("code"), error.code());
    QVariantMap info = error.userInfo();
    info.remove(kSelvoUnderlyingErrorKey); // one level is enough to classify
    map.insert(QStringLiteral("userInfo"), info);
    return map;
}

VLError SelvoUnderlyingError(const VLError& error) {
    const QVariantMap map = error.userInfo().value(kSelvoUnderlyingErrorKey).toMap();
    if (map.isEmpty()) {
        return {};
    }
    return VLError(map.value(QStringLiteral("domain")).toString(),
                   map.value(QStringLiteral("code")).toLongLong(),
                   map.value(QStringLiteral("userInfo")).toMap());
}

int SelvoHTTPStatusCode(const VLError& error) {
    if (!error) {
        return 0;
    }
    // These two wrapping codes carry no status of their own, so the status comes from the wrapped
    // cause. One without a cause falls through to its own userInfo, which gives 0 when the key is
    // absent.
    if (error.domain() == QLatin1String(kSelvoErrorDomain) &&
        (error.code() == SelvoErrorDownloadFailed || error.code() == SelvoErrorUploadChunkFailed)) {
        if (const VLError under = SelvoUnderlyingError(error)) {
            return SelvoHTTPStatusCode(under);
        }
    }
    return error.userInfo().value(AFNetworkingErrorStatusCodeKey).toInt();
}

bool SelvoIsTransientError(const VLError& error) {
    if (!error) {
        return false;
    }
    const QString domain = error.domain();
    const qint64 code = error.code();
    if (domain == QLatin1String(AFURLErrorDomain)) {
        switch (code) {
        case -1001: // timed out
        case -1003: // host not found (offline, DNS)
        case -1004: // cannot connect
        case -1005: // connection lost, reply cut short
        case -1009: // not connected
        case -1011: // protocol failure mid-reply
        case -1:    // other transport failure
            return true;
        default:
            return false; // e.g. -1202, an untrusted certificate, needs the user
        }
    }
    if (domain == QLatin1String(AFNetworkingErrorDomain)) {
        const int status = SelvoHTTPStatusCode(error);
        // Server errors, request timeouts and too-many-requests replies are worth retrying: 503
        // gives true, 404 gives false.
        return status >= 500 || status == 408 || status == 429;
    }
    if (domain == QLatin1String(kSelvoErrorDomain)) {
        // A Selvo error can mark itself retryable with this flag, whatever its code.
        if (error.userInfo().value(kSelvoTransientKey).toBool()) {
            return true;
        }
        switch (code) {
        case 500: // the service's storage failed
        case SelvoErrorEmptyStream:
        case SelvoErrorChunkSizeMismatch:
            return true;
        case SelvoErrorDownloadFailed:
        case SelvoErrorUploadChunkFailed: {
            const VLError under = SelvoUnderlyingError(error);
            // An empty chunk reply (704 without a cause) is the service's hiccup.
            return under ? SelvoIsTransientError(under) : code == SelvoErrorDownloadFailed;
        }
        default:
            return false;
        }
    }
    return false;
}
