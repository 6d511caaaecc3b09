#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVariantMap>
#include <optional>

// A passport credential: the access token handed to the metadata server, the refresh token, and
// when the access token stops being valid. Value type; safe to copy across threads.
class AFOAuthCredential {
public:
    AFOAuthCredential() = default;
    AFOAuthCredential(QString accessToken, QString tokenType);

    static AFOAuthCredential credentialWithOAuthToken(const QString& token, const QString& type) {
        return AFOAuthCredential(token, type);
    }

    const QString& accessToken() const { return m_accessToken; }
    const QString& tokenType() const { return m_tokenType; }
    // Null when the passport never gave one.
    const QString& refreshToken() const { return m_refreshToken; }
    const QDateTime& expiration() const { return m_expiration; }
    // The passport's whole answer; in memory only, empty after unarchiving.
    const QVariantMap& responseObject() const { return m_responseObject; }

    void setAccessToken(const QString& token) { m_accessToken = token; }
    void setTokenType(const QString& type) { m_tokenType = type; }
    void setRefreshToken(const QString& token) { m_refreshToken = token; }
    void setExpiration(const QDateTime& expiration) { m_expiration = expiration; }
    void setRefreshToken(const QString& token, const QDateTime& expiration) {
        m_refreshToken = token;
        m_expiration = expiration;
    }
    void setResponseObject(const QVariantMap& object) { m_responseObject = object; }

    // True exactly when the expiration lies before now.
    bool isExpired() const { return isExpiredAt(QDateTime::currentDateTimeUtc()); }
    bool isExpiredAt(const QDateTime& now) const { return m_expiration < now; }

    // The moment used for "never expires" (the year 4001, as far away as a date gets in practice).
    static QDateTime distantFuture();

    // The stored form: a JSON object with exactly the keys "accessToken", "tokenType",
    // "refreshToken" and "expiration" (milliseconds since 1970, UTC). Absent strings are null.
    QByteArray archivedData() const;
    // None for bytes that are not such an object (a damaged item counts as no credential).
    static std::optional<AFOAuthCredential> unarchive(const QByteArray& data);

    // Same tokens, type and expiration; the response object is not compared.
    bool operator==(const AFOAuthCredential& other) const;

private:
    QString m_accessToken;
    QString m_tokenType;
    QString m_refreshToken;
    QDateTime m_expiration = distantFuture();
    QVariantMap m_responseObject;
};
