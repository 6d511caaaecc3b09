/*
 * Turns a record's raw flag bits into its derived kind of item and kind of change, and into
 * readable text for logs. The constructor works out fileType and actionType once from the flags,
 * so the getters never recompute them. descriptionFromEventFlag walks kFlagLabels in table order,
 * which fixes the order of labels in description(). VLMonitorWatchLimitMessage builds the text
 * shown to the user, with the current limit and a suggested one.
 */
#include "monitor/VLMonitor.h"

#include <QStringList>
#include <algorithm>

namespace {

// One flag bit paired with its label; each bit is a single VLFSEventFlag value.
struct FlagLabel {
    quint32 bit;
    const char* label;
};

// In the order descriptions list them.
const FlagLabel kFlagLabels[] = {
    {kVLFSEventFlagHistoryDone, "历史事件发送完毕"},
    {kVLFSEventFlagMustScanSubDirs, "需要重新扫描"},
    {kVLFSEventFlagItemIsFile, "文件"},
    {kVLFSEventFlagItemIsDir, "目录"},
    {kVLFSEventFlagItemIsSymlink, "链接"},
    {kVLFSEventFlagItemCreated, "新建"},
    {kVLFSEventFlagItemRemoved, "删除"},
    {kVLFSEventFlagItemRenamed, "重命名"},
    {kVLFSEventFlagItemModified, "内容变更"},
    {kVLFSEventFlagItemInodeMetaMod, "Inode元信息变更"},
    {kVLFSEventFlagItemFinderInfoMod, "Finder元信息变更"},
    {kVLFSEventFlagItemXattrMod, "可执行属性变更"},
    {kVLFSEventFlagItemChangeOwner, "Owner变更"},
    // Bits only this platform's monitor sets.
    {kVLFSEventFlagKernelDropped, "内核丢弃事件"},
    {kVLFSEventFlagUnmount, "卸载"},
};

} // namespace

// Both derived values come from the same flags, so fileType and actionType always agree with
// eventFlags.
VLFSEventInfo::VLFSEventInfo(QString filePath, quint32 eventFlags, quint64 eventId)
    : eventId(eventId), m_filePath(std::move(filePath)), m_eventFlags(eventFlags),
      m_fileType(fileTypeWithEventFlags(eventFlags)), m_actionType(actionTypeWithEventFlags(eventFlags)) {}

// Example: flags 0x30000 (ItemIsFile | ItemIsDir) give Directory (1), because ItemIsDir is tested
// before ItemIsFile.
quint64 VLFSEventInfo::fileTypeWithEventFlags(quint32 eventFlags) {
    if (eventFlags & kVLFSEventFlagItemIsSymlink) {
        return kVLFSEventFileTypeSymbolicLink;
    }
    if (eventFlags & kVLFSEventFlagItemIsDir) {
        return kVLFSEventFileTypeDirectory;
    }
    if (eventFlags & kVLFSEventFlagItemIsFile) {
        return kVLFSEventFileTypeFile;
    }
    return kVLFSEventFileTypeUnknown;
}

// Example: ItemRemoved | ItemRenamed (0xA00), as a move out of the folder reports, gives Removed
// (2), not Renamed. ItemInodeMetaMod alone (0x400) gives 0.
qint64 VLFSEventInfo::actionTypeWithEventFlags(quint32 eventFlags) {
    if (eventFlags & kVLFSEventFlagMustScanSubDirs) {
        return kVLFSEventActionTypeRescan;
    }
    if (eventFlags & kVLFSEventFlagItemRemoved) {
        return kVLFSEventActionTypeRemoved;
    }
    if (eventFlags & kVLFSEventFlagItemRenamed) {
        return kVLFSEventActionTypeRenamed;
    }
    if (eventFlags & (kVLFSEventFlagItemModified | kVLFSEventFlagItemCreated)) {
        return kVLFSEventActionTypeCreatedOrModified;
    }
    return kVLFSEventActionTypeNone;
}

// Type labels come before action labels because of the table order. For example, ItemCreated |
// ItemIsFile lists the file label, then the created label. Flags of 0 give an empty string.
QString VLFSEventInfo::descriptionFromEventFlag(quint32 eventFlags) {
    QStringList labels;
    for (const FlagLabel& entry : kFlagLabels) {
        if (eventFlags & entry.bit) {
            labels << QString::fromUtf8(entry.label);
        }
    }
    return labels.join(QStringLiteral(" | "));
}

// The leading and trailing newlines put each record in its own block when several are printed in a
// row.
QString VLFSEventInfo::description() const {
    const QString object =
        QStringLiteral("<VLFSEventInfo: 0x%1>").arg(reinterpret_cast<quintptr>(this), 0, 16);
    return QStringLiteral("\n%1 - ID:%2 - \"%3\"\nVLFSEventActionType: %4 ( %5 )\n\n")
        .arg(object)
        .arg(eventId)
        .arg(m_filePath)
        .arg(m_actionType)
        .arg(descriptionFromEventFlag(m_eventFlags));
}

QString VLMonitorWatchLimitMessage(quint64 limit) {
    // Suggest at least the common value, and always more than what is set now.
    const quint64 suggested = std::max<quint64>(524288, limit * 2);
    return QString::fromUtf8("沃棱无法实时监视同步目录中的全部文件夹：已达到系统允许的文件监视数量上限"
                             "（fs.inotify.max_user_watches = %1）。其余文件夹的改动会通过定期扫描同步，"
                             "但会有延迟。如需提高上限，请在终端执行“sudo sysctl "
                             "fs.inotify.max_user_watches=%2”，并新建文件 "
                             "/etc/sysctl.d/90-vorlen.conf，写入一行“fs.inotify.max_user_watches=%2”，"
                             "使设置在重启后依然有效。")
        .arg(limit)
        .arg(suggested);
}
