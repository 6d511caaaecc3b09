// The file service: tokens, signed requests, content checks, small uploads, chunked upload
// transactions, file metadata, whole-file downloads with ranges, chunk records and deletion.
#include "VLSHttpParse.h"
#include "VLSJson.h"
#include "VLSServer.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <regex>
#include <sstream>
#include <string_view>

namespace vls {

namespace {

std::string param(const httplib::Request& req, const std::string& key) {
    return req.has_param(key.c_str()) ? req.get_param_value(key.c_str()) : std::string();
}

void reply(httplib::Response& res, int code, const std::string& msg, Json data = Json(), int http = 200) {
    Json j;
    j.set("code", code);
    j.set("msg", msg);
    if (!data.isNull())
        j.set("data", data);
    res.status = http;
    res.set_content(j.dump(), "application/json; charset=utf-8");
}

std::string urlDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+')
            out.push_back(' ');
        else if (s[i] == '%' && i + 2 < s.size()) {
            auto v = fromHex(s.substr(i + 1, 2));
            if (v) {
                out += *v;
                i += 2;
            } else
                out.push_back('%');
        } else
            out.push_back(s[i]);
    }
    return out;
}

std::map<std::string, std::string> parseForm(const std::string& body) {
    std::map<std::string, std::string> out;
    size_t start = 0;
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos)
            end = body.size();
        std::string pair = body.substr(start, end - start);
        size_t eq = pair.find('=');
        if (!pair.empty())
            out[urlDecode(pair.substr(0, eq))] =
                eq == std::string::npos ? "" : urlDecode(pair.substr(eq + 1));
        start = end + 1;
    }
    return out;
}

std::map<std::string, std::string> parseCookies(const std::string& header) {
    std::map<std::string, std::string> out;
    std::stringstream ss(header);
    std::string item;
    while (std::getline(ss, item, ';')) {
        size_t b = item.find_first_not_of(' ');
        if (b == std::string::npos)
            continue;
        item = item.substr(b);
        size_t eq = item.find('=');
        if (eq != std::string::npos)
            out[item.substr(0, eq)] = item.substr(eq + 1);
    }
    return out;
}

uint64_t toU64(const std::string& s, bool& ok) {
    ok = !s.empty() && s.size() <= 20 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!ok)
        return 0;
    try {
        return std::stoull(s);
    } catch (...) {
        ok = false;
        return 0;
    }
}

std::string extOf(const std::string& name) {
    auto slash = name.rfind('/');
    std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    auto dot = last.rfind('.');
    return dot == std::string::npos || dot == 0 ? std::string() : last.substr(dot + 1);
}

Json transactionJson(const FileRecord& f, const std::string& appKey) {
    Json d;
    d.set("status", 20);
    d.set("type", 0);
    d.set("chunkNumber", static_cast<int64_t>(f.chunks.size()));
    d.set("createTime", f.created);
    d.set("size", f.size);
    d.set("id", f.id);
    d.set("ext", Json(Json::Object{}));
    d.set("md5", f.md5);
    d.set("name", f.name);
    d.set("appKey", appKey);
    d.set("gcid", f.gcid);
    return d;
}

// Reads a multipart body through MultipartStream. The request's Content-Type is shown to the
// library as plain bytes while it reads, so that it hands the raw body over instead of parsing
// it itself; it is restored afterwards.
bool readMultipart(const httplib::Request& req, const httplib::ContentReader& reader,
                   httplib::MultipartContentHeader onHeader, httplib::ContentReceiver onData) {
    std::string contentType = req.get_header_value("Content-Type");
    std::string boundary = multipartBoundary(contentType);
    auto& headers = const_cast<httplib::Request&>(req).headers;
    auto it = headers.find("Content-Type");
    if (boundary.empty() || it == headers.end())
        return reader(std::move(onHeader), std::move(onData)); // the library refuses it
    MultipartStream parser(boundary, std::move(onHeader), std::move(onData));
    it->second = "application/octet-stream";
    bool ok = reader([&parser](const char* data, size_t n) { return parser.feed(data, n); });
    it->second = contentType;
    return ok && parser.complete();
}

// Fields of a request body: multipart parts streamed into `onFile` for the part named "file",
// or a form-encoded body. Query parameters are included; body fields win.
struct UploadBody {
    std::map<std::string, std::string> fields;
    bool hadFile = false;
    std::string fileName;
    int refusedCode = 0; // set when `authorize` refused the file part
    std::string refusedMessage;
};

