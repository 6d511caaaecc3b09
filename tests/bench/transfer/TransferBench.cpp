// Upload and download through the file-service client and the download manager's move into place,
// against the reference service on loopback: one large file and many 1 MiB files, each timed
// against cp of the same data in the same run, and the client's peak RSS above its idle RSS.
// Prints "name seconds" lines for run.sh, which turns them into ratios.
#include "../../integration/account/ReferenceServer.h"
#include "VLTestSupport.h"
#include "account/VLClient.h"
#include "account/VLKeychainStore.h"
#include "index/VLDigest.h"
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
#include <deque>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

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

double clientCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// User and system seconds of the children named vorlen-server (the reference service), so each
// phase shows whether the client or the service is the limit.
double serverCpuSeconds() {
    double total = 0;
    DIR* proc = opendir("/proc");
    if (!proc) {
        return 0;
    }
    const long tick = sysconf(_SC_CLK_TCK);
    while (dirent* entry = readdir(proc)) {
        std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(in, line)) {
            continue;
        }
        const size_t close = line.rfind(')');
        if (close == std::string::npos || line.find("(vorlen-server)") == std::string::npos) {
            continue;
        }
        // After the name: state ppid ... utime (11th) stime (12th).
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        long ppid = 0;
        double utime = 0;
        double stime = 0;
        for (int i = 0; i < 13 && rest >> field; ++i) {
            if (i == 1) {
                ppid = std::atol(field.c_str());
            } else if (i == 11) {
                utime = std::atof(field.c_str());
            } else if (i == 12) {
                stime = std::atof(field.c_str());
            }
        }
        if (ppid == getpid()) {
            total += (utime + stime) / tick;
        }
    }
    closedir(proc);
    return total;
}

// Wall, client and service seconds of one phase.
struct Phase {
    QElapsedTimer timer;
    double client0 = clientCpuSeconds();
    double server0 = serverCpuSeconds();
    Phase() { timer.start(); }
    double finish(const char* name) const {
        const double wall = timer.nsecsElapsed() / 1e9;
        if (qEnvironmentVariableIsSet("VORLEN_BENCH_MARKS")) {
            // CLOCK_MONOTONIC bounds of the phase, for slicing a profile (perf record -k mono).
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const double end = now.tv_sec + now.tv_nsec / 1e9;
            std::fprintf(stderr, "%s from %.3f to %.3f\n", name, end - wall, end);
        }
        std::printf("%s_client_cpu %.3f\n%s_server_cpu %.3f\n", name, clientCpuSeconds() - client0, name,
                    serverCpuSeconds() - server0);
        return wall;
    }
};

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

double runTimed(const QString& program, const QStringList& args) {
    QElapsedTimer timer;
    timer.start();
    QProcess process;
    process.start(program, args);
    process.waitForFinished(-1);
    return timer.nsecsElapsed() / 1e9;
}

// cp of the data, and the same cp followed by a sync of every copied file: a download ends with
// its file flushed to disk before it is renamed into place, so the durable copy is the like-for-
// like reference; the plain one only measures copying into the page cache.
struct CpTimes {
    double plain = 0;
    double durable = 0;
};

CpTimes timeCp(const QString& from, const QString& to, bool folder) {
    CpTimes t;
    const QStringList args = folder ? QStringList{QStringLiteral("-r"), from, to} : QStringList{from, to};
    auto copies = [&] {
        QStringList files;
        if (!folder) {
            files << to;
        } else {
            for (const QString& name : QDir(to).entryList(QDir::Files)) {
                files << to + QLatin1Char('/') + name;
            }
        }
        return files;
    };
    auto clear = [&] {
        if (folder) {
            QDir(to).removeRecursively();
        } else {
            QFile::remove(to);
        }
    };
    t.plain = runTimed(QStringLiteral("cp"), args);
    clear();
    runTimed(QStringLiteral("sync"), {}); // start the durable copy from a clean state
    QElapsedTimer timer;
    timer.start();
    runTimed(QStringLiteral("cp"), args);
    runTimed(QStringLiteral("sync"), copies());
    t.durable = timer.nsecsElapsed() / 1e9;
    clear();
    return t;
}

struct Item {
    QString source;      // local file to upload
    QString destination; // where the download lands
    QString selvoId;
    QString gcid;
};

