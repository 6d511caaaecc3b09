#pragma once

#include "account/AFOAuthCredential.h"
#include "http/AFHTTPClient.h"
#include "protocol/VLAccountMessages.h"

#include <functional>
#include <memory>
#include <optional>

// A generic OAuth2 token client: posts grants to a token endpoint and turns the JSON answer into a
// credential. Callbacks run on the main queue.
class AFOAuth2Client : public AFHTTPClient {
public:
    using Success = std::function<void(const AFOAuthCredential& credential)>;
    using Failure = std::function<void(const VLError& error)>;

    static constexpr const char* kErrorDomain = "OAuth2";
    static constexpr const char* kResponseObjectKey = "response_object";

    AFOAuth2Client(const QUrl& baseURL, QString clientID, QString secret);
    ~AFOAuth2Client() override;

    const QString& clientID() const { return m_clientID; }
    const QString& secret() const { return m_secret; }
    const QString& serviceProviderIdentifier() const { return m_serviceProviderIdentifier; }

    // Posts the grant (form-encoded, "Accept: application/json") with "client_id" and
    // "client_secret" added. An answer with "error" fails in the "OAuth2" domain with its
    // "error_code" (0 when absent) and the whole answer under "response_object"; a transport
    // failure, a status outside 200-299 or a body that is not a JSON object fails with that error.
    void authenticateUsingOAuthWithPath(const QString& pathOrURL, const QVariantMap& parameters,
                                        Success success, Failure failure);

    // "Authorization: Bearer <token>" for later requests, only for the token type "bearer" (any case).
    void setAuthorizationHeaderWithCredential(const AFOAuthCredential& credential);
    void setAuthorizationHeaderWithToken(const QString& token, const QString& type);

    // Builds the credential from a successful answer; refreshTokenSent is kept when the answer
    // does not rotate the refresh token. Exposed for tests.
    static AFOAuthCredential credentialFromResponse(const QVariantMap& response,
                                                    const QString& refreshTokenSent, const QDateTime& now);

private:
    QString m_clientID;
    QString m_secret;
    QString m_serviceProviderIdentifier;
    // Answers that arrive after the client is gone are still delivered, without touching it.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The passport client: the passport's token endpoint with this program's client id and secret and
// the device parameters. One shared instance, built from the deployment on first use.
class VLOAuth2Client : public AFOAuth2Client {
public:
    using AFOAuth2Client::AFOAuth2Client;

    static VLOAuth2Client& sharedOstrelClient();
    // Drops the shared instance so the next use reads the deployment again (tests).
    static void resetSharedOstrelClient();

    // The token endpoint: the base URL with the path component "oauth2/token" appended.
    QString tokenURL() const;

    void authenticateOstrelWithUsername(const QString& username, const QString& password,
                                        const std::optional<VLOstrelCheckCodeInfo>& checkCode,
                                        Success success, Failure failure);
    void authenticateOstrelWithRefreshToken(const QString& refreshToken, Success success, Failure failure);

    // "device_id", "os_version", "model", "client_version".
    static QVariantMap ostrelBasicParameters();
    // The parameters of the two grants (exposed so tests can check them without a server).
    static QVariantMap passwordGrantParameters(const QString& username, const QString& password,
                                               const std::optional<VLOstrelCheckCodeInfo>& checkCode);
    static QVariantMap refreshGrantParameters(const QString& refreshToken);
};
