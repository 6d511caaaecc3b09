// The real engine with the real transfer managers against the reference service: two devices of
// one account take turns (each with its own Vorlen folder and store), and every change one makes
// reaches the server and the other.
#include "../account/ReferenceServer.h"
#include "VLTestSupport.h"
#include "account/VLClient.h"
#include "account/VLKeychainStore.h"
#include "actions/VLSyncActionManager.h"
#include "env/VLCurrentUser.h"
#include "index/VLDigest.h"
#include "index/VLFileIndexOperaion.h"
#include "selvo/HttpSelvoClient.h"
#include "store/VLPersistentManager.h"
#include "store/VLSyncAction.h"
#include "store/VLSyncNode.h"
#include "sync/VLSyncManager.h"
#include "transfer/VLCacheManager.h"
#include "transfer/VLCommitMananger.h"
#include "transfer/VLDownloadManager.h"
#include "transfer/VLUploadManager.h"
#include "update/VLUpdateManager.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <map>

namespace {

// Holds one VLTestSupport::ScopedHome for the whole run. Google Test calls SetUp before the first
// suite and TearDown after the last, so every test of the binary shares that one home.
class HomeEnvironment : public ::testing::Environment {
public:
    void SetUp() override { m_home = std::make_unique<VLTestSupport::ScopedHome>(); }
    void TearDown() override { m_home.reset(); }

private:
    std::unique_ptr<VLTestSupport::ScopedHome> m_home;
};
::testing::Environment* const g_home = ::testing::AddGlobalTestEnvironment(new HomeEnvironment);

const QString kEmptyGcid = QString::fromLatin1(VLDigest::kEmptyGcid);

// Allocates size bytes without zeroing them and fills them with random 32-bit words from the
// global generator. The size is narrowed to int, which holds the largest size used here, (6 << 20)
// + 123 bytes.
QByteArray randomBytes(qint64 size) {
    QByteArray bytes(static_cast<int>(size), Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
    return bytes;
}

// path -> "D" for a folder, the content id for a file.
using Tree = std::map<QString, QString>;

// Prints one line per entry: the path, a space, then the first 8 characters of the content id, or
// "D" for a folder. std::map orders paths, so two trees with equal entries print equal strings.
// EXPECT_EQ on these strings compares only those 8-character prefixes, which is why the tests that
// need exact bytes also read the file back.
QString describe(const Tree& tree) {
    QStringList lines;
    for (const auto& [path, what] : tree) {
        lines << path + QLatin1Char(' ') + what.left(8);
    }
    return lines.join(QLatin1Char('\n'));
}

// One machine of the account. Its temporary directory holds its Vorlen folder, its data home and,
// once started, its Cache folder. All of them live as long as the fixture, so a device that is
// stopped and started again finds its own state.
struct Device {
    QString name;
    std::unique_ptr<QTemporaryDir> dir = std::make_unique<QTemporaryDir>();
    // Counts the starts of this device. start() increments it before use, so the first start runs
    // with 1 and each later start with a larger value.
    qint64 scanVersion = 0;
    QString vorlen() const { return dir->path() + QStringLiteral("/Vorlen"); }
    QString dataHome() const { return dir->path() + QStringLiteral("/data"); }
};

} // namespace

// Each test gets a fresh user on one reference server shared by the suite. Only one device's
// engine runs at a time, and `running` names it.
class EngineEndToEnd : public ::testing::Test {
protected:
    // Created once in SetUpTestSuite and shared by every test of the suite. SetUp checks that it
    // is running before doing anything else.
    static inline std::unique_ptr<ReferenceServer> server;
    // Static, so the user names of the suite run engine1, engine2 and so on. No test sees the
    // server files of an earlier test.
    static inline int userCounter = 0;

    static void SetUpTestSuite() { server = ReferenceServer::startWithFastPasswords(); }
    // The shared client and the request session manager are reset before the server is released.
    static void TearDownTestSuite() {
        VLClient::resetSharedClient();
        VLBinaryRequestSessionManager::sharedManager().reset();
        server.reset();
    }

