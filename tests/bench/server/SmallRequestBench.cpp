// Small requests through vorlen-server on loopback: a page, a head check, a 4 KiB upload and a
// 4 KiB download, on one keep-alive connection and on five, in requests per second. The
// reference, measured in the same run, is a bare HTTP server of the same library in this
// process answering a 4 KiB page: the ratio shows what the service adds to each request.
#include <httplib.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// MD5 of the bytes as 32 lowercase hex digits, high nibble first.
std::string md5Hex(const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
    static const char* h = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < len; ++i) {
        s.push_back(h[out[i] >> 4]);
        s.push_back(h[out[i] & 15]);
    }
    return s;
}

// Text search for "key": rather than a JSON parse. It skips key.size() + 3 characters, then
// returns up to the closing quote for a string, or up to , or } otherwise, so {"code":0} gives 0.
// The first match wins.
std::string jsonField(const std::string& body, const std::string& key) {
    auto p = body.find("\"" + key + "\":");
    if (p == std::string::npos)
        return {};
    p += key.size() + 3;
    if (body[p] == '"') {
        auto e = body.find('"', p + 1);
        return body.substr(p + 1, e - p - 1);
    }
    auto e = body.find_first_of(",}", p);
    return body.substr(p, e - p);
}

// Milliseconds since the epoch as decimal text, the timestamp the signatures use.
std::string nowMsText() {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
}

// One request on a connection; false when it failed or was answered wrongly.
using Request = std::function<bool(httplib::Client&, uint64_t n)>;

