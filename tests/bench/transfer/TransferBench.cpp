// Upload and download through the file-service client and the download manager's move into place,
// against the reference service on loopback: one large file and many 1 MiB files, each timed
// against cp of the same data in the same run, and the client's peak RSS above its idle RSS.
// Prints "name seconds" lines for run.sh, which turns them into ratios.
#include "../../integration/account/ReferenceServer.h"
#include "VLTestSupport.h"
#include "account/VLClient.h"
#include "account/VLKeychainStore.h"
#include "index/VLFileIndexOperaion.h"
#include "selvo/HttpSelvoClient.h"
#include "transfer/VLDownloadManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

long statusKiB(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = key;
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) {
            return std::atol(line.c_str() + prefix.size());
        }
    }
    return -1;
}

bool writeRandomFile(const QString& path, qint64 size) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (qint64 left = size; left > 0;) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(buffer.data()), buffer.size() / 4);
        const qint64 n = qMin<qint64>(left, buffer.size());
        if (file.write(buffer.constData(), n) != n) {
            return false;
        }
        left -= n;
    }
    return file.flush();
}

double runCp(const QStringList& args) {
    QElapsedTimer timer;
    timer.start();
    QProcess cp;
    cp.start(QStringLiteral("cp"), args);
    cp.waitForFinished(-1);
    return timer.nsecsElapsed() / 1e9;
}

struct Item {
    QString source;      // local file to upload
    QString destination; // where the download lands
    QString selvoId;
    QString gcid;
};

// Uploads every item (indexing each first, as the engine does), width at a time; false on a failure.
bool uploadAll(HttpSelvoClient& client, std::vector<Item>& items, int width) {
    size_t next = 0;
    int running = 0;
    bool failed = false;
    size_t done = 0;
    std::function<void()> startMore = [&] {
        while (running < width && next < items.size() && !failed) {
            Item& item = items[next++];
            const VLIndexResult index = VLFileIndexer::indexPath(item.source);
            item.gcid = index.gcid;
            ++running;
            client.uploadFileWithPath(
                item.source, QStringLiteral("f"), index.gcid, index.md5,
                [&, p = &item](const SelvoTransaction& t) {
                    p->selvoId = t.selvoId;
                    --running;
                    ++done;
                    startMore();
                },
                [&](const VLError& e) {
                    std::fprintf(stderr, "upload failed: %s\n", qPrintable(e.localizedDescription()));
                    failed = true;
                    --running;
                    ++done;
                });
        }
    };
    startMore();
    VLTestSupport::waitFor([&] { return failed ? running == 0 : done == items.size(); }, 3600 * 1000);
    return !failed && done == items.size();
}