    QString userName;
    quint64 uid = 0;
    // The XDG_DATA_HOME value found at SetUp. start() overwrites the variable for each device, and
    // TearDown puts this value back.
    QByteArray savedDataHome;
    Device deviceA{QStringLiteral("A")};
    Device deviceB{QStringLiteral("B")};
    std::unique_ptr<HttpSelvoClient> selvo;
    std::shared_ptr<VLUploadManager> upload;
    std::shared_ptr<VLDownloadManager> download;
    std::shared_ptr<VLCommitMananger> commit;
    std::shared_ptr<VLCacheManager> cache;
    std::unique_ptr<VLSyncManager> engine;
    // Set by start() and cleared by stop(). converge() dereferences it, so converge() may only be
    // called after a start() that has not been followed by a stop().
    Device* running = nullptr;

    // Order matters here. The deployment is set, then the shared client is reset and given an
    // in-memory keychain with no keychain retries. Only then is the per-test user created and
    // logged in. Both devices' folders are made last, once uid is known.
    void SetUp() override {
        ASSERT_TRUE(server && server->isRunning()) << (server ? server->error().toStdString() : "");
        savedDataHome = qgetenv("XDG_DATA_HOME");
        VLDeployment::setCurrent(server->deployment());
        VLClient::resetSharedClient();
        VLBinaryRequestSessionManager::sharedManager().reset();
        VLKeychainStore::setBackend(VLMakeMemoryKeychainBackend());
        VLClient::sharedClient().setKeychainRetryPolicy(0, 0);
        userName = QStringLiteral("engine%1").arg(++userCounter);
        const QString password = QStringLiteral("pw-%1-Secret!").arg(userName);
        ASSERT_TRUE(server->addUser(userName, password));
        bool done = false;
        VLError error;
        VLClient::sharedClient().loginWithUserName(userName, password, std::nullopt,
                                                   [&](std::shared_ptr<VLLoginResult>, const VLError& e) {
                                                       error = e;
                                                       done = true;
                                                   });
        // Waits at most 20 s for the login callback. If it never arrives, the assertion ends the
        // test before uid is read.
        ASSERT_TRUE(VLTestSupport::waitFor([&] { return done; }, 20000));
        ASSERT_FALSE(error.isError()) << error.localizedDescription().toStdString();
        uid = VLClient::sharedClient().currentUser()->uid;
        for (Device* d : {&deviceA, &deviceB}) {
            QDir().mkpath(d->vorlen());
            QDir().mkpath(d->dataHome());
        }
    }

    // The engine is stopped first, so no transfer is running while faults are cleared and the
    // shared managers are reset. Clearing faults keeps faults a test registered from reaching the
    // next test on the shared server.
    void TearDown() override {
        stop();
        if (server) {
            server->admin({QStringLiteral("clear-faults")});
        }
        selvo.reset();
        VLSyncActionManager::resetSharedManager();
        VLPersistentManager::resetSharedManager();
        VLCurrentUser::clear();
        qputenv("XDG_DATA_HOME", savedDataHome);
        VLKeychainStore::setBackend(nullptr);
    }

