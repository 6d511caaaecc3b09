#pragma once

#include <QString>

// File operations shared by the download manager and the cache. Every function works on full
// local paths and is safe on any thread; none follows a symbolic link at the destination.
namespace VLLocalFileOps {

// The content id of the file as indexing computes it (lowercase), read 4 MiB at a time; empty
// when the file cannot be read. Memory stays within one chunk.
QString gcidOfFile(const QString& path);

// True when the name is a content id: 40 hexadecimal digits. A content id names files in the
// cache, so anything else (it may come from the server) must never reach a path.
bool isValidGcid(const QString& gcid);

// The name of the one staging file a copy into a folder goes through; the engine ignores it.
inline constexpr const char* kStagingName = ".vorlen.cache";

// Puts the file at from in place at to with one rename, so a reader of to sees the old item or
// the whole new file, never a part. Parent folders of to are created. When from and to lie on
// different file systems the content is first copied (and flushed) into a staging file beside to.
// An existing file at to is replaced; an existing folder only when it is empty (a folder holding
// items is never removed to make room). On failure from is left where it was and *error says why.
bool moveIntoPlace(const QString& from, const QString& to, QString* error = nullptr);

// Copies from to to the same way: the copy is written beside to and renamed into place.
bool copyIntoPlace(const QString& from, const QString& to, QString* error = nullptr);

// Modification time of the item (whole seconds since 1970), 0 when it cannot be read.
qint64 modificationTime(const QString& path);
// Sets the modification (and access) time of the item; false on failure.
bool setModificationTime(const QString& path, qint64 seconds);

} // namespace VLLocalFileOps
