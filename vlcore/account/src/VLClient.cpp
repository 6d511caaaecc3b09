/*
 * Connects the desktop client to its servers. It logs in with credentials from the OAuth2 client
 * or the keychain, keeps the current user, and sends binary metadata requests along with
 * fire-and-forget JSON and share-link calls. It also builds selective-sync folder trees, moves the
 * sync folder and relays reachability changes. Each callback that touches the client captures a
 * weak copy of m_alive and returns once that copy no longer locks, so replies arriving after
 * destruction do nothing. Login results pass through _updateCurrentUserWithUser, which merges
 * server data and saved history into m_currentUser and publishes the uid and folder.
 */
#include "account/VLClient.h"

#include "account/AFOAuth2Client.h"
#include "account/VLKeychainStore.h"
#include "account/VLPersistentClientStore.h"
#include "env/VLCurrentUser.h"
#include "env/VLDeployment.h"
#include "env/VLEnvironmentInfo.h"
#include "env/VLUserDefaults.h"
#include "platform/VLDispatch.h"
#include "platform/VLNotificationCenter.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QUrlQuery>
#include <algorithm>

using namespace VLClientErrors;

namespace {

// Guards creation and reset of the single process-wide client held in g_shared.
QMutex g_sharedMutex;
std::unique_ptr<VLClient> g_shared;

// The JSON shared-list call sends the upper-case form of the hex, while both share-link calls send
// the lower-case form.
QString hexString(const QByteArray& data, bool upper) {
    const QString hex = QString::fromLatin1(data.toHex());
    return upper ? hex.toUpper() : hex;
}

// "http://host:1" + "/path" with no doubled or missing "/".
QUrl endpoint(const QString& base, const QString& path) {
    QString b = base;
    while (b.endsWith(QLatin1Char('/'))) {
        b.chop(1);
    }
    return QUrl(b + path);
}

// Returns the last non-empty segment: "/a/b/" gives "b". A path with no segments, such as "/",
// comes back unchanged.
QString lastPathComponent(const QString& path) {
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return parts.isEmpty() ? path : parts.last();
}

// This is the error send reports when a reply arrives but its content does not decode as the
// expected type.
VLError malformedReply() {
    return VLError::withDescription(QString::fromLatin1(VLProtocolErrorDomain),
                                    VLProtocolErrorMalformedResponse,
                                    QStringLiteral("The server's reply cannot be read"));
}

// Keeps the user-visible notice about a keyring-less session in one place.
const char* kMemoryOnlyNotice = "系统钥匙串不可用，登录信息只在本次运行中保留";

// Copies depth-first and stops at the first failure, writing a message that names the failing path
// into *error; the caller removes the partial copy. Symbolic links are recreated pointing to the
// same target rather than followed. Hidden and system entries are included. QFile::copy does not
// overwrite, so an existing file at the target fails.
bool copyRecursively(const QString& source, const QString& target, QString* error) {
    const QFileInfo info(source);
    if (info.isSymLink()) {
        if (!QFile::link(info.symLinkTarget(), target)) {
            *error = QStringLiteral("无法复制链接 %1").arg(source);
            return false;
        }
        return true;
    }
    if (info.isDir()) {
        if (!QDir().mkpath(target)) {
            *error = QStringLiteral("无法创建目录 %1").arg(target);
            return false;
        }
        const QDir dir(source);
        for (const QFileInfo& child :
             dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
            if (!copyRecursively(child.filePath(), target + QLatin1Char('/') + child.fileName(), error)) {
                return false;
            }
        }
        return true;
    }
    if (!QFile::copy(source, target)) {
        *error = QStringLiteral("无法复制文件 %1").arg(source);
        return false;
    }
    return true;
}

} // namespace

// ---- creation ------------------------------------------------------------------------------------

VLClient& VLClient::sharedClient() {
    // The client is built lazily from the deployment that is current at the first call. The mutex
    // ensures that concurrent first calls create only one instance.
    QMutexLocker locker(&g_sharedMutex);
    if (!g_shared) {
        g_shared = std::make_unique<VLClient>(VLDeployment::current());
    }
    return *g_shared;
}

// Destroys the instance, and the next sharedClient call builds a fresh one from the deployment
// current at that time. Callbacks still pending on the old client find its alive flag gone and do
// nothing.
void VLClient::resetSharedClient() {
    QMutexLocker locker(&g_sharedMutex);
    g_shared.reset();
}

// The JSON and share-link endpoints get fixed paths appended to the deployment's base URLs, while
// the metadata URL becomes the AFHTTPClient base. Each collaborator starts as a default
// implementation that the set methods can replace. The client then registers itself as the binary
// session manager's client.
VLClient::VLClient(const VLDeployment& deployment)
    : AFHTTPClient(QUrl(deployment.metadataURL)),
      m_jsonURL(endpoint(deployment.jsonURL, QStringLiteral("/client1"))),
      m_shareLinkURL(endpoint(deployment.shareLinkURL, QStringLiteral("/interface/sharelink.php"))),
      m_websiteURL(QUrl(deployment.websiteURL)), m_host(std::make_shared<VLApplicationHost>()),
      m_ui(std::make_shared<VLClientUI>()), m_notifier(std::make_shared<VLUserNotifier>()),
      m_store(std::make_shared<VLPersistentClientStore>()) {
    if (!deployment.caFile.isEmpty()) {
        // Binary messages are built by the protocol layer, not by this client: trust the CA there too.
        setAdditionalCAFile(deployment.caFile);
        AFHTTPRequestOperation::setDefaultAdditionalCAFile(deployment.caFile);
    }
    VLBinaryRequestSessionManager::sharedManager().setClient(this);
    std::weak_ptr<bool> alive = m_alive;
    // The block captures this, so it is gated on the weak alive flag, and the destructor also
    // clears it.
    setReachabilityStatusChangeBlock([this, alive](AFNetworkReachabilityStatus status) {
        if (alive.lock()) {
            reachabilityChanged(status);
        }
    });
}