    // Starts the engine of a device as a start of the program on it would.
    void start(Device& d) {
        // Only one engine runs at a time. Starting a device first stops whichever one is running,
        // the same device included.
        stop();
        running = &d;
        // XDG_DATA_HOME is set to this device's data folder before the shared managers are reset
        // on the next lines. Anything they create afterwards therefore belongs to this device.
        qputenv("XDG_DATA_HOME", QFile::encodeName(d.dataHome()));
        VLCurrentUser::set(uid, d.vorlen());
        // Resetting both shared managers after VLCurrentUser::set makes them start over for this
        // device's uid and Vorlen folder instead of the previous device's.
        VLPersistentManager::resetSharedManager();
        VLSyncActionManager::resetSharedManager();

        SelvoConfig config = SelvoConfig::onlineConfig();
        // With this limit, the (6 << 20) + 123 = 6291579-byte file of the first test goes up in
        // chunks. The few-byte text files go up whole.
        config.smallFileUploadLimit = 1 << 20; // chunked from 1 MiB on
        config.temporaryFolder = VLDownloadManager::downloadFolderForVorlenPath(d.vorlen());
        selvo = std::make_unique<HttpSelvoClient>(config);
        selvo->setAppKey(server->deployment().appKey, server->deployment().appSecret);
        selvo->setUid(QString::number(uid));

        // The new value is captured by value in env and copied into cfg, so the transfer managers
        // and the sync manager see the same scan version for this start.
        const qint64 scanVersion = ++d.scanVersion;
        VLTransferEnvironment env;
        env.vorlenPath = d.vorlen();
        env.fileScanVersion = [scanVersion] { return scanVersion; };
        // Captures this and reads engine only when called. While the managers are built a few
        // lines below, engine is still null, so an early call does nothing instead of reaching a
        // half-built engine.
        env.fetchUpdate = [this] {
            if (engine) {
                engine->fetchUpdate();
            }
        };
        // Short retry delays, 50 ms rising to at most 500 ms. Retried transfers then finish well
        // inside converge()'s two-minute limit.
        env.retryInitialMs = 50;
        env.retryMaxMs = 500;
        // Wraps the shared client in a shared_ptr whose deleter does nothing. The managers can
        // then hold the metadata service as shared ownership without ever deleting the singleton.
        std::shared_ptr<VLMetadataService> service(&VLClient::sharedClient(), [](VLMetadataService*) {});
        cache = std::make_shared<VLCacheManager>(d.dir->path() + QStringLiteral("/Cache"));
        upload = std::make_shared<VLUploadManager>(selvo.get(), env);
        download = std::make_shared<VLDownloadManager>(selvo.get(), env, cache.get());
        commit = std::make_shared<VLCommitMananger>(service, env);

        VLSyncManagerConfiguration cfg;
        cfg.service = service;
        cfg.uploadManager = upload;
        cfg.downloadManager = download;
        cfg.commitManager = commit;
        cfg.cacheManager = cache;
        cfg.vorlenPath = d.vorlen();
        cfg.fileScanVersion = scanVersion;
        // The file monitor is on with 100 ms latency. A file written while the engine runs, as in
        // the stale-write test, is therefore noticed without another start.
        cfg.useMonitor = true;
        cfg.monitorLatencyMs = 100;
        cfg.fetchRetryMinMs = 100;
        cfg.conflictRetryMs = 300;
        engine = std::make_unique<VLSyncManager>(cfg);
        engine->startSync();
    }

    // The engine is stopped, shut down and destroyed before the managers it was given are
    // released. The cache and selvo client are left alone here; the next start() replaces them.
    void stop() {
        if (engine) {
            engine->stopSync();
            engine->shutdown();
            engine.reset();
        }
        commit.reset();
        download.reset();
        upload.reset();
        running = nullptr;
    }

    // Nothing queued, running or waiting anywhere in the engine.
    bool quiet() {
        if (!engine || engine->fetchIndexQueueCount() != 0 || engine->updateManager()->isUpdating() ||
            !commit->queuedFiles().isEmpty()) {
            return false;
        }
        bool ok = false;
        auto store = VLPersistentManager::sharedManager();
        store->performBlockAndWait([&] {
            ok = store->fetchAllActions().empty();
            for (const auto& node : store->fetchAllNodes()) {
                ok = ok && node->status() == VLSyncNodeStatusIdle;
            }
        });
        return ok && VLSyncActionManager::sharedManager().isEmpty();
    }

    // Walks the Vorlen folder recursively, hidden entries included, and keys each entry by its
    // path below the root. For example, root ".../Vorlen" and entry ".../Vorlen/docs/a.txt" give
    // "/docs/a.txt". Files are indexed afresh for their content id.
    Tree localTree(const Device& d) const {
        Tree out;
        const QString root = d.vorlen();
        QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString full = it.next();
            out[full.mid(root.size())] =
                it.fileInfo().isDir() ? QStringLiteral("D") : VLFileIndexer::indexPath(full).gcid;
        }
        return out;
    }

    // Reads the server's tree for this user through the admin command and keys it the same way as
    // localTree, so the two maps can be compared directly. Field 1 is the path, field 2 the kind
    // and field 3 the content id. The root "/" is skipped, as are lines with fewer than five
    // fields, such as an empty last line.
    Tree serverTree() const {
        Tree out;
        for (const QString& line :
             server->admin({QStringLiteral("tree"), userName}).split(QLatin1Char('\n'))) {
            const QStringList f = line.split(QLatin1Char('\t'));
            if (f.size() >= 5 && f[1] != QLatin1String("/")) {
                out[f[1]] = f[2] == QLatin1String("D") ? QStringLiteral("D") : f[3];
            }
        }
        return out;
    }

