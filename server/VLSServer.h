// The reference Vorlen service over HTTP(S): the binary metadata protocol, the passport, the
// JSON and share-link endpoints, the file service, push, crash and feedback reports, the
// analytics collector, the update feeds, the web pages and an admin API, all on one port.
#pragma once

#include "VLSService.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace vls {

struct ServerOptions {
    std::string dataDir;
    std::string host = "127.0.0.1";
    int port = 0; // 0 picks a free port
    std::string tlsCert, tlsKey;
    int threads = 256; // every open connection (keep-alive, long poll) holds a thread
};

class Server {
public:
    explicit Server(ServerOptions options); // opens (or creates) the data folder; throws on failure
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and serves on a background thread; false when the address cannot be bound.
    bool start();
    void stop();
    int port() const { return port_; }
    std::string baseURL() const;
    bool tls() const { return !options_.tlsCert.empty(); }
    Service& service() { return *service_; }
    PushHub& push() { return push_; }
    std::string adminToken() const { return adminToken_; }
    int connectionsFrom(const std::string& address) const; // open connections of one client address

    // Answers one binary metadata message (header and content); sets the HTTP status.
    std::string handleBinary(const std::string& body, int& httpStatus);

    // The deployment settings a client needs, as one JSON object.
    std::string deploymentJson() const;
    bool writeDeployment(const std::string& file) const;

private:
    void routes();
    void routesMetadata();
    void routesPassport();
    void routesJson();
    void routesSelvo();
    void routesPush();
    void routesMisc();
    void routesAdmin();

    ServerOptions options_;
    std::unique_ptr<Service> service_;
    std::unique_ptr<httplib::Server> http_;
    std::thread thread_;
    std::atomic<int> port_{0};
    PushHub push_;
    std::string adminToken_;
};

// Runs one admin command (the words after "admin --data DIR"); returns the exit status and
// fills `out` (stdout) and `err` (a message for stderr).
int runAdminCommand(Service& service, const std::vector<std::string>& args, std::string& out,
                    std::string& err);

} // namespace vls
