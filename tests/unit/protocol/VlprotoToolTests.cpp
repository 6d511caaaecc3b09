/*
 * Runs the vlproto command-line tool as a child process and checks its encode and decode modes.
 * Encode turns a message name plus JSON on stdin into request bytes, which are compared byte for
 * byte after the 39-byte header. Decode turns a reply body into JSON with header, result and error
 * fields. The last checks cover exit code 1 for bad input and 2 for an unknown command.
 */
#include "ProtocolTestUtil.h"
#include "VLTestSupport.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

using namespace ProtocolTestUtil;

namespace {

struct ToolRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Closing the write channel gives the tool end-of-file on stdin. Without it, a tool that reads all
// of its input would wait until the 30 second timeout.
ToolRun vlproto(const QStringList& args, const QByteArray& input) {
    QProcess p;
    p.start(VLTestSupport::binDir() + QStringLiteral("/vlproto"), args);
    p.write(input);
    p.closeWriteChannel();
    p.waitForFinished(30000);
    return {p.exitCode(), p.readAllStandardOutput(), p.readAllStandardError()};
}

} // namespace

TEST(VlprotoTool, EncodesRequestsByteForByte) {
    struct Case {
        const char* message;
        const char* json;
        const char* content;
    } cases[] = {
        {"login", R"({"userID":7,"deviceUUID":"DEV","accessToken":"tok"})",
         "00000003 746f6b 0000000b 00013881"},
        {"mergeAccount", R"({"ostrelId":"5","token":"t","sid":"aabb","mergeType":1})",
         "0000000000000005 00000001 74 00000002 aabb 01 00013881"},
        {"update",
         R"({"pingResult":{"sid":"ab","pingInfos":[{"nsid":1,"version":10,"status":0,"path":"/a"},
            {"nsid":2,"version":20,"status":1,"path":"/b"}]},"localVersions":{"1":4}})",
         "00000001 ab 00000001 00000001 0000000000000001 00000004 0000000a 00000002 2f61 01"},
        {"commit",
         R"({"sid":"aa","filesToCommit":[{"localPath":"/v/a.txt","serverPath":"/a.txt","actionType":1,
            "gcid":"0a0b","size":3,"modifiedTime":100,"selvoId":"S1","actionId":"000102030405060708090a0b0c0d0e0f"}]})",
         "00000001 aa 00000000 00000001 00000010 000102030405060708090a0b0c0d0e0f 01 00 00000006 2f612e747874"
         " 00000000 00000004 2e747874 00000002 0a0b 0000000000000003 0000000000000064 0000000000000000 "
         "ffffffff 00"
         " 00000000 00000002 5331"},
    };
    for (const auto& c : cases) {
        const ToolRun run = vlproto({"encode", c.message}, c.json);
        ASSERT_EQ(run.exitCode, 0) << c.message << ": " << run.err.toStdString();
        // Skipping the first 39 bytes leaves only the content, so each table row gives just the
        // message body.
        EXPECT_EQ(hex(run.out.mid(39)), hex(H(c.content))) << c.message;
    }
    const ToolRun login = vlproto({"encode", "login"}, cases[0].json);
    // The first 18 header bytes are fixed for a login with uid 7, and bytes 18 to 33 hold the MD5
    // of the deviceUUID.
    EXPECT_EQ(hex(login.out.left(18)), QStringLiteral("761100000000000000000000000000000007"));
    EXPECT_EQ(login.out.mid(18, 16), vl_MD5(QStringLiteral("DEV")));
}

TEST(VlprotoTool, DecodesResultsAndErrors) {
    // The last reply argument sets the header type, here 4 for authcode. The decoded JSON carries
    // the blob as hex text and the header's uid 7.
    const ToolRun ok = vlproto({"decode", "authcode"}, reply(W().u16(0).data(H("c0de")).b, 0, 4));
    ASSERT_EQ(ok.exitCode, 0) << ok.err.toStdString();
    const QJsonObject okJson = QJsonDocument::fromJson(ok.out).object();
    EXPECT_EQ(okJson["result"].toObject()["authcode"].toString(), QStringLiteral("c0de"));
    EXPECT_EQ(okJson["header"].toObject()["userID"].toInteger(), 7);

    // A non-zero status (10301) still exits with 0: the tool reports the code under error and
    // decodes the commit fields that follow it, so maxStorage reads the second 64-bit value, 2.
    const ToolRun refused =
        vlproto({"decode", "commit"}, reply(W().u16(10301).u64(1).u64(2).u32(0).u32(0).b, 0, 7));
    ASSERT_EQ(refused.exitCode, 0) << refused.err.toStdString();
    const QJsonObject refusedJson = QJsonDocument::fromJson(refused.out).object();
    EXPECT_EQ(refusedJson["error"].toInt(), 10301);
    EXPECT_EQ(refusedJson["result"].toObject()["maxStorage"].toInteger(), 2);

    // A result that is cut short exits with 1, writes nothing to stdout and writes a single error
    // line that mentions "Malformed".
    const ToolRun truncated = vlproto({"decode", "ping"}, reply(W().u16(0).u32(1).b, 0, 5));
    EXPECT_EQ(truncated.exitCode, 1);
    EXPECT_TRUE(truncated.out.isEmpty());
    EXPECT_EQ(truncated.err.count('\n'), 1);
    EXPECT_TRUE(truncated.err.contains("Malformed")) << truncated.err.toStdString();

    // A sid that isn't hex text is rejected at encode time.
    EXPECT_EQ(vlproto({"encode", "ping"}, R"({"sid":"xyz"})").exitCode, 1);
    EXPECT_EQ(vlproto({"frobnicate", "ping"}, {}).exitCode, 2);
}
