// Behaviour of the reference service over raw HTTP on a loopback port: accounts and tokens,
// the binary messages, tree versions and paging, commit outcomes, the file service, push,
// share links, the admin API and restarts.
#include "VLSServer.h"
#include "VLSConnection.h"
#include "VLSDigest.h"
#include "VLSJson.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

using namespace vls;
namespace fs = std::filesystem;

namespace {

// Builders and readers of the binary protocol written out here, not taken from the server.
struct Msg {
    // Bytes written so far. Each helper appends its value big-endian, most significant byte first.
    std::string b;
    Msg& u8(uint8_t v) {
        b.push_back(static_cast<char>(v));
        return *this;
    }
    // u16 writes the high byte and then the low byte; u32 and u64 split the same way. For example,
    // u32(0x01020304) appends 01 02 03 04.
    Msg& u16(uint16_t v) { return u8(v >> 8).u8(v & 0xff); }
    Msg& u32(uint32_t v) { return u16(v >> 16).u16(v & 0xffff); }
    Msg& u64(uint64_t v) { return u32(static_cast<uint32_t>(v >> 32)).u32(static_cast<uint32_t>(v)); }
    // Strings carry a 4-byte big-endian length prefix and no terminator: str("abc") appends 00 00
    // 00 03 followed by the three letters.
    Msg& str(const std::string& s) {
        u32(static_cast<uint32_t>(s.size()));
        b += s;
        return *this;
    }
};

// Reader over a reply body. p is the read offset. ok becomes false once a read would run past the
// end and is never set back, so one check after a series of reads shows whether any of them ran
// short.
struct Rd {
    std::string b;
    size_t p = 0;
    bool ok = true;
    // Reads `bytes` big-endian bytes into one value. If the buffer is too short it returns 0 and
    // leaves p where it was. For example, bytes 00 2a read with n(2) give 42.
    uint64_t n(int bytes) {
        if (p + static_cast<size_t>(bytes) > b.size()) {
            ok = false;
            return 0;
        }
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v = (v << 8) | static_cast<unsigned char>(b[p++]);
        return v;
    }
    uint8_t u8() { return static_cast<uint8_t>(n(1)); }
    uint16_t u16() { return static_cast<uint16_t>(n(2)); }
    uint32_t u32() { return static_cast<uint32_t>(n(4)); }
    uint64_t u64() { return n(8); }
    // The body length is checked only after the prefix is read. A truncated prefix and a length
    // past the end both mark the reader failed and return empty. In the second case p has already
    // moved past the prefix.
    std::string str() {
        uint32_t len = u32();
        if (!ok || p + len > b.size()) {
            ok = false;
            return {};
        }
        std::string s = b.substr(p, len);
        p += len;
        return s;
    }
};

// Builds the 39-byte request header, then appends the content. The header holds a leading marker
// byte, the message type, a zero 4-byte field, the client version, the uid, 16 filler bytes, the
// content-processing byte (0) and the content length: 1+1+4+4+8+16+1+4 = 39. Replies share this
// size, which is why readers start at offset 39.
std::string frame(uint8_t type, uint64_t uid, const std::string& content, uint32_t clientVersion = 0) {
    Msg h;
    h.u8(0x76).u8(type).u32(0).u32(clientVersion).u64(uid);
    h.b += std::string(16, '\x11');
    h.u8(0).u32(static_cast<uint32_t>(content.size()));
    return h.b + content;
}

// Produces lower-case hex, two digits per byte with the high nibble first: byte 0xA5 gives "a5".
std::string hexOf(const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

// One-shot digest of data with the given OpenSSL algorithm. Returns raw bytes of the algorithm's
// length: 16 for MD5, 20 for SHA-1.
std::string digestOf(const EVP_MD* md, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), len);
}

// The content id computed directly from its definition.
std::string referenceGcid(const std::string& content) {
    // Empty content is given a fixed id of forty 'f' characters instead of a digest.
    if (content.empty())
        return std::string(40, 'f');
    // One level takes the MD5 of each 4096-byte block (the last block may be short), concatenates
    // those digests, and returns the SHA-1 of the concatenation.
    auto oneLevel = [](const std::string& buf) {
        std::string cat;
        for (size_t off = 0; off < buf.size(); off += 4096)
            cat += digestOf(EVP_md5(), buf.substr(off, 4096));
        return digestOf(EVP_sha1(), cat);
    };
    // Up to 4194304 bytes (4 MiB), a single level gives the id. Above that, each 4 MiB part gets
    // its own one-level SHA-1, and the id is the SHA-1 over those 20-byte results. For example,
    // 4194304 + 5000 bytes form two parts, so the final SHA-1 runs over 40 bytes.
    if (content.size() <= 4194304)
        return hexOf(oneLevel(content));
    std::string cat;
    for (size_t off = 0; off < content.size(); off += 4194304)
        cat += oneLevel(content.substr(off, 4194304));
    return hexOf(digestOf(EVP_sha1(), cat));
}

// Deterministic pseudo-random bytes from a linear congruential generator, so a test can rebuild
// the same content from its size and seed. The seed is scrambled once before use, and each byte is
// bits 16 to 23 of the state after one step.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// What login returns and later messages send back: the uid, the raw session id (16 bytes, as the
// login test checks) and the version reported at login.
struct Session {
    uint64_t uid = 0;
    std::string sid;
    uint32_t version = 0;
};

// One change record from an update reply, as the tests read it. The tests see type 1 for entries
// sent as present and type 2 for deletions.
struct Change {
    uint8_t type = 0;
    bool isDir = false;
    // gcid is stored as hex; update converts it from the raw bytes on the wire.
    std::string path, gcid, selvoId;
    uint64_t size = 0;
};

// The per-tree part of an update reply. endVersion is how far this page reaches and version is the
// tree's current version. Paging goes on while endVersion is below version.
struct TreeUpdate {
    uint64_t nsid = 0;
    uint32_t endVersion = 0, version = 0;
    std::vector<Change> changes;
};

// One commit entry. Type 1 creates or replaces and type 2 deletes. oldGcid is the content the
// client last saw, empty for a new path, and version is the client's known tree version. Tests
// build items positionally in field order, so reordering the fields would change every case.
struct CommitItem {
    std::string path;
    uint8_t type = 1;
    bool isDir = false;
    std::string oldGcid, gcid, selvoId;
    uint64_t size = 0;
    uint32_t version = 0;
};

// Fixture: each test gets a fresh server on its own temporary data folder and an HTTP client on
// the server's loopback port. The helpers below speak the binary protocol, the passport and the
// file service through that client.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/vorlen-server-test-XXXXXX";
        dir_ = mkdtemp(tmpl);
        start();
    }
    void TearDown() override {
        // The server is destroyed before its folder is removed, so it has stopped before its data
        // goes.
        server_.reset();
        fs::remove_all(dir_);
    }
    void start() {
        ServerOptions o;
        o.dataDir = dir_ + "/data";
        server_ = std::make_unique<Server>(o);
        // These settings are written after construction and before start. 1000 password iterations
        // keep each login's hashing short, and the 5 s push poll bounds how long the push test's
        // poll waits.
        svc().setSetting("passwordIterations", "1000");
        svc().setSetting("pushPollSeconds", "5");
        ASSERT_TRUE(server_->start());
        // The client can only be built after start, because it needs the port the server reports.
        cli_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
        cli_->set_read_timeout(20, 0);
    }
    // Drops the client first and then the server, and starts again on the same data folder.
    // start() writes its two settings again.
    void restart() {
        cli_.reset();
        server_.reset();
        start();
    }
    Service& svc() { return server_->service(); }
    httplib::Client& cli() { return *cli_; }

    // Every test user's password is "pw-" plus the name, which accessToken and the web sign-in
    // tests rely on. legacy selects the older account kind used in the merge test.
    uint64_t addUser(const std::string& name, bool legacy = false) {
        return svc().createUser(name, "pw-" + name, legacy);
    }

    // Posts an OAuth2 token request with the service's own client id and secret added to the given
    // fields. It expects HTTP 200 in every case, so refusals show up as error_code in the JSON. A
    // body that does not parse yields an empty Json.
    vls::Json tokenRequest(const httplib::Params& extra) {
        httplib::Params p = extra;
        p.emplace("client_id", svc().setting("passportClientID"));
        p.emplace("client_secret", svc().setting("passportClientSecret"));
        auto r = cli().Post("/passport/oauth2/token", p);
        EXPECT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        return vls::Json::parse(r->body).value_or(vls::Json());
    }
    std::string accessToken(const std::string& name) {
        auto j = tokenRequest({{"grant_type", "password"}, {"username", name}, {"password", "pw-" + name}});
        return j["access_token"].str();
    }

    // Sends one framed message to "/" and returns a reader placed at offset 39, past the reply
    // header, so callers begin at the status field. A failed transfer returns an empty reader, and
    // its first read marks it not ok.
    Rd binary(uint8_t type, uint64_t uid, const std::string& content, uint32_t clientVersion = 0) {
        auto r = cli().Post("/", frame(type, uid, content, clientVersion), "application/octet-stream");
        EXPECT_TRUE(r);
        if (!r)
            return Rd{};
        EXPECT_EQ(r->status, 200);
        EXPECT_GE(r->body.size(), 39u);
        Rd rd{r->body};
        rd.p = 39;
        return rd;
    }

    // Login message: returns the user record's status and the session.
    uint16_t login(const std::string& token, Session& s, Rd* rest = nullptr) {
        // Login (type 17) sends the access token and two fixed numbers. The reply is read in
        // order: status, uid, session id and version, then two 64-bit values and a string that are
        // skipped.
        Msg m;
        m.str(token).u32(11).u32(80001);
        Rd r = binary(17, 0, m.b);
        uint16_t st = r.u16();
        s.uid = r.u64();
        s.sid = r.str();
        s.version = r.u32();
        r.u64();
        r.u64();
        r.str();
        // The session fields are filled even when the status is not zero. rest receives the reader
        // placed after the fixed fields, so the merge test can read the extra data some statuses
        // carry.
        if (rest)
            *rest = r;
        return st;
    }
    Session loginOk(const std::string& name) {
        Session s;
        EXPECT_EQ(login(accessToken(name), s), 0);
        return s;
    }

    // Ping (type 5) returns one tuple per tree the user sees: tree id, current version, membership
    // state and mount path. The shared-folder test sees state 1 once invited and 3 once joined. On
    // a non-zero status the list is empty, so only status tells a refusal apart from an empty
    // result. Six header values before the count are skipped.
    std::vector<std::tuple<uint64_t, uint32_t, uint16_t, std::string>> ping(const Session& s,
                                                                            uint16_t* status = nullptr) {
        Msg m;
        m.str(s.sid).u32(1).u64(0).u32(1);
        Rd r = binary(5, s.uid, m.b);
        uint16_t st = r.u16();
        if (status)
            *status = st;
        std::vector<std::tuple<uint64_t, uint32_t, uint16_t, std::string>> out;
        if (st)
            return out;
        r.u32();
        r.u64();
        r.u64();
        r.u32();
        r.u32();
        r.u32();
        uint32_t n = r.u32();
        for (uint32_t i = 0; i < n; ++i) {
            uint64_t nsid = r.u64();
            uint32_t v = r.u32();
            uint16_t pst = r.u16();
            out.emplace_back(nsid, v, pst, r.str());
        }
        EXPECT_TRUE(r.ok);
        return out;
    }

    // Update (type 6) asks for each tree with its id, the client's local version, a zero, the root
    // path and a flag. The reply has two 64-bit values and a counted list of host strings, both
    // skipped, then the trees. Each change is read as type, folder flag, path, raw content id and
    // size, then a skipped byte and 64-bit value, then the file-service id.
    std::vector<TreeUpdate> update(const Session& s, const std::vector<std::pair<uint64_t, uint32_t>>& trees,
                                   uint16_t* status = nullptr) {
        Msg m;
        m.str(s.sid).u32(1).u32(static_cast<uint32_t>(trees.size()));
        // A local version of 0 means the client has nothing yet. The paging test shows such a
        // request is answered with the current entries rather than with history.
        for (auto [nsid, local] : trees)
            m.u64(nsid).u32(local).u32(0).str("/").u8(1);
        Rd r = binary(6, s.uid, m.b);
        uint16_t st = r.u16();
        if (status)
            *status = st;
        std::vector<TreeUpdate> out;
        // On a refused status the body is left unparsed.
        if (st)
            return out;
        r.u64();
        r.u64();
        uint32_t hosts = r.u32();
        for (uint32_t i = 0; i < hosts; ++i)
            r.str();
        uint32_t n = r.u32();
        for (uint32_t i = 0; i < n; ++i) {
            TreeUpdate t;
            t.nsid = r.u64();
            t.endVersion = r.u32();
            t.version = r.u32();
            r.u8();
            uint32_t c = r.u32();
            for (uint32_t k = 0; k < c; ++k) {
                Change ch;
                ch.type = r.u8();
                ch.isDir = r.u8() != 0;
                ch.path = r.str();
                ch.gcid = hexOf(r.str());
                ch.size = r.u64();
                r.u8();
                r.u64();
                ch.selvoId = r.str();
                t.changes.push_back(ch);
            }
            out.push_back(t);
        }
        EXPECT_TRUE(r.ok);
        return out;
    }

    // Commit: returns the per-entry outcomes in order and the reported versions.
    std::vector<uint16_t> commit(const Session& s, const std::vector<CommitItem>& items,
                                 uint16_t* status = nullptr,
                                 std::vector<std::pair<uint64_t, uint32_t>>* versions = nullptr) {
        // Commit (type 7) labels each item "action-i". The reply echoes these labels in order,
        // each with its outcome, and the loop checks the echo so a reordering is caught. Each item
        // also carries fixed filler: empty strings, a fixed number, a zero, a zero byte. After the
        // outcomes comes a list of (tree, version) pairs, which versions collects.
        Msg m;
        m.str(s.sid).str("").u32(static_cast<uint32_t>(items.size()));
        for (size_t i = 0; i < items.size(); ++i) {
            const auto& it = items[i];
            // Hex ids go on the wire as raw bytes. An empty string becomes an empty field, which
            // is how creations say they saw no old content.
            auto bytes = [](const std::string& hex) { return fromHex(hex).value_or(std::string()); };
            m.str("action-" + std::to_string(i))
                .u8(it.type)
                .u8(it.isDir ? 1 : 0)
                .str(it.path)
                .str(bytes(it.oldGcid));
            m.str("").str(bytes(it.gcid)).u64(it.size).u64(1700000000).u64(0).u32(it.version).u8(0).str("");
            m.str(it.selvoId);
        }
        Rd r = binary(7, s.uid, m.b);
        uint16_t st = r.u16();
        if (status)
            *status = st;
        // Parsing continues whatever the status is. Even a refused commit carries the two 64-bit
        // values and an outcome count, which the login test checks is zero.
        r.u64();
        r.u64();
        uint32_t n = r.u32();
        std::vector<uint16_t> out;
        for (uint32_t i = 0; i < n; ++i) {
            EXPECT_EQ(r.str(), "action-" + std::to_string(i));
            out.push_back(r.u16());
        }
        uint32_t nv = r.u32();
        for (uint32_t i = 0; i < nv; ++i) {
            uint64_t nsid = r.u64();
            uint32_t v = r.u32();
            if (versions)
                versions->emplace_back(nsid, v);
        }
        EXPECT_TRUE(r.ok);
        return out;
    }

    // File-service token: the signature is the MD5 hex of the appKey setting, the millisecond
    // timestamp and the appSecret setting, joined in that order. The test asserts code 0 and
    // returns data.token.
    std::string selvoToken() {
        std::string ts = std::to_string(nowMs());
        std::string sig = md5Hex(svc().setting("appKey") + ts + svc().setting("appSecret"));
        auto r = cli().Get(("/rest/1.0/token?appKey=vorlen&timestamp=" + ts + "&signature=" + sig).c_str());
        EXPECT_TRUE(r);
        auto j = vls::Json::parse(r->body).value_or(vls::Json());
        EXPECT_EQ(j["code"].integer(-1), 0);
        return j["data"]["token"].str();
    }
    // Single upload with multipart fields token, optional md5 and file, in that order. An empty
    // md5 argument leaves the field out. Returns the parsed JSON, or an empty Json when the
    // transfer failed.
    vls::Json uploadSmall(const std::string& token, const std::string& content, const std::string& md5 = "") {
        httplib::MultipartFormDataItems items = {{"token", token, "", ""}};
        if (!md5.empty())
            items.push_back({"md5", md5, "", ""});
        items.push_back({"file", content, "a.bin", "application/octet-stream"});
        auto r = cli().Post("/rest/1.0/file", items);
        EXPECT_TRUE(r);
        return vls::Json::parse(r ? r->body : "").value_or(vls::Json());
    }
    // Query and cookie of a signed request for the given prefix.
    std::pair<std::string, httplib::Headers> signedQuery(const std::string& token, uint64_t uid,
                                                         const std::string& prefix,
                                                         const std::string& secret = "") {
        // The acl is the MD5 hex of the prefix, timestamp, uid, the fixed string "VidAzor" and the
        // secret, concatenated. The prefix is whatever id is requested: a file id, content id or
        // chunk id. The cookie repeats the uid and the fixed string. Passing a secret other than
        // appSecret yields a signature the download test expects to be refused with 403.
        std::string ts = std::to_string(nowMs());
        std::string acl = md5Hex(prefix + ts + std::to_string(uid) + "VidAzor" +
                                 (secret.empty() ? svc().setting("appSecret") : secret));
        httplib::Headers h = {{"Cookie", "SELVO_UID=" + std::to_string(uid) + ";SELVO_ACL=VidAzor"}};
        return {"token=" + token + "&timestamp=" + ts + "&acl=" + acl, h};
    }

    // Per-test temporary folder. The server keeps its data in the data subfolder, where the admin
    // test also reads admin-token.
    std::string dir_;
    std::unique_ptr<Server> server_;
    std::unique_ptr<httplib::Client> cli_;
};

} // namespace

