/*
 * Tests the request serializers and the reply parsers of the account and sync messages. Requests
 * are built through make, which fixes user ID 7 and device "DEV", so headers and bodies can be
 * compared byte for byte after the 39-byte header. Replies are wrapped by the reply helper and fed
 * to objectWithSerializedData. Each one must yield a typed result, or a VLBinaryResponseError
 * carrying the status, and every truncated prefix must be refused as malformed. Further tests
 * cover session-ID replacement, commit action IDs, content inflation chosen by the header's
 * processing type, and VLUserInfo's notifications and login history.
 */
#include "ProtocolTestUtil.h"
#include "VLTestSupport.h"
#include "env/VLUserDefaults.h"
#include "platform/VLNotificationCenter.h"
#include "protocol/VLAccountMessages.h"
#include "protocol/VLSyncMessages.h"

#include <gtest/gtest.h>
#include <zlib.h>

using namespace ProtocolTestUtil;

namespace {

// Every serializer gets the same user ID and device string, so the expected header bytes below can
// be written out literally.
template <typename T> std::shared_ptr<T> make() {
    auto s = T::serializer();
    s->setHeaderUserID(7);
    s->setHeaderDeviceUUID(QStringLiteral("DEV"));
    return s;
}

std::shared_ptr<VLFile> file(const QString& localPath, const QString& serverPath) {
    auto f = std::make_shared<VLFile>(localPath);
    f->serverPath = serverPath;
    return f;
}

// Builds one ping entry with the nsid, version, status and path the update request filters on.
std::shared_ptr<VLPingInfo> entry(quint64 nsid, quint32 version, quint16 status, const QString& path) {
    auto p = VLPingInfo::initWithNsid(nsid, version);
    p->status = status;
    p->path = path;
    return p;
}

} // namespace

// The login body is "tok" with its length plus two more words: 4+3+4+4 = 15 bytes, hence the
// length field 0x0f. The header's device field is the MD5 of the device string, and the user ID 7
// fills eight bytes.
TEST(Messages, RequestHeaderCarriesTypeUserDeviceAndLength) {
    auto login = make<VLLoginSerializer>();
    login->accessToken = QStringLiteral("tok");
    const QByteArray body = login->serializedData();
    ASSERT_EQ(body.size(), 39 + 15);
    EXPECT_EQ(login->contentLength(), 15u);
    EXPECT_EQ(hex(body.left(39)), QStringLiteral("76") + "11" + "00000000" + "00000000" + "0000000000000007" +
                                      hex(vl_MD5(QStringLiteral("DEV"))) + "00" + "0000000f");

    // A message without content is the header alone.
    VLBinarySerializer empty;
    empty.setHeaderUserID(0);
    empty.setHeaderDeviceUUID(QStringLiteral("DEV"));
    const QByteArray bare = empty.serializedData();
    ASSERT_EQ(bare.size(), 39);
    EXPECT_EQ(empty.contentLength(), 0u);
    EXPECT_EQ(hex(bare.right(4)), QStringLiteral("00000000"));
}

