#include "SyncHarness.h"

#include "monitor/VLMonitor.h"

#include <sys/time.h>

using namespace harness;

// Whether a local file is still what the store recorded, and whether it may be removed: the
// faults that size and whole-second time alone let through.

namespace {
constexpr quint32 kModifiedFile = kVLFSEventFlagItemModified | kVLFSEventFlagItemIsFile;
constexpr quint32 kRemovedFile = kVLFSEventFlagItemRemoved | kVLFSEventFlagItemIsFile;
constexpr quint32 kCreatedFile = kVLFSEventFlagItemCreated | kVLFSEventFlagItemIsFile;
constexpr qint64 kSecond = 1500000000;

void setMtime(const QString& path, qint64 seconds) {
    struct timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ::utimes(QFile::encodeName(path).constData(), times);
}

bool linkFile(const QString& from, const QString& to) {
    return ::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

bool renameFile(const QString& from, const QString& to) {
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}
} // namespace

// Files renamed over files of the same size, all with the same whole-second time (a chain over an
// existing file, a swap through a temporary name): the new content under each name goes up, found
// by the start-up walk or by the monitor's records alike.
TEST_F(EngineTest, FileRenamedOverASameSizeFileInTheSameSecondIsUploaded) {
    for (const bool byWalk : {true, false}) {
        SCOPED_TRACE(byWalk ? "start-up walk" : "monitor records");
        const QString dir = byWalk ? QStringLiteral("/walk") : QStringLiteral("/records");
        const std::map<QString, QByteArray> before = {{dir + "/1.txt", "one!!"},
                                                      {dir + "/3.txt", "three"},
                                                      {dir + "/x.txt", "xxxxx"},
                                                      {dir + "/y.txt", "yyyyy"}};
        for (const auto& [path, bytes] : before) {
            write(path, bytes);
            setMtime(root + path, kSecond);
        }
        if (!engine) {
            startEngine();
        } else {
            walk();
        }
        ASSERT_EQ(service->contentOf(dir + "/3.txt"), QByteArray("three"));

        ASSERT_TRUE(renameFile(root + dir + "/1.txt", root + dir + "/2.txt"));
        ASSERT_TRUE(renameFile(root + dir + "/2.txt", root + dir + "/3.txt"));
        ASSERT_TRUE(renameFile(root + dir + "/x.txt", root + dir + "/swap.tmp"));
        ASSERT_TRUE(renameFile(root + dir + "/y.txt", root + dir + "/x.txt"));
        ASSERT_TRUE(renameFile(root + dir + "/swap.tmp", root + dir + "/y.txt"));
        if (byWalk) {
            restartEngine(); // the start-up walk, which also finds 1.txt gone
        } else {
            events({{dir + "/1.txt", kRemovedFile},
                    {dir + "/2.txt", kRemovedFile},
                    {dir + "/3.txt", kModifiedFile},
                    {dir + "/swap.tmp", kRemovedFile},
                    {dir + "/x.txt", kModifiedFile},
                    {dir + "/y.txt", kModifiedFile}});
        }
        EXPECT_EQ(service->contentOf(dir + "/3.txt"), QByteArray("one!!"));
        EXPECT_EQ(service->contentOf(dir + "/x.txt"), QByteArray("yyyyy"));
        EXPECT_EQ(service->contentOf(dir + "/y.txt"), QByteArray("xxxxx"));
        expectFolderEqualsServer();
    }
}

// A re-index that finds the content it recorded (a changed inode or change time alone, as on a
// file system whose inode numbers change across mounts, or after a chmod) sends nothing.
TEST_F(EngineTest, ChangedFactsWithTheSameContentCostNoTransfer) {
    write(QStringLiteral("/same.txt"), "unchanged content");
    startEngine();
    const int commits = service->commits;
    const int uploads = upload->started;
    ASSERT_TRUE(renameFile(root + "/same.txt", root + "/moved.tmp"));
    write(QStringLiteral("/same.txt"), "unchanged content"); // a new inode with the same bytes
    QFile::remove(root + "/moved.tmp");
    ::chmod(QFile::encodeName(root + "/same.txt").constData(), 0600);
    walk();
    EXPECT_EQ(service->commits, commits);
    EXPECT_EQ(upload->started, uploads);
    expectFolderEqualsServer();
}

// A folder the server deleted: only an item that may go goes. An edit indexed but not yet sent,
// a file rewritten at the same size within the same second and a file renamed over the synced
// one all stay; the untouched sibling goes, and the folder stays for what is left.
TEST_F(EngineTest, ServerFolderDeletionRemovesOnlyWhatMayGo) {
    const QString dir = QStringLiteral("/D");
    for (const char* name : {"/indexed.txt", "/rewritten.txt", "/replaced.txt", "/untouched.txt"}) {
        write(dir + name, "synced");
        setMtime(root + dir + name, kSecond);
    }
    startEngine();
    ASSERT_EQ(service->contentOf(dir + "/indexed.txt"), QByteArray("synced"));

    // Indexed, its upload held: the store knows the edit, the server does not.
    upload->gate = true;
    write(dir + "/indexed.txt", "edited here");
    events({{dir + "/indexed.txt", kModifiedFile}}, false);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(upload->m);
        return upload->started >= 1;
    })) << dumpState().toStdString();
    // Not seen by the engine yet: same size, same second.
    write(dir + "/rewritten.txt", "SYNCED");
    setMtime(root + dir + "/rewritten.txt", kSecond);
    write(dir + "/other", "SYNCED");
    setMtime(root + dir + "/other", kSecond);
    ASSERT_TRUE(renameFile(root + dir + "/other", root + dir + "/replaced.txt"));

    auto store = VLPersistentManager::sharedManager();
    store->performBlockAndWait([&] { engine->deleteLocalFile(store->fetchNodeWithPath(dir)); });
    EXPECT_FALSE(QFileInfo::exists(root + dir + "/untouched.txt"));
    EXPECT_EQ(VLTestSupport::readFile(root + dir + "/indexed.txt"), QByteArray("edited here"));
    EXPECT_EQ(VLTestSupport::readFile(root + dir + "/rewritten.txt"), QByteArray("SYNCED"));
    EXPECT_EQ(VLTestSupport::readFile(root + dir + "/replaced.txt"), QByteArray("SYNCED"));
    upload->gate = false;
    upload->release(10);
}

