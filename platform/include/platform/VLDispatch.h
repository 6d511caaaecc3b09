#pragma once

#include <QString>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

class QObject;
class QThread;

// A handle for work scheduled with VLDispatchQueue::after(). Cancelling before the work
// starts guarantees it never runs; cancelling while it runs has no effect on that run.
class VLCancellable {
public:
    VLCancellable() : m_cancelled(std::make_shared<std::atomic<bool>>(false)) {}
    void cancel() const { m_cancelled->store(true); }
    bool isCancelled() const { return m_cancelled->load(); }

private:
    std::shared_ptr<std::atomic<bool>> m_cancelled;
};

// A serial queue: blocks run one at a time, in submission order, on one thread that runs a
// Qt event loop (so QObjects such as network managers and timers can live on it).
// The main queue is the thread of the QCoreApplication; it needs a running application object.
//
// Blocks cross threads through the queue's own mutex-guarded list; Qt's event queue only wakes
// the target thread (one empty event per block), so the hand-over is an ordinary lock that
// thread checkers see, and everything the submitter wrote before async() is visible to the block.
// A block may run a nested event loop (a modal dialog, a wait): later blocks then run inside it,
// one per wake-up, still in order.
class VLDispatchQueue {
public:
    using Block = std::function<void()>;

    // A new serial queue with its own thread, named by label (thread name, for debuggers).
    explicit VLDispatchQueue(const QString& label);
    ~VLDispatchQueue();
    VLDispatchQueue(const VLDispatchQueue&) = delete;
    VLDispatchQueue& operator=(const VLDispatchQueue&) = delete;

    // The queue bound to the application's main thread.
    static VLDispatchQueue& main();

    const QString& label() const { return m_label; }

    void async(Block block);
    // Runs the block and waits for it. Called on the queue's own thread, the block runs at
    // once (so a sync onto the main queue from the main thread never deadlocks).
    void sync(const Block& block);
    // Runs the block after delayMs milliseconds unless the returned handle is cancelled.
    VLCancellable after(int delayMs, Block block);

    bool isCurrent() const;
    // The QObject living on the queue's thread; parent for QObjects that belong to the queue.
    QObject* context() const { return m_context; }
    QThread* thread() const;

    struct Mailbox; // the submitted blocks, shared with the receiver on the queue's thread

private:
    struct MainTag {};
    explicit VLDispatchQueue(MainTag);
    void post(Block block);

    QString m_label;
    std::shared_ptr<Mailbox> m_mailbox;
    QThread* m_thread = nullptr; // owned, null for the main queue
    QObject* m_context = nullptr;
    bool m_isMain = false;
};

// A unit of work for VLOperationQueue. Subclass and override main(), or use VLBlockOperation.
class VLOperation : public std::enable_shared_from_this<VLOperation> {
public:
    virtual ~VLOperation() = default;

    // Marks the operation cancelled: an operation that has not started never runs main().
    virtual void cancel() { m_cancelled.store(true); }
    bool isCancelled() const { return m_cancelled.load(); }
    bool isExecuting() const { return m_executing.load(); }
    bool isFinished() const { return m_finished.load(); }

    // Runs on the worker thread after main() ends, or after a cancelled operation is dropped.
    void setCompletionBlock(std::function<void()> block);
    std::function<void()> completionBlock() const;

    // Blocks the calling thread until the operation has finished.
    void waitUntilFinished();

protected:
    virtual void main() = 0;

private:
    friend class VLOperationQueue;
    void run();

    std::atomic<bool> m_cancelled{false};
    std::atomic<bool> m_executing{false};
    std::atomic<bool> m_finished{false};
    mutable std::mutex m_mutex;
    std::condition_variable m_finishedCondition;
    std::function<void()> m_completion;
};

class VLBlockOperation : public VLOperation {
public:
    explicit VLBlockOperation(std::function<void()> block) : m_block(std::move(block)) {}

protected:
    void main() override {
        if (m_block) {
            m_block();
        }
    }

private:
    std::function<void()> m_block;
};

// Runs operations on worker threads, at most maxConcurrentOperationCount at once, in FIFO order.
class VLOperationQueue {
public:
    explicit VLOperationQueue(QString name = {}, int maxConcurrentOperationCount = 4);
    ~VLOperationQueue(); // cancels what is queued and waits for running operations

    void setMaxConcurrentOperationCount(int count);
    int maxConcurrentOperationCount() const;

    void addOperation(std::shared_ptr<VLOperation> operation);
    void addOperationWithBlock(std::function<void()> block);
    void cancelAllOperations();
    void waitUntilAllOperationsAreFinished();
    // Queued plus running operations.
    size_t operationCount() const;
    std::vector<std::shared_ptr<VLOperation>> operations() const;

private:
    void workerLoop();
    void spawnWorkersLocked();

    QString m_name;
    mutable std::mutex m_mutex;
    std::condition_variable m_workAvailable;
    std::condition_variable m_idle;
    std::deque<std::shared_ptr<VLOperation>> m_pending;
    std::vector<std::shared_ptr<VLOperation>> m_running;
    std::vector<std::thread> m_workers;
    int m_width;
    int m_idleWorkers = 0;
    bool m_stopping = false;
};

using VLSemaphore = std::counting_semaphore<>;
