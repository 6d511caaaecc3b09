#pragma once

#include "platform/VLError.h"

#include <QString>
#include <QUrl>
#include <memory>
#include <vector>

// Event flag bits of a reported change. The values are those of the event-stream flags the sync
// engine was designed around, so its rules can be written in terms of them. On Linux the monitor
// derives them from inotify events:
//
//   IN_CREATE                 ItemCreated  (+ ItemIsDir or ItemIsFile)
//   IN_MODIFY, IN_CLOSE_WRITE ItemModified + ItemIsFile
//   IN_DELETE                 ItemRemoved  (+ type)
//   IN_MOVED_FROM + IN_MOVED_TO of one rename (same cookie): ItemRenamed (+ type) on both names
//   IN_MOVED_FROM alone (moved out of the folder): ItemRemoved + ItemRenamed (+ type)
//   IN_MOVED_TO alone (moved in from outside): a folder is ItemCreated + ItemRenamed + ItemIsDir and
//       its whole content is reported as created; a file is ItemRenamed + ItemModified + ItemIsFile
//       (no ItemCreated, so a moved-in empty file is not taken for a file that is about to be written)
//   IN_ATTRIB                 ItemInodeMetaMod (+ type): dropped, it is no change of interest
//   watched folder itself deleted (IN_DELETE_SELF): ItemRemoved + ItemIsDir on its path
//   watched root moved away (IN_MOVE_SELF on the root): ItemRenamed + ItemIsDir on the root path
//   IN_Q_OVERFLOW             MustScanSubDirs + KernelDropped + ItemIsDir on the root path
//   a watch lost without a deletion we saw (IN_IGNORED), IN_UNMOUNT:
//                             MustScanSubDirs + ItemIsDir (+ Unmount) on that folder's path
enum VLFSEventFlag : quint32 {
    kVLFSEventFlagNone = 0x0,
    kVLFSEventFlagMustScanSubDirs = 0x1, // the subtree below the path must be walked again
    kVLFSEventFlagKernelDropped = 0x4,   // events were lost in the kernel (queue overflow)
    kVLFSEventFlagHistoryDone = 0x10,    // never set: no event history is replayed
    kVLFSEventFlagUnmount = 0x80,        // the file system holding the path was unmounted
    kVLFSEventFlagItemCreated = 0x100,
    kVLFSEventFlagItemRemoved = 0x200,
    kVLFSEventFlagItemInodeMetaMod = 0x400,
    kVLFSEventFlagItemRenamed = 0x800,
    kVLFSEventFlagItemModified = 0x1000,
    kVLFSEventFlagItemFinderInfoMod = 0x2000, // never set on Linux
    kVLFSEventFlagItemChangeOwner = 0x4000,   // never set on Linux (inotify folds it into IN_ATTRIB)
    kVLFSEventFlagItemXattrMod = 0x8000,      // never set on Linux (inotify folds it into IN_ATTRIB)
    kVLFSEventFlagItemIsFile = 0x10000,
    kVLFSEventFlagItemIsDir = 0x20000,
    kVLFSEventFlagItemIsSymlink = 0x40000, // set only on items found by walking a new folder
};

// Kind of item (fileType), from the flags.
enum VLFSEventFileType : quint64 {
    kVLFSEventFileTypeUnknown = 0,
    kVLFSEventFileTypeDirectory = 1,
    kVLFSEventFileTypeFile = 2,
    kVLFSEventFileTypeSymbolicLink = 3,
};

// Kind of change (actionType), from the flags.
enum VLFSEventActionType : qint64 {
    kVLFSEventActionTypeRescan = -1, // walk the folder at the path and everything below it
    kVLFSEventActionTypeNone = 0,    // no change of interest: never delivered
    kVLFSEventActionTypeCreatedOrModified = 1,
    kVLFSEventActionTypeRemoved = 2,
    kVLFSEventActionTypeRenamed = 3,
};

// One reported change. filePath, eventFlags, fileType and actionType are fixed at construction;
// eventId numbers the records of one monitor (for descriptions only); isDelete and isSet belong
// to the consumer, which records whether the path was readable when it looked.
class VLFSEventInfo {
public:
    VLFSEventInfo() = default;
    VLFSEventInfo(QString filePath, quint32 eventFlags, quint64 eventId = 0);
    static VLFSEventInfo FSEventInfoWithFilePath(const QString& filePath, quint32 eventFlags) {
        return VLFSEventInfo(filePath, eventFlags);
    }

    // First match wins: symlink 3, directory 1, file 2, otherwise 0.
    static quint64 fileTypeWithEventFlags(quint32 eventFlags);
    // First match wins: MustScanSubDirs -1, ItemRemoved 2, ItemRenamed 3, ItemModified or
    // ItemCreated 1, otherwise 0.
    static qint64 actionTypeWithEventFlags(quint32 eventFlags);
    // The labels of every set bit joined with " | ", in the order of the flag table.
    static QString descriptionFromEventFlag(quint32 eventFlags);
    QString description() const;

    const QString& filePath() const { return m_filePath; } // absolute local path
    quint32 eventFlags() const { return m_eventFlags; }
    quint64 fileType() const { return m_fileType; }
    qint64 actionType() const { return m_actionType; }

    quint64 eventId = 0;
    bool isDelete = false;
    bool isSet = false;
    // When the monitor saw the newest change this record reports (std::chrono::steady_clock, in
    // nanoseconds), never earlier than the change itself; 0 when unknown.
    qint64 seenNs = 0;

private:
    QString m_filePath;
    quint32 m_eventFlags = 0;
    quint64 m_fileType = kVLFSEventFileTypeUnknown;
    qint64 m_actionType = kVLFSEventActionTypeNone;
};

