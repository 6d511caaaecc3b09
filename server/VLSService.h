// The service's state: accounts, credentials, sessions, trees and their versions, the file
// records of the file service, share links, settings and injected faults. Everything lives in
// one SQLite database inside the data folder, so the state survives a restart and the admin
// command line can work on it while the server runs. Every method is safe to call from any
// thread: each takes the database lock for its unit of work.
#pragma once

#include "VLSDatabase.h"
#include "VLSStorage.h"
#include "VLSUtil.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vls {

// Status codes of the metadata protocol answered by the service.
namespace code {
inline constexpr uint16_t kOk = 0;
inline constexpr uint16_t kBadRequest = 10001;
inline constexpr uint16_t kForcedUpdate = 10223;
inline constexpr uint16_t kMergeable = 10234;
inline constexpr uint16_t kLegacyAccount = 10235;
inline constexpr uint16_t kNotActivated = 10236;
inline constexpr uint16_t kMergeRefused = 10240;
inline constexpr uint16_t kSessionUnknown = 10301;
inline constexpr uint16_t kSessionExpired = 10302;
inline constexpr uint16_t kSessionOtherUser = 10303;
inline constexpr uint16_t kSessionRevoked = 10304;
inline constexpr uint16_t kAccountGone = 10401;
inline constexpr uint16_t kContentRefused = 10601;
inline constexpr uint16_t kStale = 10602;
inline constexpr uint16_t kTypeClash = 10741;
inline constexpr uint16_t kQuota = 10801;
inline constexpr uint16_t kBadPath = 14201;
inline constexpr uint16_t kNoPermission = 14301;
inline constexpr uint16_t kNoTree = 14303;
inline constexpr uint16_t kTokenInvalid = 20000;
} // namespace code

struct User {
    uint64_t uid = 0;
    std::string name;
    bool legacy = false;
    bool activated = true;
    std::string email, phone, nick;
    uint64_t maxStorage = 0;
    uint64_t usedStorage = 0;
    uint64_t ownTid = 0;
    uint64_t mergeInto = 0;  // legacy: passport account it is offered to
    uint64_t mergedInto = 0; // legacy: passport account that took it over
    int failures = 0;
    uint64_t lockedUntil = 0; // ms
};

struct Entry {
    std::string path;
    bool isDir = false;
    bool deleted = false;
    std::string gcid; // lowercase hex
    uint64_t size = 0;
    uint64_t mtime = 0;
    std::string selvoId;
    uint32_t version = 0;
};

// One tree as the user sees it: nsid 0 is the user's own space.
struct UserTree {
    uint64_t nsid = 0;
    uint64_t tid = 0;
    uint32_t version = 0;
    uint16_t status = 0; // 0 own or owned, 1 invited, 3 joined, 4 left
    std::string path;    // "/" for the own space, the mount path of a shared folder
};

struct FileRecord {
    std::string id;
    std::string gcid;
    std::string md5;
    uint64_t size = 0;
    std::vector<std::string> chunks; // content ids
    std::string name, ext;
    uint64_t created = 0;
};

struct CommitEntry {
    Bytes actionId;
    uint8_t actionType = 0;
    uint8_t isDir = 0;
    std::string path;
    Bytes oldGcid;
    std::string ext;
    Bytes gcid;
    uint64_t size = 0;
    uint64_t mtime = 0;
    uint64_t nsid = 0;
    uint32_t version = 0;
    uint8_t joinShareType = 0;
    std::string selvoId;
};

// Folders one commit message may create on its own as missing parents of its entries.
inline constexpr size_t kMaxImplicitFoldersPerMessage = 10000;

struct CommitReply {
    uint64_t used = 0, max = 0;
    std::vector<std::pair<Bytes, uint16_t>> outcomes;
    std::vector<std::pair<uint64_t, uint32_t>> versions;
};

struct UpdateRequestTree {
    uint64_t nsid = 0;
    uint32_t localVersion = 0;
};

struct UpdateTreeReply {
    uint64_t nsid = 0;
    uint32_t endVersion = 0;
    uint32_t version = 0;
    std::vector<Entry> changes; // deleted = a delete change; paths inside the tree
};

struct SessionCheck {
    uint16_t status = code::kSessionUnknown;
    uint64_t uid = 0;
};

// A "late" fault holds back the reply of this metadata message type: a commit, applied first.
constexpr int kLateFaultMessageType = 7;

struct Fault {
    std::string kind; // "status", "delay", "drop", "truncate", "corrupt", "lose", "late"
    int64_t value = 0;
};

// Delivers "something changed" to a user's push channel; set by the HTTP layer.
using ChangeListener = std::function<void(uint64_t uid)>;

class Service {
public:
    explicit Service(const std::string& dataDir);

    Database& db() { return db_; }
    ChunkStore& chunks() { return chunks_; }
    const std::string& dataDir() const { return dataDir_; }
    void setChangeListener(ChangeListener l) { listener_ = std::move(l); }

