#include "monitor/VLMonitor.h"

#include "VLInotifySystem.h"
#include "monitor/VLInotifyDecoder.h"
#include "platform/VLDispatch.h"

#include <QFile>
#include <QHash>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <sys/inotify.h>
#include <thread>
#include <unordered_map>

namespace {

using Clock = std::chrono::steady_clock;

// What every folder watch asks for. IN_ATTRIB is left out: it only ever gives changes of no
// interest, and it fires on every chmod and touch in the tree.
constexpr quint32 kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                               IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// A read needs room for at least one record with the longest name.
constexpr size_t kReadBufferSize = 64 * 1024;
// Reads done in one go before a due batch is delivered, so a steady stream cannot hold it back.
constexpr int kMaxReadsPerWake = 16;
// How long a batch with an unpaired IN_MOVED_FROM waits for its IN_MOVED_TO before the move is taken
// for a move out of the folder. The kernel queues both halves of a rename together, so this is only
// for a reader that woke between them.
constexpr int kMovePairGraceMs = 5;

QByteArray childPath(const QByteArray& parent, const QByteArray& name) {
    QByteArray path;
    path.reserve(parent.size() + 1 + name.size());
    path.append(parent).append('/').append(name);
    return path;
}

bool isInSubtree(const QByteArray& path, const QByteArray& root) {
    return path.size() > root.size() && path.startsWith(root) && path.at(root.size()) == '/';
}

} // namespace

struct VLMonitor::Private : std::enable_shared_from_this<VLMonitor::Private> {
    // Set on the main thread before the reader thread starts, constant afterwards.
    QByteArray rootPath;
    VLMonitorOptions options;
    int fd = -1;
    int wakeFd = -1;
    VLInotifySystem::Identity rootIdentity;

    VLMonitor* owner = nullptr; // main thread; cleared by stop() so late batches are dropped
    std::thread reader;
    std::atomic<bool> stopping{false};

    std::mutex injectMutex;
    std::deque<QByteArray> injected; // guarded by injectMutex

    // The watch table. Written only by the thread that owns the descriptor (the main thread inside
    // start(), then the reader thread); tableMutex guards the writes and the other threads' reads.
    struct Watch {
        QByteArray path;
        bool deleted = false; // IN_DELETE_SELF seen: the IN_IGNORED that follows is no lost watch
    };
    mutable std::mutex tableMutex;
    std::unordered_map<int, Watch> byWd;
    std::map<QByteArray, int> byPath; // ordered, so a subtree is one contiguous range
    std::atomic<bool> limitReached{false};

    // Reader thread only.
    struct Record {
        QByteArray path;
        quint32 flags;
        qint64 seenNs; // when the newest change merged into it was seen (steady clock)
    };
    std::vector<Record> batch;
    QHash<QByteArray, size_t> batchIndex;
    Clock::time_point deadline;
    struct PendingMove {
        quint32 cookie;
        QByteArray path;
        bool isDir;
    };
    std::vector<PendingMove> pendingMoves;
    bool limitReported = false;
    bool rootLost = false;
    quint64 nextEventId = 1;

    // ---- the watch table ----

    // Adds (or refreshes) the watch of one folder. Returns the watch descriptor, or -1.
    int addWatch(const QByteArray& path) {
        {
            std::lock_guard lock(tableMutex);
            auto existing = byPath.find(path);
            if (existing != byPath.end()) {
                // Re-adding an existing watch returns the same descriptor; no need to ask.
                return existing->second;
            }
        }
        if (options.maxWatches && watchCountLocked() >= options.maxWatches) {
            reachedLimit(options.maxWatches);
            return -1;
        }
        const int wd = VLInotifySystem::addWatch(fd, path, kWatchMask);
        if (wd == -ENOSPC) {
            reachedLimit(VLInotifySystem::systemWatchLimit());
            return -1;
        }
        if (wd < 0) {
            return -1; // gone, not a folder any more, or not readable: nothing to watch
        }
        std::lock_guard lock(tableMutex);
        auto known = byWd.find(wd);
        if (known != byWd.end() && known->second.path != path) {
            // The same folder under a new name (a move we could not pair): keep the new name.
            auto old = byPath.find(known->second.path);
            if (old != byPath.end() && old->second == wd) {
                byPath.erase(old);
            }
        }
        byWd[wd] = Watch{path, false};
        byPath[path] = wd;
        return wd;
    }

    quint64 watchCountLocked() {
        std::lock_guard lock(tableMutex);
        return byWd.size();
    }