// The alive token is flagged and dropped first, so any callback still queued fails its lock. The
// session manager is cleared only while it still points here, so destroying an older client does
// not unhook a newer one.
VLClient::~VLClient() {
    *m_alive = false;
    m_alive.reset();
    auto& manager = VLBinaryRequestSessionManager::sharedManager();
    if (manager.client() == this) {
        manager.setClient(nullptr);
    }
    setReachabilityStatusChangeBlock(nullptr);
}

// Passing null restores the default implementation. The same rule holds in the three setters
// below, so m_host, m_ui, m_notifier and m_store are never null.
void VLClient::setApplicationHost(std::shared_ptr<VLApplicationHost> host) {
    m_host = host ? std::move(host) : std::make_shared<VLApplicationHost>();
}

void VLClient::setClientUI(std::shared_ptr<VLClientUI> ui) {
    m_ui = ui ? std::move(ui) : std::make_shared<VLClientUI>();
}

void VLClient::setUserNotifier(std::shared_ptr<VLUserNotifier> notifier) {
    m_notifier = notifier ? std::move(notifier) : std::make_shared<VLUserNotifier>();
}

// The default store is the persistent one.
void VLClient::setStore(std::shared_ptr<VLClientStore> store) {
    m_store = store ? std::move(store) : std::make_shared<VLPersistentClientStore>();
}

// Negative values clamp to 0. With 0 attempts, a transient keychain error ends auto-login at once.
void VLClient::setKeychainRetryPolicy(int attempts, int intervalMs) {
    m_keychainRetryAttempts = std::max(0, attempts);
    m_keychainRetryIntervalMs = std::max(0, intervalMs);
}

// A null operation is dropped instead of being passed to the base class.
void VLClient::enqueueHTTPRequestOperation(const std::shared_ptr<AFHTTPRequestOperation>& operation) {
    if (operation) {
        AFHTTPClient::enqueueHTTPRequestOperation(operation);
    }
}

// ---- login ----------------------------------------------------------------------------------------

void VLClient::loginWithUserName(const QString& userName, const QString& password,
                                 const std::optional<VLOstrelCheckCodeInfo>& checkCode,
                                 LoginCompletion completion) {
    std::weak_ptr<bool> alive = m_alive;
    // Login runs in two stages: the OAuth2 passport turns name and password into a credential,
    // then that credential logs into the metadata service together with the typed user name. This
    // path passes no refusal callback, so a refused token is reported rather than refreshed.
    VLOAuth2Client::sharedOstrelClient().authenticateOstrelWithUsername(
        userName, password, checkCode,
        [this, alive, userName, completion](const AFOAuthCredential& credential) {
            if (alive.lock()) {
                loginToVorlenWithCredential(credential, userName, completion);
            }
        },
        [completion](const VLError& error) {
            if (completion) {
                completion(nullptr, translateOstrelError(error));
            }
        });
}

// When this hook is set, a refused stored credential hands the pending completion to it instead of
// failing; the hook must then answer that completion.
void VLClient::setSignInAgain(std::function<void(LoginCompletion)> signIn) {
    m_signInAgain = std::move(signIn);
}

// Overlapping calls are coalesced: only the first starts _autoLogin, and later calls wait in
// m_autoLoginWaiters and receive the same result and error.
void VLClient::autoLoginWithCompletion(LoginCompletion completion) {
    m_autoLoginWaiters.push_back(std::move(completion));
    if (m_autoLoginWaiters.size() > 1) {
        return; // answered with the attempt that runs
    }
    std::weak_ptr<bool> alive = m_alive;
    _autoLogin(m_keychainRetryAttempts,
               [this, alive](std::shared_ptr<VLLoginResult> result, const VLError& error) {
                   if (!alive.lock()) {
                       return;
                   }
                   std::vector<LoginCompletion> waiters;
                   // The list is swapped out before any waiter runs. A waiter that calls
                   // autoLoginWithCompletion again therefore starts a new attempt instead of
                   // joining the list being iterated.
                   waiters.swap(m_autoLoginWaiters);
                   for (const auto& waiter : waiters) {
                       if (waiter) {
                           waiter(result, error);
                       }
                   }
               });
}

// With 3 attempts, a transient keychain error schedules up to three more lookups, each after
// m_keychainRetryIntervalMs on the main queue, and then NoStoredCredential is reported. A
// credential that has not expired logs in directly and can still fall back to a refresh. An
// expired credential is refreshed first.
void VLClient::_autoLogin(int attemptsLeft, LoginCompletion completion) {
    VLError keychainError;
    const auto credential = VLKeychainStore::vl_fetchCurrentCredentialWithError(&keychainError);
    if (!credential) {
        if (VLKeychainStore::isTransientError(keychainError) && attemptsLeft > 0) {
            // Desktop sessions often start us before the keyring is up or unlocked.
            std::weak_ptr<bool> alive = m_alive;
            VLDispatchQueue::main().after(m_keychainRetryIntervalMs, [this, alive, attemptsLeft, completion] {
                if (alive.lock()) {
                    _autoLogin(attemptsLeft - 1, completion);
                }
            });
            return;
        }
        if (completion) {
            completion(nullptr, VLError(QString::fromLatin1(kDomain), NoStoredCredential));
        }
        return;
    }
    if (!credential->isExpired()) {
        _loginWithStoredCredential(*credential, true, std::move(completion));
        return;
    }
    _refreshAndLogin(*credential, std::move(completion));
}

// mayRefresh limits the refresh fallback to one round. The refreshed credential logs in with
// mayRefresh false, so a second refusal goes to _credentialRefused instead of looping. Without a
// refresh token, the refusal is immediate.
void VLClient::_loginWithStoredCredential(const AFOAuthCredential& credential, bool mayRefresh,
                                          LoginCompletion completion) {
    std::weak_ptr<bool> alive = m_alive;
    _loginToVorlen(credential, QString(), completion, [this, alive, credential, mayRefresh, completion] {
        if (!alive.lock()) {
            return;
        }
        if (mayRefresh && !credential.refreshToken().isEmpty()) {
            _refreshAndLogin(credential, completion);
            return;
        }
        _credentialRefused(statusCodeToError(InvalidAccessToken), completion);
    });
}

