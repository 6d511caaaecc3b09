// The service's JSON reader (the admin API's and the JSON calls' bodies): whatever it accepts
// writes out as valid UTF-8 that reads back, and settles after one round.
#include "VLSJson.h"
#include "VLSUtil.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    auto j = vls::Json::parse(input);
    if (!j)
        return 0;
    std::string out = j->dump();
    if (!vls::isValidUtf8(out))
        abort();
    // Bytes that are not UTF-8 are written as U+FFFD, which may reorder or merge object keys
    // once; from then on the text is stable.
    auto again = vls::Json::parse(out);
    if (!again)
        abort();
    std::string stable = again->dump();
    auto third = vls::Json::parse(stable);
    if (!third || third->dump() != stable)
        abort();
    // The admin API's view of a body: its "args" as strings.
    for (const auto& a : (*j)["args"].array())
        (void)a.str();
    return 0;
}
