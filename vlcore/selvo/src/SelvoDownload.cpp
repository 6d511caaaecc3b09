// Downloads: file meta, the resumable whole-file request, the chunk-by-chunk road for large files,
// verification of what arrived, and the final move into place.

#include "SelvoDigestParts.h"
#include "SelvoPrivate.h"
#include "env/VLBuildInfo.h"
#include "index/VLDigest.h"
#include "platform/VLPaths.h"
#include "selvo/SelvoContentHasher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QtEndian>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr qint64 kChunkSize = VLDigest::kChunkSize;
// The size of a chunk record's header: 32-byte id + 8-byte length + 16-byte MD5 + 2 reserved +
// 8-byte number = 66 bytes.
constexpr qint64 kRecordHeader = 66;
// Caps how much of an error reply is kept for reading the service's message.
constexpr qsizetype kMaxErrorBody = 64 * 1024;

// The strerror text is appended only when err is non-zero; callers pass 0 when no errno applies.
VLError fileError(const QString& what, const QString& path, int err) {
    QString text = QStringLiteral("%1: %2").arg(what, path);
    if (err != 0) {
        text += QStringLiteral(" (%1)").arg(QString::fromLocal8Bit(std::strerror(err)));
    }
    return SelvoMakeError(SelvoErrorLocalFile, text);
}

// Writes at explicit offsets with pwrite, so the descriptor's file position is never used. It
// retries after EINTR and continues after short writes, and returns false on an error or a
// zero-byte write.
bool writeFully(int fd, const char* data, qint64 length, qint64 offset) {
    while (length > 0) {
        const ssize_t n = ::pwrite(fd, data, static_cast<size_t>(length), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        length -= n;
        offset += n;
    }
    return true;
}

// The flush of a finished download, started as soon as the last byte is written so it runs
// beside the end of the hashing (which trails the network by up to a second for a large file)
// instead of after it. The result is read only once the content is verified.
class BackgroundFlush {
public:
    void start(int fd) {
        // Only the first start launches a flush; the errno is captured on the async thread,
        // because errno is per thread.
        if (!m_result.valid()) {
            m_result = std::async(std::launch::async, [fd] { return ::fdatasync(fd) == 0 ? 0 : errno; });
        }
    }
    // 0, or the errno of the flush; flushes now when nothing was started.
    int wait(int fd) {
        if (!m_result.valid()) {
            return ::fdatasync(fd) == 0 ? 0 : errno;
        }
        // get blocks until the async fdatasync ends and can be called only once, hence the valid
        // check.
        return m_result.get();
    }

private:
    std::future<int> m_result;
};

// Closes on scope exit; a negative fd is skipped, so it can wrap a failed open.
struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// The mode a newly created file gets under the process's umask (the partial file is 0600).
mode_t defaultFileMode() {
    return static_cast<mode_t>(VLPaths::newFileMode());
}

// Hashes a file while it is written: two threads (MD5 and content id) read back what was written
// so far, from the page cache, at their own pace. The writer never waits for them and nothing is
// held in memory, so a slow digest can never make the network side buffer the reply. A file of at
// most kInlineLimit bytes is read back once at the end instead, both digests from one read on the
// caller's thread: two threads and their buffers would cost more than hashing it.
class FollowingHasher {
public:
    // Files of up to 1 MiB are hashed in one read-back at finish; larger or unknown sizes use the
    // two following threads.
    static constexpr qint64 kInlineLimit = 1024 * 1024;

    // expected: the size the file will have, -1 when unknown.
    FollowingHasher(int fd, qint64 available, qint64 expected)
        : m_fd(::dup(fd)), m_available(available), m_inline(expected >= 0 && expected <= kInlineLimit) {
        // The hasher owns a dup of the descriptor, closed in its destructor. The threads start in
        // the body, after every member they touch is built, and hash from byte 0 up to available,
        // which covers a resumed prefix.
        if (!m_inline) {
            m_md5Thread = std::thread([this] { run(m_md5, m_md5State); });
            m_gcidThread = std::thread([this] { run(m_gcid, m_gcidState); });
        }
    }
    ~FollowingHasher() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        if (m_md5Thread.joinable()) {
            m_md5Thread.join();
        }
        if (m_gcidThread.joinable()) {
            m_gcidThread.join();
        }
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    FollowingHasher(const FollowingHasher&) = delete;
    FollowingHasher& operator=(const FollowingHasher&) = delete;

    // Publishes how many bytes are on disk now; the threads hash up to it at their own pace. In
    // inline mode nothing runs until finish.
    void advance(qint64 available) {
        if (m_inline) {
            return;
        }
        {
            std::lock_guard lock(m_mutex);
            m_available = available;
        }
        m_changed.notify_all();
    }

    // The digests of the first total bytes; nothing when the file could not be read back.
    std::optional<SelvoContentHasher::Digests> finish(qint64 total) {
        if (m_inline) {
            return finishInline(total);
        }
        std::unique_lock lock(m_mutex);
        // Setting m_final lets each thread stop once its done offset reaches total. Setting
        // m_available to total lets them read past the last advance.
        m_available = total;
        m_final = total;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_md5State.finished && m_gcidState.finished; });
        // A thread that hit a read error or an early end of file marks its state not ok, and then
        // the whole result is dropped.
        if (!m_md5State.ok || !m_gcidState.ok) {
            return std::nullopt;
        }
        SelvoContentHasher::Digests d;
        d.size = total;
        d.md5 = m_md5.finish();
        d.gcid = m_gcid.finish();
        return d;
    }

