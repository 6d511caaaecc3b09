// Admin commands shared by the command line ("vorlen-server admin --data DIR ...") and the
// admin API. They work on the database directly, so they also work while no server runs.
#include "VLSAdmin.h"

#include "VLSJson.h"
#include "VLSServer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace vls {

namespace {

// ---- numbers and settings ----

// A whole number written as decimal digits only (no sign, no unit, no spaces), at most `max`.
std::optional<uint64_t> parseUnsigned(const std::string& s, uint64_t max) {
    // Up to 20 characters are accepted because UINT64_MAX has 20 digits. Leading zeros count
    // toward that length, so a 21-character "000…01" is refused even though its value is small.
    // The digit test also refuses an empty string, a sign, spaces and units.
    if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // The overflow test runs before the multiply. With v = 1844674407370955161 and digit 6,
        // (UINT64_MAX - 6) / 10 is 1844674407370955160, which is below v, so
        // "18446744073709551616" is refused. Digit 5 gives 1844674407370955161, which is equal to
        // v, so UINT64_MAX itself parses.
        if (v > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        v = v * 10 + digit;
    }
    // `max` applies only after a full parse, so any value above it is refused however it is
    // written. With max 0, only strings of zeros pass.
    if (v > max)
        return std::nullopt;
    return v;
}

// Ten 365-day years in seconds: 315,360,000, the ceiling of every duration setting.
constexpr int64_t kTenYears = 10LL * 365 * 86400;
// 1,048,576 bytes. It scales the body-size bounds in the table below.
constexpr int64_t kMiB = 1 << 20;

// One row of validation. `kind` decides which other fields checkSetting consults: min and max for
// integers, mayBeEmpty for text. `secret` decides whether a refused value appears in the error,
// and `unit` is used only in describe's wording.
struct SettingRule {
    enum Kind { kInteger, kText, kVersion, kURL } kind = kInteger;
    int64_t min = 0, max = INT64_MAX; // integers
    bool mayBeEmpty = false;          // text
    bool secret = false;              // a refused value is not echoed
    const char* unit = "";
};

// The kind stays the default kInteger. Bounds are inclusive on both ends.
SettingRule integer(int64_t min, int64_t max, const char* unit = "") {
    SettingRule r;
    r.min = min;
    r.max = max;
    r.unit = unit;
    return r;
}

// The 256-character cap and the printable check live in checkSetting, not here.
SettingRule text(bool secret, bool mayBeEmpty = false) {
    SettingRule r;
    r.kind = SettingRule::kText;
    r.secret = secret;
    r.mayBeEmpty = mayBeEmpty;
    return r;
}

// Used for version and URL rules, whose checks take no parameters.
SettingRule ofKind(SettingRule::Kind kind) {
    SettingRule r;
    r.kind = kind;
    return r;
}

// Every setting the service reads, with its type and range. The lower bounds keep the service
// usable: a body limit below a chunk's upload, a page size of 0 or a status that is no HTTP
// status would break every client without a word.
const std::map<std::string, SettingRule>& settingRules() {
    // Built once, on the first call, as a function-local static. The map gives ruleOf its lookup
    // by key and gives adminUsage nothing: adminUsage lists keys from the service's defaults
    // instead.
    static const std::map<std::string, SettingRule> rules = {
        {"appKey", text(false)},
        {"appSecret", text(true)},
        {"passportClientID", text(false)},
        {"passportClientSecret", text(true)},
        {"pushAppID", integer(0, INT32_MAX)},
        {"pushDigestConstant", text(true)},
        {"analyticsKey", text(true, true)},
        {"aclName", text(false)},
        {"passwordIterations", integer(1000, 10000000)},
        {"accessTokenTtl", integer(1, kTenYears, "seconds")},
        {"refreshTokenTtl", integer(1, kTenYears, "seconds")},
        {"sessionTtl", integer(1, kTenYears, "seconds")},
        {"selvoTokenTtl", integer(1, kTenYears, "seconds")},
        {"signatureWindow", integer(1, kTenYears, "seconds")},
        {"authcodeTtl", integer(1, kTenYears, "seconds")},
        {"defaultQuota", integer(0, INT64_MAX, "bytes")},
        {"updatePageSize", integer(1, 100000, "changes")},
        {"minClientVersion", integer(0, UINT32_MAX)},
        {"gzipReplies", integer(0, 1)},
        {"captchaAfterFailures", integer(1, 1000, "failures")},
        {"lockAfterFailures", integer(1, 1000, "failures")},
        {"lockSeconds", integer(1, kTenYears, "seconds")},
        {"pushPollSeconds", integer(1, 3600, "seconds")},
        {"maxBodyBytes", integer(8 * kMiB, 1024 * kMiB, "bytes")},
        {"maxSmallUploadBytes", integer(1, 1024 * kMiB, "bytes")},
        {"headerTimeoutSeconds", integer(1, 3600, "seconds")},
        {"idleTimeoutSeconds", integer(1, 3600, "seconds")},
        {"maxConnectionsPerAddress", integer(0, 1000000, "connections")},
        {"maxItemsPerUser", integer(1, INT64_MAX, "items")},
        {"appcastVersion", ofKind(SettingRule::kVersion)},
        {"appcastBuild", integer(0, INT32_MAX)},
        {"appcastDevelVersion", ofKind(SettingRule::kVersion)},
        {"appcastDevelBuild", integer(0, INT32_MAX)},
        {"appcastDownloadURL", ofKind(SettingRule::kURL)},
    };
    return rules;
}

// The rule of a setting; one the table does not name takes the shape of its default value.
std::optional<SettingRule> ruleOf(const std::string& key) {
    // The table is consulted first, so an explicit rule always wins over the shape inferred from a
    // default.
    auto it = settingRules().find(key);
    if (it != settingRules().end())
        return it->second;
    // A key known neither to the table nor to the defaults has no rule. `get` and `set` then
    // refuse it as unknown.
    auto d = Service::defaultSettings().find(key);
    if (d == Service::defaultSettings().end())
        return std::nullopt;
    // A default made only of digits makes the key an integer from 0 to INT64_MAX; for example, a
    // default of "30" gives that range. Any other default, including an empty one (which
    // parseUnsigned refuses), makes it text that may be empty.
    if (parseUnsigned(d->second, INT64_MAX))
        return integer(0, INT64_MAX);
    return text(false, true);
}

// The phrase that follows "KEY takes" in checkSetting's errors and fills the settings column of
// adminUsage. The 0..1 range is worded as a switch.
std::string describe(const SettingRule& r) {
    switch (r.kind) {
    case SettingRule::kInteger:
        if (r.min == 0 && r.max == 1)
            return "0 or 1";
        // For example, integer(1, 3600, "seconds") reads "a whole number from 1 to 3600
        // (seconds)". An empty unit adds no parentheses.
        return "a whole number from " + std::to_string(r.min) + " to " + std::to_string(r.max) +
               (*r.unit ? std::string(" (") + r.unit + ")" : std::string());
    case SettingRule::kText:
        return std::string(r.mayBeEmpty ? "at most" : "1 to") + " 256 printable characters without spaces";
    case SettingRule::kVersion:
        return "a version of digits and dots, such as 3.2.0";
    case SettingRule::kURL:
        return "an http:// or https:// address without spaces";
    }
    // Reached only if `kind` holds a value outside the four enumerators.
    return {};
}

// Accepts only bytes 0x21 to 0x7E. Space, tab, control bytes and any byte from 0x80 up fail,
// whether char is signed or unsigned. An empty string passes, so emptiness is checked separately
// by the caller.
bool printableWithoutSpaces(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// ---- commands ----

struct CommandSpec {
    const char* name;
    const char* synopsis;
    const char* what;
    // Bounds on the positional arguments left after options and flags are taken out. prepare
    // checks them before any per-command check indexes `pos`.
    size_t minArgs, maxArgs;
    // Options that consume the following argument as their value.
    std::vector<std::string> valueOptions;
    // Options that take no value and only mark presence.
    std::vector<std::string> flags;
};

// The order here is the order of the help text. findCommand scans it linearly by exact name.
const std::vector<CommandSpec>& commands() {
    static const std::vector<CommandSpec> list = {
        {"init", "", "create the data folder and its database", 0, 0, {}, {}},
        {"add-user",
         "NAME --password-file F [--legacy] [--inactive] [--email E] [--phone P] [--nick N]",
         "create an account (creating the data folder if needed); prints the uid",
         1,
         1,
         {"--password-file", "--password", "--email", "--phone", "--nick"},
         {"--legacy", "--inactive"}},
        {"set-password", "USER --password-file F", "", 1, 1, {"--password-file", "--password"}, {}},
        {"link-legacy", "LEGACY_USER PASSPORT_USER", "offer a legacy account for merging", 2, 2, {}, {}},
        {"set-quota", "USER BYTES", "storage quota in bytes (digits only)", 2, 2, {}, {}},
        {"user", "USER", "account facts as JSON", 1, 1, {}, {}},
        {"set", "KEY VALUE", "change a setting (see below)", 2, 2, {}, {}},
        {"get", "KEY", "print a setting", 1, 1, {}, {}},
        {"expire-sessions", "USER [--revoke]", "", 1, 1, {}, {"--revoke"}},
        {"expire-tokens", "USER [access|refresh|selvo|authcode|all]", "", 1, 2, {}, {}},
        {"create-share", "OWNER MOUNT_PATH", "prints the shared folder's nsid", 2, 2, {}, {}},
        {"invite", "NSID USER", "", 2, 2, {}, {}},
        {"join", "NSID USER MOUNT_PATH", "", 3, 3, {}, {}},
        {"leave", "NSID USER", "", 2, 2, {}, {}},
        {"tree", "USER", "nsid, path, kind, content id, size of every live item", 1, 1, {}, {}},
        {"fault",
         "METHOD PATH_PREFIX status|delay|drop|truncate|corrupt|lose|late VALUE COUNT",
         "inject a fault into the next COUNT matching requests",
         5,
         5,
         {},
         {}},
        {"clear-faults", "", "", 0, 0, {}, {}},
        {"captcha-answer", "CC_ID", "", 1, 1, {}, {}},
        {"events", "KIND", "count of recorded crash/feedback/track events", 1, 1, {}, {}},
        {"help", "", "this text", 0, 0, {}, {}},
    };
    return list;
}

// Returns a pointer into the static list, valid for the life of the program, or null for an
// unknown name.
const CommandSpec* findCommand(const std::string& name) {
    for (const auto& c : commands())
        if (name == c.name)
            return &c;
    return nullptr;
}

const char* kHelpHint = " (vorlen-server admin --help lists the commands)";

// For example, "usage: vorlen-server admin --data DIR set KEY VALUE". A command with an empty
// synopsis gets no trailing space.
std::string commandUsage(const CommandSpec& c) {
    return std::string("usage: vorlen-server admin --data DIR ") + c.name + (*c.synopsis ? " " : "") +
           c.synopsis;
}

// One command, checked: positional arguments, options and flags apart, values parsed.
struct AdminCall {
    // Set only by a successful prepare. execute dereferences it without a check, so an AdminCall
    // must not reach execute otherwise.
    const CommandSpec* spec = nullptr;
    std::vector<std::string> pos;
    // Keyed by option name. A repeated option keeps its last value.
    std::map<std::string, std::string> options;
    std::set<std::string> flags;
    // Filled for add-user and set-password only, from the file's first line or from --password.
    std::string password;
    std::string settingValue; // "set": the value to store
    // Shared by two groups of commands. prepare caps both at INT64_MAX, and an nsid is never 0.
    uint64_t number = 0;      // "set-quota": bytes; invite/join/leave: nsid
    // Already within the range allowed for the fault's kind: at most 599 for status, 3600000 for
    // delay and late, 255 for lose.
    int64_t faultValue = 0;
    // From 1 to 1000000.
    int faultCount = 0;
    // The number from the kinds table in prepare; 0 is "all".
    int tokenKind = 0;
};

// Only the first line counts: later lines are never read. A trailing carriage return is dropped so
// a file saved with CRLF line ends gives the same password. Every other character, spaces
// included, is kept.
bool readPasswordFile(const std::string& file, std::string& password, std::string& err) {
    std::ifstream in(file);
    if (!in) {
        err = std::string("cannot read the password file: ") + std::strerror(errno) + ": " + file;
        return false;
    }
    std::getline(in, password);
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    // Also reached for an empty file, since getline then leaves `password` empty.
    if (password.empty()) {
        err = "the password file's first line is empty: " + file;
        return false;
    }
    return true;
}

// Checks the command line of one command without touching any data folder. 0 when it may run.
int prepare(const std::vector<std::string>& args, AdminCall& call, std::string& err) {
    // Exit status 2 marks a malformed command line. The only status 1 from prepare is an
    // unreadable password file, a refusal by the state rather than by the syntax.
    if (args.empty()) {
        err = std::string("missing command") + kHelpHint;
        return 2;
    }
    const std::string& cmd = args[0];
    call.spec = findCommand(cmd);
    if (!call.spec) {
        err = "unknown command: " + cmd + kHelpHint;
        return 2;
    }
    const CommandSpec& spec = *call.spec;
    // Prefixes the command's name and yields 2, so each check below can end with `return
    // fail(...)`.
    auto fail = [&](const std::string& what) {
        err = cmd + ": " + what;
        return 2;
    };
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Anything that does not begin with "--" is positional, including single-dash words such
        // as "-5". A bare "--" is also kept as a positional argument rather than ending the
        // options.
        if (a.rfind("--", 0) != 0 || a == "--") {
            call.pos.push_back(a);
        } else if (std::count(spec.valueOptions.begin(), spec.valueOptions.end(), a)) {
            // A value option given as the last argument has nothing to consume.
            if (i + 1 >= args.size())
                return fail(a + " needs a value; " + commandUsage(spec));
            // The next argument is taken verbatim even if it begins with "--", so "--nick
            // --legacy" sets the nick to "--legacy".
            call.options[a] = args[++i];
        } else if (std::count(spec.flags.begin(), spec.flags.end(), a)) {
            call.flags.insert(a);
        } else {
            return fail("unknown option: " + a + "; " + commandUsage(spec));
        }
    }
    // The counts run after every option is removed. For example, "expire-tokens alice access
    // extra" leaves three positionals against a maximum of 2 and names "extra" as unexpected.
    if (call.pos.size() < spec.minArgs)
        return fail("missing arguments; " + commandUsage(spec));
    if (call.pos.size() > spec.maxArgs)
        return fail("unexpected argument: " + call.pos[spec.maxArgs] + "; " + commandUsage(spec));
    // Each check below indexes only up to its command's minArgs, which the count checks above
    // guarantee.
    const auto& p = call.pos;

    // --password-file wins when both it and --password are given.
    if (cmd == "add-user" || cmd == "set-password") {
        if (auto f = call.options.find("--password-file"); f != call.options.end()) {
            if (!readPasswordFile(f->second, call.password, err)) {
                err = cmd + ": " + err;
                return 1;
            }
        } else if (auto pw = call.options.find("--password"); pw != call.options.end()) {
            // Meant for the admin API, where no process list shows the body.
            call.password = pw->second;
            if (call.password.empty())
                return fail("the password is empty");
        } else {
            return fail("--password-file is required; " + commandUsage(spec));
        }
    }
    // findUser reads a digits-only reference as a uid first, so such a name could later resolve to
    // another account. An empty name also fails this test, since it has no non-digit character.
    if (cmd == "add-user" && p[0].find_first_not_of("0123456789") == std::string::npos)
        return fail("a name of digits only would read as a uid: " + p[0]);
    if (cmd == "set-quota") {
        // The bound is INT64_MAX rather than the full unsigned range, so the quota also fits a
        // signed 64-bit value.
        auto bytes = parseUnsigned(p[1], INT64_MAX);
        if (!bytes)
            return fail("BYTES must be a whole number of bytes (digits only, at most " +
                        std::to_string(INT64_MAX) + "): " + p[1]);
        call.number = *bytes;
    }
    // The checked value is kept in canonical form; execute stores settingValue, never the raw
    // p[1].
    if (cmd == "set") {
        std::string why;
        auto v = checkSetting(p[0], p[1], why);
        if (!v)
            return fail(why);
        call.settingValue = *v;
    }
    // ruleOf also knows keys that exist only as defaults, so any setting the service has can be
    // read.
    if (cmd == "get" && !ruleOf(p[0]))
        return fail("unknown setting: " + p[0]);
    if (cmd == "expire-tokens") {
        // The word is mapped to the number passed to expireTokens. The optional second argument
        // defaults to "all", which is 0.
        static const std::map<std::string, int> kinds = {
            {"all", 0}, {"access", 1}, {"refresh", 2}, {"selvo", 3}, {"authcode", 4}};
        std::string kind = p.size() > 1 ? p[1] : "all";
        if (!kinds.count(kind))
            return fail("unknown token kind (access, refresh, selvo, authcode or all): " + kind);
        call.tokenKind = kinds.at(kind);
    }
    // An nsid of 0 is refused, because tree output uses 0 for a user's own tree.
    if (cmd == "invite" || cmd == "join" || cmd == "leave") {
        auto nsid = parseUnsigned(p[0], INT64_MAX);
        if (!nsid || *nsid == 0)
            return fail("NSID must be the number of a shared folder: " + p[0]);
        call.number = *nsid;
    }
    if (cmd == "fault") {
        // Matching is exact, so lower-case "get" is refused. "*" is accepted as a method of its
        // own.
        static const std::set<std::string> methods = {"*",   "GET",    "HEAD",  "POST",
                                                      "PUT", "DELETE", "PATCH", "OPTIONS"};
        if (!methods.count(p[0]))
            return fail("METHOD must be * or an HTTP method in capitals (GET, POST, PUT, DELETE, ...): " +
                        p[0]);
        if (p[1].empty() || p[1][0] != '/')
            return fail("PATH_PREFIX must begin with /: " + p[1]);
        const std::string& kind = p[2];
        // Each kind gets its own ceiling for VALUE. The kinds without a specific range take
        // anything up to INT64_MAX.
        uint64_t maxValue = 0;
        if (kind == "status")
            maxValue = 599;
        else if (kind == "delay" || kind == "late")
            maxValue = 3600000;
        else if (kind == "lose")
            maxValue = 255;
        else if (kind == "drop" || kind == "truncate" || kind == "corrupt")
            maxValue = INT64_MAX;
        else
            return fail("unknown fault kind (status, delay, drop, truncate, corrupt, lose or late): " + kind);
        // One parse with the kind's ceiling, then kind-specific messages before the generic one,
        // so each kind reports its own range. "status 700" fails the parse and "status 150" parses
        // but is below 200; both get the status message. "drop abc" reaches the generic message.
        auto value = parseUnsigned(p[3], maxValue);
        if (kind == "status" && (!value || *value < 200))
            return fail("a status fault's VALUE must be an HTTP status from 200 to 599: " + p[3]);
        if (kind == "lose" && !value)
            return fail("a lose fault's VALUE must be a metadata message type from 1 to 255, or 0: " + p[3]);
        if ((kind == "delay" || kind == "late") && !value)
            return fail("a " + kind + " fault's VALUE must be milliseconds from 0 to 3600000: " + p[3]);
        if (!value)
            return fail("VALUE must be a whole number: " + p[3]);
        // The cap of 1000000 keeps the count within int for the cast below.
        auto count = parseUnsigned(p[4], 1000000);
        if (!count || *count == 0)
            return fail("COUNT must be a whole number from 1 to 1000000: " + p[4]);
        // Both values fit their targets: `value` is at most INT64_MAX and `count` at most 1000000.
        call.faultValue = static_cast<int64_t>(*value);
        call.faultCount = static_cast<int>(*count);
    }
    return 0;
}

// A digits-only reference is tried as a uid first, so "007" means uid 7. When no such uid exists,
// the same text is tried as a name. Any other reference is looked up only by name.
std::optional<User> findUser(Service& svc, const std::string& ref) {
    if (auto uid = parseUnsigned(ref, INT64_MAX))
        if (auto u = svc.userById(*uid))
            return u;
    return svc.userByName(ref);
}

// Expects an AdminCall that prepare accepted. Returns 0, or 1 with `err` set. Any std::exception
// from the service is turned into a message prefixed with the command.
int execute(Service& svc, const AdminCall& call, std::string& out, std::string& err) {
    const std::string cmd = call.spec->name;
    const auto& p = call.pos;
    // Only the first failed lookup writes `err`. link-legacy still looks up both accounts, but
    // when both are unknown the message names the first.
    auto user = [&](const std::string& ref) {
        auto u = findUser(svc, ref);
        if (!u && err.empty())
            err = cmd + ": unknown user: " + ref;
        return u;
    };
    // An absent option reads as an empty string.
    auto option = [&](const char* name) {
        auto it = call.options.find(name);
        return it == call.options.end() ? std::string() : it->second;
    };
    try {
        if (cmd == "help") {
            out = adminUsage();
            return 0;
        }
        // The folder and database are made before execute runs, by adminMain's makePrivateFolder
        // and Service constructor, so init has nothing left to do. Through runAdminCommand it
        // simply succeeds.
        if (cmd == "init")
            return 0;
        if (cmd == "add-user") {
            // Accounts are activated unless --inactive is given. --legacy marks the account as
            // legacy.
            uint64_t uid = svc.createUser(p[0], call.password, call.flags.count("--legacy") > 0,
                                          !call.flags.count("--inactive"));
            // The three fields are set in a second step, after the account has a uid.
            svc.setUserFields(uid, option("--email"), option("--phone"), option("--nick"));
            out = std::to_string(uid) + "\n";
            return 0;
        }
        if (cmd == "set") {
            svc.setSetting(p[0], call.settingValue);
            return 0;
        }
        if (cmd == "get") {
            out = svc.setting(p[0]) + "\n";
            return 0;
        }
        if (cmd == "fault") {
            svc.addFault(p[0], p[1], p[2], call.faultValue, call.faultCount);
            return 0;
        }
        if (cmd == "clear-faults") {
            svc.clearFaults();
            return 0;
        }
        if (cmd == "captcha-answer") {
            auto c = svc.captchaCode(p[0]);
            if (!c) {
                err = cmd + ": unknown captcha: " + p[0];
                return 1;
            }
            out = *c + "\n";
            return 0;
        }
        if (cmd == "events") {
            out = std::to_string(svc.countEvents(p[0])) + "\n";
            return 0;
        }
        // Both accounts are looked up before either result is checked.
        if (cmd == "link-legacy") {
            auto l = user(p[0]);
            auto pp = user(p[1]);
            if (!l || !pp)
                return 1;
            // The order of the two arguments matters: the first must be legacy and the second must
            // not be.
            if (!l->legacy || pp->legacy) {
                err = cmd + ": the first account must be legacy and the second a passport account";
                return 1;
            }
            svc.setMergeInto(l->uid, pp->uid);
            return 0;
        }
        // For these three commands the user comes second; p[0] is the nsid already parsed into
        // call.number.
        if (cmd == "invite" || cmd == "join" || cmd == "leave") {
            auto u = user(p[1]);
            if (!u)
                return 1;
            // The membership status numbers stored for invite, join and leave. Only join passes
            // its mount path, from p[2].
            uint16_t status = cmd == "invite" ? 1 : cmd == "join" ? 3 : 4;
            svc.setMembership(call.number, u->uid, status, cmd == "join" ? p[2] : std::string());
            return 0;
        }
        // Every other command names one user first.
        auto u = user(p[0]);
        if (!u)
            return 1;
        if (cmd == "set-password") {
            svc.setPassword(u->uid, call.password);
        } else if (cmd == "set-quota") {
            svc.setQuota(u->uid, call.number);
        } else if (cmd == "user") {
            Json j;
            j.set("uid", u->uid);
            j.set("name", u->name);
            j.set("legacy", u->legacy);
            j.set("activated", u->activated);
            j.set("maxStorage", u->maxStorage);
            j.set("usedStorage", u->usedStorage);
            j.set("mergedInto", u->mergedInto);
            // Cast to int64_t for Json::set.
            j.set("treeVersion", static_cast<int64_t>(svc.treeVersion(u->ownTid)));
            out = j.dump() + "\n";
        } else if (cmd == "expire-sessions") {
            svc.expireSessions(u->uid, call.flags.count("--revoke") > 0);
        } else if (cmd == "expire-tokens") {
            svc.expireTokens(u->uid, call.tokenKind);
        } else if (cmd == "create-share") {
            // Prints the nsid the service returns for the new shared folder at p[1].
            out = std::to_string(svc.createSharedFolder(u->uid, p[1])) + "\n";
        } else if (cmd == "tree") {
            std::ostringstream os;
            // One tab-separated line per live entry: nsid, path, D or F, content id and size.
            // Commands that reach the final return without output print nothing.
            for (const auto& t : svc.userTrees(u->uid)) {
                // The own tree (nsid 0) is always listed. A shared tree is listed only when its
                // status is 0 or 3, and 3 is the status join stores.
                if (t.nsid != 0 && t.status != 0 && t.status != 3)
                    continue;
                // For a shared tree, its path is prepended to each entry's path with no separator
                // added. Entries of the own tree print their stored path alone.
                std::string prefix = t.nsid == 0 ? std::string() : t.path;
                for (const auto& e : svc.liveEntries(t.tid))
                    os << t.nsid << '\t' << prefix + e.path << '\t' << (e.isDir ? 'D' : 'F') << '\t' << e.gcid
                       << '\t' << e.size << '\n';
            }
            out = os.str();
        }
        return 0;
    } catch (const std::exception& e) {
        // Only std::exception is caught here; adminMain catches the same again around opening the
        // service.
        err = cmd + ": " + e.what();
        return 1;
    }
}

} // namespace

