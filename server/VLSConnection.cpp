/*
 * Serves each connection of an httplib server through checks of its own in front of the library.
 * GuardedServer::process_and_close_socket counts connections per client address, performs the TLS
 * handshake when a certificate was loaded, then loops over requests on one Conn. For each request
 * it reads the header block itself and vets it with checkRequestHeaders. It inflates a compressed
 * body with inflateBody and rewrites the headers, then hands the stream to the library's
 * process_request under a byte budget that caps what the library may read. Refusals are written
 * directly as JSON replies and end the connection. Every wait polls in slices of at most 250 ms,
 * so stopping the server ends it.
 */
#include "VLSConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace vls {

namespace {

// A monotonic clock, so every deadline is immune to wall-clock changes.
int64_t monoMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Trims spaces and tabs only. A value of nothing but blanks becomes empty.
std::string trim(std::string_view s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos)
        return {};
    size_t e = s.find_last_not_of(" \t");
    return std::string(s.substr(b, e - b + 1));
}

// ASCII-only lowering that ignores the locale.
std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Returns an empty address when the name lookup fails, and the port is then left untouched. The
// host is always numeric, never resolved.
std::string addressOf(int fd, bool peer, int* port = nullptr) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                  : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (rc != 0)
        return {};
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, serv, sizeof serv,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return {};
    if (port)
        *port = std::atoi(serv);
    std::string h = host;
    if (h.rfind("::ffff:", 0) == 0 && h.find('.') != std::string::npos)
        h = h.substr(7); // an IPv4 client of a dual-stack socket counts as its IPv4 address
    return h;
}

