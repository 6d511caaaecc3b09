/*
 * Tests the storage service client in four areas: request signing and the ACL cookie, mapping JSON
 * replies onto models, sorting errors into transient and final ones, and the streaming content
 * hasher. Signing is pinned by fixed expected signatures, and the prefix test recomputes the ACL
 * from the timestamp the client chose. Reply tests feed literal JSON through JSONDictWithData, the
 * fromJSON mappers and SelvoModelsFromDataArray. The hasher test compares its MD5 and gcid with
 * the file indexer over many sizes, split sizes and both hashing modes.
 */
#include "VLTestSupport.h"
#include "http/AFHTTPRequestOperation.h"
#include "index/VLDigest.h"
#include "index/VLFileIndexOperaion.h"
#include "selvo/HttpSelvoClient.h"
#include "selvo/SelvoContentHasher.h"
#include "selvo/SelvoModels.h"

#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// JSON that fails to parse becomes an empty object, because fromJson returns a null document in
// that case.
QJsonObject json(const char* text) {
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// Deterministic for a given seed: each 32-bit draw is truncated to one byte, so a failing size can
// be reproduced.
QByteArray randomBytes(qint64 size, quint32 seed) {
    QByteArray bytes(static_cast<qsizetype>(size), Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (qint64 i = 0; i < size; ++i) {
        bytes[static_cast<qsizetype>(i)] = static_cast<char>(generator.generate());
    }
    return bytes;
}

} // namespace

TEST(SelvoSigning, SignaturesJoinTheirPartsWithoutSeparators) {
    EXPECT_EQ(HttpSelvoClient::tokenSignature(QStringLiteral("vorlen"), 1700000000123ull,
                                              QStringLiteral("7d41c0e9b25a4f3f8c6e1a90d2b7e548")),
              QStringLiteral("ce8b262903425a0ea100b32e0e3e32b1"));
    EXPECT_EQ(HttpSelvoClient::aclSignature(QStringLiteral("abc|def"), 1700000000123ull,
                                            QStringLiteral("100001"), QStringLiteral("VidAzor"),
                                            QStringLiteral("7d41c0e9b25a4f3f8c6e1a90d2b7e548")),
              QStringLiteral("2e7ee7e039aa250f4995c5215a1a6082"));
}

TEST(SelvoSigning, PrefixSignsAndSetsTheCookieForLaterRequests) {
    SelvoConfig config;
    config.apiServerHost = config.uploadServerHost = config.downloadServerHost =
        QStringLiteral("http://127.0.0.1:9");
    config.appSecret = QStringLiteral("secret");
    HttpSelvoClient client(config);
    client.setUid(QStringLiteral("42"));
    client.setAcl(QStringLiteral("VidAzor"));

    // Without a file id, the only parameter is an empty token, and no cookie is set.
    const QVariantMap plain = client.parametersWithACLPrefix(std::nullopt);
    EXPECT_EQ(plain.keys(), QStringList{QStringLiteral("token")});
    EXPECT_EQ(plain.value(QStringLiteral("token")).toString(), QString(QLatin1String("")));
    EXPECT_TRUE(client.defaultValueForHeader(QStringLiteral("Cookie")).isEmpty());

    const QVariantMap signed_ = client.parametersWithACLPrefix(QStringLiteral("fid"));
    // The ACL is recomputed from the timestamp the client returned, so the check doesn't depend on
    // the clock.
    const quint64 t = signed_.value(QStringLiteral("timestamp")).toULongLong();
    EXPECT_GT(t, 1700000000000ull);
    EXPECT_EQ(signed_.value(QStringLiteral("acl")).toString(),
              HttpSelvoClient::aclSignature(QStringLiteral("fid"), t, QStringLiteral("42"),
                                            QStringLiteral("VidAzor"), QStringLiteral("secret")));
    // The signed call also stores the uid and ACL as the default Cookie header for later requests.
    EXPECT_EQ(client.defaultValueForHeader(QStringLiteral("Cookie")),
              QStringLiteral("SELVO_UID=42;SELVO_ACL=VidAzor"));
    // The version prefix of the key, such as 1_1 or 1_2, becomes the rest/1.1 or rest/1.2 path
    // segment. An unknown key gives an empty URL.
    EXPECT_EQ(client.endpointURL(QStringLiteral("1_1.kSelvoChunkHead")),
              QStringLiteral("http://127.0.0.1:9/rest/1.1/file/chunk/head"));
    EXPECT_EQ(client.endpointURL(QStringLiteral("1_2.kSelvoDlPackage")),
              QStringLiteral("http://127.0.0.1:9/rest/1.2/package"));
    EXPECT_TRUE(client.endpointURL(QStringLiteral("1_0.nothing")).isEmpty());
}

TEST(SelvoReplies, ACodeOtherThanZeroIsAFailure) {
    struct Case {
        const char* name;
        const char* body;
        bool ok;
        qint64 code;
        const char* msg;
    };
    const Case cases[] = {
        {"code 0", R"({"code":0,"msg":"","data":1})", true, 0, ""},
        {"no code", R"({"data":{"token":"t"}})", true, 0, ""},
        {"code 5 without msg", R"({"code":5})", false, 5, ""},
        {"code with msg", R"({"code":404,"msg":"file not found"})", false, 404, "file not found"},
        {"code as text", R"({"code":"401","msg":"invalid token"})", false, 401, "invalid token"},
        {"not JSON", "<html>", false, SelvoErrorMalformedReply, nullptr},
        {"a list", "[1,2]", false, SelvoErrorMalformedReply, nullptr},
        {"empty", "", false, SelvoErrorMalformedReply, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VLError error;
        const auto object = HttpSelvoClient::JSONDictWithData(QByteArray(c.body), &error);
        EXPECT_EQ(object.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(error.domain(), QLatin1String(kSelvoErrorDomain));
            EXPECT_EQ(error.code(), c.code);
            if (c.msg) {
                EXPECT_EQ(error.userInfo().value(kSelvoErrorMessageKey).toString(), QLatin1String(c.msg));
            }
        }
    }
}

TEST(SelvoReplies, KeyPathsMapOntoModels) {
    VLError error;
    // Fields are read from the data object, while msg comes from the top level of the reply.
    const auto tx = SelvoTransaction::fromJSON(json(R"({"code":0,"msg":"ok","data":{"status":20,"type":1,
        "chunkNumber":3,"createTime":1700000000123,"size":10485761,"id":"f1","ext":{"a":"b"},"md5":"m",
        "name":"n","appKey":"vorlen"}})"),
                                               &error);
    ASSERT_TRUE(tx) << error.code();
    EXPECT_EQ(tx->status, 20);
    EXPECT_EQ(tx->type, 1);
    EXPECT_EQ(tx->chunkNumber, 3u);
    EXPECT_EQ(tx->createTime, 1700000000123ull);
    EXPECT_EQ(tx->size, 10485761u);
    EXPECT_EQ(tx->selvoId, QStringLiteral("f1"));
    EXPECT_EQ(tx->ext.value(QStringLiteral("a")).toString(), QStringLiteral("b"));
    EXPECT_EQ(tx->appKey, QStringLiteral("vorlen"));
    EXPECT_EQ(tx->msg, QStringLiteral("ok"));

    const auto meta =
        SelvoFileMetadata::fromJSON(json(R"({"id":"f2","size":"5000","chunkNumber":1,"name":"vorlen"})"));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->size, 5000u);
    EXPECT_EQ(meta->appKey, QStringLiteral("vorlen")); // read from "name"

    const auto info = SelvoChunkInfo::fromJSON(json(
        R"({"chunkNo":2,"chunSize":4194304,"qfsList":[{"offset":0,"length":5,"qfsKey":"k"},{"length":"x"},7]})"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->chunSize, 4194304u);
    ASSERT_EQ(info->qfsList.size(), 1u); // elements that fail to map are skipped
    EXPECT_EQ(info->qfsList[0].qfsKey, QStringLiteral("k"));

    // The element with size -1 doesn't map and is dropped, so the list has two entries and index 1
    // is "c".
    const auto list = SelvoModelsFromDataArray<SelvoFileMetadata>(
        json(R"({"code":0,"data":[{"id":"a","size":1},{"id":"b","size":-1},{"id":"c","size":2}]})"));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[1].selvoId, QStringLiteral("c"));
}

