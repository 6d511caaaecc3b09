// Content-addressed storage of file bytes on disk. Every file is kept as its list of 4 MiB
// chunks, each stored once under its block digest, so equal chunks of any files share one
// copy. Bytes stream through: nothing holds more than one write buffer of a file in memory.
#pragma once

#include "VLSDigest.h"
#include "VLSUtil.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vls {

struct StoredChunk {
    Bytes digest;    // 20-byte block digest; its lowercase hex is the chunk's content id
    std::string md5; // lowercase hex of the chunk's MD5
    uint64_t size = 0;
};

class ChunkStore {
public:
    explicit ChunkStore(std::string root); // creates chunks/ and tmp/ below root
    std::string chunkPath(const std::string& cidHex) const;
    bool hasChunk(const std::string& cidHex) const;
    std::string tempDir() const { return root_ + "/tmp"; }

    // Tells whether the service holds a record of a chunk; a chunk file nobody records is
    // removed by the writer that created it once no writer uses it any more.
    void setRecordCheck(std::function<bool(const std::string& cidHex)> check) {
        recorded_ = std::move(check);
    }

    // Moves a finished temporary file into place as chunk `cid` (or drops it when the chunk is
    // already held) and marks the chunk as in use by the caller; `created` tells whether this
    // call stored it. False when the file cannot be stored.
    bool place(const std::string& tempPath, const std::string& cid, bool& created, std::string& error);
    // Ends a use started by place(); a chunk the caller created is removed when nobody else uses
    // it and no record names it.
    void release(const std::string& cid, bool created);
    // Removes a chunk nobody uses; `forget` runs under the same lock, before the file goes, and
    // returns false to keep it.
    bool removeUnused(const std::string& cid, const std::function<bool()>& forget);

private:
    std::string root_;
    std::function<bool(const std::string&)> recorded_;
    std::mutex pinMutex_;
    std::map<std::string, int> pins_;
};

// Receives a byte stream and cuts it into stored chunks. Destruction removes what was written
// but not yet stored, and the chunks this writer stored that no record names by then (a
// refused or abandoned upload leaves nothing behind).
class ChunkWriter {
public:
    // wholeMd5: also digest the whole stream (a single chunk's MD5 is kept in any case).
    ChunkWriter(ChunkStore& store, uint64_t maxBytes, bool wholeMd5 = true);
    ~ChunkWriter();
    ChunkWriter(const ChunkWriter&) = delete;
    ChunkWriter& operator=(const ChunkWriter&) = delete;

    bool write(const char* data, size_t n); // false on a disk error or above maxBytes
    bool finish();                          // stores the last chunk
    const std::vector<StoredChunk>& chunks() const { return chunks_; }
    uint64_t size() const { return total_; }
    std::string md5Hex() const { return md5Hex_; } // of the whole stream, after finish()
    std::string gcid() const;                      // of the whole stream, after finish()
    std::string error() const { return error_; }

private:
    bool openTemp();
    bool flushBuffer();
    bool closeChunk();
    ChunkStore& store_;
    uint64_t max_;
    bool wholeMd5_;
    uint64_t total_ = 0;
    uint64_t inChunk_ = 0;
    int fd_ = -1;
    std::string tempPath_;
    std::string buffer_;
    ChunkDigest digest_; // block digest and MD5 of the current chunk, in one pass
    void* fileMd5_ = nullptr;
    std::vector<StoredChunk> chunks_;
    std::vector<std::pair<std::string, bool>> placed_; // content id, stored by this writer
    std::string md5Hex_;
    std::string error_;
};

// Reads a range of a stored file given its chunk list (content ids in order).
class ChunkReader {
public:
    ChunkReader(const ChunkStore& store, std::vector<std::string> cids);
    ~ChunkReader();
    ChunkReader(const ChunkReader&) = delete;
    ChunkReader& operator=(const ChunkReader&) = delete;
    // Reads up to n bytes at offset into buf; returns the count, 0 at the end, -1 on error.
    long read(uint64_t offset, char* buf, size_t n);

private:
    const ChunkStore& store_;
    std::vector<std::string> cids_;
    int openIndex_ = -1;
    int fd_ = -1;
};

// Manifest encoding: the chunk content ids concatenated as 20-byte digests.
Bytes encodeManifest(const std::vector<StoredChunk>& chunks);
std::vector<std::string> decodeManifest(const Bytes& manifest);

} // namespace vls
