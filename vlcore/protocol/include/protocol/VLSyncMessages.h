#pragma once

#include "index/VLFile.h"
#include "protocol/VLBinarySerializer.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class VLPingInfo : public VLBinarySerializable {
public:
    VLPingInfo() = default;
    VLPingInfo(quint64 nsid, quint32 version) : nsid(nsid), version(version) {}
    static std::shared_ptr<VLPingInfo> initWithNsid(quint64 nsid, quint32 version) {
        return std::make_shared<VLPingInfo>(nsid, version);
    }
    // The single entry the client pings with: nsid 0, version 1.
    static std::shared_ptr<VLPingInfo> rootPingInfo() { return initWithNsid(0, 1); }
    bool initWithData(VLDataReader& data);
    // Statuses of trees that the update step fetches.
    bool isUpdatable() const { return status == 0 || status == 3; }

    quint64 nsid = 0;
    quint32 version = 0;
    quint16 status = 0;
    QString path;
    QString description() const override;
    QJsonObject toJSON() const override;
};

class VLPingResult : public VLBinarySerializable {
public:
    bool initWithData(VLDataReader& data);
    quint32 newIP = 0;
    quint64 maxStorage = 0;
    quint64 usedStorage = 0;
    quint32 emailActiveStatus = 0;
    quint32 phoneActiveStatus = 0;
    quint32 isVIP = 0;
    QList<std::shared_ptr<VLPingInfo>> pingInfos;
    QByteArray sid; // copied from the ping message, so the result can feed an update
    QString newIPString() const;
    QString description() const override;
    QJsonObject toJSON() const override;
};

class VLUpdateAction : public VLBinarySerializable {
public:
    bool initWithData(VLDataReader& data);
    quint8 actionType = 0; // 1 set, 2 deleted
    bool isDir = false;
    QString filePath;
    QByteArray gcid;
    quint64 fileSize = 0;
    quint8 hostID = 0;
    quint64 modifiedTimestamp = 0;
    QByteArray selvoID;
    // The path's bytes were not valid UTF-8: filePath then holds them decoded with replacement
    // characters, for reports only. Such an entry is skipped by VLUpdateInfo.
    bool filePathIsInvalid = false;
    QString description() const override;
    QJsonObject toJSON() const override;
};

class VLUpdateInfo : public VLBinarySerializable {
public:
    bool initWithData(VLDataReader& data);
    quint64 nsid = 0;
    quint32 endVersion = 0;
    quint32 version = 0;
    quint8 updateType = 0;
    QList<std::shared_ptr<VLUpdateAction>> updateActions;
    // Entries left out of updateActions because their path is not valid UTF-8 (one bad name in a
    // shared folder must not stop the whole feed): "nsid N: <path with replacement characters>".
    QStringList skippedEntries;
    QString description() const override;
    QJsonObject toJSON() const override;
};

class VLUpdateFetchResult : public VLBinarySerializable {
public:
    bool initWithData(VLDataReader& data);
    quint64 maxStorage = 0;
    quint64 currentUsage = 0;
    QStringList hosts;
    QList<std::shared_ptr<VLUpdateInfo>> updateInfos;
    // Every tree's skipped entries (see VLUpdateInfo::skippedEntries), in reply order.
    QStringList skippedEntries;
    QString description() const override;
    QJsonObject toJSON() const override;
};

class VLTreeNode : public VLBinarySerializable {
public:
    // Type 0 or 2: a full entry; any other type: a folder entry (path and time only).
    bool initWithData(VLDataReader& data) { return initWithData(data, 0); }
    bool initWithData(VLDataReader& data, quint8 type);
    QString serverPath;
    QString fileHash;
    QString selvoId;
    quint64 modifyTime = 0;
    quint64 fileSize = 0;
    quint8 isDir = 0;
    quint8 hostId = 0;
    QString description() const override;
    QJsonObject toJSON() const override;
};

class VLNsidNode : public VLBinarySerializable {
public:
    bool initWithData(VLDataReader& data) { return initWithData(data, 0); }
    bool initWithData(VLDataReader& data, quint8 type);
    quint64 nsid = 0;
    QString path;
    quint32 treeCount = 0;
    QList<std::shared_ptr<VLTreeNode>> trees;
    QString description() const override;
    QJsonObject toJSON() const override;
};