// Used by prepare for "set" and exported for other callers. It both validates and normalizes, so
// the service always stores the returned string, never the input.
std::optional<std::string> checkSetting(const std::string& key, const std::string& value, std::string& err) {
    auto rule = ruleOf(key);
    if (!rule) {
        err = "unknown setting: " + key;
        return std::nullopt;
    }
    bool ok = false;
    std::string stored = value;
    switch (rule->kind) {
    case SettingRule::kInteger:
        // rule->max is never negative in any rule, so the cast to unsigned keeps its value.
        if (auto v = parseUnsigned(value, static_cast<uint64_t>(rule->max));
            v && static_cast<int64_t>(*v) >= rule->min) {
            ok = true;
            // Canonical form: "0042" is stored as "42".
            stored = std::to_string(*v);
        }
        break;
    case SettingRule::kText:
        // At most 256 characters, non-empty unless mayBeEmpty, and printable without spaces.
        ok = value.size() <= 256 && (rule->mayBeEmpty || !value.empty()) && printableWithoutSpaces(value);
        break;
    case SettingRule::kVersion:
        // Digits and dots only, at most 32 characters, with no leading, trailing or doubled dot.
        // "3.2.0" and "3" pass; "3..2" and ".3" fail.
        ok = !value.empty() && value.size() <= 32 &&
             value.find_first_not_of("0123456789.") == std::string::npos && value.front() != '.' &&
             value.back() != '.' && value.find("..") == std::string::npos;
        break;
    case SettingRule::kURL:
        ok = value.size() <= 2048 && printableWithoutSpaces(value) &&
             (value.rfind("http://", 0) == 0 || value.rfind("https://", 0) == 0) &&
             value.find_first_of("\"<>'") == std::string::npos;
        break;
    }
    if (!ok) {
        // For a secret setting, the refused value is left out. For example, "appSecret takes 1 to
        // 256 printable characters without spaces".
        err = key + " takes " + describe(*rule) + (rule->secret ? std::string() : ": " + value);
        return std::nullopt;
    }
    // Non-integer kinds store the input unchanged.
    return stored;
}