void VLClient::_refreshAndLogin(const AFOAuthCredential& credential, LoginCompletion completion) {
    std::weak_ptr<bool> alive = m_alive;
    // On success, the refreshed credential is stored before the login that uses it, so the
    // keychain holds the new token even if that login fails.
    VLOAuth2Client::sharedOstrelClient().authenticateOstrelWithRefreshToken(
        credential.refreshToken(),
        [this, alive, completion](const AFOAuthCredential& refreshed) {
            if (!alive.lock()) {
                return;
            }
            // A keychain that refuses the refreshed credential does not stop this login.
            VLKeychainStore::vl_setCurrentCredential(refreshed);
            _loginWithStoredCredential(refreshed, false, completion);
        },
        [this, alive, completion](const VLError& error) {
            if (!alive.lock()) {
                return;
            }
            if (error.domain() == QLatin1String(kOAuth2Domain)) {
                // The passport answered and refused the refresh token.
                _credentialRefused(translateOstrelError(error), completion);
            } else if (completion) {
                // The passport did not answer: a transport failure, retried by the callers, not a
                // refusal that would sign the account out and drop a credential that still works.
                completion(nullptr, error);
            }
        });
}

// Either the sign-in-again hook takes over the completion or the caller receives the refusal,
// never both.
void VLClient::_credentialRefused(const VLError& refusal, LoginCompletion completion) {
    if (m_signInAgain) {
        m_signInAgain(std::move(completion));
    } else if (completion) {
        completion(nullptr, refusal);
    }
}

void VLClient::loginToVorlenWithCredential(const AFOAuthCredential& credential, LoginCompletion completion) {
    loginToVorlenWithCredential(credential, QString(), std::move(completion));
}

void VLClient::loginToVorlenWithCredential(const AFOAuthCredential& credential, const QString& userName,
                                           LoginCompletion completion) {
    _loginToVorlen(credential, userName, std::move(completion), nullptr);
}

// Only the stored-credential path passes tokenRefused. When a reply reports InvalidAccessToken, it
// is discarded before m_currentUser is touched.
void VLClient::_loginToVorlen(const AFOAuthCredential& credential, const QString& userName,
                              LoginCompletion completion, std::function<void()> tokenRefused) {
    auto serializer = VLLoginSerializer::serializer();
    serializer->accessToken = credential.accessToken();
    std::weak_ptr<bool> alive = m_alive;
    auto operation = VLBinaryRequestOperation::binaryRequestOperationWithSerializer(
        serializer,
        [this, alive, credential, userName, completion, tokenRefused](VLBinaryRequestOperation*,
                                                                      const VLBinaryResponse& response) {
            if (!alive.lock()) {
                return;
            }
            auto result = response.contentAs<VLLoginResult>();
            if (tokenRefused && result && result->user && result->user->status == InvalidAccessToken) {
                // Nothing of this answer (no session, no account) may replace the current user.
                tokenRefused();
                return;
            }
            if (result && result->user) {
                result->user->credential = QVariant::fromValue(credential);
            }
            _updateCurrentUserWithUser(result ? result->user : nullptr, userName);
            // This check runs before the null-result check. A missing result with no user name on
            // m_currentUser therefore reports UserInfoLost, not EmptyLoginResponse.
            if (m_currentUser->userName.isEmpty()) {
                if (completion) {
                    completion(result, statusCodeToError(UserInfoLost));
                }
                return;
            }
            if (!result) {
                QVariantMap info;
                info.insert(QStringLiteral("Response"), response.header.description());
                if (completion) {
                    completion(nullptr, translateOstrelError(
                                            VLError(QString::fromLatin1(kDomain), EmptyLoginResponse, info)));
                }
                return;
            }
            // Callers get the merged current user rather than the raw server object, so fields
            // restored from history are visible to them.
            result->user = m_currentUser;
            VLError keychainError;
            // A keychain failure does not fail the login: completion gets the result together with
            // the keychain error, so callers must look at the result, not only at the error.
            _storeCredentialAfterLogin(credential, &keychainError);
            if (completion) {
                completion(result, keychainError);
            }
        },
        [completion](VLBinaryRequestOperation*, const VLError& error) {
            if (!completion) {
                return;
            }
            if (error.domain() == QLatin1String(VLProtocolErrorDomain)) {
                // A reply that cannot be read is a login answered without content: the user sees
                // status 2 "网络错误"; the reason stays in the user information.
                completion(nullptr, translateOstrelError(VLError(QString::fromLatin1(kDomain),
                                                                 EmptyLoginResponse, error.userInfo())));
                return;
            }
            completion(nullptr, error);
        });
    enqueueHTTPRequestOperation(operation);
}

void VLClient::_storeCredentialAfterLogin(const AFOAuthCredential& credential, VLError* error) {
    VLKeychainStore::vl_setCurrentCredential(credential, error);
    // The notice appears at most once per client, even across several logins.
    if (!VLKeychainStore::isPersistent() && !m_memoryOnlyNoticeShown) {
        m_memoryOnlyNoticeShown = true;
        showUserNotification(QString::fromUtf8(kMemoryOnlyNotice), {});
    }
}

