/*
 * Encodes the requests and decodes the replies of four sync messages: ping, update, get-tree and
 * commit. Each serializer's requestContent writes its request body. Its
 * responseContentObjectWithData builds a result object whose initWithData methods pull fields in
 * wire order from one shared VLDataReader, checking the reader's error after a run of reads
 * instead of after each field. Repeated records go through readList, which first passes the count
 * to checkCount with a per-record minimum size. The update request reuses a VLPingResult from a
 * prior ping and sends only its updatable trees. Update actions whose path is not valid UTF-8 are
 * dropped and listed in skippedEntries instead of failing the reply.
 */
#include "protocol/VLSyncMessages.h"

#include "env/VLEnvironmentInfo.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QStringDecoder>

namespace {

// Smallest wire size of each repeated record, to refuse counts the reply cannot hold.
constexpr qsizetype kPingInfoMin = 8 + 4 + 2 + 4;
// Only the 4-byte length prefix of a string.
constexpr qsizetype kStringMin = 4;
// Covers nsid, endVersion, version, updateType and the action count: 21 bytes.
constexpr qsizetype kUpdateInfoMin = 8 + 4 + 4 + 1 + 4;
// Covers action type, isDir, path length, gcid length, size, hostID, timestamp and selvoID length:
// 31 bytes.
constexpr qsizetype kUpdateActionMin = 1 + 1 + 4 + 4 + 8 + 1 + 8 + 4;
// Covers nsid, path length prefix and tree count: 16 bytes.
constexpr qsizetype kNsidNodeMin = 8 + 4 + 4;
// A full tree node: path length, modifyTime, isDir, hash length, size, hostId and selvoId length,
// 30 bytes in all.
constexpr qsizetype kTreeNodeFullMin = 4 + 8 + 1 + 4 + 8 + 1 + 4;
// A folder-only node carries just a path length and modifyTime: 12 bytes.
constexpr qsizetype kTreeNodeFolderMin = 4 + 8;
// Covers the actionId length prefix and the 16-bit status.
constexpr qsizetype kCommitActionMin = 4 + 2;
// Covers nsid and version.
constexpr qsizetype kCommitVersionMin = 8 + 4;

// Reads count records of T, stopping at the first failure.
template <typename T, typename... Args>
bool readList(VLDataReader& data, quint32 count, qsizetype minSize, const char* what,
              QList<std::shared_ptr<T>>& out, Args... args) {
    // The count is checked against the minimum record size before any allocation, so a huge count
    // from a short reply fails at once.
    if (!data.checkCount(count, minSize, what)) {
        return false;
    }
    for (quint32 i = 0; i < count; ++i) {
        // Each record gets a fresh object. The extra args, such as the tree type, are forwarded to
        // its initWithData.
        auto item = std::make_shared<T>();
        if (!item->initWithData(data, args...)) {
            // On failure the records read so far stay in out; callers treat the whole list as
            // failed.
            return false;
        }
        out.append(item);
    }
    return true;
}

// A path from the server. One that is not valid UTF-8 reads as empty, which every reader of these
// replies skips, so one bad name costs its own entry rather than the whole reply.
QString readPath(VLDataReader& data) {
    const QByteArray bytes = data.vl_getData();
    if (data.hasError() || bytes.isEmpty()) {
        // A reader error or a zero-length path also yields an empty, non-null string.
        return QString("");
    }
    // A Stateless decoder carries no partial sequence between calls, so each path is judged on its
    // own bytes.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString path = decoder.decode(bytes);
    return decoder.hasError() ? QString("") : path;
}

bool readStrings(VLDataReader& data, quint32 count, const char* what, QStringList& out) {
    if (!data.checkCount(count, kStringMin, what)) {
        return false;
    }
    // The loop stops at the first reader error, so a short reply appends at most one bad string
    // before returning false.
    for (quint32 i = 0; i < count && !data.hasError(); ++i) {
        out.append(data.vl_getString());
    }
    return !data.hasError();
}

template <typename T> QJsonArray jsonList(const QList<std::shared_ptr<T>>& list) {
    QJsonArray array;
    for (const auto& item : list) {
        array.append(item->toJSON());
    }
    return array;
}

template <typename T> QString descriptionList(const QList<std::shared_ptr<T>>& list) {
    QStringList parts;
    for (const auto& item : list) {
        parts.append(item->description());
    }
    return parts.join(QStringLiteral(", "));
}

} // namespace