    void reachedLimit(quint64 limit) {
        limitReached.store(true);
        if (limitReported) {
            return;
        }
        limitReported = true;
        std::weak_ptr<Private> weak = shared_from_this();
        VLDispatchQueue::main().async([weak, limit] {
            auto self = weak.lock();
            if (!self || !self->owner) {
                return;
            }
            VLMonitor* monitor = self->owner;
            if (VLMonitorDelegate* delegate = monitor->delegate()) {
                delegate->monitorDidReachWatchLimit(monitor, limit);
            }
        });
    }

    // Watches the folder and every folder below it, breadth first. With reportContent every item
    // found below it is recorded as created; such a walk goes on through folders that cannot be
    // watched (past the limit), since their content is new and must still be reported.
    void watchTree(const QByteArray& top, bool reportContent) {
        std::deque<QByteArray> folders{top};
        std::vector<VLInotifySystem::Entry> entries;
        while (!folders.empty() && !stopping.load(std::memory_order_relaxed)) {
            QByteArray folder = std::move(folders.front());
            folders.pop_front();
            // The watch comes before the listing: what appears after it is an event, what was
            // there before is in the listing.
            const int wd = addWatch(folder);
            if (wd < 0 && !reportContent) {
                continue;
            }
            if (!VLInotifySystem::listDirectory(folder, &entries)) {
                continue;
            }
            for (const auto& entry : entries) {
                QByteArray path = childPath(folder, entry.name);
                if (reportContent) {
                    addRecord(path, flagsForFoundEntry(entry.type));
                }
                if (entry.type == VLInotifySystem::EntryType::Directory) {
                    folders.push_back(std::move(path));
                }
            }
        }
    }

    static quint32 flagsForFoundEntry(VLInotifySystem::EntryType type) {
        switch (type) {
        case VLInotifySystem::EntryType::Directory:
            return kVLFSEventFlagItemCreated | kVLFSEventFlagItemIsDir;
        case VLInotifySystem::EntryType::SymbolicLink:
            return kVLFSEventFlagItemCreated | kVLFSEventFlagItemIsSymlink;
        default:
            // Found with its content already written.
            return kVLFSEventFlagItemCreated | kVLFSEventFlagItemModified | kVLFSEventFlagItemIsFile;
        }
    }

    // Drops the watches of a folder and everything below it (it left the watched tree).
    void unwatchTree(const QByteArray& top) {
        std::lock_guard lock(tableMutex);
        auto it = byPath.lower_bound(top);
        while (it != byPath.end() && (it->first == top || isInSubtree(it->first, top))) {
            VLInotifySystem::removeWatch(fd, it->second);
            byWd.erase(it->second);
            it = byPath.erase(it);
        }
    }

    void unwatchAll() {
        std::lock_guard lock(tableMutex);
        for (const auto& [wd, watch] : byWd) {
            VLInotifySystem::removeWatch(fd, wd);
        }
        byWd.clear();
        byPath.clear();
    }

    // A folder moved inside the watched tree: its watches stay, under the new names.
    void renameTree(const QByteArray& from, const QByteArray& to) {
        std::lock_guard lock(tableMutex);
        std::vector<std::pair<QByteArray, int>> moved;
        auto it = byPath.lower_bound(from);
        while (it != byPath.end() && (it->first == from || isInSubtree(it->first, from))) {
            moved.emplace_back(to + it->first.mid(from.size()), it->second);
            it = byPath.erase(it);
        }
        for (auto& [path, wd] : moved) {
            // A folder replaced by the move (rename over an empty folder) keeps its table entry
            // until its IN_IGNORED; only the path now names the moved one.
            byPath[path] = wd;
            byWd[wd].path = path;
        }
    }

    // ---- records ----

    void addRecord(const QByteArray& path, quint32 flags) {
        if (batch.empty()) {
            deadline = Clock::now() + std::chrono::milliseconds(std::max(0, options.latencyMs));
        }
        // Taken now, after the change was read or listed: never earlier than the change itself.
        const qint64 seen =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        auto found = batchIndex.constFind(path);
        if (found != batchIndex.constEnd()) {
            batch[*found].flags |= flags;
            batch[*found].seenNs = seen;
            return;
        }
        batchIndex.insert(path, batch.size());
        batch.push_back(Record{path, flags, seen});
    }

    // ---- decoding ----

