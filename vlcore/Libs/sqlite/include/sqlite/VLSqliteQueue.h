#pragma once

#include "sqlite/VLSqliteDatabase.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class VLDispatchQueue;

// A serial queue that owns one connection: every use of the database runs as a block on the
// queue's thread, so the connection is never shared between threads.
class VLSqliteQueue {
public:
    using Block = std::function<void(VLSqliteDatabase& db)>;

    // Opens path on the queue's thread; openError() tells whether it worked.
    VLSqliteQueue(const QString& path, VLSqliteDatabase::OpenMode mode, const QString& label);
    ~VLSqliteQueue(); // closes the connection on the queue's thread

    VLError openError() const { return m_openError; }
    VLDispatchQueue& dispatchQueue() { return *m_queue; }

    void inDatabase(const Block& block); // synchronous
    void inDatabaseAsync(Block block);   // asynchronous, in order
    // Runs the block inside a transaction: committed when it returns true, rolled back otherwise.
    VLError inTransaction(const std::function<bool(VLSqliteDatabase& db)>& block);

private:
    std::unique_ptr<VLDispatchQueue> m_queue;
    std::unique_ptr<VLSqliteDatabase> m_db; // used on m_queue only
    VLError m_openError;
};

// A small pool of connections to one file for callers on any thread: each call borrows a free
// connection (opening a new one up to maxConnections, else waiting for one to be returned).
class VLSqlitePool {
public:
    VLSqlitePool(QString path, VLSqliteDatabase::OpenMode mode, int maxConnections = 4);
    ~VLSqlitePool();

    // Runs the block with a borrowed connection; returns the error when none could be opened.
    VLError inDatabase(const std::function<void(VLSqliteDatabase& db)>& block);
    int openConnectionCount() const;

private:
    QString m_path;
    VLSqliteDatabase::OpenMode m_mode;
    int m_max;
    mutable std::mutex m_mutex;
    std::condition_variable m_returned;
    std::vector<std::unique_ptr<VLSqliteDatabase>> m_free;
    int m_open = 0;
};
