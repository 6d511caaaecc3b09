#include "platform/VLDispatch.h"
#include "platform/VLSanitizers.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <QTimer>
#include <algorithm>

// ---- serial queues ----

namespace {

QEvent::Type wakeEventType() {
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

} // namespace

// Owned by the queue object and by its receiver. Each submitted block is paired with one wake-up
// event posted to the receiver, which then takes exactly one block off the list: blocks keep
// their order, and a nested event loop inside a block still runs the blocks behind it.
struct VLDispatchQueue::Mailbox {
    std::mutex mutex;
    std::deque<Block> blocks; // guarded by mutex
};

namespace {

class VLQueueReceiver : public QObject {
public:
    // The receiver may be made on another thread than the one it serves (the main queue is made
    // by whichever thread asks for it first); the mailbox is published through an atomic so the
    // serving thread sees it fully built.
    explicit VLQueueReceiver(std::shared_ptr<VLDispatchQueue::Mailbox> mailbox)
        : m_owner(std::move(mailbox)) {
        m_mailbox.store(m_owner.get(), std::memory_order_release);
    }

protected:
    // Every wake-up is a custom event; QObject::event() routes it here. Nothing else posts custom
    // events to this object, and the event carries nothing, so it is not looked at.
    void customEvent(QEvent*) override {
        VLDispatchQueue::Mailbox* mailbox = m_mailbox.load(std::memory_order_acquire);
        VLDispatchQueue::Block block;
        {
            std::lock_guard lock(mailbox->mutex);
            if (mailbox->blocks.empty()) {
                return;
            }
            block = std::move(mailbox->blocks.front());
            mailbox->blocks.pop_front();
        }
        if (block) {
            block();
        }
    }

private:
    std::shared_ptr<VLDispatchQueue::Mailbox> m_owner; // keeps the mailbox alive; not read here
    std::atomic<VLDispatchQueue::Mailbox*> m_mailbox{nullptr};
};

} // namespace

VLDispatchQueue::VLDispatchQueue(const QString& label)
    : m_label(label), m_mailbox(std::make_shared<Mailbox>()) {
    m_thread = new QThread();
    m_thread->setObjectName(label);
    m_context = new VLQueueReceiver(m_mailbox);
    m_context->moveToThread(m_thread);
    m_thread->start();
}

VLDispatchQueue::VLDispatchQueue(MainTag)
    : m_label(QStringLiteral("main")), m_mailbox(std::make_shared<Mailbox>()), m_isMain(true) {
    m_context = new VLQueueReceiver(m_mailbox);
    if (QCoreApplication::instance()) {
        m_context->moveToThread(QCoreApplication::instance()->thread());
    }
}

VLDispatchQueue::~VLDispatchQueue() {
    if (m_isMain) {
        return; // lives for the process
    }
    // The stop block queues behind every block already submitted, so those still run.
    post([] { QThread::currentThread()->quit(); });
    m_thread->wait();
    {
        // Orders everything the queue's blocks did before what follows: the thread took this lock
        // last when it picked up the stop block (thread checkers cannot see through QThread::wait).
        std::lock_guard lock(m_mailbox->mutex);
    }
    delete m_context; // its thread has ended, so no event can reach it any more
    delete m_thread;
}

VLDispatchQueue& VLDispatchQueue::main() {
    static VLDispatchQueue* queue = new VLDispatchQueue(MainTag{});
    return *queue;
}

QThread* VLDispatchQueue::thread() const {
    return m_context->thread();
}

bool VLDispatchQueue::isCurrent() const {
    return QThread::currentThread() == m_context->thread();
}

void VLDispatchQueue::post(Block block) {
    // Allocated before the lock: the receiving thread deletes the event after taking the lock,
    // so the allocation is ordered before the delete for a thread checker too.
    auto* wake = new QEvent(wakeEventType());
    {
        std::lock_guard lock(m_mailbox->mutex);
        m_mailbox->blocks.push_back(std::move(block));
    }
    QCoreApplication::postEvent(m_context, wake);
}

void VLDispatchQueue::async(Block block) {
    post(std::move(block));
}

void VLDispatchQueue::sync(const Block& block) {
    if (isCurrent()) {
        block();
        return;
    }
    // Shared with the block, so the waiter may return while the queue's thread still holds it.
    struct Waiter {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
    };
    auto waiter = std::make_shared<Waiter>();
    post([waiter, &block] {
        block();
        std::lock_guard lock(waiter->mutex);
        waiter->done = true;
        waiter->finished.notify_one();
    });
    std::unique_lock lock(waiter->mutex);
    waiter->finished.wait(lock, [&] { return waiter->done; });
}

VLCancellable VLDispatchQueue::after(int delayMs, Block block) {
    VLCancellable handle;
    QObject* context = m_context;
    // The timer is created on the queue's own thread; only the block crosses threads, through
    // the mailbox.
    post([handle, context, delayMs, block = std::move(block)]() mutable {
        if (handle.isCancelled()) {
            return;
        }
        QTimer::singleShot(std::max(0, delayMs), context, [handle, block = std::move(block)] {
            if (!handle.isCancelled()) {
                block();
            }
        });
    });
    return handle;
}

// ---- operations ----

void VLOperation::setCompletionBlock(std::function<void()> block) {
    std::lock_guard lock(m_mutex);
    m_completion = std::move(block);
}

std::function<void()> VLOperation::completionBlock() const {
    std::lock_guard lock(m_mutex);
    return m_completion;
}

void VLOperation::waitUntilFinished() {
    std::unique_lock lock(m_mutex);
    m_finishedCondition.wait(lock, [this] { return m_finished.load(); });
}

void VLOperation::run() {
    if (!isCancelled()) {
        m_executing.store(true);
        main();
        m_executing.store(false);
    }
    std::function<void()> completion = completionBlock();
    if (completion) {
        completion();
    }
    {
        std::lock_guard lock(m_mutex);
        m_finished.store(true);
    }
    m_finishedCondition.notify_all();
}

VLOperationQueue::VLOperationQueue(QString name, int maxConcurrentOperationCount)
    : m_name(std::move(name)), m_width(std::max(1, maxConcurrentOperationCount)) {}

VLOperationQueue::~VLOperationQueue() {
    cancelAllOperations();
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_workAvailable.notify_all();
    for (auto& worker : m_workers) {
        worker.join();
    }
}

void VLOperationQueue::setMaxConcurrentOperationCount(int count) {
    std::lock_guard lock(m_mutex);
    m_width = std::max(1, count);
    spawnWorkersLocked();
    m_workAvailable.notify_all();
}

int VLOperationQueue::maxConcurrentOperationCount() const {
    std::lock_guard lock(m_mutex);
    return m_width;
}

void VLOperationQueue::addOperation(std::shared_ptr<VLOperation> operation) {
    if (!operation) {
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_pending.push_back(std::move(operation));
        spawnWorkersLocked();
    }
    m_workAvailable.notify_one();
}

void VLOperationQueue::addOperationWithBlock(std::function<void()> block) {
    addOperation(std::make_shared<VLBlockOperation>(std::move(block)));
}

void VLOperationQueue::cancelAllOperations() {
    std::lock_guard lock(m_mutex);
    for (auto& op : m_pending) {
        op->cancel();
    }
    for (auto& op : m_running) {
        op->cancel();
    }
}

void VLOperationQueue::waitUntilAllOperationsAreFinished() {
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return m_pending.empty() && m_running.empty(); });
}