TEST(Messages, RequestBodiesAreByteExact) {
    auto login = make<VLLoginSerializer>();
    login->accessToken = QStringLiteral("tok");

    auto active = make<VLActiveSiteSerializer>();
    active->ostrelId = 0x0102030405060708ULL;

    auto merge = make<VLMergeAccountSerializer>();
    merge->ostrelId = 5;
    merge->token = QStringLiteral("t");
    merge->sid = H("aabb");
    merge->mergeType = 1;

    auto authcode = make<VLAuthcodeSerializer>();
    authcode->sid = H("cc");

    auto ping = make<VLPingSerializer>();
    ping->sid = H("aa");
    // The expected ping bytes show the root entry as nsid 0 with version 1, followed by nsid 9
    // with version 2.
    ping->pingInfos = {VLPingInfo::rootPingInfo(), VLPingInfo::initWithNsid(9, 2)};

    // Entries with statuses 0, 1 and 3: the update lists the first and the last, in ping order;
    // the tree the store does not know is asked for from version 0.
    auto update = make<VLUpdateSerializer>();
    update->pingResult = std::make_shared<VLPingResult>();
    update->pingResult->sid = H("ab");
    update->pingResult->pingInfos = {entry(1, 10, 0, "/a"), entry(2, 20, 1, "/b"), entry(3, 30, 3, "/c")};
    // The provider gives the store's version per nsid: 4 for nsid 1 and 0 for anything else. That
    // is why nsid 3 is sent with 00000000.
    update->localVersionProvider = [](quint64 nsid) -> quint32 { return nsid == 1 ? 4 : 0; };

    auto tree = make<VLGetTreeSerializer>();
    tree->sid = H("01");
    tree->syncPath = QStringLiteral("/x");
    tree->getType = 5;

    auto commit = make<VLCommitSerializer>();
    commit->sid = H("aa");
    commit->keepGivenActionIds = true;
    auto notes = file("/home/u/V/notes.txt", "/notes.txt");
    notes->actionType = 1;
    notes->gcid = QStringLiteral("0a0b");
    notes->size = 3;
    notes->modifiedTime = 100;
    notes->selvoId = QStringLiteral("S1");
    notes->actionId = H("000102030405060708090a0b0c0d0e0f");
    auto readme = file("/home/u/V/README", "/README");
    readme->actionType = 2;
    readme->isDirectory = true;
    readme->oldGcid = QStringLiteral("ff");
    readme->size = VLFile::kDeletedSize;
    readme->nsid = 0x42;
    readme->version = 12;
    readme->joinShareType = 3;
    readme->actionId = H("ffeeddccbbaa99887766554433221100");
    // keepGivenActionIds makes the commit send the two preset 16-byte action IDs instead of
    // drawing new ones, so the expected bytes can include them. The readme's kDeletedSize appears
    // as eight 0xff bytes, and the gcid strings appear as their hex-decoded bytes.
    commit->filesToCommit = {notes, readme};

    struct Case {
        const char* name;
        VLBinarySerializer* serializer;
        quint8 type;
        const char* expected;
    } cases[] = {
        {"login", login.get(), 17, "00000003 746f6b 0000000b 00013881"},
        {"activeSite", active.get(), 18, "0102030405060708"},
        {"mergeAccount", merge.get(), 19, "0000000000000005 00000001 74 00000002 aabb 01 00013881"},
        {"authcode", authcode.get(), 4, "00000001 cc"},
        {"ping", ping.get(), 5, "00000001 aa 00000002 0000000000000000 00000001 0000000000000009 00000002"},
        {"update", update.get(), 6,
         "00000001 ab 00000001 00000002"
         " 0000000000000001 00000004 0000000a 00000002 2f61 01"
         " 0000000000000003 00000000 0000001e 00000002 2f63 01"},
        {"getTree", tree.get(), 13, "00000001 01 00000002 2f78 05"},
        {"commit", commit.get(), 7,
         "00000001 aa 00000000 00000002"
         // notes.txt: extension field ".txt"
         " 00000010 000102030405060708090a0b0c0d0e0f 01 00 0000000a 2f6e6f7465732e747874 00000000"
         " 00000004 2e747874 00000002 0a0b 0000000000000003 0000000000000064 0000000000000000 ffffffff 00"
         " 00000000 00000002 5331"
         // README: no extension, a deletion without new content
         " 00000010 ffeeddccbbaa99887766554433221100 02 01 00000007 2f524541444d45 00000001 ff"
         " 00000000 00000000 ffffffffffffffff 0000000000000000 0000000000000042 0000000c 03"
         " 00000000 00000000"},
    };
    // body[1] is the header's type byte. Content starts at 39, and the header's length field must
    // equal the content size exactly.
    for (const auto& c : cases) {
        const QByteArray body = c.serializer->serializedData();
        EXPECT_EQ(static_cast<quint8>(body[1]), c.type) << c.name;
        EXPECT_EQ(hex(body.mid(39)), hex(H(c.expected))) << c.name;
        EXPECT_EQ(c.serializer->contentLength(), static_cast<quint32>(body.size() - 39)) << c.name;
    }
}

// setSessionID reaches the sid wherever each message keeps it. For update, that is inside its
// pingResult, so pingResult must be set first.
TEST(Messages, SessionIdReplacementPerMessage) {
    auto ping = make<VLPingSerializer>();
    auto update = make<VLUpdateSerializer>();
    update->pingResult = std::make_shared<VLPingResult>();
    auto tree = make<VLGetTreeSerializer>();
    auto commit = make<VLCommitSerializer>();
    auto authcode = make<VLAuthcodeSerializer>();
    auto merge = make<VLMergeAccountSerializer>();
    merge->sid = H("01");
    for (VLBinarySerializer* s : std::initializer_list<VLBinarySerializer*>{
             ping.get(), update.get(), tree.get(), commit.get(), authcode.get(), merge.get()}) {
        s->setSessionID(H("beef"));
    }
    EXPECT_EQ(ping->sid, H("beef"));
    EXPECT_EQ(update->pingResult->sid, H("beef"));
    EXPECT_EQ(tree->sid, H("beef"));
    EXPECT_EQ(commit->sid, H("beef"));
    EXPECT_EQ(authcode->sid, H("beef"));
    // The merge message is the exception: its own sid survives the call.
    EXPECT_EQ(merge->sid, H("01")) << "the merge message keeps the session it was given";
}

