/*
 * Turns parameter values into wire formats: percent-escaped URL query strings, compact JSON and
 * XML property lists, and parses such XML back into QVariant. Query encoding flattens nested maps,
 * lists and parameter sets into key/value pairs with bracketed keys. It orders map keys
 * case-insensitively so the output order is stable, then escapes each pair and joins them with
 * '&'. The property-list writer and reader handle the same element set: dict, array, true/false,
 * integer, real, data, date and string.
 */
#include "http/AFSerialization.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QXmlStreamReader>
#include <algorithm>

namespace {

// Letters, digits and -._~ are never escaped by AFPercentEscapedString.
bool isUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

bool isDictionary(const QVariant& v) {
    return v.typeId() == QMetaType::QVariantMap || v.typeId() == QMetaType::QVariantHash;
}

// A hash is copied into a map, which orders its keys; values are unchanged.
QVariantMap toMap(const QVariant& v) {
    if (v.typeId() == QMetaType::QVariantHash) {
        QVariantMap map;
        const QVariantHash hash = v.toHash();
        for (auto it = hash.begin(); it != hash.end(); ++it) {
            map.insert(it.key(), it.value());
        }
        return map;
    }
    return v.toMap();
}

QStringList caseInsensitiveSortedKeys(const QVariantMap& map) {
    QStringList keys = map.keys();
    // Keys equal apart from case keep the map's own case-sensitive order: "B", "a", "b" becomes
    // "a", "B", "b".
    std::stable_sort(keys.begin(), keys.end(), [](const QString& a, const QString& b) {
        return QString::compare(a, b, Qt::CaseInsensitive) < 0;
    });
    return keys;
}

} // namespace

// Escaping works on the UTF-8 bytes, writing %XX with uppercase hex for each byte not kept: "a
// b/é" becomes "a%20b%2F%C3%A9".
QString AFPercentEscapedString(const QString& text, const QString& leaveUnescaped) {
    static const char hex[] = "0123456789ABCDEF";
    const QByteArray keep = leaveUnescaped.toLatin1();
    QString out;
    for (char c : text.toUtf8()) {
        if (isUnreserved(c) || keep.contains(c)) {
            out.append(QLatin1Char(c));
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out.append(QLatin1Char('%'));
            out.append(QLatin1Char(hex[byte >> 4]));
            out.append(QLatin1Char(hex[byte & 0xF]));
        }
    }
    return out;
}

// Brackets and dots stay literal in keys, so "user[tags][]" passes through unchanged.
QString AFPercentEscapedQueryStringKey(const QString& key) {
    return AFPercentEscapedString(key, QStringLiteral("[]."));
}

// Values escape brackets too: "[x]" becomes "%5Bx%5D".
QString AFPercentEscapedQueryStringValue(const QString& value) {
    return AFPercentEscapedString(value);
}

// Bools become 1 or 0, floating values use the shortest form that reads back the same (0.1 gives
// "0.1"), and byte arrays are read as UTF-8.
QString AFParameterDescription(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    case QMetaType::Double:
    case QMetaType::Float:
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    case QMetaType::QByteArray:
        return QString::fromUtf8(value.toByteArray());
    default:
        return value.toString();
    }
}

QString AFQueryStringPair::URLEncodedStringValue() const {
    // A null or invalid value gives the key alone with no '=', for example "flag".
    if (value.isNull() || !value.isValid()) {
        return AFPercentEscapedQueryStringKey(field);
    }
    return AFPercentEscapedQueryStringKey(field) + QLatin1Char('=') +
           AFPercentEscapedQueryStringValue(AFParameterDescription(value));
}

