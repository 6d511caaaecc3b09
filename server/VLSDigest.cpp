/*
 * Computes, in one pass, a chunk's MD5 and a SHA-1 over the MD5s of its 4096-byte blocks. update
 * gathers input into 64-byte blocks, and compress2 runs each block through two MD5 states at once:
 * whole_ for the chunk and block_ for the current 4096-byte block. When block_ has taken 4096
 * bytes, endBlock pads it, feeds its 16-byte MD5 to the SHA-1 context through OpenSSL's EVP
 * interface and restarts it. finish pads the leftover tail into both states, closes the SHA-1 and
 * resets everything for the next chunk.
 */
#include "VLSDigest.h"

#include <openssl/evp.h>

#include <cstring>

namespace vls {

namespace {

// MD5 (RFC 1321). The 64 steps are listed once and expanded for one or two lanes.
// clang-format off
#define VLS_MD5_STEPS(STEP) \
    STEP(F, a, b, c, d, 0, 0xd76aa478u, 7); \
    STEP(F, d, a, b, c, 1, 0xe8c7b756u, 12); \
    STEP(F, c, d, a, b, 2, 0x242070dbu, 17); \
    STEP(F, b, c, d, a, 3, 0xc1bdceeeu, 22); \
    STEP(F, a, b, c, d, 4, 0xf57c0fafu, 7); \
    STEP(F, d, a, b, c, 5, 0x4787c62au, 12); \
    STEP(F, c, d, a, b, 6, 0xa8304613u, 17); \
    STEP(F, b, c, d, a, 7, 0xfd469501u, 22); \
    STEP(F, a, b, c, d, 8, 0x698098d8u, 7); \
    STEP(F, d, a, b, c, 9, 0x8b44f7afu, 12); \
    STEP(F, c, d, a, b, 10, 0xffff5bb1u, 17); \
    STEP(F, b, c, d, a, 11, 0x895cd7beu, 22); \
    STEP(F, a, b, c, d, 12, 0x6b901122u, 7); \
    STEP(F, d, a, b, c, 13, 0xfd987193u, 12); \
    STEP(F, c, d, a, b, 14, 0xa679438eu, 17); \
    STEP(F, b, c, d, a, 15, 0x49b40821u, 22); \
    STEP(G, a, b, c, d, 1, 0xf61e2562u, 5); \
    STEP(G, d, a, b, c, 6, 0xc040b340u, 9); \
    STEP(G, c, d, a, b, 11, 0x265e5a51u, 14); \
    STEP(G, b, c, d, a, 0, 0xe9b6c7aau, 20); \
    STEP(G, a, b, c, d, 5, 0xd62f105du, 5); \
    STEP(G, d, a, b, c, 10, 0x02441453u, 9); \
    STEP(G, c, d, a, b, 15, 0xd8a1e681u, 14); \
    STEP(G, b, c, d, a, 4, 0xe7d3fbc8u, 20); \
    STEP(G, a, b, c, d, 9, 0x21e1cde6u, 5); \
    STEP(G, d, a, b, c, 14, 0xc33707d6u, 9); \
    STEP(G, c, d, a, b, 3, 0xf4d50d87u, 14); \
    STEP(G, b, c, d, a, 8, 0x455a14edu, 20); \
    STEP(G, a, b, c, d, 13, 0xa9e3e905u, 5); \
    STEP(G, d, a, b, c, 2, 0xfcefa3f8u, 9); \
    STEP(G, c, d, a, b, 7, 0x676f02d9u, 14); \
    STEP(G, b, c, d, a, 12, 0x8d2a4c8au, 20); \
    STEP(H, a, b, c, d, 5, 0xfffa3942u, 4); \
    STEP(H, d, a, b, c, 8, 0x8771f681u, 11); \
    STEP(H, c, d, a, b, 11, 0x6d9d6122u, 16); \
    STEP(H, b, c, d, a, 14, 0xfde5380cu, 23); \
    STEP(H, a, b, c, d, 1, 0xa4beea44u, 4); \
    STEP(H, d, a, b, c, 4, 0x4bdecfa9u, 11); \
    STEP(H, c, d, a, b, 7, 0xf6bb4b60u, 16); \
    STEP(H, b, c, d, a, 10, 0xbebfbc70u, 23); \
    STEP(H, a, b, c, d, 13, 0x289b7ec6u, 4); \
    STEP(H, d, a, b, c, 0, 0xeaa127fau, 11); \
    STEP(H, c, d, a, b, 3, 0xd4ef3085u, 16); \
    STEP(H, b, c, d, a, 6, 0x04881d05u, 23); \
    STEP(H, a, b, c, d, 9, 0xd9d4d039u, 4); \
    STEP(H, d, a, b, c, 12, 0xe6db99e5u, 11); \
    STEP(H, c, d, a, b, 15, 0x1fa27cf8u, 16); \
    STEP(H, b, c, d, a, 2, 0xc4ac5665u, 23); \
    STEP(I, a, b, c, d, 0, 0xf4292244u, 6); \
    STEP(I, d, a, b, c, 7, 0x432aff97u, 10); \
    STEP(I, c, d, a, b, 14, 0xab9423a7u, 15); \
    STEP(I, b, c, d, a, 5, 0xfc93a039u, 21); \
    STEP(I, a, b, c, d, 12, 0x655b59c3u, 6); \
    STEP(I, d, a, b, c, 3, 0x8f0ccc92u, 10); \
    STEP(I, c, d, a, b, 10, 0xffeff47du, 15); \
    STEP(I, b, c, d, a, 1, 0x85845dd1u, 21); \
    STEP(I, a, b, c, d, 8, 0x6fa87e4fu, 6); \
    STEP(I, d, a, b, c, 15, 0xfe2ce6e0u, 10); \
    STEP(I, c, d, a, b, 6, 0xa3014314u, 15); \
    STEP(I, b, c, d, a, 13, 0x4e0811a1u, 21); \
    STEP(I, a, b, c, d, 4, 0xf7537e82u, 6); \
    STEP(I, d, a, b, c, 11, 0xbd3af235u, 10); \
    STEP(I, c, d, a, b, 2, 0x2ad7d2bbu, 15); \
    STEP(I, b, c, d, a, 9, 0xeb86d391u, 21);
// clang-format on

#define VLS_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define VLS_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define VLS_H(x, y, z) ((x) ^ (y) ^ (z))
#define VLS_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Token pasting picks lane l's variables, so lane 0 updates a0 from b0, c0, d0 and lane 1 updates
// a1 from b1, c1, d1; both lanes read the same message word x[k], so one table of steps drives
// either lane.
#define VLS_LANE(f, a, b, c, d, k, t, s, l)                                                                  \
    a##l = rotl(a##l + VLS_##f(b##l, c##l, d##l) + x[k] + (t), s) + b##l
#define VLS_STEP1(f, a, b, c, d, k, t, s) VLS_LANE(f, a, b, c, d, k, t, s, 0)
#define VLS_STEP2(f, a, b, c, d, k, t, s)                                                                    \
    VLS_LANE(f, a, b, c, d, k, t, s, 0);                                                                     \
    VLS_LANE(f, a, b, c, d, k, t, s, 1)

// The MD5 initial state; reset loads it into both lanes, and endBlock reloads it into block_ for
// each new 4096-byte block.
constexpr uint32_t kIv[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// Every shift in the step table lies between 4 and 23, so neither shift here reaches 32.
inline uint32_t rotl(uint32_t v, int s) {
    return (v << s) | (v >> (32 - s));
}

// Reads the 64-byte block as sixteen little-endian words, as MD5 requires: bytes 01 02 03 04
// become 0x04030201.
inline void loadWords(const unsigned char* p, uint32_t* x) {
    for (int i = 0; i < 16; ++i)
        x[i] = static_cast<uint32_t>(p[4 * i]) | static_cast<uint32_t>(p[4 * i + 1]) << 8 |
               static_cast<uint32_t>(p[4 * i + 2]) << 16 | static_cast<uint32_t>(p[4 * i + 3]) << 24;
}

// The steps change only the working copies a0..d0, which are then added back into the state.
void compress1(uint32_t* st, const unsigned char* p) {
    uint32_t x[16];
    loadWords(p, x);
    uint32_t a0 = st[0], b0 = st[1], c0 = st[2], d0 = st[3];
    VLS_MD5_STEPS(VLS_STEP1);
    st[0] += a0;
    st[1] += b0;
    st[2] += c0;
    st[3] += d0;
}

// The same block into two independent states.
void compress2(uint32_t* s0, uint32_t* s1, const unsigned char* p) {
    uint32_t x[16];
    loadWords(p, x);
    uint32_t a0 = s0[0], b0 = s0[1], c0 = s0[2], d0 = s0[3];
    uint32_t a1 = s1[0], b1 = s1[1], c1 = s1[2], d1 = s1[3];
    VLS_MD5_STEPS(VLS_STEP2);
    s0[0] += a0;
    s0[1] += b0;
    s0[2] += c0;
    s0[3] += d0;
    s1[0] += a1;
    s1[1] += b1;
    s1[2] += c1;
    s1[3] += d1;
}

// Pads `tail` (the last len % 64 bytes of a message of `len` bytes) into st; writes the digest.
void md5Final(uint32_t* st, const unsigned char* tail, size_t tailLen, uint64_t len, unsigned char* out) {
    unsigned char buf[128] = {};
    std::memcpy(buf, tail, tailLen);
    buf[tailLen] = 0x80;
    // The tail is followed by the 0x80 byte and an 8-byte length: a 55-byte tail fits in one block
    // (55+1+8=64), while a 56-byte tail gives 65, so 128 bytes are compressed.
    size_t padded = tailLen + 1 + 8 <= 64 ? 64 : 128;
    uint64_t bits = len * 8;
    for (int i = 0; i < 8; ++i)
        buf[padded - 8 + static_cast<size_t>(i)] = static_cast<unsigned char>(bits >> (8 * i));
    compress1(st, buf);
    if (padded == 128)
        compress1(st, buf + 64);
    // The digest is the four state words written little-endian; st itself is left changed, so
    // callers reset it before reuse.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            out[4 * i + j] = static_cast<unsigned char>(st[i] >> (8 * j));
}

} // namespace

ChunkDigest::ChunkDigest() {
    sha1ctx_ = EVP_MD_CTX_new();
    reset();
}

ChunkDigest::~ChunkDigest() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(sha1ctx_));
}

