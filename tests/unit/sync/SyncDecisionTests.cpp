/*
 * Drives the sync engine through decision tables and checks what it decides. The DecisionTest
 * fixture writes nodes, and sometimes actions, straight into the persistent store on its private
 * queue, then triggers the engine. It watches the outcome through queued action types, upload and
 * download counters, the files on disk and the nodes left. Each table row uses its own path, so
 * rows do not disturb one another. Separate tests cover conflict copies that meet taken or
 * over-long names, and an upload cut off by network loss.
 */
#include "SyncHarness.h"

#include <sys/time.h>

using namespace harness;

// Decision tables driven through the engine: a node in a given state, one trigger, the outcome.
namespace {

// Sets the access and modification times to the same whole second; the result of utimes is not
// checked. Processor rows use it to make the file's mtime equal to, or 7 seconds past, the
// timestamp stored on the node.
void setMtime(const QString& path, qint64 seconds) {
    struct timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ::utimes(QFile::encodeName(path).constData(), times);
}

// Every table writes "x content" to its file, so an index of that file yields X; Y only ever
// stands for another side's content.
const QString X = gcidOf("x content");
const QString Y = gcidOf("y content");

} // namespace

class DecisionTest : public EngineTest {
protected:
    // Holds the processor (as while the network is away) so queued actions stay visible.
    void holdProcessor() {
        // The 50 ms event pump lets the reachability change take effect before the caller queues
        // anything.
        engine->reachabilityChange(false);
        VLTestSupport::processEventsFor(50);
    }
    // Inserts and saves the node inside performBlockAndWait on the store's private queue and hangs
    // it on the tree with nsid 0. The callers shown ignore the returned pointer.
    std::shared_ptr<VLSyncNode> makeNode(const QString& path, const QString& L, const QString& S, int lat,
                                         int sat, int status = 0) {
        std::shared_ptr<VLSyncNode> node;
        auto store = VLPersistentManager::sharedManager();
        store->performBlockAndWait([&] {
            node = store->managedObjectContextInPrivateQueue()->insertNewObject<VLSyncNode>();
            node->setPath(path);
            node->setLocalGcid(L);
            node->setServerGcid(S);
            node->setLocalActionType(static_cast<qint16>(lat));
            node->setServerActionType(static_cast<qint16>(sat));
            node->setStatus(static_cast<qint16>(status));
            node->setSyncTree(store->fetchTreeWithNsid(0));
            store->save();
        });
        return node;
    }
    // Keeps the fetch order and any duplicates, so the comparison against a row's expected vector
    // is exact.
    std::vector<int> actionTypesOf(const QString& path) {
        std::vector<int> out;
        auto store = VLPersistentManager::sharedManager();
        store->performBlockAndWait([&] {
            for (const auto& action : store->fetchAllActions()) {
                if (action->path() == path) {
                    out.push_back(action->syncActionType());
                }
            }
        });
        return out;
    }
    // The result is default-constructed first because the block assigns into it. F's return type
    // must therefore be default-constructible and copy-assignable.
    template <typename F> auto onStore(F f) {
        decltype(f()) out{};
        VLPersistentManager::sharedManager()->performBlockAndWait([&] { out = f(); });
        return out;
    }
};

// Each row starts from a node with the row's L, S and server action type and a local action type
// of 0. It then indexes a file whose content always gives X and compares the actions queued for
// that path.
TEST_F(DecisionTest, IndexResultTable) {
    startEngine();
    holdProcessor();
    struct Row {
        const char* name;
        QString L, S;
        int sat;
        std::vector<int> actions; // queued action types
        QString newL;
    } rows[] = {
        {"known content, nothing on the server: upload", X, "", 0, {2}, X},
        {"in sync: nothing", X, X, 0, {}, X},
        {"server has other content, no server change: upload", X, Y, 0, {2}, X},
        // The local content is what was indexed before and was never changed here: the server's
        // version comes down, and no conflict copy is made.
        {"server changed, local content as indexed before: download", X, Y, 1, {3}, X},
        {"local content changed: upload", Y, "", 0, {2}, X},
        {"local content changed while the server changed: conflict", Y, Y, 1, {7}, X},
        {"first index equals the server: nothing to send", "", X, 0, {}, X},
        {"first index differs from a changed server: conflict", "", Y, 1, {7}, X},
        {"first index, nothing on the server: upload", "", "", 0, {2}, X},
    };
    int i = 0;
    for (const auto& row : rows) {
        const QString path = QStringLiteral("/row%1.txt").arg(i++);
        write(path, "x content");
        makeNode(path, row.L, row.S, 0, row.sat);
        // The engine takes the absolute path, root plus the relative one.
        engine->shouldIndexUrl(root + path);
        ASSERT_TRUE(waitUntil([&] {
            return onStore([&] {
                auto node = VLPersistentManager::sharedManager()->fetchNodeWithPath(path);
                // Both conditions are needed: the status leaves indexing and the local gcid
                // becomes X only once this row's index result has been applied.
                return node && node->status() != VLSyncNodeStatusIndexing && node->localGcid() == X;
            });
        })) << row.name;
        // The processor is held from the start, so the actions the decision queued are still
        // present to be read.
        EXPECT_EQ(actionTypesOf(path), row.actions) << row.name;
    }
}