    void handle(const VLInotifyRawEvent& event) {
        if (rootLost) {
            return;
        }
        if (event.mask & IN_Q_OVERFLOW) {
            // Events were lost anywhere in the tree: walk it all again, and watch what is new.
            addRecord(rootPath,
                      kVLFSEventFlagMustScanSubDirs | kVLFSEventFlagKernelDropped | kVLFSEventFlagItemIsDir);
            watchTree(rootPath, false);
            return;
        }
        QByteArray folder;
        {
            std::lock_guard lock(tableMutex);
            auto found = byWd.find(event.wd);
            if (found == byWd.end()) {
                return; // a watch we dropped: its last events are of no interest
            }
            folder = found->second.path;
        }
        const bool isRoot = folder == rootPath;

        if (event.mask & IN_UNMOUNT) {
            addRecord(folder,
                      kVLFSEventFlagMustScanSubDirs | kVLFSEventFlagUnmount | kVLFSEventFlagItemIsDir);
            return; // IN_IGNORED follows and watches what is visible there now
        }
        if (event.mask & IN_IGNORED) {
            bool deleted = false;
            {
                std::lock_guard lock(tableMutex);
                auto found = byWd.find(event.wd);
                deleted = found->second.deleted;
                auto path = byPath.find(folder);
                if (path != byPath.end() && path->second == event.wd) {
                    byPath.erase(path);
                }
                byWd.erase(found);
            }
            if (!deleted) {
                // The watch went away without a deletion we saw: whatever happened below this
                // folder meanwhile was not seen.
                addRecord(folder, kVLFSEventFlagMustScanSubDirs | kVLFSEventFlagItemIsDir);
                watchTree(folder, false);
            }
            return;
        }
        if (event.mask & IN_DELETE_SELF) {
            {
                std::lock_guard lock(tableMutex);
                byWd[event.wd].deleted = true;
            }
            addRecord(folder, VLFSEventFlagsForInotifyMask(event.mask));
            if (isRoot) {
                rootLost = true;
            }
            return;
        }
        if (event.mask & IN_MOVE_SELF) {
            // A folder below the root that moves is reported by its parent; the root itself has
            // no watched parent.
            if (isRoot) {
                addRecord(folder, VLFSEventFlagsForInotifyMask(event.mask));
                rootLost = true;
            }
            return;
        }
        if (event.name.isEmpty()) {
            return;
        }

        const QByteArray path = childPath(folder, event.name);
        const bool isDir = event.mask & IN_ISDIR;
        const quint32 type = isDir ? kVLFSEventFlagItemIsDir : kVLFSEventFlagItemIsFile;

        if (event.mask & IN_MOVED_FROM) {
            addRecord(path, kVLFSEventFlagItemRenamed | type);
            pendingMoves.push_back(PendingMove{event.cookie, path, isDir});
            return;
        }
        if (event.mask & IN_MOVED_TO) {
            auto partner = std::find_if(pendingMoves.begin(), pendingMoves.end(),
                                        [&](const PendingMove& move) { return move.cookie == event.cookie; });
            if (partner != pendingMoves.end()) {
                const PendingMove from = *partner;
                pendingMoves.erase(partner);
                addRecord(path, kVLFSEventFlagItemRenamed | type);
                if (from.isDir) {
                    renameTree(from.path, path);
                    bool watched = false;
                    {
                        std::lock_guard lock(tableMutex);
                        watched = byPath.count(path) != 0;
                    }
                    // A folder created in it may have been handled under the old name after the
                    // move, and found nothing to watch there: make sure every folder below the new
                    // name is watched. Not watched at all means it was renamed before its creation
                    // was handled, so it is new to us with all it holds.
                    watchTree(path, !watched);
                }
                return;
            }
            // Moved in from outside the watched tree: new here, with all it holds.
            if (isDir) {
                addRecord(path, kVLFSEventFlagItemCreated | kVLFSEventFlagItemRenamed | type);
                watchTree(path, true);
            } else {
                addRecord(path, kVLFSEventFlagItemRenamed | kVLFSEventFlagItemModified | type);
            }
            return;
        }
        if (event.mask & IN_DELETE) {
            addRecord(path, VLFSEventFlagsForInotifyMask(event.mask));
            return;
        }
        const quint32 flags = VLFSEventFlagsForInotifyMask(event.mask);
        if (flags) {
            addRecord(path, flags);
        }
        if ((event.mask & IN_CREATE) && isDir) {
            watchTree(path, true);
        }
    }

