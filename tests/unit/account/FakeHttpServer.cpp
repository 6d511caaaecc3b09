/*
 * Serves a minimal HTTP/1.1 endpoint on the loopback interface for tests. Each accepted socket
 * gathers bytes until the headers and the declared body are complete. It then parses the request,
 * appends it to `m_requests` and writes the handler's response. After writing, it closes the
 * connection. One request is answered per connection, since every reply carries "Connection:
 * close".
 */
#include "FakeHttpServer.h"

#include <QTcpSocket>

FakeHttpServer::FakeHttpServer() {
    // Port 0 lets the system pick a free port; `baseURL` reads it back from `serverPort`.
    m_server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            // The buffer is shared through the lambda's copy, so bytes from successive readyRead
            // calls accumulate per socket.
            auto buffer = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                buffer->append(socket->readAll());
                const int end = buffer->indexOf("\r\n\r\n");
                // Until the blank line that ends the headers arrives, nothing is parsed.
                if (end < 0) {
                    return;
                }
                Request request;
                // Lines are split on '\n' alone; trimming then strips the trailing '\r'.
                const QList<QByteArray> lines = buffer->left(end).split('\n');
                // A request line such as "POST /passport/oauth2/token HTTP/1.1" gives the method
                // and the target.
                const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
                request.method = first.value(0);
                request.target = first.value(1);
                for (int i = 1; i < lines.size(); ++i) {
                    const int colon = lines[i].indexOf(':');
                    // A colon at position 0 or a missing colon means no header name, so the line
                    // is skipped.
                    if (colon > 0) {
                        request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                               lines[i].mid(colon + 1).trimmed());
                    }
                }
                // Without Content-Length the body length is taken as 0.
                const int length = request.headers.value("content-length", "0").toInt();
                // Headers ending at 100 with a length of 20 need 124 buffered bytes before
                // answering.
                if (buffer->size() < end + 4 + length) {
                    return;
                }
                request.body = buffer->mid(end + 4, length);
                // The buffer is emptied so a later readyRead on this socket does not parse the
                // same request again.
                buffer->clear();
                m_requests.push_back(request);
                const Response response =
                    m_handler ? m_handler(request) : Response{404, "text/plain", "none"};
                QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) +
                                 " X\r\nContent-Type: " + response.contentType +
                                 "\r\nContent-Length: " + QByteArray::number(response.body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + response.body;
                // The reason phrase is a fixed "X"; clients here read only the status code.
                socket->write(out);
                socket->disconnectFromHost();
            });
            // The socket deletes itself once closed, and its readyRead lambda, bound to the
            // socket, goes with it.
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

QUrl FakeHttpServer::baseURL() const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()));
}
