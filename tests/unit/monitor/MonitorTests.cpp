#include "VLTestSupport.h"
#include "monitor/VLInotifyDecoder.h"
#include "monitor/VLMonitor.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <sys/inotify.h>

using VLTestSupport::waitFor;

namespace {

// Collects what the monitor delivers, and checks it arrives on the main thread.
class Recorder : public VLMonitorDelegate {
public:
    void monitorDidReceiveFileSystemEvents(VLMonitor* monitor, std::vector<VLFSEventInfo> events) override {
        EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
        EXPECT_NE(monitor, nullptr);
        EXPECT_FALSE(events.empty());
        const qint64 now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
        for (const auto& event : events) {
            EXPECT_NE(event.actionType(), kVLFSEventActionTypeNone) << event.description().toStdString();
            // When the change was seen: known, and not in the future.
            EXPECT_GT(event.seenNs, 0);
            EXPECT_LE(event.seenNs, now);
        }
        batches.push_back(std::move(events));
    }
    void monitorDidReachWatchLimit(VLMonitor*, quint64 limit) override { limits.push_back(limit); }

    // Flags of every record of the path so far, OR-ed (a change may straddle two batches).
    quint32 flags(const QString& path) const {
        quint32 all = 0;
        for (const auto& batch : batches) {
            for (const auto& event : batch) {
                if (event.filePath() == path) {
                    all |= event.eventFlags();
                }
            }
        }
        return all;
    }
    bool has(const QString& path, quint32 bits) const { return (flags(path) & bits) == bits; }
    bool seen(const QString& path) const { return flags(path) != 0; }
    // The batch that holds the path, or -1.
    int batchOf(const QString& path) const {
        for (size_t i = 0; i < batches.size(); ++i) {
            for (const auto& event : batches[i]) {
                if (event.filePath() == path) {
                    return int(i);
                }
            }
        }
        return -1;
    }
    size_t recordCount() const {
        size_t n = 0;
        for (const auto& batch : batches) {
            n += batch.size();
        }
        return n;
    }

    std::vector<std::vector<VLFSEventInfo>> batches;
    std::vector<quint64> limits;
};

constexpr quint32 kFile = kVLFSEventFlagItemIsFile;
constexpr quint32 kDir = kVLFSEventFlagItemIsDir;
constexpr quint32 kCreated = kVLFSEventFlagItemCreated;
constexpr quint32 kModified = kVLFSEventFlagItemModified;
constexpr quint32 kRemoved = kVLFSEventFlagItemRemoved;
constexpr quint32 kRenamed = kVLFSEventFlagItemRenamed;
constexpr quint32 kRescan = kVLFSEventFlagMustScanSubDirs;

bool write(const QString& path, const QByteArray& bytes = "content") {
    return VLTestSupport::writeFile(path, bytes);
}

bool move(const QString& from, const QString& to) {
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_tmp.isValid());
        root = m_tmp.path() + "/Vorlen";
        outside = m_tmp.path() + "/outside";
        ASSERT_TRUE(QDir().mkpath(root));
        ASSERT_TRUE(QDir().mkpath(outside));
    }

    // A started monitor over root with a short latency.
    std::unique_ptr<VLMonitor> startMonitor(VLMonitorOptions options = {50, 0}) {
        auto monitor = std::make_unique<VLMonitor>(root, options);
        monitor->setDelegate(&recorder);
        EXPECT_TRUE(monitor->start()) << monitor->lastError().localizedDescription().toStdString();
        return monitor;
    }

    QString at(const QString& relative) const { return root + "/" + relative; }

    QTemporaryDir m_tmp;
    QString root;
    QString outside;
    Recorder recorder;
};