// ---- ping ---------------------------------------------------------------------------------

bool VLPingInfo::initWithData(VLDataReader& data) {
    // Wire order: nsid, version, status, then a length-prefixed path. An invalid path reads as
    // empty instead of failing.
    nsid = data.vl_getUInt64();
    version = data.vl_getUInt32();
    status = data.vl_getUInt16();
    path = readPath(data);
    return !data.hasError();
}

QString VLPingInfo::description() const {
    return QStringLiteral("{nsid:%1 version:%2 status:%3 path:%4}")
        .arg(nsid)
        .arg(version)
        .arg(status)
        .arg(path);
}

QJsonObject VLPingInfo::toJSON() const {
    return {{QStringLiteral("nsid"), vl_jsonU64(nsid)},
            {QStringLiteral("version"), static_cast<qint64>(version)},
            {QStringLiteral("status"), status},
            {QStringLiteral("path"), path}};
}

bool VLPingResult::initWithData(VLDataReader& data) {
    // Fixed fields in wire order, then the count of ping entries.
    newIP = data.vl_getUInt32();
    maxStorage = data.vl_getUInt64();
    usedStorage = data.vl_getUInt64();
    emailActiveStatus = data.vl_getUInt32();
    phoneActiveStatus = data.vl_getUInt32();
    isVIP = data.vl_getUInt32();
    const quint32 count = data.vl_getUInt32();
    return readList(data, count, kPingInfoMin, "ping entries", pingInfos) && !data.hasError();
}

QString VLPingResult::newIPString() const {
    return QStringLiteral("%1.%2.%3.%4")
        .arg((newIP >> 24) & 0xFF)
        .arg((newIP >> 16) & 0xFF)
        .arg((newIP >> 8) & 0xFF)
        .arg(newIP & 0xFF);
}

QString VLPingResult::description() const {
    return QStringLiteral("VLPingResult ip:%1 max:%2 used:%3 vip:%4 entries:[%5]")
        .arg(newIPString())
        .arg(maxStorage)
        .arg(usedStorage)
        .arg(isVIP)
        .arg(descriptionList(pingInfos));
}

QJsonObject VLPingResult::toJSON() const {
    return {{QStringLiteral("newIP"), static_cast<qint64>(newIP)},
            {QStringLiteral("maxStorage"), vl_jsonU64(maxStorage)},
            {QStringLiteral("usedStorage"), vl_jsonU64(usedStorage)},
            {QStringLiteral("emailActiveStatus"), static_cast<qint64>(emailActiveStatus)},
            {QStringLiteral("phoneActiveStatus"), static_cast<qint64>(phoneActiveStatus)},
            {QStringLiteral("isVIP"), static_cast<qint64>(isVIP)},
            {QStringLiteral("pingInfos"), jsonList(pingInfos)},
            {QStringLiteral("sid"), vl_lowerHex(sid)}};
}

std::optional<QByteArray> VLPingSerializer::requestContent() {
    QByteArray out;
    // The body is the length-prefixed session ID, then the entry count, then each entry's nsid and
    // version. Status and path are not sent.
    vl_appendDataAndLength(out, sid);
    vl_appendUInt32(out, static_cast<quint32>(pingInfos.size()));
    for (const auto& info : pingInfos) {
        vl_appendUInt64(out, info->nsid);
        vl_appendUInt32(out, info->version);
    }
    return out;
}

