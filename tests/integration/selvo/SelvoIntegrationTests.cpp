/*
 * Integration tests of HttpSelvoClient against one reference service shared by the whole suite.
 * They cover uploads in one request or in chunks, known content, downloads whole or chunk by chunk
 * with resume and verification, faults, cancellation, tokens, TLS and signing. SetUpTestSuite
 * starts the service and adds one user whose uid every client uses, and SetUp clears faults before
 * each test. Tests build clients from config(), adjusted per case, and drive them through upload
 * and download, which wait for exactly one outcome callback. Faults are queued through the admin
 * command with a count of requests to hit. The static seed grows with every file, so contents
 * never repeat between cases.
 */
#include "ReferenceServer.h"
#include "VLTestSupport.h"
#include "index/VLDigest.h"
#include "index/VLFileIndexOperaion.h"
#include "platform/VLPaths.h"
#include "selvo/HttpSelvoClient.h"
#include "selvo/SelvoContentHasher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

constexpr qint64 kMiB = 1024 * 1024;
// The indexer's chunk size, 4 MiB as the case names below show. So 10 MiB + 1 byte splits into 4
// MiB, 4 MiB and 2 MiB + 1 byte, which is three chunks.
constexpr qint64 kChunk = VLDigest::kChunkSize;

class HomeEnvironment : public ::testing::Environment {
public:
    // A single ScopedHome for the whole run: it is created before any SetUpTestSuite and destroyed
    // after all tests, so it outlives the shared server.
    void SetUp() override { m_home = std::make_unique<VLTestSupport::ScopedHome>(); }
    void TearDown() override { m_home.reset(); }

private:
    std::unique_ptr<VLTestSupport::ScopedHome> m_home;
};
::testing::Environment* const g_home = ::testing::AddGlobalTestEnvironment(new HomeEnvironment);

// Puts domain, code and user info into one string for failure messages. MissingFileIsFinal also
// searches it for the token.
QString describe(const VLError& error) {
    QString text;
    QDebug(&text) << error.domain() << error.code() << error.userInfo();
    return text;
}

// Deterministic bytes, different for every seed.
QByteArray pseudoRandomBytes(qint64 size, quint32 seed) {
    // Fills whole 32-bit words from a generator seeded with seed, then sets the trailing 1 to 3
    // bytes one at a time. For 10 MiB + 1 bytes that is 2621440 words plus one byte. The same size
    // and seed always give the same bytes, and size 0 gives an empty array.
    QByteArray bytes(static_cast<qsizetype>(size), Qt::Uninitialized);
    QRandomGenerator generator(seed);
    auto* words = reinterpret_cast<quint32*>(bytes.data());
    generator.fillRange(words, static_cast<qsizetype>(size / 4));
    for (qint64 i = size / 4 * 4; i < size; ++i) {
        bytes[static_cast<qsizetype>(i)] = static_cast<char>(generator.generate());
    }
    return bytes;
}

// One transfer's result: calls counts callbacks of either kind, and only one of transaction,
// download or error is expected to be set.
struct Outcome {
    int calls = 0;
    VLError error;
    std::optional<SelvoTransaction> transaction;
    std::optional<SelvoDownloadResult> download;
};

} // namespace

class SelvoIntegration : public ::testing::Test {
protected:
    // Shared by every test in the suite and reset in TearDownTestSuite.
    static inline std::unique_ptr<ReferenceServer> server;
    static inline QString uid;
    // Goes up with every file written, so each file gets its own content and name.
    static inline quint32 seed = 1;

    static void SetUpTestSuite() {
        server = std::make_unique<ReferenceServer>(false);
        if (server->isRunning()) {
            bool ok = false;
            // The reply to add-user is the new uid. It is cleared when the command failed, and
            // then SetUp fails every test.
            uid = server
                      ->admin({QStringLiteral("add-user"), QStringLiteral("selvo-user"),
                               QStringLiteral("--password"), QStringLiteral("pw-Selvo-1!")},
                              &ok)
                      .trimmed();
            if (!ok) {
                uid.clear();
            }
        }
    }
    static void TearDownTestSuite() { server.reset(); }

    QTemporaryDir dir;

    void SetUp() override {
        // When the service did not start, each test fails here with the reason, rather than the
        // suite failing during setup.
        ASSERT_TRUE(server && server->isRunning()) << (server ? server->error().toStdString() : "");
        ASSERT_FALSE(uid.isEmpty());
        // Drops faults left by the previous test and sets a 7200 s token lifetime, which
        // TokenIsFetchedLazilyAndRenewed changes.
        admin({QStringLiteral("clear-faults")});
        admin({QStringLiteral("set"), QStringLiteral("selvoTokenTtl"), QStringLiteral("7200")});
    }

    // An ASSERT inside a void helper returns only from the helper, so callers go on after a failed
    // admin command. The failure is still recorded together with the arguments and output.
    static void admin(const QStringList& args) {
        bool ok = false;
        const QString out = server->admin(args, &ok);
        ASSERT_TRUE(ok) << args.join(QLatin1Char(' ')).toStdString() << ": " << out.toStdString();
    }
    // Queues a fault for requests with this method (or * for any method) whose path starts with
    // prefix, hitting the next count of them.
    static void fault(const QString& method, const QString& prefix, const QString& kind, int value,
                      int count) {
        admin(
            {QStringLiteral("fault"), method, prefix, kind, QString::number(value), QString::number(count)});
    }

