#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

class VLDataReader;

// The fixed 39-byte header in front of every request and response body.
struct VLBinaryHeader {
    static constexpr qsizetype kSize = 39;
    static constexpr quint8 kProtocolVersion = 0x76; // "v"

    quint8 protocalVersion = kProtocolVersion;
    quint8 type = 0;
    quint32 sequenceNumber = 0;
    quint32 clientVersion = 0;
    quint64 userID = 0;
    QByteArray peerID = QByteArray(16, '\0'); // MD5 of the device identifier
    quint8 encryptionType = 0;
    quint32 contentLength = 0;

    VLBinaryHeader() = default;
    // A request header: version "v", the given type and length, userID and peerID as given.
    static VLBinaryHeader initWithType(quint8 type, quint32 contentLength, quint64 userID,
                                       const QByteArray& peerID);
    // Reads the eight fields from the reader; nothing when fewer than 39 bytes are left.
    static std::optional<VLBinaryHeader> initWithData(VLDataReader& reader);
    static std::optional<VLBinaryHeader> initWithData(const QByteArray& data);

    QByteArray binaryRepresentation() const; // exactly 39 bytes
    QString description() const;
};
