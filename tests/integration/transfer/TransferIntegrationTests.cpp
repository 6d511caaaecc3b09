// The upload, download and commit managers against the reference service on loopback: what they
// decide when transfers succeed, fail for a while, or fail for good.
#include "../account/ReferenceServer.h"
#include "VLTestSupport.h"
#include "account/VLClient.h"
#include "account/VLClientErrors.h"
#include "account/VLKeychainStore.h"
#include "account/VLMetadataService.h"
#include "actions/VLSyncActionManager.h"
#include "env/VLCurrentUser.h"
#include "index/VLDigest.h"
#include "index/VLFileIndexOperaion.h"
#include "platform/VLNotificationCenter.h"
#include "platform/VLPaths.h"
#include "selvo/HttpSelvoClient.h"
#include "store/VLPersistentManager.h"
#include "store/VLSyncAction.h"
#include "store/VLSyncNode.h"
#include "store/VLSyncTree.h"
#include "transfer/VLCacheManager.h"
#include "transfer/VLCommitMananger.h"
#include "transfer/VLDownloadManager.h"
#include "transfer/VLUploadManager.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUrl>
#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

namespace {

// A fixed second used as the modification time of two different writes. Both versions of a file
// then carry the same time.
constexpr qint64 kSameSecond = 1600000000;

// Sets both the access and modification times to the given whole second. The result of utimes is
// not checked.
void setMtime(const QString& path, qint64 seconds) {
    struct timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ::utimes(QFile::encodeName(path).constData(), times);
}

// Holds one VLTestSupport::ScopedHome from before the first suite until after the last.
class HomeEnvironment : public ::testing::Environment {
public:
    void SetUp() override { m_home = std::make_unique<VLTestSupport::ScopedHome>(); }
    void TearDown() override { m_home.reset(); }

private:
    std::unique_ptr<VLTestSupport::ScopedHome> m_home;
};
::testing::Environment* const g_home = ::testing::AddGlobalTestEnvironment(new HomeEnvironment);

// Used as the content id of every folder in the entries and nodes built below.
const QString kEmptyGcid = QString::fromLatin1(VLDigest::kEmptyGcid);

namespace FileTimes {
// Sets a file's modification time to the given second.
bool age(const QString& path, qint64 seconds) {
    // Both the access and modification times get the second. The path is resolved from the current
    // directory when relative, and symbolic links are followed because the flags are 0.
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}
} // namespace FileTimes

// Fills whole 32-bit words first, then any remaining bytes one at a time. For example, size 10
// gives 2 words for bytes 0 to 7, and the loop fills bytes 8 and 9. Sizes used here, such as
// 300000 or 9 << 20, leave no remainder.
QByteArray randomBytes(qint64 size) {
    QByteArray bytes(static_cast<int>(size), Qt::Uninitialized);
    auto* words = reinterpret_cast<quint32*>(bytes.data());
    QRandomGenerator::global()->fillRange(words, static_cast<qsizetype>(size / 4));
    for (qint64 i = size / 4 * 4; i < size; ++i) {
        bytes[static_cast<int>(i)] = static_cast<char>(QRandomGenerator::global()->generate());
    }
    return bytes;
}

// The metadata client, with every batch it is given recorded.
class RecordingService : public VLMetadataService {
public:
    // One list of server paths per commitFiles call, in call order. Refused batches are included,
    // so the tests can count retries.
    std::vector<QStringList> batches;
    // Runs as a batch is handed over, before it is sent (a change made while it is on the wire).
    std::function<void()> onCommit;

    void pingServerWithCompletion(Completion<VLPingResult> completion) override {
        VLClient::sharedClient().pingServerWithCompletion(std::move(completion));
    }
    void fetchUpdateWithPingResult(const std::shared_ptr<VLPingResult>& pingResult,
                                   Completion<VLUpdateFetchResult> completion) override {
        VLClient::sharedClient().fetchUpdateWithPingResult(pingResult, std::move(completion));
    }
    void getTreeWithSyncPath(const QString& syncPath, quint8 getType,
                             Completion<VLGetTreeResult> completion) override {
        VLClient::sharedClient().getTreeWithSyncPath(syncPath, getType, std::move(completion));
    }
    void commitFiles(const QList<std::shared_ptr<VLFile>>& files,
                     Completion<VLCommitResult> completion) override {
        QStringList paths;
        for (const auto& file : files) {
            paths << file->serverPath;
        }
        batches.push_back(paths);
        // std::exchange clears the hook before calling it, so a hook runs for one batch only. The
        // hook runs after the batch is recorded and before it is refused or sent.
        if (auto hook = std::exchange(onCommit, nullptr)) {
            hook();
        }
        // Each refusal uses one of the counted refusals. With refusals set to 4, the first four
        // batches are refused and the fifth goes to the server. The completion is posted to the
        // main queue with a null result instead of being called inline.
        if (refusals > 0) {
            // A refusal of the client, as the metadata client reports one.
            --refusals;
            VLDispatchQueue::main().async([completion = std::move(completion), code = refusalCode] {
                completion(nullptr, VLError(QString::fromLatin1(VLClientErrors::kDomain), code));
            });
            return;
        }
        VLClient::sharedClient().commitFiles(files, std::move(completion));
    }
    int refusals = 0; // the next batches refused with refusalCode
    qint64 refusalCode = 0;
    std::shared_ptr<VLUserInfo> currentUser() const override {
        return VLClient::sharedClient().currentUser();
    }
};

// One item of the server's tree ("admin tree USER").
struct ServerItem {
    bool isDirectory = false;
    QString gcid;
    qint64 size = 0;
};

} // namespace

// The managers are driven without a sync manager. pump() takes the processor's place, and
// env.fetchUpdate only counts calls, so nothing fetches the change feed unless a test does it
// itself.
class TransferIntegration : public ::testing::Test {
public:
    // Called from ServerEnvironment's TearDown after every suite of the run, so the server's
    // lifetime spans all suites.
    static void stopServer() {
        resetClients();
        server.reset();
    }

protected:
    static inline std::unique_ptr<ReferenceServer> server;
    static inline int userCounter = 0;

    // One service for every suite of the run (the clients' connections outlive a suite).
    static void SetUpTestSuite() {
        // A second suite, such as TransferFaults, finds the server already running and reuses it.
        if (server) {
            return;
        }
        server = ReferenceServer::startWithFastPasswords();
    }
    // Only the clients are reset at the end of a suite. The server stays up for the next suite.
    static void TearDownTestSuite() { resetClients(); }
    static void resetClients() {
        VLClient::resetSharedClient();
        VLBinaryRequestSessionManager::sharedManager().reset();
    }

