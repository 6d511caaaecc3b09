#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>

// Header fields in the order they were first set; names compare case-insensitively.
class AFHTTPHeaders {
public:
    void setValue(const QByteArray& name, const QByteArray& value); // replaces an existing field
    void remove(const QByteArray& name);
    QByteArray value(const QByteArray& name) const; // empty when absent
    bool contains(const QByteArray& name) const;
    const QList<QPair<QByteArray, QByteArray>>& fields() const { return m_fields; }
    bool isEmpty() const { return m_fields.isEmpty(); }

private:
    QList<QPair<QByteArray, QByteArray>> m_fields;
};

// A request under construction: URL, method, headers and a body given either as bytes or as a
// stream that is opened afresh for every attempt (so a paused or redirected request can be
// sent again without holding the body in memory).
struct AFMutableURLRequest {
    QUrl url;
    QByteArray httpMethod = "GET";
    AFHTTPHeaders headers;
    QByteArray httpBody;
    // Streamed body: each call returns a new device positioned at the start of the body.
    std::function<std::unique_ptr<QIODevice>()> httpBodyStream;
    double timeoutInterval = 60.0; // seconds without progress before the transfer fails

    void setValueForHTTPHeaderField(const QString& value, const QString& field) {
        headers.setValue(field.toLatin1(), value.toUtf8());
    }
    QString valueForHTTPHeaderField(const QString& field) const {
        return QString::fromUtf8(headers.value(field.toLatin1()));
    }
};

// What the server answered. isHTTP is false for a transport that produced no HTTP status line
// (such responses count as status 200 when validated).
struct AFHTTPURLResponse {
    QUrl url;
    int statusCode = 0;
    bool isHTTP = true;
    AFHTTPHeaders headers;
    QString MIMEType;         // the content type without parameters, lower-case; empty when absent
    QString textEncodingName; // the "charset" parameter, empty when absent
    qint64 expectedContentLength = -1;
};
