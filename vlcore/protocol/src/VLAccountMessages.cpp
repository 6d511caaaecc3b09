/*
 * Encodes the account messages (login, active site, account merge, authcode) and reads their
 * replies into records. Each serializer's requestContent appends its fields in a fixed order with
 * the big-endian append helpers. Its responseContentObjectWithData builds a record whose
 * initWithData reads the fields in wire order and reports a short or malformed reply through the
 * reader's error state. VLUserInfo also carries the sync path and storage figures: its storage
 * setters post a disk-usage notification, and its path setter writes a login-history entry. JSON
 * views give data fields as lower-case hex and u64 values through vl_jsonU64.
 */
#include "protocol/VLAccountMessages.h"

#include "env/VLUserDefaults.h"
#include "platform/VLNotificationCenter.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>

// Below 1024 the exact count is shown. Otherwise the value is divided by 1024 once for KB, then
// again while it stays at or above 1024. Example: 3,145,728 bytes is 3072 KB, then 3 MB, and
// prints as "3.0 MB"; 5,368,709,120 prints as "5.00 GB".
QString vl_stringWithByteCount(quint64 bytes) {
    if (bytes < 1024) {
        return QStringLiteral("%1 bytes").arg(bytes);
    }
    static const char* units[] = {"KB", "MB", "GB", "TB"};
    long double value = static_cast<long double>(bytes) / 1024.0L;
    int unit = 0;
    // unit < 3 stops the division at TB, so anything from 1024 TB up stays in TB, e.g. "2048.00
    // TB".
    while (value >= 1024.0L && unit < 3) {
        value /= 1024.0L;
        ++unit;
    }
    // KB shows no decimals, MB one, GB and TB two.
    const int decimals = unit == 0 ? 0 : (unit == 1 ? 1 : 2);
    return QStringLiteral("%1 %2")
        .arg(static_cast<double>(value), 0, 'f', decimals)
        .arg(QLatin1String(units[unit]));
}

// ---- VLUserInfo ---------------------------------------------------------------------------

bool VLUserInfo::initWithData(VLDataReader& data) {
    // Fields are read in wire order. After a short read every later getter returns 0 or empty
    // without moving, so the one hasError check at the end covers all of them.
    status = data.vl_getUInt16();
    uid = data.vl_getUInt64();
    sid = data.vl_getData();
    currentTreeVersion = data.vl_getUInt32();
    m_maxStorage = data.vl_getUInt64();
    m_usedStorage = data.vl_getUInt64();
    (void)data.vl_getString(); // present on the wire, not used
    return !data.hasError();
}

// Posts on every call, even when the value is unchanged, with this record as the sender.
void VLUserInfo::setMaxStorage(quint64 bytes) {
    m_maxStorage = bytes;
    VLNotificationCenter::defaultCenter().post(VLDiskUsageChangeNotification, this);
}

void VLUserInfo::setUsedStorage(quint64 bytes) {
    m_usedStorage = bytes;
    VLNotificationCenter::defaultCenter().post(VLDiskUsageChangeNotification, this);
}

// Setting a path marks it as chosen and at once writes the account's login-history entry with it.
void VLUserInfo::setVorlenPath(const QString& path) {
    m_vorlenPath = path;
    alreadySetSyncPath = true;
    addToHistory();
}

QString VLUserInfo::displayVorlenPath() const {
    // Linux file managers show a folder under its own name.
    return m_vorlenPath;
}

// A null user name or path is stored as an empty string, so the entry never holds a null value;
// alreadyHasSyncPath is always true here.
void VLUserInfo::addToHistory() const {
    QVariantMap entry;
    entry.insert(QStringLiteral("uid"), uid);
    entry.insert(QStringLiteral("username"), userName.isNull() ? QString("") : userName);
    entry.insert(QStringLiteral("path"), m_vorlenPath.isNull() ? QString("") : m_vorlenPath);
    entry.insert(QStringLiteral("alreadyHasSyncPath"), true);
    VLUserDefaults::sharedInstance().addAccountToLoginHistory(entry);
}

// Writes the same uid, username and path as addToHistory through the same call, but leaves out the
// alreadyHasSyncPath key.
void VLUserInfo::removeVorlenPathInHistory() const {
    QVariantMap entry;
    entry.insert(QStringLiteral("uid"), uid);
    entry.insert(QStringLiteral("username"), userName.isNull() ? QString("") : userName);
    entry.insert(QStringLiteral("path"), m_vorlenPath.isNull() ? QString("") : m_vorlenPath);
    VLUserDefaults::sharedInstance().addAccountToLoginHistory(entry);
}