// Reason phrases for the statuses refuse sends; any other status reads "Error".
const char* reasonOf(int status) {
    switch (status) {
    case 400:
        return "Bad Request";
    case 408:
        return "Request Timeout";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 415:
        return "Unsupported Media Type";
    case 431:
        return "Request Header Fields Too Large";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

// Escapes quotes and backslashes and turns control bytes into spaces. Bytes from 0x80 up pass
// unchanged.
std::string jsonText(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
    }
    return out + "\"";
}

// A complete response with Connection: close. For example, refusal(413, "x") carries the 22-byte
// body {"code":413,"msg":"x"}.
std::string refusal(int status, const std::string& message) {
    std::string body = "{\"code\":" + std::to_string(status) + ",\"msg\":" + jsonText(message) + "}";
    return "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) +
           "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// One accepted connection as the library's stream: a read buffer in front of a non-blocking
// socket (plain or TLS), reads and writes bounded by time, and a byte budget per request.
class Conn : public httplib::Stream {
public:
    // Keeps references to the limits and the server, so both must outlive the Conn. In
    // process_and_close_socket, both belong to the GuardedServer.
    Conn(int fd, SSL* ssl, const ConnectionLimits& limits, const httplib::Server& server)
        : fd_(fd), ssl_(ssl), limits_(limits), server_(server) {}

    // Bytes TLS has already decrypted are counted as readable because the socket itself may have
    // none left to poll.
    bool is_readable() const override {
        return pos_ < buf_.size() || (ssl_ && SSL_pending(ssl_) > 0) ||
               pollFor(POLLIN, monoMs() + limits_.ioTimeoutMs);
    }
    bool is_writable() const override { return pollFor(POLLOUT, monoMs() + limits_.ioTimeoutMs); }

    ssize_t read(char* ptr, size_t size) override {
        if (budget_ == 0)
            return -1; // the request took all it may; the library answers it as malformed
        // The budget caps each read, so the library can never see past the bytes allowed for the
        // current request.
        size = static_cast<size_t>(std::min<uint64_t>(size, budget_));
        // Buffered bytes, such as those read while looking for the end of the headers, are served
        // before the socket.
        if (pos_ < buf_.size()) {
            size_t n = std::min(size, buf_.size() - pos_);
            std::memcpy(ptr, buf_.data() + pos_, n);
            pos_ += n;
            compact();
            budget_ -= n;
            return static_cast<ssize_t>(n);
        }
        ssize_t n = recvSome(ptr, size, monoMs() + limits_.ioTimeoutMs);
        if (n > 0)
            budget_ -= static_cast<uint64_t>(n);
        // Collapses recvSome's results to the stream's convention: 0 for end of stream, -1 for a
        // time-out or error.
        return n > 0 ? n : (n == 0 ? 0 : -1);
    }

    ssize_t write(const char* ptr, size_t size) override {
        // All or nothing: a partial write reports failure.
        return writeAll(ptr, size) ? static_cast<ssize_t>(size) : -1;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = addressOf(fd_, true, &port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = addressOf(fd_, false, &port);
    }
    socket_t socket() const override { return fd_; }

    // ---- used by the connection loop ----

    std::string& buffer() { return buf_; }
    size_t pos() const { return pos_; }
    size_t buffered() const { return buf_.size() - pos_; }
    void setBudget(uint64_t n) { budget_ = n; }
    uint64_t budget() const { return budget_; }

    // Discards n bytes of a body nobody read (a request answered before its body, as an injected
    // fault is), so that the next request starts where it begins. False when they do not come in
    // time: the stream is then out of step and the connection must close.
    bool skip(uint64_t n) {
        // Buffered bytes are dropped first. Then the whole remainder must arrive within one I/O
        // time-out, counted from here rather than per chunk.
        size_t fromBuffer = static_cast<size_t>(std::min<uint64_t>(n, buffered()));
        pos_ += fromBuffer;
        compact();
        n -= fromBuffer;
        int64_t deadline = monoMs() + limits_.ioTimeoutMs;
        char tmp[65536];
        while (n > 0) {
            ssize_t got = recvSome(tmp, static_cast<size_t>(std::min<uint64_t>(n, sizeof tmp)), deadline);
            if (got <= 0)
                return false;
            n -= static_cast<uint64_t>(got);
        }
        return true;
    }

    // Reads more bytes into the buffer. >0: count; 0: the peer closed; -1: time-out or error.
    ssize_t fill(int64_t deadline) {
        // Bytes go to the end of the buffer. The caller searches them from pos().
        char tmp[16384];
        ssize_t n = recvSome(tmp, sizeof tmp, deadline);
        if (n > 0)
            buf_.append(tmp, static_cast<size_t>(n));
        return n;
    }

    bool waitForRequest(int64_t deadline) {
        // Returns at once when a pipelined request is already buffered.
        return buffered() > 0 || (ssl_ && SSL_pending(ssl_) > 0) || pollFor(POLLIN, deadline);
    }

    bool writeAll(const char* p, size_t n) {
        while (n > 0) {
            // The deadline restarts for each pass of the loop, so every wait after progress gets
            // the full I/O time-out.
            int64_t deadline = monoMs() + limits_.ioTimeoutMs;
            ssize_t w;
            short want = POLLOUT;
            if (ssl_) {
                ERR_clear_error();
                // The length is capped at 1 GiB because SSL_write takes an int.
                int r = SSL_write(ssl_, p, static_cast<int>(std::min<size_t>(n, 1 << 30)));
                if (r > 0) {
                    w = r;
                } else {
                    int e = SSL_get_error(ssl_, r);
                    if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ)
                        return false;
                    // TLS may need to read before it can write, so the poll waits for whichever
                    // direction it asked for.
                    want = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
                    w = -1;
                }
            } else {
                // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. A send of zero or an
                // EAGAIN falls through to the poll.
                w = ::send(fd_, p, n, MSG_NOSIGNAL);
                if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    return false;
            }
            if (w > 0) {
                p += w;
                n -= static_cast<size_t>(w);
                continue;
            }
            if (!pollFor(want, deadline))
                return false;
        }
        return true;
    }

    // Answers a refusal and closes: the unread body is drained for a short while (bounded in
    // time and bytes) so that the client, still sending, gets to read the answer.
    void refuse(int status, const std::string& message, uint64_t drainBytes) {
        std::string r = refusal(status, message);
        // If the reply cannot be written, nothing is drained.
        if (!writeAll(r.data(), r.size()))
            return;
        // Only a plain socket has its sending side shut, which tells the client the reply is
        // complete while its input is still read below.
        if (!ssl_)
            ::shutdown(fd_, SHUT_WR);
        // The drain is bounded by 2 seconds and by `drainBytes`, whichever ends first. A
        // drainBytes of 0 skips it.
        int64_t deadline = monoMs() + 2000;
        uint64_t drained = 0;
        char tmp[65536];
        while (drained < drainBytes && monoMs() < deadline) {
            ssize_t n = recvSome(tmp, sizeof tmp, deadline);
            if (n <= 0)
                break;
            drained += static_cast<uint64_t>(n);
        }
    }

private:
    bool pollFor(short events, int64_t deadline) const {
        for (;;) {
            int64_t left = deadline - monoMs();
            // A stopped server ends every wait within 250 ms.
            if (left <= 0 || !server_.is_running())
                return false;
            pollfd p{fd_, events, 0};
            // Poll also returns for errors and hang-ups. The following recv or send then reports
            // them.
            int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 250)));
            if (rc > 0)
                return true;
            // EINTR only repeats the wait, under the same deadline.
            if (rc < 0 && errno != EINTR)
                return false;
        }
    }

    ssize_t recvSome(char* p, size_t n, int64_t deadline) {
        ssize_t got = recvRaw(p, n, deadline);
        if (got > 0) {
            // Acknowledged at once: a client that writes a request's headers and body
            // separately with Nagle's algorithm on holds the body until this ACK, which the
            // delayed-ACK timer would otherwise keep back for 40 ms.
            int one = 1;
            ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        }
        return got;
    }

    ssize_t recvRaw(char* p, size_t n, int64_t deadline) {
        for (;;) {
            short want = POLLIN;
            if (ssl_) {
                ERR_clear_error();
                // The length is capped at 1 GiB because SSL_read takes an int.
                int r = SSL_read(ssl_, p, static_cast<int>(std::min<size_t>(n, 1 << 30)));
                if (r > 0)
                    return r;
                int e = SSL_get_error(ssl_, r);
                // A clean TLS close counts as the end of the stream, like a plain recv of 0.
                if (e == SSL_ERROR_ZERO_RETURN)
                    return 0;
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
                    return -1;
                want = e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
            } else {
                // A return of 0 means the peer closed, and is passed through as 0.
                ssize_t r = ::recv(fd_, p, n, 0);
                if (r >= 0)
                    return r;
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    return -1;
            }
            if (!pollFor(want, deadline))
                return -1;
        }
    }

    // A buffer read to the end is cleared. Otherwise, the consumed front is erased only when it
    // exceeds 64 KiB and more than half the buffer. A 200 KiB buffer read to 120 KiB is compacted;
    // one read to 80 KiB is left as it is.
    void compact() {
        if (pos_ == buf_.size()) {
            buf_.clear();
            pos_ = 0;
        } else if (pos_ > (64u << 10) && pos_ > buf_.size() / 2) {
            buf_.erase(0, pos_);
            pos_ = 0;
        }
    }

    int fd_;
    SSL* ssl_;
    const ConnectionLimits& limits_;
    const httplib::Server& server_;
    // Unread bytes are those from pos_ to the end.
    std::string buf_;
    size_t pos_ = 0;
    // UINT64_MAX means no limit: the value between requests.
    uint64_t budget_ = UINT64_MAX;
};