// Without keepGivenActionIds, serializing discards the preset one-byte ID and draws a distinct
// 16-byte ID per file, writing it back into the VLFile.
TEST(Messages, CommitDrawsFreshActionIdsOnceAndStoresThemInTheFiles) {
    auto commit = make<VLCommitSerializer>();
    auto a = file("/v/a.txt", "/a.txt");
    auto b = file("/v/b", "/b");
    commit->sid = H("98");
    a->actionId = H("00"); // ignored without keepGivenActionIds
    commit->filesToCommit = {a, b};
    const QByteArray first = commit->serializedData();
    EXPECT_EQ(a->actionId.size(), 16);
    EXPECT_EQ(b->actionId.size(), 16);
    EXPECT_NE(a->actionId, b->actionId);
    EXPECT_TRUE(first.contains(a->actionId));
    // A replay after a new login sends the same entries with only the session id changed.
    commit->setSessionID(H("99"));
    const QByteArray again = commit->serializedData();
    EXPECT_TRUE(again.contains(a->actionId));
    EXPECT_EQ(again.size(), first.size());
    EXPECT_EQ(VLCommitSerializer::fileExtensionField(QStringLiteral("/v/notes.txt")), QStringLiteral(".txt"));
    EXPECT_EQ(VLCommitSerializer::fileExtensionField(QStringLiteral("/v/README")), QStringLiteral(""));
}

namespace {

// A user record in reply order: status, uid 0x1122, sid bytes, tree version 9, max storage 1000,
// used storage 250 and a trailing string. Login replies append more fields depending on the status
// passed in.
QByteArray userRecord(quint16 status) {
    return W().u16(status).u64(0x1122).data(H("5e55")).u32(9).u64(1000).u64(250).str("ignored").b;
}

// One mergeable-account entry: ostrelId 77, type 2, email, a string the checks never look at, and
// the nickname.
QByteArray mergeRecord() {
    return W().u64(77).u32(2).str("a@b.c").str("138").str("nick").b;
}

} // namespace

