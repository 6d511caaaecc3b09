/*
 * Serves the service over HTTP or HTTPS through a guarded httplib server that the constructor
 * configures from the Service settings. It routes each endpoint family to the Service: a binary
 * metadata protocol on POST /, an OAuth2-style passport with captcha images, JSON calls and share
 * links, and long-poll push. Fault injection wraps every non-admin request: the pre-routing
 * handler takes a fault from the Service and either answers at once, sleeps, or parks it in a
 * thread-local slot that the post-routing handler applies to the finished reply. Construct, then
 * call start to bind and spawn the listening thread; stop, which the destructor also calls, shuts
 * down push and HTTP and joins that thread.
 */
#include "VLSServer.h"

#include "VLSAdmin.h"
#include "VLSConnection.h"
#include "VLSJson.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace vls {

namespace {

// The header is 1 version + 1 type + 4 sequence + 4 client version + 8 uid + 16 peer + 1
// encryption + 4 content length = 39 bytes, read in this order by handleBinary and written in the
// same order by writeHeader.
constexpr size_t kHeaderSize = 39;
// This is the only version handleBinary accepts, and every reply header carries it.
constexpr uint8_t kProtocolVersion = 0x76;

// Holds the decoded fields of a message header; peer keeps its raw 16 bytes and is echoed
// unchanged in the reply.
struct Header {
    uint8_t version = 0;
    uint8_t type = 0;
    uint32_t sequence = 0;
    uint32_t clientVersion = 0;
    uint64_t uid = 0;
    Bytes peer;
    uint8_t encryption = 0;
    uint32_t contentLength = 0;
};

// Builds a reply header in the 39-byte layout. Sequence and client version are always written as
// zero, and the peer is padded with zero bytes or cut to exactly 16 so later fields never shift.
Bytes writeHeader(uint8_t type, uint64_t uid, const Bytes& peer, uint8_t enc, uint32_t len) {
    ByteWriter w;
    w.u8(kProtocolVersion);
    w.u8(type);
    w.u32(0);
    w.u32(0);
    w.u64(uid);
    Bytes p = peer;
    p.resize(16, '\0');
    w.raw(p);
    w.u8(enc);
    w.u32(len);
    return w.take();
}

// Faults that change the reply are applied after routing, on the thread that serves the request.
thread_local std::optional<Fault> tPendingFault;

// XORs with 0x5a each byte whose absolute position (offset plus index) leaves 13 when divided by
// 997. Passing a chunk's offset keeps the pattern the same however the reply is split. Example: a
// 20-byte chunk at offset 1000 changes only its index 10, position 1010.
void corruptBytes(char* data, size_t n, uint64_t offset) {
    for (size_t i = 0; i < n; ++i)
        if ((offset + i) % 997 == 13)
            data[i] = static_cast<char>(data[i] ^ 0x5a);
}

// The request has been served in full; its reply goes the way of a dropped connection.
void loseReply(httplib::Response& res) {
    // Drops any body or provider already set, then installs a chunked provider that fails on its
    // first call, so the client sees the connection end without a complete reply.
    res.body.clear();
    res.content_provider_ = nullptr;
    res.set_chunked_content_provider("application/octet-stream",
                                     [](size_t, httplib::DataSink&) { return false; });
}

// Rewrites the routed reply for a parked fault. "lose" discards the reply. A streamed reply is
// wrapped chunk by chunk, cut when the kind is "truncate" and corrupted for any other kind. A
// plain body is corrupted or cut in place.
void applyReplyFault(const Fault& f, httplib::Response& res) {
    if (f.kind == "lose") {
        loseReply(res);
        return;
    }
    // A streamed reply is wrapped so that every chunk the handler's provider produces passes
    // through the fault on its way to the real sink.
    if (res.content_provider_) {
        auto inner = res.content_provider_;
        // total is the declared length. The truncation test compares each call's start offset with
        // half of it, so the cut falls at the first chunk that starts at or past the middle.
        size_t total = res.content_length_;
        bool truncate = f.kind == "truncate";
        res.content_provider_ = [inner, total, truncate](size_t offset, size_t length,
                                                         httplib::DataSink& sink) {
            if (truncate && offset >= total / 2)
                return false;
            // wrap captures sink by reference and is used only during the inner call below, while
            // sink is still alive.
            httplib::DataSink wrap;
            wrap.write = [&sink, offset, truncate](const char* d, size_t n) {
                if (truncate)
                    return sink.write(d, n);
                std::string copy(d, n);
                corruptBytes(copy.data(), n, offset);
                return sink.write(copy.data(), n);
            };
            wrap.is_writable = [&sink] { return sink.is_writable(); };
            wrap.done = [&sink] { sink.done(); };
            return inner(offset, length, wrap);
        };
        return;
    }
    // corruptBytes alone changes nothing in a body under 14 bytes and only byte 13 of one under
    // 997 bytes, so the middle byte is flipped as well. Example: a 100-byte body changes at bytes
    // 13 and 50.
    if (f.kind == "corrupt") {
        corruptBytes(res.body.data(), res.body.size(), 0);
        if (res.body.size() > 0 && res.body.size() < 997)
            res.body[res.body.size() / 2] = static_cast<char>(res.body[res.body.size() / 2] ^ 0x5a);
    } else if (f.kind == "truncate") {
        // The body moves into a shared string owned by the provider. Content-Length stays the full
        // size, but only the first half is ever sent. Example: for 1000 bytes, the call at offset
        // 0 writes 500 bytes, the next call at offset 500 returns false, and the connection ends
        // short.
        auto body = std::make_shared<std::string>(std::move(res.body));
        // The original content type is kept; an unset one becomes application/octet-stream.
        std::string type = res.get_header_value("Content-Type");
        res.body.clear();
        res.set_content_provider(body->size(), type.empty() ? "application/octet-stream" : type,
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset >= body->size() / 2)
                                         return false;
                                     sink.write(body->data() + offset, body->size() / 2 - offset);
                                     return true;
                                 });
    }
}

// Writes j in compact form as a UTF-8 JSON body, with status 200 unless a status is given.
void json(httplib::Response& res, const Json& j, int status = 200) {
    res.status = status;
    res.set_content(j.dump(), "application/json; charset=utf-8");
}

