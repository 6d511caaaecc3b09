/*
 * Tests the VLServerPath checks that decide whether a node path from the server or a feed may be
 * used: validation of text and of raw bytes, joining a tree path with a feed path, and resolving a
 * write target under the sync folder without following links out of it. Each refusal is expected
 * to carry a code in kErrorDomain, and validation errors also carry the offending path in their
 * user info.
 */
#include "VLTestSupport.h"
#include "actions/VLServerPath.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace VLServerPath;

TEST(ServerPath, NodePathsFromOutside) {
    struct Case {
        const char* name;
        QString path;
        qint64 code; // 0: valid
    };
    // A name of exactly kMaxNameBytes ASCII characters is the longest allowed; the row with one
    // more byte must fail.
    const QString longName(kMaxNameBytes, QLatin1Char('n'));
    QString deep;
    // The loop runs kMaxDepth + 1 times, building a path one level deeper than allowed.
    for (int i = 0; i <= kMaxDepth; ++i) {
        deep += QStringLiteral("/d");
    }
    const std::vector<Case> cases = {
        {"plain file", "/a.txt", 0},
        {"nested, Chinese, spaces", "/文档/我的 笔记.txt", 0},
        {"name of 255 bytes", "/" + longName, 0},
        {"dots inside a name", "/a..b/.hidden", 0},
        {"empty", "", ErrorEmpty},
        {"the folder itself", "/", ErrorNotRelativeToRoot},
        {"absolute elsewhere, no leading slash", "etc/passwd", ErrorNotRelativeToRoot},
        {"parent component", "/a/../../etc/passwd", ErrorDotComponent},
        {"current component", "/a/./b", ErrorDotComponent},
        {"trailing parent", "/a/..", ErrorDotComponent},
        {"double slash", "/a//b", ErrorEmptyComponent},
        {"trailing slash", "/a/", ErrorEmptyComponent},
        {"backslash", "/a\\..\\b", ErrorBadCharacter},
        {"NUL", QStringLiteral("/a") + QChar(0) + QStringLiteral("b"), ErrorBadCharacter},
        {"newline", "/a\nb", ErrorBadCharacter},
        {"C1 control", QStringLiteral("/a") + QChar(0x85), ErrorBadCharacter},
        {"lone surrogate", QStringLiteral("/a") + QChar(0xD800), ErrorInvalidUTF8},
        {"name of 256 bytes", "/" + longName + "x", ErrorNameTooLong},
        {"85 three-byte characters (255 bytes) plus one", "/" + QString(86, QChar(0x4E2D)), ErrorNameTooLong},
        {"too deep", deep, ErrorTooDeep},
    };
    for (const auto& c : cases) {
        const VLError error = validateNodePath(c.path);
        // A valid path maps to code 0 here, so valid and invalid rows compare on one field.
        EXPECT_EQ(error.isError() ? error.code() : 0, c.code) << c.name;
        if (error) {
            EXPECT_EQ(error.domain(), QString(kErrorDomain)) << c.name;
            EXPECT_EQ(error.userInfo().value("path").toString(), c.path) << c.name;
        }
    }
    // The root itself, refused above as a node path, is accepted when the second argument is true.
    EXPECT_TRUE(isValidNodePath("/", true));
}

TEST(ServerPath, RawBytesThatAreNotUTF8AreRefused) {
    const std::vector<std::pair<QByteArray, bool>> cases = {
        {"/ok", true},
        {QByteArray::fromHex("2fe4b8ad"), true},    // "/中"
        {QByteArray::fromHex("2fc328"), false},     // bad continuation
        {QByteArray::fromHex("2fc0af"), false},     // overlong "/"
        {QByteArray::fromHex("2feda080"), false},   // encoded surrogate
        {QByteArray::fromHex("2ff4908080"), false}, // above U+10FFFF
        {QByteArray::fromHex("2fe4b8"), false},     // truncated
    };
    for (const auto& [bytes, valid] : cases) {
        EXPECT_EQ(!validateNodePathBytes(bytes).isError(), valid) << bytes.toHex().constData();
    }
}

TEST(ServerPath, JoiningATreePathWithAFeedPath) {
    // One slash separates the parts whether or not the feed path starts with one, and an empty
    // tree path acts as the root.
    EXPECT_EQ(appendPathComponent("/", "a/b"), QStringLiteral("/a/b"));
    EXPECT_EQ(appendPathComponent("/", "/a/b"), QStringLiteral("/a/b"));
    EXPECT_EQ(appendPathComponent("/Shared", "/a"), QStringLiteral("/Shared/a"));
    EXPECT_EQ(appendPathComponent("", "x"), QStringLiteral("/x"));
    VLError error;
    // Failure returns an empty string and sets the error; dot components are refused in either
    // part, and so is a feed path starting with a double slash.
    EXPECT_TRUE(appendPathComponent("/Shared", "/../../escape", &error).isEmpty());
    EXPECT_EQ(error.code(), ErrorDotComponent);
    EXPECT_TRUE(appendPathComponent("/../up", "/a", &error).isEmpty())
        << "a hostile tree path is refused too";
    EXPECT_TRUE(appendPathComponent("/", "//a", &error).isEmpty());
}

TEST(ServerPath, WritesNeverGoThroughALinkLeavingTheFolder) {
    // Inside a temporary folder, escape links to a folder outside the sync root, alias to a folder
    // inside it, and inner/link.txt to a file outside.
    QTemporaryDir tmp;
    const QString root = tmp.path() + "/Vorlen";
    const QString outside = tmp.path() + "/outside";
    ASSERT_TRUE(QDir().mkpath(root + "/inner/sub"));
    ASSERT_TRUE(QDir().mkpath(outside));
    ASSERT_TRUE(QFile::link(outside, root + "/escape"));
    ASSERT_TRUE(QFile::link(root + "/inner", root + "/alias"));
    ASSERT_TRUE(QFile::link(outside + "/target.txt", root + "/inner/link.txt"));

    struct Case {
        const char* name;
        QString nodePath;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"plain", "/inner/sub/a.txt", true},
        {"missing folders are created inside", "/new/deeper/a.txt", true},
        {"through a link to outside", "/escape/a.txt", false},
        {"deeper through a link to outside", "/escape/x/y.txt", false},
        {"through a link that stays inside", "/alias/a.txt", true},
        {"the link item itself is replaced, not followed", "/inner/link.txt", true},
        {"hostile text", "/inner/../../x", false},
    };
    for (const auto& c : cases) {
        VLError error;
        const QString resolved = resolveForWrite(root, c.nodePath, &error);
        // An allowed write resolves to the root plus the node path as given, never to a link's
        // target; a refused one returns empty with the error set.
        EXPECT_EQ(!resolved.isEmpty(), c.allowed) << c.name;
        EXPECT_EQ(error.isError(), !c.allowed) << c.name;
        if (c.allowed) {
            EXPECT_EQ(resolved, root + c.nodePath) << c.name;
        }
    }
}