// Each row plants a node and one queued action of the given type, then lets the processor run.
// Uploads and downloads are counted as deltas over the previous rows.
TEST_F(DecisionTest, ProcessorBranches) {
    startEngine();
    {
        std::lock_guard lock(service->m);
        // Download rows fetch Y, so the service needs bytes stored for that gcid.
        service->content[Y] = "y content";
    }
    struct Row {
        const char* name;
        int actionType, lat, sat, retry;
        QString L, S;
        bool fileEdited; // the local file differs from what was indexed
        int uploads, downloads;
        bool fileKept, nodeKept;
    } rows[] = {
        {"upload runs", 2, 1, 0, 0, X, "", false, 1, 0, true, true},
        {"upload of a node that became a download is dropped", 2, 0, 1, 0, X, Y, false, 0, 0, true, true},
        {"download runs", 3, 0, 1, 0, "", Y, false, 0, 1, true, true},
        {"delete-local after the server re-created the file is dropped", 5, 0, 1, 0, X, X, false, 0, 0, true,
         true},
        {"delete-local removes a file in sync", 5, 0, 2, 0, X, X, false, 0, 0, false, false},
        // Kept, and looked at again at once: it goes up as a new file.
        {"delete-local keeps a file edited since it was indexed", 5, 0, 2, 0, X, X, true, 1, 0, true, true},
        {"a node that failed four times is left alone", 2, 1, 0, 4, X, "", false, 0, 0, true, true},
    };
    int i = 0;
    for (const auto& row : rows) {
        const QString path = QStringLiteral("/p%1.txt").arg(i++);
        write(path, "x content");
        const qint64 mtime = 1500000000;
        // Size and stored timestamp are otherwise identical. A 7-second difference in mtime is the
        // only sign of an edit, for example 1500000007 on disk against 1500000000 on the node.
        setMtime(root + path, row.fileEdited ? mtime + 7 : mtime);
        if (row.actionType == 3) {
            // The size is read after this removal, so the download row's node records 0 bytes.
            QFile::remove(root + path); // a new file on the server: nothing here yet
        }
        const int uploadsBefore = upload->started;
        const int downloadsBefore = download->downloads;
        auto store = VLPersistentManager::sharedManager();
        store->performBlockAndWait([&] {
            auto ctx = store->managedObjectContextInPrivateQueue();
            auto node = ctx->insertNewObject<VLSyncNode>();
            node->setPath(path);
            node->setLocalGcid(row.L);
            node->setServerGcid(row.S);
            node->setLocalTimestamp(mtime);
            node->setLocalFileSize(QFileInfo(root + path).size());
            node->setServerTimestamp(mtime);
            node->setRetryCount(row.retry);
            node->setSyncTree(store->fetchTreeWithNsid(0));
            auto action = ctx->insertNewObject<VLSyncAction>();
            action->setSyncActionType(static_cast<qint16>(row.actionType));
            action->setPath(path);
            // A download names the server's version, and every other type names the local one.
            action->setGcid(row.actionType == 3 ? row.S : row.L);
            action->setActionTime(VLSyncActionManager::sharedManager().fetchNewActionTime());
            action->setNode(node);
            node->setLocalActionType(static_cast<qint16>(row.lat));
            node->setServerActionType(static_cast<qint16>(row.sat));
            store->save();
            VLSyncActionManager::sharedManager().addActionIntoQueue(action);
        });
        engine->shouldProcessActions();
        // The outcome counters are read only after the engine has settled, so late uploads are
        // included.
        ASSERT_TRUE(waitSettled()) << row.name;
        EXPECT_EQ(upload->started - uploadsBefore, row.uploads) << row.name;
        EXPECT_EQ(download->downloads - downloadsBefore, row.downloads) << row.name;
        EXPECT_EQ(QFileInfo::exists(root + path), row.fileKept) << row.name;
        EXPECT_EQ(hasNode(path), row.nodeKept) << row.name;
    }
}

