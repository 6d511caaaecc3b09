#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QPair>
#include <QString>
#include <QVariant>
#include <optional>

// A set of parameter values: its members are flattened without changing the field name
// (QVariantList stands for an ordered array, whose members nest as "field[]").
struct AFParameterSet {
    QVariantList members;
};
Q_DECLARE_METATYPE(AFParameterSet)

// One (field, value) pair of a query string. A null value is written as the field alone.
struct AFQueryStringPair {
    QString field;
    QVariant value;
    QString URLEncodedStringValue() const;
};

// Percent-escapes the UTF-8 bytes of text: every byte outside [A-Za-z0-9-._~] becomes "%XX"
// (upper-case), except the characters listed in leaveUnescaped.
QString AFPercentEscapedString(const QString& text, const QString& leaveUnescaped = {});
QString AFPercentEscapedQueryStringKey(const QString& key);     // leaves "[]." as they are
QString AFPercentEscapedQueryStringValue(const QString& value); // escapes every reserved character

// The text a parameter value stands for in query strings and form parts.
QString AFParameterDescription(const QVariant& value);

// Flattens a parameter tree: dictionary keys in ascending case-insensitive order nest as
// "field[key]", list elements as "field[]", set members keep the field.
QList<AFQueryStringPair> AFQueryStringPairsFromKeyAndValue(const QString& key, const QVariant& value);
QList<AFQueryStringPair> AFQueryStringPairsFromDictionary(const QVariantMap& dictionary);
// "field=value" pairs joined with "&".
QString AFQueryStringFromParameters(const QVariantMap& parameters);

// JSON text of a parameter tree (compact, UTF-8).
QByteArray AFJSONDataFromParameters(const QVariantMap& parameters);

// XML property lists: writes dictionaries, lists, strings, integers, reals, booleans, byte
// arrays (<data>) and date-times (<date>); reads the same back. Reading returns nothing and sets
// *error for text that is not a well-formed property list.
QByteArray AFPropertyListXMLData(const QVariant& value);
std::optional<QVariant> AFPropertyListFromXMLData(const QByteArray& data, QString* error = nullptr);
