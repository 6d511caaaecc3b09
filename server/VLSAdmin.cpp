// Admin commands shared by the command line ("vorlen-server admin --data DIR ...") and the
// admin API. They work on the database directly, so they also work while no server runs.
#include "VLSJson.h"
#include "VLSServer.h"

#include <fstream>
#include <sstream>

namespace vls {

namespace {

const char* kUsage = R"(admin commands:
  add-user NAME --password-file F [--legacy] [--inactive] [--email E] [--phone P] [--nick N]
  set-password USER --password-file F
  link-legacy LEGACY_USER PASSPORT_USER     offer a legacy account for merging
  set-quota USER BYTES
  user USER                                 account facts as JSON
  set KEY VALUE | get KEY                   settings (minClientVersion, gzipReplies, updatePageSize, ...)
  expire-sessions USER [--revoke]
  expire-tokens USER [access|refresh|selvo|authcode|all]
  create-share OWNER MOUNT_PATH             prints the shared folder's nsid
  invite NSID USER | join NSID USER MOUNT_PATH | leave NSID USER
  tree USER                                 nsid, path, kind, content id, size of every live item
  fault METHOD PATH_PREFIX status|delay|drop|truncate|corrupt VALUE COUNT
  clear-faults
  captcha-answer CC_ID
  events KIND                               count of recorded crash/feedback/track events
)";

bool readPasswordFile(const std::string& file, std::string& password, std::string& err) {
    std::ifstream in(file);
    if (!in) {
        err = "cannot read password file " + file;
        return false;
    }
    std::getline(in, password);
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    if (password.empty()) {
        err = "empty password";
        return false;
    }
    return true;
}

std::optional<User> findUser(Service& svc, const std::string& ref) {
    if (!ref.empty() && ref.find_first_not_of("0123456789") == std::string::npos) {
        try {
            if (auto u = svc.userById(std::stoull(ref)))
                return u;
        } catch (...) {
        }
    }
    return svc.userByName(ref);
}

} // namespace