// Used storage first, then the total, each formatted by vl_stringWithByteCount.
QString VLUserInfo::diskUsage() const {
    return QStringLiteral("已使用 %1 / 共 %2")
        .arg(vl_stringWithByteCount(m_usedStorage), vl_stringWithByteCount(m_maxStorage));
}

QString VLUserInfo::description() const {
    // The session id is a secret: only its length is shown.
    return QStringLiteral("VLUserInfo - uid:%1 - sid:<%2 bytes> - path:\"%3\"")
        .arg(uid)
        .arg(sid.size())
        .arg(m_vorlenPath);
}

// The sync path and the discarded trailing string are not part of this view; the u16 and u32
// fields fit qint64 exactly.
QJsonObject VLUserInfo::toJSON() const {
    QJsonObject o;
    o.insert(QStringLiteral("status"), static_cast<qint64>(status));
    o.insert(QStringLiteral("uid"), vl_jsonU64(uid));
    o.insert(QStringLiteral("sid"), vl_lowerHex(sid));
    o.insert(QStringLiteral("currentTreeVersion"), static_cast<qint64>(currentTreeVersion));
    o.insert(QStringLiteral("maxStorage"), vl_jsonU64(m_maxStorage));
    o.insert(QStringLiteral("usedStorage"), vl_jsonU64(m_usedStorage));
    return o;
}

// ---- VLMergeInfo / VLLoginResult / VLAuthcodeResult --------------------------------------

bool VLMergeInfo::initWithData(VLDataReader& data) {
    // Read order: u64 id, u32 type, then email, phone and nickname as counted strings; this layout
    // gives the 24-byte minimum that VLLoginResult checks against.
    ostrelId = data.vl_getUInt64();
    type = data.vl_getUInt32();
    email = data.vl_getString();
    phone = data.vl_getString();
    nickName = data.vl_getString();
    return !data.hasError();
}

QString VLMergeInfo::description() const {
    return QStringLiteral("\tostrelId: %1\n\ttype: %2\n\temail: %3\n\tphone: %4\n\tnickName: %5\n")
        .arg(ostrelId)
        .arg(static_cast<int>(type))
        .arg(email, phone, nickName);
}

QJsonObject VLMergeInfo::toJSON() const {
    QJsonObject o;
    o.insert(QStringLiteral("ostrelId"), vl_jsonU64(ostrelId));
    o.insert(QStringLiteral("type"), static_cast<qint64>(type));
    o.insert(QStringLiteral("email"), email);
    o.insert(QStringLiteral("phone"), phone);
    o.insert(QStringLiteral("nickName"), nickName);
    return o;
}

// The user record comes first and its status decides what follows. Mergeable adds a u32 count of
// merge records and then the ostrelId; legacy-only or 0 adds only the ostrelId; any other status
// ends the record there and leaves ostrelId unchanged.
bool VLLoginResult::initWithData(VLDataReader& data) {
    user = std::make_shared<VLUserInfo>();
    if (!user->initWithData(data)) {
        return false;
    }
    if (user->status == VLLoginStatusMergeable) {
        const quint32 count = data.vl_getUInt32();
        // A merge record is at least 24 bytes (u64, u32 and three string counts).
        if (!data.checkCount(count, 24, "mergeable accounts")) {
            return false;
        }
        // checkCount has already refused counts the remaining bytes cannot hold (3 records need 72
        // bytes), so the loop only meets truncation inside a record, which initWithData reports.
        for (quint32 i = 0; i < count && !data.hasError(); ++i) {
            auto info = std::make_shared<VLMergeInfo>();
            if (!info->initWithData(data)) {
                return false;
            }
            mergeInfos.append(info);
        }
        ostrelId = data.vl_getUInt64();
    } else if (user->status == VLLoginStatusLegacyOnly || user->status == 0) {
        ostrelId = data.vl_getUInt64();
    }
    return !data.hasError();
}

QString VLLoginResult::description() const {
    QString merges;
    for (const auto& m : mergeInfos) {
        merges += m->description();
    }
    return QStringLiteral("VLLoginResult user:[%1] ostrelId:%2 mergeInfos:[\n%3]")
        .arg(user ? user->description() : QStringLiteral("(null)"))
        .arg(ostrelId)
        .arg(merges);
}

// mergeInfos appears only for the mergeable status, matching what initWithData reads; ostrelId is
// always written.
QJsonObject VLLoginResult::toJSON() const {
    QJsonObject o;
    if (user) {
        o.insert(QStringLiteral("user"), user->toJSON());
    }
    if (user && user->status == VLLoginStatusMergeable) {
        QJsonArray list;
        for (const auto& m : mergeInfos) {
            list.append(m->toJSON());
        }
        o.insert(QStringLiteral("mergeInfos"), list);
    }
    o.insert(QStringLiteral("ostrelId"), vl_jsonU64(ostrelId));
    return o;
}

