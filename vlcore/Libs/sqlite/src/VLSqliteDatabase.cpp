/*
 * Wraps the SQLite C API. VLSqliteDatabase owns one connection and caches one VLSqliteStatement
 * per SQL text, each owning a prepared sqlite3_stmt. VLSqliteResultSet steps a shared statement
 * row by row. query and execute take the cached statement and bind parameters; stepping then
 * happens inside execute or in the result set's next(). Every path that ends a use resets the
 * statement and clears its bindings for the next use of the same SQL, and failures become VLError
 * values carrying the extended result code.
 */
#include "sqlite/VLSqliteDatabase.h"

#include <sqlite3.h>

namespace {

VLError makeError(int code, const QString& message, const QString& sql = {}) {
    QVariantMap info;
    info.insert(VLError::kDescriptionKey, message);
    if (!sql.isEmpty()) {
        info.insert(QStringLiteral("sql"), sql);
    }
    return VLError(kVLSqliteErrorDomain, code, info);
}

VLError connectionError(sqlite3* db, int code, const QString& sql = {}) {
    // With a connection, the message and extended code come from its last failure and code is
    // unused; without one, they come from code itself.
    const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    const int extended = db ? sqlite3_extended_errcode(db) : code;
    return makeError(extended, QString::fromUtf8(message), sql);
}

} // namespace

// ---- VLSqliteStatement

VLSqliteStatement::~VLSqliteStatement() {
    sqlite3_finalize(m_stmt);
}

// Chooses the storage class from the variant's type: integral types and bool bind as 64-bit
// integers, floating types as REAL, QByteArray as BLOB, and anything else as TEXT via toString().
// Invalid and null variants bind NULL before the type is looked at.
bool VLSqliteStatement::bind(int index, const QVariant& value) {
    if (!value.isValid() || value.isNull()) {
        return bindNull(index);
    }
    switch (value.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::UChar:
    case QMetaType::SChar:
        return bindInt64(index, value.toLongLong());
    // Example: 18446744073709551615 binds as -1; int64() reads back -1, and a cast to quint64
    // restores the value.
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        // Unsigned 64-bit values are kept bit for bit in SQLite's signed integers.
        return bindInt64(index, static_cast<qint64>(value.toULongLong()));
    case QMetaType::Double:
    case QMetaType::Float:
        return bindDouble(index, value.toDouble());
    case QMetaType::QByteArray:
        return bindBlob(index, value.toByteArray());
    default:
        return bindText(index, value.toString());
    }
}

bool VLSqliteStatement::bindNull(int index) {
    return sqlite3_bind_null(m_stmt, index) == SQLITE_OK;
}
bool VLSqliteStatement::bindInt64(int index, qint64 value) {
    return sqlite3_bind_int64(m_stmt, index, value) == SQLITE_OK;
}
bool VLSqliteStatement::bindDouble(int index, double value) {
    return sqlite3_bind_double(m_stmt, index, value) == SQLITE_OK;
}
// SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because utf8 is freed on return. A
// null QString binds NULL; an empty non-null one binds ''.
bool VLSqliteStatement::bindText(int index, const QString& value) {
    if (value.isNull()) {
        return bindNull(index);
    }
    const QByteArray utf8 = value.toUtf8();
    return sqlite3_bind_text64(m_stmt, index, utf8.constData(), static_cast<sqlite3_uint64>(utf8.size()),
                               SQLITE_TRANSIENT, SQLITE_UTF8) == SQLITE_OK;
}
bool VLSqliteStatement::bindBlob(int index, const QByteArray& value) {
    if (value.isNull()) {
        return bindNull(index);
    }
    return sqlite3_bind_blob64(m_stmt, index, value.constData(), static_cast<sqlite3_uint64>(value.size()),
                               SQLITE_TRANSIENT) == SQLITE_OK;
}
// Binds values[i] to parameter i + 1 and stops at the first failure; parameters beyond the list
// keep the NULL that reset() left.
bool VLSqliteStatement::bindAll(const QVariantList& values) {
    for (int i = 0; i < values.size(); ++i) {
        if (!bind(i + 1, values.at(i))) {
            return false;
        }
    }
    return true;
}
int VLSqliteStatement::parameterCount() const {
    return sqlite3_bind_parameter_count(m_stmt);
}

