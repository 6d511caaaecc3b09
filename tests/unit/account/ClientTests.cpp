/*
 * Tests VLClient against a FakeHttpServer that records every request and answers through a handler
 * each test installs. deploymentFor points every service URL of a deployment at that server.
 * ClientTest gives each test a private home and a fresh client, and clears the current user
 * afterwards. Tests that install a deployment, passport client or keychain backend globally put
 * the defaults back before they end. Static helpers (signatures, request bodies, move targets,
 * parent search) are tested without a server.
 */
#include "FakeHttpServer.h"
#include "VLTestSupport.h"
#include "account/AFOAuth2Client.h"
#include "account/VLClient.h"
#include "account/VLKeychainStore.h"
#include "env/VLCurrentUser.h"
#include "env/VLDeployment.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <gtest/gtest.h>

namespace {
// The passport URL ends in a slash, so paths such as oauth2/token resolve below it. The website
// URL gets /web, which WebsiteURLIsAnsweredAtOnce expects back.
VLDeployment deploymentFor(const QUrl& base) {
    VLDeployment d = VLDeployment::defaults();
    const QString b = base.toString();
    d.metadataURL = d.jsonURL = d.shareLinkURL = b;
    d.websiteURL = b + QStringLiteral("/web");
    d.passportURL = b + QStringLiteral("/passport/");
    return d;
}

// A store with a fixed set of folders and exclusions.
class FakeStore : public VLClientStore {
public:
    // Entries are a path and a number. In FoldersFromTheStore, an entry with 2 is one deleted on
    // the server.
    std::vector<DirNode> dirs;
    QStringList excluded;
    std::vector<DirNode> fetchAllDirNodesWithPathProperty() override { return dirs; }
    QStringList fetchExcludeSyncPaths() override { return excluded; }
};
} // namespace

class ClientTest : public ::testing::Test {
protected:
    // Declared first, so the private home exists before the server and client are built and
    // outlives both.
    VLTestSupport::ScopedHome home;
    FakeHttpServer server;
    std::unique_ptr<VLClient> client;
    void SetUp() override { client = std::make_unique<VLClient>(deploymentFor(server.baseURL())); }
    // The client is destroyed before the current user is cleared, so nothing it runs during
    // teardown sees a cleared user.
    void TearDown() override {
        client.reset();
        VLCurrentUser::clear();
    }
};

TEST_F(ClientTest, ShareLinkCancellationQueryIsOrderedAndTheKeyEscaped) {
    server.setHandler([](const FakeHttpServer::Request&) {
        return FakeHttpServer::Response{200, "application/json", R"({"ret":true})"};
    });
    // The share key contains & and =, which must be percent-encoded so the key cannot add a second
    // userid parameter.
    client->closePublicLinkWithShareLink(QStringLiteral("k1&userid=9"));
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return !server.requests().empty(); }));
    const auto& request = server.requests()[0];
    EXPECT_EQ(request.method, "POST");
    // The parameters come in a fixed order. userid is 0 and sid is empty, since no user is logged
    // in for this test.
    EXPECT_EQ(request.target,
              "/interface/sharelink.php?m=cancel&userid=0&sid=&ip=127.0.0.1&shareKey=k1%26userid%3D9");
    EXPECT_TRUE(request.body.isEmpty());
}