void VLClient::_updateCurrentUserWithUser(const std::shared_ptr<VLUserInfo>& user, const QString& userName) {
    if (!m_currentUser) {
        m_currentUser = std::make_shared<VLUserInfo>();
    }
    if (user) {
        // A uid of 0 counts as unknown, so only two known and different uids start a fresh
        // VLUserInfo. The carried-over name and credential are then replaced below whenever the
        // call or the reply supplies new ones.
        if (m_currentUser->uid != 0 && user->uid != 0 && user->uid != m_currentUser->uid) {
            // Another account (a merge, or a second login in this run): none of the previous
            // account's folder state may carry over to it.
            auto fresh = std::make_shared<VLUserInfo>();
            fresh->userName = m_currentUser->userName;
            fresh->credential = m_currentUser->credential;
            m_currentUser = fresh;
        }
        if (!userName.isEmpty()) {
            m_currentUser->userName = userName;
        }
        m_currentUser->status = user->status;
        m_currentUser->uid = user->uid;
        m_currentUser->sid = user->sid;
        m_currentUser->currentTreeVersion = user->currentTreeVersion;
        m_currentUser->setMaxStorage(user->maxStorage());
        m_currentUser->setUsedStorage(user->usedStorage());
        if (user->credential.isValid()) {
            m_currentUser->credential = user->credential;
        }
    }
    // Saved history fills in local settings for the same uid. The sync-path flag is always taken,
    // the folder only when none is set, and the name only while it is still empty. When several
    // entries match, the later ones win for the flag.
    const QVariantList history = VLUserDefaults::sharedInstance().loginAccountHistory();
    for (const QVariant& item : history) {
        const QVariantMap entry = item.toMap();
        if (entry.value(QStringLiteral("uid")).toULongLong() != m_currentUser->uid) {
            continue;
        }
        m_currentUser->alreadySetSyncPath = entry.value(QStringLiteral("alreadyHasSyncPath")).toBool();
        const QString path = entry.value(QStringLiteral("path")).toString();
        if (m_currentUser->vorlenPath().isEmpty() && !path.isEmpty()) {
            m_currentUser->setVorlenPath(path);
        }
        if (m_currentUser->userName.isEmpty()) {
            m_currentUser->userName = entry.value(QStringLiteral("username")).toString();
        }
    }
    m_currentUser->addToHistory();
    _publishCurrentUser();
}

// With no current user, uid 0 and an empty folder are published.
void VLClient::_publishCurrentUser() {
    VLCurrentUser::set(m_currentUser ? m_currentUser->uid : 0,
                       m_currentUser ? m_currentUser->vorlenPath() : QString());
}

// send reports no error only with decoded content, so result is non-null below. A result without a
// user leaves the account data unchanged but still rereads history and publishes.
void VLClient::activeAccountWithOstrelId(quint64 ostrelId, LoginCompletion completion) {
    auto serializer = VLActiveSiteSerializer::serializer();
    serializer->ostrelId = ostrelId;
    std::weak_ptr<bool> alive = m_alive;
    send<VLLoginResult>(
        serializer, [this, alive, completion](std::shared_ptr<VLLoginResult> result, const VLError& error) {
            if (!alive.lock()) {
                return;
            }
            if (error.isError()) {
                if (completion) {
                    completion(nullptr, error);
                }
                return;
            }
            _updateCurrentUserWithUser(result->user, QString());
            if (completion) {
                completion(result, VLError());
            }
        });
}

void VLClient::mergeAccountWithOstrelId(quint64 ostrelId, const QString& token, quint8 type,
                                        Completion<VLUserInfo> completion) {
    auto serializer = VLMergeAccountSerializer::serializer();
    serializer->ostrelId = ostrelId;
    serializer->token = token;
    serializer->sid = m_currentUser ? m_currentUser->sid : QByteArray();
    serializer->mergeType = type;
    std::weak_ptr<bool> alive = m_alive;
    send<VLUserInfo>(serializer,
                     [this, alive, completion](std::shared_ptr<VLUserInfo> user, const VLError& error) {
                         if (!alive.lock()) {
                             return;
                         }
                         // Only status 0 replaces the account data. Any other status still reaches
                         // completion as a user without an error.
                         if (!error.isError() && user->status == 0) {
                             _updateCurrentUserWithUser(user, QString());
                         }
                         if (completion) {
                             completion(error.isError() ? nullptr : user, error);
                         }
                     });
}

void VLClient::fetchAuthcodeWithSessionId(const QByteArray& sessionId,
                                          Completion<VLAuthcodeResult> completion) {
    (void)sessionId; // the current session is the one that counts
    auto serializer = VLAuthcodeSerializer::serializer();
    serializer->sid = m_currentUser ? m_currentUser->sid : QByteArray();
    send<VLAuthcodeResult>(serializer, std::move(completion));
}

// Answers synchronously with the configured website URL; nothing is requested.
void VLClient::fetchWebsiteAccessURLWithCompletion(const std::function<void(const QUrl&)>& completion) {
    if (completion) {
        completion(m_websiteURL);
    }
}

// ---- life cycle -----------------------------------------------------------------------------------

void VLClient::logout() {
    // The store is saved first, and only inside its completion are the keychain credential deleted
    // and the app restarted. The callback holds its own copy of the host, not this.
    m_host->trackEvent(8001);
    auto host = m_host;
    m_store->save([host] {
        VLKeychainStore::vl_deleteCredential();
        host->restartApp();
    });
}

void VLClient::terminate() {
    m_host->stopSync();
}

// The flag is never cleared in this file, so one client shows the version alert and logs out at
// most once.
void VLClient::forceUpdate() {
    if (m_forceUpdateShown) {
        return; // one alert and one logout, however many replies carried the status
    }
    m_forceUpdateShown = true;
    m_host->trackEvent(8014);
    showVersionExpireError();
}

// Confirming the alert logs out, unless the client was destroyed in the meantime.
void VLClient::showVersionExpireError() {
    std::weak_ptr<bool> alive = m_alive;
    m_ui->showAlert(
        nullptr, VLAlert{QStringLiteral("版本过低"), QStringLiteral("确定"), QStringLiteral("当前版本过低")},
        [this, alive] {
            if (alive.lock()) {
                logout();
            }
        });
}

void VLClient::showLoseMainFolderError() {
    std::weak_ptr<bool> alive = m_alive;
    m_ui->showAlert(nullptr,
                    VLAlert{QStringLiteral("同步目录丢失"), QStringLiteral("重新登录"),
                            QStringLiteral("同步目录丢失，请重新登录进行初始设置")},
                    [this, alive] {
                        if (alive.lock()) {
                            logout();
                        }
                    });
}