    // Takes the service addresses and app credentials from the deployment. Partial downloads go to
    // an incomplete folder inside this test's temporary dir, and the 100 ms chunk retry delay and
    // 20 s request timeout keep fault cases short.
    SelvoConfig config() const {
        const VLDeployment& deployment = server->deployment();
        SelvoConfig c;
        c.apiServerHost = deployment.selvoApiURL;
        c.uploadServerHost = deployment.selvoUploadURL;
        c.downloadServerHost = deployment.selvoDownloadURL;
        c.appKey = deployment.appKey;
        c.appSecret = deployment.appSecret;
        c.temporaryFolder = dir.path() + QStringLiteral("/incomplete");
        c.chunkRetryDelayMs = 100;
        c.requestTimeoutSeconds = 20;
        return c;
    }

    // adjust edits the config before the client is built. Every client gets the suite's uid.
    std::unique_ptr<HttpSelvoClient> makeClient(const std::function<void(SelvoConfig&)>& adjust = {}) const {
        SelvoConfig c = config();
        if (adjust) {
            adjust(c);
        }
        auto client = std::make_unique<HttpSelvoClient>(c);
        client->setUid(uid);
        return client;
    }

    // A failed write is recorded, but the path is returned anyway.
    QString writeFile(const QString& name, const QByteArray& bytes) const {
        const QString path = dir.path() + QLatin1Char('/') + name;
        EXPECT_TRUE(VLTestSupport::writeFile(path, bytes));
        return path;
    }

    // Waits up to 120 s for the first callback, then pumps events for another 20 ms so that a
    // second, unwanted callback would be counted and fail the check for exactly one. Returns a
    // copy.
    static Outcome wait(Outcome& outcome) {
        EXPECT_TRUE(VLTestSupport::waitFor([&] { return outcome.calls > 0; }, 120000));
        VLTestSupport::processEventsFor(20); // a second outcome would arrive now
        EXPECT_EQ(outcome.calls, 1);
        return outcome;
    }

    // With withContentCheck the file is indexed first and its gcid and MD5 go with the upload;
    // without it the plain overload is used. The callbacks capture outcome by reference, so wait
    // runs before this returns.
    static Outcome upload(HttpSelvoClient& client, const QString& path, bool withContentCheck = false) {
        Outcome outcome;
        auto success = [&outcome](const SelvoTransaction& tx) {
            ++outcome.calls;
            outcome.transaction = tx;
        };
        auto fail = [&outcome](const VLError& error) {
            ++outcome.calls;
            outcome.error = error;
        };
        if (withContentCheck) {
            const VLIndexResult index = VLFileIndexer::indexPath(path);
            client.uploadFileWithPath(path, QFileInfo(path).fileName(), index.gcid, index.md5, success, fail);
        } else {
            client.uploadFileWithPath(path, QFileInfo(path).fileName(), success, fail);
        }
        return wait(outcome);
    }

    // Always passes /extra as the extra value, and DelegateHearsOfChunksAndProgress checks that it
    // comes back in progress reports.
    Outcome download(HttpSelvoClient& client, const QString& selvoId, const QString& destination) const {
        Outcome outcome;
        client.downloadFileWithId(
            selvoId, destination, QStringLiteral("/extra"), QString(),
            [&outcome](const SelvoDownloadResult& result) {
                ++outcome.calls;
                outcome.download = result;
            },
            [&outcome](const VLError& error) {
                ++outcome.calls;
                outcome.error = error;
            });
        return wait(outcome);
    }

    // Uploads fresh content of the given size and returns its file id.
    QString uploaded(HttpSelvoClient& client, const QByteArray& bytes) {
        // Each call writes a new file name, so earlier sources are never overwritten.
        const QString path = writeFile(QStringLiteral("source-%1").arg(seed++), bytes);
        const Outcome up = upload(client, path);
        EXPECT_TRUE(up.transaction) << describe(up.error).toStdString();
        return up.transaction ? up.transaction->selvoId : QString();
    }

    // Checks a finished download against the expected bytes and the indexer's digests.
    void expectDownloaded(const Outcome& outcome, const QByteArray& bytes) const {
        // The downloaded file has to sit under the configured temporary folder and hold exactly
        // the expected bytes. Its MD5 and gcid are compared with what the indexer gives for a
        // fresh copy of those bytes. When the indexer returns an empty MD5, the MD5 of empty data
        // is expected instead.
        ASSERT_TRUE(outcome.download) << describe(outcome.error).toStdString();
        const SelvoDownloadResult& r = *outcome.download;
        EXPECT_TRUE(r.temporaryPath.startsWith(config().temporaryFolder));
        EXPECT_EQ(VLTestSupport::readFile(r.temporaryPath), bytes);
        const QString copy = writeFile(QStringLiteral("expected-%1").arg(seed++), bytes);
        const VLIndexResult index = VLFileIndexer::indexPath(copy);
        EXPECT_EQ(r.md5, index.md5.isEmpty() ? VLDigest::selvo_MD5String(QByteArray()) : index.md5);
        EXPECT_EQ(r.gcid, index.gcid);
        EXPECT_EQ(r.size, bytes.size());
    }
};

