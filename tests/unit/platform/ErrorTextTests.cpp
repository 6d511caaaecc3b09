/*
 * Checks which text VLError::localizedDescription shows the user for errors from several domains.
 * A table pairs each error with the exact Chinese string expected, and each result must also hold
 * no Latin words outside brackets. The cases cover each branch of the priority in the comment
 * below, including an English description that is replaced and a client error whose empty message
 * falls back to the generic text. A second test pins down the bracket checker itself, so that the
 * first test's extra assertion means what it says.
 */
#include "VLChineseText.h"
#include "platform/VLError.h"

#include <gtest/gtest.h>

// Which text the user reads: the account client's message, a Chinese producer's description, the
// table's text for known technical failures, else the generic text with domain and code.
TEST(ErrorTexts, TheUserReadsChineseWhateverTheProducerWrote) {
    // Errors in this domain show the text under clientKey when it is present and not empty.
    const QString clientDomain = QStringLiteral("com.vorlen.client.error");
    // In these cases a description in English is never shown as is, while a Chinese one is.
    const QString desc = QString::fromLatin1(VLError::kDescriptionKey);
    const QString clientKey = QStringLiteral("userInfoDescription");
    // One row per branch: a name for the failure trace, the error, and the exact text the user
    // must read.
    struct Case {
        const char* name;
        VLError error;
        QString shown;
    } cases[] = {
        {"transport error with Qt's English text",
         VLError(QStringLiteral("NSURLErrorDomain"), -1004, {{desc, QStringLiteral("Connection refused")}}),
         QStringLiteral("无法连接服务器，请稍后重试")},
        {"HTTP status", VLError(QStringLiteral("AFNetworkingErrorDomain"), -1011),
         QStringLiteral("服务器暂时无法处理请求，请稍后重试")},
        {"transport code outside the table",
         VLError(QStringLiteral("NSURLErrorDomain"), -1234, {{desc, QStringLiteral("Something odd")}}),
         QStringLiteral("发生未知错误（NSURLErrorDomain -1234）")},
        {"client message", VLError(clientDomain, 1, {{clientKey, QStringLiteral("密码错误")}}),
         QStringLiteral("密码错误")},
        // The client's translation of a transport failure carries the failure's English text too.
        {"client status without a message",
         VLError(clientDomain, 3, {{clientKey, QString()}, {desc, QStringLiteral("Connection refused")}}),
         QStringLiteral("发生未知错误（com.vorlen.client.error 3）")},
        {"client code without any text", VLError(clientDomain, -99),
         QStringLiteral("没有保存的登录信息，请重新登录")},
        {"Chinese description of the client",
         VLError(clientDomain, 516, {{desc, QStringLiteral("目标位置已存在")}}),
         QStringLiteral("目标位置已存在")},
        {"store folder taken by a file",
         VLError(QStringLiteral("com.vorlen.persistent"), 101, {{desc, QStringLiteral("Expected a folder")}}),
         QStringLiteral("同步数据所在的位置被一个文件占用")},
        {"SQLite extended code (disk I/O error while writing)",
         VLError(QStringLiteral("com.vorlen.sqlite"), 778, {{desc, QStringLiteral("disk I/O error")}}),
         QStringLiteral("读写同步数据库时出错")},
        {"storage service's own message",
         VLError(QStringLiteral("com.halvex.t.selvo"), 703,
                 {{desc, QStringLiteral("Selvo server returns emtpy response")}}),
         QStringLiteral("存储服务没有返回内容，请稍后重试")},
        {"unknown domain", VLError(QStringLiteral("com.example.elsewhere"), 42),
         QStringLiteral("发生未知错误（com.example.elsewhere 42）")},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE adds the case's name to any failure inside this iteration, so a wrong row
        // is easy to find.
        SCOPED_TRACE(c.name);
        const QString shown = c.error.localizedDescription();
        EXPECT_EQ(shown, c.shown);
        // Returns the Latin words found outside brackets; an empty list means Latin appears only
        // where the generic text brackets the domain and code.
        EXPECT_EQ(VLTestSupport::latinWordsOutsideBrackets(shown), QStringList());
    }
    // The technical text stays for logs.
    const VLError detailed(QStringLiteral("AFNetworkingErrorDomain"), -1011,
                           {{QString::fromLatin1(VLError::kDebugDescriptionKey), QStringLiteral("got 503")}});
    // debugDescription returns the kDebugDescriptionKey entry unchanged, apart from the localized
    // text.
    EXPECT_EQ(detailed.debugDescription(), QStringLiteral("got 503"));
}

TEST(ErrorTexts, CheckerAllowsOnlyBracketsAndProperNames) {
    // The full-width brackets here enclose the domain and code, so nothing is reported.
    EXPECT_EQ(VLTestSupport::latinWordsOutsideBrackets(QStringLiteral("发生未知错误（NSURLErrorDomain -1）")),
              QStringList());
    // A proper name before Chinese text is accepted.
    EXPECT_EQ(VLTestSupport::latinWordsOutsideBrackets(QStringLiteral("Vorlen 文件夹")), QStringList());
    // ASCII parentheses do not count as brackets, so x is reported along with the two English
    // words.
    EXPECT_EQ(VLTestSupport::latinWordsOutsideBrackets(QStringLiteral("服务器错误: Connection refused (x)")),
              (QStringList{QStringLiteral("Connection"), QStringLiteral("refused"), QStringLiteral("x")}));
}