TEST(ServerWire, HeaderAndFieldsAreBigEndianAndCounted) {
    // The exact bytes of a login request and the helpers' encodings.
    Msg m;
    m.str("abc");
    EXPECT_EQ(m.b, std::string("\x00\x00\x00\x03"
                               "abc",
                               7));
    // An empty login frame is exactly the 39-byte header. uid 1 sits big-endian at bytes 10 to 17,
    // and the content length, zero here, sits at bytes 35 to 38.
    std::string f = frame(17, 1, "");
    ASSERT_EQ(f.size(), 39u);
    EXPECT_EQ(static_cast<unsigned char>(f[0]), 0x76);
    EXPECT_EQ(f.substr(10, 8), std::string("\0\0\0\0\0\0\0\x01", 8));
    EXPECT_EQ(f.substr(35, 4), std::string(4, '\0'));
    // The server's own ByteWriter has to agree with the test's builder: 0x1234 followed by 1 as
    // eight bytes gives these ten bytes.
    ByteWriter w;
    w.u16(0x1234);
    w.u64(1);
    EXPECT_EQ(w.bytes(), std::string("\x12\x34\0\0\0\0\0\0\0\x01", 10));
}

TEST(ServerWire, ContentIdMatchesItsDefinition) {
    // The sizes straddle each boundary of the definition: empty, one byte, exactly one 4096-byte
    // block, several blocks, exactly one 4 MiB part, and just past it so the two-level form is
    // used.
    for (size_t n :
         {size_t(0), size_t(1), size_t(4096), size_t(9000), size_t(4194304), size_t(4194304 + 5000)}) {
        std::string c = pattern(n, static_cast<unsigned>(n));
        EXPECT_EQ(gcidOf(c), referenceGcid(c)) << n;
    }
}

TEST(ServerWire, PathsWithDotsEmptyOrNulComponentsAreInvalid) {
    // Refused: empty, relative, a trailing slash, '.' or '..' components, empty components, an
    // embedded NUL (the explicit length keeps it in the string), and a backslash.
    for (const std::string& bad : std::vector<std::string>{"", "a", "/a/", "/a/../b", "/./a", "//a",
                                                           std::string("/a\0b", 4), "/a\\b", "/.."})
        EXPECT_FALSE(isValidTreePath(bad)) << bad;
    // Only whole '.' and '..' components are refused. '..a' and 'b..' are ordinary names, and so
    // are spaces and non-ASCII characters.
    for (const std::string& good : std::vector<std::string>{"/a", "/a b/c.txt", "/文件/x", "/..a/b.."})
        EXPECT_TRUE(isValidTreePath(good)) << good;
}

TEST_F(ServerTest, PasswordGrantRefreshAndCaptcha) {
    addUser("alice");
    auto ok = tokenRequest({{"grant_type", "password"}, {"username", "alice"}, {"password", "pw-alice"}});
    ASSERT_FALSE(ok["access_token"].str().empty());
    EXPECT_EQ(ok["token_type"].str(), "bearer");
    EXPECT_GT(ok["expire_in"].integer(), 0);

    // Refresh rotates: the old refresh token is refused afterwards.
    std::string rt = ok["refresh_token"].str();
    // A refresh token works once and yields a new access token. Presenting the same refresh token
    // again gives 40011, which shows the old one was replaced.
    auto refreshed = tokenRequest({{"grant_type", "refresh_token"}, {"refresh_token", rt}});
    EXPECT_FALSE(refreshed["access_token"].str().empty());
    EXPECT_EQ(tokenRequest({{"grant_type", "refresh_token"}, {"refresh_token", rt}})["error_code"].integer(),
              40011);

    // An unknown user name gets 40004, a different code from a wrong password's 40005.
    EXPECT_EQ(
        tokenRequest({{"grant_type", "password"}, {"username", "nobody"}, {"password", "x"}})["error_code"]
            .integer(),
        40004);
    // Wrong passwords, then the captcha is required; a wrong answer is refused with a new captcha.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(tokenRequest(
                      {{"grant_type", "password"}, {"username", "alice"}, {"password", "bad"}})["error_code"]
                      .integer(),
                  40005);
    // After three wrong passwords, the correct password alone no longer works: 20014 asks for a
    // captcha and supplies its id and image URL.
    auto need = tokenRequest({{"grant_type", "password"}, {"username", "alice"}, {"password", "pw-alice"}});
    EXPECT_EQ(need["error_code"].integer(), 20014);
    std::string cc = need["cc_id"].str();
    ASSERT_FALSE(cc.empty());
    std::string url = need["check_code_url"].str();
    // Only the part from /passport/ onward is kept, so the request reaches this client's host and
    // port whatever host the URL names. "BM" is how a BMP file begins.
    auto img = cli().Get(url.substr(url.find("/passport/")).c_str());
    ASSERT_TRUE(img);
    EXPECT_EQ(img->status, 200);
    EXPECT_EQ(img->body.substr(0, 2), "BM");
    // A wrong answer gets 40010 and a fresh cc_id, and the right answer below is given for that
    // new id.
    auto wrong = tokenRequest({{"grant_type", "password"},
                               {"username", "alice"},
                               {"password", "pw-alice"},
                               {"cc_id", cc},
                               {"check_code", "xxxx"}});
    EXPECT_EQ(wrong["error_code"].integer(), 40010);
    std::string cc2 = wrong["cc_id"].str();
    // The right answer is read from the service directly, so the test never has to read the image.
    auto right = tokenRequest({{"grant_type", "password"},
                               {"username", "alice"},
                               {"password", "pw-alice"},
                               {"cc_id", cc2},
                               {"check_code", *svc().captchaCode(cc2)}});
    EXPECT_FALSE(right["access_token"].str().empty());

    // Wrong client credentials fail even with the correct password, and the reply carries the
    // OAuth error string invalid_client rather than an error_code.
    auto badClient = cli().Post("/passport/oauth2/token",
                                "grant_type=password&username=alice&password=pw-alice"
                                "&client_id=x&client_secret=y",
                                "application/x-www-form-urlencoded");
    EXPECT_EQ(vls::Json::parse(badClient->body)->operator[]("error").str(), "invalid_client");
}

TEST_F(ServerTest, LoginSessionsAndTheirRefusals) {
    uint64_t alice = addUser("alice");
    uint64_t bob = addUser("bob");
    Session s;
    EXPECT_EQ(login(accessToken("alice"), s), 0);
    EXPECT_EQ(s.uid, alice);
    // Session ids are 16 raw bytes.
    EXPECT_EQ(s.sid.size(), 16u);
    uint16_t st = 99;
    ping(s, &st);
    EXPECT_EQ(st, 0);

    Session bad;
    EXPECT_EQ(login("not-a-token", bad), code::kTokenInvalid);

    // A session presented under another user's id is refused.
    Session stolen = s;
    // Only the uid in the frame is changed. The session belongs to alice, so presenting it under
    // bob's id gets its own code, distinct from an unknown session.
    stolen.uid = bob;
    ping(stolen, &st);
    EXPECT_EQ(st, code::kSessionOtherUser);
    Session unknown{alice, std::string(16, 'x'), 0};
    ping(unknown, &st);
    EXPECT_EQ(st, code::kSessionUnknown);

    std::string out, err;
    // expire-sessions ends alice's sessions. With --revoke, further below, the same kind of
    // session answers kSessionRevoked instead of kSessionExpired.
    ASSERT_EQ(runAdminCommand(svc(), {"expire-sessions", "alice"}, out, err), 0);
    ping(s, &st);
    EXPECT_EQ(st, code::kSessionExpired);
    // A refused commit still carries a (empty) result after its status.
    EXPECT_TRUE(commit(s, {{"/x", 1, true}}, &st).empty());
    EXPECT_EQ(st, code::kSessionExpired);
    s = loginOk("alice");
    ASSERT_EQ(runAdminCommand(svc(), {"expire-sessions", "alice", "--revoke"}, out, err), 0);
    ping(s, &st);
    EXPECT_EQ(st, code::kSessionRevoked);

    // Below the minimum client version every message answers 10223.
    s = loginOk("alice");
    // The minimum is compared with the client version in the frame, which these helpers always
    // send as 0. Any setting above 0 therefore forces an update, and login is refused the same
    // way.
    svc().setSetting("minClientVersion", "5");
    ping(s, &st);
    EXPECT_EQ(st, code::kForcedUpdate);
    EXPECT_EQ(login(accessToken("alice"), bad), code::kForcedUpdate);
    // Set back so the rest of the test can log in.
    svc().setSetting("minClientVersion", "0");

    // Auth code opens the web version with the user's files.
    s = loginOk("alice");
    // Message type 4 returns an auth code for the web pages. The code's raw bytes go in the query
    // as hex, and a code that is not known gets 403.
    Rd r = binary(4, s.uid, Msg().str(s.sid).b);
    ASSERT_EQ(r.u16(), 0);
    std::string code = hexOf(r.str());
    auto web = cli().Get(("/web?authcode=" + code).c_str());
    EXPECT_EQ(web->status, 200);
    EXPECT_NE(web->body.find("alice"), std::string::npos);
    EXPECT_EQ(cli().Get("/web?authcode=00")->status, 403);

    // Malformed framing is refused, not crashed on.
    EXPECT_EQ(cli().Post("/", std::string(10, 'x'), "application/octet-stream")->status, 400);
    // Byte 38 is the low byte of the content length. A value of 9 disagrees with the 3 bytes sent,
    // so the frame is refused at HTTP level with 400 rather than with a status inside the body.
    std::string f = frame(5, alice, "abc");
    f[38] = 9; // content length disagrees
    EXPECT_EQ(cli().Post("/", f, "application/octet-stream")->status, 400);
    // This ping is well framed, but its content is too short to parse: a string length of 200 with
    // nothing after it. It gets kBadRequest inside a normal 200 reply.
    Rd shortPing = binary(5, alice, Msg().u32(200).b);
    EXPECT_EQ(shortPing.u16(), code::kBadRequest);
}

