#pragma once

#include "platform/VLError.h"
#include "protocol/VLBinaryData.h"
#include "protocol/VLBinaryHeader.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <memory>
#include <optional>

// Errors of the metadata protocol that the server did not report itself: a reply that cannot be
// read. (Server statuses use VLClientErrorDomain.)
inline constexpr const char* VLProtocolErrorDomain = "com.vorlen.protocol";
inline constexpr const char* VLClientErrorDomain = "com.vorlen.client.error";
enum VLProtocolErrorCode : int {
    VLProtocolErrorMalformedResponse = 1, // short header, truncated field, bad count or text
    VLProtocolErrorInflateFailed = 2,     // compressed content that cannot be inflated
};

// A message's response content (a result record, or the error status of a failed request).
class VLBinarySerializable {
public:
    virtual ~VLBinarySerializable() = default;
    virtual QString description() const = 0;
    // The record with the protocol's property names; data fields as lower-case hexadecimal.
    virtual QJsonObject toJSON() const = 0;
};

// A non-zero status returned by the server for a message that leads with a status.
class VLBinaryResponseError : public VLBinarySerializable {
public:
    explicit VLBinaryResponseError(quint16 code, std::shared_ptr<VLBinarySerializable> info = nullptr)
        : errorCode(code), userInfo(std::move(info)) {}
    static std::shared_ptr<VLBinaryResponseError> initWithError(quint16 code) {
        return std::make_shared<VLBinaryResponseError>(code);
    }
    static std::shared_ptr<VLBinaryResponseError> initWithError(quint16 code,
                                                                std::shared_ptr<VLBinarySerializable> param) {
        return std::make_shared<VLBinaryResponseError>(code, std::move(param));
    }
    QString description() const override;
    QJsonObject toJSON() const override;

    quint16 errorCode = 0;
    // The commit message's result read from the same reply; absent for every other message.
    std::shared_ptr<VLBinarySerializable> userInfo;
};

struct VLBinaryResponse {
    VLBinaryHeader header;
    std::shared_ptr<VLBinarySerializable> content;

    static VLBinaryResponse responseWithHeader(const VLBinaryHeader& header,
                                               std::shared_ptr<VLBinarySerializable> content) {
        return VLBinaryResponse{header, std::move(content)};
    }
    template <typename T> std::shared_ptr<T> contentAs() const {
        return std::dynamic_pointer_cast<T>(content);
    }
    QString description() const;
};

// Base of every message: builds the request body (header + content) and reads the reply.
// Filled on one queue (the caller's) and then handed over; not shared between threads.
class VLBinarySerializer {
public:
    virtual ~VLBinarySerializer() = default;

    virtual quint8 requestType() const { return 0; }
    // The message content; nothing in the base.
    virtual std::optional<QByteArray> requestContent() { return std::nullopt; }
    // Stores a new session id into the message (messages that carry one override this).
    virtual void setSessionID(const QByteArray& sid) { (void)sid; }
    // Reads the response content; returns nothing (with the reader failed) when it is malformed.
    virtual std::shared_ptr<VLBinarySerializable> responseContentObjectWithData(VLDataReader& data);
    // The message's fields with the protocol's property names (for the protocol tool).
    virtual QJsonObject toJSON() const { return {}; }

    quint32 contentLength() const { return m_contentLength; }
    QByteArray requestHeader() const;
    // Header followed by the content; sets contentLength.
    QByteArray serializedData();

    // Header identity: the current user's uid and the MD5 of this device's identifier, unless
    // given here (the protocol tool encodes messages for any user and device).
    void setHeaderUserID(std::optional<quint64> uid) { m_userID = uid; }
    void setHeaderDeviceUUID(std::optional<QString> uuid) { m_deviceUUID = std::move(uuid); }

    std::optional<VLBinaryHeader> responseHeaderObjectWithData(const QByteArray& data) const;
    // Reads a whole reply: header, content processed by its encryption type, then the message's
    // result. Any short, truncated or undecodable reply is an error (VLProtocolErrorDomain).
    VLResult<VLBinaryResponse> objectWithSerializedData(const QByteArray& data);

    std::optional<QByteArray> processData(const QByteArray& data, quint8 encryptionType,
                                          QString* error = nullptr);
    std::optional<QByteArray> decompressData(const QByteArray& data, QString* error = nullptr);
    QByteArray decryptData(const QByteArray& data) { return data; }
    QByteArray decompressThenDecryptData(const QByteArray& data) { return data; }

    // Ceiling on inflated content; a reply that would grow past it is refused.
    void setMaxInflatedSize(qsizetype bytes) { m_maxInflated = bytes; }

protected:
    // For messages whose reply leads with a u16 status: 0 → read the result with readResult,
    // anything else → a VLBinaryResponseError.
    template <typename Result> std::shared_ptr<VLBinarySerializable> readStatusThen(VLDataReader& data) {
        const quint16 status = data.vl_getUInt16();
        if (data.hasError()) {
            return nullptr;
        }
        if (status != 0) {
            return VLBinaryResponseError::initWithError(status);
        }
        auto result = std::make_shared<Result>();
        if (!result->initWithData(data)) {
            return nullptr;
        }
        return result;
    }

private:
    quint32 m_contentLength = 0;
    std::optional<quint64> m_userID;
    std::optional<QString> m_deviceUUID;
    qsizetype m_maxInflated = kVLMaxInflatedSize;
};

// Lower-case hexadecimal for JSON views of data fields.
QString vl_lowerHex(const QByteArray& data);
// A u64 for JSON views: an exact integer up to 2^63-1, decimal text above.
QJsonValue vl_jsonU64(quint64 value);
