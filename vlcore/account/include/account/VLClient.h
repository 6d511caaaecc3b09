#pragma once

#include "account/AFOAuthCredential.h"
#include "account/VLClientErrors.h"
#include "account/VLClientInterfaces.h"
#include "account/VLMetadataService.h"
#include "filetree/VLFileTree.h"
#include "http/AFHTTPClient.h"
#include "index/VLFile.h"
#include "protocol/VLAccountMessages.h"
#include "protocol/VLBinaryRequestOperation.h"
#include "protocol/VLSyncMessages.h"

#include <QMetaType>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

Q_DECLARE_METATYPE(AFOAuthCredential)

struct VLDeployment;

inline constexpr const char* VLNetworkReachabilityDidChangeNotification =
    "VLNetworkReachabilityDidChangeNotification";

// What the client reads from the sync store. The client uses the logged-in user's sync store
// (VLPersistentClientStore) unless another one is set; this base knows no folders and no trees.
class VLClientStore {
public:
    struct DirNode {
        QString path;                // node path, "/A/B"
        qint64 serverActionType = 0; // 2: deleted on the server
    };
    virtual ~VLClientStore() = default;
    // Runs block on the store's own context (synchronously here by default).
    virtual void performBlock(std::function<void()> block) { block(); }
    // Called inside performBlock.
    virtual std::vector<DirNode> fetchAllDirNodesWithPathProperty() { return {}; }
    virtual QStringList fetchExcludeSyncPaths() { return {}; }
    // The version the store holds for a tree (0 when it has none); may be called on any thread.
    virtual quint32 localVersionForNsid(quint64 nsid) {
        (void)nsid;
        return 0;
    }
    // Saves pending changes on the store's context; done runs on the main queue afterwards.
    virtual void save(std::function<void()> done) { done(); }
};

// The facts of a stored node a share link needs (taken from a VLSyncNode on the store context).
struct VLShareLinkNode {
    QString path;
    QString localGcid;
    QString serverGcid;
    qint64 localFileSize = 0;
    qint64 localTimestamp = 0;
};

// The account and metadata client: logs in, holds the current user, sends the binary messages
// and hands back their results, reports reachability, creates share links, lists folders for the
// selective-sync choice and moves the Vorlen folder. One shared instance; used on the main queue,
// where every completion and notification is delivered.
class VLClient : public AFHTTPClient, public VLBinaryRequestClient, public VLMetadataService {
public:
    using LoginCompletion = VLBinaryRequestClient::LoginCompletion;
    template <typename T>
    using Completion = std::function<void(std::shared_ptr<T> result, const VLError& error)>;

    static VLClient& sharedClient();
    // Drops the shared instance; the next sharedClient() reads the deployment again (tests).
    static void resetSharedClient();

    explicit VLClient(const VLDeployment& deployment);
    ~VLClient() override;

    // Seams to the rest of the application (all optional).
    void setApplicationHost(std::shared_ptr<VLApplicationHost> host);
    void setClientUI(std::shared_ptr<VLClientUI> ui);
    void setUserNotifier(std::shared_ptr<VLUserNotifier> notifier);
    // Null restores the logged-in user's sync store.
    void setStore(std::shared_ptr<VLClientStore> store);
    // A keyring that is locked or not started yet is asked again every intervalMs, attempts times,
    // before automatic login gives up (30 s in total by default).
    void setKeychainRetryPolicy(int attempts, int intervalMs);
    // The program's own way to sign in again when the passport refuses the stored credential (its
    // access token and its refresh token both refused), e.g. a headless client's password file.
    // Without one, automatic login reports the refusal in the client's domain.
    void setSignInAgain(std::function<void(LoginCompletion)> signIn);

    std::shared_ptr<VLUserInfo> currentUser() const override { return m_currentUser; }

    // ---- login and account ----
    void loginWithUserName(const QString& userName, const QString& password,
                           const std::optional<VLOstrelCheckCodeInfo>& checkCode, LoginCompletion completion);
    void autoLoginWithCompletion(LoginCompletion completion) override;
    void loginToVorlenWithCredential(const AFOAuthCredential& credential, LoginCompletion completion);
    // Both result and error may be present: a login the server accepted whose credential the
    // keychain refused, or a result without a user name (40000).
    void loginToVorlenWithCredential(const AFOAuthCredential& credential, const QString& userName,
                                     LoginCompletion completion);
    void activeAccountWithOstrelId(quint64 ostrelId, LoginCompletion completion);
    void mergeAccountWithOstrelId(quint64 ostrelId, const QString& token, quint8 type,
                                  Completion<VLUserInfo> completion);
    void fetchAuthcodeWithSessionId(const QByteArray& sessionId, Completion<VLAuthcodeResult> completion);
    void fetchWebsiteAccessURLWithCompletion(const std::function<void(const QUrl&)>& completion);

    void logout() override;
    void terminate();
    // Server status 10223: shown once per run however many requests report it.
    void forceUpdate() override;
    void showVersionExpireError();
    void showLoseMainFolderError();
    void showUserNotification(const QString& text, const QVariantMap& info);