    // Waits until the running device is quiet and its folder equals the server's tree.
    void converge(int timeoutMs = 120000) {
        // Needs three polls in a row that find the engine quiet and the two trees equal. Any poll
        // that fails resets the streak to zero, so a moment of equality between two steps of the
        // engine does not count as converged.
        int streak = 0;
        const bool ok = VLTestSupport::waitFor(
            [&] {
                streak = quiet() && localTree(*running) == serverTree() ? streak + 1 : 0;
                return streak >= 3;
            },
            timeoutMs);
        // On timeout, prints both trees and the store's nodes and actions, so a failure shows
        // where the device and the server differ.
        ASSERT_TRUE(ok) << "device " << running->name.toStdString() << "\nlocal:\n"
                        << describe(localTree(*running)).toStdString() << "\nserver:\n"
                        << describe(serverTree()).toStdString() << "\nstore:\n"
                        << storeState().toStdString();
    }

    // Dumps every node as path, status, local and server action types, retry count and error
    // message, followed by every action's path and type. The dump appears only in failure
    // messages.
    QString storeState() {
        QStringList lines;
        auto store = VLPersistentManager::sharedManager();
        store->performBlockAndWait([&] {
            for (const auto& node : store->fetchAllNodes()) {
                lines << QStringLiteral("%1 status %2 local %3 server %4 retry %5 %6")
                             .arg(node->path())
                             .arg(node->status())
                             .arg(node->localActionType())
                             .arg(node->serverActionType())
                             .arg(node->retryCount())
                             .arg(node->errorMessage());
            }
            for (const auto& action : store->fetchAllActions()) {
                lines
                    << QStringLiteral("action %1 type %2").arg(action->path()).arg(action->syncActionType());
            }
        });
        return lines.join(QLatin1Char('\n'));
    }

    // Creates the file's parent folders first, so a write to "/tree/one/two.txt" works in an empty
    // Vorlen folder.
    static void write(const Device& d, const QString& rel, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(d.vorlen() + rel).absolutePath());
        ASSERT_TRUE(VLTestSupport::writeFile(d.vorlen() + rel, bytes));
    }
};

TEST_F(EngineEndToEnd, ChangesTravelFromOneDeviceThroughTheServerToTheOther) {
    // (6 << 20) + 123 bytes is above the 1 MiB limit set in start(), so this file goes through the
    // chunked upload and download paths.
    const QByteArray big = randomBytes((6 << 20) + 123);
    // All four files exist before A's first start, so the first walk of the folder has to find
    // them; the monitor plays no part here.
    write(deviceA, QStringLiteral("/docs/a.txt"), "alpha\n");
    write(deviceA, QStringLiteral("/docs/sub/b.bin"), big);
    write(deviceA, QStringLiteral("/x.txt"), "x marks the spot\n");
    write(deviceA, QStringLiteral("/tree/one/two.txt"), "two\n");
    start(deviceA);
    converge();
    // Compares the full content id, not the 8-character prefix describe() prints.
    EXPECT_EQ(serverTree()[QStringLiteral("/docs/sub/b.bin")],
              VLFileIndexer::indexPath(deviceA.vorlen() + "/docs/sub/b.bin").gcid);

    start(deviceB);
    converge();
    EXPECT_EQ(describe(localTree(deviceB)), describe(localTree(deviceA)));
    // The byte comparison checks the downloaded chunked file in full, which the describe()
    // comparison cannot do.
    EXPECT_EQ(VLTestSupport::readFile(deviceB.vorlen() + QStringLiteral("/docs/sub/b.bin")), big);

    // While B is away, A edits, deletes and renames.
    stop();
    write(deviceA, QStringLiteral("/docs/a.txt"), "alpha, edited\n");
    ASSERT_TRUE(QFile::remove(deviceA.vorlen() + QStringLiteral("/docs/sub/b.bin")));
    ASSERT_TRUE(QFile::rename(deviceA.vorlen() + QStringLiteral("/x.txt"),
                              deviceA.vorlen() + QStringLiteral("/y.txt")));
    start(deviceA);
    converge();
    const Tree server = serverTree();
    EXPECT_FALSE(server.count(QStringLiteral("/docs/sub/b.bin")));
    EXPECT_FALSE(server.count(QStringLiteral("/x.txt")));
    EXPECT_TRUE(server.count(QStringLiteral("/y.txt")));

    // B starts with a store that still records the first round. It must learn the edit, the
    // deletion and the rename from the server.
    start(deviceB);
    converge();
    EXPECT_EQ(describe(localTree(deviceB)), describe(localTree(deviceA)));
    EXPECT_EQ(VLTestSupport::readFile(deviceB.vorlen() + QStringLiteral("/docs/a.txt")),
              QByteArray("alpha, edited\n"));
}

