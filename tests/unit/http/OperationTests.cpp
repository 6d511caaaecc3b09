/*
 * Drives the HTTP client end to end against real loopback peers. These are an httplib server in
 * the fixture, a raw Qt TCP peer that records exact request bytes or answers with non-HTTP text,
 * and a TLS server with certificates made by the openssl tool. Callbacks record into an Outcome,
 * and each test waits with waitFor until an operation reports, then checks both the callback
 * results and what the server received. Routes that block on the server's release latch let tests
 * catch an operation mid-flight to cancel, pause or resume it.
 */
#include "LoopbackServer.h"
#include "VLTestSupport.h"
#include "http/AFHTTPClient.h"
#include "platform/VLNotificationCenter.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

using VLTestSupport::waitFor;

namespace {

// Counts the outcomes of operations and where they ran.
struct Outcome {
    int successes = 0;
    int failures = 0;
    bool onMain = true;
    QVariant object;
    VLError error;
    // The returned callbacks capture this, so an Outcome must outlive any operation holding them.
    // onMain starts true and stays true only while every callback ran on the main queue; object
    // keeps the last success's response object.
    AFHTTPRequestOperation::Success success() {
        return [this](AFHTTPRequestOperation*, const QVariant& o) {
            ++successes;
            onMain = onMain && VLDispatchQueue::main().isCurrent();
            object = o;
        };
    }
    AFHTTPRequestOperation::Failure failure() {
        return [this](AFHTTPRequestOperation*, const VLError& e) {
            ++failures;
            onMain = onMain && VLDispatchQueue::main().isCurrent();
            error = e;
        };
    }
    // An operation counts as finished once either callback has run.
    bool done() const { return successes + failures > 0; }
};

class HTTPOperationTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.http().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("hi", "text/plain");
        });
        server.http().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.body, "application/octet-stream");
        });
        server.http().Get("/status/404", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("missing", "text/plain");
        });
        // The 'kind' query parameter picks the response: HTML, a body that isn't valid UTF-8, a
        // lone space, truncated JSON, or by default valid UTF-8 JSON with a charset.
        server.http().Get("/json", [](const httplib::Request& req, httplib::Response& res) {
            const std::string kind = req.get_param_value("kind");
            if (kind == "html") {
                res.set_content("<p>x</p>", "text/html");
            } else if (kind == "latin1") {
                res.set_content(std::string("{\"a\":\"\xe9\"}"), "application/json");
            } else if (kind == "empty") {
                res.set_content(" ", "application/json");
            } else if (kind == "broken") {
                res.set_content("{\"a\":", "application/json");
            } else {
                res.set_content("{\"a\":[1,2],\"b\":\"\xc3\xa9\"}", "application/json; charset=utf-8");
            }
        });
        server.http().Get("/plist", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<plist version=\"1.0\"><dict><key>k</key><integer>7</integer></dict></plist>",
                            "application/x-plist");
        });
        // Held back until the test releases the server.
        server.http().Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            // Blocks a server thread until release(). Once released, every later /slow request
            // answers at once.
            server.waitForRelease();
            res.set_content("late", "text/plain");
        });
        // The first answer stops after 64 KiB and drops the connection once released; a request
        // with a range gets the rest.
        server.http().Get("/big", [this](const httplib::Request& req, httplib::Response& res) {
            // The ETag lets a resumed request send it back in If-Range.
            res.set_header("ETag", "\"v1\"");
            if (req.has_header("Range")) {
                res.set_content(bigBody, "application/octet-stream"); // the server cuts out the range
                return;
            }
            // The provider's first call, at offset 0, sends 64 KiB. The next call, at offset
            // 65536, blocks until release and then fails, leaving the client with exactly 64 KiB
            // of a 256 KiB body.
            res.set_content_provider(bigBody.size(), "application/octet-stream",
                                     [this](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset == 0) {
                                             sink.write(bigBody.data(), 64 * 1024);
                                             return true;
                                         }
                                         server.waitForRelease();
                                         return false; // drop the connection mid-body
                                     });
        });
        // Every route is in place before the server thread starts: the router is not safe to
        // change while it serves.
        server.start();
        client = std::make_unique<AFHTTPClient>(QUrl(server.url()));
    }

    // Declared before server so it outlives the server thread. Members are destroyed in reverse
    // order: client first, then server, whose destructor stops the thread, then bigBody.
    const std::string bigBody = std::string(256 * 1024, 'b');
    LoopbackServer server;
    std::unique_ptr<AFHTTPClient> client;
};

