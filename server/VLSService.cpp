#include "VLSService.h"

#include "VLSAdmin.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace vls {

namespace {

constexpr int kSchemaVersion = 1;

const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS users(
    uid INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE COLLATE NOCASE, legacy INTEGER NOT NULL,
    activated INTEGER NOT NULL DEFAULT 1, salt BLOB, pwhash BLOB, iterations INTEGER,
    email TEXT NOT NULL DEFAULT '', phone TEXT NOT NULL DEFAULT '', nick TEXT NOT NULL DEFAULT '',
    max_storage INTEGER NOT NULL, used_storage INTEGER NOT NULL DEFAULT 0, own_tid INTEGER NOT NULL,
    merge_into INTEGER NOT NULL DEFAULT 0, merged_into INTEGER NOT NULL DEFAULT 0,
    failures INTEGER NOT NULL DEFAULT 0, locked_until INTEGER NOT NULL DEFAULT 0, created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS tokens(hash BLOB PRIMARY KEY, kind INTEGER NOT NULL, uid INTEGER NOT NULL,
    expires INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS tokens_uid ON tokens(uid);
CREATE TABLE IF NOT EXISTS sessions(hash BLOB PRIMARY KEY, uid INTEGER NOT NULL, expires INTEGER NOT NULL,
    revoked INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS sessions_uid ON sessions(uid);
CREATE TABLE IF NOT EXISTS activations(uid INTEGER NOT NULL, peer BLOB NOT NULL, expires INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS trees(tid INTEGER PRIMARY KEY, owner INTEGER NOT NULL, shared INTEGER NOT NULL,
    version INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS members(tid INTEGER NOT NULL, uid INTEGER NOT NULL, status INTEGER NOT NULL,
    mount TEXT NOT NULL, PRIMARY KEY(tid, uid));
CREATE INDEX IF NOT EXISTS members_uid ON members(uid);
CREATE TABLE IF NOT EXISTS entries(tid INTEGER NOT NULL, path TEXT NOT NULL, is_dir INTEGER NOT NULL,
    gcid TEXT NOT NULL, size INTEGER NOT NULL, mtime INTEGER NOT NULL, selvo_id TEXT NOT NULL,
    version INTEGER NOT NULL, deleted INTEGER NOT NULL, PRIMARY KEY(tid, path));
CREATE INDEX IF NOT EXISTS entries_version ON entries(tid, version);
CREATE TABLE IF NOT EXISTS files(id TEXT PRIMARY KEY, gcid TEXT NOT NULL, md5 TEXT NOT NULL,
    size INTEGER NOT NULL, manifest BLOB NOT NULL, name TEXT NOT NULL, ext TEXT NOT NULL, created INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS files_gcid ON files(gcid);
CREATE INDEX IF NOT EXISTS files_md5 ON files(md5);
CREATE TABLE IF NOT EXISTS chunks(cid TEXT PRIMARY KEY, md5 TEXT NOT NULL, size INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS chunks_md5 ON chunks(md5);
CREATE TABLE IF NOT EXISTS transactions(id TEXT PRIMARY KEY, size INTEGER NOT NULL, number INTEGER NOT NULL,
    md5 TEXT NOT NULL, ext TEXT NOT NULL, created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS tx_chunks(txid TEXT NOT NULL, seq INTEGER NOT NULL, cid TEXT NOT NULL,
    PRIMARY KEY(txid, seq));
CREATE TABLE IF NOT EXISTS shares(key TEXT PRIMARY KEY, uid INTEGER NOT NULL, tid INTEGER NOT NULL,
    path TEXT NOT NULL, gcid TEXT NOT NULL, created INTEGER NOT NULL, revoked INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS shares_item ON shares(tid, path);
CREATE TABLE IF NOT EXISTS faults(id INTEGER PRIMARY KEY, method TEXT NOT NULL, path TEXT NOT NULL,
    kind TEXT NOT NULL, value INTEGER NOT NULL, remaining INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS captchas(id TEXT PRIMARY KEY, name TEXT NOT NULL, code TEXT NOT NULL,
    expires INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS uploads(file_id TEXT NOT NULL, token BLOB NOT NULL, PRIMARY KEY(file_id, token));
CREATE TABLE IF NOT EXISTS user_items(uid INTEGER PRIMARY KEY, items INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS events(id INTEGER PRIMARY KEY, kind TEXT NOT NULL, body TEXT NOT NULL,
    created INTEGER NOT NULL);
)SQL";

std::string hashKey(int kind, const std::string& secret) {
    return sha256(std::to_string(kind) + ":" + secret);
}

bool isStatusOfTreeVisible(int status) {
    return status == 0 || status == 3;
}

} // namespace

const std::map<std::string, std::string>& Service::defaultSettings() {
    static const std::map<std::string, std::string> d = {
        {"appKey", "vorlen"},
        {"appSecret", "7d41c0e9b25a4f3f8c6e1a90d2b7e548"},
        {"passportClientID", "a3e90f1b6c2d48d5970b4e1f2c8a6d37"},
        {"passportClientSecret", "e6b2d8f40a9c13577f1d2e8b4c0a9f61"},
        {"pushAppID", "1075"},
        {"pushDigestConstant", "qmtrzp"},
        {"analyticsKey", ""},
        {"aclName", "VidAzor"},
        {"passwordIterations", "120000"},
        {"accessTokenTtl", "86400"},     // seconds
        {"refreshTokenTtl", "2592000"},  // seconds
        {"sessionTtl", "86400"},         // seconds
        {"selvoTokenTtl", "7200"},       // seconds
        {"signatureWindow", "86400"},    // seconds a signed file request stays valid
        {"authcodeTtl", "600"},          // seconds
        {"defaultQuota", "10737418240"}, // bytes
        {"updatePageSize", "1000"},      // changes per update reply
        {"minClientVersion", "0"},
        {"gzipReplies", "0"},
        {"captchaAfterFailures", "3"},
        {"lockAfterFailures", "10"},
        {"lockSeconds", "3600"},
        {"pushPollSeconds", "60"},
        {"maxBodyBytes", "16777216"},
        {"headerTimeoutSeconds", "10"},     // request line and headers must arrive within
        {"idleTimeoutSeconds", "10"},       // an idle keep-alive connection is closed after
        {"maxConnectionsPerAddress", "64"}, // open connections of one client address
        {"maxItemsPerUser", "5000000"},     // live items of the trees a user owns
        {"maxSmallUploadBytes", "10485760"},
        {"appcastVersion", "3.2.0"},
        {"appcastBuild", "3200"},
        {"appcastDevelVersion", "3.3.0"},
        {"appcastDevelBuild", "3300"},
        {"appcastDownloadURL", "https://example.invalid/vorlen.tar.gz"},
    };
    return d;
}

Service::Service(const std::string& dataDir)
    : dataDir_(dataDir), db_((makePrivateFolder(dataDir), dataDir + "/vorlen.db")), chunks_(dataDir) {
    migrate();
    // A chunk file that a refused or abandoned upload stored is removed unless a record names it.
    chunks_.setRecordCheck([this](const std::string& cid) { return chunkByCid(cid).has_value(); });
    // Empty files need no upload; one record for the empty content lets them be fetched by
    // content id like any other file.
    addFile(kEmptyGcid, md5Hex(""), 0, {}, "", "");
}

void Service::migrate() {
    std::lock_guard lock(db_.mutex());
    db_.exec(kSchema);
    auto s = db_.prepare("SELECT value FROM meta WHERE key='schemaVersion'");
    int version = s.step() ? std::stoi(s.text(0)) : 0;
    if (version > kSchemaVersion)
        throw std::runtime_error("the data folder was written by a newer server");
    {
        // Live items per owner, counted once for a data folder that had none counted yet.
        auto counted = db_.prepare("SELECT 1 FROM meta WHERE key='itemsCounted'");
        if (!counted.step()) {
            db_.exec("INSERT OR REPLACE INTO user_items(uid, items) SELECT t.owner, COUNT(*) FROM entries e "
                     "JOIN trees t ON t.tid=e.tid WHERE e.deleted=0 GROUP BY t.owner");
            db_.exec("INSERT OR REPLACE INTO meta(key, value) VALUES('itemsCounted', '1')");
        }
    }
    auto ins = db_.prepare("INSERT OR IGNORE INTO meta(key, value) VALUES(?, ?)");
    for (const auto& [k, v] : defaultSettings()) {
        ins.args(k, v).run();
    }
    db_.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES('schemaVersion', ?)")
        .args(std::to_string(kSchemaVersion))
        .run();
}

std::string Service::setting(const std::string& key) const {
    Database::Read rd(const_cast<Database&>(db_));
    auto s = rd.prepare("SELECT value FROM meta WHERE key=?");
    s.args(key);
    if (s.step())
        return s.text(0);
    auto it = defaultSettings().find(key);
    return it == defaultSettings().end() ? std::string() : it->second;
}

int64_t Service::settingInt(const std::string& key) const {
    try {
        return std::stoll(setting(key));
    } catch (...) {
        return 0;
    }
}

void Service::setSetting(const std::string& key, const std::string& value) {
    std::lock_guard lock(db_.mutex());
    db_.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)").args(key, value).run();
}

// ---- accounts ----

User Service::readUser(Stmt& s) {
    User u;
    u.uid = s.u64(0);
    u.name = s.text(1);
    u.legacy = s.i64(2) != 0;
    u.activated = s.i64(3) != 0;
    u.email = s.text(4);
    u.phone = s.text(5);
    u.nick = s.text(6);
    u.maxStorage = s.u64(7);
    u.usedStorage = s.u64(8);
    u.ownTid = s.u64(9);
    u.mergeInto = s.u64(10);
    u.mergedInto = s.u64(11);
    u.failures = static_cast<int>(s.i64(12));
    u.lockedUntil = s.u64(13);
    return u;
}

static const char* kUserColumns =
    "uid, name, legacy, activated, email, phone, nick, max_storage, used_storage, "
    "own_tid, merge_into, merged_into, failures, locked_until";

std::optional<User> Service::userById(uint64_t uid) {
    Database::Read rd(db_);
    auto s = rd.prepare(std::string("SELECT ") + kUserColumns + " FROM users WHERE uid=?");
    s.args(uid);
    if (!s.step())
        return std::nullopt;
    return readUser(s);
}

std::optional<User> Service::userByName(const std::string& name) {
    Database::Read rd(db_);
    auto s = rd.prepare(std::string("SELECT ") + kUserColumns +
                        " FROM users WHERE name=? OR (email<>'' AND email=?) ORDER BY uid LIMIT 1");
    s.args(name, name);
    if (!s.step())
        return std::nullopt;
    return readUser(s);
}

uint64_t Service::createUser(const std::string& name, const std::string& password, bool legacy,
                             bool activated) {
    if (name.empty() || name.size() > 128 ||
        name.find_first_of(std::string("\0\r\n\t", 4)) != std::string::npos ||
        name.find_first_not_of("0123456789") == std::string::npos) // digits alone read as a uid
        throw std::invalid_argument("invalid user name");
    if (password.empty())
        throw std::invalid_argument("empty password");
    int iterations = static_cast<int>(std::max<int64_t>(1, settingInt("passwordIterations")));
    std::string salt = randomBytes(16);
    std::string hash = pbkdf2(password, salt, iterations);
    uint64_t quota = static_cast<uint64_t>(settingInt("defaultQuota"));
    Database::Tx tx(db_);
    {
        auto s = db_.prepare("SELECT 1 FROM users WHERE name=?");
        s.args(name);
        if (s.step())
            throw std::invalid_argument("user name taken");
    }
    uint64_t uid = 100001;
    {
        auto s = db_.prepare("SELECT MAX(uid) FROM users");
        if (s.step() && !s.isNull(0))
            uid = std::max<uint64_t>(uid, s.u64(0) + 1);
    }
    db_.prepare("INSERT INTO trees(owner, shared, version) VALUES(?, 0, 0)").args(uid).run();
    uint64_t tid = static_cast<uint64_t>(db_.lastInsertId());
    db_.prepare(
           "INSERT INTO users(uid, name, legacy, activated, salt, pwhash, iterations, max_storage, own_tid, "
           "created) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .args(uid, name, legacy ? 1 : 0, activated ? 1 : 0, DbBlob{salt}, DbBlob{hash}, iterations, quota,
              tid, nowMs())
        .run();
    tx.commit();
    return uid;
}

bool Service::checkPassword(const User& u, const std::string& password) {
    std::string salt, hash;
    int iterations = 1;
    {
        std::lock_guard lock(db_.mutex());
        auto s = db_.prepare("SELECT salt, pwhash, iterations FROM users WHERE uid=?");
        s.args(u.uid);
        if (!s.step())
            return false;
        salt = s.blob(0);
        hash = s.blob(1);
        iterations = static_cast<int>(s.i64(2));
    }
    // The slow hash runs outside the database lock.
    return constantTimeEqual(pbkdf2(password, salt, iterations), hash);
}

Service::PasswordAttempt Service::attemptPassword(uint64_t uid, const std::string& password,
                                                  const std::string& captchaId,
                                                  const std::string& captchaAnswer) {
    int64_t captchaAfter = settingInt("captchaAfterFailures");
    int64_t lockAfter = settingInt("lockAfterFailures");
    uint64_t lockMs = static_cast<uint64_t>(std::max<int64_t>(0, settingInt("lockSeconds"))) * 1000;
    std::string salt, hash;
    int iterations = 1;
    {
        Database::Tx tx(db_);
        int64_t failures = 0;
        uint64_t lockedUntil = 0;
        std::string name;
        {
            auto s = db_.prepare(
                "SELECT failures, locked_until, salt, pwhash, iterations, name FROM users WHERE uid=?");
            s.args(uid);
            if (!s.step())
                return PasswordAttempt::Unknown;
            failures = s.i64(0);
            lockedUntil = s.u64(1);
            salt = s.blob(2);
            hash = s.blob(3);
            iterations = static_cast<int>(s.i64(4));
            name = s.text(5);
        }
        if (lockedUntil > nowMs())
            return PasswordAttempt::Locked;
        if (failures >= captchaAfter) {
            if (captchaId.empty() || captchaAnswer.empty())
                return PasswordAttempt::CaptchaRequired;
            bool right = checkCaptcha(captchaId, name, captchaAnswer); // used up either way
            if (!right) {
                tx.commit();
                return PasswordAttempt::CaptchaWrong;
            }
        }
        db_.prepare("UPDATE users SET failures=failures+1 WHERE uid=?").args(uid).run();
        tx.commit();
    }
    // The slow hash runs outside the database lock.
    bool ok = constantTimeEqual(pbkdf2(password, salt, iterations), hash);
    std::lock_guard lock(db_.mutex());
    if (ok) {
        db_.prepare("UPDATE users SET failures=0, locked_until=0 WHERE uid=?").args(uid).run();
        return PasswordAttempt::Ok;
    }
    auto s = db_.prepare("SELECT failures FROM users WHERE uid=?");
    s.args(uid);
    if (s.step() && s.i64(0) >= lockAfter) {
        db_.prepare("UPDATE users SET failures=0, locked_until=? WHERE uid=?")
            .args(nowMs() + lockMs, uid)
            .run();
        return PasswordAttempt::NowLocked;
    }
    return PasswordAttempt::Wrong;
}

void Service::setPassword(uint64_t uid, const std::string& password) {
    int iterations = static_cast<int>(std::max<int64_t>(1, settingInt("passwordIterations")));
    std::string salt = randomBytes(16);
    std::string hash = pbkdf2(password, salt, iterations);
    std::lock_guard lock(db_.mutex());
    db_.prepare("UPDATE users SET salt=?, pwhash=?, iterations=?, failures=0, locked_until=0 WHERE uid=?")
        .args(DbBlob{salt}, DbBlob{hash}, iterations, uid)
        .run();
}

void Service::recordLoginFailure(uint64_t uid, int failures, uint64_t lockedUntil) {
    std::lock_guard lock(db_.mutex());
    db_.prepare("UPDATE users SET failures=?, locked_until=? WHERE uid=?")
        .args(failures, lockedUntil, uid)
        .run();
}

void Service::setUserFields(uint64_t uid, const std::string& email, const std::string& phone,
                            const std::string& nick) {
    std::lock_guard lock(db_.mutex());
    db_.prepare("UPDATE users SET email=?, phone=?, nick=? WHERE uid=?").args(email, phone, nick, uid).run();
}

void Service::setQuota(uint64_t uid, uint64_t bytes) {
    std::lock_guard lock(db_.mutex());
    db_.prepare("UPDATE users SET max_storage=? WHERE uid=?").args(bytes, uid).run();
}

void Service::setMergeInto(uint64_t legacyUid, uint64_t passportUid) {
    std::lock_guard lock(db_.mutex());
    db_.prepare("UPDATE users SET merge_into=? WHERE uid=? AND legacy=1").args(passportUid, legacyUid).run();
}

std::vector<User> Service::mergeableAccounts(uint64_t passportUid) {
    Database::Read rd(db_);
    std::vector<User> out;
    auto s = rd.prepare(std::string("SELECT ") + kUserColumns +
                        " FROM users WHERE legacy=1 AND merge_into=? AND merged_into=0 ORDER BY uid");
    s.args(passportUid);
    while (s.step())
        out.push_back(readUser(s));
    return out;
}

void Service::activate(uint64_t uid) {
    std::lock_guard lock(db_.mutex());
    db_.prepare("UPDATE users SET activated=1 WHERE uid=?").args(uid).run();
}

bool Service::mergeAccounts(uint64_t legacyUid, uint64_t passportUid) {
    auto legacy = userById(legacyUid);
    auto passport = userById(passportUid);
    if (!legacy || !passport || !legacy->legacy || legacy->mergedInto || passport->legacy ||
        legacyUid == passportUid)
        return false;
    std::set<uint64_t> touched;
    {
        Database::Tx tx(db_);
        std::vector<Entry> items = liveEntries(legacy->ownTid);
        std::sort(items.begin(), items.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
        // Items that clash with different content in the passport space move below a folder
        // named after the legacy account, so nothing of either side is overwritten.
        std::string prefix = "/" + legacy->name;
        for (int n = 2; entry(passport->ownTid, prefix) && !entry(passport->ownTid, prefix)->deleted; ++n)
            prefix = "/" + legacy->name + " " + std::to_string(n);
        std::set<std::string> relocated;
        uint64_t now = nowSec();
        int64_t added = 0;
        for (const auto& e : items) {
            std::string target = e.path;
            bool parentMoved = false;
            for (std::string p = parentPath(e.path); p != "/"; p = parentPath(p))
                if (relocated.count(p)) {
                    parentMoved = true;
                    break;
                }
            auto existing = entry(passport->ownTid, e.path);
            bool live = existing && !existing->deleted;
            if (parentMoved) {
                target = prefix + e.path;
            } else if (live) {
                bool same = existing->isDir == e.isDir && (e.isDir || existing->gcid == e.gcid);
                if (same)
                    continue;
                relocated.insert(e.path);
                target = prefix + e.path;
            }
            ensureParents(passport->ownTid, target, now, touched);
            Entry ne = e;
            ne.path = target;
            ne.version = bumpVersion(passport->ownTid);
            putEntry(passport->ownTid, ne);
            addItems(passportUid, 1);
            if (!e.isDir)
                added += static_cast<int64_t>(e.size);
            touched.insert(passport->ownTid);
        }
        addUsed(passportUid, added);
        db_.prepare("UPDATE users SET merged_into=? WHERE uid=?").args(passportUid, legacyUid).run();
        db_.prepare("UPDATE sessions SET revoked=1 WHERE uid=?").args(legacyUid).run();
        db_.prepare("DELETE FROM tokens WHERE uid=?").args(legacyUid).run();
        tx.commit();
    }
    for (auto tid : touched)
        notifyTree(tid);
    return true;
}

// ---- tokens and sessions ----

std::string Service::issueToken(TokenKind kind, uint64_t uid, uint64_t ttlMs, size_t nBytes) {
    std::string token = randomHex(nBytes);
    std::lock_guard lock(db_.mutex());
    db_.prepare("DELETE FROM tokens WHERE expires<?").args(nowMs()).run();
    db_.prepare("INSERT INTO tokens(hash, kind, uid, expires) VALUES(?, ?, ?, ?)")
        .args(DbBlob{hashKey(kind, token)}, static_cast<int>(kind), uid, nowMs() + ttlMs)
        .run();
    return token;
}

std::optional<uint64_t> Service::tokenOwner(TokenKind kind, const std::string& token) {
    if (token.empty() || token.size() > 256)
        return std::nullopt;
    Database::Read rd(db_);
    auto s = rd.prepare("SELECT uid, expires FROM tokens WHERE hash=? AND kind=?");
    s.args(DbBlob{hashKey(kind, token)}, static_cast<int>(kind));
    if (!s.step() || s.u64(1) <= nowMs())
        return std::nullopt;
    return s.u64(0);
}

std::optional<uint64_t> Service::tokenExpiry(TokenKind kind, const std::string& token) {
    Database::Read rd(db_);
    auto s = rd.prepare("SELECT expires FROM tokens WHERE hash=? AND kind=?");
    s.args(DbBlob{hashKey(kind, token)}, static_cast<int>(kind));
    if (!s.step())
        return std::nullopt;
    return s.u64(0);
}

void Service::revokeToken(TokenKind kind, const std::string& token) {
    std::lock_guard lock(db_.mutex());
    db_.prepare("DELETE FROM tokens WHERE hash=? AND kind=?")
        .args(DbBlob{hashKey(kind, token)}, static_cast<int>(kind))
        .run();
}

void Service::expireTokens(uint64_t uid, int kind) {
    std::lock_guard lock(db_.mutex());
    if (kind == 0)
        db_.prepare("UPDATE tokens SET expires=0 WHERE uid=?").args(uid).run();
    else
        db_.prepare("UPDATE tokens SET expires=0 WHERE uid=? AND kind=?").args(uid, kind).run();
}

Bytes Service::newSession(uint64_t uid) {
    Bytes sid = randomBytes(16);
    uint64_t ttl = static_cast<uint64_t>(settingInt("sessionTtl")) * 1000;
    std::lock_guard lock(db_.mutex());
    db_.prepare("DELETE FROM sessions WHERE expires<?").args(nowMs() - 7ull * 86400 * 1000).run();
    db_.prepare("INSERT INTO sessions(hash, uid, expires) VALUES(?, ?, ?)")
        .args(DbBlob{sha256(sid)}, uid, nowMs() + ttl)
        .run();
    return sid;
}

SessionCheck Service::checkSession(const Bytes& sid, uint64_t headerUid) {
    SessionCheck r;
    if (sid.empty() || sid.size() > 64)
        return r;
    Database::Read rd(db_);
    auto s = rd.prepare("SELECT uid, expires, revoked FROM sessions WHERE hash=?");
    s.args(DbBlob{sha256(sid)});
    if (!s.step())
        return r;
    r.uid = s.u64(0);
    if (s.i64(2))
        r.status = code::kSessionRevoked;
    else if (s.u64(1) <= nowMs())
        r.status = code::kSessionExpired;
    else if (r.uid != headerUid)
        r.status = code::kSessionOtherUser;
    else {
        auto u = rd.prepare("SELECT merged_into FROM users WHERE uid=?");
        u.args(r.uid);
        r.status = (u.step() && u.i64(0) == 0) ? code::kOk : code::kAccountGone;
    }
    return r;
}

void Service::expireSessions(uint64_t uid, bool revoke) {
    std::lock_guard lock(db_.mutex());
    if (revoke)
        db_.prepare("UPDATE sessions SET revoked=1 WHERE uid=?").args(uid).run();
    else
        db_.prepare("UPDATE sessions SET expires=0 WHERE uid=?").args(uid).run();
}

void Service::addPendingActivation(uint64_t uid, const Bytes& peer) {
    std::lock_guard lock(db_.mutex());
    db_.prepare("INSERT INTO activations(uid, peer, expires) VALUES(?, ?, ?)")
        .args(uid, DbBlob{peer}, nowMs() + 600000)
        .run();
}

bool Service::takePendingActivation(uint64_t uid, const Bytes& peer) {
    std::lock_guard lock(db_.mutex());
    auto s = db_.prepare("SELECT 1 FROM activations WHERE uid=? AND peer=? AND expires>?");
    s.args(uid, DbBlob{peer}, nowMs());
    bool found = s.step();
    db_.prepare("DELETE FROM activations WHERE uid=? OR expires<?").args(found ? uid : 0, nowMs()).run();
    return found;
}

// ---- trees ----

std::vector<UserTree> Service::userTrees(uint64_t uid) {
    Database::Read rd(db_);
    std::vector<UserTree> out;
    auto u = rd.prepare("SELECT own_tid FROM users WHERE uid=?");
    u.args(uid);
    if (!u.step())
        return out;
    UserTree own;
    own.tid = u.u64(0);
    own.version = treeVersion(own.tid);
    own.path = "/";
    out.push_back(own);
    auto s = rd.prepare(
        "SELECT m.tid, m.status, m.mount, t.version FROM members m JOIN trees t ON t.tid=m.tid WHERE m.uid=? "
        "ORDER BY m.tid");
    s.args(uid);
    while (s.step()) {
        UserTree t;
        t.tid = s.u64(0);
        t.nsid = t.tid;
        t.status = static_cast<uint16_t>(s.i64(1));
        t.path = s.text(2);
        t.version = static_cast<uint32_t>(s.i64(3));
        out.push_back(t);
    }
    return out;
}

uint32_t Service::treeVersion(uint64_t tid) {
    Database::Read rd(db_);
    auto s = rd.prepare("SELECT version FROM trees WHERE tid=?");
    s.args(tid);
    return s.step() ? static_cast<uint32_t>(s.i64(0)) : 0;
}

uint32_t Service::bumpVersion(uint64_t tid) {
    db_.prepare("UPDATE trees SET version=version+1 WHERE tid=?").args(tid).run();
    return treeVersion(tid);
}

uint64_t Service::treeOwner(uint64_t tid) {
    auto s = db_.prepare("SELECT owner FROM trees WHERE tid=?");
    s.args(tid);
    return s.step() ? s.u64(0) : 0;
}

void Service::addUsed(uint64_t uid, int64_t delta) {
    if (delta == 0)
        return;
    db_.prepare("UPDATE users SET used_storage=MAX(0, used_storage+?) WHERE uid=?").args(delta, uid).run();
}

static Entry readEntry(Stmt& s) {
    Entry e;
    e.path = s.text(0);
    e.isDir = s.i64(1) != 0;
    e.gcid = s.text(2);
    e.size = s.u64(3);
    e.mtime = s.u64(4);
    e.selvoId = s.text(5);
    e.version = static_cast<uint32_t>(s.i64(6));
    e.deleted = s.i64(7) != 0;
    return e;
}

static const char* kEntryColumns = "path, is_dir, gcid, size, mtime, selvo_id, version, deleted";

std::optional<Entry> Service::entry(uint64_t tid, const std::string& path) {
    Database::Read rd(db_);
    auto s = rd.prepare(std::string("SELECT ") + kEntryColumns + " FROM entries WHERE tid=? AND path=?");
    s.args(tid, path);
    if (!s.step())
        return std::nullopt;
    return readEntry(s);
}

std::vector<Entry> Service::liveEntries(uint64_t tid) {
    Database::Read rd(db_);
    std::vector<Entry> out;
    auto s = rd.prepare(std::string("SELECT ") + kEntryColumns +
                        " FROM entries WHERE tid=? AND deleted=0 ORDER BY path");
    s.args(tid);
    while (s.step())
        out.push_back(readEntry(s));
    return out;
}

void Service::putEntry(uint64_t tid, const Entry& e) {
    db_.prepare(
           "INSERT OR REPLACE INTO entries(tid, path, is_dir, gcid, size, mtime, selvo_id, version, deleted) "
           "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .args(tid, e.path, e.isDir ? 1 : 0, e.gcid, e.size, e.mtime, e.selvoId, e.version, e.deleted ? 1 : 0)
        .run();
}

std::vector<std::string> Service::missingParents(uint64_t tid, const std::string& path) {
    std::vector<std::string> missing;
    for (std::string p = parentPath(path); p != "/"; p = parentPath(p)) {
        auto e = entry(tid, p);
        if (e && !e->deleted)
            break;
        missing.push_back(p);
    }
    return missing;
}

uint64_t Service::ownedItems(uint64_t uid) {
    Database::Read rd(db_);
    auto s = rd.prepare("SELECT items FROM user_items WHERE uid=?");
    s.args(uid);
    return s.step() ? s.u64(0) : 0;
}

void Service::addItems(uint64_t uid, int64_t delta) {
    if (delta == 0)
        return;
    db_.prepare("INSERT OR IGNORE INTO user_items(uid, items) VALUES(?, 0)").args(uid).run();
    db_.prepare("UPDATE user_items SET items=MAX(0, items+?) WHERE uid=?").args(delta, uid).run();
}

void Service::ensureParents(uint64_t tid, const std::string& path, uint64_t mtime,
                            std::set<uint64_t>& touched) {
    std::vector<std::string> missing = missingParents(tid, path);
    if (!missing.empty())
        addItems(treeOwner(tid), static_cast<int64_t>(missing.size()));
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        Entry d;
        d.path = *it;
        d.isDir = true;
        d.gcid = kEmptyGcid;
        d.mtime = mtime;
        d.version = bumpVersion(tid);
        putEntry(tid, d);
        touched.insert(tid);
    }
}

bool Service::hasLiveChildren(uint64_t tid, const std::string& path) {
    // Children sort between "path/" and "path0" ('0' follows '/').
    auto s = db_.prepare("SELECT 1 FROM entries WHERE tid=? AND deleted=0 AND path>? AND path<? LIMIT 1");
    s.args(tid, path + "/", path + "0");
    return s.step();
}

std::vector<UpdateTreeReply> Service::fetchUpdates(uint64_t uid, const std::vector<UpdateRequestTree>& trees,
                                                   uint32_t pageSize) {
    Database::Read rd(db_);
    std::vector<UpdateTreeReply> out;
    auto visible = userTrees(uid);
    uint32_t budget = std::max<uint32_t>(1, pageSize);
    for (const auto& req : trees) {
        auto it = std::find_if(visible.begin(), visible.end(),
                               [&](const UserTree& t) { return t.nsid == req.nsid; });
        if (it == visible.end() || !(it->nsid == 0 || isStatusOfTreeVisible(it->status)))
            continue;
        UpdateTreeReply r;
        r.nsid = req.nsid;
        r.version = it->version;
        uint32_t from = req.localVersion;
        bool snapshot = from == 0 || from > it->version;
        if (snapshot)
            from = 0;
        r.endVersion = from;
        if (budget > 0 && from < it->version) {
            auto s =
                rd.prepare(std::string("SELECT ") + kEntryColumns +
                           " FROM entries WHERE tid=? AND version>? AND (deleted=0 OR ?=1) ORDER BY version "
                           "LIMIT ?");
            s.args(it->tid, from, snapshot ? 0 : 1, budget + 1);
            while (s.step())
                r.changes.push_back(readEntry(s));
            // One row beyond the budget tells that more remain: the page then ends at its last row.
            if (r.changes.size() > budget) {
                r.changes.pop_back();
                r.endVersion = r.changes.back().version;
            } else {
                r.endVersion = it->version;
            }
            budget -= static_cast<uint32_t>(r.changes.size());
        } else if (from >= it->version) {
            r.endVersion = it->version;
        }
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<Entry> Service::listChildren(uint64_t tid, const std::string& inner, bool foldersOnly) {
    Database::Read rd(db_);
    std::vector<Entry> out;
    std::string base = inner == "/" ? std::string() : inner;
    auto s = rd.prepare(std::string("SELECT ") + kEntryColumns +
                        " FROM entries WHERE tid=? AND deleted=0 AND path>? AND path<? ORDER BY path");
    s.args(tid, base + "/", base + "0");
    while (s.step()) {
        Entry e = readEntry(s);
        if (e.path.find('/', base.size() + 1) != std::string::npos)
            continue; // deeper than one level
        if (foldersOnly && !e.isDir)
            continue;
        out.push_back(std::move(e));
    }
    return out;
}

std::optional<Service::Resolved> Service::resolvePath(uint64_t uid, const std::string& path) {
    Database::Read rd(db_);
    auto u = rd.prepare("SELECT own_tid FROM users WHERE uid=?");
    u.args(uid);
    if (!u.step())
        return std::nullopt;
    Resolved r;
    r.tid = u.u64(0);
    r.inner = path;
    auto s = rd.prepare("SELECT tid, status, mount FROM members WHERE uid=?");
    s.args(uid);
    size_t best = 0;
    while (s.step()) {
        std::string mount = s.text(2);
        if (mount.empty() || mount == "/")
            continue;
        bool under =
            path == mount || (path.size() > mount.size() && path.compare(0, mount.size(), mount) == 0 &&
                              path[mount.size()] == '/');
        if (under && mount.size() > best) {
            best = mount.size();
            r.tid = s.u64(0);
            r.memberStatus = static_cast<uint16_t>(s.i64(1));
            r.mount = mount;
            r.isMountRoot = path == mount;
            r.inner = r.isMountRoot ? "/" : path.substr(mount.size());
        }
    }
    return r;
}

CommitReply Service::commit(uint64_t uid, const std::vector<CommitEntry>& entries) {
    CommitReply reply;
    std::set<uint64_t> touched;
    auto user = userById(uid);
    if (!user)
        return reply;
    const uint64_t maxItems = static_cast<uint64_t>(std::max<int64_t>(0, settingInt("maxItemsPerUser")));
    size_t implicitFolders = 0;
    {
        Database::Tx tx(db_);
        uint32_t ownBefore = treeVersion(user->ownTid);
        uint32_t clientOwnVersion = UINT32_MAX;
        for (const auto& ce : entries) {
            uint16_t st = code::kOk;
            auto apply = [&]() -> uint16_t {
                if ((ce.actionType != 1 && ce.actionType != 2) || !isValidTreePath(ce.path))
                    return code::kBadPath;
                auto res = resolvePath(uid, ce.path);
                if (!res)
                    return code::kNoTree;
                if (!res->mount.empty() && !isStatusOfTreeVisible(res->memberStatus))
                    return code::kNoPermission;
                if (res->mount.empty())
                    clientOwnVersion = std::min(clientOwnVersion, ce.version);
                if (res->isMountRoot) {
                    // The mount point of a shared folder: a folder set is already true; a member
                    // deleting it leaves the folder, the owner cannot delete it this way.
                    if (ce.actionType == 2) {
                        if (res->memberStatus != 3)
                            return code::kNoPermission;
                        db_.prepare("UPDATE members SET status=4 WHERE tid=? AND uid=?")
                            .args(res->tid, uid)
                            .run();
                        db_.prepare("UPDATE shares SET revoked=1 WHERE tid=? AND uid=?")
                            .args(res->tid, uid)
                            .run();
                    }
                    return code::kOk;
                }
                const uint64_t tid = res->tid;
                const std::string& inner = res->inner;
                auto cur = entry(tid, inner);
                bool live = cur && !cur->deleted;
                std::string oldHex = toLower(toHex(ce.oldGcid));
                uint64_t owner = treeOwner(tid);
                if (ce.actionType == 1) {
                    bool isDir = ce.isDir != 0;
                    std::string gcid = isDir ? std::string(kEmptyGcid) : toLower(toHex(ce.gcid));
                    for (std::string p = parentPath(inner); p != "/"; p = parentPath(p)) {
                        auto pe = entry(tid, p);
                        if (pe && !pe->deleted && !pe->isDir)
                            return code::kTypeClash;
                    }
                    if (live && cur->isDir != isDir)
                        return code::kStale; // the other kind is there now
                    if (live && isDir)
                        return code::kOk;
                    uint64_t size = isDir ? 0 : ce.size;
                    std::string selvoId = ce.selvoId;
                    if (!isDir) {
                        if (gcid.size() != 40)
                            return code::kContentRefused;
                        if (gcid == kEmptyGcid) {
                            if (size != 0)
                                return code::kContentRefused;
                            auto f = selvoId.empty() ? std::nullopt : fileById(selvoId);
                            if (!f || f->gcid != gcid)
                                selvoId = fileByGcid(gcid)->id;
                        } else {
                            std::optional<FileRecord> f =
                                selvoId.empty() ? fileByGcid(gcid) : fileById(selvoId);
                            if (!f || f->gcid != gcid || f->size != size)
                                return code::kContentRefused;
                            selvoId = f->id;
                        }
                    }
                    if (live) {
                        if (cur->gcid == gcid)
                            return code::kOk; // this content is already the path's content
                        if (oldHex != cur->gcid)
                            return code::kStale; // written over content this client has not seen
                    }
                    int64_t delta = static_cast<int64_t>(size) - (live ? static_cast<int64_t>(cur->size) : 0);
                    if (!isDir && delta > 0) {
                        auto ou = userById(owner);
                        if (ou && ou->usedStorage + static_cast<uint64_t>(delta) > ou->maxStorage)
                            return code::kQuota;
                    }
                    // Items count against the owner's item limit as bytes count against the
                    // quota, and one message creates a bounded number of implicit folders.
                    size_t parents = missingParents(tid, inner).size();
                    if (implicitFolders + parents > kMaxImplicitFoldersPerMessage)
                        return code::kQuota;
                    uint64_t newItems = parents + (live ? 0 : 1);
                    if (newItems > 0 && ownedItems(owner) + newItems > maxItems)
                        return code::kQuota;
                    implicitFolders += parents;
                    ensureParents(tid, inner, ce.mtime, touched);
                    if (!live)
                        addItems(owner, 1);
                    Entry e;
                    e.path = inner;
                    e.isDir = isDir;
                    e.gcid = gcid;
                    e.size = size;
                    e.mtime = ce.mtime;
                    e.selvoId = isDir ? std::string() : selvoId;
                    e.version = bumpVersion(tid);
                    putEntry(tid, e);
                    addUsed(owner, delta);
                } else {
                    if (!live)
                        return code::kOk; // already gone
                    if (cur->isDir) {
                        if (hasLiveChildren(tid, inner))
                            return code::kStale; // holds items the deleting client has not removed
                    } else if (oldHex != cur->gcid) {
                        return code::kStale;
                    }
                    Entry e = *cur;
                    e.deleted = true;
                    e.version = bumpVersion(tid);
                    putEntry(tid, e);
                    addItems(owner, -1);
                    // Links to the removed item end with it, also when the path is used again.
                    db_.prepare("UPDATE shares SET revoked=1 WHERE tid=? AND path=?").args(tid, inner).run();
                    if (!cur->isDir)
                        addUsed(owner, -static_cast<int64_t>(cur->size));
                }
                touched.insert(tid);
                return code::kOk;
            };
            st = apply();
            reply.outcomes.emplace_back(ce.actionId, st);
        }
        // The own tree's new version is reported only when every change between the version the
        // client holds and now is its own; otherwise it keeps its version and fetches the feed,
        // so no change by another device is skipped.
        if (!entries.empty()) {
            uint32_t after = treeVersion(user->ownTid);
            uint32_t reported = after;
            if (clientOwnVersion == UINT32_MAX)
                clientOwnVersion = entries.front().version;
            if (clientOwnVersion != ownBefore)
                reported = std::min(clientOwnVersion, after);
            reply.versions.emplace_back(0, reported);
        }
        tx.commit();
    }
    auto u = userById(uid);
    reply.used = u ? u->usedStorage : 0;
    reply.max = u ? u->maxStorage : 0;
    for (auto tid : touched)
        notifyTree(tid);
    bool anyStale = std::any_of(reply.outcomes.begin(), reply.outcomes.end(),
                                [](const auto& o) { return o.second == code::kStale; });
    if (anyStale)
        notifyUser(uid); // the refused client fetches the feed and resolves its conflict
    return reply;
}

// ---- shared folders ----

uint64_t Service::createSharedFolder(uint64_t owner, const std::string& mount) {
    if (!isValidTreePath(mount))
        throw std::invalid_argument("invalid mount path");
    if (!userById(owner))
        throw std::invalid_argument("unknown user");
    uint64_t tid;
    {
        Database::Tx tx(db_);
        db_.prepare("INSERT INTO trees(owner, shared, version) VALUES(?, 1, 0)").args(owner).run();
        tid = static_cast<uint64_t>(db_.lastInsertId());
        db_.prepare("INSERT INTO members(tid, uid, status, mount) VALUES(?, ?, 0, ?)")
            .args(tid, owner, mount)
            .run();
        tx.commit();
    }
    notifyUser(owner);
    return tid;
}

void Service::setMembership(uint64_t tid, uint64_t uid, uint16_t status, const std::string& mount) {
    if (!userById(uid))
        throw std::invalid_argument("unknown user");
    if (!mount.empty() && !isValidTreePath(mount))
        throw std::invalid_argument("invalid mount path");
    {
        std::lock_guard lock(db_.mutex());
        auto t = db_.prepare("SELECT shared FROM trees WHERE tid=?");
        t.args(tid);
        if (!t.step() || t.i64(0) != 1)
            throw std::invalid_argument("no such shared folder");
        db_.prepare(
               "INSERT INTO members(tid, uid, status, mount) VALUES(?, ?, ?, ?) ON CONFLICT(tid, uid) DO "
               "UPDATE SET status=excluded.status, mount=CASE WHEN excluded.mount='' THEN mount ELSE "
               "excluded.mount END")
            .args(tid, uid, status, mount)
            .run();
        if (!isStatusOfTreeVisible(status)) // leaving ends the member's links into the folder
            db_.prepare("UPDATE shares SET revoked=1 WHERE tid=? AND uid=?").args(tid, uid).run();
    }
    notifyUser(uid);
}

std::vector<uint64_t> Service::treeMembers(uint64_t tid) {
    Database::Read rd(db_);
    std::vector<uint64_t> out;
    auto o = rd.prepare("SELECT owner, shared FROM trees WHERE tid=?");
    o.args(tid);
    if (!o.step())
        return out;
    if (o.i64(1) == 0) {
        out.push_back(o.u64(0));
        return out;
    }
    auto s = rd.prepare("SELECT uid FROM members WHERE tid=? AND status IN (0, 3)");
    s.args(tid);
    while (s.step())
        out.push_back(s.u64(0));
    return out;
}

void Service::notifyTree(uint64_t tid) {
    if (!listener_)
        return;
    for (auto uid : treeMembers(tid))
        listener_(uid);
}

void Service::notifyUser(uint64_t uid) {
    if (listener_)
        listener_(uid);
}

// ---- file service records ----

static FileRecord readFile(Stmt& s) {
    FileRecord f;
    f.id = s.text(0);
    f.gcid = s.text(1);
    f.md5 = s.text(2);
    f.size = s.u64(3);
    f.chunks = decodeManifest(s.blob(4));
    f.name = s.text(5);
    f.ext = s.text(6);
    f.created = s.u64(7);
    return f;
}

static const char* kFileColumns = "id, gcid, md5, size, manifest, name, ext, created";

// The oldest file record matching `where` (one text parameter), if any.
std::optional<FileRecord> Service::fileWhere(const char* where, const std::string& value) {
    Database::Read rd(db_);
    auto s = rd.prepare(std::string("SELECT ") + kFileColumns + " FROM files WHERE " + where +
                        " ORDER BY created LIMIT 1");
    s.args(value);
    if (!s.step())
        return std::nullopt;
    return readFile(s);
}

std::optional<FileRecord> Service::fileById(const std::string& id) {
    return fileWhere("id=?", id);
}

std::optional<FileRecord> Service::fileByGcid(const std::string& gcid) {
    return fileWhere("gcid=?", toLower(gcid));
}

std::optional<FileRecord> Service::fileByMd5(const std::string& md5) {
    return fileWhere("md5=? AND md5<>''", toLower(md5));
}

FileRecord Service::addFile(const std::string& gcid, const std::string& md5, uint64_t size,
                            const std::vector<std::string>& chunkCids, const std::string& name,
                            const std::string& ext) {
    std::lock_guard lock(db_.mutex());
    if (auto existing = fileByGcid(gcid)) {
        if (existing->md5.empty() && !md5.empty())
            db_.prepare("UPDATE files SET md5=? WHERE id=?").args(md5, existing->id).run();
        return *existing;
    }
    FileRecord f;
    f.id = randomHex(16);
    f.gcid = gcid;
    f.md5 = md5;
    f.size = size;
    f.chunks = chunkCids;
    f.name = name;
    f.ext = ext;
    f.created = nowMs();
    Bytes manifest;
    for (const auto& c : chunkCids)
        manifest += fromHex(c).value_or(Bytes());
    db_.prepare("INSERT INTO files(id, gcid, md5, size, manifest, name, ext, created) VALUES(?, ?, ?, ?, ?, "
                "?, ?, ?)")
        .args(f.id, f.gcid, f.md5, f.size, DbBlob{manifest}, f.name, f.ext, f.created)
        .run();
    return f;
}

bool Service::fileInUse(const FileRecord& f) {
    Database::Read rd(db_);
    auto s = rd.prepare("SELECT 1 FROM entries WHERE deleted=0 AND (selvo_id=? OR gcid=?) LIMIT 1");
    s.args(f.id, f.gcid);
    return s.step();
}

void Service::deleteFile(const std::string& id) {
    std::lock_guard lock(db_.mutex());
    db_.prepare("DELETE FROM files WHERE id=?").args(id).run();
}

void Service::addUploader(const std::string& fileId, const std::string& token) {
    std::lock_guard lock(db_.mutex());
    db_.prepare("INSERT OR IGNORE INTO uploads(file_id, token) VALUES(?, ?)")
        .args(fileId, DbBlob{hashKey(kSelvo, token)})
        .run();
}

FileRecord Service::recordUpload(const std::vector<StoredChunk>& chunks, const std::string& gcid,
                                 const std::string& md5, uint64_t size, const std::string& name,
                                 const std::string& ext, const std::string& token) {
    Database::Tx tx(db_);
    std::vector<std::string> cids;
    for (const auto& c : chunks) {
        addChunk(c);
        cids.push_back(toHex(c.digest));
    }
    FileRecord f = addFile(gcid, md5, size, cids, name, ext);
    addUploader(f.id, token);
    tx.commit();
    return f;
}

Service::UploadRelease Service::releaseUpload(const FileRecord& f, const std::string& token) {
    Database::Tx tx(db_);
    std::string hash = hashKey(kSelvo, token);
    {
        auto mine = db_.prepare("SELECT 1 FROM uploads WHERE file_id=? AND token=?");
        mine.args(f.id, DbBlob{hash});
        if (token.empty() || !mine.step())
            return UploadRelease::NotUploader;
    }
    bool others = false;
    {
        auto o = db_.prepare("SELECT 1 FROM uploads WHERE file_id=? AND token<>? LIMIT 1");
        o.args(f.id, DbBlob{hash});
        others = o.step();
    }
    if (!others && fileInUse(f))
        return UploadRelease::InUse;
    db_.prepare("DELETE FROM uploads WHERE file_id=? AND token=?").args(f.id, DbBlob{hash}).run();
    if (!others)
        db_.prepare("DELETE FROM files WHERE id=?").args(f.id).run();
    tx.commit();
    return UploadRelease::Released;
}

void Service::addChunk(const StoredChunk& c) {
    std::lock_guard lock(db_.mutex());
    db_.prepare("INSERT OR IGNORE INTO chunks(cid, md5, size) VALUES(?, ?, ?)")
        .args(toHex(c.digest), c.md5, c.size)
        .run();
}

// The first chunk record matching `where` (one text parameter), if any.
std::optional<StoredChunk> Service::chunkWhere(const char* where, const std::string& value) {
    Database::Read rd(db_);
    auto s = rd.prepare(std::string("SELECT cid, md5, size FROM chunks WHERE ") + where + " LIMIT 1");
    s.args(value);
    if (!s.step())
        return std::nullopt;
    StoredChunk c;
    c.digest = fromHex(s.text(0)).value_or(Bytes());
    c.md5 = s.text(1);
    c.size = s.u64(2);
    return c;
}

std::optional<StoredChunk> Service::chunkByCid(const std::string& cid) {
    return chunkWhere("cid=?", toLower(cid));
}

std::optional<StoredChunk> Service::chunkByMd5(const std::string& md5) {
    return chunkWhere("md5=?", toLower(md5));
}

std::string Service::beginTransaction(uint64_t size, uint32_t number, const std::string& md5,
                                      const std::string& ext) {
    std::string id = randomHex(16);
    sweepTransactions(nowMs() - 86400000ull);
    std::lock_guard lock(db_.mutex());
    db_.prepare("INSERT INTO transactions(id, size, number, md5, ext, created) VALUES(?, ?, ?, ?, ?, ?)")
        .args(id, size, number, md5, ext, nowMs())
        .run();
    return id;
}

void Service::sweepTransactions(uint64_t createdBefore) {
    // Transactions left unfinished are given up, with the chunks only they named: a chunk no
    // other transaction and no file names goes, record and file.
    std::vector<std::string> cids;
    {
        Database::Tx tx(db_);
        auto s = db_.prepare(
            "SELECT DISTINCT c.cid FROM tx_chunks c JOIN transactions t ON t.id=c.txid WHERE t.created<?");
        s.args(createdBefore);
        while (s.step())
            cids.push_back(s.text(0));
        db_.prepare("DELETE FROM tx_chunks WHERE txid IN (SELECT id FROM transactions WHERE created<?)")
            .args(createdBefore)
            .run();
        db_.prepare("DELETE FROM transactions WHERE created<?").args(createdBefore).run();
        tx.commit();
    }
    for (const auto& cid : cids) {
        auto digest = fromHex(cid);
        if (!digest || digest->size() != 20)
            continue;
        std::lock_guard lock(db_.mutex());
        chunks_.removeUnused(cid, [&] {
            auto other = db_.prepare("SELECT 1 FROM tx_chunks WHERE cid=? LIMIT 1");
            other.args(cid);
            if (other.step())
                return false;
            // A manifest holds 20-byte digests back to back; a match at any offset keeps the chunk.
            auto named = db_.prepare("SELECT 1 FROM files WHERE instr(manifest, ?)>0 LIMIT 1");
            named.args(DbBlob{*digest});
            if (named.step())
                return false;
            db_.prepare("DELETE FROM chunks WHERE cid=?").args(cid).run();
            return true;
        });
    }
}

std::optional<Service::Transaction> Service::transaction(const std::string& id) {
    Database::Read rd(db_);
    auto s = rd.prepare("SELECT id, size, number, md5, ext, created FROM transactions WHERE id=?");
    s.args(id);
    if (!s.step())
        return std::nullopt;
    Transaction t;
    t.id = s.text(0);
    t.size = s.u64(1);
    t.number = static_cast<uint32_t>(s.i64(2));
    t.md5 = s.text(3);
    t.ext = s.text(4);
    t.created = s.u64(5);
    return t;
}

void Service::setTransactionChunk(const std::string& txid, uint32_t seq, const std::string& cid) {
    std::lock_guard lock(db_.mutex());
    db_.prepare("INSERT OR REPLACE INTO tx_chunks(txid, seq, cid) VALUES(?, ?, ?)")
        .args(txid, seq, cid)
        .run();
}

std::map<uint32_t, std::string> Service::transactionChunks(const std::string& txid) {
    Database::Read rd(db_);
    std::map<uint32_t, std::string> out;
    auto s = rd.prepare("SELECT seq, cid FROM tx_chunks WHERE txid=?");
    s.args(txid);
    while (s.step())
        out[static_cast<uint32_t>(s.i64(0))] = s.text(1);
    return out;
}

void Service::dropTransaction(const std::string& txid) {
    std::lock_guard lock(db_.mutex());
    db_.prepare("DELETE FROM tx_chunks WHERE txid=?").args(txid).run();
    db_.prepare("DELETE FROM transactions WHERE id=?").args(txid).run();
}

// ---- share links ----

std::string Service::createShare(uint64_t uid, uint64_t tid, const std::string& innerPath,
                                 const std::string& gcid) {
    std::string key = randomHex(12);
    std::lock_guard lock(db_.mutex());
    db_.prepare("INSERT INTO shares(key, uid, tid, path, gcid, created) VALUES(?, ?, ?, ?, ?, ?)")
        .args(key, uid, tid, innerPath, gcid, nowMs())
        .run();
    return key;
}

bool Service::cancelShare(uint64_t uid, const std::string& key) {
    std::lock_guard lock(db_.mutex());
    db_.prepare("UPDATE shares SET revoked=1 WHERE key=? AND uid=?").args(key, uid).run();
    return db_.changes() > 0;
}

std::optional<Service::Share> Service::share(const std::string& key) {
    Database::Read rd(db_);
    auto s = rd.prepare("SELECT key, uid, tid, path, gcid, revoked FROM shares WHERE key=?");
    s.args(key);
    if (!s.step())
        return std::nullopt;
    Share sh;
    sh.key = s.text(0);
    sh.uid = s.u64(1);
    sh.tid = s.u64(2);
    sh.path = s.text(3);
    sh.gcid = s.text(4);
    sh.revoked = s.i64(5) != 0;
    return sh;
}

std::optional<Service::Share> Service::liveShare(const std::string& key) {
    auto sh = share(key);
    if (!sh || sh->revoked)
        return std::nullopt;
    bool visible = false;
    {
        Database::Read rd(db_);
        auto u = rd.prepare("SELECT own_tid, merged_into FROM users WHERE uid=?");
        u.args(sh->uid);
        if (u.step() && u.i64(1) == 0) {
            if (u.u64(0) == sh->tid) {
                visible = true;
            } else {
                auto m = rd.prepare("SELECT status FROM members WHERE tid=? AND uid=?");
                m.args(sh->tid, sh->uid);
                visible = m.step() && isStatusOfTreeVisible(static_cast<int>(m.i64(0)));
            }
        }
        if (visible) {
            auto e = rd.prepare("SELECT deleted FROM entries WHERE tid=? AND path=?");
            e.args(sh->tid, sh->path);
            visible = e.step() && e.i64(0) == 0;
        }
    }
    if (!visible) {
        std::lock_guard lock(db_.mutex());
        db_.prepare("UPDATE shares SET revoked=1 WHERE key=?").args(key).run();
        return std::nullopt;
    }
    return sh;
}

// ---- faults ----

void Service::addFault(const std::string& method, const std::string& pathPrefix, const std::string& kind,
                       int64_t value, int count) {
    std::lock_guard lock(db_.mutex());
    db_.prepare("INSERT INTO faults(method, path, kind, value, remaining) VALUES(?, ?, ?, ?, ?)")
        .args(method, pathPrefix, kind, value, count)
        .run();
}

std::optional<Fault> Service::takeFault(const std::string& method, const std::string& path, int messageType) {
    {
        // Every request asks; without faults it must not wait for a writer.
        Database::Read rd(db_);
        auto any = rd.prepare("SELECT 1 FROM faults WHERE remaining>0 LIMIT 1");
        if (!any.step())
            return std::nullopt;
    }
    std::lock_guard lock(db_.mutex());
    auto s = db_.prepare("SELECT id, method, path, kind, value FROM faults WHERE remaining>0 ORDER BY id");
    int64_t id = -1;
    Fault f;
    while (s.step()) {
        std::string m = s.text(1), p = s.text(2);
        // "lose" with a type and "late" (always a commit) are bound to a metadata message type.
        const bool late = s.text(3) == "late";
        bool byType = late || (s.text(3) == "lose" && s.i64(4) > 0);
        const int64_t type = late ? kLateFaultMessageType : s.i64(4);
        if (byType != (messageType >= 0) || (byType && type != messageType))
            continue;
        if ((m.empty() || m == "*" || m == method) && path.compare(0, p.size(), p) == 0) {
            id = s.i64(0);
            f.kind = s.text(3);
            f.value = s.i64(4);
            break;
        }
    }
    if (id < 0)
        return std::nullopt;
    db_.prepare("UPDATE faults SET remaining=remaining-1 WHERE id=?").args(id).run();
    db_.prepare("DELETE FROM faults WHERE remaining<=0").run();
    return f;
}

void Service::clearFaults() {
    std::lock_guard lock(db_.mutex());
    db_.prepare("DELETE FROM faults").run();
}

// ---- captchas and events ----

std::string Service::newCaptcha(const std::string& name) {
    std::string id = randomHex(8);
    std::string digits = randomBytes(4);
    std::string code;
    for (unsigned char c : digits)
        code.push_back(static_cast<char>('0' + c % 10));
    std::lock_guard lock(db_.mutex());
    db_.prepare("DELETE FROM captchas WHERE expires<?").args(nowMs()).run();
    db_.prepare("INSERT INTO captchas(id, name, code, expires) VALUES(?, ?, ?, ?)")
        .args(id, toLower(name), code, nowMs() + 600000)
        .run();
    return id;
}

std::optional<std::string> Service::captchaCode(const std::string& id) {
    Database::Read rd(db_);
    auto s = rd.prepare("SELECT code FROM captchas WHERE id=? AND expires>?");
    s.args(id, nowMs());
    if (!s.step())
        return std::nullopt;
    return s.text(0);
}

bool Service::checkCaptcha(const std::string& id, const std::string& name, const std::string& answer) {
    std::lock_guard lock(db_.mutex());
    auto s = db_.prepare("SELECT code, name FROM captchas WHERE id=? AND expires>?");
    s.args(id, nowMs());
    bool ok = s.step() && s.text(0) == answer && s.text(1) == toLower(name);
    // A captcha answers one attempt only.
    db_.prepare("DELETE FROM captchas WHERE id=?").args(id).run();
    return ok;
}

void Service::recordEvent(const std::string& kind, const std::string& body) {
    std::lock_guard lock(db_.mutex());
    db_.prepare("INSERT INTO events(kind, body, created) VALUES(?, ?, ?)").args(kind, body, nowMs()).run();
}

int64_t Service::countEvents(const std::string& kind) {
    Database::Read rd(db_);
    auto s = rd.prepare("SELECT COUNT(*) FROM events WHERE kind=?");
    s.args(kind);
    return s.step() ? s.i64(0) : 0;
}

// ---- push hub ----

namespace {
// Bounds of the push state: channels per user (devices and stale allotments) and keys per channel.
constexpr size_t kMaxChannelsPerUser = 32;
constexpr size_t kMaxKeysPerChannel = 64;
} // namespace

std::string PushHub::open(uint64_t uid) {
    std::lock_guard lock(mutex_);
    std::string token = randomHex(16);
    channels_[token] = Channel{uid, ++opened_, {}};
    auto& tokens = byUser_[uid];
    tokens.insert(token);
    while (tokens.size() > kMaxChannelsPerUser) {
        // Drop the user's oldest channel: a device still using it is sent back to allot.
        auto oldest = std::min_element(tokens.begin(), tokens.end(), [&](const auto& a, const auto& b) {
            return channels_[a].opened < channels_[b].opened;
        });
        for (const auto& k : channels_[*oldest].keys) {
            undelivered_.erase(k);
            keyChannel_.erase(k);
        }
        channels_.erase(*oldest);
        tokens.erase(oldest);
    }
    return token;
}

void PushHub::changed(uint64_t uid) {
    {
        std::lock_guard lock(mutex_);
        auto it = byUser_.find(uid);
        if (it == byUser_.end())
            return;
        for (const auto& token : it->second) {
            auto& q = channels_[token].keys;
            // A key not yet delivered already announces the change; bursts make one message.
            if (!q.empty() && undelivered_.count(q.back()))
                continue;
            std::string key = randomHex(12);
            q.push_back(key);
            undelivered_.insert(key);
            keyChannel_[key] = token;
            while (q.size() > kMaxKeysPerChannel) {
                undelivered_.erase(q.front());
                keyChannel_.erase(q.front());
                q.pop_front();
            }
        }
    }
    cv_.notify_all();
}

std::vector<std::string> PushHub::wait(const std::string& token, int timeoutMs, bool& known) {
    std::unique_lock lock(mutex_);
    known = channels_.count(token) > 0;
    if (!known)
        return {};
    auto ready = [&] {
        if (stopped_)
            return true;
        auto it = channels_.find(token);
        if (it == channels_.end())
            return true; // dropped while waiting
        for (const auto& k : it->second.keys)
            if (undelivered_.count(k))
                return true;
        return false;
    };
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
    std::vector<std::string> out;
    auto it = channels_.find(token);
    if (stopped_ || it == channels_.end() || !ready())
        return out;
    for (const auto& k : it->second.keys) {
        out.push_back(k);
        undelivered_.erase(k);
    }
    return out;
}

void PushHub::ack(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = keyChannel_.find(key);
    if (it == keyChannel_.end())
        return;
    auto ch = channels_.find(it->second);
    if (ch != channels_.end()) {
        auto& q = ch->second.keys;
        q.erase(std::remove(q.begin(), q.end(), key), q.end());
    }
    undelivered_.erase(key);
    keyChannel_.erase(it);
}

void PushHub::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    cv_.notify_all();
}

size_t PushHub::pendingCount(uint64_t uid) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    auto it = byUser_.find(uid);
    if (it != byUser_.end())
        for (const auto& token : it->second)
            n += channels_[token].keys.size();
    return n;
}

} // namespace vls
