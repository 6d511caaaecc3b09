/*
 * Tests the file indexer, its digest helpers, VLFile and the vlcid tool against one content id.
 * For contents of at most 4194304 bytes the id is a SHA-1 over the MD5 of each 4096-byte block.
 * For larger contents it is a SHA-1 over the block-based ids of each 4194304-byte chunk. Each
 * IndexTest writes its fixtures into its own temporary folder. A static hook in VLFileIndexer lets
 * a test change a file between chunk reads, and the hook must be cleared afterwards.
 */
#include "VLTestSupport.h"
#include "index/VLDigest.h"
#include "index/VLFile.h"
#include "index/VLFileIndexOperaion.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Deterministic content: byte i is (7i + 3) mod 251, so no block repeats within a chunk.
QByteArray pattern(qint64 size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i) {
        // Example: i = 36 gives 36*7 + 3 = 255, which becomes 4 after mod 251, so every value fits
        // in one byte.
        bytes[i] = static_cast<char>((i * 7 + 3) % 251);
    }
    return bytes;
}

// The content id composed straight from OpenSSL calls, independently of the code under test.
QByteArray evp(const EVP_MD* md, const char* data, size_t n) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data, n, out, &len, md, nullptr);
    return QByteArray(reinterpret_cast<const char*>(out), static_cast<int>(len));
}
QByteArray referenceBlockId(const char* data, qint64 n) {
    QByteArray md5s;
    // The last block may be short: 4097 bytes give an MD5 of 4096 bytes plus one of 1 byte, so
    // SHA-1 runs over 32 bytes.
    for (qint64 off = 0; off < n; off += 4096) {
        md5s += evp(EVP_md5(), data + off, static_cast<size_t>(std::min<qint64>(4096, n - off)));
    }
    return evp(EVP_sha1(), md5s.constData(), static_cast<size_t>(md5s.size()));
}
QString referenceGcid(const QByteArray& b) {
    // An empty input has no blocks, so it gets the fixed all-'f' id instead of a digest of
    // nothing.
    if (b.isEmpty()) {
        return QString(40, QLatin1Char('f'));
    }
    // Up to one chunk, the id is the block id itself, with no outer hash.
    if (b.size() <= 4194304) {
        return QString::fromLatin1(referenceBlockId(b.constData(), b.size()).toHex());
    }
    QByteArray ids;
    // Example: 4194305 bytes give two chunk ids of 20 bytes each, and the id is SHA-1 over those
    // 40 bytes.
    for (qint64 off = 0; off < b.size(); off += 4194304) {
        ids += referenceBlockId(b.constData() + off, std::min<qint64>(4194304, b.size() - off));
    }
    return QString::fromLatin1(evp(EVP_sha1(), ids.constData(), static_cast<size_t>(ids.size())).toHex());
}

struct Vector {
    const char* name;
    qint64 size;
    const char* gcid; // computed with Python's hashlib
    const char* md5;
};

const Vector kVectors[] = {
    {"empty", 0, "ffffffffffffffffffffffffffffffffffffffff", ""},
    {"one byte", 1, "20b1af89a65cc7b0966c446c7ecfb077657e789d", "8666683506aacd900bbd5a74ac4edf68"},
    {"one block", 4096, "a8d0a980117beac381abbfcda98f26f90f4be221", "7bfb657e3295823bb1fc0e6de0dce0f4"},
    {"block and a byte", 4097, "f1e461b379684f036de962b3181b63ed7d9421c2",
     "115dc8519508f9fa0a3c1e30af33fbe1"},
    {"one chunk", 4194304, "5bee360bab8746ceb94477db7f1f664c7efb9807", "01bb1ac3926b4b4a62234e9fecd44e7d"},
    {"chunk and a byte", 4194305, "e78662613b4e3f236b2f3f64cca3d20ae9685e91",
     "010e63873ba6aa181fedf30c67297817"},
    {"three chunks and some", 3 * 4194304 + 7, "e9b4cae48470355cf6e5652c36bf0624af9b9349",
     "78a37510f91321082a67ac8aaba6eb9d"},
};

class IndexTest : public ::testing::Test {
protected:
    // The hook is static, so it is cleared even when a test stops early on a failed ASSERT;
    // otherwise it would run inside later tests.
    void TearDown() override { VLFileIndexer::setBeforeChunkReadHookForTesting(nullptr); }
    QString file(const QString& name, const QByteArray& content) {
        const QString path = dir.filePath(name);
        EXPECT_TRUE(VLTestSupport::writeFile(path, content));
        return path;
    }
    // A new folder is made for each test and deleted with the fixture, so file names can repeat
    // across tests.
    QTemporaryDir dir;
};

