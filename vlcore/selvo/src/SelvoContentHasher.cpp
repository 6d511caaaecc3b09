/*
 * Computes an MD5 digest, a GCID digest and the byte count of a byte stream, either inline on the
 * caller's thread or with each digest on its own worker thread. Callers feed bytes through update
 * or updateFromFile and then call finish once. finish releases the engine or the workers, so any
 * later update only adds to the length. digestsOfFile hashes a whole file, using threaded mode
 * above kChunk bytes. It returns an empty Digests if the open, stat or read fails.
 */
#include "selvo/SelvoContentHasher.h"

#include "SelvoDigestParts.h"

#include "index/VLDigest.h"

#include <QFile>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using SelvoDigestParts::GcidPart;
using SelvoDigestParts::kChunk;
using SelvoDigestParts::Md5Part;
// The limit is checked before a piece is added, so pending bytes can pass it by one piece: 7 MiB
// pending plus a 4 MiB piece reaches 11 MiB.
constexpr qint64 kMaxPendingBytes = 8 * 1024 * 1024; // per worker, before the feeder waits

// One digest on its own thread, fed shared pieces; the feeder waits while too much is pending.
template <typename Part> class Worker {
public:
    Worker() : m_thread([this] { run(); }) {}
    // run still hashes any queued pieces after stop is set, because it returns only once the queue
    // is empty.
    ~Worker() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    void post(const QByteArray& piece) {
        std::unique_lock lock(m_mutex);
        m_drained.wait(lock, [this] { return m_pending < kMaxPendingBytes; });
        m_pending += piece.size();
        m_queue.push_back(piece);
        m_wake.notify_one();
    }

    QString finish() {
        std::unique_lock lock(m_mutex);
        // m_busy covers a piece that has been popped but is still being hashed outside the lock;
        // without it, finish could read a partial digest.
        m_drained.wait(lock, [this] { return m_queue.empty() && !m_busy; });
        return m_part.finish();
    }

private:
    void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
            if (m_queue.empty()) {
                return; // stopping
            }
            const QByteArray piece = m_queue.front();
            m_queue.pop_front();
            m_busy = true;
            // Hashing runs unlocked so post can keep enqueuing. Only this thread touches m_part
            // until finish, which first waits for the worker to go idle.
            lock.unlock();
            m_part.update(piece.constData(), piece.size());
            lock.lock();
            m_busy = false;
            m_pending -= piece.size();
            m_drained.notify_all();
        }
    }

    Part m_part;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_drained;
    std::deque<QByteArray> m_queue;
    qint64 m_pending = 0;
    bool m_busy = false;
    bool m_stop = false;
    // Declared last so the thread starts only after the mutex, queue and flags are constructed.
    std::thread m_thread;
};

} // namespace

struct SelvoContentHasher::Engine {
    Md5Part md5;
    GcidPart gcid;
};

struct SelvoContentHasher::Workers {
    Worker<Md5Part> md5;
    Worker<GcidPart> gcid;
};

SelvoContentHasher::SelvoContentHasher(Mode mode) {
    if (mode == Mode::Inline) {
        m_engine = std::make_unique<Engine>();
    } else {
        m_workers = std::make_unique<Workers>();
    }
}

SelvoContentHasher::~SelvoContentHasher() = default;

void SelvoContentHasher::update(const QByteArray& bytes) {
    if (bytes.isEmpty()) {
        return;
    }
    m_length += bytes.size();
    if (m_engine) {
        m_engine->md5.update(bytes.constData(), bytes.size());
        m_engine->gcid.update(bytes.constData(), bytes.size());
    } else if (m_workers) {
        m_workers->md5.post(bytes);
        m_workers->gcid.post(bytes);
    }
}

// Inline mode hashes the caller's buffer in place. Threaded mode copies it into a QByteArray,
// because workers keep pieces after this call returns.
void SelvoContentHasher::update(const char* data, qint64 length) {
    if (length <= 0) {
        return;
    }
    if (m_engine) {
        m_length += length;
        m_engine->md5.update(data, length);
        m_engine->gcid.update(data, length);
        return;
    }
    update(QByteArray(data, static_cast<qsizetype>(length)));
}

bool SelvoContentHasher::updateFromFile(int fd, qint64 length) {
    constexpr qint64 kPiece = 1024 * 1024;
    qint64 done = 0;
    // A short read advances by n. EINTR retries the read. A zero read, such as a file shorter than
    // length, or any other error returns false.
    while (done < length) {
        QByteArray piece(static_cast<qsizetype>(std::min(kPiece, length - done)), Qt::Uninitialized);
        const ssize_t n =
            ::pread(fd, piece.data(), static_cast<size_t>(piece.size()), static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        piece.truncate(static_cast<qsizetype>(n));
        update(piece);
        done += n;
    }
    return true;
}

SelvoContentHasher::Digests SelvoContentHasher::finish() {
    Digests d;
    d.size = m_length;
    if (m_engine) {
        d.md5 = m_engine->md5.finish();
        d.gcid = m_engine->gcid.finish();
        m_engine.reset();
    } else if (m_workers) {
        d.md5 = m_workers->md5.finish();
        d.gcid = m_workers->gcid.finish();
        m_workers.reset();
    }
    return d;
}

SelvoContentHasher::Digests SelvoContentHasher::digestsOfFile(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    struct stat st {};
    Digests d;
    if (::fstat(fd, &st) == 0) {
        // Files of at most kChunk bytes are hashed inline, which avoids starting two threads.
        SelvoContentHasher hasher(st.st_size > kChunk ? Mode::Threaded : Mode::Inline);
        if (hasher.updateFromFile(fd, st.st_size)) {
            d = hasher.finish();
        }
    }
    ::close(fd);
    return d;
}