// Every road of an upload, and the way back: small files in one request, larger ones in chunks,
// downloads whole or chunk by chunk (a small threshold stands in for 2 GiB).
TEST_F(SelvoIntegration, RoundTripTakesTheRoadItsSizeCalls) {
    struct Case {
        const char* name;
        qint64 size;
        quint64 filesSent;
        quint64 chunksSent;
        bool chunkedDownload;
    };
    // Up to exactly 10 MiB goes in one request, so filesSent is 1 even for an empty file. One byte
    // more is sent as three chunks. 3 * kChunk also makes three chunks, the last exactly kChunk
    // long. Every case uses fresh content, so chunksCommitted stays 0.
    const Case cases[] = {
        {"empty file", 0, 1, 0, false},
        {"small file", 1000, 1, 0, false},
        {"exactly 10 MiB in one request", 10 * kMiB, 1, 0, false},
        {"10 MiB + 1 byte as three chunks", 10 * kMiB + 1, 0, 3, false},
        {"three chunks fetched chunk by chunk", 10 * kMiB + 1, 0, 3, true},
        {"last chunk exactly 4 MiB, chunk by chunk", 3 * kChunk, 0, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A whole-file download limit of 0 sends every download of that client down the
        // chunk-by-chunk path.
        auto client = makeClient([&](SelvoConfig& cfg) {
            if (c.chunkedDownload) {
                cfg.wholeFileDownloadLimit = 0;
            }
        });
        const QByteArray bytes = pseudoRandomBytes(c.size, seed++);
        const QString path = writeFile(QStringLiteral("roundtrip-%1").arg(seed), bytes);
        const Outcome up = upload(*client, path);
        ASSERT_TRUE(up.transaction) << describe(up.error).toStdString();
        EXPECT_FALSE(up.transaction->selvoId.isEmpty());
        EXPECT_EQ(client->statistics().filesSent, c.filesSent);
        EXPECT_EQ(client->statistics().chunksSent, c.chunksSent);
        EXPECT_EQ(client->statistics().chunksCommitted, 0u);

        const QString target = dir.path() + QStringLiteral("/placed-%1").arg(seed);
        const Outcome down = download(*client, up.transaction->selvoId, target);
        expectDownloaded(down, bytes);
        // bytesReceived is checked only for non-empty files.
        if (c.size > 0) {
            EXPECT_EQ(client->statistics().bytesReceived, static_cast<quint64>(c.size));
        }
        EXPECT_FALSE(QFileInfo::exists(target)) << "the client never writes the destination itself";
        VLError moveError;
        // moveDownloadedFile puts the temporary file at the target; afterwards nothing is left at
        // the temporary path.
        ASSERT_TRUE(HttpSelvoClient::moveDownloadedFile(down.download->temporaryPath, target, &moveError))
            << describe(moveError).toStdString();
        EXPECT_EQ(VLTestSupport::readFile(target), bytes);
        EXPECT_FALSE(QFileInfo::exists(down.download->temporaryPath));
    }
}

TEST_F(SelvoIntegration, KnownContentIsNotSentAgain) {
    auto client = makeClient();
    // 12 MiB is over the one-request limit, so the first upload goes in chunks.
    const QByteArray bytes = pseudoRandomBytes(12 * kMiB, seed++);
    const QString first = writeFile(QStringLiteral("first"), bytes);
    const Outcome a = upload(*client, first, true);
    ASSERT_TRUE(a.transaction) << describe(a.error).toStdString();
    const SelvoClientStatistics before = client->statistics();
    EXPECT_EQ(before.contentHits, 0u);

    // A copy elsewhere: the head query finds it, nothing is sent (a send would meet the fault).
    fault(QStringLiteral("*"), QStringLiteral("/rest/1.0/file"), QStringLiteral("status"), 500, 5);
    const QString copy = writeFile(QStringLiteral("copy"), bytes);
    const Outcome b = upload(*client, copy, true);
    ASSERT_TRUE(b.transaction) << describe(b.error).toStdString();
    // The copy gets the first upload's file id, and bytesSent does not change.
    EXPECT_EQ(b.transaction->selvoId, a.transaction->selvoId);
    EXPECT_EQ(client->statistics().contentHits, 1u);
    EXPECT_EQ(client->statistics().bytesSent, before.bytesSent);
}

// A small file goes with the MD5 its indexing gave: bytes that changed since then are refused
// by the service instead of being stored where the stale content id will point.
TEST_F(SelvoIntegration, SmallFileEditedSinceIndexingIsRefused) {
    auto client = makeClient();
    const QByteArray indexed = pseudoRandomBytes(2 * kMiB, seed++);
    const QString path = writeFile(QStringLiteral("edited-after-indexing"), indexed);
    const VLIndexResult index = VLFileIndexer::indexPath(path);
    QByteArray edited = indexed;
    // Flips one bit of the first byte after indexing, so the file's MD5 no longer matches
    // index.md5.
    edited[0] = static_cast<char>(edited[0] ^ 0x01);
    ASSERT_TRUE(VLTestSupport::writeFile(path, edited));

    Outcome stale;
    client->uploadFileWithPath(
        path, QFileInfo(path).fileName(), index.gcid, index.md5,
        [&stale](const SelvoTransaction& tx) {
            ++stale.calls;
            stale.transaction = tx;
        },
        [&stale](const VLError& error) {
            ++stale.calls;
            stale.error = error;
        });
    wait(stale);
    EXPECT_FALSE(stale.transaction) << "stored under the MD5 of bytes it no longer holds";
    EXPECT_EQ(client->statistics().filesSent, 0u);

    // Indexed again, the file goes through with its new bytes.
    const Outcome fresh = upload(*client, path, true);
    ASSERT_TRUE(fresh.transaction) << describe(fresh.error).toStdString();
    expectDownloaded(download(*client, fresh.transaction->selvoId, path + QStringLiteral(".back")), edited);
}

TEST_F(SelvoIntegration, ChunksTheServiceHoldsAreOnlyCommitted) {
    auto client = makeClient();
    // 10 MiB + 1 byte: chunks of 4 MiB, 4 MiB and 2 MiB + 1 byte.
    QByteArray bytes = pseudoRandomBytes(10 * kMiB + 1, seed++);
    ASSERT_FALSE(uploaded(*client, bytes).isEmpty());
    EXPECT_EQ(client->statistics().chunksSent, 3u);

    // Same first two chunks, another last one.
    bytes[bytes.size() - 1] = static_cast<char>(bytes[bytes.size() - 1] ^ 0x01);
    const QString path = writeFile(QStringLiteral("edited"), bytes);
    const Outcome up = upload(*client, path);
    ASSERT_TRUE(up.transaction) << describe(up.error).toStdString();
    // Only the changed last chunk is sent, so chunksSent goes from 3 to 4. The two unchanged
    // chunks the service already holds are committed instead.
    EXPECT_EQ(client->statistics().chunksCommitted, 2u);
    EXPECT_EQ(client->statistics().chunksSent, 4u);
    expectDownloaded(download(*client, up.transaction->selvoId, path + QStringLiteral(".back")), bytes);
}

// Faults on the way up: a chunk has two attempts; anything that fails for good is reported
// once, and failures of the network or the service are marked transient.
TEST_F(SelvoIntegration, UploadFaults) {
    struct Case {
        const char* name;
        qint64 size;
        const char* method;
        const char* prefix;
        const char* kind;
        int value;
        int count;
        bool succeeds;
        int code; // when it fails: the error code (0: any)
        bool transient;
    };
    // One byte over 10 MiB, so these uploads are chunked.
    const qint64 chunked = 10 * kMiB + 1;
    // A code of 0 accepts any error code, and transient is what SelvoIsTransientError must report.
    // A small file's single failure fails the upload, while a chunk failing once is retried.
    const Case cases[] = {
        {"a chunk failing once is retried", chunked, "POST", "/rest/1.0/file/chunk", "status", 500, 1, true,
         0, false},
        {"a chunk whose connection drops once is retried", chunked, "POST", "/rest/1.0/file/chunk", "drop", 0,
         1, true, 0, false},
        // The network stack may send a request once more by itself when the connection closes before
        // any reply, so one attempt can meet two faults: four make sure both attempts fail.
        {"a chunk failing in both attempts fails the upload", chunked, "POST", "/rest/1.0/file/chunk",
         "status", 500, 4, false, SelvoErrorUploadChunkFailed, true},
        {"a chunk's connection dropped in both attempts", chunked, "POST", "/rest/1.0/file/chunk", "drop", 0,
         4, false, SelvoErrorUploadChunkFailed, true},
        {"a small file's connection dropped", 3 * kMiB, "POST", "/rest/1.0/file", "drop", 0, 1, false, 0,
         true},
        {"a small file's reply cut short", 3 * kMiB, "POST", "/rest/1.0/file", "truncate", 0, 1, false, 0,
         true},
        {"the service refuses the transaction", chunked, "GET", "/rest/1.0/file/transaction", "status", 403,
         1, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        admin({QStringLiteral("clear-faults")});
        // One chunk at a time, so both faults meet the same chunk.
        auto client = makeClient([](SelvoConfig& cfg) { cfg.maxUploadConcurrentCount = 1; });
        const QByteArray bytes = pseudoRandomBytes(c.size, seed++);
        const QString path = writeFile(QStringLiteral("fault-%1").arg(seed), bytes);
        // Armed right before the upload, after the file is written and the client is made.
        fault(QLatin1String(c.method), QLatin1String(c.prefix), QLatin1String(c.kind), c.value, c.count);
        const Outcome up = upload(*client, path);
        if (c.succeeds) {
            ASSERT_TRUE(up.transaction) << describe(up.error).toStdString();
            expectDownloaded(download(*client, up.transaction->selvoId, path + QStringLiteral(".back")),
                             bytes);
            continue;
        }
        ASSERT_FALSE(up.transaction);
        if (c.code != 0) {
            EXPECT_EQ(up.error.domain(), QLatin1String(kSelvoErrorDomain));
            EXPECT_EQ(up.error.code(), c.code) << describe(up.error).toStdString();
        }
        EXPECT_EQ(SelvoIsTransientError(up.error), c.transient) << describe(up.error).toStdString();
        // Nothing is stuck: the next attempt goes through and the service holds the right bytes.
        admin({QStringLiteral("clear-faults")});
        // Once faults are cleared, the same client uploads the same file again, indexed this time.
        const Outcome again = upload(*client, path, true);
        ASSERT_TRUE(again.transaction) << describe(again.error).toStdString();
        expectDownloaded(download(*client, again.transaction->selvoId, path + QStringLiteral(".back")),
                         bytes);
    }
}

// Faults on the way down. The meta request shares the body's path prefix, so a harmless fault
// (a delay of 0) is queued first to take it.
TEST_F(SelvoIntegration, DownloadFaults) {
    struct Case {
        const char* name;
        bool chunked;
        const char* prefix;
        const char* kind;
        int value;
        int count;
        bool succeeds;
        int code;
        bool transient;
        int status;
        qint64 size = 9 * kMiB + 7; // small files are hashed once at the end, large ones as they arrive
    };
    // The third case sets size to 3000 bytes so that a body hashed once at the end is also
    // covered. A status of 0 skips the HTTP status check.
    const Case cases[] = {
        {"a body cut short", false, "/rest/1.0/file", "truncate", 0, 1, false, 0, true, 0},
        {"a body corrupted", false, "/rest/1.0/file", "corrupt", 0, 1, false, SelvoErrorVerificationFailed,
         false, 0},
        {"a small body corrupted", false, "/rest/1.0/file", "corrupt", 0, 1, false,
         SelvoErrorVerificationFailed, false, 0, 3000},
        {"the service fails", false, "/rest/1.0/file", "status", 500, 1, false, 0, true, 500},
        {"a chunk corrupted once", true, "/rest/1.0/chunk", "corrupt", 0, 1, true, 0, false, 0},
        {"a chunk cut short twice", true, "/rest/1.0/chunk", "truncate", 0, 2, false,
         SelvoErrorDownloadFailed, true, 0},
        {"a chunk refused twice", true, "/rest/1.0/chunk", "status", 500, 2, false, SelvoErrorDownloadFailed,
         true, 500},
    };
    // One uploader serves all cases; each case downloads with a client of its own.
    auto uploader = makeClient();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        admin({QStringLiteral("clear-faults")});
        const QByteArray bytes = pseudoRandomBytes(c.size, seed++);
        const QString id = uploaded(*uploader, bytes);
        auto client = makeClient([&](SelvoConfig& cfg) {
            if (c.chunked) {
                cfg.wholeFileDownloadLimit = 0;
            }
        });
        const QString destination = dir.path() + QStringLiteral("/down-%1").arg(seed++);
        fault(QStringLiteral("GET"), QStringLiteral("/rest/1.0/file/meta"), QStringLiteral("delay"), 0, 1);
        fault(QStringLiteral("GET"), QLatin1String(c.prefix), QLatin1String(c.kind), c.value, c.count);
        const Outcome first = download(*client, id, destination);
        if (c.succeeds) {
            expectDownloaded(first, bytes);
            continue;
        }
        ASSERT_FALSE(first.download);
        if (c.code != 0) {
            EXPECT_EQ(first.error.code(), c.code) << describe(first.error).toStdString();
        }
        EXPECT_EQ(SelvoIsTransientError(first.error), c.transient) << describe(first.error).toStdString();
        if (c.status != 0) {
            EXPECT_EQ(SelvoHTTPStatusCode(first.error), c.status) << describe(first.error).toStdString();
        }
        // The partial file the client keeps for this id and destination.
        const QString temp = client->temporaryPathForDownload(id, destination);
        if (c.code == SelvoErrorVerificationFailed) {
            EXPECT_FALSE(QFileInfo::exists(temp)) << "bad bytes are never resumed";
        }
        admin({QStringLiteral("clear-faults")});
        // With faults cleared, the same client and destination must end up with the right bytes,
        // starting from whatever partial file the failure left.
        expectDownloaded(download(*client, id, destination), bytes);
    }
}

// A whole-file download continues from the last byte held; a chunked one after the whole chunks
// held (the last of them fetched again), and ends at once when nothing is left to fetch.
TEST_F(SelvoIntegration, DownloadsResumeFromWhatIsHeld) {
    struct Case {
        const char* name;
        qint64 size;
        bool chunked;
        qint64 held;     // bytes of the right content already in the temporary file
        qint64 received; // bytes the resumed download fetches
    };
    // Whole file: with 4 MiB + 5 of 9 MiB held, 5 MiB − 5 bytes are left, plus the last held byte
    // fetched again. One held byte means starting over, which is all 5000 bytes, and 5000 held of
    // 5000 fetches only the last byte. Chunked, 3 * kChunk + 10 is four chunks. With 2 * kChunk +
    // 100 held, chunk two is fetched again along with chunks three and four: kChunk + kChunk + 10.
    const Case cases[] = {
        {"whole file, half held", 9 * kMiB, false, 4 * kMiB + 5, 5 * kMiB - 5 + 1},
        {"whole file, one byte held starts over", 5000, false, 1, 5000},
        {"whole file, all held fetches the last byte", 5000, false, 5000, 1},
        {"chunks, two whole chunks held", 3 * kChunk + 10, true, 2 * kChunk + 100, 2 * kChunk + 10},
        {"chunks, one whole chunk held", 3 * kChunk + 10, true, kChunk, 2 * kChunk + 10},
        {"chunks, nothing left to fetch", kChunk, true, kChunk, 0},
    };
    auto uploader = makeClient();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray bytes = pseudoRandomBytes(c.size, seed++);
        const QString id = uploaded(*uploader, bytes);
        auto client = makeClient([&](SelvoConfig& cfg) {
            if (c.chunked) {
                cfg.wholeFileDownloadLimit = 0;
            }
        });
        const QString destination = dir.path() + QStringLiteral("/resume-%1").arg(seed++);
        // Writes the partial file where the client will look for it, so the download finds held
        // bytes without any earlier transfer.
        const QString temp = client->temporaryPathForDownload(id, destination);
        ASSERT_FALSE(temp.isEmpty());
        ASSERT_TRUE(VLTestSupport::writeFile(temp, bytes.left(static_cast<qsizetype>(c.held))));
        expectDownloaded(download(*client, id, destination), bytes);
        // Counts only what this client fetched, and the client is new for each case.
        EXPECT_EQ(client->statistics().bytesReceived, static_cast<quint64>(c.received));
    }
}

