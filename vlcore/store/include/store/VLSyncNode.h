#pragma once

#include "index/VLFileIdentity.h"
#include "store/VLManagedObject.h"
#include "store/VLStoreTypes.h"

#include <QByteArray>
#include <QString>
#include <optional>
#include <vector>

class VLSyncTree;
class VLSyncAction;
struct VLFile;

// One file or folder inside the Vorlen folder, with its local and its server state.
class VLSyncNode : public VLManagedObject {
public:
    static constexpr VLEntity kEntity = VLEntity::SyncNode;

    static std::shared_ptr<VLSyncNode> node();

    // Relative to the Vorlen folder, starting with "/", no trailing "/".
    VL_MANAGED_ATTRIBUTE(QString, path, setPath)
    VL_MANAGED_ATTRIBUTE(qint16, status, setStatus)
    VL_MANAGED_ATTRIBUTE(qint16, localActionType, setLocalActionType)
    VL_MANAGED_ATTRIBUTE(qint16, serverActionType, setServerActionType)
    VL_MANAGED_ATTRIBUTE(QString, localGcid, setLocalGcid)
    VL_MANAGED_ATTRIBUTE(QString, serverGcid, setServerGcid)
    VL_MANAGED_ATTRIBUTE(QString, localMD5, setLocalMD5)
    VL_MANAGED_ATTRIBUTE(QByteArray, localSelvoID, setLocalSelvoID)
    VL_MANAGED_ATTRIBUTE(QByteArray, serverSelvoID, setServerSelvoID)
    VL_MANAGED_ATTRIBUTE(qint64, localTimestamp, setLocalTimestamp)
    VL_MANAGED_ATTRIBUTE(qint64, serverTimestamp, setServerTimestamp)
    VL_MANAGED_ATTRIBUTE(qint64, localFileSize, setLocalFileSize)
    VL_MANAGED_ATTRIBUTE(qint64, serverFileSize, setServerFileSize)
    VL_MANAGED_ATTRIBUTE(QString, deleteGcid, setDeleteGcid)
    VL_MANAGED_ATTRIBUTE(qint64, scanVersion, setScanVersion)
    VL_MANAGED_ATTRIBUTE(qint64, retryCount, setRetryCount)
    VL_MANAGED_ATTRIBUTE(qint64, syncingTimestamp, setSyncingTimestamp)
    VL_MANAGED_ATTRIBUTE(bool, error, setError)
    VL_MANAGED_ATTRIBUTE(QString, errorMessage, setErrorMessage)
    // The local file's inode, modification and change time (nanoseconds) as a stat showed them
    // after the client's own last change to it; 0 on a record from before these were kept.
    VL_MANAGED_ATTRIBUTE(qint64, localInode, setLocalInode)
    VL_MANAGED_ATTRIBUTE(qint64, localMtimeNs, setLocalMtimeNs)
    VL_MANAGED_ATTRIBUTE(qint64, localCtimeNs, setLocalCtimeNs)

public:
    VLSyncNode() : VLManagedObject(kEntity) {}
    ~VLSyncNode() override;

    // The two folder flags are optional in the store; an absent flag reads as false.
    bool localIsDir() const { return m_localIsDir.value_or(false); }
    bool serverIsDir() const { return m_serverIsDir.value_or(false); }
    std::optional<bool> localIsDirValue() const { return m_localIsDir; }
    std::optional<bool> serverIsDirValue() const { return m_serverIsDir; }
    void setLocalIsDir(std::optional<bool> value);
    void setServerIsDir(std::optional<bool> value);

    // Relationships. syncTree() and actions() see unsaved changes; a deleted target reads as null.
    std::shared_ptr<VLSyncTree> syncTree() const;
    void setSyncTree(const std::shared_ptr<VLSyncTree>& tree);
    VLObjectID syncTreeID() const { return m_syncTreeID; }
    std::vector<std::shared_ptr<VLSyncAction>> actions() const; // by actionTime
    void addActionsObject(const std::shared_ptr<VLSyncAction>& action);
    void removeActionsObject(const std::shared_ptr<VLSyncAction>& action);

    // In-memory flags, never stored. needIndex reads true until set otherwise; isConflicting reads
    // false until set otherwise. While either differs from its default the context keeps the
    // object alive, so the flag is not lost when no one else holds the node.
    bool needIndex() const { return m_needIndex; }
    void setNeedIndex(bool value);
    bool isConflicting() const { return m_isConflicting; }
    void setIsConflicting(bool value);

    // vorlenPath of the current user with path appended.
    QString fullPath() const;
    // Records the local file's facts (size, whole-second time, inode, times) from a stat.
    void recordLocalFileIdentity(const VLFileIdentity& identity);
    VLFileRecord localFileRecord() const;
    // Whether the file at the node's path is still what the store recorded (see
    // VLCompareFileWithRecord). A record from before the inode and times were kept takes them
    // from this stat when its size and whole-second time still match.
    bool isLocalFileUnchanged(const VLFileIdentity& now);
    // The one answer to "may this local item be removed?" (a deletion on the server, an
    // exclusion, leaving a shared folder): no edit is on its way, and a file is unchanged since
    // it was recorded and holds the content both sides last agreed on. A folder answers yes here;
    // it goes only when each item in it may go. now is a stat of the node's path.
    bool mayRemoveLocalItem(const VLFileIdentity& now);

    // What the node needs from its two pending changes.
    VLNodeCheckResult check() const;
    // The file description handed to the commit manager. For a deletion (actionType 2) the node's
    // content ids and file-service ids are cleared.
    VLFile fileWithActionType(quint8 actionType);

private:
    void bindColumns(VLSqliteStatement& statement, int firstIndex) const override;
    void readColumns(const VLSqliteStatement& statement, int firstColumn) override;
    void updatePin();
    friend class VLManagedObjectContext; // applies the store's scan mark without a write

    VLObjectID m_syncTreeID;
    std::optional<bool> m_localIsDir;
    std::optional<bool> m_serverIsDir;
    bool m_needIndex = true;
    bool m_isConflicting = false;
};