VLSqliteStatement::Step VLSqliteStatement::step() {
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) {
        return Step::Row;
    }
    if (rc == SQLITE_DONE) {
        return Step::Done;
    }
    return Step::Error;
}

void VLSqliteStatement::reset() {
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
}

int VLSqliteStatement::columnCount() const {
    return sqlite3_column_count(m_stmt);
}
QString VLSqliteStatement::columnName(int column) const {
    return QString::fromUtf8(sqlite3_column_name(m_stmt, column));
}
bool VLSqliteStatement::isNull(int column) const {
    return sqlite3_column_type(m_stmt, column) == SQLITE_NULL;
}
qint64 VLSqliteStatement::int64(int column) const {
    return sqlite3_column_int64(m_stmt, column);
}
double VLSqliteStatement::real(int column) const {
    return sqlite3_column_double(m_stmt, column);
}

// sqlite3_column_text is called before sqlite3_column_bytes so the count is of the UTF-8 form. A
// NULL column gives a null pointer, and so a null QString.
QString VLSqliteStatement::text(int column) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    if (!p) {
        return {};
    }
    const int n = sqlite3_column_bytes(m_stmt, column);
    if (n == 0) {
        return QString(QLatin1String("")); // empty, not null: NULL and '' stay apart
    }
    return QString::fromUtf8(p, n);
}

// The type is checked first because sqlite3_column_blob also returns null for a zero-length blob.
// That case comes back empty but non-null, so NULL and x'' stay apart.
QByteArray VLSqliteStatement::blob(int column) const {
    if (isNull(column)) {
        return {};
    }
    const void* p = sqlite3_column_blob(m_stmt, column);
    const int n = sqlite3_column_bytes(m_stmt, column);
    if (!p || n == 0) {
        return QByteArray("", 0);
    }
    return QByteArray(static_cast<const char*>(p), n);
}

QVariant VLSqliteStatement::value(int column) const {
    switch (sqlite3_column_type(m_stmt, column)) {
    case SQLITE_INTEGER:
        return QVariant::fromValue<qint64>(int64(column));
    case SQLITE_FLOAT:
        return real(column);
    case SQLITE_TEXT:
        return text(column);
    case SQLITE_BLOB:
        return blob(column);
    default:
        return {};
    }
}

// ---- VLSqliteResultSet

VLSqliteResultSet::VLSqliteResultSet(std::shared_ptr<VLSqliteStatement> statement, VLError error)
    : m_statement(std::move(statement)), m_error(std::move(error)), m_done(!m_statement) {}

// Destroying a result set resets its statement even with rows left, which frees the cached
// statement for the next query on the same SQL.
VLSqliteResultSet::~VLSqliteResultSet() {
    close();
}

VLSqliteResultSet::VLSqliteResultSet(VLSqliteResultSet&& other) noexcept
    : m_statement(std::move(other.m_statement)), m_error(std::move(other.m_error)), m_done(other.m_done) {
    other.m_done = true;
}

VLSqliteResultSet& VLSqliteResultSet::operator=(VLSqliteResultSet&& other) noexcept {
    if (this != &other) {
        close();
        m_statement = std::move(other.m_statement);
        m_error = std::move(other.m_error);
        m_done = other.m_done;
        other.m_done = true;
    }
    return *this;
}

// The first call runs the statement and each later call moves one row on; columns are readable
// only after true. DONE or an error resets the statement at once. An error also stores the
// connection's message for error(), and later calls return false without stepping.
bool VLSqliteResultSet::next() {
    if (m_done || !m_statement) {
        return false;
    }
    switch (m_statement->step()) {
    case VLSqliteStatement::Step::Row:
        return true;
    case VLSqliteStatement::Step::Done:
        close();
        return false;
    case VLSqliteStatement::Step::Error: {
        sqlite3* db = sqlite3_db_handle(m_statement->handle());
        m_error = connectionError(db, sqlite3_errcode(db), m_statement->sql());
        close();
        return false;
    }
    }
    return false;
}