TEST_F(MonitorTest, StartNeedsAFolderAndRunsOnce) {
    VLMonitor missing(root + "/nothing-here");
    EXPECT_FALSE(missing.start());
    EXPECT_FALSE(missing.isStarted());
    EXPECT_EQ(missing.lastError().domain(), kVLMonitorErrorDomain);

    ASSERT_TRUE(write(at("file")));
    VLMonitor notAFolder(at("file"));
    EXPECT_FALSE(notAFolder.start());

    auto monitor = startMonitor();
    EXPECT_TRUE(monitor->isStarted());
    EXPECT_EQ(monitor->monitoringURL(), QUrl::fromLocalFile(root));
    EXPECT_FALSE(monitor->start()); // already running: left alone
    EXPECT_TRUE(monitor->isStarted());
    ASSERT_TRUE(write(at("after")));
    EXPECT_TRUE(waitFor([&] { return recorder.seen(at("after")); }));

    monitor->stop();
    EXPECT_FALSE(monitor->isStarted());
    EXPECT_EQ(monitor->watchCount(), 0u);
    EXPECT_TRUE(monitor->start()); // a stopped monitor can start again
}

TEST_F(MonitorTest, NothingArrivesAfterStopOrDestruction) {
    auto monitor = startMonitor({0, 0});
    ASSERT_TRUE(write(at("quick")));
    // The batch may already be on its way to the main queue: stop drops it.
    monitor->stop();
    monitor->start();
    monitor.reset(); // destroying a started monitor stops it
    VLTestSupport::processEventsFor(200);
    EXPECT_TRUE(recorder.batches.empty());
}

TEST_F(MonitorTest, ReportsFileAndFolderChanges) {
    ASSERT_TRUE(write(at("old.txt")));
    ASSERT_TRUE(QDir().mkpath(at("keep")));
    auto monitor = startMonitor();

    struct Step {
        const char* name;
        std::function<bool()> act; // none: the step checks what the previous step did
        QString path;
        quint32 bits;
        qint64 actionType;
    };
    const Step steps[] = {
        {"create a file", [&] { return write(at("new.txt")); }, at("new.txt"), kCreated | kModified | kFile,
         1},
        {"modify a file", [&] { return write(at("old.txt"), "changed"); }, at("old.txt"), kModified | kFile,
         1},
        {"delete a file", [&] { return QFile::remove(at("old.txt")); }, at("old.txt"), kRemoved | kFile, 2},
        {"create a folder", [&] { return QDir().mkdir(at("folder")); }, at("folder"), kCreated | kDir, 1},
        {"file in a new folder", [&] { return write(at("folder/inner")); }, at("folder/inner"),
         kCreated | kModified | kFile, 1},
        {"rename a file: old name", [&] { return move(at("new.txt"), at("renamed.txt")); }, at("new.txt"),
         kRenamed | kFile, 3},
        {"rename a file: new name", nullptr, at("renamed.txt"), kRenamed | kFile, 3},
        {"rename a folder: old name", [&] { return move(at("keep"), at("kept")); }, at("keep"),
         kRenamed | kDir, 3},
        {"rename a folder: new name", nullptr, at("kept"), kRenamed | kDir, 3},
        {"file in a renamed folder has the new path", [&] { return write(at("kept/x")); }, at("kept/x"),
         kCreated | kFile, 1},
        {"delete a folder", [&] { return QDir(at("folder")).removeRecursively(); }, at("folder"),
         kRemoved | kDir, 2},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.act) {
            recorder.batches.clear();
            ASSERT_TRUE(step.act());
        }
        ASSERT_TRUE(waitFor([&] { return recorder.has(step.path, step.bits); }))
            << VLFSEventInfo::descriptionFromEventFlag(recorder.flags(step.path)).toStdString();
        const quint32 flags = recorder.flags(step.path);
        EXPECT_EQ(flags & step.bits, step.bits)
            << VLFSEventInfo::descriptionFromEventFlag(flags).toStdString();
        EXPECT_EQ(VLFSEventInfo::actionTypeWithEventFlags(flags), step.actionType);
    }
    EXPECT_EQ(monitor->watchDescriptorForTesting(at("keep")), -1);
    EXPECT_NE(monitor->watchDescriptorForTesting(at("kept")), -1);
}

