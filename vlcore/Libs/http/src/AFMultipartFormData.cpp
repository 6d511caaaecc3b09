/*
 * Builds a multipart/form-data request body from an ordered list of parts, each a header list plus
 * a body held in memory, in a local file or in a caller-supplied stream. The append methods only
 * record parts. segments() turns them into one ordered list of byte, file and stream segments,
 * with boundary and header blocks between them. contentLength() sums those segments, and
 * makeBodyStream() wraps the same list in a read-only device that opens files only when reached
 * and reads streams forward. Both call segments() afresh, so parts appended before the call are
 * included.
 */
#include "http/AFMultipartFormData.h"

#include "http/AFHTTPRequestOperation.h"

#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <cstring>

namespace {

constexpr const char* kCRLF = "\r\n";

// Reads the body's segments in order; files are opened when their turn comes and read in
// pieces, so memory use stays at one read buffer. Random access works for bytes and files
// (a resent request starts over); a stream segment can only be read forward.
class AFMultipartBodyStream : public QIODevice {
public:
    // The total is fixed from the declared segment lengths here, and size() reports it whatever
    // the files on disk hold at read time.
    explicit AFMultipartBodyStream(std::vector<AFMultipartFormData::Segment> segments)
        : m_segments(std::move(segments)) {
        for (const auto& s : m_segments) {
            m_total += s.length;
        }
    }

    // Claiming random access lets callers seek back to 0 and read again, which works for byte and
    // file segments; a stream segment then fails in readData because its read offset no longer
    // matches what was consumed.
    bool isSequential() const override { return false; }
    qint64 size() const override { return m_total; }
    bool atEnd() const override { return pos() >= m_total; }
    // Positions from 0 up to and including the total are accepted; the total itself means end of
    // body.
    bool seek(qint64 position) override {
        if (position < 0 || position > m_total) {
            return false;
        }
        return QIODevice::seek(position);
    }

protected:
    // One call may span several segments, and each loop pass copies from exactly one of them.
    // Example with segment lengths 40, 100 and 6 at position 45: the scan stops at index 1 with
    // start 40, so offset is 5 and at most 95 bytes come from that segment before the next pass
    // moves to index 2.
    qint64 readData(char* data, qint64 maxSize) override {
        qint64 done = 0;
        qint64 position = pos();
        while (done < maxSize && position < m_total) {
            // Find the segment holding position.
            qint64 start = 0;
            size_t index = 0;
            // The <= comparison skips zero-length segments and steps past a segment whose end
            // equals position, so offset is always inside the chosen segment.
            while (index < m_segments.size() && start + m_segments[index].length <= position) {
                start += m_segments[index].length;
                ++index;
            }
            if (index >= m_segments.size()) {
                break;
            }
            auto& segment = m_segments[index];
            const qint64 offset = position - start;
            // Capping at the segment's remaining length keeps every copy or read inside one
            // segment.
            const qint64 wanted = std::min(maxSize - done, segment.length - offset);
            qint64 got = 0;
            switch (segment.kind) {
            case AFMultipartFormData::Segment::Kind::Bytes:
                memcpy(data + done, segment.bytes.constData() + offset, static_cast<size_t>(wanted));
                got = wanted;
                break;
            case AFMultipartFormData::Segment::Kind::File: {
                // Only one file handle is kept; reaching a different file segment replaces it,
                // while rewinding within the same file reuses the open handle and seeks below.
                if (m_fileIndex != index || !m_file) {
                    m_file = std::make_unique<QFile>(segment.path);
                    m_fileIndex = index;
                    if (!m_file->open(QIODevice::ReadOnly)) {
                        setErrorString(QStringLiteral("cannot open %1").arg(segment.path));
                        m_file.reset();
                        // Following the QIODevice convention, bytes already copied are returned as
                        // a short read and -1 is used only when this call produced nothing.
                        return done > 0 ? done : -1;
                    }
                }
                // The seek is needed only when the file position and offset differ, for example
                // after the body was rewound.
                if (m_file->pos() != offset && !m_file->seek(offset)) {
                    return done > 0 ? done : -1;
                }
                got = m_file->read(data + done, wanted);
                if (got <= 0) {
                    // The file shrank while being sent: the declared length can no longer be met.
                    setErrorString(QStringLiteral("file %1 changed while sending").arg(segment.path));
                    return done > 0 ? done : -1;
                }
                break;
            }
            case AFMultipartFormData::Segment::Kind::Stream: {
                // m_streamConsumed counts bytes taken from each stream segment (0 on first use
                // through map operator[]); reading from any other offset would need a rewind the
                // stream cannot do.
                if (offset != m_streamConsumed[index]) {
                    setErrorString(QStringLiteral("input stream cannot be rewound"));
                    return done > 0 ? done : -1;
                }
                got = segment.stream->read(data + done, wanted);
                if (got <= 0) {
                    // A stream with no data yet gets one wait of up to 30000 ms before the part
                    // counts as ended early.
                    if (segment.stream->waitForReadyRead(30000)) {
                        got = segment.stream->read(data + done, wanted);
                    }
                    if (got <= 0) {
                        setErrorString(QStringLiteral("input stream ended early"));
                        return done > 0 ? done : -1;
                    }
                }
                m_streamConsumed[index] += got;
                break;
            }
            }
            done += got;
            position += got;
        }
        return done;
    }
    // The body is read-only, so every write fails.
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    std::vector<AFMultipartFormData::Segment> m_segments;
    qint64 m_total = 0;
    // Open handle for the file segment at m_fileIndex; m_fileIndex means nothing while this is
    // null.
    std::unique_ptr<QFile> m_file;
    size_t m_fileIndex = 0;
    // Keyed by segment index, so several stream parts each keep their own count.
    std::map<size_t, qint64> m_streamConsumed;
};

// Length comes from the byte count, so an empty array gives a zero-length segment.
AFMultipartFormData::Segment bytesSegment(const QByteArray& bytes) {
    AFMultipartFormData::Segment s;
    s.kind = AFMultipartFormData::Segment::Kind::Bytes;
    s.bytes = bytes;
    s.length = bytes.size();
    return s;
}

} // namespace