TEST_F(IndexTest, ContentIdVectors) {
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(v.name);
        const QByteArray content = pattern(v.size);
        // ASSERT, not EXPECT: if the reference and the table disagree, the fixture is wrong and
        // checking the indexer would prove nothing.
        ASSERT_EQ(referenceGcid(content), QLatin1String(v.gcid)) << "reference disagrees with the fixture";
        const QString path = file(QString::fromLatin1(v.name), content);
        const VLIndexResult r = VLFileIndexer::indexPath(path);
        EXPECT_TRUE(r.isIndexSuccess) << r.errorMessage.toStdString();
        EXPECT_EQ(r.gcid, QLatin1String(v.gcid));
        EXPECT_EQ(r.md5, QLatin1String(v.md5));
        EXPECT_EQ(r.fileSize, static_cast<quint64>(v.size));
        // Chunks are rounded up: 0 bytes give 0 chunks, 4194305 give 2, and 3*4194304 + 7 give 4.
        EXPECT_EQ(r.chunkCount, static_cast<quint64>((v.size + 4194303) / 4194304));
        EXPECT_EQ(r.fileType, QLatin1String(kVLFileTypeRegular));
        EXPECT_EQ(r.path, path);
    }
}

TEST_F(IndexTest, FoldersLinksAndSpecialFiles) {
    const QString folder = dir.filePath("folder");
    ASSERT_TRUE(QDir().mkpath(folder));
    file("folder/inside", "x");
    const VLIndexResult f = VLFileIndexer::indexPath(folder);
    EXPECT_TRUE(f.isIndexSuccess);
    // A folder succeeds like an empty file, with the all-'f' id and size 0, but without an MD5 and
    // with the directory type.
    EXPECT_EQ(f.gcid, QLatin1String(VLDigest::kEmptyGcid));
    EXPECT_EQ(f.fileSize, 0u);
    EXPECT_TRUE(f.md5.isEmpty());
    EXPECT_EQ(f.fileType, QLatin1String(kVLFileTypeDirectory));

    const QString target = file("target", "content");
    const QString link = dir.filePath("link");
    // The link's target exists and holds content, yet indexing it must fail, so links are reported
    // rather than followed.
    ASSERT_EQ(::symlink(target.toLocal8Bit().constData(), link.toLocal8Bit().constData()), 0);
    const QString fifo = dir.filePath("fifo");
    // Read access is 0600 and no writer is ever attached; the test expects a failure typed as
    // unknown rather than an empty file.
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    struct Case {
        const char* name;
        QString path;
        const char* type;
    } cases[] = {
        {"symbolic link", link, kVLFileTypeSymbolicLink},
        {"fifo (size 0, must not be taken as an empty file)", fifo, kVLFileTypeUnknown},
        {"character device", QStringLiteral("/dev/null"), kVLFileTypeCharacterSpecial},
        {"missing", dir.filePath("missing"), ""},
    };
    // Every case must fail with a message and no id, and carry the type the indexer saw; a missing
    // path has no type, so it expects an empty string.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VLIndexResult r = VLFileIndexer::indexPath(c.path);
        EXPECT_FALSE(r.isIndexSuccess);
        EXPECT_TRUE(r.gcid.isEmpty());
        EXPECT_FALSE(r.errorMessage.isEmpty());
        EXPECT_EQ(r.fileType, QLatin1String(c.type));
    }
}

TEST_F(IndexTest, UnreadableSmallFileFails) {
    // Permission bits do not stop root, so with chmod 0 the read would succeed and the test would
    // not hold.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads every file";
    }
    const QString path = file("secret", "data");
    ASSERT_EQ(::chmod(path.toLocal8Bit().constData(), 0), 0);
    const VLIndexResult r = VLFileIndexer::indexPath(path);
    EXPECT_FALSE(r.isIndexSuccess);
    EXPECT_TRUE(r.gcid.isEmpty());
    EXPECT_TRUE(r.md5.isEmpty());
}

