// Small POST round trips through the client's HTTP layer (AFHTTPClient over QtNetwork), one
// request at a time on one connection, as ratios to the same requests from a plain socket client
// that writes each request in one piece with TCP_NODELAY, measured in the same run.
//
// Two peers: vorlen-server on loopback, and a bare responder inside this program that, like most
// servers, leaves delayed acknowledgements on. Against the latter a client that writes a request's
// headers and body apart with Nagle's algorithm on waits about 40 ms per request for the
// acknowledgement; the plain client doing just that shows the stall, so a client figure near it
// (rather than near its reference) means the client pays that delay.
//
//   http_bench PATH/vorlen-server [REQUESTS]

#include "http/AFHTTPClient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

namespace {

// A wrong client id: the passport refuses at once (HTTP 200 with a small JSON body), so the
// figure is the cost of the round trip, not of work in the service.
const char* kPath = "/passport/oauth2/token";
const QByteArray kBody = "grant_type=password&username=bench&password=x&client_id=none&client_secret=none";

int connectTo(int port, bool noDelay) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    int on = noDelay ? 1 : 0;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

bool sendAll(int fd, const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        ssize_t n =
            ::send(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += n;
    }
    return true;
}

// Reads one response with a Content-Length body; false on a closed or malformed connection.
bool readResponse(int fd, QByteArray& pending) {
    qsizetype headerEnd = -1;
    qint64 length = -1;
    char buf[16384];
    for (;;) {
        if (headerEnd < 0 && (headerEnd = pending.indexOf("\r\n\r\n")) >= 0) {
            const QByteArray headers = pending.left(headerEnd).toLower();
            const qsizetype at = headers.indexOf("\r\ncontent-length:");
            if (at < 0) {
                return false;
            }
            length = headers.mid(at + 17, headers.indexOf("\r\n", at + 2) - at - 17).trimmed().toLongLong();
        }
        if (headerEnd >= 0 && pending.size() >= headerEnd + 4 + length) {
            pending.remove(0, headerEnd + 4 + length);
            return true;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            return false;
        }
        pending.append(buf, n);
    }
}

// Round trips per second of a plain socket client; splitWrites sends headers and body apart.
double plainRate(int port, int requests, bool noDelay, bool splitWrites) {
    int fd = connectTo(port, noDelay);
    if (fd < 0) {
        return 0;
    }
    const QByteArray head =
        QByteArray("POST ") + kPath +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: " +
        QByteArray::number(kBody.size()) + "\r\n\r\n";
    QByteArray pending;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < requests; ++i) {
        const bool sent = splitWrites ? sendAll(fd, head) && sendAll(fd, kBody) : sendAll(fd, head + kBody);
        if (!sent || !readResponse(fd, pending)) {
            ::close(fd);
            return 0;
        }
    }
    const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    ::close(fd);
    return requests / seconds;
}

// Round trips per second through AFHTTPClient, each request sent when the previous one answered.
// multipart: a 4 KiB file part in a streamed multipart body (as small uploads are sent) instead
// of the form body.
double clientRate(int port, int requests, bool multipart, int& failures) {
    AFHTTPClient client(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)));
    const QVariantMap params = {{"grant_type", "password"},
                                {"username", "bench"},
                                {"password", "x"},
                                {"client_id", "none"},
                                {"client_secret", "none"}};
    const QByteArray file(4096, 'v');
    QEventLoop loop;
    int done = 0;
    failures = 0;
    std::function<void()> next = [&] {
        if (done == requests) {
            loop.quit();
            return;
        }
        auto success = [&](AFHTTPRequestOperation*, const QVariant&) {
            ++done;
            next();
        };
        auto failure = [&](AFHTTPRequestOperation*, const VLError&) {
            ++done;
            ++failures;
            next();
        };
        if (!multipart) {
            client.postPath(QString::fromLatin1(kPath), params, success, failure);
            return;
        }
        const AFMutableURLRequest request = client.multipartFormRequestWithMethod(
            QStringLiteral("POST"), QString::fromLatin1(kPath), params, [&](AFMultipartFormData& form) {
                form.appendPartWithFileData(file, QStringLiteral("file"), QStringLiteral("a.bin"),
                                            QStringLiteral("application/octet-stream"));
            });
        client.enqueueHTTPRequestOperation(client.HTTPRequestOperationWithRequest(request, success, failure));
    };
    QElapsedTimer timer;
    timer.start();
    next();
    loop.exec();
    return requests / (static_cast<double>(timer.nsecsElapsed()) / 1e9);
}