void VLClient::showUserNotification(const QString& text, const QVariantMap& info) {
    m_notifier->deliverNotification(text, info);
}

// ---- metadata -------------------------------------------------------------------------------------

template <typename T>
void VLClient::send(std::shared_ptr<VLBinarySerializer> serializer, Completion<T> completion) {
    // Every binary request shares this reply path. A reply whose content is not a T becomes
    // malformedReply, and transport or protocol errors pass through unchanged. Success always
    // delivers non-null content with an empty error.
    auto operation = VLBinaryRequestOperation::binaryRequestOperationWithSerializer(
        std::move(serializer),
        [completion](VLBinaryRequestOperation*, const VLBinaryResponse& response) {
            if (!completion) {
                return;
            }
            auto content = response.contentAs<T>();
            if (!content) {
                completion(nullptr, malformedReply());
                return;
            }
            completion(content, VLError());
        },
        [completion](VLBinaryRequestOperation*, const VLError& error) {
            if (completion) {
                completion(nullptr, error);
            }
        });
    enqueueHTTPRequestOperation(operation);
}

void VLClient::pingServerWithCompletion(Completion<VLPingResult> completion) {
    auto serializer = VLPingSerializer::serializer();
    serializer->sid = m_currentUser ? m_currentUser->sid : QByteArray();
    // Only the root ping info is sent.
    serializer->pingInfos = {VLPingInfo::rootPingInfo()};
    send<VLPingResult>(serializer, std::move(completion));
}

void VLClient::fetchUpdateWithPingResult(const std::shared_ptr<VLPingResult>& pingResult,
                                         Completion<VLUpdateFetchResult> completion) {
    auto serializer = VLUpdateSerializer::serializer();
    serializer->pingResult = pingResult;
    auto store = m_store;
    // The provider holds its own reference to the store rather than to this, so it stays usable
    // whenever the serializer calls it.
    serializer->localVersionProvider = [store](quint64 nsid) { return store->localVersionForNsid(nsid); };
    send<VLUpdateFetchResult>(serializer, std::move(completion));
}

void VLClient::getTreeWithSyncPath(const QString& syncPath, quint8 getType,
                                   Completion<VLGetTreeResult> completion) {
    auto serializer = VLGetTreeSerializer::serializer();
    serializer->sid = m_currentUser ? m_currentUser->sid : QByteArray();
    serializer->syncPath = syncPath;
    serializer->getType = getType;
    send<VLGetTreeResult>(serializer, std::move(completion));
}

void VLClient::commitFiles(const QList<std::shared_ptr<VLFile>>& files,
                           Completion<VLCommitResult> completion) {
    auto serializer = VLCommitSerializer::serializer();
    serializer->sid = m_currentUser ? m_currentUser->sid : QByteArray();
    serializer->filesToCommit = files;
    std::weak_ptr<bool> alive = m_alive;
    send<VLCommitResult>(
        serializer, [this, alive, completion](std::shared_ptr<VLCommitResult> result, const VLError& error) {
            // The tree version follows the last commit info, and an empty list resets it to 0.
            // Completion runs even when the client is gone; only the version update is skipped.
            if (alive.lock() && result && m_currentUser) {
                m_currentUser->currentTreeVersion =
                    result->commitVersionInfos.isEmpty() ? 0 : result->commitVersionInfos.last()->version;
            }
            if (completion) {
                completion(result, error);
            }
        });
}

// ---- JSON calls -----------------------------------------------------------------------------------

QString VLClient::userInfoSignature(quint64 uid) {
    // The string hashed is the decimal uid, then its first digit, a slice of length n/3 starting
    // at n/3, and its last digit, hashed with MD5 into upper-case hex. For uid 123456 that string
    // is "123456"+"1"+"34"+"6" = "1234561346". For uid 7 the slice is empty, giving "777".
    const QString u = QString::number(uid);
    const qsizetype n = u.size();
    const QString s = u + u.left(1) + u.mid(n / 3, n / 3) + u.right(1);
    return QString::fromLatin1(QCryptographicHash::hash(s.toUtf8(), QCryptographicHash::Md5).toHex())
        .toUpper();
}

// The body has the shape {"ACTION":…,"PARA":{…}}, with the uid as a decimal string;
// sharedListRequestBody uses the same shape.
QByteArray VLClient::userInfoRequestBody(quint64 uid) {
    QJsonObject para{{QStringLiteral("uid"), QString::number(uid)},
                     {QStringLiteral("sign"), userInfoSignature(uid)}};
    QJsonObject body{{QStringLiteral("ACTION"), QStringLiteral("getUserInfoById")},
                     {QStringLiteral("PARA"), para}};
    return QJsonDocument(body).toJson(QJsonDocument::Indented);
}

QByteArray VLClient::sharedListRequestBody(quint64 uid, const QByteArray& sid) {
    QJsonObject para{{QStringLiteral("uid"), QString::number(uid)},
                     {QStringLiteral("sid"), hexString(sid, true)}};
    QJsonObject body{{QStringLiteral("ACTION"), QStringLiteral("getSharedInfoList")},
                     {QStringLiteral("PARA"), para}};
    return QJsonDocument(body).toJson(QJsonDocument::Indented);
}

// These calls are fire-and-forget: no callbacks are attached, so the reply and any error are
// dropped. An empty body sends nothing.
void VLClient::postJSON(const QByteArray& body) {
    if (body.isEmpty()) {
        return;
    }
    AFMutableURLRequest request = requestWithMethod(QStringLiteral("POST"), m_jsonURL.toString());
    request.httpBody = body;
    request.setValueForHTTPHeaderField(QStringLiteral("application/json; charset=utf-8"),
                                       QStringLiteral("Content-Type"));
    enqueueHTTPRequestOperation(HTTPRequestOperationWithRequest(request, nullptr, nullptr));
}

