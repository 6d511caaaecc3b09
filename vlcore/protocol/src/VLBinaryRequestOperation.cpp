/*
 * Turns a serializer into a POST operation against the metadata service and routes its outcome. A
 * singleton session manager holds requests while the session is not live and renews it when the
 * server reports an expired session. The serializer parses each reply; a server status goes to
 * dealWithError, which either ends the request through its failure callback or queues it for
 * replay and starts the client's auto-login. A good login replays the queue with the new session
 * id in refreshSessionIdOk. Failed logins retry on a main-queue timer or, on a credential error
 * while reachable, fail the queue and sign out. The queue, session status, retry flag and pending
 * timer are the state these paths share.
 */
#include "protocol/VLBinaryRequestOperation.h"

#include "env/VLDeployment.h"

VLBinaryRequestOperation::VLBinaryRequestOperation(AFMutableURLRequest request,
                                                   std::shared_ptr<VLBinarySerializer> serializer)
    : AFHTTPRequestOperation(std::move(request)), m_serializer(std::move(serializer)) {}

// With a session status other than 1 the request is queued instead and nullptr is returned, so
// callers must handle a null operation. Otherwise the body is serialized here, once, so anything
// the serializer fixes while building it is set at this moment.
std::shared_ptr<VLBinaryRequestOperation>
VLBinaryRequestOperation::binaryRequestOperationWithSerializer(std::shared_ptr<VLBinarySerializer> serializer,
                                                               Success success, Failure failure) {
    auto& manager = VLBinaryRequestSessionManager::sharedManager();
    if (manager.sessionStatus() != 1) {
        manager.pushOperationIntoQueueWithSerializer(std::move(serializer), std::move(success),
                                                     std::move(failure));
        return nullptr;
    }
    AFMutableURLRequest request;
    const VLBinaryRequestClient* client = manager.client();
    // Without a client the deployment's metadata URL is used.
    request.url = client ? client->metadataBaseURL() : QUrl(VLDeployment::current().metadataURL);
    request.httpMethod = "POST";
    request.httpBody = serializer->serializedData();

    auto operation = std::make_shared<VLBinaryRequestOperation>(std::move(request), serializer);
    const QString caFile = VLDeployment::current().caFile;
    if (!caFile.isEmpty()) {
        operation->setAdditionalCAFile(caFile);
    }
    operation->setCompletionBlockWithSuccess(
        [serializer, success, failure](AFHTTPRequestOperation* op, const QVariant& responseObject) {
            auto* binaryOperation = static_cast<VLBinaryRequestOperation*>(op);
            // With no success callback the reply is not parsed at all, so failure is not called
            // for a bad reply either.
            if (!success) {
                return;
            }
            VLResult<VLBinaryResponse> parsed =
                serializer->objectWithSerializedData(responseObject.toByteArray());
            // An unreadable reply goes straight to failure with the protocol error; it never
            // reaches dealWithError or the replay queue.
            if (!parsed.ok()) {
                if (failure) {
                    failure(binaryOperation, parsed.error);
                }
                return;
            }
            const VLBinaryResponse response = parsed.value;
            auto serverError = response.contentAs<VLBinaryResponseError>();
            if (!serverError) {
                success(binaryOperation, response);
                return;
            }
            // Holding a shared pointer keeps the operation alive until dealWithError decides,
            // which may come only after a re-login.
            auto self =
                std::static_pointer_cast<VLBinaryRequestOperation>(binaryOperation->shared_from_this());
            VLBinaryRequestSessionManager::sharedManager().dealWithError(
                *serverError,
                [self, serializer, success, failure, code = serverError->errorCode](bool isFinal) {
                    // Final: failure gets a client-domain error carrying only the status code. Not
                    // final: the same serializer and callbacks are queued for replay, so the
                    // caller hears from the replayed request instead.
                    if (isFinal) {
                        // The server's status, without the details the reply carried.
                        if (failure) {
                            failure(self.get(), VLError(VLClientErrorDomain, code));
                        }
                        return;
                    }
                    VLBinaryRequestSessionManager::sharedManager().pushOperationIntoQueueWithSerializer(
                        serializer, success, failure);
                });
        },
        [failure](AFHTTPRequestOperation* op, const VLError& error) {
            if (failure) {
                failure(static_cast<VLBinaryRequestOperation*>(op), error);
            }
        });
    return operation;
}

// ---- session manager --------------------------------------------------------------------

VLBinaryRequestSessionManager& VLBinaryRequestSessionManager::sharedManager() {
    static VLBinaryRequestSessionManager manager;
    return manager;
}

// Statuses treated as an expired session; any other non-zero status, apart from the force-update
// code, is final.
bool VLBinaryRequestSessionManager::isSessionExpiredCode(quint16 code) {
    return code == 10301 || code == 10302 || code == 10303 || code == 10304 || code == 10401;
}

