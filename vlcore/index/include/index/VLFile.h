#pragma once

#include <QByteArray>
#include <QString>

// One file's facts handed to the commit and transfer managers; in memory only. The field order is
// the order in which a commit entry reads them.
struct VLFile {
    QString localPath;  // full local path
    QString serverPath; // node path relative to the Vorlen folder
    bool isDirectory = false;
    QString md5;
    QString gcid;     // new content id; null for a deletion
    QString oldGcid;  // previous content id
    QString selvoId;  // file-service id as text
    quint64 size = 0; // all bits set for a deletion
    quint64 modifiedTime = 0;
    quint64 actionTime = 0;
    quint64 nsid = 0;
    quint32 version = 0xFFFFFFFFu; // version to commit against; all bits set when none is known
    quint8 actionType = 0;         // 1 create or modify, 2 delete
    quint64 syncType = 0;          // 0 upload side (from a node), 1 download side
    quint8 joinShareType = 0;
    QByteArray actionId; // filled by the commit message
    quint64 status = 0;
    QString statusMsg;

    static constexpr quint64 kDeletedSize = ~quint64(0);
    static constexpr quint32 kUnknownVersion = 0xFFFFFFFFu;

    VLFile() = default;
    explicit VLFile(QString path) : localPath(std::move(path)) {}
    static VLFile initWithLocalPath(const QString& path) { return VLFile(path); }

    // At most 10 MiB.
    bool isSmallFile() const { return size < 10485761; }
    // Status 2 and 3 are failures.
    bool isStatusOK() const { return status != 2 && status != 3; }
};
