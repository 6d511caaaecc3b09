// vorlen-server: the reference Vorlen service on one port, or its admin command line.
#include "VLSServer.h"

#include <csignal>
#include <cstring>
#include <iostream>

namespace {

int usage() {
    std::cerr << "usage: vorlen-server --data DIR --listen HOST:PORT [--tls-cert F --tls-key F] "
                 "[--deployment-out FILE]\n"
                 "       vorlen-server admin --data DIR COMMAND ...   (admin --data DIR help)\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool admin = !args.empty() && args[0] == "admin";
    if (admin)
        args.erase(args.begin());
    vls::ServerOptions opt;
    std::string listen = "127.0.0.1:0", deploymentOut;
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        auto value = [&](std::string& into) {
            if (i + 1 >= args.size())
                return false;
            into = args[++i];
            return true;
        };
        bool ok = true;
        if (args[i] == "--data")
            ok = value(opt.dataDir);
        else if (!admin && args[i] == "--listen")
            ok = value(listen);
        else if (!admin && args[i] == "--tls-cert")
            ok = value(opt.tlsCert);
        else if (!admin && args[i] == "--tls-key")
            ok = value(opt.tlsKey);
        else if (!admin && args[i] == "--deployment-out")
            ok = value(deploymentOut);
        else if (admin)
            rest.push_back(args[i]);
        else
            return usage();
        if (!ok)
            return usage();
    }
    if (opt.dataDir.empty())
        return usage();
    try {
        if (admin) {
            vls::Service svc(opt.dataDir);
            std::string out, err;
            int rc = vls::runAdminCommand(svc, rest, out, err);
            std::cout << out;
            if (!err.empty())
                std::cerr << err << (err.back() == '\n' ? "" : "\n");
            return rc;
        }
        auto colon = listen.rfind(':');
        if (colon == std::string::npos)
            return usage();
        opt.host = listen.substr(0, colon);
        if (opt.host.size() > 2 && opt.host.front() == '[' && opt.host.back() == ']')
            opt.host = opt.host.substr(1, opt.host.size() - 2);
        opt.port = std::stoi(listen.substr(colon + 1));
        if (opt.tlsCert.empty() != opt.tlsKey.empty()) {
            std::cerr << "--tls-cert and --tls-key go together\n";
            return 2;
        }
        std::signal(SIGPIPE, SIG_IGN);
        // Termination signals are taken by sigwait below; every thread inherits the mask.
        sigset_t stopSignals;
        sigemptyset(&stopSignals);
        sigaddset(&stopSignals, SIGINT);
        sigaddset(&stopSignals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
        vls::Server server(opt);
        if (!server.start()) {
            std::cerr << "cannot listen on " << listen << "\n";
            return 1;
        }
        if (!deploymentOut.empty() && !server.writeDeployment(deploymentOut)) {
            std::cerr << "cannot write " << deploymentOut << "\n";
            return 1;
        }
        std::cout << server.port() << std::endl;
        int sig = 0;
        sigwait(&stopSignals, &sig);
        server.stop();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "vorlen-server: " << e.what() << "\n";
        return 1;
    }
}