    void handleBuffer(const char* data, qsizetype size) {
        for (const VLInotifyRawEvent& event : VLInotifyDecodeBuffer(data, size)) {
            handle(event);
        }
    }

    // Reads what is waiting, at most kMaxReadsPerWake buffers.
    void readAvailable() {
        alignas(struct inotify_event) static thread_local char buffer[kReadBufferSize];
        for (int i = 0; i < kMaxReadsPerWake; ++i) {
            const qsizetype n = VLInotifySystem::read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                return;
            }
            handleBuffer(buffer, n);
        }
    }

    void handleInjected() {
        std::deque<QByteArray> buffers;
        {
            std::lock_guard lock(injectMutex);
            buffers.swap(injected);
        }
        for (const QByteArray& buffer : buffers) {
            handleBuffer(buffer.constData(), buffer.size());
        }
    }

    // ---- delivery ----

    void flush() {
        readAvailable();
        if (!pendingMoves.empty()) {
            bool ready = false;
            bool wake = false;
            if (VLInotifySystem::poll(fd, wakeFd, kMovePairGraceMs, &ready, &wake) > 0 && ready) {
                readAvailable();
            }
        }
        // What left the watched tree is gone from here.
        for (const PendingMove& move : pendingMoves) {
            addRecord(move.path, kVLFSEventFlagItemRemoved | kVLFSEventFlagItemRenamed |
                                     (move.isDir ? kVLFSEventFlagItemIsDir : kVLFSEventFlagItemIsFile));
            if (move.isDir) {
                unwatchTree(move.path);
            }
        }
        pendingMoves.clear();
        checkRoot();

        std::vector<VLFSEventInfo> events;
        events.reserve(batch.size());
        if (rootLost) {
            // Paths below a root that is gone or moved name nothing any more, and must not be
            // taken for deletions: only the root's own record is reported.
            auto root = batchIndex.constFind(rootPath);
            quint32 flags = root != batchIndex.constEnd() ? batch[*root].flags : 0;
            if (VLFSEventInfo::actionTypeWithEventFlags(flags) <= 0) {
                flags = kVLFSEventFlagItemRenamed | kVLFSEventFlagItemIsDir;
            }
            events.emplace_back(QFile::decodeName(rootPath), flags, nextEventId++);
            if (root != batchIndex.constEnd()) {
                events.back().seenNs = batch[*root].seenNs;
            }
            unwatchAll();
        } else {
            for (const Record& record : batch) {
                if (VLFSEventInfo::actionTypeWithEventFlags(record.flags) == kVLFSEventActionTypeNone) {
                    continue;
                }
                events.emplace_back(QFile::decodeName(record.path), record.flags, nextEventId++);
                events.back().seenNs = record.seenNs;
            }
        }
        batch.clear();
        batchIndex.clear();
        if (events.empty()) {
            return;
        }
        std::weak_ptr<Private> weak = shared_from_this();
        VLDispatchQueue::main().async([weak, events = std::move(events)]() mutable {
            auto self = weak.lock();
            if (!self || !self->owner) {
                return;
            }
            VLMonitor* monitor = self->owner;
            if (VLMonitorDelegate* delegate = monitor->delegate()) {
                delegate->monitorDidReceiveFileSystemEvents(monitor, std::move(events));
            }
        });
    }

    // The root may also vanish without an event on it: a parent folder renamed or removed. Checked
    // once per batch, before any path below the root is reported.
    void checkRoot() {
        if (rootLost) {
            return;
        }
        VLInotifySystem::Identity now;
        int error = 0;
        if (!VLInotifySystem::identity(rootPath, &now, &error)) {
            addRecord(rootPath, kVLFSEventFlagItemRemoved | kVLFSEventFlagItemIsDir);
            rootLost = true;
        } else if (now.device != rootIdentity.device || now.inode != rootIdentity.inode) {
            addRecord(rootPath, kVLFSEventFlagItemRenamed | kVLFSEventFlagItemIsDir);
            rootLost = true;
        }
    }

    void run() {
        while (!stopping.load()) {
            int timeoutMs = -1;
            if (!batch.empty()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
                timeoutMs = static_cast<int>(std::max<qint64>(0, left.count()));
            }
            bool ready = false;
            bool wake = false;
            if (VLInotifySystem::poll(fd, wakeFd, timeoutMs, &ready, &wake) < 0) {
                break; // cannot happen with valid descriptors
            }
            if (stopping.load()) {
                break;
            }
            if (wake) {
                VLInotifySystem::clearWake(wakeFd);
                handleInjected();
            }
            if (ready) {
                readAvailable();
            }
            if (!batch.empty() && Clock::now() >= deadline) {
                flush();
            }
        }
    }
};

