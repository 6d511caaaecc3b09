#pragma once

#include "actions/VLTransferInterfaces.h"
#include "platform/VLDispatch.h"
#include "platform/VLError.h"
#include "transfer/VLTransferEnvironment.h"

#include <QHash>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>

class HttpSelvoClient;
class VLCacheManaging;
class VLSyncNode;
struct SelvoDownloadResult;

// Brings the server's version of a file or folder into the Vorlen folder. It first tries to do
// without the network: content already in the cache (moved back) or in another synced file with
// the same content id (copied). Otherwise the file service delivers it into a private temporary
// file, hashed as it arrives; only content whose id is the expected one is moved into place, with
// one rename, so the Vorlen folder never shows a half-written file. Every path written is
// resolved inside the Vorlen folder (never through a link that leads out of it).
//
// A file at the destination that the node does not know (written locally and not yet indexed) is
// never overwritten: the node is handed to the engine as a conflict, so the local file survives
// as the conflict copy.
//
// Failures, written on the node (error, errorMessage):
// - the service failed or did not answer (5xx, time-outs, dropped or truncated connections):
//   "selvo 下载文件错误"; queued again after a pause that grows with each consecutive failure, never
//   given up, and not counted against the node's retryCount;
// - 404 (the content is gone): "selvo 404"; given up;
// - the content did not match its id: queued again until the processor's retry limit, then given
//   up with "文件校验失败!";
// - any other failure: "selvo 下载文件错误", counted, and queued again after the pause;
// - the move into place failed: "文件下载完成，但是移动时失败".
// A download given up leaves the node idle with its server change still pending (serverActionType
// 1) and its retryCount at the processor's limit: its content never reached the disk, so the next
// walk of the folder does not take the missing file for a local deletion. The sync engine counts it
// as unable to sync and queues it again after a growing pause, and at the next start.
//
// Threads: called on the store's queue; store changes run in blocks on it; local copies run on the
// serial queue "com.tavrin.download". Completions run on the store's queue.
class VLDownloadManager : public VLDownloadManaging {
public:
    // The verification limit of the download itself. The processor refuses a node at
    // kVLProcessorRetryLimit failures, which comes first: a download is given up when the
    // processor would refuse its next attempt.
    static constexpr qint64 kRetryLimit = 5;

    // client is not owned and must outlive the manager; cache null: VLCacheManager::sharedManager().
    VLDownloadManager(HttpSelvoClient* client, VLTransferEnvironment environment = {},
                      VLCacheManaging* cache = nullptr);
    ~VLDownloadManager() override;

    void downloadLocalFileWithAction(const std::shared_ptr<VLSyncAction>& action,
                                     std::function<void(bool satisfied)> completion) override;
    void downloadServerFileWithActionID(const VLObjectID& actionID,
                                        std::function<void(bool success)> completion) override;
    void cancelDownloadsWithSelvoId(const QString& downloadId,
                                    std::function<void(bool cancelledRunning)> completion) override;

    // True when the file's content id is expectedGcid (an empty file: only the forty-"f" id).
    static bool verifyDownloadFile(const QString& path, const QString& expectedGcid);
    // Remove whatever file or empty folder is at to, create its parent folders, then move or copy;
    // the destination appears with one rename.
    static bool moveFileFrom(const QString& from, const QString& to);
    static bool copyFileFrom(const QString& from, const QString& to);
    // A private folder (mode 0700) for partial downloads, never in the runtime folder (a small
    // memory-backed folder): the one in the user's cache folder, or the one in the data folder when
    // only that lies on the Vorlen folder's file system (so the final move is a plain rename).
    // Empty when none can be made.
    static QString downloadFolderForVorlenPath(const QString& vorlenPath);

    // Partial downloads left behind (a download given up, a file deleted meanwhile, a crash): a
    // partial file that no pending download (action or unfinished node) will resume and that was
    // not written for maxAgeSeconds is removed from the download folders. Only files matching
    // isPartialDownloadName go; the folders stay. done(removed) runs on the local queue. Any thread.
    void removeStalePartialDownloads(qint64 maxAgeSeconds = 24 * 3600, std::function<void(int)> done = {});
    // Removes them now and then every intervalMs while the manager lives. Main queue.
    void startRemovingStalePartialDownloads(int intervalMs = 24 * 3600 * 1000);
    void stopRemovingStalePartialDownloads();
    static bool isPartialDownloadName(const QString& name);

    // Gives up a download whose node names no content: the node stands for an empty file. Store
    // queue.
    void downloadErrorFile(const std::shared_ptr<VLSyncNode>& node);

    HttpSelvoClient* selvoClient() const { return m_client; }

private:
    enum class Destination { Free, AlreadyThere, Foreign };
    void finishDownload(const VLObjectID& actionID, const SelvoDownloadResult& result,
                        std::function<void(bool)> completion);
    void failDownload(const VLObjectID& actionID, const VLError& error, std::function<void(bool)> completion);
    void retryLater(const std::shared_ptr<VLSyncNode>& node, bool countAttempt, const QString& message);
    void giveUp(const std::shared_ptr<VLSyncNode>& node, const QString& message);
    void markInSync(const std::shared_ptr<VLSyncNode>& node, const QString& fullPath);
    Destination checkDestination(const std::shared_ptr<VLSyncNode>& node, const QString& fullPath,
                                 const QString& expectedGcid);
    void handOverAsConflict(const std::shared_ptr<VLSyncNode>& node);
    QString resolve(const QString& nodePath, VLError* error) const;
    QStringList partialDownloadFolders(const QString& vorlenPath) const;

    HttpSelvoClient* m_client;
    VLTransferEnvironment m_env;
    VLCacheManaging* m_cache;
    std::unique_ptr<VLDispatchQueue> m_localQueue;
    std::mutex m_mutex;
    QHash<QString, int> m_failures; // node path -> consecutive failures (m_mutex)
    VLCancellable m_sweepTimer;     // main queue
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