// Known fault, outside the transfer managers: the other device applies the server's deletions of
// the moved folders (/tree/one, then /tree) but keeps both folders and their nodes, idle and
// without actions. Enable once the engine removes folders the server deleted.
TEST_F(EngineEndToEnd, AFolderMovedOnOneDeviceMovesOnTheOther) {
    write(deviceA, QStringLiteral("/tree/one/two.txt"), "two\n");
    write(deviceA, QStringLiteral("/tree/three.txt"), "three\n");
    start(deviceA);
    converge();
    start(deviceB);
    converge();

    // B is stopped, and A moves /tree into a new folder /moved while its engine is down.
    stop();
    ASSERT_TRUE(QDir().mkpath(deviceA.vorlen() + QStringLiteral("/moved")));
    ASSERT_TRUE(QDir().rename(deviceA.vorlen() + QStringLiteral("/tree"),
                              deviceA.vorlen() + QStringLiteral("/moved/tree")));
    start(deviceA);
    converge();
    // On the server the old folder is gone and its content sits at the new path.
    EXPECT_FALSE(serverTree().count(QStringLiteral("/tree")));
    EXPECT_TRUE(serverTree().count(QStringLiteral("/moved/tree/one/two.txt")));

    start(deviceB);
    converge();
    EXPECT_EQ(describe(localTree(deviceB)), describe(localTree(deviceA)));
}

TEST_F(EngineEndToEnd, AStaleWriteEndsInAConflictCopyNotAnOverwrite) {
    write(deviceA, QStringLiteral("/doc.txt"), "version one\n");
    start(deviceA);
    converge();

    // Another device commits version two; A has not heard of it when its own edit goes up.
    const QString scratch = deviceB.dir->path() + QStringLiteral("/v2.txt");
    ASSERT_TRUE(VLTestSupport::writeFile(scratch, "version two, from elsewhere\n"));
    const VLIndexResult v2 = VLFileIndexer::indexPath(scratch);
    QString selvoId;
    bool uploaded = false;
    // Uses the running device A's selvo client to upload the bytes. The error callback also sets
    // uploaded, so the wait cannot hang on a failure; the empty selvoId check below then fails the
    // test.
    selvo->uploadFileWithPath(
        scratch, QStringLiteral("v2.txt"), v2.gcid, v2.md5,
        [&](const SelvoTransaction& t) {
            selvoId = t.selvoId;
            uploaded = true;
        },
        [&](const VLError&) { uploaded = true; });
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return uploaded; }, 30000));
    ASSERT_FALSE(selvoId.isEmpty());
    auto entry = std::make_shared<VLFile>(scratch);
    entry->serverPath = QStringLiteral("/doc.txt");
    entry->gcid = v2.gcid;
    // oldGcid names the version A holds, so the server accepts this commit as a replacement of
    // that version.
    entry->oldGcid = VLFileIndexer::indexPath(deviceA.vorlen() + QStringLiteral("/doc.txt")).gcid;
    entry->selvoId = selvoId;
    entry->size = v2.fileSize;
    entry->modifiedTime = 1700000000;
    entry->actionType = 1;
    entry->version = 0;
    bool committed = false;
    VLClient::sharedClient().commitFiles(
        {entry}, [&](std::shared_ptr<VLCommitResult>, const VLError&) { committed = true; });
    // The commit goes straight through the shared client, not A's commit manager, so A's store
    // records nothing of it.
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return committed; }));

    // A writes while its engine runs. The monitor picks up the edit, and its commit still names
    // version one, which the server no longer holds.
    write(deviceA, QStringLiteral("/doc.txt"), "version three, the local edit\n");
    converge();

    EXPECT_EQ(VLTestSupport::readFile(deviceA.vorlen() + QStringLiteral("/doc.txt")),
              QByteArray("version two, from elsewhere\n"));
    const QStringList copies =
        QDir(deviceA.vorlen()).entryList({QStringLiteral("doc(冲突的文件*).txt")}, QDir::Files);
    ASSERT_EQ(copies.size(), 1) << describe(localTree(deviceA)).toStdString();
    EXPECT_EQ(VLTestSupport::readFile(deviceA.vorlen() + QLatin1Char('/') + copies.first()),
              QByteArray("version three, the local edit\n"));
}

