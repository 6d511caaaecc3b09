#pragma once

#include "protocol/VLBinarySerializer.h"

#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <memory>
#include <optional>

// Name of the notification posted whenever used or maximum storage is set on a user record.
inline constexpr const char* VLDiskUsageChangeNotification = "com.vorlen.diskusage.change";

// Login statuses that carry more than the user record.
inline constexpr qint64 VLLoginStatusMergeable = 10234;  // legacy accounts can be merged in
inline constexpr qint64 VLLoginStatusLegacyOnly = 10235; // legacy account without a passport one

// The current user: the wire fields of the user record plus what the account client keeps.
// Owned and changed by the account client on the main queue.
class VLUserInfo : public VLBinarySerializable {
public:
    // Reads the user record (status, uid, sid, tree version, storage, one trailing string).
    bool initWithData(VLDataReader& data);

    qint64 status = 0;
    quint64 uid = 0;
    QByteArray sid;
    quint32 currentTreeVersion = 0;
    QVariant credential; // the passport credential (kept by the passport client's type)
    QString userName;
    bool alreadySetSyncPath = false;
    bool isDatabaseUpdate = false;

    quint64 maxStorage() const { return m_maxStorage; }
    quint64 usedStorage() const { return m_usedStorage; }
    // Store the value, then post VLDiskUsageChangeNotification (object: this record), every call.
    void setMaxStorage(quint64 bytes);
    void setUsedStorage(quint64 bytes);

    const QString& vorlenPath() const { return m_vorlenPath; }
    // Stores the path, marks the folder chosen and records the account in the login history.
    void setVorlenPath(const QString& path);
    // The path with its last component shown as the file manager names it.
    QString displayVorlenPath() const;
    void addToHistory() const;
    void removeVorlenPathInHistory() const;
    // "已使用 <used> / 共 <max>", human-readable byte counts.
    QString diskUsage() const;

    QString description() const override;
    QJsonObject toJSON() const override;

private:
    quint64 m_maxStorage = 0;
    quint64 m_usedStorage = 0;
    QString m_vorlenPath;
};

class VLMergeInfo : public VLBinarySerializable {
public:
    bool initWithData(VLDataReader& data);
    quint64 ostrelId = 0;
    quint32 type = 0;
    QString email;
    QString phone;
    QString nickName;
    QString description() const override;
    QJsonObject toJSON() const override;
};

class VLLoginResult : public VLBinarySerializable {
public:
    bool initWithData(VLDataReader& data);
    std::shared_ptr<VLUserInfo> user;
    QList<std::shared_ptr<VLMergeInfo>> mergeInfos; // only for status 10234
    quint64 ostrelId = 0;
    QString description() const override;
    QJsonObject toJSON() const override;
};

class VLAuthcodeResult : public VLBinarySerializable {
public:
    bool initWithData(VLDataReader& data);
    QByteArray authcode;
    QString description() const override;
    QJsonObject toJSON() const override;
};

// A check code typed for a passport captcha and the captcha's id; both must be present.
class VLOstrelCheckCodeInfo {
public:
    static std::optional<VLOstrelCheckCodeInfo> checkCode(const QString& checkCode, const QString& ccid);
    const QString& checkCode() const { return m_checkCode; }
    const QString& ccid() const { return m_ccid; }

private:
    VLOstrelCheckCodeInfo(QString code, QString ccid)
        : m_checkCode(std::move(code)), m_ccid(std::move(ccid)) {}
    QString m_checkCode;
    QString m_ccid;
};

// Login with a passport access token (type 17).
class VLLoginSerializer : public VLBinarySerializer {
public:
    static std::shared_ptr<VLLoginSerializer> serializer() { return std::make_shared<VLLoginSerializer>(); }
    quint8 requestType() const override { return 17; }
    std::optional<QByteArray> requestContent() override;
    std::shared_ptr<VLBinarySerializable> responseContentObjectWithData(VLDataReader& data) override;
    QJsonObject toJSON() const override;
    QString accessToken;
};

// Service activation for a passport account (type 18).
class VLActiveSiteSerializer : public VLBinarySerializer {
public:
    static std::shared_ptr<VLActiveSiteSerializer> serializer() {
        return std::make_shared<VLActiveSiteSerializer>();
    }
    quint8 requestType() const override { return 18; }
    std::optional<QByteArray> requestContent() override;
    std::shared_ptr<VLBinarySerializable> responseContentObjectWithData(VLDataReader& data) override;
    QJsonObject toJSON() const override;
    quint64 ostrelId = 0;
};

// Merge of a legacy account into a passport account (type 19). Its session id is the one the
// caller filled in; a re-login does not replace it.
class VLMergeAccountSerializer : public VLBinarySerializer {
public:
    static std::shared_ptr<VLMergeAccountSerializer> serializer() {
        return std::make_shared<VLMergeAccountSerializer>();
    }
    quint8 requestType() const override { return 19; }
    std::optional<QByteArray> requestContent() override;
    std::shared_ptr<VLBinarySerializable> responseContentObjectWithData(VLDataReader& data) override;
    QJsonObject toJSON() const override;
    quint64 ostrelId = 0;
    QString token;
    QByteArray sid;
    quint8 mergeType = 0;
};

// Auth code for the current session (type 4).
class VLAuthcodeSerializer : public VLBinarySerializer {
public:
    static std::shared_ptr<VLAuthcodeSerializer> serializer() {
        return std::make_shared<VLAuthcodeSerializer>();
    }
    quint8 requestType() const override { return 4; }
    std::optional<QByteArray> requestContent() override;
    void setSessionID(const QByteArray& newSid) override { sid = newSid; }
    std::shared_ptr<VLBinarySerializable> responseContentObjectWithData(VLDataReader& data) override;
    QJsonObject toJSON() const override;
    QByteArray sid;
};

// "1.5 MB"-style byte counts (binary units).
QString vl_stringWithByteCount(quint64 bytes);