private:
    struct State {
        qint64 done = 0;
        bool finished = false;
        bool ok = true;
    };

    std::optional<SelvoContentHasher::Digests> finishInline(qint64 total) {
        // The buffer is at least one byte, so a zero total still allocates; that case skips the
        // loop and yields the digests of empty input. Example: a total of 300000 gets a
        // 300000-byte buffer, filled by one pread in the usual case.
        std::unique_ptr<char[]> buffer(
            new char[static_cast<size_t>(std::clamp<qint64>(total, 1, kInlineLimit))]);
        for (qint64 at = 0; at < total;) {
            const ssize_t n =
                ::pread(m_fd, buffer.get(), static_cast<size_t>(std::min(kInlineLimit, total - at)),
                        static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return std::nullopt;
            }
            m_md5.update(buffer.get(), n);
            m_gcid.update(buffer.get(), n);
            at += n;
        }
        SelvoContentHasher::Digests d;
        d.size = total;
        d.md5 = m_md5.finish();
        d.gcid = m_gcid.finish();
        return d;
    }

    // Each thread keeps its own done offset. The lock is released around the pread and update, so
    // the writer's advance never waits on a disk read. Each part is touched by only one thread.
    template <typename Part> void run(Part& part, State& state) {
        constexpr qint64 kPiece = 1024 * 1024;
        std::unique_ptr<char[]> buffer(new char[kPiece]);
        std::unique_lock lock(m_mutex);
        for (;;) {
            // The thread wakes when told to stop, when more bytes are on disk, or when finish has
            // fixed the end at exactly where this thread stands.
            m_changed.wait(lock, [&] { return m_stop || m_available > state.done || m_final == state.done; });
            if (m_stop) {
                break;
            }
            // m_final is -1 until finish, so it can never equal a done offset before then.
            if (m_final == state.done) {
                break;
            }
            // A read takes at most 1 MiB, even when much more is available.
            const qint64 want = std::min(kPiece, m_available - state.done);
            const qint64 at = state.done;
            lock.unlock();
            ssize_t n = 0;
            do {
                n = ::pread(m_fd, buffer.get(), static_cast<size_t>(want), static_cast<off_t>(at));
            } while (n < 0 && errno == EINTR);
            if (n > 0) {
                part.update(buffer.get(), n);
            }
            lock.lock();
            // A zero-byte read means the file holds fewer bytes than were announced as available.
            if (n <= 0) {
                state.ok = false;
                break;
            }
            // done changes only under the lock, because finish reads the states under it.
            state.done += n;
        }
        state.finished = true;
        m_changed.notify_all();
    }

    int m_fd;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Bytes known to be written, guarded by m_mutex like m_final and m_stop.
    qint64 m_available;
    qint64 m_final = -1;
    bool m_stop = false;
    const bool m_inline;
    SelvoDigestParts::Md5Part m_md5;
    SelvoDigestParts::GcidPart m_gcid;
    State m_md5State;
    State m_gcidState;
    std::thread m_md5Thread;
    std::thread m_gcidThread;
};

// Receives a whole-file reply body: writes it into the temporary file from the offset the reply
// starts at, and hashes it as it arrives. Runs on the network thread (inside the operation's lock).
class SelvoDownloadSink : public QIODevice {
public:
    SelvoDownloadSink(int fd, std::atomic<quint64>* received) : m_fd(fd), m_received(received) {
        // Opened write-only so QIODevice::write reaches writeData.
        open(QIODevice::WriteOnly);
    }