TEST_F(SelvoIntegration, PartialFilesOfOtherContentAreNeverResumed) {
    auto client = makeClient();
    const QByteArray oldBytes = pseudoRandomBytes(3 * kMiB, seed++);
    const QByteArray newBytes = pseudoRandomBytes(3 * kMiB, seed++);
    const QString oldId = uploaded(*client, oldBytes);
    const QString newId = uploaded(*client, newBytes);
    const QString destination = dir.path() + QStringLiteral("/same-place");
    // A partial download of the old version waits for the same destination.
    ASSERT_TRUE(
        VLTestSupport::writeFile(client->temporaryPathForDownload(oldId, destination), oldBytes.left(kMiB)));
    // Getting exactly newBytes shows the old megabyte was not built on.
    expectDownloaded(download(*client, newId, destination), newBytes);
    // A partial file longer than the file is dropped rather than trusted.
    ASSERT_TRUE(
        VLTestSupport::writeFile(client->temporaryPathForDownload(oldId, destination), oldBytes + "tail"));
    expectDownloaded(download(*client, oldId, destination), oldBytes);
}

TEST_F(SelvoIntegration, PartialDownloadsStayInAPrivateFolder) {
    // With no temporary folder configured, the client picks its own. It is expected under the
    // cache home with no group or other permission bits.
    auto client = makeClient([](SelvoConfig& cfg) { cfg.temporaryFolder.clear(); });
    const QByteArray bytes = pseudoRandomBytes(100000, seed++);
    const QString id = uploaded(*client, bytes);
    const Outcome down = download(*client, id, dir.path() + QStringLiteral("/private"));
    ASSERT_TRUE(down.download) << describe(down.error).toStdString();
    EXPECT_EQ(VLTestSupport::readFile(down.download->temporaryPath), bytes);
    const QFileInfo folder(QFileInfo(down.download->temporaryPath).absolutePath());
    EXPECT_TRUE(folder.absoluteFilePath().startsWith(VLPaths::cacheHome()))
        << folder.absoluteFilePath().toStdString();
    // All six group and other bits must be clear, leaving access to the owner alone.
    EXPECT_EQ(folder.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                      QFile::ReadOther | QFile::WriteOther | QFile::ExeOther),
              QFile::Permissions());
}