std::string adminUsage() {
    std::ostringstream os;
    os << "usage: vorlen-server admin --data DIR COMMAND [ARGUMENTS...]\n"
          "       vorlen-server admin --help\n\n"
          "Works on the data folder directly, whether or not a server runs on it. Only add-user and\n"
          "init create a data folder. USER is a name or a uid.\n\ncommands:\n";
    // Descriptions start in column 44. A name and synopsis that reach it push the description onto
    // the next line, indented 44 spaces.
    for (const auto& c : commands()) {
        std::string line = std::string("  ") + c.name + (*c.synopsis ? " " : "") + c.synopsis;
        os << line;
        if (*c.what)
            os << (line.size() < 44 ? std::string(44 - line.size(), ' ')
                                    : std::string("\n") + std::string(44, ' '))
               << c.what;
        os << "\n";
    }
    os << "\nsettings (set KEY VALUE, get KEY):\n";
    // Settings are listed from the service's defaults, so a table rule without a default is not
    // shown. ruleOf always finds a rule for a key that has a default, so `*rule` below is never
    // empty.
    for (const auto& [key, value] : Service::defaultSettings()) {
        auto rule = ruleOf(key);
        std::string line = "  " + key;
        // The description starts at column 26, with at least one space after a long key.
        os << line << std::string(line.size() < 26 ? 26 - line.size() : 1, ' ') << describe(*rule) << "\n";
    }
    return os.str();
}

