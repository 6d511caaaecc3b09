/*
 * Stores file bytes as content-addressed chunk files under root/chunks, and reads them back.
 * ChunkWriter streams incoming bytes through a pooled write buffer into temporary files in
 * root/tmp, cutting a new chunk every kChunkSize bytes. Each finished chunk is hashed and handed
 * to ChunkStore::place, which moves it into place or drops it as a duplicate. Place also pins the
 * chunk in pins_, a count shared under pinMutex_ with release and removeUnused. The writer's
 * destructor releases every pin it took, so a chunk the writer created and no record names is
 * deleted. ChunkReader maps an offset to a chunk index and reads within that chunk's file, and the
 * manifest functions pack and unpack the ordered content ids.
 */
#include "VLSStorage.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace fs = std::filesystem;

namespace vls {

ChunkStore::ChunkStore(std::string root) : root_(std::move(root)) {
    fs::create_directories(root_ + "/chunks");
    fs::create_directories(root_ + "/tmp");
    // Partial uploads left by an earlier run are of no use. Recent ones may belong to a server
    // that is running while the admin command line opens the same folder, so they stay.
    std::error_code ec;
    // Files in tmp last written more than six hours ago are deleted; every filesystem error here
    // goes into ec and is ignored, so a damaged tmp folder never stops construction.
    auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(6);
    for (auto& e : fs::directory_iterator(root_ + "/tmp", ec))
        if (e.last_write_time(ec) < cutoff)
            fs::remove(e.path(), ec);
}

std::string ChunkStore::chunkPath(const std::string& cid) const {
    // The first two hex digits pick a subfolder, so id "ab12…" lands at root/chunks/ab/ab12…,
    // which keeps any one folder from holding every chunk.
    return root_ + "/chunks/" + cid.substr(0, 2) + "/" + cid;
}

bool ChunkStore::hasChunk(const std::string& cid) const {
    struct stat st;
    // A content id is the hex of a 20-byte digest, so any length other than 40 is refused before
    // touching the disk.
    return cid.size() == 40 && ::stat(chunkPath(cid).c_str(), &st) == 0;
}

bool ChunkStore::place(const std::string& tempPath, const std::string& cid, bool& created,
                       std::string& error) {
    std::string dest = chunkPath(cid);
    // The existence check, the rename and the pin all happen under one lock, so removeUnused
    // cannot delete the file between this call seeing it and pinning it.
    std::lock_guard lock(pinMutex_);
    std::error_code ec;
    created = !fs::exists(dest, ec);
    if (!created) {
        ::unlink(tempPath.c_str()); // already held: the copy is dropped
    } else {
        fs::create_directories(fs::path(dest).parent_path(), ec);
        if (::rename(tempPath.c_str(), dest.c_str()) != 0) {
            error = std::string("cannot store chunk: ") + std::strerror(errno);
            ::unlink(tempPath.c_str());
            return false;
        }
    }
    // The pin is taken even when the chunk already existed, so a chunk that an unfinished upload
    // depends on cannot be removed by removeUnused.
    ++pins_[cid];
    return true;
}

void ChunkStore::release(const std::string& cid, bool created) {
    std::lock_guard lock(pinMutex_);
    auto it = pins_.find(cid);
    // The pin count drops by one; while other writers still hold pins, the file is left alone.
    if (it != pins_.end() && --it->second <= 0)
        pins_.erase(it);
    else if (it != pins_.end())
        return; // another writer still uses it
    // Only the writer that created the file may delete it, and only when a record check is
    // installed and reports no record. Without a check, the file stays.
    if (created && recorded_ && !recorded_(cid))
        ::unlink(chunkPath(cid).c_str());
}

bool ChunkStore::removeUnused(const std::string& cid, const std::function<bool()>& forget) {
    std::lock_guard lock(pinMutex_);
    // A pinned chunk is kept without calling forget; forget runs under the lock, so no place call
    // can pin the chunk while it is being dropped.
    if (pins_.count(cid) || !forget())
        return false;
    ::unlink(chunkPath(cid).c_str());
    return true;
}

namespace {

// Write buffers of finished writers, kept for the next ones: a fresh 1 MiB buffer for every
// request costs a page fault per 4 KiB of it. At most a few are kept, so memory stays bounded.
constexpr size_t kWriteBuffer = 1 << 20;
std::mutex gBufferMutex;
std::vector<std::string> gBuffers;

// A pooled buffer is reused when one is free; otherwise a new one is reserved at kWriteBuffer
// bytes.
std::string takeBuffer() {
    std::lock_guard<std::mutex> lock(gBufferMutex);
    if (gBuffers.empty()) {
        std::string b;
        b.reserve(kWriteBuffer);
        return b;
    }
    std::string b = std::move(gBuffers.back());
    gBuffers.pop_back();
    return b;
}

void giveBuffer(std::string b) {
    // clear keeps the capacity. At most eight buffers are pooled, and only those still at least
    // kWriteBuffer large.
    b.clear();
    std::lock_guard<std::mutex> lock(gBufferMutex);
    if (gBuffers.size() < 8 && b.capacity() >= kWriteBuffer)
        gBuffers.push_back(std::move(b));
}

} // namespace

static EVP_MD_CTX* newMd5() {
    auto* c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, EVP_md5(), nullptr);
    return c;
}