    QString userName;
    quint64 uid = 0;
    // Holds the Vorlen folder, the Cache folder and the put- files made by putContent. It is
    // removed with the fixture.
    std::unique_ptr<QTemporaryDir> scratch = std::make_unique<QTemporaryDir>();
    QString vorlen;
    // Raw pointers to the shared store and action manager. SetUp reads them after resetting both
    // managers, and they are not used after TearDown resets the managers again.
    VLPersistentManager* store = nullptr;
    VLSyncActionManager* actions = nullptr;
    std::unique_ptr<HttpSelvoClient> selvo;
    // A fresh recording service for each test, so batches, refusals and hooks never carry over
    // from another test.
    std::shared_ptr<RecordingService> service = std::make_shared<RecordingService>();
    std::unique_ptr<VLCacheManager> cache;
    std::unique_ptr<VLUploadManager> upload;
    std::unique_ptr<VLDownloadManager> download;
    std::unique_ptr<VLCommitMananger> commit;
    // Counts requests for a change-feed fetch. The stale-commit and stale-deletion tests expect at
    // least one.
    int fetchUpdates = 0;
    // Local paths taken from each "should process URL" notification, recorded by the observer
    // installed in SetUp. They show which files were handed back for another look.
    QStringList processUrls;
    VLObserver processUrlObserver;
    int conflictsHandedOver = 0;
    int actionsRefused = 0;

    // Creates a new user and logs it in, then resets the shared store and action manager for this
    // uid and Vorlen folder. Next comes tree nsid 0 with path "/". Only then are the selvo client
    // and the four managers built around them.
    void SetUp() override {
        ASSERT_TRUE(server && server->isRunning()) << (server ? server->error().toStdString() : "");
        VLDeployment::setCurrent(server->deployment());
        resetClients();
        VLKeychainStore::setBackend(VLMakeMemoryKeychainBackend());
        VLClient::sharedClient().setKeychainRetryPolicy(0, 0);
        userName = QStringLiteral("transfer%1").arg(++userCounter);
        ASSERT_TRUE(server->addUser(userName, password()));
        bool done = false;
        VLError error;
        VLClient::sharedClient().loginWithUserName(userName, password(), std::nullopt,
                                                   [&](std::shared_ptr<VLLoginResult>, const VLError& e) {
                                                       error = e;
                                                       done = true;
                                                   });
        ASSERT_TRUE(VLTestSupport::waitFor([&] { return done; }, 20000));
        ASSERT_FALSE(error.isError()) << error.localizedDescription().toStdString();
        uid = VLClient::sharedClient().currentUser()->uid;
        vorlen = scratch->path() + QStringLiteral("/Vorlen");
        QDir().mkpath(vorlen);
        VLCurrentUser::set(uid, vorlen);

        VLPersistentManager::resetSharedManager();
        store = VLPersistentManager::sharedManager();
        ASSERT_NE(store, nullptr);
        VLSyncActionManager::resetSharedManager();
        actions = &VLSyncActionManager::sharedManager();
        // newNode attaches every node to tree nsid 0, so that tree must exist and be saved before
        // any test makes a node.
        store->performBlockAndWait([&] {
            auto root = VLSyncTree::tree();
            root->setNsid(0);
            root->setPath(QStringLiteral("/"));
            store->save();
        });

        SelvoConfig config = SelvoConfig::onlineConfig();
        // With both limits at 1 MiB, the 300000-byte fault cases use the whole-file paths. The 9
        // << 20 = 9437184-byte cases use the chunked ones.
        config.smallFileUploadLimit = 1 << 20; // chunked uploads from 1 MiB on
        config.wholeFileDownloadLimit = 1 << 20;
        // A 20 ms chunk retry delay and a 10 s request timeout keep retried or dropped transfers
        // well inside the waits the tests use.
        config.chunkRetryDelayMs = 20;
        config.requestTimeoutSeconds = 10;
        config.temporaryFolder = VLDownloadManager::downloadFolderForVorlenPath(vorlen);
        selvo = std::make_unique<HttpSelvoClient>(config);
        selvo->setAppKey(server->deployment().appKey, server->deployment().appSecret);
        selvo->setUid(QString::number(uid));

        VLTransferEnvironment env;
        env.store = store;
        env.actionManager = actions;
        env.vorlenPath = vorlen;
        // A constant scan version, since no folder walk runs in these tests.
        env.fileScanVersion = [] { return qint64(7); };
        // Only counts the request. The tests that need the server's newer state set it on the node
        // themselves.
        env.fetchUpdate = [this] { ++fetchUpdates; };
        env.retryInitialMs = 20;
        env.retryMaxMs = 200;
        cache = std::make_unique<VLCacheManager>(scratch->path() + QStringLiteral("/Cache"));
        upload = std::make_unique<VLUploadManager>(selvo.get(), env);
        download = std::make_unique<VLDownloadManager>(selvo.get(), env, cache.get());
        commit = std::make_unique<VLCommitMananger>(service, env);
        // The observer stays registered until TearDown resets it. A notification that arrives
        // after the test body ends is still recorded harmlessly.
        processUrlObserver = VLNotificationCenter::defaultCenter().addObserver(
            QStringLiteral("VLShouldProcessUrlNotification"), nullptr, nullptr,
            [this](const VLNotification& n) {
                processUrls << n.userInfo.value(QStringLiteral("VLShouldProcessUrlNotificationUrlKey"))
                                   .toUrl()
                                   .toLocalFile();
            });
    }

    // The faults on the shared server are cleared first. The managers, built with a raw pointer to
    // the selvo client, are released before that client.
    void TearDown() override {
        if (server) {
            server->admin({QStringLiteral("clear-faults")});
        }
        commit.reset();
        download.reset();
        upload.reset();
        selvo.reset();
        processUrlObserver.reset();
        VLSyncActionManager::resetSharedManager();
        VLPersistentManager::resetSharedManager();
        VLCurrentUser::clear();
        resetClients();
        VLKeychainStore::setBackend(nullptr);
    }

    // Derived from the user name, so addUser and the login in SetUp use the same password.
    QString password() const { return QStringLiteral("pw-%1-Secret!").arg(userName); }

    // ---- the service's side ----

    std::map<QString, ServerItem> serverTree() const {
        std::map<QString, ServerItem> items;
        const QString out = server->admin({QStringLiteral("tree"), userName});
        for (const QString& line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QStringList f = line.split(QLatin1Char('\t'));
            if (f.size() >= 5) {
                items[f[1]] = ServerItem{f[2] == QLatin1String("D"), f[3], f[4].toLongLong()};
            }
        }
        return items;
    }

    // Registers a fault on the server for requests with this method and path prefix. value is the
    // status code for "status" faults, and count is how many matching requests it touches. The
    // admin call must report success.
    void fault(const QString& method, const QString& prefix, const QString& kind, int value, int count) {
        bool ok = false;
        server->admin(
            {QStringLiteral("fault"), method, prefix, kind, QString::number(value), QString::number(count)},
            &ok);
        ASSERT_TRUE(ok);
    }

    struct Content {
        QString gcid;
        QString md5;
        QString selvoId;
        qint64 size = 0;
    };

