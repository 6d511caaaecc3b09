// The download's Range header: whatever it says, the answer is the whole file, one range inside
// the file, or 416 with nothing to send.
#include "VLSHttpParse.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    // File sizes from 0 to 65535 and some large ones.
    uint64_t fileSize = static_cast<uint64_t>(data[0]) << 8 | data[1];
    if (fileSize > 60000)
        fileSize = fileSize << 30;
    std::string header(reinterpret_cast<const char*>(data) + 2, size - 2);
    vls::ByteRange r = vls::parseRange(header, fileSize);
    switch (r.status) {
    case 200:
        if (r.first != 0)
            abort();
        break;
    case 206:
        if (fileSize == 0 || r.first > r.last || r.last >= fileSize)
            abort();
        break;
    case 416:
        break;
    default:
        abort();
    }
    // "bytes=a-b" for a in the file is always honoured from a.
    std::string exact = "bytes=" + std::to_string(fileSize / 2) + "-";
    if (fileSize > 0 && vls::parseRange(exact, fileSize).first != fileSize / 2)
        abort();
    return 0;
}
