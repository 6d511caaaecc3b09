#pragma once

#include <QByteArray>
#include <QMap>
#include <QTcpServer>
#include <QUrl>
#include <functional>
#include <vector>

// A one-route-per-test HTTP responder on 127.0.0.1 for unit tests: records each request and
// answers it with whatever the handler returns.
class FakeHttpServer {
public:
    struct Request {
        QByteArray method;
        QByteArray target;
        QMap<QByteArray, QByteArray> headers; // lower-case names
        QByteArray body;
    };
    struct Response {
        int status = 200;
        QByteArray contentType = "application/json";
        QByteArray body;
    };
    using Handler = std::function<Response(const Request&)>;

    FakeHttpServer();
    QUrl baseURL() const;
    void setHandler(Handler handler) { m_handler = std::move(handler); }
    const std::vector<Request>& requests() const { return m_requests; }

private:
    void serve(QTcpSocket* socket);
    QTcpServer m_server;
    Handler m_handler;
    std::vector<Request> m_requests;
};
