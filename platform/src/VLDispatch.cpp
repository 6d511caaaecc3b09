#include "platform/VLDispatch.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

// ---- serial queues ----

VLDispatchQueue::VLDispatchQueue(const QString& label) : m_label(label) {
    m_thread = new QThread();
    m_thread->setObjectName(label);
    m_context = new QObject();
    m_context->moveToThread(m_thread);
    m_thread->start();
}

VLDispatchQueue::VLDispatchQueue(MainTag) : m_label(QStringLiteral("main")), m_isMain(true) {
    m_context = new QObject();
    if (QCoreApplication::instance()) {
        m_context->moveToThread(QCoreApplication::instance()->thread());
    }
}

VLDispatchQueue::~VLDispatchQueue() {
    if (m_isMain) {
        return; // lives for the process
    }
    // The quit request queues behind every block already submitted, so those still run.
    QThread* thread = m_thread;
    QMetaObject::invokeMethod(
        m_context, [thread] { thread->quit(); }, Qt::QueuedConnection);
    m_thread->wait();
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

void VLDispatchQueue::async(Block block) {
    QMetaObject::invokeMethod(m_context, std::move(block), Qt::QueuedConnection);
}

void VLDispatchQueue::sync(const Block& block) {
    if (isCurrent()) {
        block();
        return;
    }
    QMetaObject::invokeMethod(
        m_context, [&block] { block(); }, Qt::BlockingQueuedConnection);
}

VLCancellable VLDispatchQueue::after(int delayMs, Block block) {
    VLCancellable handle;
    QObject* context = m_context;
    auto run = [handle, block = std::move(block)] {
        if (!handle.isCancelled()) {
            block();
        }
    };
    QMetaObject::invokeMethod(
        context, [context, delayMs, run = std::move(run)] { QTimer::singleShot(delayMs, context, run); },
        Qt::QueuedConnection);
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