// The login cases show how the status steers parsing. Status 0 reads an ostrelId after the user
// record. 10234 reads a merge count, that many entries, then the ostrelId. 10235 reads only the
// ostrelId. 10211 stops after the user record, leaving ostrelId 0.
TEST(Messages, ResponsesParseIntoResults) {
    struct Case {
        const char* name;
        std::shared_ptr<VLBinarySerializer> serializer;
        QByteArray content;
        std::function<void(const VLBinaryResponse&)> check;
    };
    const std::vector<Case> cases = {
        {"login ok", make<VLLoginSerializer>(), userRecord(0) + W().u64(31).b,
         [](const VLBinaryResponse& r) {
             auto res = r.contentAs<VLLoginResult>();
             ASSERT_TRUE(res);
             EXPECT_EQ(res->user->status, 0);
             EXPECT_EQ(res->user->uid, 0x1122u);
             EXPECT_EQ(res->user->sid, H("5e55"));
             EXPECT_EQ(res->user->currentTreeVersion, 9u);
             EXPECT_EQ(res->user->maxStorage(), 1000u);
             EXPECT_EQ(res->user->usedStorage(), 250u);
             EXPECT_EQ(res->ostrelId, 31u);
             EXPECT_TRUE(res->mergeInfos.isEmpty());
         }},
        {"login mergeable, none listed", make<VLLoginSerializer>(), userRecord(10234) + W().u32(0).u64(32).b,
         [](const VLBinaryResponse& r) {
             auto res = r.contentAs<VLLoginResult>();
             ASSERT_TRUE(res);
             EXPECT_TRUE(res->mergeInfos.isEmpty());
             EXPECT_EQ(res->ostrelId, 32u);
         }},
        {"login mergeable, one listed", make<VLLoginSerializer>(),
         userRecord(10234) + W().u32(1).raw(mergeRecord()).u64(33).b,
         [](const VLBinaryResponse& r) {
             auto res = r.contentAs<VLLoginResult>();
             ASSERT_TRUE(res);
             ASSERT_EQ(res->mergeInfos.size(), 1);
             EXPECT_EQ(res->mergeInfos[0]->ostrelId, 77u);
             EXPECT_EQ(res->mergeInfos[0]->type, 2u);
             EXPECT_EQ(res->mergeInfos[0]->email, QStringLiteral("a@b.c"));
             EXPECT_EQ(res->mergeInfos[0]->nickName, QStringLiteral("nick"));
             EXPECT_EQ(res->ostrelId, 33u);
         }},
        {"login legacy only", make<VLLoginSerializer>(), userRecord(10235) + W().u64(34).b,
         [](const VLBinaryResponse& r) { EXPECT_EQ(r.contentAs<VLLoginResult>()->ostrelId, 34u); }},
        {"login refused", make<VLLoginSerializer>(), userRecord(10211),
         [](const VLBinaryResponse& r) {
             auto res = r.contentAs<VLLoginResult>();
             ASSERT_TRUE(res);
             EXPECT_EQ(res->user->status, 10211);
             EXPECT_EQ(res->ostrelId, 0u);
             EXPECT_TRUE(res->mergeInfos.isEmpty());
         }},
        {"site activation", make<VLActiveSiteSerializer>(), userRecord(0) + W().u64(35).b,
         [](const VLBinaryResponse& r) { EXPECT_EQ(r.contentAs<VLLoginResult>()->ostrelId, 35u); }},
        {"merge", make<VLMergeAccountSerializer>(), userRecord(0),
         [](const VLBinaryResponse& r) { EXPECT_EQ(r.contentAs<VLUserInfo>()->uid, 0x1122u); }},
        {"authcode", make<VLAuthcodeSerializer>(), W().u16(0).data(H("c0de")).b,
         [](const VLBinaryResponse& r) { EXPECT_EQ(r.contentAs<VLAuthcodeResult>()->authcode, H("c0de")); }},
        {"authcode refused", make<VLAuthcodeSerializer>(), W().u16(10301).b,
         [](const VLBinaryResponse& r) {
             // A refused authcode carries just the status, so the error has no attached result.
             auto e = r.contentAs<VLBinaryResponseError>();
             ASSERT_TRUE(e);
             EXPECT_EQ(e->errorCode, 10301);
             EXPECT_FALSE(e->userInfo);
         }},
        {"ping", make<VLPingSerializer>(),
         W().u16(0)
             .u32(0x7F000001)
             .u64(5000)
             .u64(400)
             .u32(1)
             .u32(0)
             .u32(1)
             .u32(2)
             .u64(0)
             .u32(12)
             .u16(0)
             .str("/")
             .u64(8)
             .u32(3)
             .u16(2)
             .str("/shared")
             .b,
         [](const VLBinaryResponse& r) {
             auto res = r.contentAs<VLPingResult>();
             ASSERT_TRUE(res);
             // The four-byte address 0x7F000001 is rendered as a dotted quad.
             EXPECT_EQ(res->newIPString(), QStringLiteral("127.0.0.1"));
             EXPECT_EQ(res->maxStorage, 5000u);
             EXPECT_EQ(res->usedStorage, 400u);
             EXPECT_EQ(res->isVIP, 1u);
             ASSERT_EQ(res->pingInfos.size(), 2);
             EXPECT_EQ(res->pingInfos[1]->nsid, 8u);
             EXPECT_EQ(res->pingInfos[1]->status, 2);
             EXPECT_EQ(res->pingInfos[1]->path, QStringLiteral("/shared"));
         }},
        // A shared folder or tree entry whose name is not valid UTF-8 reads with an empty path
        // (which the readers skip); the rest of the reply is kept.
        {"ping keeps the entries after a name that is not valid UTF-8", make<VLPingSerializer>(),
         W().u16(0)
             .u32(0)
             .u64(0)
             .u64(0)
             .u32(0)
             .u32(0)
             .u32(0)
             .u32(2)
             .u64(1)
             .u32(1)
             .u16(3)
             .u32(2)
             .raw(H("c328"))
             .u64(2)
             .u32(1)
             .u16(3)
             .str("/ok")
             .b,
         [](const VLBinaryResponse& r) {
             // The first entry's name bytes are not valid UTF-8, so its path reads empty, yet both
             // entries are still counted and the second keeps "/ok".
             auto res = r.contentAs<VLPingResult>();
             ASSERT_TRUE(res);
             ASSERT_EQ(res->pingInfos.size(), 2);
             EXPECT_TRUE(res->pingInfos[0]->path.isEmpty());
             EXPECT_EQ(res->pingInfos[1]->path, QStringLiteral("/ok"));
         }},
        {"get-tree keeps the entries after a name that is not valid UTF-8", make<VLGetTreeSerializer>(),
         W().u16(0).u8(1).u32(1).u64(0).str("/").u32(2).u32(2).raw(H("2fff")).u64(1).str("/b").u64(2).b,
         [](const VLBinaryResponse& r) {
             // In the get-tree reply, the invalid name makes only that tree's path empty. The
             // following tree and the trailing fields still parse.
             auto res = r.contentAs<VLGetTreeResult>();
             ASSERT_TRUE(res);
             ASSERT_EQ(res->nsids.size(), 1);
             ASSERT_EQ(res->nsids[0]->trees.size(), 2);
             EXPECT_TRUE(res->nsids[0]->trees[0]->serverPath.isEmpty());
             EXPECT_EQ(res->nsids[0]->trees[1]->serverPath, QStringLiteral("/b"));
         }},
        {"update", make<VLUpdateSerializer>(),
         W().u16(0)
             .u64(9000)
             .u64(100)
             .u32(2)
             .str("h0")
             .str("h1")
             .u32(1)
             .u64(0)
             .u32(5)
             .u32(7)
             .u8(0)
             .u32(2)
             .u8(1)
             .u8(0)
             .str("/a.txt")
             .data(H("aabb"))
             .u64(3)
             .u8(1)
             .u64(1700000000)
             .data(QByteArray("sv1"))
             .u8(2)
             .u8(1)
             .str("/dir")
             .data({})
             .u64(0)
             .u8(0)
             .u64(0)
             .data({})
             .b,
         [](const VLBinaryResponse& r) {
             // The update reply lists hosts, one info with nsid, end version 5 and version 7, then
             // two actions. Each action carries type, directory flag, path, gcid, size, host ID,
             // time and selvo ID. The second action is a directory with empty gcid and selvo.
             auto res = r.contentAs<VLUpdateFetchResult>();
             ASSERT_TRUE(res);
             EXPECT_EQ(res->hosts, QStringList({"h0", "h1"}));
             ASSERT_EQ(res->updateInfos.size(), 1);
             const auto& info = res->updateInfos[0];
             EXPECT_EQ(info->endVersion, 5u);
             EXPECT_EQ(info->version, 7u);
             ASSERT_EQ(info->updateActions.size(), 2);
             EXPECT_EQ(info->updateActions[0]->filePath, QStringLiteral("/a.txt"));
             EXPECT_EQ(info->updateActions[0]->gcid, H("aabb"));
             EXPECT_EQ(info->updateActions[0]->hostID, 1);
             EXPECT_EQ(info->updateActions[0]->selvoID, QByteArray("sv1"));
             EXPECT_EQ(info->updateActions[1]->actionType, 2);
             EXPECT_TRUE(info->updateActions[1]->isDir);
         }},
        {"get-tree full", make<VLGetTreeSerializer>(),
         W().u16(0)
             .u8(0)
             .u32(1)
             .str("h")
             .u32(1)
             .u64(4)
             .str("/")
             .u32(1)
             .str("/f")
             .u64(11)
             .u8(0)
             .str("hash")
             .u64(12)
             .u8(0)
             .str("sid1")
             .b,
         [](const VLBinaryResponse& r) {
             // The byte after the status picks the get-tree layout. Type 0 carries hosts and full
             // file fields, type 5 lists folders as path and nsid without hosts, and type 3
             // carries nothing more.
             auto res = r.contentAs<VLGetTreeResult>();
             ASSERT_TRUE(res);
             EXPECT_EQ(res->hosts, QStringList({"h"}));
             ASSERT_EQ(res->nsids.size(), 1);
             ASSERT_EQ(res->nsids[0]->trees.size(), 1);
             EXPECT_EQ(res->nsids[0]->trees[0]->fileHash, QStringLiteral("hash"));
             EXPECT_EQ(res->nsids[0]->trees[0]->fileSize, 12u);
             EXPECT_EQ(res->nsids[0]->trees[0]->selvoId, QStringLiteral("sid1"));
         }},
        {"get-tree folders", make<VLGetTreeSerializer>(),
         W().u16(0).u8(5).u32(1).u64(4).str("/").u32(2).str("/d1").u64(1).str("/d2").u64(2).b,
         [](const VLBinaryResponse& r) {
             auto res = r.contentAs<VLGetTreeResult>();
             ASSERT_TRUE(res);
             EXPECT_TRUE(res->hosts.isEmpty());
             ASSERT_EQ(res->nsids[0]->trees.size(), 2);
             EXPECT_EQ(res->nsids[0]->trees[1]->serverPath, QStringLiteral("/d2"));
             EXPECT_EQ(res->nsids[0]->trees[1]->isDir, 1);
             // Folder entries are marked as directories with size 0.
             EXPECT_EQ(res->nsids[0]->trees[1]->fileSize, 0u);
         }},
        {"get-tree type 3", make<VLGetTreeSerializer>(), W().u16(0).u8(3).b,
         [](const VLBinaryResponse& r) {
             auto res = r.contentAs<VLGetTreeResult>();
             ASSERT_TRUE(res);
             EXPECT_TRUE(res->hosts.isEmpty());
             EXPECT_TRUE(res->nsids.isEmpty());
         }},
        {"commit", make<VLCommitSerializer>(),
         W().u16(0).u64(10).u64(20).u32(1).data(H("0011")).u16(4).u32(1).u64(0).u32(99).b,
         [](const VLBinaryResponse& r) {
             auto res = r.contentAs<VLCommitResult>();
             ASSERT_TRUE(res);
             EXPECT_EQ(res->currentStorage, 10u);
             ASSERT_EQ(res->commitActionInfos.size(), 1);
             EXPECT_EQ(res->commitActionInfos[0]->actionId, H("0011"));
             EXPECT_EQ(res->commitActionInfos[0]->status, 4u);
             EXPECT_EQ(res->commitVersionInfos[0]->version, 99u);
         }},
        {"commit refused keeps its result", make<VLCommitSerializer>(),
         W().u16(10301).u64(10).u64(20).u32(0).u32(1).u64(0).u32(98).b,
         [](const VLBinaryResponse& r) {
             // A non-zero status that is followed by a full commit result still parses that result
             // and attaches it to the error as userInfo.
             auto e = r.contentAs<VLBinaryResponseError>();
             ASSERT_TRUE(e);
             EXPECT_EQ(e->errorCode, 10301);
             auto res = std::dynamic_pointer_cast<VLCommitResult>(e->userInfo);
             ASSERT_TRUE(res);
             EXPECT_EQ(res->commitVersionInfos[0]->version, 98u);
         }},
        // A refusal of the whole message carries only its status; it must read as that status so
        // the session manager can log in again and replay, or force the update.
        {"commit refused with only a status", make<VLCommitSerializer>(), W().u16(10301).b,
         [](const VLBinaryResponse& r) {
             auto e = r.contentAs<VLBinaryResponseError>();
             ASSERT_TRUE(e);
             EXPECT_EQ(e->errorCode, 10301);
             EXPECT_FALSE(e->userInfo);
         }},
        {"commit refused by a forced update", make<VLCommitSerializer>(), W().u16(10223).b,
         [](const VLBinaryResponse& r) {
             auto e = r.contentAs<VLBinaryResponseError>();
             ASSERT_TRUE(e);
             EXPECT_EQ(e->errorCode, 10223);
         }},
        // One name that is not valid UTF-8 drops its own entry, reported, and the rest is read.
        {"update skips an entry whose path is not valid UTF-8", make<VLUpdateSerializer>(),
         W().u16(0)
             .u64(0)
             .u64(0)
             .u32(0)
             .u32(1)
             .u64(8)
             .u32(3)
             .u32(3)
             .u8(0)
             .u32(3)
             .u8(1)
             .u8(0)
             .str("/a.txt")
             .data(H("aa"))
             .u64(1)
             .u8(0)
             .u64(5)
             .data({})
             .u8(1)
             .u8(0)
             .u32(5)
             .raw(H("2fc328ff41"))
             .data(H("bb"))
             .u64(1)
             .u8(0)
             .u64(6)
             .data({})
             .u8(2)
             .u8(0)
             .str("/c.txt")
             .data({})
             .u64(0)
             .u8(0)
             .u64(7)
             .data({})
             .b,
         [](const VLBinaryResponse& r) {
             // The second action's path bytes are not valid UTF-8. Only that action is dropped and
             // recorded, with a note starting with its nsid. The same list appears on both the
             // info and the whole result.
             auto res = r.contentAs<VLUpdateFetchResult>();
             ASSERT_TRUE(res);
             ASSERT_EQ(res->updateInfos.size(), 1);
             const auto& actions = res->updateInfos[0]->updateActions;
             ASSERT_EQ(actions.size(), 2);
             EXPECT_EQ(actions[0]->filePath, QStringLiteral("/a.txt"));
             EXPECT_EQ(actions[1]->filePath, QStringLiteral("/c.txt"));
             EXPECT_EQ(actions[1]->actionType, 2);
             ASSERT_EQ(res->skippedEntries.size(), 1);
             EXPECT_TRUE(res->skippedEntries[0].startsWith(QStringLiteral("nsid 8: /")))
                 << res->skippedEntries[0].toStdString();
             EXPECT_EQ(res->updateInfos[0]->skippedEntries, res->skippedEntries);
         }},
    };
    // reply wraps the content in a header, and the parsed header must carry user ID 7.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray body = reply(c.content);
        VLResult<VLBinaryResponse> parsed = c.serializer->objectWithSerializedData(body);
        ASSERT_TRUE(parsed.ok()) << parsed.error.localizedDescription().toStdString();
        EXPECT_EQ(parsed.value.header.userID, 7u);
        c.check(parsed.value);

        // Every shorter prefix of the same reply is refused with a clear error, never half-read.
        // The one exception is a prefix holding just a non-zero status: that is a whole refusal.
        for (qsizetype n = 0; n < body.size(); ++n) {
            VLResult<VLBinaryResponse> cut = c.serializer->objectWithSerializedData(body.left(n));
            if (n == VLBinaryHeader::kSize + 2 && cut.ok() && cut.value.contentAs<VLBinaryResponseError>()) {
                EXPECT_FALSE(cut.value.contentAs<VLBinaryResponseError>()->userInfo);
                continue;
            }
            ASSERT_FALSE(cut.ok()) << "prefix " << n;
            EXPECT_EQ(cut.error.domain(), QString(VLProtocolErrorDomain));
            // Every other prefix must fail in the protocol domain with the malformed-response
            // code, never with a partly filled result.
            EXPECT_EQ(cut.error.code(), VLProtocolErrorMalformedResponse);
        }
    }
}