void VLBinaryRequestSessionManager::dealWithError(const VLBinaryResponseError& error,
                                                  std::function<void(bool isFinal)> complete) {
    // The force-update code asks the client to update and ends the request.
    if (error.errorCode == kForceUpdateCode) {
        if (m_client) {
            m_client->forceUpdate();
        }
        complete(true);
        return;
    }
    if (!isSessionExpiredCode(error.errorCode)) {
        complete(true);
        return;
    }
    if (!m_client) {
        // Nobody can log in again: the expiry is final.
        complete(true);
        return;
    }
    // A failed or userless login schedules a delayed retry; a good one replays the queue right
    // away.
    m_client->autoLoginWithCompletion(
        [this, complete](std::shared_ptr<VLLoginResult> result, const VLError& loginError) {
            complete(false); // the failed request joins the replay queue first
            if (loginError || !result || !result->user) {
                refreshSessionId();
            } else {
                refreshSessionIdOk(result);
            }
        });
}

// The queue is created on first use; entries replay in the order they were pushed.
void VLBinaryRequestSessionManager::pushOperationIntoQueueWithSerializer(
    std::shared_ptr<VLBinarySerializer> serializer, VLBinaryRequestOperation::Success success,
    VLBinaryRequestOperation::Failure failure) {
    if (!m_operations) {
        m_operations.emplace();
    }
    m_operations->push_back(
        VLBinaryRequestOperationElement{std::move(serializer), std::move(success), std::move(failure)});
}

// The flag allows one pending retry at a time; further expiries meanwhile only add to the queue.
// The delay is m_retryDelayMs, which is 3000 after reset.
void VLBinaryRequestSessionManager::refreshSessionId() {
    if (m_isRetryRefreshSessionId) {
        return;
    }
    m_isRetryRefreshSessionId = true;
    m_pendingRetry = VLDispatchQueue::main().after(m_retryDelayMs, [this] { autoLogin(); });
}

// With no client the retry chain stops and the queue stays as it is.
void VLBinaryRequestSessionManager::autoLogin() {
    if (!m_client) {
        m_isRetryRefreshSessionId = false;
        return;
    }
    m_client->autoLoginWithCompletion([this](std::shared_ptr<VLLoginResult> result, const VLError& error) {
        // Success clears the flag and replays the queue through refreshSessionIdOk.
        if (!error && result && result->user) {
            m_sessionStatus = 1;
            m_isRetryRefreshSessionId = false;
            refreshSessionIdOk(result);
            return;
        }
        if (m_client && m_client->isReachable()) {
            // Only a client-domain error while the network is reachable counts as a rejected
            // credential; any other error falls through to another retry.
            if (error.domain() == QLatin1String(VLClientErrorDomain)) {
                // The stored credential is unusable: the account signs out, and the requests made
                // for it end here rather than waiting for whoever logs in next.
                m_isRetryRefreshSessionId = false;
                failQueuedOperations(error);
                m_client->logout();
                return;
            }
        }
        // Unreachable, or no answer (a transport failure, the service busy): the attempt repeats
        // every few seconds, and the queued requests wait for it; left waiting for nothing, the
        // session would never be renewed.
        m_isRetryRefreshSessionId = false;
        refreshSessionId();
    });
}

void VLBinaryRequestSessionManager::refreshSessionIdOk(const std::shared_ptr<VLLoginResult>& result) {
    m_sessionStatus = 1;
    // A fresh session ends any delayed re-login still pending; left set, the flag would keep
    // every later expiry from scheduling its retry.
    m_pendingRetry.cancel();
    m_isRetryRefreshSessionId = false;
    if (!m_operations) {
        return;
    }
    // Take the queue first: a replayed request that expires again queues itself anew.
    std::list<VLBinaryRequestOperationElement> elements = std::move(*m_operations);
    m_operations.reset();
    // Each queued serializer gets the new session id before it is rebuilt, or an empty one when
    // the result has no user. The status is already 1, so binaryRequestOperationWithSerializer
    // builds each request rather than queuing it again.
    const QByteArray sid = result && result->user ? result->user->sid : QByteArray();
    for (auto& element : elements) {
        element.serializer->setSessionID(sid);
        auto operation = VLBinaryRequestOperation::binaryRequestOperationWithSerializer(
            element.serializer, element.success, element.failure);
        if (operation && m_client) {
            m_client->enqueueHTTPRequestOperation(operation);
        }
    }
}

// Each failure callback receives a null operation pointer, since no operation was built for a
// queued request. The queue is taken first, so callbacks that push new requests start a fresh one.
void VLBinaryRequestSessionManager::failQueuedOperations(const VLError& error) {
    if (!m_operations) {
        return;
    }
    std::list<VLBinaryRequestOperationElement> elements = std::move(*m_operations);
    m_operations.reset();
    for (auto& element : elements) {
        if (element.failure) {
            element.failure(nullptr, error);
        }
    }
}

// Drops the queue without calling any callback, cancels a pending retry, and restores a live
// session status and the 3000 ms delay.
void VLBinaryRequestSessionManager::reset() {
    m_pendingRetry.cancel();
    m_operations.reset();
    m_sessionStatus = 1;
    m_isRetryRefreshSessionId = false;
    m_retryDelayMs = 3000;
}