// Recursion example: {"user": {"Name": "a", "tags": ["x", "y"]}} gives user[Name]=a,
// user[tags][]=x and user[tags][]=y. At top level the key is empty, so map keys appear bare. An
// empty map or list contributes no pairs at all.
QList<AFQueryStringPair> AFQueryStringPairsFromKeyAndValue(const QString& key, const QVariant& value) {
    QList<AFQueryStringPair> pairs;
    if (isDictionary(value)) {
        const QVariantMap map = toMap(value);
        for (const QString& nestedKey : caseInsensitiveSortedKeys(map)) {
            const QVariant nested = map.value(nestedKey);
            const QString field = key.isEmpty() ? nestedKey : QStringLiteral("%1[%2]").arg(key, nestedKey);
            pairs += AFQueryStringPairsFromKeyAndValue(field, nested);
        }
    } else if (value.typeId() == QMetaType::QVariantList || value.typeId() == QMetaType::QStringList) {
        for (const QVariant& element : value.toList()) {
            pairs += AFQueryStringPairsFromKeyAndValue(key + QStringLiteral("[]"), element);
        }
    } else if (value.canConvert<AFParameterSet>() && value.typeId() == qMetaTypeId<AFParameterSet>()) {
        for (const QVariant& member : value.value<AFParameterSet>().members) {
            pairs += AFQueryStringPairsFromKeyAndValue(key, member);
        }
    } else {
        pairs.append(AFQueryStringPair{key, value});
    }
    return pairs;
}

QList<AFQueryStringPair> AFQueryStringPairsFromDictionary(const QVariantMap& dictionary) {
    return AFQueryStringPairsFromKeyAndValue(QString(), QVariant(dictionary));
}

// Empty parameters give an empty string.
QString AFQueryStringFromParameters(const QVariantMap& parameters) {
    QStringList parts;
    for (const AFQueryStringPair& pair : AFQueryStringPairsFromDictionary(parameters)) {
        parts.append(pair.URLEncodedStringValue());
    }
    return parts.join(QLatin1Char('&'));
}

QByteArray AFJSONDataFromParameters(const QVariantMap& parameters) {
    return QJsonDocument::fromVariant(parameters).toJson(QJsonDocument::Compact);
}

// ---- property lists ----------------------------------------------------------------------

namespace {

QString xmlEscaped(const QString& text) {
    return text.toHtmlEscaped();
}

// depth is the number of leading tabs. Map entries follow QVariantMap's case-sensitive key order,
// and empty containers are written self-closing.
void writePlistValue(QByteArray& out, const QVariant& value, int depth) {
    const QByteArray indent(depth, '\t');
    switch (value.typeId()) {
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        const QVariantMap map = toMap(value);
        if (map.isEmpty()) {
            out += indent + "<dict/>\n";
            return;
        }
        out += indent + "<dict>\n";
        for (auto it = map.begin(); it != map.end(); ++it) {
            out += QByteArray(depth + 1, '\t') + "<key>" + xmlEscaped(it.key()).toUtf8() + "</key>\n";
            writePlistValue(out, it.value(), depth + 1);
        }
        out += indent + "</dict>\n";
        return;
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        const QVariantList list = value.toList();
        if (list.isEmpty()) {
            out += indent + "<array/>\n";
            return;
        }
        out += indent + "<array>\n";
        for (const QVariant& element : list) {
            writePlistValue(out, element, depth + 1);
        }
        out += indent + "</array>\n";
        return;
    }
    case QMetaType::Bool:
        out += indent + (value.toBool() ? "<true/>\n" : "<false/>\n");
        return;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        out += indent + "<integer>" + QByteArray::number(value.toLongLong()) + "</integer>\n";
        return;
    // Kept apart from the signed types so values above the signed 64-bit range are written
    // correctly.
    case QMetaType::ULongLong:
        out += indent + "<integer>" + QByteArray::number(value.toULongLong()) + "</integer>\n";
        return;
    case QMetaType::Double:
    case QMetaType::Float:
        // 17 significant digits let a double read back as the same value.
        out += indent + "<real>" + QByteArray::number(value.toDouble(), 'g', 17) + "</real>\n";
        return;
    case QMetaType::QByteArray:
        out += indent + "<data>" + value.toByteArray().toBase64() + "</data>\n";
        return;
    case QMetaType::QDateTime:
        // Dates are written in UTC ISO 8601 form.
        out += indent + "<date>" + value.toDateTime().toUTC().toString(Qt::ISODate).toUtf8() + "</date>\n";
        return;
    default:
        // Any other type is written as a string from toString(), so a type that does not convert
        // gives an empty <string>.
        out += indent + "<string>" + xmlEscaped(value.toString()).toUtf8() + "</string>\n";
        return;
    }
}

