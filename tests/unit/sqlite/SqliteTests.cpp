/*
 * Exercises the SQLite wrapper against real database files in a per-test temporary folder. It
 * covers value round-trips, statement caching, transactions, error reporting, read-only opens, a
 * serial queue fed by many threads and a bounded connection pool. Calls that can fail return a
 * VLError that converts to false on success. So ASSERT_FALSE on open(), execute() or commit()
 * marks an expected success, and EXPECT_TRUE marks an expected failure.
 */
#include "VLTestSupport.h"
#include "platform/VLDispatch.h"
#include "sqlite/VLSqliteQueue.h"

#include <QTemporaryDir>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace {

// Each test gets its own QTemporaryDir, which is deleted with the fixture, so database files never
// carry over from one test to the next.
class SqliteTest : public ::testing::Test {
protected:
    // Maps a file name into the temporary folder; tests that need only one database share the
    // default name.
    QString path(const char* name = "test.db") const { return dir.filePath(QString::fromLatin1(name)); }
    QTemporaryDir dir;
};

// The first row separates a null QString (stored as SQL NULL) from an empty one (stored as empty
// text), keeps a blob whose first byte is zero, and stores the all-ones 64-bit unsigned value;
// that value comes back through the signed int64() getter and only compares equal after the cast
// back to quint64.
TEST_F(SqliteTest, ValuesRoundTripWithNullAndEmptyKeptApart) {
    VLSqliteDatabase db(path());
    ASSERT_FALSE(db.open());
    ASSERT_FALSE(db.executeScript("CREATE TABLE t (a, b, c, d)"));
    const QVariantList row = {QString(), QString(""), QByteArray("\0\1", 2),
                              QVariant::fromValue(~quint64(0))};
    ASSERT_FALSE(db.execute("INSERT INTO t VALUES (?, ?, ?, ?)", row));
    // The second row checks the other types: a null QByteArray reads back as a null blob, a double
    // stays 1.5, non-ASCII text survives, and bool true reads back as integer 1.
    ASSERT_FALSE(
        db.execute("INSERT INTO t VALUES (?, ?, ?, ?)", {QByteArray(), 1.5, QStringLiteral("héllo"), true}));

    VLSqliteResultSet rows = db.query("SELECT a, b, c, d FROM t ORDER BY rowid");
    ASSERT_TRUE(rows.next());
    EXPECT_TRUE(rows.isNull(0));
    EXPECT_TRUE(rows.text(0).isNull());
    EXPECT_FALSE(rows.text(1).isNull());
    EXPECT_TRUE(rows.text(1).isEmpty());
    EXPECT_EQ(rows.blob(2), QByteArray("\0\1", 2));
    EXPECT_EQ(static_cast<quint64>(rows.int64(3)), ~quint64(0));
    ASSERT_TRUE(rows.next());
    EXPECT_TRUE(rows.blob(0).isNull());
    EXPECT_DOUBLE_EQ(rows.real(1), 1.5);
    EXPECT_EQ(rows.text(2), QStringLiteral("héllo"));
    EXPECT_EQ(rows.int64(3), 1);
    // After the last row next() returns false and error() stays false, so running out of rows is
    // not reported as an error.
    EXPECT_FALSE(rows.next());
    EXPECT_FALSE(rows.error());
}

// Ten rows with keys "0" to "9" hold their own number as the value; looking up the missing key "x"
// must give an empty optional rather than a null value.
TEST_F(SqliteTest, StatementsAreCachedAndReusable) {
    VLSqliteDatabase db(path());
    ASSERT_FALSE(db.open());
    db.executeScript("CREATE TABLE t (k TEXT PRIMARY KEY, v)");
    for (int i = 0; i < 10; ++i) {
        ASSERT_FALSE(db.execute("INSERT INTO t VALUES (?, ?)", {QString::number(i), i}));
    }
    auto a = db.statement("SELECT v FROM t WHERE k = ?");
    auto b = db.statement("SELECT v FROM t WHERE k = ?");
    // Equal raw pointers show that the same SQL text yields the same cached prepared statement
    // instead of a second one.
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(db.valueForQuery("SELECT v FROM t WHERE k = ?", {"7"})->toInt(), 7);
    EXPECT_EQ(db.valueForQuery("SELECT v FROM t WHERE k = ?", {"3"})->toInt(), 3);
    EXPECT_FALSE(db.valueForQuery("SELECT v FROM t WHERE k = ?", {"x"}).has_value());
    // A result set abandoned half-way does not block the next use of the same statement.
    {
        VLSqliteResultSet rows = db.query("SELECT v FROM t ORDER BY v");
        ASSERT_TRUE(rows.next());
    }
    // The count of 10 is read through a statement whose cursor was left mid-way by the destroyed
    // result set above.
    EXPECT_EQ(db.valueForQuery("SELECT count(*) FROM t")->toInt(), 10);
}

// Row 1 goes in under a transaction that is rolled back and row 2 under one that commits, so
// group_concat over the table yields exactly "2".
TEST_F(SqliteTest, TransactionsCommitAndRollBack) {
    VLSqliteDatabase db(path());
    ASSERT_FALSE(db.open());
    db.executeScript("CREATE TABLE t (v)");
    ASSERT_FALSE(db.beginTransaction());
    EXPECT_TRUE(db.isInTransaction());
    db.execute("INSERT INTO t VALUES (1)");
    ASSERT_FALSE(db.rollback());
    EXPECT_FALSE(db.isInTransaction());
    ASSERT_FALSE(db.beginTransaction());
    db.execute("INSERT INTO t VALUES (2)");
    ASSERT_FALSE(db.commit());
    EXPECT_EQ(db.stringForQuery("SELECT group_concat(v) FROM t"), QStringLiteral("2"));
}

