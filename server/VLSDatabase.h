// Thin SQLite access for the service: one connection in WAL mode, statements prepared once
// and kept per query text, and a lock that serialises users of the connection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

// A prepared statement borrowed from the cache; reset on destruction.
class Stmt {
public:
    Stmt(sqlite3_stmt* s, Database* db) : s_(s), db_(db) {}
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
    Database* db_;
};

class Database {
public:
    explicit Database(const std::string& path); // throws std::runtime_error
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Callers take the lock for a whole unit of work; statements must not outlive it.
    std::recursive_mutex& mutex() { return mutex_; }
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
        std::lock_guard<std::recursive_mutex> lock_;
        bool done_ = false;
    };

private:
    friend class Stmt;
    sqlite3* db_ = nullptr;
    std::recursive_mutex mutex_;
    std::map<std::string, sqlite3_stmt*> cache_;
};

} // namespace vls
