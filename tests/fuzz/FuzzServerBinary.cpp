// The service's reader of binary metadata messages: any bytes, framed or not, are answered with
// a well-formed reply (header of 39 bytes, protocol byte, a length that matches) or a refusal.
#include "VLSServer.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

std::string& folder() {
    static std::string dir;
    return dir;
}

// One service in a temporary folder for the whole run, removed at exit.
vls::Server& server() {
    static std::unique_ptr<vls::Server> s = [] {
        char tmpl[] = "/tmp/vorlen-fuzz-server-XXXXXX";
        folder() = mkdtemp(tmpl);
        vls::ServerOptions o;
        o.dataDir = folder() + "/data";
        auto srv = std::make_unique<vls::Server>(o);
        srv->service().setSetting("passwordIterations", "1");
        srv->service().createUser("fuzz", "fuzz-password", false);
        std::atexit([] {
            if (!folder().empty())
                std::filesystem::remove_all(folder());
        });
        return srv;
    }();
    return *s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    std::string input(reinterpret_cast<const char*>(data), size);
    std::string body;
    if (data[0] == 0xFF) {
        body = input.substr(1); // raw: the header as given
    } else {
        // Framed: a valid header of type data[0] around the rest, so the content is reached.
        std::string content = input.substr(1);
        body.push_back('\x76');
        body.push_back(static_cast<char>(data[0]));
        body.append(8, '\0');
        body.append("\0\0\0\0\0\x01\x86\xa1", 8); // uid 100001
        body.append(16, '\x11');
        body.push_back('\0');
        uint32_t n = static_cast<uint32_t>(content.size());
        for (int s = 24; s >= 0; s -= 8)
            body.push_back(static_cast<char>(n >> s));
        body += content;
    }
    int status = 200;
    std::string reply = server().handleBinary(body, status);
    if (status == 200) {
        if (reply.size() < 39 || static_cast<unsigned char>(reply[0]) != 0x76)
            abort();
        uint32_t len = 0;
        for (int i = 35; i < 39; ++i)
            len = (len << 8) | static_cast<unsigned char>(reply[static_cast<size_t>(i)]);
        if (len != reply.size() - 39)
            abort();
    } else if (status != 400) {
        abort();
    }
    return 0;
}