std::shared_ptr<VLBinarySerializable> VLPingSerializer::responseContentObjectWithData(VLDataReader& data) {
    auto object = readStatusThen<VLPingResult>(data);
    // The session ID is copied only onto an actual VLPingResult, so any other object from
    // readStatusThen passes through unchanged.
    if (auto result = std::dynamic_pointer_cast<VLPingResult>(object)) {
        result->sid = sid;
    }
    return object;
}

QJsonObject VLPingSerializer::toJSON() const {
    QJsonArray infos;
    for (const auto& info : pingInfos) {
        infos.append(QJsonObject{{QStringLiteral("nsid"), vl_jsonU64(info->nsid)},
                                 {QStringLiteral("version"), static_cast<qint64>(info->version)}});
    }
    return {{QStringLiteral("sid"), vl_lowerHex(sid)}, {QStringLiteral("pingInfos"), infos}};
}

// ---- update -------------------------------------------------------------------------------

bool VLUpdateAction::initWithData(VLDataReader& data) {
    actionType = data.vl_getUInt8();
    // Any nonzero byte counts as a directory.
    isDir = data.vl_getUInt8() != 0;
    // Read as bytes: a path that is not valid UTF-8 fails this entry only, not the whole reply.
    const QByteArray pathBytes = data.vl_getData();
    // Decoding happens only when the read succeeded, so after a reader error filePath and the flag
    // keep their previous values.
    if (!data.hasError()) {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        // An empty path skips the decoder, so its error flag stays false and the entry is kept.
        filePath = pathBytes.isEmpty() ? QString("") : QString(decoder.decode(pathBytes));
        filePathIsInvalid = decoder.hasError();
    }
    // Reading continues after a bad path so the reader stays aligned for the next action.
    gcid = data.vl_getData();
    fileSize = data.vl_getUInt64();
    hostID = data.vl_getUInt8();
    modifiedTimestamp = data.vl_getUInt64();
    selvoID = data.vl_getData();
    return !data.hasError();
}

QString VLUpdateAction::description() const {
    return QStringLiteral("{type:%1 dir:%2 path:%3 gcid:%4 size:%5}")
        .arg(actionType)
        .arg(isDir)
        .arg(filePath, vl_lowerHex(gcid))
        .arg(fileSize);
}

QJsonObject VLUpdateAction::toJSON() const {
    return {{QStringLiteral("actionType"), actionType},
            {QStringLiteral("isDir"), isDir},
            {QStringLiteral("filePath"), filePath},
            {QStringLiteral("gcid"), vl_lowerHex(gcid)},
            {QStringLiteral("fileSize"), vl_jsonU64(fileSize)},
            {QStringLiteral("hostID"), hostID},
            {QStringLiteral("modifiedTimestamp"), vl_jsonU64(modifiedTimestamp)},
            {QStringLiteral("selvoID"), vl_lowerHex(selvoID)}};
}

bool VLUpdateInfo::initWithData(VLDataReader& data) {
    nsid = data.vl_getUInt64();
    endVersion = data.vl_getUInt32();
    version = data.vl_getUInt32();
    updateType = data.vl_getUInt8();
    const quint32 count = data.vl_getUInt32();
    // A reader error fails the whole tree update, unlike a bad path.
    if (!readList(data, count, kUpdateActionMin, "changes", updateActions) || data.hasError()) {
        return false;
    }
    // Actions with undecodable paths are removed and recorded as "nsid N: path", e.g. "nsid 7: "
    // plus the decoded text, so later code sees only usable actions.
    for (auto it = updateActions.begin(); it != updateActions.end();) {
        if ((*it)->filePathIsInvalid) {
            skippedEntries.append(QStringLiteral("nsid %1: %2").arg(nsid).arg((*it)->filePath));
            it = updateActions.erase(it);
        } else {
            ++it;
        }
    }
    return true;
}

QString VLUpdateInfo::description() const {
    return QStringLiteral("{nsid:%1 end:%2 version:%3 type:%4 changes:[%5]}")
        .arg(nsid)
        .arg(endVersion)
        .arg(version)
        .arg(updateType)
        .arg(descriptionList(updateActions));
}