class VLMonitor;

// The receiver of a monitor's reports. Both callbacks run on the main queue.
class VLMonitorDelegate {
public:
    virtual ~VLMonitorDelegate() = default;

    // One batch: the changes seen during about one latency period, in the order they happened,
    // with all changes of one path in the batch merged into one record (flags OR-ed, at the
    // place of the path's first change) and records of actionType 0 left out. Never empty.
    //
    // A record's flags say what happened, not what is there now: by the time the batch arrives a
    // created path may already be gone again (an editor's temporary file renamed over its target
    // shows as ItemCreated | ItemModified | ItemRenamed on the temporary name and ItemRenamed on
    // the target), so the consumer reads the path's state itself. Records below a folder that is
    // itself reported as created in the same batch are also covered by a walk of that folder; a
    // consumer that walks created folders may skip them. Paths are the file system's bytes decoded as
    // UTF-8: a name that is not valid UTF-8 arrives with replacement characters (U+FFFD) and names
    // nothing on disk, so the consumer must refuse it rather than take it for a deletion.
    virtual void monitorDidReceiveFileSystemEvents(VLMonitor* monitor, std::vector<VLFSEventInfo> events) = 0;

    // The monitor could not add a watch because the limit on inotify watches was reached (limit is
    // that number: fs.inotify.max_user_watches, or the cap given in the options). Folders without a
    // watch are not seen by the monitor from then on; the monitor keeps every watch it has and goes
    // on reporting for them, and the consumer must walk the folder periodically to see the rest.
    // Called at most once per start; tell the user with VLMonitorWatchLimitMessage().
    virtual void monitorDidReachWatchLimit(VLMonitor* monitor, quint64 limit) {
        (void)monitor;
        (void)limit;
    }
};

// The text the user is shown once when the watch limit is reached: which limit, and how to raise it.
QString VLMonitorWatchLimitMessage(quint64 limit);

struct VLMonitorOptions {
    // Changes are collected for this long after the first one of a batch, then delivered together.
    int latencyMs = 1000;
    // Most watches this monitor adds; 0 leaves only the system's limit. Lets tests reach the limit.
    quint64 maxWatches = 0;
};

// Error domain of the monitor; codes are errno values of the failing call.
inline constexpr const char* kVLMonitorErrorDomain = "com.vorlen.monitor";

// Watches one folder and everything below it with inotify (one watch per folder, symbolic links
// not followed) and reports each change below it to the delegate in batches.
//
// Folders that appear later are watched as they appear, and what a new folder already holds when
// its watch is added is reported as created, so files written into a folder before the monitor
// could watch it are not missed. When the kernel drops events (queue overflow) or a watch is lost
// for another reason than a deletion the monitor saw, it reports a rescan record for the affected
// subtree and adds the missing watches again.
//
// When the root itself is lost (deleted, moved away, or no longer the same folder under its path,
// as after a parent folder is renamed or its disk unmounted) the batch holds one record only: the
// root's path with ItemRemoved (nothing there) or ItemRenamed (moved, or another item there now).
// Records of paths below it are dropped, since those paths no longer name the user's files, and
// nothing more is reported until the monitor is started again.
//
// start(), stop(), setDelegate() and destruction belong to the main thread. A reader thread owns the
// inotify descriptor and the watch table while started; batches cross to the main queue, and a batch
// that arrives after stop() or destruction is dropped.
class VLMonitor {
public:
    explicit VLMonitor(QString monitoringPath, VLMonitorOptions options = {});
    static std::unique_ptr<VLMonitor> initWithURL(const QUrl& url, VLMonitorOptions options = {}) {
        return std::make_unique<VLMonitor>(url.toLocalFile(), options);
    }
    ~VLMonitor(); // stops
    VLMonitor(const VLMonitor&) = delete;
    VLMonitor& operator=(const VLMonitor&) = delete;

    QUrl monitoringURL() const { return QUrl::fromLocalFile(m_path); }
    const QString& monitoringPath() const { return m_path; } // without a trailing "/"

    // Not owned. Set it before start(); clear it (or stop) before the delegate goes away.
    void setDelegate(VLMonitorDelegate* delegate) { m_delegate = delegate; }
    VLMonitorDelegate* delegate() const { return m_delegate; }

    // Watches the folder and every folder below it, then starts the reader thread. Returns false,
    // doing nothing, when the monitor is already started; returns false with lastError() set when
    // the folder is missing or not a folder, or inotify cannot be used. When it returns true every
    // folder below the root is watched, except those past the watch limit (reported through the
    // delegate). No event from before the call is reported.
    bool start();
    // Ends the reader thread (promptly: it waits in poll() on a wake-up descriptor too) and joins it,
    // closes the inotify descriptor, and drops any batch not yet delivered.
    void stop();
    bool isStarted() const { return m_started; }
    VLError lastError() const { return m_lastError; }

    // Number of folders watched now (thread-safe).
    quint64 watchCount() const;
    bool hasReachedWatchLimit() const;

    // For tests: raw inotify event records (struct inotify_event with their names, as read() returns
    // them) handed to the reader thread as if read from the descriptor. Needs a started monitor.
    void injectRawEventsForTesting(const QByteArray& buffer);
    // For tests: the watch descriptor of a watched folder (absolute path), or -1.
    int watchDescriptorForTesting(const QString& path) const;

private:
    struct Private;
    const QString m_path;
    const VLMonitorOptions m_options;
    VLMonitorDelegate* m_delegate = nullptr; // main thread
    bool m_started = false;                  // main thread
    VLError m_lastError;                     // main thread
    std::shared_ptr<Private> d;              // while started; shared with the reader thread
};
