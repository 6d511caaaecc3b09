// The connection layer of the service: accepts sockets for the HTTP library and bounds what
// one connection may cost before a handler runs. The request line and headers must arrive
// within a short time, idle keep-alive connections are closed, connections per client address
// are limited, a declared body above the limit is refused before any of it is read, and a
// compressed body is inflated here with the same limit on the inflated bytes. TLS is spoken
// here too, so both schemes get the same bounds.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

typedef struct ssl_ctx_st SSL_CTX;

namespace vls {

struct ConnectionLimits {
    size_t maxBodyBytes = 16u << 20;  // declared, chunked or inflated
    int headerTimeoutMs = 10000;      // from the first byte of a request to the end of its headers
    int idleTimeoutMs = 10000;        // a keep-alive connection waiting for its next request
    int ioTimeoutMs = 30000;          // a body read or a reply write without progress
    int maxPerAddress = 64;           // open connections of one client address
    size_t maxHeaderBytes = 64 << 10; // request line and headers together
    size_t maxRequestsPerConnection = 10000;
};

class GuardedServer : public httplib::Server {
public:
    // tlsCert and tlsKey (PEM) turn on HTTPS; throws std::runtime_error when they cannot be loaded.
    GuardedServer(ConnectionLimits limits, const std::string& tlsCert = {}, const std::string& tlsKey = {});
    ~GuardedServer() override;

    // Open connections of one address (tests and diagnostics).
    int connectionsFrom(const std::string& address);
    // After binding: lets the kernel queue as many connections as it allows (the library asks
    // for 5, and a burst of clients beyond that is reset).
    void widenBacklog();

private:
    bool process_and_close_socket(socket_t sock) override;
    bool admit(const std::string& address);
    void release(const std::string& address);

    ConnectionLimits limits_;
    SSL_CTX* tls_ = nullptr;
    std::mutex mutex_;
    std::map<std::string, int> perAddress_;
};

// The outcome of looking at one request's header block before the library parses it.
struct HeaderCheck {
    int status = 0;      // 0: acceptable; otherwise the HTTP status to answer before closing
    std::string message; // with a refusal
    uint64_t contentLength = 0;
    bool hasLength = false;
    bool chunked = false;
    std::string encoding; // Content-Encoding, lowercase; empty or "identity" for none
    bool expectContinue = false;
};

// Checks a header block (request line and header lines up to, not including, the empty line).
HeaderCheck checkRequestHeaders(std::string_view block, size_t maxBodyBytes);

// Inflates a gzip- or zlib-wrapped body; nullopt when it is malformed or grows beyond `limit`,
// in which case `tooLarge` tells which. Never holds more than `limit` bytes of output.
std::optional<std::string> inflateBody(std::string_view body, size_t limit, bool& tooLarge);

} // namespace vls
