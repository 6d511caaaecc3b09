#pragma once

// Machinery shared by the client's source files; not part of the library's interface.

#include "http/AFHTTPRequestOperation.h"
#include "platform/VLDispatch.h"
#include "platform/VLNotificationCenter.h"
#include "selvo/HttpSelvoClient.h"

#include <QIODevice>
#include <condition_variable>
#include <mutex>
#include <set>

// What a request came back with: the body (unless it went to an output stream), the response and
// the error (transport, status, or cancellation).
struct SelvoReply {
    QByteArray data;
    VLError error;
    std::optional<AFHTTPURLResponse> response;
    int status() const { return response ? response->statusCode : 0; }
};

// Cancellation of one transfer, shared by everything working on it: requests in flight are
// cancelled with it, and waits between attempts end at once.
class SelvoCancelState {
public:
    void cancel();
    bool isCancelled() const;
    // False (and nothing attached) when already cancelled.
    bool attach(const std::shared_ptr<AFHTTPRequestOperation>& operation);
    void detach(const std::shared_ptr<AFHTTPRequestOperation>& operation);
    // Waits up to ms; false when cancelled before or during the wait.
    bool sleepFor(int ms);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_cancelled = false;
    std::set<std::shared_ptr<AFHTTPRequestOperation>> m_operations;
};

// The request operation the client creates for every request: found again by file id or local
// path, and accepting 416 where a resumed download asks for it.
class SelvoHTTPRequestOperation : public AFHTTPRequestOperation {
public:
    using AFHTTPRequestOperation::AFHTTPRequestOperation;
    QString selvoId;
    quint64 type = 0; // 1 marks a thumbnail request
    QString path;     // the local file of an upload
    bool accepts416 = false;
    QSet<int> acceptableStatusCodes() const override {
        QSet<int> codes = AFHTTPRequestOperation::acceptableStatusCodes();
        if (accepts416) {
            codes.insert(416);
        }
        return codes;
    }
};

// One transfer (or other client operation) driven on the task queue. It blocks its worker thread
// while it waits for its requests, and always runs to the end, so its one outcome is always
// delivered (cancellation only shortens it).
class SelvoTask : public VLOperation {
public:
    enum class Kind { Upload, Download, Other };
    SelvoTask(Kind kind, QString key, std::function<void(SelvoTask&)> body)
        : kind(kind), key(std::move(key)), cancelState(std::make_shared<SelvoCancelState>()),
          m_body(std::move(body)) {}
    const Kind kind;
    const QString key; // the local path of an upload, the file id of a download
    const std::shared_ptr<SelvoCancelState> cancelState;

protected:
    void main() override { m_body(*this); }

private:
    std::function<void(SelvoTask&)> m_body;
};

struct SelvoRequestOptions {
    std::shared_ptr<QIODevice> output; // the body goes here instead of memory
    bool accepts416 = false;
    QString selvoId;
    QString path;
    AFHTTPRequestOperation::Progress uploadProgress;          // main queue
    std::function<void(SelvoHTTPRequestOperation*)> prepared; // before it is enqueued
};

struct HttpSelvoClient::Private {
    explicit Private(HttpSelvoClient* client) : q(client) {}

    HttpSelvoClient* q; // valid while alive
    SelvoConfig config;
    QMap<QString, QMap<QString, QString>> endpoints;

    mutable std::mutex credentialsMutex; // credentials, token and timer generation
    QString appKey;
    QString appSecret;
    QString uid;
    QString acl;
    QString selvoToken;
    quint64 tokenExpireTime = 0;
    bool tokenFetchInFlight = false;
    std::condition_variable tokenFetched;
    std::shared_ptr<std::atomic<bool>> timerGeneration;

    // Shared with reports still queued, which read it when they run, so none reaches a delegate
    // after it was replaced.
    std::shared_ptr<std::atomic<SelvoAPIDelegate*>> delegate =
        std::make_shared<std::atomic<SelvoAPIDelegate*>>(nullptr);