void ChunkDigest::reset() {
    std::memcpy(whole_, kIv, sizeof kIv);
    std::memcpy(block_, kIv, sizeof kIv);
    pendingLen_ = 0;
    total_ = 0;
    inBlock_ = 0;
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(sha1ctx_), EVP_sha1(), nullptr);
}

void ChunkDigest::endBlock() {
    unsigned char d[16];
    // Every byte of the 4096-byte block is already compressed, so the padding is an empty tail
    // with a length of 4096 bytes; pending_ is passed with length 0, so none of its bytes are
    // copied.
    md5Final(block_, pending_, 0, 4096, d);
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(sha1ctx_), d, sizeof d);
    std::memcpy(block_, kIv, sizeof kIv);
    inBlock_ = 0;
}

void ChunkDigest::consume(const unsigned char* block) {
    compress2(whole_, block_, block);
    // Sixty-four 64-byte blocks fill one 4096-byte block, after which the block lane closes and
    // restarts while whole_ runs on.
    inBlock_ += 64;
    if (inBlock_ == 4096)
        endBlock();
}

void ChunkDigest::update(const char* data, size_t n) {
    auto* p = reinterpret_cast<const unsigned char*>(data);
    total_ += n;
    // With 60 bytes pending and n = 10, 4 bytes complete pending_, it is consumed, and the other 6
    // bytes become the new pending_.
    if (pendingLen_ > 0) {
        size_t take = std::min(n, 64 - pendingLen_);
        std::memcpy(pending_ + pendingLen_, p, take);
        pendingLen_ += take;
        p += take;
        n -= take;
        if (pendingLen_ < 64)
            return;
        consume(pending_);
        pendingLen_ = 0;
    }
    // Full blocks are consumed straight from the caller's buffer; only the last n % 64 bytes are
    // copied and kept.
    for (; n >= 64; p += 64, n -= 64)
        consume(p);
    std::memcpy(pending_, p, n);
    pendingLen_ = n;
}

void ChunkDigest::finish(Bytes& blockDigest, Bytes& md5) {
    unsigned char d[EVP_MAX_MD_SIZE];
    // The last, partial block of the block digest (an empty stream digests one empty block).
    if (inBlock_ > 0 || pendingLen_ > 0 || total_ == 0) {
        // The last block's length is its compressed bytes plus the pending tail; a chunk ending
        // exactly on a 4096-byte border skips this, as endBlock already ran.
        md5Final(block_, pending_, pendingLen_, inBlock_ + pendingLen_, d);
        EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(sha1ctx_), d, 16);
    }
    unsigned int len = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(sha1ctx_), d, &len);
    blockDigest.assign(reinterpret_cast<char*>(d), len);
    // pending_ is not changed by the block lane's padding, so the whole-chunk MD5 pads the same
    // tail; d is reused only after the SHA-1 result was copied out.
    md5Final(whole_, pending_, pendingLen_, total_, d);
    md5.assign(reinterpret_cast<char*>(d), 16);
    reset();
}

} // namespace vls
