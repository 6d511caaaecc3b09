// Web pages, share-link pages, crash and feedback reports, the analytics collector, the update
// feeds and the admin API.
#include "VLSJson.h"
#include "VLSServer.h"

#include <httplib.h>

#include <sys/socket.h>

#include <fstream>
#include <sstream>

namespace vls {

namespace {

// Looks up the field among the query and form parameters and returns an empty string when it is
// absent, so callers treat a missing field and an empty one alike.
std::string param(const httplib::Request& req, const std::string& key) {
    return req.has_param(key.c_str()) ? req.get_param_value(key.c_str()) : std::string();
}

// Wraps a body fragment in a complete HTML page with shared styling. The title is escaped for both
// `<title>` and `<h1>`, but bodyHtml is inserted as given, so every caller must escape any user
// text it puts there.
void page(httplib::Response& res, const std::string& title, const std::string& bodyHtml, int status = 200) {
    res.status = status;
    res.set_content(
        "<!DOCTYPE html>\n<html lang=\"zh\"><head><meta charset=\"utf-8\"><title>" + htmlEscape(title) +
            "</title><style>body{font-family:sans-serif;max-width:44em;margin:2em auto;padding:0 1em}"
            "table{border-collapse:collapse}td,th{padding:.2em .8em;text-align:left}"
            "form p{margin:.5em 0}</style></head><body><h1>" +
            htmlEscape(title) + "</h1>\n" + bodyHtml + "\n</body></html>\n",
        "text/html; charset=utf-8");
}

// Divides by 1024 until the value drops below 1024 or reaches TB. For example, 1536 takes one
// division and gives "1.5 KB", while 500 stays "500 B". Values beyond 1024 TB are still shown in
// TB.
std::string humanSize(uint64_t n) {
    const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    double v = static_cast<double>(n);
    int u = 0;
    // The u < 4 bound keeps the index inside the five-entry units array.
    while (v >= 1024 && u < 4) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    // Plain bytes (u == 0) print with no decimals; scaled values print with one.
    std::snprintf(buf, sizeof buf, u ? "%.1f %s" : "%.0f %s", v, units[u]);
    return buf;
}

bool isLoopback(const std::string& addr) {
    return addr == "127.0.0.1" || addr == "::1" || addr.rfind("127.", 0) == 0 || addr == "::ffff:127.0.0.1";
}

// Splits "t=..&data=..&sign=.." without decoding: the data is Base64, whose "+" and "/" are
// sent as they are.
std::map<std::string, std::string> splitRawForm(const std::string& body) {
    // Items with no '=' are dropped, and a repeated key keeps its last value because later
    // assignments overwrite earlier ones.
    std::map<std::string, std::string> out;
    std::stringstream ss(body);
    std::string item;
    while (std::getline(ss, item, '&')) {
        size_t eq = item.find('=');
        if (eq != std::string::npos)
            out[item.substr(0, eq)] = item.substr(eq + 1);
    }
    return out;
}

} // namespace

// Each handler binds svc to *service_ by reference, so these routes rely on service_ staying alive
// for as long as http_ can dispatch requests.
void Server::routesMisc() {
    // ---- web pages ----
    http_->Get("/signup", [](const httplib::Request&, httplib::Response& res) {
        page(res, "注册沃棱账号",
             "<form method=\"post\" action=\"/signup\"><p>账号 <input name=\"name\" required></p>"
             "<p>密码 <input name=\"password\" type=\"password\" minlength=\"6\" required></p>"
             "<p><button type=\"submit\">注册</button></p></form>");
    });
    http_->Post("/signup", [&svc = *service_](const httplib::Request& req, httplib::Response& res) {
        std::string name = param(req, "name"), password = param(req, "password");
        // Repeats the form's minlength=6 check on the server, since form attributes are enforced
        // only by the browser. Other rules on the name and password are left to createUser, whose
        // exception message becomes the failure page.
        if (password.size() < 6)
            return page(res, "注册失败", "<p>密码至少需要 6 个字符。</p><p><a href=\"/signup\">返回</a></p>",
                        400);
        try {
            uint64_t uid = svc.createUser(name, password, false);
            page(res, "注册成功",
                 "<p>账号 " + htmlEscape(name) + " 已创建（uid " + std::to_string(uid) +
                     "），请在客户端登录。</p>");
        } catch (const std::exception& e) {
            // The exception text is escaped before it goes into the page body.
            page(res, "注册失败", "<p>" + htmlEscape(e.what()) + "</p><p><a href=\"/signup\">返回</a></p>",
                 400);
        }
    });
    http_->Get("/recover", [](const httplib::Request&, httplib::Response& res) {
        page(res, "找回密码",
             "<form method=\"post\" action=\"/recover\"><p>账号 <input name=\"name\" required></p>"
             "<p><button type=\"submit\">发送重置说明</button></p></form>");
    });
    http_->Post("/recover", [](const httplib::Request&, httplib::Response& res) {
        // The same answer whether or not the account exists, so the page reveals no accounts.
        page(res, "找回密码", "<p>如果该账号存在，重置说明已发送给管理员，请联系服务管理员重置密码。</p>");
    });
    http_->Get("/help", [](const httplib::Request&, httplib::Response& res) {
        page(res, "沃棱帮助",
             "<h2>同步</h2><p>沃棱目录中的文件会自动上传，其他设备上的修改会自动下载。</p>"
             "<h2>冲突</h2><p>同一文件在两处被修改时，本地版本会保存为“(冲突的文件…)”副本。</p>"
             "<h2>分享</h2><p>右键菜单中的“复制链接”会生成公开链接，取消分享后链接失效。</p>");
    });
    http_->Get("/clients", [](const httplib::Request&, httplib::Response& res) {
        page(res, "其他客户端", "<ul><li>Linux 桌面版</li><li>网页版：<a href=\"/web\">/web</a></li></ul>");
    });

    // The web version: signed in by an auth code from the client or by name and password.
    auto listing = [&svc = *service_](uint64_t uid, httplib::Response& res) {
        // An authcode or sign-in for a uid with no user record answers 404.
        auto u = svc.userById(uid);
        if (!u)
            return page(res, "沃棱网页版", "<p>账号不存在。</p>", 404);
        std::string rows;
        // Lists only the live entries of the user's own tid. Directories get a trailing "/" and an
        // empty size cell.
        for (const auto& e : svc.liveEntries(u->ownTid))
            rows += "<tr><td>" + htmlEscape(e.path) + (e.isDir ? "/" : "") + "</td><td>" +
                    (e.isDir ? std::string() : humanSize(e.size)) + "</td></tr>\n";
        page(res, "沃棱网页版 - " + u->name,
             "<p>已使用 " + humanSize(u->usedStorage) + " / 共 " + humanSize(u->maxStorage) +
                 "</p><table><tr><th>路径</th><th>大小</th></tr>\n" + rows + "</table>");
    };
    // The sign-in form; with a captcha id it also asks for the captcha's digits.
    auto loginForm = [](const std::string& note, const std::string& name, const std::string& captchaId) {
        // The note is inserted unescaped; every caller in this file passes a fixed literal.
        std::string html = note.empty() ? std::string() : "<p>" + note + "</p>";
        html += "<form method=\"post\" action=\"/web\"><p>账号 <input name=\"name\" value=\"" +
                htmlEscape(name) +
                "\" required></p><p>密码 <input name=\"password\" type=\"password\" required></p>";
        // With a captcha id, the form shows the image from /passport/captcha and carries the id in
        // a hidden cc_id field. The POST can then hand both the id and the typed digits to
        // attemptPassword.
        if (!captchaId.empty())
            html += "<p><img src=\"/passport/captcha?cc_id=" + htmlEscape(captchaId) +
                    "\" alt=\"验证码\"></p><p>验证码 <input name=\"check_code\" required>"
                    "<input type=\"hidden\" name=\"cc_id\" value=\"" +
                    htmlEscape(captchaId) + "\"></p>";
        return html + "<p><button type=\"submit\">登录</button></p></form>";
    };
    http_->Get("/web",
               [&svc = *service_, listing, loginForm](const httplib::Request& req, httplib::Response& res) {
                   // The code is lowercased before lookup, so an uppercase code finds the same
                   // token as its lowercase form.
                   std::string code = param(req, "authcode");
                   if (!code.empty()) {
                       auto uid = svc.tokenOwner(Service::kAuthcode, toLower(code));
                       if (!uid)
                           return page(res, "沃棱网页版", "<p>授权码无效或已过期。</p>", 403);
                       return listing(*uid, res);
                   }
                   // Without an authcode the handler shows an empty sign-in form. A bad or expired
                   // code gets a 403 page instead of the form.
                   page(res, "沃棱网页版", loginForm("", "", ""));
               });
    // Signing in here follows the passport's rules: the same failure count, captcha and lock.
    http_->Post("/web",
                [&svc = *service_, listing, loginForm](const httplib::Request& req, httplib::Response& res) {
                    std::string name = param(req, "name");
                    auto u = svc.userByName(name);
                    // Every refusal answers 403 and refills the typed name. A fresh captcha is
                    // created only when asked for and the account exists, so unknown names never
                    // create captchas.
                    auto refuse = [&](const std::string& note, bool captcha) {
                        std::string id = captcha && u ? svc.newCaptcha(u->name) : std::string();
                        page(res, "沃棱网页版", loginForm(note, name, id), 403);
                    };
                    // Unknown accounts, and accounts with mergedInto set, get the same text as a
                    // wrong password. The page therefore does not show whether a name exists.
                    if (!u || u->mergedInto)
                        return refuse("账号或密码错误。", false);
                    using A = Service::PasswordAttempt;
                    // attemptPassword judges the password together with the captcha id and digits,
                    // and each result below maps onto one page.
                    switch (svc.attemptPassword(u->uid, param(req, "password"), param(req, "cc_id"),
                                                param(req, "check_code"))) {
                    case A::Ok:
                        return listing(u->uid, res);
                    // Both lock results get the same text and no captcha.
                    case A::Locked:
                    case A::NowLocked:
                        return refuse("账号已被暂时锁定，请稍后再试。", false);
                    // Each captcha refusal creates a new captcha id, so the refilled form never
                    // carries the previous one.
                    case A::CaptchaRequired:
                        return refuse("请输入图中的验证码。", true);
                    case A::CaptchaWrong:
                        return refuse("验证码错误，请重新输入。", true);
                    case A::Wrong:
                    case A::Unknown:
                        return refuse("账号或密码错误。", false);
                    }
                });

    // ---- share links: a public page and its download ----
    auto sharedFile = [&svc =
                           *service_](const std::string& key) -> std::optional<std::pair<Entry, FileRecord>> {
        // No share is returned for keys that are unknown or no longer live; each of those becomes
        // a "not found" page.
        auto sh = svc.liveShare(key);
        if (!sh)
            return std::nullopt;
        auto e = svc.entry(sh->tid, sh->path);
        // The entry must exist, must not be deleted and must not be a directory, so only files can
        // be fetched through a link.
        if (!e || e->deleted || e->isDir)
            return std::nullopt;
        // An empty selvoId means the content record is looked up by gcid; otherwise it is looked
        // up by the file id.
        std::optional<FileRecord> f = e->selvoId.empty() ? svc.fileByGcid(e->gcid) : svc.fileById(e->selvoId);
        // Empty content may have no stored record. A record carrying only the empty gcid lets an
        // empty shared file still resolve.
        if (!f && e->gcid == kEmptyGcid) {
            FileRecord empty;
            empty.gcid = kEmptyGcid;
            f = empty;
        }
        if (!f)
            return std::nullopt;
        return std::make_pair(*e, *f);
    };
    // The key must be 8 to 64 lowercase hex digits; any other path falls outside this route. The
    // size shown comes from the entry.
    http_->Get(R"(/s/([0-9a-f]{8,64}))", [sharedFile](const httplib::Request& req, httplib::Response& res) {
        auto sf = sharedFile(req.matches[1]);
        if (!sf)
            return page(res, "分享已失效", "<p>该分享链接不存在或已被取消。</p>", 404);
        std::string name = lastComponent(sf->first.path);
        // The key is echoed into the link unescaped; the route pattern already limits it to hex
        // digits.
        page(res, "沃棱分享：" + name,
             "<p>" + htmlEscape(name) + "（" + humanSize(sf->first.size) + "）</p><p><a href=\"/s/" +
                 std::string(req.matches[1]) + "/download\">下载</a></p>");
    });
    // The share is resolved again at download time, so a link cancelled after the page was shown
    // answers 404.
    http_->Get(R"(/s/([0-9a-f]{8,64})/download)",
               [this, sharedFile](const httplib::Request& req, httplib::Response& res) {
                   auto sf = sharedFile(req.matches[1]);
                   if (!sf) {
                       res.status = 404;
                       res.set_content("share link not found", "text/plain");
                       return;
                   }
                   std::string name = lastComponent(sf->first.path);
                   // filename* with UTF-8 percent-encoding carries names that are not ASCII.
                   res.set_header("Content-Disposition", "attachment; filename*=UTF-8''" + urlEncode(name));
                   // Zero-size content is answered directly, without a content provider.
                   if (sf->second.size == 0) {
                       res.set_content("", "application/octet-stream");
                       return;
                   }
                   // The provider lambda captures the shared reader, keeping it alive across
                   // provider calls after this handler returns.
                   auto reader = std::make_shared<ChunkReader>(service_->chunks(), sf->second.chunks);
                   res.set_content_provider(static_cast<size_t>(sf->second.size), "application/octet-stream",
                                            [reader](size_t offset, size_t want, httplib::DataSink& sink) {
                                                // Reads at most 1 MiB per call. For a 3 MiB request
                                                // the buffer is 1 MiB, and the library calls again
                                                // with a larger offset.
                                                std::string buf(std::min<size_t>(want, 1 << 20), '\0');
                                                long got = reader->read(offset, buf.data(), buf.size());
                                                // Returning false ends the response when the reader
                                                // yields no bytes or fails.
                                                if (got <= 0)
                                                    return false;
                                                return sink.write(buf.data(), static_cast<size_t>(got));
                                            });
               });

    // ---- crash reports and feedback ----
    http_->Get(R"(/ruvik/([A-Za-z0-9_-]+)\.json)",
               [&svc = *service_](const httplib::Request& req, httplib::Response& res) {
                   // The store URL is always empty, and the version comes from the appcastVersion
                   // setting.
                   Json j;
                   j.set("slug", std::string(req.matches[1]));
                   j.set("app_store_url", "");
                   j.set("lastest_version", svc.setting("appcastVersion"));
                   res.set_content(j.dump(), "application/json; charset=utf-8");
               });
    http_->Post(R"(/ruvik/([A-Za-z0-9_-]+)/crashes\.json)",
                [&svc = *service_](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
                    // Read here: the HTTP library caps bodies it reads as forms at 8 KiB, less than
                    // a report with a deep backtrace.
                    std::string body;
                    // The cap is 4u << 20 = 4,194,304 bytes. Once the cap is exceeded, chunks are
                    // still consumed but discarded, and the reply is 413 after the whole body has
                    // been read.
                    bool tooLarge = false;
                    reader([&](const char* data, size_t length) {
                        // The flag stays set once it is set. For example, a body of 4,194,000
                        // bytes plus a 500-byte chunk gives 4,194,500, which is over the cap, so
                        // later chunks are not appended either.
                        tooLarge = tooLarge || body.size() + length > (4u << 20);
                        if (!tooLarge)
                            body.append(data, length);
                        return true;
                    });
                    if (tooLarge) {
                        res.status = 413;
                        return;
                    }
                    // The raw body is stored as an event under "crash:" plus the slug.
                    svc.recordEvent("crash:" + std::string(req.matches[1]), body);
                    res.status = 201;
                    res.set_content(Json(Json::Object{{"ok", true}}).dump(), "application/json");
                });
    http_->Get(R"(/ruvik/([A-Za-z0-9_-]+)/feedbacks/new)",
               [](const httplib::Request& req, httplib::Response& res) {
                   // The slug is limited by the route pattern and is still escaped in the form
                   // action.
                   std::string slug = req.matches[1];
                   page(res, "意见反馈",
                        "<form method=\"post\" action=\"/ruvik/" + htmlEscape(slug) +
                            "/feedbacks\"><p>联系方式 <input name=\"contact\"></p>"
                            "<p><textarea name=\"content\" rows=\"8\" cols=\"60\" required></textarea></p>"
                            "<p><button type=\"submit\">提交</button></p></form>");
               });
    http_->Post(R"(/ruvik/([A-Za-z0-9_-]+)/feedbacks)",
                [&svc = *service_](const httplib::Request& req, httplib::Response& res) {
                    std::string content = param(req, "content");
                    // Empty content and content over 65,536 bytes get the same 400 message.
                    if (content.empty() || content.size() > 65536)
                        return page(res, "意见反馈", "<p>请填写反馈内容。</p>", 400);
                    Json j;
                    j.set("contact", param(req, "contact"));
                    j.set("content", content);
                    // Contact and content are stored together as one JSON event under "feedback:"
                    // plus the slug.
                    svc.recordEvent("feedback:" + std::string(req.matches[1]), j.dump());
                    page(res, "意见反馈", "<p>感谢您的反馈！</p>");
                });

    // ---- analytics ----
    http_->Post("/track", [&svc = *service_](const httplib::Request& req, httplib::Response& res) {
        // The body is split raw because the Base64 data must reach the signature check unchanged.
        // Indexing f with a missing key yields an empty string, so absent fields read as empty.
        auto f = splitRawForm(req.body);
        // An empty analyticsKey setting turns off the signature check, and any sign is accepted.
        std::string key = svc.setting("analyticsKey");
        if (f["t"].empty() || f["data"].empty()) {
            res.status = 400;
            res.set_content(Json(Json::Object{{"code", 400}, {"msg", "missing fields"}}).dump(),
                            "application/json");
            return;
        }
        // sign must equal the hex HMAC-SHA256, under the key, of t followed by data as raw text.
        // It is lowercased first, so the hex case does not matter, and the comparison runs in
        // constant time.
        if (!key.empty() &&
            !constantTimeEqual(toLower(f["sign"]), toHex(hmacSha256(key, f["t"] + f["data"])))) {
            res.status = 403;
            res.set_content(Json(Json::Object{{"code", 403}, {"msg", "bad signature"}}).dump(),
                            "application/json");
            return;
        }
        // Only data is stored; t serves just the signature.
        svc.recordEvent("track", f["data"]);
        res.set_content(Json(Json::Object{{"code", 0}}).dump(), "application/json");
    });

    // ---- update feeds ----
    auto appcast = [&svc = *service_](bool devel, httplib::Response& res) {
        // devel selects the devel version and build settings; the download URL is the same for
        // both feeds.
        std::string version = svc.setting(devel ? "appcastDevelVersion" : "appcastVersion");
        std::string build = svc.setting(devel ? "appcastDevelBuild" : "appcastBuild");
        std::string url = svc.setting("appcastDownloadURL");
        // Every setting is escaped because it lands both in element text and in attribute values
        // of the Sparkle-namespaced RSS.
        std::string xml =
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">\n"
            "<channel>\n<title>Vorlen</title>\n<item>\n<title>Vorlen " +
            htmlEscape(version) + "</title>\n<sparkle:version>" + htmlEscape(build) +
            "</sparkle:version>\n<sparkle:shortVersionString>" + htmlEscape(version) +
            "</sparkle:shortVersionString>\n<enclosure url=\"" + htmlEscape(url) + "\" sparkle:version=\"" +
            htmlEscape(build) + "\" sparkle:shortVersionString=\"" + htmlEscape(version) +
            "\" type=\"application/octet-stream\"/>\n</item>\n</channel>\n</rss>\n";
        res.set_content(xml, "application/rss+xml; charset=utf-8");
    };
    http_->Get("/vorlen-mac/updates.xml",
               [appcast](const httplib::Request&, httplib::Response& res) { appcast(false, res); });
    http_->Get("/vorlen-mac/updates-devel.xml",
               [appcast](const httplib::Request&, httplib::Response& res) { appcast(true, res); });
}

// ---------------------------------------------------------------------------------------------
// Admin API: POST /admin/run with {"args": [...]}, loopback only, with the token of the data
// folder in "Authorization: Bearer <token>".

void Server::routesAdmin() {
    // A request that is not from loopback, or whose token does not match exactly, gets the same
    // 403.
    http_->Post("/admin/run", [this](const httplib::Request& req, httplib::Response& res) {
        std::string auth = req.get_header_value("Authorization");
        // The token is whatever follows "Bearer " (7 characters); any other scheme or a missing
        // header gives an empty token.
        std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string();
        if (!isLoopback(req.remote_addr) || !constantTimeEqual(token, adminToken_)) {
            res.status = 403;
            res.set_content(Json(Json::Object{{"ok", false}, {"error", "admin token required"}}).dump(),
                            "application/json");
            return;
        }
        // When the body does not parse, args stays empty and runAdminCommand still runs with no
        // words.
        auto body = Json::parse(req.body);
        std::vector<std::string> args;
        if (body)
            for (const auto& a : (*body)["args"].array())
                args.push_back(a.str());
        std::string out, err;
        int rc = runAdminCommand(*service_, args, out, err);
        Json j;
        j.set("ok", rc == 0);
        j.set("output", out);
        j.set("error", err);
        // A nonzero exit status answers 400. Both the output and the error text are returned
        // either way.
        res.status = rc == 0 ? 200 : 400;
        res.set_content(j.dump(), "application/json");
    });
}

} // namespace vls