TEST_F(ServerTest, LegacyAccountsMergeIntoPassportAccounts) {
    uint64_t pass = addUser("pat");
    uint64_t legacy = addUser("leg", true);
    std::string out, err;
    // link-legacy pairs the legacy account leg with the passport account pat before any merge.
    ASSERT_EQ(runAdminCommand(svc(), {"link-legacy", "leg", "pat"}, out, err), 0) << err;

    // Files of the legacy account; one path clashes with different content in the passport space.
    std::string tok = selvoToken();
    auto a = uploadSmall(tok, "legacy a")["data"];
    auto b = uploadSmall(tok, "passport a")["data"];
    Session ls;
    Rd rest;
    // A legacy account's login answers kLegacyAccount, and the reader left after the fixed fields
    // holds the legacy uid.
    ASSERT_EQ(login(accessToken("leg"), ls, &rest), code::kLegacyAccount);
    EXPECT_EQ(rest.u64(), legacy);
    ASSERT_EQ(commit(ls, {{"/a.txt", 1, false, "", a["gcid"].str(), a["id"].str(), 8},
                          {"/only-legacy.txt", 1, false, "", a["gcid"].str(), a["id"].str(), 8}}),
              (std::vector<uint16_t>{0, 0}));

    Session ps;
    // pat's login now answers kMergeable. It is followed by a counted list with one entry: the
    // legacy uid, a 32-bit 2, three strings that are skipped, then pat's own uid.
    ASSERT_EQ(login(accessToken("pat"), ps, &rest), code::kMergeable);
    ASSERT_EQ(rest.u32(), 1u);
    EXPECT_EQ(rest.u64(), legacy);
    EXPECT_EQ(rest.u32(), 2u);
    rest.str();
    rest.str();
    rest.str();
    EXPECT_EQ(rest.u64(), pass);
    // pat puts different content at /a.txt, so the merge has a clash to resolve.
    ASSERT_EQ(commit(ps, {{"/a.txt", 1, false, "", b["gcid"].str(), b["id"].str(), 10}}),
              (std::vector<uint16_t>{0}));

    // Merge type 0: the passport session with the legacy account's token.
    Msg m;
    // Merge (type 19) sends the target uid, the legacy account's access token, the passport
    // session id, merge type 0 and the same fixed number login sends. The reply has status 0 and
    // names pat's uid.
    m.u64(pass).str(accessToken("leg")).str(ps.sid).u8(0).u32(80001);
    Rd r = binary(19, pass, m.b);
    ASSERT_EQ(r.u16(), 0);
    EXPECT_EQ(r.u64(), pass);

    // The tree dump is tab-separated. pat's file keeps /a.txt, the clashing legacy file moves
    // under /leg/, and the legacy file with no clash keeps its path.
    ASSERT_EQ(runAdminCommand(svc(), {"tree", "pat"}, out, err), 0);
    EXPECT_NE(out.find("\t/a.txt\tF\t" + b["gcid"].str()), std::string::npos) << out;
    EXPECT_NE(out.find("\t/leg/a.txt\tF\t" + a["gcid"].str()), std::string::npos) << out;
    EXPECT_NE(out.find("\t/only-legacy.txt\tF"), std::string::npos) << out;
    // The legacy account is retired: its session ends and the passport refuses it.
    uint16_t st;
    ping(ls, &st);
    EXPECT_EQ(st, code::kSessionRevoked);
    EXPECT_EQ(
        tokenRequest({{"grant_type", "password"}, {"username", "leg"}, {"password", "pw-leg"}})["error_code"]
            .integer(),
        40013);
    Session again;
    // pat logs in with status 0 now that nothing is left to merge.
    EXPECT_EQ(login(accessToken("pat"), again), 0);
}

TEST_F(ServerTest, UpdateFeedPagesAndFirstUpdateGetsCurrentEntries) {
    addUser("alice");
    Session s = loginOk("alice");
    std::string tok = selvoToken();
    std::vector<vls::Json> files;
    for (int i = 0; i < 5; ++i)
        files.push_back(uploadSmall(tok, "content " + std::to_string(i))["data"]);
    std::vector<CommitItem> items;
    // The folder is created with the empty-content id and no file-service id. The five files
    // inside it follow, so one commit makes six entries and brings tree 0 to version 6.
    items.push_back({"/docs", 1, true, "", std::string(40, 'f'), "", 0});
    for (int i = 0; i < 5; ++i)
        items.push_back({"/docs/f" + std::to_string(i), 1, false, "", files[i]["gcid"].str(),
                         files[i]["id"].str(), static_cast<uint64_t>(files[i]["size"].integer())});
    std::vector<std::pair<uint64_t, uint32_t>> versions;
    ASSERT_EQ(commit(s, items, nullptr, &versions), std::vector<uint16_t>(6, 0));
    ASSERT_EQ(versions.size(), 1u);
    // Tree 0 is how the tests address the user's own tree. It is the only pair reported and it is
    // at version 6.
    EXPECT_EQ(versions[0], (std::pair<uint64_t, uint32_t>(0, 6)));
    // Delete one file: history now has 7 versions, the tree 5 live entries.
    ASSERT_EQ(commit(s, {{"/docs/f4", 2, false, files[4]["gcid"].str(), "", "", 0, 6}}),
              std::vector<uint16_t>{0});

    // Five live entries at two per page need three pages, which the check after the loop counts.
    svc().setSetting("updatePageSize", "2");
    // Later pages continue from a version, so they may name deletions of paths the client never
    // received; the created-then-deleted file itself is never sent as a creation.
    uint32_t local = 0;
    std::vector<std::string> seen;
    int pages = 0;
    while (true) {
        auto u = update(s, {{0, local}});
        ASSERT_EQ(u.size(), 1u);
        EXPECT_EQ(u[0].version, 7u);
        EXPECT_LE(u[0].changes.size(), 2u);
        for (const auto& c : u[0].changes) {
            if (local == 0) {
                EXPECT_EQ(c.type, 1) << "a first update starts from the current entries";
            }
            if (c.type == 1)
                seen.push_back(c.path);
        }
        // The next request starts from this page's endVersion. The loop stops when that reaches
        // the tree version. ASSERT_LT catches a page that reaches past the version, and the page
        // cap ends a loop that never reaches it.
        local = u[0].endVersion;
        ++pages;
        if (local == u[0].version)
            break;
        ASSERT_LT(local, u[0].version);
        ASSERT_LT(pages, 10);
    }
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(seen, (std::vector<std::string>{"/docs", "/docs/f0", "/docs/f1", "/docs/f2", "/docs/f3"}));

    // From a known version the feed carries the delete, with the old content id.
    auto u = update(s, {{0, 6}});
    ASSERT_EQ(u[0].changes.size(), 1u);
    EXPECT_EQ(u[0].changes[0].type, 2);
    EXPECT_EQ(u[0].changes[0].path, "/docs/f4");
    // Ping reports the same version, 7, for tree 0 as the update pages did.
    auto p = ping(s);
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(std::get<0>(p[0]), 0u);
    EXPECT_EQ(std::get<1>(p[0]), 7u);
}

TEST_F(ServerTest, CommitOutcomes) {
    addUser("alice");
    uint64_t bob = addUser("bob");
    Session s = loginOk("alice");
    Session other = loginOk("alice"); // a second device of the same account
    std::string tok = selvoToken();
    auto v1 = uploadSmall(tok, "version one")["data"];
    auto v2 = uploadSmall(tok, "version two")["data"];
    auto v3 = uploadSmall(tok, "version three")["data"];
    // Sizes are the byte lengths of the strings: "version one" and "version two" are 11, "version
    // three" is 13.
    ASSERT_EQ(commit(s, {{"/note.txt", 1, false, "", v1["gcid"].str(), v1["id"].str(), 11}}),
              std::vector<uint16_t>{0});
    // Device B replaces v1 by v2, having seen v1.
    ASSERT_EQ(
        commit(other, {{"/note.txt", 1, false, v1["gcid"].str(), v2["gcid"].str(), v2["id"].str(), 11}}),
        std::vector<uint16_t>{0});

    // Each case is committed by the first device, whose last view was v1 while the server now
    // holds v2. Stale cases compare oldGcid with the stored content. Content cases check the file
    // id, content id and size against the upload. A write whose result equals the stored content
    // passes even from a stale base. The empty-content id needs no file id, and deleting a missing
    // path succeeds.
    struct Case {
        const char* name;
        CommitItem item;
        uint16_t expected;
    } cases[] = {
        {"stale write over unseen content",
         {"/note.txt", 1, false, v1["gcid"].str(), v3["gcid"].str(), v3["id"].str(), 13},
         code::kStale},
        {"create over a path that now exists",
         {"/note.txt", 1, false, "", v3["gcid"].str(), v3["id"].str(), 13},
         code::kStale},
        {"delete of unseen content", {"/note.txt", 2, false, v1["gcid"].str(), "", "", 0}, code::kStale},
        {"unknown file id",
         {"/x.txt", 1, false, "", v3["gcid"].str(), "00112233445566778899aabbccddeeff", 13},
         code::kContentRefused},
        {"content id not the file's",
         {"/x.txt", 1, false, "", v3["gcid"].str(), v1["id"].str(), 13},
         code::kContentRefused},
        {"size not the file's",
         {"/x.txt", 1, false, "", v3["gcid"].str(), v3["id"].str(), 99},
         code::kContentRefused},
        {"dot-dot path", {"/a/../b", 1, true, "", "", "", 0}, code::kBadPath},
        {"empty component", {"/a//b", 1, true, "", "", "", 0}, code::kBadPath},
        {"file below a file", {"/note.txt/inner", 1, true, "", "", "", 0}, code::kTypeClash},
        {"same content again",
         {"/note.txt", 1, false, v1["gcid"].str(), v2["gcid"].str(), v2["id"].str(), 11},
         code::kOk},
        {"empty file without an id", {"/empty", 1, false, "", std::string(40, 'f'), "", 0}, code::kOk},
        {"delete of a missing path", {"/missing", 2, false, v1["gcid"].str(), "", "", 0}, code::kOk},
    };
    // Each case is a separate one-item commit, so its outcome is the only one in the reply.
    for (const auto& c : cases)
        EXPECT_EQ(commit(s, {c.item}), std::vector<uint16_t>{c.expected}) << c.name;

    // The winner's content stays; the refused write lost nothing on the server.
    EXPECT_EQ(svc().entry(svc().userById(s.uid)->ownTid, "/note.txt")->gcid, v2["gcid"].str());

    // Folder deletion with an item the deleting client did not remove is refused.
    ASSERT_EQ(commit(s, {{"/dir/keep.txt", 1, false, "", v3["gcid"].str(), v3["id"].str(), 13}}),
              std::vector<uint16_t>{0});
    // The folder delete carries the empty-content id as its old content. It is stale while
    // /dir/keep.txt, which it did not name, still exists. Deleting the file first in the same
    // message lets the folder delete pass, so entries take effect in order.
    EXPECT_EQ(commit(s, {{"/dir", 2, true, std::string(40, 'f'), "", "", 0}}),
              std::vector<uint16_t>{code::kStale});
    EXPECT_EQ(commit(s, {{"/dir/keep.txt", 2, false, v3["gcid"].str(), "", "", 0},
                         {"/dir", 2, true, std::string(40, 'f'), "", "", 0}}),
              (std::vector<uint16_t>{0, 0}));

    // Quota: a commit that would exceed it is refused with 10801.
    std::string out, err;
    // The quota of 20 is low enough that adding the 13-byte v3 to what alice already holds goes
    // past it.
    ASSERT_EQ(runAdminCommand(svc(), {"set-quota", "alice", "20"}, out, err), 0);
    EXPECT_EQ(commit(s, {{"/big.txt", 1, false, "", v3["gcid"].str(), v3["id"].str(), 13}}),
              std::vector<uint16_t>{code::kQuota});

    // The reported version skips nothing: after another device's change the client keeps its own.
    std::vector<std::pair<uint64_t, uint32_t>> versions;
    // The client reports version 1 while the tree is several versions ahead. The reply must hand
    // back that same 1, so the client still fetches what it has not seen.
    uint32_t stale = 1;
    commit(s, {{"/n2.txt", 1, false, "", v1["gcid"].str(), v1["id"].str(), 11, stale}}, nullptr, &versions);
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0].second, stale);
    (void)bob;
}