QJsonObject VLUpdateInfo::toJSON() const {
    return {{QStringLiteral("nsid"), vl_jsonU64(nsid)},
            {QStringLiteral("endVersion"), static_cast<qint64>(endVersion)},
            {QStringLiteral("version"), static_cast<qint64>(version)},
            {QStringLiteral("updateType"), updateType},
            {QStringLiteral("updateActions"), jsonList(updateActions)}};
}

bool VLUpdateFetchResult::initWithData(VLDataReader& data) {
    maxStorage = data.vl_getUInt64();
    currentUsage = data.vl_getUInt64();
    // The host list precedes the tree updates; a failure in either fails the reply.
    const quint32 hostCount = data.vl_getUInt32();
    if (!readStrings(data, hostCount, "hosts", hosts)) {
        return false;
    }
    const quint32 count = data.vl_getUInt32();
    if (!readList(data, count, kUpdateInfoMin, "tree updates", updateInfos) || data.hasError()) {
        return false;
    }
    // Gathers every tree's skipped entries into one list on the result.
    for (const auto& info : updateInfos) {
        skippedEntries.append(info->skippedEntries);
    }
    return true;
}

QString VLUpdateFetchResult::description() const {
    return QStringLiteral("VLUpdateFetchResult max:%1 usage:%2 hosts:[%3] updates:[%4]")
        .arg(maxStorage)
        .arg(currentUsage)
        .arg(hosts.join(QStringLiteral(", ")), descriptionList(updateInfos));
}

QJsonObject VLUpdateFetchResult::toJSON() const {
    return {{QStringLiteral("maxStorage"), vl_jsonU64(maxStorage)},
            {QStringLiteral("currentUsage"), vl_jsonU64(currentUsage)},
            {QStringLiteral("hosts"), QJsonArray::fromStringList(hosts)},
            {QStringLiteral("updateInfos"), jsonList(updateInfos)}};
}

void VLUpdateSerializer::setSessionID(const QByteArray& newSid) {
    // Without a pingResult there is nowhere to store the session ID, and the call does nothing.
    if (pingResult) {
        pingResult->sid = newSid;
    }
}

std::optional<QByteArray> VLUpdateSerializer::requestContent() {
    QByteArray out;
    // Without a pingResult an empty session ID and zero trees are sent.
    vl_appendDataAndLength(out, pingResult ? pingResult->sid : QByteArray());
    // A constant 1 is always written here.
    vl_appendUInt32(out, 1);
    QList<std::shared_ptr<VLPingInfo>> trees;
    if (pingResult) {
        for (const auto& info : pingResult->pingInfos) {
            if (info->isUpdatable()) {
                trees.append(info);
            }
        }
    }
    // The count is taken after filtering, so it always matches the number of entries that follow.
    vl_appendUInt32(out, static_cast<quint32>(trees.size()));
    for (const auto& info : trees) {
        vl_appendUInt64(out, info->nsid);
        // Local version from the provider, or 0 when none is set, followed by the server version
        // from the ping.
        vl_appendUInt32(out, localVersionProvider ? localVersionProvider(info->nsid) : 0);
        vl_appendUInt32(out, info->version);
        vl_appendString(out, info->path);
        // A constant 1 closes each entry.
        vl_appendUInt8(out, 1);
    }
    return out;
}

std::shared_ptr<VLBinarySerializable> VLUpdateSerializer::responseContentObjectWithData(VLDataReader& data) {
    return readStatusThen<VLUpdateFetchResult>(data);
}

QJsonObject VLUpdateSerializer::toJSON() const {
    return {{QStringLiteral("pingResult"), pingResult ? pingResult->toJSON() : QJsonObject()}};
}

// ---- get-tree -----------------------------------------------------------------------------

