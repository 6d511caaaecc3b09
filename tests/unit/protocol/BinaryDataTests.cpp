/*
 * Tests the low-level binary helpers that every protocol message is built on. The writers must
 * encode integers big-endian and prefix strings and data with a four-byte length, and the
 * VLDataReader must read them back and track its cursor. Once any read fails, the reader's error
 * must stick. The file also covers hex and MD5 helpers, gzip and zlib inflation under a size
 * ceiling, and the fixed 39-byte message header. The local compress helper produces the deflate
 * input for the inflation tests.
 */
#include "ProtocolTestUtil.h"
#include "protocol/VLBinarySerializer.h"

#include <gtest/gtest.h>
#include <zlib.h>

using namespace ProtocolTestUtil;

namespace {

// Deflates the whole input in a single Z_FINISH call. A windowBits of 15 + 16 makes zlib wrap the
// stream as gzip, and 15 gives a zlib wrapper, so one helper feeds both inflation paths.
QByteArray compress(const QByteArray& input, bool gzip) {
    z_stream s{};
    deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, gzip ? 15 + 16 : 15, 9, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case output size for this input, so the single deflate call
    // never runs out of room.
    QByteArray out(static_cast<qsizetype>(deflateBound(&s, static_cast<uLong>(input.size()))), '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.constData()));
    s.avail_in = static_cast<uInt>(input.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    // The buffer was sized for the worst case, so it is cut to the bytes actually written.
    out.truncate(static_cast<qsizetype>(s.total_out));
    deflateEnd(&s);
    return out;
}

} // namespace

// Each case writes into a fresh array and compares the hex. Strings carry a four-byte big-endian
// byte count of their UTF-8 form. "é" is two bytes, so its prefix is 2. A null QString and empty
// data both write a zero count, and passing false drops the prefix entirely.
TEST(BinaryData, WritersEncodeBigEndianAndLengthPrefixes) {
    struct Case {
        const char* name;
        std::function<void(QByteArray&)> write;
        const char* expected;
    } cases[] = {
        {"u8", [](QByteArray& b) { vl_appendUInt8(b, 0xAB); }, "ab"},
        {"u16", [](QByteArray& b) { vl_appendUInt16(b, 0x1234); }, "1234"},
        {"u32", [](QByteArray& b) { vl_appendUInt32(b, 0x01020304); }, "01020304"},
        {"u64 one", [](QByteArray& b) { vl_appendUInt64(b, 1); }, "0000000000000001"},
        {"u64 max", [](QByteArray& b) { vl_appendUInt64(b, ~quint64(0)); }, "ffffffffffffffff"},
        {"string", [](QByteArray& b) { vl_appendString(b, QStringLiteral("abc")); }, "00000003616263"},
        {"utf8 string", [](QByteArray& b) { vl_appendString(b, QStringLiteral("é")); }, "00000002c3a9"},
        {"absent string", [](QByteArray& b) { vl_appendString(b, QString()); }, "00000000"},
        {"raw string", [](QByteArray& b) { vl_appendString(b, QStringLiteral("abc"), false); }, "616263"},
        {"data", [](QByteArray& b) { vl_appendDataAndLength(b, H("00ff")); }, "0000000200ff"},
        {"absent data", [](QByteArray& b) { vl_appendDataAndLength(b, QByteArray()); }, "00000000"},
    };
    for (const auto& c : cases) {
        QByteArray bytes;
        c.write(bytes);
        EXPECT_EQ(hex(bytes), QString::fromLatin1(c.expected)) << c.name;
    }
}

TEST(BinaryData, ReaderRoundTripAndCursor) {
    W w;
    // The W builder chains writes in order, ending with an empty string, so the reader must
    // consume every field exactly to the end.
    w.u8(1).u16(0xBEEF).u32(0xDEADBEEF).u64(0x0102030405060708ULL).str("héllo").data(H("0102")).str("");
    VLDataReader r(w.b);
    EXPECT_EQ(r.vl_getUInt8(), 1);
    EXPECT_EQ(r.vl_getUInt16(), 0xBEEF);
    EXPECT_EQ(r.vl_getUInt32(), 0xDEADBEEFu);
    EXPECT_EQ(r.vl_getUInt64(), 0x0102030405060708ULL);
    const qsizetype before = r.currentOffset();
    EXPECT_EQ(r.vl_getString(), QStringLiteral("héllo"));
    // The string costs 4 bytes of length plus 6 bytes of UTF-8, because "é" takes two bytes in
    // "héllo".
    EXPECT_EQ(r.currentOffset(), before + 4 + 6);
    // vl_getCurrentData shows the bytes from the cursor without consuming them, since the next
    // line still reads the same length-prefixed data.
    EXPECT_EQ(hex(r.vl_getCurrentData()).left(12), QStringLiteral("000000020102"));
    EXPECT_EQ(r.vl_getData(), H("0102"));
    const QString empty = r.vl_getString();
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_FALSE(r.hasError());
    EXPECT_EQ(r.remaining(), 0);
    // Offset 1 skips the leading u8, so the u16 that follows is read a second time.
    r.setCurrentOffset(1);
    EXPECT_EQ(r.vl_getUInt16(), 0xBEEF);
}

// Each error names the field kind, the offset and how many bytes were needed against how many were
// left. For strings, the offset is 4 because the four-byte length has already been read. The
// 0xffffffff data count must be reported as needed rather than wrap around.
TEST(BinaryData, ShortReadsFailWithoutReadingPastTheEnd) {
    struct Case {
        const char* name;
        QByteArray bytes;
        std::function<void(VLDataReader&)> read;
        const char* message;
    } cases[] = {
        {"u16 of one byte", H("01"), [](VLDataReader& r) { r.vl_getUInt16(); },
         "u16 at offset 0 needs 2 bytes, 1 left"},
        {"u64 of seven", H("01020304050607"), [](VLDataReader& r) { r.vl_getUInt64(); },
         "u64 at offset 0 needs 8"},
        {"string past end", H("00000005616263"), [](VLDataReader& r) { r.vl_getString(); },
         "string at offset 4 needs 5 bytes, 3 left"},
        {"huge data count", H("ffffffff00"), [](VLDataReader& r) { r.vl_getData(); },
         "data at offset 4 needs 4294967295"},
        {"invalid utf8", H("00000002c328"), [](VLDataReader& r) { r.vl_getString(); }, "not valid UTF-8"},
        {"count beyond bytes", H("0000"), [](VLDataReader& r) { r.checkCount(1000, 4, "hosts"); },
         "count of hosts"},
    };
    for (const auto& c : cases) {
        VLDataReader r(c.bytes);
        c.read(r);
        EXPECT_TRUE(r.hasError()) << c.name;
        EXPECT_TRUE(r.errorString().contains(QLatin1String(c.message)))
            << c.name << ": " << r.errorString().toStdString();
        // The failure sticks: later reads return nothing.
        EXPECT_EQ(r.vl_getUInt8(), 0) << c.name;
        // After a failure the string read gives a null QString, not merely an empty one.
        EXPECT_TRUE(r.vl_getString().isNull()) << c.name;
    }
}

// The hex description is upper-case while parsing accepts mixed case. An empty string parses to
// empty bytes, but an odd length or a non-hex digit gives no value. The MD5 line checks the
// well-known digest of "abc".
TEST(BinaryData, HexAndDigestHelpers) {
    EXPECT_EQ(vl_hexDescription(H("00abff")), QStringLiteral("00ABFF"));
    EXPECT_EQ(vl_binaryValueOfHexString(QStringLiteral("00abFF")), H("00abff"));
    EXPECT_EQ(vl_binaryValueOfHexString(QString()), QByteArray());
    EXPECT_FALSE(vl_binaryValueOfHexString(QStringLiteral("abc")).has_value());
    EXPECT_FALSE(vl_binaryValueOfHexString(QStringLiteral("zz")).has_value());
    EXPECT_EQ(hex(vl_MD5(QStringLiteral("abc"))), QStringLiteral("900150983cd24fb0d6963f7d28e17f72"));
}

TEST(BinaryData, InflatesGzipAndZlibWithinTheCeiling) {
    const QByteArray text = QByteArray("hello world, ").repeated(1000);
    // Both wrappers must inflate through the same call with the default ceiling.
    for (bool gzip : {true, false}) {
        const auto out = vl_gzipUnzippedData(compress(text, gzip));
        ASSERT_TRUE(out.has_value()) << gzip;
        EXPECT_EQ(*out, text);
    }
    QString error;
    // Empty input is refused even when an error string is supplied.
    EXPECT_FALSE(vl_gzipUnzippedData(QByteArray(), kVLMaxInflatedSize, &error));
    EXPECT_FALSE(vl_gzipUnzippedData(H("0102030405")).has_value()) << "not a stream";
    const QByteArray whole = compress(text, true);
    EXPECT_FALSE(vl_gzipUnzippedData(whole.left(whole.size() / 2)).has_value()) << "truncated stream";

    // A bomb: 64 MiB of zeros in a few dozen kilobytes must stop at the ceiling.
    const QByteArray bomb = compress(QByteArray(64 * 1024 * 1024, '\0'), true);
    // Guards that the input really is tiny compared with its 64 MiB output, so the ceiling rather
    // than the input size is what stops inflation.
    ASSERT_LT(bomb.size(), 200 * 1024);
    EXPECT_FALSE(vl_gzipUnzippedData(bomb, 1024 * 1024, &error).has_value());
    EXPECT_TRUE(error.contains(QLatin1String("exceeds"))) << error.toStdString();
    // Exactly at the ceiling is still fine.
    const QByteArray exact(4096, 'x');
    // 4096 bytes inflated with a 4096 ceiling succeeds, so the limit is inclusive.
    EXPECT_EQ(vl_gzipUnzippedData(compress(exact, false), 4096).value_or(QByteArray()), exact);
}

// The expected bytes are grouped by field. They are a first byte, the type (17 is 0x11), two zero
// words, the eight-byte user ID, the 16 device bytes passed in, a zero byte and the content length
// last: 1+1+4+4+8+16+1+4 = 39.
TEST(BinaryData, HeaderIsThirtyNineBytesInFieldOrder) {
    VLBinaryHeader header = VLBinaryHeader::initWithType(17, 0x0A0B0C0D, 0x1122334455667788ULL,
                                                         H("000102030405060708090a0b0c0d0e0f"));
    const QByteArray bytes = header.binaryRepresentation();
    ASSERT_EQ(bytes.size(), 39);
    EXPECT_EQ(hex(bytes), QStringLiteral("76"
                                         "11"
                                         "00000000"
                                         "00000000"
                                         "1122334455667788"
                                         "000102030405060708090a0b0c0d0e0f"
                                         "00"
                                         "0a0b0c0d"));
    const auto parsed = VLBinaryHeader::initWithData(bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->userID, 0x1122334455667788ULL);
    EXPECT_EQ(parsed->contentLength, 0x0A0B0C0Du);
    EXPECT_EQ(parsed->binaryRepresentation(), bytes);
    // One byte short of the 39-byte header must fail to parse.
    EXPECT_FALSE(VLBinaryHeader::initWithData(bytes.left(38)));
}
