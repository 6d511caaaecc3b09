/*
 * Provides shared helpers: big-endian serialization with a sticky failure flag, hex conversion,
 * OpenSSL hashes, HMAC, randomness and PBKDF2, a constant-time compare, and gzip in both
 * directions. BlockDigest computes a chunk digest as SHA-1 over the MD5s of consecutive 4096-byte
 * blocks, and gcidFromChunkDigests combines chunk digests into one id for a whole file. The rest
 * checks UTF-8 and tree paths, splits paths, reads the wall clock, and escapes text for URLs and
 * HTML.
 */
#include "VLSUtil.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace vls {

// Values are written most significant byte first, so u16(0x1234) emits 0x12 then 0x34.
void ByteWriter::u16(uint16_t v) {
    u8(static_cast<uint8_t>(v >> 8));
    u8(static_cast<uint8_t>(v));
}
void ByteWriter::u32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
        u8(static_cast<uint8_t>(v >> s));
}
void ByteWriter::u64(uint64_t v) {
    for (int s = 56; s >= 0; s -= 8)
        u8(static_cast<uint8_t>(v >> s));
}
void ByteWriter::str(std::string_view s) {
    // Strings carry a 32-bit big-endian length prefix followed by the raw bytes.
    u32(static_cast<uint32_t>(s.size()));
    buf_.append(s);
}

bool ByteReader::need(size_t n) {
    // The check compares against the remaining bytes instead of pos_+n, so a huge n cannot
    // overflow. Once ok_ is false, every later read fails and returns zero or an empty string.
    if (!ok_ || data_.size() - pos_ < n) {
        ok_ = false;
        return false;
    }
    return true;
}
uint8_t ByteReader::u8() {
    if (!need(1))
        return 0;
    return static_cast<uint8_t>(data_[pos_++]);
}
uint16_t ByteReader::u16() {
    if (!need(2))
        return 0;
    uint16_t v = static_cast<uint16_t>((static_cast<uint8_t>(data_[pos_]) << 8) |
                                       static_cast<uint8_t>(data_[pos_ + 1]));
    pos_ += 2;
    return v;
}
uint32_t ByteReader::u32() {
    if (!need(4))
        return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v = (v << 8) | static_cast<uint8_t>(data_[pos_++]);
    return v;
}
uint64_t ByteReader::u64() {
    if (!need(8))
        return 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | static_cast<uint8_t>(data_[pos_++]);
    return v;
}
std::string ByteReader::str(size_t maxLen) {
    uint32_t n = u32();
    // The claimed length is checked against maxLen before any allocation, so a forged prefix fails
    // fast; the four prefix bytes are consumed either way.
    if (n > maxLen) {
        ok_ = false;
        return {};
    }
    return raw(n);
}
std::string ByteReader::raw(size_t n) {
    if (!need(n))
        return {};
    std::string s(data_.substr(pos_, n));
    pos_ += n;
    return s;
}

// Each byte becomes two digits, high nibble first, so 0xA5 becomes "a5", or "A5" with upper set.
std::string toHex(std::string_view bytes, bool upper) {
    static const char* lo = "0123456789abcdef";
    static const char* up = "0123456789ABCDEF";
    const char* d = upper ? up : lo;
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

static int hexVal(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Either letter case is accepted. An odd length or any non-hex character gives nullopt, and an
// empty input gives empty bytes.
std::optional<Bytes> fromHex(std::string_view hex) {
    if (hex.size() % 2)
        return std::nullopt;
    Bytes out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int a = hexVal(hex[i]), b = hexVal(hex[i + 1]);
        if (a < 0 || b < 0)
            return std::nullopt;
        out.push_back(static_cast<char>((a << 4) | b));
    }
    return out;
}

// Only ASCII letters change, so bytes of multi-byte UTF-8 sequences pass through untouched.
std::string toLower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The output length comes from the algorithm: 16 bytes for MD5, 20 for SHA-1 and 32 for SHA-256.
static Bytes digest(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    return Bytes(reinterpret_cast<char*>(out), len);
}
Bytes md5(std::string_view data) {
    return digest(EVP_md5(), data);
}
Bytes sha1(std::string_view data) {
    return digest(EVP_sha1(), data);
}
Bytes sha256(std::string_view data) {
    return digest(EVP_sha256(), data);
}
std::string md5Hex(std::string_view data) {
    return toHex(md5(data));
}

Bytes hmacSha256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
    return Bytes(reinterpret_cast<char*>(out), len);
}