TEST_F(EngineEndToEnd, AFileWhoseDownloadWasGivenUpIsNotDeletedOnTheServer) {
    // 300000 bytes is below the 1 MiB chunk limit, so B fetches the body in one request on the
    // path the corrupt fault covers.
    write(deviceA, QStringLiteral("/keep.bin"), randomBytes(300000));
    start(deviceA);
    converge();
    const QString gcid = serverTree()[QStringLiteral("/keep.bin")];

    // Every body B receives is damaged (file meta passes untouched).
    server->admin({QStringLiteral("fault"), QStringLiteral("GET"), QStringLiteral("/rest/1.0/file/meta"),
                   QStringLiteral("delay"), QStringLiteral("0"), QStringLiteral("100000")});
    server->admin({QStringLiteral("fault"), QStringLiteral("GET"), QStringLiteral("/rest/1.0/file"),
                   QStringLiteral("corrupt"), QStringLiteral("0"), QStringLiteral("100000")});
    start(deviceB);
    // Checks that the node carries the message the download manager sets when the content check
    // fails, and that the engine is quiet. The comparison uses the exact string.
    auto gaveUp = [&] {
        bool done = false;
        VLPersistentManager::sharedManager()->performBlockAndWait([&] {
            auto node = VLPersistentManager::sharedManager()->fetchNodeWithPath(QStringLiteral("/keep.bin"));
            done = node && node->errorMessage() == QStringLiteral("文件校验失败!");
        });
        return done && quiet();
    };
    ASSERT_TRUE(VLTestSupport::waitFor(gaveUp, 120000)) << storeState().toStdString();
    // Nothing of the damaged body may remain at the file's place.
    EXPECT_FALSE(QFileInfo::exists(deviceB.vorlen() + QStringLiteral("/keep.bin")));

    // The next start walks the folder and finds no file: the server's copy must stay.
    server->admin({QStringLiteral("clear-faults")});
    // This start of B walks its folder with the faults cleared. It finds no /keep.bin beside a
    // node whose download was given up.
    start(deviceB);
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return quiet(); }, 60000)) << storeState().toStdString();
    // The server keeps the same content id it had before B ever tried.
    EXPECT_EQ(serverTree()[QStringLiteral("/keep.bin")], gcid);
}

// A deletes a folder while it is away; B adds a file in it and syncs first. The added file and the
// folder holding it stay on every side; what A deleted beside it stays deleted.
TEST_F(EngineEndToEnd, AFolderDeletedHereKeepsAFileAddedInItElsewhere) {
    write(deviceA, QStringLiteral("/keep.txt"), "keeps the folder from looking emptied\n");
    write(deviceA, QStringLiteral("/d1/a.txt"), "a\n");
    write(deviceA, QStringLiteral("/d1/sub/b.txt"), "b\n");
    start(deviceA);
    converge();
    start(deviceB);
    converge();

    // B is stopped. A removes /d1 with its engine down, and B gains /d1/new.txt the same way; B
    // then starts and uploads it first.
    stop();
    ASSERT_TRUE(QDir(deviceA.vorlen() + QStringLiteral("/d1")).removeRecursively());
    write(deviceB, QStringLiteral("/d1/new.txt"), "added by B\n");
    start(deviceB);
    converge();

    // A's walk finds /d1 gone. Meanwhile the server holds a file in /d1 that A never saw.
    start(deviceA);
    converge();
    const Tree server = serverTree();
    EXPECT_EQ(server.count(QStringLiteral("/d1/new.txt")), 1u) << describe(server).toStdString();
    EXPECT_EQ(server.count(QStringLiteral("/d1/a.txt")), 0u) << describe(server).toStdString();
    // The subfolder A deleted beside the new file must be gone from the server too, not only
    // a.txt.
    EXPECT_EQ(server.count(QStringLiteral("/d1/sub")), 0u) << describe(server).toStdString();
    EXPECT_EQ(VLTestSupport::readFile(deviceA.vorlen() + QStringLiteral("/d1/new.txt")),
              QByteArray("added by B\n"));

    start(deviceB);
    converge();
    EXPECT_EQ(describe(localTree(deviceB)), describe(localTree(deviceA)));
}