TEST(SelvoReplies, ValuesOfTheWrongKindFailTheMapping) {
    struct Case {
        const char* name;
        const char* body;
    };
    // Each row breaks a single field: a negative or fractional count, a value too wide for 32
    // bits, text that isn't a number, or the wrong JSON type. Any one of them fails the whole
    // transaction as a malformed reply.
    const Case cases[] = {
        {"negative size", R"({"data":{"size":-5}})"},
        {"fractional count", R"({"data":{"chunkNumber":1.5}})"},
        {"status beyond 32 bits", R"({"data":{"status":4294967296}})"},
        {"text that is no number", R"({"data":{"size":"12a"}})"},
        {"id as an object", R"({"data":{"id":{}}})"},
        {"ext as a list", R"({"data":{"ext":[]}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VLError error;
        EXPECT_FALSE(SelvoTransaction::fromJSON(json(c.body), &error));
        EXPECT_EQ(error.code(), SelvoErrorMalformedReply);
    }
    VLError error;
    // The list mapper needs data to be an array; an object fails it.
    EXPECT_FALSE(SelvoModelsFromDataArray<SelvoFileMetadata>(json(R"({"data":{"id":"a"}})"), &error));
    EXPECT_EQ(error.code(), SelvoErrorMalformedReply);
}

TEST(SelvoErrors, TransientFailuresAreToldFromFinalOnes) {
    auto status = [](int code) {
        // Builds a networking-domain error that carries only an HTTP status, the form the
        // classifier reads status codes from.
        QVariantMap info{{AFNetworkingErrorStatusCodeKey, code}};
        return VLError(AFNetworkingErrorDomain, AFNetworkingErrorBadServerResponse, info);
    };
    // Nests another error, as a map, under the underlying-error key, so the classifier has to look
    // through one level of wrapping.
    auto wrapped = [](int code, const VLError& under) {
        VLError e(kSelvoErrorDomain, code);
        e.userInfo().insert(kSelvoUnderlyingErrorKey, SelvoErrorToMap(under));
        return e;
    };
    VLError cutShort;
    // A reply cut off in the middle of a string and a reply with the wrong top-level shape produce
    // two different malformed errors. The table expects the first to count as transient and the
    // second as final.
    HttpSelvoClient::JSONDictWithData(R"({"code":0,"data":{"id":"ab)", &cutShort);
    VLError wrongShape;
    HttpSelvoClient::JSONDictWithData("[1]", &wrongShape);
    struct Case {
        const char* name;
        VLError error;
        bool transient;
        int status;
    };
    const Case cases[] = {
        {"HTTP 500", status(500), true, 500},
        {"HTTP 503", status(503), true, 503},
        {"HTTP 404", status(404), false, 404},
        {"HTTP 403", status(403), false, 403},
        {"time-out", VLError(AFURLErrorDomain, -1001), true, 0},
        {"connection lost", VLError(AFURLErrorDomain, -1005), true, 0},
        {"untrusted certificate", VLError(AFURLErrorDomain, -1202), false, 0},
        {"service storage failure", SelvoMakeError(500, QStringLiteral("disk")), true, 0},
        {"service says not found", SelvoMakeError(404), false, 0},
        {"chunk upload failed on a 500", wrapped(SelvoErrorUploadChunkFailed, status(500)), true, 500},
        {"chunk upload failed on a 404", wrapped(SelvoErrorUploadChunkFailed, status(404)), false, 404},
        {"chunk download failed on a cut reply",
         wrapped(SelvoErrorDownloadFailed, VLError(AFURLErrorDomain, -1005)), true, 0},
        {"verification failed", SelvoMakeError(SelvoErrorVerificationFailed), false, 0},
        {"reply cut short", cutShort, true, 0},
        {"reply of the wrong shape", wrongShape, false, 0},
        {"cancelled", SelvoMakeError(SelvoErrorCancelled), false, 0},
        {"no error", VLError(), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SelvoIsTransientError(c.error), c.transient);
        EXPECT_EQ(SelvoHTTPStatusCode(c.error), c.status);
    }
}

// The hasher must give the indexer's digests however the bytes are split.
TEST(SelvoContentHasher, MatchesTheIndexerForAnySplit) {
    QTemporaryDir dir;
    // The sizes are chosen to fall on, just before and just after 4096-byte block boundaries and
    // VLDigest::kChunkSize boundaries, including an empty file.
    const qint64 sizes[] = {0,
                            1,
                            4095,
                            4096,
                            4097,
                            9 * 4096 + 5,
                            VLDigest::kChunkSize,
                            VLDigest::kChunkSize + 1,
                            2 * VLDigest::kChunkSize + 12345};
    // Whole megabytes take the eight-blocks-at-once road, 40000 takes it from unaligned
    // positions, the others one block at a time.
    const qint64 pieces[] = {1 << 20, 40000, 7777, 4096};
    quint32 seed = 7;
    for (const qint64 size : sizes) {
        // The seed goes up per size, so every file has different content.
        const QByteArray bytes = randomBytes(size, seed++);
        const QString path = dir.path() + QStringLiteral("/f%1").arg(size);
        ASSERT_TRUE(VLTestSupport::writeFile(path, bytes));
        const VLIndexResult index = VLFileIndexer::indexPath(path);
        ASSERT_TRUE(index.isIndexSuccess);
        const QString md5 = VLDigest::selvo_MD5String(bytes);
        for (const auto mode : {SelvoContentHasher::Mode::Inline, SelvoContentHasher::Mode::Threaded}) {
            for (const qint64 piece : pieces) {
                SCOPED_TRACE(QStringLiteral("size %1 piece %2 mode %3")
                                 .arg(size)
                                 .arg(piece)
                                 .arg(int(mode))
                                 .toStdString());
                SelvoContentHasher hasher(mode);
                // mid() clamps the last piece to the bytes that remain. For size 0 the loop body
                // never runs, so finish() is called without any update.
                for (qint64 at = 0; at < size; at += piece) {
                    hasher.update(bytes.mid(at, piece));
                }
                const auto d = hasher.finish();
                EXPECT_EQ(d.md5, md5);
                EXPECT_EQ(d.gcid, index.gcid);
                EXPECT_EQ(d.size, size);
            }
        }
        // digestsOfFile reads the file itself and has to agree with both the indexer and the
        // in-memory MD5.
        const auto fromFile = SelvoContentHasher::digestsOfFile(path);
        EXPECT_EQ(fromFile.gcid, index.gcid);
        EXPECT_EQ(fromFile.md5, md5);
    }
}