// Downloads every item and moves it into place, width at a time; false on a failure or a wrong id.
bool downloadAll(HttpSelvoClient& client, const std::vector<Item>& items, int width) {
    size_t next = 0;
    int running = 0;
    bool failed = false;
    size_t done = 0;
    std::function<void()> startMore = [&] {
        while (running < width && next < items.size() && !failed) {
            const Item& item = items[next++];
            ++running;
            client.downloadFileWithId(
                item.selvoId, item.destination, item.destination, QStringLiteral("selvo"),
                [&, p = &item](const SelvoDownloadResult& result) {
                    if (result.gcid != p->gcid ||
                        !VLDownloadManager::moveFileFrom(result.temporaryPath, p->destination)) {
                        std::fprintf(stderr, "download of %s did not verify or move\n",
                                     qPrintable(p->destination));
                        failed = true;
                    }
                    --running;
                    ++done;
                    startMore();
                },
                [&](const VLError& e) {
                    std::fprintf(stderr, "download failed: %s\n", qPrintable(e.localizedDescription()));
                    failed = true;
                    --running;
                    ++done;
                });
        }
    };
    startMore();
    VLTestSupport::waitFor([&] { return failed ? running == 0 : done == items.size(); }, 3600 * 1000);
    return !failed && done == items.size();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const qint64 bigMiB = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;
    const int smallCount = argc > 2 ? QByteArray(argv[2]).toInt() : 1000;
    const QString base = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QStringLiteral("/var/tmp");

    VLTestSupport::ScopedHome home;
    ReferenceServer server;
    if (!server.isRunning()) {
        std::fprintf(stderr, "reference service: %s\n", qPrintable(server.error()));
        return 1;
    }
    server.admin({QStringLiteral("set"), QStringLiteral("passwordIterations"), QStringLiteral("1000")});
    server.addUser(QStringLiteral("bench"), QStringLiteral("bench-Secret-1"));
    VLDeployment::setCurrent(server.deployment());
    VLKeychainStore::setBackend(VLMakeMemoryKeychainBackend());
    bool loggedIn = false;
    VLError loginError;
    VLClient::sharedClient().setKeychainRetryPolicy(0, 0);
    VLClient::sharedClient().loginWithUserName(QStringLiteral("bench"), QStringLiteral("bench-Secret-1"),
                                               std::nullopt,
                                               [&](std::shared_ptr<VLLoginResult>, const VLError& e) {
                                                   loginError = e;
                                                   loggedIn = true;
                                               });
    VLTestSupport::waitFor([&] { return loggedIn; }, 30000);
    if (!loggedIn || loginError.isError()) {
        std::fprintf(stderr, "login failed\n");
        return 1;
    }

    QTemporaryDir work(base + QStringLiteral("/vorlen-transfer-bench-XXXXXX"));
    const QString vorlen = work.path() + QStringLiteral("/Vorlen");
    QDir().mkpath(vorlen);
    SelvoConfig config = SelvoConfig::onlineConfig();
    config.temporaryFolder = VLDownloadManager::downloadFolderForVorlenPath(vorlen);
    HttpSelvoClient client(config);
    client.setAppKey(server.deployment().appKey, server.deployment().appSecret);
    client.setUid(QString::number(VLClient::sharedClient().currentUser()->uid));

    // The data, written before the idle figure so its buffers do not count.
    const QString big = work.path() + QStringLiteral("/big.bin");
    const QString smallDir = work.path() + QStringLiteral("/small");
    QDir().mkpath(smallDir);
    if (!writeRandomFile(big, bigMiB << 20)) {
        return 1;
    }
    std::vector<Item> bigItems{{big, vorlen + QStringLiteral("/big.bin"), {}, {}}};
    std::vector<Item> smallItems;
    QDir().mkpath(vorlen + QStringLiteral("/small"));
    for (int i = 0; i < smallCount; ++i) {
        const QString name = QStringLiteral("/f%1.bin").arg(i, 4, 10, QLatin1Char('0'));
        if (!writeRandomFile(smallDir + name, 1 << 20)) {
            return 1;
        }
        smallItems.push_back({smallDir + name, vorlen + QStringLiteral("/small") + name, {}, {}});
    }
    VLTestSupport::processEventsFor(200);
    const long idleKiB = statusKiB("VmRSS:");

    const double cpBig = runCp({big, work.path() + QStringLiteral("/big-copy.bin")});
    const double cpSmall =
        runCp({QStringLiteral("-r"), smallDir, work.path() + QStringLiteral("/small-copy")});
    QFile::remove(work.path() + QStringLiteral("/big-copy.bin"));
    QDir(work.path() + QStringLiteral("/small-copy")).removeRecursively();

    QElapsedTimer timer;
    timer.start();
    if (!uploadAll(client, bigItems, 1)) {
        return 1;
    }
    const double upBig = timer.nsecsElapsed() / 1e9;
    timer.restart();
    if (!downloadAll(client, bigItems, 1)) {
        return 1;
    }
    const double downBig = timer.nsecsElapsed() / 1e9;
    timer.restart();
    if (!uploadAll(client, smallItems, 5)) {
        return 1;
    }
    const double upSmall = timer.nsecsElapsed() / 1e9;
    timer.restart();
    if (!downloadAll(client, smallItems, 5)) {
        return 1;
    }
    const double downSmall = timer.nsecsElapsed() / 1e9;
    const long peakKiB = statusKiB("VmHWM:");

    std::printf("cp_big %.3f\ncp_small %.3f\n", cpBig, cpSmall);
    std::printf("upload_big %.3f\ndownload_big %.3f\nupload_small %.3f\ndownload_small %.3f\n", upBig,
                downBig, upSmall, downSmall);
    std::printf("rss_above_idle_kib %ld\n", peakKiB - idleKiB);
    std::printf("big_mib %lld\nsmall_count %d\n", static_cast<long long>(bigMiB), smallCount);
    return 0;
}