TEST_F(ClientTest, ShareLinkCreationFormAndAnswers) {
    QByteArray shareAnswer;
    server.setHandler([&](const FakeHttpServer::Request& request) {
        if (request.target.startsWith("/interface/sharelink.php")) {
            return FakeHttpServer::Response{200, "application/json", shareAnswer};
        }
        // Anything but the share-link endpoint gets a 500, so the ping sent before the form fails.
        // The form must still be sent.
        return FakeHttpServer::Response{500, "text/plain", "no metadata here"}; // the ping fails
    });
    VLShareLinkNode node;
    node.path = QStringLiteral("/docs/a b.txt");
    node.serverGcid = QStringLiteral("ab12");
    node.localFileSize = 42;
    node.localTimestamp = 1700;
    struct Case {
        QByteArray answer;
        std::optional<QUrl> link;
    };
    // A link comes back only when ret is true and shareUrl is not empty. An empty URL, ret false
    // or a body that is not JSON all give nullopt.
    const std::vector<Case> cases = {
        {R"({"ret":true,"res":{"shareUrl":"http://127.0.0.1/s/abc"}})",
         QUrl(QStringLiteral("http://127.0.0.1/s/abc"))},
        {R"({"ret":true,"res":{"shareUrl":""}})", std::nullopt},
        {R"({"ret":false,"msg":"no"})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        // The handler captures shareAnswer by reference, so each case changes the reply of the
        // running server.
        shareAnswer = c.answer;
        bool done = false;
        std::optional<QUrl> link;
        client->createPublicLinkWithNode(node, [&](std::optional<QUrl> url) {
            link = url;
            done = true;
        });
        ASSERT_TRUE(VLTestSupport::waitFor([&] { return done; }));
        EXPECT_EQ(link, c.link) << c.answer.constData();
    }
    // A ping went first, then the form.
    ASSERT_GE(server.requests().size(), 2u);
    // Only the first exchange is checked: its ping is request 0, and its form is request 1.
    EXPECT_EQ(server.requests()[0].target, "/");
    const auto& form = server.requests()[1];
    EXPECT_EQ(form.method, "POST");
    QUrlQuery query(QString::fromUtf8(form.body));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("m")), QStringLiteral("open"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("gcid")), QStringLiteral("ab12"));
    // The space in the path must arrive encoded and decode back unchanged.
    EXPECT_EQ(query.queryItemValue(QStringLiteral("filePath"), QUrl::FullyDecoded),
              QStringLiteral("/docs/a b.txt"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("fileSize")), QStringLiteral("42"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("updateTime")), QStringLiteral("1700"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("platform")), QStringLiteral("mac"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("platformVersion")), QStringLiteral("5"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("protocolVersion")), QStringLiteral("2"));
    EXPECT_TRUE(query.hasQueryItem(QStringLiteral("sid")));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("ip")), QStringLiteral("127.0.0.1"));
}

TEST_F(ClientTest, JSONCallsPostTheirBodies) {
    server.setHandler([](const FakeHttpServer::Request&) {
        return FakeHttpServer::Response{200, "application/json", "{}"};
    });
    // Both calls are in flight at once, so the server may see them in either order.
    client->getUserInfoWithUid(123456);
    client->getSharedListWithUid(9, QByteArray::fromHex("01ab"));
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return server.requests().size() == 2; }));
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/client1");
        EXPECT_TRUE(request.headers.value("content-type").startsWith("application/json"));
    }
    QStringList actions;
    for (const auto& request : server.requests()) {
        actions << QJsonDocument::fromJson(request.body).object().value(QStringLiteral("ACTION")).toString();
    }
    // Sorting removes the dependence on arrival order.
    actions.sort();
    EXPECT_EQ(actions, (QStringList{QStringLiteral("getSharedInfoList"), QStringLiteral("getUserInfoById")}));
}

TEST_F(ClientTest, LostFolderAlertThenLogout) {
    auto ui = std::make_shared<VLRecordingClientUI>();
    auto host = std::make_shared<VLRecordingApplicationHost>();
    client->setClientUI(ui);
    client->setApplicationHost(host);
    client->setStore(std::make_shared<VLClientStore>());
    // A memory backend holds the credential stored below, so the test can see the logout erase it.
    VLKeychainStore::setBackend(VLMakeMemoryKeychainBackend());
    ASSERT_TRUE(VLKeychainStore::vl_setCurrentCredential(
        AFOAuthCredential(QStringLiteral("t"), QStringLiteral("bearer"))));
    // The alert is recorded at once, as ui->alerts is checked with no wait.
    client->showLoseMainFolderError();
    ASSERT_EQ(ui->alerts.size(), 1u);
    EXPECT_EQ(ui->alerts[0].messageText, QStringLiteral("同步目录丢失"));
    EXPECT_EQ(ui->alerts[0].buttonTitle, QStringLiteral("重新登录"));
    EXPECT_EQ(ui->alerts[0].informativeText, QStringLiteral("同步目录丢失，请重新登录进行初始设置"));
    // The restart arrives later through the event loop, so the test waits for it. The recorded
    // event list must hold exactly one entry.
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return host->restartCount == 1; }));
    EXPECT_EQ(host->events, std::vector<int>{8001});
    EXPECT_FALSE(VLKeychainStore::vl_fetchCurrentCredentialWithError().has_value());
    // The backend is reset before terminate() so later tests do not inherit this one's memory
    // keychain.
    VLKeychainStore::setBackend(nullptr);
    client->terminate();
    EXPECT_EQ(host->stopSyncCount, 1);
}