// Decides, from the fields that came before it, whether a file part may be stored: {0, ""} or
// a refusal code and message. Runs before any byte of the file reaches the disk.
using UploadAuthorizer = std::function<std::pair<int, std::string>(const UploadBody&)>;

bool readUploadBody(const httplib::Request& req, const httplib::ContentReader& reader, UploadBody& out,
                    ChunkWriter* writer, const UploadAuthorizer& authorize) {
    for (const auto& [k, v] : req.params)
        out.fields[k] = v;
    if (req.is_multipart_form_data()) {
        std::string current;
        bool inFile = false;
        bool ok = true;
        readMultipart(
            req, reader,
            [&](const httplib::MultipartFormData& part) {
                current = part.name;
                inFile = part.name == "file";
                if (inFile) {
                    if (out.hadFile)
                        return false; // one file per request
                    out.hadFile = true;
                    out.fileName = part.filename;
                    auto [code, msg] = authorize(out);
                    if (code != 0) {
                        // The rest of the body is read and dropped, so that the client, still
                        // sending, gets the refusal.
                        out.refusedCode = code;
                        out.refusedMessage = msg;
                    }
                } else {
                    out.fields[current].clear();
                }
                return true;
            },
            [&](const char* data, size_t len) {
                if (inFile) {
                    if (out.refusedCode != 0)
                        return true;
                    if (!writer || !writer->write(data, len)) {
                        ok = false;
                        return false;
                    }
                    return true;
                }
                auto& v = out.fields[current];
                if (v.size() + len > 65536)
                    return false;
                v.append(data, len);
                return true;
            });
        return ok && out.refusedCode == 0;
    }
    std::string body;
    reader([&](const char* data, size_t len) {
        if (body.size() + len > 1 << 20)
            return false;
        body.append(data, len);
        return true;
    });
    for (auto& [k, v] : parseForm(body))
        out.fields[k] = v;
    return true;
}

} // namespace