bool VLAuthcodeResult::initWithData(VLDataReader& data) {
    authcode = data.vl_getData();
    return !data.hasError();
}

QString VLAuthcodeResult::description() const {
    return QStringLiteral("VLAuthcodeResult authcode:<%1 bytes>").arg(authcode.size());
}

QJsonObject VLAuthcodeResult::toJSON() const {
    return {{QStringLiteral("authcode"), vl_lowerHex(authcode)}};
}

// Only a null QString on either side is refused; empty but non-null strings still yield a value.
std::optional<VLOstrelCheckCodeInfo> VLOstrelCheckCodeInfo::checkCode(const QString& checkCode,
                                                                      const QString& ccid) {
    if (checkCode.isNull() || ccid.isNull()) {
        return std::nullopt;
    }
    return VLOstrelCheckCodeInfo(checkCode, ccid);
}

// ---- serializers --------------------------------------------------------------------------

namespace {
constexpr quint32 kLoginFixedValue = 11;
constexpr quint32 kClientProductValue = 80001; // closes the login and merge messages

// For replies without a leading status: the record starts right at the content, and a failed read
// gives nullptr with the reader's error kept.
template <typename T> std::shared_ptr<VLBinarySerializable> readRecord(VLDataReader& data) {
    auto result = std::make_shared<T>();
    if (!result->initWithData(data)) {
        return nullptr;
    }
    return result;
}
} // namespace

// Body: the access token, then the two fixed u32 values, in that order.
std::optional<QByteArray> VLLoginSerializer::requestContent() {
    QByteArray out;
    vl_appendString(out, accessToken);
    vl_appendUInt32(out, kLoginFixedValue);
    vl_appendUInt32(out, kClientProductValue);
    return out;
}

// A rejected login still parses as a VLLoginResult, because its status is a field of the user
// record and not a VLBinaryResponseError.
std::shared_ptr<VLBinarySerializable> VLLoginSerializer::responseContentObjectWithData(VLDataReader& data) {
    return readRecord<VLLoginResult>(data);
}

QJsonObject VLLoginSerializer::toJSON() const {
    return {{QStringLiteral("accessToken"), accessToken}};
}

std::optional<QByteArray> VLActiveSiteSerializer::requestContent() {
    QByteArray out;
    vl_appendUInt64(out, ostrelId);
    return out;
}

std::shared_ptr<VLBinarySerializable>
VLActiveSiteSerializer::responseContentObjectWithData(VLDataReader& data) {
    return readRecord<VLLoginResult>(data);
}

QJsonObject VLActiveSiteSerializer::toJSON() const {
    return {{QStringLiteral("ostrelId"), vl_jsonU64(ostrelId)}};
}

// Body order: u64 ostrelId, token, length-prefixed sid, u8 merge type, then the closing product
// value.
std::optional<QByteArray> VLMergeAccountSerializer::requestContent() {
    QByteArray out;
    vl_appendUInt64(out, ostrelId);
    vl_appendString(out, token);
    vl_appendDataAndLength(out, sid);
    vl_appendUInt8(out, mergeType);
    vl_appendUInt32(out, kClientProductValue);
    return out;
}

// The merge reply is a bare user record, without the login extras.
std::shared_ptr<VLBinarySerializable>
VLMergeAccountSerializer::responseContentObjectWithData(VLDataReader& data) {
    return readRecord<VLUserInfo>(data);
}

QJsonObject VLMergeAccountSerializer::toJSON() const {
    return {{QStringLiteral("ostrelId"), vl_jsonU64(ostrelId)},
            {QStringLiteral("token"), token},
            {QStringLiteral("sid"), vl_lowerHex(sid)},
            {QStringLiteral("mergeType"), mergeType}};
}

std::optional<QByteArray> VLAuthcodeSerializer::requestContent() {
    QByteArray out;
    vl_appendDataAndLength(out, sid);
    return out;
}

// Unlike the other account messages, the authcode reply leads with a u16 status; only 0 is
// followed by the authcode.
std::shared_ptr<VLBinarySerializable>
VLAuthcodeSerializer::responseContentObjectWithData(VLDataReader& data) {
    return readStatusThen<VLAuthcodeResult>(data);
}

QJsonObject VLAuthcodeSerializer::toJSON() const {
    return {{QStringLiteral("sid"), vl_lowerHex(sid)}};
}
