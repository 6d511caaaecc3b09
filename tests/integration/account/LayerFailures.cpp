/*
 * Collects real errors from each layer beneath the windows, made against a running
 * ReferenceServer, so tests can see how every kind is shown. Before each probe request a fault is
 * armed through the server's admin command, and failureOf then runs that one request to its end by
 * pumping events until a completion block fires. Some errors need no network: a serializer given
 * bad bytes, client status codes turned into errors, and errors built by hand. updateCheckFailures
 * does the same for the updater but keeps only the text its completion gives. Entries come back in
 * a fixed order, each named for its case.
 */
#include "LayerFailures.h"

#include "ReferenceServer.h"
#include "VLTestSupport.h"
#include "account/VLClientErrors.h"
#include "app/SUUpdater.h"
#include "http/AFHTTPRequestOperation.h"
#include "protocol/VLAccountMessages.h"
#include "protocol/VLBinarySerializer.h"

#include <QTcpServer>
#include <gtest/gtest.h>

namespace {

// Keeps the scheme, host and port of the deployment's passport URL and replaces only the path, so
// every probe reaches the same listening server.
QUrl serverURL(const ReferenceServer& server, const QString& path) {
    QUrl url(server.deployment().passportURL);
    url.setPath(path);
    return url;
}

// Asks the server's admin command for a fault of this kind on GET requests to the path, passing 1
// as the last argument. A failed admin run is recorded as a test failure naming the path, but the
// caller goes on.
void fault(const ReferenceServer& server, const QString& path, const QString& kind, const QString& value) {
    bool ok = false;
    server.admin({QStringLiteral("fault"), QStringLiteral("GET"), path, kind, value, QStringLiteral("1")},
                 &ok);
    EXPECT_TRUE(ok) << qPrintable(path);
}

// The completion blocks capture these locals by reference, so the wait has to finish before
// returning. The success block only sets done, which leaves error empty, so a request that
// unexpectedly succeeds fails the second expectation. timeout goes into the request itself and is
// separate from the 30 s the test waits.
template <typename Operation> VLError failureOf(const QUrl& url, double timeout = 30.0) {
    AFMutableURLRequest request;
    request.url = url;
    request.timeoutInterval = timeout;
    auto operation = std::make_shared<Operation>(request);
    VLError error;
    bool done = false;
    operation->setCompletionBlockWithSuccess([&](AFHTTPRequestOperation*, const QVariant&) { done = true; },
                                             [&](AFHTTPRequestOperation*, const VLError& e) {
                                                 error = e;
                                                 done = true;
                                             });
    operation->start();
    EXPECT_TRUE(VLTestSupport::waitFor([&] { return done; }, 30000)) << qPrintable(url.toString());
    EXPECT_TRUE(error.isError()) << qPrintable(url.toString());
    return error;
}

// A loopback port nobody listens on.
quint16 closedPort() {
    // Lets the system choose a free loopback port, then closes the listener so that nothing
    // accepts connections there and a request to it is refused.
    QTcpServer listener;
    listener.listen(QHostAddress::LocalHost);
    const quint16 port = listener.serverPort();
    listener.close();
    return port;
}

} // namespace