// Uploads every item, width at a time; false on a failure. As in the engine, files are indexed
// one at a time on an indexing queue of their own, beside the uploads, and an upload starts once
// its file is indexed; the main thread only starts uploads and takes their outcomes.
bool uploadAll(HttpSelvoClient& client, std::vector<Item>& items, int width, double* indexSeconds) {
    struct Indexed {
        Item* item;
        VLIndexResult index;
    };
    std::deque<Indexed> ready;
    VLOperationQueue indexQueue(QStringLiteral("bench.index"), 1);
    bool indexing = false;
    size_t nextToIndex = 0;
    int running = 0;
    bool failed = false;
    size_t done = 0;
    std::function<void()> startMore;
    // Keeps a few indexed files ahead of the uploads (the engine's queue is never far ahead either).
    auto indexNext = [&] {
        if (indexing || nextToIndex >= items.size() || ready.size() >= static_cast<size_t>(width) || failed) {
            return;
        }
        indexing = true;
        Item* item = &items[nextToIndex++];
        indexQueue.addOperationWithBlock([&, item] {
            QElapsedTimer indexTimer;
            indexTimer.start();
            VLIndexResult index = VLFileIndexer::indexPath(item->source);
            const double seconds = indexTimer.nsecsElapsed() / 1e9;
            VLDispatchQueue::main().async([&, item, index, seconds] {
                *indexSeconds += seconds;
                indexing = false;
                ready.push_back({item, index});
                startMore();
            });
        });
    };
    startMore = [&] {
        while (running < width && !ready.empty() && !failed) {
            Indexed next = ready.front();
            ready.pop_front();
            ++running;
            client.uploadFileWithPath(
                next.item->source, QStringLiteral("f"), next.index.gcid, next.index.md5,
                [&, p = next.item, gcid = next.index.gcid](const SelvoTransaction& t) {
                    p->selvoId = t.selvoId;
                    p->gcid = gcid;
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
        indexNext();
    };
    startMore();
    VLTestSupport::waitFor([&] { return failed ? running == 0 && !indexing : done == items.size(); },
                           3600 * 1000);
    indexQueue.waitUntilAllOperationsAreFinished();
    return !failed && done == items.size();
}

// One MD5 pass over a file (from the page cache, as cp reads it): the least any upload of it
// costs, since the service names a file by its MD5, and the least its download's verification
// costs.
double timeMd5(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return 0;
    }
    QElapsedTimer timer;
    timer.start();
    VLDigest::StreamingDigest md5(VLDigest::StreamingDigest::Algorithm::MD5);
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (qint64 n; (n = file.read(buffer.data(), buffer.size())) > 0;) {
        md5.update(buffer.constData(), n);
    }
    md5.finish();
    return timer.nsecsElapsed() / 1e9;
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

    const CpTimes cpBig = timeCp(big, work.path() + QStringLiteral("/big-copy.bin"), false);
    const double md5Big = timeMd5(big);
    const CpTimes cpSmall = timeCp(smallDir, work.path() + QStringLiteral("/small-copy"), true);
    runTimed(QStringLiteral("sync"), {});

    double indexBig = 0;
    double indexSmall = 0;
    Phase phase;
    if (!uploadAll(client, bigItems, 1, &indexBig)) {
        return 1;
    }
    const double upBig = phase.finish("upload_big");
    phase = Phase();
    if (!downloadAll(client, bigItems, 1)) {
        return 1;
    }
    const double downBig = phase.finish("download_big");
    phase = Phase();
    if (!uploadAll(client, smallItems, 5, &indexSmall)) {
        return 1;
    }
    const double upSmall = phase.finish("upload_small");
    phase = Phase();
    if (!downloadAll(client, smallItems, 5)) {
        return 1;
    }
    const double downSmall = phase.finish("download_small");
    std::printf("index_big %.3f\nindex_small %.3f\n", indexBig, indexSmall);
    const long peakKiB = statusKiB("VmHWM:");

    std::printf("cp_big %.3f\ncp_small %.3f\n", cpBig.plain, cpSmall.plain);
    std::printf("cp_sync_big %.3f\ncp_sync_small %.3f\n", cpBig.durable, cpSmall.durable);
    std::printf("md5_big %.3f\n", md5Big);
    std::printf("upload_big %.3f\ndownload_big %.3f\nupload_small %.3f\ndownload_small %.3f\n", upBig,
                downBig, upSmall, downSmall);
    std::printf("rss_above_idle_kib %ld\n", peakKiB - idleKiB);
    std::printf("big_mib %lld\nsmall_count %d\n", static_cast<long long>(bigMiB), smallCount);
    return 0;
}