Bytes randomBytes(size_t n) {
    Bytes out(n, '\0');
    // A generator failure throws, so callers never receive bytes that were not filled.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error("random generator failed");
    return out;
}
std::string randomHex(size_t nBytes) {
    return toHex(randomBytes(nBytes));
}

// The derived key is always 32 bytes, made with HMAC-SHA-256.
Bytes pbkdf2(std::string_view password, std::string_view salt, int iterations) {
    unsigned char out[32];
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                      iterations, EVP_sha256(), sizeof out, out);
    return Bytes(reinterpret_cast<char*>(out), sizeof out);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
    // The sizes are compared openly; equal-sized contents are compared in time that does not
    // depend on where they first differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Bytes gzipCompress(std::string_view data) {
    z_stream zs{};
    // Window bits 15+16 select the gzip wrapper rather than raw zlib; an init failure yields empty
    // bytes.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    // The output is sized from deflateBound plus a margin, so one Z_FINISH call can hold the whole
    // result.
    Bytes out(deflateBound(&zs, data.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::optional<Bytes> gzipInflate(std::string_view data, size_t limit) {
    z_stream zs{};
    // Window bits 15+32 accept either a zlib or a gzip header.
    if (inflateInit2(&zs, 15 + 32) != Z_OK)
        return std::nullopt;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    Bytes out;
    char buf[65536];
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
        // Going past the limit forces an error code, so an oversized expansion ends in nullopt
        // instead of growing further.
        if (out.size() > limit)
            rc = Z_MEM_ERROR;
        // All input is used and the output piece was not filled, yet the stream has not ended, so
        // the input is truncated; rc stays Z_OK and the result is nullopt.
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)
            break;
    }
    inflateEnd(&zs);
    // Only a complete stream succeeds; input after the stream end is ignored.
    if (rc != Z_STREAM_END)
        return std::nullopt;
    return out;
}

BlockDigest::BlockDigest() {
    md5ctx_ = EVP_MD_CTX_new();
    sha1ctx_ = EVP_MD_CTX_new();
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(md5ctx_), EVP_md5(), nullptr);
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(sha1ctx_), EVP_sha1(), nullptr);
}
BlockDigest::~BlockDigest() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(md5ctx_));
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(sha1ctx_));
}
// The MD5 of the finished block, 16 bytes, is fed into the SHA-1, and MD5 restarts for the next
// block.
void BlockDigest::flushBlock() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    auto* m = static_cast<EVP_MD_CTX*>(md5ctx_);
    EVP_DigestFinal_ex(m, d, &len);
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(sha1ctx_), d, len);
    EVP_DigestInit_ex(m, EVP_md5(), nullptr);
    inBlock_ = 0;
}
void BlockDigest::update(const char* data, size_t n) {
    auto* m = static_cast<EVP_MD_CTX*>(md5ctx_);
    while (n > 0) {
        // A full block is flushed only when more data arrives. For 8192 bytes, block one is
        // flushed as block two begins and finish flushes block two, giving SHA1(MD5(b1)||MD5(b2)).
        if (inBlock_ == 4096)
            flushBlock();
        size_t take = std::min(n, 4096 - inBlock_);
        EVP_DigestUpdate(m, data, take);
        inBlock_ += take;
        total_ += take;
        data += take;
        n -= take;
    }
}
Bytes BlockDigest::finish() {
    // Empty input still flushes once, giving SHA1(MD5 of nothing). Both contexts and the counters
    // are then reset so the object can be reused.
    if (inBlock_ > 0 || total_ == 0)
        flushBlock();
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    auto* s = static_cast<EVP_MD_CTX*>(sha1ctx_);
    EVP_DigestFinal_ex(s, d, &len);
    EVP_DigestInit_ex(s, EVP_sha1(), nullptr);
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(md5ctx_), EVP_md5(), nullptr);
    total_ = 0;
    inBlock_ = 0;
    return Bytes(reinterpret_cast<char*>(d), len);
}

