/*
 * Obtains passport credentials by posting OAuth2 grants to a token URL and turning the JSON answer
 * into an AFOAuthCredential. authenticateUsingOAuthWithPath adds the client id and secret to the
 * caller's parameters and posts them. On success it either reports a non-object or an "error"
 * answer through failure, or builds the credential, sets the bearer Authorization header while the
 * client still exists, and hands the credential to success. VLOAuth2Client adds the process-wide
 * passport instance built from the deployment, the token URL, and the parameter sets of the
 * password and refresh grants.
 */
#include "account/AFOAuth2Client.h"

#include "env/VLDeployment.h"
#include "env/VLEnvironmentInfo.h"
#include "http/AFHTTPRequestOperation.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>

namespace {
// A key missing from the map gives an invalid QVariant and a JSON null gives a null one, so both
// count as absent.
bool isPresent(const QVariant& value) {
    return value.isValid() && !value.isNull();
}

// Errors travel up to windows and logs: keep the failing URL and status, drop anything that
// describes the request beyond that.
VLError sanitizedTransportError(const VLError& error) {
    // Only the failing-request entry is removed; domain, code and every other userInfo entry pass
    // through unchanged.
    VLError copy = error;
    copy.userInfo().remove(QString::fromLatin1(AFNetworkingOperationFailingURLRequestErrorKey));
    return copy;
}
} // namespace

AFOAuth2Client::AFOAuth2Client(const QUrl& baseURL, QString clientID, QString secret)
    : AFHTTPClient(baseURL), m_clientID(std::move(clientID)), m_secret(std::move(secret)),
      m_serviceProviderIdentifier(baseURL.host()) {
    // Registers the JSON request operation class for this client's requests.
    registerHTTPOperationClass<AFJSONRequestOperation>();
}

AFOAuth2Client::~AFOAuth2Client() {
    // Pending success handlers hold a weak_ptr to this flag, so after destruction they skip
    // touching the client's headers but still call success.
    m_alive.reset();
}

// Example: expire_in 3600 at 12:00 UTC gives expiration 13:00; if the answer has no refresh_token
// and "r1" was sent, the credential keeps "r1". After a password grant refreshTokenSent is null,
// so the refresh token stays null.
AFOAuthCredential AFOAuth2Client::credentialFromResponse(const QVariantMap& response,
                                                         const QString& refreshTokenSent,
                                                         const QDateTime& now) {
    AFOAuthCredential credential(response.value(QStringLiteral("access_token")).toString(),
                                 response.value(QStringLiteral("token_type")).toString());
    const QVariant refresh = response.value(QStringLiteral("refresh_token"));
    if (isPresent(refresh)) {
        credential.setRefreshToken(refresh.toString());
    } else if (!refreshTokenSent.isNull()) {
        // A refresh that does not rotate the token keeps the one that was sent.
        credential.setRefreshToken(refreshTokenSent);
    }
    // The passport spells the lifetime "expire_in".
    const QVariant expireIn = response.value(QStringLiteral("expire_in"));
    if (isPresent(expireIn)) {
        // A lifetime that does not convert to a number gives 0 seconds, so the credential counts
        // as expired just after now.
        credential.setExpiration(now.addSecs(expireIn.toLongLong()));
    } else {
        // With no lifetime the credential never expires.
        credential.setExpiration(AFOAuthCredential::distantFuture());
    }
    credential.setResponseObject(response);
    return credential;
}

void AFOAuth2Client::authenticateUsingOAuthWithPath(const QString& pathOrURL, const QVariantMap& parameters,
                                                    Success success, Failure failure) {
    QVariantMap all = parameters;
    all.insert(QStringLiteral("client_id"), m_clientID);
    all.insert(QStringLiteral("client_secret"), m_secret);
    // The client id and secret are added last, so they replace any same-named keys the caller
    // passed.
    AFMutableURLRequest request = requestWithMethod(QStringLiteral("POST"), pathOrURL, all);
    request.setValueForHTTPHeaderField(QStringLiteral("application/json"), QStringLiteral("Accept"));

    // Null for a password grant, so credentialFromResponse only falls back to a refresh token
    // during a refresh grant.
    const QString refreshTokenSent = parameters.contains(QStringLiteral("refresh_token"))
                                         ? parameters.value(QStringLiteral("refresh_token")).toString()
                                         : QString();
    std::weak_ptr<bool> alive = m_alive;
    auto onSuccess = [this, alive, success, failure, refreshTokenSent](AFHTTPRequestOperation* operation,
                                                                       const QVariant& object) {
        QVariant value = object;
        // A body that arrives as raw bytes is parsed here; bytes that are not valid JSON become a
        // null variant and fail the map check below.
        if (value.typeId() == QMetaType::QByteArray) {
            value = QJsonDocument::fromJson(value.toByteArray()).toVariant();
        }
        if (value.typeId() != QMetaType::QVariantMap) {
            if (failure) {
                QVariantMap info;
                info.insert(QString::fromLatin1(VLError::kDescriptionKey),
                            QStringLiteral("The passport's answer is not a JSON object"));
                if (operation && operation->response()) {
                    info.insert(QString::fromLatin1(AFNetworkingErrorStatusCodeKey),
                                operation->response()->statusCode);
                }
                failure(VLError(QString::fromLatin1(AFNetworkingErrorDomain),
                                AFNetworkingErrorCannotParseResponse, info));
            }
            return;
        }
        const QVariantMap response = value.toMap();
        // A passport refusal becomes an error in kErrorDomain whose code is error_code (0 when
        // absent or not numeric), with the whole answer under kResponseObjectKey.
        if (isPresent(response.value(QStringLiteral("error")))) {
            if (failure) {
                QVariantMap info;
                info.insert(QString::fromLatin1(kResponseObjectKey), response);
                failure(VLError(QString::fromLatin1(kErrorDomain),
                                response.value(QStringLiteral("error_code")).toLongLong(), info));
            }
            return;
        }
        const AFOAuthCredential credential =
            credentialFromResponse(response, refreshTokenSent, QDateTime::currentDateTimeUtc());
        // The header is set only while the client exists; success is called either way.
        if (alive.lock()) {
            setAuthorizationHeaderWithCredential(credential);
        }
        if (success) {
            success(credential);
        }
    };
    // Transport failures reach the caller only after the request entry has been removed.
    auto onFailure = [failure](AFHTTPRequestOperation*, const VLError& error) {
        if (failure) {
            failure(sanitizedTransportError(error));
        }
    };
    enqueueHTTPRequestOperation(HTTPRequestOperationWithRequest(request, onSuccess, onFailure));
}