TEST_F(SelvoIntegration, DelegateHearsOfChunksAndProgress) {
    struct Recorder : SelvoAPIDelegate {
        std::atomic<int> uploadedChunks{0};
        std::atomic<int> downloadedChunks{0};
        std::atomic<qint64> downloadTotal{0};
        // Each uploaded-chunk report must give a total of 3 chunks and a 32-character MD5, the hex
        // length of an MD5.
        void sendUploadedChunkId(const QString&, qint64, qint64 total, const QString& md5) override {
            EXPECT_EQ(total, 3);
            EXPECT_EQ(md5.size(), 32);
            ++uploadedChunks;
        }
        void sendDownloadedChunkId(const QString&, qint64, qint64, const QString&) override {
            ++downloadedChunks;
        }
        void downloadProgressWithPath(const QString&, const QString& extra, qint64, qint64 total,
                                      qint64) override {
            EXPECT_EQ(extra, QStringLiteral("/extra"));
            // Keeps the largest total seen, which has to reach the file's size.
            downloadTotal = std::max<qint64>(downloadTotal, total);
        }
    } recorder;
    // A limit of 0 makes the download go chunk by chunk, so both directions report three chunks.
    auto client = makeClient([](SelvoConfig& cfg) { cfg.wholeFileDownloadLimit = 0; });
    client->setAPIDelegate(&recorder);
    const QByteArray bytes = pseudoRandomBytes(10 * kMiB + 1, seed++);
    const QString id = uploaded(*client, bytes);
    expectDownloaded(download(*client, id, dir.path() + QStringLiteral("/observed")), bytes);
    // The counts are waited for with the default timeout rather than read at once.
    EXPECT_TRUE(VLTestSupport::waitFor([&] {
        return recorder.uploadedChunks == 3 && recorder.downloadedChunks == 3 &&
               recorder.downloadTotal == bytes.size();
    }));
    client->setAPIDelegate(nullptr); // no report reaches the recorder after this
}

