/*
 * Checks the table that turns client status codes into errors, the mapping from passport (OAuth2)
 * error codes to those status codes, and the translation of a passport error into a client error.
 * Each test is table-driven and names the failing code in its message. Every error must carry the
 * client domain, the status code and its description under the userInfoDescription key.
 */
#include "account/VLClientErrors.h"

#include <gtest/gtest.h>

using namespace VLClientErrors;

// Codes 3 and 4 carry an empty description. Codes absent from the table, such as 8 and -1, fall
// back to the generic unknown-error message.
TEST(ClientErrors, StatusCodesCarryTheirMessages) {
    const std::vector<std::pair<qint64, QString>> table = {
        {1, QStringLiteral("密码错误")},
        {2, QStringLiteral("网络错误")},
        {3, QString()},
        {4, QString()},
        {5, QStringLiteral("登录超时")},
        {6, QStringLiteral("服务器错误")},
        {7, QStringLiteral("不存在该帐号")},
        {10, QStringLiteral("账号锁定，请找回密码或是一个小时候之后再登陆")},
        {11, QStringLiteral("刷新 Token 错误")},
        {15, QStringLiteral("海维帐号未激活，请登录海维网激活")},
        {20000, QStringLiteral("accessToken 不合法")},
        {30001, QStringLiteral("请输入验证码")},
        {30002, QStringLiteral("验证码无效")},
        {40000, QStringLiteral("用户信息丢失，请重新登录")},
        {8, QStringLiteral("未知错误")},
        {-1, QStringLiteral("未知错误")},
    };
    for (const auto& [code, message] : table) {
        const VLError error = statusCodeToError(code);
        EXPECT_EQ(error.domain(), QStringLiteral("com.vorlen.client.error")) << code;
        // The code is kept as given, even for codes that share the fallback message.
        EXPECT_EQ(error.code(), code);
        EXPECT_EQ(error.userInfo().value(QStringLiteral("userInfoDescription")).toString(), message) << code;
    }
}

// Several passport codes collapse onto one status. For example, 40001, 40003, 40004 and 40013 all
// become 7. Unknown codes such as 99999 and 0 become 2.
TEST(ClientErrors, PassportCodesMapToStatuses) {
    const std::vector<std::pair<qint64, qint64>> table = {
        {10001, 5},  {20014, 30001}, {40001, 7},  {40003, 7},     {40004, 7},  {40013, 7},
        {40002, 1},  {40005, 1},     {40019, 1},  {40007, 20000}, {40008, 11}, {40011, 11},
        {40012, 11}, {40010, 30002}, {40014, 10}, {40018, 15},    {99999, 2},  {0, 2},
    };
    for (const auto& [passport, status] : table) {
        EXPECT_EQ(ostrelErrorToStatusCode(VLError(QStringLiteral("OAuth2"), passport)), status) << passport;
    }
    // Outside the OAuth2 domain the code passes through unchanged. An error with an empty domain
    // still maps to 2.
    EXPECT_EQ(ostrelErrorToStatusCode(VLError(QStringLiteral("NSURLErrorDomain"), 6)), 6);
    EXPECT_EQ(ostrelErrorToStatusCode(VLError(QString(), 6)), 2);
}

// Translation maps 40005 to status 1 and takes status 1's description, but keeps the passport's
// userInfo entries such as response_object.
TEST(ClientErrors, TranslationKeepsTheUnderlyingInformation) {
    const VLError passport(QStringLiteral("OAuth2"), 40005,
                           {{QStringLiteral("response_object"), QVariantMap{{QStringLiteral("error"), 1}}}});
    const VLError translated = translateOstrelError(passport);
    EXPECT_EQ(translated.code(), 1);
    EXPECT_EQ(translated.localizedDescription(), QStringLiteral("密码错误"));
    EXPECT_TRUE(translated.userInfo().contains(QStringLiteral("response_object")));
    // An unknown passport code in the passport's domain reads as a network error.
    EXPECT_EQ(translateOstrelError(VLError(QStringLiteral("OAuth2"), 12345)).localizedDescription(),
              QStringLiteral("网络错误"));
}
