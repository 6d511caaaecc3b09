#include "index/VLBlockMd5.h"

#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__clang__)

// Clang refuses the eight-lane vector type in the baseline build of the function (GCC builds it
// for AVX2 and for the baseline): a Clang build, such as the fuzzing one, digests the blocks one
// by one.
#include <QByteArrayView>
#include <QCryptographicHash>

void VLBlockMd5::digestEight(const char* blocks, unsigned char* digests) {
    for (size_t lane = 0; lane < kLanes; ++lane) {
        const QByteArray digest = QCryptographicHash::hash(
            QByteArrayView(blocks + lane * kBlockSize, static_cast<qsizetype>(kBlockSize)),
            QCryptographicHash::Md5);
        std::memcpy(digests + 16 * lane, digest.constData(), 16);
    }
}

#else

// The MD5 of eight 4096-byte blocks at once, one block per lane of a vector of eight 32-bit words
// (GCC vector extensions). On x86-64 the same code is built for AVX2 and for the baseline, and the
// first call picks the one the processor runs.

// The vector helpers below are always inlined into each entry point, so no vector value ever
// crosses a call boundary whose ABI the target options could change.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

typedef uint32_t Lanes __attribute__((vector_size(32)));

constexpr uint32_t kK[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

struct State {
    Lanes a, b, c, d;
};

inline __attribute__((always_inline)) Lanes splat(uint32_t v) {
    return Lanes{v, v, v, v, v, v, v, v};
}

template <int Step> inline __attribute__((always_inline)) void step(State& s, const Lanes (&m)[16]) {
    Lanes f;
    int g;
    if constexpr (Step < 16) {
        f = (s.b & s.c) | (~s.b & s.d);
        g = Step;
    } else if constexpr (Step < 32) {
        f = (s.d & s.b) | (~s.d & s.c);
        g = (5 * Step + 1) % 16;
    } else if constexpr (Step < 48) {
        f = s.b ^ s.c ^ s.d;
        g = (3 * Step + 5) % 16;
    } else {
        f = s.c ^ (s.b | ~s.d);
        g = (7 * Step) % 16;
    }
    f = f + s.a + splat(kK[Step]) + m[g];
    s.a = s.d;
    s.d = s.c;
    s.c = s.b;
    s.b = s.b + ((f << kShift[Step]) | (f >> (32 - kShift[Step])));
}

template <int... Steps>
inline __attribute__((always_inline)) void rounds(State& s, const Lanes (&m)[16],
                                                  std::integer_sequence<int, Steps...>) {
    (step<Steps>(s, m), ...);
}

inline __attribute__((always_inline)) void compress(State& s, const Lanes (&m)[16]) {
    const State before = s;
    rounds(s, m, std::make_integer_sequence<int, 64>{});
    s.a += before.a;
    s.b += before.b;
    s.c += before.c;
    s.d += before.d;
}

inline __attribute__((always_inline)) void md5EightBlocks(const unsigned char* data, unsigned char* out) {
    constexpr size_t kBlock = VLBlockMd5::kBlockSize;
    State s{splat(0x67452301), splat(0xefcdab89), splat(0x98badcfe), splat(0x10325476)};
    Lanes m[16];
    for (size_t at = 0; at < kBlock; at += 64) {
        for (int j = 0; j < 16; ++j) {
            uint32_t w[8];
            for (int lane = 0; lane < 8; ++lane) {
                std::memcpy(&w[lane], data + lane * kBlock + at + 4 * j, 4);
            }
            std::memcpy(&m[j], w, sizeof w);
        }
        compress(s, m);
    }
    // Every block has the same padding: 0x80, zeros, and the length in bits (32768).
    for (int j = 0; j < 16; ++j) {
        m[j] = splat(0);
    }
    m[0] = splat(0x80);
    m[14] = splat(static_cast<uint32_t>(kBlock * 8));
    compress(s, m);
    for (int lane = 0; lane < 8; ++lane) {
        const uint32_t words[4] = {s.a[lane], s.b[lane], s.c[lane], s.d[lane]};
        std::memcpy(out + 16 * lane, words, sizeof words); // little-endian, as MD5 writes them
    }
}

void md5EightBaseline(const unsigned char* data, unsigned char* out) {
    md5EightBlocks(data, out);
}

using Md5Eight = void (*)(const unsigned char*, unsigned char*);

#if defined(__x86_64__)
__attribute__((target("avx2"))) void md5EightAvx2(const unsigned char* data, unsigned char* out) {
    md5EightBlocks(data, out);
}

// Chosen on first use rather than by an ifunc: a resolver runs while the program is being loaded,
// before a sanitizer's runtime is ready to see the instrumented code it calls.
Md5Eight chooseMd5Eight() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? md5EightAvx2 : md5EightBaseline;
}
#else
Md5Eight chooseMd5Eight() {
    return md5EightBaseline;
}
#endif

} // namespace

void VLBlockMd5::digestEight(const char* blocks, unsigned char* digests) {
    static const Md5Eight md5Eight = chooseMd5Eight(); // thread-safe, once
    md5Eight(reinterpret_cast<const unsigned char*>(blocks), digests);
}

#endif
