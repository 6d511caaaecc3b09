/*
 * Computes two digests of a byte stream that arrives in pieces of any size. Md5Part feeds
 * everything into one OpenSSL MD5 context. GcidPart cuts the stream into kBlock-sized blocks and
 * MD5s each block. It SHA-1s the block digests of every chunk, and at finish either returns the
 * single chunk SHA-1 or a SHA-1 over all of them. Any split of the same bytes across update calls
 * gives the same result. Each part owns a non-copyable EvpContext that frees its OpenSSL context
 * on destruction, and finish is meant to be called once, after the last update.
 */
#pragma once

// The two digests of file content, fed in pieces: the whole-file MD5 and the content id (block
// MD5s per 4 MiB chunk, SHA-1 per chunk, SHA-1 over the chunk ids above 4 MiB).

#include "index/VLBlockMd5.h"
#include "index/VLDigest.h"

#include <QByteArray>
#include <QString>
#include <cstring>
#include <openssl/evp.h>

namespace SelvoDigestParts {

constexpr qint64 kBlock = VLDigest::kBlockSize;
constexpr qint64 kChunk = VLDigest::kChunkSize;
constexpr qint64 kBlocksPerChunk = kChunk / kBlock;
constexpr qint64 kLanes = static_cast<qint64>(VLBlockMd5::kLanes);
constexpr qint64 kEight = kLanes * kBlock;
// The vector path hashes kLanes blocks with VLBlockMd5, so its block size must match, and a chunk
// must hold a whole number of lane groups for the group path to fill chunks exactly.
static_assert(static_cast<size_t>(kBlock) == VLBlockMd5::kBlockSize && kBlocksPerChunk % kLanes == 0);

// Owns one EVP_MD_CTX from construction to destruction; copying is deleted so the context is freed
// exactly once.
class EvpContext {
public:
    EvpContext() : m_ctx(EVP_MD_CTX_new()) {}
    ~EvpContext() { EVP_MD_CTX_free(m_ctx); }
    EvpContext(const EvpContext&) = delete;
    EvpContext& operator=(const EvpContext&) = delete;
    EVP_MD_CTX* get() const { return m_ctx; }

private:
    EVP_MD_CTX* m_ctx;
};

// The whole-file MD5.
class Md5Part {
public:
    Md5Part() { EVP_DigestInit_ex2(m_ctx.get(), EVP_md5(), nullptr); }
    void update(const char* data, qint64 length) {
        // Zero or negative lengths are ignored, so empty pieces are harmless.
        if (length > 0) {
            EVP_DigestUpdate(m_ctx.get(), data, static_cast<size_t>(length));
        }
    }
    // After EVP_DigestFinal_ex the context needs a new init before it can hash again, so this is a
    // one-time call; n is 16 for MD5.
    QString finish() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(m_ctx.get(), out, &n);
        return VLDigest::selvo_hexString(QByteArray(reinterpret_cast<const char*>(out), static_cast<int>(n)));
    }

private:
    EvpContext m_ctx;
};

// The content id: block MD5s per chunk, SHA-1 per chunk, SHA-1 over the chunk ids above 4 MiB.
class GcidPart {
public:
    // Room for one chunk's worth of 16-byte block MD5s, since closeChunk clears the buffer at
    // every chunk boundary.
    GcidPart() { m_blockDigests.reserve(static_cast<qsizetype>(kBlocksPerChunk * 16)); }

    void update(const char* data, qint64 length) {
        // Counts every byte, buffered ones included; finish uses it only to tell empty input
        // apart.
        m_total += length;
        while (length > 0) {
            // Eight whole blocks of the current chunk at once on the vector unit.
            if (m_blockFill == 0 && length >= kEight && m_blocksInChunk + kLanes <= kBlocksPerChunk) {
                unsigned char digests[kLanes * 16];
                VLBlockMd5::digestEight(data, digests);
                m_blockDigests.append(reinterpret_cast<const char*>(digests),
                                      static_cast<qsizetype>(sizeof digests));
                m_blocksInChunk += kLanes;
                // A lane group can end exactly on the chunk boundary, and the chunk must be closed
                // before the next block is counted.
                if (m_blocksInChunk == kBlocksPerChunk) {
                    closeChunk();
                }
                data += kEight;
                length -= kEight;
                continue;
            }
            // A whole block is at hand but not a full lane group, or the chunk has fewer than
            // kLanes blocks left, so one block is digested straight from the caller's buffer
            // without copying.
            if (m_blockFill == 0 && length >= kBlock) {
                digestBlock(data, kBlock);
                data += kBlock;
                length -= kBlock;
                continue;
            }
            // Leftover bytes top up m_block; a block is only digested once full, so only the last
            // block of the stream can be short. Example: with m_blockFill 0 and kEight + kBlock +
            // 100 bytes, the lane path takes kEight, the single-block path takes kBlock, and 100
            // bytes wait here.
            const qint64 n = std::min(kBlock - m_blockFill, length);
            memcpy(m_block + m_blockFill, data, static_cast<size_t>(n));
            m_blockFill += n;
            data += n;
            length -= n;
            if (m_blockFill == kBlock) {
                digestBlock(m_block, kBlock);
                m_blockFill = 0;
            }
        }
    }

    QString finish() {
        // Empty input returns a fixed id without hashing anything.
        if (m_total == 0) {
            return QString::fromLatin1(VLDigest::kEmptyGcid);
        }
        if (m_blockFill > 0) {
            // The short final block is hashed at its real length, with no padding.
            digestBlock(m_block, m_blockFill);
            m_blockFill = 0;
        }
        // A stream that ends exactly on a chunk boundary has already closed its last chunk, so
        // nothing is left here.
        if (!m_blockDigests.isEmpty()) {
            closeChunk();
        }
        // One chunk yields 20 bytes, which are the id itself. Three chunks yield 60 bytes, which
        // are SHA-1'd again.
        const QByteArray id = m_chunkIds.size() == 20 ? m_chunkIds : VLDigest::sha1(m_chunkIds);
        return VLDigest::selvo_hexString(id);
    }

private:
    // Reuses the part's context, re-initialised on each call, and counts the block toward the
    // current chunk.
    void digestBlock(const char* data, qint64 length) {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestInit_ex2(m_ctx.get(), EVP_md5(), nullptr);
        EVP_DigestUpdate(m_ctx.get(), data, static_cast<size_t>(length));
        EVP_DigestFinal_ex(m_ctx.get(), out, &n);
        m_blockDigests.append(reinterpret_cast<const char*>(out), static_cast<qsizetype>(n));
        if (++m_blocksInChunk == kBlocksPerChunk) {
            closeChunk();
        }
    }
    void closeChunk() {
        // The chunk's id is the 20-byte SHA-1 over its concatenated 16-byte block MD5s.
        m_chunkIds.append(VLDigest::sha1(m_blockDigests));
        m_blockDigests.clear();
        m_blocksInChunk = 0;
    }

    EvpContext m_ctx;
    // Staging for a block split across update calls; only the first m_blockFill bytes are valid.
    char m_block[kBlock];
    qint64 m_blockFill = 0;
    // Counts the digests now held in m_blockDigests; it is below kBlocksPerChunk between calls.
    qint64 m_blocksInChunk = 0;
    qint64 m_total = 0;
    QByteArray m_blockDigests;
    QByteArray m_chunkIds;
};

} // namespace SelvoDigestParts
