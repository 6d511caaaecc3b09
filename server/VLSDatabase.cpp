#include "VLSDatabase.h"

#include <sqlite3.h>

#include <stdexcept>

namespace vls {

Stmt::~Stmt() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
}

Stmt& Stmt::bind(int idx, int64_t v) {
    sqlite3_bind_int64(s_, idx, v);
    return *this;
}
Stmt& Stmt::bind(int idx, const std::string& v) {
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

bool Stmt::step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    sqlite3_reset(s_);
    throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db_->db_));
}
void Stmt::run() {
    while (step()) {
    }
    sqlite3_reset(s_);
}
int64_t Stmt::i64(int col) const {
    return sqlite3_column_int64(s_, col);
}
std::string Stmt::text(int col) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, col))) : std::string();
}
std::string Stmt::blob(int col) const {
    auto* p = static_cast<const char*>(sqlite3_column_blob(s_, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, col))) : std::string();
}
bool Stmt::isNull(int col) const {
    return sqlite3_column_type(s_, col) == SQLITE_NULL;
}

Database::Database(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        std::string msg = db_ ? sqlite3_errmsg(db_) : "cannot open";
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error("database " + path + ": " + msg);
    }
    sqlite3_busy_timeout(db_, 10000);
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    exec("PRAGMA foreign_keys=ON");
}

Database::~Database() {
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
        it = cache_.emplace(sql, s).first;
    }
    return Stmt(it->second, this);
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
    db_.exec("BEGIN IMMEDIATE");
}
Database::Tx::~Tx() {
    if (!done_) {
        try {
            db_.exec("ROLLBACK");
        } catch (...) {
        }
    }
}
void Database::Tx::commit() {
    db_.exec("COMMIT");
    done_ = true;
}

} // namespace vls
