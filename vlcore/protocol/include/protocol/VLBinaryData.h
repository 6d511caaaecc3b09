#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// Byte-level writers and readers of the metadata protocol. Integers are unsigned and big-endian;
// strings and data carry a u32 byte count before their bytes.

// Writers: append to a buffer.
void vl_appendUInt8(QByteArray& data, quint8 value);
void vl_appendUInt16(QByteArray& data, quint16 value);
void vl_appendUInt32(QByteArray& data, quint32 value);
void vl_appendUInt64(QByteArray& data, quint64 value);
// An absent (null) string is written as a count of 0.
void vl_appendString(QByteArray& data, const QString& value, bool alsoAppendLength = true);
void vl_appendDataAndLength(QByteArray& data, const QByteArray& value);

// A received buffer with its read offset. Every read consumes its bytes at the offset and
// advances it. A read that would pass the end of the buffer reads nothing, returns zero or an
// empty value and puts the reader into the failed state, which sticks: later reads also return
// nothing, so a parser can read a whole record and check hasError() once at the end.
class VLDataReader {
public:
    VLDataReader() = default;
    explicit VLDataReader(QByteArray data) : m_data(std::move(data)) {}

    const QByteArray& data() const { return m_data; }
    qsizetype currentOffset() const { return m_offset; }
    void setCurrentOffset(qsizetype offset);
    qsizetype remaining() const { return m_data.size() - m_offset; }

    quint8 vl_getUInt8();
    quint16 vl_getUInt16();
    quint32 vl_getUInt32();
    quint64 vl_getUInt64();
    // u32 count, then that many bytes of UTF-8.
    QString vl_getString();
    // count bytes of UTF-8. Invalid UTF-8 yields a null string and fails the reader; the offset
    // advances by count either way (when the bytes are present).
    QString vl_getStringWithLength(quint32 count);
    QByteArray vl_getDataWithLenght(quint32 count);
    // u32 count, then that many bytes.
    QByteArray vl_getData();
    // The bytes from the offset to the end, without advancing.
    QByteArray vl_getCurrentData() const;

    // Fails the reader when count records of at least minRecordSize bytes each cannot fit in
    // what is left; guards loops driven by a count read from the wire.
    bool checkCount(quint32 count, qsizetype minRecordSize, const char* what);

    bool hasError() const { return m_failed; }
    // What went wrong first, e.g. "u32 at offset 12 needs 4 bytes, 2 left".
    const QString& errorString() const { return m_error; }
    void fail(const QString& message);

private:
    bool need(qsizetype count, const char* what);

    QByteArray m_data;
    qsizetype m_offset = 0;
    bool m_failed = false;
    QString m_error;
};

// 16-byte MD5 of bytes, of UTF-8 text.
QByteArray vl_MD5(const QByteArray& data);
QByteArray vl_MD5(const QString& text);
// Two upper-case hexadecimal digits per byte, no separators.
QString vl_hexDescription(const QByteArray& data);
// Each pair of hexadecimal digits becomes one byte; an empty string gives empty data. Returns
// nothing for odd lengths or non-hexadecimal characters.
std::optional<QByteArray> vl_binaryValueOfHexString(const QString& hex);

// Inflates a gzip or zlib stream (detected from its header). Returns nothing for empty input, a
// damaged or unfinished stream, or output that would exceed maxOutput bytes.
inline constexpr qsizetype kVLMaxInflatedSize = 128 * 1024 * 1024;
std::optional<QByteArray> vl_gzipUnzippedData(const QByteArray& data,
                                              qsizetype maxOutput = kVLMaxInflatedSize,
                                              QString* error = nullptr);