TEST_F(ServerTest, FileServiceUploadDedupeChunksRangesAndSignatures) {
    uint64_t uid = addUser("alice");
    std::string tok = selvoToken();
    ASSERT_FALSE(tok.empty());
    // Token refused with a wrong signature.
    auto badTok = cli().Get(
        ("/rest/1.0/token?appKey=vorlen&timestamp=" + std::to_string(nowMs()) + "&signature=00").c_str());
    // signature=00 can never match an MD5 hex, so any nonzero code passes this check.
    EXPECT_NE(vls::Json::parse(badTok->body)->operator[]("code").integer(), 0);

    // Small upload; the same content again gives the same file; a wrong MD5 is refused.
    std::string small = pattern(100000, 1);
    // status 20 is expected both here and for a finished transaction, whereas a transaction just
    // begun reports 0.
    auto f1 = uploadSmall(tok, small)["data"];
    EXPECT_EQ(f1["gcid"].str(), referenceGcid(small));
    EXPECT_EQ(f1["status"].integer(), 20);
    // Uploading identical bytes again returns the existing file id rather than a new one.
    EXPECT_EQ(uploadSmall(tok, small)["data"]["id"].str(), f1["id"].str());
    // Thirty-two zeros are not the MD5 of "x", so this upload is refused.
    EXPECT_NE(uploadSmall(tok, "x", std::string(32, '0'))["code"].integer(), 0);
    // An unknown token gets code 401 in the JSON body.
    EXPECT_EQ(uploadSmall("bad-token", "x")["code"].integer(), 401);
    // Empty content gets the fixed all-'f' content id and a size of 0.
    auto empty = uploadSmall(tok, "")["data"];
    EXPECT_EQ(empty["gcid"].str(), std::string(40, 'f'));
    EXPECT_EQ(empty["size"].integer(), 0);
    // file/head looks a file up by content id. An id of forty zeros names nothing and gets a
    // nonzero code.
    auto head = cli().Get(("/rest/1.1/file/head?token=" + tok + "&gcid=" + f1["gcid"].str()).c_str());
    EXPECT_EQ(vls::Json::parse(head->body)->operator[]("data")["id"].str(), f1["id"].str());
    head = cli().Get(("/rest/1.1/file/head?token=" + tok + "&gcid=" + std::string(40, '0')).c_str());
    EXPECT_NE(vls::Json::parse(head->body)->operator[]("code").integer(), 0);

    // A transaction of two chunks; the second chunk is already held and only committed.
    std::string big = pattern(4194304 + 70000, 2);
    // big is one full 4 MiB chunk plus 70000 bytes, so the transaction has two chunks and c2 is
    // the short tail.
    std::string c1 = big.substr(0, 4194304), c2 = big.substr(4194304);
    uploadSmall(tok, c2); // puts chunk 2's bytes on the service
    // Beginning a transaction declares the total size, the chunk count and an extension. The
    // returned id serves as fileId in every chunk call that follows.
    auto begin = cli().Get(("/rest/1.0/file/transaction?token=" + tok +
                            "&size=" + std::to_string(big.size()) + "&number=2&ext=bin")
                               .c_str());
    auto tx = vls::Json::parse(begin->body)->operator[]("data");
    std::string txid = tx["id"].str();
    ASSERT_FALSE(txid.empty());
    EXPECT_EQ(tx["status"].integer(), 0);
    std::string c1md5 = md5Hex(c1), c2md5 = md5Hex(c2);
    // chunk/head asks whether a chunk with this MD5 and content id is already held. Chunk 1 was
    // never sent, so the answer is a miss.
    auto miss = cli().Get(("/rest/1.1/file/chunk/head?token=" + tok + "&fileId=" + txid + "&md5=" + c1md5 +
                           "&gcid=" + toHex(fromHex(referenceGcid(c1)).value(), true) + "&sequence=1")
                              .c_str());
    EXPECT_NE(vls::Json::parse(miss->body)->operator[]("code").integer(), 0);
    // Chunk 1 goes up with its bytes and its MD5.
    auto up =
        cli().Post("/rest/1.0/file/chunk",
                   httplib::MultipartFormDataItems{{"token", tok, "", ""},
                                                   {"fileId", txid, "", ""},
                                                   {"sequence", "1", "", ""},
                                                   {"md5", c1md5, "", ""},
                                                   {"file", c1, "big.bin", "application/octet-stream"}});
    EXPECT_EQ(vls::Json::parse(up->body)->operator[]("code").integer(), 0) << up->body;
    // Chunk 2's bytes are already present from the earlier single upload, so chunk/head hits.
    auto hit = cli().Get(("/rest/1.1/file/chunk/head?token=" + tok + "&fileId=" + txid + "&md5=" + c2md5 +
                          "&gcid=" + toHex(fromHex(referenceGcid(c2)).value(), true) + "&sequence=2")
                             .c_str());
    EXPECT_EQ(vls::Json::parse(hit->body)->operator[]("code").integer(), 0) << hit->body;
    // A chunk post with no file part only ties the chunk already held to the transaction, by
    // sequence and MD5.
    auto commitChunk =
        cli().Post("/rest/1.0/file/chunk", "token=" + tok + "&fileId=" + txid + "&sequence=2&md5=" + c2md5,
                   "application/x-www-form-urlencoded");
    EXPECT_EQ(vls::Json::parse(commitChunk->body)->operator[]("code").integer(), 0) << commitChunk->body;
    // Ending the transaction yields a file whose content id is the two-level id of the whole
    // content, not of either chunk.
    auto end = cli().Post("/rest/1.0/file/transaction", "token=" + tok + "&fileId=" + txid,
                          "application/x-www-form-urlencoded");
    auto file = vls::Json::parse(end->body)->operator[]("data");
    EXPECT_EQ(file["gcid"].str(), referenceGcid(big)) << end->body;
    EXPECT_EQ(file["status"].integer(), 20);
    std::string id = file["id"].str();

    // Metadata and downloads need a valid signature.
    auto [q, cookie] = signedQuery(tok, uid, id);
    // meta and download both reuse the query signed for this file id. chunkNumber reports the 2
    // chunks.
    auto meta = cli().Get(("/rest/1.0/file/meta?" + q + "&fileIds=" + id).c_str(), cookie);
    auto metaItem = vls::Json::parse(meta->body)->operator[]("data").array().at(0);
    EXPECT_EQ(static_cast<size_t>(metaItem["size"].integer()), big.size());
    EXPECT_EQ(metaItem["chunkNumber"].integer(), 2);
    // Signed with another secret, the download gets 403. The correct query sent without the SELVO
    // cookie gets 403 as well.
    auto [badQ, badCookie] = signedQuery(tok, uid, id, "wrong-secret");
    EXPECT_EQ(cli().Get(("/rest/1.0/file?" + badQ + "&fileIds=" + id).c_str(), badCookie)->status, 403);
    EXPECT_EQ(cli().Get(("/rest/1.0/file?" + q + "&fileIds=" + id).c_str())->status, 403) << "no cookie";

    struct RangeCase {
        std::string range;
        int status;
        std::string body;
        std::string contentRange;
    } ranges[] = {
        {"", 200, big, ""},
        {"bytes=999-", 206, big.substr(999),
         "bytes 999-" + std::to_string(big.size() - 1) + "/" + std::to_string(big.size())},
        {"bytes=4194300-4194310", 206, big.substr(4194300, 11),
         "bytes 4194300-4194310/" + std::to_string(big.size())},
        {"bytes=" + std::to_string(big.size()) + "-", 416, "", "bytes */" + std::to_string(big.size())},
    };
    for (const auto& rc : ranges) {
        httplib::Headers h = cookie;
        if (!rc.range.empty())
            h.emplace("Range", rc.range);
        auto r = cli().Get(("/rest/1.0/file?" + q + "&fileIds=" + id + "&source=selvo").c_str(), h);
        ASSERT_TRUE(r) << rc.range;
        EXPECT_EQ(r->status, rc.status) << rc.range;
        // The bodies are compared inside EXPECT_TRUE so that a failure prints sizes rather than
        // megabytes of bytes.
        EXPECT_TRUE(r->body == rc.body) << rc.range << " got " << r->body.size() << " bytes";
        EXPECT_EQ(r->get_header_value("Content-Range"), rc.contentRange) << rc.range;
    }
    // Download by content id with source "vorlen".
    auto [gq, gcookie] = signedQuery(tok, uid, referenceGcid(small));
    // Every download is signed for the id it fetches. Here it is the empty upload's id, and its
    // download is a 200 with an empty body.
    auto [eq, ecookie] = signedQuery(tok, uid, empty["id"].str());
    auto emptyDown = cli().Get(("/rest/1.0/file?" + eq + "&fileIds=" + empty["id"].str()).c_str(), ecookie);
    EXPECT_EQ(emptyDown->status, 200);
    EXPECT_TRUE(emptyDown->body.empty());
    // With source=vorlen, fileIds may be a content id, which returns the small file's bytes.
    auto byGcid = cli().Get(
        ("/rest/1.0/file?" + gq + "&fileIds=" + referenceGcid(small) + "&source=vorlen").c_str(), gcookie);
    EXPECT_TRUE(byGcid->body == small);

    // Chunk records: 66-byte header then the data.
    std::string chunkId = id + "#2";
    // A chunk id is the file id, '#', and the 1-based sequence. It is URL-encoded because a bare
    // '#' would end the URL.
    auto [cq, ccookie] = signedQuery(tok, uid, chunkId);
    auto chunk = cli().Get(("/rest/1.0/chunk?" + cq + "&chunkIds=" + urlEncode(chunkId)).c_str(), ccookie);
    ASSERT_EQ(chunk->status, 200);
    ASSERT_EQ(chunk->body.size(), 66 + c2.size());
    // The 66-byte record header as read here: bytes 0-31 are the file id, 32-39 the chunk size,
    // 40-55 its raw MD5, and 58-65 the sequence. Bytes 56-57 are not checked.
    Rd rec{chunk->body};
    rec.p = 32;
    EXPECT_EQ(rec.u64(), c2.size());
    EXPECT_EQ(hexOf(chunk->body.substr(40, 16)), c2md5);
    rec.p = 58;
    EXPECT_EQ(rec.u64(), 2u);
    EXPECT_TRUE(chunk->body.substr(66) == c2);
    EXPECT_EQ(chunk->body.substr(0, 32), id);

    // Content a tree names cannot be deleted; unused content can.
    Session s = loginOk("alice");
    // Once /big.bin names the file, deleting it gets 409. The small upload, which no tree names,
    // is deleted with code 0.
    ASSERT_EQ(commit(s, {{"/big.bin", 1, false, "", file["gcid"].str(), id, big.size()}}),
              std::vector<uint16_t>{0});
    auto [dq, dcookie] = signedQuery(tok, uid, id);
    auto del = cli().Delete(("/rest/1.0/file?" + dq + "&fileIds=" + id).c_str(), dcookie);
    EXPECT_EQ(vls::Json::parse(del->body)->operator[]("code").integer(), 409);
    std::string smallId = f1["id"].str();
    auto [sq, scookie] = signedQuery(tok, uid, smallId);
    del = cli().Delete(("/rest/1.0/file?" + sq + "&fileIds=" + smallId).c_str(), scookie);
    EXPECT_EQ(vls::Json::parse(del->body)->operator[]("code").integer(), 0);
}

TEST_F(ServerTest, PushDeliversChangesAndForgetsAcknowledgedKeys) {
    uint64_t uid = addUser("alice");
    std::string appId = svc().setting("pushAppID");
    // allot.do hands out a push host and token. The digest is the MD5 hex of appId, uid and a
    // fixed suffix, and a wrong digest gets a code other than "0".
    auto allot = [&](const std::string& digest) {
        auto r = cli().Get(
            ("/allot.do?appId=" + appId + "&userid=" + std::to_string(uid) + "&digest=" + digest).c_str());
        return vls::Json::parse(r->body).value_or(vls::Json());
    };
    EXPECT_NE(allot("00")["code"].str(), "0");
    auto a = allot(md5Hex(appId + std::to_string(uid) + "qmtrzp"));
    ASSERT_EQ(a["code"].str(), "0");
    std::string host = a["host"].str(), token = a["token"].str();
    // The host reported is this server's own loopback address and port.
    EXPECT_EQ(host, "127.0.0.1:" + std::to_string(server_->port()));

    // A second device of the same account has a channel of its own.
    std::string otherToken = allot(md5Hex(appId + std::to_string(uid) + "qmtrzp"))["token"].str();
    ASSERT_NE(otherToken, token);

    // A separate client holds the long poll, so the fixture's client stays free for the commit and
    // the ack. Its 30 s timeout outlasts the 5 s poll set in start().
    httplib::Client poller("127.0.0.1", server_->port());
    poller.set_read_timeout(30, 0);
    auto pollWith = [&](const std::string& t) {
        auto r = poller.Get(("/buildconnection.do?ctype=login&appId=" + appId + "&token=" + t).c_str());
        return vls::Json::parse(r ? r->body : "").value_or(vls::Json());
    };
    auto poll = [&] { return pollWith(token); };
    // A commit by another device wakes a waiting poll.
    std::thread committer([&] {
        // The commit comes 200 ms after the thread starts, so it lands while the poll below is
        // waiting.
        Session s = loginOk("alice");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        commit(s, {{"/d", 1, true, "", "", "", 0}});
    });
    auto msg = poll();
    committer.join();
    // A type "2" message carries the changes as an st list of keyed items, and each key is
    // acknowledged through ack.do.
    ASSERT_EQ(msg["type"].str(), "2");
    ASSERT_EQ(msg["st"].array().size(), 1u);
    std::string key = msg["st"].array()[0]["key"].str();
    EXPECT_EQ(cli().Get(("/ack.do?key=" + key).c_str())->status, 200);
    // With a 1 s poll, the later poll that has nothing to deliver returns quickly, with type "1".
    svc().setSetting("pushPollSeconds", "1");
    auto other = pollWith(otherToken);
    ASSERT_EQ(other["type"].str(), "2")
        << "the first device's poll and ack do not take the change from the second";
    EXPECT_NE(other["st"].array()[0]["key"].str(), key);
    EXPECT_EQ(poll()["type"].str(), "1") << "an acknowledged key is not sent again";
    // An unknown push token is refused with HTTP 401.
    EXPECT_EQ(poller.Get(("/buildconnection.do?ctype=login&appId=" + appId + "&token=bad").c_str())->status,
              401);
}

