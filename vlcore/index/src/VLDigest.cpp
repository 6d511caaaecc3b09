#include "index/VLDigest.h"

#include <openssl/evp.h>

namespace VLDigest {
namespace {

QByteArray digest(const EVP_MD* md, const char* data, qint64 length) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outLength = 0;
    if (EVP_Digest(data, static_cast<size_t>(length), out, &outLength, md, nullptr) != 1) {
        return {};
    }
    return QByteArray(reinterpret_cast<const char*>(out), static_cast<qsizetype>(outLength));
}

QString hex(const QByteArray& bytes, bool upper) {
    static const char lower[] = "0123456789abcdef";
    static const char upperDigits[] = "0123456789ABCDEF";
    const char* digits = upper ? upperDigits : lower;
    QString out(bytes.size() * 2, Qt::Uninitialized);
    QChar* p = out.data();
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        *p++ = QLatin1Char(digits[b >> 4]);
        *p++ = QLatin1Char(digits[b & 0x0f]);
    }
    return out;
}

} // namespace

QByteArray vl_MD5(const QByteArray& bytes) {
    return digest(EVP_md5(), bytes.constData(), bytes.size());
}
QByteArray vl_MD5(const QString& text) {
    return vl_MD5(text.toUtf8());
}
QString selvo_MD5String(const QByteArray& bytes) {
    return hex(vl_MD5(bytes), false);
}
QString selvo_MD5String(const QString& text) {
    return selvo_MD5String(text.toUtf8());
}
QString selvo_hexString(const QByteArray& bytes) {
    return hex(bytes, false);
}
QString upperHexString(const QByteArray& bytes) {
    return hex(bytes, true);
}
QByteArray sha1(const QByteArray& bytes) {
    return digest(EVP_sha1(), bytes.constData(), bytes.size());
}

QByteArray cid_hexData(const char* data, qint64 length) {
    if (length <= 0) {
        return {};
    }
    const qint64 blocks = (length - 1) / kBlockSize + 1;
    QByteArray md5s;
    md5s.reserve(static_cast<qsizetype>(blocks * 16));
    unsigned char out[EVP_MAX_MD_SIZE];
    for (qint64 i = 0; i < blocks; ++i) {
        const qint64 offset = i * kBlockSize;
        const qint64 n = std::min(kBlockSize, length - offset);
        unsigned int outLength = 0;
        EVP_Digest(data + offset, static_cast<size_t>(n), out, &outLength, EVP_md5(), nullptr);
        md5s.append(reinterpret_cast<const char*>(out), static_cast<qsizetype>(outLength));
    }
    return sha1(md5s);
}

QByteArray cid_hexData(const QByteArray& bytes) {
    return cid_hexData(bytes.constData(), bytes.size());
}
QString cid_hexString(const QByteArray& bytes) {
    return upperHexString(cid_hexData(bytes));
}

} // namespace VLDigest
