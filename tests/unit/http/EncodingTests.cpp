/*
 * Checks the client's encoding helpers without any network. It covers query-string flattening, how
 * requestWithMethod builds URLs, headers and bodies for each parameter encoding, the property-list
 * writer and reader, default headers, and the byte layout of multipart bodies. Most tests run
 * table-driven cases through the public functions, compare exact strings or bytes, and name the
 * failing case in the message. User-agent components are process-wide, so the header test resets
 * them when it ends.
 */
#include "http/AFHTTPClient.h"

#include <gtest/gtest.h>

#include <QDateTime>

// Keys sort without regard to case. Nested maps become field[sub], lists become field[], and only
// values are percent-escaped, so brackets and dots in field names survive while the same
// characters in values are escaped.
TEST(QueryString, FlattensSortsAndEscapes) {
    struct Case {
        const char* name;
        QVariantMap parameters;
        const char* expected;
    };
    // Sorting applies at every level: inside A, X comes before y because the comparison ignores
    // case, and A comes before b.
    QVariantMap nested{{"b", 2}, {"A", QVariantMap{{"y", "1"}, {"X", "2"}}}};
    // A set repeats the bare field once per member. A null QVariant writes the field with no '=',
    // while an empty string writes 'z='. Booleans render as 1, and 'd' sorts before 'i' and 't'.
    const std::vector<Case> cases = {
        {"flat, case-insensitive order", {{"b", "2"}, {"a", "1"}, {"C", "3"}}, "a=1&b=2&C=3"},
        {"nested dictionaries", nested, "A[X]=2&A[y]=1&b=2"},
        {"arrays", {{"ids", QVariantList{1, 2, 3}}}, "ids[]=1&ids[]=2&ids[]=3"},
        {"dictionaries in arrays", {{"p", QVariantList{QVariantMap{{"k", "v"}}}}}, "p[][k]=v"},
        {"sets keep the field", {{"s", QVariant::fromValue(AFParameterSet{{"x", "y"}})}}, "s=x&s=y"},
        {"null value is the field alone", {{"flag", QVariant()}, {"z", ""}}, "flag&z="},
        {"reserved characters in values",
         {{"q", ":/?&=;+!@#$()',*"}},
         "q=%3A%2F%3F%26%3D%3B%2B%21%40%23%24%28%29%27%2C%2A"},
        {"brackets and dots stay in fields only", {{"a.b[c]", "[x].y"}}, "a.b[c]=%5Bx%5D.y"},
        {"unreserved characters stay", {{"k", "AZaz09-._~"}}, "k=AZaz09-._~"},
        {"space, percent and UTF-8", {{"n", "a b%é"}}, "n=a%20b%25%C3%A9"},
        {"numbers and booleans", {{"i", 42}, {"d", 1.5}, {"t", true}}, "d=1.5&i=42&t=1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AFQueryStringFromParameters(c.parameters), QString::fromUtf8(c.expected)) << c.name;
    }
}

// GET and DELETE put parameters in the query whatever the encoding, joining with '&' after an
// existing query. Other methods put them in the body and set a matching Content-Type.
TEST(RequestBuilding, UrlsAndBodiesFollowTheParameterEncoding) {
    AFHTTPClient client(QUrl(QStringLiteral("http://127.0.0.1:9/api")));
    EXPECT_EQ(client.baseURL().toString(), QStringLiteral("http://127.0.0.1:9/api/"));
    EXPECT_EQ(AFHTTPClient(QUrl(QStringLiteral("http://h"))).baseURL().toString(),
              QStringLiteral("http://h"));

    struct Case {
        const char* name;
        const char* method;
        const char* path;
        std::optional<QVariantMap> parameters;
        AFHTTPClientParameterEncoding encoding;
        const char* url;
        const char* contentType;
        QByteArray body;
    };
    const QVariantMap p{{"b", "x y"}, {"a", 1}};
    // An absolute path such as '/root' replaces the base path instead of nesting under it. Without
    // parameters no '?' is added and no Content-Type is set.
    const std::vector<Case> cases = {
        {"GET appends a query",
         "GET",
         "items",
         p,
         AFHTTPClientParameterEncoding::FormURL,
         "http://127.0.0.1:9/api/items?a=1&b=x%20y",
         "",
         {}},
        {"GET after an existing query",
         "GET",
         "items?z=0",
         p,
         AFHTTPClientParameterEncoding::JSON,
         "http://127.0.0.1:9/api/items?z=0&a=1&b=x%20y",
         "",
         {}},
        {"DELETE uses the query",
         "DELETE",
         "items/1",
         p,
         AFHTTPClientParameterEncoding::FormURL,
         "http://127.0.0.1:9/api/items/1?a=1&b=x%20y",
         "",
         {}},
        {"no parameters",
         "GET",
         "",
         std::nullopt,
         AFHTTPClientParameterEncoding::FormURL,
         "http://127.0.0.1:9/api/",
         "",
         {}},
        {"absolute path",
         "GET",
         "/root",
         std::nullopt,
         AFHTTPClientParameterEncoding::FormURL,
         "http://127.0.0.1:9/root",
         "",
         {}},
        {"form body", "POST", "f", p, AFHTTPClientParameterEncoding::FormURL, "http://127.0.0.1:9/api/f",
         "application/x-www-form-urlencoded; charset=utf-8", "a=1&b=x%20y"},
        {"JSON body", "PUT", "j", p, AFHTTPClientParameterEncoding::JSON, "http://127.0.0.1:9/api/j",
         "application/json; charset=utf-8", R"({"a":1,"b":"x y"})"},
    };
    for (const auto& c : cases) {
        // The client is reused across cases, so each case sets its encoding first. The second case
        // sets JSON yet still expects a query, showing that GET ignores the encoding.
        client.setParameterEncoding(c.encoding);
        const AFMutableURLRequest r = client.requestWithMethod(c.method, c.path, c.parameters);
        EXPECT_EQ(r.url.toString(QUrl::FullyEncoded), QString::fromLatin1(c.url)) << c.name;
        EXPECT_EQ(r.valueForHTTPHeaderField("Content-Type"), QString::fromLatin1(c.contentType)) << c.name;
        EXPECT_EQ(r.httpBody, c.body) << c.name;
        EXPECT_EQ(r.httpMethod, QByteArray(c.method)) << c.name;
        // Every request carries a non-empty User-Agent taken from the client's default headers.
        EXPECT_FALSE(r.valueForHTTPHeaderField("User-Agent").isEmpty()) << c.name;
    }

    // The property-list body is XML with a tab-indented dict whose keys come out sorted, k before
    // n, and whose integers are written as integer elements.
    client.setParameterEncoding(AFHTTPClientParameterEncoding::PropertyList);
    const AFMutableURLRequest plist =
        client.requestWithMethod("POST", "p", QVariantMap{{"k", "v"}, {"n", 3}});
    EXPECT_EQ(plist.valueForHTTPHeaderField("Content-Type"),
              QStringLiteral("application/x-plist; charset=utf-8"));
    EXPECT_EQ(plist.httpBody,
              QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                         "<plist version=\"1.0\">\n<dict>\n\t<key>k</key>\n\t<string>v</string>\n"
                         "\t<key>n</key>\n\t<integer>3</integer>\n</dict>\n</plist>\n"));
}

