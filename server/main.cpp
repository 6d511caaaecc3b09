// vorlen-server: the reference Vorlen service on one port, or its admin command line.
//
// Every refusal is one line on stderr naming the program, the problem and the value, with exit
// status 2 for a malformed command line and 1 when the service cannot run as asked.
#include "VLSAdmin.h"
#include "VLSServer.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>

namespace {

const char* kUsage =
    "usage: vorlen-server --data DIR --listen HOST:PORT [--tls-cert FILE --tls-key FILE]\n"
    "                     [--deployment-out FILE]\n"
    "       vorlen-server admin --data DIR COMMAND [ARGUMENTS...]   (vorlen-server admin --help)\n"
    "       vorlen-server --help\n"
    "\n"
    "Serves every role of the Vorlen service on one port until SIGINT or SIGTERM. The first line\n"
    "of output is the port.\n"
    "  --data DIR              the data folder (created, mode 0700); one server per folder\n"
    "  --listen HOST:PORT      address to listen on, e.g. 127.0.0.1:47080; port 0 picks a free one;\n"
    "                          an IPv6 address goes in brackets: [::1]:47080\n"
    "  --tls-cert, --tls-key   PEM certificate chain and key: serve HTTPS\n"
    "  --deployment-out FILE   write the settings a client needs (JSON, mode 0600)\n";

// Prints "vorlen-server: " and the problem on stderr; the default status 2 marks a malformed
// command line, and callers pass 1 when the service cannot run as asked.
int fail(const std::string& problem, int status = 2) {
    std::cerr << "vorlen-server: " << problem << "\n";
    return status;
}

// "HOST:PORT" with HOST an address or name, or "[v6]", and PORT 0 to 65535.
bool parseListen(const std::string& text, std::string& host, int& port, std::string& err) {
    // The last colon splits host from port, so "[::1]:47080" gives host "[::1]" and port "47080",
    // while an unbracketed "::1:80" is refused below.
    auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        err = "--listen takes HOST:PORT: " + text;
        return false;
    }
    host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string::npos) {
        err = "--listen: an IPv6 address goes in brackets, as [::1]:PORT: " + text;
        return false;
    }
    // Also catches "[]:80", whose brackets strip down to nothing.
    if (host.empty()) {
        err = "--listen: the host is missing: " + text;
        return false;
    }
    std::string p = text.substr(colon + 1);
    // At most five digits keeps std::stoi from overflowing before the range check; "65536" passes
    // the digit test but fails the comparison, and "00080" is accepted as port 80.
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(p) > 65535) {
        err = "--listen: the port must be a number from 0 to 65535: " + text;
        return false;
    }
    port = std::stoi(p);
    return true;
}

// Why an address cannot be bound, found by trying it the way the server does; empty when it can.
std::string bindProblem(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV is right because the service is always the decimal port; AI_PASSIVE gives the
    // wildcard address if the host is empty.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
        return std::string("unknown host (") + gai_strerror(rc) + ")";
    std::string problem = "no usable address";
    // Addresses whose socket cannot be created are skipped, but the loop stops after the first
    // bind attempt either way, so later addresses are never tried.
    for (addrinfo* a = found; a; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        int rc = ::bind(fd, a->ai_addr, a->ai_addrlen);
        // errno is saved before close(), which may overwrite it.
        int e = errno;
        ::close(fd);
        // The probe socket is already closed, so a successful bind releases the address again
        // before the server binds it; port 0 picks any free port and normally succeeds.
        if (rc == 0) {
            problem.clear();
            break;
        }
        problem = e == EADDRINUSE      ? "address in use"
                  : e == EADDRNOTAVAIL ? "no such address on this machine"
                  : e == EACCES        ? "permission denied (ports below 1024 need privileges)"
                                       : std::strerror(e);
        break;
    }
    ::freeaddrinfo(found);
    return problem;
}

