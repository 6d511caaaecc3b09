#pragma once

#include <QByteArray>
#include <QtGlobal>

struct stat;

// What a stat tells about a file, enough to see that it was replaced or written: an inode swapped
// in by a rename keeps size and whole-second time but not its inode or change time.
struct VLFileIdentity {
    bool exists = false;
    bool isDir = false;
    bool isRegular = false;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 mtimeNs = 0; // modification time, nanoseconds since 1970
    qint64 ctimeNs = 0; // change time, nanoseconds since 1970
    quint64 links = 0;  // names the inode has (hard links)

    static VLFileIdentity fromStat(const struct stat& st);
    // lstat of the path (links not followed); exists is false when it cannot be read.
    static VLFileIdentity read(const QByteArray& encodedPath);
    qint64 mtimeSeconds() const;
};

// The facts the store keeps of a file, taken from a stat after the client's own last change to it.
// A record without an inode predates these facts: only its size and whole-second time are known.
struct VLFileRecord {
    qint64 size = 0;
    qint64 seconds = 0;
    quint64 inode = 0;
    qint64 mtimeNs = 0;
    qint64 ctimeNs = 0;

    bool hasIdentity() const { return inode != 0; }
    static VLFileRecord of(const VLFileIdentity& identity);
};

enum class VLFileMatch {
    Changed,
    Unchanged,
    // Unchanged by the little an old record knows: the record should take the file's facts.
    UnchangedWithoutIdentity,
};

// The one answer to "is this file still what the store recorded?": the same inode, size,
// modification time to the nanosecond and change time.
VLFileMatch VLCompareFileWithRecord(const VLFileRecord& record, const VLFileIdentity& now);

enum class VLFileTake {
    Taken,    // the file is at to and is what record describes
    Changed,  // it was not what record describes: it stays the user's file (at from when free)
    NotMoved, // it could not be moved there (another file system, no folder...): it is at from
};

// Moves the file at from to to with one rename, then checks the moved file against record, so
// that a write just before the move is never taken for the recorded content. A file found changed
// goes back to from, or beside it under a free name when from is taken again meanwhile. The
// rename itself sets the change time, so after the move the inode, size and modification time
// are compared; before it, the whole test is made.
VLFileTake VLTakeFileIfUnchanged(const QByteArray& from, const QByteArray& to, const VLFileRecord& record);
