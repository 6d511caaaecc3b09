/*
 * Drives the OAuth2 client against `FakeHttpServer` and checks both the form it sends and how it
 * turns answers into a credential or an error. The fixture builds a client whose base URL ends in
 * "/passport". `answer` installs a canned response, and the success and failure callbacks fill
 * `outcome`. `wait` blocks until one of them has run. Members are constructed in declaration
 * order, so `home` exists before the server and the client.
 */
#include "FakeHttpServer.h"
#include "VLTestSupport.h"
#include "account/AFOAuth2Client.h"

#include <QUrlQuery>
#include <gtest/gtest.h>

namespace {
// `FullyDecoded` undoes the form encoding, so "p&ss w=rd" compares equal to the password sent; a
// repeated key keeps its last value.
QMap<QString, QString> formFields(const QByteArray& body) {
    QMap<QString, QString> fields;
    const QUrlQuery query(QString::fromUtf8(body));
    for (const auto& item : query.queryItems(QUrl::FullyDecoded)) {
        fields.insert(item.first, item.second);
    }
    return fields;
}

struct Outcome {
    std::optional<AFOAuthCredential> credential;
    std::optional<VLError> error;
    // An outcome is complete once either callback has stored its value.
    bool done() const { return credential || error; }
};
} // namespace

class OAuth2ClientTest : public ::testing::Test {
protected:
    VLTestSupport::ScopedHome home;
    FakeHttpServer server;
    std::unique_ptr<VLOAuth2Client> client;
    Outcome outcome;

    void SetUp() override {
        // The token path is expected under this prefix, as "/passport/oauth2/token".
        client =
            std::make_unique<VLOAuth2Client>(QUrl(server.baseURL().toString() + QStringLiteral("/passport")),
                                             QStringLiteral("cid"), QStringLiteral("csecret"));
    }
    void answer(int status, const QByteArray& body, const QByteArray& type = "application/json") {
        // Capturing by value keeps status, type and body alive for every later request.
        server.setHandler([=](const FakeHttpServer::Request&) {
            return FakeHttpServer::Response{status, type, body};
        });
    }
    AFOAuth2Client::Success onSuccess() {
        return [this](const AFOAuthCredential& c) { outcome.credential = c; };
    }
    AFOAuth2Client::Failure onFailure() {
        return [this](const VLError& e) { outcome.error = e; };
    }
    void wait() {
        ASSERT_TRUE(VLTestSupport::waitFor([this] { return outcome.done(); }));
    }
};

TEST_F(OAuth2ClientTest, PasswordGrantSendsItsParametersToTheTokenPath) {
    // The answer carries a lifetime, so the credential is not expired at once.
    answer(200, R"({"access_token":"AT","token_type":"Bearer","refresh_token":"RT","expire_in":3600})");
    // The password holds '&', ' ' and '=' to prove it is form-encoded and not split into extra
    // fields.
    client->authenticateOstrelWithUsername(QStringLiteral("alice"), QStringLiteral("p&ss w=rd"), std::nullopt,
                                           onSuccess(), onFailure());
    wait();
    ASSERT_TRUE(outcome.credential.has_value());
    EXPECT_EQ(outcome.credential->accessToken(), QStringLiteral("AT"));
    EXPECT_EQ(outcome.credential->refreshToken(), QStringLiteral("RT"));
    EXPECT_FALSE(outcome.credential->isExpired());

    ASSERT_EQ(server.requests().size(), 1u);
    const auto& request = server.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/passport/oauth2/token");
    EXPECT_EQ(request.headers.value("accept"), "application/json");
    EXPECT_TRUE(request.headers.value("content-type").startsWith("application/x-www-form-urlencoded"));
    const auto fields = formFields(request.body);
    EXPECT_EQ(fields.value(QStringLiteral("grant_type")), QStringLiteral("password"));
    EXPECT_EQ(fields.value(QStringLiteral("response_type")), QStringLiteral("code"));
    EXPECT_EQ(fields.value(QStringLiteral("site")), QStringLiteral("11"));
    EXPECT_EQ(fields.value(QStringLiteral("username")), QStringLiteral("alice"));
    EXPECT_EQ(fields.value(QStringLiteral("password")), QStringLiteral("p&ss w=rd"));
    EXPECT_EQ(fields.value(QStringLiteral("client_id")), QStringLiteral("cid"));
    EXPECT_EQ(fields.value(QStringLiteral("client_secret")), QStringLiteral("csecret"));
    // Device fields must be present; their values are not checked.
    for (const char* key : {"device_id", "os_version", "model", "client_version"}) {
        EXPECT_TRUE(fields.contains(QString::fromLatin1(key))) << key;
    }
    // Without a captcha answer, neither captcha field is sent.
    EXPECT_FALSE(fields.contains(QStringLiteral("check_code")));
    EXPECT_FALSE(fields.contains(QStringLiteral("cc_id")));
    // The bearer token is kept for later requests of the same client.
    EXPECT_EQ(client->defaultValueForHeader(QStringLiteral("Authorization")), QStringLiteral("Bearer AT"));
}