void Server::routesSelvo() {
    // Handlers reach the service through the server, which outlives them.

    auto tokenOk = [&svc = *service_](const std::string& token) {
        return svc.tokenOwner(Service::kSelvo, token).has_value();
    };

    // Signed requests: acl = MD5(prefix, timestamp, uid, acl name, app secret), with the uid and
    // the acl name taken from the cookie the request carries.
    auto signatureOk = [&svc = *service_](const httplib::Request& req, const std::string& prefix) {
        auto cookies = parseCookies(req.get_header_value("Cookie"));
        std::string uid = cookies["SELVO_UID"], acl = cookies["SELVO_ACL"];
        bool ok = false;
        uint64_t uidNum = toU64(uid, ok);
        if (!ok || acl != svc.setting("aclName") || !svc.userById(uidNum))
            return false;
        std::string ts = param(req, "timestamp");
        uint64_t t = toU64(ts, ok);
        uint64_t window = static_cast<uint64_t>(svc.settingInt("signatureWindow")) * 1000;
        uint64_t now = nowMs();
        if (!ok || t + window < now || t > now + window)
            return false;
        std::string expected = md5Hex(prefix + ts + uid + acl + svc.setting("appSecret"));
        return constantTimeEqual(toLower(param(req, "acl")), expected);
    };

    http_->Get("/rest/1.0/token", [&svc = *service_](const httplib::Request& req, httplib::Response& res) {
        std::string key = param(req, "appKey"), ts = param(req, "timestamp");
        bool ok = false;
        uint64_t t = toU64(ts, ok);
        uint64_t now = nowMs();
        if (!ok || key != svc.setting("appKey") || t + 86400000ull < now || t > now + 86400000ull)
            return reply(res, 401, "invalid application key or timestamp");
        if (!constantTimeEqual(toLower(param(req, "signature")), md5Hex(key + ts + svc.setting("appSecret"))))
            return reply(res, 403, "invalid signature");
        uint64_t ttl = static_cast<uint64_t>(svc.settingInt("selvoTokenTtl")) * 1000;
        std::string token = svc.issueToken(Service::kSelvo, 0, ttl);
        Json d;
        d.set("token", token);
        d.set("createTime", now);
        d.set("expireTime", now + ttl);
        reply(res, 0, "", d);
    });

    http_->Get("/rest/1.1/file/head",
               [&svc = *service_, tokenOk](const httplib::Request& req, httplib::Response& res) {
                   if (!tokenOk(param(req, "token")))
                       return reply(res, 401, "invalid token");
                   std::string gcid = toLower(param(req, "gcid")), md5 = toLower(param(req, "md5"));
                   if (gcid.empty() && md5.empty())
                       return reply(res, 400, "md5 or gcid required");
                   std::optional<FileRecord> f;
                   if (!gcid.empty())
                       f = svc.fileByGcid(gcid);
                   if (!f && !md5.empty() && gcid.empty())
                       f = svc.fileByMd5(md5);
                   if (!f)
                       return reply(res, 404, "file not found");
                   reply(res, 0, "", transactionJson(*f, svc.setting("appKey")));
               });

    // Small file in one multipart request.
    http_->Post("/rest/1.0/file", [&svc = *service_, tokenOk](const httplib::Request& req,
                                                              httplib::Response& res,
                                                              const httplib::ContentReader& reader) {
        uint64_t max = static_cast<uint64_t>(svc.settingInt("maxSmallUploadBytes"));
        ChunkWriter writer(svc.chunks(), max);
        UploadBody body;
        auto authorize = [&](const UploadBody& b) -> std::pair<int, std::string> {
            auto it = b.fields.find("token");
            if (it == b.fields.end() || !tokenOk(it->second))
                return {401, "invalid token"};
            if (!isValidUtf8(b.fileName, true))
                return {400, "file name is not valid UTF-8 or holds control characters"};
            return {0, ""};
        };
        if (!readUploadBody(req, reader, body, &writer, authorize)) {
            if (body.refusedCode)
                return reply(res, body.refusedCode, body.refusedMessage, Json(), body.refusedCode);
            return reply(res, 413, writer.error().empty() ? "invalid body" : writer.error(), Json(), 413);
        }
        if (!tokenOk(body.fields["token"]))
            return reply(res, 401, "invalid token");
        if (!body.hadFile)
            return reply(res, 400, "file part missing");
        if (!writer.finish())
            return reply(res, 500, writer.error(), Json(), 500);
        std::string md5 = toLower(body.fields["md5"]);
        if (!md5.empty() && md5 != writer.md5Hex())
            return reply(res, 422, "md5 mismatch");
        auto f = svc.recordUpload(writer.chunks(), writer.gcid(), writer.md5Hex(), writer.size(),
                                  body.fileName, extOf(body.fileName), body.fields["token"]);
        reply(res, 0, "", transactionJson(f, svc.setting("appKey")));
    });

    http_->Get("/rest/1.0/file/transaction", [&svc = *service_, tokenOk](const httplib::Request& req,
                                                                         httplib::Response& res) {
        if (!tokenOk(param(req, "token")))
            return reply(res, 401, "invalid token");
        bool ok1 = false, ok2 = false;
        uint64_t size = toU64(param(req, "size"), ok1);
        uint64_t number = toU64(param(req, "number"), ok2);
        if (!ok1 || !ok2 || number != (size + kChunkSize - 1) / kChunkSize || number > 1000000)
            return reply(res, 400, "size and number do not agree");
        std::string md5 = toLower(param(req, "md5"));
        if (!md5.empty())
            if (auto f = svc.fileByMd5(md5); f && f->size == size)
                return reply(res, 0, "", transactionJson(*f, svc.setting("appKey")));
        std::string id = svc.beginTransaction(size, static_cast<uint32_t>(number), md5, param(req, "ext"));
        Json d;
        d.set("status", 0);
        d.set("type", 0);
        d.set("id", id);
        d.set("chunkNumber", number);
        d.set("size", size);
        d.set("createTime", nowMs());
        d.set("md5", md5);
        d.set("ext", Json(Json::Object{}));
        d.set("appKey", svc.setting("appKey"));
        reply(res, 0, "", d);
    });

    // Expected size of chunk `seq` of a transaction, or 0 when the number is out of range.
    auto expectedChunkSize = [](const Service::Transaction& tx, uint64_t seq) -> uint64_t {
        if (seq < 1 || seq > tx.number)
            return 0;
        return seq < tx.number ? kChunkSize : tx.size - (tx.number - 1) * kChunkSize;
    };

    http_->Get("/rest/1.1/file/chunk/head", [&svc = *service_, tokenOk, expectedChunkSize](
                                                const httplib::Request& req, httplib::Response& res) {
        if (!tokenOk(param(req, "token")))
            return reply(res, 401, "invalid token");
        auto tx = svc.transaction(param(req, "fileId"));
        if (!tx)
            return reply(res, 404, "no such transaction");
        bool ok = false;
        uint64_t seq = toU64(param(req, "sequence"), ok);
        uint64_t expected = ok ? expectedChunkSize(*tx, seq) : 0;
        if (!expected)
            return reply(res, 400, "invalid sequence");
        std::string gcid = toLower(param(req, "gcid")), md5 = toLower(param(req, "md5"));
        if (gcid.empty() && md5.empty())
            return reply(res, 400, "md5 or gcid required");
        auto c = !gcid.empty() ? svc.chunkByCid(gcid) : svc.chunkByMd5(md5);
        if (!c || (!md5.empty() && c->md5 != md5) || c->size != expected ||
            !svc.chunks().hasChunk(toHex(c->digest)))
            return reply(res, 404, "chunk not found");
        svc.setTransactionChunk(tx->id, static_cast<uint32_t>(seq), toHex(c->digest));
        reply(res, 0, "", Json(toHex(c->digest)));
    });

    // A chunk's bytes (multipart with a file part), or the commit of a chunk the service holds.
    http_->Post("/rest/1.0/file/chunk", [&svc = *service_, tokenOk, expectedChunkSize](
                                            const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& reader) {
        ChunkWriter writer(svc.chunks(), kChunkSize, false);
        UploadBody body;
        auto authorize = [&](const UploadBody& b) -> std::pair<int, std::string> {
            auto field = [&](const char* k) {
                auto it = b.fields.find(k);
                return it == b.fields.end() ? std::string() : it->second;
            };
            if (!tokenOk(field("token")))
                return {401, "invalid token"};
            auto tx = svc.transaction(field("fileId"));
            if (!tx)
                return {404, "no such transaction"};
            bool ok = false;
            uint64_t seq = toU64(field("sequence"), ok);
            if (!ok || !expectedChunkSize(*tx, seq))
                return {400, "invalid sequence"};
            return {0, ""};
        };
        if (!readUploadBody(req, reader, body, &writer, authorize)) {
            if (body.refusedCode)
                return reply(res, body.refusedCode, body.refusedMessage, Json(), body.refusedCode);
            return reply(res, 413, writer.error().empty() ? "invalid body" : writer.error(), Json(), 413);
        }
        if (!tokenOk(body.fields["token"]))
            return reply(res, 401, "invalid token");
        auto tx = svc.transaction(body.fields["fileId"]);
        if (!tx)
            return reply(res, 404, "no such transaction");
        bool ok = false;
        uint64_t seq = toU64(body.fields["sequence"], ok);
        uint64_t expected = ok ? expectedChunkSize(*tx, seq) : 0;
        if (!expected)
            return reply(res, 400, "invalid sequence");
        std::string md5 = toLower(body.fields["md5"]);
        if (!body.hadFile) {
            auto known = svc.transactionChunks(tx->id);
            std::optional<StoredChunk> c;
            if (known.count(static_cast<uint32_t>(seq)))
                c = svc.chunkByCid(known[static_cast<uint32_t>(seq)]);
            if ((!c || (!md5.empty() && c->md5 != md5)) && !md5.empty())
                c = svc.chunkByMd5(md5);
            if (!c || c->size != expected || (!md5.empty() && c->md5 != md5))
                return reply(res, 404, "chunk not held");
            svc.setTransactionChunk(tx->id, static_cast<uint32_t>(seq), toHex(c->digest));
            return reply(res, 0, "", Json(toHex(c->digest)));
        }
        if (!writer.finish())
            return reply(res, 500, writer.error(), Json(), 500);
        if (writer.chunks().size() != 1 || writer.size() != expected)
            return reply(res, 400, "chunk size does not match the transaction");
        const auto& c = writer.chunks().front();
        if (!md5.empty() && c.md5 != md5)
            return reply(res, 422, "md5 mismatch");
        svc.addChunk(c);
        svc.setTransactionChunk(tx->id, static_cast<uint32_t>(seq), toHex(c.digest));
        reply(res, 0, "", Json(toHex(c.digest)));
    });

    http_->Post("/rest/1.0/file/transaction", [&svc = *service_, tokenOk](const httplib::Request& req,
                                                                          httplib::Response& res) {
        auto fields = parseForm(req.body);
        for (const auto& [k, v] : req.params)
            fields.emplace(k, v);
        if (!tokenOk(fields["token"]))
            return reply(res, 401, "invalid token");
        auto tx = svc.transaction(fields["fileId"]);
        if (!tx)
            return reply(res, 404, "no such transaction");
        auto known = svc.transactionChunks(tx->id);
        std::vector<Bytes> digests;
        std::vector<std::string> cids;
        uint64_t total = 0;
        for (uint32_t seq = 1; seq <= tx->number; ++seq) {
            auto it = known.find(seq);
            auto c = it == known.end() ? std::nullopt : svc.chunkByCid(it->second);
            uint64_t expected = seq < tx->number ? kChunkSize : tx->size - (tx->number - 1) * kChunkSize;
            if (!c || c->size != expected)
                return reply(res, 409, "chunk " + std::to_string(seq) + " missing");
            digests.push_back(c->digest);
            cids.push_back(it->second);
            total += c->size;
        }
        std::string gcid = gcidFromChunkDigests(digests, total);
        auto f = svc.addFile(gcid, tx->md5, total, cids, "", tx->ext);
        svc.addUploader(f.id, fields["token"]);
        svc.dropTransaction(tx->id);
        reply(res, 0, "", transactionJson(f, svc.setting("appKey")));
    });

    auto findFile = [&svc = *service_](const std::string& id,
                                       const std::string& source) -> std::optional<FileRecord> {
        if (id.empty() || id.size() > 128)
            return std::nullopt;
        if (source == "vorlen")
            return svc.fileByGcid(id);
        auto f = svc.fileById(id);
        if (!f && id.size() == 40)
            f = svc.fileByGcid(id);
        return f;
    };

    http_->Get("/rest/1.0/file/meta", [&svc = *service_, tokenOk, signatureOk,
                                       findFile](const httplib::Request& req, httplib::Response& res) {
        if (!tokenOk(param(req, "token")))
            return reply(res, 401, "invalid token");
        std::string ids = param(req, "fileIds");
        if (!signatureOk(req, ids))
            return reply(res, 403, "invalid signature");
        Json list = Json(Json::Array{});
        std::stringstream ss(ids);
        std::string id;
        while (std::getline(ss, id, '|')) {
            auto f = findFile(id, "");
            if (!f)
                continue;
            Json m;
            m.set("id", f->id);
            m.set("size", f->size);
            m.set("md5", f->md5);
            m.set("gcid", f->gcid);
            m.set("chunkNumber", static_cast<int64_t>(f->chunks.size()));
            m.set("status", 20);
            m.set("type", 0);
            m.set("createTime", f->created);
            m.set("ext", Json(Json::Object{}));
            m.set("name", svc.setting("appKey"));
            list.push(m);
        }
        reply(res, 0, "", list);
    });

    // Whole file, with a single byte range when asked ("bytes=a-", "bytes=a-b", "bytes=-n").
    http_->Get("/rest/1.0/file", [&svc = *service_, tokenOk, signatureOk,
                                  findFile](const httplib::Request& req, httplib::Response& res) {
        if (!tokenOk(param(req, "token")))
            return reply(res, 401, "invalid token", Json(), 401);
        std::string id = param(req, "fileIds");
        if (!signatureOk(req, id))
            return reply(res, 403, "invalid signature", Json(), 403);
        auto f = findFile(id, param(req, "source"));
        if (!f)
            return reply(res, 404, "file not found", Json(), 404);
        uint64_t size = f->size;
        // The server answers ranges itself so that 416 and Content-Range follow the file's size.
        ByteRange range = parseRange(req.get_header_value("Range"), size);
        const_cast<httplib::Request&>(req).ranges.clear();
        if (range.status == 416) {
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(size));
            res.set_content("", "application/octet-stream");
            return;
        }
        bool partial = range.status == 206;
        uint64_t first = range.first, last = range.last;
        uint64_t length = partial ? last - first + 1 : size;
        res.status = partial ? 206 : 200;
        if (partial)
            res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                                "/" + std::to_string(size));
        res.set_header("Accept-Ranges", "bytes");
        if (length == 0) {
            res.set_content("", "application/octet-stream");
            return;
        }
        auto reader = std::make_shared<ChunkReader>(svc.chunks(), f->chunks);
        res.set_content_provider(static_cast<size_t>(length), "application/octet-stream",
                                 [reader, first](size_t offset, size_t want, httplib::DataSink& sink) {
                                     static thread_local std::string buf(1 << 20, '\0');
                                     size_t n = std::min<size_t>(want, buf.size());
                                     long got = reader->read(first + offset, buf.data(), n);
                                     if (got <= 0)
                                         return false;
                                     return sink.write(buf.data(), static_cast<size_t>(got));
                                 });
    });

    // Chunk records: 32-byte id text, u64 length, 16-byte MD5, 2 reserved bytes, u64 number, data.
    http_->Get("/rest/1.0/chunk", [&svc = *service_, tokenOk, signatureOk,
                                   findFile](const httplib::Request& req, httplib::Response& res) {
        if (!tokenOk(param(req, "token")))
            return reply(res, 401, "invalid token", Json(), 401);
        std::string ids = param(req, "chunkIds");
        if (!signatureOk(req, ids))
            return reply(res, 403, "invalid signature", Json(), 403);
        std::vector<std::pair<FileRecord, uint64_t>> wanted;
        std::stringstream ss(ids);
        std::string item;
        while (std::getline(ss, item, '|')) {
            size_t hash = item.rfind('#');
            bool ok = false;
            uint64_t n = hash == std::string::npos ? 0 : toU64(item.substr(hash + 1), ok);
            auto f = ok ? findFile(item.substr(0, hash), "") : std::nullopt;
            if (!f || n < 1 || n > f->chunks.size())
                return reply(res, 404, "chunk not found: " + item, Json(), 404);
            wanted.emplace_back(*f, n);
            if (wanted.size() > 8)
                return reply(res, 400, "too many chunks in one request", Json(), 400);
        }
        if (wanted.empty())
            return reply(res, 400, "no chunk ids", Json(), 400);
        std::string body;
        for (const auto& [f, n] : wanted) {
            const std::string& cid = f.chunks[n - 1];
            auto meta = svc.chunkByCid(cid);
            ChunkReader cr(svc.chunks(), {cid});
            std::string data(meta ? meta->size : kChunkSize, '\0');
            uint64_t got = 0;
            while (got < data.size()) {
                long r = cr.read(got, data.data() + got, data.size() - got);
                if (r <= 0)
                    break;
                got += static_cast<uint64_t>(r);
            }
            data.resize(got);
            ByteWriter w;
            std::string idText = f.id;
            idText.resize(32, ' ');
            w.raw(idText.substr(0, 32));
            w.u64(data.size());
            w.raw(md5(data));
            w.u16(0);
            w.u64(n);
            body += w.take();
            body += data;
        }
        res.set_content(std::move(body), "application/octet-stream");
    });

    http_->Delete("/rest/1.0/file", [&svc = *service_, tokenOk, signatureOk,
                                     findFile](const httplib::Request& req, httplib::Response& res) {
        if (!tokenOk(param(req, "token")))
            return reply(res, 401, "invalid token");
        std::string ids = param(req, "fileIds");
        if (!signatureOk(req, ids))
            return reply(res, 403, "invalid signature");
        // A delete withdraws the caller's own upload (the token that uploaded it) and nothing
        // else: content another caller uploaded too stays for them, content a tree names stays.
        std::string token = param(req, "token");
        std::stringstream ss(ids);
        std::string id;
        std::vector<FileRecord> files;
        while (std::getline(ss, id, '|')) {
            auto f = findFile(id, "selvo");
            if (!f)
                return reply(res, 404, "file not found: " + id);
            files.push_back(*f);
        }
        for (const auto& f : files) {
            switch (svc.releaseUpload(f, token)) {
            case Service::UploadRelease::NotUploader:
                return reply(res, 403, "not uploaded by this caller: " + f.id);
            case Service::UploadRelease::InUse:
                return reply(res, 409, "file in use: " + f.id);
            case Service::UploadRelease::Released:
                break;
            }
        }
        reply(res, 0, "");
    });
}

} // namespace vls
