// Multipart bodies: the streamed body equals its declared length, reads the same in any chunk
// size and after seeking, and splits back into the parts that were appended.
#include "http/AFMultipartFormData.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QByteArray delimiter = QByteArray("\r\n--") + AFMultipartFormBoundary;
    // Parts separated by NUL; a part that holds the delimiter cannot be framed by a fixed boundary.
    QList<QByteArray> bodies = input.split('\0');
    if (bodies.size() > 16 || input.contains(delimiter)) {
        return 0;
    }
    AFMultipartFormData form;
    for (qsizetype i = 0; i < bodies.size(); ++i) {
        if (i % 2) {
            form.appendPartWithFileData(bodies[i], QStringLiteral("f%1").arg(i), QStringLiteral("n%1").arg(i),
                                        QStringLiteral("application/octet-stream"));
        } else {
            form.appendPartWithFormData(bodies[i], QStringLiteral("p%1").arg(i));
        }
    }
    auto stream = form.makeBodyStream();
    const QByteArray whole = stream->readAll();
    if (static_cast<quint64>(whole.size()) != form.contentLength()) {
        abort();
    }
    // Chunked reads, chunk size from the input.
    auto chunked = form.makeBodyStream();
    const qint64 step = 1 + (size ? data[0] % 7 : 0);
    QByteArray pieces;
    while (!chunked->atEnd()) {
        const QByteArray piece = chunked->read(step);
        if (piece.isEmpty()) {
            abort();
        }
        pieces += piece;
    }
    if (pieces != whole) {
        abort();
    }
    if (whole.size() > 2) {
        const qint64 at = (size ? data[size - 1] : 0) % whole.size();
        if (!chunked->seek(at) || chunked->readAll() != whole.mid(at)) {
            abort();
        }
    }
    // Split back into parts.
    const QByteArray opening = QByteArray("--") + AFMultipartFormBoundary + "\r\n";
    if (!whole.startsWith(opening) || !whole.endsWith(delimiter + "--\r\n")) {
        abort();
    }
    qsizetype pos = opening.size();
    for (qsizetype i = 0; i < bodies.size(); ++i) {
        const qsizetype headersEnd = whole.indexOf("\r\n\r\n", pos);
        const qsizetype next = whole.indexOf(delimiter, headersEnd + 4);
        if (headersEnd < 0 || next < 0 || whole.mid(headersEnd + 4, next - headersEnd - 4) != bodies[i]) {
            abort();
        }
        pos = next + delimiter.size() + 2; // "\r\n" after the boundary, or "--"
    }
    return 0;
}