    void setOperation(AFHTTPRequestOperation* op) { m_op = op; }
    void setProgress(std::function<void(qint64 bytes, qint64 fileBytes, qint64 fileSize)> progress) {
        m_progress = std::move(progress);
    }

    bool isSequential() const override { return true; }

    // Decides where the body goes once the response is known; also called when no body came.
    void prepare(const std::optional<AFHTTPURLResponse>& response) {
        // Runs once: from the first writeData, or after the request when no body arrived.
        if (m_prepared) {
            return;
        }
        m_prepared = true;
        // With no response the status is 0 and falls into the non-2xx branch.
        m_status = response ? response->statusCode : 0;
        if (m_status < 200 || m_status > 299) {
            return; // an error body (or 416): nothing goes into the file
        }
        qint64 offset = 0;
        // A 200 reply starts at byte 0 and carries the whole file; the length may be -1 when
        // unknown.
        m_fileSize = response->expectedContentLength;
        if (m_status == 206) {
            // "bytes FIRST-LAST/SIZE"
            const QString range = QString::fromLatin1(response->headers.value("Content-Range"));
            // Splitting on space, dash and slash turns "bytes 100-199/1000" into four parts:
            // offset 100, file size 1000. A "*" size fails toLongLong and is reported.
            const QStringList parts = range.split(QRegularExpression(QStringLiteral("[ \\-/]")));
            bool ok1 = false;
            bool ok2 = false;
            if (range.startsWith(QLatin1String("bytes")) && parts.size() == 4) {
                offset = parts[1].toLongLong(&ok1);
                m_fileSize = parts[3].toLongLong(&ok2);
            }
            if (!ok1 || !ok2 || offset < 0) {
                m_error = SelvoMakeError(SelvoErrorMalformedReply,
                                         QStringLiteral("unreadable Content-Range: %1").arg(range));
                return;
            }
        }
        struct stat st {};
        // The reply may start at or before the end of the held bytes. Example: with 1000 bytes
        // held, a reply at 999 is accepted and byte 999 is rewritten.
        if (::fstat(m_fd, &st) != 0 || offset > st.st_size) {
            // The reply does not continue anything we hold.
            m_error = SelvoMakeError(
                SelvoErrorMalformedReply,
                QStringLiteral("the reply starts at byte %1, beyond the bytes held").arg(offset));
            return;
        }
        // Bytes past the offset are dropped, so the file ends exactly where the reply continues.
        if (::ftruncate(m_fd, static_cast<off_t>(offset)) != 0) {
            m_error =
                SelvoMakeError(SelvoErrorLocalFile, QStringLiteral("cannot truncate the partial download"));
            return;
        }
        m_offset = offset;
        m_position = offset;
        // The hasher starts with the offset bytes already on disk; the announced file size picks
        // inline or threaded hashing.
        m_hasher = std::make_unique<FollowingHasher>(m_fd, offset, m_fileSize);
        m_accepting = true;
    }

    int status() const { return m_status; }
    VLError error() const { return m_error; }
    QByteArray errorBody() const { return m_errorBody; }
    qint64 position() const { return m_position; }
    FollowingHasher* hasher() const { return m_hasher.get(); }

protected:
    qint64 writeData(const char* data, qint64 length) override {
        if (!m_prepared) {
            // The response is taken from the operation, which the prepared hook set before any
            // body arrived.
            prepare(m_op ? m_op->response() : std::nullopt);
        }
        if (!m_accepting) {
            // A body is collected only for error replies, not after a local failure, and only up
            // to the cap.
            if (!m_error && m_errorBody.size() < kMaxErrorBody) {
                m_errorBody.append(data, static_cast<qsizetype>(std::min<qint64>(length, kMaxErrorBody)));
            }
            return length; // swallowed; the request's outcome reports the failure
        }
        // A write failure stops accepting; later bytes are swallowed, and the failure surfaces
        // through error().
        if (!writeFully(m_fd, data, length, m_position)) {
            m_error =
                SelvoMakeError(SelvoErrorLocalFile, QStringLiteral("cannot write the download: %1")
                                                        .arg(QString::fromLocal8Bit(std::strerror(errno))));
            m_accepting = false;
            return length;
        }
        m_position += length;
        // The hasher learns of bytes only after they are written, so its threads read back nothing
        // unwritten.
        m_hasher->advance(m_position);
        *m_received += static_cast<quint64>(length);
        if (m_progress) {
            m_progress(length, m_position, m_fileSize);
        }
        return length;
    }
    // The sink is write-only; reads always fail.
    qint64 readData(char*, qint64) override { return -1; }

private:
    int m_fd;
    std::unique_ptr<FollowingHasher> m_hasher;
    std::atomic<quint64>* m_received;
    AFHTTPRequestOperation* m_op = nullptr;
    std::function<void(qint64, qint64, qint64)> m_progress;
    bool m_prepared = false;
    bool m_accepting = false;
    int m_status = 0;
    qint64 m_offset = 0;
    qint64 m_position = 0;
    qint64 m_fileSize = -1;
    VLError m_error;
    QByteArray m_errorBody;
};