TEST_F(ServerTest, SharedFoldersInvitationJoinAndLeave) {
    addUser("owner");
    addUser("member");
    std::string out, err;
    // create-share prints the new tree id followed by a newline, and the newline is cut off.
    ASSERT_EQ(runAdminCommand(svc(), {"create-share", "owner", "/Team"}, out, err), 0) << err;
    std::string nsid = out.substr(0, out.size() - 1);
    ASSERT_EQ(runAdminCommand(svc(), {"invite", nsid, "member"}, out, err), 0) << err;
    Session m = loginOk("member");
    // Ping lists the member's own tree first and the shared tree second; the shared tree is in
    // state 1 once invited.
    auto p = ping(m);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(std::get<2>(p[1]), 1) << "invited";
    // After joining at /Shared/Team, the state is 3 and the mount path is reported.
    ASSERT_EQ(runAdminCommand(svc(), {"join", nsid, "member", "/Shared/Team"}, out, err), 0) << err;
    p = ping(m);
    EXPECT_EQ(std::get<2>(p[1]), 3);
    EXPECT_EQ(std::get<3>(p[1]), "/Shared/Team");

    // The owner commits inside the folder; the member sees it in that tree's feed.
    Session o = loginOk("owner");
    std::string tok = selvoToken();
    auto f = uploadSmall(tok, "team file")["data"];
    ASSERT_EQ(commit(o, {{"/Team/plan.txt", 1, false, "", f["gcid"].str(), f["id"].str(), 9}}),
              std::vector<uint16_t>{0});
    // The shared tree's feed gives paths relative to the shared folder, so /Team/plan.txt in the
    // owner's tree appears here as /plan.txt.
    auto u = update(m, {{std::stoull(nsid), 0}});
    ASSERT_EQ(u.size(), 1u);
    ASSERT_EQ(u[0].changes.size(), 1u);
    EXPECT_EQ(u[0].changes[0].path, "/plan.txt");
    // The member writes through its mount path.
    ASSERT_EQ(commit(m, {{"/Shared/Team/reply.txt", 1, false, "", f["gcid"].str(), f["id"].str(), 9}}),
              std::vector<uint16_t>{0});
    // The member's write under its mount path lands at /reply.txt in the shared tree.
    EXPECT_TRUE(svc().entry(std::stoull(nsid), "/reply.txt").has_value());
    ASSERT_EQ(runAdminCommand(svc(), {"leave", nsid, "member"}, out, err), 0);
    // After leaving, writes under the old mount path get kNoPermission.
    EXPECT_EQ(commit(m, {{"/Shared/Team/late.txt", 1, false, "", f["gcid"].str(), f["id"].str(), 9}}),
              std::vector<uint16_t>{code::kNoPermission});
}

TEST_F(ServerTest, ShareLinksCheckTheSessionAndCanBeCancelled) {
    uint64_t uid = addUser("alice");
    Session s = loginOk("alice");
    std::string tok = selvoToken();
    auto f = uploadSmall(tok, "shared bytes")["data"];
    ASSERT_EQ(commit(s, {{"/pub.txt", 1, false, "", f["gcid"].str(), f["id"].str(), 12}}),
              std::vector<uint16_t>{0});
    // sharelink.php with m=open takes the uid, the session id in hex, the file path, the content
    // id and an IP. A session id of 32 zeros is refused with 403.
    auto open = [&](const std::string& sidHex) {
        return cli().Post("/interface/sharelink.php", httplib::Params{{"m", "open"},
                                                                      {"userid", std::to_string(uid)},
                                                                      {"sid", sidHex},
                                                                      {"filePath", "/pub.txt"},
                                                                      {"gcid", f["gcid"].str()},
                                                                      {"ip", "127.0.0.1"}});
    };
    EXPECT_EQ(open(std::string(32, '0'))->status, 403);
    auto r = open(hexOf(s.sid));
    auto j = vls::Json::parse(r->body).value_or(vls::Json());
    ASSERT_TRUE(j["ret"].boolean());
    // Only the part from /s/ onward is used, so the requests reach this server. The page and
    // /download then serve the file.
    std::string url = j["res"]["shareUrl"].str();
    std::string path = url.substr(url.find("/s/"));
    EXPECT_EQ(cli().Get(path.c_str())->status, 200);
    EXPECT_EQ(cli().Get((path + "/download").c_str())->body, "shared bytes");
    // The share key is the path after "/s/", and cancelling with it makes later downloads return
    // 404.
    std::string key = path.substr(3);
    auto cancel = cli().Post(("/interface/sharelink.php?m=cancel&userid=" + std::to_string(uid) +
                              "&sid=" + hexOf(s.sid) + "&ip=127.0.0.1&shareKey=" + key)
                                 .c_str());
    EXPECT_TRUE(vls::Json::parse(cancel->body)->operator[]("ret").boolean());
    EXPECT_EQ(cli().Get((path + "/download").c_str())->status, 404);
}

TEST_F(ServerTest, AdminApiNeedsItsTokenAndInjectsFaults) {
    // POST /admin/run takes a JSON args array and needs a Bearer token. A missing or wrong token
    // gets 403.
    auto run = [&](const std::string& token, const std::string& args) {
        httplib::Headers h;
        if (!token.empty())
            h.emplace("Authorization", "Bearer " + token);
        return cli().Post("/admin/run", h, "{\"args\":" + args + "}", "application/json");
    };
    EXPECT_EQ(run("", "[\"get\",\"appKey\"]")->status, 403);
    EXPECT_EQ(run("wrong", "[\"get\",\"appKey\"]")->status, 403);
    // The admin token is the first line of admin-token in the data folder.
    std::ifstream tf(dir_ + "/data/admin-token");
    std::string token;
    std::getline(tf, token);
    auto ok = run(token, "[\"get\",\"appKey\"]");
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(vls::Json::parse(ok->body)->operator[]("output").str(), "vorlen\n");

    // Fault args are method, path prefix, kind, value and count. Here "status" with 503 and a
    // count of 1 answers only the next matching request with 503.
    ASSERT_EQ(run(token, "[\"fault\",\"GET\",\"/vorlen-mac/\",\"status\",\"503\",\"1\"]")->status, 200);
    EXPECT_EQ(cli().Get("/vorlen-mac/updates.xml")->status, 503);
    EXPECT_EQ(cli().Get("/vorlen-mac/updates.xml")->status, 200) << "only the next request";
    // truncate and drop both make the client's transfer fail. corrupt keeps the body's length but
    // changes its bytes, which is checked against a clean reply fetched between the faults.
    ASSERT_EQ(run(token, "[\"fault\",\"GET\",\"/help\",\"truncate\",\"0\",\"1\"]")->status, 200);
    EXPECT_FALSE(cli().Get("/help")) << "a truncated body fails the transfer";
    ASSERT_EQ(run(token, "[\"fault\",\"GET\",\"/help\",\"drop\",\"0\",\"1\"]")->status, 200);
    EXPECT_FALSE(cli().Get("/help"));
    auto good = cli().Get("/help");
    ASSERT_TRUE(good);
    ASSERT_EQ(run(token, "[\"fault\",\"GET\",\"/help\",\"corrupt\",\"0\",\"1\"]")->status, 200);
    auto bad = cli().Get("/help");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->body.size(), good->body.size());
    EXPECT_NE(bad->body, good->body);
}

TEST_F(ServerTest, LostAndLateReplyFaultsApplyTheMessageFirst) {
    addUser("alice");
    Session s = loginOk("alice");
    uint64_t tid = svc().userById(s.uid)->ownTid;
    // Builds a one-item folder-creating commit by hand, in the same layout commit() writes. It
    // returns the raw HTTP result, so a lost reply shows up as a failed transfer.
    auto mkdir = [&](const std::string& path) {
        Msg m;
        m.str(s.sid).str("").u32(1);
        m.str("action-0").u8(1).u8(1).str(path).str("");
        m.str("")
            .str(fromHex(std::string(40, 'f')).value_or(""))
            .u64(0)
            .u64(1700000000)
            .u64(0)
            .u32(0)
            .u8(0)
            .str("");
        m.str("");
        return cli().Post("/", frame(7, s.uid, m.b), "application/octet-stream");
    };
    // Bound to commits (type 7): the ping before the commit is answered as usual.
    svc().addFault("POST", "/", "lose", 7, 1);
    uint16_t st = 1;
    ping(s, &st);
    EXPECT_EQ(st, 0);
    EXPECT_FALSE(mkdir("/lost reply")) << "the reply never arrives";
    auto made = svc().entry(tid, "/lost reply");
    ASSERT_TRUE(made) << "yet the commit took effect";
    EXPECT_TRUE(made->isDir);
    EXPECT_TRUE(mkdir("/next")) << "only the next commit";
    // VALUE 0 takes the next request of any kind on the path.
    svc().addFault("GET", "/help", "lose", 0, 1);
    EXPECT_FALSE(cli().Get("/help"));
    EXPECT_TRUE(cli().Get("/help"));

    // A late reply: the commit has taken effect before the reply comes, and pings pass at once.
    svc().addFault("POST", "/", "late", 1500, 1);
    ping(s, &st);
    EXPECT_EQ(st, 0);
    std::atomic<bool> answered{false};
    // The commit runs on its own thread while this one polls the tree every 10 ms, up to 100
    // times, about a second. The entry must appear while answered is still false, that is, before
    // the reply has come back.
    std::thread committer([&] { answered = mkdir("/late reply"); });
    std::optional<Entry> early;
    for (int i = 0; i < 100 && !early; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        early = svc().entry(tid, "/late reply");
    }
    EXPECT_TRUE(early) << "applied while the reply waits";
    EXPECT_FALSE(answered);
    committer.join();
    EXPECT_TRUE(answered);
}

TEST_F(ServerTest, StateSurvivesARestart) {
    addUser("alice");
    std::string token = accessToken("alice");
    Session s = loginOk("alice");
    std::string tok = selvoToken();
    auto f = uploadSmall(tok, "persisted")["data"];
    ASSERT_EQ(commit(s, {{"/keep.txt", 1, false, "", f["gcid"].str(), f["id"].str(), 9}}),
              std::vector<uint16_t>{0});
    // restart() keeps the data folder, so tokens, sessions, trees and uploads are all expected
    // back.
    restart();
    Session again;
    // The access token fetched before the restart still logs in.
    EXPECT_EQ(login(token, again), 0);
    uint16_t st;
    ping(s, &st);
    EXPECT_EQ(st, 0) << "sessions survive too";
    auto u = update(again, {{0, 0}});
    ASSERT_EQ(u[0].changes.size(), 1u);
    EXPECT_EQ(u[0].changes[0].path, "/keep.txt");
    // The same bytes again return the same file id, so content lookup also survives the restart.
    EXPECT_EQ(uploadSmall(tok, "persisted")["data"]["id"].str(), f["id"].str());
}

TEST_F(ServerTest, JsonCallsAndPages) {
    uint64_t uid = addUser("alice");
    std::string u = std::to_string(uid);
    size_t n = u.size();
    // The sign is the MD5 of the uid followed by its first digit, its middle third (n/3 characters
    // from n/3) and its last digit, in hex. For example, uid "100001" gives n = 6, so the input is
    // "100001" + "1" + "00" + "1".
    std::string sign = toHex(md5(u + u.substr(0, 1) + u.substr(n / 3, n / 3) + u.substr(n - 1)), true);
    auto r = cli().Post("/client1",
                        "{\"ACTION\":\"getUserInfoById\",\"PARA\":{\"uid\":\"" + u + "\",\"sign\":\"" + sign +
                            "\"}}",
                        "application/json");
    EXPECT_TRUE(vls::Json::parse(r->body)->operator[]("ret").boolean());
    // A wrong sign gets HTTP 403, and a body that is not JSON gets 400.
    r = cli().Post("/client1",
                   "{\"ACTION\":\"getUserInfoById\",\"PARA\":{\"uid\":\"" + u + "\",\"sign\":\"00\"}}",
                   "application/json");
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(cli().Post("/client1", "not json", "application/json")->status, 400);
    // Each of these pages answers a plain GET with 200.
    for (const char* p :
         {"/signup", "/recover", "/help", "/clients", "/web", "/ruvik/vorlen-mac/feedbacks/new",
          "/ruvik/vorlen-mac.json", "/vorlen-mac/updates-devel.xml"})
        EXPECT_EQ(cli().Get(p)->status, 200) << p;
    // A crash report is accepted with 201 and counted as one event under "crash:" plus the app
    // path.
    EXPECT_EQ(cli()
                  .Post("/ruvik/vorlen-mac/crashes.json", "crash[version]=1&crash[log]=x",
                        "application/x-www-form-urlencoded")
                  ->status,
              201);
    EXPECT_EQ(svc().countEvents("crash:vorlen-mac"), 1);
    // The collector checks the signature when a key is set.
    EXPECT_EQ(cli().Post("/track", "t=1&data=W10=&sign=", "application/x-www-form-urlencoded")->status, 200);
    // Once analyticsKey is set, sign must be the hex HMAC-SHA256, under that key, of t followed
    // directly by data: "1" then "W10=", with no separator.
    svc().setSetting("analyticsKey", "k");
    EXPECT_EQ(cli().Post("/track", "t=1&data=W10=&sign=00", "application/x-www-form-urlencoded")->status,
              403);
    std::string good = toHex(hmacSha256("k", "1W10="));
    EXPECT_EQ(cli().Post("/track", "t=1&data=W10=&sign=" + good, "application/x-www-form-urlencoded")->status,
              200);
}