// An item deleted here, or replaced here by one of the other kind, after another device's edit of
// it (or of a file in it) reached the server: the edit stays on the server and comes down, and
// what replaced the item here is kept too.
TEST_F(EngineEndToEnd, AnItemGoneHereKeepsAnEditMadeElsewhere) {
    // None deletes the item. Folder replaces a file by a folder holding inner.txt. File replaces a
    // folder by a file at the same path.
    enum Replacement { None, Folder, File };
    const struct {
        const char* name;
        QString gone;   // what A deletes or replaces
        QString edited; // the file B edits: gone itself or a file in it
        Replacement replacement;
    } cases[] = {
        {"file deleted", QStringLiteral("/gone/b.txt"), QStringLiteral("/gone/b.txt"), None},
        {"file replaced by a folder", QStringLiteral("/kind/b.txt"), QStringLiteral("/kind/b.txt"), Folder},
        {"folder replaced by a file", QStringLiteral("/fold/sub"), QStringLiteral("/fold/sub/b.txt"), File},
    };
    // All three cases run in one test with the same user and devices. Each case works in its own
    // top-level folder, /gone, /kind and /fold, so the earlier cases' items stay put and the trees
    // still match.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The parent of the item: "/gone/b.txt" gives "/gone" and "/fold/sub" gives "/fold".
        // keep.txt is written there.
        const QString dir = QFileInfo(c.gone).path();
        write(deviceA, dir + QStringLiteral("/keep.txt"), "keeps the folder from looking emptied\n");
        write(deviceA, c.edited, "the first version\n");
        start(deviceA);
        converge();
        start(deviceB);
        converge();

        // B's engine is running, so this edit is uploaded by the converge() on the next line. Its
        // content id is then read from the server.
        write(deviceB, c.edited, QByteArray("edited on B, never seen on A: ") + c.name + '\n');
        converge();
        const QString edited = serverTree()[c.edited];

        // Stops B, so A deletes or replaces the item while no engine runs and its next start finds
        // the change by walking.
        stop();
        const QString full = deviceA.vorlen() + c.gone;
        // When the item is the edited file, it is a file and is removed as one. Otherwise the item
        // is a folder and is removed with everything in it.
        ASSERT_TRUE(c.gone == c.edited ? QFile::remove(full) : QDir(full).removeRecursively());
        QByteArray added;
        if (c.replacement == Folder) {
            added = "inside the folder that replaced the file\n";
            write(deviceA, c.gone + QStringLiteral("/inner.txt"), added);
        } else if (c.replacement == File) {
            added = "the file that replaced the folder\n";
            write(deviceA, c.gone, added);
        }
        start(deviceA);
        converge();
        const Tree server = serverTree();
        // Searches every server entry by content id. The check passes wherever on the server the
        // content ends up, not only at its old path.
        const auto holds = [&](const QString& gcid) {
            return std::any_of(server.begin(), server.end(),
                               [&](const auto& kv) { return kv.second == gcid; });
        };
        EXPECT_TRUE(holds(edited)) << describe(server).toStdString();
        if (!added.isEmpty()) {
            // The replacement's bytes are written to a file outside the Vorlen folder. Indexing
            // that file gives their content id without touching A's folder.
            const QString scratch = deviceA.dir->path() + QStringLiteral("/added");
            ASSERT_TRUE(VLTestSupport::writeFile(scratch, added));
            EXPECT_TRUE(holds(VLFileIndexer::indexPath(scratch).gcid)) << describe(server).toStdString();
        }
        start(deviceB);
        converge();
        EXPECT_EQ(describe(localTree(deviceB)), describe(localTree(deviceA)));
        // Stops B, so each case begins with only A running.
        stop();
    }
}
