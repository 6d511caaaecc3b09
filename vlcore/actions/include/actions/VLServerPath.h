#pragma once

#include "platform/VLError.h"

#include <QByteArray>
#include <QString>

// Validation of paths that come from outside (the change feed, a get-tree listing, a push body, a
// chunk record, the old databases) before they touch the disk or the store.
//
// A node path is relative to the Vorlen folder in the form the store writes it: it starts with
// "/", has no trailing "/", and its components are names. A valid path has no empty, "." or ".."
// component, no NUL, backslash or other control character, is valid UTF-8, has components of at
// most kMaxNameBytes bytes and at most kMaxDepth components. "/" alone is the Vorlen folder itself
// and is valid only where allowRoot says so.
namespace VLServerPath {

inline constexpr const char* kErrorDomain = "com.vorlen.path";
enum ErrorCode : qint64 {
    ErrorEmpty = 1,
    ErrorNotRelativeToRoot = 2, // does not start with "/" (or is the root where none is allowed)
    ErrorEmptyComponent = 3,    // "//" or a trailing "/"
    ErrorDotComponent = 4,      // "." or ".."
    ErrorBadCharacter = 5,      // NUL, backslash or another control character
    ErrorInvalidUTF8 = 6,
    ErrorNameTooLong = 7,
    ErrorTooDeep = 8,
    ErrorOutsideRoot = 9,  // resolves through a symbolic link to a place outside the Vorlen folder
    ErrorBadComponent = 10 // a name given to joinComponent() that contains "/"
};

inline constexpr int kMaxNameBytes = 255;
inline constexpr int kMaxDepth = 256;

// An error naming the path and why it was refused (no error when the path is valid). The path in
// the error's userInfo ("path") is the text as given, for reports.
VLError validateNodePath(const QString& nodePath, bool allowRoot = false);
inline bool isValidNodePath(const QString& nodePath, bool allowRoot = false) {
    return !validateNodePath(nodePath, allowRoot).isError();
}

// The same checks on raw bytes as they arrived (before decoding), so text that is not valid UTF-8
// is refused instead of being decoded with replacement characters.
VLError validateNodePathBytes(const QByteArray& utf8, bool allowRoot = false);

// One name (a single component). Same rules as a component of a node path.
VLError validateName(const QString& name);

// Appends a relative path from the server (the feed's file path, which may or may not start with
// "/") to a tree's node path, the way the change processor builds full node paths: "/" + "a/b" →
// "/a/b", "/Shared" + "/a" → "/Shared/a". The result is then validated; on error it is empty.
QString appendPathComponent(const QString& base, const QString& relative, VLError* error = nullptr);

// The full local path of a node path under the Vorlen folder root, for writing: the path is
// validated, and every existing ancestor between root and the item is checked not to be a
// symbolic link leading outside root (a link inside the Vorlen folder that points within it is
// allowed; the final item itself may be a link, which is then replaced or removed, never followed).
// Returns an empty string and sets error when the path may not be written.
QString resolveForWrite(const QString& root, const QString& nodePath, VLError* error = nullptr);

} // namespace VLServerPath
