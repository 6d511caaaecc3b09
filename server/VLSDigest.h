// The digests of one stored chunk in a single pass over its bytes: the chunk's MD5 and its block
// digest (SHA-1 over the MD5 of every 4096-byte block). Both MD5 computations read the same
// 64-byte words; run interleaved, their two dependency chains share the core, so the pair costs
// little more than one MD5 where two separate passes would cost twice as much.
#pragma once

#include "VLSUtil.h"

#include <cstddef>
#include <cstdint>

namespace vls {

class ChunkDigest {
public:
    ChunkDigest();
    ~ChunkDigest();
    ChunkDigest(const ChunkDigest&) = delete;
    ChunkDigest& operator=(const ChunkDigest&) = delete;

    void update(const char* data, size_t n);
    // The 20-byte block digest and the 16-byte MD5 of everything fed since the last finish;
    // resets the object for the next chunk.
    void finish(Bytes& blockDigest, Bytes& md5);
    uint64_t length() const { return total_; }

private:
    void consume(const unsigned char* block); // one 64-byte block into both MD5s
    void endBlock();                          // a full 4096-byte block: its MD5 joins the SHA-1
    void reset();

    uint32_t whole_[4];
    uint32_t block_[4];
    unsigned char pending_[64];
    size_t pendingLen_ = 0;
    uint64_t total_ = 0;
    size_t inBlock_ = 0; // bytes of the current 4096-byte block already in block_
    void* sha1ctx_;
};

} // namespace vls
