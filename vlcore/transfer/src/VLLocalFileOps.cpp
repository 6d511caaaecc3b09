/*
 * Puts files in place on local disk, computes a file's content id, and reads or sets modification
 * times. moveIntoPlace first tries a single rename. When the rename crosses file systems, it and
 * copyIntoPlace both use stageCopy, which writes a flushed copy under kStagingName in the
 * destination folder and then renames that copy over the destination. prepareDestination always
 * runs first. gcidOfFile takes a file that fits in one chunk as its own id; a larger file gets a
 * sha1 over the ids of its chunks. Failures are described through the optional error string.
 */
#include "VLLocalFileOps.h"

#include "index/VLDigest.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace VLLocalFileOps {

namespace {

// Every POSIX call here gets its path in the file system's 8-bit encoding, never the QString
// itself.
QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

// A null error means the caller wants no message; otherwise it holds what, a colon, and the
// system's text for err.
void setError(QString* error, const QString& what, int err) {
    if (error) {
        *error = QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(err)));
    }
}

// read may return fewer bytes than asked, so this loops. An early end of file (n == 0) fails
// instead of hashing short data, for example when the file shrank after fstat.
bool readFully(int fd, char* buffer, qint64 length) {
    qint64 done = 0;
    while (done < length) {
        const ssize_t n = ::read(fd, buffer + done, static_cast<size_t>(length - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += n;
    }
    return true;
}

// A zero return from write counts as failure so the loop cannot spin for ever.
bool writeFully(int fd, const char* buffer, qint64 length) {
    qint64 done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd, buffer + done, static_cast<size_t>(length - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += n;
    }
    return true;
}

// Copies the bytes of in to out, in the kernel where it can.
bool copyContent(int in, int out) {
    for (;;) {
        // With null offsets the kernel uses and advances both descriptors' own offsets, up to 1
        // GiB per call; a return of 0 means the input is exhausted.
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n > 0) {
            continue;
        }
        if (n == 0) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
            break; // fall back to read and write from the current offsets
        }
        // Any other error, such as a full disk, ends the copy as a failure.
        return false;
    }
    // The fallback copies through a 1 MiB buffer.
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), static_cast<size_t>(buffer.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        if (!writeFully(out, buffer.constData(), n)) {
            return false;
        }
    }
}

// Writes a copy of from into the staging file beside to, flushed to disk, keeping from's times.
// Returns the staging path, empty on failure.
QString stageCopy(const QString& from, const QString& to, QString* error) {
    // The staging file lies in the destination's folder, so the final rename stays within one file
    // system.
    const QString staging = QFileInfo(to).absolutePath() + QLatin1Char('/') + QLatin1String(kStagingName);
    const int in = ::open(native(from).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        setError(error, QStringLiteral("open ") + from, errno);
        return {};
    }
    struct stat st {};
    // fstat on the open descriptor checks the very file being read. When fstat succeeded but the
    // type is wrong, errno may be 0, so EINVAL is reported instead.
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        setError(error, QStringLiteral("not a regular file ") + from, errno ? errno : EINVAL);
        ::close(in);
        return {};
    }
    const int out =
        ::open(native(staging).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        setError(error, QStringLiteral("open ") + staging, errno);
        ::close(in);
        return {};
    }
    bool ok = copyContent(in, out);
    // errno is saved at once, before the calls that follow can change it.
    int err = errno;
    if (ok) {
        // Only the fsync result decides ok; the times and mode are applied before it so they are
        // flushed with the data.
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out, times);
        ::fchmod(out, st.st_mode & 0777); // a move keeps the file's permissions
        // The data reaches the disk before the rename makes it visible at the destination.
        ok = ::fsync(out) == 0;
        err = errno;
    }
    ::close(in);
    // close can report a delayed write error, so it counts as a failure; an earlier failure keeps
    // its own errno.
    if (::close(out) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        setError(error, QStringLiteral("copy to ") + staging, err);
        ::unlink(native(staging).constData());
        return {};
    }
    return staging;
}