// The second argument of reply sets the header's processing type. Type 1 means the content must be
// inflated, and the gzip and zlib wrappers are both accepted.
TEST(Messages, ContentProcessingByEncryptionType) {
    const QByteArray content = W().u16(0).data(H("c0de")).b;
    auto compressed = [&](int windowBits) {
        z_stream s{};
        deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
        // 256 bytes is ample for the few-byte content deflated here, so one Z_FINISH call
        // completes.
        QByteArray out(256, '\0');
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.constData()));
        s.avail_in = static_cast<uInt>(content.size());
        s.next_out = reinterpret_cast<Bytef*>(out.data());
        s.avail_out = static_cast<uInt>(out.size());
        deflate(&s, Z_FINISH);
        out.truncate(static_cast<qsizetype>(s.total_out));
        deflateEnd(&s);
        return out;
    };
    // 16 MiB of zeros after a valid status: far past the 1 MiB ceiling set below.
    QByteArray bombContent = W().u16(0).data(H("c0de")).b + QByteArray(16 * 1024 * 1024, '\0');
    // The bomb uses the gzip wrapper and the same single-call deflate as the compress helper in
    // the binary-data tests.
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    QByteArray bomb(static_cast<qsizetype>(deflateBound(&z, static_cast<uLong>(bombContent.size()))), '\0');
    z.next_in = reinterpret_cast<Bytef*>(bombContent.data());
    z.avail_in = static_cast<uInt>(bombContent.size());
    z.next_out = reinterpret_cast<Bytef*>(bomb.data());
    z.avail_out = static_cast<uInt>(bomb.size());
    deflate(&z, Z_FINISH);
    bomb.truncate(static_cast<qsizetype>(z.total_out));
    deflateEnd(&z);

    struct Case {
        const char* name;
        QByteArray body;
        bool ok;
    } cases[] = {
        {"gzip", reply(compressed(15 + 16), 1), true},
        {"zlib", reply(compressed(15), 1), true},
        {"0x10 unchanged", reply(content, 0x10), true},
        {"0x11 unchanged", reply(content, 0x11), true},
        {"other unchanged", reply(content, 0x42), true},
        {"plain bytes marked compressed", reply(content, 1), false},
        {"empty compressed content", reply(QByteArray(), 1), false},
        {"bomb past the ceiling", reply(bomb, 1), false},
    };
    // Types 0x10, 0x11 and 0x42 leave the content unchanged. Type 1 fails with the inflate code
    // when the bytes are not a stream, when they are empty, or when their output passes the
    // ceiling.
    for (const auto& c : cases) {
        auto s = make<VLAuthcodeSerializer>();
        // A 1 MiB ceiling is set per serializer, so the 16 MiB bomb must be refused.
        s->setMaxInflatedSize(1024 * 1024);
        VLResult<VLBinaryResponse> parsed = s->objectWithSerializedData(c.body);
        EXPECT_EQ(parsed.ok(), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(parsed.value.contentAs<VLAuthcodeResult>()->authcode, H("c0de")) << c.name;
        } else {
            EXPECT_EQ(parsed.error.code(), VLProtocolErrorInflateFailed) << c.name;
        }
    }
}