// Compares what arrived with what the service announced.
VLError verify(const SelvoContentHasher::Digests& got, const SelvoFileMetadata& meta) {
    // Checks size, then MD5, then content id, and reports only the first mismatch. A digest the
    // service left empty is not checked.
    QString mismatch;
    if (static_cast<quint64>(got.size) != meta.size) {
        mismatch = QStringLiteral("size %1, expected %2").arg(got.size).arg(meta.size);
    } else if (!meta.md5.isEmpty() && got.md5.compare(meta.md5, Qt::CaseInsensitive) != 0) {
        mismatch = QStringLiteral("MD5 %1, expected %2").arg(got.md5, meta.md5);
    } else if (!meta.gcid.isEmpty() && got.gcid.compare(meta.gcid, Qt::CaseInsensitive) != 0) {
        mismatch = QStringLiteral("content id %1, expected %2").arg(got.gcid, meta.gcid);
    }
    if (mismatch.isEmpty()) {
        // An empty VLError tests false, which the caller reads as a match.
        return {};
    }
    return SelvoMakeError(SelvoErrorVerificationFailed,
                          QStringLiteral("downloaded file does not match: ") + mismatch);
}

} // namespace

QString HttpSelvoClient::temporaryFolderForDownloads() const {
    // A configured folder is used as given, with the same private-folder checks as the default.
    QString folder = m_config.temporaryFolder;
    if (folder.isEmpty()) {
        // The program's private temporary folder in the cache home rather than the runtime
        // folder: that one is a small RAM disk that a large download would fill, and the cache
        // usually shares the home's file system, so the final move is a rename.
        const QString base = VLPaths::cacheHome() + QLatin1Char('/') +
                             QString::fromLatin1(VLBuildInfo::kBundleIdentifier) + QStringLiteral("/tmp");
        if (!VLPaths::ensureDirectory(base, 0700)) {
            return {};
        }
        folder = base + QStringLiteral("/Incomplete");
    }
    if (!VLPaths::ensureDirectory(folder, 0700)) {
        return {};
    }
    // Only a folder of our own that nobody else can enter.
    struct stat st {};
    const QByteArray native = QFile::encodeName(folder);
    // lstat does not follow a symlink, so a link in place of the folder fails the S_ISDIR test;
    // the folder must also belong to the effective user.
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        return {};
    }
    // Group or other permission bits are removed; if chmod fails, no folder is returned.
    if ((st.st_mode & 0077) != 0 && ::chmod(native.constData(), 0700) != 0) {
        return {};
    }
    return folder;
}

QString HttpSelvoClient::temporaryPathForDownload(const QString& selvoId, const QString& destination) const {
    const QString folder = temporaryFolderForDownloads();
    // An empty path tells runDownload that no private folder exists.
    if (folder.isEmpty()) {
        return {};
    }
    // Named by destination and file id: a new download of the same content to the same place
    // continues the partial file, and other content never resumes on top of it.
    return folder + QLatin1Char('/') + VLDigest::selvo_MD5String(destination + QLatin1Char('\n') + selvoId);
}