// Retries SSL_accept until it completes, waiting in the direction it asks for. It fails on any
// other error, on the deadline, or when the server stops. A poll that times out just loops to the
// deadline check.
bool handshake(SSL* ssl, int fd, int64_t deadline, const httplib::Server& server) {
    for (;;) {
        ERR_clear_error();
        int r = SSL_accept(ssl);
        if (r == 1)
            return true;
        int e = SSL_get_error(ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
            return false;
        int64_t left = deadline - monoMs();
        if (left <= 0 || !server.is_running())
            return false;
        pollfd p{fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 250))) < 0 && errno != EINTR)
            return false;
    }
}

} // namespace

HeaderCheck checkRequestHeaders(std::string_view block, size_t maxBodyBytes) {
    // A zero status means the request may proceed.
    HeaderCheck hc;
    auto fail = [&](int status, const std::string& msg) {
        hc.status = status;
        hc.message = msg;
        return hc;
    };
    size_t eol = block.find("\r\n");
    // The request line needs at least one space; the method and target are not checked further
    // here.
    if (block.empty() || block.substr(0, eol).find(' ') == std::string_view::npos)
        return fail(400, "malformed request line");
    std::string length;
    bool hasTransferEncoding = false;
    // A block without CRLF holds only its request line and no headers.
    size_t pos = eol == std::string_view::npos ? block.size() : eol + 2;
    while (pos < block.size()) {
        size_t end = block.find("\r\n", pos);
        if (end == std::string_view::npos)
            end = block.size();
        std::string_view line = block.substr(pos, end - pos);
        pos = end + 2;
        size_t colon = line.find(':');
        // Continuation lines, which begin with a space or tab, are refused, as are lines without a
        // name before the colon.
        if (line.empty() || line[0] == ' ' || line[0] == '\t' || colon == std::string_view::npos ||
            colon == 0)
            return fail(400, "malformed header line");
        std::string name = lower(std::string(line.substr(0, colon)));
        if (name.find_first_of(" \t") != std::string::npos)
            return fail(400, "malformed header line");
        std::string value = trim(line.substr(colon + 1));
        if (name == "content-length") {
            if (value.empty() ||
                !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return fail(400, "invalid Content-Length");
            // Duplicates must be identical strings, so "10" next to "010" conflicts.
            if (hc.hasLength && value != length)
                return fail(400, "conflicting Content-Length headers");
            length = value;
            hc.hasLength = true;
        } else if (name == "transfer-encoding") {
            // Only a single "chunked" is accepted. A second Transfer-Encoding header, even an
            // equal one, is refused.
            if (lower(value) != "chunked" || hasTransferEncoding)
                return fail(501, "unsupported Transfer-Encoding");
            hasTransferEncoding = hc.chunked = true;
        } else if (name == "content-encoding") {
            // A later Content-Encoding header replaces an earlier one, and the same holds for
            // Expect below.
            hc.encoding = lower(value);
        } else if (name == "expect") {
            hc.expectContinue = lower(value) == "100-continue";
        }
    }
    if (hc.hasLength && hc.chunked)
        return fail(400, "both Content-Length and Transfer-Encoding");
    if (hc.hasLength) {
        // Leading zeros are dropped before the size test, so "0000000000000000000000012" means 12.
        // Nineteen significant digits always fit in 64 bits, which makes stoull safe from overflow
        // here.
        size_t digits = length.find_first_not_of('0');
        std::string significant = digits == std::string::npos ? "0" : length.substr(digits);
        if (significant.size() > 19)
            return fail(413, "request body too large");
        hc.contentLength = std::stoull(significant);
        if (hc.contentLength > maxBodyBytes)
            return fail(413, "request body too large");
    }
    return hc;
}

// Inflates the whole body into memory. It returns nothing for a malformed, truncated or empty
// stream, and also when the output would pass `limit`, with `tooLarge` then set.
std::optional<std::string> inflateBody(std::string_view body, size_t limit, bool& tooLarge) {
    tooLarge = false;
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 32) != Z_OK) // gzip or zlib wrapper, detected from the header
        return std::nullopt;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    zs.avail_in = static_cast<uInt>(body.size());
    std::string out;
    char buf[65536];
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        size_t n = sizeof buf - zs.avail_out;
        // Checked before appending, so the output never exceeds `limit`; exactly `limit` bytes
        // pass.
        if (out.size() + n > limit) {
            tooLarge = true;
            break;
        }
        out.append(buf, n);
        // The input is used up without output or end of stream, so the stream stopped early.
        if (rc == Z_OK && zs.avail_in == 0 && n == 0)
            break; // truncated input
    }
    inflateEnd(&zs);
    // Anything but a proper stream end, such as Z_BUF_ERROR or Z_DATA_ERROR, is refused.
    if (tooLarge || rc != Z_STREAM_END)
        return std::nullopt;
    return out;
}

