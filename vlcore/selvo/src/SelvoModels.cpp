/*
 * Turns the service's JSON replies into model structs. Each fromJSON runs a Mapper over one object
 * and reads every field by a dotted key path. An absent or null value leaves the field's default,
 * and values of a convertible kind are coerced. The first value of the wrong kind makes the whole
 * call return nullopt with a malformed-reply error. SelvoModelsFromDataArray applies a model's
 * fromJSON to each object in a reply's "data" list and skips the elements that do not map.
 */
#include "selvo/SelvoModels.h"

#include "selvo/SelvoErrors.h"

#include <QJsonArray>
#include <cmath>
#include <limits>

// Walks the path one key at a time, so "data.token" reads reply["data"]["token"]. Stepping into a
// non-object, or reaching a missing key, yields Undefined, which the Mapper treats as absent.
QJsonValue SelvoValueForKeyPath(const QJsonObject& object, const QString& keyPath) {
    const QStringList steps = keyPath.split(QLatin1Char('.'));
    QJsonValue value(object);
    for (const QString& step : steps) {
        if (!value.isObject()) {
            return QJsonValue(QJsonValue::Undefined);
        }
        value = value.toObject().value(step);
    }
    return value;
}

namespace {

// Reads key paths of one object into fields; the first value of the wrong kind spoils the mapping.
class Mapper {
public:
    explicit Mapper(const QJsonObject& object) : m_object(object) {}

    // Accepts a whole JSON number, a decimal string or a bool. It writes out only when the value
    // fits Int; otherwise out keeps its old value and the mapping fails. n carries a negative
    // value and u a non-negative one.
    template <typename Int> void integer(Int& out, const char* keyPath) {
        const QJsonValue v = value(keyPath);
        if (v.isUndefined() || v.isNull()) {
            return;
        }
        qint64 n = 0;
        quint64 u = 0;
        bool negative = false;
        if (v.isDouble()) {
            const double d = v.toDouble();
            // Rejects fractions, NaN, infinities and magnitudes beyond 1.8e19 before any
            // conversion. That bound stays below the quint64 maximum of about 1.84e19.
            if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) > 1.8e19) {
                return fail(keyPath);
            }
            negative = d < 0;
            // Integers parsed from JSON text keep their exact value as qint64 where they fit.
            n = v.toInteger(0);
            // Above 9.2e18 the value no longer fits qint64, so u is taken from the double itself;
            // below that, u comes from the exact integer n.
            u = negative ? 0 : (d >= 9.2e18 ? static_cast<quint64>(d) : static_cast<quint64>(n));
        } else if (v.isString()) {
            bool ok = false;
            const QString text = v.toString().trimmed();
            // A leading minus selects the signed parse and anything else the unsigned one. Spaces
            // were trimmed, so " 42 " gives 42, while "4.0" fails to parse.
            negative = text.startsWith(QLatin1Char('-'));
            if (negative) {
                n = text.toLongLong(&ok);
            } else {
                u = text.toULongLong(&ok);
                n = static_cast<qint64>(u);
            }
            if (!ok) {
                return fail(keyPath);
            }
        } else if (v.isBool()) {
            u = v.toBool() ? 1 : 0;
            n = static_cast<qint64>(u);
        } else {
            return fail(keyPath);
        }
        if constexpr (std::is_unsigned_v<Int>) {
            // For quint8, "300" gives u = 300 > 255 and fails; "-1" fails because it is negative.
            if (negative || u > std::numeric_limits<Int>::max()) {
                return fail(keyPath);
            }
            out = static_cast<Int>(u);
        } else {
            // For qint32, 3000000000 fails here as above the maximum; -3000000000 passes this
            // check and fails at the next.
            if (!negative && u > static_cast<quint64>(std::numeric_limits<Int>::max())) {
                return fail(keyPath);
            }
            if (negative && n < std::numeric_limits<Int>::min()) {
                return fail(keyPath);
            }
            out = static_cast<Int>(negative ? n : static_cast<qint64>(u));
        }
    }

    void real(double& out, const char* keyPath) {
        const QJsonValue v = value(keyPath);
        if (v.isUndefined() || v.isNull()) {
            return;
        }
        // A number is taken as it is. A string must parse fully as a double; a bool, array or
        // object fails.
        if (v.isDouble()) {
            out = v.toDouble();
            return;
        }
        bool ok = false;
        const double d = v.isString() ? v.toString().toDouble(&ok) : 0;
        if (!ok) {
            return fail(keyPath);
        }
        out = d;
    }

    void text(QString& out, const char* keyPath) {
        const QJsonValue v = value(keyPath);
        if (v.isUndefined() || v.isNull()) {
            return;
        }
        if (v.isString()) {
            out = v.toString();
        } else if (v.isDouble()) {
            const double d = v.toDouble();
            // A whole number prints without a decimal part, so 12.0 gives "12". Any other value
            // keeps 17 significant digits so it reads back as the same double.
            out = std::floor(d) == d && std::fabs(d) < 9e18 ? QString::number(v.toInteger())
                                                            : QString::number(d, 'g', 17);
        } else {
            fail(keyPath);
        }
    }

    void dictionary(QVariantMap& out, const char* keyPath) {
        const QJsonValue v = value(keyPath);
        if (v.isUndefined() || v.isNull()) {
            return;
        }
        if (!v.isObject()) {
            return fail(keyPath);
        }
        out = v.toObject().toVariantMap();
    }

    QJsonValue value(const char* keyPath) const {
        return SelvoValueForKeyPath(m_object, QLatin1String(keyPath));
    }

    // Only the first failure is kept. Later fields are still read, but they cannot replace the
    // message.
    void fail(const char* keyPath) {
        if (!m_error) {
            m_error = SelvoMakeError(
                SelvoErrorMalformedReply,
                QStringLiteral("reply value at \"%1\" has the wrong type").arg(QLatin1String(keyPath)));
        }
    }

    // Returns the model only when no field failed. The error is written only when the caller
    // passed a place to put it.
    template <typename T> std::optional<T> result(T&& model, VLError* error) {
        if (m_error) {
            if (error) {
                *error = m_error;
            }
            return std::nullopt;
        }
        return std::forward<T>(model);
    }

    // The envelope fields of a whole reply, read only by the models that parse a reply rather than
    // a list item.
    void base(SelvoAPIBaseModel& model) {
        integer(model.code, "code");
        text(model.msg, "msg");
    }