void AFOAuth2Client::setAuthorizationHeaderWithCredential(const AFOAuthCredential& credential) {
    setAuthorizationHeaderWithToken(credential.accessToken(), credential.tokenType());
}

void AFOAuth2Client::setAuthorizationHeaderWithToken(const QString& token, const QString& type) {
    // Only "bearer" in any letter case sets the header; other token types leave any earlier
    // Authorization header in place.
    if (type.compare(QStringLiteral("bearer"), Qt::CaseInsensitive) == 0) {
        setDefaultHeader(QStringLiteral("Authorization"), QStringLiteral("Bearer %1").arg(token));
    }
}

// ---- VLOAuth2Client ----------------------------------------------------------------------------

namespace {
// Guards creating and resetting the shared passport client.
QMutex g_sharedMutex;
std::unique_ptr<VLOAuth2Client> g_shared;
} // namespace

VLOAuth2Client& VLOAuth2Client::sharedOstrelClient() {
    QMutexLocker locker(&g_sharedMutex);
    if (!g_shared) {
        const VLDeployment& deployment = VLDeployment::current();
        g_shared = std::make_unique<VLOAuth2Client>(QUrl(deployment.passportURL), deployment.passportClientID,
                                                    deployment.passportClientSecret);
        // An extra CA file is added only when the deployment names one.
        if (!deployment.caFile.isEmpty()) {
            g_shared->setAdditionalCAFile(deployment.caFile);
        }
    }
    return *g_shared;
}

void VLOAuth2Client::resetSharedOstrelClient() {
    QMutexLocker locker(&g_sharedMutex);
    g_shared.reset();
}

// Example: a base ending ".../v1" or ".../v1/" both give ".../v1/oauth2/token".
QString VLOAuth2Client::tokenURL() const {
    QString base = baseURL().toString();
    if (!base.endsWith(QLatin1Char('/'))) {
        base += QLatin1Char('/');
    }
    return base + QStringLiteral("oauth2/token");
}

// Device identity and client version are sent with every grant.
QVariantMap VLOAuth2Client::ostrelBasicParameters() {
    return {
        {QStringLiteral("device_id"), VLEnvironmentInfo::deviceUUID()},
        {QStringLiteral("os_version"), VLEnvironmentInfo::systemVersion()},
        {QStringLiteral("model"), VLEnvironmentInfo::deviceModel()},
        {QStringLiteral("client_version"), VLEnvironmentInfo::shortVersion()},
    };
}

// The check code and its cc_id are added only when a check code is given.
QVariantMap VLOAuth2Client::passwordGrantParameters(const QString& username, const QString& password,
                                                    const std::optional<VLOstrelCheckCodeInfo>& checkCode) {
    QVariantMap parameters = ostrelBasicParameters();
    parameters.insert(QStringLiteral("grant_type"), QStringLiteral("password"));
    parameters.insert(QStringLiteral("response_type"), QStringLiteral("code"));
    parameters.insert(QStringLiteral("site"), QStringLiteral("11"));
    parameters.insert(QStringLiteral("username"), username);
    parameters.insert(QStringLiteral("password"), password);
    if (checkCode) {
        parameters.insert(QStringLiteral("check_code"), checkCode->checkCode());
        parameters.insert(QStringLiteral("cc_id"), checkCode->ccid());
    }
    return parameters;
}

QVariantMap VLOAuth2Client::refreshGrantParameters(const QString& refreshToken) {
    QVariantMap parameters = ostrelBasicParameters();
    parameters.insert(QStringLiteral("grant_type"), QStringLiteral("refresh_token"));
    // Because this key is present, authenticateUsingOAuthWithPath keeps this token when the answer
    // does not rotate it.
    parameters.insert(QStringLiteral("refresh_token"), refreshToken);
    return parameters;
}

void VLOAuth2Client::authenticateOstrelWithUsername(const QString& username, const QString& password,
                                                    const std::optional<VLOstrelCheckCodeInfo>& checkCode,
                                                    Success success, Failure failure) {
    authenticateUsingOAuthWithPath(tokenURL(), passwordGrantParameters(username, password, checkCode),
                                   std::move(success), std::move(failure));
}

void VLOAuth2Client::authenticateOstrelWithRefreshToken(const QString& refreshToken, Success success,
                                                        Failure failure) {
    authenticateUsingOAuthWithPath(tokenURL(), refreshGrantParameters(refreshToken), std::move(success),
                                   std::move(failure));
}
