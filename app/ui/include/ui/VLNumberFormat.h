#pragma once

#include <QString>

// Byte counts as the user sees them: "500 bytes", "2 KB", "1.5 MB", "2.00 GB" (binary units;
// no decimals for bytes and KB, one for MB, two for GB and TB).
namespace VLNumberFormat {
QString stringWithByteCount(quint64 bytes);
} // namespace VLNumberFormat