// The field name is put between the quotes exactly as given.
void AFMultipartFormData::appendPartWithFormData(const QByteArray& data, const QString& name) {
    appendPartWithHeaders(
        {{QStringLiteral("Content-Disposition"), QStringLiteral("form-data; name=\"%1\"").arg(name)}}, data);
}

void AFMultipartFormData::appendPartWithFileData(const QByteArray& data, const QString& name,
                                                 const QString& fileName, const QString& mimeType) {
    appendPartWithHeaders({{QStringLiteral("Content-Disposition"),
                            QStringLiteral("form-data; name=\"%1\"; filename=\"%2\"").arg(name, fileName)},
                           {QStringLiteral("Content-Type"), mimeType}},
                          data);
}

// The file name is the last component of the URL path, and the MIME type is guessed from its
// extension alone. "report.pdf" gives the database's type for .pdf, while a name with no suffix or
// an extension the database only maps to its default type stays application/octet-stream.
bool AFMultipartFormData::appendPartWithFileURL(const QUrl& fileURL, const QString& name, VLError* error) {
    const QString fileName = QFileInfo(fileURL.path()).fileName();
    QString mimeType = QStringLiteral("application/octet-stream");
    if (!QFileInfo(fileName).suffix().isEmpty()) {
        const QMimeType type = QMimeDatabase().mimeTypeForFile(fileName, QMimeDatabase::MatchExtension);
        if (type.isValid() && !type.isDefault()) {
            mimeType = type.name();
        }
    }
    return appendPartWithFileURL(fileURL, name, fileName, mimeType, error);
}