int adminMain(const std::vector<std::string>& args, std::string& out, std::string& err) {
    std::string dataDir;
    size_t i = 0;
    // Only --data pairs and --help or -h may come before the command. A repeated --data keeps the
    // last folder given.
    for (; i < args.size(); ++i) {
        if (args[i] == "--help" || args[i] == "-h") {
            out = adminUsage();
            return 0;
        }
        if (args[i] != "--data")
            break;
        if (i + 1 >= args.size()) {
            err = "--data needs a folder";
            return 2;
        }
        dataDir = args[++i];
    }
    // Any other dash-led word in the command's place is refused here, before prepare sees it.
    if (i < args.size() && args[i].rfind("-", 0) == 0) {
        err = "unknown option: " + args[i] + kHelpHint;
        return 2;
    }
    std::vector<std::string> command(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    AdminCall call;
    // Every argument is checked before the folder is touched, so a refused command leaves the disk
    // as it was.
    if (int rc = prepare(command, call, err); rc != 0)
        return rc;
    const std::string cmd = call.spec->name;
    // help needs no --data.
    if (cmd == "help") {
        out = adminUsage();
        return 0;
    }
    if (dataDir.empty()) {
        err = "--data DIR is required; " + commandUsage(*call.spec);
        return 2;
    }
    std::error_code ec;
    // The error code keeps exists from throwing. A failed check counts as no database, and only
    // add-user and init go on without one.
    if (cmd != "add-user" && cmd != "init" && !fs::exists(dataDir + "/vorlen.db", ec)) {
        err = "no data folder at " + dataDir + " (add-user or init creates one)";
        return 1;
    }
    try {
        // Also run for an existing folder, which may tighten its mode (see makePrivateFolder).
        makePrivateFolder(dataDir);
        // A Service is opened for this one command and closed when adminMain returns.
        Service svc(dataDir);
        return execute(svc, call, out, err);
    } catch (const std::exception& e) {
        err = cmd + ": " + e.what();
        return 1;
    }
}

// Entry for the admin API, which passes the arguments without the --data prefix and a Service that
// is already open. There are no folder checks, and help comes back through execute.
int runAdminCommand(Service& svc, const std::vector<std::string>& args, std::string& out, std::string& err) {
    AdminCall call;
    if (int rc = prepare(args, call, err); rc != 0)
        return rc;
    return execute(svc, call, out, err);
}

// ---- private files ----

void makePrivateFolder(const std::string& dir) {
    // Errors from creating the parents are ignored; the mkdir below reports the failure that
    // matters.
    std::error_code ec;
    fs::path path(dir);
    // A bare name such as "data" has no parent. "/srv/vorlen/data" makes "/srv/vorlen" first, with
    // the default mode.
    if (path.has_parent_path() && !path.parent_path().empty())
        fs::create_directories(path.parent_path(), ec);
    // The umask can only remove bits from 0700, so a new folder is never wider than that.
    if (::mkdir(dir.c_str(), 0700) == 0)
        return;
    // Only "already exists" goes on to the checks below; any other failure throws.
    if (errno != EEXIST)
        throw std::runtime_error(std::string("cannot create the data folder: ") + std::strerror(errno) +
                                 ": " + dir);
    struct stat st {};
    // stat follows symbolic links, so a link to a folder is accepted as the folder.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw std::runtime_error("not a folder: " + dir);
    // An existing data folder of ours (or an empty folder made for one) is made private too. Any
    // other folder named by mistake (a home folder) keeps its mode: the files put in it are
    // private anyway.
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 &&
        (fs::exists(dir + "/vorlen.db", ec) || fs::is_empty(dir, ec)))
        ::chmod(dir.c_str(), 0700);
}