// The engine's own removal of a single file: a file changed since it was recorded stays even
// though no cache took it.
TEST_F(EngineTest, ServerFileDeletionKeepsAFileRewrittenInTheSameSecond) {
    write(QStringLiteral("/f.txt"), "synced");
    setMtime(root + "/f.txt", kSecond);
    startEngine();
    write(QStringLiteral("/f.txt"), "SYNCED");
    setMtime(root + "/f.txt", kSecond);
    auto store = VLPersistentManager::sharedManager();
    bool removed = true;
    store->performBlockAndWait(
        [&] { removed = engine->deleteLocalFile(store->fetchNodeWithPath("/f.txt")); });
    EXPECT_FALSE(removed);
    EXPECT_EQ(VLTestSupport::readFile(root + "/f.txt"), QByteArray("SYNCED"));
}

// Hard links: a name made by link() brings a creation record and no write; a write through one name
// is recorded under that name only, and the other names change with it.
TEST_F(EngineTest, HardLinkedNamesFollowTheirContent) {
    write("/h/a.txt", "first");
    write("/h/c.txt", "gone soon");
    startEngine();
    ASSERT_EQ(service->contentOf("/h/c.txt"), QByteArray("gone soon"));

    ASSERT_TRUE(linkFile(root + "/h/a.txt", root + "/h/b.txt"));
    events({{"/h/b.txt", kCreatedFile}});
    EXPECT_EQ(service->contentOf("/h/b.txt"), QByteArray("first")) << "a name made by link()";

    // Written in place through a.txt: the inode of b.txt changes with it.
    QFile file(root + "/h/a.txt");
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    file.write("again");
    file.close();
    events({{"/h/a.txt", kModifiedFile}});
    EXPECT_EQ(service->contentOf("/h/a.txt"), QByteArray("again"));
    EXPECT_EQ(service->contentOf("/h/b.txt"), QByteArray("again")) << "the other name of the file";

    // Deleted and made again by link() before the batch: one merged record, no write.
    ASSERT_TRUE(QFile::remove(root + "/h/c.txt"));
    ASSERT_TRUE(linkFile(root + "/h/a.txt", root + "/h/c.txt"));
    events({{"/h/c.txt", kCreatedFile | kVLFSEventFlagItemRemoved}});
    EXPECT_EQ(service->contentOf("/h/c.txt"), QByteArray("again"));
    expectFolderEqualsServer();
}
