/*
 * Keeps HTTP header fields as an ordered list of name/value pairs and matches names without regard
 * to case. setValue overwrites the first match in place, keeping its position, or appends a new
 * field; value and contains read the first match.
 */
#include "http/AFURLRequest.h"

void AFHTTPHeaders::setValue(const QByteArray& name, const QByteArray& value) {
    for (auto& field : m_fields) {
        if (field.first.compare(name, Qt::CaseInsensitive) == 0) {
            field.second = value;
            return;
        }
    }
    m_fields.append({name, value});
}

void AFHTTPHeaders::remove(const QByteArray& name) {
    // Drops every matching field, not only the first.
    m_fields.removeIf([&](const auto& field) { return field.first.compare(name, Qt::CaseInsensitive) == 0; });
}

QByteArray AFHTTPHeaders::value(const QByteArray& name) const {
    for (const auto& field : m_fields) {
        if (field.first.compare(name, Qt::CaseInsensitive) == 0) {
            return field.second;
        }
    }
    return {};
}

bool AFHTTPHeaders::contains(const QByteArray& name) const {
    for (const auto& field : m_fields) {
        if (field.first.compare(name, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}
