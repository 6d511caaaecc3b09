/*
 * Tests for the credential archive format and for how a token answer is turned into a credential.
 * `archivedData` and `unarchive` are checked as a pair: the archive keeps exactly four keys and
 * drops the raw response. `unarchive` returns none for any damaged input.
 * `AFOAuth2Client::credentialFromResponse` is driven with a fixed clock, so expiry follows from
 * the answer's lifetime and the given time.
 */
#include "account/AFOAuth2Client.h"
#include "account/AFOAuthCredential.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

TEST(Credential, ArchiveHasExactlyFourKeysAndRoundTrips) {
    AFOAuthCredential credential(QStringLiteral("at"), QStringLiteral("bearer"));
    credential.setRefreshToken(QStringLiteral("rt"));
    // The 123 milliseconds check that millisecond precision of the expiration survives the round
    // trip.
    credential.setExpiration(QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC));
    // A response object is set so the test can show it is left out of the archive.
    credential.setResponseObject({{QStringLiteral("access_token"), QStringLiteral("at")}});

    const QByteArray data = credential.archivedData();
    const QJsonObject object = QJsonDocument::fromJson(data).object();
    QStringList keys = object.keys();
    // Keys are sorted because JSON object key order is not part of the comparison.
    keys.sort();
    EXPECT_EQ(keys, (QStringList{QStringLiteral("accessToken"), QStringLiteral("expiration"),
                                 QStringLiteral("refreshToken"), QStringLiteral("tokenType")}));

    const auto restored = AFOAuthCredential::unarchive(data);
    ASSERT_TRUE(restored.has_value());
    EXPECT_EQ(*restored, credential);
    // Expiration is compared on its own as well as through operator==.
    EXPECT_EQ(restored->expiration(), credential.expiration());
    EXPECT_TRUE(restored->responseObject().isEmpty());
}

TEST(Credential, DistantFutureAndMissingRefreshTokenSurviveArchiving) {
    AFOAuthCredential credential(QStringLiteral("at"), QStringLiteral("bearer"));
    // No refresh token and no expiration are set, so both defaults must survive archiving.
    const auto restored = AFOAuthCredential::unarchive(credential.archivedData());
    ASSERT_TRUE(restored.has_value());
    EXPECT_TRUE(restored->refreshToken().isNull());
    // An unset expiration comes back as distantFuture, which is why `isExpired` stays false.
    EXPECT_EQ(restored->expiration(), AFOAuthCredential::distantFuture());
    EXPECT_FALSE(restored->isExpired());
}

TEST(Credential, DamagedArchivesAreNone) {
    // The inputs are: empty bytes, text that is not JSON, a JSON array instead of an object, an
    // object missing required keys, and an access token of the wrong type.
    for (const QByteArray& bad :
         {QByteArray(), QByteArray("not json"), QByteArray("[1,2]"), QByteArray(R"({"accessToken":"a"})"),
          QByteArray(R"({"accessToken":5,"expiration":1})")}) {
        // Streaming the input names the failing case in the test output.
        EXPECT_FALSE(AFOAuthCredential::unarchive(bad).has_value()) << bad.constData();
    }
}

TEST(Credential, ExpirationFromTheAnswer) {
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(1'000'000'000'000, Qt::UTC);
    const auto withLifetime =
        AFOAuth2Client::credentialFromResponse({{QStringLiteral("access_token"), QStringLiteral("a")},
                                                {QStringLiteral("token_type"), QStringLiteral("bearer")},
                                                {QStringLiteral("refresh_token"), QStringLiteral("new")},
                                                {QStringLiteral("expire_in"), 3600}},
                                               QStringLiteral("old"), now);
    // With "expire_in" at 3600, expiration is the passed `now` plus 3600 seconds.
    EXPECT_EQ(withLifetime.expiration(), now.addSecs(3600));
    EXPECT_EQ(withLifetime.refreshToken(), QStringLiteral("new"));
    // One second either side of the lifetime checks that `isExpiredAt` compares against that exact
    // instant.
    EXPECT_FALSE(withLifetime.isExpiredAt(now.addSecs(3599)));
    EXPECT_TRUE(withLifetime.isExpiredAt(now.addSecs(3601)));

    // No lifetime: never expires. No rotation: the token that was sent is kept.
    const auto neverExpiring =
        AFOAuth2Client::credentialFromResponse({{QStringLiteral("access_token"), QStringLiteral("a")},
                                                {QStringLiteral("refresh_token"), QVariant()}},
                                               QStringLiteral("old"), now);
    // A null refresh_token counts as absent, so the "old" token passed in is kept.
    EXPECT_EQ(neverExpiring.expiration(), AFOAuthCredential::distantFuture());
    EXPECT_EQ(neverExpiring.refreshToken(), QStringLiteral("old"));

    // An empty answer with a null previous token yields a null refresh token.
    const auto none = AFOAuth2Client::credentialFromResponse({}, QString(), now);
    EXPECT_TRUE(none.refreshToken().isNull());
}