// Each failure's debugDescription must name its cause, and no content may be left on the result.
// The 0x7FFFFFFF ping count must be refused because it exceeds the bytes left. A merge count of 3
// with no entries must be refused the same way.
TEST(Messages, MalformedRepliesAreRefusedWithAReason) {
    struct Case {
        const char* name;
        std::shared_ptr<VLBinarySerializer> serializer;
        QByteArray body;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"empty body", make<VLPingSerializer>(), QByteArray(), "empty"},
        {"short header", make<VLPingSerializer>(), QByteArray(20, 'v'), "header needs 39 bytes, got 20"},
        {"not a reply at all", make<VLLoginSerializer>(), QByteArray("<html>Bad Gateway</html>"), "header"},
        {"count larger than the bytes", make<VLPingSerializer>(),
         reply(W().u16(0).u32(0).u64(0).u64(0).u32(0).u32(0).u32(0).u32(0x7FFFFFFF).b),
         "count of ping entries"},
        {"string length past the end", make<VLGetTreeSerializer>(),
         reply(W().u16(0).u8(0).u32(1).u32(1000).raw("abc").b), "string at offset"},
        {"merge count past the end", make<VLLoginSerializer>(), reply(userRecord(10234) + W().u32(3).b),
         "mergeable accounts"},
    };
    for (const auto& c : cases) {
        VLResult<VLBinaryResponse> parsed = c.serializer->objectWithSerializedData(c.body);
        ASSERT_FALSE(parsed.ok()) << c.name;
        const QString text = parsed.error.debugDescription();
        EXPECT_TRUE(text.contains(QLatin1String(c.reason))) << c.name << ": " << text.toStdString();
        EXPECT_FALSE(parsed.value.content) << c.name;
    }
}