TEST_F(IndexTest, FileChangingWhileHashedHasNoResult) {
    struct Case {
        const char* name;
        std::function<void(QFile&)> change;
    } cases[] = {
        {"shrinks to a chunk boundary", [](QFile& f) { f.resize(4194304); }},
        {"shrinks mid-chunk", [](QFile& f) { f.resize(4194304 + 100); }},
        {"grows",
         [](QFile& f) {
             f.open(QIODevice::Append);
             f.write("more");
             f.close();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The 2*4194304 + 10 bytes make three chunks, so the hook at chunk index 1 runs after the
        // first chunk has been read.
        const QString path = file("changing", pattern(2 * 4194304 + 10));
        // The lambda captures c and path by reference, which is only valid during this loop pass.
        VLFileIndexer::setBeforeChunkReadHookForTesting([&](quint64 chunk) {
            if (chunk == 1) {
                QFile f(path);
                c.change(f);
            }
        });
        const VLIndexResult r = VLFileIndexer::indexPath(path);
        EXPECT_FALSE(r.isIndexSuccess);
        EXPECT_TRUE(r.gcid.isEmpty());
        // Cleared inside the loop so the hook never outlives the c and path it refers to.
        VLFileIndexer::setBeforeChunkReadHookForTesting(nullptr);
    }
}

TEST_F(IndexTest, OperationReportsThroughCompletion) {
    const QString path = file("a", pattern(4097));
    VLOperationQueue queue(QStringLiteral("indexing"), 1);
    auto op = VLFileIndexOperaion::initWithLocalPath(path);
    std::atomic<bool> done{false};
    op->setCompletionBlock([&] { done = true; });
    // It is cancelled before it is queued, so its result must not be a success.
    auto cancelled = std::make_shared<VLFileIndexOperaion>(path);
    std::atomic<bool> ran{false};
    // ran becomes true only if the completion runs and finds a successful index; a skipped
    // completion also passes.
    cancelled->setCompletionBlock([&] { ran = cancelled->indexResult().isIndexSuccess; });
    cancelled->cancel();
    queue.addOperation(op);
    queue.addOperation(cancelled);
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_TRUE(done);
    EXPECT_TRUE(op->indexResult().isIndexSuccess);
    // pattern(4097) has the same content as the "block and a byte" vector, so its id is expected
    // here.
    EXPECT_EQ(op->indexResult().gcid, QLatin1String("f1e461b379684f036de962b3181b63ed7d9421c2"));
    EXPECT_FALSE(ran) << "a cancelled operation never indexes";
}

TEST(DigestTest, BufferDigests) {
    EXPECT_EQ(VLDigest::selvo_MD5String(QByteArray("abc")),
              QLatin1String("900150983cd24fb0d6963f7d28e17f72"));
    EXPECT_EQ(VLDigest::selvo_MD5String(QStringLiteral("abc")),
              QLatin1String("900150983cd24fb0d6963f7d28e17f72"));
    EXPECT_EQ(VLDigest::selvo_hexString(VLDigest::sha1("abc")),
              QLatin1String("a9993e364706816aba3e25717850c26c9cd0d89d"));
    EXPECT_EQ(VLDigest::selvo_hexString(QByteArray()), QString());
    // Upper-case, with leading zeros kept: 0x0a becomes "0A".
    EXPECT_EQ(VLDigest::upperHexString(QByteArray("\x0a\xff", 2)), QLatin1String("0AFF"));
    EXPECT_TRUE(VLDigest::cid_hexData(QByteArray()).isEmpty());
    const QByteArray block = pattern(4097);
    // The same id as the "block and a byte" vector, in upper case.
    EXPECT_EQ(VLDigest::cid_hexString(block), QLatin1String("F1E461B379684F036DE962B3181B63ED7D9421C2"));
    VLDigest::StreamingDigest md5(VLDigest::StreamingDigest::Algorithm::MD5);
    // The split at 1000 is not on a block edge; streaming in two parts must give the same MD5 as
    // the whole buffer at once.
    md5.update(block.left(1000));
    md5.update(block.mid(1000));
    EXPECT_EQ(md5.finish(), VLDigest::vl_MD5(block));
}

// The content id's block digests run eight blocks at a time on the vector unit; they must equal
// the plain definition (SHA-1 over the MD5 of each 4096-byte block) for every length and start,
// whatever mix of vector and single blocks a length takes.
TEST(DigestTest, ContentIdMatchesTheBlockByBlockDefinition) {
    // QCryptographicHash provides a second MD5 and SHA-1 implementation, independent of both
    // OpenSSL and the code under test.
    auto reference = [](const char* data, qint64 length) {
        QByteArray all;
        for (qint64 at = 0; at < length; at += 4096) {
            all += QCryptographicHash::hash(
                QByteArray::fromRawData(data + at, std::min<qint64>(4096, length - at)),
                QCryptographicHash::Md5);
        }
        return QCryptographicHash::hash(all, QCryptographicHash::Sha1);
    };
    // The 64 spare bytes keep start offsets up to 3 inside the buffer at the longest length, 40
    // blocks.
    QByteArray bytes(40 * 4096 + 64, Qt::Uninitialized);
    quint32 x = 12345;
    for (auto& c : bytes) {
        x = x * 1103515245u + 12345u;
        // Takes the top byte of this linear congruential generator, whose low bits repeat with a
        // short period.
        c = static_cast<char>(x >> 24);
    }
    // Lengths cluster around multiples of eight blocks. For example, 17*4096 + 5 is two groups of
    // eight, one single block and a 5-byte tail.
    for (const qint64 length : {1LL, 4095LL, 4096LL, 4097LL, 8 * 4096LL - 1, 8 * 4096LL, 8 * 4096LL + 1,
                                16 * 4096LL, 17 * 4096LL + 5, 40 * 4096LL}) {
        // Starts 1 and 3 give input that is not aligned.
        for (const qint64 start : {0LL, 1LL, 3LL}) {
            SCOPED_TRACE(QStringLiteral("length %1 start %2").arg(length).arg(start).toStdString());
            EXPECT_EQ(VLDigest::cid_hexData(bytes.constData() + start, length),
                      reference(bytes.constData() + start, length));
        }
    }
}

TEST(VLFileTest, SizeAndStatus) {
    VLFile f(QStringLiteral("/x"));
    EXPECT_EQ(f.localPath, QLatin1String("/x"));
    // A new VLFile starts with version 0xFFFFFFFF.
    EXPECT_EQ(f.version, 0xFFFFFFFFu);
    f.size = 10485760;
    // The limit is inclusive: 10485760 bytes still count as small, one more byte does not.
    EXPECT_TRUE(f.isSmallFile());
    f.size = 10485761;
    EXPECT_FALSE(f.isSmallFile());
    for (quint64 s : {0, 1, 4}) {
        f.status = s;
        EXPECT_TRUE(f.isStatusOK());
    }
    for (quint64 s : {2, 3}) {
        f.status = s;
        EXPECT_FALSE(f.isStatusOK());
    }
}

TEST_F(IndexTest, VlcidToolPrintsOneLinePerArgument) {
    const QString a = file("a b.txt", pattern(4097));
    const QString empty = file("empty", {});
    const QString folder = dir.filePath("folder");
    QDir().mkpath(folder);
    const QString missing = dir.filePath("missing");
    const QString link = dir.filePath("link");
    ASSERT_EQ(::symlink(a.toLocal8Bit().constData(), link.toLocal8Bit().constData()), 0);

    QProcess p;
    // Five arguments: a name with a space, an empty file, a folder, a missing path and a symlink.
    p.start(VLTestSupport::binDir() + "/vlcid", {a, empty, folder, missing, link});
    ASSERT_TRUE(p.waitForFinished(30000));
    // Exit code 1 when any argument fails; the run below with a single good file expects 0.
    EXPECT_EQ(p.exitCode(), 1);
    const QStringList out = QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(out.size(), 3);
    // Each line is id, MD5, size and path, separated by two spaces; the space in the path is
    // printed as is.
    EXPECT_EQ(out[0],
              "f1e461b379684f036de962b3181b63ed7d9421c2  115dc8519508f9fa0a3c1e30af33fbe1  4097  " + a);
    // An empty file and a folder have no MD5, so "-" stands in that column.
    EXPECT_EQ(out[1], "ffffffffffffffffffffffffffffffffffffffff  -  0  " + empty);
    EXPECT_EQ(out[2], "ffffffffffffffffffffffffffffffffffffffff  -  0  " + folder);
    const QStringList err = QString::fromUtf8(p.readAllStandardError()).split('\n', Qt::SkipEmptyParts);
    // Each argument that cannot be indexed gets one stderr line naming it, in argument order.
    ASSERT_EQ(err.size(), 2);
    EXPECT_TRUE(err[0].contains(missing));
    EXPECT_TRUE(err[1].contains(link));

    p.start(VLTestSupport::binDir() + "/vlcid", {a});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0);
}

} // namespace