TEST_F(SelvoIntegration, WorksOverTLSAndRefusesAnUntrustedService) {
    // A second service, with TLS, just for this test and with its own user. The first pass trusts
    // the test CA from its deployment, and the second gives the CA that signed nothing, so that
    // upload must fail with an error that is not transient.
    ReferenceServer tls(true);
    ASSERT_TRUE(tls.isRunning()) << tls.error().toStdString();
    bool ok = false;
    const QString tlsUid = tls.admin({QStringLiteral("add-user"), QStringLiteral("tls-user"),
                                      QStringLiteral("--password"), QStringLiteral("pw-Tls-1!")},
                                     &ok)
                               .trimmed();
    ASSERT_TRUE(ok);
    for (const bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "trusted" : "foreign CA");
        // Starts from the suite's config and changes only the three addresses and the CA file; the
        // app key and secret still come from the shared service.
        SelvoConfig c = config();
        c.apiServerHost = tls.deployment().selvoApiURL;
        c.uploadServerHost = tls.deployment().selvoUploadURL;
        c.downloadServerHost = tls.deployment().selvoDownloadURL;
        c.caFile = trusted ? tls.deployment().caFile : tls.foreignCAFile();
        ASSERT_TRUE(c.apiServerHost.startsWith(QLatin1String("https://")));
        HttpSelvoClient client(c);
        client.setUid(tlsUid);
        const QByteArray bytes = pseudoRandomBytes(300000, seed++);
        const Outcome up = upload(client, writeFile(QStringLiteral("tls-%1").arg(seed), bytes));
        if (!trusted) {
            ASSERT_FALSE(up.transaction);
            EXPECT_FALSE(SelvoIsTransientError(up.error)) << describe(up.error).toStdString();
            continue;
        }
        ASSERT_TRUE(up.transaction) << describe(up.error).toStdString();
        expectDownloaded(download(client, up.transaction->selvoId, dir.path() + QStringLiteral("/tls-back")),
                         bytes);
    }
}

