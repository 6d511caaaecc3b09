#pragma once

#include <QByteArray>
#include <vector>

// Decoding of the records an inotify descriptor returns from read(). Pure functions, so the rules
// can be tested with tables and the monitor can be fed synthetic records.

struct VLInotifyRawEvent {
    int wd = -1;
    quint32 mask = 0;
    quint32 cookie = 0;
    QByteArray name; // the child's name as the kernel gives it, without its NUL padding; empty for
                     // events on the watched folder itself
    bool operator==(const VLInotifyRawEvent& other) const {
        return wd == other.wd && mask == other.mask && cookie == other.cookie && name == other.name;
    }
};

// Splits a buffer into its records. A record whose header or name would run past the end of the
// buffer ends the decoding: it and what follows are not returned, and *consumed (when given) is the
// number of bytes of the complete records before it.
std::vector<VLInotifyRawEvent> VLInotifyDecodeBuffer(const char* data, qsizetype size,
                                                     qsizetype* consumed = nullptr);
inline std::vector<VLInotifyRawEvent> VLInotifyDecodeBuffer(const QByteArray& bytes,
                                                            qsizetype* consumed = nullptr) {
    return VLInotifyDecodeBuffer(bytes.constData(), bytes.size(), consumed);
}

// One record in the kernel's layout (the name NUL-padded to a multiple of the header's alignment).
QByteArray VLInotifyEncodeEvent(int wd, quint32 mask, quint32 cookie, const QByteArray& name = {});

// The event flag bits (VLFSEventFlag) one record stands for on its own. Moves need their partner
// record and the watch table to be classified fully; this gives the ItemRenamed of either half.
// Records that carry no change of an item (IN_IGNORED, IN_Q_OVERFLOW, IN_UNMOUNT, opens, reads,
// closes without writing) give 0; the monitor handles those itself.
quint32 VLFSEventFlagsForInotifyMask(quint32 mask);