private:
    // Held by reference, so a Mapper must not outlive the object it was given; each fromJSON below
    // keeps both on its own stack.
    const QJsonObject& m_object;
    VLError m_error;
};

} // namespace

std::optional<SelvoToken> SelvoToken::fromJSON(const QJsonObject& reply, VLError* error) {
    Mapper m(reply);
    SelvoToken t;
    m.base(t);
    m.text(t.token, "data.token");
    m.integer(t.createTime, "data.createTime");
    m.integer(t.expireTime, "data.expireTime");
    return m.result(std::move(t), error);
}

std::optional<SelvoTransaction> SelvoTransaction::fromJSON(const QJsonObject& reply, VLError* error) {
    Mapper m(reply);
    SelvoTransaction t;
    m.base(t);
    m.integer(t.status, "data.status");
    m.integer(t.type, "data.type");
    m.integer(t.chunkNumber, "data.chunkNumber");
    m.integer(t.createTime, "data.createTime");
    m.integer(t.size, "data.size");
    m.text(t.selvoId, "data.id");
    m.dictionary(t.ext, "data.ext");
    m.text(t.md5, "data.md5");
    m.text(t.name, "data.name");
    m.text(t.appKey, "data.appKey");
    return m.result(std::move(t), error);
}

std::optional<SelvoChunk> SelvoChunk::fromJSON(const QJsonObject& reply, VLError* error) {
    Mapper m(reply);
    SelvoChunk c;
    m.base(c);
    // Here "data" is the chunk id string itself, not an object.
    m.text(c.chunkId, "data");
    return m.result(std::move(c), error);
}

std::optional<SelvoTaskStatus> SelvoTaskStatus::fromJSON(const QJsonObject& reply, VLError* error) {
    Mapper m(reply);
    SelvoTaskStatus s;
    m.base(s);
    m.integer(s.status, "data.status");
    m.real(s.progress, "data.progress");
    return m.result(std::move(s), error);
}

