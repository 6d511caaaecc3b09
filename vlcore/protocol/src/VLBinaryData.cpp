/*
 * Writes big-endian integers, strings and length-prefixed data into request bodies, and reads
 * replies through VLDataReader, a bounds-checked cursor. Every getter first asks need for its byte
 * count. The first shortfall or invalid text marks the reader failed and keeps that message; after
 * that, all getters return 0 or empty without moving, so a parser can read a run of fields and
 * check hasError once. checkCount bounds a record count before a loop allocates for it. The
 * remaining functions are MD5 and hex helpers and a gzip/zlib inflater with a ceiling on its
 * output.
 */
#include "protocol/VLBinaryData.h"

#include "index/VLDigest.h"

#include <QStringDecoder>
#include <algorithm>
#include <cctype>
#include <zlib.h>

void vl_appendUInt8(QByteArray& data, quint8 value) {
    data.append(static_cast<char>(value));
}

void vl_appendUInt16(QByteArray& data, quint16 value) {
    data.append(static_cast<char>(value >> 8));
    data.append(static_cast<char>(value & 0xFF));
}

// Most significant byte first: 0x01020304 appends 01 02 03 04.
void vl_appendUInt32(QByteArray& data, quint32 value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        data.append(static_cast<char>((value >> shift) & 0xFF));
    }
}

void vl_appendUInt64(QByteArray& data, quint64 value) {
    for (int shift = 56; shift >= 0; shift -= 8) {
        data.append(static_cast<char>((value >> shift) & 0xFF));
    }
}

// The length written is the UTF-8 byte count, not the QString length: "é" is one character but
// writes a length of 2.
void vl_appendString(QByteArray& data, const QString& value, bool alsoAppendLength) {
    const QByteArray bytes = value.toUtf8();
    if (alsoAppendLength) {
        vl_appendUInt32(data, static_cast<quint32>(bytes.size()));
    }
    data.append(bytes);
}

void vl_appendDataAndLength(QByteArray& data, const QByteArray& value) {
    vl_appendUInt32(data, static_cast<quint32>(value.size()));
    data.append(value);
}

// Clamping keeps remaining() at or above zero: -5 becomes 0, and a value past the end becomes the
// size.
void VLDataReader::setCurrentOffset(qsizetype offset) {
    m_offset = std::clamp<qsizetype>(offset, 0, m_data.size());
}

// Only the first failure is kept, so the message points at where the reply first went wrong.
void VLDataReader::fail(const QString& message) {
    if (!m_failed) {
        m_failed = true;
        m_error = message;
    }
}

// Checks without consuming. A shortfall fails the reader, naming what was being read, the offset,
// the bytes needed and the bytes left.
bool VLDataReader::need(qsizetype count, const char* what) {
    if (m_failed) {
        return false;
    }
    if (count > remaining()) {
        fail(QStringLiteral("%1 at offset %2 needs %3 bytes, %4 left")
                 .arg(QLatin1String(what))
                 .arg(m_offset)
                 .arg(count)
                 .arg(remaining()));
        return false;
    }
    return true;
}

quint8 VLDataReader::vl_getUInt8() {
    if (!need(1, "u8")) {
        return 0;
    }
    // The char is cast to quint8 so bytes from 0x80 up do not come back sign-extended.
    return static_cast<quint8>(m_data[m_offset++]);
}

quint16 VLDataReader::vl_getUInt16() {
    if (!need(2, "u16")) {
        return 0;
    }
    // Bytes are read as unsigned before shifting; 0x12 0x34 gives 0x1234.
    const auto* p = reinterpret_cast<const unsigned char*>(m_data.constData() + m_offset);
    m_offset += 2;
    return static_cast<quint16>((p[0] << 8) | p[1]);
}

