#pragma once

#include <QString>

// The diagnosis log: with VORLEN_LOG=<file> every debug message of the program is appended to
// that file (created 0600); without it nothing is written. Values that look like secrets (tokens,
// passwords, session ids, digests, keys in query strings or JSON) are masked before writing.
namespace VLDebugLog {
// Installs the message handler; returns false when VORLEN_LOG names a file that cannot be opened.
bool install();
// One line, masked like every other message.
void log(const QString& line);
// What would be written for a message (for tests).
QString mask(const QString& message);
} // namespace VLDebugLog