bool VLTreeNode::initWithData(VLDataReader& data, quint8 type) {
    serverPath = readPath(data);
    modifyTime = data.vl_getUInt64();
    // Types 0 and 2 carry full file records. Any other type is a folder-only record, whose
    // remaining fields are reset so that no values linger from earlier use.
    if (type == 0 || type == 2) {
        isDir = data.vl_getUInt8();
        fileHash = data.vl_getString();
        fileSize = data.vl_getUInt64();
        hostId = data.vl_getUInt8();
        selvoId = data.vl_getString();
    } else {
        isDir = 1;
        fileHash.clear();
        fileSize = 0;
        hostId = 0;
        selvoId.clear();
    }
    return !data.hasError();
}

QString VLTreeNode::description() const {
    return QStringLiteral("{path:%1 dir:%2 size:%3}").arg(serverPath).arg(isDir).arg(fileSize);
}

QJsonObject VLTreeNode::toJSON() const {
    return {{QStringLiteral("serverPath"), serverPath},
            {QStringLiteral("modifyTime"), vl_jsonU64(modifyTime)},
            {QStringLiteral("isDir"), isDir},
            {QStringLiteral("fileHash"), fileHash},
            {QStringLiteral("fileSize"), vl_jsonU64(fileSize)},
            {QStringLiteral("hostId"), hostId},
            {QStringLiteral("selvoId"), selvoId}};
}

bool VLNsidNode::initWithData(VLDataReader& data, quint8 type) {
    nsid = data.vl_getUInt64();
    path = readPath(data);
    treeCount = data.vl_getUInt32();
    // The minimum record size follows the same type split as VLTreeNode, so checkCount matches
    // what each node will read.
    const qsizetype minimum = (type == 0 || type == 2) ? kTreeNodeFullMin : kTreeNodeFolderMin;
    return readList(data, treeCount, minimum, "tree entries", trees, type) && !data.hasError();
}

QString VLNsidNode::description() const {
    return QStringLiteral("{nsid:%1 path:%2 trees:[%3]}").arg(nsid).arg(path, descriptionList(trees));
}

QJsonObject VLNsidNode::toJSON() const {
    return {{QStringLiteral("nsid"), vl_jsonU64(nsid)},
            {QStringLiteral("path"), path},
            {QStringLiteral("treeCount"), static_cast<qint64>(treeCount)},
            {QStringLiteral("trees"), jsonList(trees)}};
}

bool VLGetTreeResult::initWithData(VLDataReader& data) {
    getType = data.vl_getUInt8();
    if (data.hasError()) {
        return false;
    }
    // Types 0, 2 and 4 send hosts and full nodes; 1 and 5 send only folder nodes. Any other type
    // reads nothing more and succeeds with empty lists.
    switch (getType) {
    case 0:
    case 2:
    case 4:
        hostCount = data.vl_getUInt32();
        if (!readStrings(data, hostCount, "hosts", hosts)) {
            return false;
        }
        nsidCount = data.vl_getUInt32();
        // Type 4 is parsed with node type 0, so its nodes are read as full records.
        return readList(data, nsidCount, kNsidNodeMin, "trees", nsids, quint8(0)) && !data.hasError();
    case 1:
    case 5:
        nsidCount = data.vl_getUInt32();
        // Node type 1 selects the folder-only layout.
        return readList(data, nsidCount, kNsidNodeMin, "trees", nsids, quint8(1)) && !data.hasError();
    default:
        return true;
    }
}

QString VLGetTreeResult::description() const {
    return QStringLiteral("VLGetTreeResult type:%1 hosts:[%2] nsids:[%3]")
        .arg(getType)
        .arg(hosts.join(QStringLiteral(", ")), descriptionList(nsids));
}

QJsonObject VLGetTreeResult::toJSON() const {
    return {{QStringLiteral("getType"), getType},
            {QStringLiteral("hostCount"), static_cast<qint64>(hostCount)},
            {QStringLiteral("nsidCount"), static_cast<qint64>(nsidCount)},
            {QStringLiteral("hosts"), QJsonArray::fromStringList(hosts)},
            {QStringLiteral("nsids"), jsonList(nsids)}};
}