TEST_F(ClientTest, ThePasswordOnlyGoesToThePassport) {
    // The shared passport client is reset so the next one is built from the deployment set just
    // below.
    VLOAuth2Client::resetSharedOstrelClient();
    VLDeployment::setCurrent(deploymentFor(server.baseURL()));
    server.setHandler([](const FakeHttpServer::Request& request) {
        if (request.target.contains("oauth2/token")) {
            return FakeHttpServer::Response{
                200, "application/json",
                R"({"access_token":"ACCESS-123","token_type":"bearer","refresh_token":"R-9"})"};
        }
        return FakeHttpServer::Response{503, "text/plain", "down"};
    });
    VLError error;
    bool done = false;
    client->loginWithUserName(QStringLiteral("zoe"), QStringLiteral("Pa55-word"), std::nullopt,
                              [&](std::shared_ptr<VLLoginResult>, const VLError& e) {
                                  error = e;
                                  done = true;
                              });
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return done; }));
    // Exactly two requests: first the passport token request, then the login to the server, which
    // gets the 503.
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_TRUE(server.requests()[0].body.contains("Pa55-word"));
    EXPECT_FALSE(server.requests()[1].body.contains("Pa55-word"));
    // The server request carries neither the password nor an authorization header.
    EXPECT_FALSE(server.requests()[1].headers.contains("authorization"));
    EXPECT_TRUE(error.isError());
    QString text;
    // Every visible part of the error is printed into one string, and neither the password nor the
    // access token may appear in it.
    QDebug(&text) << error.domain() << error.code() << error.userInfo() << error.localizedDescription();
    EXPECT_FALSE(text.contains(QStringLiteral("Pa55-word")));
    EXPECT_FALSE(text.contains(QStringLiteral("ACCESS-123")));
    VLOAuth2Client::resetSharedOstrelClient();
    VLDeployment::setCurrent(VLDeployment::defaults());
}

// A login whose reply cannot be read reaches the user like a login without content: status 2
// "网络错误", whatever the framing layer found wrong with the bytes.
TEST_F(ClientTest, UnreadableLoginReplyIsANetworkError) {
    VLDeployment::setCurrent(deploymentFor(server.baseURL()));
    QByteArray reply;
    server.setHandler([&](const FakeHttpServer::Request&) {
        return FakeHttpServer::Response{200, "application/octet-stream", reply};
    });
    // Three ways a 200 reply can fail to be read: no bytes, fewer bytes than a header, and a body
    // that is not the protocol.
    const std::vector<std::pair<const char*, QByteArray>> cases = {
        {"empty body", QByteArray()},
        {"shorter than a header", QByteArray("\x00\x01\x02", 3)},
        {"not the protocol at all", QByteArray("<html>maintenance</html>")},
    };
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        // The handler captures reply by reference, so this sets the body the next login receives.
        reply = body;
        bool done = false;
        std::shared_ptr<VLLoginResult> result;
        VLError error;
        client->loginToVorlenWithCredential(
            AFOAuthCredential::credentialWithOAuthToken(QStringLiteral("T"), QStringLiteral("bearer")),
            [&](std::shared_ptr<VLLoginResult> r, const VLError& e) {
                result = r;
                error = e;
                done = true;
            });
        ASSERT_TRUE(VLTestSupport::waitFor([&] { return done; }));
        EXPECT_FALSE(result);
        EXPECT_EQ(error.domain(), QString::fromLatin1(VLClientErrors::kDomain));
        EXPECT_EQ(error.code(), VLClientErrors::NetworkError);
        EXPECT_EQ(error.userInfo().value(QString::fromLatin1(VLClientErrors::kDescriptionKey)).toString(),
                  QStringLiteral("网络错误"));
        EXPECT_EQ(error.localizedDescription(), QStringLiteral("网络错误"));
    }
    VLDeployment::setCurrent(VLDeployment::defaults());
}