// A bare TCP peer on the main thread: reads one request (headers and Content-Length bytes of
// body), keeps its raw bytes and answers with the given bytes. It sees multipart bodies exactly
// as sent, and can answer with something that is not HTTP at all.
class RawPeer {
public:
    // Each peer handles a single request: bytes from every connection accumulate in one buffer
    // that is never cleared.
    explicit RawPeer(QByteArray answer) : m_answer(std::move(answer)) {
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            QTcpSocket* socket = m_server.nextPendingConnection();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                m_request += socket->readAll();
                // readyRead may deliver the request in pieces, so nothing is parsed until the
                // blank line ending the headers has arrived.
                const qsizetype end = m_request.indexOf("\r\n\r\n");
                if (end < 0) {
                    return;
                }
                qsizetype length = 0;
                for (const QByteArray& line : m_request.left(end).split('\n')) {
                    if (line.toLower().startsWith("content-length:")) {
                        // 15 is the length of 'content-length:', so mid(15) is the value. Lowering
                        // the line first makes the match ignore case.
                        length = line.mid(15).trimmed().toLongLong();
                    }
                }
                // The body starts 4 bytes past end, after CRLF CRLF. The answer is sent only once
                // all Content-Length bytes are in, and then the connection is closed.
                if (m_request.size() >= end + 4 + length) {
                    m_body = m_request.mid(end + 4, length);
                    m_headers = m_request.left(end);
                    socket->write(m_answer);
                    socket->disconnectFromHost();
                }
            });
        });
        // No port is given, so the system picks a free one, which url() reads back.
        m_server.listen(QHostAddress::LocalHost);
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }
    const QByteArray& body() const { return m_body; }
    const QByteArray& headers() const { return m_headers; }

private:
    QTcpServer m_server;
    QByteArray m_answer;
    QByteArray m_request;
    QByteArray m_headers;
    QByteArray m_body;
};

} // namespace