// Writes a map covering each value type the property-list code handles and parses it back. The
// checks cover markup characters in a string, a negative 64-bit integer, a real, both booleans,
// raw bytes including a zero byte, a list holding an empty map, and a date compared in whole
// seconds.
TEST(RequestBuilding, PropertyListsRoundTrip) {
    const QVariantMap value{{"s", "a<b&c"},
                            {"i", qint64(-5)},
                            {"r", 2.5},
                            {"t", true},
                            {"f", false},
                            {"d", QByteArray("\x00\x01", 2)},
                            {"l", QVariantList{"x", QVariantMap{}}},
                            {"when", QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC)}};
    const auto back = AFPropertyListFromXMLData(AFPropertyListXMLData(value));
    ASSERT_TRUE(back.has_value());
    const QVariantMap map = back->toMap();
    EXPECT_EQ(map.value("s").toString(), QStringLiteral("a<b&c"));
    EXPECT_EQ(map.value("i").toLongLong(), -5);
    EXPECT_EQ(map.value("r").toDouble(), 2.5);
    EXPECT_TRUE(map.value("t").toBool());
    EXPECT_FALSE(map.value("f").toBool());
    EXPECT_EQ(map.value("d").toByteArray(), QByteArray("\x00\x01", 2));
    EXPECT_EQ(map.value("l").toList().size(), 2);
    EXPECT_EQ(map.value("when").toDateTime().toSecsSinceEpoch(), 1700000000);
    QString error;
    // A dict holding a value with no preceding key is rejected: the parser returns no value and
    // fills in the error text.
    EXPECT_FALSE(AFPropertyListFromXMLData("<plist><dict><string>x</string></dict></plist>", &error));
    EXPECT_FALSE(error.isEmpty());
}