TEST_F(MonitorTest, ANewFolderIsReportedWithWhatItAlreadyHolds) {
    auto monitor = startMonitor();
    // Faster than the monitor can add the new folders' watches.
    ASSERT_TRUE(QDir().mkpath(at("a/b/c")));
    ASSERT_TRUE(write(at("a/b/c/f"), "data"));
    ASSERT_TRUE(write(at("a/top"), "data"));
    EXPECT_TRUE(waitFor([&] {
        return recorder.has(at("a/b/c/f"), kModified | kFile) && recorder.has(at("a/top"), kModified | kFile);
    }));
    EXPECT_TRUE(recorder.has(at("a"), kCreated | kDir));
    EXPECT_TRUE(recorder.has(at("a/b"), kCreated | kDir));
    EXPECT_TRUE(recorder.has(at("a/b/c"), kCreated | kDir));
    // Every new folder is watched now.
    EXPECT_EQ(monitor->watchCount(), 4u);
    ASSERT_TRUE(write(at("a/b/c/later")));
    EXPECT_TRUE(waitFor([&] { return recorder.has(at("a/b/c/later"), kCreated | kModified); }));

    // A new folder renamed before its creation could be handled is still watched under its name.
    ASSERT_TRUE(QDir().mkpath(at("made/inside")));
    ASSERT_TRUE(move(at("made"), at("renamed")));
    ASSERT_TRUE(waitFor([&] { return monitor->watchDescriptorForTesting(at("renamed/inside")) >= 0; }));
    ASSERT_TRUE(write(at("renamed/inside/file")));
    EXPECT_TRUE(waitFor([&] { return recorder.has(at("renamed/inside/file"), kCreated | kModified); }));
    EXPECT_EQ(monitor->watchCount(), 6u);
}

TEST_F(MonitorTest, MovesInAndOutOfTheFolder) {
    // A prepared tree outside, moved in whole.
    ASSERT_TRUE(QDir().mkpath(outside + "/tree/sub/deeper"));
    ASSERT_TRUE(write(outside + "/tree/one"));
    ASSERT_TRUE(write(outside + "/tree/sub/deeper/two"));
    ASSERT_TRUE(write(outside + "/loose.txt", ""));
    auto monitor = startMonitor();

    ASSERT_TRUE(move(outside + "/tree", at("tree")));
    ASSERT_TRUE(move(outside + "/loose.txt", at("loose.txt")));
    EXPECT_TRUE(
        waitFor([&] { return recorder.seen(at("tree/sub/deeper/two")) && recorder.seen(at("loose.txt")); }));
    EXPECT_TRUE(recorder.has(at("tree"), kCreated | kRenamed | kDir));
    EXPECT_TRUE(recorder.has(at("tree/one"), kCreated | kModified | kFile));
    EXPECT_TRUE(recorder.has(at("tree/sub"), kCreated | kDir));
    EXPECT_TRUE(recorder.has(at("tree/sub/deeper/two"), kCreated | kModified | kFile));
    // A file moved in is no file being created empty: it carries no created bit, so an empty one is
    // not skipped as "about to be written".
    EXPECT_EQ(recorder.flags(at("loose.txt")), kRenamed | kModified | kFile);
    EXPECT_EQ(monitor->watchCount(), 4u);

    // Changes inside the moved-in tree are seen.
    ASSERT_TRUE(write(at("tree/sub/deeper/three")));
    EXPECT_TRUE(waitFor([&] { return recorder.seen(at("tree/sub/deeper/three")); }));

    // Moved out: a removal, and its watches are gone.
    recorder.batches.clear();
    ASSERT_TRUE(move(at("tree"), outside + "/tree-out"));
    EXPECT_TRUE(waitFor([&] { return recorder.seen(at("tree")); }));
    EXPECT_EQ(recorder.flags(at("tree")), kRemoved | kRenamed | kDir);
    EXPECT_EQ(VLFSEventInfo::actionTypeWithEventFlags(recorder.flags(at("tree"))),
              kVLFSEventActionTypeRemoved);
    EXPECT_EQ(monitor->watchCount(), 1u);

    // Nothing about the tree's new home is reported, under either name.
    ASSERT_TRUE(write(outside + "/tree-out/sub/unseen"));
    ASSERT_TRUE(write(at("sentinel")));
    EXPECT_TRUE(waitFor([&] { return recorder.seen(at("sentinel")); }));
    for (const auto& batch : recorder.batches) {
        for (const auto& event : batch) {
            EXPECT_FALSE(event.filePath().endsWith("unseen")) << event.description().toStdString();
        }
    }
}