// Parses one list item rather than a whole reply, so no envelope fields are read; the same holds
// for the item models below.
std::optional<SelvoFileMetadata> SelvoFileMetadata::fromJSON(const QJsonObject& item, VLError* error) {
    Mapper m(item);
    SelvoFileMetadata f;
    m.integer(f.chunkNumber, "chunkNumber");
    m.integer(f.status, "status");
    m.integer(f.type, "type");
    m.integer(f.createTime, "createTime");
    m.integer(f.size, "size");
    m.text(f.selvoId, "id");
    m.dictionary(f.ext, "ext");
    m.text(f.md5, "md5");
    m.text(f.gcid, "gcid");
    m.text(f.appKey, "name");
    return m.result(std::move(f), error);
}

std::optional<SelvoChunkMetadata> SelvoChunkMetadata::fromJSON(const QJsonObject& item, VLError* error) {
    Mapper m(item);
    SelvoChunkMetadata c;
    m.text(c.selvoId, "fileId");
    m.integer(c.timestamp, "timestamp");
    m.integer(c.sequence, "sequence");
    m.integer(c.status, "status");
    m.text(c.md5, "md5");
    m.integer(c.size, "size");
    m.integer(c.length, "length");
    m.integer(c.offset, "offset");
    return m.result(std::move(c), error);
}

std::optional<SelvoQFSInfo> SelvoQFSInfo::fromJSON(const QJsonObject& item, VLError* error) {
    Mapper m(item);
    SelvoQFSInfo q;
    m.integer(q.offset, "offset");
    m.integer(q.length, "length");
    m.text(q.md5, "md5");
    m.text(q.qfsKey, "qfsKey");
    return m.result(std::move(q), error);
}

std::optional<SelvoChunkInfo> SelvoChunkInfo::fromJSON(const QJsonObject& item, VLError* error) {
    Mapper m(item);
    SelvoChunkInfo c;
    m.integer(c.chunkNo, "chunkNo");
    m.integer(c.extensionType, "extensionType");
    m.integer(c.offset, "offset");
    m.integer(c.chunSize, "chunSize");
    m.text(c.md5, "md5");
    m.text(c.referenceKey, "referenceKey");
    // A qfsList element that is not an object, or that fails to map, is dropped without failing
    // the chunk. A qfsList that is present but not a list does fail it.
    const QJsonValue list = m.value("qfsList");
    if (list.isArray()) {
        for (const QJsonValue& element : list.toArray()) {
            // Called without an error pointer, so a nested failure leaves no message behind.
            if (auto q = element.isObject() ? SelvoQFSInfo::fromJSON(element.toObject()) : std::nullopt) {
                c.qfsList.push_back(std::move(*q));
            }
        }
    } else if (!list.isUndefined() && !list.isNull()) {
        m.fail("qfsList");
    }
    return m.result(std::move(c), error);
}

template <typename T>
std::optional<std::vector<T>> SelvoModelsFromDataArray(const QJsonObject& reply, VLError* error) {
    const QJsonValue data = reply.value(QStringLiteral("data"));
    std::vector<T> out;
    // An absent or null "data" gives an empty list, not a failure; only a non-list value fails the
    // call.
    if (data.isUndefined() || data.isNull()) {
        return out;
    }
    if (!data.isArray()) {
        if (error) {
            *error = SelvoMakeError(SelvoErrorMalformedReply, QStringLiteral("reply \"data\" is not a list"));
        }
        return std::nullopt;
    }
    for (const QJsonValue& element : data.toArray()) {
        // Elements are filtered the same way: non-objects and items that fail to map are skipped,
        // so the result can be shorter than the list.
        if (auto model = element.isObject() ? T::fromJSON(element.toObject()) : std::nullopt) {
            out.push_back(std::move(*model));
        }
    }
    return out;
}

// Explicit instantiations for the three item models, which lets the template body stay in this
// file.
template std::optional<std::vector<SelvoFileMetadata>> SelvoModelsFromDataArray(const QJsonObject&, VLError*);
template std::optional<std::vector<SelvoChunkMetadata>> SelvoModelsFromDataArray(const QJsonObject&,
                                                                                 VLError*);
template std::optional<std::vector<SelvoChunkInfo>> SelvoModelsFromDataArray(const QJsonObject&, VLError*);