    // Settings (kept in the database, defaults filled on creation).
    std::string setting(const std::string& key) const;
    int64_t settingInt(const std::string& key) const;
    void setSetting(const std::string& key, const std::string& value);
    static const std::map<std::string, std::string>& defaultSettings();

    // Accounts.
    std::optional<User> userById(uint64_t uid);
    std::optional<User> userByName(const std::string& name);
    // Creates an account; throws std::invalid_argument for a taken or invalid name.
    uint64_t createUser(const std::string& name, const std::string& password, bool legacy,
                        bool activated = true);
    bool checkPassword(const User& u, const std::string& password);
    // One password attempt with the captcha and lockout rules, counted atomically however many
    // run at once: the attempt counts as a failure before the slow hash runs and is forgiven when
    // the password is right. A captcha (id and answer) is needed from `captchaAfterFailures`
    // failures on; `lockAfterFailures` failures lock the account for `lockSeconds`.
    enum class PasswordAttempt { Ok, Wrong, Locked, NowLocked, CaptchaRequired, CaptchaWrong, Unknown };
    PasswordAttempt attemptPassword(uint64_t uid, const std::string& password, const std::string& captchaId,
                                    const std::string& captchaAnswer);
    void setPassword(uint64_t uid, const std::string& password);
    void recordLoginFailure(uint64_t uid, int failures, uint64_t lockedUntil);
    void setUserFields(uint64_t uid, const std::string& email, const std::string& phone,
                       const std::string& nick);
    void setQuota(uint64_t uid, uint64_t bytes);
    void setMergeInto(uint64_t legacyUid, uint64_t passportUid);
    std::vector<User> mergeableAccounts(uint64_t passportUid);
    // Moves the legacy account's space into the passport account's own tree and retires the
    // legacy account. False when the pair is not mergeable.
    bool mergeAccounts(uint64_t legacyUid, uint64_t passportUid);
    void activate(uint64_t uid);

    // Secrets are stored as SHA-256 digests only. Kinds below; ttl in milliseconds.
    enum TokenKind { kAccess = 1, kRefresh = 2, kSelvo = 3, kAuthcode = 4 };
    std::string issueToken(TokenKind kind, uint64_t uid, uint64_t ttlMs, size_t nBytes = 24);
    std::optional<uint64_t> tokenOwner(TokenKind kind, const std::string& token); // unexpired only
    std::optional<uint64_t> tokenExpiry(TokenKind kind, const std::string& token);
    void revokeToken(TokenKind kind, const std::string& token);
    void expireTokens(uint64_t uid, int kind); // kind 0: all kinds

    Bytes newSession(uint64_t uid);
    SessionCheck checkSession(const Bytes& sid, uint64_t headerUid);
    void expireSessions(uint64_t uid, bool revoke);

    // Pending site activations, bound to the device that asked.
    void addPendingActivation(uint64_t uid, const Bytes& peer);
    bool takePendingActivation(uint64_t uid, const Bytes& peer);

    // Trees.
    std::vector<UserTree> userTrees(uint64_t uid);
    uint32_t treeVersion(uint64_t tid);
    std::vector<UpdateTreeReply> fetchUpdates(uint64_t uid, const std::vector<UpdateRequestTree>& trees,
                                              uint32_t pageSize);
    std::vector<Entry> listChildren(uint64_t tid, const std::string& innerPath, bool foldersOnly);
    std::vector<Entry> liveEntries(uint64_t tid);
    uint64_t ownedItems(uint64_t uid); // live items of the trees the user owns
    std::optional<Entry> entry(uint64_t tid, const std::string& path);
    CommitReply commit(uint64_t uid, const std::vector<CommitEntry>& entries);
    // Resolves a path of the user's space to (tid, path inside the tree, mount path).
    struct Resolved {
        uint64_t tid = 0;
        std::string inner;
        std::string mount; // empty for the own space
        bool isMountRoot = false;
        uint16_t memberStatus = 0;
    };
    std::optional<Resolved> resolvePath(uint64_t uid, const std::string& path);

    // Shared folders.
    uint64_t createSharedFolder(uint64_t owner, const std::string& mount);
    void setMembership(uint64_t tid, uint64_t uid, uint16_t status, const std::string& mount);
    std::vector<uint64_t> treeMembers(uint64_t tid); // users who see changes (owner and joined)