TEST_F(MonitorTest, AnEditorsSaveByRenameShowsBothNamesInOneBatch) {
    ASSERT_TRUE(write(at("report.txt"), "first"));
    // A longer latency here: the test asserts that both halves land in one batch.
    auto monitor = startMonitor({500, 0});
    ASSERT_TRUE(write(at(".report.txt.swp"), "second"));
    ASSERT_TRUE(move(at(".report.txt.swp"), at("report.txt")));
    EXPECT_TRUE(waitFor([&] { return recorder.seen(at("report.txt")); }));

    const int batch = recorder.batchOf(at("report.txt"));
    EXPECT_EQ(recorder.batchOf(at(".report.txt.swp")), batch);
    // The temporary name: created and written, then renamed away. Its creation bits let the consumer
    // apply its rule for new files, which it drops because the path is gone by then.
    const quint32 temporary = recorder.flags(at(".report.txt.swp"));
    EXPECT_EQ(temporary, kCreated | kModified | kRenamed | kFile);
    // The target: renamed onto, no creation.
    EXPECT_EQ(recorder.flags(at("report.txt")), kRenamed | kFile);
    // The temporary name comes first, as it happened.
    const auto& events = recorder.batches[size_t(batch)];
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].filePath(), at(".report.txt.swp"));
    EXPECT_LT(events[0].eventId, events[1].eventId);
}

TEST_F(MonitorTest, LostEventsBecomeRescanRecords) {
    ASSERT_TRUE(QDir().mkpath(at("sub/inner")));
    auto monitor = startMonitor();
    const int sub = monitor->watchDescriptorForTesting(at("sub"));
    ASSERT_GE(sub, 0);

    struct Case {
        const char* name;
        QByteArray raw;
        QString path;
        quint32 flags;
    };
    const Case cases[] = {
        {"kernel queue overflow", VLInotifyEncodeEvent(-1, IN_Q_OVERFLOW, 0), root,
         kRescan | kVLFSEventFlagKernelDropped | kDir},
        {"file system unmounted", VLInotifyEncodeEvent(sub, IN_UNMOUNT, 0), at("sub"),
         kRescan | kVLFSEventFlagUnmount | kDir},
        {"watch lost without a deletion", VLInotifyEncodeEvent(sub, IN_IGNORED, 0), at("sub"),
         kRescan | kDir},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.batches.clear();
        monitor->injectRawEventsForTesting(c.raw);
        ASSERT_TRUE(waitFor([&] { return recorder.seen(c.path); }));
        EXPECT_EQ(recorder.flags(c.path), c.flags);
        EXPECT_EQ(VLFSEventInfo::actionTypeWithEventFlags(c.flags), kVLFSEventActionTypeRescan);
    }
    // The lost watch is back, and the folder is seen again.
    EXPECT_GE(monitor->watchDescriptorForTesting(at("sub")), 0);
    EXPECT_EQ(monitor->watchCount(), 3u);
    ASSERT_TRUE(write(at("sub/after")));
    EXPECT_TRUE(waitFor([&] { return recorder.seen(at("sub/after")); }));
}

