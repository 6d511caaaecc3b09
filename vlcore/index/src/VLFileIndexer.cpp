/*
 * Indexes one path. lstat decides the type: a folder or an empty regular file succeeds with
 * kEmptyGcid, and any other non-regular type fails. A regular file is opened without following
 * links and checked against that lstat. A file of up to one chunk is read into one buffer and
 * digested at once. A larger one is read chunk by chunk into two alternating buffers, each chunk
 * going both to an Md5Worker thread for the whole-file MD5 and to cid_hexData for its chunk id. A
 * last fstat must still match the first lstat. VLFileIndexOperaion runs indexPath and publishes
 * the result under its mutex.
 */
#include "index/VLDigest.h"
#include "index/VLFileIndexOperaion.h"

#include <condition_variable>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr qint64 kChunk = VLDigest::kChunkSize;

std::mutex gHookMutex;
std::function<void(quint64)> gBeforeChunkRead;

// The hook is copied under the lock and called outside it, so a running hook may itself replace
// the hook without deadlocking.
void beforeChunkRead(quint64 chunk) {
    std::function<void(quint64)> hook;
    {
        std::lock_guard lock(gHookMutex);
        hook = gBeforeChunkRead;
    }
    if (hook) {
        hook(chunk);
    }
}

QString fileTypeName(mode_t mode) {
    if (S_ISREG(mode)) {
        return kVLFileTypeRegular;
    }
    if (S_ISDIR(mode)) {
        return kVLFileTypeDirectory;
    }
    if (S_ISLNK(mode)) {
        return kVLFileTypeSymbolicLink;
    }
    if (S_ISSOCK(mode)) {
        return kVLFileTypeSocket;
    }
    if (S_ISCHR(mode)) {
        return kVLFileTypeCharacterSpecial;
    }
    if (S_ISBLK(mode)) {
        return kVLFileTypeBlockSpecial;
    }
    return kVLFileTypeUnknown;
}

QString errnoText(int error) {
    return QString::fromLocal8Bit(strerror(error));
}

// Reads exactly length bytes unless the file ends first; returns the count read, or -1 with errno.
qint64 readFully(int fd, char* buffer, qint64 length) {
    // Interrupted reads are retried; end of file stops the loop early, so a short count means the
    // file was shorter than expected.
    qint64 total = 0;
    while (total < length) {
        const ssize_t n = ::read(fd, buffer + total, static_cast<size_t>(length - total));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            break;
        }
        total += n;
    }
    return total;
}

// Closes the descriptor on every return path of hashRegularFile.
struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// The whole-file MD5 runs on a second thread beside the block digests of the same chunk: each
// digest alone runs at about MD5 speed, so together they take about as long as one pass.
class Md5Worker {
public:
    // m_thread is declared last, so the digest, mutex, condition variables and counters are
    // constructed before run() starts on the new thread.
    Md5Worker() : m_thread([this] { run(); }) {}
    // run() finishes every posted job before it honours m_stop, so destruction first waits for any
    // chunk still being hashed.
    ~Md5Worker() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    void post(const char* data, qint64 length) {
        {
            std::lock_guard lock(m_mutex);
            // Job k goes to slot k % 2, the slot run() reads for m_done == k; with only two slots,
            // a caller must wait for at most one pending job before posting, or an unhashed job
            // would be overwritten.
            m_jobs[m_posted % 2] = {data, length};
            ++m_posted;
        }
        m_wake.notify_all();
    }
    // Waits until at most `pending` posted chunks remain unhashed.
    void waitUntilPendingAtMost(quint64 pending) {
        std::unique_lock lock(m_mutex);
        m_progress.wait(lock, [&] { return m_posted - m_done <= pending; });
    }
    QByteArray finish() {
        waitUntilPendingAtMost(0);
        return m_md5.finish();
    }

private:
    void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] { return m_stop || m_done < m_posted; });
            if (m_done < m_posted) {
                // The job is copied, then the lock is released while hashing, so post and
                // waitUntilPendingAtMost are not blocked; the caller leaves the buffer alone until
                // m_done passes it.
                const Job job = m_jobs[m_done % 2];
                lock.unlock();
                m_md5.update(job.data, job.length);
                lock.lock();
                ++m_done;
                m_progress.notify_all();
                continue;
            }
            if (m_stop) {
                return;
            }
        }
    }

    struct Job {
        const char* data = nullptr;
        qint64 length = 0;
    };
    VLDigest::StreamingDigest m_md5{VLDigest::StreamingDigest::Algorithm::MD5};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_progress;
    Job m_jobs[2];
    quint64 m_posted = 0;
    quint64 m_done = 0;
    bool m_stop = false;
    std::thread m_thread;
};