void VLSqliteResultSet::close() {
    if (m_statement) {
        m_statement->reset();
    }
    m_done = true;
}

// ---- VLSqliteDatabase

VLSqliteDatabase::VLSqliteDatabase(QString path) : m_path(std::move(path)) {}

VLSqliteDatabase::~VLSqliteDatabase() {
    close();
}

// Closes any earlier connection first, so a second call reopens. NOMUTEX drops SQLite's
// per-connection mutex, matching the one-thread rule. On failure the error gains "path" and any
// handle produced is closed. On success, extended codes are enabled and a 5000 ms busy timeout
// retries a locked file for up to five seconds.
VLError VLSqliteDatabase::open(OpenMode mode) {
    close();
    int flags = SQLITE_OPEN_NOMUTEX;
    switch (mode) {
    case OpenMode::ReadOnly:
        flags |= SQLITE_OPEN_READONLY;
        break;
    case OpenMode::ReadWrite:
        flags |= SQLITE_OPEN_READWRITE;
        break;
    case OpenMode::ReadWriteCreate:
        flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
        break;
    }
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(m_path.toUtf8().constData(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        VLError error = connectionError(db, rc);
        error.userInfo().insert(QStringLiteral("path"), m_path);
        sqlite3_close_v2(db);
        return error;
    }
    sqlite3_extended_result_codes(db, 1);
    m_db = db;
    // Must follow the assignment above: setBusyTimeout does nothing while m_db is null.
    setBusyTimeout(5000);
    return {};
}

void VLSqliteDatabase::close() {
    m_cache.clear(); // finalizes the cached statements before the connection closes
    // sqlite3_close_v2 does not fail on statements still held elsewhere, such as by a live result
    // set; the connection closes when the last of them is finalized.
    if (m_db) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
}

void VLSqliteDatabase::setBusyTimeout(int milliseconds) {
    if (m_db) {
        sqlite3_busy_timeout(m_db, milliseconds);
    }
}

// sqlite3_exec runs the statements in order and stops at the first failure, leaving earlier ones
// applied. Its SQLite-allocated message is copied, then freed with sqlite3_free.
VLError VLSqliteDatabase::executeScript(const QString& sql) {
    if (!m_db) {
        return makeError(SQLITE_MISUSE, QStringLiteral("database is not open"), sql);
    }
    char* message = nullptr;
    const int rc = sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        VLError error = makeError(sqlite3_extended_errcode(m_db),
                                  QString::fromUtf8(message ? message : sqlite3_errstr(rc)), sql);
        sqlite3_free(message);
        return error;
    }
    return {};
}

// Only the first statement in sql is compiled and the rest is ignored, so multi-statement SQL
// belongs in executeScript. SQL holding no statement, such as an empty string, gives SQLITE_OK
// with a null handle and returns null like a failure.
std::shared_ptr<VLSqliteStatement> VLSqliteDatabase::prepare(const QString& sql, VLError* error) {
    if (!m_db) {
        if (error) {
            *error = makeError(SQLITE_MISUSE, QStringLiteral("database is not open"), sql);
        }
        return nullptr;
    }
    sqlite3_stmt* stmt = nullptr;
    const QByteArray utf8 = sql.toUtf8();
    const int rc = sqlite3_prepare_v3(m_db, utf8.constData(), static_cast<int>(utf8.size()),
                                      SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK || !stmt) {
        if (error) {
            *error = connectionError(m_db, rc, sql);
        }
        sqlite3_finalize(stmt);
        return nullptr;
    }
    return std::shared_ptr<VLSqliteStatement>(new VLSqliteStatement(stmt, sql));
}