    // ---- metadata ----
    void pingServerWithCompletion(Completion<VLPingResult> completion) override;
    void fetchUpdateWithPingResult(const std::shared_ptr<VLPingResult>& pingResult,
                                   Completion<VLUpdateFetchResult> completion) override;
    void getTreeWithSyncPath(const QString& syncPath, quint8 getType,
                             Completion<VLGetTreeResult> completion) override;
    void commitFiles(const QList<std::shared_ptr<VLFile>>& files,
                     Completion<VLCommitResult> completion) override;

    // ---- JSON calls (answers are not interpreted) ----
    void getUserInfoWithUid(quint64 uid);
    void getSharedListWithUid(quint64 uid, const QByteArray& sid);
    static QString userInfoSignature(quint64 uid);
    static QByteArray userInfoRequestBody(quint64 uid);
    static QByteArray sharedListRequestBody(quint64 uid, const QByteArray& sid);

    // ---- share links ----
    void createPublicLinkWithNode(const VLShareLinkNode& node,
                                  std::function<void(std::optional<QUrl>)> completion);
    void closePublicLinkWithShareLink(const QString& shareKey);

    // ---- selective-sync folder lists ----
    void fetchSelectSyncPathFromDBWithCompletion(
        std::function<void(bool ok, std::shared_ptr<VLFileTree>)> completion);
    void fetchSelectSyncPathWithNode(
        const VLFileNodePtr& node, const std::shared_ptr<VLFileTree>& tree,
        std::function<void(bool ok, std::shared_ptr<VLFileTree>, std::vector<VLFileNodePtr>)> completion);
    static void searchParentNode(const VLFileNodePtr& node, const std::vector<VLFileNodePtr>& allNodes);
    static constexpr const char* kRootNodeName = "/我的沃棱";

    // ---- the Vorlen folder ----
    void moveVorlenDirectoryWithWindow(QObject* window);
    // chosen + "/Vorlen", else "/Vorlen_<user name>", then that name with 2, 3, ... appended.
    static QString targetPathForMove(const QString& chosenFolder, const QString& userName);
    // True when target is the current folder itself or lies inside it.
    static bool isMoveIntoItself(const QString& target, const QString& currentFolder);
    // Moves a folder, across file systems too; on failure nothing is left at target.
    static VLError moveDirectory(const QString& source, const QString& target);

    // ---- reachability ----
    bool isReachable() const override;
    // Runs on the main queue after every change, right after the notification.
    void addReachabilityObserver(std::function<void(bool reachable)> observer);

    // ---- for the protocol layer ----
    QUrl metadataBaseURL() const override { return baseURL(); }
    quint64 currentUserUid() const override { return m_currentUser ? m_currentUser->uid : 0; }
    void enqueueHTTPRequestOperation(const std::shared_ptr<AFHTTPRequestOperation>& operation) override;

    // The endpoints this client talks to.
    QUrl jsonEndpoint() const { return m_jsonURL; }
    QUrl shareLinkEndpoint() const { return m_shareLinkURL; }

private:
    void _autoLogin(int attemptsLeft, LoginCompletion completion);
    // Login with a stored credential. A reply refusing its access token (20000, the passport ended
    // it before its stated lifetime) leads to the refresh grant when mayRefresh, else to the
    // program's sign-in or to the refusal.
    void _loginWithStoredCredential(const AFOAuthCredential& credential, bool mayRefresh,
                                    LoginCompletion completion);
    void _refreshAndLogin(const AFOAuthCredential& credential, LoginCompletion completion);
    void _credentialRefused(const VLError& refusal, LoginCompletion completion);
    void _loginToVorlen(const AFOAuthCredential& credential, const QString& userName,
                        LoginCompletion completion, std::function<void()> tokenRefused);
    void _updateCurrentUserWithUser(const std::shared_ptr<VLUserInfo>& user, const QString& userName);
    void _publishCurrentUser();
    void _storeCredentialAfterLogin(const AFOAuthCredential& credential, VLError* error);
    template <typename T> void send(std::shared_ptr<VLBinarySerializer> serializer, Completion<T> completion);
    void postJSON(const QByteArray& body);
    void reachabilityChanged(AFNetworkReachabilityStatus status);

    QUrl m_jsonURL;
    QUrl m_shareLinkURL;
    QUrl m_websiteURL;
    std::shared_ptr<VLUserInfo> m_currentUser;
    std::shared_ptr<VLApplicationHost> m_host;
    std::shared_ptr<VLClientUI> m_ui;
    std::shared_ptr<VLUserNotifier> m_notifier;
    std::shared_ptr<VLClientStore> m_store;
    std::vector<std::function<void(bool)>> m_reachabilityObservers;
    // Callers of autoLoginWithCompletion() while one attempt runs share its outcome: several
    // requests whose session expired together make one sign-in, and one refresh grant (the
    // passport rotates refresh tokens, so a second grant with the same token would be refused).
    std::vector<LoginCompletion> m_autoLoginWaiters;
    std::function<void(LoginCompletion)> m_signInAgain;
    int m_keychainRetryAttempts = 15;
    int m_keychainRetryIntervalMs = 2000;
    bool m_forceUpdateShown = false;
    bool m_memoryOnlyNoticeShown = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