TEST(Messages, UserRecordBehaviour) {
    VLTestSupport::ScopedHome home;
    VLUserInfo user;
    int posts = 0;
    auto observer = VLNotificationCenter::defaultCenter().addObserver(
        VLDiskUsageChangeNotification, &user, nullptr, [&](const VLNotification&) { ++posts; });
    user.setUsedStorage(5);
    user.setUsedStorage(5);
    EXPECT_EQ(posts, 2) << "every set is announced, even without a change";
    user.setMaxStorage(2ULL * 1024 * 1024 * 1024);
    user.setUsedStorage(1536 * 1024);
    // 1536 KiB shows as 1.5 MB and 2 GiB as 2.00 GB in the localized usage text.
    EXPECT_EQ(user.diskUsage(), QStringLiteral("已使用 1.5 MB / 共 2.00 GB"));
    // 1000 stays in bytes while 2048 becomes 2 KB.
    EXPECT_EQ(vl_stringWithByteCount(1000), QStringLiteral("1000 bytes"));
    EXPECT_EQ(vl_stringWithByteCount(2048), QStringLiteral("2 KB"));
    // An empty second argument gives no check-code info.
    EXPECT_FALSE(VLOstrelCheckCodeInfo::checkCode(QStringLiteral("1234"), QString()).has_value());
    EXPECT_TRUE(VLOstrelCheckCodeInfo::checkCode(QStringLiteral("1234"), QStringLiteral("id")).has_value());

    // Choosing a folder marks it chosen and records the account in the login history.
    user.uid = 42;
    user.userName = QStringLiteral("li");
    // Setting the folder both sets alreadySetSyncPath and appends an entry with uid, username,
    // path and the flag to the login history, so the last entry is read back.
    user.setVorlenPath(QStringLiteral("/home/li/Vorlen"));
    EXPECT_TRUE(user.alreadySetSyncPath);
    const QVariantList history = VLUserDefaults::sharedInstance().loginAccountHistory();
    ASSERT_FALSE(history.isEmpty());
    const QVariantMap entry = history.last().toMap();
    EXPECT_EQ(entry.value("uid").toULongLong(), 42u);
    EXPECT_EQ(entry.value("username").toString(), QStringLiteral("li"));
    EXPECT_EQ(entry.value("path").toString(), QStringLiteral("/home/li/Vorlen"));
    EXPECT_TRUE(entry.value("alreadyHasSyncPath").toBool());
}