namespace {

QString withoutTrailingSlash(QString path) {
    while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) {
        path.chop(1);
    }
    return path;
}

} // namespace

VLMonitor::VLMonitor(QString monitoringPath, VLMonitorOptions options)
    : m_path(withoutTrailingSlash(std::move(monitoringPath))), m_options(options) {}

VLMonitor::~VLMonitor() {
    stop();
}

bool VLMonitor::start() {
    if (m_started) {
        return false;
    }
    m_lastError = VLError();
    const QByteArray root = QFile::encodeName(m_path);
    VLInotifySystem::Identity identity;
    int error = 0;
    if (m_path.isEmpty() || !VLInotifySystem::identity(root, &identity, &error)) {
        m_lastError = VLError::withDescription(kVLMonitorErrorDomain, error ? -error : ENOENT,
                                               QStringLiteral("sync folder missing: %1").arg(m_path));
        return false;
    }
    if (!identity.isDirectory) {
        m_lastError = VLError::withDescription(kVLMonitorErrorDomain, ENOTDIR,
                                               QStringLiteral("not a folder: %1").arg(m_path));
        return false;
    }
    auto p = std::make_shared<Private>();
    p->rootPath = root;
    p->options = m_options;
    p->rootIdentity = identity;
    p->fd = VLInotifySystem::init();
    if (p->fd < 0) {
        m_lastError = VLError::withDescription(kVLMonitorErrorDomain, -p->fd,
                                               QStringLiteral("inotify unavailable (errno %1)").arg(-p->fd));
        return false;
    }
    p->wakeFd = VLInotifySystem::createWakeDescriptor();
    if (p->wakeFd < 0) {
        m_lastError = VLError::withDescription(kVLMonitorErrorDomain, -p->wakeFd,
                                               QStringLiteral("eventfd failed (errno %1)").arg(-p->wakeFd));
        VLInotifySystem::closeDescriptor(p->fd);
        return false;
    }
    // Watches are in place before start() returns, so a walk the caller starts next cannot miss a
    // change made after it passed a folder.
    p->owner = this;
    p->watchTree(root, false);
    if (p->byPath.count(root) == 0 && !p->limitReached.load()) {
        // Not the limit (that is reported, and the consumer walks instead): the folder cannot be
        // watched at all, for example because it cannot be read.
        m_lastError = VLError::withDescription(kVLMonitorErrorDomain, EACCES,
                                               QStringLiteral("cannot watch %1").arg(m_path));
        VLInotifySystem::closeDescriptor(p->fd);
        VLInotifySystem::closeDescriptor(p->wakeFd);
        p->owner = nullptr;
        return false;
    }
    d = p;
    // The main queue is created here, on the main thread, not by the reader's first batch.
    VLDispatchQueue::main();
    d->reader = std::thread([raw = d.get()] { raw->run(); });
    m_started = true;
    return true;
}

void VLMonitor::stop() {
    if (!d) {
        m_started = false;
        return;
    }
    d->owner = nullptr;
    d->stopping.store(true);
    VLInotifySystem::signalWake(d->wakeFd);
    if (d->reader.joinable()) {
        d->reader.join();
    }
    VLInotifySystem::closeDescriptor(d->fd);
    VLInotifySystem::closeDescriptor(d->wakeFd);
    d->fd = -1;
    d->wakeFd = -1;
    d.reset();
    m_started = false;
}

quint64 VLMonitor::watchCount() const {
    if (!d) {
        return 0;
    }
    std::lock_guard lock(d->tableMutex);
    return d->byWd.size();
}

bool VLMonitor::hasReachedWatchLimit() const {
    return d && d->limitReached.load();
}

void VLMonitor::injectRawEventsForTesting(const QByteArray& buffer) {
    if (!d) {
        return;
    }
    {
        std::lock_guard lock(d->injectMutex);
        d->injected.push_back(buffer);
    }
    VLInotifySystem::signalWake(d->wakeFd);
}

int VLMonitor::watchDescriptorForTesting(const QString& path) const {
    if (!d) {
        return -1;
    }
    std::lock_guard lock(d->tableMutex);
    auto found = d->byPath.find(QFile::encodeName(path));
    return found == d->byPath.end() ? -1 : found->second;
}