TEST_F(MonitorTest, RecordsForUnknownWatchesAndGarbageAreIgnored) {
    auto monitor = startMonitor();
    QByteArray garbage = VLInotifyEncodeEvent(9999, IN_CREATE, 0, "ghost");
    garbage += VLInotifyEncodeEvent(9999, IN_IGNORED, 0);
    garbage += QByteArray("\x01\x02\x03", 3); // a torn record at the end
    monitor->injectRawEventsForTesting(garbage);
    ASSERT_TRUE(write(at("real")));
    EXPECT_TRUE(waitFor([&] { return recorder.seen(at("real")); }));
    EXPECT_FALSE(recorder.seen(at("ghost")));
    for (const auto& batch : recorder.batches) {
        for (const auto& event : batch) {
            EXPECT_EQ(event.filePath(), at("real"));
        }
    }
    EXPECT_EQ(monitor->watchCount(), 1u);
}

TEST_F(MonitorTest, AtTheWatchLimitItSaysSoAndKeepsReporting) {
    for (const char* folder : {"w1", "w2", "w3", "w4"}) {
        ASSERT_TRUE(QDir().mkpath(at(folder)));
    }
    auto monitor = startMonitor({50, 3});
    EXPECT_TRUE(monitor->isStarted());
    EXPECT_EQ(monitor->watchCount(), 3u);
    EXPECT_TRUE(monitor->hasReachedWatchLimit());
    ASSERT_TRUE(waitFor([&] { return !recorder.limits.empty(); }));
    EXPECT_EQ(recorder.limits, std::vector<quint64>{3});

    // The root keeps its watch: changes there still arrive, and so does a folder moved in with what it
    // holds, though it cannot be watched.
    ASSERT_TRUE(QDir().mkpath(outside + "/w5/inside"));
    ASSERT_TRUE(write(outside + "/w5/inside/file"));
    ASSERT_TRUE(write(at("top")));
    ASSERT_TRUE(move(outside + "/w5", at("w5")));
    EXPECT_TRUE(waitFor([&] { return recorder.seen(at("top")) && recorder.seen(at("w5/inside/file")); }));
    EXPECT_TRUE(recorder.has(at("w5"), kCreated | kDir));
    EXPECT_TRUE(recorder.has(at("w5/inside"), kCreated | kDir));
    EXPECT_EQ(monitor->watchCount(), 3u);
    EXPECT_EQ(recorder.limits.size(), 1u); // told once
}

TEST_F(MonitorTest, ALostRootIsReportedAloneAndOnce) {
    struct Case {
        const char* name;
        std::function<bool(const QString& root, const QString& outside)> lose;
        qint64 actionType;
    };
    const Case cases[] = {
        {"deleted", [](const QString& r, const QString&) { return QDir(r).removeRecursively(); }, 2},
        {"moved away", [](const QString& r, const QString& o) { return move(r, o + "/moved"); }, 3},
        // No event names the root then: the first batch after it finds the root gone.
        {"its parent renamed",
         [this](const QString&, const QString&) {
             return move(m_tmp.path() + "/parent", m_tmp.path() + "/p2");
         },
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.batches.clear();
        // Each case uses a fresh root under a parent folder of its own.
        QDir(m_tmp.path() + "/p2").removeRecursively();
        QDir(outside).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(outside));
        root = m_tmp.path() + "/parent/Vorlen";
        ASSERT_TRUE(QDir().mkpath(at("sub")));
        ASSERT_TRUE(write(at("sub/file")));
        // Long enough for a whole removal to land in one batch.
        auto monitor = startMonitor({300, 0});
        ASSERT_TRUE(c.lose(root, outside));
        if (std::string(c.name) == "its parent renamed") {
            // No event names the root: the next change below it shows the loss.
            ASSERT_TRUE(write(m_tmp.path() + "/p2/Vorlen/sub/file", "edit"));
        }
        ASSERT_TRUE(waitFor([&] { return recorder.seen(root); }));
        ASSERT_EQ(recorder.recordCount(), 1u) << recorder.batches[0][0].description().toStdString();
        EXPECT_EQ(recorder.batches[0][0].actionType(), c.actionType);
        // Nothing below the lost root is reported afterwards.
        VLTestSupport::processEventsFor(150);
        EXPECT_EQ(recorder.recordCount(), 1u);
        EXPECT_EQ(monitor->watchCount(), 0u);
    }
}

} // namespace
