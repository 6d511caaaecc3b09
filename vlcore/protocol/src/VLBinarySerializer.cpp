/*
 * Frames binary protocol messages as a fixed-size header followed by message content.
 * VLBinarySerializer is the base for each message type. When sending, serializedData asks the
 * subclass for requestContent, records its length, and prepends the header built by requestHeader.
 * When receiving, objectWithSerializedData parses the header and then passes the rest through
 * processData, which undoes compression or encryption according to the header's encryptionType.
 * The resulting bytes go to responseContentObjectWithData, which subclasses override.
 */
#include "protocol/VLBinarySerializer.h"

#include "env/VLCurrentUser.h"
#include "env/VLEnvironmentInfo.h"
#include "protocol/VLBinaryRequestOperation.h"

// Sets only type, length, user ID and peer ID; every other field keeps its default. The peer ID is
// forced to exactly 16 bytes: a 10-byte input gets 6 zero bytes appended, and a 20-byte input
// keeps only its first 16.
VLBinaryHeader VLBinaryHeader::initWithType(quint8 type, quint32 contentLength, quint64 userID,
                                            const QByteArray& peerID) {
    VLBinaryHeader header;
    header.type = type;
    header.contentLength = contentLength;
    header.userID = userID;
    header.peerID = peerID.left(16);
    header.peerID.append(QByteArray(16 - header.peerID.size(), '\0'));
    return header;
}

std::optional<VLBinaryHeader> VLBinaryHeader::initWithData(VLDataReader& reader) {
    // The whole header length is checked before any read, so no field is read from a short buffer.
    // The message stored on the reader becomes the malformed-reply text in
    // objectWithSerializedData.
    if (reader.remaining() < kSize) {
        reader.fail(
            QStringLiteral("response header needs %1 bytes, got %2").arg(kSize).arg(reader.remaining()));
        return std::nullopt;
    }
    VLBinaryHeader header;
    // Field order must match binaryRepresentation exactly.
    header.protocalVersion = reader.vl_getUInt8();
    header.type = reader.vl_getUInt8();
    header.sequenceNumber = reader.vl_getUInt32();
    header.clientVersion = reader.vl_getUInt32();
    header.userID = reader.vl_getUInt64();
    // The 16 peer bytes are taken raw, including any zero padding.
    header.peerID = reader.vl_getDataWithLenght(16);
    header.encryptionType = reader.vl_getUInt8();
    header.contentLength = reader.vl_getUInt32();
    return header;
}

std::optional<VLBinaryHeader> VLBinaryHeader::initWithData(const QByteArray& data) {
    VLDataReader reader(data);
    return initWithData(reader);
}

// Writes the fields in the same order initWithData reads them.
QByteArray VLBinaryHeader::binaryRepresentation() const {
    QByteArray out;
    out.reserve(kSize);
    vl_appendUInt8(out, protocalVersion);
    vl_appendUInt8(out, type);
    vl_appendUInt32(out, sequenceNumber);
    vl_appendUInt32(out, clientVersion);
    vl_appendUInt64(out, userID);
    // Pads or truncates again so that a peerID assigned directly, not through initWithType, still
    // fills exactly 16 bytes.
    QByteArray peer = peerID.left(16);
    peer.append(QByteArray(16 - peer.size(), '\0'));
    out.append(peer);
    vl_appendUInt8(out, encryptionType);
    vl_appendUInt32(out, contentLength);
    return out;
}

QString VLBinaryHeader::description() const {
    return QStringLiteral("version:%1 type:%2 seq:%3 client:%4 uid:%5 peer:%6 encryption:%7 length:%8")
        .arg(protocalVersion)
        .arg(type)
        .arg(sequenceNumber)
        .arg(clientVersion)
        .arg(userID)
        .arg(vl_hexDescription(peerID))
        .arg(encryptionType)
        .arg(contentLength);
}

// Two lowercase hex digits per byte, e.g. bytes 0xAB 0x01 become "ab01"; an empty array gives an
// empty string.
QString vl_lowerHex(const QByteArray& data) {
    return QString::fromLatin1(data.toHex());
}

QString VLBinaryResponseError::description() const {
    // The " info:" part appears only when userInfo is set.
    return QStringLiteral("VLBinaryResponseError code:%1%2")
        .arg(errorCode)
        .arg(userInfo ? QStringLiteral(" info:") + userInfo->description() : QString());
}

QJsonObject VLBinaryResponseError::toJSON() const {
    QJsonObject o;
    o.insert(QStringLiteral("errorCode"), errorCode);
    if (userInfo) {
        o.insert(QStringLiteral("userInfo"), userInfo->toJSON());
    }
    return o;
}

