// Thin SQLite access for the service in WAL mode: one writing connection, used under a lock
// that serialises writers, and a small pool of read-only connections, so that requests that
// only read run beside a writer instead of waiting for it. Statements are prepared once per
// connection and kept per query text.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vls {

using DbValue = std::variant<std::nullptr_t, int64_t, double, std::string>;

struct DbBlob {
    std::string bytes;
};

class Database;
struct DbConn;

// A prepared statement borrowed from the cache; reset on destruction.
class Stmt {
public:
    Stmt(sqlite3_stmt* s, sqlite3* db) : s_(s), db_(db) {}
    ~Stmt();
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& bind(int idx, int64_t v);
    template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, int64_t>) Stmt& bind(int idx, T v) {
        return bind(idx, static_cast<int64_t>(v));
    }
    Stmt& bind(int idx, const std::string& v);
    Stmt& bind(int idx, const char* v) { return bind(idx, std::string(v)); }
    Stmt& bind(int idx, const DbBlob& v);
    Stmt& bindNull(int idx);

    template <typename... A> Stmt& args(const A&... a) {
        int i = 1;
        (bind(i++, a), ...);
        return *this;
    }

    bool step(); // true when a row is available; throws on error
    void run();  // steps to completion
    int64_t i64(int col) const;
    uint64_t u64(int col) const { return static_cast<uint64_t>(i64(col)); }
    std::string text(int col) const;
    std::string blob(int col) const;
    bool isNull(int col) const;

private:
    sqlite3_stmt* s_;
    sqlite3* db_;
};

// The writers' lock: recursive, and it knows whether the calling thread holds it, so that
// reads made inside a write see the write's own changes.
class WriteMutex {
public:
    void lock();
    void unlock();
    bool try_lock();
    bool heldByCaller() const;

private:
    std::recursive_mutex m_;
    std::atomic<std::thread::id> owner_{};
    int depth_ = 0;
};

class Database {
public:
    explicit Database(const std::string& path); // throws std::runtime_error
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Writers take the lock for a whole unit of work; statements must not outlive it.
    WriteMutex& mutex() { return mutex_; }
    void exec(const std::string& sql);
    Stmt prepare(const std::string& sql);
    int64_t lastInsertId() const;
    int changes() const;
    std::string errorMessage() const;

    // A write transaction: BEGIN IMMEDIATE on creation, ROLLBACK unless committed.
    class Tx {
    public:
        explicit Tx(Database& db);
        ~Tx();
        void commit();

    private:
        Database& db_;
        std::lock_guard<WriteMutex> lock_;
        bool done_ = false;
    };

    // A unit of reading: inside a write (the caller holds the lock) it uses the writing
    // connection; otherwise it borrows a read-only connection, shared by nested reads of the
    // same thread. Statements must not outlive it.
    class Read {
    public:
        explicit Read(Database& db);
        ~Read();
        Read(const Read&) = delete;
        Read& operator=(const Read&) = delete;
        Stmt prepare(const std::string& sql);

    private:
        Database& db_;
        std::unique_lock<WriteMutex> lock_; // when the writing connection serves the read
        DbConn* conn_ = nullptr;
        bool borrowed_ = false;
    };

private:
    friend class Stmt;
    DbConn* takeReader();
    void giveReader(DbConn* c);
    std::string path_;
    sqlite3* db_ = nullptr;
    WriteMutex mutex_;
    std::map<std::string, sqlite3_stmt*> cache_;
    std::mutex readersMutex_;
    std::condition_variable readersFree_;
    std::vector<DbConn*> idleReaders_;
    int readerCount_ = 0;
};

} // namespace vls