TEST_F(OAuth2ClientTest, CaptchaAnswerIsSentWhenGiven) {
    // A "mac" token type with no lifetime: no bearer header, and an expiration of distantFuture.
    answer(200, R"({"access_token":"AT","token_type":"mac"})");
    client->authenticateOstrelWithUsername(
        QStringLiteral("alice"), QStringLiteral("pw"),
        VLOstrelCheckCodeInfo::checkCode(QStringLiteral("x7"), QStringLiteral("c1")), onSuccess(),
        onFailure());
    wait();
    const auto fields = formFields(server.requests().at(0).body);
    EXPECT_EQ(fields.value(QStringLiteral("check_code")), QStringLiteral("x7"));
    EXPECT_EQ(fields.value(QStringLiteral("cc_id")), QStringLiteral("c1"));
    // Not a bearer token: the header stays unset.
    EXPECT_TRUE(client->defaultValueForHeader(QStringLiteral("Authorization")).isEmpty());
    EXPECT_EQ(outcome.credential->expiration(), AFOAuthCredential::distantFuture());
}

TEST_F(OAuth2ClientTest, RefreshWithoutRotationKeepsTheSentToken) {
    // The answer has no refresh_token, so the credential keeps the one that was sent.
    answer(200, R"({"access_token":"AT2","token_type":"bearer","expire_in":60})");
    client->authenticateOstrelWithRefreshToken(QStringLiteral("RT-old"), onSuccess(), onFailure());
    wait();
    ASSERT_TRUE(outcome.credential.has_value());
    EXPECT_EQ(outcome.credential->refreshToken(), QStringLiteral("RT-old"));
    const auto fields = formFields(server.requests().at(0).body);
    EXPECT_EQ(fields.value(QStringLiteral("grant_type")), QStringLiteral("refresh_token"));
    EXPECT_EQ(fields.value(QStringLiteral("refresh_token")), QStringLiteral("RT-old"));
    // A refresh grant carries no password.
    EXPECT_FALSE(fields.contains(QStringLiteral("password")));
}

TEST_F(OAuth2ClientTest, FailuresByKind) {
    struct Case {
        const char* name;
        int status;
        QByteArray body;
        QByteArray type;
        QString domain;
        qint64 code; // -1: any
    };
    // The cases: an error with error_code becomes an OAuth2 error with that code; an error without
    // one gets code 0; a 500 fails in the HTTP domain even with a token in the body; HTML fails in
    // an unchecked domain.
    const std::vector<Case> cases = {
        {"error with code", 200, R"({"error":"invalid_grant","error_code":40005})", "application/json",
         QStringLiteral("OAuth2"), 40005},
        {"error without code", 200, R"({"error":"x"})", "application/json", QStringLiteral("OAuth2"), 0},
        {"http status", 500, R"({"access_token":"A"})", "application/json",
         QStringLiteral("AFNetworkingErrorDomain"), -1},
        {"not json", 200, "<html>", "text/html", QString(), -1},
    };
    for (const auto& c : cases) {
        // Clearing the outcome stops `wait` from returning at once with the previous case's
        // result.
        outcome = {};
        answer(c.status, c.body, c.type);
        client->authenticateOstrelWithUsername(QStringLiteral("u"), QStringLiteral("secret-pw"), std::nullopt,
                                               onSuccess(), onFailure());
        wait();
        ASSERT_TRUE(outcome.error.has_value()) << c.name;
        if (!c.domain.isEmpty()) {
            EXPECT_EQ(outcome.error->domain(), c.domain) << c.name;
        }
        if (c.code >= 0) {
            EXPECT_EQ(outcome.error->code(), c.code) << c.name;
        }
        // OAuth2 errors carry the parsed answer under "response_object".
        if (outcome.error->domain() == QStringLiteral("OAuth2")) {
            EXPECT_TRUE(outcome.error->userInfo()
                            .value(QStringLiteral("response_object"))
                            .toMap()
                            .contains(QStringLiteral("error")))
                << c.name;
        }
        // The password never shows up in what the caller gets.
        QString text;
        // QDebug writes into `text`, so the check covers the full userInfo as well as the
        // description.
        QDebug(&text) << outcome.error->userInfo() << outcome.error->localizedDescription();
        EXPECT_FALSE(text.contains(QStringLiteral("secret-pw"))) << c.name;
    }
}

TEST(OAuth2Headers, BearerRuleIgnoresCase) {
    AFOAuth2Client client(QUrl(QStringLiteral("http://127.0.0.1:1/")), QStringLiteral("a"),
                          QStringLiteral("b"));
    // "BeArEr" still counts as bearer, and the header is written as "Bearer t1".
    client.setAuthorizationHeaderWithToken(QStringLiteral("t1"), QStringLiteral("BeArEr"));
    EXPECT_EQ(client.defaultValueForHeader(QStringLiteral("Authorization")), QStringLiteral("Bearer t1"));
    // A non-bearer type leaves the earlier header in place rather than clearing it.
    client.setAuthorizationHeaderWithToken(QStringLiteral("t2"), QStringLiteral("mac"));
    EXPECT_EQ(client.defaultValueForHeader(QStringLiteral("Authorization")), QStringLiteral("Bearer t1"));
    // The provider identifier is the host of the base URL.
    EXPECT_EQ(client.serviceProviderIdentifier(), QStringLiteral("127.0.0.1"));
}