// Device, inode, size and nanosecond modification time; the change time is not compared.
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Hashes the regular file at path whose attributes were read as `before`. Fills md5 and gcid
// or sets errorMessage.
void hashRegularFile(const QString& path, const struct stat& before, VLIndexResult& result) {
    const QByteArray native = path.toLocal8Bit();
    // O_NONBLOCK: if the path was swapped for a FIFO since it was examined, do not hang on it.
    const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        result.errorMessage = errnoText(errno);
        return;
    }
    FileCloser closer{fd};
    struct stat opened {};
    // fstat on the open descriptor ties the lstat to the file actually opened: a path swapped in
    // between for another inode or a non-regular file is refused.
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || !sameFile(before, opened)) {
        result.errorMessage = QStringLiteral("the file changed while it was read");
        return;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    const qint64 size = before.st_size;
    QString md5;
    QByteArray gcid;
    // A file of exactly kChunk bytes still takes this single-buffer path; size is above zero here
    // because empty files returned earlier.
    if (size <= kChunk) {
        std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(size)]);
        const qint64 n = readFully(fd, buffer.get(), size);
        if (n < 0) {
            result.errorMessage = errnoText(errno);
            return;
        }
        if (n != size) {
            result.errorMessage = QStringLiteral("the file shrank while it was read");
            return;
        }
        md5 = VLDigest::selvo_hexString(VLDigest::vl_MD5(QByteArray::fromRawData(buffer.get(), n)));
        gcid = VLDigest::cid_hexData(buffer.get(), n);
    } else {
        // Ceiling division: a file of kChunk + 1 bytes gives 2 chunks, the second of one byte.
        const quint64 chunks = (static_cast<quint64>(size) + kChunk - 1) / kChunk;
        // Two buffers: one chunk is read while the MD5 thread may still hash the previous one.
        std::unique_ptr<char[]> buffers[2] = {std::unique_ptr<char[]>(new char[kChunk]),
                                              std::unique_ptr<char[]>(new char[kChunk])};
        QByteArray chunkIds;
        // Each chunk id is a 20-byte SHA-1, appended in chunk order.
        chunkIds.reserve(static_cast<qsizetype>(chunks * 20));
        // The worker is declared after the buffers, so it is destroyed and drained before they are
        // freed, even on an early return.
        Md5Worker worker;
        for (quint64 i = 0; i < chunks; ++i) {
            char* buffer = buffers[i % 2].get();
            // The buffer was last used for chunk i - 2: wait until the MD5 thread is past it.
            worker.waitUntilPendingAtMost(1);
            beforeChunkRead(i);
            // Every chunk but the last is kChunk bytes; the last takes the remainder.
            const qint64 want = std::min<qint64>(kChunk, size - static_cast<qint64>(i) * kChunk);
            const qint64 n = readFully(fd, buffer, want);
            if (n < 0) {
                result.errorMessage = errnoText(errno);
                return;
            }
            if (n != want) {
                // The block digest is not defined for an empty chunk: no result rather than a wrong one.
                result.errorMessage = QStringLiteral("the file shrank while it was read");
                return;
            }
            // Posted before the chunk id is computed, so the whole-file MD5 and the block digests
            // read the same buffer at the same time.
            worker.post(buffer, n);
            const QByteArray id = VLDigest::cid_hexData(buffer, n);
            if (id.size() != 20) {
                result.errorMessage = QStringLiteral("digest failed");
                return;
            }
            chunkIds.append(id);
        }
        // finish waits until every posted chunk is hashed before finalising.
        md5 = VLDigest::selvo_hexString(worker.finish());
        gcid = VLDigest::sha1(chunkIds);
    }
    struct stat after {};
    // A write during hashing that changes size or modification time, or a replacement of the
    // inode, makes the run fail here.
    if (::fstat(fd, &after) != 0 || !sameFile(before, after)) {
        result.errorMessage = QStringLiteral("the file changed while it was read");
        return;
    }
    // An empty digest from a failed OpenSSL call shows up as a wrong length.
    if (md5.size() != 32 || gcid.size() != 20) {
        result.errorMessage = QStringLiteral("digest failed");
        return;
    }
    result.md5 = md5;
    result.gcid = VLDigest::selvo_hexString(gcid);
    result.isIndexSuccess = true;
}

} // namespace

VLIndexResult VLFileIndexer::indexPath(const QString& path) {
    VLIndexResult result;
    result.path = path;
    struct stat st {};
    // lstat, so a symbolic link is reported as a link and not followed.
    if (path.isEmpty() || ::lstat(path.toLocal8Bit().constData(), &st) != 0) {
        result.errorMessage = path.isEmpty() ? QStringLiteral("empty path") : errnoText(errno);
        return result;
    }
    result.fileType = fileTypeName(st.st_mode);
    result.identity = VLFileIdentity::fromStat(st);
    result.fileSize = static_cast<quint64>(st.st_size);
    // Ceiling division: an empty file gives 0 chunks, one of 4 MiB plus one byte gives 2.
    result.chunkCount = (result.fileSize + kChunk - 1) / kChunk;
    result.modifyTime =
        static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    if (S_ISDIR(st.st_mode)) {
        result.fileSize = 0;
        result.chunkCount = 0;
        result.gcid = VLDigest::kEmptyGcid;
        result.isIndexSuccess = true;
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        // Links, devices, FIFOs and sockets carry no content of their own to sync, whatever size
        // the system reports for them.
        result.errorMessage = QStringLiteral("not a regular file or folder (%1)").arg(result.fileType);
        return result;
    }
    if (st.st_size == 0) {
        result.gcid = VLDigest::kEmptyGcid;
        result.isIndexSuccess = true;
        return result;
    }
    hashRegularFile(path, st, result);
    return result;
}

void VLFileIndexer::setBeforeChunkReadHookForTesting(std::function<void(quint64 chunk)> hook) {
    std::lock_guard lock(gHookMutex);
    gBeforeChunkRead = std::move(hook);
}

VLIndexResult VLFileIndexOperaion::indexResult() const {
    std::lock_guard lock(m_mutex);
    return m_result;
}

// The result is reset to the bare path first, so a reader during the run sees it without
// isIndexSuccess; the indexing runs outside the lock so readers are not blocked.
void VLFileIndexOperaion::main() {
    {
        std::lock_guard lock(m_mutex);
        m_result = VLIndexResult{};
        m_result.path = m_path;
    }
    VLIndexResult result = VLFileIndexer::indexPath(m_path);
    std::lock_guard lock(m_mutex);
    m_result = std::move(result);
}