size_t VLOperationQueue::operationCount() const {
    std::lock_guard lock(m_mutex);
    return m_pending.size() + m_running.size();
}

std::vector<std::shared_ptr<VLOperation>> VLOperationQueue::operations() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::shared_ptr<VLOperation>> all(m_running.begin(), m_running.end());
    all.insert(all.end(), m_pending.begin(), m_pending.end());
    return all;
}

// Workers are started lazily, up to the width; they stay for the life of the queue.
void VLOperationQueue::spawnWorkersLocked() {
    while (static_cast<int>(m_workers.size()) < m_width &&
           m_idleWorkers < static_cast<int>(m_pending.size())) {
        m_workers.emplace_back([this] { workerLoop(); });
        ++m_idleWorkers;
    }
}

void VLOperationQueue::workerLoop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_workAvailable.wait(lock, [this] {
            return m_stopping || (!m_pending.empty() && static_cast<int>(m_running.size()) < m_width);
        });
        if (m_pending.empty() || static_cast<int>(m_running.size()) >= m_width) {
            if (m_stopping) {
                --m_idleWorkers;
                return;
            }
            continue;
        }
        auto op = m_pending.front();
        m_pending.pop_front();
        m_running.push_back(op);
        --m_idleWorkers;
        lock.unlock();
        op->run();
        lock.lock();
        m_running.erase(std::find(m_running.begin(), m_running.end(), op));
        ++m_idleWorkers;
        if (m_pending.empty() && m_running.empty()) {
            m_idle.notify_all();
        }
        m_workAvailable.notify_one();
    }
}

// ---- thread-checked builds ----

#if defined(VL_THREAD_SANITIZER)
#include <cstdarg>
#include <dlfcn.h>
#include <sched.h>

// QProcess starts children with clone(CLONE_VM | CLONE_VFORK): the child borrows the parent's
// memory until it executes the program. The thread checker's clone hook then runs its after-fork
// bookkeeping inside the child, on the parent's own state: the parent's thread stops recording
// locks (every later hand-over looks like a race) and believes it forked while multi-threaded
// (the next thread it starts aborts the process). In thread-checked builds only, a child gets its
// own copy of the memory instead; the parent still waits until the child has executed the program.
extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
    va_list rest;
    va_start(rest, arg);
    pid_t* parentTid = va_arg(rest, pid_t*);
    void* tls = va_arg(rest, void*);
    pid_t* childTid = va_arg(rest, pid_t*);
    va_end(rest);
    using Clone = int (*)(int (*)(void*), void*, int, void*, ...);
    static const Clone next = reinterpret_cast<Clone>(dlsym(RTLD_NEXT, "clone"));
    if ((flags & CLONE_VM) && !(flags & CLONE_THREAD)) {
        flags &= ~CLONE_VM;
    }
    return next(fn, stack, flags, arg, parentTid, tls, childTid);
}
#endif
