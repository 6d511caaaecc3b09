#pragma once

#include "platform/VLError.h"

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <memory>
#include <vector>

inline constexpr const char* AFMultipartFormBoundary = "Boundary+0xAbCdEfGbOuNdArY";

// Builds a multipart/form-data body out of parts. Nothing of a file part is read while building:
// the body is produced piece by piece while it is sent (see makeBodyStream), so large files are
// never held in memory.
class AFMultipartFormData {
public:
    AFMultipartFormData() = default;

    void appendPartWithFormData(const QByteArray& data, const QString& name);
    void appendPartWithFileData(const QByteArray& data, const QString& name, const QString& fileName,
                                const QString& mimeType);
    // The file name defaults to the URL's last path component and the MIME type to the one its
    // extension names ("application/octet-stream" when none). Returns false and sets *error,
    // adding nothing, when the URL is not a file URL or the file cannot be reached.
    bool appendPartWithFileURL(const QUrl& fileURL, const QString& name, VLError* error = nullptr);
    bool appendPartWithFileURL(const QUrl& fileURL, const QString& name, const QString& fileName,
                               const QString& mimeType, VLError* error = nullptr);
    // Reads exactly length bytes from the stream while sending (the stream must stay readable).
    void appendPartWithInputStream(std::shared_ptr<QIODevice> inputStream, const QString& name,
                                   const QString& fileName, qint64 length, const QString& mimeType);
    void appendPartWithHeaders(const QList<QPair<QString, QString>>& headers, const QByteArray& body);

    QString boundary() const { return QString::fromLatin1(AFMultipartFormBoundary); }
    bool isEmpty() const { return m_parts.empty(); }
    // Total byte count of the body.
    quint64 contentLength() const;
    // A fresh reader over the whole body, positioned at its start.
    std::unique_ptr<QIODevice> makeBodyStream() const;

    // A piece of the body: literal bytes, a byte range of a file, or a stream.
    struct Segment {
        enum class Kind { Bytes, File, Stream } kind = Kind::Bytes;
        QByteArray bytes;
        QString path;
        std::shared_ptr<QIODevice> stream;
        qint64 length = 0;
    };

private:
    struct Part {
        QList<QPair<QString, QString>> headers;
        Segment body;
    };
    std::vector<Segment> segments() const;
    std::vector<Part> m_parts;
};
