/*
 * Builds file identities from lstat, compares them with what the store recorded, and moves a file
 * only while it still matches its record. VLCompareFileWithRecord is the single test.
 * VLTakeFileIfUnchanged applies it before and after one rename, and on a mismatch after the move
 * puts the file back with RENAME_NOREPLACE, so no existing file is overwritten.
 */
#include "index/VLFileIdentity.h"

#include <QString>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

namespace {
qint64 nanoseconds(const struct timespec& t) {
    return static_cast<qint64>(t.tv_sec) * 1000000000LL + static_cast<qint64>(t.tv_nsec);
}
} // namespace

VLFileIdentity VLFileIdentity::fromStat(const struct stat& st) {
    VLFileIdentity identity;
    identity.exists = true;
    identity.isDir = S_ISDIR(st.st_mode);
    identity.isRegular = S_ISREG(st.st_mode);
    identity.inode = static_cast<quint64>(st.st_ino);
    // Folders get size 0 whatever st_size says.
    identity.size = identity.isDir ? 0 : static_cast<qint64>(st.st_size);
    identity.mtimeNs = nanoseconds(st.st_mtim);
    identity.ctimeNs = nanoseconds(st.st_ctim);
    identity.links = static_cast<quint64>(st.st_nlink);
    return identity;
}

VLFileIdentity VLFileIdentity::read(const QByteArray& encodedPath) {
    struct stat st {};
    if (encodedPath.isEmpty() || ::lstat(encodedPath.constData(), &st) != 0) {
        return {};
    }
    return fromStat(st);
}

// Example: mtimeNs = -1500000000 gives -(2499999999 / 1000000000) = -2, where plain division would
// give -1.
qint64 VLFileIdentity::mtimeSeconds() const {
    // Floor division: a time before 1970 still lands on the second it is in.
    return mtimeNs >= 0 ? mtimeNs / 1000000000LL : -((-mtimeNs + 999999999LL) / 1000000000LL);
}

VLFileRecord VLFileRecord::of(const VLFileIdentity& identity) {
    return VLFileRecord{identity.size, identity.mtimeSeconds(), identity.inode, identity.mtimeNs,
                        identity.ctimeNs};
}

VLFileMatch VLCompareFileWithRecord(const VLFileRecord& record, const VLFileIdentity& now) {
    // Size is tested first because records with and without an inode both keep it.
    if (!now.exists || now.isDir || now.size != record.size) {
        return VLFileMatch::Changed;
    }
    if (!record.hasIdentity()) {
        // An old record can only be checked by size and whole second; the caller is told so it can
        // store the full facts.
        return now.mtimeSeconds() == record.seconds ? VLFileMatch::UnchangedWithoutIdentity
                                                    : VLFileMatch::Changed;
    }
    return now.inode == record.inode && now.mtimeNs == record.mtimeNs && now.ctimeNs == record.ctimeNs
               ? VLFileMatch::Unchanged
               : VLFileMatch::Changed;
}

VLFileTake VLTakeFileIfUnchanged(const QByteArray& from, const QByteArray& to, const VLFileRecord& record) {
    const VLFileIdentity before = VLFileIdentity::read(from);
    if (!before.exists) {
        return VLFileTake::NotMoved;
    }
    if (!before.isRegular || VLCompareFileWithRecord(record, before) == VLFileMatch::Changed) {
        return VLFileTake::Changed;
    }
    if (::rename(from.constData(), to.constData()) != 0) {
        return VLFileTake::NotMoved;
    }
    VLFileIdentity after = VLFileIdentity::read(to);
    // An old record without an inode takes its facts from the stat before the move, so the check
    // after the move still compares inode and nanosecond time.
    VLFileRecord moved = record.hasIdentity() ? record : VLFileRecord::of(before);
    // The rename changes the change time, so the expected one is copied from the moved file; this
    // ctime test then always passes, and inode, size and modification time decide.
    moved.ctimeNs = after.ctimeNs;
    if (after.isRegular && VLCompareFileWithRecord(moved, after) == VLFileMatch::Unchanged) {
        return VLFileTake::Taken;
    }
    // Written between the look and the move: the user's newest work goes back under its name.
    if (::renameat2(AT_FDCWD, to.constData(), AT_FDCWD, from.constData(), RENAME_NOREPLACE) == 0) {
        return VLFileTake::Changed;
    }
    // Tries "from (1)" to "from (999)"; if every name is taken, the file stays at to and Changed
    // is still returned.
    for (int n = 1; n < 1000; ++n) {
        const QByteArray beside = from + QStringLiteral(" (%1)").arg(n).toUtf8();
        if (::renameat2(AT_FDCWD, to.constData(), AT_FDCWD, beside.constData(), RENAME_NOREPLACE) == 0) {
            return VLFileTake::Changed;
        }
    }
    return VLFileTake::Changed;
}
