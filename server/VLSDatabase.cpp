/*
 * Wraps SQLite for the service: one shared connection, guarded by a write mutex that records its
 * owning thread, carries writes and transactions, while a pool of at most 16 read-only connections
 * serves concurrent reads. Each connection caches one prepared statement per SQL text, and a Stmt
 * resets its statement and clears its bindings when destroyed, so the next user of the same SQL
 * starts clean. A Read borrows a pool connection for the calling thread and shares it with nested
 * Reads of the same database through thread-local state. Inside a write, or while the thread reads
 * another database, a Read goes through the writer instead. Tx holds the write mutex from BEGIN
 * IMMEDIATE until it commits or rolls back.
 */
#include "VLSDatabase.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace vls {

// A pooled read connection keeps its own statement cache, because a prepared statement can only
// run on the connection it was prepared on.
struct DbConn {
    sqlite3* db = nullptr;
    std::map<std::string, sqlite3_stmt*> cache;
};

Stmt::~Stmt() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
}

Stmt& Stmt::bind(int idx, int64_t v) {
    sqlite3_bind_int64(s_, idx, v);
    return *this;
}
Stmt& Stmt::bind(int idx, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the argument may be destroyed before the
    // statement is stepped.
    sqlite3_bind_text(s_, idx, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
}
Stmt& Stmt::bind(int idx, const DbBlob& v) {
    sqlite3_bind_blob(s_, idx, v.bytes.data(), static_cast<int>(v.bytes.size()), SQLITE_TRANSIENT);
    return *this;
}
Stmt& Stmt::bindNull(int idx) {
    sqlite3_bind_null(s_, idx);
    return *this;
}

// Returns true for each row and false once done; any other code resets the statement and throws
// with the connection's message.
bool Stmt::step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    sqlite3_reset(s_);
    throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db_));
}
void Stmt::run() {
    // Discards any rows until SQLITE_DONE, then resets the statement so it can run again.
    while (step()) {
    }
    sqlite3_reset(s_);
}
int64_t Stmt::i64(int col) const {
    return sqlite3_column_int64(s_, col);
}
std::string Stmt::text(int col) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    // A NULL column gives an empty string; the length comes from sqlite3_column_bytes, so embedded
    // zero bytes are kept.
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, col))) : std::string();
}
std::string Stmt::blob(int col) const {
    auto* p = static_cast<const char*>(sqlite3_column_blob(s_, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, col))) : std::string();
}
bool Stmt::isNull(int col) const {
    return sqlite3_column_type(s_, col) == SQLITE_NULL;
}

Database::Database(const std::string& path) : path_(path) {
    // The database holds the application secrets and password hashes, so it is readable by its
    // owner only, made so before SQLite opens it: SQLite gives its -wal and -shm files the mode
    // of the database file. Files of an older run are made private too.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        // Only the main file is created; the -wal and -shm files are opened only if an earlier run
        // left them. O_NOFOLLOW refuses a symbolic link at the path, and a failed open is ignored.
        int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (*suffix ? 0 : O_CREAT);
        int fd = ::open((path + suffix).c_str(), flags, 0600);
        if (fd >= 0) {
            ::fchmod(fd, 0600);
            ::close(fd);
        }
    }
    if (sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // SQLite may hand back a handle even when opening fails; it carries the error message and
        // is closed either way.
        std::string msg = db_ ? sqlite3_errmsg(db_) : "cannot open";
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error("database " + path + ": " + msg);
    }
    // A locked database is retried for up to 10 s before a call fails with SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 10000);
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    exec("PRAGMA foreign_keys=ON");
}

Database::~Database() {
    for (auto* c : idleReaders_) {
        for (auto& [k, s] : c->cache)
            sqlite3_finalize(s);
        sqlite3_close(c->db);
        delete c;
    }
    for (auto& [k, s] : cache_)
        sqlite3_finalize(s);
    sqlite3_close(db_);
}

void Database::exec(const std::string& sql) {
    std::lock_guard lock(mutex_);
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "error";
        sqlite3_free(err);
        throw std::runtime_error("database: " + msg + " in " + sql.substr(0, 80));
    }
}

Stmt Database::prepare(const std::string& sql) {
    auto it = cache_.find(sql);
    if (it == cache_.end()) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db_) + " in " +
                                     sql.substr(0, 80));
        // A failed prepare throws before this point, so nothing is cached for bad SQL.
        it = cache_.emplace(sql, s).first;
    }
    return Stmt(it->second, db_);
}

