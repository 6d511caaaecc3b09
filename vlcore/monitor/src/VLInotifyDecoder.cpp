/*
 * Converts between the bytes that read() returns from an inotify descriptor and per-event records,
 * and maps one inotify mask to the monitor's flag bits. VLInotifyDecodeBuffer splits a buffer into
 * whole records. VLInotifyEncodeEvent builds one record in the same layout, so buffers injected by
 * tests decode like real reads.
 */
#include "monitor/VLInotifyDecoder.h"

#include "monitor/VLMonitor.h"

#include <cstring>
#include <sys/inotify.h>

std::vector<VLInotifyRawEvent> VLInotifyDecodeBuffer(const char* data, qsizetype size, qsizetype* consumed) {
    std::vector<VLInotifyRawEvent> events;
    constexpr qsizetype headerSize = sizeof(struct inotify_event);
    qsizetype offset = 0;
    // A null buffer, or a tail shorter than a header, ends decoding; with null data, consumed is
    // 0.
    while (data && size - offset >= headerSize) {
        struct inotify_event header;
        std::memcpy(&header, data + offset, headerSize); // the buffer need not be aligned
        const qsizetype nameLength = header.len;
        // A name that runs past the end stops decoding, and consumed then points at that record's
        // header, so a caller can keep the incomplete tail.
        if (nameLength > size - offset - headerSize) {
            break;
        }
        VLInotifyRawEvent event;
        event.wd = header.wd;
        event.mask = header.mask;
        event.cookie = header.cookie;
        const char* name = data + offset + headerSize;
        // The name field is padded with NULs up to len; qstrnlen cuts at the first NUL. A name
        // that fills len without a NUL keeps all len bytes.
        event.name = QByteArray(name, qstrnlen(name, static_cast<uint>(nameLength)));
        events.push_back(std::move(event));
        offset += headerSize + nameLength;
    }
    if (consumed) {
        *consumed = offset;
    }
    return events;
}

QByteArray VLInotifyEncodeEvent(int wd, quint32 mask, quint32 cookie, const QByteArray& name) {
    struct inotify_event header {};
    header.wd = wd;
    header.mask = mask;
    header.cookie = cookie;
    quint32 length = 0;
    if (!name.isEmpty()) {
        const quint32 align = alignof(struct inotify_event);
        // The name plus its NUL, rounded up to the record's alignment. Example: "a.txt" is 5 + 1 =
        // 6 bytes, which rounds up to 8 with an alignment of 4. An empty name gives len 0.
        length = (static_cast<quint32>(name.size()) + 1 + align - 1) / align * align;
    }
    header.len = length;
    QByteArray out(reinterpret_cast<const char*>(&header), sizeof(header));
    QByteArray padded = name;
    padded.append(QByteArray(static_cast<qsizetype>(length) - name.size(), '\0'));
    out.append(padded);
    return out;
}

quint32 VLFSEventFlagsForInotifyMask(quint32 mask) {
    // Without IN_ISDIR the item counts as a file.
    const quint32 type = (mask & IN_ISDIR) ? kVLFSEventFlagItemIsDir : kVLFSEventFlagItemIsFile;
    quint32 flags = 0;
    if (mask & IN_CREATE) {
        flags |= kVLFSEventFlagItemCreated;
    }
    if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
        flags |= kVLFSEventFlagItemModified;
    }
    if (mask & IN_DELETE) {
        flags |= kVLFSEventFlagItemRemoved;
    }
    if (mask & (IN_MOVED_FROM | IN_MOVED_TO)) {
        flags |= kVLFSEventFlagItemRenamed;
    }
    if (mask & IN_ATTRIB) {
        flags |= kVLFSEventFlagItemInodeMetaMod;
    }
    // Events on the watched folder itself.
    if (mask & IN_DELETE_SELF) {
        // Self events return fixed flags, so any other bits and the file default are dropped.
        return kVLFSEventFlagItemRemoved | kVLFSEventFlagItemIsDir;
    }
    if (mask & IN_MOVE_SELF) {
        return kVLFSEventFlagItemRenamed | kVLFSEventFlagItemIsDir;
    }
    // A mask with none of the handled bits, such as IN_IGNORED or IN_Q_OVERFLOW alone, gives 0
    // rather than a bare type bit, so callers can test the result.
    return flags ? (flags | type) : 0;
}