class VLGetTreeResult : public VLBinarySerializable {
public:
    bool initWithData(VLDataReader& data);
    quint8 getType = 0;
    quint32 hostCount = 0;
    quint32 nsidCount = 0;
    QStringList hosts;
    QList<std::shared_ptr<VLNsidNode>> nsids;
    QString description() const override;
    QJsonObject toJSON() const override;
};

class VLCommitActionInfo : public VLBinarySerializable {
public:
    bool initWithData(VLDataReader& data);
    QByteArray actionId;
    quint32 status = 0;
    QString description() const override;
    QJsonObject toJSON() const override;
};

class VLCommitVersionInfo : public VLBinarySerializable {
public:
    bool initWithData(VLDataReader& data);
    quint64 nsid = 0;
    quint32 version = 0;
    QString description() const override;
    QJsonObject toJSON() const override;
};

class VLCommitResult : public VLBinarySerializable {
public:
    bool initWithData(VLDataReader& data);
    quint64 currentStorage = 0;
    quint64 maxStorage = 0;
    QList<std::shared_ptr<VLCommitActionInfo>> commitActionInfos;
    QList<std::shared_ptr<VLCommitVersionInfo>> commitVersionInfos;
    QString description() const override;
    QJsonObject toJSON() const override;
};

// Ping (type 5): which trees changed.
class VLPingSerializer : public VLBinarySerializer {
public:
    static std::shared_ptr<VLPingSerializer> serializer() { return std::make_shared<VLPingSerializer>(); }
    quint8 requestType() const override { return 5; }
    std::optional<QByteArray> requestContent() override;
    void setSessionID(const QByteArray& newSid) override { sid = newSid; }
    std::shared_ptr<VLBinarySerializable> responseContentObjectWithData(VLDataReader& data) override;
    QJsonObject toJSON() const override;
    QByteArray sid;
    QList<std::shared_ptr<VLPingInfo>> pingInfos;
};

// Update (type 6): the changes of the trees a ping reported.
class VLUpdateSerializer : public VLBinarySerializer {
public:
    static std::shared_ptr<VLUpdateSerializer> serializer() { return std::make_shared<VLUpdateSerializer>(); }
    quint8 requestType() const override { return 6; }
    std::optional<QByteArray> requestContent() override;
    void setSessionID(const QByteArray& newSid) override;
    std::shared_ptr<VLBinarySerializable> responseContentObjectWithData(VLDataReader& data) override;
    QJsonObject toJSON() const override;
    std::shared_ptr<VLPingResult> pingResult;
    // The version the local store holds for a tree (0 when it has none). The account client
    // answers from the sync store; called while the request body is built.
    std::function<quint32(quint64 nsid)> localVersionProvider;
};

// Get-tree (type 13): a listing of a tree.
class VLGetTreeSerializer : public VLBinarySerializer {
public:
    static std::shared_ptr<VLGetTreeSerializer> serializer() {
        return std::make_shared<VLGetTreeSerializer>();
    }
    quint8 requestType() const override { return 13; }
    std::optional<QByteArray> requestContent() override;
    void setSessionID(const QByteArray& newSid) override { sid = newSid; }
    std::shared_ptr<VLBinarySerializable> responseContentObjectWithData(VLDataReader& data) override;
    QJsonObject toJSON() const override;
    QByteArray sid;
    QString syncPath;
    quint8 getType = 0;
};

// Commit (type 7): new file versions and deletions. Each file gets a fresh 16-byte actionId the
// first time the body is built (stored into the shared VLFile, so the caller can match the
// outcomes); a replay after a re-login sends the same ids.
class VLCommitSerializer : public VLBinarySerializer {
public:
    static std::shared_ptr<VLCommitSerializer> serializer() { return std::make_shared<VLCommitSerializer>(); }
    quint8 requestType() const override { return 7; }
    std::optional<QByteArray> requestContent() override;
    void setSessionID(const QByteArray& newSid) override { sid = newSid; }
    // The result is read also after a non-zero status and travels as the error's userInfo.
    std::shared_ptr<VLBinarySerializable> responseContentObjectWithData(VLDataReader& data) override;
    QJsonObject toJSON() const override;
    QByteArray sid;
    QList<std::shared_ptr<VLFile>> filesToCommit;
    // Keep actionIds the files already carry instead of drawing new ones (reproducible output).
    bool keepGivenActionIds = false;

    // "." and the extension of the local path, or "" without one.
    static QString fileExtensionField(const QString& localPath);

private:
    bool m_actionIdsAssigned = false;
};