bool HttpSelvoClient::moveDownloadedFile(const QString& temporaryPath, const QString& target,
                                         VLError* error) {
    const QByteArray from = QFile::encodeName(temporaryPath);
    const QByteArray to = QFile::encodeName(target);
    ::chmod(from.constData(), defaultFileMode());
    if (::rename(from.constData(), to.constData()) == 0) {
        return true;
    }
    // Only a cross-device rename falls back to copying; any other failure is reported as it is.
    if (errno != EXDEV) {
        if (error) {
            *error = fileError(QStringLiteral("cannot move the download into place"), target, errno);
        }
        return false;
    }
    // Another file system: copy beside the target under a hidden unique name, then one rename.
    const QFileInfo info(target);
    QByteArray copyPath = QFile::encodeName(info.absolutePath() + QStringLiteral("/.") + info.fileName() +
                                            QStringLiteral(".vorlen-XXXXXX"));
    // mkstemp replaces the XXXXXX with a unique suffix and creates the file, so no existing file
    // is overwritten.
    const int out = ::mkstemp(copyPath.data());
    if (out < 0) {
        if (error) {
            *error = fileError(QStringLiteral("cannot create a file beside"), target, errno);
        }
        return false;
    }
    FileCloser outCloser{out};
    const int in = ::open(from.constData(), O_RDONLY | O_CLOEXEC);
    FileCloser inCloser{in};
    bool ok = in >= 0;
    if (ok) {
        QByteArray buffer(1024 * 1024, Qt::Uninitialized);
        qint64 offset = 0;
        for (;;) {
            const ssize_t n = ::read(in, buffer.data(), static_cast<size_t>(buffer.size()));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                ok = false;
                break;
            }
            if (n == 0) {
                break;
            }
            if (!writeFully(out, buffer.constData(), n, offset)) {
                ok = false;
                break;
            }
            offset += n;
        }
    }
    // Mode, data flush, then rename: the target only ever appears complete.
    ok = ok && ::fchmod(out, defaultFileMode()) == 0 && ::fdatasync(out) == 0 &&
         ::rename(copyPath.constData(), to.constData()) == 0;
    if (!ok) {
        // errno is saved before unlink can overwrite it.
        const int err = errno;
        ::unlink(copyPath.constData());
        if (error) {
            *error = fileError(QStringLiteral("cannot copy the download into place"), target, err);
        }
        return false;
    }
    ::unlink(from.constData());
    return true;
}

std::optional<std::vector<SelvoFileMetadata>>
HttpSelvoClient::Private::fileMeta(const QStringList& ids, const std::shared_ptr<SelvoCancelState>& cancel,
                                   VLError* error) {
    // Several ids are sent as one fileIds value joined with '|'; nothing is returned on failure,
    // and error holds the reason.
    const QString joined = ids.join(QLatin1Char('|'));
    auto json = sendJSON(QStringLiteral("GET"), QStringLiteral("1_0.kSelvoFileMeta"), joined,
                         {{QStringLiteral("fileIds"), joined}}, cancel, error);
    if (!json) {
        return std::nullopt;
    }
    return SelvoModelsFromDataArray<SelvoFileMetadata>(*json, error);
}

void HttpSelvoClient::getFileMetaWithId(const QStringList& selvoIds,
                                        std::function<void(const std::vector<SelvoFileMetadata>&)> success,
                                        Fail fail) {
    // The request runs on a task; items and error are copied into the main-thread callback.
    d->startTask(SelvoTask::Kind::Other, QString(), [p = d.get(), selvoIds, success, fail](SelvoTask& task) {
        VLError error;
        auto items = p->fileMeta(selvoIds, task.cancelState, &error);
        p->onMain([items, error, success, fail] {
            if (items) {
                if (success) {
                    success(*items);
                }
            } else if (fail) {
                fail(error);
            }
        });
    });
}

void HttpSelvoClient::downloadFileWithId(const QString& selvoId, const QString& destination,
                                         const QString& extraPath, const QString& source,
                                         DownloadSuccess success, Fail fail) {
    // The task is keyed by the id, so cancelDownloadWithSelvoId can find it.
    d->startTask(SelvoTask::Kind::Download, selvoId,
                 [p = d.get(), selvoId, destination, extraPath, source, success, fail](SelvoTask& task) {
                     p->runDownload(task, selvoId, destination, extraPath, source, success, fail);
                 });
}

void HttpSelvoClient::cancelDownloadWithSelvoId(const QString& selvoId,
                                                std::function<void(bool)> completion) {
    // any is true when at least one download task matched; the completion runs on the main thread.
    const bool any =
        d->cancelTasks(SelvoTask::Kind::Download, [&](const SelvoTask& t) { return t.key == selvoId; });
    if (completion) {
        d->onMain([completion, any] { completion(any); });
    }
}

void HttpSelvoClient::cancelAllDownload() {
    d->cancelTasks(SelvoTask::Kind::Download, [](const SelvoTask&) { return true; });
}