void VLClient::getUserInfoWithUid(quint64 uid) {
    postJSON(userInfoRequestBody(uid));
}

void VLClient::getSharedListWithUid(quint64 uid, const QByteArray& sid) {
    postJSON(sharedListRequestBody(uid, sid));
}

// ---- share links ----------------------------------------------------------------------------------

void VLClient::createPublicLinkWithNode(const VLShareLinkNode& node,
                                        std::function<void(std::optional<QUrl>)> completion) {
    // gcid prefers the local value, then the server's, and is otherwise empty.
    QVariantMap parameters;
    parameters.insert(QStringLiteral("m"), QStringLiteral("open"));
    parameters.insert(QStringLiteral("userid"), currentUserUid());
    parameters.insert(QStringLiteral("ip"), QStringLiteral("127.0.0.1"));
    parameters.insert(QStringLiteral("userName"), m_currentUser ? m_currentUser->userName : QString());
    parameters.insert(QStringLiteral("gcid"), !node.localGcid.isEmpty()    ? node.localGcid
                                              : !node.serverGcid.isEmpty() ? node.serverGcid
                                                                           : QString());
    parameters.insert(QStringLiteral("filePath"), node.path);
    parameters.insert(QStringLiteral("fileHost"), VLEnvironmentInfo::deviceName());
    parameters.insert(QStringLiteral("fileSize"), node.localFileSize);
    parameters.insert(QStringLiteral("updateTime"), node.localTimestamp);
    parameters.insert(QStringLiteral("platform"), QStringLiteral("mac"));
    parameters.insert(QStringLiteral("platformVersion"), 5);
    parameters.insert(QStringLiteral("protocolVersion"), 2);

    std::weak_ptr<bool> alive = m_alive;
    // The ping renews the session if it expired, so the link request carries a live session id.
    pingServerWithCompletion([this, alive, parameters, completion](std::shared_ptr<VLPingResult>,
                                                                   const VLError&) {
        // The ping's result and error are ignored, so the link request goes out either way. The
        // sid is read only now, after the ping has answered.
        if (!alive.lock()) {
            return;
        }
        QVariantMap all = parameters;
        all.insert(QStringLiteral("sid"), m_currentUser ? hexString(m_currentUser->sid, false) : QString());
        const AFMutableURLRequest request =
            requestWithMethod(QStringLiteral("POST"), m_shareLinkURL.toString(), all);
        auto operation = HTTPRequestOperationWithRequest(
            request,
            [completion](AFHTTPRequestOperation* op, const QVariant&) {
                // Anything other than {"ret":true,"res":{"shareUrl":non-empty}} yields nullopt.
                // Data that does not parse gives an empty object, so "ret" reads as false.
                const QJsonDocument document = QJsonDocument::fromJson(op->responseData());
                const QJsonObject object = document.object();
                std::optional<QUrl> link;
                if (object.value(QStringLiteral("ret")).toBool()) {
                    const QString url = object.value(QStringLiteral("res"))
                                            .toObject()
                                            .value(QStringLiteral("shareUrl"))
                                            .toString();
                    if (!url.isEmpty()) {
                        link = QUrl(url);
                    }
                }
                if (completion) {
                    completion(link);
                }
            },
            [completion](AFHTTPRequestOperation*, const VLError&) {
                if (completion) {
                    completion(std::nullopt);
                }
            });
        enqueueHTTPRequestOperation(operation);
    });
}

void VLClient::closePublicLinkWithShareLink(const QString& shareKey) {
    // The key is escaped: a key is data and must not add fields to the query.
    const QString query = QStringLiteral("m=cancel&userid=%1&sid=%2&ip=127.0.0.1&shareKey=%3")
                              .arg(currentUserUid())
                              .arg(m_currentUser ? hexString(m_currentUser->sid, false) : QString(),
                                   QString::fromLatin1(QUrl::toPercentEncoding(shareKey)));
    QUrl url = m_shareLinkURL;
    url.setQuery(query, QUrl::StrictMode);
    AFMutableURLRequest request = requestWithMethod(QStringLiteral("POST"), url.toString(QUrl::FullyEncoded));
    // An empty body still says so; servers otherwise wait for a body that never comes.
    request.setValueForHTTPHeaderField(QStringLiteral("0"), QStringLiteral("Content-Length"));
    // No callbacks are attached, so the outcome of the cancel is not reported.
    enqueueHTTPRequestOperation(HTTPRequestOperationWithRequest(request, nullptr, nullptr));
}

// ---- selective-sync folder lists ------------------------------------------------------------------

void VLClient::searchParentNode(const VLFileNodePtr& node, const std::vector<VLFileNodePtr>& allNodes) {
    // Searches from the most recently added node backwards for one whose path plus "/" prefixes
    // this one. With "/a" and "/a/b" listed, "/a/b/c" gets "/a/b" as its parent. The trailing "/"
    // stops "/ab" from matching "/a", and equal names never match. With no match, the node keeps
    // the parent it already has.
    const QString name = node->nodeName();
    for (auto it = allNodes.rbegin(); it != allNodes.rend(); ++it) {
        const QString prefix = (*it)->nodeName() + QLatin1Char('/');
        if (prefix.size() > 0 && prefix.size() < name.size() && name.startsWith(prefix)) {
            node->setParentNodeId((*it)->nodeId());
            return;
        }
    }
}