// Makes room at to: creates its parent folders and removes an empty folder standing there.
bool prepareDestination(const QString& to, QString* error) {
    const QString parent = QFileInfo(to).absolutePath();
    // mkpath also succeeds when the parent already exists.
    if (!QDir().mkpath(parent)) {
        setError(error, QStringLiteral("create folder ") + parent, errno ? errno : EACCES);
        return false;
    }
    struct stat st {};
    // lstat does not follow links: a symbolic link to a folder is not removed here, and the rename
    // replaces the link itself. rmdir succeeds only on an empty folder.
    if (::lstat(native(to).constData(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (::rmdir(native(to).constData()) != 0) {
            setError(error, QStringLiteral("a folder holding items stands at ") + to, errno);
            return false;
        }
    }
    return true;
}

} // namespace

QString gcidOfFile(const QString& path) {
    const int fd = ::open(native(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return {};
    }
    const qint64 size = st.st_size;
    // An empty file gets the fixed empty id without reading.
    if (size == 0) {
        ::close(fd);
        return QString::fromLatin1(VLDigest::kEmptyGcid);
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // The buffer holds at most one chunk, whatever the file's size.
    QByteArray buffer(static_cast<int>(qMin<qint64>(size, VLDigest::kChunkSize)), Qt::Uninitialized);
    QString result;
    if (size <= VLDigest::kChunkSize) {
        if (readFully(fd, buffer.data(), size)) {
            result = VLDigest::selvo_hexString(VLDigest::cid_hexData(buffer.constData(), size));
        }
    } else {
        QByteArray ids;
        // Sized for 20 bytes per chunk id, plus one spare. With 4 MiB chunks a 10 MiB file reads
        // 4, 4 and 2 MiB, joins three ids, and hashes them with sha1.
        ids.reserve(static_cast<int>((size / VLDigest::kChunkSize + 1) * 20));
        qint64 left = size;
        bool ok = true;
        while (left > 0 && ok) {
            const qint64 length = qMin<qint64>(left, VLDigest::kChunkSize);
            ok = readFully(fd, buffer.data(), length);
            if (ok) {
                ids += VLDigest::cid_hexData(buffer.constData(), length);
                left -= length;
            }
        }
        if (ok) {
            result = VLDigest::selvo_hexString(VLDigest::sha1(ids));
        }
    }
    ::close(fd);
    // A read failure leaves result empty, and it stays empty after toLower.
    return result.toLower();
}

bool isValidGcid(const QString& gcid) {
    if (gcid.size() != 40) {
        return false;
    }
    for (const QChar c : gcid) {
        const char16_t u = c.unicode();
        // Both letter cases pass, so the server's uppercase ids are accepted too.
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F'))) {
            return false;
        }
    }
    return true;
}

bool moveIntoPlace(const QString& from, const QString& to, QString* error) {
    if (!prepareDestination(to, error)) {
        return false;
    }
    if (::rename(native(from).constData(), native(to).constData()) == 0) {
        return true;
    }
    // Only a cross-device rename falls back to copying; any other error is final.
    if (errno != EXDEV) {
        setError(error, QStringLiteral("rename to ") + to, errno);
        return false;
    }
    const QString staging = stageCopy(from, to, error);
    if (staging.isEmpty()) {
        return false;
    }
    if (::rename(native(staging).constData(), native(to).constData()) != 0) {
        setError(error, QStringLiteral("rename to ") + to, errno);
        ::unlink(native(staging).constData());
        return false;
    }
    ::unlink(native(from).constData());
    return true;
}

// Always staged, even on one file system, so the destination is never seen half written.
bool copyIntoPlace(const QString& from, const QString& to, QString* error) {
    if (!prepareDestination(to, error)) {
        return false;
    }
    const QString staging = stageCopy(from, to, error);
    if (staging.isEmpty()) {
        return false;
    }
    if (::rename(native(staging).constData(), native(to).constData()) != 0) {
        setError(error, QStringLiteral("rename to ") + to, errno);
        ::unlink(native(staging).constData());
        return false;
    }
    return true;
}

qint64 modificationTime(const QString& path) {
    struct stat st {};
    if (::stat(native(path).constData(), &st) != 0) {
        return 0;
    }
    // stat follows links; nanoseconds are dropped.
    return st.st_mtim.tv_sec;
}

bool setModificationTime(const QString& path, qint64 seconds) {
    struct timespec times[2];
    times[0].tv_sec = seconds;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    // Both times get the same whole-second value; flags 0 follows a symbolic link.
    return ::utimensat(AT_FDCWD, native(path).constData(), times, 0) == 0;
}

} // namespace VLLocalFileOps
