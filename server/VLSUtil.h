// Byte-level helpers of the reference service: big-endian readers and writers of the binary
// metadata protocol, digests, the content id, random tokens, password hashing and gzip.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vls {

using Bytes = std::string; // raw bytes; std::string keeps the buffers cheap to move around

// Appends big-endian fields; strings and data are prefixed with a u32 byte count.
class ByteWriter {
public:
    void u8(uint8_t v) { buf_.push_back(static_cast<char>(v)); }
    void u16(uint16_t v);
    void u32(uint32_t v);
    void u64(uint64_t v);
    void str(std::string_view s); // u32 count + bytes
    void raw(std::string_view s) { buf_.append(s); }
    const Bytes& bytes() const { return buf_; }
    Bytes take() { return std::move(buf_); }

private:
    Bytes buf_;
};

// Cursor reader; every read is bounds-checked. After a short read `ok()` is false and every
// further read yields zero or an empty value, so a malformed request is refused as a whole.
class ByteReader {
public:
    explicit ByteReader(std::string_view data) : data_(data) {}
    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    uint64_t u64();
    std::string str(size_t maxLen = 1 << 20); // u32 count + bytes
    std::string raw(size_t n);
    bool ok() const { return ok_; }
    size_t remaining() const { return data_.size() - pos_; }

private:
    bool need(size_t n);
    std::string_view data_;
    size_t pos_ = 0;
    bool ok_ = true;
};

std::string toHex(std::string_view bytes, bool upper = false);
std::optional<Bytes> fromHex(std::string_view hex); // nullopt for odd length or a non-hex digit
std::string toLower(std::string s);

Bytes md5(std::string_view data);
Bytes sha1(std::string_view data);
Bytes sha256(std::string_view data);
std::string md5Hex(std::string_view data);
Bytes hmacSha256(std::string_view key, std::string_view data);

// Random bytes from the OpenSSL generator.
Bytes randomBytes(size_t n);
std::string randomHex(size_t nBytes);

// Salted slow password hash (PBKDF2-HMAC-SHA256).
Bytes pbkdf2(std::string_view password, std::string_view salt, int iterations);
bool constantTimeEqual(std::string_view a, std::string_view b);

// Compression of replies and inflation for tests.
Bytes gzipCompress(std::string_view data);
std::optional<Bytes> gzipInflate(std::string_view data, size_t limit = 256u << 20);

inline constexpr uint64_t kChunkSize = 4194304;
inline constexpr char kEmptyGcid[] = "ffffffffffffffffffffffffffffffffffffffff";

// The one-level block digest: SHA-1 over the MD5 of every 4096-byte block (20 bytes).
// Fed incrementally so that chunks stream through without being held.
class BlockDigest {
public:
    BlockDigest();
    ~BlockDigest();
    BlockDigest(const BlockDigest&) = delete;
    BlockDigest& operator=(const BlockDigest&) = delete;
    void update(const char* data, size_t n);
    Bytes finish(); // 20 bytes; resets the object
    uint64_t length() const { return total_; }

private:
    void flushBlock();
    void* md5ctx_;
    void* sha1ctx_;
    size_t inBlock_ = 0;
    uint64_t total_ = 0;
};

// The content id of a whole file computed from its chunks' block digests: the chunk's own
// digest for a file of at most one chunk, SHA-1 over all chunk digests otherwise, forty "f"
// digits for an empty file. Lowercase hexadecimal.
std::string gcidFromChunkDigests(const std::vector<Bytes>& chunkDigests, uint64_t size);
std::string gcidOf(std::string_view content); // whole buffer (tests, small data)

// Length of the well-formed UTF-8 sequence at the start of `s` (shortest form, no surrogates,
// at most U+10FFFF), 0 when there is none.
size_t utf8SequenceLength(std::string_view s);
// Valid UTF-8 throughout; with `noControls`, also free of C0 controls and DEL.
bool isValidUtf8(std::string_view s, bool noControls = false);

inline constexpr size_t kMaxPathComponents = 256;
inline constexpr size_t kMaxNameBytes = 255;

// A path of a tree: "/"-separated, absolute, valid UTF-8 without control characters, without
// "." or ".." or empty components or a backslash, at most kMaxPathComponents components of at
// most kMaxNameBytes bytes. The root "/" itself is valid only when allowRoot is set.
bool isValidTreePath(std::string_view path, bool allowRoot = false);
std::string parentPath(std::string_view path); // "/" for a top-level item
std::string lastComponent(std::string_view path);

uint64_t nowMs();
uint64_t nowSec();

std::string urlEncode(std::string_view s);
std::string htmlEscape(std::string_view s);

} // namespace vls