std::string gcidFromChunkDigests(const std::vector<Bytes>& chunkDigests, uint64_t size) {
    // Zero size or no digests gives kEmptyGcid. A single chunk's id is its own digest in hex; for
    // several chunks it is the hex SHA-1 of their concatenated digests.
    if (size == 0 || chunkDigests.empty())
        return kEmptyGcid;
    if (chunkDigests.size() == 1)
        return toHex(chunkDigests[0]);
    Bytes all;
    for (const auto& d : chunkDigests)
        all += d;
    return toHex(sha1(all));
}

std::string gcidOf(std::string_view content) {
    std::vector<Bytes> digests;
    // Content is cut at the same kChunkSize boundaries ChunkWriter uses, with one fresh
    // BlockDigest per piece.
    for (size_t off = 0; off < content.size(); off += kChunkSize) {
        BlockDigest bd;
        auto part = content.substr(off, kChunkSize);
        bd.update(part.data(), part.size());
        digests.push_back(bd.finish());
    }
    return gcidFromChunkDigests(digests, content.size());
}

size_t utf8SequenceLength(std::string_view s) {
    if (s.empty())
        return 0;
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c < 0x80)
        return 1;
    size_t n;
    uint32_t cp;
    // Starting at C2 rejects overlong two-byte leads. For C3 A9, cp = (3<<6)|0x29 = 0xE9, length
    // 2.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0; // a continuation byte, an overlong lead (C0, C1) or beyond U+10FFFF
    }
    if (s.size() < n)
        return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    // These are rejected: three-byte forms below U+0800, such as E0 80 80, four-byte forms outside
    // U+10000–U+10FFFF, and UTF-16 surrogates.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

bool isValidUtf8(std::string_view s, bool noControls) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            // noControls rejects ASCII control bytes and DEL only; control characters above U+007F
            // still pass. An empty string is valid.
            if (noControls && (c < 0x20 || c == 0x7F))
                return false;
            ++i;
            continue;
        }
        size_t n = utf8SequenceLength(s.substr(i));
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

bool isValidTreePath(std::string_view path, bool allowRoot) {
    // A tree path must be absolute and at most 4096 bytes long; "/" alone is accepted only with
    // allowRoot.
    if (path.empty() || path[0] != '/' || path.size() > 4096)
        return false;
    if (path == "/")
        return allowRoot;
    if (path.back() == '/' || !isValidUtf8(path, true))
        return false;
    size_t start = 1;
    size_t components = 0;
    // For "/a/b", the loop takes "a" (start 1, end 2), then "b" (start 3, end 4), and stops when
    // start reaches 5. An empty component from "//" fails, as do ".", "..", overlong names, too
    // many components and any backslash.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        auto comp = path.substr(start, end - start);
        if (comp.empty() || comp == "." || comp == ".." || comp.size() > kMaxNameBytes ||
            ++components > kMaxPathComponents)
            return false;
        if (comp.find('\\') != std::string_view::npos)
            return false;
        start = end + 1;
    }
    return true;
}

std::string parentPath(std::string_view path) {
    auto pos = path.rfind('/');
    // "/a" and a path with no slash both give "/", while "/a/b" gives "/a".
    if (pos == 0 || pos == std::string_view::npos)
        return "/";
    return std::string(path.substr(0, pos));
}

// "/a/b" gives "b"; a string with no slash is returned whole.
std::string lastComponent(std::string_view path) {
    auto pos = path.rfind('/');
    return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

// Milliseconds since the Unix epoch by the system clock, which can jump if the clock is reset.
uint64_t nowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}
uint64_t nowSec() {
    return nowMs() / 1000;
}

std::string urlEncode(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        // Only unreserved characters stay literal; everything else, including space, becomes %XX
        // with uppercase hex, so a space becomes "%20".
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
            out.push_back(static_cast<char>(c));
        else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string htmlEscape(std::string_view s) {
    std::string out;
    // Escaping both quote kinds as well as &, < and > lets the result go in element text and in
    // single- or double-quoted attributes.
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

} // namespace vls
