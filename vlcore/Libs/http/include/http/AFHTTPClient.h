#pragma once

#include "http/AFHTTPRequestOperation.h"
#include "http/AFMultipartFormData.h"
#include "http/AFNetworkReachability.h"
#include "http/AFSerialization.h"
#include "http/AFURLRequest.h"

#include <QUrl>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

enum class AFHTTPClientParameterEncoding { FormURL = 0, JSON = 1, PropertyList = 2 };

// A client bound to a base URL: builds requests from a method, a relative path and parameters,
// picks the operation kind for each and runs the operations on its queue.
class AFHTTPClient {
public:
    explicit AFHTTPClient(const QUrl& baseURL);
    virtual ~AFHTTPClient();
    AFHTTPClient(const AFHTTPClient&) = delete;
    AFHTTPClient& operator=(const AFHTTPClient&) = delete;

    const QUrl& baseURL() const { return m_baseURL; }
    QString stringEncodingName() const { return QStringLiteral("utf-8"); } // IANA name
    AFHTTPClientParameterEncoding parameterEncoding() const { return m_parameterEncoding; }
    void setParameterEncoding(AFHTTPClientParameterEncoding encoding) { m_parameterEncoding = encoding; }

    const AFHTTPHeaders& defaultHeaders() const { return m_defaultHeaders; }
    QString defaultValueForHeader(const QString& header) const;
    // An empty (null) value removes the header.
    void setDefaultHeader(const QString& header, const QString& value);
    void setAuthorizationHeaderWithUsernameAndPassword(const QString& user, const QString& password);
    void clearAuthorizationHeader();

    void setDefaultCredential(const AFCredential& credential) { m_defaultCredential = credential; }
    // One PEM file of extra certificate authorities trusted by this client's operations.
    void setAdditionalCAFile(const QString& path) { m_caFile = path; }
    QString additionalCAFile() const { return m_caFile; }
    // The thread doing the socket work of this client's operations (one per client family).
    void setNetworkQueue(VLDispatchQueue* queue) { m_networkQueue = queue; }

    // Registers an operation kind; the newest registered kind is tried first.
    template <typename Kind> void registerHTTPOperationClass() {
        static_assert(std::is_base_of_v<AFHTTPRequestOperation, Kind>, "not an operation kind");
        registerKind(typeid(Kind).name(), &Kind::canProcessRequest,
                     [](AFMutableURLRequest r) -> std::shared_ptr<AFHTTPRequestOperation> {
                         return std::make_shared<Kind>(std::move(r));
                     });
    }
    template <typename Kind> void unregisterHTTPOperationClass() { unregisterKind(typeid(Kind).name()); }

    AFMutableURLRequest requestWithMethod(const QString& method, const QString& path,
                                          const std::optional<QVariantMap>& parameters = std::nullopt) const;
    AFMutableURLRequest
    multipartFormRequestWithMethod(const QString& method, const QString& path,
                                   const std::optional<QVariantMap>& parameters,
                                   const std::function<void(AFMultipartFormData&)>& block) const;

    std::shared_ptr<AFHTTPRequestOperation>
    HTTPRequestOperationWithRequest(const AFMutableURLRequest& request,
                                    AFHTTPRequestOperation::Success success,
                                    AFHTTPRequestOperation::Failure failure) const;
    virtual void enqueueHTTPRequestOperation(const std::shared_ptr<AFHTTPRequestOperation>& operation);
    void cancelAllHTTPOperationsWithMethod(const QString& method, const QString& path);
    // Runs every operation; completion runs on the main queue once all have finished.
    void enqueueBatchOfHTTPRequestOperations(const std::vector<std::shared_ptr<AFHTTPRequestOperation>>& ops,
                                             std::function<void(quint64 done, quint64 total)> progress,
                                             std::function<void()> completion);

    void getPath(const QString& path, const std::optional<QVariantMap>& parameters,
                 AFHTTPRequestOperation::Success success, AFHTTPRequestOperation::Failure failure);
    void postPath(const QString& path, const std::optional<QVariantMap>& parameters,
                  AFHTTPRequestOperation::Success success, AFHTTPRequestOperation::Failure failure);
    void putPath(const QString& path, const std::optional<QVariantMap>& parameters,
                 AFHTTPRequestOperation::Success success, AFHTTPRequestOperation::Failure failure);
    void deletePath(const QString& path, const std::optional<QVariantMap>& parameters,
                    AFHTTPRequestOperation::Success success, AFHTTPRequestOperation::Failure failure);
    void patchPath(const QString& path, const std::optional<QVariantMap>& parameters,
                   AFHTTPRequestOperation::Success success, AFHTTPRequestOperation::Failure failure);

    VLOperationQueue& operationQueue() { return *m_operationQueue; }

    AFNetworkReachabilityStatus networkReachabilityStatus() const;
    // Runs on the main queue for every change of the base URL host's reachability.
    void setReachabilityStatusChangeBlock(std::function<void(AFNetworkReachabilityStatus)> block);
    AFNetworkReachability* reachability() const { return m_reachability.get(); }

    // The "User-Agent" every new client sends: "<name>/<version> (Linux <system version>)".
    // The application names itself once at start-up; until then the process name is used.
    static void setUserAgentComponents(const QString& name, const QString& version,
                                       const QString& systemVersion);
    static QString userAgent();
    // "lang;q=1, lang;q=0.9, ..." for up to six preferred languages.
    static QString acceptLanguageHeader(const QStringList& preferredLanguages);

private:
    void registerKind(const char* id, bool (*canProcess)(const AFMutableURLRequest&),
                      std::function<std::shared_ptr<AFHTTPRequestOperation>(AFMutableURLRequest)> make);
    void unregisterKind(const char* id);
    void runPath(const QString& method, const QString& path, const std::optional<QVariantMap>& parameters,
                 AFHTTPRequestOperation::Success success, AFHTTPRequestOperation::Failure failure);

    struct Kind {
        std::string id;
        bool (*canProcess)(const AFMutableURLRequest&);
        std::function<std::shared_ptr<AFHTTPRequestOperation>(AFMutableURLRequest)> make;
    };
    QUrl m_baseURL;
    AFHTTPClientParameterEncoding m_parameterEncoding = AFHTTPClientParameterEncoding::FormURL;
    AFHTTPHeaders m_defaultHeaders;
    AFCredential m_defaultCredential;
    QString m_caFile;
    VLDispatchQueue* m_networkQueue = nullptr;
    std::vector<Kind> m_kinds; // newest first
    std::unique_ptr<VLOperationQueue> m_operationQueue;
    std::unique_ptr<AFNetworkReachability> m_reachability;
};