// Looks up the file meta, opens or resumes the partial file, and fetches it whole or chunk by
// chunk. It then verifies the digests, waits for the flush and reports the result; the file stays
// at the temporary path.
void HttpSelvoClient::Private::runDownload(SelvoTask& task, const QString& selvoId,
                                           const QString& destination, const QString& extraPath,
                                           const QString& source, DownloadSuccess success, Fail fail) {
    const auto cancel = task.cancelState;
    // A cancellation overrides whatever came, success included, so a cancelled task always reports
    // the cancel error.
    auto finishWith = [&](std::optional<SelvoDownloadResult> result, VLError error) {
        if (cancel->isCancelled()) {
            result.reset();
            error = SelvoCancelledError();
        }
        onMain([result, error, success, fail] {
            if (result) {
                if (success) {
                    success(*result);
                }
            } else if (fail) {
                fail(error);
            }
        });
    };

    VLError error;
    auto metas = fileMeta({selvoId}, cancel, &error);
    if (!metas) {
        return finishWith(std::nullopt, error);
    }
    SelvoFileMetadata meta;
    for (const auto& m : *metas) {
        // Takes the entry for the id, or the only entry when the reply holds one under another id.
        if (m.selvoId == selvoId || metas->size() == 1) {
            meta = m;
            break;
        }
    }
    const QString tempPath = q->temporaryPathForDownload(selvoId, destination);
    if (tempPath.isEmpty()) {
        return finishWith(
            std::nullopt,
            SelvoMakeError(SelvoErrorLocalFile, QStringLiteral("no private temporary folder for downloads")));
    }
    const QByteArray nativeTemp = QFile::encodeName(tempPath);
    // O_NOFOLLOW refuses a symlink at the path. An existing file is opened without truncation, so
    // its bytes can be resumed.
    const int fd = ::open(nativeTemp.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return finishWith(std::nullopt,
                          fileError(QStringLiteral("cannot open the partial download"), tempPath, errno));
    }
    FileCloser closer{fd};
    BackgroundFlush flush; // declared after the closer: joined before the file is closed
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return finishWith(std::nullopt, fileError(QStringLiteral("not a regular file"), tempPath, 0));
    }
    qint64 held = st.st_size;
    // A partial file can only be a prefix of the file, so anything longer is started over.
    if (static_cast<quint64>(held) > meta.size) {
        held = 0; // more than the file holds: not a prefix of it
    }

    std::optional<SelvoContentHasher::Digests> digests;
    bool chunked = false;
    // The configured limit chooses between one resumable request and the chunk-by-chunk path.
    if (static_cast<qint64>(meta.size) <= config.wholeFileDownloadLimit) {
        // Whole file, resumed from the last byte held (fetched again so the reply always carries
        // data), restarted once from the start when the service cannot serve that range.
        for (int pass = 0; pass < 2 && !digests; ++pass) {
            // Example: with 1000 bytes held, the request asks for bytes=999- and prepare truncates
            // to 999. With 0 or 1 held, it starts at 0 without a Range header.
            const qint64 rangeStart = held >= 2 ? held - 1 : 0;
            if (rangeStart == 0 && ::ftruncate(fd, 0) != 0) {
                return finishWith(std::nullopt, fileError(QStringLiteral("cannot reset the partial download"),
                                                          tempPath, errno));
            }
            // Each pass gets a fresh sink on the same descriptor; bytes count into the shared
            // received counter.
            auto sink = std::make_shared<SelvoDownloadSink>(fd, &counters.bytesReceived);
            if (delegate->load()) {
                sink->setProgress(
                    [this, destination, extraPath](qint64 bytes, qint64 fileBytes, qint64 fileSize) {
                        reportDownloadProgress(destination, extraPath, bytes, fileBytes, fileSize);
                    });
            }
            SelvoRequestOptions options;
            options.output = sink;
            // A 416 reaches the code below instead of failing the request, so the second pass can
            // start from zero.
            options.accepts416 = true;
            options.selvoId = selvoId;
            // Gives the sink the operation before the body arrives, so its first write can read
            // the response.
            options.prepared = [sink](SelvoHTTPRequestOperation* op) { sink->setOperation(op); };
            QVariantMap extra{{QStringLiteral("fileIds"), selvoId}};
            if (!source.isEmpty()) {
                extra.insert(QStringLiteral("source"), source);
            }
            const QString target = url(QStringLiteral("1_0.kSelvoDlFile"));
            const SelvoReply reply = exchange(
                selvoId, extra,
                [&](const QVariantMap& params) {
                    AFMutableURLRequest request = buildRequest(QStringLiteral("GET"), target, params);
                    if (rangeStart > 0) {
                        request.setValueForHTTPHeaderField(QStringLiteral("bytes=%1-").arg(rangeStart),
                                                           QStringLiteral("Range"));
                    }
                    return request;
                },
                cancel, options);
            sink->setOperation(nullptr);
            if (reply.error) {
                VLError e = reply.error;
                // A JSON error body's msg is attached to the error for the caller.
                const QJsonDocument doc = QJsonDocument::fromJson(sink->errorBody());
                if (doc.isObject()) {
                    e.userInfo().insert(kSelvoErrorMessageKey,
                                        doc.object().value(QStringLiteral("msg")).toString());
                }
                if (SelvoHTTPStatusCode(e) == 404) {
                    ::unlink(nativeTemp.constData()); // the content is gone: nothing to resume
                }
                return finishWith(std::nullopt, e);
            }
            sink->prepare(reply.response); // when no body came
            // If the second pass also gets 416, the loop ends with no digests and the file is
            // deleted below.
            if (sink->status() == 416) {
                held = 0; // the partial file is longer than the file: start over
                continue;
            }
            if (sink->error()) {
                return finishWith(std::nullopt, sink->error());
            }
            // The file is cut to where this reply ended, dropping any stale bytes a longer old
            // file left beyond it.
            if (::ftruncate(fd, static_cast<off_t>(sink->position())) != 0) {
                return finishWith(std::nullopt,
                                  fileError(QStringLiteral("cannot size the download"), tempPath, errno));
            }
            // The flush starts now and runs while the hasher finishes.
            flush.start(fd);
            digests = sink->hasher()->finish(sink->position());
            if (!digests) {
                return finishWith(std::nullopt,
                                  fileError(QStringLiteral("cannot read the download back"), tempPath, 0));
            }
        }
        if (!digests) {
            ::unlink(nativeTemp.constData());
            return finishWith(std::nullopt,
                              SelvoMakeError(SelvoErrorVerificationFailed,
                                             QStringLiteral("the service refused every byte range")));
        }
    } else {
        chunked = true;
        // Rounded up: a size of 2 × kChunkSize + 1 needs 3 chunks.
        const qint64 chunkCount = static_cast<qint64>((meta.size + kChunkSize - 1) / kChunkSize);
        if (meta.chunkNumber != chunkCount) {
            return finishWith(std::nullopt,
                              SelvoMakeError(SelvoErrorMalformedReply,
                                             QStringLiteral("file meta names %1 chunks for %2 bytes")
                                                 .arg(meta.chunkNumber)
                                                 .arg(meta.size)));
        }
        // Continue after the whole chunks held; from two on, the last one is fetched again, since
        // it may not have reached the disk whole.
        const qint64 whole = held / kChunkSize;
        // Example: 3.5 chunks held gives whole 3 and start 2, so chunk 3 is fetched again. 1.2
        // chunks held keeps chunk 1 and starts at chunk 2.
        const qint64 start = std::min(whole > 1 ? whole - 1 : whole, chunkCount);
        if (::ftruncate(fd, static_cast<off_t>(start * kChunkSize)) != 0) {
            return finishWith(std::nullopt, fileError(QStringLiteral("cannot resize the partial download"),
                                                      tempPath, errno));
        }
        FollowingHasher hasher(fd, start * kChunkSize, static_cast<qint64>(meta.size));
        const QString target = url(QStringLiteral("1_0.kSelvoDlChunk"));
        // Records name the service's file id (the first 32 characters), which is the id asked for
        // or, when a content id was asked for, the one the meta reply named.
        const QByteArray idText = selvoId.toLatin1().left(32).trimmed();
        const QByteArray metaIdText = meta.selvoId.toLatin1().left(32).trimmed();
        qint64 received = start * kChunkSize;
        // Chunks are numbered from 1, and chunk n goes at byte (n − 1) × kChunkSize.
        for (qint64 n = start + 1; n <= chunkCount; ++n) {
            const QString chunkId = QStringLiteral("%1#%2").arg(selvoId).arg(n);
            // Only the last chunk is short: with size 2 × kChunkSize + 1, chunk 3 holds 1 byte.
            const qint64 expected =
                n < chunkCount ? kChunkSize : static_cast<qint64>(meta.size) - (n - 1) * kChunkSize;
            VLError last;
            bool stored = false;
            // tried counts attempts at this chunk; a stored chunk leaves the loop.
            for (int tried = 1; !stored; ++tried) {
                const SelvoReply reply = exchange(
                    chunkId, {{QStringLiteral("chunkIds"), chunkId}},
                    [&](const QVariantMap& params) {
                        return buildRequest(QStringLiteral("GET"), target, params);
                    },
                    cancel);
                last = reply.error;
                const QByteArray& data = reply.data;
                if (!last && data.isEmpty()) {
                    last =
                        SelvoMakeError(SelvoErrorDownloadFailed, QStringLiteral("selvo server return empty"));
                }
                if (!last) {
                    // One record: 32-byte id, u64 length, 16-byte MD5, 2 reserved, u64 number, data.
                    const auto* raw = reinterpret_cast<const uchar*>(data.constData());
                    // Fields are read only when the header fits; otherwise the length is 0 and the
                    // size check below rejects the record.
                    const quint64 length =
                        data.size() >= kRecordHeader ? qFromBigEndian<quint64>(raw + 32) : 0;
                    const quint64 number =
                        data.size() >= kRecordHeader ? qFromBigEndian<quint64>(raw + 58) : 0;
                    const QByteArray recordId = data.left(32).trimmed();
                    const char* body = data.constData() + kRecordHeader;
                    // The record must be complete, its body must match its stated length, and that
                    // length must be what this chunk should hold.
                    if (data.size() < kRecordHeader ||
                        static_cast<quint64>(data.size() - kRecordHeader) != length ||
                        length != static_cast<quint64>(expected)) {
                        last = SelvoMakeError(SelvoErrorChunkSizeMismatch,
                                              QStringLiteral("selvo server chunk download size mismatch"));
                    } else if (number != static_cast<quint64>(n) ||
                               (recordId != idText && recordId != metaIdText) ||
                               VLDigest::vl_MD5(QByteArray::fromRawData(
                                   body, static_cast<qsizetype>(length))) != data.mid(40, 16)) {
                        last = SelvoMakeError(
                            SelvoErrorChunkSizeMismatch,
                            QStringLiteral("selvo server chunk record does not match chunk %1").arg(chunkId));
                    } else if (!writeFully(fd, body, static_cast<qint64>(length), (n - 1) * kChunkSize)) {
                        return finishWith(std::nullopt, fileError(QStringLiteral("cannot write the download"),
                                                                  tempPath, errno));
                    } else {
                        // Chunks are stored in order, so received is always the contiguous prefix
                        // the hasher may read.
                        received += static_cast<qint64>(length);
                        hasher.advance(received);
                        counters.bytesReceived += length;
                        reportDownloadProgress(destination, extraPath, static_cast<qint64>(length), received,
                                               static_cast<qint64>(meta.size));
                        reportDownloadedChunk(chunkId, n, chunkCount,
                                              VLDigest::selvo_hexString(data.mid(40, 16)));
                        stored = true;
                        break;
                    }
                }
                // Cancellation is checked after every failed attempt, before any retry.
                if (cancel->isCancelled()) {
                    return finishWith(std::nullopt, SelvoCancelledError());
                }
                // At least one attempt is made even when the configured count is zero or less; the
                // last error is kept as the underlying one.
                if (tried >= std::max(1, config.chunkRetryCount)) {
                    VLError failed =
                        SelvoMakeError(SelvoErrorDownloadFailed, QStringLiteral("download failed"));
                    failed.userInfo().insert(kSelvoUnderlyingErrorKey, SelvoErrorToMap(last));
                    return finishWith(std::nullopt, failed); // the chunks written stay for the next attempt
                }
                // sleepFor returns false when the task is cancelled during the wait.
                if (!cancel->sleepFor(config.chunkRetryDelayMs)) {
                    return finishWith(std::nullopt, SelvoCancelledError());
                }
            }
        }
        flush.start(fd);
        // After the last chunk, received equals the announced size.
        digests = hasher.finish(received);
        if (!digests) {
            return finishWith(std::nullopt,
                              fileError(QStringLiteral("cannot read the download back"), tempPath, 0));
        }
    }

    // A cancel during hashing is reported before verifying.
    if (cancel->isCancelled()) {
        return finishWith(std::nullopt, SelvoCancelledError());
    }
    if (const VLError mismatch = verify(*digests, meta)) {
        // Bad bytes must not be resumed: the next attempt starts from nothing.
        ::unlink(nativeTemp.constData());
        return finishWith(std::nullopt, mismatch);
    }
    // The flush result is read only after the content matched. A failed flush fails the download
    // but keeps the file.
    if (const int flushError = flush.wait(fd); flushError != 0) {
        return finishWith(std::nullopt,
                          fileError(QStringLiteral("cannot flush the download"), tempPath, flushError));
    }
    // The result carries the temporary path; the file is not moved here.
    SelvoDownloadResult result;
    result.selvoId = selvoId;
    result.destination = destination;
    result.temporaryPath = tempPath;
    result.size = digests->size;
    result.md5 = digests->md5;
    result.gcid = digests->gcid;
    result.chunked = chunked;
    finishWith(result, {});
}