// A missing parameter gives an empty string, so callers treat absent and empty the same way.
std::string param(const httplib::Request& req, const std::string& key) {
    return req.has_param(key.c_str()) ? req.get_param_value(key.c_str()) : std::string();
}

} // namespace

Server::Server(ServerOptions options) : options_(std::move(options)) {
    service_ = std::make_unique<Service>(options_.dataDir);
    // Each change the Service reports is forwarded to push_.changed with the account's uid.
    service_->setChangeListener([this](uint64_t uid) { push_.changed(uid); });
    // The admin API's token lives in the data folder, readable by its owner only.
    std::string tokenFile = options_.dataDir + "/admin-token";
    // A missing or unreadable token file leaves adminToken_ empty, which falls into the
    // regeneration branch below.
    std::ifstream in(tokenFile);
    std::getline(in, adminToken_);
    // A stored token shorter than 32 characters, including none at all, is replaced by a fresh
    // random one and written back.
    if (adminToken_.size() < 32) {
        adminToken_ = randomHex(24);
        // Created readable by its owner only, before anything is written into it.
        ::unlink(tokenFile.c_str());
        int fd = ::open(tokenFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        std::string line = adminToken_ + "\n";
        // A failed open or a short write ends construction with an exception, so the server never
        // runs with a token that was not saved.
        if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            if (fd >= 0)
                ::close(fd);
            throw std::runtime_error("cannot write " + tokenFile);
        }
        ::close(fd);
    }
    // What one connection may cost before a handler runs; read at start like the body limit.
    ConnectionLimits limits;
    // The body limit is taken as stored. The two timeouts are clamped to 1..3600 seconds, then
    // turned into milliseconds: a setting of 0 gives 1000 ms and 7200 gives 3600000 ms.
    limits.maxBodyBytes = static_cast<size_t>(service_->settingInt("maxBodyBytes"));
    limits.headerTimeoutMs =
        static_cast<int>(std::clamp<int64_t>(service_->settingInt("headerTimeoutSeconds"), 1, 3600) * 1000);
    limits.idleTimeoutMs =
        static_cast<int>(std::clamp<int64_t>(service_->settingInt("idleTimeoutSeconds"), 1, 3600) * 1000);
    // The per-address connection cap is clamped to 0..1000000 before the narrowing cast to int.
    limits.maxPerAddress =
        static_cast<int>(std::clamp<int64_t>(service_->settingInt("maxConnectionsPerAddress"), 0, 1000000));
    // GuardedServer receives the limits and the TLS paths; start and connectionsFrom later cast
    // http_ back to this type.
    http_ = std::make_unique<GuardedServer>(limits, options_.tlsCert, options_.tlsKey);
    int threads = options_.threads;
    // Request handlers run on a pool of options_.threads workers, built whenever httplib asks for
    // its task queue.
    http_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
    // Replies go out as headers and body in separate writes; with Nagle's algorithm the second
    // waits for the peer's delayed acknowledgement (40 ms per request). Accepted sockets get
    // TCP_NODELAY in the connection layer; the listening socket gets it here as well.
    http_->set_tcp_nodelay(true);
    // The address is this server's alone (no SO_REUSEPORT): a second server on it fails to bind
    // instead of taking half of the requests.
    http_->set_socket_options([](int sock) {
        // SO_REUSEADDR lets a restart bind while old connections linger in TIME_WAIT; this is the
        // only option set on the socket.
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // The library's own payload cap matches the connection layer's maxBodyBytes.
    http_->set_payload_max_length(limits.maxBodyBytes);
    // Each socket read and write may take up to 30 seconds.
    http_->set_read_timeout(30, 0);
    http_->set_write_timeout(30, 0);
    // The exception is rethrown only to read its message. A std::exception's what() becomes msg,
    // anything else keeps "internal error", and the reply is status 500 with a JSON body of code
    // and msg.
    http_->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "internal error";
        try {
            if (ep)
                std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        res.status = 500;
        res.set_content(Json(Json::Object{{"code", 500}, {"msg", what}}).dump(), "application/json");
    });
    http_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // Pool threads serve many requests, so the thread-local slot is cleared first; a fault
        // left by an earlier request on this thread must not reach this one.
        tPendingFault.reset();
        // Paths starting with /admin/ never get a fault, so the admin API stays reachable whatever
        // faults are pending.
        if (req.path.rfind("/admin/", 0) == 0)
            return httplib::Server::HandlerResponse::Unhandled;
        // The Service is asked for a fault matching this method and path; with none, routing
        // proceeds normally.
        auto f = service_->takeFault(req.method, req.path);
        if (!f)
            return httplib::Server::HandlerResponse::Unhandled;
        // For "status", value becomes the HTTP status and the handler never runs, so the request
        // has no effect.
        if (f->kind == "status") {
            res.status = static_cast<int>(f->value);
            res.set_content("injected fault", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        // For "delay", this pool thread sleeps for value milliseconds and then routes as usual.
        if (f->kind == "delay") {
            std::this_thread::sleep_for(std::chrono::milliseconds(f->value));
            return httplib::Server::HandlerResponse::Unhandled;
        }
        // For "drop", the reply is a 200 stream that fails at once and the handler is not run;
        // unlike "lose", the request never takes effect.
        if (f->kind == "drop") {
            res.status = 200;
            res.set_chunked_content_provider("application/octet-stream",
                                             [](size_t, httplib::DataSink&) { return false; });
            return httplib::Server::HandlerResponse::Handled;
        }
        // Any other kind is parked so the post-routing handler can act on the reply after the
        // handler has run.
        tPendingFault = f;
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // This runs after the route handler on the same thread, so a fault parked in pre-routing or by
    // the POST / handler is still in the slot; the slot is cleared after use.
    http_->set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        if (tPendingFault) {
            applyReplyFault(*tPendingFault, res);
            tPendingFault.reset();
        }
    });
    // Every endpoint is registered here, after http_ and its handlers exist.
    routes();
}

// Stops push and HTTP and joins the listening thread before the members are destroyed.
Server::~Server() {
    stop();
}

bool Server::start() {
    // Port 0 asks for any free port and uses the one bound. Otherwise the given port is bound, and
    // -1 marks failure. The chosen port lands in port_, which baseURL and the binary replies use.
    int port = options_.port == 0
                   ? http_->bind_to_any_port(options_.host.c_str())
                   : (http_->bind_to_port(options_.host.c_str(), options_.port) ? options_.port : -1);
    if (port <= 0)
        return false;
    // The backlog is widened after binding and before the listen loop starts.
    static_cast<GuardedServer&>(*http_).widenBacklog();
    port_ = port;
    // The listen loop runs on thread_ until stop.
    thread_ = std::thread([this] { http_->listen_after_bind(); });
    // Waits up to about 5 seconds in 1 ms steps for the loop to report running. Once binding
    // succeeded, true is returned even if the loop has not reported running yet.
    for (int i = 0; i < 5000 && !http_->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

// The order is push_, then the HTTP server, then the join. A second call finds thread_ no longer
// joinable and skips the join.
void Server::stop() {
    push_.stop();
    if (http_)
        http_->stop();
    if (thread_.joinable())
        thread_.join();
}

int Server::connectionsFrom(const std::string& address) const {
    // Counts the open connections from that address as tracked by the connection layer. The cast
    // holds because the constructor always makes http_ a GuardedServer.
    return static_cast<GuardedServer&>(*http_).connectionsFrom(address);
}

std::string Server::baseURL() const {
    std::string host =
        options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
    return std::string(tls() ? "https" : "http") + "://" + host + ":" + std::to_string(port_);
}

std::string Server::deploymentJson() const {
    // Every service URL points back at this server, some with a path suffix; the application keys
    // and push values come from the Service settings.
    std::string b = baseURL();
    Json j;
    j.set("metadataURL", b);
    j.set("jsonURL", b);
    j.set("shareLinkURL", b);
    j.set("websiteURL", b + "/web");
    j.set("passportURL", b + "/passport/");
    j.set("selvoApiURL", b);
    j.set("selvoUploadURL", b);
    j.set("selvoDownloadURL", b);
    j.set("pushAllotURL", b);
    j.set("updateURL", b);
    j.set("ruvikURL", b + "/ruvik");
    j.set("analyticsURL", b);
    j.set("signUpURL", b + "/signup");
    j.set("passwordRecoveryURL", b + "/recover");
    j.set("helpURL", b + "/help");
    j.set("otherClientsURL", b + "/clients");
    std::string ca;
    // With TLS, caFile names the certificate by absolute path, or as configured if realpath fails;
    // without TLS it is an empty string.
    if (tls()) {
        char buf[4096];
        ca = realpath(options_.tlsCert.c_str(), buf) ? std::string(buf) : options_.tlsCert;
    }
    j.set("caFile", ca);
    j.set("appKey", service_->setting("appKey"));
    j.set("appSecret", service_->setting("appSecret"));
    j.set("passportClientID", service_->setting("passportClientID"));
    j.set("passportClientSecret", service_->setting("passportClientSecret"));
    // pushAppID is written here as a number, while /allot.do compares the appId parameter with
    // setting("pushAppID") as text.
    j.set("pushAppID", service_->settingInt("pushAppID"));
    j.set("pushDigestConstant", service_->setting("pushDigestConstant"));
    j.set("analyticsKey", service_->setting("analyticsKey"));
    return j.dump();
}

bool Server::writeDeployment(const std::string& file) const {
    // Holds the application keys: created 0600 under a fresh name, then renamed into place.
    std::string err;
    // The error text is discarded; only success or failure is returned.
    return writePrivateFile(file, deploymentJson() + "\n", err);
}

void Server::routes() {
    routesMetadata();
    routesPassport();
    routesJson();
    routesSelvo();
    routesPush();
    routesMisc();
    routesAdmin();
}

// ---------------------------------------------------------------------------------------------
// Binary metadata protocol

void Server::routesMetadata() {
    // Messages arrive without a content type, which the HTTP library takes for a form and caps at
    // 8 KiB when it reads the body itself; reading it here keeps a 250-entry commit whole. The
    // connection layer has already bounded the body by maxBodyBytes.
    http_->Post(
        "/", [this](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
            // The whole body is collected from the reader before decoding; its size is already
            // capped by the connection layer.
            std::string body;
            reader([&body](const char* data, size_t length) {
                body.append(data, length);
                return true;
            });
            // handleBinary lowers status to 400 for a malformed message, whose reply is then plain
            // text with no protocol header.
            int status = 200;
            std::string reply = handleBinary(body, status);
            res.status = status;
            res.set_content(reply, "application/octet-stream");
            // A reply lost or held back after the message took effect (byte 1 of the header is its
            // type).
            if (body.size() >= kHeaderSize && !tPendingFault)
                if (auto f = service_->takeFault("POST", "/", static_cast<unsigned char>(body[1]))) {
                    // A fault is looked up only when pre-routing parked none and the body holds a
                    // full header, keyed by method, path and message type. "late" sleeps for value
                    // milliseconds here, after the message took effect and the reply was built.
                    // Any other kind is parked for the post-routing handler.
                    if (f->kind == "late")
                        std::this_thread::sleep_for(std::chrono::milliseconds(f->value));
                    else
                        tPendingFault = f;
                }
        });
}

// Decodes the header, dispatches on its type and returns header plus body. Problems inside a known
// message come back as a status code in the body with HTTP 200. A short message, a bad header or
// an unknown type gets HTTP 400 and a text reply.
std::string Server::handleBinary(const std::string& body, int& httpStatus) {
    Service& svc = *service_;
    if (body.size() < kHeaderSize) {
        httpStatus = 400;
        return "short message";
    }
    ByteReader hr(std::string_view(body).substr(0, kHeaderSize));
    Header h;
    h.version = hr.u8();
    h.type = hr.u8();
    h.sequence = hr.u32();
    h.clientVersion = hr.u32();
    h.uid = hr.u64();
    h.peer = hr.raw(16);
    h.encryption = hr.u8();
    h.contentLength = hr.u32();
    // content is everything after the header; contentLength must equal its size exactly, so
    // trailing or missing bytes are refused.
    std::string_view content = std::string_view(body).substr(kHeaderSize);
    if (h.version != kProtocolVersion || h.contentLength != content.size()) {
        httpStatus = 400;
        return "bad header";
    }
    ByteReader r(content);
    ByteWriter w;
    // The reply uid starts as the request's and is replaced by the account that a login,
    // activation or merge settles on.
    uint64_t replyUid = h.uid;
    // Every message type below answers kForcedUpdate to a client whose clientVersion is below
    // minClientVersion, once the message's fields are read.
    bool outdated = h.clientVersion < static_cast<uint64_t>(svc.settingInt("minClientVersion"));

    // Writes the shared record: status, uid, session id, the version of the user's own tree,
    // storage limit and use, and the display name (nick, or name when nick is empty). With no
    // user, each field is zero or empty.
    auto writeUserRecord = [&](uint16_t status, const User* u, const Bytes& sid) {
        w.u16(status);
        w.u64(u ? u->uid : 0);
        w.str(sid);
        w.u32(u ? svc.treeVersion(u->ownTid) : 0);
        w.u64(u ? u->maxStorage : 0);
        w.u64(u ? u->usedStorage : 0);
        w.str(u ? (u->nick.empty() ? u->name : u->nick) : std::string());
    };
    // Login result: the user record, then by status the merge list and the passport id.
    auto writeLoginResult = [&](uint16_t status, const User* u, const Bytes& sid) {
        writeUserRecord(status, u, sid);
        // kMergeable needs a user, since u->uid is read. Each candidate is written as its uid, the
        // constant 2, email (or name), phone and nick (or name), and the list ends with the
        // caller's uid.
        if (status == code::kMergeable) {
            auto list = svc.mergeableAccounts(u->uid);
            w.u32(static_cast<uint32_t>(list.size()));
            for (const auto& m : list) {
                w.u64(m.uid);
                w.u32(2);
                w.str(m.email.empty() ? m.name : m.email);
                w.str(m.phone);
                w.str(m.nick.empty() ? m.name : m.nick);
            }
            w.u64(u->uid);
        } else if (status == code::kOk || status == code::kLegacyAccount) {
            // kOk and kLegacyAccount end with the uid; any other status ends after the record.
            w.u64(u ? u->uid : 0);
        }
    };
    // The status an account logs in with; a session is opened for every accepted account.
    auto loginStatus = [&](const User& u) -> uint16_t {
        // The checks run in this order and the first match wins: a merged account is gone even if
        // it is legacy, and a legacy account is never reported as not activated or mergeable.
        if (u.mergedInto)
            return code::kAccountGone;
        if (u.legacy)
            return code::kLegacyAccount;
        if (!u.activated)
            return code::kNotActivated;
        if (!svc.mergeableAccounts(u.uid).empty())
            return code::kMergeable;
        return code::kOk;
    };
    // For messages carrying a session: the caller must be that session's user.
    auto sessionUser = [&](const Bytes& sid, uint16_t& status) -> std::optional<User> {
        // If the reader ran past the content on this or any earlier field, the message is
        // kBadRequest before any session lookup.
        if (!r.ok()) {
            status = code::kBadRequest;
            return std::nullopt;
        }
        if (outdated) {
            status = code::kForcedUpdate;
            return std::nullopt;
        }
        // The session must belong to the uid in the header; the user is then loaded from the uid
        // the check returns.
        auto chk = svc.checkSession(sid, h.uid);
        status = chk.status;
        if (status != code::kOk)
            return std::nullopt;
        auto u = svc.userById(chk.uid);
        // A valid session whose account can no longer be loaded gives no user and kAccountGone.
        if (!u)
            status = code::kAccountGone;
        return u;
    };

    switch (h.type) {
    case 17: { // login
        // The token may be up to 4096 bytes; the two u32 values after it are read only to consume
        // them.
        std::string token = r.str(4096);
        r.u32();
        r.u32();
        if (!r.ok()) {
            writeUserRecord(code::kBadRequest, nullptr, {});
            break;
        }
        if (outdated) {
            writeUserRecord(code::kForcedUpdate, nullptr, {});
            break;
        }
        // The token must be a live access token; its owner is the account that logs in.
        auto uid = svc.tokenOwner(Service::kAccess, token);
        auto u = uid ? svc.userById(*uid) : std::nullopt;
        if (!u) {
            writeUserRecord(code::kTokenInvalid, nullptr, {});
            break;
        }
        uint16_t st = loginStatus(*u);
        replyUid = u->uid;
        if (st == code::kAccountGone) {
            writeUserRecord(st, &*u, {});
        } else if (st == code::kNotActivated) {
            // An unactivated account gets no session. The peer id is remembered so that a type 18
            // message from the same device can activate it.
            svc.addPendingActivation(u->uid, h.peer);
            writeUserRecord(st, &*u, {});
        } else {
            // Every other status, kMergeable and kLegacyAccount included, opens a new session that
            // the record returns.
            writeLoginResult(st, &*u, svc.newSession(u->uid));
        }
        break;
    }
    case 18: { // site activation: only for a device that was just told the account needs it
        uint64_t ostrelId = r.u64();
        auto u = r.ok() ? svc.userById(ostrelId) : std::nullopt;
        if (outdated) {
            writeUserRecord(code::kForcedUpdate, nullptr, {});
        } else if (!u || u->legacy || u->mergedInto || !svc.takePendingActivation(u->uid, h.peer)) {
            writeUserRecord(code::kTokenInvalid, nullptr, {});
        } else {
            svc.activate(u->uid);
            // The user is reloaded after activate so that loginStatus sees the new state; the
            // result may still be kMergeable.
            u = svc.userById(ostrelId);
            replyUid = u->uid;
            writeLoginResult(loginStatus(*u), &*u, svc.newSession(u->uid));
        }
        break;
    }
    case 19: { // account merge
        uint64_t ostrelId = r.u64();
        std::string token = r.str(4096);
        Bytes sid = r.str(64);
        uint8_t mergeType = r.u8();
        r.u32();
        if (!r.ok()) {
            writeUserRecord(code::kBadRequest, nullptr, {});
            break;
        }
        if (outdated) {
            writeUserRecord(code::kForcedUpdate, nullptr, {});
            break;
        }
        // The session must belong to the header's uid, and below, its account must also match the
        // ostrelId in the message.
        auto chk = svc.checkSession(sid, h.uid);
        if (chk.status != code::kOk) {
            writeUserRecord(chk.status, nullptr, {});
            break;
        }
        auto self = svc.userById(chk.uid);
        auto otherUid = svc.tokenOwner(Service::kAccess, token);
        auto other = otherUid ? svc.userById(*otherUid) : std::nullopt;
        bool ok = false;
        std::optional<User> passport;
        if (self && other && self->uid == ostrelId) {
            // mergeType 0 needs the caller non-legacy and the token's account legacy, and reports
            // the caller's account. mergeType 1 is the mirror case and reports the token's
            // account. Any other combination leaves ok false.
            if (mergeType == 0 && !self->legacy && other->legacy) {
                ok = svc.mergeAccounts(other->uid, self->uid);
                passport = svc.userById(self->uid);
            } else if (mergeType == 1 && self->legacy && !other->legacy) {
                ok = svc.mergeAccounts(self->uid, other->uid);
                passport = svc.userById(other->uid);
            }
        }
        // A refused merge, or a resulting account that can no longer be loaded, answers
        // kMergeRefused with the caller's record and no session.
        if (!ok || !passport) {
            writeUserRecord(code::kMergeRefused, self ? &*self : nullptr, {});
            break;
        }
        replyUid = passport->uid;
        writeUserRecord(code::kOk, &*passport,
                        passport->uid == chk.uid ? sid : svc.newSession(passport->uid));
        break;
    }
    case 4: { // auth code
        Bytes sid = r.str(64);
        uint16_t st;
        auto u = sessionUser(sid, st);
        w.u16(st);
        if (u) {
            // authcodeTtl is in seconds; issueToken takes milliseconds.
            uint64_t ttl = static_cast<uint64_t>(svc.settingInt("authcodeTtl")) * 1000;
            std::string code = svc.issueToken(Service::kAuthcode, u->uid, ttl, 16);
            // The code is issued as hex text and sent as raw bytes; text that is not valid hex is
            // sent as an empty string.
            w.str(fromHex(code).value_or(Bytes()));
        }
        break;
    }
    case 5: { // ping
        Bytes sid = r.str(64);
        uint32_t n = r.u32();
        // The trees listed in a ping are read and discarded; the loop stops early once the reader
        // fails.
        for (uint32_t i = 0; i < n && r.ok(); ++i) {
            r.u64();
            r.u32();
        }
        uint16_t st;
        auto u = sessionUser(sid, st);
        w.u16(st);
        if (u) {
            // After the status come a fixed u32, storage limit and use, flags for whether email
            // and phone are set, a zero, then every tree of the user with its nsid, version,
            // status and path.
            w.u32(0x7F000001);
            w.u64(u->maxStorage);
            w.u64(u->usedStorage);
            w.u32(u->email.empty() ? 0 : 1);
            w.u32(u->phone.empty() ? 0 : 1);
            w.u32(0);
            auto trees = svc.userTrees(u->uid);
            w.u32(static_cast<uint32_t>(trees.size()));
            for (const auto& t : trees) {
                w.u64(t.nsid);
                w.u32(t.version);
                w.u16(t.status);
                w.str(t.path);
            }
        }
        break;
    }
    case 6: { // update
        Bytes sid = r.str(64);
        r.u32();
        uint32_t n = r.u32();
        std::vector<UpdateRequestTree> trees;
        // At most 10000 trees are read, and reading stops once the reader fails.
        for (uint32_t i = 0; i < n && r.ok() && i < 10000; ++i) {
            UpdateRequestTree t;
            t.nsid = r.u64();
            t.localVersion = r.u32();
            r.u32();
            r.str(4096);
            r.u8();
            trees.push_back(t);
        }
        // For a count above 10000, the failed reader makes sessionUser below answer kBadRequest.
        if (n > 10000)
            r.raw(SIZE_MAX); // refuses the request
        uint16_t st;
        auto u = sessionUser(sid, st);
        w.u16(st);
        if (u) {
            // An updatePageSize below 1 is raised to 1 before fetchUpdates.
            auto pageSize = static_cast<uint32_t>(std::max<int64_t>(1, svc.settingInt("updatePageSize")));
            auto replies = svc.fetchUpdates(u->uid, trees, pageSize);
            w.u64(u->maxStorage);
            w.u64(u->usedStorage);
            w.u32(1);
            w.str("127.0.0.1:" + std::to_string(port_));
            w.u32(static_cast<uint32_t>(replies.size()));
            for (const auto& t : replies) {
                w.u64(t.nsid);
                w.u32(t.endVersion);
                w.u32(t.version);
                w.u8(0);
                w.u32(static_cast<uint32_t>(t.changes.size()));
                for (const auto& c : t.changes) {
                    // Change kind 2 marks a deletion and 1 anything else. The gcid goes out as raw
                    // bytes decoded from hex, or empty if it is not hex.
                    w.u8(c.deleted ? 2 : 1);
                    w.u8(c.isDir ? 1 : 0);
                    w.str(c.path);
                    w.str(fromHex(c.gcid).value_or(Bytes()));
                    w.u64(c.size);
                    w.u8(0);
                    w.u64(c.mtime);
                    w.str(c.selvoId);
                }
            }
        }
        break;
    }
    case 13: { // get tree
        Bytes sid = r.str(64);
        std::string syncPath = r.str(4096);
        uint8_t getType = r.u8();
        uint16_t st;
        auto u = sessionUser(sid, st);
        // The path is checked only for a valid session, so a bad session reports its own status
        // first.
        if (u && !isValidTreePath(syncPath, true))
            st = code::kBadPath;
        w.u16(st);
        if (!u || st != code::kOk)
            break;
        w.u8(getType);
        // Types 3 and 6 and above get only status and type back. Types 0, 2 and 4 are full
        // listings with the server address and per-entry details; types 1 and 5 send path and
        // mtime only.
        if (getType == 3 || getType >= 6)
            break;
        bool full = getType == 0 || getType == 2 || getType == 4;
        if (full) {
            w.u32(1);
            w.str("127.0.0.1:" + std::to_string(port_));
        }
        auto trees = svc.userTrees(u->uid);
        std::vector<UserTree> shown;
        // Only the own tree (nsid 0) and shared trees with status 0 or 3 are listed; the others
        // are left out of both the count and the entries.
        for (const auto& t : trees)
            if (t.nsid == 0 || t.status == 0 || t.status == 3)
                shown.push_back(t);
        w.u32(static_cast<uint32_t>(shown.size()));
        for (const auto& t : shown) {
            w.u64(t.nsid);
            w.str(t.path);
            std::vector<Entry> items;
            std::string prefix = t.nsid == 0 ? std::string() : t.path;
            // The own tree is listed only when syncPath resolves in it with no mount, that is,
            // outside any shared folder.
            if (t.nsid == 0) {
                auto res = svc.resolvePath(u->uid, syncPath);
                if (res && res->mount.empty())
                    items = svc.listChildren(t.tid, syncPath, !full);
            } else if (syncPath == t.path || syncPath.rfind(t.path + "/", 0) == 0) {
                // A shared tree is listed only for its own path or a path below it, made relative
                // to the tree. Example: tree path "/Team" and syncPath "/Team/docs" list "/docs"
                // in that tree, and each entry is written back with the "/Team" prefix.
                items =
                    svc.listChildren(t.tid, syncPath == t.path ? "/" : syncPath.substr(t.path.size()), !full);
            }
            w.u32(static_cast<uint32_t>(items.size()));
            for (const auto& e : items) {
                w.str(prefix + e.path);
                w.u64(e.mtime);
                if (full) {
                    w.u8(e.isDir ? 1 : 0);
                    w.str(e.gcid);
                    w.u64(e.size);
                    w.u8(0);
                    w.str(e.selvoId);
                }
            }
        }
        break;
    }
    case 7: { // commit
        Bytes sid = r.str(64);
        r.str(4096);
        uint32_t n = r.u32();
        std::vector<CommitEntry> entries;
        // As with update, a count above 10000 fails the reader before the loop. No entry is read,
        // and the session check answers kBadRequest.
        if (n > 10000)
            r.raw(SIZE_MAX);
        for (uint32_t i = 0; i < n && r.ok(); ++i) {
            CommitEntry e;
            e.actionId = r.str(64);
            e.actionType = r.u8();
            e.isDir = r.u8();
            e.path = r.str(4096);
            e.oldGcid = r.str(64);
            e.ext = r.str(4096);
            e.gcid = r.str(64);
            e.size = r.u64();
            e.mtime = r.u64();
            e.nsid = r.u64();
            e.version = r.u32();
            e.joinShareType = r.u8();
            // This string field is read and discarded; the selvo id after it may be up to 256
            // bytes.
            r.str(4096);
            e.selvoId = r.str(256);
            entries.push_back(std::move(e));
        }
        uint16_t st;
        auto u = sessionUser(sid, st);
        w.u16(st);
        CommitReply cr;
        if (u) {
            // The entries are committed under the session user's account; without a user, cr keeps
            // its defaults.
            cr = svc.commit(u->uid, entries);
        }
        // A refused commit still carries a result after its status, empty and with no figures.
        w.u64(cr.used);
        w.u64(cr.max);
        // Each action id is followed by its own status, then each nsid in versions by its version.
        w.u32(static_cast<uint32_t>(cr.outcomes.size()));
        for (const auto& [id, s] : cr.outcomes) {
            w.str(id);
            w.u16(s);
        }
        w.u32(static_cast<uint32_t>(cr.versions.size()));
        for (const auto& [nsid, v] : cr.versions) {
            w.u64(nsid);
            w.u32(v);
        }
        break;
    }
    default:
        // An unknown type fails the whole HTTP request with a text body and no protocol header.
        httpStatus = 400;
        return "unknown message type";
    }

    Bytes out = w.take();
    uint8_t enc = 0;
    // With gzipReplies set, the body is compressed, the encryption byte becomes 1, and the
    // header's length is the compressed size.
    if (svc.settingInt("gzipReplies") != 0) {
        out = gzipCompress(out);
        enc = 1;
    }
    // The reply echoes the message type and the peer id and carries replyUid.
    return writeHeader(h.type, replyUid, h.peer, enc, static_cast<uint32_t>(out.size())) + out;
}

// ---------------------------------------------------------------------------------------------
// Passport (OAuth2 token endpoint and captcha images)

namespace {

// A 5x7 bitmap font for the captcha digits.
const uint8_t kDigits[10][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
};

// A 24-bit BMP: every image library reads it without a decoder plugin.
std::string captchaBmp(const std::string& digits) {
    // Each digit takes a cell 6 font columns wide (5 inked, 1 gap) scaled by 4, with a 4-pixel
    // margin all round. Four digits give 4*24+8 = 104 by 36 pixels.
    const int scale = 4, w = static_cast<int>(digits.size()) * 6 * scale + 2 * scale, h = 9 * scale;
    // BMP rows are padded up to a multiple of 4 bytes; 104 pixels of 3 bytes give 312.
    const int rowBytes = (w * 3 + 3) & ~3;
    // The image is 54 bytes of headers (a 14-byte file header and a 40-byte info header) followed
    // by the pixel rows.
    std::string img(static_cast<size_t>(54 + rowBytes * h), '\0');
    auto put32 = [&](size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            img[off + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
    };
    img[0] = 'B';
    img[1] = 'M';
    // The fields are the file size at 2, pixel offset 54 at 10, info header size 40 at 14, width
    // and height at 18 and 22, one plane at 26, 24 bits per pixel at 28 and image size at 34. The
    // fields left at zero include compression, meaning uncompressed pixels.
    put32(2, static_cast<uint32_t>(img.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<uint32_t>(w));
    put32(22, static_cast<uint32_t>(h));
    img[26] = 1;
    img[28] = 24;
    put32(34, static_cast<uint32_t>(rowBytes * h));
    // Each pixel gets one random byte to vary its shade.
    std::string noise = randomBytes(static_cast<size_t>(w * h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int gy = h - 1 - y; // rows are stored bottom-up
            bool ink = false;
            // cx and cy are positions inside the margin, with cy counted from the top after the
            // bottom-up flip.
            int cx = x - scale, cy = gy - scale;
            if (cx >= 0 && cy >= 0 && cy < 7 * scale) {
                size_t d = static_cast<size_t>(cx / (6 * scale));
                int col = (cx % (6 * scale)) / scale;
                // Only 5 of the 6 columns in a cell take ink; bit 4-col of the font row gives the
                // pixel, so col 0 is the leftmost. Every character must be '0'..'9', since it
                // indexes the ten-row font table.
                if (d < digits.size() && col < 5)
                    ink = (kDigits[digits[d] - '0'][cy / scale] >> (4 - col)) & 1;
            }
            unsigned char n = static_cast<unsigned char>(noise[static_cast<size_t>(y * w + x)]);
            // Ink is dark (0 to 59) and background light (200 to 255), both varied by noise; three
            // equal bytes make a gray.
            unsigned char v =
                ink ? static_cast<unsigned char>(n % 60) : static_cast<unsigned char>(200 + n % 56);
            size_t off = 54 + static_cast<size_t>(y * rowBytes + x * 3);
            img[off] = img[off + 1] = img[off + 2] = static_cast<char>(v);
        }
    return img;
}

} // namespace

void Server::routesPassport() {
    http_->Post("/passport/oauth2/token", [this](const httplib::Request& req, httplib::Response& res) {
        Service& svc = *service_;
        // Every error answers HTTP 200 with error, error_code and error_description in the body.
        // extra, when it is an object, supplies further fields such as the captcha id.
        auto error = [&](int code, const std::string& text, Json extra = Json()) {
            Json j = extra.isObject() ? extra : Json(Json::Object{});
            j.set("error", text);
            j.set("error_code", code);
            j.set("error_description", text);
            json(res, j);
        };
        // Both client id and client secret must match the settings, each compared in constant
        // time.
        if (!constantTimeEqual(param(req, "client_id"), svc.setting("passportClientID")) ||
            !constantTimeEqual(param(req, "client_secret"), svc.setting("passportClientSecret")))
            return error(40006, "invalid_client");
        auto issue = [&](uint64_t uid) {
            // Both TTL settings are in seconds. Tokens are issued with milliseconds, and expire_in
            // reports the access TTL in seconds.
            uint64_t ttl = static_cast<uint64_t>(svc.settingInt("accessTokenTtl"));
            uint64_t rttl = static_cast<uint64_t>(svc.settingInt("refreshTokenTtl"));
            Json j;
            j.set("access_token", svc.issueToken(Service::kAccess, uid, ttl * 1000));
            j.set("token_type", "bearer");
            j.set("refresh_token", svc.issueToken(Service::kRefresh, uid, rttl * 1000));
            j.set("expire_in", static_cast<int64_t>(ttl));
            j.set("uid", uid);
            json(res, j);
        };
        std::string grant = param(req, "grant_type");
        if (grant == "refresh_token") {
            std::string rt = param(req, "refresh_token");
            auto uid = svc.tokenOwner(Service::kRefresh, rt);
            auto u = uid ? svc.userById(*uid) : std::nullopt;
            // A refresh token whose account is missing or merged is refused.
            if (!u || u->mergedInto)
                return error(40011, "invalid_grant");
            svc.revokeToken(Service::kRefresh, rt); // refresh tokens rotate
            return issue(u->uid);
        }
        // Only the refresh_token and password grants are accepted.
        if (grant != "password")
            return error(40000, "unsupported_grant_type");
        std::string name = param(req, "username");
        auto u = svc.userByName(name);
        if (!u)
            return error(40004, "user_not_found");
        if (u->mergedInto)
            return error(40013, "account_merged");
        auto captchaReply = [&](int code, const std::string& text) {
            // Each captcha reply opens a fresh captcha for the account and returns its id and
            // image URL.
            std::string id = svc.newCaptcha(u->name);
            Json extra;
            extra.set("cc_id", id);
            extra.set("check_code_url", baseURL() + "/passport/captcha?cc_id=" + id);
            error(code, text, extra);
        };
        using A = Service::PasswordAttempt;
        // attemptPassword gets the password plus any captcha id and answer. Only Ok falls through
        // to issue tokens; every other outcome returns an error.
        switch (svc.attemptPassword(u->uid, param(req, "password"), param(req, "cc_id"),
                                    param(req, "check_code"))) {
        case A::Ok:
            break;
        case A::Unknown:
            return error(40004, "user_not_found");
        case A::Locked:
        case A::NowLocked:
            return error(40014, "account_locked");
        case A::CaptchaRequired:
            return captchaReply(20014, "captcha_required");
        case A::CaptchaWrong:
            return captchaReply(40010, "captcha_wrong");
        case A::Wrong:
            return error(40005, "invalid_password");
        }
        issue(u->uid);
    });
    http_->Get("/passport/captcha", [this](const httplib::Request& req, httplib::Response& res) {
        // An unknown cc_id answers 404.
        auto code = service_->captchaCode(param(req, "cc_id"));
        if (!code) {
            res.status = 404;
            res.set_content("unknown captcha", "text/plain");
            return;
        }
        // no-store keeps the image from being cached, so every fetch draws the current code with
        // fresh noise.
        res.set_header("Cache-Control", "no-store");
        res.set_content(captchaBmp(*code), "image/bmp");
    });
}

// ---------------------------------------------------------------------------------------------
// JSON calls and share links

void Server::routesJson() {
    http_->Post("/client1", [this](const httplib::Request& req, httplib::Response& res) {
        Service& svc = *service_;
        auto body = Json::parse(req.body);
        // The body must parse and be an object, otherwise 400.
        if (!body || !body->isObject())
            return json(res, Json(Json::Object{{"ret", false}, {"msg", "invalid request"}}), 400);
        std::string action = (*body)["ACTION"].str();
        const Json& para = (*body)["PARA"];
        // PARA.uid is read as text (numbers included) and must parse for every action, so a bad
        // uid gives 400 even before an unknown action is noticed.
        std::string uidText = para["uid"].str();
        uint64_t uid = 0;
        try {
            uid = std::stoull(uidText);
        } catch (...) {
            return json(res, Json(Json::Object{{"ret", false}, {"msg", "invalid uid"}}), 400);
        }
        if (action == "getUserInfoById") {
            // The signature is derived from the uid alone, so only public facts are answered.
            std::string u = std::to_string(uid);
            size_t n = u.size();
            // Example: uid 123456 gives n = 6 and s = "123456" + "1" + "34" + "6" = "1234561346",
            // whose MD5 in hex must equal sign. For one- and two-digit uids the middle part is
            // empty.
            std::string s = u + u.substr(0, 1) + u.substr(n / 3, n / 3) + u.substr(n - 1);
            if (!constantTimeEqual(toHex(md5(s), true), para["sign"].str()))
                return json(res, Json(Json::Object{{"ret", false}, {"msg", "bad signature"}}), 403);
            auto user = svc.userById(uid);
            if (!user)
                return json(res, Json(Json::Object{{"ret", false}, {"msg", "unknown user"}}), 404);
            Json r;
            r.set("uid", uid);
            r.set("nickName", user->nick.empty() ? user->name : user->nick);
            return json(res, Json(Json::Object{{"ret", true}, {"res", r}}));
        }
        if (action == "getSharedInfoList") {
            // sid is hex text and must decode and be a live session of this uid.
            auto sid = fromHex(para["sid"].str());
            if (!sid || svc.checkSession(*sid, uid).status != code::kOk)
                return json(res, Json(Json::Object{{"ret", false}, {"msg", "invalid session"}}), 403);
            Json list = Json(Json::Array{});
            for (const auto& t : svc.userTrees(uid)) {
                // The own tree is skipped; each shared tree is listed with its nsid, path, status
                // and version.
                if (t.nsid == 0)
                    continue;
                Json item;
                item.set("nsid", t.nsid);
                item.set("path", t.path);
                item.set("status", static_cast<int>(t.status));
                item.set("version", static_cast<int64_t>(t.version));
                list.push(item);
            }
            return json(res, Json(Json::Object{{"ret", true}, {"res", list}}));
        }
        json(res, Json(Json::Object{{"ret", false}, {"msg", "unknown action"}}), 400);
    });

    http_->Post("/interface/sharelink.php", [this](const httplib::Request& req, httplib::Response& res) {
        Service& svc = *service_;
        auto fail = [&](const std::string& msg, int status) {
            json(res, Json(Json::Object{{"ret", false}, {"msg", msg}}), status);
        };
        uint64_t uid = 0;
        try {
            // userid must parse as a number, and sid must decode from hex and be a live session
            // for that user.
            uid = std::stoull(param(req, "userid"));
        } catch (...) {
            return fail("invalid userid", 400);
        }
        auto sid = fromHex(param(req, "sid"));
        if (!sid || svc.checkSession(*sid, uid).status != code::kOk)
            return fail("invalid session", 403);
        std::string m = param(req, "m");
        if (m == "cancel") {
            bool ok = svc.cancelShare(uid, param(req, "shareKey"));
            // cancel answers 404 when cancelShare reports that nothing was cancelled.
            return json(res, Json(Json::Object{{"ret", ok}}), ok ? 200 : 404);
        }
        if (m != "open")
            return fail("unknown method", 400);
        std::string path = param(req, "filePath");
        if (!isValidTreePath(path))
            return fail("invalid path", 400);
        auto resolved = svc.resolvePath(uid, path);
        // A path inside a shared folder is allowed only with membership status 0 or 3, the same
        // statuses that get tree lists.
        if (!resolved ||
            (!resolved->mount.empty() && resolved->memberStatus != 0 && resolved->memberStatus != 3))
            return fail("no such file", 404);
        auto e = svc.entry(resolved->tid, resolved->inner);
        // Only a live file, not a directory, can be shared; the share records the entry's current
        // gcid.
        if (!e || e->deleted || e->isDir)
            return fail("no such file", 404);
        std::string key = svc.createShare(uid, resolved->tid, resolved->inner, e->gcid);
        Json r;
        r.set("shareUrl", baseURL() + "/s/" + key);
        r.set("shareKey", key);
        json(res, Json(Json::Object{{"ret", true}, {"res", r}}));
    });
}

// ---------------------------------------------------------------------------------------------
// Push platform

void Server::routesPush() {
    http_->Get("/allot.do", [this](const httplib::Request& req, httplib::Response& res) {
        Service& svc = *service_;
        std::string appId = param(req, "appId"), user = param(req, "userid");
        // The expected digest is the MD5 hex of appId, userid and pushDigestConstant joined as
        // text; it is compared in constant time below.
        std::string expected = md5Hex(appId + user + svc.setting("pushDigestConstant"));
        uint64_t uid = 0;
        // A userid that is not a number leaves uid at 0, so the refusal then depends on
        // userById(0) finding no account.
        try {
            uid = std::stoull(user);
        } catch (...) {
        }
        // Each refusal answers HTTP 200 with code "1".
        if (appId != svc.setting("pushAppID") || !constantTimeEqual(param(req, "digest"), expected) ||
            !svc.userById(uid))
            return json(res, Json(Json::Object{{"code", "1"}, {"msg", "refused"}}));
        // push_.open gives the token the client polls with. The host is bracketed as in baseURL
        // but sent without a scheme.
        std::string token = push_.open(uid);
        std::string host =
            options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
        json(res, Json(Json::Object{
                      {"code", "0"}, {"host", host + ":" + std::to_string(port_)}, {"token", token}}));
    });
    http_->Get("/buildconnection.do", [this](const httplib::Request& req, httplib::Response& res) {
        if (param(req, "appId") != service_->setting("pushAppID")) {
            res.status = 401;
            res.set_content("unknown application", "text/plain");
            return;
        }
        // The poll wait is pushPollSeconds in milliseconds, with negative settings treated as 0.
        int waitMs = static_cast<int>(std::max<int64_t>(0, service_->settingInt("pushPollSeconds")) * 1000);
        bool known = false;
        auto keys = push_.wait(param(req, "token"), waitMs, known);
        if (!known) {
            // An unknown token fails the poll, which sends the client back to allot.
            res.status = 401;
            res.set_content("unknown connection token", "text/plain");
            return;
        }
        // If the wait ends with no keys, the answer is type "1"; otherwise type "2" lists each key
        // as an object.
        if (keys.empty())
            return json(res, Json(Json::Object{{"type", "1"}}));
        Json st = Json(Json::Array{});
        for (const auto& k : keys)
            st.push(Json(Json::Object{{"key", k}}));
        json(res, Json(Json::Object{{"type", "2"}, {"st", st}}));
    });
    http_->Get("/ack.do", [this](const httplib::Request& req, httplib::Response& res) {
        // ack checks neither the app id nor a token, and always answers code "0".
        push_.ack(param(req, "key"));
        json(res, Json(Json::Object{{"code", "0"}}));
    });
}

} // namespace vls