bool writePrivateFile(const std::string& path, const std::string& content, std::string& err) {
    fs::path target(path);
    // A bare file name writes beside the current directory.
    std::string folder = target.has_parent_path() ? target.parent_path().string() : std::string(".");
    // A hidden temporary name in the target's own folder keeps the rename below on one file
    // system. For example, "/d/keys" gives "/d/.keys.XXXXXX", whose X's mkostemp replaces.
    std::string tmpl = folder + "/." + target.filename().string() + ".XXXXXX";
    // mkstemp creates the file with O_EXCL and mode 0600: a name planted by someone else
    // (a link included) makes it pick another name, never write through it.
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        err = std::strerror(errno);
        return false;
    }
    size_t done = 0;
    // Loops over partial writes and retries after EINTR. A zero return or any other error stops
    // the loop short, which the size test below catches.
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    // fsync runs only after a complete write, so rename publishes only content that has reached
    // the disk.
    bool ok = done == content.size() && ::fsync(fd) == 0;
    // errno is saved before close can overwrite the cause of an earlier failure.
    int savedErrno = errno;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(tmpl.c_str(), path.c_str()) == 0)
        return true;
    // If close and fsync succeeded, the error is the rename's; otherwise it is the saved earlier
    // one. The temporary file is removed either way.
    err = std::strerror(ok ? errno : savedErrno);
    ::unlink(tmpl.c_str());
    return false;
}