QString VLBinaryResponse::description() const {
    return QStringLiteral("VLBinaryResponse [%1][%2]")
        .arg(header.description(), content ? content->description() : QStringLiteral("(null)"));
}

// The base yields null. objectWithSerializedData reports null as a malformed reply with "no
// content", so every message type must override this.
std::shared_ptr<VLBinarySerializable> VLBinarySerializer::responseContentObjectWithData(VLDataReader&) {
    return nullptr;
}

QByteArray VLBinarySerializer::requestHeader() const {
    // User ID precedence: an explicit m_userID, then the current session client's user, then
    // VLCurrentUser.
    quint64 uid = 0;
    if (m_userID) {
        uid = *m_userID;
    } else if (auto* client = VLBinaryRequestSessionManager::sharedManager().client()) {
        uid = client->currentUserUid();
    } else {
        uid = VLCurrentUser::uid();
    }
    // The peer ID is the MD5 of the device UUID, fitted to 16 bytes by initWithType.
    const QString device = m_deviceUUID ? *m_deviceUUID : VLEnvironmentInfo::deviceUUID();
    return VLBinaryHeader::initWithType(requestType(), m_contentLength, uid, vl_MD5(device))
        .binaryRepresentation();
}

QByteArray VLBinarySerializer::serializedData() {
    // The content is built before the header because the header embeds m_contentLength. Missing
    // content gives length 0 and a header-only message.
    const std::optional<QByteArray> content = requestContent();
    m_contentLength = content ? static_cast<quint32>(content->size()) : 0;
    QByteArray body = requestHeader();
    if (content) {
        body.append(*content);
    }
    return body;
}

std::optional<VLBinaryHeader> VLBinarySerializer::responseHeaderObjectWithData(const QByteArray& data) const {
    return VLBinaryHeader::initWithData(data);
}

std::optional<QByteArray> VLBinarySerializer::decompressData(const QByteArray& data, QString* error) {
    return vl_gzipUnzippedData(data, m_maxInflated, error);
}

std::optional<QByteArray> VLBinarySerializer::processData(const QByteArray& data, quint8 encryptionType,
                                                          QString* error) {
    // 0x01 decompresses, 0x10 decrypts, and 0x11 uses decompressThenDecryptData. Any other value,
    // 0 included, returns the bytes unchanged.
    switch (encryptionType) {
    case 0x01:
        return decompressData(data, error);
    case 0x10:
        return decryptData(data);
    case 0x11:
        return decompressThenDecryptData(data);
    default:
        return data;
    }
}

VLResult<VLBinaryResponse> VLBinarySerializer::objectWithSerializedData(const QByteArray& data) {
    VLResult<VLBinaryResponse> result;
    // Fills result.error and returns a copy of result, so each failure path is a single return.
    auto malformed = [&](const QString& what) {
        result.error = VLError::withDescription(
            VLProtocolErrorDomain, VLProtocolErrorMalformedResponse,
            QStringLiteral("Malformed reply to message type %1: %2").arg(requestType()).arg(what));
        return result;
    };
    if (data.isEmpty()) {
        return malformed(QStringLiteral("the body is empty"));
    }
    // The header gets its own reader so that its errorString describes only the header failure.
    VLDataReader headerReader(data);
    const std::optional<VLBinaryHeader> header = VLBinaryHeader::initWithData(headerReader);
    if (!header) {
        return malformed(headerReader.errorString());
    }
    // The content is everything after the header; the header's length field is not relied on.
    QString inflateError;
    const std::optional<QByteArray> content =
        processData(data.mid(VLBinaryHeader::kSize), header->encryptionType, &inflateError);
    if (!content) {
        result.error =
            VLError::withDescription(VLProtocolErrorDomain, VLProtocolErrorInflateFailed,
                                     QStringLiteral("Reply to message type %1 cannot be inflated: %2")
                                         .arg(requestType())
                                         .arg(inflateError));
        return result;
    }
    // A reader error counts as malformed even when an object was returned, since that object may
    // be partly filled.
    VLDataReader reader(*content);
    std::shared_ptr<VLBinarySerializable> object = responseContentObjectWithData(reader);
    if (reader.hasError() || !object) {
        return malformed(reader.hasError() ? reader.errorString() : QStringLiteral("no content"));
    }
    result.value = VLBinaryResponse::responseWithHeader(*header, std::move(object));
    return result;
}

// Values that fit qint64 stay numeric. 9223372036854775807 stays a number, but 9223372036854775808
// becomes the string "9223372036854775808", so large values are not rounded through a double.
QJsonValue vl_jsonU64(quint64 value) {
    if (value <= static_cast<quint64>(std::numeric_limits<qint64>::max())) {
        return QJsonValue(static_cast<qint64>(value));
    }
    return QJsonValue(QString::number(value));
}