// Requests are sent one after another, so received() lists them in that order: GET with its query,
// form POST, then JSON POST.
TEST_F(HTTPOperationTest, QueryStringsAndBodiesArriveAsEncoded) {
    Outcome get;
    client->getPath("hello", QVariantMap{{"q", "a b&c"}, {"list", QVariantList{1, 2}}}, get.success(),
                    get.failure());
    ASSERT_TRUE(waitFor([&] { return get.done(); }));
    EXPECT_EQ(get.successes, 1);
    EXPECT_EQ(get.object.toByteArray(), QByteArray("hi"));

    Outcome form;
    client->postPath("echo", QVariantMap{{"n", "é"}}, form.success(), form.failure());
    ASSERT_TRUE(waitFor([&] { return form.done(); }));

    client->setParameterEncoding(AFHTTPClientParameterEncoding::JSON);
    Outcome json;
    client->postPath("echo", QVariantMap{{"n", 1}}, json.success(), json.failure());
    ASSERT_TRUE(waitFor([&] { return json.done(); }));

    const auto seen = server.received();
    ASSERT_EQ(seen.size(), 3u);
    // 'list' sorts before 'q', and the '&' inside the value becomes %26 so it can't split the
    // field.
    EXPECT_EQ(seen[0].target, "/hello?list[]=1&list[]=2&q=a%20b%26c");
    EXPECT_EQ(seen[0].header("Accept-Language").empty(), false);
    EXPECT_EQ(seen[0].header("User-Agent"), AFHTTPClient::userAgent().toStdString());
    EXPECT_EQ(seen[1].body, "n=%C3%A9");
    EXPECT_EQ(seen[1].header("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
    EXPECT_EQ(seen[2].body, R"({"n":1})");
    EXPECT_EQ(seen[2].header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_TRUE(get.onMain && form.onMain && json.onMain);
}

TEST_F(HTTPOperationTest, MultipartFilePartsStreamFromDisk) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("photo.png"));
    QByteArray content(3 * 1024 * 1024 + 17, '\0');
    // The fixed seed gives the same bytes every run. fillRange fills size/4 whole words, 786436
    // words or 3145744 bytes, so the last of the 3145745 bytes stays zero.
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32*>(content.data()), content.size() / 4);
    ASSERT_TRUE(VLTestSupport::writeFile(path, content));

    RawPeer peer(
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    AFHTTPClient rawClient{QUrl(peer.url())};
    VLError appendError;
    const AFMutableURLRequest request = rawClient.multipartFormRequestWithMethod(
        "POST", "upload", QVariantMap{{"name", "x"}}, [&](AFMultipartFormData& form) {
            // The expected body below shows the part named after the file with content type
            // image/png.
            EXPECT_TRUE(form.appendPartWithFileURL(QUrl::fromLocalFile(path), "file", &appendError));
        });
    Outcome outcome;
    rawClient.enqueueHTTPRequestOperation(
        rawClient.HTTPRequestOperationWithRequest(request, outcome.success(), outcome.failure()));
    ASSERT_TRUE(waitFor([&] { return outcome.done(); }));
    // On failure, the message includes the error's code, domain and the QNetworkReplyError entry
    // of its userInfo.
    ASSERT_EQ(outcome.successes, 1) << outcome.error.localizedDescription().toStdString() << " code "
                                    << outcome.error.code() << " qt "
                                    << outcome.error.userInfo().value("QNetworkReplyError").toInt() << " "
                                    << outcome.error.domain().toStdString();

    const QByteArray expected =
        QByteArray("--Boundary+0xAbCdEfGbOuNdArY\r\n"
                   "Content-Disposition: form-data; name=\"name\"\r\n\r\nx"
                   "\r\n--Boundary+0xAbCdEfGbOuNdArY\r\n"
                   "Content-Disposition: form-data; name=\"file\"; filename=\"photo.png\"\r\n"
                   "Content-Type: image/png\r\n\r\n") +
        content + "\r\n--Boundary+0xAbCdEfGbOuNdArY--\r\n";
    // Content-Length must equal the whole multipart size, file bytes included.
    EXPECT_TRUE(peer.headers().contains("Content-Length: " + QByteArray::number(expected.size())));
    EXPECT_TRUE(
        peer.headers().contains("Content-Type: multipart/form-data; boundary=Boundary+0xAbCdEfGbOuNdArY"));
    EXPECT_EQ(peer.body().size(), expected.size());
    // Compared with == so a mismatch doesn't print two 3 MiB buffers.
    EXPECT_TRUE(peer.body() == expected);
}

TEST_F(HTTPOperationTest, APeerThatDoesNotSpeakHTTPIsAFailure) {
    // The peer answers with a banner line that isn't an HTTP status line. The client must report
    // it as a failure in the URL error domain.
    RawPeer peer("SSH-2.0-OpenSSH_9.2\r\n\r\n");
    AFHTTPClient rawClient{QUrl(peer.url())};
    Outcome outcome;
    rawClient.getPath("x", std::nullopt, outcome.success(), outcome.failure());
    ASSERT_TRUE(waitFor([&] { return outcome.done(); }));
    EXPECT_EQ(outcome.failures, 1);
    EXPECT_EQ(outcome.error.domain(), QString(AFURLErrorDomain));
    EXPECT_FALSE(outcome.error.localizedDescription().isEmpty());
}

TEST_F(HTTPOperationTest, ValidationFailuresCarryClearMessages) {
    // With the JSON kind registered, an Accept of application/json yields a JSON operation. Each
    // case shows it rejecting a bad status, a wrong content type, a body that isn't UTF-8, or JSON
    // that fails to parse.
    client->registerHTTPOperationClass<AFJSONRequestOperation>();
    struct Case {
        const char* name;
        const char* path;
        const char* message; // empty: success expected
        // A nonzero status means the error must carry that status code and the failing response; 0
        // skips both checks.
        int statusInError;
    } cases[] = {
        {"status", "status/404", "Expected status code in (200-299), got 404", 404},
        {"content type", "json?kind=html",
         "Expected content type {(application/json, text/javascript, text/json)}, got text/html", 200},
        {"not UTF-8", "json?kind=latin1", "Operation responseData failed decoding as a UTF-8 string", 0},
        {"broken JSON", "json?kind=broken", "JSON text did not parse", 0},
    };
    for (const auto& c : cases) {
        Outcome o;
        AFMutableURLRequest r = client->requestWithMethod("GET", c.path);
        r.setValueForHTTPHeaderField("application/json", "Accept");
        auto op = client->HTTPRequestOperationWithRequest(r, o.success(), o.failure());
        client->enqueueHTTPRequestOperation(op);
        ASSERT_TRUE(waitFor([&] { return o.done(); })) << c.name;
        ASSERT_EQ(o.failures, 1) << c.name;
        EXPECT_EQ(o.successes, 0) << c.name;
        // A prefix match, so text after the expected message doesn't fail the case.
        EXPECT_TRUE(o.error.debugDescription().startsWith(QString::fromLatin1(c.message)))
            << c.name << ": " << o.error.debugDescription().toStdString();
        if (c.statusInError) {
            EXPECT_EQ(o.error.userInfo().value(AFNetworkingErrorStatusCodeKey).toInt(), c.statusInError)
                << c.name;
            EXPECT_TRUE(o.error.userInfo().contains(AFNetworkingOperationFailingURLResponseErrorKey))
                << c.name;
        }
    }
}

TEST_F(HTTPOperationTest, KindsDecodeTheirBodies) {
    client->registerHTTPOperationClass<AFJSONRequestOperation>();
    client->registerHTTPOperationClass<AFPropertyListRequestOperation>();
    Outcome json;
    AFMutableURLRequest r = client->requestWithMethod("GET", "json");
    r.setValueForHTTPHeaderField("application/json", "Accept");
    auto op = client->HTTPRequestOperationWithRequest(r, json.success(), json.failure());
    // The JSON kind is chosen when the operation is created, from the request alone, before
    // anything is sent.
    EXPECT_TRUE(std::dynamic_pointer_cast<AFJSONRequestOperation>(op));
    client->enqueueHTTPRequestOperation(op);
    ASSERT_TRUE(waitFor([&] { return json.done(); }));
    ASSERT_EQ(json.successes, 1) << json.error.localizedDescription().toStdString();
    // The default /json body carries a UTF-8 é and a two-element list.
    EXPECT_EQ(json.object.toMap().value("b").toString(), QStringLiteral("é"));
    EXPECT_EQ(json.object.toMap().value("a").toList().size(), 2);

    Outcome empty;
    // GET puts the parameter in the query, which is where the route reads 'kind'.
    AFMutableURLRequest e = client->requestWithMethod("GET", "json", QVariantMap{{"kind", "empty"}});
    e.setValueForHTTPHeaderField("application/json", "Accept");
    client->enqueueHTTPRequestOperation(
        client->HTTPRequestOperationWithRequest(e, empty.success(), empty.failure()));
    ASSERT_TRUE(waitFor([&] { return empty.done(); }));
    EXPECT_EQ(empty.successes, 1);
    EXPECT_FALSE(empty.object.isValid()) << "a single space is no object and no error";

    Outcome plist;
    // No Accept header names the plist type and the path doesn't end in .plist, so the plain
    // operation class is chosen even with the plist kind registered.
    auto p = client->HTTPRequestOperationWithRequest(client->requestWithMethod("GET", "plist"),
                                                     plist.success(), plist.failure());
    EXPECT_FALSE(std::dynamic_pointer_cast<AFPropertyListRequestOperation>(p)) << "no Accept, no .plist";
    AFMutableURLRequest pr = client->requestWithMethod("GET", "plist");
    pr.setValueForHTTPHeaderField("application/x-plist", "Accept");
    // The plist Outcome is shared, but the first plist operation was never enqueued, so only this
    // one reports.
    client->enqueueHTTPRequestOperation(
        client->HTTPRequestOperationWithRequest(pr, plist.success(), plist.failure()));
    ASSERT_TRUE(waitFor([&] { return plist.done(); }));
    EXPECT_EQ(plist.object.toMap().value("k").toInt(), 7);
}

// Success can be sent to another dispatch queue set on the operation, and the failure callback may
// be null.
TEST_F(HTTPOperationTest, CallbacksRunOnTheChosenQueueAndCancelledOperationsStaySilent) {
    VLDispatchQueue other(QStringLiteral("test.callbacks"));
    std::atomic<bool> ranOnOther{false};
    auto op = client->HTTPRequestOperationWithRequest(
        client->requestWithMethod("GET", "hello"),
        [&](AFHTTPRequestOperation*, const QVariant&) { ranOnOther = other.isCurrent(); }, nullptr);
    op->setSuccessCallbackQueue(&other);
    client->enqueueHTTPRequestOperation(op);
    ASSERT_TRUE(waitFor([&] { return ranOnOther.load(); }));

    Outcome cancelled;
    auto slow = client->HTTPRequestOperationWithRequest(client->requestWithMethod("GET", "slow"),
                                                        cancelled.success(), cancelled.failure());
    client->enqueueHTTPRequestOperation(slow);
    // Waiting for Executing makes the cancel happen mid-request, and it must still silence both
    // callbacks.
    ASSERT_TRUE(waitFor([&] { return slow->state() == AFHTTPRequestOperation::State::Executing; }));
    slow->cancel();
    slow->waitUntilDone();
    // Releasing after the cancel lets the blocked handler finish. Events pumped for 200 would
    // deliver any late callback, and none may arrive.
    server.release();
    VLTestSupport::processEventsFor(200);
    EXPECT_FALSE(cancelled.done());
    EXPECT_TRUE(slow->isCancelled());

    Outcome never;
    auto before = client->HTTPRequestOperationWithRequest(client->requestWithMethod("GET", "hello"),
                                                          never.success(), never.failure());
    // An operation cancelled before it is enqueued finishes without calling either callback.
    before->cancel();
    client->enqueueHTTPRequestOperation(before);
    client->operationQueue().waitUntilAllOperationsAreFinished();
    VLTestSupport::processEventsFor(50);
    EXPECT_FALSE(never.done());
}

TEST_F(HTTPOperationTest, ConnectionRefusedIsATransportFailure) {
    Outcome refused;
    // Nothing is expected to listen on loopback port 1, so the connection is refused. The test
    // expects code -1004 in the URL error domain.
    AFHTTPClient nowhere(QUrl(QStringLiteral("http://127.0.0.1:1")));
    nowhere.getPath("x", std::nullopt, refused.success(), refused.failure());
    ASSERT_TRUE(waitFor([&] { return refused.done(); }));
    EXPECT_EQ(refused.failures, 1);
    EXPECT_EQ(refused.error.domain(), QString(AFURLErrorDomain));
    EXPECT_EQ(refused.error.code(), -1004);
}

// Pauses the download after its first 64 KiB and resumes it. The resumed request must ask for the
// rest with a Range starting at the bytes kept, guarded by If-Range carrying the ETag.
TEST_F(HTTPOperationTest, PauseAndResumeContinueWithRangeAndIfRange) {
    const std::string& body = bigBody;
    Outcome outcome;
    auto op = client->HTTPRequestOperationWithRequest(client->requestWithMethod("GET", "big"),
                                                      outcome.success(), outcome.failure());
    client->enqueueHTTPRequestOperation(op);
    ASSERT_TRUE(waitFor([&] { return op->totalBytesRead() >= 64 * 1024; }));
    op->pause();
    EXPECT_TRUE(op->isPaused());
    // Releasing lets the first response drop its connection. kept is read after pausing, so it is
    // the count the resume continues from.
    server.release();
    const qint64 kept = op->totalBytesRead();
    op->resume();
    ASSERT_TRUE(waitFor([&] { return outcome.done(); }));
    ASSERT_EQ(outcome.successes, 1) << outcome.error.localizedDescription().toStdString();
    // The kept bytes plus the ranged rest must add up to the full 256 KiB.
    EXPECT_EQ(op->responseData().size(), static_cast<qsizetype>(body.size()));
    const auto seen = server.received();
    ASSERT_GE(seen.size(), 1u);
    const auto& last = seen.back();
    EXPECT_EQ(last.header("Range"), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(last.header("If-Range"), "\"v1\"");
}

namespace {

// A CA and a server certificate for 127.0.0.1 made with the openssl tool, plus an unrelated CA.
struct TestPKI {
    QTemporaryDir dir;
    bool ok = false;
    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
    // A step counts as done only if openssl exits with 0 within 30 seconds.
    bool run(const QStringList& args) {
        QProcess p;
        p.setWorkingDirectory(dir.path());
        p.start(QStringLiteral("openssl"), args);
        return p.waitForFinished(30000) && p.exitCode() == 0;
    }
    TestPKI() {
        VLTestSupport::writeFile(path("san.ext"), "subjectAltName=IP:127.0.0.1\n");
        // Steps run in order and && stops at the first failure. They make a self-signed CA, a
        // server key and request, the server certificate signed by that CA, and an unrelated
        // self-signed CA; ok is true only if all four worked.
        ok = run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
                  "-days", "2", "-subj", "/CN=Vorlen Test CA"}) &&
             run({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
                  "-subj", "/CN=127.0.0.1"}) &&
             run({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                  "-out", "server.pem", "-days", "2", "-extfile", "san.ext"}) &&
             run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "other.key", "-out",
                  "other.pem", "-days", "2", "-subj", "/CN=Other CA"});
    }
};

} // namespace