GuardedServer::GuardedServer(ConnectionLimits limits, const std::string& tlsCert, const std::string& tlsKey)
    : limits_(limits) {
    // Without a certificate, the server speaks plain HTTP and tls_ stays null.
    if (tlsCert.empty())
        return;
    tls_ = SSL_CTX_new(TLS_server_method());
    if (!tls_)
        throw std::runtime_error("cannot create a TLS context");
    SSL_CTX_set_min_proto_version(tls_, TLS1_2_VERSION);
    SSL_CTX_set_options(tls_, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // Partial writes let SSL_write report progress that writeAll can advance over, and the moving
    // buffer allows a retried write to come from another address.
    SSL_CTX_set_mode(tls_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(tls_, tlsCert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, tlsKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(tls_) != 1) {
        // The context is freed and cleared before the throw, so the destructor never sees it.
        SSL_CTX_free(tls_);
        tls_ = nullptr;
        throw std::runtime_error("the TLS certificate or key cannot be loaded");
    }
}

GuardedServer::~GuardedServer() {
    if (tls_)
        SSL_CTX_free(tls_);
}

int GuardedServer::connectionsFrom(const std::string& address) {
    // Read under the same mutex that admit and release hold.
    std::lock_guard lock(mutex_);
    auto it = perAddress_.find(address);
    return it == perAddress_.end() ? 0 : it->second;
}

void GuardedServer::widenBacklog() {
    // Listens again with SOMAXCONN on the library's listening socket. Nothing happens while no
    // socket is bound.
    socket_t s = svr_sock_;
    if (s != INVALID_SOCKET)
        ::listen(s, SOMAXCONN);
}

// A maxPerAddress of 0 means no limit. Every true result must be paired with one release. With a
// limit of 2, a third connection from one address is refused while two stay open.
bool GuardedServer::admit(const std::string& address) {
    std::lock_guard lock(mutex_);
    int& n = perAddress_[address];
    if (limits_.maxPerAddress > 0 && n >= limits_.maxPerAddress) {
        if (n == 0)
            perAddress_.erase(address);
        return false;
    }
    ++n;
    return true;
}

// The entry is removed when its count reaches zero, so the map holds only addresses with open
// connections.
void GuardedServer::release(const std::string& address) {
    std::lock_guard lock(mutex_);
    auto it = perAddress_.find(address);
    if (it != perAddress_.end() && --it->second <= 0)
        perAddress_.erase(it);
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
    // Disabling Nagle sends replies at once, and the socket is made non-blocking because every
    // read and write below polls with its own deadline.
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
    std::string address = addressOf(sock, true);
    if (!admit(address)) {
        // Over the limit for this address: answered at once, nothing is read.
        std::string r = refusal(503, "too many connections from this address");
        // A TLS client gets no reply, since no handshake has been made, and its socket is just
        // closed.
        if (!tls_)
            (void)::send(sock, r.data(), r.size(), MSG_NOSIGNAL);
        ::close(sock);
        // release is skipped here because admit did not count this connection.
        return true;
    }
    SSL* ssl = nullptr;
    bool ok = true;
    if (tls_) {
        ssl = SSL_new(tls_);
        // The handshake shares the header time-out, counted from acceptance.
        ok = ssl && SSL_set_fd(ssl, sock) == 1 &&
             handshake(ssl, sock, monoMs() + limits_.headerTimeoutMs, *this);
    }
    if (ok) {
        Conn conn(sock, ssl, limits_, *this);
        // At most maxRequestsPerConnection requests are served per connection, after which it
        // closes.
        for (size_t n = 0; n < limits_.maxRequestsPerConnection && is_running(); ++n) {
            // A new connection gets the header time-out for its first byte, a kept-alive one the
            // idle time-out; either way it is closed when nothing comes.
            int64_t now = monoMs();
            if (!conn.waitForRequest(now + (n == 0 ? limits_.headerTimeoutMs : limits_.idleTimeoutMs)))
                break;
            // One deadline covers the whole header block, so a client trickling bytes cannot hold
            // the connection past the header time-out.
            int64_t deadline = monoMs() + limits_.headerTimeoutMs;
            std::string& buf = conn.buffer();
            size_t end = std::string::npos;
            bool complete = false, refused = false;
            for (;;) {
                while (conn.buffered() >= 2 && buf.compare(conn.pos(), 2, "\r\n") == 0)
                    buf.erase(conn.pos(), 2); // empty lines before a request are ignored
                end = buf.find("\r\n\r\n", conn.pos());
                if (end != std::string::npos) {
                    complete = true;
                    break;
                }
                // The size is checked only while the end of the headers is still unseen. The full
                // block is checked again once found.
                if (conn.buffered() > limits_.maxHeaderBytes) {
                    conn.refuse(431, "request headers too large", 0);
                    refused = true;
                    break;
                }
                ssize_t got = conn.fill(deadline);
                if (got <= 0) {
                    // Only a partly received request gets a 408. An idle connection that closes or
                    // times out is just closed.
                    if (got < 0 && conn.buffered() > 0 && is_running())
                        conn.refuse(408, "request headers not received in time", 0);
                    break;
                }
            }
            if (!complete || refused)
                break;
            size_t blockLen = end - conn.pos();
            // The complete block, with its blank line, may still be over the limit.
            if (blockLen + 4 > limits_.maxHeaderBytes) {
                conn.refuse(431, "request headers too large", 0);
                break;
            }
            HeaderCheck hc =
                checkRequestHeaders(std::string_view(buf).substr(conn.pos(), blockLen), limits_.maxBodyBytes);
            if (hc.status) {
                // A 413 drains up to twice the body limit so that a client still sending can read
                // the reply. Other refusals drain nothing.
                uint64_t drain = hc.status == 413 ? 2 * static_cast<uint64_t>(limits_.maxBodyBytes) : 0;
                conn.refuse(hc.status, hc.message, drain);
                break;
            }
            // Counts the blank line that ends the headers.
            size_t headerBytes = blockLen + 4;
            if (!hc.encoding.empty() && hc.encoding != "identity") {
                // A compressed body is inflated here, whole, with the limit on the inflated
                // bytes; the handler then sees a plain body of the inflated length.
                if (hc.encoding != "gzip" && hc.encoding != "x-gzip" && hc.encoding != "deflate") {
                    conn.refuse(415, "unsupported Content-Encoding", 0);
                    break;
                }
                if (!hc.hasLength) {
                    conn.refuse(411, "a compressed body needs a Content-Length", 0);
                    break;
                }
                // A client that waits for leave to send its body is given it here; the library
                // then sees no Expect header.
                if (hc.expectContinue && conn.buffered() < headerBytes + hc.contentLength) {
                    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
                    if (!conn.writeAll(kContinue, sizeof kContinue - 1))
                        break;
                }
                bool readOk = true;
                // The compressed body is read whole into the buffer. Its size is already bounded
                // by checkRequestHeaders' test of Content-Length against the body limit.
                while (conn.buffered() < headerBytes + hc.contentLength) {
                    if (conn.fill(monoMs() + limits_.ioTimeoutMs) <= 0) {
                        readOk = false;
                        break;
                    }
                }
                if (!readOk)
                    break;
                bool tooLarge = false;
                // The inflated size has the same limit as a plain body.
                auto inflated =
                    inflateBody(std::string_view(buf).substr(conn.pos() + headerBytes, hc.contentLength),
                                limits_.maxBodyBytes, tooLarge);
                if (!inflated) {
                    conn.refuse(tooLarge ? 413 : 400,
                                tooLarge ? "request body too large" : "malformed compressed body", 0);
                    break;
                }
                std::string block;
                std::string_view old = std::string_view(buf).substr(conn.pos(), blockLen);
                size_t p = 0;
                // The request line is kept as it is. Content-Encoding, Content-Length and Expect
                // lines are dropped, and a new Content-Length for the inflated size ends the
                // block. A line without a colon is judged by its whole lowered text.
                while (p <= old.size()) {
                    size_t e = old.find("\r\n", p);
                    if (e == std::string_view::npos)
                        e = old.size();
                    std::string line(old.substr(p, e - p));
                    std::string name = lower(line.substr(0, line.find(':')));
                    if (p == 0 ||
                        (name != "content-encoding" && name != "content-length" && name != "expect"))
                        block += line + "\r\n";
                    p = e + 2;
                }
                block += "Content-Length: " + std::to_string(inflated->size()) + "\r\n\r\n";
                // The raw headers and compressed body are replaced in place by the new headers and
                // the inflated body, so the library reads the rewritten request from the buffer.
                buf.replace(conn.pos(), headerBytes + hc.contentLength, block + *inflated);
                headerBytes = block.size();
                hc.contentLength = inflated->size();
            }
            // What the library may read for this request: its headers and its body (a chunked
            // body with room for its framing, which the library does not bound by itself).
            uint64_t max = limits_.maxBodyBytes;
            // With the default 8 MiB limit, a chunked body may take 8 MiB + 2 MiB + 64 KiB =
            // 10,551,296 bytes with its framing.
            uint64_t body = hc.chunked ? max + max / 4 + 65536 : hc.contentLength;
            conn.setBudget(headerBytes + body);
            bool closed = false;
            // On the last request, the library is told to close after its reply.
            bool last = n + 1 >= limits_.maxRequestsPerConnection || !is_running();
            bool handled = process_request(conn, last, closed, [](httplib::Request&) {});
            // The bytes the library used up from the budget for this request.
            uint64_t consumed = headerBytes + body - conn.budget();
            // Reads are unbounded again between requests.
            conn.setBudget(UINT64_MAX);
            if (!handled || closed)
                break;
            // A request answered without reading its body (refused or faulted before routing)
            // leaves the body on the connection; read as the next request it would put every
            // later answer out of step with its request. A declared length is skipped; an unread
            // chunked body ends the connection.
            if (consumed < headerBytes + body) {
                // For example, with 200 header bytes and a Content-Length of 1000, a library that
                // read only the headers leaves consumed at 200, and 1000 bytes are skipped. A
                // chunked body of which nothing was read ends the connection.
                if (hc.chunked ? consumed <= headerBytes : !conn.skip(headerBytes + body - consumed))
                    break;
            }
        }
    }
    if (ssl) {
        // Sends the TLS close notice before the socket goes.
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    // Each admitted connection reaches this release exactly once, on every path out of the loop.
    release(address);
    return true;
}

} // namespace vls
