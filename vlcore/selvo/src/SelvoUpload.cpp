// Uploads: the content check, the small-file request and the transaction of 4 MiB chunks.

#include "SelvoPrivate.h"
#include "index/VLDigest.h"
#include "selvo/SelvoContentHasher.h"

#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Chunk boundaries follow the digest chunk size. Chunks are numbered from 1, and chunk n starts at
// (n - 1) * kChunkSize.
constexpr qint64 kChunkSize = VLDigest::kChunkSize;
// Hash passes read 1 MiB at a time, which bounds the buffer they hold.
constexpr qint64 kReadPiece = 1024 * 1024;

// err, when nonzero, is an errno value whose system text is appended, giving for example "cannot
// open: /a/b (No such file or directory)".
VLError localFileError(const QString& what, const QString& path, int err = 0) {
    QString text = QStringLiteral("%1: %2").arg(what, path);
    if (err != 0) {
        text += QStringLiteral(" (%1)").arg(QString::fromLocal8Bit(std::strerror(err)));
    }
    return SelvoMakeError(SelvoErrorLocalFile, text);
}

// A byte range of an open file, read while the request body is sent; owns a duplicate of the
// descriptor so it can outlive the caller's handle.
class SelvoFileRangeDevice : public QIODevice {
public:
    // The duplicate lets the request release the device after runUpload has closed its own handle.
    // A failed dup leaves m_fd at -1, and reads then fail.
    SelvoFileRangeDevice(int fd, qint64 offset, qint64 length)
        : m_fd(::dup(fd)), m_offset(offset), m_length(length) {
        open(QIODevice::ReadOnly);
    }
    ~SelvoFileRangeDevice() override {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    // Random access: pos() maps straight onto the file at m_offset + pos(), so the body writer may
    // seek.
    bool isSequential() const override { return false; }
    qint64 size() const override { return m_length; }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        // Never reads past the end of the range: with length 100 at pos 90, at most 10 bytes are
        // read even when more are asked for.
        const qint64 want = std::min(maxSize, m_length - pos());
        if (want <= 0) {
            return 0;
        }
        for (;;) {
            const ssize_t n =
                ::pread(m_fd, data, static_cast<size_t>(want), static_cast<off_t>(m_offset + pos()));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // Zero bytes before the end of the range means the file shrank. This is reported as a
            // device error, so the request fails instead of sending a short body.
            if (n <= 0) {
                setErrorString(QStringLiteral("the file changed while it was sent"));
                return -1;
            }
            return n;
        }
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    int m_fd;
    qint64 m_offset;
    qint64 m_length;
};

// True only for exactly 32 hex digits in either case; the caller lowercases the value before
// sending it.
bool isMd5Hex(const QString& text) {
    if (text.size() != 32) {
        return false;
    }
    for (const QChar c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c.toLatin1()))) {
            return false;
        }
    }
    return true;
}

// Closes runUpload's descriptor on every return path. All chunk operations have finished by then,
// so none reads a closed descriptor.
struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// What the chunks of one transaction share.
struct ChunkShared {
    std::mutex mutex;
    std::condition_variable changed;
    // The number of chunks handed to the upload queue whose done callback has not yet run; the
    // producer loop waits while this reaches the width.
    int inFlight = 0;
    // Set by the first chunk that ends without success, whether failed or cancelled.
    bool failed = false;
    // The last error of that first unsuccessful chunk.
    VLError firstError;
    // Bytes reported so far across all chunks, the running total sent with each progress report.
    qint64 sentBytes = 0;
};

} // namespace