    // Puts bytes on the file service as another device would; the metadata is not touched.
    Content putContent(const QByteArray& bytes) {
        const QString path = scratch->path() + QStringLiteral("/put-") +
                             QString::number(QRandomGenerator::global()->generate());
        EXPECT_TRUE(VLTestSupport::writeFile(path, bytes));
        const VLIndexResult index = VLFileIndexer::indexPath(path);
        Content content{index.gcid, index.md5, {}, static_cast<qint64>(bytes.size())};
        bool done = false;
        selvo->uploadFileWithPath(
            path, QStringLiteral("f"), index.gcid, index.md5,
            [&](const SelvoTransaction& t) {
                content.selvoId = t.selvoId;
                done = true;
            },
            [&](const VLError& e) {
                ADD_FAILURE() << e.localizedDescription().toStdString();
                done = true;
            });
        EXPECT_TRUE(VLTestSupport::waitFor([&] { return done; }, 60000));
        QFile::remove(path);
        return content;
    }

    // Commits entries straight through the metadata client (another device's commits).
    std::shared_ptr<VLCommitResult> commitDirectly(const QList<std::shared_ptr<VLFile>>& files) {
        std::shared_ptr<VLCommitResult> result;
        bool done = false;
        VLClient::sharedClient().commitFiles(files, [&](std::shared_ptr<VLCommitResult> r, const VLError& e) {
            EXPECT_FALSE(e.isError()) << e.localizedDescription().toStdString();
            result = r;
            done = true;
        });
        EXPECT_TRUE(VLTestSupport::waitFor([&] { return done; }, 20000));
        return result;
    }

    // A folder gets the empty content id and size 0, whatever content is passed. oldGcid names the
    // version being replaced and is left empty for an item new on the server.
    static std::shared_ptr<VLFile> entry(const QString& path, bool isDir, const Content& content,
                                         const QString& oldGcid = {}) {
        auto file = std::make_shared<VLFile>(QStringLiteral("/unused") + path);
        file->serverPath = path;
        file->isDirectory = isDir;
        file->gcid = isDir ? kEmptyGcid : content.gcid;
        file->oldGcid = oldGcid;
        file->selvoId = content.selvoId;
        file->size = isDir ? 0 : static_cast<quint64>(content.size);
        file->modifiedTime = 1700000000;
        file->actionType = 1;
        file->version = 0;
        return file;
    }

    // ---- the client's side ----

    std::shared_ptr<VLSyncNode> newNode(const QString& path) {
        auto node = VLSyncNode::node();
        node->setPath(path);
        node->setSyncTree(store->fetchTreeWithNsid(0));
        return node;
    }

    // A node for content that exists only on the server, with its download queued.
    void queueServerFile(const QString& path, const Content& content) {
        store->performBlockAndWait([&] {
            auto node = newNode(path);
            node->setServerGcid(content.gcid);
            node->setServerFileSize(content.size);
            node->setServerSelvoID(content.selvoId.toUtf8());
            node->setServerTimestamp(1700000000);
            node->setServerActionType(VLNodeActionTypeModified);
            actions->addDownloadNodeIntoActionQueue(node);
            store->save();
        });
    }

    // A file written in the Vorlen folder, indexed, with its upload queued.
    void queueLocalFile(const QString& path, const QByteArray& bytes, const QString& serverGcid = {}) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(vorlen + path).absolutePath()));
        ASSERT_TRUE(VLTestSupport::writeFile(vorlen + path, bytes));
        const VLIndexResult index = VLFileIndexer::indexPath(vorlen + path);
        ASSERT_TRUE(index.isIndexSuccess);
        store->performBlockAndWait([&] {
            auto node = store->fetchNodeWithPath(path);
            if (!node) {
                node = newNode(path);
            }
            node->setLocalGcid(index.gcid);
            node->setLocalMD5(index.md5);
            // The file's identity is recorded with the local content id, so a later check of the
            // file on disk can tell whether it still is the version indexed here.
            node->recordLocalFileIdentity(index.identity);
            node->setLocalIsDir(false);
            if (!serverGcid.isEmpty()) {
                node->setServerGcid(serverGcid);
            }
            node->setLocalActionType(VLNodeActionTypeModified);
            actions->addUploadNodeIntoActionQueue(node);
            store->save();
        });
    }

    // The engine's processor in miniature: takes queued actions and hands them to the managers
    // the way the sync manager does, ending each action when its transfer reports.
    void pump() {
        store->performBlockAndWait([&] {
            for (;;) {
                const VLObjectID id = actions->fetchFirstActionID();
                if (!id.isValid()) {
                    break;
                }
                auto action = store->existingObject<VLSyncAction>(id);
                auto node = action ? action->node() : nullptr;
                if (!node) {
                    continue;
                }
                // An action whose node has reached the retry limit is dropped and counted, not
                // handed to a manager. The give-up branch of the fault test waits for exactly this
                // state.
                if (node->retryCount() >= kVLProcessorRetryLimit) {
                    ++actionsRefused;
                    store->deleteObject(action);
                    continue;
                }
                const VLObjectID nodeID = node->objectID();
                switch (action->syncActionType()) {
                case VLSyncActionTypeUpload:
                    start(node, action, VLSyncNodeStatusUploading);
                    // When the upload succeeds and the node is still marked uploading, a commit is
                    // queued. If something changed the node's status meanwhile, no commit is
                    // queued.
                    upload->uploadFileWithActionID(id, [this, id, nodeID](bool ok) {
                        store->performBlock([this, id, nodeID, ok] {
                            finish(id);
                            auto n = store->existingObject<VLSyncNode>(nodeID);
                            if (ok && n && n->status() == VLSyncNodeStatusUploading) {
                                actions->addCommitNodeIntoActionQueue(n);
                            }
                            store->save();
                        });
                    });
                    break;
                case VLSyncActionTypeDownload:
                    start(node, action, VLSyncNodeStatusDownloading);
                    // A local source is tried first, such as a cached copy with the same content
                    // id. Only when that does not satisfy the action is the file fetched from the
                    // server. The action ends whatever that fetch reports.
                    download->downloadLocalFileWithAction(action, [this, id](bool satisfied) {
                        store->performBlock([this, id, satisfied] {
                            if (satisfied) {
                                finish(id);
                                return;
                            }
                            download->downloadServerFileWithActionID(
                                id, [this, id](bool) { store->performBlock([this, id] { finish(id); }); });
                        });
                    });
                    break;
                case VLSyncActionTypeCommit:
                    start(node, action, VLSyncNodeStatusUploading);
                    commit->commitUploadFileWithAction(action);
                    break;
                case VLSyncActionTypeDeleteServer:
                    start(node, action, VLSyncNodeStatusDeleting);
                    commit->commitDeleteServerFileWithAction(action);
                    break;
                // Conflicts are only counted and marked on the node here. No manager settles them.
                case VLSyncActionTypeConflict:
                    ++conflictsHandedOver;
                    node->setStatus(VLSyncNodeStatusConflict);
                    store->deleteObject(action);
                    break;
                default:
                    store->deleteObject(action);
                    break;
                }
            }
            store->save();
        });
    }

    // Clears both pending action types and sets the node's transfer status before the action moves
    // to the wait queue. A node whose action types are still 0 afterwards has had nothing new
    // happen to it.
    void start(const std::shared_ptr<VLSyncNode>& node, const std::shared_ptr<VLSyncAction>& action,
               qint16 status) {
        node->setLocalActionType(0);
        node->setServerActionType(0);
        node->setStatus(status);
        actions->moveActionToWaitQueue(action, {});
    }

    // Removes the waiting action by its path and action time. If the action object still exists
    // after that, it is deleted as well.
    void finish(const VLObjectID& id) {
        if (auto action = store->existingObject<VLSyncAction>(id)) {
            actions->removeWaitActionWithPath(action->path(), action->actionTime());
            if (auto again = store->existingObject<VLSyncAction>(id)) {
                store->deleteObject(again);
            }
        }
    }

    // Pumps the queue on every poll before testing the condition, so actions queued by callbacks
    // between polls are handed over too. The limit defaults to 60 s.
    bool run(const std::function<bool()>& done, int timeoutMs = 60000) {
        return VLTestSupport::waitFor(
            [&] {
                pump();
                return done();
            },
            timeoutMs);
    }

    // Reads a node's fields on the store's queue.
    template <typename T> T readNode(const QString& path, const std::function<T(const VLSyncNode&)>& read) {
        T value{};
        store->performBlockAndWait([&] {
            if (auto node = store->fetchNodeWithPath(path)) {
                value = read(*node);
            }
        });
        return value;
    }

    // Only checks that the node is idle with no actions. nodeInSync additionally needs both action
    // types 0 and equal, non-empty local and server content ids.
    bool nodeIdle(const QString& path) {
        bool idle = false;
        store->performBlockAndWait([&] {
            auto node = store->fetchNodeWithPath(path);
            idle = node && node->status() == VLSyncNodeStatusIdle && node->actions().empty();
        });
        return idle;
    }

    bool nodeInSync(const QString& path) {
        bool inSync = false;
        store->performBlockAndWait([&] {
            auto node = store->fetchNodeWithPath(path);
            inSync = node && node->status() == VLSyncNodeStatusIdle && node->localActionType() == 0 &&
                     node->serverActionType() == 0 && !node->localGcid().isEmpty() &&
                     node->localGcid() == node->serverGcid() && node->actions().empty();
        });
        return inSync;
    }
};