// Finalizing also re-initializes the context, so the same context can start a new digest; the
// result is lowercase hex.
static std::string finishMd5(void* ctx) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    auto* c = static_cast<EVP_MD_CTX*>(ctx);
    EVP_DigestFinal_ex(c, d, &len);
    EVP_DigestInit_ex(c, EVP_md5(), nullptr);
    return toHex(std::string_view(reinterpret_cast<char*>(d), len));
}

ChunkWriter::ChunkWriter(ChunkStore& store, uint64_t maxBytes, bool wholeMd5)
    : store_(store), max_(maxBytes), wholeMd5_(wholeMd5) {
    if (wholeMd5_)
        fileMd5_ = newMd5();
    buffer_ = takeBuffer();
}

// An open descriptor means a chunk was started but never placed, so its temporary file is
// discarded before the pins are released.
ChunkWriter::~ChunkWriter() {
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(tempPath_.c_str());
    }
    for (const auto& [cid, created] : placed_)
        store_.release(cid, created);
    giveBuffer(std::move(buffer_));
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(fileMd5_));
}

bool ChunkWriter::openTemp() {
    // Twelve random bytes give a 24-digit hex name; O_EXCL makes open fail on a name clash instead
    // of sharing a file.
    tempPath_ = store_.tempDir() + "/up-" + randomHex(12);
    fd_ = ::open(tempPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        error_ = std::string("cannot create temporary file: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool ChunkWriter::flushBuffer() {
    size_t off = 0;
    // The loop handles short writes and retries after EINTR until the whole buffer is on disk.
    while (off < buffer_.size()) {
        ssize_t w = ::write(fd_, buffer_.data() + off, buffer_.size() - off);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            error_ = std::string("write failed: ") + std::strerror(errno);
            return false;
        }
        off += static_cast<size_t>(w);
    }
    buffer_.clear();
    return true;
}

// The chunk is flushed and closed before its digests are finalized and before place renames the
// file, so the stored file is complete. On a place failure, error_ has been filled by place.
bool ChunkWriter::closeChunk() {
    if (!flushBuffer())
        return false;
    ::close(fd_);
    fd_ = -1;
    StoredChunk c;
    Bytes md5;
    digest_.finish(c.digest, md5);
    c.md5 = toHex(md5);
    c.size = inChunk_;
    std::string cid = toHex(c.digest);
    bool created = false;
    if (!store_.place(tempPath_, cid, created, error_))
        return false;
    placed_.emplace_back(cid, created);
    chunks_.push_back(std::move(c));
    inChunk_ = 0;
    return true;
}

bool ChunkWriter::write(const char* data, size_t n) {
    // Errors are sticky: once error_ is set, every later write and finish fails.
    if (!error_.empty())
        return false;
    // The limit is checked before any byte is hashed or buffered, so an oversized call is refused
    // whole.
    if (total_ + n > max_) {
        error_ = "content too large";
        return false;
    }
    if (wholeMd5_)
        EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(fileMd5_), data, n);
    while (n > 0) {
        if (fd_ < 0 && !openTemp())
            return false;
        // take never crosses a chunk boundary. With inChunk_ at kChunkSize-100 and n = 300, 100
        // bytes close this chunk and the next pass opens a new temporary file for the other 200.
        size_t take = static_cast<size_t>(std::min<uint64_t>(n, kChunkSize - inChunk_));
        digest_.update(data, take);
        buffer_.append(data, take);
        inChunk_ += take;
        total_ += take;
        data += take;
        n -= take;
        if (buffer_.size() >= kWriteBuffer && !flushBuffer())
            return false;
        if (inChunk_ == kChunkSize && !closeChunk())
            return false;
    }
    return true;
}