// Each fault is armed just before the request meant to meet it, and each probe uses its own path.
std::vector<LayerFailure> failuresFromEveryLayer(const ReferenceServer& server) {
    std::vector<LayerFailure> failures;
    // A 503 reply from the fault gives the HTTP-status error of a plain operation.
    fault(server, QStringLiteral("/probe-status"), QStringLiteral("status"), QStringLiteral("503"));
    failures.push_back({QStringLiteral("HTTP status"), failureOf<AFHTTPRequestOperation>(serverURL(
                                                           server, QStringLiteral("/probe-status")))});
    // The fault's body is plain text, which a JSON request does not take.
    fault(server, QStringLiteral("/probe-type"), QStringLiteral("status"), QStringLiteral("200"));
    failures.push_back({QStringLiteral("content type"),
                        failureOf<AFJSONRequestOperation>(serverURL(server, QStringLiteral("/probe-type")))});
    QUrl refused(QStringLiteral("http://127.0.0.1/"));
    refused.setPort(closedPort());
    // Kept in a variable because client status 3 below wraps this transport error's details.
    const VLError refusedError = failureOf<AFHTTPRequestOperation>(refused);
    failures.push_back({QStringLiteral("connection refused"), refusedError});
    // Half of a body whose length was announced: the connection closes early.
    const QString feed = QStringLiteral("/vorlen-mac/updates.xml");
    fault(server, feed, QStringLiteral("truncate"), QStringLiteral("0"));
    failures.push_back(
        {QStringLiteral("connection dropped"), failureOf<AFHTTPRequestOperation>(serverURL(server, feed))});
    // The server waits 3000 ms while the request allows only 0.5 s, so the operation times out
    // well within failureOf's 30 s wait.
    fault(server, QStringLiteral("/probe-slow"), QStringLiteral("delay"), QStringLiteral("3000"));
    failures.push_back(
        {QStringLiteral("timeout"),
         failureOf<AFHTTPRequestOperation>(serverURL(server, QStringLiteral("/probe-slow")), 0.5)});

    // Two bytes are not a readable login reply, so the error comes straight from the serializer's
    // result and no network is involved.
    VLLoginSerializer login;
    failures.push_back(
        {QStringLiteral("unreadable reply"), login.objectWithSerializedData(QByteArray("xx")).error});

    // Statuses the client has no message for, one over a transport failure's details.
    failures.push_back(
        {QStringLiteral("client status 3"), VLClientErrors::statusCodeToError(3, refusedError)});
    failures.push_back({QStringLiteral("client status 4"), VLClientErrors::statusCodeToError(4)});
    failures.push_back(
        {QStringLiteral("no stored credential"),
         VLError(QString::fromLatin1(VLClientErrors::kDomain), VLClientErrors::NoStoredCredential)});
    // A domain the client has no descriptions for, paired with an arbitrary code.
    failures.push_back(
        {QStringLiteral("unknown domain"), VLError(QStringLiteral("com.example.elsewhere"), 42)});
    return failures;
}

std::vector<UpdateCheckFailure> updateCheckFailures(const ReferenceServer& server) {
    // Runs a fresh updater against one feed address and waits for its completion, keeping only the
    // error's localized description. Every case here expects the check to fail, so an empty reason
    // fails the test.
    auto check = [](const QUrl& feed) {
        SUUpdater updater;
        updater.setFeedURL(feed);
        QString reason;
        bool finished = false;
        updater.checkForUpdates([&](const std::optional<SUAppcastItem>&, const VLError& why) {
            reason = why.localizedDescription();
            finished = true;
        });
        EXPECT_TRUE(VLTestSupport::waitFor([&] { return finished; }, 30000)) << qPrintable(feed.toString());
        EXPECT_FALSE(reason.isEmpty()) << qPrintable(feed.toString());
        return reason;
    };
    std::vector<UpdateCheckFailure> failures;
    // An empty QUrl is the case of a missing feed address.
    failures.push_back({QStringLiteral("no feed address"), check(QUrl())});
    fault(server, QStringLiteral("/feed-status"), QStringLiteral("status"), QStringLiteral("500"));
    failures.push_back(
        {QStringLiteral("feed status"), check(serverURL(server, QStringLiteral("/feed-status")))});
    // A status-200 fault answers with a body that is not RSS, so the check fails on the content
    // rather than on the status.
    fault(server, QStringLiteral("/feed-text"), QStringLiteral("status"), QStringLiteral("200"));
    failures.push_back(
        {QStringLiteral("feed not RSS"), check(serverURL(server, QStringLiteral("/feed-text")))});
    QUrl refused(QStringLiteral("http://127.0.0.1/updates.xml"));
    refused.setPort(closedPort());
    failures.push_back({QStringLiteral("feed unreachable"), check(refused)});
    return failures;
}