namespace {
// Google Test tears environments down in reverse order of registration. This one is registered
// after HomeEnvironment, so the server stops before the home is released.
class ServerEnvironment : public ::testing::Environment {
public:
    void TearDown() override { TransferIntegration::stopServer(); }
};
::testing::Environment* const g_server = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);
} // namespace

// ---- commits -----------------------------------------------------------------------------------------

TEST_F(TransferIntegration, TwoHundredFiftyOneCommitsGoAsTwoBatches) {
    QList<std::shared_ptr<VLFile>> files;
    store->performBlockAndWait([&] {
        for (int i = 1; i <= 251; ++i) {
            auto node = newNode(QStringLiteral("/d%1").arg(i, 3, 10, QLatin1Char('0')));
            node->setLocalIsDir(true);
            node->setLocalGcid(kEmptyGcid);
            node->setStatus(VLSyncNodeStatusUploading);
            auto file = std::make_shared<VLFile>(node->fileWithActionType(1));
            file->actionTime = VLCommitMananger::kNoActionTime;
            files << file;
        }
        store->save();
    });
    commit->commitFiles(files);

    ASSERT_TRUE(run([&] { return nodeInSync(QStringLiteral("/d251")) && commit->queuedFiles().isEmpty(); }));
    // 251 entries give one full batch of 250 and one batch holding only the last path.
    ASSERT_EQ(service->batches.size(), 2u);
    EXPECT_EQ(service->batches[0].size(), 250);
    EXPECT_EQ(service->batches[1], QStringList{QStringLiteral("/d251")});
    EXPECT_TRUE(nodeInSync(QStringLiteral("/d001")));
    const auto tree = serverTree();
    EXPECT_TRUE(tree.count(QStringLiteral("/d001")) && tree.at(QStringLiteral("/d001")).isDirectory);
    EXPECT_TRUE(tree.count(QStringLiteral("/d251")));
}

// Nothing else resumes the queue here (no change-feed fetch, no network change): the refused
// batch must go again by itself.
TEST_F(TransferIntegration, ABatchRefusedByTheClientGoesAgainByItself) {
    // Each code is refused four times on its own path. service->batches is cleared first, so 4
    // refusals plus the accepted try give 5 batches.
    for (const qint64 code : {qint64(10501), qint64(VLClientErrors::ServerError), qint64(10999)}) {
        SCOPED_TRACE(code);
        service->batches.clear();
        service->refusals = 4;
        service->refusalCode = code;
        const QString path = QStringLiteral("/refused%1").arg(code);
        QList<std::shared_ptr<VLFile>> files;
        store->performBlockAndWait([&] {
            auto node = newNode(path);
            node->setLocalIsDir(true);
            node->setLocalGcid(kEmptyGcid);
            node->setStatus(VLSyncNodeStatusUploading);
            auto file = std::make_shared<VLFile>(node->fileWithActionType(1));
            file->actionTime = VLCommitMananger::kNoActionTime;
            files << file;
            store->save();
        });
        commit->commitFiles(files);
        ASSERT_TRUE(run([&] { return nodeInSync(path) && commit->queuedFiles().isEmpty(); }, 20000));
        EXPECT_EQ(service->batches.size(), 5u);
        EXPECT_TRUE(serverTree().count(path));
    }
}

// Four folders and two empty files are created on the server directly. The store then records all
// six as synced, and only /a gets a deletion.
TEST_F(TransferIntegration, AFolderIsDeletedAfterEverythingInsideItDeepestFirst) {
    const Content empty{kEmptyGcid, {}, {}, 0};
    const QStringList folders{QStringLiteral("/a"), QStringLiteral("/a/b"), QStringLiteral("/a/b/c"),
                              QStringLiteral("/a/d")};
    const QStringList files{QStringLiteral("/a/x.txt"), QStringLiteral("/a/b/y.txt")};
    QList<std::shared_ptr<VLFile>> create;
    for (const QString& f : folders) {
        create << entry(f, true, empty);
    }
    for (const QString& f : files) {
        create << entry(f, false, empty);
    }
    commitDirectly(create);
    ASSERT_EQ(serverTree().size(), 6u);

    // The store knows the synced tree; the local folder /a is gone.
    store->performBlockAndWait([&] {
        for (const QString& path : folders + files) {
            auto node = newNode(path);
            const bool isDir = folders.contains(path);
            node->setLocalIsDir(isDir);
            node->setServerIsDir(isDir);
            node->setLocalGcid(kEmptyGcid);
            node->setServerGcid(kEmptyGcid);
        }
        auto a = store->fetchNodeWithPath(QStringLiteral("/a"));
        a->setLocalActionType(VLNodeActionTypeDeleted);
        a->setDeleteGcid(kEmptyGcid);
        actions->addDeleteServerNodeIntoActionQueue(a);
        store->save();
    });

    // The batches run from the innermost entries outward: both files first, then /a/b/c, then /a/b
    // with /a/d, and /a last. Each batch is sorted before comparing, because order inside a batch
    // is not fixed.
    ASSERT_TRUE(run([&] { return serverTree().empty() && commit->queuedFiles().isEmpty(); }));
    const std::vector<QStringList> expected{
        {QStringLiteral("/a/b/y.txt"), QStringLiteral("/a/x.txt")},
        {QStringLiteral("/a/b/c")},
        {QStringLiteral("/a/b"), QStringLiteral("/a/d")},
        {QStringLiteral("/a")},
    };
    ASSERT_EQ(service->batches.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        QStringList got = service->batches[i];
        got.sort();
        EXPECT_EQ(got, expected[i]) << "batch " << i;
    }
    // Once every deletion is confirmed, no node should remain in the store.
    ASSERT_TRUE(VLTestSupport::waitFor([&] {
        bool gone = false;
        store->performBlockAndWait([&] { gone = store->fetchAllNodes().empty(); });
        return gone;
    }));
}