std::optional<QByteArray> VLGetTreeSerializer::requestContent() {
    QByteArray out;
    // The body is the session ID, the sync path and the requested getType.
    vl_appendDataAndLength(out, sid);
    vl_appendString(out, syncPath);
    vl_appendUInt8(out, getType);
    return out;
}

std::shared_ptr<VLBinarySerializable> VLGetTreeSerializer::responseContentObjectWithData(VLDataReader& data) {
    return readStatusThen<VLGetTreeResult>(data);
}

QJsonObject VLGetTreeSerializer::toJSON() const {
    return {{QStringLiteral("sid"), vl_lowerHex(sid)},
            {QStringLiteral("syncPath"), syncPath},
            {QStringLiteral("getType"), getType}};
}

// ---- commit -------------------------------------------------------------------------------

bool VLCommitActionInfo::initWithData(VLDataReader& data) {
    // actionId is raw length-prefixed bytes, shown as hex in description and toJSON.
    actionId = data.vl_getData();
    status = data.vl_getUInt16();
    return !data.hasError();
}

QString VLCommitActionInfo::description() const {
    return QStringLiteral("{actionId:%1 status:%2}").arg(vl_lowerHex(actionId)).arg(status);
}

QJsonObject VLCommitActionInfo::toJSON() const {
    return {{QStringLiteral("actionId"), vl_lowerHex(actionId)},
            {QStringLiteral("status"), static_cast<qint64>(status)}};
}

bool VLCommitVersionInfo::initWithData(VLDataReader& data) {
    nsid = data.vl_getUInt64();
    version = data.vl_getUInt32();
    return !data.hasError();
}

QString VLCommitVersionInfo::description() const {
    return QStringLiteral("{nsid:%1 version:%2}").arg(nsid).arg(version);
}

QJsonObject VLCommitVersionInfo::toJSON() const {
    return {{QStringLiteral("nsid"), vl_jsonU64(nsid)},
            {QStringLiteral("version"), static_cast<qint64>(version)}};
}

bool VLCommitResult::initWithData(VLDataReader& data) {
    currentStorage = data.vl_getUInt64();
    maxStorage = data.vl_getUInt64();
    const quint32 actions = data.vl_getUInt32();
    // File outcomes come before tree versions; a failure in the first list stops before the second
    // count is read.
    if (!readList(data, actions, kCommitActionMin, "file outcomes", commitActionInfos)) {
        return false;
    }
    const quint32 versions = data.vl_getUInt32();
    return readList(data, versions, kCommitVersionMin, "tree versions", commitVersionInfos) &&
           !data.hasError();
}

QString VLCommitResult::description() const {
    return QStringLiteral("VLCommitResult storage:%1/%2 outcomes:[%3] versions:[%4]")
        .arg(currentStorage)
        .arg(maxStorage)
        .arg(descriptionList(commitActionInfos), descriptionList(commitVersionInfos));
}

QJsonObject VLCommitResult::toJSON() const {
    return {{QStringLiteral("currentStorage"), vl_jsonU64(currentStorage)},
            {QStringLiteral("maxStorage"), vl_jsonU64(maxStorage)},
            {QStringLiteral("commitActionInfos"), jsonList(commitActionInfos)},
            {QStringLiteral("commitVersionInfos"), jsonList(commitVersionInfos)}};
}

QString VLCommitSerializer::fileExtensionField(const QString& localPath) {
    // QFileInfo::suffix takes the text after the last dot. "a/b.txt" gives ".txt", "x.tar.gz"
    // gives ".gz", and "README" gives an empty string.
    const QString suffix = QFileInfo(localPath).suffix();
    return suffix.isEmpty() ? QString("") : QStringLiteral(".") + suffix;
}