TEST_F(ClientTest, WebsiteURLIsAnsweredAtOnce) {
    QUrl url;
    // No wait follows the call, so the completion must have run before the call returned.
    client->fetchWebsiteAccessURLWithCompletion([&](const QUrl& u) { url = u; });
    EXPECT_EQ(url, QUrl(server.baseURL().toString() + QStringLiteral("/web")));
}

TEST(ClientJSON, SignatureAndBodies) {
    // u = "123456": s = "123456" + "1" + "34" + "6".
    EXPECT_EQ(VLClient::userInfoSignature(123456),
              QString::fromLatin1(QCryptographicHash::hash("1234561346", QCryptographicHash::Md5).toHex())
                  .toUpper());
    const QJsonObject info = QJsonDocument::fromJson(VLClient::userInfoRequestBody(123456)).object();
    EXPECT_EQ(info.value(QStringLiteral("ACTION")).toString(), QStringLiteral("getUserInfoById"));
    EXPECT_EQ(info.value(QStringLiteral("PARA")).toObject().value(QStringLiteral("uid")).toString(),
              QStringLiteral("123456"));
    // 32 characters, the length of an MD5 digest in hex.
    EXPECT_EQ(info.value(QStringLiteral("PARA")).toObject().value(QStringLiteral("sign")).toString().size(),
              32);

    const QJsonObject shared =
        QJsonDocument::fromJson(VLClient::sharedListRequestBody(7, QByteArray::fromHex("0aff"))).object();
    EXPECT_EQ(shared.value(QStringLiteral("ACTION")).toString(), QStringLiteral("getSharedInfoList"));
    // The sid bytes 0a ff must be sent as uppercase hex.
    EXPECT_EQ(shared.value(QStringLiteral("PARA")).toObject().value(QStringLiteral("sid")).toString(),
              QStringLiteral("0AFF"));
}

TEST(ClientMove, TargetNameChoice) {
    QTemporaryDir dir;
    const QString base = dir.path();
    // The first free name wins: Vorlen, then Vorlen_amy, then a number counting up from 2.
    EXPECT_EQ(VLClient::targetPathForMove(base, QStringLiteral("amy")), base + QStringLiteral("/Vorlen"));
    ASSERT_TRUE(QDir().mkpath(base + QStringLiteral("/Vorlen")));
    EXPECT_EQ(VLClient::targetPathForMove(base, QStringLiteral("amy")), base + QStringLiteral("/Vorlen_amy"));
    ASSERT_TRUE(QDir().mkpath(base + QStringLiteral("/Vorlen_amy")));
    EXPECT_EQ(VLClient::targetPathForMove(base, QStringLiteral("amy")),
              base + QStringLiteral("/Vorlen_amy2"));
    // A plain file also takes a name, so Vorlen_amy2 being a file moves the choice on to
    // Vorlen_amy3.
    ASSERT_TRUE(VLTestSupport::writeFile(base + QStringLiteral("/Vorlen_amy2"), "x"));
    EXPECT_EQ(VLClient::targetPathForMove(base, QStringLiteral("amy")),
              base + QStringLiteral("/Vorlen_amy3"));
    // A user name from the server names one folder; it cannot climb out of the chosen one.
    EXPECT_EQ(VLClient::targetPathForMove(base, QStringLiteral("../../etc")),
              base + QStringLiteral("/Vorlen_.._.._etc"));
}