TEST_F(TransferIntegration, AStaleCommitLeavesTheOtherVersionAndKeepsTheEditPending) {
    const QString path = QStringLiteral("/doc.txt");
    const Content v1 = putContent("version one\n");
    commitDirectly({entry(path, false, v1)});
    // This device holds v1; another device commits v2 over it.
    queueLocalFile(path, "version one\n", v1.gcid);
    // Clearing the local action and cancelling the queued upload leaves the node recording version
    // one as synced, without it ever being uploaded.
    store->performBlockAndWait([&] {
        auto node = store->fetchNodeWithPath(path);
        node->setLocalActionType(0);
        actions->cancleOtherAction(node);
        node->setServerSelvoID(v1.selvoId.toUtf8());
        store->save();
    });
    const Content v2 = putContent("version two, from elsewhere\n");
    // Another device's commit of version two over version one. It goes straight to the server, so
    // the node still names version one as the server's.
    commitDirectly({entry(path, false, v2, v1.gcid)});

    // The local edit is uploaded and committed against v1: refused as stale.
    queueLocalFile(path, "version three, the local edit\n");
    // The waits rely on the recording service having seen at least one batch, so the refusal has
    // already come back before the node is read.
    ASSERT_TRUE(
        run([&] { return !service->batches.empty() && nodeIdle(path) && commit->queuedFiles().isEmpty(); }));
    EXPECT_EQ(serverTree()[path].gcid, v2.gcid) << "the other device's version must not be overwritten";
    EXPECT_EQ(readNode<int>(path, [](const VLSyncNode& n) { return n.localActionType(); }), 1)
        << "the edit stays a pending local change, to end as a conflict copy";
    EXPECT_EQ(VLTestSupport::readFile(vorlen + path), QByteArray("version three, the local edit\n"));
    EXPECT_TRUE(
        VLTestSupport::waitFor([&] { return fetchUpdates > 0 && processUrls.contains(vorlen + path); }));
}

// A file deleted here whose content another device replaced first: the deletion is refused, the
// node does not stay "deleting", and the other version comes down, whether the feed brings it
// after the refusal or brought it while the deletion was on the wire.
TEST_F(TransferIntegration, AStaleDeletionLeavesTheOtherVersionAndEndsTheDeletion) {
    // Both passes delete version one after version two is already on the server. They differ only
    // in whether the node learns of version two while the deletion is on the wire.
    for (const bool knownBefore : {false, true}) {
        SCOPED_TRACE(knownBefore ? "feed brought it during the deletion" : "feed not yet read");
        const QString path = knownBefore ? QStringLiteral("/known.txt") : QStringLiteral("/gone.txt");
        const Content v1 = putContent("version one, deleted here: " + path.toUtf8() + '\n');
        const Content v2 = putContent("version two, from elsewhere: " + path.toUtf8() + '\n');
        commitDirectly({entry(path, false, v1)});
        commitDirectly({entry(path, false, v2, v1.gcid)});
        store->performBlockAndWait([&] {
            auto node = newNode(path);
            node->setLocalGcid(v1.gcid);
            node->setServerGcid(v1.gcid);
            node->setServerSelvoID(v1.selvoId.toUtf8());
            node->setLocalActionType(VLNodeActionTypeDeleted);
            node->setDeleteGcid(v1.gcid);
            actions->addDeleteServerNodeIntoActionQueue(node);
            store->save();
        });
        if (knownBefore) {
            // Runs once, as the deletion batch is handed over. It sets the node as the change feed
            // would: version two on the server as a pending modification, and the local content id
            // cleared because the file is gone here.
            service->onCommit = [&] {
                store->performBlockAndWait([&] {
                    auto node = store->fetchNodeWithPath(path);
                    node->setLocalGcid(QString());
                    node->setServerGcid(v2.gcid);
                    node->setServerSelvoID(v2.selvoId.toUtf8());
                    node->setServerFileSize(v2.size);
                    node->setServerActionType(VLNodeActionTypeModified);
                    store->save();
                });
            };
        }
        ASSERT_TRUE(run(
            [&] { return !service->batches.empty() && nodeIdle(path) && commit->queuedFiles().isEmpty(); }));
        // Clears a hook that never ran, so it cannot fire in the next pass.
        service->onCommit = nullptr;
        EXPECT_EQ(serverTree()[path].gcid, v2.gcid) << "the other device's version must not be deleted";
        EXPECT_EQ(readNode<int>(path, [](const VLSyncNode& n) { return n.localActionType(); }), 0);
        if (knownBefore) {
            EXPECT_TRUE(run([&] { return QFileInfo::exists(vorlen + path); }, 20000))
                << "the other version comes down";
        } else {
            EXPECT_TRUE(VLTestSupport::waitFor([&] { return fetchUpdates > 0; }));
            EXPECT_FALSE(processUrls.contains(vorlen + path))
                << "looked at again, the missing file is deleted again";
        }
    }
}

// A deletion built from content the server never had (an edit not sent yet) or from an older
// version (this device's own commit was accepted after the deletion was built): refused as stale,
// it goes again naming the version the server holds and this device had, instead of leaving the
// file on the server and the node idle as if in sync.
TEST_F(TransferIntegration, AStaleDeletionOfAVersionThisDeviceHadGoesAgain) {
    // The server holds v1, but the deletion names content the server never had. The refused
    // deletion must go again naming v1 and then succeed, so at least two batches are sent.
    const QString path = QStringLiteral("/deleted after saving.txt");
    const Content v1 = putContent("the version this device saved, then deleted\n");
    const Content unsent = putContent("an edit made here and never sent\n");
    commitDirectly({entry(path, false, v1)});
    store->performBlockAndWait([&] {
        auto node = newNode(path);
        node->setServerGcid(v1.gcid);
        node->setServerSelvoID(v1.selvoId.toUtf8());
        node->setLocalActionType(VLNodeActionTypeDeleted);
        node->setDeleteGcid(unsent.gcid);
        actions->addDeleteServerNodeIntoActionQueue(node);
        store->save();
    });
    ASSERT_TRUE(run([&] { return service->batches.size() >= 2 && commit->queuedFiles().isEmpty(); }))
        << "refused, then sent again";
    EXPECT_FALSE(serverTree().count(path)) << "the deletion must reach the server";
}