int serve(const std::vector<std::string>& args) {
    vls::ServerOptions opt;
    std::string listen, deploymentOut;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Each known option names the string it fills; a repeated option overwrites its earlier
        // value.
        std::string* into = a == "--data"             ? &opt.dataDir
                            : a == "--listen"         ? &listen
                            : a == "--tls-cert"       ? &opt.tlsCert
                            : a == "--tls-key"        ? &opt.tlsKey
                            : a == "--deployment-out" ? &deploymentOut
                                                      : nullptr;
        // An argument beginning with "-" is reported as an unknown option, anything else as an
        // unexpected argument.
        if (!into)
            return fail((a.rfind("-", 0) == 0 ? "unknown option: " : "unexpected argument: ") + a +
                        " (vorlen-server --help)");
        // The value must exist and be non-empty, so "--data ''" is refused here.
        if (i + 1 >= args.size() || args[i + 1].empty())
            return fail(a + " needs a value");
        *into = args[++i];
    }
    if (opt.dataDir.empty())
        return fail("--data DIR is required (vorlen-server --help)");
    if (listen.empty())
        return fail(
            "--listen HOST:PORT is required, e.g. --listen 127.0.0.1:47080 (port 0 picks a free one)");
    std::string err;
    if (!parseListen(listen, opt.host, opt.port, err))
        return fail(err);
    // Giving only one of the two is refused; giving neither serves plain HTTP.
    if (opt.tlsCert.empty() != opt.tlsKey.empty())
        return fail("--tls-cert and --tls-key go together: " +
                    (opt.tlsCert.empty() ? opt.tlsKey : opt.tlsCert));
    for (const auto& [option, file] :
         {std::pair{"--tls-cert", opt.tlsCert}, std::pair{"--tls-key", opt.tlsKey}}) {
        // Unreadable files fail with status 1, and the message carries the errno text from
        // access().
        if (!file.empty() && ::access(file.c_str(), R_OK) != 0)
            return fail(std::string("cannot read ") + option + ": " + std::strerror(errno) + ": " + file, 1);
    }
    // An address that cannot be used is refused before the data folder is created or locked.
    if (std::string problem = bindProblem(opt.host, opt.port); !problem.empty())
        return fail("cannot listen on " + listen + ": " + problem, 1);
    try {
        vls::makePrivateFolder(opt.dataDir);
        // The lock is held in this scope for the whole life of the server below.
        auto lock = vls::DataFolderLock::acquire(opt.dataDir, err);
        if (!lock)
            return fail(err, 1);
        // With SIGPIPE ignored, a write to a peer that has closed returns an error instead of
        // ending the process.
        std::signal(SIGPIPE, SIG_IGN);
        // Termination signals are taken by sigwait below; every thread inherits the mask.
        sigset_t stopSignals;
        sigemptyset(&stopSignals);
        sigaddset(&stopSignals, SIGINT);
        sigaddset(&stopSignals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
        vls::Server server(opt);
        // On failure, the probe runs again to name the reason, falling back to "cannot bind" when
        // it now succeeds.
        if (!server.start()) {
            std::string problem = bindProblem(opt.host, opt.port);
            return fail("cannot listen on " + listen + ": " + (problem.empty() ? "cannot bind" : problem), 1);
        }
        if (!deploymentOut.empty() &&
            !vls::writePrivateFile(deploymentOut, server.deploymentJson() + "\n", err)) {
            // The running server is stopped before the failure is reported.
            server.stop();
            return fail("cannot write the deployment file: " + err + ": " + deploymentOut, 1);
        }
        // With port 0 this prints the port actually chosen; std::endl flushes, so a parent reading
        // the first line sees it at once.
        std::cout << server.port() << std::endl;
        int sig = 0;
        // The main thread sleeps here until SIGINT or SIGTERM arrives, then stops the server and
        // exits with 0.
        sigwait(&stopSignals, &sig);
        server.stop();
        return 0;
    } catch (const std::exception& e) {
        return fail(e.what(), 1);
    }
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // The scan stops at "admin", so a "--help" after it reaches the admin command, while one
    // anywhere before it, as in "--data d --help", prints the usage.
    for (const auto& a : args) {
        if (a == "admin")
            break;
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        }
    }
    // No arguments at all print the usage on stderr with status 2.
    if (args.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    // Only a first argument of "admin" selects the admin command line; a later "admin" reaches
    // serve as an unexpected argument.
    if (args[0] != "admin")
        return serve(args);
    std::string out, err;
    // The admin command gets the arguments after "admin"; its output goes to stdout, any error to
    // stderr with its own prefix, and its status is returned.
    int rc = vls::adminMain(std::vector<std::string>(args.begin() + 1, args.end()), out, err);
    std::cout << out;
    if (!err.empty())
        std::cerr << "vorlen-server admin: " << err << "\n";
    return rc;
}