TEST(ClientMove, IntoItself) {
    QTemporaryDir dir;
    const QString current = dir.path() + QStringLiteral("/Vorlen");
    ASSERT_TRUE(QDir().mkpath(current + QStringLiteral("/sub")));
    // alias is a symbolic link to the current folder, so a target under it lies inside that
    // folder.
    ASSERT_TRUE(QFile::link(current, dir.path() + QStringLiteral("/alias")));
    struct Case {
        QString target;
        bool inside;
    };
    // Vorlen2 starts with the same characters as Vorlen but is a separate folder, so it is not
    // inside.
    const std::vector<Case> cases = {
        {current, true},
        {current + QStringLiteral("/sub/Vorlen"), true},
        {dir.path() + QStringLiteral("/alias/Vorlen"), true}, // through a link to the folder
        {dir.path() + QStringLiteral("/Vorlen2/Vorlen"), false},
        {dir.path() + QStringLiteral("/other/Vorlen"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VLClient::isMoveIntoItself(c.target, current), c.inside) << c.target.toStdString();
    }
}

TEST_F(ClientTest, FoldersFromTheStore) {
    auto store = std::make_shared<FakeStore>();
    // /Gone is marked 2, and /AB shares its first characters with /A without being inside it.
    store->dirs = {{QStringLiteral("/A"), 0},
                   {QStringLiteral("/A/B"), 0},
                   {QStringLiteral("/Gone"), 2},
                   {QStringLiteral("/AB"), 0},
                   {QStringLiteral("/A/B/C"), 1}};
    store->excluded = {QStringLiteral("/A/B/C"), QStringLiteral("/AB")};
    client->setStore(store);
    std::shared_ptr<VLFileTree> tree;
    client->fetchSelectSyncPathFromDBWithCompletion([&](bool ok, std::shared_ptr<VLFileTree> t) {
        EXPECT_TRUE(ok);
        tree = t;
    });
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return tree != nullptr; }));
    QStringList paths;
    for (const auto& node : tree->nodes()) {
        paths << node->relativePath() + (node->needsSync() ? QString() : QStringLiteral(" (excluded)"));
    }
    // Deleted-on-server folders are left out; "/AB" is not a child of "/A".
    EXPECT_EQ(paths, (QStringList{QStringLiteral("/我的沃棱"), QStringLiteral("/A"), QStringLiteral("/A/B"),
                                  QStringLiteral("/AB (excluded)"), QStringLiteral("/A/B/C (excluded)")}));
    // The root holds /A and /AB, and /A/B sits under /A.
    EXPECT_EQ(tree->rootNode()->children().size(), 2u);
    EXPECT_EQ(tree->rootNode()->nodeName(), QStringLiteral("我的沃棱"));
}

TEST(ClientSearchParent, LastMatchingPrefixWins) {
    auto make = [](const QString& name, qint64 id) {
        auto node = VLFileNode::create();
        node->setNodeName(name);
        node->setNodeId(id);
        return node;
    };
    const std::vector<VLFileNodePtr> all = {make(QStringLiteral("/我的沃棱"), 0),
                                            make(QStringLiteral("/A"), 1), make(QStringLiteral("/A/B"), 2),
                                            make(QStringLiteral("/AB"), 3)};
    // The starting parent id of 0 must be replaced, since a deeper folder matches.
    auto node = make(QStringLiteral("/A/B/C"), 4);
    node->setParentNodeId(0);
    VLClient::searchParentNode(node, all);
    // /A and /A/B are both path prefixes of /A/B/C. The later and deeper /A/B wins, and /AB does
    // not match because it is not a whole path part.
    EXPECT_EQ(node->parentNodeId(), 2);
    auto top = make(QStringLiteral("/Z"), 5);
    VLClient::searchParentNode(top, all);
    // No folder matches /Z, and its parent id reads 0 after the search.
    EXPECT_EQ(top->parentNodeId(), 0);
}