// The first language gets q=1 and each later one 0.1 less, with at most six kept, so of eight
// languages g and h are dropped.
TEST(DefaultHeaders, AcceptLanguageAndUserAgent) {
    struct Case {
        QStringList languages;
        const char* expected;
    } cases[] = {
        {{"zh-Hans"}, "zh-Hans;q=1"},
        {{"en", "de"}, "en;q=1, de;q=0.9"},
        {{"a", "b", "c", "d", "e", "f", "g", "h"}, "a;q=1, b;q=0.9, c;q=0.8, d;q=0.7, e;q=0.6, f;q=0.5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AFHTTPClient::acceptLanguageHeader(c.languages), QString::fromLatin1(c.expected));
    }
    // Non-ASCII text is spelt in Latin letters; what has no Latin form becomes "?"; nothing can
    // break the header line.
    const struct {
        const char* system;
        const char* expected;
    } agents[] = {
        {"Débian 12 (6.1.0)", "Vorlen/3.2.0 (Linux Debian 12 (6.1.0))"},
        {"Straße Æon Łódź", "Vorlen/3.2.0 (Linux Strasse AEon Lodz)"},
        {"Ｆｅｄｏｒａ ﬁ 40", "Vorlen/3.2.0 (Linux Fedora fi 40)"},
        {"Астра Ελλάδα", "Vorlen/3.2.0 (Linux Astra Ellada)"},
        {"深度 20.9", "Vorlen/3.2.0 (Linux ?? 20.9)"},
        {"Evil\r\nX-Injected: 1", "Vorlen/3.2.0 (Linux EvilX-Injected: 1)"},
    };
    for (const auto& agent : agents) {
        // User-agent components are static, so each case replaces the global value that
        // userAgent() reports.
        AFHTTPClient::setUserAgentComponents("Vorlen", "3.2.0", QString::fromUtf8(agent.system));
        EXPECT_EQ(AFHTTPClient::userAgent(), QString::fromLatin1(agent.expected)) << agent.system;
    }
    AFHTTPClient client(QUrl("http://127.0.0.1:9"));
    // A new client copies the current global user agent into its default headers.
    EXPECT_EQ(client.defaultValueForHeader("User-Agent"), AFHTTPClient::userAgent());
    client.setDefaultHeader("X-Extra", "1");
    EXPECT_EQ(client.requestWithMethod("GET", "x").valueForHTTPHeaderField("X-Extra"), QStringLiteral("1"));
    // A null value removes the default header outright, so the request has no X-Extra key at all
    // rather than an empty one.
    client.setDefaultHeader("X-Extra", QString());
    EXPECT_FALSE(client.requestWithMethod("GET", "x").headers.contains("X-Extra"));
    // Empty components restore the global state so later tests don't inherit the last case's user
    // agent.
    AFHTTPClient::setUserAgentComponents({}, {}, {});
}

// The boundary is fixed, so the whole body compares byte for byte. Parameter parts come first,
// then parts the block appended, each opened by the boundary line, and a final boundary ends with
// '--'.
TEST(Multipart, BodyLayoutIsByteExact) {
    AFHTTPClient client(QUrl("http://127.0.0.1:9"));
    const AFMutableURLRequest r = client.multipartFormRequestWithMethod(
        "POST", "up", QVariantMap{{"a", "1"}}, [](AFMultipartFormData& form) {
            form.appendPartWithFileData("DATA", "file", "f.bin", "application/x-test");
        });
    const QByteArray expected = "--Boundary+0xAbCdEfGbOuNdArY\r\n"
                                "Content-Disposition: form-data; name=\"a\"\r\n"
                                "\r\n"
                                "1"
                                "\r\n--Boundary+0xAbCdEfGbOuNdArY\r\n"
                                "Content-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n"
                                "Content-Type: application/x-test\r\n"
                                "\r\n"
                                "DATA"
                                "\r\n--Boundary+0xAbCdEfGbOuNdArY--\r\n";
    // The body is a stream factory rather than a byte array; ASSERT stops before an empty factory
    // is called.
    ASSERT_TRUE(r.httpBodyStream);
    auto stream = r.httpBodyStream();
    EXPECT_EQ(stream->readAll(), expected);
    EXPECT_EQ(r.valueForHTTPHeaderField("Content-Type"),
              QStringLiteral("multipart/form-data; boundary=Boundary+0xAbCdEfGbOuNdArY"));
    // Content-Length is set in advance to the exact size of the streamed body.
    EXPECT_EQ(r.valueForHTTPHeaderField("Content-Length"), QString::number(expected.size()));
    // Every attempt gets a fresh stream from the start.
    EXPECT_EQ(r.httpBodyStream()->readAll(), expected);
}

// Both failing appends fill in the error text and add nothing, so the form stays empty afterwards.
TEST(Multipart, FileUrlsMustBeReachableFiles) {
    AFMultipartFormData form;
    VLError error;
    EXPECT_FALSE(form.appendPartWithFileURL(QUrl("http://example.invalid/x"), "f", &error));
    EXPECT_EQ(error.debugDescription(), QStringLiteral("Expected URL to be a file URL"));
    EXPECT_FALSE(form.appendPartWithFileURL(QUrl::fromLocalFile("/nonexistent/x.txt"), "f", &error));
    EXPECT_EQ(error.debugDescription(), QStringLiteral("File URL not reachable."));
    EXPECT_TRUE(form.isEmpty());
}
