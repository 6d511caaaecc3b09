/*
 * Runs an httplib server, plain or TLS, on a free loopback port in a background thread, so tests
 * can register routes, send real requests and then inspect what arrived. A post-routing hook
 * copies each request's method, raw target, headers and body into a mutex-guarded list, and
 * received() returns a snapshot of it. Handlers may block in waitForRelease() until the test calls
 * release(). stop() releases first so such handlers end and the server thread can be joined.
 */
#pragma once

#include <httplib.h>

#include <QByteArray>
#include <QString>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A loopback HTTP(S) server for tests: routes are set by the test, every request is recorded.
class LoopbackServer {
public:
    struct Received {
        std::string method;
        std::string target; // path and query exactly as sent
        std::multimap<std::string, std::string> headers;
        std::string body;
        // Names compare without case and the first match wins. A missing header and an empty one
        // both return an empty string.
        std::string header(const std::string& name) const {
            for (const auto& [k, v] : headers) {
                if (strcasecmp(k.c_str(), name.c_str()) == 0) {
                    return v;
                }
            }
            return {};
        }
    };

    LoopbackServer() : m_server(std::make_unique<httplib::Server>()) { setUp(); }
    LoopbackServer(const std::string& certFile, const std::string& keyFile)
        : m_server(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())) {
        setUp();
    }
    ~LoopbackServer() { stop(); }

    httplib::Server& http() { return *m_server; }
    int port() const { return m_port; }
    QString url(const char* scheme = "http") const {
        return QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(m_port);
    }

    void start() {
        // Binding picks any free port. start() then spins until the server thread reports running,
        // so a request sent right after start() finds it accepting.
        m_port = m_server->bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server->listen_after_bind(); });
        while (!m_server->is_running()) {
            std::this_thread::yield();
        }
    }
    void stop() {
        if (m_thread.joinable()) {
            // Releasing before stopping lets handlers blocked in waitForRelease() return, so
            // join() doesn't sit out their timeout.
            release();
            m_server->stop();
            m_thread.join();
        }
    }
    std::vector<Received> received() {
        std::lock_guard lock(m_mutex);
        return m_received;
    }
    // Handlers that hold a response back wait here until the test releases them.
    void waitForRelease() {
        std::unique_lock lock(m_mutex);
        // The latch is never reset: after one release() every later wait returns at once, and no
        // wait lasts longer than 10 seconds.
        m_cv.wait_for(lock, std::chrono::seconds(10), [this] { return m_released; });
    }
    void release() {
        {
            std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_cv.notify_all();
    }

private:
    void setUp() {
        // Short socket timeouts: stopping waits for idle connections the client opened ahead.
        m_server->set_keep_alive_max_count(1);
        m_server->set_keep_alive_timeout(1);
        m_server->set_read_timeout(1, 0);
        // Runs on a server thread after routing, so appending to the shared list needs the lock
        // that received() also takes.
        m_server->set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            Received r;
            r.method = req.method;
            r.target = req.target;
            for (const auto& h : req.headers) {
                r.headers.insert(h);
            }
            r.body = req.body;
            std::lock_guard lock(m_mutex);
            m_received.push_back(std::move(r));
        });
    }

    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_released = false;
    std::vector<Received> m_received;
};
