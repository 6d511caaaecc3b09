#pragma once

#include <QByteArray>
#include <QString>

// Digests shared by indexing, upload, download verification and the protocol. All are pure.
namespace VLDigest {

inline constexpr qint64 kChunkSize = 4194304; // 4 MiB: indexing, transfer and verification
inline constexpr qint64 kBlockSize = 4096;    // block of the one-level content id
// The content id of empty files and folders.
inline constexpr const char* kEmptyGcid = "ffffffffffffffffffffffffffffffffffffffff";

QByteArray vl_MD5(const QByteArray& bytes);       // 16-byte MD5
QByteArray vl_MD5(const QString& text);           // MD5 of the UTF-8 bytes
QString selvo_MD5String(const QByteArray& bytes); // 32 lowercase hex digits
QString selvo_MD5String(const QString& text);     // of the UTF-8 bytes
QString selvo_hexString(const QByteArray& bytes); // lowercase hex, "" for no bytes
QString upperHexString(const QByteArray& bytes);  // uppercase hex
QByteArray sha1(const QByteArray& bytes);         // 20-byte SHA-1
// SHA-1 over the concatenated MD5s of the 4096-byte blocks of the buffer (20 bytes).
// Defined for non-empty buffers; an empty buffer yields an empty result.
QByteArray cid_hexData(const QByteArray& bytes);
QByteArray cid_hexData(const char* data, qint64 length);
QString cid_hexString(const QByteArray& bytes); // cid_hexData in uppercase hex (40 digits)

// An incremental MD5 or SHA-1 for content that arrives in pieces (whole-file digests).
class StreamingDigest {
public:
    enum class Algorithm { MD5, SHA1 };
    explicit StreamingDigest(Algorithm algorithm);
    ~StreamingDigest();
    StreamingDigest(const StreamingDigest&) = delete;
    StreamingDigest& operator=(const StreamingDigest&) = delete;

    void update(const char* data, qint64 length);
    void update(const QByteArray& bytes) { update(bytes.constData(), bytes.size()); }
    // The digest of everything given so far; the object is then spent.
    QByteArray finish();

private:
    void* m_context; // EVP_MD_CTX, kept out of this header
};

} // namespace VLDigest