void VLClient::fetchSelectSyncPathFromDBWithCompletion(
    std::function<void(bool, std::shared_ptr<VLFileTree>)> completion) {
    // Runs inside the store's performBlock and builds a new tree from the stored directories. The
    // tree is delivered on the main queue, always with success true.
    auto store = m_store;
    store->performBlock([store, completion] {
        auto tree = VLFileTree::create();
        auto root = VLFileNode::create();
        root->setNodeName(QString::fromUtf8(kRootNodeName));
        root->setTree(tree);
        // Nodes keep full paths while parents and exclusions are resolved, because both steps
        // compare full paths. Names are shortened only at the end.
        std::vector<VLFileNodePtr> nodes{root};
        qint64 nextId = 1;
        for (const auto& dir : store->fetchAllDirNodesWithPathProperty()) {
            if (dir.serverActionType == 2 || dir.path.isEmpty()) {
                continue;
            }
            auto node = VLFileNode::create();
            node->setNodeName(dir.path);
            // Ids run from 1 in store order. Each node starts under root, and searchParentNode
            // moves it under the nearest listed ancestor.
            node->setNodeId(nextId++);
            node->setParentNodeId(root->nodeId());
            node->setTree(tree);
            searchParentNode(node, nodes);
            nodes.push_back(node);
        }
        QStringList excluded = store->fetchExcludeSyncPaths();
        // Sorting lets binary_search test each full path for exact membership.
        std::sort(excluded.begin(), excluded.end());
        for (const auto& node : nodes) {
            if (std::binary_search(excluded.cbegin(), excluded.cend(), node->nodeName())) {
                node->setNeedsSync(false);
            }
        }
        for (const auto& node : nodes) {
            node->setNodeName(lastPathComponent(node->nodeName()));
        }
        tree->setNodes(nodes);
        VLDispatchQueue::main().async([completion, tree] {
            if (completion) {
                completion(true, tree);
            }
        });
    });
}

namespace {
// The new nodes a folders-only listing adds below the requested node (or below a new root when
// there is none, which comes first). Already known folders are left out.
std::vector<VLFileNodePtr> nodesFromListing(const VLGetTreeResult& result, const VLFileNodePtr& node,
                                            const std::shared_ptr<VLFileTree>& tree,
                                            const QString& requestedPath, qsizetype depth) {
    std::vector<VLFileNodePtr> newNodes;
    VLFileNodePtr requested = node;
    if (!requested) {
        requested = VLFileNode::create();
        requested->setNodeName(QString::fromUtf8(VLClient::kRootNodeName));
        requested->setTree(tree);
        newNodes.push_back(requested);
    }
    const QString base = VLFileTree::basePath(false);
    // addChild skips empty names, folders the tree already holds, and names already added in this
    // batch. Each new child takes a fresh id and inherits the requested node's needsSync flag.
    auto addChild = [&](const QString& name) {
        if (name.isEmpty()) {
            return;
        }
        // Compared as local paths, the way the tree locates its nodes.
        if (tree->isNodeAlreadyInTree(QDir::cleanPath(base + QLatin1Char('/') + name))) {
            return;
        }
        for (const auto& existing : newNodes) {
            if (existing->nodeName() == name) {
                return;
            }
        }
        auto child = VLFileNode::create();
        child->setNodeName(name);
        child->setNodeId(VLFileNode::fetchNodeId());
        child->setParentNodeId(requested->nodeId());
        child->setNeedsSync(requested->needsSync());
        child->setTree(tree);
        newNodes.push_back(child);
    };
    // Listings for nsid 0, or for the requested path itself, contribute every entry except the
    // requested folder and "/". Every other nsid is handled below as a deeper mount.
    for (const auto& nsidNode : result.nsids) {
        if (nsidNode->nsid == 0 || nsidNode->path == requestedPath) {
            for (const auto& entry : nsidNode->trees) {
                if (entry->serverPath != requestedPath && entry->serverPath != QStringLiteral("/")) {
                    addChild(entry->serverPath);
                }
            }
            continue;
        }
        // A shared tree mounted deeper below the requested folder: show the next folder on the way
        // to its mount point.
        const QStringList elements = nsidNode->path.split(QLatin1Char('/'));
        // For a requested "/a/b", depth is 3. A mount at "/a/b/c/d" splits into 5 elements and
        // passes the filter, and last = min(3, 4) = 3, so "/a/b/c" is added. At the root, depth is
        // 1 and no filter applies: "/x/y" gives last 1 and adds "/x".
        if (depth != 1 &&
            (elements.size() <= depth || !nsidNode->path.startsWith(requestedPath + QLatin1Char('/')))) {
            continue;
        }
        const qsizetype last = std::min<qsizetype>(std::max<qsizetype>(depth, 1), elements.size() - 1);
        addChild(QLatin1Char('/') + elements.mid(1, last).join(QLatin1Char('/')));
    }
    for (const auto& created : newNodes) {
        created->setNodeName(lastPathComponent(created->nodeName()));
    }
    return newNodes;
}
} // namespace

void VLClient::fetchSelectSyncPathWithNode(
    const VLFileNodePtr& node, const std::shared_ptr<VLFileTree>& tree,
    std::function<void(bool, std::shared_ptr<VLFileTree>, std::vector<VLFileNodePtr>)> completion) {
    // A node with an empty name, or a missing tree, fails at once without sending a request.
    if ((node && node->nodeName().isEmpty()) || !tree) {
        if (completion) {
            completion(false, nullptr, {});
        }
        return;
    }
    const QString requestedPath = node ? node->relativePath() : QStringLiteral("/");
    // Elements of the path split at "/", the empty one before the leading "/" included.
    const qsizetype depth = node ? requestedPath.split(QLatin1Char('/')).size() : 1;
    // onListing captures no client pointer, so it still answers after the client is destroyed.
    auto onListing = [node, tree, requestedPath, depth, completion](std::shared_ptr<VLGetTreeResult> result,
                                                                    const VLError& error) {
        if (error.isError() || !result) {
            if (completion) {
                completion(false, nullptr, {});
            }
            return;
        }
        const auto newNodes = nodesFromListing(*result, node, tree, requestedPath, depth);
        // New nodes are appended to the passed tree before completion runs; completion then
        // receives that same tree plus only the added nodes.
        tree->appendNodes(newNodes);
        if (completion) {
            completion(true, tree, newNodes);
        }
    };
    getTreeWithSyncPath(requestedPath, 5, onListing);
}

// ---- moving the Vorlen folder --------------------------------------------------------------------