    // File service records.
    std::optional<FileRecord> fileById(const std::string& id);
    std::optional<FileRecord> fileByGcid(const std::string& gcid);
    std::optional<FileRecord> fileByMd5(const std::string& md5);
    // Records stored content; an existing record of the same content id is returned instead.
    FileRecord addFile(const std::string& gcid, const std::string& md5, uint64_t size,
                       const std::vector<std::string>& chunkCids, const std::string& name,
                       const std::string& ext);
    bool fileInUse(const FileRecord& f);
    void deleteFile(const std::string& id);
    // Uploads are claimed by the file-service token that sent them. Releasing withdraws the
    // caller's claim; the record goes when no claim is left and no tree names the content.
    void addUploader(const std::string& fileId, const std::string& token);
    // A finished upload in one write: its chunks, its file record and the uploader's claim.
    FileRecord recordUpload(const std::vector<StoredChunk>& chunks, const std::string& gcid,
                            const std::string& md5, uint64_t size, const std::string& name,
                            const std::string& ext, const std::string& token);
    enum class UploadRelease { Released, NotUploader, InUse };
    UploadRelease releaseUpload(const FileRecord& f, const std::string& token);
    void addChunk(const StoredChunk& c);
    std::optional<StoredChunk> chunkByCid(const std::string& cid);
    std::optional<StoredChunk> chunkByMd5(const std::string& md5);
    struct Transaction {
        std::string id;
        uint64_t size = 0;
        uint32_t number = 0;
        std::string md5, ext;
        uint64_t created = 0;
    };
    std::string beginTransaction(uint64_t size, uint32_t number, const std::string& md5,
                                 const std::string& ext);
    std::optional<Transaction> transaction(const std::string& id);
    void setTransactionChunk(const std::string& txid, uint32_t seq, const std::string& cid);
    std::map<uint32_t, std::string> transactionChunks(const std::string& txid);
    void dropTransaction(const std::string& txid);
    void sweepTransactions(uint64_t createdBefore); // ms; gives up older unfinished transactions

    // Share links.
    std::string createShare(uint64_t uid, uint64_t tid, const std::string& innerPath,
                            const std::string& gcid);
    bool cancelShare(uint64_t uid, const std::string& key);
    struct Share {
        std::string key;
        uint64_t uid = 0, tid = 0;
        std::string path, gcid;
        bool revoked = false;
    };
    std::optional<Share> share(const std::string& key);
    // A link serves only while its creator can still see its item: a link whose creator lost
    // the account or left the shared folder, or whose item was removed, is revoked for good.
    std::optional<Share> liveShare(const std::string& key);

    // Faults injected by path and method; consumed one request at a time.
    void addFault(const std::string& method, const std::string& pathPrefix, const std::string& kind,
                  int64_t value, int count);
    // messageType < 0: a request as routed (a "lose" fault bound to a metadata message type, or a
    // "late" one, waits for that message); otherwise a metadata message of that type, matched by
    // such faults only. A "late" fault takes commits (kLateFaultMessageType).
    std::optional<Fault> takeFault(const std::string& method, const std::string& path, int messageType = -1);
    void clearFaults();

    // Captchas of the passport.
    std::string newCaptcha(const std::string& name);
    std::optional<std::string> captchaCode(const std::string& id);
    bool checkCaptcha(const std::string& id, const std::string& name, const std::string& answer);

    void recordEvent(const std::string& kind, const std::string& body);
    int64_t countEvents(const std::string& kind);

    void notifyTree(uint64_t tid);
    void notifyUser(uint64_t uid);

private:
    std::optional<FileRecord> fileWhere(const char* where, const std::string& value);
    std::optional<StoredChunk> chunkWhere(const char* where, const std::string& value);
    void migrate();
    static User readUser(Stmt& s);
    uint32_t bumpVersion(uint64_t tid);
    void putEntry(uint64_t tid, const Entry& e);
    void ensureParents(uint64_t tid, const std::string& path, uint64_t mtime, std::set<uint64_t>& touched);
    std::vector<std::string> missingParents(uint64_t tid, const std::string& path); // deepest first
    void addItems(uint64_t uid, int64_t delta);
    uint64_t treeOwner(uint64_t tid);
    void addUsed(uint64_t uid, int64_t delta);
    bool hasLiveChildren(uint64_t tid, const std::string& path);

    std::string dataDir_;
    Database db_;
    ChunkStore chunks_;
    ChangeListener listener_;
};

// The push hub: per-user queues of message keys waiting for delivery and acknowledgement.
// Push channels. Every allotted connection token is a channel of its own: a change of the user's
// space puts a fresh key into each of that user's channels, so every device of the account hears
// of it, whichever of them polls first. Keys stay in their channel until acknowledged.
class PushHub {
public:
    // A new channel for the user; returns its connection token.
    std::string open(uint64_t uid);
    void changed(uint64_t uid);
    // Waits up to `timeoutMs` for keys of the channel not yet delivered; returns them (empty on
    // time-out or stop). `known` is false for a token no channel has (never allotted, or dropped).
    std::vector<std::string> wait(const std::string& token, int timeoutMs, bool& known);
    void ack(const std::string& key);
    void stop();
    // Unacknowledged keys over all of the user's channels.
    size_t pendingCount(uint64_t uid);

private:
    struct Channel {
        uint64_t uid = 0;
        uint64_t opened = 0;          // order of allotment, to drop the oldest channels first
        std::deque<std::string> keys; // not yet acknowledged, oldest first
    };
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::string, Channel> channels_;          // token -> channel
    std::map<uint64_t, std::set<std::string>> byUser_; // uid -> tokens
    std::map<std::string, std::string> keyChannel_;    // key -> token
    std::set<std::string> undelivered_;
    uint64_t opened_ = 0;
    bool stopped_ = false;
};

} // namespace vls