// A file committed where the server holds a folder (a folder replaced by a file here while another
// device wrote in it): refused, and a kind conflict for the engine to settle, not a retried upload.
TEST_F(TransferIntegration, AFileRefusedOverAFolderIsAKindConflict) {
    // The server holds /k as a folder with a file inside. The store knows /k only as that server
    // folder, and a local file at /k is then queued for upload.
    const QString path = QStringLiteral("/k");
    const Content empty{kEmptyGcid, {}, {}, 0};
    commitDirectly({entry(path, true, empty), entry(path + QStringLiteral("/inside.txt"), false, empty)});
    store->performBlockAndWait([&] {
        auto node = newNode(path);
        node->setServerIsDir(true);
        node->setServerGcid(kEmptyGcid);
        store->save();
    });
    queueLocalFile(path, "a file where the folder was\n");
    ASSERT_TRUE(
        run([&] { return !service->batches.empty() && nodeIdle(path) && commit->queuedFiles().isEmpty(); }));
    EXPECT_EQ(readNode<int>(path, [](const VLSyncNode& n) { return n.check(); }), VLNodeCheckResultConflict);
    // A retry count of 0 shows the refusal was not counted as a failed attempt of the file.
    EXPECT_EQ(readNode<int>(path, [](const VLSyncNode& n) { return n.retryCount(); }), 0);
    EXPECT_TRUE(serverTree().count(path + QStringLiteral("/inside.txt")));
}

// What the server holds after a commit is what the commit named, whatever happened to the node
// while the commit was on the wire.
TEST_F(TransferIntegration, ACommitsOutcomeRecordsWhatWasCommitted) {
    // Both passes commit v1 by handing the file straight to commitFiles. The hook either cancels
    // the commit or records a newer local edit, v2, while the batch is on the wire.
    const Content v1 = putContent("committed version\n");
    const Content v2 = putContent("edit saved while the commit was on the wire\n");
    for (const bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "commit cancelled on the wire" : "edit indexed on the wire");
        const QString path = cancelled ? QStringLiteral("/cancelled.txt") : QStringLiteral("/edited.txt");
        QList<std::shared_ptr<VLFile>> files;
        store->performBlockAndWait([&] {
            auto node = newNode(path);
            node->setLocalGcid(v1.gcid);
            node->setLocalFileSize(v1.size);
            node->setLocalTimestamp(1700000000);
            node->setStatus(VLSyncNodeStatusUploading);
            auto file = std::make_shared<VLFile>(node->fileWithActionType(1));
            file->selvoId = v1.selvoId;
            file->actionTime = VLCommitMananger::kNoActionTime;
            files << file;
            store->save();
        });
        service->onCommit = [&] {
            if (cancelled) {
                commit->cancelCommitWithFilePath(path);
                return;
            }
            store->performBlockAndWait([&] {
                auto node = store->fetchNodeWithPath(path);
                node->setLocalGcid(v2.gcid);
                node->setLocalFileSize(v2.size);
                node->setStatus(VLSyncNodeStatusIdle);
                node->setLocalActionType(VLNodeActionTypeModified);
                store->save();
            });
        };
        commit->commitFiles(files);
        ASSERT_TRUE(run([&] { return serverTree().count(path) && commit->queuedFiles().isEmpty(); }));
        // Whatever the hook did, the node's server content id must end as v1, which is what the
        // commit named.
        ASSERT_TRUE(VLTestSupport::waitFor([&] {
            return readNode<QString>(path, [](const VLSyncNode& n) { return n.serverGcid(); }) == v1.gcid;
        })) << "the server side must name the committed content, or later commits are refused as stale";
        if (!cancelled) {
            EXPECT_EQ(readNode<QString>(path, [](const VLSyncNode& n) { return n.localGcid(); }), v2.gcid);
            EXPECT_EQ(readNode<int>(path, [](const VLSyncNode& n) { return n.localActionType(); }), 1)
                << "the newer edit is still to be sent";
            // The server file size also comes from the committed version, v1, not from the newer
            // local edit.
            EXPECT_EQ(readNode<qint64>(path, [](const VLSyncNode& n) { return n.serverFileSize(); }),
                      v1.size);
        }
    }
}

// ---- transfers under faults --------------------------------------------------------------------------

struct FaultCase {
    const char* name;
    bool upload; // direction: local file to the service, or service to the Vorlen folder
    qint64 size;
    const char* method;
    const char* prefix;
    const char* kind;
    int value;
    int count;
    // When set, the transfer is expected to reach the retry limit with this exact error message.
    const char* giveUpMessage; // null: the transfer ends in sync
};

// Prints only the case's name when Google Test shows the parameter.
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

// Runs the same body for every FaultCase. It inherits the fixture, so it shares the suite-wide
// server.
class TransferFaults : public TransferIntegration, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(TransferFaults, EndsInSyncOrGivesUpWithItsMessage) {
    const FaultCase& c = GetParam();
    const QString path = QStringLiteral("/dir/file.bin");
    const QByteArray bytes = randomBytes(c.size);
    Content content;
    // A download case puts its content on the server before any fault is registered, so that
    // upload is not faulted.
    if (!c.upload) {
        content = putContent(bytes);
    }
    // File meta shares the body's path prefix: let it through untouched.
    fault(QStringLiteral("GET"), QStringLiteral("/rest/1.0/file/meta"), QStringLiteral("delay"), 0, 1000);
    fault(QString::fromLatin1(c.method), QString::fromLatin1(c.prefix), QString::fromLatin1(c.kind), c.value,
          c.count);
    if (c.upload) {
        queueLocalFile(path, bytes);
    } else {
        queueServerFile(path, content);
    }

