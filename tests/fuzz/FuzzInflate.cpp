// Inflation of gzip/zlib content: never past the ceiling, and a successful result inflates
// back to itself after a fresh compression.
#include "protocol/VLBinaryData.h"

#include <cstdint>
#include <cstdlib>
#include <zlib.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr qsizetype kCeiling = 1024 * 1024;
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    // A failed inflation returns an empty optional and is an accepted outcome, so only successful
    // results are checked further.
    const auto out = vl_gzipUnzippedData(input, kCeiling);
    if (!out) {
        return 0;
    }
    if (out->size() > kCeiling) {
        abort();
    }
    // compressBound gives zlib's worst-case output size for this length, so compress cannot run
    // out of room; compress then overwrites bound with the bytes it actually wrote, used by the
    // truncate below.
    uLongf bound = compressBound(static_cast<uLong>(out->size()));
    QByteArray again(static_cast<qsizetype>(bound), '\0');
    if (compress(reinterpret_cast<Bytef*>(again.data()), &bound,
                 reinterpret_cast<const Bytef*>(out->constData()), static_cast<uLong>(out->size())) != Z_OK) {
        abort();
    }
    again.truncate(static_cast<qsizetype>(bound));
    const auto back = vl_gzipUnzippedData(again, kCeiling);
    // When out is empty, back may be missing or empty, and only a non-empty back aborts; otherwise
    // back must equal out exactly.
    if (out->isEmpty() ? back.has_value() && !back->isEmpty() : back != out) {
        abort();
    }
    return 0;
}