bool ChunkWriter::finish() {
    if (!error_.empty())
        return false;
    // An empty stream never opens a file and so yields no chunks. A stream whose length is an
    // exact multiple of kChunkSize has no open file here either, so no empty trailing chunk is
    // made.
    if (fd_ >= 0 && inChunk_ > 0 && !closeChunk())
        return false;
    // Without a whole-stream digest, only a single-chunk stream gets an MD5, its chunk's; for
    // several chunks md5Hex_ stays empty.
    if (wholeMd5_)
        md5Hex_ = finishMd5(fileMd5_);
    else if (chunks_.size() == 1)
        md5Hex_ = chunks_.front().md5;
    return true;
}

std::string ChunkWriter::gcid() const {
    std::vector<Bytes> d;
    for (const auto& c : chunks_)
        d.push_back(c.digest);
    return gcidFromChunkDigests(d, total_);
}

ChunkReader::ChunkReader(const ChunkStore& store, std::vector<std::string> cids)
    : store_(store), cids_(std::move(cids)) {}

ChunkReader::~ChunkReader() {
    if (fd_ >= 0)
        ::close(fd_);
}

long ChunkReader::read(uint64_t offset, char* buf, size_t n) {
    size_t index = static_cast<size_t>(offset / kChunkSize);
    if (index >= cids_.size())
        return 0;
    if (static_cast<int>(index) != openIndex_) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = ::open(store_.chunkPath(cids_[index]).c_str(), O_RDONLY | O_CLOEXEC);
        openIndex_ = static_cast<int>(index);
        if (fd_ < 0)
            return -1;
#ifdef POSIX_FADV_SEQUENTIAL
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    }
    if (fd_ < 0)
        return -1;
    // Offset 2*kChunkSize+10 reads chunk 2 at position 10, and at most up to that chunk's end, so
    // callers must loop across chunk boundaries.
    uint64_t inChunk = offset % kChunkSize;
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, kChunkSize - inChunk));
    ssize_t r = ::pread(fd_, buf, want, static_cast<off_t>(inChunk));
    return r < 0 ? -1 : static_cast<long>(r);
}

Bytes encodeManifest(const std::vector<StoredChunk>& chunks) {
    Bytes out;
    for (const auto& c : chunks)
        out += c.digest;
    return out;
}

std::vector<std::string> decodeManifest(const Bytes& manifest) {
    std::vector<std::string> out;
    // Trailing bytes short of a full 20-byte digest are ignored, so a 65-byte manifest yields
    // three ids.
    for (size_t off = 0; off + 20 <= manifest.size(); off += 20)
        out.push_back(toHex(std::string_view(manifest).substr(off, 20)));
    return out;
}

} // namespace vls
