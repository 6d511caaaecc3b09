#pragma once

#include "platform/VLError.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QVariantMap>
#include <optional>
#include <vector>

// Small structs the file service's JSON replies are mapped onto, each field read from a JSON key
// path ("data.token" is the member "token" of the object "data"). A missing or null value leaves
// the field's default; a value of the wrong kind (text where a number belongs, a negative size, a
// number that does not fit) fails the mapping with SelvoErrorMalformedReply, so a malformed reply
// never turns into a plausible-looking record. Numbers may also arrive as decimal text.

// The value at a dotted key path, or undefined when a step is missing or not an object.
QJsonValue SelvoValueForKeyPath(const QJsonObject& object, const QString& keyPath);

struct SelvoAPIBaseModel {
    qint32 code = 0; // "code"
    QString msg;     // "msg"
};

struct SelvoToken : SelvoAPIBaseModel {
    QString token;          // "data.token"
    quint64 createTime = 0; // "data.createTime", ms since 1970
    quint64 expireTime = 0; // "data.expireTime", ms since 1970

    static std::optional<SelvoToken> fromJSON(const QJsonObject& reply, VLError* error = nullptr);
};

// A file on the service, as a head query, a small upload or a transaction answers it.
struct SelvoTransaction : SelvoAPIBaseModel {
    qint32 status = 0;       // "data.status"; 20 = the service holds the whole file
    qint32 type = 0;         // "data.type"
    quint64 chunkNumber = 0; // "data.chunkNumber"
    quint64 createTime = 0;  // "data.createTime"
    quint64 size = 0;        // "data.size"
    QString selvoId;         // "data.id", the file id
    QVariantMap ext;         // "data.ext", kept unchanged
    QString md5;             // "data.md5"
    QString name;            // "data.name"
    QString appKey;          // "data.appKey"

    static constexpr qint32 kStatusComplete = 20;
    static std::optional<SelvoTransaction> fromJSON(const QJsonObject& reply, VLError* error = nullptr);
};

struct SelvoChunk : SelvoAPIBaseModel {
    QString chunkId; // "data"
    static std::optional<SelvoChunk> fromJSON(const QJsonObject& reply, VLError* error = nullptr);
};

struct SelvoTaskStatus : SelvoAPIBaseModel {
    quint64 status = 0;  // "data.status"
    double progress = 0; // "data.progress"
    static std::optional<SelvoTaskStatus> fromJSON(const QJsonObject& reply, VLError* error = nullptr);
};

// One element of a file-meta reply's "data" array.
struct SelvoFileMetadata {
    qint32 chunkNumber = 0; // "chunkNumber"
    qint32 status = 0;      // "status"
    qint32 type = 0;        // "type"
    quint64 createTime = 0; // "createTime"
    quint64 size = 0;       // "size"
    QString selvoId;        // "id"
    QVariantMap ext;        // "ext"
    QString md5;            // "md5"
    QString gcid;           // "gcid", when the service names the content id (used for verification)
    QString appKey;         // "name"

    static std::optional<SelvoFileMetadata> fromJSON(const QJsonObject& item, VLError* error = nullptr);
};

struct SelvoChunkMetadata {
    QString selvoId;       // "fileId"
    quint64 timestamp = 0; // "timestamp"
    qint32 sequence = 0;   // "sequence"
    qint32 status = 0;     // "status"
    QString md5;           // "md5"
    quint64 size = 0;      // "size"
    quint64 length = 0;    // "length"
    quint64 offset = 0;    // "offset"

    static std::optional<SelvoChunkMetadata> fromJSON(const QJsonObject& item, VLError* error = nullptr);
};

struct SelvoQFSInfo {
    quint64 offset = 0; // "offset"
    quint64 length = 0; // "length"
    QString md5;        // "md5"
    QString qfsKey;     // "qfsKey"

    static std::optional<SelvoQFSInfo> fromJSON(const QJsonObject& item, VLError* error = nullptr);
};

struct SelvoChunkInfo {
    qint32 chunkNo = 0;                // "chunkNo"
    qint32 extensionType = 0;          // "extensionType"
    quint64 offset = 0;                // "offset"
    quint64 chunSize = 0;              // "chunSize"
    QString md5;                       // "md5"
    QString referenceKey;              // "referenceKey"
    std::vector<SelvoQFSInfo> qfsList; // "qfsList"; elements that fail to map are skipped

    static std::optional<SelvoChunkInfo> fromJSON(const QJsonObject& item, VLError* error = nullptr);
};

// Maps every object of the reply's "data" array with T::fromJSON; elements that fail are skipped.
// A "data" that is present but not an array fails with SelvoErrorMalformedReply.
template <typename T>
std::optional<std::vector<T>> SelvoModelsFromDataArray(const QJsonObject& reply, VLError* error = nullptr);