int runAdminCommand(Service& svc, const std::vector<std::string>& args, std::string& out, std::string& err) {
    if (args.empty()) {
        err = kUsage;
        return 2;
    }
    const std::string& cmd = args[0];
    auto option = [&](const std::string& name) -> std::optional<std::string> {
        for (size_t i = 1; i + 1 < args.size(); ++i)
            if (args[i] == name)
                return args[i + 1];
        return std::nullopt;
    };
    auto flag = [&](const std::string& name) {
        return std::find(args.begin(), args.end(), name) != args.end();
    };
    auto need = [&](size_t n) {
        if (args.size() < n + 1) {
            err = "missing arguments\n" + std::string(kUsage);
            return false;
        }
        return true;
    };
    // "--password-file F" (or "--password P" through the admin API, where no process list shows it).
    auto passwordArgument = [&](std::string& password) {
        if (auto f = option("--password-file"))
            return readPasswordFile(*f, password, err) ? 0 : 1;
        if (auto p = option("--password")) {
            password = *p;
            return 0;
        }
        err = "--password-file is required";
        return 2;
    };
    auto user = [&](const std::string& ref) {
        auto u = findUser(svc, ref);
        if (!u)
            err = "unknown user " + ref;
        return u;
    };
    try {
        if (cmd == "add-user") {
            if (!need(1))
                return 2;
            std::string password;
            if (int status = passwordArgument(password); status != 0)
                return status;
            uint64_t uid = svc.createUser(args[1], password, flag("--legacy"), !flag("--inactive"));
            svc.setUserFields(uid, option("--email").value_or(""), option("--phone").value_or(""),
                              option("--nick").value_or(""));
            out = std::to_string(uid) + "\n";
            return 0;
        }
        if (cmd == "set-password") {
            if (!need(1))
                return 2;
            auto u = user(args[1]);
            if (!u)
                return 1;
            std::string password;
            if (int status = passwordArgument(password); status != 0)
                return status;
            svc.setPassword(u->uid, password);
            return 0;
        }
        if (cmd == "link-legacy") {
            if (!need(2))
                return 2;
            auto l = user(args[1]);
            auto p = user(args[2]);
            if (!l || !p)
                return 1;
            if (!l->legacy || p->legacy) {
                err = "the first account must be legacy and the second a passport account";
                return 1;
            }
            svc.setMergeInto(l->uid, p->uid);
            return 0;
        }
        if (cmd == "set-quota") {
            if (!need(2))
                return 2;
            auto u = user(args[1]);
            if (!u)
                return 1;
            svc.setQuota(u->uid, std::stoull(args[2]));
            return 0;
        }
        if (cmd == "user") {
            if (!need(1))
                return 2;
            auto u = user(args[1]);
            if (!u)
                return 1;
            Json j;
            j.set("uid", u->uid);
            j.set("name", u->name);
            j.set("legacy", u->legacy);
            j.set("activated", u->activated);
            j.set("maxStorage", u->maxStorage);
            j.set("usedStorage", u->usedStorage);
            j.set("mergedInto", u->mergedInto);
            j.set("treeVersion", static_cast<int64_t>(svc.treeVersion(u->ownTid)));
            out = j.dump() + "\n";
            return 0;
        }
        if (cmd == "set") {
            if (!need(2))
                return 2;
            if (!Service::defaultSettings().count(args[1])) {
                err = "unknown setting " + args[1];
                return 1;
            }
            svc.setSetting(args[1], args[2]);
            return 0;
        }
        if (cmd == "get") {
            if (!need(1))
                return 2;
            out = svc.setting(args[1]) + "\n";
            return 0;
        }
        if (cmd == "expire-sessions") {
            if (!need(1))
                return 2;
            auto u = user(args[1]);
            if (!u)
                return 1;
            svc.expireSessions(u->uid, flag("--revoke"));
            return 0;
        }
        if (cmd == "expire-tokens") {
            if (!need(1))
                return 2;
            auto u = user(args[1]);
            if (!u)
                return 1;
            std::string kind = args.size() > 2 ? args[2] : "all";
            static const std::map<std::string, int> kinds = {
                {"all", 0}, {"access", 1}, {"refresh", 2}, {"selvo", 3}, {"authcode", 4}};
            if (!kinds.count(kind)) {
                err = "unknown token kind " + kind;
                return 2;
            }
            svc.expireTokens(u->uid, kinds.at(kind));
            return 0;
        }
        if (cmd == "create-share") {
            if (!need(2))
                return 2;
            auto u = user(args[1]);
            if (!u)
                return 1;
            out = std::to_string(svc.createSharedFolder(u->uid, args[2])) + "\n";
            return 0;
        }
        if (cmd == "invite" || cmd == "join" || cmd == "leave") {
            if (!need(cmd == "join" ? 3 : 2))
                return 2;
            auto u = user(args[2]);
            if (!u)
                return 1;
            uint16_t status = cmd == "invite" ? 1 : cmd == "join" ? 3 : 4;
            svc.setMembership(std::stoull(args[1]), u->uid, status, cmd == "join" ? args[3] : std::string());
            return 0;
        }
        if (cmd == "tree") {
            if (!need(1))
                return 2;
            auto u = user(args[1]);
            if (!u)
                return 1;
            std::ostringstream os;
            for (const auto& t : svc.userTrees(u->uid)) {
                if (t.nsid != 0 && t.status != 0 && t.status != 3)
                    continue;
                std::string prefix = t.nsid == 0 ? std::string() : t.path;
                for (const auto& e : svc.liveEntries(t.tid))
                    os << t.nsid << '\t' << prefix + e.path << '\t' << (e.isDir ? 'D' : 'F') << '\t' << e.gcid
                       << '\t' << e.size << '\n';
            }
            out = os.str();
            return 0;
        }
        if (cmd == "fault") {
            if (!need(5))
                return 2;
            static const std::set<std::string> kinds = {"status", "delay", "drop", "truncate", "corrupt"};
            if (!kinds.count(args[3])) {
                err = "unknown fault kind " + args[3];
                return 2;
            }
            svc.addFault(args[1], args[2], args[3], std::stoll(args[4]), std::stoi(args[5]));
            return 0;
        }
        if (cmd == "clear-faults") {
            svc.clearFaults();
            return 0;
        }
        if (cmd == "captcha-answer") {
            if (!need(1))
                return 2;
            auto c = svc.captchaCode(args[1]);
            if (!c) {
                err = "unknown captcha";
                return 1;
            }
            out = *c + "\n";
            return 0;
        }
        if (cmd == "events") {
            if (!need(1))
                return 2;
            out = std::to_string(svc.countEvents(args[1])) + "\n";
            return 0;
        }
        if (cmd == "help" || cmd == "--help") {
            out = kUsage;
            return 0;
        }
    } catch (const std::exception& e) {
        err = e.what();
        return 1;
    }
    err = "unknown command " + cmd + "\n" + kUsage;
    return 2;
}

} // namespace vls
