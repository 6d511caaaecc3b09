// The connection layer's look at a request's header block and its inflation of compressed
// bodies: an accepted block declares no more than the limit, inflation never passes it.
#include "VLSConnection.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t limit = 1000;
    if (data[0] & 1) {
        vls::HeaderCheck hc = vls::checkRequestHeaders(input, limit);
        if (hc.status == 0 && (hc.contentLength > limit || (hc.hasLength && hc.chunked)))
            abort();
        if (hc.status != 0 && hc.status != 400 && hc.status != 413 && hc.status != 501)
            abort();
    } else {
        bool tooLarge = false;
        auto out = vls::inflateBody(input, limit, tooLarge);
        if (out && (out->size() > limit || tooLarge))
            abort();
    }
    return 0;
}