// With no extra CA the test CA is unknown and the request fails, and an unrelated CA doesn't help.
// Only the CA that signed the server certificate lets the request through.
TEST(HTTPS, CertificatesAreVerifiedAndADeploymentCAMayBeAdded) {
    TestPKI pki;
    ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
    struct Case {
        const char* name;
        QString caFile;
        bool succeeds;
    } cases[] = {
        {"unknown issuer is refused", QString(), false},
        {"a different CA does not help", pki.path("other.pem"), false},
        {"the deployment's CA is trusted", pki.path("ca.pem"), true},
    };
    for (const auto& c : cases) {
        // A server per case: connections to one host are pooled with the first case's settings.
        LoopbackServer tls(pki.path("server.pem").toStdString(), pki.path("server.key").toStdString());
        tls.http().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("ok", "text/plain");
        });
        tls.start();
        AFHTTPClient client(QUrl(tls.url("https")));
        client.setAdditionalCAFile(c.caFile);
        Outcome o;
        client.getPath("hello", std::nullopt, o.success(), o.failure());
        ASSERT_TRUE(waitFor([&] { return o.done(); })) << c.name;
        EXPECT_EQ(o.successes == 1, c.succeeds)
            << c.name << ": " << o.error.localizedDescription().toStdString();
        if (!c.succeeds) {
            // A failed certificate check is reported in the URL error domain like other transport
            // errors.
            EXPECT_EQ(o.error.domain(), QString(AFURLErrorDomain)) << c.name;
        }
    }
}