    struct Counters {
        std::atomic<quint64> tokenFetches{0}, contentHits{0}, filesSent{0}, chunksSent{0}, chunksCommitted{0},
            bytesSent{0}, bytesReceived{0};
    } counters;
    std::mutex requestMutex; // building requests reads and writes the client's default headers

    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
    std::unique_ptr<VLDispatchQueue> networkQueue; // socket work of every request
    std::unique_ptr<VLDispatchQueue> eventQueue;   // reachability handling, internal completions
    std::unique_ptr<VLOperationQueue> taskQueue;   // one blocking driver per transfer
    std::unique_ptr<VLOperationQueue> uploadQueue; // chunk uploads
    std::unique_ptr<AFNetworkReachability> apiReachability;
    VLObserver reachObserver;

    std::mutex tasksMutex;
    std::vector<std::weak_ptr<SelvoTask>> tasks;

    // ---- token and requests (worker threads) ----
    bool needRefreshTokenLocked(quint64 now) const;
    VLError ensureToken(const std::shared_ptr<SelvoCancelState>& cancel);
    std::optional<SelvoToken> fetchToken(const QString& key, const QString& secret,
                                         const std::shared_ptr<SelvoCancelState>& cancel, VLError* error);
    void tokenRefused(const QString& refusedToken);
    QVariantMap parametersWithACLPrefix(const std::optional<QString>& prefix);
    AFMutableURLRequest buildRequest(const QString& method, const QString& url,
                                     const QVariantMap& parameters);
    AFMutableURLRequest buildMultipart(const QString& url, const QVariantMap& parameters,
                                       const std::function<void(AFMultipartFormData&)>& parts);
    SelvoReply perform(AFMutableURLRequest request, const std::shared_ptr<SelvoCancelState>& cancel,
                       const SelvoRequestOptions& options = {});
    // One signed exchange with the token check, retried once with a fresh token when the service
    // refuses the token. makeRequest builds the request from the signed parameters.
    SelvoReply exchange(const std::optional<QString>& aclPrefix, const QVariantMap& extra,
                        const std::function<AFMutableURLRequest(const QVariantMap&)>& makeRequest,
                        const std::shared_ptr<SelvoCancelState>& cancel,
                        const SelvoRequestOptions& options = {});
    std::optional<QJsonObject> sendJSON(const QString& method, const QString& keyPath,
                                        const std::optional<QString>& aclPrefix, const QVariantMap& extra,
                                        const std::shared_ptr<SelvoCancelState>& cancel, VLError* error);
    QString url(const QString& keyPath) const;

    // ---- tasks ----
    std::shared_ptr<SelvoTask> startTask(SelvoTask::Kind kind, const QString& key,
                                         std::function<void(SelvoTask&)> body);
    bool cancelTasks(SelvoTask::Kind kind, const std::function<bool(const SelvoTask&)>& match);
    // Runs f on the main queue unless the client is destroyed by then.
    void onMain(std::function<void()> f) const;

    // ---- progress for the delegate (progress queue) ----
    void reportUploadProgress(const QString& path, qint64 bytes, qint64 total, qint64 expected);
    void reportDownloadProgress(const QString& path, const QString& extraPath, qint64 bytes, qint64 total,
                                qint64 expected);
    void reportUploadedChunk(const QString& selvoId, qint64 number, qint64 total, const QString& md5);
    void reportDownloadedChunk(const QString& chunkId, qint64 number, qint64 total, const QString& md5);

    // ---- transfers (SelvoUpload.cpp, SelvoDownload.cpp) ----
    void runUpload(SelvoTask& task, const QString& path, const QString& fileName, const QString& gcid,
                   const QString& md5, bool checkContent, TransactionSuccess success, Fail fail);
    void runDownload(SelvoTask& task, const QString& selvoId, const QString& destination,
                     const QString& extraPath, const QString& source, DownloadSuccess success, Fail fail);
    std::optional<std::vector<SelvoFileMetadata>>
    fileMeta(const QStringList& ids, const std::shared_ptr<SelvoCancelState>& cancel, VLError* error);
};

VLError SelvoCancelledError();
bool SelvoIsTokenRefusal(const VLError& error);