// The local file is edited while the server holds Y, and both action types are set. The conflict
// copy must take a free name and leave the existing files alone.
TEST_F(DecisionTest, ConflictCopyNeverReplacesAFile) {
    startEngine();
    {
        std::lock_guard lock(service->m);
        service->content[Y] = "y content";
    }
    write(QStringLiteral("/c.txt"), "local edit");
    // Whatever second the copy is made in, its plain name is taken.
    const QDateTime now = QDateTime::currentDateTime();
    QStringList taken;
    for (int s = 0; s < 5; ++s) {
        // The copy's name depends on the time it is made. Occupying five consecutive seconds from
        // now covers a run that takes up to about four seconds.
        const QString name = VLSyncManager::conflictCopyPath(QStringLiteral("/c.txt"), now.addSecs(s));
        write(name, "someone else's");
        taken << name;
    }
    makeNode(QStringLiteral("/c.txt"), X, Y, 1, 1);
    VLPersistentManager::sharedManager()->performBlockAndWait([&] {
        auto node = VLPersistentManager::sharedManager()->fetchNodeWithPath(QStringLiteral("/c.txt"));
        node->setServerIsDir(false);
        VLSyncActionManager::sharedManager().addConflictNodeIntoActionQueue(node);
    });
    engine->shouldProcessActions();
    ASSERT_TRUE(waitSettled());
    EXPECT_EQ(VLTestSupport::readFile(root + QStringLiteral("/c.txt")), QByteArray("y content"));
    int copies = 0;
    for (const auto& [path, entry] : localTree()) {
        // Taken names are checked first because they also begin with the copy prefix.
        if (taken.contains(path)) {
            EXPECT_EQ(VLTestSupport::readFile(root + path), QByteArray("someone else's"));
        } else if (path.startsWith(QStringLiteral("/c(冲突的文件"))) {
            EXPECT_EQ(VLTestSupport::readFile(root + path), QByteArray("local edit"));
            ++copies;
        }
    }
    // Exactly one new copy holding the local edit, besides the five planted files.
    EXPECT_EQ(copies, 1);
}

// The name is 230 'n' plus ".txt", 234 bytes. The copy must shorten it to fit a 255-byte name
// while keeping the extension.
TEST_F(DecisionTest, ConflictOnALongNameKeepsTheLocalEditUnderAShortenedName) {
    startEngine();
    {
        std::lock_guard lock(service->m);
        service->content[Y] = "y content";
    }
    // With the marker added in full the copy's name would pass the file system's name limit (the
    // harness's download needs 16 bytes more than the name for its temporary file).
    const QString path = QStringLiteral("/") + QString(230, QLatin1Char('n')) + QStringLiteral(".txt");
    write(path, "local edit");
    makeNode(path, X, Y, 1, 1);
    VLPersistentManager::sharedManager()->performBlockAndWait([&] {
        auto node = VLPersistentManager::sharedManager()->fetchNodeWithPath(path);
        VLSyncActionManager::sharedManager().addConflictNodeIntoActionQueue(node);
    });
    engine->shouldProcessActions();
    ASSERT_TRUE(waitSettled());
    EXPECT_EQ(VLTestSupport::readFile(root + path), QByteArray("y content"));
    int copies = 0;
    for (const auto& [name, entry] : localTree()) {
        if (name.contains(QStringLiteral("(冲突的文件"))) {
            // mid(1) drops the leading slash. The marker's characters take several UTF-8 bytes
            // each, so bytes are counted and not characters.
            EXPECT_LE(name.mid(1).toUtf8().size(), 255);
            EXPECT_TRUE(name.endsWith(QStringLiteral(").txt"))) << name.toStdString();
            EXPECT_EQ(VLTestSupport::readFile(root + name), QByteArray("local edit"));
            ++copies;
        }
    }
    EXPECT_EQ(copies, 1);
}

// The gate holds the first upload open while the network drops and returns. A second start of the
// same upload shows it was queued again.
TEST_F(DecisionTest, UploadInterruptedByNetworkLossRunsAgain) {
    startEngine();
    upload->gate = true;
    write(QStringLiteral("/up.txt"), "upload me");
    events({{QStringLiteral("/up.txt"), kVLFSEventFlagItemModified | kVLFSEventFlagItemIsFile}}, false);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(upload->m);
        return upload->started == 1;
    })) << dumpState().toStdString();
    engine->reachabilityChange(false);
    VLTestSupport::processEventsFor(50);
    engine->reachabilityChange(true);
    // The gate is cleared before waiting, so the repeated upload is not held as well.
    upload->gate = false;
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(upload->m);
        return upload->started == 2;
    }));
    upload->release(10);
    ASSERT_TRUE(waitSettled());
    // The end state must match the server, so the interrupted upload left no partial or doubled
    // content.
    expectFolderEqualsServer();
}
