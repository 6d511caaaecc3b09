#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace VLTestSupport {

// The Latin words of a text the user reads, leaving out what a Chinese text may hold: proper names
// and the full-width bracket naming the domain and code of a failure nobody described.
inline QStringList latinWordsOutsideBrackets(const QString& text) {
    static const QStringList properNames = {QStringLiteral("Vorlen")};
    QString outside;
    int depth = 0;
    for (const QChar c : text) {
        if (c == QChar(0xFF08)) {
            ++depth;
        } else if (c == QChar(0xFF09) && depth > 0) {
            --depth;
        } else if (depth == 0) {
            outside += c;
        }
    }
    QStringList words;
    static const QRegularExpression latin(QStringLiteral("[A-Za-z]+"));
    for (auto it = latin.globalMatch(outside); it.hasNext();) {
        const QString word = it.next().captured();
        if (!properNames.contains(word)) {
            words << word;
        }
    }
    return words;
}

} // namespace VLTestSupport
