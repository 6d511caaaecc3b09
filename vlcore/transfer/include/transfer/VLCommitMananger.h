#pragma once

#include "actions/VLTransferInterfaces.h"
#include "index/VLFile.h"
#include "platform/VLDispatch.h"
#include "platform/VLError.h"
#include "transfer/VLTransferEnvironment.h"

#include <QList>
#include <QString>
#include <memory>

class VLMetadataService;
class VLCommitResult;
class VLSyncNode;

// Sends new versions and deletions to the metadata server in batches of at most 250 entries and
// applies each entry's outcome to the sync store. Entries (VLFile) are built on the caller's
// thread from the action or node; the queue, the batch in flight and the flags belong to the
// serial queue "com.tavrin.files.processing" and are touched only there. Store work runs in blocks
// waited for on the store's queue, so outcomes are applied in order. At most one batch is in
// flight. The queue lives in memory only: the store's actions are handed over again after a
// restart.
//
// A batch holds uploads and file deletions, or uploads followed by one run of folder deletions of
// equal depth: file deletions are never mixed with folder deletions, and folders go deepest first,
// so a folder is deleted on the server only after everything inside it.
//
// Failures: a transport failure waits for the network (resumeCommit) while the service is not
// reachable, and otherwise is sent again after a growing pause; a refusal of the metadata client
// (10501 also fetches the change feed) is sent again after the same growing pause or at
// resumeCommit, whichever comes first. The entries of a failed batch stay queued in every case.
class VLCommitMananger : public VLCommitManaging {
public:
    // Marks an entry that stands for no waiting action of its own.
    static constexpr quint64 kNoActionTime = ~quint64(0);
    // A node refused this many times is given up (the processor stops earlier, see the .cpp).
    static constexpr qint64 kRetryLimit = 51;
    static constexpr int kMaxBatchSize = 250;

    VLCommitMananger(std::shared_ptr<VLMetadataService> service, VLTransferEnvironment environment = {});
    ~VLCommitMananger() override; // waits for the work already on the commit queue

    // Store queue (the action is read before the call returns).
    void commitUploadFileWithAction(const std::shared_ptr<VLSyncAction>& action) override;
    // A folder's nodes below it are set to status 4 and go with it, contents first.
    void commitDeleteServerFileWithAction(const std::shared_ptr<VLSyncAction>& action) override;
    // Queues an entry built by the caller; nothing for null.
    void commitFile(const std::shared_ptr<VLFile>& file);
    // Queues several entries at once, in their order (they may share a batch).
    void commitFiles(const QList<std::shared_ptr<VLFile>>& files);
    // The deletion entry for a node, or null (no node, or a file without any content id). Store
    // queue.
    static std::shared_ptr<VLFile> transformDeleteNodeToFile(const std::shared_ptr<VLSyncNode>& node,
                                                             const QString& vorlenPath);

    // Any thread; the work happens on the commit queue.
    void cancelCommitWithFilePath(const QString& path) override;
    void cancelCommitWithFilePath(const QString& path, quint64 actionTime) override;
    void resumeCommit() override;

    // For tests and diagnosis: entries waiting (including those of the batch in flight), and whether
    // a batch is in flight or a wait is pending. Any thread but the commit queue.
    QList<std::shared_ptr<VLFile>> queuedFiles();
    bool isCommiting();
    // Runs on the commit queue after everything submitted so far (tests).
    void drain();

private:
    void enqueue(QList<std::shared_ptr<VLFile>> entries);
    void commitAllFiles();
    void scheduleRetry();
    void handleAnswer(const QList<std::shared_ptr<VLFile>>& batch,
                      const std::shared_ptr<VLCommitResult>& result, const VLError& error);
    void applyOutcome(const std::shared_ptr<VLFile>& entry, quint32 status, bool* needUpdate);
    // The server side of a node after the service accepted entry (store queue).
    static void recordCommittedFacts(VLSyncNode& node, const VLFile& entry);
    static bool holdsCommittedContent(const VLSyncNode& node, const VLFile& entry);
    // An entry cancelled while on the wire that the service accepted: only the server side changes.
    void recordAcceptedCancelledEntry(const std::shared_ptr<VLFile>& entry);
    void removeWaitingActions(const QList<std::shared_ptr<VLFile>>& entries);
    void cancel(const QString& path, bool matchTime, quint64 actionTime);

    std::shared_ptr<VLMetadataService> m_service;
    VLTransferEnvironment m_env;
    std::unique_ptr<VLDispatchQueue> m_queue;
    // On m_queue:
    QList<std::shared_ptr<VLFile>> m_commitFiles; // oldest first
    QList<std::shared_ptr<VLFile>> m_files;       // the batch in flight
    bool m_isCommiting = false;
    bool m_needReCommitAfterError = false;
    bool m_needReCommitAfterNetworkReachable = false;
    int m_transientFailures = 0;
    VLCancellable m_retry;
    bool m_retryScheduled = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    void fetchUpdateSoon();
};