// One chunk of a transaction: hashes its bytes, asks whether the service holds them (then only
// commits), otherwise sends them; tried chunkRetryCount times, chunkRetryDelayMs apart.
class SelvoUploadChunkOperation : public VLOperation {
public:
    HttpSelvoClient::Private* client = nullptr;
    std::shared_ptr<SelvoCancelState> cancel;
    int fd = -1; // shared by the file's chunks, read with pread (no shared position)
    QString selvoId;
    QString filePath;
    QString fileName;
    qint64 fileLength = 0;
    qint64 totalChunkNumber = 0;
    qint32 chunkNumber = 0;
    // The total number of attempts, not extra retries; runUpload sets it to at least 1.
    qint32 retryCount = 2;
    qint32 triedTimes = 0;
    qint32 status = 1; // 0 succeeded, 1 failed, 2 cancelled
    VLError lastError;
    std::function<void(qint64 bytes)> progress;
    // Called once at the end of main whatever the status; runUpload uses it to free a slot and
    // record failure.
    std::function<void(SelvoUploadChunkOperation&)> done;

protected:
    void main() override {
        triedTimes = 0;
        runAttempts();
        if (done) {
            done(*this);
        }
    }

private:
    // Cancellation is checked before and after each attempt, so a cancel yields status 2 even when
    // that attempt returned an error. With retryCount 2, one failure waits chunkRetryDelayMs and
    // tries again, and a second failure ends with status 1.
    void runAttempts() {
        for (;;) {
            if (cancel->isCancelled()) {
                status = 2;
                return;
            }
            ++triedTimes;
            lastError = attempt();
            if (cancel->isCancelled()) {
                status = 2;
                return;
            }
            if (!lastError) {
                status = 0;
                return;
            }
            if (triedTimes >= retryCount) {
                status = 1;
                return;
            }
            if (!cancel->sleepFor(client->config.chunkRetryDelayMs)) {
                status = 2;
                return;
            }
        }
    }

    VLError attempt() {
        // Only the last chunk can be short: a 10 MiB file has 3 chunks, and the third sits at
        // offset 8 MiB with length 2 MiB.
        const qint64 offset = static_cast<qint64>(chunkNumber - 1) * kChunkSize;
        const qint64 length = chunkNumber == totalChunkNumber ? fileLength - offset : kChunkSize;
        // Each attempt rereads and rehashes the chunk, so a retry picks up the file's current
        // bytes.
        SelvoContentHasher hasher(SelvoContentHasher::Mode::Inline);
        std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(std::min(kReadPiece, length))]);
        for (qint64 done = 0; done < length;) {
            const ssize_t n =
                ::pread(fd, buffer.get(), static_cast<size_t>(std::min(kReadPiece, length - done)),
                        static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // Reaching end of file early means the file got shorter after its size was taken.
            if (n <= 0) {
                return localFileError(QStringLiteral("the file changed while it was sent"), filePath,
                                      n < 0 ? errno : 0);
            }
            hasher.update(buffer.get(), n);
            done += n;
        }
        // Freed before the network requests, so a chunk waiting on the service holds no read
        // buffer.
        buffer.reset();
        const SelvoContentHasher::Digests digests = hasher.finish();
        const QString gcid = digests.gcid.toUpper(); // chunk queries name chunks in uppercase
        if (cancel->isCancelled()) {
            return SelvoCancelledError();
        }
        const QString sequence = QString::number(chunkNumber);
        VLError error;
        QVariantMap head{{QStringLiteral("fileId"), selvoId},
                         {QStringLiteral("md5"), digests.md5},
                         {QStringLiteral("gcid"), gcid},
                         {QStringLiteral("sequence"), sequence}};
        // A successful head query means the service already has a chunk with this hash. A failed
        // query, for any reason, falls through to sending the bytes, and its error is never
        // returned.
        if (client->sendJSON(QStringLiteral("GET"), QStringLiteral("1_1.kSelvoChunkHead"), std::nullopt, head,
                             cancel, &error)) {
            // The service holds these bytes: commit them to this transaction without sending.
            QVariantMap commit{{QStringLiteral("fileId"), selvoId},
                               {QStringLiteral("sequence"), sequence},
                               {QStringLiteral("md5"), digests.md5}};
            if (!client->sendJSON(QStringLiteral("POST"), QStringLiteral("1_0.kSelvoUpChunk"), std::nullopt,
                                  commit, cancel, &error)) {
                return error;
            }
            client->counters.chunksCommitted++;
            if (progress) {
                // A committed chunk counts as a full kChunkSize of progress at once, because no
                // upload progress arrives for it.
                progress(kChunkSize);
            }
            client->reportUploadedChunk(selvoId, chunkNumber, totalChunkNumber, digests.md5);
            return {};
        }
        if (cancel->isCancelled()) {
            return SelvoCancelledError();
        }
        const QString target = client->url(QStringLiteral("1_0.kSelvoUpChunk"));
        const QVariantMap fields{{QStringLiteral("fileId"), selvoId},
                                 {QStringLiteral("sequence"), sequence},
                                 {QStringLiteral("md5"), digests.md5}};
        SelvoRequestOptions options;
        options.path = filePath;
        // Byte progress is wired only when a delegate is set at this moment.
        if (progress && client->delegate->load()) {
            auto report = progress;
            // Runs on the main queue, possibly after the client is gone: touch nothing of it then.
            options.uploadProgress = [report, flag = client->alive](quint64 bytes, qint64, qint64) {
                if (flag->load()) {
                    report(static_cast<qint64>(bytes));
                }
            };
        }
        // Copied for the builder lambdas, which capture by reference and run inside exchange.
        // exchange may call makeRequest a second time when it retries with a fresh token, and each
        // call builds a new range device.
        const int theFd = fd;
        const QString partName = QFileInfo(filePath).fileName();
        const SelvoReply reply = client->exchange(
            std::nullopt, fields,
            [&](const QVariantMap& params) {
                return client->buildMultipart(target, params, [&](AFMultipartFormData& form) {
                    form.appendPartWithInputStream(
                        std::make_shared<SelvoFileRangeDevice>(theFd, offset, length), QStringLiteral("file"),
                        partName, length, QStringLiteral("application/octet-stream"));
                });
            },
            cancel, options);
        if (reply.error) {
            return reply.error;
        }
        // A transfer that succeeds still fails the chunk when JSONDictWithData rejects the body.
        if (!HttpSelvoClient::JSONDictWithData(reply.data, &error)) {
            return error;
        }
        // The counters and the report follow only a confirmed send; a committed chunk counts under
        // chunksCommitted instead.
        client->counters.chunksSent++;
        client->counters.bytesSent += static_cast<quint64>(length);
        client->reportUploadedChunk(selvoId, chunkNumber, totalChunkNumber, digests.md5);
        return {};
    }
};

