#pragma once

#include "index/VLFileIdentity.h"

#include <QString>

// File-system types as indexing reports them.
inline constexpr const char* kVLFileTypeRegular = "NSFileTypeRegular";
inline constexpr const char* kVLFileTypeDirectory = "NSFileTypeDirectory";
inline constexpr const char* kVLFileTypeSymbolicLink = "NSFileTypeSymbolicLink";
inline constexpr const char* kVLFileTypeSocket = "NSFileTypeSocket";
inline constexpr const char* kVLFileTypeCharacterSpecial = "NSFileTypeCharacterSpecial";
inline constexpr const char* kVLFileTypeBlockSpecial = "NSFileTypeBlockSpecial";
inline constexpr const char* kVLFileTypeUnknown = "NSFileTypeUnknown"; // FIFOs and anything else

// The facts of one indexing run. Use it only when isIndexSuccess is true.
struct VLIndexResult {
    QString path;            // the full local path that was indexed
    QString fileType;        // one of the kVLFileType names
    quint64 fileSize = 0;    // 0 for a folder
    quint64 chunkCount = 0;  // ceil(fileSize / 4 MiB)
    double modifyTime = 0;   // seconds since 1970
    VLFileIdentity identity; // the stat taken before the content was read
    QString md5;             // 32 lowercase hex digits; empty for empty files and folders
    QString gcid;            // 40 lowercase hex digits
    bool isIndexSuccess = false;
    QString errorMessage; // why the run failed, for tools and diagnosis
};