    // In the recovery branch, retries must bring the node fully in sync. For downloads, the file
    // must also carry the server timestamp set by queueServerFile.
    if (!c.giveUpMessage) {
        ASSERT_TRUE(run([&] { return nodeInSync(path); }, 120000));
        if (c.upload) {
            const auto tree = serverTree();
            ASSERT_TRUE(tree.count(path));
            EXPECT_EQ(tree.at(path).gcid, VLFileIndexer::indexPath(vorlen + path).gcid);
            EXPECT_EQ(tree.at(path).size, c.size);
        } else {
            EXPECT_EQ(VLTestSupport::readFile(vorlen + path), bytes);
            EXPECT_EQ(QFileInfo(vorlen + path).lastModified().toSecsSinceEpoch(), 1700000000);
            EXPECT_EQ(readNode<qint64>(path, [](const VLSyncNode& n) { return n.retryCount(); }), 0)
                << "a failure of the service is not the file's fault";
        }
        return;
    }
    // In the give-up branch, the wait ends once the node is idle, has an error and has reached the
    // retry limit; pump then drops its action.
    ASSERT_TRUE(run([&] {
        return nodeIdle(path) && readNode<bool>(path, [](const VLSyncNode& n) { return n.error(); }) &&
               readNode<qint64>(path, [](const VLSyncNode& n) { return n.retryCount(); }) >=
                   kVLProcessorRetryLimit;
    }));
    EXPECT_EQ(readNode<QString>(path, [](const VLSyncNode& n) { return n.errorMessage(); }),
              QString::fromUtf8(c.giveUpMessage));
    // No partial file may be left in /dir, at the file's path or under any other name.
    EXPECT_FALSE(QFileInfo::exists(vorlen + path)) << "nothing half-written may show";
    EXPECT_EQ(QDir(vorlen + QStringLiteral("/dir"))
                  .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
              QStringList());
    // The content never reached the disk: the server's change stays pending, so a walk that finds
    // no file does not take it for a local deletion.
    EXPECT_EQ(readNode<int>(path, [](const VLSyncNode& n) { return n.serverActionType(); }), 1);
    EXPECT_EQ(readNode<int>(path, [](const VLSyncNode& n) { return n.localActionType(); }), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TransferFaults,
    ::testing::Values(
        FaultCase{"DownloadCorruptedOnce", false, 300000, "GET", "/rest/1.0/file", "corrupt", 0, 1, nullptr},
        FaultCase{"DownloadCorruptedEveryTime", false, 300000, "GET", "/rest/1.0/file", "corrupt", 0, 1000,
                  "文件校验失败!"},
        FaultCase{"DownloadNotFound", false, 1000, "GET", "/rest/1.0/file", "status", 404, 1000, "selvo 404"},
        FaultCase{"DownloadServerErrorsAreRetried", false, 300000, "GET", "/rest/1.0/file", "status", 500, 5,
                  nullptr},
        FaultCase{"DownloadDroppedConnections", false, 300000, "GET", "/rest/1.0/file", "drop", 0, 3,
                  nullptr},
        FaultCase{"ChunkedDownloadTruncated", false, 9 << 20, "GET", "/rest/1.0/chunk", "truncate", 0, 4,
                  nullptr},
        FaultCase{"UploadDroppedMidTransaction", true, 9 << 20, "POST", "/rest/1.0/file/chunk", "drop", 0, 4,
                  nullptr},
        FaultCase{"UploadServerErrors", true, 300000, "POST", "/rest/1.0/file", "status", 500, 3, nullptr}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// The partial file is private while it is written; the file in place gets the user's umask.
TEST_F(TransferIntegration, ADownloadedFileGetsTheUsersUmask) {
    const Content content = putContent(randomBytes(5000));
    // Each mask gets its own path named in octal, such as "/umask22.bin" for 022. The expected
    // modes are 0644 for 022, 0664 for 002 and 0600 for 077.
    for (const mode_t mask : {mode_t(022), mode_t(002), mode_t(077)}) {
        SCOPED_TRACE(mask);
        const mode_t saved = ::umask(mask);
        const QString path = QStringLiteral("/umask%1.bin").arg(mask, 0, 8);
        queueServerFile(path, content);
        // The umask is put back before ASSERT_TRUE, so a failed assertion cannot leave the process
        // with the test's mask.
        const bool synced = run([&] { return nodeInSync(path); });
        ::umask(saved);
        ASSERT_TRUE(synced);
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(vorlen + path).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    }
}

// ---- partial downloads -------------------------------------------------------------------------------

// A Vorlen folder on another file system than the home (here a memory-backed one, like the runtime
// folder) never sends partial downloads to the runtime folder, even when that one shares its file
// system: they go to the cache folder on disk.
TEST(DownloadFolder, NeverTheRuntimeFolder) {
    // Skipped unless /dev/shm exists on a device other than the cache home's. Both Vorlen folders
    // and the runtime folder are set up inside the memory-backed directory.
    QTemporaryDir memory(QStringLiteral("/dev/shm/vorlen-test-XXXXXX"));
    struct stat shm {
    }, home{};
    if (!memory.isValid() || ::stat("/dev/shm", &shm) != 0 ||
        ::stat(QFile::encodeName(VLPaths::cacheHome()).constData(), &home) != 0 ||
        shm.st_dev == home.st_dev) {
        GTEST_SKIP() << "needs a memory-backed /dev/shm apart from the home's file system";
    }
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    const QString runtime = memory.path() + QStringLiteral("/run");
    ASSERT_TRUE(QDir().mkpath(runtime));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    const QString elsewhere = memory.path() + QStringLiteral("/Vorlen");
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    const QString onDisk = VLPaths::cacheHome() + QStringLiteral("/Vorlen-on-disk");
    ASSERT_TRUE(QDir().mkpath(onDisk));
    const QString forElsewhere = VLDownloadManager::downloadFolderForVorlenPath(elsewhere);
    const QString forOnDisk = VLDownloadManager::downloadFolderForVorlenPath(onDisk);
    // XDG_RUNTIME_DIR is restored right after both folders are computed, before any expectation
    // runs.
    qputenv("XDG_RUNTIME_DIR", savedRuntime);
    EXPECT_TRUE(forElsewhere.startsWith(VLPaths::cacheHome() + QLatin1Char('/')))
        << forElsewhere.toStdString();
    // The memory-backed Vorlen folder gets the same partial-download folder as one on disk inside
    // the cache home.
    EXPECT_EQ(forOnDisk, forElsewhere);
}

TEST_F(TransferIntegration, StalePartialDownloadsAreRemovedAndNothingElse) {
    const QString folder = VLDownloadManager::downloadFolderForVorlenPath(vorlen);
    // SetUp configured selvo's temporary folder with this same function, so both name one folder.
    ASSERT_EQ(selvo->temporaryFolderForDownloads(), folder);
    // A download that will go on: its partial file stays however old it is.
    queueServerFile(QStringLiteral("/pending.bin"),
                    Content{QString(40, QLatin1Char('a')), {}, QStringLiteral("sid-1"), 10});
    const QString pending = QFileInfo(selvo->temporaryPathForDownload(
                                          QStringLiteral("sid-1"), vorlen + QStringLiteral("/pending.bin")))
                                .fileName();
    const QString hex = QStringLiteral("0123456789abcdef0123456789abcdef");
    struct Item {
        QString name;
        bool old;
        bool removed;
    };
    // Only the first two entries are old and match the partial-file name forms the cleanup
    // removes: 32 lowercase hex characters, with or without "local-". The others are recent, in
    // use, or not of that form, and stay.
    const std::vector<Item> items = {
        {hex, true, true},                                                  // nobody resumes it
        {QStringLiteral("local-") + hex, true, true},                       // a local copy left half-checked
        {pending, true, false},                                             // a pending download resumes it
        {QStringLiteral("fedcba9876543210fedcba9876543210"), false, false}, // written today
        {hex.toUpper(), true, false},                                       // not a name of ours
        {hex.left(31), true, false},
        {hex + QStringLiteral(".txt"), true, false},
        {QStringLiteral("notes"), true, false},
    };
    // Two days old against a 24-hour limit makes the old files stale. The file written now stays
    // under the limit.
    const qint64 twoDaysAgo = QDateTime::currentSecsSinceEpoch() - 2 * 24 * 3600;
    for (const Item& item : items) {
        const QString path = folder + QLatin1Char('/') + item.name;
        ASSERT_TRUE(VLTestSupport::writeFile(path, "partial"));
        if (item.old) {
            ASSERT_TRUE(FileTimes::age(path, twoDaysAgo));
        }
    }
    // A folder whose name has the partial-file form. Only files are removed, so it must stay.
    const QString subfolder = folder + QLatin1Char('/') + QStringLiteral("abcdefabcdefabcdefabcdefabcdefab");
    ASSERT_TRUE(QDir().mkpath(subfolder));

    // -1 marks that the callback has not run yet. The callback stores the number of files it
    // removed.
    std::atomic<int> removed{-1};
    download->removeStalePartialDownloads(24 * 3600, [&](int n) { removed = n; });
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return removed >= 0; }));
    EXPECT_EQ(removed, 2);
    for (const Item& item : items) {
        EXPECT_EQ(QFileInfo::exists(folder + QLatin1Char('/') + item.name), !item.removed)
            << item.name.toStdString();
    }
    EXPECT_TRUE(QFileInfo(subfolder).isDir());
    EXPECT_TRUE(QFileInfo(folder).isDir());
}

