// Upload and download throughput of one large file through vorlen-server on loopback, each as
// a ratio to cp of the same file measured in the same run, and the server's peak RSS.
#include <httplib.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// 4 MiB, the upload chunk size. It is a multiple of 8, so the generator loop below fills every
// chunk completely.
constexpr uint64_t kChunk = 4194304;

// Two lowercase hex digits per byte, high nibble first, so an MD5's 16 bytes become 32 characters.
std::string hex(const unsigned char* d, unsigned n) {
    static const char* h = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        s.push_back(h[d[i] >> 4]);
        s.push_back(h[d[i] & 15]);
    }
    return s;
}

std::string md5Hex(const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
    return hex(out, len);
}

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Pulls one value out of a JSON body by text search, with no parser. It finds "key": and skips
// key.size() + 3 characters. For {"code":0,"id":"ab"}, "id" gives ab and "code" gives 0. The first
// match anywhere wins, and escaped quotes are not handled.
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

// Reads VmHWM, the peak resident set in KiB, from the process's status file; atol skips the spaces
// and stops at the unit. It returns -1 when the line is absent, so it must run before the server
// is reaped.
long peakRssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: server_bench PATH/vorlen-server [SIZE_MIB]\n";
        return 2;
    }
    std::string serverBin = argv[1];
    // The argument is in MiB; the default of 1024 gives 1 GiB.
    uint64_t size = (argc > 2 ? std::stoull(argv[2]) : 1024) * 1024 * 1024;
    char tmpl[] = "/var/tmp/vorlen-server-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 1;
    }
    fs::path dir = tmpl;
    fs::path src = dir / "source.bin", copy = dir / "copy.bin", down = dir / "download.bin";

    // Source file of pseudo-random bytes.
    {
        std::ofstream out(src, std::ios::binary);
        std::string buf(kChunk, '\0');
        // xorshift64 with shifts 13, 7 and 17 writes eight bytes per step. The last chunk is cut
        // to the bytes still owed.
        uint64_t x = 88172645463325252ull;
        for (uint64_t written = 0; written < size; written += buf.size()) {
            for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                std::memcpy(&buf[i], &x, 8);
            }
            out.write(buf.data(),
                      static_cast<std::streamsize>(std::min<uint64_t>(buf.size(), size - written)));
        }
    }

    // The cp reference includes sync, so it measures a durable copy; the copy is removed
    // afterwards.
    auto t0 = Clock::now();
    if (std::system(("cp '" + src.string() + "' '" + copy.string() + "' && sync").c_str()) != 0)
        return 1;
    double cpSec = seconds(t0, Clock::now());
    fs::remove(copy);

    // The server as its own process, with its port read from its first line of output.
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return 1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        // Port 0 lets the kernel choose. Stdout goes to the pipe, and its first line is read as
        // the port.
        execl(serverBin.c_str(), serverBin.c_str(), "--data", (dir / "data").c_str(), "--listen",
              "127.0.0.1:0", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipefd[1]);
    std::string portText;
    char c;
    // Reads one byte at a time so nothing past the first newline is consumed. If the server exits
    // silently, end of file leaves portText empty and port 0.
    while (read(pipefd[0], &c, 1) == 1 && c != '\n')
        portText.push_back(c);
    int port = std::atoi(portText.c_str());
    if (port <= 0) {
        std::cerr << "server did not start\n";
        return 1;
    }
    const std::string appKey = "vorlen", secret = "7dc440aadf5a4e23fa03edaab6b4c02a";

    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(300, 0);
    std::string ts = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
    // The token request is signed with the MD5 of the app key, the millisecond timestamp and the
    // secret, in that order.
    auto tokRes = cli.Get(("/rest/1.0/token?appKey=" + appKey + "&timestamp=" + ts +
                           "&signature=" + md5Hex(appKey + ts + secret))
                              .c_str());
    std::string token = tokRes ? jsonField(tokRes->body, "token") : "";
    if (token.empty()) {
        std::cerr << "no token\n";
        return 1;
    }

    // Upload: a transaction of 4 MiB chunks, five requests at a time, then its end.
    uint64_t chunks = (size + kChunk - 1) / kChunk;
    auto t1 = Clock::now();
    // The transaction is opened with the total size and the chunk count. The count rounds up, so
    // 10 MiB gives 3 chunks with a 2 MiB last one.
    auto begin = cli.Get(("/rest/1.0/file/transaction?token=" + token + "&size=" + std::to_string(size) +
                          "&number=" + std::to_string(chunks))
                             .c_str());
    std::string txid = begin ? jsonField(begin->body, "id") : "";
    // Shared 1-based sequence counter. Each worker takes next++, so every sequence from 1 to
    // chunks is sent exactly once across the five threads.
    std::atomic<uint64_t> next{1};
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < 5; ++w)
        workers.emplace_back([&] {
            // Each worker opens its own client connection and its own handle on the source file.
            httplib::Client c2("127.0.0.1", port);
            c2.set_read_timeout(300, 0);
            // The multipart body is built in one reused buffer with the chunk read into place,
            // so the benchmark's own copying stays small next to the server's work.
            FILE* in = std::fopen(src.c_str(), "rb");
            const std::string boundary = "----vorlenbench7d41c0e9";
            std::string body;
            body.reserve(kChunk + 4096);
            for (uint64_t n = next++; n <= chunks; n = next++) {
                // Sequence n covers bytes from (n-1)*kChunk onward; only the last chunk may be
                // shorter than kChunk.
                uint64_t off = (n - 1) * kChunk, len = std::min<uint64_t>(kChunk, size - off);
                body.clear();
                auto field = [&](const std::string& name, const std::string& value) {
                    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
                            "\"\r\n\r\n" + value + "\r\n";
                };
                field("token", token);
                field("fileId", txid);
                field("sequence", std::to_string(n));
                body += "--" + boundary +
                        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"source.bin\"\r\n"
                        "Content-Type: application/octet-stream\r\n\r\n";
                // The chunk is read straight into the body after the part headers, and then the
                // closing boundary is appended.
                size_t at = body.size();
                body.resize(at + len);
                if (pread(fileno(in), body.data() + at, len, static_cast<off_t>(off)) !=
                    static_cast<ssize_t>(len))
                    failed = true;
                body += "\r\n--" + boundary + "--\r\n";
                auto r = c2.Post("/rest/1.0/file/chunk", body.data(), body.size(),
                                 "multipart/form-data; boundary=" + boundary);
                // A short read, or any reply whose code is not 0, marks the upload failed; the
                // remaining chunks are still sent.
                if (!r || jsonField(r->body, "code") != "0")
                    failed = true;
            }
            std::fclose(in);
        });
    for (auto& t : workers)
        t.join();
    // Closing the transaction returns the stored file's id, which the download uses. Upload time
    // runs from opening the transaction to closing it.
    auto end = cli.Post("/rest/1.0/file/transaction", "token=" + token + "&fileId=" + txid,
                        "application/x-www-form-urlencoded");
    double upSec = seconds(t1, Clock::now());
    std::string fileId = end ? jsonField(end->body, "id") : "";
    if (failed || fileId.empty()) {
        std::cerr << "upload failed\n";
        kill(pid, SIGTERM);
        return 1;
    }

    // Download: the whole file in one signed request, streamed to disk.
    uint64_t uid = 100001; // the signature names a user; create one
    // The exit status of this user creation is not checked.
    std::system((serverBin + " admin --data '" + (dir / "data").string() + "' add-user bench --password " +
                 "bench-password > /dev/null")
                    .c_str());
    ts = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
    // The download is authorised by an MD5 over the file id, timestamp, uid, the ACL label and the
    // secret. The cookie names the same uid and label.
    std::string acl = md5Hex(fileId + ts + std::to_string(uid) + "VidAzor" + secret);
    httplib::Headers h = {{"Cookie", "SELVO_UID=" + std::to_string(uid) + ";SELVO_ACL=VidAzor"}};
    auto t2 = Clock::now();
    {
        FILE* out = std::fopen(down.c_str(), "wb");
        auto r = cli.Get(
            ("/rest/1.0/file?token=" + token + "&fileIds=" + fileId + "&timestamp=" + ts + "&acl=" + acl)
                .c_str(),
            h, [&](const char* data, size_t len) { return std::fwrite(data, 1, len, out) == len; });
        std::fflush(out);
        // Flushing and fsync before the clock stops make the download as durable as the cp && sync
        // reference.
        fsync(fileno(out));
        std::fclose(out);
        if (!r || r->status != 200) {
            std::cerr << "download failed\n";
            kill(pid, SIGTERM);
            return 1;
        }
    }
    double downSec = seconds(t2, Clock::now());
    // Read while the server still runs; after waitpid its status file is gone.
    long rss = peakRssKiB(pid);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    bool same = std::system(("cmp -s '" + src.string() + "' '" + down.string() + "'").c_str()) == 0;
    fs::remove_all(dir);

    double mib = static_cast<double>(size) / (1024 * 1024);
    std::printf("file %.0f MiB: cp %.2f s (%.0f MiB/s)\n", mib, cpSec, mib / cpSec);
    // Each ratio is cp time over transfer time, so a value above 1 means faster than cp.
    std::printf("upload   %.2f s (%.0f MiB/s)  throughput ratio to cp: %.2f\n", upSec, mib / upSec,
                cpSec / upSec);
    std::printf("download %.2f s (%.0f MiB/s)  throughput ratio to cp: %.2f  content %s\n", downSec,
                mib / downSec, cpSec / downSec, same ? "identical" : "DIFFERS");
    std::printf("server peak RSS: %.1f MiB\n", static_cast<double>(rss) / 1024);
    // The exit status depends only on the content check.
    return same ? 0 : 1;
}