bool AFMultipartFormData::appendPartWithFileURL(const QUrl& fileURL, const QString& name,
                                                const QString& fileName, const QString& mimeType,
                                                VLError* error) {
    if (!fileURL.isLocalFile()) {
        if (error) {
            *error = VLError(AFNetworkingErrorDomain, -1,
                             {{QString::fromLatin1(VLError::kDebugDescriptionKey),
                               QStringLiteral("Expected URL to be a file URL")}});
        }
        return false;
    }
    const QFileInfo info(fileURL.toLocalFile());
    // The checks and the size are taken now, at append time; if the file later shrinks, reading
    // the body fails, because the declared length can no longer be met.
    if (!info.exists() || !info.isFile() || !info.isReadable()) {
        if (error) {
            *error = VLError(AFNetworkingErrorDomain, -1,
                             {{QString::fromLatin1(VLError::kDebugDescriptionKey),
                               QStringLiteral("File URL not reachable.")}});
        }
        return false;
    }
    Part part;
    part.headers = {{QStringLiteral("Content-Disposition"),
                     QStringLiteral("form-data; name=\"%1\"; filename=\"%2\"").arg(name, fileName)},
                    {QStringLiteral("Content-Type"), mimeType}};
    part.body.kind = Segment::Kind::File;
    // The absolute path keeps later opening independent of the current directory.
    part.body.path = info.absoluteFilePath();
    part.body.length = info.size();
    m_parts.push_back(std::move(part));
    return true;
}

void AFMultipartFormData::appendPartWithInputStream(std::shared_ptr<QIODevice> inputStream,
                                                    const QString& name, const QString& fileName,
                                                    qint64 length, const QString& mimeType) {
    Part part;
    part.headers = {{QStringLiteral("Content-Disposition"),
                     QStringLiteral("form-data; name=\"%1\"; filename=\"%2\"").arg(name, fileName)},
                    {QStringLiteral("Content-Type"), mimeType}};
    part.body.kind = Segment::Kind::Stream;
    part.body.stream = std::move(inputStream);
    // A negative length is clamped to 0, and segments() leaves out zero-length bodies, so such a
    // stream is never read.
    part.body.length = std::max<qint64>(0, length);
    m_parts.push_back(std::move(part));
}

void AFMultipartFormData::appendPartWithHeaders(const QList<QPair<QString, QString>>& headers,
                                                const QByteArray& body) {
    Part part;
    part.headers = headers;
    part.body = bytesSegment(body);
    m_parts.push_back(std::move(part));
}

// Wire layout with boundary B: the first part starts with "--B\r\n", and later parts with
// "\r\n--B\r\n". Each header is written as "Name: value\r\n", then an empty line, then the body,
// and the body ends with "\r\n--B--\r\n". A single bytes part "hi" named a yields
// "--B\r\nContent-Disposition: form-data; name="a"\r\n\r\n", then "hi", then the closing line.
// With no parts the list is empty.
std::vector<AFMultipartFormData::Segment> AFMultipartFormData::segments() const {
    const QByteArray boundary = AFMultipartFormBoundary;
    std::vector<Segment> out;
    for (size_t i = 0; i < m_parts.size(); ++i) {
        const Part& part = m_parts[i];
        QByteArray head;
        if (i == 0) {
            head = "--" + boundary + kCRLF;
        } else {
            head = QByteArray(kCRLF) + "--" + boundary + kCRLF;
        }
        for (const auto& header : part.headers) {
            head += header.first.toUtf8() + ": " + header.second.toUtf8() + kCRLF;
        }
        head += kCRLF;
        out.push_back(bytesSegment(head));
        if (part.body.length > 0) {
            out.push_back(part.body);
        }
    }
    if (!m_parts.empty()) {
        out.push_back(bytesSegment(QByteArray(kCRLF) + "--" + boundary + "--" + kCRLF));
    }
    return out;
}

// segments() is rebuilt on each call, so the header bytes are rendered again; the result matches
// size() of a stream made from the same parts.
quint64 AFMultipartFormData::contentLength() const {
    quint64 total = 0;
    for (const auto& s : segments()) {
        total += static_cast<quint64>(s.length);
    }
    return total;
}

std::unique_ptr<QIODevice> AFMultipartFormData::makeBodyStream() const {
    auto stream = std::make_unique<AFMultipartBodyStream>(segments());
    // The stream is returned already open for reading, so callers can read it directly.
    stream->open(QIODevice::ReadOnly);
    return stream;
}