TEST_F(SelvoIntegration, MissingFileIsFinal) {
    auto client = makeClient();
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "whole");
        // The chunked pass sets the limit to 0, and the whole pass keeps the default.
        auto c = makeClient(
            [&](SelvoConfig& cfg) { cfg.wholeFileDownloadLimit = chunked ? 0 : cfg.wholeFileDownloadLimit; });
        const Outcome outcome =
            download(*c, QStringLiteral("no-such-file-id"), dir.path() + QStringLiteral("/missing"));
        ASSERT_FALSE(outcome.download);
        EXPECT_EQ(SelvoHTTPStatusCode(outcome.error), 404) << describe(outcome.error).toStdString();
        // The token must exist, fetched for the request, before the check that it does not appear
        // in the error text.
        ASSERT_FALSE(c->selvoToken().isEmpty());
        EXPECT_FALSE(describe(outcome.error).contains(c->selvoToken())) << "errors never carry the token";
        EXPECT_FALSE(SelvoIsTransientError(outcome.error));
    }
}

TEST_F(SelvoIntegration, CancelledTransfersReportOnceAndKeepWhatArrived) {
    auto client = makeClient();
    const QByteArray bytes = pseudoRandomBytes(10 * kMiB + 1, seed++);
    const QString path = writeFile(QStringLiteral("to-cancel"), bytes);
    // Slow the first chunk so the cancellation meets a running upload.
    fault(QStringLiteral("POST"), QStringLiteral("/rest/1.0/file/chunk"), QStringLiteral("delay"), 3000, 5);
    Outcome up;
    // An empty remote name; the cancel below goes by local path.
    client->uploadFileWithPath(
        path, QString(), [&](const SelvoTransaction&) { ++up.calls; },
        [&](const VLError& e) {
            ++up.calls;
            up.error = e;
        });
    bool cancelled = false;
    int completions = 0;
    // Cancels only once a token has been fetched, so the upload is under way and its first chunk
    // meets the 3 s delay.
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return client->statistics().tokenFetches > 0; }, 20000));
    client->cancelUploadWithPath(path, [&](bool any) {
        ++completions;
        cancelled = any;
    });
    // The upload ends once with SelvoErrorCancelled, and the cancel callback runs once with true,
    // since something was running for the path.
    wait(up);
    EXPECT_EQ(up.error.code(), SelvoErrorCancelled) << describe(up.error).toStdString();
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return completions == 1; }));
    EXPECT_TRUE(cancelled);

    // A download cancelled by file id reports once and keeps its partial file for later.
    const QString id = uploaded(*client, pseudoRandomBytes(3 * kMiB, seed++));
    // Drops the chunk delays that are still queued from the upload part.
    admin({QStringLiteral("clear-faults")});
    fault(QStringLiteral("GET"), QStringLiteral("/rest/1.0/file/meta"), QStringLiteral("delay"), 0, 1);
    // The meta request takes the zero delay, and the body request then waits 3 s, which leaves
    // time to cancel while the partial file exists.
    fault(QStringLiteral("GET"), QStringLiteral("/rest/1.0/file"), QStringLiteral("delay"), 3000, 1);
    Outcome down;
    const QString destination = dir.path() + QStringLiteral("/cancelled-download");
    client->downloadFileWithId(
        id, destination, QString(), QString(), [&](const SelvoDownloadResult&) { ++down.calls; },
        [&](const VLError& e) {
            ++down.calls;
            down.error = e;
        });
    // The partial file appearing shows the download has started writing.
    ASSERT_TRUE(VLTestSupport::waitFor(
        [&] { return QFileInfo::exists(client->temporaryPathForDownload(id, destination)); }, 20000));
    int downloadCompletions = 0;
    client->cancelDownloadWithSelvoId(id, [&](bool any) {
        ++downloadCompletions;
        EXPECT_TRUE(any);
    });
    wait(down);
    EXPECT_EQ(down.error.code(), SelvoErrorCancelled) << describe(down.error).toStdString();
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return downloadCompletions == 1; }));

    // Cancelling the same path again, when its upload has long ended, must report false.
    completions = 0;
    client->cancelUploadWithPath(path, [&](bool any) {
        ++completions;
        cancelled = any;
    });
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return completions == 1; }));
    EXPECT_FALSE(cancelled) << "nothing runs for that path any more";
}

