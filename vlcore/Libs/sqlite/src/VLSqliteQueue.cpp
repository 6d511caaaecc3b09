/*
 * Confines connections to threads in two ways. VLSqliteQueue runs every block against one
 * connection on a serial dispatch queue, opening and destroying it there. VLSqlitePool lends
 * connections to callers on any thread, capped at m_max, with m_free and m_open guarded by m_mutex
 * and m_returned waking waiters when a connection comes back.
 */
#include "sqlite/VLSqliteQueue.h"

#include "platform/VLDispatch.h"

VLSqliteQueue::VLSqliteQueue(const QString& path, VLSqliteDatabase::OpenMode mode, const QString& label)
    : m_queue(std::make_unique<VLDispatchQueue>(label)) {
    // sync runs the open on the queue's thread and keeps the reference captures valid.
    m_queue->sync([&] {
        m_db = std::make_unique<VLSqliteDatabase>(path);
        m_openError = m_db->open(mode);
    });
}

VLSqliteQueue::~VLSqliteQueue() {
    // The connection belongs to the queue's thread: close it there, after all queued blocks.
    m_queue->sync([&] { m_db.reset(); });
}

void VLSqliteQueue::inDatabase(const Block& block) {
    m_queue->sync([&] { block(*m_db); });
}

void VLSqliteQueue::inDatabaseAsync(Block block) {
    m_queue->async([this, block = std::move(block)] { block(*m_db); });
}

// A failed BEGIN skips the block. If COMMIT fails while the transaction is still open, it is
// rolled back and the commit error is returned; a false block rolls back and returns no error.
VLError VLSqliteQueue::inTransaction(const std::function<bool(VLSqliteDatabase& db)>& block) {
    VLError result;
    m_queue->sync([&] {
        result = m_db->beginTransaction();
        if (result) {
            return;
        }
        if (block(*m_db)) {
            result = m_db->commit();
            if (result && m_db->isInTransaction()) {
                m_db->rollback();
            }
        } else {
            m_db->rollback();
        }
    });
    return result;
}

VLSqlitePool::VLSqlitePool(QString path, VLSqliteDatabase::OpenMode mode, int maxConnections)
    : m_path(std::move(path)), m_mode(mode), m_max(std::max(1, maxConnections)) {}

VLSqlitePool::~VLSqlitePool() = default;

VLError VLSqlitePool::inDatabase(const std::function<void(VLSqliteDatabase& db)>& block) {
    std::unique_ptr<VLSqliteDatabase> db;
    {
        std::unique_lock lock(m_mutex);
        // Waits until a connection is free or fewer than m_max are open; with m_max 4 and four
        // connections borrowed, a fifth caller blocks here.
        m_returned.wait(lock, [&] { return !m_free.empty() || m_open < m_max; });
        if (!m_free.empty()) {
            db = std::move(m_free.back());
            m_free.pop_back();
        } else {
            ++m_open; // reserve the slot while opening outside the lock
        }
    }
    if (!db) {
        db = std::make_unique<VLSqliteDatabase>(m_path);
        if (VLError error = db->open(m_mode)) {
            std::lock_guard lock(m_mutex);
            --m_open;
            m_returned.notify_one();
            return error;
        }
    }
    block(*db);
    {
        std::lock_guard lock(m_mutex);
        m_free.push_back(std::move(db));
    }
    m_returned.notify_one();
    return {};
}

int VLSqlitePool::openConnectionCount() const {
    std::lock_guard lock(m_mutex);
    return m_open;
}