// Expects the reader on a start element and consumes through its end element. Nesting beyond 512
// levels stops with an error, which bounds the recursion.
std::optional<QVariant> readPlistElement(QXmlStreamReader& xml, QString* error, int depth) {
    if (depth > 512) {
        *error = QStringLiteral("property list nested too deeply");
        return std::nullopt;
    }
    const QString name = xml.name().toString();
    if (name == QLatin1String("dict")) {
        QVariantMap map;
        // readNextStartElement returns false at the dict's end tag, ending the loop. Each <key>
        // must be followed directly by a value element, and a repeated key keeps the later value.
        while (xml.readNextStartElement()) {
            if (xml.name() != QLatin1String("key")) {
                *error = QStringLiteral("expected <key> in <dict>");
                return std::nullopt;
            }
            const QString key = xml.readElementText();
            if (!xml.readNextStartElement()) {
                *error = QStringLiteral("missing value for key \"%1\"").arg(key);
                return std::nullopt;
            }
            auto value = readPlistElement(xml, error, depth + 1);
            if (!value) {
                return std::nullopt;
            }
            map.insert(key, *value);
        }
        return QVariant(map);
    }
    if (name == QLatin1String("array")) {
        QVariantList list;
        while (xml.readNextStartElement()) {
            auto value = readPlistElement(xml, error, depth + 1);
            if (!value) {
                return std::nullopt;
            }
            list.append(*value);
        }
        return QVariant(list);
    }
    if (name == QLatin1String("true") || name == QLatin1String("false")) {
        // These elements carry no text, so the reader only moves to their end tag.
        xml.skipCurrentElement();
        return QVariant(name == QLatin1String("true"));
    }
    const QString text = xml.readElementText();
    if (name == QLatin1String("string")) {
        return QVariant(text);
    }
    if (name == QLatin1String("integer")) {
        bool ok = false;
        // Signed parsing is tried first, so "-1" gives qlonglong and "18446744073709551615" falls
        // through to qulonglong.
        const qlonglong v = text.trimmed().toLongLong(&ok);
        if (ok) {
            return QVariant(v);
        }
        const qulonglong u = text.trimmed().toULongLong(&ok);
        if (ok) {
            return QVariant(u);
        }
        *error = QStringLiteral("invalid <integer>");
        return std::nullopt;
    }
    if (name == QLatin1String("real")) {
        bool ok = false;
        const double v = text.trimmed().toDouble(&ok);
        if (!ok) {
            *error = QStringLiteral("invalid <real>");
            return std::nullopt;
        }
        return QVariant(v);
    }
    if (name == QLatin1String("data")) {
        return QVariant(QByteArray::fromBase64(text.toLatin1()));
    }
    if (name == QLatin1String("date")) {
        // An unparseable date yields an invalid QDateTime, not an error.
        return QVariant(QDateTime::fromString(text.trimmed(), Qt::ISODate));
    }
    *error = QStringLiteral("unknown property list element <%1>").arg(name);
    return std::nullopt;
}

} // namespace

// The value is written at depth 0 between the standard property-list header and the closing plist
// tag.
QByteArray AFPropertyListXMLData(const QVariant& value) {
    QByteArray out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                     "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                     "<plist version=\"1.0\">\n";
    writePlistValue(out, value, 0);
    out += "</plist>\n";
    return out;
}

std::optional<QVariant> AFPropertyListFromXMLData(const QByteArray& data, QString* error) {
    QString localError;
    // err always points somewhere valid, so the helpers can write to it whether or not the caller
    // passed an error.
    QString* err = error ? error : &localError;
    QXmlStreamReader xml(data);
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("plist")) {
        *err = xml.hasError() ? xml.errorString() : QStringLiteral("not a property list");
        return std::nullopt;
    }
    if (!xml.readNextStartElement()) {
        *err = xml.hasError() ? xml.errorString() : QStringLiteral("empty property list");
        return std::nullopt;
    }
    // Only the first element inside <plist> is read as the value.
    auto value = readPlistElement(xml, err, 0);
    if (!value) {
        return std::nullopt;
    }
    // The rest of the document is drained so that well-formedness errors after the value, such as
    // an unclosed tag, still surface; extra elements are not checked against the property-list
    // format.
    while (!xml.atEnd()) {
        xml.readNext();
    }
    if (xml.hasError()) {
        *err = xml.errorString();
        return std::nullopt;
    }
    return value;
}
