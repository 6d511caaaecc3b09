#pragma once

#include "http/AFURLRequest.h"
#include "platform/VLDispatch.h"
#include "platform/VLError.h"

#include <QIODevice>
#include <QJsonValue>
#include <QSet>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QNetworkReply;
class AFHTTPRequestOperation;

// Error domain and user-information keys of the request layer.
inline constexpr const char* AFNetworkingErrorDomain = "AFNetworkingErrorDomain";
inline constexpr const char* AFNetworkingOperationFailingURLRequestErrorKey =
    "AFNetworkingOperationFailingURLRequestErrorKey";
inline constexpr const char* AFNetworkingOperationFailingURLResponseErrorKey =
    "AFNetworkingOperationFailingURLResponseErrorKey";
inline constexpr const char* AFNetworkingErrorStatusCodeKey = "statusCode"; // the failing status
// Error domain for transport failures (connection refused, TLS refused, timeouts...).
inline constexpr const char* AFURLErrorDomain = "NSURLErrorDomain";

// Codes of AFNetworkingErrorDomain.
enum AFNetworkingErrorCode : int {
    AFNetworkingErrorBadServerResponse = -1011,       // status code outside the acceptable set
    AFNetworkingErrorCannotDecodeContentData = -1016, // content type not acceptable
    AFNetworkingErrorCannotParseResponse = -1017,     // body not decodable for this kind
};

// A user name and password answered to an HTTP authentication challenge.
struct AFCredential {
    QString user;
    QString password;
    bool isEmpty() const { return user.isEmpty() && password.isEmpty(); }
};

// One HTTP request. The socket work runs on a network thread (one thread per client family,
// see setNetworkQueue); the success or failure callback runs on the operation's callback queue
// (the main queue unless set), exactly once, after the operation finished, unless it was
// cancelled. Operations run on a VLOperationQueue (enqueue them) or alone with start().
// Public state is guarded by a recursive lock, so any thread may read it.
class AFHTTPRequestOperation : public VLOperation {
public:
    enum class State { Ready, Executing, Paused, Finished };
    using Success = std::function<void(AFHTTPRequestOperation* operation, const QVariant& responseObject)>;
    using Failure = std::function<void(AFHTTPRequestOperation* operation, const VLError& error)>;
    using Progress = std::function<void(quint64 bytes, qint64 totalBytes, qint64 totalBytesExpected)>;

    explicit AFHTTPRequestOperation(AFMutableURLRequest request);
    ~AFHTTPRequestOperation() override;

    // The generic kind processes every request.
    static bool canProcessRequest(const AFMutableURLRequest&) { return true; }

    const AFMutableURLRequest& request() const { return m_request; }
    std::optional<AFHTTPURLResponse> response() const;
    QByteArray responseData() const;
    QString responseString() const;
    qint64 totalBytesRead() const;
    // The transport error, else the validation error, else the kind's decoding error.
    VLError error() const;
    State state() const;
    bool isPaused() const { return state() == State::Paused; }
    bool isReady() const { return state() == State::Ready; }

    // Validation rules; kinds narrow the content types or widen the status codes.
    virtual QSet<int> acceptableStatusCodes() const;
    virtual std::optional<QStringList> acceptableContentTypes() const { return std::nullopt; }
    bool hasAcceptableStatusCode() const;
    bool hasAcceptableContentType() const;

    // The object handed to the success callback: the raw bytes for this kind.
    virtual QVariant responseObject() const;

    void setCompletionBlockWithSuccess(Success success, Failure failure);
    void setSuccessCallbackQueue(VLDispatchQueue* queue);
    void setFailureCallbackQueue(VLDispatchQueue* queue);
    void setUploadProgressBlock(Progress block);   // runs on the main queue
    void setDownloadProgressBlock(Progress block); // runs on the main queue

    // Received bytes go to this device (opened for writing by the caller) instead of memory.
    void setOutputStream(std::shared_ptr<QIODevice> stream);
    std::shared_ptr<QIODevice> outputStream() const;

