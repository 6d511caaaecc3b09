#pragma once

#include "actions/VLTransferInterfaces.h"
#include "transfer/VLTransferEnvironment.h"

#include <QHash>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>

class HttpSelvoClient;
struct VLFile;

// Puts the content of pending uploads on the file service and records the file id on the node;
// the new version is committed afterwards by the commit manager. A failed upload is put back in the
// action queue while its file is still readable, after a pause that grows with each consecutive
// failure of the same path (so a failing or silent service is not hammered), and without a limit
// on the attempts: a user's file is never given up. A file that disappeared or became unreadable is
// not queued again.
//
// Threads: called on the store's queue; store changes run in blocks on it; the client's answers
// arrive on the main queue. The failure counts are guarded by a mutex of their own.
class VLUploadManager : public VLUploadManaging {
public:
    // client is not owned and must outlive the manager.
    explicit VLUploadManager(HttpSelvoClient* client, VLTransferEnvironment environment = {});
    ~VLUploadManager() override;

    void uploadFileWithActionID(const VLObjectID& actionID,
                                std::function<void(bool success)> completion) override;
    // Puts the file of the description on the service; on success its selvoId holds the file id.
    void uploadFile(const std::shared_ptr<VLFile>& file, std::function<void(bool success)> completion);
    // Puts the node back for a later upload when its file is still readable and it is still
    // uploading (status 2); completion always gets false. Store queue.
    void handleUploadFailedWithActionID(const VLObjectID& actionID, bool cancelled,
                                        std::function<void(bool)> completion);
    void cancelUploadFileWithPath(const QString& fullPath,
                                  std::function<void(bool cancelledRunning)> completion) override;

    HttpSelvoClient* selvoClient() const { return m_client; }

private:
    int recordFailure(const QString& nodePath);
    void recordSuccess(const QString& nodePath);

    HttpSelvoClient* m_client;
    VLTransferEnvironment m_env;
    std::mutex m_mutex;
    QHash<QString, int> m_failures; // node path -> consecutive failures (guarded by m_mutex)
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