TEST_F(SqliteTest, ErrorsAreReportedNotThrown) {
    // Reading the previous version's database: a missing file opened read-only fails to open.
    VLSqliteDatabase missing(path("missing.db"));
    // ReadOnly does not create a missing file, so open() returns an error, the object stays closed
    // and a later query yields no value.
    EXPECT_TRUE(missing.open(VLSqliteDatabase::OpenMode::ReadOnly));
    EXPECT_FALSE(missing.isOpen());
    EXPECT_FALSE(missing.stringForQuery("SELECT 1").has_value());

    // A file of 4096 'x' bytes is not a SQLite database; the failure may show on the query's
    // result set or only as the connection's lastError, so either one is accepted.
    VLTestSupport::writeFile(path("garbage.db"), QByteArray(4096, 'x'));
    VLSqliteDatabase garbage(path("garbage.db"));
    ASSERT_FALSE(garbage.open(VLSqliteDatabase::OpenMode::ReadOnly));
    VLSqliteResultSet rows = garbage.query("SELECT value FROM config");
    EXPECT_FALSE(rows.next());
    EXPECT_TRUE(rows.error() || garbage.lastError());
    // Reading the bytes back shows that the read-only open of the damaged file left it unchanged.
    EXPECT_EQ(VLTestSupport::readFile(path("garbage.db")), QByteArray(4096, 'x'));

    VLSqliteDatabase db(path());
    ASSERT_FALSE(db.open());
    // Preparing against a table that does not exist fails, and the error carries the SQLite domain
    // and a description naming the table.
    const VLError e = db.execute("SELECT * FROM nowhere");
    EXPECT_TRUE(e);
    EXPECT_EQ(e.domain(), QLatin1String(kVLSqliteErrorDomain));
    EXPECT_TRUE(e.debugDescription().contains("nowhere"));
}

TEST_F(SqliteTest, ReadOnlyOpenReadsAnOldConfigTable) {
    {
        // The writer lives in its own scope so that it is closed before the same file is reopened
        // read-only.
        VLSqliteDatabase db(path("pref.db"));
        ASSERT_FALSE(db.open());
        db.executeScript("CREATE TABLE config (key TEXT, value TEXT);"
                         "INSERT INTO config VALUES ('vorlen_path', '/home/u/Vorlen')");
    }
    VLSqliteDatabase db(path("pref.db"));
    ASSERT_FALSE(db.open(VLSqliteDatabase::OpenMode::ReadOnly));
    EXPECT_EQ(db.stringForQuery("select value from config where key='vorlen_path'"),
              QStringLiteral("/home/u/Vorlen"));
    EXPECT_TRUE(db.execute("DELETE FROM config")) << "read-only connections refuse writes";
}

TEST_F(SqliteTest, QueueSerialisesWorkFromManyThreads) {
    // Four threads each push 50 inserts through the queue, giving 200 rows. The inTransaction
    // block then inserts -1 and returns false, which rolls it back while the call itself reports
    // no error. So the final count stays at 200, not 201.
    VLSqliteQueue queue(path(), VLSqliteDatabase::OpenMode::ReadWriteCreate, "sqlite-test");
    ASSERT_FALSE(queue.openError());
    queue.inDatabase([](VLSqliteDatabase& db) { db.executeScript("CREATE TABLE t (v INTEGER)"); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&queue, t] {
            for (int i = 0; i < 50; ++i) {
                queue.inDatabase(
                    [&](VLSqliteDatabase& db) { db.execute("INSERT INTO t VALUES (?)", {t * 100 + i}); });
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    const VLError e = queue.inTransaction([](VLSqliteDatabase& db) {
        db.execute("INSERT INTO t VALUES (-1)");
        return false; // rolled back
    });
    EXPECT_FALSE(e);
    int count = 0;
    queue.inDatabase(
        [&](VLSqliteDatabase& db) { count = db.valueForQuery("SELECT count(*) FROM t")->toInt(); });
    EXPECT_EQ(count, 200);
}

// Six threads borrow from a pool capped at two read-only connections. inUse counts the blocks
// running at once, and peak keeps its highest value.
TEST_F(SqliteTest, PoolLendsAtMostItsConnections) {
    {
        VLSqliteDatabase db(path());
        ASSERT_FALSE(db.open());
        db.executeScript("CREATE TABLE t (v); INSERT INTO t VALUES (1)");
    }
    VLSqlitePool pool(path(), VLSqliteDatabase::OpenMode::ReadOnly, 2);
    std::atomic<int> inUse{0};
    std::atomic<int> peak{0};
    std::atomic<int> sum{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            pool.inDatabase([&](VLSqliteDatabase& db) {
                const int now = ++inUse;
                int seen = peak.load();
                // compare_exchange_weak reloads seen whenever it fails, so the loop ends once peak
                // holds a value at least as large as now.
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                }
                // The table's single row has v = 1, so a sum of 6 shows that every one of the six
                // blocks ran exactly once.
                sum += db.valueForQuery("SELECT v FROM t")->toInt();
                std::this_thread::yield();
                --inUse;
            });
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(sum, 6);
    EXPECT_LE(peak, 2);
    EXPECT_LE(pool.openConnectionCount(), 2);
    // The parent folder "nope" does not exist, so this pool cannot open a read-only connection and
    // inDatabase reports an error.
    VLSqlitePool bad(path("nope/missing.db"), VLSqliteDatabase::OpenMode::ReadOnly, 1);
    EXPECT_TRUE(bad.inDatabase([](VLSqliteDatabase&) {}));
}

} // namespace