void HttpSelvoClient::uploadFileWithPath(const QString& path, const QString& fileName, const QString& gcid,
                                         const QString& md5, TransactionSuccess success, Fail fail) {
    // The task is keyed by path, which cancelUploadWithPath matches. The content check runs only
    // when gcid or md5 is non-empty.
    d->startTask(SelvoTask::Kind::Upload, path,
                 [p = d.get(), path, fileName, gcid, md5, success, fail](SelvoTask& task) {
                     p->runUpload(task, path, fileName, gcid, md5, true, success, fail);
                 });
}

void HttpSelvoClient::uploadFileWithPath(const QString& path, const QString& fileName,
                                         TransactionSuccess success, Fail fail) {
    d->startTask(SelvoTask::Kind::Upload, path,
                 [p = d.get(), path, fileName, success, fail](SelvoTask& task) {
                     p->runUpload(task, path, fileName, QString(), QString(), false, success, fail);
                 });
}

void HttpSelvoClient::queryFileWithMd5(const QString& md5, const QString& gcid, const QString& ext,
                                       TransactionSuccess success, Fail fail) {
    // Runs as an Other task with an empty key. When set, exactly one of success or fail is called,
    // on the main queue.
    d->startTask(
        SelvoTask::Kind::Other, QString(), [p = d.get(), md5, gcid, ext, success, fail](SelvoTask& task) {
            VLError error;
            std::optional<SelvoTransaction> tx;
            // With neither hash there is nothing to ask about, so no request is made.
            if (md5.isEmpty() && gcid.isEmpty()) {
                error = SelvoMakeError(SelvoErrorNoHash);
            } else {
                QVariantMap extra;
                if (!md5.isEmpty()) {
                    extra.insert(QStringLiteral("md5"), md5);
                }
                if (!gcid.isEmpty()) {
                    extra.insert(QStringLiteral("gcid"), gcid);
                }
                if (!ext.isEmpty()) {
                    extra.insert(QStringLiteral("ext"), ext);
                }
                if (auto json = p->sendJSON(QStringLiteral("GET"), QStringLiteral("1_1.kSelvoFileHead"),
                                            std::nullopt, extra, task.cancelState, &error)) {
                    tx = SelvoTransaction::fromJSON(*json, &error);
                }
            }
            p->onMain([tx, error, success, fail] {
                if (tx) {
                    if (success) {
                        success(*tx);
                    }
                } else if (fail) {
                    fail(error);
                }
            });
        });
}