// The probe targets the loopback server's port. Stopping the server must turn the status from
// reachable to not reachable, reported both to the block and as notifications.
TEST(Reachability, LoopbackProbeReportsChanges) {
    LoopbackServer server;
    server.start();
    std::vector<int> statuses;
    auto observer = VLNotificationCenter::defaultCenter().addObserver(
        AFNetworkingReachabilityDidChangeNotification, nullptr, nullptr, [&](const VLNotification& n) {
            statuses.push_back(n.userInfo.value(AFNetworkingReachabilityNotificationStatusItem).toInt());
        });
    AFNetworkReachability reachability(QStringLiteral("127.0.0.1"), static_cast<quint16>(server.port()));
    // Before monitoring starts the status is Unknown.
    EXPECT_EQ(reachability.status(), AFNetworkReachabilityStatusUnknown);
    std::vector<AFNetworkReachabilityStatus> blockStatuses;
    reachability.setStatusChangeBlock([&](AFNetworkReachabilityStatus s) { blockStatuses.push_back(s); });
    reachability.setProbeInterval(100);
    reachability.startMonitoring();
    ASSERT_TRUE(waitFor([&] { return blockStatuses.size() == 1; }));
    EXPECT_EQ(blockStatuses[0], AFNetworkReachabilityStatusReachableViaWiFi);
    EXPECT_TRUE(reachability.isReachable());
    server.stop();
    ASSERT_TRUE(waitFor([&] { return blockStatuses.size() == 2; }));
    EXPECT_EQ(blockStatuses[1], AFNetworkReachabilityStatusNotReachable);
    // The notification carries the status as an int. The two recorded values correspond, in order,
    // to the two statuses the block received.
    EXPECT_EQ(statuses, (std::vector<int>{2, 0}));
    reachability.stopMonitoring();
}