    void setCredential(const AFCredential& credential);
    // One PEM file of extra certificate authorities trusted beside the system store.
    void setAdditionalCAFile(const QString& path);
    // Every operation built afterwards trusts this CA file too (deployment setting).
    static void setDefaultAdditionalCAFile(const QString& path);
    static QString defaultAdditionalCAFile();

    // The thread that performs the socket work; the process-wide network queue by default.
    void setNetworkQueue(VLDispatchQueue* queue);
    static VLDispatchQueue& defaultNetworkQueue();

    // Starts the operation on a process-wide queue without blocking the caller.
    void start();
    void cancel() override;
    // Stops the transfer, keeping what arrived; resume() continues with "Range"/"If-Range".
    void pause();
    void resume();
    // Blocks until the operation is finished (or cancelled).
    void waitUntilDone();

protected:
    void main() override;
    // Kinds decode the body here (on the callback queue, once); a decoding failure is an error.
    virtual void processResponse() {}
    void setProcessingError(const VLError& error);
    void setResponseObjectOverride(const QVariant& object);

    mutable std::recursive_mutex m_lock;

private:
    struct Network;
    void startNetwork();
    void finishOnNetwork(QNetworkReply* reply);
    void deliverCompletion();
    void signalDone();
    void abortReplyOn(VLDispatchQueue* queue);
    VLError validationError() const;

    AFMutableURLRequest m_request;
    std::optional<AFHTTPURLResponse> m_response;
    QByteArray m_responseData;
    qint64 m_totalBytesRead = 0;
    VLError m_transportError;
    VLError m_processingError;
    std::optional<QVariant> m_objectOverride;
    bool m_processed = false;
    State m_state = State::Ready;
    bool m_delivered = false;
    bool m_done = false;
    std::condition_variable_any m_doneCondition;
    Success m_success;
    Failure m_failure;
    VLDispatchQueue* m_successQueue = nullptr;
    VLDispatchQueue* m_failureQueue = nullptr;
    Progress m_uploadProgress;
    Progress m_downloadProgress;
    std::shared_ptr<QIODevice> m_outputStream;
    AFCredential m_credential;
    QString m_caFile;
    VLDispatchQueue* m_networkQueue = nullptr;
    QNetworkReply* m_reply = nullptr; // network thread only
    quint64 m_attempt = 0;            // bumps on pause/cancel so a stale reply is ignored
    qint64 m_lastUploadSent = 0;
};

// JSON bodies; the success object is the parsed value (QVariantMap/QVariantList/...).
class AFJSONRequestOperation : public AFHTTPRequestOperation {
public:
    using AFHTTPRequestOperation::AFHTTPRequestOperation;
    static bool canProcessRequest(const AFMutableURLRequest& request);
    std::optional<QStringList> acceptableContentTypes() const override;
    QVariant responseObject() const override;
    // The parsed JSON; undefined when the body was empty or a single space.
    QJsonValue responseJSON() const;

protected:
    void processResponse() override;

private:
    QJsonValue m_json = QJsonValue(QJsonValue::Undefined);
};

// XML bodies; the success object is the checked document's bytes.
class AFXMLRequestOperation : public AFHTTPRequestOperation {
public:
    using AFHTTPRequestOperation::AFHTTPRequestOperation;
    static bool canProcessRequest(const AFMutableURLRequest& request);
    std::optional<QStringList> acceptableContentTypes() const override;

protected:
    void processResponse() override;
};

// Property-list bodies; the success object is the parsed value.
class AFPropertyListRequestOperation : public AFHTTPRequestOperation {
public:
    using AFHTTPRequestOperation::AFHTTPRequestOperation;
    static bool canProcessRequest(const AFMutableURLRequest& request);
    std::optional<QStringList> acceptableContentTypes() const override;
    QVariant responseObject() const override;

protected:
    void processResponse() override;

private:
    QVariant m_plist;
};

// Image bodies; the success object is the image file's bytes.
class AFImageRequestOperation : public AFHTTPRequestOperation {
public:
    using AFHTTPRequestOperation::AFHTTPRequestOperation;
    static bool canProcessRequest(const AFMutableURLRequest& request);
    std::optional<QStringList> acceptableContentTypes() const override;
};