QString VLClient::targetPathForMove(const QString& chosenFolder, const QString& userName) {
    // Choosing "/home/u/Docs/" gives "/home/u/Docs/Vorlen". If that is taken, the name becomes
    // "Vorlen_" plus the user name with "/" and NUL replaced by "_", followed by 2, 3 and so on. A
    // dangling link counts as taken.
    const QString base = QDir::cleanPath(chosenFolder);
    auto exists = [](const QString& path) { return QFileInfo::exists(path) || QFileInfo(path).isSymLink(); };
    QString target = base + QStringLiteral("/Vorlen");
    if (!exists(target)) {
        return target;
    }
    // The user name comes from the server: it names one folder, so it may not add path components.
    QString safeName = userName;
    safeName.replace(QLatin1Char('/'), QLatin1Char('_')).replace(QChar(0), QLatin1Char('_'));
    const QString named = base + QStringLiteral("/Vorlen_") + safeName;
    if (!exists(named)) {
        return named;
    }
    for (quint64 suffix = 2;; ++suffix) {
        const QString candidate = named + QString::number(suffix);
        if (!exists(candidate)) {
            return candidate;
        }
    }
}

// An empty current folder never counts as a conflict.
bool VLClient::isMoveIntoItself(const QString& target, const QString& currentFolder) {
    if (currentFolder.isEmpty()) {
        return false;
    }
    auto resolved = [](const QString& path) {
        // Resolve links in the longest existing ancestor, so a link to the folder is seen through.
        QString existing = QDir::cleanPath(path);
        QString rest;
        // Walks up to the nearest existing ancestor and keeps the missing tail. For
        // "/data/link/new", where only "/data/link" exists and links to "/mnt/x", the result is
        // "/mnt/x/new".
        while (!existing.isEmpty() && !QFileInfo::exists(existing)) {
            const qsizetype slash = existing.lastIndexOf(QLatin1Char('/'));
            rest = existing.mid(slash) + rest;
            existing = slash <= 0 ? QStringLiteral("/") : existing.left(slash);
            if (existing == QStringLiteral("/")) {
                break;
            }
        }
        const QString canonical = QFileInfo(existing).canonicalFilePath();
        return QDir::cleanPath((canonical.isEmpty() ? existing : canonical) + rest);
    };
    const QString t = resolved(target);
    const QString c = resolved(currentFolder);
    // The appended "/" keeps "/a/Vorlen2" from matching a current folder of "/a/Vorlen".
    return t == c || t.startsWith(c + QLatin1Char('/'));
}

// A rename is tried first, and it fails across file systems. An existing target then stops the
// move with code 516 before anything is copied.
VLError VLClient::moveDirectory(const QString& source, const QString& target) {
    if (QDir().rename(source, target)) {
        return VLError();
    }
    if (QFileInfo::exists(target)) {
        return VLError::withDescription(QString::fromLatin1(kDomain), 516, QStringLiteral("目标位置已存在"));
    }
    // Another file system: copy everything, and remove the original only once the copy is whole.
    QString failure;
    if (!copyRecursively(source, target, &failure)) {
        // A failed copy removes the partial target, so the original remains the only copy.
        QDir(target).removeRecursively();
        return VLError::withDescription(QString::fromLatin1(kDomain), 512, failure);
    }
    if (!QDir(source).removeRecursively()) {
        return VLError::withDescription(QString::fromLatin1(kDomain), 512,
                                        QStringLiteral("已复制到新位置，但无法删除旧目录"));
    }
    return VLError();
}

// Cancelling, choosing the current folder, or having no user does nothing. Sync stops before the
// move. On success the new folder is stored, published, and the app restarts. A failed or
// self-nesting move shows an alert whose confirmation restarts the app.
void VLClient::moveVorlenDirectoryWithWindow(QObject* window) {
    std::weak_ptr<bool> alive = m_alive;
    m_ui->chooseDirectory(
        window, QStringLiteral("请选择一个目录，我们会在您选择的目录下新建沃棱目录"),
        [this, alive, window](std::optional<QString> chosen) {
            if (!alive.lock() || !chosen || chosen->isEmpty() || !m_currentUser) {
                return;
            }
            const QString current = m_currentUser->vorlenPath();
            if (QDir::cleanPath(*chosen) == QDir::cleanPath(current)) {
                return;
            }
            const QString target = targetPathForMove(*chosen, m_currentUser->userName);
            auto host = m_host;
            if (isMoveIntoItself(target, current)) {
                m_ui->showAlert(window,
                                VLAlert{QStringLiteral("移动旧目录出错"), QStringLiteral("确定"),
                                        QStringLiteral("无法将旧目录移动到自己的内部或是自己本身的位置")},
                                [host] { host->restartApp(); });
                return;
            }
            host->stopSync();
            const VLError error = moveDirectory(current, target);
            if (!error.isError()) {
                m_currentUser->setVorlenPath(target);
                _publishCurrentUser();
                host->restartApp();
                return;
            }
            m_ui->showAlert(window,
                            VLAlert{QStringLiteral("移动旧目录出错"), QStringLiteral("确定"),
                                    error.localizedDescription()},
                            [host] { host->restartApp(); });
        });
}

// ---- reachability ---------------------------------------------------------------------------------

bool VLClient::isReachable() const {
    // Any status above 0 counts as reachable.
    return networkReachabilityStatus() > 0;
}

// Observers are only ever added in this file, never removed, and each change calls them
// synchronously.
void VLClient::addReachabilityObserver(std::function<void(bool)> observer) {
    m_reachabilityObservers.push_back(std::move(observer));
}

void VLClient::reachabilityChanged(AFNetworkReachabilityStatus status) {
    // The notification is posted before the observers run, carrying the raw status as an int under
    // "status".
    VLNotificationCenter::defaultCenter().post(
        QString::fromLatin1(VLNetworkReachabilityDidChangeNotification), nullptr,
        {{QStringLiteral("status"), static_cast<int>(status)}});
    const bool reachable = status > 0;
    for (const auto& observer : m_reachabilityObservers) {
        observer(reachable);
    }
}
