/*
 * Computes MD5 and SHA-1 through OpenSSL's EVP interface and turns digests into hex. The
 * algorithms are fetched once per process, and one digest context is kept per thread for one-shot
 * digests. cid_hexData builds a content id: the SHA-1 of the 16-byte MD5s of the buffer's
 * kBlockSize blocks, laid end to end, with whole groups of eight blocks handed to VLBlockMd5 and
 * the rest digested one by one. StreamingDigest owns its own context for data fed in pieces. Any
 * failure comes back as an empty QByteArray.
 */
#include "index/VLDigest.h"

#include "index/VLBlockMd5.h"

#include <openssl/evp.h>

namespace VLDigest {
namespace {

// Fetched once: with OpenSSL 3 the implicit fetch behind EVP_md5() costs a lookup per call, which
// matters for the 1024 block digests of every 4 MiB chunk.
const EVP_MD* md5Algorithm() {
    // When the explicit fetch fails, md stays null and the built-in EVP_md5() is used instead; the
    // fetched object lives for the rest of the process.
    static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return md ? md : EVP_md5();
}

const EVP_MD* sha1Algorithm() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return md ? md : EVP_sha1();
}

// One reusable context per thread for the short block digests.
EVP_MD_CTX* threadContext() {
    // Holder frees the context when its thread exits; ctx can be null if allocation failed, which
    // digestInto checks before using it.
    struct Holder {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ~Holder() { EVP_MD_CTX_free(ctx); }
    };
    thread_local Holder holder;
    return holder.ctx;
}

// EVP_DigestInit_ex2 resets the thread's shared context on every call, so one digest never
// inherits state from the last; the && chain stops at the first failing step and reports false.
bool digestInto(const EVP_MD* md, const char* data, qint64 length, unsigned char* out,
                unsigned int* outLength) {
    EVP_MD_CTX* ctx = threadContext();
    return ctx && EVP_DigestInit_ex2(ctx, md, nullptr) == 1 &&
           EVP_DigestUpdate(ctx, data, static_cast<size_t>(length)) == 1 &&
           EVP_DigestFinal_ex(ctx, out, outLength) == 1;
}

QByteArray digest(const EVP_MD* md, const char* data, qint64 length) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outLength = 0;
    if (!digestInto(md, data, length, out, &outLength)) {
        return {};
    }
    return QByteArray(reinterpret_cast<const char*>(out), static_cast<qsizetype>(outLength));
}

// Each byte becomes two digits, high nibble first: 0x3c gives "3c", or "3C" when upper is true.
QString hex(const QByteArray& bytes, bool upper) {
    static const char lower[] = "0123456789abcdef";
    static const char upperDigits[] = "0123456789ABCDEF";
    const char* digits = upper ? upperDigits : lower;
    QString out(bytes.size() * 2, Qt::Uninitialized);
    QChar* p = out.data();
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        *p++ = QLatin1Char(digits[b >> 4]);
        *p++ = QLatin1Char(digits[b & 0x0f]);
    }
    return out;
}

} // namespace

QByteArray vl_MD5(const QByteArray& bytes) {
    return digest(md5Algorithm(), bytes.constData(), bytes.size());
}
QByteArray vl_MD5(const QString& text) {
    return vl_MD5(text.toUtf8());
}
QString selvo_MD5String(const QByteArray& bytes) {
    return hex(vl_MD5(bytes), false);
}
QString selvo_MD5String(const QString& text) {
    return selvo_MD5String(text.toUtf8());
}
QString selvo_hexString(const QByteArray& bytes) {
    return hex(bytes, false);
}
QString upperHexString(const QByteArray& bytes) {
    return hex(bytes, true);
}
QByteArray sha1(const QByteArray& bytes) {
    return digest(sha1Algorithm(), bytes.constData(), bytes.size());
}

QByteArray cid_hexData(const char* data, qint64 length) {
    if (length <= 0) {
        return {};
    }
    // Ceiling division: a length of 10000 gives 9999 / 4096 + 1 = 3 blocks, the last one 1808
    // bytes long.
    const qint64 blocks = (length - 1) / kBlockSize + 1;
    QByteArray md5s(static_cast<qsizetype>(blocks * 16), Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(md5s.data());
    // Whole blocks eight at a time on the vector unit, the rest one by one.
    constexpr qint64 kLanes = static_cast<qint64>(VLBlockMd5::kLanes);
    static_assert(static_cast<size_t>(kBlockSize) == VLBlockMd5::kBlockSize);
    // Only complete groups of eight whole blocks take the vector path: for length 40000, 40000 /
    // 32768 = 1 group, so blocks 0 to 7 are vectorised and blocks 8 and 9 (the last 3136 bytes) go
    // through OpenSSL.
    const qint64 vectorBlocks = (length / (kBlockSize * kLanes)) * kLanes;
    for (qint64 i = 0; i < vectorBlocks; i += kLanes) {
        VLBlockMd5::digestEight(data + i * kBlockSize, out + i * 16);
    }
    for (qint64 i = vectorBlocks; i < blocks; ++i) {
        const qint64 offset = i * kBlockSize;
        const qint64 n = std::min(kBlockSize, length - offset);
        unsigned int outLength = 0;
        // A failed digest or one not 16 bytes long abandons the whole id, so a table with a
        // missing entry is never hashed.
        if (!digestInto(md5Algorithm(), data + offset, n, out + i * 16, &outLength) || outLength != 16) {
            return {};
        }
    }
    return sha1(md5s);
}

QByteArray cid_hexData(const QByteArray& bytes) {
    return cid_hexData(bytes.constData(), bytes.size());
}
QString cid_hexString(const QByteArray& bytes) {
    return upperHexString(cid_hexData(bytes));
}

// If the context cannot be allocated, m_context stays null, update does nothing and finish returns
// an empty array.
StreamingDigest::StreamingDigest(Algorithm algorithm) : m_context(EVP_MD_CTX_new()) {
    auto* ctx = static_cast<EVP_MD_CTX*>(m_context);
    if (ctx) {
        EVP_DigestInit_ex2(ctx, algorithm == Algorithm::MD5 ? md5Algorithm() : sha1Algorithm(), nullptr);
    }
}

StreamingDigest::~StreamingDigest() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_context));
}

void StreamingDigest::update(const char* data, qint64 length) {
    if (m_context && length > 0) {
        EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_context), data, static_cast<size_t>(length));
    }
}

QByteArray StreamingDigest::finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outLength = 0;
    if (!m_context || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_context), out, &outLength) != 1) {
        return {};
    }
    return QByteArray(reinterpret_cast<const char*>(out), static_cast<qsizetype>(outLength));
}

} // namespace VLDigest