TEST_F(ServerTest, RepliesAreGzippedWhenTheSettingAsks) {
    addUser("alice");
    Session s = loginOk("alice");
    svc().setSetting("gzipReplies", "1");
    // A ping with a session id and a zero 32-bit field. With gzipReplies on, byte 34 of the reply
    // header is 1 and the content after offset 39 is gzip-compressed.
    auto r = cli().Post("/", frame(5, s.uid, Msg().str(s.sid).u32(0).b), "application/octet-stream");
    ASSERT_TRUE(r);
    ASSERT_GT(r->body.size(), 39u);
    EXPECT_EQ(r->body[34], 1) << "content processing: inflate";
    auto content = gzipInflate(r->body.substr(39));
    ASSERT_TRUE(content);
    Rd rd{*content};
    EXPECT_EQ(rd.u16(), 0);
    EXPECT_EQ(rd.u32(), 0x7F000001u);
}

TEST_F(ServerTest, OversizedBodiesAreRefused) {
    // 17 MiB sent to the binary endpoint is over the 16 MiB limit that
    // ConnectionsAreBoundedInTimeAndNumber probes with 16777217, so it gets 413.
    auto r = cli().Post("/", std::string(17u << 20, 'x'), "application/octet-stream");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    std::string tok = selvoToken();
    // One byte past 10 MiB in a single upload gets a nonzero code.
    auto j = uploadSmall(tok, std::string((10u << 20) + 1, 'y'));
    EXPECT_NE(j["code"].integer(), 0);
}

TEST(ServerTls, ServesHttpsWithTheGivenCertificate) {
    char tmpl[] = "/tmp/vorlen-server-tls-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir + "/key.pem -out " + dir +
                      "/cert.pem -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null";
    if (std::system(cmd.c_str()) != 0)
        GTEST_SKIP() << "openssl cannot make a certificate here";
    ServerOptions o;
    o.dataDir = dir + "/data";
    o.tlsCert = dir + "/cert.pem";
    o.tlsKey = dir + "/key.pem";
    {
        // The server lives inside this block, so it has stopped before the folder is removed.
        Server server(o);
        ASSERT_TRUE(server.start());
        // With a certificate, the deployment JSON gives an https metadata URL and the
        // certificate's canonical path as caFile.
        auto dep = vls::Json::parse(server.deploymentJson()).value();
        EXPECT_EQ(dep["metadataURL"].str(), "https://127.0.0.1:" + std::to_string(server.port()));
        EXPECT_EQ(dep["caFile"].str(), fs::canonical(o.tlsCert).string());
        httplib::SSLClient trusted("127.0.0.1", server.port());
        trusted.set_ca_cert_path(o.tlsCert.c_str());
        trusted.enable_server_certificate_verification(true);
        auto r = trusted.Get("/help");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        // Without this certificate set as a CA, verification has nothing to accept it with, and
        // the request fails.
        httplib::SSLClient untrusted("127.0.0.1", server.port());
        untrusted.enable_server_certificate_verification(true);
        EXPECT_FALSE(untrusted.Get("/help")) << "a certificate nobody vouches for is refused";
    }
    fs::remove_all(dir);
}