TEST_F(HTTPOperationTest, BatchesCompleteOnceAfterEveryOperationAndCancelByPath) {
    std::vector<std::string> order;
    std::vector<std::shared_ptr<AFHTTPRequestOperation>> ops;
    for (int i = 0; i < 3; ++i) {
        ops.push_back(client->HTTPRequestOperationWithRequest(
            client->requestWithMethod("GET", "hello"),
            [&order](AFHTTPRequestOperation*, const QVariant&) { order.push_back("op"); }, nullptr));
    }
    int completions = 0;
    std::vector<quint64> progress;
    // Progress is packed as done*10+total, so 13 means one of three finished. The completion block
    // runs once, after every operation's success callback.
    client->enqueueBatchOfHTTPRequestOperations(
        ops, [&](quint64 done, quint64 total) { progress.push_back(done * 10 + total); },
        [&] {
            ++completions;
            order.push_back("batch");
        });
    ASSERT_TRUE(waitFor([&] { return completions == 1; }));
    // Pumping events after the first completion catches any second, late completion.
    VLTestSupport::processEventsFor(50);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(order, (std::vector<std::string>{"op", "op", "op", "batch"}));
    EXPECT_EQ(progress, (std::vector<quint64>{13, 23, 33}));

    Outcome slow;
    auto op = client->HTTPRequestOperationWithRequest(client->requestWithMethod("GET", "slow"),
                                                      slow.success(), slow.failure());
    client->enqueueHTTPRequestOperation(op);
    ASSERT_TRUE(waitFor([&] { return op->state() == AFHTTPRequestOperation::State::Executing; }));
    // Cancelling matches both method and path, so POST leaves the GET /slow operation running.
    client->cancelAllHTTPOperationsWithMethod("POST", "slow");
    EXPECT_FALSE(op->isCancelled()) << "another method";
    client->cancelAllHTTPOperationsWithMethod("GET", "slow");
    EXPECT_TRUE(op->isCancelled());
    server.release();
    client->operationQueue().waitUntilAllOperationsAreFinished();
    VLTestSupport::processEventsFor(50);
    EXPECT_FALSE(slow.done());
}