void WriteMutex::lock() {
    m_.lock();
    // depth_ counts nested locks; the owner is set only by the outermost lock and cleared by the
    // last unlock, so heldByCaller holds for the whole nesting.
    if (depth_++ == 0)
        owner_ = std::this_thread::get_id();
}
bool WriteMutex::try_lock() {
    if (!m_.try_lock())
        return false;
    if (depth_++ == 0)
        owner_ = std::this_thread::get_id();
    return true;
}
void WriteMutex::unlock() {
    if (--depth_ == 0)
        owner_ = std::thread::id();
    m_.unlock();
}
bool WriteMutex::heldByCaller() const {
    return owner_.load() == std::this_thread::get_id();
}

namespace {
// The read connection a thread has borrowed, shared by its nested reads.
thread_local Database* tReaderOwner = nullptr;
thread_local DbConn* tReader = nullptr;
thread_local int tReaderDepth = 0;
} // namespace

DbConn* Database::takeReader() {
    std::unique_lock lock(readersMutex_);
    constexpr int kMaxReaders = 16;
    // Waits until an idle connection exists or fewer than 16 have been opened. The count is raised
    // before unlocking, so concurrent callers cannot open more than 16 between them.
    readersFree_.wait(lock, [&] { return !idleReaders_.empty() || readerCount_ < kMaxReaders; });
    if (!idleReaders_.empty()) {
        DbConn* c = idleReaders_.back();
        idleReaders_.pop_back();
        return c;
    }
    ++readerCount_;
    lock.unlock();
    auto* c = new DbConn;
    if (sqlite3_open_v2(path_.c_str(), &c->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(c->db);
        delete c;
        // If opening fails, the reserved slot is given back and one waiter is woken so it can try
        // again.
        std::lock_guard relock(readersMutex_);
        --readerCount_;
        readersFree_.notify_one();
        throw std::runtime_error("database: cannot open a read connection");
    }
    sqlite3_busy_timeout(c->db, 10000);
    // query_only makes a pooled connection refuse any statement that would write.
    sqlite3_exec(c->db, "PRAGMA query_only=1", nullptr, nullptr, nullptr);
    return c;
}

void Database::giveReader(DbConn* c) {
    {
        std::lock_guard lock(readersMutex_);
        idleReaders_.push_back(c);
    }
    readersFree_.notify_one();
}

Database::Read::Read(Database& db) : db_(db) {
    if (db.mutex_.heldByCaller() || (tReaderOwner && tReaderOwner != &db)) {
        // Inside a write the writing connection sees the write's own changes. (A thread
        // reading another database at the same time also reads through the writer.)
        lock_ = std::unique_lock<WriteMutex>(db.mutex_);
        return;
    }
    // A nested Read of the same database reuses the thread's connection and only raises the depth.
    if (tReaderOwner == &db && tReader) {
        conn_ = tReader;
        ++tReaderDepth;
        return;
    }
    conn_ = db.takeReader();
    borrowed_ = true;
    tReaderOwner = &db;
    tReader = conn_;
    tReaderDepth = 1;
}

Database::Read::~Read() {
    // A Read through the writer has no conn_ and releases only its lock.
    if (!conn_)
        return;
    if (--tReaderDepth > 0)
        return;
    // Only the outermost Read clears the thread's state and returns the connection to the pool.
    tReaderOwner = nullptr;
    tReader = nullptr;
    if (borrowed_)
        db_.giveReader(conn_);
}

Stmt Database::Read::prepare(const std::string& sql) {
    if (!conn_)
        return db_.prepare(sql);
    auto it = conn_->cache.find(sql);
    if (it == conn_->cache.end()) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(conn_->db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(conn_->db) + " in " +
                                     sql.substr(0, 80));
        it = conn_->cache.emplace(sql, s).first;
    }
    return Stmt(it->second, conn_->db);
}

int64_t Database::lastInsertId() const {
    return sqlite3_last_insert_rowid(db_);
}
int Database::changes() const {
    return sqlite3_changes(db_);
}
std::string Database::errorMessage() const {
    return sqlite3_errmsg(db_);
}

Database::Tx::Tx(Database& db) : db_(db), lock_(db.mutex_) {
    // BEGIN IMMEDIATE takes SQLite's write lock at once, so a busy database fails here and not
    // partway through the transaction.
    db_.exec("BEGIN IMMEDIATE");
}
Database::Tx::~Tx() {
    if (!done_) {
        // Errors from ROLLBACK are swallowed because the destructor may run while an exception is
        // unwinding.
        try {
            db_.exec("ROLLBACK");
        } catch (...) {
        }
    }
}
void Database::Tx::commit() {
    db_.exec("COMMIT");
    // done_ is set only after COMMIT succeeds, so if COMMIT throws, the destructor still rolls
    // back.
    done_ = true;
}

} // namespace vls