// The built program: admin add-user prints the uid with or without a running server, the server
// prints its port and writes the deployment file, and SIGTERM stops it.
TEST(ServerProgram, AdminAndServeShareTheDataFolder) {
    // Runs the built binary itself, and is skipped when VORLEN_BIN_DIR is unset or does not
    // contain vorlen-server.
    const char* binDir = std::getenv("VORLEN_BIN_DIR");
    if (!binDir || !fs::exists(std::string(binDir) + "/vorlen-server"))
        GTEST_SKIP() << "VORLEN_BIN_DIR does not hold vorlen-server";
    std::string bin = std::string(binDir) + "/vorlen-server";
    char tmpl[] = "/tmp/vorlen-server-prog-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    { std::ofstream(dir + "/pw") << "first-password\n"; }
    // Runs a shell command and returns pclose's status, which is 0 for a clean exit, along with
    // the collected stdout. Returns -1 when popen fails.
    auto run = [](const std::string& cmd) {
        std::string out;
        FILE* p = popen(cmd.c_str(), "r");
        char buf[256];
        while (p && fgets(buf, sizeof buf, p))
            out += buf;
        int rc = p ? pclose(p) : -1;
        return std::make_pair(rc, out);
    };
    auto [rc, out] =
        run(bin + " admin --data " + dir + "/data add-user alice --password-file " + dir + "/pw");
    EXPECT_EQ(rc, 0);
    // The first uid given out is 100001, and the user added later gets 100002.
    EXPECT_EQ(out, "100001\n");
    EXPECT_NE(
        run(bin + " admin --data " + dir + "/data add-user alice --password-file " + dir + "/pw 2>/dev/null")
            .first,
        0)
        << "a taken name is refused";

    // The child points its stdout at the pipe and execs the server on port 0, so the system picks
    // a free port that the server prints. _exit(127) runs only if execl fails.
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        std::string data = dir + "/data", dep = dir + "/deployment.json";
        execl(bin.c_str(), bin.c_str(), "--data", data.c_str(), "--listen", "127.0.0.1:0", "--deployment-out",
              dep.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent closes its write end so that read sees end of file if the child dies before
    // printing. It reads up to the first newline.
    close(pipefd[1]);
    std::string portText;
    char c;
    while (read(pipefd[0], &c, 1) == 1 && c != '\n')
        portText.push_back(c);
    close(pipefd[0]);
    int port = std::atoi(portText.c_str());
    ASSERT_GT(port, 0);
    // The deployment file is read as soon as the port line appears, so the test relies on the file
    // being written by then. Its URLs carry the chosen port.
    std::ifstream depFile(dir + "/deployment.json");
    std::string depText((std::istreambuf_iterator<char>(depFile)), std::istreambuf_iterator<char>());
    auto dep = vls::Json::parse(depText).value_or(vls::Json());
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(dep["metadataURL"].str(), base);
    EXPECT_EQ(dep["passportURL"].str(), base + "/passport/");
    EXPECT_EQ(dep["websiteURL"].str(), base + "/web");
    EXPECT_EQ(dep["appSecret"].str(), "7dc440aadf5a4e23fa03edaab6b4c02a");
    EXPECT_EQ(dep["pushAppID"].integer(), 1075);

    // A user added while the server runs can sign in at once.
    std::tie(rc, out) =
        run(bin + " admin --data " + dir + "/data add-user bob --password-file " + dir + "/pw");
    EXPECT_EQ(out, "100002\n");
    httplib::Client cli("127.0.0.1", port);
    auto r = cli.Post("/passport/oauth2/token",
                      httplib::Params{{"grant_type", "password"},
                                      {"username", "bob"},
                                      {"password", "first-password"},
                                      {"client_id", dep["passportClientID"].str()},
                                      {"client_secret", dep["passportClientSecret"].str()}});
    ASSERT_TRUE(r);
    EXPECT_FALSE(vls::Json::parse(r->body).value_or(vls::Json())["access_token"].str().empty()) << r->body;

    // SIGTERM has to end the server with exit status 0.
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    fs::remove_all(dir);
}

TEST(ServerWire, ChunkDigestMatchesSeparateDigestsForAnySplit) {
    // The lengths probe block edges: 55, 56 and 64 around MD5's 64-byte padding, 4095-4097 around
    // the 4096-byte block of the content id, and one whole 4 MiB chunk. The piece sizes feed
    // update in slices that do and do not line up with those blocks.
    std::string data = pattern(4194304, 9);
    // An empty chunk's block digest is whatever BlockDigest returns with no input, not the all-'f'
    // id, so length 0 is compared against that.
    BlockDigest empty;
    const std::string emptyBlockDigest = toHex(empty.finish());
    for (size_t len : {0ul, 1ul, 55ul, 56ul, 64ul, 4095ul, 4096ul, 4097ul, 100000ul, 4194304ul})
        for (size_t piece : {7ul, 64ul, 4096ul, 1000003ul}) {
            ChunkDigest cd;
            for (size_t off = 0; off < len; off += piece)
                cd.update(data.data() + off, std::min(piece, len - off));
            Bytes blockDigest, chunkMd5;
            cd.finish(blockDigest, chunkMd5);
            std::string_view part(data.data(), len);
            EXPECT_EQ(toHex(blockDigest), len ? referenceGcid(std::string(part)) : emptyBlockDigest)
                << len << " " << piece;
            EXPECT_EQ(toHex(chunkMd5), md5Hex(part)) << len << " " << piece;
        }
}

// Multipart bodies as other clients write them: a quoted boundary, extra part headers, file bytes
// that nearly contain the delimiter, and a body that arrives in many small pieces.
TEST_F(ServerTest, HandWrittenMultipartBodiesAreParsed) {
    std::string tok = selvoToken();
    const std::string b = "XyZ-boundary-42";
    std::string content = pattern(300000, 5);
    // At four offsets, including 20 bytes before the end, the content gets 18 bytes that are the
    // delimiter "\r\n--XyZ-boundary-42" minus its last character. A parser must not end the part
    // on such a near match.
    for (size_t at : {0ul, 5000ul, 150000ul, content.size() - 20})
        content.replace(at, 18, "\r\n--XyZ-boundary-4");
    // The file part sits between token and md5, has an unknown header and a lower-case
    // content-type, and the body ends with text after the closing delimiter.
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n" + tok +
                       "\r\n--" + b + "\r\nX-Extra: 1\r\ncontent-type: application/octet-stream\r\n" +
                       "Content-Disposition: form-data; name=\"file\"; filename=\"x.bin\"\r\n\r\n" + content +
                       "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"md5\"\r\n\r\n" +
                       md5Hex(content) + "\r\n--" + b + "--\r\nepilogue";
    // Here the boundary is quoted in the Content-Type header. The second request below sends it
    // unquoted.
    auto r = cli().Post("/rest/1.0/file", body, "multipart/form-data; boundary=\"" + b + "\"");
    ASSERT_TRUE(r);
    auto j = vls::Json::parse(r->body).value_or(vls::Json());
    EXPECT_EQ(j["code"].integer(-1), 0) << r->body;
    EXPECT_EQ(j["data"]["gcid"].str(), referenceGcid(content));
    EXPECT_EQ(j["data"]["md5"].str(), md5Hex(content));
    EXPECT_EQ(j["data"]["name"].str(), "x.bin");

    // A body that does not open with the boundary yields no fields.
    r = cli().Post("/rest/1.0/file", "junk\r\n" + body, "multipart/form-data; boundary=" + b);
    ASSERT_TRUE(r);
    // With no fields found there is no token, so the reply is code 401.
    EXPECT_EQ(vls::Json::parse(r->body).value_or(vls::Json())["code"].integer(), 401);
}

// ---------------------------------------------------------------------------------------------
// Bounds against outside parties: work per request, connections, compressed bodies, password
// guessing, unauthenticated uploads, names, stale access and other users' uploads.

namespace {

// A raw client connection from a chosen loopback source address (the whole of 127/8 is local),
// so that a test can be "another client" of the per-address limits.
struct RawConn {
    int fd = -1;
    // Binds the source address before connecting, so the server sees the connection come from
    // `from`. If connect fails, fd is -1 and send returns false.
    RawConn(const std::string& from, int port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in src{};
        src.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &src.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~RawConn() {
        if (fd >= 0)
            ::close(fd);
    }
    bool send(const std::string& s) {
        // MSG_NOSIGNAL keeps a write to a connection the server has closed from raising SIGPIPE. A
        // short write counts as a failure.
        return fd >= 0 && ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
    }
    // Reads until the peer closes or `seconds` pass; `closed` tells which.
    std::string readAll(int seconds, bool* closed = nullptr, size_t stopAt = SIZE_MAX) {
        // Each poll waits only for the time left before the deadline. stopAt lets a caller stop
        // once it has enough bytes, such as a 12-byte status prefix, without waiting for the
        // server to close.
        std::string out;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        if (closed)
            *closed = false;
        while (out.size() < stopAt) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buf[65536];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // recv returning 0 is the peer closing. An error is reported the same way, as closed.
            if (n <= 0) {
                if (closed)
                    *closed = true;
                break;
            }
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
};

// Gzip of data repeated `repeat` times; windowBits 15 + 16 selects the gzip wrapper. Each repeat
// is fed in one pass and the stream is finished only on the last, so a small output can inflate to
// repeat × data.size() bytes. The inner loop drains output until deflate leaves room in the 64 KiB
// buffer.
std::string gzipOf(const std::string& data, size_t repeat = 1) {
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out;
    char buf[65536];
    for (size_t i = 0; i < repeat; ++i) {
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        zs.avail_in = static_cast<uInt>(data.size());
        int flush = i + 1 == repeat ? Z_FINISH : Z_NO_FLUSH;
        do {
            zs.next_out = reinterpret_cast<Bytef*>(buf);
            zs.avail_out = sizeof buf;
            deflate(&zs, flush);
            out.append(buf, sizeof buf - zs.avail_out);
        } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
    return out;
}

// Counts regular files under dir. The error_code overload makes a folder that does not exist yet
// give 0 instead of throwing.
size_t filesBelow(const std::string& dir) {
    size_t n = 0;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file())
            ++n;
    return n;
}

} // namespace

TEST(ServerWire, NamesMustBeValidUtf8WithinBounds) {
    std::string deep;
    // 256 components of "/a" make a 512-byte path that is still valid. One more component is
    // refused, and so is a 256-byte name, while a 255-byte name passes.
    for (int i = 0; i < 256; ++i)
        deep += "/a";
    // Refused: bytes that are never UTF-8, an overlong encoding of '/', a UTF-16 surrogate encoded
    // as UTF-8, newline, DEL, a code point above U+10FFFF, a truncated three-byte sequence, and
    // the two over-limit paths.
    for (const std::string& bad : std::vector<std::string>{
             "/bad\xff\xfe.txt", "/a\xc0\xafq", "/\xed\xa0\x80x", "/a\nb", "/a\x7f", "/\xf4\x90\x80\x80",
             "/x\xe4\xb8", deep + "/a", "/" + std::string(256, 'n')})
        EXPECT_FALSE(isValidTreePath(bad)) << bad.substr(0, 40);
    // A tab is a control character too. The check compares the result with whether the string
    // holds a tab, so the last path is expected to be invalid.
    for (const std::string& good : std::vector<std::string>{
             deep, "/" + std::string(255, 'n'), "/文件/\xf0\x9f\x98\x80.txt", "/a\tb" + std::string()})
        EXPECT_EQ(isValidTreePath(good), good.find('\t') == std::string::npos) << good.substr(0, 40);
    // Whatever a string holds, its JSON is valid UTF-8 and parses again.
    std::string stored = "\xff.txt \xe4\xb8\xad \xed\xa0\x80";
    // dump replaces invalid bytes with U+FFFD: the lone 0xFF becomes one replacement, the encoded
    // surrogate becomes three, and the valid three-byte character is kept.
    std::string dumped = vls::Json(vls::Json::Object{{"name", stored}}).dump();
    EXPECT_TRUE(isValidUtf8(dumped));
    EXPECT_EQ((*vls::Json::parse(dumped))["name"].str(),
              "\xef\xbf\xbd.txt \xe4\xb8\xad \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

TEST_F(ServerTest, CommitsAreBoundedPerMessageAndPerUser) {
    addUser("alice");
    Session s = loginOk("alice");
    // Paths of thousands of components are refused as malformed, at once and without rows.
    std::vector<CommitItem> items;
    std::string tail;
    // About 4000 bytes of "/a" make some 2000 components, far beyond the 256 allowed. Every item
    // is kBadPath, and nothing is stored.
    while (tail.size() < 4000)
        tail += "/a";
    for (int i = 0; i < 100; ++i)
        items.push_back({"/d" + std::to_string(i) + tail, 1, true});
    auto out = commit(s, items);
    EXPECT_EQ(out, std::vector<uint16_t>(100, code::kBadPath));
    EXPECT_EQ(svc().ownedItems(s.uid), 0u);

    // Deep but valid paths: one message creates at most so many implicit folders; the entries
    // beyond that are refused, nothing is half-made, and the next message goes on.
    items.clear();
    std::string chain;
    // The top folder, 254 levels of /a and the leaf make 256 components. Each item therefore needs
    // 255 implicit folders plus itself, which gives the fit * 256 count below. fit is how many
    // whole items the per-message folder limit admits; the rest get kQuota.
    for (int i = 0; i < 254; ++i)
        chain += "/a";
    for (int i = 0; i < 45; ++i)
        items.push_back({"/e" + std::to_string(i) + chain + "/leaf", 1, true});
    out = commit(s, items);
    size_t fit = kMaxImplicitFoldersPerMessage / 255;
    ASSERT_EQ(out.size(), 45u);
    for (size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(out[i], i < fit ? code::kOk : code::kQuota) << i;
    EXPECT_EQ(svc().ownedItems(s.uid), fit * 256);
    // The last refused item, sent alone in a new message, succeeds.
    EXPECT_EQ(commit(s, {items.back()}), std::vector<uint16_t>{code::kOk});

    // Items count against the owner's limit as bytes count against the quota.
    svc().setSetting("maxItemsPerUser", std::to_string(svc().ownedItems(s.uid) + 2));
    // The limit is two above current use. /f1 and /f2 fit, /f3 is refused, and /g/h would need two
    // more. Deleting /f1 then frees one place for /f3.
    out = commit(s, {{"/f1", 1, true}, {"/f2", 1, true}, {"/f3", 1, true}, {"/g/h", 1, true}});
    EXPECT_EQ(out, (std::vector<uint16_t>{0, 0, code::kQuota, code::kQuota}));
    EXPECT_EQ(commit(s, {{"/f1", 2, true}}), std::vector<uint16_t>{0});
    EXPECT_EQ(commit(s, {{"/f3", 1, true}}), std::vector<uint16_t>{0});

    // Names that are not valid UTF-8 or hold control characters are malformed entries.
    svc().setSetting("maxItemsPerUser", "5000000");
    // The last name, a valid non-ASCII character, is accepted in the same message as the refused
    // ones.
    out = commit(s, {{"/bad\xff\xfe.txt", 1, true},
                     {"/a\xc0\xafq", 1, true},
                     {"/\xed\xa0\x80", 1, true},
                     {"/line\nfeed", 1, true},
                     {"/好", 1, true}});
    EXPECT_EQ(out,
              (std::vector<uint16_t>{code::kBadPath, code::kBadPath, code::kBadPath, code::kBadPath, 0}));
}

// Requests that only read are not serialised behind a writer: with the write lock held, pages,
// tree reads, share links and head checks are still answered.
TEST_F(ServerTest, ReadsAreAnsweredWhileAWriterHoldsTheDatabase) {
    uint64_t uid = addUser("alice");
    Session s = loginOk("alice");
    std::string tok = selvoToken();
    auto f = uploadSmall(tok, "read me")["data"];
    ASSERT_EQ(commit(s, {{"/r.txt", 1, false, "", f["gcid"].str(), f["id"].str(), 7}}),
              std::vector<uint16_t>{0});
    // The share link is opened before the lock is taken, and its path is then reused by the reads.
    auto link = cli().Post("/interface/sharelink.php", httplib::Params{{"m", "open"},
                                                                       {"userid", std::to_string(uid)},
                                                                       {"sid", hexOf(s.sid)},
                                                                       {"filePath", "/r.txt"}});
    std::string url = vls::Json::parse(link->body).value_or(vls::Json())["res"]["shareUrl"].str();
    ASSERT_FALSE(url.empty()) << link->body;
    std::string path = url.substr(url.find("/s/"));

    // Holding the database write mutex on this thread stands in for a writer at work. Every read
    // on the other thread must finish within 20 s while it is held. The lock is released only
    // after that wait, so a blocked read fails the test instead of hanging it.
    std::unique_lock<WriteMutex> writer(svc().db().mutex());
    auto reads = std::async(std::launch::async, [&] {
        httplib::Client c("127.0.0.1", server_->port());
        c.set_read_timeout(20, 0);
        std::vector<int> st;
        for (const char* p : {"/help", "/web"})
            st.push_back(c.Get(p) ? c.Get(p)->status : -1);
        auto dl = c.Get((path + "/download").c_str());
        st.push_back(dl && dl->body == "read me" ? 200 : -1);
        auto head = c.Get(("/rest/1.1/file/head?token=" + tok + "&gcid=" + f["gcid"].str()).c_str());
        st.push_back(head ? head->status : -1);
        Msg m;
        // An update for tree 0 from version 0, built by hand. Bytes 39 and 40 of the reply, the
        // status, must both be zero.
        m.str(s.sid).u32(1).u32(1).u64(0).u32(0).u32(0).str("/").u8(1);
        auto u = c.Post("/", frame(6, s.uid, m.b), "application/octet-stream");
        st.push_back(u && u->body.size() > 41 && u->body[39] == 0 && u->body[40] == 0 ? 200 : -1);
        return st;
    });
    ASSERT_EQ(reads.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "a read waited for the writer";
    writer.unlock();
    EXPECT_EQ(reads.get(), std::vector<int>(5, 200));
}

TEST_F(ServerTest, ConnectionsAreBoundedInTimeAndNumber) {
    svc().setSetting("headerTimeoutSeconds", "1");
    svc().setSetting("idleTimeoutSeconds", "1");
    svc().setSetting("maxConnectionsPerAddress", "4");
    // The limits are set and then the server restarts, so they are in force when it starts up.
    restart();
    int port = server_->port();

    // Slow clients from one address: four are let in and dropped when their headers do not
    // arrive in time; a fifth is refused at once; other addresses are served meanwhile.
    std::vector<std::unique_ptr<RawConn>> slow;
    for (int i = 0; i < 4; ++i) {
        // The request line and one header go out without the blank line that ends the headers, so
        // the server keeps waiting for more.
        slow.push_back(std::make_unique<RawConn>("127.0.0.2", port));
        ASSERT_TRUE(slow.back()->send("GET /help HTTP/1.1\r\nX-Slow: 1\r\n"));
    }
    // Waits up to a second for the server to count all four, so the fifth connection's refusal
    // does not depend on timing.
    for (int i = 0; i < 200 && server_->connectionsFrom("127.0.0.2") < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5)); // until all four are in
    RawConn extra("127.0.0.2", port);
    bool closed = false;
    EXPECT_EQ(extra.readAll(10, &closed).substr(0, 12), "HTTP/1.1 503");
    EXPECT_TRUE(closed);
    auto help = cli().Get("/help");
    ASSERT_TRUE(help);
    EXPECT_EQ(help->status, 200);
    for (auto& c : slow) {
        // With the 1 s header timeout, each slow connection gets 408 and is then closed.
        std::string r = c->readAll(10, &closed);
        EXPECT_TRUE(closed) << "a connection whose headers never end is closed";
        EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 408");
    }

    // An idle keep-alive connection is closed.
    RawConn idle("127.0.0.3", port);
    // After one complete request nothing more is sent, so the 1 s idle timeout closes the
    // keep-alive connection.
    ASSERT_TRUE(idle.send("GET /help HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string r = idle.readAll(10, &closed);
    EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 200");
    EXPECT_TRUE(closed);

    // A declared length above the limit is refused before any body byte is sent.
    for (const char* length :
         {"16777217", "1000000000000", "18446744073709551615", "99999999999999999999999"}) {
        // Lengths just above 16 MiB, far above it, the 64-bit maximum and a value past 64 bits are
        // all refused with 413 from the header alone.
        RawConn c("127.0.0.4", port);
        ASSERT_TRUE(
            c.send(std::string("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: ") + length + "\r\n\r\n"));
        EXPECT_EQ(c.readAll(10, nullptr, 12).substr(0, 12), "HTTP/1.1 413") << length;
    }
    // A chunked body is cut off soon after it passes the limit.
    {
        RawConn c("127.0.0.4", port);
        ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
        // Each chunk is 1 MiB (100000 in hex). Sending stops at 64 MiB or when a write fails. The
        // server must cut the body off before 40 MiB and answer 400.
        std::string piece = "100000\r\n" + std::string(1 << 20, 'x') + "\r\n";
        size_t sent = 0;
        while (sent < 64u << 20 && c.send(piece))
            sent += 1 << 20;
        EXPECT_LT(sent, 40u << 20);
        EXPECT_EQ(c.readAll(10, nullptr, 12).substr(0, 12), "HTTP/1.1 400");
    }
    for (const char* length : {"-1", "12abc", "1, 2"}) {
        // A negative length, one with trailing text and a list of lengths are all malformed and
        // get 400.
        RawConn c("127.0.0.4", port);
        ASSERT_TRUE(
            c.send(std::string("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: ") + length + "\r\n\r\n"));
        EXPECT_EQ(c.readAll(10, nullptr, 12).substr(0, 12), "HTTP/1.1 400") << length;
    }
}

TEST_F(ServerTest, AnAnswerBeforeTheBodyKeepsTheConnectionInStep) {
    // A faulted request is answered before its body is read. The body must not be taken for the
    // next request on the connection: that would answer every later request with the previous
    // one's reply (a desynchronised stream that never recovers).
    int port = server_->port();
    const std::string body(100000, 'b');
    svc().addFault("POST", "/faulted", "status", 500, 1);
    {
        RawConn c("127.0.0.5", port);
        // The 100000-byte body and the next request go out in one write. The reply must be the 500
        // and then a 200 for /help, which works only if the server skips exactly Content-Length
        // bytes.
        ASSERT_TRUE(
            c.send("POST /faulted HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n" + body + "GET /help HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        bool closed = false;
        std::string r = c.readAll(10, &closed);
        EXPECT_TRUE(closed);
        EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 500");
        size_t second = r.find("HTTP/1.1 ", 12);
        ASSERT_NE(second, std::string::npos) << r;
        EXPECT_EQ(r.substr(second, 12), "HTTP/1.1 200");
    }
    // An unread chunked body cannot be skipped safely: the connection ends after the answer.
    svc().addFault("POST", "/faulted", "status", 500, 1);
    {
        RawConn c("127.0.0.5", port);
        ASSERT_TRUE(c.send("POST /faulted HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "5\r\nhello\r\n0\r\n\r\nGET /help HTTP/1.1\r\nHost: x\r\n\r\n"));
        bool closed = false;
        std::string r = c.readAll(10, &closed);
        EXPECT_TRUE(closed);
        EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 500");
        EXPECT_EQ(r.find("HTTP/1.1 ", 12), std::string::npos) << "no answer to what followed: " << r;
    }
}

TEST_F(ServerTest, CompressedBodiesAreLimitedByTheirInflatedSize) {
    uint64_t uid = addUser("alice");
    // A compressed request is inflated and served like a plain one.
    std::string u = std::to_string(uid);
    size_t n = u.size();
    // Same sign rule as in JsonCallsAndPages.
    std::string sign = toHex(md5(u + u.substr(0, 1) + u.substr(n / 3, n / 3) + u.substr(n - 1)), true);
    std::string body =
        "{\"ACTION\":\"getUserInfoById\",\"PARA\":{\"uid\":\"" + u + "\",\"sign\":\"" + sign + "\"}}";
    httplib::Headers gz = {{"Content-Encoding", "gzip"}};
    // Content-Encoding gzip makes the server inflate the request body before parsing the JSON.
    auto r = cli().Post("/client1", gz, gzipOf(body), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(vls::Json::parse(r->body).value_or(vls::Json())["res"]["nickName"].str(), "alice");

    // A client that waits for "100 Continue" before it sends the compressed body gets it.
    {
        RawConn c("127.0.0.1", server_->port());
        std::string gzBody = gzipOf(body);
        // Headers only, with Expect: 100-continue. Reading 25 bytes is enough for "HTTP/1.1 100
        // Continue" and its blank line before the body is sent.
        ASSERT_TRUE(c.send("POST /client1 HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Content-Encoding: gzip\r\nExpect: 100-continue\r\nConnection: close\r\n"
                           "Content-Length: " +
                           std::to_string(gzBody.size()) + "\r\n\r\n"));
        std::string interim = c.readAll(10, nullptr, 25);
        EXPECT_EQ(interim.substr(0, 12), "HTTP/1.1 100");
        ASSERT_TRUE(c.send(gzBody));
        std::string reply = c.readAll(10);
        EXPECT_NE(reply.find("HTTP/1.1 200"), std::string::npos) << reply;
        EXPECT_NE(reply.find("\"nickName\":\"alice\""), std::string::npos) << reply;
    }

    // 256 MiB of zeros in a small body: refused when the inflated bytes pass the limit.
    std::string bomb = gzipOf(std::string(1 << 20, '\0'), 256);
    // 256 MiB of zeros deflates to under 1 MiB, so only the inflated size can trip the limit, and
    // the server answers 413.
    ASSERT_LT(bomb.size(), 1u << 20);
    r = cli().Post("/client1", gz, bomb, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    bool tooLarge = false;
    // inflateBody with a 1 MiB limit returns nothing and sets tooLarge, which tells an oversize
    // result apart from input that is not gzip; the request below shows the latter gets 400.
    EXPECT_FALSE(inflateBody(bomb, 1 << 20, tooLarge));
    EXPECT_TRUE(tooLarge);
    r = cli().Post("/client1", gz, "not gzip at all", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
}

TEST_F(ServerTest, PasswordGuessesAreCountedOnEveryPathEvenInParallel) {
    addUser("alice");
    // Forty wrong passwords at once: only as many as the captcha allows are checked, the rest are
    // asked for a captcha, and every check is counted.
    std::vector<std::future<int64_t>> tries;
    for (int i = 0; i < 40; ++i)
        tries.push_back(std::async(std::launch::async, [&] {
            httplib::Client c("127.0.0.1", server_->port());
            c.set_read_timeout(20, 0);
            auto r = c.Post("/passport/oauth2/token",
                            httplib::Params{{"grant_type", "password"},
                                            {"username", "alice"},
                                            {"password", "wrong"},
                                            {"client_id", svc().setting("passportClientID")},
                                            {"client_secret", svc().setting("passportClientSecret")}});
            if (!r)
                ADD_FAILURE() << httplib::to_string(r.error());
            return r ? vls::Json::parse(r->body).value_or(vls::Json())["error_code"].integer() : -1;
        }));
    // Codes are tallied in a map so a failure message lists every code with its count.
    std::map<int64_t, int> codes;
    for (auto& t : tries)
        ++codes[t.get()];
    std::string seen;
    for (auto [c, k] : codes)
        seen += std::to_string(c) + "x" + std::to_string(k) + " ";
    EXPECT_EQ(codes[40005], 3) << seen;
    EXPECT_EQ(codes[20014], 37) << seen;
    EXPECT_EQ(svc().userByName("alice")->failures, 3);

    // The web sign-in follows the same count: it asks for the captcha too, and a wrong one is
    // refused even with the right password.
    auto web = [&](const httplib::Params& extra) {
        // The web sign-in posts the name and the correct password, plus any extra fields such as
        // the captcha id and answer.
        httplib::Params p = {{"name", "alice"}, {"password", "pw-alice"}};
        for (const auto& e : extra)
            p.insert(e);
        return cli().Post("/web", p);
    };
    auto page = web({});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 403);
    // The captcha id is the 16 characters after value=" in the form's hidden cc_id field.
    size_t at = page->body.find("cc_id\" value=\"");
    ASSERT_NE(at, std::string::npos) << "the form asks for a captcha";
    std::string cc = page->body.substr(at + 14, 16);
    EXPECT_EQ(web({{"cc_id", cc}, {"check_code", "x"}})->status, 403);
    // The wrong answer used up the captcha, so it no longer has a code.
    EXPECT_FALSE(svc().captchaCode(cc)) << "a captcha answers one attempt";
    page = web({});
    cc = page->body.substr(page->body.find("cc_id\" value=\"") + 14, 16);
    auto in = web({{"cc_id", cc}, {"check_code", *svc().captchaCode(cc)}});
    EXPECT_EQ(in->status, 200);
    // A successful web sign-in resets the failure count to 0.
    EXPECT_EQ(svc().userByName("alice")->failures, 0);

    // Wrong passwords on the web page lock the account for the passport too.
    svc().setSetting("captchaAfterFailures", "100");
    // With the captcha threshold out of reach, four wrong web passwords reach the lock at 4. The
    // passport then refuses the correct password with 40014.
    svc().setSetting("lockAfterFailures", "4");
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(cli().Post("/web", httplib::Params{{"name", "alice"}, {"password", "bad"}})->status, 403);
    EXPECT_EQ(tokenRequest(
                  {{"grant_type", "password"}, {"username", "alice"}, {"password", "pw-alice"}})["error_code"]
                  .integer(),
              40014);
}

TEST_F(ServerTest, RefusedAndAbandonedUploadsLeaveNothingOnDisk) {
    std::string data = dir_ + "/data";
    // Without a token: refused before the body is stored.
    std::string big = pattern(10u << 20, 3);
    // Three 10 MiB uploads with an empty token all get 401 and leave no files under chunks or tmp.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(uploadSmall("", big)["code"].integer(), 401);
    EXPECT_EQ(filesBelow(data + "/chunks") + filesBelow(data + "/tmp"), 0u);
    // A chunk for a transaction that does not exist is not stored either.
    std::string tok = selvoToken();
    // fileId "nope" names no transaction, so the chunk is refused with 404 and not kept.
    httplib::MultipartFormDataItems items = {{"token", tok, "", ""},
                                             {"fileId", "nope", "", ""},
                                             {"sequence", "1", "", ""},
                                             {"file", big.substr(0, 4194304), "c", ""}};
    EXPECT_EQ(vls::Json::parse(cli().Post("/rest/1.0/file/chunk", items)->body)
                  .value_or(vls::Json())["code"]
                  .integer(),
              404);
    // With a token but a wrong MD5: the stored chunks go again.
    EXPECT_EQ(uploadSmall(tok, big, std::string(32, '0'))["code"].integer(), 422);
    // After a wrong MD5 (422), no chunk or temporary file is left.
    EXPECT_EQ(filesBelow(data + "/chunks") + filesBelow(data + "/tmp"), 0u);
    // A file name that is not UTF-8 is refused (and could never poison later replies).
    httplib::MultipartFormDataItems bad = {{"token", tok, "", ""}, {"file", "abc", "\xff.txt", ""}};
    EXPECT_EQ(cli().Post("/rest/1.0/file", bad)->status, 400);

    // A transaction given up after a day takes the chunks only it named along; a chunk a file
    // also holds stays.
    std::string kept = pattern(1000, 8);
    auto keptFile = uploadSmall(tok, kept)["data"];
    // The chunk count is the size divided by 4 MiB, rounded up: 4194304 + 1000 gives 2, and 10
    // gives 1.
    auto beginTx = [&](uint64_t size) {
        auto b = cli().Get(("/rest/1.0/file/transaction?token=" + tok + "&size=" + std::to_string(size) +
                            "&number=" + std::to_string((size + 4194303) / 4194304))
                               .c_str());
        return vls::Json::parse(b->body).value_or(vls::Json())["data"]["id"].str();
    };
    std::string txid = beginTx(4194304 + 1000);
    auto sendChunk = [&](const std::string& id, int seq, const std::string& bytes) {
        httplib::MultipartFormDataItems c = {{"token", tok, "", ""},
                                             {"fileId", id, "", ""},
                                             {"sequence", std::to_string(seq), "", ""},
                                             {"file", bytes, "c", ""}};
        return vls::Json::parse(cli().Post("/rest/1.0/file/chunk", c)->body)
            .value_or(vls::Json())["code"]
            .integer();
    };
    ASSERT_EQ(sendChunk(txid, 1, big.substr(0, 4194304)), 0);
    // Chunk 2 is kept's bytes, which its own upload already holds as a chunk. Two chunk files
    // exist: the 4 MiB one and kept's.
    ASSERT_EQ(sendChunk(txid, 2, kept), 0);
    EXPECT_EQ(filesBelow(data + "/chunks"), 2u);
    {
        // Setting created to 0 ages every transaction past the one-day limit. The write goes
        // through the database's write mutex like any other writer.
        std::lock_guard lock(svc().db().mutex());
        svc().db().prepare("UPDATE transactions SET created=0").run();
    }
    // Beginning a new transaction is what triggers the cleanup here.
    beginTx(10);
    EXPECT_EQ(filesBelow(data + "/chunks"), 1u);
    EXPECT_TRUE(svc().chunks().hasChunk(keptFile["gcid"].str()));
}

TEST_F(ServerTest, ShareLinksEndWithTheCreatorsAccess) {
    addUser("owner");
    uint64_t member = addUser("member");
    std::string out, err;
    ASSERT_EQ(runAdminCommand(svc(), {"create-share", "owner", "/Team"}, out, err), 0) << err;
    std::string nsid = out.substr(0, out.size() - 1);
    ASSERT_EQ(runAdminCommand(svc(), {"invite", nsid, "member"}, out, err), 0) << err;
    ASSERT_EQ(runAdminCommand(svc(), {"join", nsid, "member", "/T"}, out, err), 0) << err;
    Session m = loginOk("member");
    std::string tok = selvoToken();
    auto f = uploadSmall(tok, "team bytes")["data"];
    // The member writes one file through its mount /T and one into its own tree.
    ASSERT_EQ(commit(m, {{"/T/a.txt", 1, false, "", f["gcid"].str(), f["id"].str(), 10},
                         {"/mine.txt", 1, false, "", f["gcid"].str(), f["id"].str(), 10}}),
              (std::vector<uint16_t>{0, 0}));
    // Opens a link as the member for the given path and returns the path from /s/ onward.
    auto open = [&](const std::string& p) {
        auto r = cli().Post("/interface/sharelink.php", httplib::Params{{"m", "open"},
                                                                        {"userid", std::to_string(member)},
                                                                        {"sid", hexOf(m.sid)},
                                                                        {"filePath", p}});
        std::string url = vls::Json::parse(r->body).value_or(vls::Json())["res"]["shareUrl"].str();
        return url.substr(url.find("/s/"));
    };
    std::string team = open("/T/a.txt"), mine = open("/mine.txt");
    EXPECT_EQ(cli().Get((team + "/download").c_str())->body, "team bytes");
    // Leaving ends the member's access to the shared tree, and with it the link made there: both
    // the page and the download give 404.
    ASSERT_EQ(runAdminCommand(svc(), {"leave", nsid, "member"}, out, err), 0);
    EXPECT_EQ(cli().Get(team.c_str())->status, 404);
    EXPECT_EQ(cli().Get((team + "/download").c_str())->status, 404);
    ASSERT_EQ(runAdminCommand(svc(), {"join", nsid, "member", "/T"}, out, err), 0);
    EXPECT_EQ(cli().Get((team + "/download").c_str())->status, 404) << "revoked for good";
    // Removing the item revokes its link too, also when the path is used again.
    EXPECT_EQ(cli().Get((mine + "/download").c_str())->status, 200);
    // Deleting /mine.txt and then creating it again with the same content still leaves the old
    // link at 404.
    ASSERT_EQ(commit(m, {{"/mine.txt", 2, false, f["gcid"].str(), "", "", 0}}), std::vector<uint16_t>{0});
    ASSERT_EQ(commit(m, {{"/mine.txt", 1, false, "", f["gcid"].str(), f["id"].str(), 10}}),
              std::vector<uint16_t>{0});
    EXPECT_EQ(cli().Get((mine + "/download").c_str())->status, 404);
}

TEST_F(ServerTest, FileServiceDeleteWithdrawsOnlyTheCallersOwnUpload) {
    uint64_t alice = addUser("alice");
    uint64_t bob = addUser("bob");
    // Each selvoToken call returns its own token, one for each user.
    std::string aliceTok = selvoToken(), bobTok = selvoToken();
    std::string content = "alice's pending upload";
    auto f = uploadSmall(aliceTok, content)["data"];
    std::string id = f["id"].str();
    // Bob finds it by its MD5 and tries to delete it with his own valid signature.
    auto head = cli().Get(("/rest/1.1/file/head?token=" + bobTok + "&md5=" + md5Hex(content)).c_str());
    // Bob's token can find alice's file by its MD5 through file/head.
    EXPECT_EQ(vls::Json::parse(head->body).value_or(vls::Json())["data"]["id"].str(), id);
    // Deletes id with a query signed for the given token and uid. Returns -1 when the reply has no
    // code.
    auto del = [&](const std::string& tok, uint64_t uid) {
        auto [q, h] = signedQuery(tok, uid, id);
        auto r = cli().Delete(("/rest/1.0/file?fileIds=" + id + "&" + q).c_str(), h);
        return vls::Json::parse(r->body).value_or(vls::Json())["code"].integer(-1);
    };
    // Bob's signature is valid, but the upload is not his, so the delete gets 403.
    EXPECT_EQ(del(bobTok, bob), 403);
    Session s = loginOk("alice");
    EXPECT_EQ(commit(s, {{"/p.txt", 1, false, "", f["gcid"].str(), id, content.size()}}),
              std::vector<uint16_t>{0});
    EXPECT_EQ(del(aliceTok, alice), 409) << "a tree names it";
    // An uncommitted upload of her own she may withdraw.
    auto g = uploadSmall(aliceTok, "second")["data"];
    id = g["id"].str();
    // The withdrawn file can no longer be found by its id.
    EXPECT_EQ(del(aliceTok, alice), 0);
    EXPECT_FALSE(svc().fileById(id));
}