std::unique_ptr<DataFolderLock> DataFolderLock::acquire(const std::string& dir, std::string& err) {
    std::string file = dir + "/server.lock";
    // O_NOFOLLOW refuses a lock file that is a symbolic link, and O_CREAT makes the file on first
    // use.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        err = std::string("cannot open the data folder's lock: ") + std::strerror(errno) + ": " + file;
        return nullptr;
    }
    // A non-blocking attempt. A second server fails at once instead of waiting for the first to
    // exit.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int savedErrno = errno;
        char buf[32] = {};
        // Reads up to 31 bytes of the holder's pid, only for the message. An empty or unreadable
        // file just leaves the pid out.
        ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
        std::string pid = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
        pid.erase(std::remove(pid.begin(), pid.end(), '\n'), pid.end());
        ::close(fd);
        err = savedErrno == EWOULDBLOCK
                  ? "data folder in use by another vorlen-server" +
                        (pid.empty() ? "" : " (pid " + pid + ")") + ": " + dir
                  : std::string("cannot lock the data folder: ") + std::strerror(savedErrno) + ": " + dir;
        return nullptr;
    }
    // The file is truncated first, so a shorter pid never leaves digits of an older one behind.
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // The pid only makes the refusal of a second server clearer; the lock itself holds.
    }
    // The object owns the descriptor. The flock stays held while it is open.
    return std::unique_ptr<DataFolderLock>(new DataFolderLock(fd));
}

// Closing the descriptor releases the flock, so the lock ends with the object.
DataFolderLock::~DataFolderLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

} // namespace vls