std::optional<QByteArray> VLCommitSerializer::requestContent() {
    // IDs are assigned only once, so serializing the same commit again sends the same action IDs.
    if (!m_actionIdsAssigned) {
        for (const auto& file : filesToCommit) {
            // A given ID is kept only when keepGivenActionIds is set and the ID is non-empty;
            // otherwise it is replaced with the MD5 of a fresh random UUID.
            if (!(keepGivenActionIds && !file->actionId.isEmpty())) {
                file->actionId = vl_MD5(VLEnvironmentInfo::randomUUID());
            }
        }
        m_actionIdsAssigned = true;
    }
    QByteArray out;
    vl_appendDataAndLength(out, sid);
    // An empty string is always sent in this slot, and again after joinShareType.
    vl_appendString(out, QString());
    vl_appendUInt32(out, static_cast<quint32>(filesToCommit.size()));
    for (const auto& file : filesToCommit) {
        vl_appendDataAndLength(out, file->actionId);
        vl_appendUInt8(out, file->actionType);
        vl_appendUInt8(out, file->isDirectory ? 1 : 0);
        vl_appendString(out, file->serverPath);
        // A gcid that does not parse as hex is sent as empty data.
        vl_appendDataAndLength(out, vl_binaryValueOfHexString(file->oldGcid).value_or(QByteArray()));
        vl_appendString(out, fileExtensionField(file->localPath));
        vl_appendDataAndLength(out, vl_binaryValueOfHexString(file->gcid).value_or(QByteArray()));
        vl_appendUInt64(out, file->size);
        vl_appendUInt64(out, file->modifiedTime);
        vl_appendUInt64(out, file->nsid);
        vl_appendUInt32(out, file->version);
        vl_appendUInt8(out, file->joinShareType);
        vl_appendString(out, QString());
        // selvoId is sent as UTF-8 bytes with a length prefix, not through vl_appendString.
        vl_appendDataAndLength(out, file->selvoId.toUtf8());
    }
    return out;
}

std::shared_ptr<VLBinarySerializable> VLCommitSerializer::responseContentObjectWithData(VLDataReader& data) {
    // The status comes first; a reply too short to hold it yields null, which
    // objectWithSerializedData reports as malformed.
    const quint16 status = data.vl_getUInt16();
    if (data.hasError()) {
        return nullptr;
    }
    if (status != 0 && data.remaining() == 0) {
        // A refusal of the whole message (an expired session, 10223, ...) carries only its status:
        // it is that status, handled like every other message's.
        return VLBinaryResponseError::initWithError(status);
    }
    // A nonzero status with a body still parses the per-file outcomes and attaches them to the
    // error. A body that fails to parse yields null.
    auto result = std::make_shared<VLCommitResult>();
    if (!result->initWithData(data)) {
        return nullptr;
    }
    if (status != 0) {
        return VLBinaryResponseError::initWithError(status, result);
    }
    return result;
}

QJsonObject VLCommitSerializer::toJSON() const {
    QJsonArray files;
    for (const auto& f : filesToCommit) {
        files.append(QJsonObject{{QStringLiteral("localPath"), f->localPath},
                                 {QStringLiteral("serverPath"), f->serverPath},
                                 {QStringLiteral("isDirectory"), f->isDirectory},
                                 {QStringLiteral("gcid"), f->gcid},
                                 {QStringLiteral("oldGcid"), f->oldGcid},
                                 {QStringLiteral("selvoId"), f->selvoId},
                                 {QStringLiteral("size"), vl_jsonU64(f->size)},
                                 {QStringLiteral("modifiedTime"), vl_jsonU64(f->modifiedTime)},
                                 {QStringLiteral("nsid"), vl_jsonU64(f->nsid)},
                                 {QStringLiteral("version"), static_cast<qint64>(f->version)},
                                 {QStringLiteral("actionType"), f->actionType},
                                 {QStringLiteral("joinShareType"), f->joinShareType},
                                 {QStringLiteral("actionId"), vl_lowerHex(f->actionId)}});
    }
    return {{QStringLiteral("sid"), vl_lowerHex(sid)}, {QStringLiteral("filesToCommit"), files}};
}
