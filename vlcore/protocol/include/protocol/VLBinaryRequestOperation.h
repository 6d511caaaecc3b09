#pragma once

#include "http/AFHTTPRequestOperation.h"
#include "protocol/VLAccountMessages.h"
#include "protocol/VLBinarySerializer.h"

#include <QUrl>
#include <functional>
#include <list>
#include <memory>
#include <optional>

class VLBinaryRequestOperation;

// What the protocol layer needs from the account client. The account client implements it and
// registers itself with VLBinaryRequestSessionManager::setClient(); every call happens on the
// main queue.
class VLBinaryRequestClient {
public:
    using LoginCompletion = std::function<void(std::shared_ptr<VLLoginResult> result, const VLError& error)>;
    virtual ~VLBinaryRequestClient() = default;

    // The metadata server's base URL (scheme and host only); the binary messages are posted to it.
    virtual QUrl metadataBaseURL() const = 0;
    // uid of the logged-in user, 0 when nobody is logged in (goes into every request header).
    virtual quint64 currentUserUid() const = 0;
    // Logs in again with the stored credential; an absent error means success.
    virtual void autoLoginWithCompletion(LoginCompletion completion) = 0;
    virtual bool isReachable() const = 0;
    virtual void logout() = 0;
    // The outdated-version alert, then logout.
    virtual void forceUpdate() = 0;
    virtual void enqueueHTTPRequestOperation(const std::shared_ptr<AFHTTPRequestOperation>& operation) = 0;
};

// One binary message sent as an HTTP POST.
class VLBinaryRequestOperation : public AFHTTPRequestOperation {
public:
    using Success =
        std::function<void(VLBinaryRequestOperation* operation, const VLBinaryResponse& response)>;
    // operation is null when a message waiting for a new session is ended without being sent
    // (see VLBinaryRequestSessionManager::failQueuedOperations).
    using Failure = std::function<void(VLBinaryRequestOperation* operation, const VLError& error)>;

    VLBinaryRequestOperation(AFMutableURLRequest request, std::shared_ptr<VLBinarySerializer> serializer);

    // An operation for the message, not yet started (enqueue it on the account client), or
    // nothing when the session is being renewed (the message then waits in the session
    // manager's queue and is sent after the next login).
    //
    // Outcomes, on the main queue, exactly one per message:
    // - success: the parsed reply;
    // - failure: the transport's or the HTTP layer's error; a VLProtocolErrorDomain error for a
    //   reply that cannot be read; VLClientErrorDomain with the server's status as code for a
    //   non-zero status (after a re-login and replay for the session-expiry statuses).
    static std::shared_ptr<VLBinaryRequestOperation>
    binaryRequestOperationWithSerializer(std::shared_ptr<VLBinarySerializer> serializer, Success success,
                                         Failure failure);

    const std::shared_ptr<VLBinarySerializer>& serializer() const { return m_serializer; }

private:
    std::shared_ptr<VLBinarySerializer> m_serializer;
};

// A message waiting for a new session.
struct VLBinaryRequestOperationElement {
    std::shared_ptr<VLBinarySerializer> serializer;
    VLBinaryRequestOperation::Success success;
    VLBinaryRequestOperation::Failure failure;
};

// Renews an expired session and replays the messages that failed meanwhile. Lives for the whole
// run; used on the main queue only.
class VLBinaryRequestSessionManager {
public:
    static VLBinaryRequestSessionManager& sharedManager();

    // Statuses that mean the session expired; 10223 means this client version is refused.
    static bool isSessionExpiredCode(quint16 code);
    static constexpr quint16 kForceUpdateCode = 10223;

    void setClient(VLBinaryRequestClient* client) { m_client = client; }
    VLBinaryRequestClient* client() const { return m_client; }

    quint64 sessionStatus() const { return m_sessionStatus; }
    bool isRetryRefreshSessionId() const { return m_isRetryRefreshSessionId; }
    size_t queuedOperationCount() const { return m_operations ? m_operations->size() : 0; }

    // Decides on a server status: complete(true) when the error is final and goes to the
    // caller, complete(false) when the request has been taken over for replay.
    void dealWithError(const VLBinaryResponseError& error, std::function<void(bool isFinal)> complete);
    void pushOperationIntoQueueWithSerializer(std::shared_ptr<VLBinarySerializer> serializer,
                                              VLBinaryRequestOperation::Success success,
                                              VLBinaryRequestOperation::Failure failure);
    void refreshSessionId();
    void refreshSessionIdOk(const std::shared_ptr<VLLoginResult>& result);
    void autoLogin();
    // Fails every queued message with the error and empties the queue (the account is gone:
    // a later session must never receive another account's requests).
    void failQueuedOperations(const VLError& error);

    // Delay before a retried re-login (3 s; shorter in tests).
    void setRetryDelayMs(int ms) { m_retryDelayMs = ms; }
    // Back to the state at creation (tests).
    void reset();

private:
    VLBinaryRequestSessionManager() = default;

    VLBinaryRequestClient* m_client = nullptr;
    quint64 m_sessionStatus = 1;
    std::optional<std::list<VLBinaryRequestOperationElement>> m_operations;
    bool m_isRetryRefreshSessionId = false;
    int m_retryDelayMs = 3000;
    VLCancellable m_pendingRetry;
};
