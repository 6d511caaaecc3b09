/*
 * Holds an OAuth access token with its type, refresh token and expiry, and converts it to compact
 * JSON and back. archivedData writes all four fields, and unarchive accepts only data of that
 * shape. Strings that are absent travel as JSON null, which keeps them apart from empty strings.
 */
#include "account/AFOAuthCredential.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

namespace {
const QString kAccessToken = QStringLiteral("accessToken");
const QString kTokenType = QStringLiteral("tokenType");
const QString kRefreshToken = QStringLiteral("refreshToken");
const QString kExpiration = QStringLiteral("expiration");

// A null QString becomes JSON null rather than "", so unarchive leaves that field as the
// default-constructed value instead of making it empty.
QJsonValue stringValue(const QString& s) {
    return s.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(s);
}
} // namespace

AFOAuthCredential::AFOAuthCredential(QString accessToken, QString tokenType)
    : m_accessToken(std::move(accessToken)), m_tokenType(std::move(tokenType)) {}

// Midnight UTC on 1 January 4001. Its epoch milliseconds, about 6.4e13, stay below 2^53, so the
// double that archivedData writes stores the value exactly.
QDateTime AFOAuthCredential::distantFuture() {
    return QDateTime(QDate(4001, 1, 1), QTime(0, 0), Qt::UTC);
}

QByteArray AFOAuthCredential::archivedData() const {
    QJsonObject object;
    object.insert(kAccessToken, stringValue(m_accessToken));
    object.insert(kTokenType, stringValue(m_tokenType));
    object.insert(kRefreshToken, stringValue(m_refreshToken));
    object.insert(kExpiration, static_cast<double>(m_expiration.toMSecsSinceEpoch()));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<AFOAuthCredential> AFOAuthCredential::unarchive(const QByteArray& data) {
    if (data.isEmpty()) {
        return std::nullopt;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    const QJsonObject object = document.object();
    const QJsonValue expiration = object.value(kExpiration);
    // The expiration must be a JSON number, and its absence rejects the whole archive. The string
    // fields, by contrast, may be missing.
    if (!expiration.isDouble()) {
        return std::nullopt;
    }
    auto readString = [&](const QString& key, QString* out) {
        const QJsonValue value = object.value(key);
        if (value.isString()) {
            *out = value.toString();
            return true;
        }
        // A missing or null key is accepted and leaves the field as constructed. Any other type,
        // such as a number, rejects the archive.
        return value.isNull() || value.isUndefined();
    };
    AFOAuthCredential credential;
    if (!readString(kAccessToken, &credential.m_accessToken) ||
        !readString(kTokenType, &credential.m_tokenType) ||
        !readString(kRefreshToken, &credential.m_refreshToken)) {
        return std::nullopt;
    }
    // The stored double is truncated back to whole milliseconds and read as UTC.
    credential.m_expiration =
        QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(expiration.toDouble()), Qt::UTC);
    return credential;
}

bool AFOAuthCredential::operator==(const AFOAuthCredential& other) const {
    return m_accessToken == other.m_accessToken && m_tokenType == other.m_tokenType &&
           m_refreshToken == other.m_refreshToken && m_expiration == other.m_expiration;
}