// Keyed by the exact SQL text, so texts differing only in spacing are cached twice. A hit is reset
// before return, which also rewinds any result set still reading that object; failed preparations
// are not cached.
std::shared_ptr<VLSqliteStatement> VLSqliteDatabase::statement(const QString& sql, VLError* error) {
    auto it = m_cache.find(sql);
    if (it != m_cache.end()) {
        it->second->reset();
        return it->second;
    }
    auto stmt = prepare(sql, error);
    if (stmt) {
        m_cache.emplace(sql, stmt);
    }
    return stmt;
}

// Steps until no row is left, so a SELECT runs with its rows thrown away. The final reset happens
// on success and failure alike.
VLError VLSqliteDatabase::execute(const QString& sql, const QVariantList& params) {
    VLError error;
    auto stmt = statement(sql, &error);
    if (!stmt) {
        return error;
    }
    if (!stmt->bindAll(params)) {
        error = connectionError(m_db, sqlite3_errcode(m_db), sql);
        stmt->reset();
        return error;
    }
    VLSqliteStatement::Step step;
    while ((step = stmt->step()) == VLSqliteStatement::Step::Row) {
    }
    if (step == VLSqliteStatement::Step::Error) {
        error = connectionError(m_db, sqlite3_errcode(m_db), sql);
    }
    stmt->reset();
    return error;
}

// Only binds; the first row is fetched by the caller's first next(). On failure the result set has
// no statement, so next() returns false at once and error() holds the cause.
VLSqliteResultSet VLSqliteDatabase::query(const QString& sql, const QVariantList& params) {
    VLError error;
    auto stmt = statement(sql, &error);
    if (!stmt) {
        return VLSqliteResultSet(nullptr, error);
    }
    if (!stmt->bindAll(params)) {
        error = connectionError(m_db, sqlite3_errcode(m_db), sql);
        stmt->reset();
        return VLSqliteResultSet(nullptr, error);
    }
    return VLSqliteResultSet(stmt, {});
}

// The value is copied out before rows is destroyed and resets the statement. An error and an empty
// result both give nullopt; a NULL column gives an invalid QVariant inside the optional.
std::optional<QVariant> VLSqliteDatabase::valueForQuery(const QString& sql, const QVariantList& params) {
    VLSqliteResultSet rows = query(sql, params);
    if (rows.next()) {
        return rows.value(0);
    }
    return std::nullopt;
}

std::optional<QString> VLSqliteDatabase::stringForQuery(const QString& sql, const QVariantList& params) {
    VLSqliteResultSet rows = query(sql, params);
    if (rows.next()) {
        return rows.text(0);
    }
    return std::nullopt;
}

VLError VLSqliteDatabase::beginTransaction(bool immediate) {
    return executeScript(immediate ? QStringLiteral("BEGIN IMMEDIATE") : QStringLiteral("BEGIN"));
}
VLError VLSqliteDatabase::commit() {
    return executeScript(QStringLiteral("COMMIT"));
}
VLError VLSqliteDatabase::rollback() {
    return executeScript(QStringLiteral("ROLLBACK"));
}
// Autocommit mode is off exactly while a transaction is open; a closed database reports false.
bool VLSqliteDatabase::isInTransaction() const {
    return m_db && sqlite3_get_autocommit(m_db) == 0;
}

qint64 VLSqliteDatabase::lastInsertRowId() const {
    return m_db ? sqlite3_last_insert_rowid(m_db) : 0;
}
int VLSqliteDatabase::changes() const {
    return m_db ? sqlite3_changes(m_db) : 0;
}
int VLSqliteDatabase::lastErrorCode() const {
    return m_db ? sqlite3_extended_errcode(m_db) : SQLITE_MISUSE;
}

VLError VLSqliteDatabase::lastError() const {
    if (!m_db) {
        return makeError(SQLITE_MISUSE, QStringLiteral("database is not open"));
    }
    const int code = sqlite3_errcode(m_db);
    if (code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE) {
        return {};
    }
    return connectionError(m_db, code);
}
