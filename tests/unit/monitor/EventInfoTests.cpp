/*
 * Checks how monitor events are classified, described and decoded. VLFSEventInfo turns a flag set
 * into a file type and an action type by precedence, and describes flags in a fixed order. The
 * inotify decoder reads kernel-layout records built by VLInotifyEncodeEvent, and
 * VLFSEventFlagsForInotifyMask maps one mask to the monitor's flags. VLMonitorWatchLimitMessage
 * builds the text shown at the kernel watch limit.
 */
#include "monitor/VLInotifyDecoder.h"
#include "monitor/VLMonitor.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

namespace {

struct ClassifyCase {
    const char* name;
    quint32 flags;
    quint64 fileType;
    qint64 actionType;
};

// Action precedence: rescan (-1), then removed (2), then renamed (3), then created or modified
// (1). Type precedence: symlink 3, directory 1, file 2. Metadata or owner changes alone give
// action 0.
TEST(VLFSEventInfo, ClassifiesFlagsFirstMatchWins) {
    const ClassifyCase cases[] = {
        {"created file", kVLFSEventFlagItemCreated | kVLFSEventFlagItemIsFile, 2, 1},
        {"modified file", kVLFSEventFlagItemModified | kVLFSEventFlagItemIsFile, 2, 1},
        {"created and removed is removed", kVLFSEventFlagItemCreated | kVLFSEventFlagItemRemoved, 0, 2},
        {"removed and renamed is removed", kVLFSEventFlagItemRenamed | kVLFSEventFlagItemRemoved, 0, 2},
        {"renamed and created is renamed", kVLFSEventFlagItemRenamed | kVLFSEventFlagItemCreated, 0, 3},
        {"rescan wins over everything",
         kVLFSEventFlagMustScanSubDirs | kVLFSEventFlagItemRemoved | kVLFSEventFlagItemIsDir, 1, -1},
        {"inode metadata alone is dropped", kVLFSEventFlagItemInodeMetaMod | kVLFSEventFlagItemIsFile, 2, 0},
        {"owner alone is dropped", kVLFSEventFlagItemChangeOwner, 0, 0},
        {"symlink wins over directory", kVLFSEventFlagItemIsSymlink | kVLFSEventFlagItemIsDir, 3, 0},
        {"directory wins over file", kVLFSEventFlagItemIsDir | kVLFSEventFlagItemIsFile, 1, 0},
        {"nothing", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const VLFSEventInfo info = VLFSEventInfo::FSEventInfoWithFilePath("/x", c.flags);
        EXPECT_EQ(info.fileType(), c.fileType);
        EXPECT_EQ(info.actionType(), c.actionType);
        EXPECT_EQ(info.eventFlags(), c.flags);
        // The factory leaves isDelete and isSet false whatever the flags are.
        EXPECT_FALSE(info.isDelete);
        EXPECT_FALSE(info.isSet);
    }
}

TEST(VLFSEventInfo, DescribesFlagsInTableOrder) {
    // The names follow the table's order, not the order of the OR: rescan, file, created, then
    // modified.
    EXPECT_EQ(VLFSEventInfo::descriptionFromEventFlag(kVLFSEventFlagItemModified | kVLFSEventFlagItemCreated |
                                                      kVLFSEventFlagItemIsFile |
                                                      kVLFSEventFlagMustScanSubDirs),
              QString::fromUtf8("需要重新扫描 | 文件 | 新建 | 内容变更"));
    EXPECT_EQ(VLFSEventInfo::descriptionFromEventFlag(0), QString());
    // The third argument is the event id, printed as ID:42.
    const VLFSEventInfo info("/root/a b", kVLFSEventFlagItemRemoved | kVLFSEventFlagItemIsDir, 42);
    const QString text = info.description();
    // The text includes the object's address in hex, so only its start and end are compared.
    EXPECT_TRUE(text.startsWith("\n<VLFSEventInfo: 0x")) << text.toStdString();
    EXPECT_TRUE(text.endsWith(
        QString::fromUtf8(" - ID:42 - \"/root/a b\"\nVLFSEventActionType: 2 ( 目录 | 删除 )\n\n")))
        << text.toStdString();
}

TEST(VLMonitorWatchLimitMessage, NamesTheLimitAndHowToRaiseIt) {
    const QString text = VLMonitorWatchLimitMessage(8192);
    EXPECT_TRUE(text.contains("fs.inotify.max_user_watches = 8192")) << text.toStdString();
    // For a limit of 8192, the suggested value is 524288.
    EXPECT_TRUE(text.contains("sudo sysctl fs.inotify.max_user_watches=524288"));
    EXPECT_TRUE(text.contains("/etc/sysctl.d/"));
    // A limit already above the usual value gets a larger suggestion, never a smaller one.
    EXPECT_TRUE(VLMonitorWatchLimitMessage(1048576).contains("max_user_watches=2097152"));
}

TEST(VLInotifyDecoder, DecodesWhatTheKernelLayoutHolds) {
    QByteArray buffer;
    buffer += VLInotifyEncodeEvent(1, IN_CREATE, 0, "a.txt");
    // The cookie 77 and a long name must come back unchanged.
    buffer += VLInotifyEncodeEvent(2, IN_MOVED_FROM | IN_ISDIR, 77, "folder with a long name");
    // An overflow record has watch -1 and no name; it decodes with an empty name.
    buffer += VLInotifyEncodeEvent(-1, IN_Q_OVERFLOW, 0);
    buffer += VLInotifyEncodeEvent(3, IN_DELETE_SELF, 0);
    qsizetype consumed = -1;
    const auto events = VLInotifyDecodeBuffer(buffer, &consumed);
    // All four records are complete, so every byte counts as consumed.
    EXPECT_EQ(consumed, buffer.size());
    const std::vector<VLInotifyRawEvent> expected = {
        {1, IN_CREATE, 0, "a.txt"},
        {2, IN_MOVED_FROM | IN_ISDIR, 77, "folder with a long name"},
        {-1, IN_Q_OVERFLOW, 0, ""},
        {3, IN_DELETE_SELF, 0, ""},
    };
    EXPECT_EQ(events, expected);
}

TEST(VLInotifyDecoder, StopsAtATruncatedRecord) {
    const QByteArray first = VLInotifyEncodeEvent(1, IN_MODIFY, 0, "f");
    const QByteArray second = VLInotifyEncodeEvent(1, IN_DELETE, 0, "gone");
    struct Case {
        const char* name;
        QByteArray buffer;
        size_t events;
        qsizetype consumed;
    };
    // The len field is the last four bytes of the fixed inotify_event header; its first byte is
    // set to 0xFF here.
    QByteArray lyingLength = second;
    lyingLength[sizeof(struct inotify_event) - 4] = char(0xFF); // len far past the end
    const Case cases[] = {
        {"empty", QByteArray(), 0, 0},
        {"half a header", first.left(7), 0, 0},
        {"name cut short", first + second.left(second.size() - 1), 1, first.size()},
        {"length past the end", first + lyingLength, 1, first.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qsizetype consumed = -1;
        EXPECT_EQ(VLInotifyDecodeBuffer(c.buffer, &consumed).size(), c.events);
        EXPECT_EQ(consumed, c.consumed);
    }
}

// IN_CLOSE_WRITE also counts as a modification. The *_SELF masks carry the directory flag without
// IN_ISDIR.
TEST(VLInotifyDecoder, MapsSingleRecordsToFlags) {
    struct Case {
        const char* name;
        quint32 mask;
        quint32 flags;
    };
    const Case cases[] = {
        {"create file", IN_CREATE, kVLFSEventFlagItemCreated | kVLFSEventFlagItemIsFile},
        {"create folder", IN_CREATE | IN_ISDIR, kVLFSEventFlagItemCreated | kVLFSEventFlagItemIsDir},
        {"modify", IN_MODIFY, kVLFSEventFlagItemModified | kVLFSEventFlagItemIsFile},
        {"close after write", IN_CLOSE_WRITE, kVLFSEventFlagItemModified | kVLFSEventFlagItemIsFile},
        {"delete folder", IN_DELETE | IN_ISDIR, kVLFSEventFlagItemRemoved | kVLFSEventFlagItemIsDir},
        {"moved from", IN_MOVED_FROM, kVLFSEventFlagItemRenamed | kVLFSEventFlagItemIsFile},
        {"moved to folder", IN_MOVED_TO | IN_ISDIR, kVLFSEventFlagItemRenamed | kVLFSEventFlagItemIsDir},
        {"attributes", IN_ATTRIB, kVLFSEventFlagItemInodeMetaMod | kVLFSEventFlagItemIsFile},
        {"watched folder deleted", IN_DELETE_SELF, kVLFSEventFlagItemRemoved | kVLFSEventFlagItemIsDir},
        {"watched folder moved", IN_MOVE_SELF, kVLFSEventFlagItemRenamed | kVLFSEventFlagItemIsDir},
        {"open", IN_OPEN, 0},
        {"close without write", IN_CLOSE_NOWRITE | IN_ISDIR, 0},
        {"ignored", IN_IGNORED, 0},
        {"overflow", IN_Q_OVERFLOW, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VLFSEventFlagsForInotifyMask(c.mask), c.flags);
    }
}

} // namespace