// ---- local copies and the cache ---------------------------------------------------------------------

TEST_F(TransferIntegration, AFileMovedOnTheServerComesFromTheCacheWithoutADownload) {
    const QByteArray bytes = randomBytes(200000);
    const QString oldPath = vorlen + QStringLiteral("/old.bin");
    ASSERT_TRUE(VLTestSupport::writeFile(oldPath, bytes));
    const VLIndexResult index = VLFileIndexer::indexPath(oldPath);
    const QString gcid = index.gcid;
    // Taken means the file was moved out of the Vorlen folder into the cache under its content id.
    ASSERT_EQ(cache->deleteFileAtURL(oldPath, gcid, VLFileRecord::of(index.identity)), VLCacheTake::Taken);
    EXPECT_FALSE(QFileInfo::exists(oldPath));

    // No such content on the service: only the cache can satisfy it.
    queueServerFile(QStringLiteral("/moved/new.bin"),
                    Content{gcid, {}, QStringLiteral("nonexistent"), bytes.size()});
    ASSERT_TRUE(run([&] { return nodeInSync(QStringLiteral("/moved/new.bin")); }));
    EXPECT_EQ(VLTestSupport::readFile(vorlen + QStringLiteral("/moved/new.bin")), bytes);
}

TEST_F(TransferIntegration, AnEditNotYetUploadedSurvivesTheServersDeletion) {
    const QString path = vorlen + QStringLiteral("/notes.txt");
    ASSERT_TRUE(VLTestSupport::writeFile(path, "synced version\n"));
    setMtime(path, kSameSecond);
    const VLIndexResult synced = VLFileIndexer::indexPath(path);
    const QString syncedGcid = synced.gcid;
    // Rewritten at the same size within the same second: only the file's other facts tell.
    ASSERT_TRUE(VLTestSupport::writeFile(path, "SYNCED VERSION\n"));
    setMtime(path, kSameSecond);

    // Changed means the file on disk no longer matches the recorded identity. It stays where it is
    // and is not put into the cache under the old content id.
    EXPECT_EQ(cache->deleteFileAtURL(path, syncedGcid, VLFileRecord::of(synced.identity)),
              VLCacheTake::Changed);
    EXPECT_EQ(VLTestSupport::readFile(path), QByteArray("SYNCED VERSION\n"));
    EXPECT_FALSE(cache->fetchFileWithGCID(syncedGcid).has_value());
    EXPECT_TRUE(VLTestSupport::waitFor([&] { return processUrls.contains(path); }))
        << "the kept file is looked at again, so it is uploaded as new";
    // A content id shaped like a relative path finds nothing in the cache.
    EXPECT_FALSE(cache->fetchFileWithGCID(QStringLiteral("../../etc/passwd")).has_value());
}

// The destination holds the synced version rewritten at the same size within the same second: the
// download does not replace it, the two versions become a conflict.
TEST_F(TransferIntegration, ADownloadNeverReplacesASameSizeEditMadeInTheSameSecond) {
    const QString path = vorlen + QStringLiteral("/doc.txt");
    ASSERT_TRUE(VLTestSupport::writeFile(path, "version one\n"));
    setMtime(path, kSameSecond);
    const VLIndexResult synced = VLFileIndexer::indexPath(path);
    ASSERT_TRUE(synced.isIndexSuccess);
    ASSERT_TRUE(VLTestSupport::writeFile(path, "VERSION ONE\n"));
    setMtime(path, kSameSecond);
    const Content content = putContent("the server's version\n");
    // The node records the synced version's content id and identity, while the file on disk holds
    // the same-size rewrite. The server offers a third content.
    store->performBlockAndWait([&] {
        auto node = newNode(QStringLiteral("/doc.txt"));
        node->setLocalGcid(synced.gcid);
        node->setLocalIsDir(false);
        node->recordLocalFileIdentity(synced.identity);
        node->setServerGcid(content.gcid);
        node->setServerFileSize(content.size);
        node->setServerSelvoID(content.selvoId.toUtf8());
        node->setServerTimestamp(1700000000);
        node->setServerActionType(VLNodeActionTypeModified);
        actions->addDownloadNodeIntoActionQueue(node);
        store->save();
    });
    // The download must end as a conflict handed to the processor, leaving the local rewrite on
    // disk.
    ASSERT_TRUE(run([&] { return conflictsHandedOver > 0; }));
    EXPECT_EQ(VLTestSupport::readFile(path), QByteArray("VERSION ONE\n"));
}

TEST_F(TransferIntegration, ADownloadNeverOverwritesALocalFileTheStoreDoesNotKnow) {
    const Content content = putContent("the server's version\n");
    // The file exists before any node for it does, so the store has no local facts about it.
    ASSERT_TRUE(
        VLTestSupport::writeFile(vorlen + QStringLiteral("/same.txt"), "written here, not yet indexed\n"));
    queueServerFile(QStringLiteral("/same.txt"), content);
    ASSERT_TRUE(run([&] { return conflictsHandedOver > 0; }));
    EXPECT_EQ(VLTestSupport::readFile(vorlen + QStringLiteral("/same.txt")),
              QByteArray("written here, not yet indexed\n"));
}