// The token is fetched before the first request (once for requests started together), kept
// while it lasts, renewed within five minutes of its expiry, and fetched again at once when the
// service no longer accepts it.
TEST_F(SelvoIntegration, TokenIsFetchedLazilyAndRenewed) {
    auto client = makeClient();
    // A new client holds no token.
    EXPECT_TRUE(client->needRefreshToken());
    int done = 0;
    // Three requests started together must share one token fetch.
    for (int i = 0; i < 3; ++i) {
        client->getFileMetaWithId(
            {QStringLiteral("x%1").arg(i)},
            [&](const std::vector<SelvoFileMetadata>& items) {
                EXPECT_TRUE(items.empty());
                ++done;
            },
            [&](const VLError& e) { ADD_FAILURE() << describe(e).toStdString(); });
    }
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return done == 3; }, 20000));
    EXPECT_EQ(client->statistics().tokenFetches, 1u);
    EXPECT_FALSE(client->needRefreshToken());

    struct Case {
        const char* ttlSeconds;
        bool needsRefresh;
    };
    // With a 300 s lifetime, a new token is already inside the five-minute renewal window, so it
    // needs refreshing at once. 400 s leaves 100 s before the window.
    for (const Case& c : {Case{"300", true}, Case{"400", false}}) {
        SCOPED_TRACE(c.ttlSeconds);
        admin({QStringLiteral("set"), QStringLiteral("selvoTokenTtl"), QLatin1String(c.ttlSeconds)});
        bool fetched = false;
        client->getTokenWithAppKey(
            server->deployment().appKey, server->deployment().appSecret,
            [&](const SelvoToken& t) {
                EXPECT_FALSE(t.token.isEmpty());
                fetched = true;
            },
            [&](const VLError& e) { ADD_FAILURE() << describe(e).toStdString(); });
        ASSERT_TRUE(VLTestSupport::waitFor([&] { return fetched; }, 20000));
        EXPECT_EQ(client->needRefreshToken(), c.needsRefresh);
    }

    // The service forgets the token: the request is answered after one new fetch.
    const QString sqlite = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    if (sqlite.isEmpty()) {
        GTEST_SKIP() << "sqlite3 not installed";
    }
    QProcess expire;
    expire.start(sqlite, {server->dataPath() + QStringLiteral("/vorlen.db"),
                          QStringLiteral("UPDATE tokens SET expires=0")});
    ASSERT_TRUE(expire.waitForFinished(20000));
    ASSERT_EQ(expire.exitCode(), 0) << expire.readAllStandardError().toStdString();
    const quint64 fetchesBefore = client->statistics().tokenFetches;
    done = 0;
    client->getFileMetaWithId(
        {QStringLiteral("y")}, [&](const std::vector<SelvoFileMetadata>&) { ++done; },
        [&](const VLError& e) {
            ADD_FAILURE() << describe(e).toStdString();
            ++done;
        });
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return done == 1; }, 20000));
    // Exactly one more fetch: the rejected request was answered after a single new token.
    EXPECT_EQ(client->statistics().tokenFetches, fetchesBefore + 1);
}

TEST_F(SelvoIntegration, RequestsAreSignedForTheUser) {
    // A uid the service does not know cannot read file meta (403), while unsigned uploads work.
    auto client = makeClient();
    // A uid the service never issued.
    client->setUid(QStringLiteral("999999999"));
    bool failed = false;
    VLError error;
    client->getFileMetaWithId(
        {QStringLiteral("x")}, [&](const std::vector<SelvoFileMetadata>&) {},
        [&](const VLError& e) {
            error = e;
            failed = true;
        });
    ASSERT_TRUE(VLTestSupport::waitFor([&] { return failed; }, 20000));
    EXPECT_EQ(error.code(), 403) << describe(error).toStdString();
    EXPECT_FALSE(SelvoIsTransientError(error));
}

// Uploads stopped at any moment, many at once as a burst of file events can stop them, leave the
// client able to send: every later upload goes through. Requests aborted before they began had
// left the access manager sending nothing at all (every later request timed out), and an abort
// arriving after its reply had finished and been freed could crash the process.
TEST_F(SelvoIntegration, UploadsCancelledInFlightLeaveTheClientWorking) {
    // A 10 s request timeout is shorter than each round's 30 s wait, so a request that hangs until
    // its timeout still ends within its round.
    auto client = makeClient([](SelvoConfig& cfg) { cfg.requestTimeoutSeconds = 10; });
    // A fixed seed, so every run draws the same sizes, bytes and pauses.
    QRandomGenerator random(42);
    int finished = 0;
    int started = 0;
    // 3000 rounds of six files, each 4096 to 6095 random bytes; the same six names are rewritten
    // every round.
    for (int round = 0; round < 3000; ++round) {
        QStringList paths;
        for (int i = 0; i < 6; ++i) {
            QByteArray bytes(4096 + static_cast<int>(random.bounded(2000)), Qt::Uninitialized);
            for (auto& c : bytes) {
                c = static_cast<char>(random.bounded(256));
            }
            paths << writeFile(QStringLiteral("cancelled-%1").arg(i), bytes);
        }
        for (const QString& path : paths) {
            ++started;
            const VLIndexResult index = VLFileIndexer::indexPath(path);
            client->uploadFileWithPath(
                path, QFileInfo(path).fileName(), index.gcid, index.md5,
                [&](const SelvoTransaction&) { ++finished; }, [&](const VLError&) { ++finished; });
        }
        // Pumps events for 0 to 2 ms, so the cancels meet the uploads at different stages.
        VLTestSupport::processEventsFor(static_cast<int>(random.bounded(3)));
        for (const QString& path : paths) {
            // No cancel completion is given. Each upload still has to end through one of its own
            // callbacks, since the round waits for finished to reach started.
            client->cancelUploadWithPath(path, {});
        }
        ASSERT_TRUE(VLTestSupport::waitFor([&] { return finished == started; }, 30000))
            << finished << " of " << started << " uploads ended";
    }
    // Twelve plain uploads after all the rounds, each of which must succeed.
    for (int i = 0; i < 12; ++i) {
        const Outcome after =
            upload(*client, writeFile(QStringLiteral("after-%1").arg(i), QByteArray(5000, char('a' + i))));
        ASSERT_TRUE(after.transaction) << i << ": " << describe(after.error).toStdString();
    }
}