// Requests per second of `req` for `seconds`, on `connections` keep-alive connections.
double rate(int port, int connections, double seconds, const Request& req, bool& failed) {
    // done counts answered requests. counter hands each request a distinct n within this call and
    // starts again at 0 on each call.
    std::atomic<uint64_t> done{0}, counter{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    auto t0 = Clock::now();
    for (int w = 0; w < connections; ++w)
        workers.emplace_back([&] {
            // Each worker keeps one keep-alive client, so its requests share one connection.
            httplib::Client c("127.0.0.1", port);
            c.set_keep_alive(true);
            c.set_read_timeout(30, 0);
            while (!stop) {
                // A failing request ends that worker at once and sets failed, which also cuts the
                // main thread's wait short.
                if (!req(c, counter++)) {
                    failed = true;
                    return;
                }
                ++done;
            }
        });
    // The main thread polls every 20 ms. After stop is set, each worker finishes its request in
    // flight before leaving.
    while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds && !failed)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    for (auto& t : workers)
        t.join();
    // The divisor is taken after the joins, so it includes those last requests.
    return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - t0).count();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: server_small_bench PATH/vorlen-server [SECONDS_PER_CASE]\n";
        return 2;
    }
    std::string serverBin = argv[1];
    double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
    char tmpl[] = "/var/tmp/vorlen-small-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 1;
    }
    fs::path dir = tmpl;
    std::string data = (dir / "data").string();
    // The user is created through the admin command on the data folder before the server starts on
    // it.
    if (std::system(
            (serverBin + " admin --data '" + data + "' add-user bench --password bench-password > /dev/null")
                .c_str()) != 0) {
        std::cerr << "cannot create the benchmark user\n";
        return 1;
    }
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return 1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        execl(serverBin.c_str(), serverBin.c_str(), "--data", data.c_str(), "--listen", "127.0.0.1:0",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipefd[1]);
    std::string portText;
    char ch;
    // Reads only up to the first newline, the port the server prints; a silent exit leaves port 0.
    while (read(pipefd[0], &ch, 1) == 1 && ch != '\n')
        portText.push_back(ch);
    int port = std::atoi(portText.c_str());
    // Every exit after the fork goes through finish, which stops and reaps the server and removes
    // the temporary folder.
    auto finish = [&](int rc) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        fs::remove_all(dir);
        return rc;
    };
    if (port <= 0) {
        std::cerr << "server did not start\n";
        return finish(1);
    }

    const std::string appKey = "vorlen", secret = "7dc440aadf5a4e23fa03edaab6b4c02a";
    const uint64_t uid = 100001;
    httplib::Client cli("127.0.0.1", port);
    std::string ts = nowMsText();
    auto tokRes = cli.Get(("/rest/1.0/token?appKey=" + appKey + "&timestamp=" + ts +
                           "&signature=" + md5Hex(appKey + ts + secret))
                              .c_str());
    std::string token = tokRes ? jsonField(tokRes->body, "token") : "";
    if (token.empty()) {
        std::cerr << "no token\n";
        return finish(1);
    }
    // Four KiB of distinct bytes per upload, so that no upload is a duplicate of another.
    auto content = [](uint64_t n) {
        // Seeds xorshift64 with a multiple of n + 1 and fills the 4096 bytes eight at a time, so
        // the content depends on n.
        std::string s(4096, '\0');
        uint64_t x = 0x9E3779B97F4A7C15ull * (n + 1);
        for (size_t i = 0; i + 8 <= s.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(&s[i], &x, 8);
        }
        return s;
    };
    auto upload = [&](httplib::Client& c, const std::string& bytes) {
        // Returns the new file's id only for HTTP 200 with code 0. Otherwise it returns an empty
        // string, which callers treat as failure.
        httplib::MultipartFormDataItems items = {{"token", token, "", ""},
                                                 {"md5", md5Hex(bytes), "", ""},
                                                 {"file", bytes, "small.bin", "application/octet-stream"}};
        auto r = c.Post("/rest/1.0/file", items);
        return r && r->status == 200 && jsonField(r->body, "code") == "0" ? jsonField(r->body, "id")
                                                                          : std::string();
    };
    // UINT64_MAX - 1 is far from the counter values the upload case passes, which start at 0.
    std::string fileId = upload(cli, content(UINT64_MAX - 1));
    if (fileId.empty()) {
        std::cerr << "setup upload failed\n";
        return finish(1);
    }
    ts = nowMsText();
    // The download path and its signature are built once, with one timestamp, and every download
    // request reuses them.
    std::string downloadPath = "/rest/1.0/file?token=" + token + "&fileIds=" + fileId + "&timestamp=" + ts +
                               "&acl=" + md5Hex(fileId + ts + std::to_string(uid) + "VidAzor" + secret);
    httplib::Headers cookie = {{"Cookie", "SELVO_UID=" + std::to_string(uid) + ";SELVO_ACL=VidAzor"}};

    // The reference: a bare server of the same library, Nagle off, answering a 4 KiB page.
    httplib::Server bare;
    bare.set_tcp_nodelay(true);
    std::string page(4096, 'p');
    bare.Get("/",
             [&](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/plain"); });
    // The system picks the port. Listening runs on its own thread, and the loop below waits for it
    // so the first reference request does not race the listener.
    int barePort = bare.bind_to_any_port("127.0.0.1");
    std::thread bareThread([&] { bare.listen_after_bind(); });
    while (!bare.is_running())
        std::this_thread::yield();

    struct Case {
        const char* name;
        int port;
        Request req;
    };
    // Each case is a port and a request lambda. The bare server comes first, so its
    // five-connection rate becomes the reference.
    std::vector<Case> cases = {
        {"bare HTTP page (reference)", barePort,
         [](httplib::Client& c, uint64_t) {
             auto r = c.Get("/");
             return r && r->status == 200;
         }},
        {"page GET /help", port,
         [](httplib::Client& c, uint64_t) {
             auto r = c.Get("/help");
             return r && r->status == 200;
         }},
        {"head check (content not held)", port,
         [&](httplib::Client& c, uint64_t n) {
             // Asks about the MD5 of n's decimal text, content that was never uploaded.
             auto r =
                 c.Get(("/rest/1.1/file/head?token=" + token + "&md5=" + md5Hex(std::to_string(n))).c_str());
             return r && r->status == 200;
         }},
        {"4 KiB upload", port,
         [&](httplib::Client& c, uint64_t n) { return !upload(c, content(n)).empty(); }},
        {"4 KiB download", port,
         [&](httplib::Client& c, uint64_t) {
             auto r = c.Get(downloadPath.c_str(), cookie);
             // The size check ties the answer to the 4096 bytes of the setup upload.
             return r && r->status == 200 && r->body.size() == 4096;
         }},
    };
    std::printf("small requests per second on loopback (%.1f s per case)\n", seconds);
    std::printf("%-32s %12s %12s %12s\n", "", "1 connection", "5 connections", "ratio (5)");
    double reference = 0;
    bool failed = false;
    for (const auto& c : cases) {
        // The upload cases use fresh content numbers per run, so none is a duplicate.
        double one = rate(c.port, 1, seconds, c.req, failed);
        double five = rate(c.port, 5, seconds, c.req, failed);
        if (reference == 0)
            reference = five;
        std::printf("%-32s %12.0f %12.0f %12.2f\n", c.name, one, five, five / reference);
        if (failed) {
            std::fprintf(stderr, "%s: a request failed\n", c.name);
            // The failing case's row is still printed before the loop stops.
            break;
        }
    }
    // The bare server is stopped and its thread joined before finish stops vorlen-server.
    bare.stop();
    bareThread.join();
    return finish(failed ? 1 : 0);
}
