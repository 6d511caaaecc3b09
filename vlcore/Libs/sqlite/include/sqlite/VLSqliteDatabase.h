#pragma once

#include "platform/VLError.h"

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <memory>
#include <optional>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

// Errors of this wrapper carry this domain and SQLite's extended result code.
inline constexpr const char* kVLSqliteErrorDomain = "com.vorlen.sqlite";

// One prepared statement. Owned by its database (cached by SQL text) or by the caller.
// Not thread-safe: use it on the thread (queue) that owns the connection.
class VLSqliteStatement {
public:
    enum class Step { Row, Done, Error };

    ~VLSqliteStatement();
    VLSqliteStatement(const VLSqliteStatement&) = delete;
    VLSqliteStatement& operator=(const VLSqliteStatement&) = delete;

    // Parameters are numbered from 1, as in SQLite. A null QString or QByteArray binds NULL.
    bool bind(int index, const QVariant& value);
    bool bindNull(int index);
    bool bindInt64(int index, qint64 value);
    bool bindDouble(int index, double value);
    bool bindText(int index, const QString& value);
    bool bindBlob(int index, const QByteArray& value);
    bool bindAll(const QVariantList& values); // binds values to 1..n
    int parameterCount() const;

    Step step();
    void reset(); // resets and clears the bindings

    int columnCount() const;
    QString columnName(int column) const;
    bool isNull(int column) const;
    qint64 int64(int column) const;
    double real(int column) const;
    QString text(int column) const;    // NULL reads as a null QString
    QByteArray blob(int column) const; // NULL reads as a null QByteArray
    QVariant value(int column) const;  // by the column's storage class

    const QString& sql() const { return m_sql; }
    sqlite3_stmt* handle() const { return m_stmt; }

private:
    friend class VLSqliteDatabase;
    VLSqliteStatement(sqlite3_stmt* stmt, QString sql) : m_stmt(stmt), m_sql(std::move(sql)) {}
    sqlite3_stmt* m_stmt;
    QString m_sql;
};

// The rows of one query. Reading ends (and the statement is reset for reuse) when next() returns
// false or the result set is destroyed; error() tells whether the end was an error.
class VLSqliteResultSet {
public:
    VLSqliteResultSet() = default;
    VLSqliteResultSet(std::shared_ptr<VLSqliteStatement> statement, VLError error);
    ~VLSqliteResultSet();
    VLSqliteResultSet(VLSqliteResultSet&& other) noexcept;
    VLSqliteResultSet& operator=(VLSqliteResultSet&& other) noexcept;
    VLSqliteResultSet(const VLSqliteResultSet&) = delete;
    VLSqliteResultSet& operator=(const VLSqliteResultSet&) = delete;

    bool next();
    void close();
    const VLError& error() const { return m_error; }

    int columnCount() const { return m_statement ? m_statement->columnCount() : 0; }
    QString columnName(int column) const { return m_statement->columnName(column); }
    bool isNull(int column) const { return m_statement->isNull(column); }
    qint64 int64(int column) const { return m_statement->int64(column); }
    double real(int column) const { return m_statement->real(column); }
    QString text(int column) const { return m_statement->text(column); }
    QByteArray blob(int column) const { return m_statement->blob(column); }
    QVariant value(int column) const { return m_statement->value(column); }

private:
    std::shared_ptr<VLSqliteStatement> m_statement;
    VLError m_error;
    bool m_done = false;
};

// One connection to one database file. Statements prepared through statement() are kept per SQL
// text for the life of the connection. Not thread-safe: confine a database to one thread or queue
// (VLSqliteQueue does that).
class VLSqliteDatabase {
public:
    enum class OpenMode { ReadOnly, ReadWrite, ReadWriteCreate };

    explicit VLSqliteDatabase(QString path);
    ~VLSqliteDatabase();
    VLSqliteDatabase(const VLSqliteDatabase&) = delete;
    VLSqliteDatabase& operator=(const VLSqliteDatabase&) = delete;

    const QString& path() const { return m_path; }

    // Opens the file. A file that is not a database is only noticed by the first statement.
    VLError open(OpenMode mode = OpenMode::ReadWriteCreate);
    void close();
    bool isOpen() const { return m_db != nullptr; }
    void setBusyTimeout(int milliseconds);

    // Runs SQL without parameters; several statements separated by ";" are allowed.
    VLError executeScript(const QString& sql);
    // Runs one statement with positional parameters, discarding any rows.
    VLError execute(const QString& sql, const QVariantList& params = {});
    // Runs one query; rows are read through the result set before the next use of the same SQL.
    VLSqliteResultSet query(const QString& sql, const QVariantList& params = {});
    // The first column of the first row, or nullopt when there is no row or on error.
    std::optional<QVariant> valueForQuery(const QString& sql, const QVariantList& params = {});
    std::optional<QString> stringForQuery(const QString& sql, const QVariantList& params = {});

    // The cached prepared statement for sql, reset and with cleared bindings; null with error set.
    std::shared_ptr<VLSqliteStatement> statement(const QString& sql, VLError* error = nullptr);
    // A statement prepared for one use, not cached.
    std::shared_ptr<VLSqliteStatement> prepare(const QString& sql, VLError* error = nullptr);

    VLError beginTransaction(bool immediate = true);
    VLError commit();
    VLError rollback();
    bool isInTransaction() const;

    qint64 lastInsertRowId() const;
    int changes() const;
    VLError lastError() const; // the connection's last error as a VLError (or none)
    int lastErrorCode() const; // the extended result code

    sqlite3* handle() const { return m_db; }

private:
    QString m_path;
    sqlite3* m_db = nullptr;
    std::unordered_map<QString, std::shared_ptr<VLSqliteStatement>> m_cache;
};