void HttpSelvoClient::Private::runUpload(SelvoTask& task, const QString& path, const QString& fileName,
                                         const QString& gcid, const QString& md5, bool checkContent,
                                         TransactionSuccess success, Fail fail) {
    const auto cancel = task.cancelState;
    // Every exit goes through here exactly once. A cancel turns any result into the cancelled
    // error, even a transaction already obtained.
    auto finishWith = [&](std::optional<SelvoTransaction> tx, VLError error) {
        if (cancel->isCancelled()) {
            tx.reset();
            error = SelvoCancelledError();
        }
        onMain([tx, error, success, fail] {
            if (tx) {
                if (success) {
                    success(*tx);
                }
            } else if (fail) {
                fail(error);
            }
        });
    };
    // An empty fileName falls back to the last part of the path. The extension comes from the
    // chosen name, so "clip.mov" gives "mov".
    const QString name = fileName.isEmpty() ? QFileInfo(path).fileName() : fileName;
    const QString ext = QFileInfo(name).suffix();
    VLError error;

    if (checkContent && (!gcid.isEmpty() || !md5.isEmpty())) {
        QVariantMap extra;
        if (!md5.isEmpty()) {
            extra.insert(QStringLiteral("md5"), md5);
        }
        if (!gcid.isEmpty()) {
            extra.insert(QStringLiteral("gcid"), gcid);
        }
        if (!ext.isEmpty()) {
            extra.insert(QStringLiteral("ext"), ext);
        }
        if (auto json = sendJSON(QStringLiteral("GET"), QStringLiteral("1_1.kSelvoFileHead"), std::nullopt,
                                 extra, cancel, &error)) {
            auto tx = SelvoTransaction::fromJSON(*json, &error);
            // A transaction with an id means the service already stores this content, so no bytes
            // are sent. A reply that parses but has no id counts as a miss, not an error.
            if (tx && !tx->selvoId.isEmpty()) {
                counters.contentHits++;
                return finishWith(tx, {});
            }
        }
        // Any failure of the query only means the content must be sent.
        if (cancel->isCancelled()) {
            return finishWith(std::nullopt, SelvoCancelledError());
        }
    }

    // A non-blocking open keeps a FIFO path from hanging here; fstat then rejects anything that is
    // not a regular file.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return finishWith(std::nullopt, localFileError(QStringLiteral("cannot open"), path, errno));
    }
    FileCloser closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return finishWith(std::nullopt, localFileError(QStringLiteral("not a readable regular file"), path));
    }
    // The size is taken once here. Later reads that hit end of file before it fail with a
    // local-file error.
    const qint64 size = st.st_size;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    // Sends the whole file as one multipart part together with its MD5, then maps the reply to a
    // transaction.
    auto sendSmallFile = [&](const QString& fileMd5) {
        const QString target = url(QStringLiteral("1_0.kSelvoUpFilePath"));
        SelvoRequestOptions options;
        options.path = path;
        if (delegate->load()) {
            // The callback's first argument is added up, so sent holds the running total reported
            // against size.
            auto sent = std::make_shared<qint64>(0);
            // Runs on the main queue, possibly after the client is gone: touch nothing of it then.
            options.uploadProgress = [this, flag = alive, path, sent, size](quint64 bytes, qint64, qint64) {
                if (flag->load()) {
                    *sent += static_cast<qint64>(bytes);
                    reportUploadProgress(path, static_cast<qint64>(bytes), *sent, size);
                }
            };
        }
        const SelvoReply reply = exchange(
            std::nullopt, {{QStringLiteral("md5"), fileMd5}},
            [&](const QVariantMap& params) {
                return buildMultipart(target, params, [&](AFMultipartFormData& form) {
                    form.appendPartWithInputStream(std::make_shared<SelvoFileRangeDevice>(fd, 0, size),
                                                   QStringLiteral("file"), name, size,
                                                   QStringLiteral("application/octet-stream"));
                });
            },
            cancel, options);
        if (reply.error) {
            return finishWith(std::nullopt, reply.error);
        }
        auto json = HttpSelvoClient::JSONDictWithData(reply.data, &error);
        auto tx = json ? SelvoTransaction::fromJSON(*json, &error) : std::nullopt;
        if (tx) {
            counters.filesSent++;
            counters.bytesSent += static_cast<quint64>(size);
        }
        return finishWith(tx, error);
    };
    // A file of exactly the limit still goes as one request. With an 8 MiB limit, a 5 MiB file is
    // a single request and a 9 MiB file is a transaction of 3 chunks.
    if (size <= config.smallFileUploadLimit) {
        // One request. The MD5 lets the service refuse bytes that changed while they were sent. The
        // indexer's MD5, when given, is sent as it is: no second pass over the file, and a file
        // changed since it was indexed is refused rather than stored under a stale content id.
        if (isMd5Hex(md5)) {
            return sendSmallFile(md5.toLower());
        }
        VLDigest::StreamingDigest digest(VLDigest::StreamingDigest::Algorithm::MD5);
        // At least one byte, so an empty file still gets a valid buffer; the loop then hashes
        // nothing.
        QByteArray buffer(static_cast<qsizetype>(std::min<qint64>(kReadPiece, std::max<qint64>(size, 1))),
                          Qt::Uninitialized);
        for (qint64 done = 0; done < size;) {
            const ssize_t n =
                ::pread(fd, buffer.data(), static_cast<size_t>(std::min<qint64>(buffer.size(), size - done)),
                        static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return finishWith(std::nullopt,
                                  localFileError(QStringLiteral("the file changed while it was read"), path,
                                                 n < 0 ? errno : 0));
            }
            digest.update(buffer.constData(), n);
            done += n;
        }
        return sendSmallFile(VLDigest::selvo_hexString(digest.finish()));
    }

    // A transaction of 4 MiB chunks.
    const qint64 chunkCount = (size + kChunkSize - 1) / kChunkSize;
    // chunkCount is rounded up: 9 MiB gives (9 + 4 - 1) / 4 = 3 chunks.
    QVariantMap begin{{QStringLiteral("size"), static_cast<quint64>(size)},
                      {QStringLiteral("number"), static_cast<quint64>(chunkCount)}};
    if (!ext.isEmpty()) {
        begin.insert(QStringLiteral("ext"), ext);
    }
    auto json = sendJSON(QStringLiteral("GET"), QStringLiteral("1_0.kSelvoUpTransaction"), std::nullopt,
                         begin, cancel, &error);
    auto tx = json ? SelvoTransaction::fromJSON(*json, &error) : std::nullopt;
    if (!tx) {
        return finishWith(std::nullopt, error);
    }
    // A transaction the service already reports as complete needs no chunks and is returned as it
    // is.
    if (tx->status == SelvoTransaction::kStatusComplete) {
        return finishWith(tx, {});
    }
    if (tx->selvoId.isEmpty()) {
        return finishWith(std::nullopt, SelvoMakeError(SelvoErrorMalformedReply,
                                                       QStringLiteral("transaction reply without an id")));
    }

    auto shared = std::make_shared<ChunkShared>();
    // Caps how many chunks are in flight at once; a configured value below 1 still allows one.
    const int width = std::max(1, config.maxUploadConcurrentCount);
    // Sampled once, so a delegate set after this point gets no byte progress for this upload.
    const bool reporting = delegate->load() != nullptr;
    // Chunks are handed to the upload queue a few at a time, so a huge file never holds more than
    // the running chunks in memory; once one has failed for good no new chunk is started (the
    // upload fails with 706 anyway, and what was stored is committed on the next attempt).
    for (qint64 n = 1; n <= chunkCount; ++n) {
        {
            std::unique_lock lock(shared->mutex);
            // Blocks the task's thread until a slot frees or a chunk has failed; each done
            // callback notifies this wait.
            shared->changed.wait(lock, [&] { return shared->inFlight < width || shared->failed; });
            // A cancel stops new chunks here. Chunks already queued share the same cancel state
            // and end with status 2.
            if (shared->failed || cancel->isCancelled()) {
                break;
            }
            ++shared->inFlight;
        }
        auto op = std::make_shared<SelvoUploadChunkOperation>();
        op->client = this;
        op->cancel = cancel;
        op->fd = fd;
        op->selvoId = tx->selvoId;
        op->filePath = path;
        op->fileName = name;
        op->fileLength = size;
        op->totalChunkNumber = chunkCount;
        op->chunkNumber = static_cast<qint32>(n);
        op->retryCount = std::max(1, config.chunkRetryCount);
        if (reporting) {
            // Sums bytes from every chunk under the shared lock, then reports outside it.
            op->progress = [this, shared, path, size](qint64 bytes) {
                qint64 total = 0;
                {
                    std::lock_guard lock(shared->mutex);
                    shared->sentBytes += bytes;
                    total = shared->sentBytes;
                }
                reportUploadProgress(path, bytes, total, size);
            };
        }
        // Captures only shared. It notifies after unlocking, which wakes both the slot wait and
        // the final wait for the chunks to drain.
        op->done = [shared](SelvoUploadChunkOperation& chunk) {
            {
                std::lock_guard lock(shared->mutex);
                --shared->inFlight;
                if (chunk.status != 0) {
                    if (!shared->failed) {
                        shared->firstError = chunk.lastError;
                    }
                    shared->failed = true;
                }
            }
            shared->changed.notify_all();
        };
        uploadQueue->addOperation(op);
    }
    {
        // Waits for every chunk handed out, successful or not, before the outcome is chosen and
        // the descriptor is closed.
        std::unique_lock lock(shared->mutex);
        shared->changed.wait(lock, [&] { return shared->inFlight == 0; });
    }
    if (cancel->isCancelled()) {
        return finishWith(std::nullopt, SelvoCancelledError());
    }
    // The first failing chunk's error becomes the cause of an upload-chunk failure, which
    // SelvoHTTPStatusCode and SelvoIsTransientError look into.
    if (shared->failed) {
        VLError failed(kSelvoErrorDomain, SelvoErrorUploadChunkFailed);
        if (shared->firstError) {
            failed.userInfo().insert(kSelvoUnderlyingErrorKey, SelvoErrorToMap(shared->firstError));
        }
        return finishWith(std::nullopt, failed);
    }
    // Every chunk was sent or committed. This POST closes the transaction, and its reply becomes
    // the upload's result.
    json = sendJSON(QStringLiteral("POST"), QStringLiteral("1_0.kSelvoUpTransaction"), std::nullopt,
                    {{QStringLiteral("fileId"), tx->selvoId}}, cancel, &error);
    auto done = json ? SelvoTransaction::fromJSON(*json, &error) : std::nullopt;
    return finishWith(done, error);
}

void HttpSelvoClient::cancelUploadWithPath(const QString& path, std::function<void(bool)> completion) {
    // Matches upload tasks by exact path string, so a differently spelled path to the same file
    // does not match.
    const bool any =
        d->cancelTasks(SelvoTask::Kind::Upload, [&](const SelvoTask& t) { return t.key == path; });
    if (completion) {
        // The completion learns, on the main queue, whether any task matched.
        d->onMain([completion, any] { completion(any); });
    }
}

void HttpSelvoClient::cancelAllUpload() {
    d->cancelTasks(SelvoTask::Kind::Upload, [](const SelvoTask&) { return true; });
}