quint32 VLDataReader::vl_getUInt32() {
    if (!need(4, "u32")) {
        return 0;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(m_data.constData() + m_offset);
    m_offset += 4;
    return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
}

quint64 VLDataReader::vl_getUInt64() {
    if (!need(8, "u64")) {
        return 0;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(m_data.constData() + m_offset);
    m_offset += 8;
    quint64 v = 0;
    for (int i = 0; i < 8; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

QString VLDataReader::vl_getString() {
    const quint32 count = vl_getUInt32();
    if (m_failed) {
        return {};
    }
    return vl_getStringWithLength(count);
}

// The offset moves past the bytes before decoding, so after a text error the cursor sits at the
// string's end while the message names its start. A zero count gives a non-null empty string,
// distinct from the null QString every failure returns. The stateless decoder flags invalid and
// cut-off sequences alike.
QString VLDataReader::vl_getStringWithLength(quint32 count) {
    const qsizetype start = m_offset;
    if (!need(static_cast<qsizetype>(count), "string")) {
        return {};
    }
    m_offset += count;
    if (count == 0) {
        return QString(""); // present but empty
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(QByteArrayView(m_data.constData() + start, count));
    if (decoder.hasError()) {
        fail(QStringLiteral("string at offset %1 is not valid UTF-8").arg(start));
        return {};
    }
    return text;
}

// A copy of count bytes; the need check guarantees mid has them all.
QByteArray VLDataReader::vl_getDataWithLenght(quint32 count) {
    if (!need(static_cast<qsizetype>(count), "data")) {
        return {};
    }
    QByteArray out = m_data.mid(m_offset, count);
    m_offset += count;
    return out;
}

QByteArray VLDataReader::vl_getData() {
    const quint32 count = vl_getUInt32();
    if (m_failed) {
        return {};
    }
    return vl_getDataWithLenght(count);
}

// Everything after the cursor, without moving it.
QByteArray VLDataReader::vl_getCurrentData() const {
    return m_data.mid(m_offset);
}

// The product is taken in 64 bits so a count near 2^32 cannot overflow, and a minimum size below 1
// counts as 1. Example: 10 records of at least 24 bytes need 240 remaining bytes.
bool VLDataReader::checkCount(quint32 count, qsizetype minRecordSize, const char* what) {
    if (m_failed) {
        return false;
    }
    if (static_cast<qint64>(count) * std::max<qsizetype>(1, minRecordSize) > remaining()) {
        fail(QStringLiteral("count of %1 says %2 but only %3 bytes follow at offset %4")
                 .arg(QLatin1String(what))
                 .arg(count)
                 .arg(remaining())
                 .arg(m_offset));
        return false;
    }
    return true;
}

QByteArray vl_MD5(const QByteArray& data) {
    return VLDigest::vl_MD5(data);
}

QByteArray vl_MD5(const QString& text) {
    return VLDigest::vl_MD5(text);
}

// Upper-case, unlike vl_lowerHex for the JSON views.
QString vl_hexDescription(const QByteArray& data) {
    return QString::fromLatin1(data.toHex().toUpper());
}

// An odd length, or any character that is not an ASCII hex digit, gives nothing rather than a
// partial result.
std::optional<QByteArray> vl_binaryValueOfHexString(const QString& hex) {
    if (hex.size() % 2 != 0) {
        return std::nullopt;
    }
    for (QChar c : hex) {
        if (!std::isxdigit(static_cast<unsigned char>(c.toLatin1())) || c.unicode() > 0x7F) {
            return std::nullopt;
        }
    }
    return QByteArray::fromHex(hex.toLatin1());
}

std::optional<QByteArray> vl_gzipUnzippedData(const QByteArray& data, qsizetype maxOutput, QString* error) {
    auto failWith = [error](const QString& message) -> std::optional<QByteArray> {
        if (error) {
            *error = message;
        }
        return std::nullopt;
    };
    if (data.isEmpty()) {
        return failWith(QStringLiteral("compressed content is empty"));
    }
    z_stream stream{};
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    stream.avail_in = static_cast<uInt>(data.size());
    if (inflateInit2(&stream, 15 + 32) != Z_OK) {
        return failWith(QStringLiteral("cannot initialise the inflater"));
    }
    const qsizetype half = std::max<qsizetype>(1, data.size() / 2);
    QByteArray out;
    out.resize(std::min<qsizetype>(maxOutput, data.size() + half));
    int status = Z_OK;
    bool tooLarge = false;
    while (true) {
        if (static_cast<qsizetype>(stream.total_out) >= out.size()) {
            if (out.size() >= maxOutput) {
                tooLarge = true;
                break;
            }
            // Grow geometrically (at least by half the input) so a large output costs few copies.
            const qsizetype grown = out.size() + std::max(half, out.size() / 2);
            out.resize(std::min(maxOutput, grown));
        }
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + stream.total_out);
        stream.avail_out = static_cast<uInt>(out.size() - static_cast<qsizetype>(stream.total_out));
        status = inflate(&stream, Z_SYNC_FLUSH);
        // Z_STREAM_END ends a good stream. A data error, or Z_BUF_ERROR when the input runs out
        // before the end, also leaves the loop and is reported below as damaged.
        if (status != Z_OK) {
            break;
        }
    }
    // inflateEnd runs on every path past a successful init, so the inflater's memory is released
    // before any return.
    const int endStatus = inflateEnd(&stream);
    if (tooLarge) {
        return failWith(QStringLiteral("inflated content exceeds %1 bytes").arg(maxOutput));
    }
    if (status != Z_STREAM_END || endStatus != Z_OK) {
        return failWith(
            QStringLiteral("compressed content is damaged or incomplete (zlib status %1)").arg(status));
    }
    // Drops the unused tail left by the last growth.
    out.truncate(static_cast<qsizetype>(stream.total_out));
    return out;
}
