#pragma once

#include "protocol/VLBinaryData.h"
#include "protocol/VLBinaryHeader.h"

#include <QByteArray>
#include <QString>

namespace ProtocolTestUtil {

// Bytes from hexadecimal text; spaces are ignored so tables can group fields.
inline QByteArray H(const char* hex) {
    return QByteArray::fromHex(QByteArray(hex).replace(' ', ""));
}
inline QString hex(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toHex());
}

// A reply body: a response header (encryption type as given) followed by the content.
inline QByteArray reply(const QByteArray& content, quint8 encryptionType = 0, quint8 type = 0) {
    VLBinaryHeader header =
        VLBinaryHeader::initWithType(type, static_cast<quint32>(content.size()), 7, QByteArray(16, '\x01'));
    header.encryptionType = encryptionType;
    return header.binaryRepresentation() + content;
}

// Small writer for building reply contents in tests.
struct W {
    QByteArray b;
    W& u8(quint8 v) {
        vl_appendUInt8(b, v);
        return *this;
    }
    W& u16(quint16 v) {
        vl_appendUInt16(b, v);
        return *this;
    }
    W& u32(quint32 v) {
        vl_appendUInt32(b, v);
        return *this;
    }
    W& u64(quint64 v) {
        vl_appendUInt64(b, v);
        return *this;
    }
    W& str(const QString& s) {
        vl_appendString(b, s);
        return *this;
    }
    W& data(const QByteArray& d) {
        vl_appendDataAndLength(b, d);
        return *this;
    }
    W& raw(const QByteArray& d) {
        b.append(d);
        return *this;
    }
};

} // namespace ProtocolTestUtil