// The same form requests through a bare QNetworkAccessManager on the main thread: what Qt's
// stack costs without the operation layer's queues.
double managerRate(int port, int requests) {
    QNetworkAccessManager manager;
    QNetworkRequest request(
        QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(QString::fromLatin1(kPath))));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    QEventLoop loop;
    int done = 0;
    std::function<void()> next = [&] {
        if (done == requests) {
            loop.quit();
            return;
        }
        QNetworkReply* reply = manager.post(request, kBody);
        QObject::connect(reply, &QNetworkReply::finished, reply, [&, reply] {
            reply->readAll();
            reply->deleteLater();
            ++done;
            next();
        });
    };
    QElapsedTimer timer;
    timer.start();
    next();
    loop.exec();
    return requests / (static_cast<double>(timer.nsecsElapsed()) / 1e9);
}

// Answers every request with a small JSON body in one write; acknowledgements are the kernel's
// default (delayed). Runs until the process ends.
class PlainResponder {
public:
    PlainResponder() {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(m_listen, 16) != 0 ||
            ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return;
        }
        m_port = ntohs(addr.sin_port);
        std::thread([fd = m_listen] {
            for (;;) {
                int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (conn < 0) {
                    return;
                }
                std::thread(serve, conn).detach();
            }
        }).detach();
    }
    int port() const { return m_port; }

private:
    static void serve(int fd) {
        static const QByteArray answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"code\":0}\n";
        QByteArray pending;
        char buf[16384];
        for (;;) {
            const qsizetype end = pending.indexOf("\r\n\r\n");
            if (end >= 0) {
                const QByteArray headers = pending.left(end).toLower();
                const qsizetype at = headers.indexOf("\r\ncontent-length:");
                const qint64 length = at < 0 ? 0
                                             : headers.mid(at + 17, headers.indexOf("\r\n", at + 2) - at - 17)
                                                   .trimmed()
                                                   .toLongLong();
                if (pending.size() >= end + 4 + length) {
                    pending.remove(0, end + 4 + length);
                    if (!sendAll(fd, answer)) {
                        break;
                    }
                    continue;
                }
            }
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                break;
            }
            pending.append(buf, n);
        }
        ::close(fd);
    }
    int m_listen = -1;
    int m_port = 0;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: http_bench PATH/vorlen-server [REQUESTS]\n");
        return 2;
    }
    const int requests = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2000;
    QTemporaryDir dir;
    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(QString::fromLocal8Bit(argv[1]),
                 {"--data", dir.path() + "/data", "--listen", "127.0.0.1:0"});
    // The first line of the server's output is its port.
    bool started = server.waitForStarted(30000);
    while (started && !server.canReadLine()) {
        started = server.waitForReadyRead(60000);
    }
    const int port = started ? server.readLine().trimmed().toInt() : 0;
    if (port <= 0) {
        std::fprintf(stderr, "http_bench: the server did not start\n");
        return 1;
    }

    PlainResponder responder;
    if (responder.port() <= 0) {
        std::fprintf(stderr, "http_bench: cannot listen on loopback\n");
        return 1;
    }

    struct Peer {
        const char* name;
        int port;
    } peers[] = {{"vorlen-server", port},
                 {"a bare responder with delayed acknowledgements", responder.port()}};
    bool ok = true;
    std::printf("small POST round trips on one connection (%s, %d bytes of form body, %d requests):\n", kPath,
                static_cast<int>(kBody.size()), requests);
    for (const Peer& peer : peers) {
        int failures = 0;
        int multipartFailures = 0;
        // Warm up the connection paths once.
        plainRate(peer.port, 20, true, false);
        clientRate(peer.port, 20, false, failures);
        managerRate(peer.port, 20);

        const double reference = plainRate(peer.port, requests, true, false);
        const double client = clientRate(peer.port, requests, false, failures);
        const double multipart = clientRate(peer.port, requests, true, multipartFailures);
        const double manager = managerRate(peer.port, requests);
        // A few requests suffice to show a 40 ms stall.
        const int slowRequests = std::min(requests, 50);
        const double nagle = plainRate(peer.port, slowRequests, false, true);
        auto ratio = [&](double rate) { return reference > 0 ? rate / reference : 0.0; };
        std::printf(" against %s:\n", peer.name);
        std::printf("  plain socket, one write per request, TCP_NODELAY (reference)  %8.0f /s\n", reference);
        std::printf(
            "  AFHTTPClient, form body                                       %8.0f /s  ratio %.3f%s\n",
            client, ratio(client), failures ? "  (some failed)" : "");
        std::printf(
            "  AFHTTPClient, streamed multipart body with a 4 KiB file       %8.0f /s  ratio %.3f%s\n",
            multipart, ratio(multipart), multipartFailures ? "  (some failed)" : "");
        std::printf("  QNetworkAccessManager alone, form body                        %8.0f /s  ratio %.3f\n",
                    manager, ratio(manager));
        std::printf(
            "  plain socket, headers and body written apart, Nagle on        %8.0f /s  ratio %.3f  (%d "
            "requests)\n",
            nagle, ratio(nagle), slowRequests);
        ok = ok && failures == 0 && multipartFailures == 0 && reference > 0;
    }
    server.terminate();
    server.waitForFinished(30000);
    return ok ? 0 : 1;
}
