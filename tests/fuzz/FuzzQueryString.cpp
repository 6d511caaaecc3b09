// Query strings: every byte outside the unreserved set is escaped, and decoding the string
// gives back exactly the flattened (field, value) pairs.
#include "http/AFSerialization.h"

#include <QUrl>
#include <cstdint>
#include <cstdlib>

namespace {

// Builds a small parameter tree from the input: the tree's shape and its texts come from the bytes.
QVariant build(const uint8_t*& p, const uint8_t* end, int depth) {
    auto takeText = [&]() {
        size_t n = 0;
        if (p < end) {
            const size_t wanted = *p % 12;
            ++p;
            n = std::min(wanted, static_cast<size_t>(end - p));
        }
        const QString text = QString::fromUtf8(reinterpret_cast<const char*>(p), static_cast<qsizetype>(n));
        p += n;
        return text;
    };
    const int kind = p < end ? *p++ % 5 : 0;
    if (depth > 3 || kind == 0) {
        return takeText();
    }
    if (kind == 1) {
        return QVariant(); // null value
    }
    const int count = p < end ? *p++ % 4 : 0;
    if (kind == 2) {
        QVariantList list;
        for (int i = 0; i < count; ++i) {
            list.append(build(p, end, depth + 1));
        }
        return list;
    }
    QVariantMap map;
    for (int i = 0; i < count; ++i) {
        const QString key = takeText();
        map.insert(key, build(p, end, depth + 1));
    }
    return map;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t* p = data;
    QVariantMap parameters;
    while (p < data + size && parameters.size() < 8) {
        const QVariant key = build(p, data + size, 4);
        parameters.insert(key.toString(), build(p, data + size, 1));
    }
    const QString query = AFQueryStringFromParameters(parameters);
    for (QChar c : query) {
        const char l = c.toLatin1();
        const bool allowed = (l >= 'A' && l <= 'Z') || (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') ||
                             QByteArrayView("-._~%[]&=").contains(l);
        if (!allowed || c.unicode() > 0x7F) {
            abort();
        }
    }
    const QList<AFQueryStringPair> pairs = AFQueryStringPairsFromDictionary(parameters);
    if (pairs.isEmpty()) {
        if (!query.isEmpty()) {
            abort();
        }
        return 0;
    }
    // (A lone pair with an empty field and no value is the empty string, one empty piece.)
    const QStringList pieces = query.split(QLatin1Char('&'));
    if (pieces.size() != pairs.size()) {
        abort();
    }
    for (qsizetype i = 0; i < pairs.size(); ++i) {
        const QStringList kv = pieces[i].split(QLatin1Char('='));
        const bool isNull = pairs[i].value.isNull() || !pairs[i].value.isValid();
        if (kv.size() != (isNull ? 1 : 2)) {
            abort();
        }
        const QString field = QUrl::fromPercentEncoding(kv[0].toLatin1());
        if (field != pairs[i].field) {
            abort();
        }
        if (!isNull &&
            QUrl::fromPercentEncoding(kv[1].toLatin1()) != AFParameterDescription(pairs[i].value)) {
            abort();
        }
    }
    return 0;
}
