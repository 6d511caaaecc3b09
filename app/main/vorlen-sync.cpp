// vorlen-sync: the headless client. Signs in, keeps one Vorlen folder in sync with the service
// and prints a status line whenever the status changes; --once exits as soon as everything is in
// sync both ways. Its data (store, settings, credential) follows the XDG variables, so several
// clients with different XDG folders run side by side; one client per data folder.

#include "account/VLClient.h"
#include "account/VLClientErrors.h"
#include "account/VLKeychainStore.h"
#include "actions/VLServerPath.h"
#include "actions/VLSyncActionManager.h"
#include "app/Ruvik.h"
#include "env/VLBuildInfo.h"
#include "env/VLCurrentUser.h"
#include "env/VLDeployment.h"
#include "env/VLEnvironmentInfo.h"
#include "platform/VLInstanceRegistry.h"
#include "platform/VLPaths.h"
#include "protocol/VLAccountMessages.h"
#include "protocol/VLBinaryRequestOperation.h"
#include "shell/VLAppDelegate.h"
#include "shell/VLDebugLog.h"
#include "shell/VLHeadlessKeychain.h"
#include "shell/VLMainMenuController.h"
#include "shell/VLQuitSignals.h"
#include "shell/VLShellHost.h"
#include "shell/VLSyncStatusManager.h"
#include "store/VLPersistentManager.h"
#include "sync/VLSyncManager.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <cstdio>
#include <optional>
#include <unistd.h>

namespace {

// Exit codes: 0 synced (or stopped by a signal), 1 another client runs on this data folder,
// 2 bad arguments or password file, 3 sign-in refused, 4 service unreachable (--once),
// 5 deletions held back (--once), 6 not in sync in time (--once), 7 the folder is unusable,
// 8 everything else synced but some items cannot sync (--once).
enum Exit {
    Ok = 0,
    Running = 1,
    Usage = 2,
    Refused = 3,
    Unreachable = 4,
    Held = 5,
    Timeout = 6,
    Folder = 7,
    Unsyncable = 8
};

const char* kUsage =
    "用法：vorlen-sync [--deployment FILE] [--user NAME --password-file FILE] --folder DIR [--once] "
    "[--timeout SECONDS] [--confirm-deletions] [--exclude PATH]... [--sync-all]\n"
    "      vorlen-sync --help | --version";

const char* kHelp =
    "\n"
    "  --deployment FILE     服务地址与密钥（默认：VORLEN_DEPLOYMENT，再默认配置目录中的 deployment.json）\n"
    "  --user NAME           登录的帐号\n"
    "  --password-file FILE  从文件第一行读取密码；不给出时使用保存的登录信息\n"
    "  --folder DIR          沃棱文件夹（不存在时新建）\n"
    "  --once                全部同步完成后退出（0），做不到时给出原因并以非零值退出\n"
    "  --timeout SECONDS     --once 最多等待的秒数（默认 600）\n"
    "  --confirm-deletions   执行被暂缓的大量删除\n"
    "  --exclude PATH        不同步沃棱文件夹中的这个文件夹（如 /照片/旧）：本地副本移除，服务器和其他\n"
    "                        设备上保留；可重复给出，给出的列表取代之前保存的列表\n"
    "  --sync-all            取消所有不同步的文件夹，重新同步它们（期间其他设备的修改随之下载）\n"
    "  不给出 --exclude 或 --sync-all 时，沿用上次保存的不同步文件夹。\n"
    "  --version             显示版本与许可后退出\n"
    "\n"
    "退出码：0 已同步（或收到终止信号），1 此数据目录已有客户端在运行，2 参数或密码文件有误，\n"
    "3 登录被拒绝或已退出登录，4 无法连接服务（--once），5 删除被暂缓（--once），6 未能按时完成同步\n"
    "（--once），7 沃棱文件夹不可用，8 其余已同步，但有项目无法同步（--once，逐个列出路径和原因）。\n";

void printLine(FILE* stream, const QString& line) {
    const QByteArray bytes = (line + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

struct Options {
    QString deployment;
    QString user;
    QString passwordFile;
    QString folder;
    bool once = false;
    int timeoutSeconds = 600;
    bool confirmDeletions = false;
    bool help = false;
    bool version = false;
    // Selective sync: the folders left out of syncing (node paths), replacing the stored ones.
    std::optional<QStringList> exclude;
};

// A folder of the Vorlen folder as a node path: "/" first, no trailing "/", no "." or "..".
std::optional<QString> excludedNodePath(const QString& given) {
    QString path = given.trimmed();
    if (!path.startsWith(QLatin1Char('/'))) {
        path.prepend(QLatin1Char('/'));
    }
    while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) {
        path.chop(1);
    }
    if (path == QLatin1String("/") || !VLServerPath::isValidNodePath(path)) {
        return std::nullopt;
    }
    return path;
}

// One line naming the problem, or nothing.
std::optional<QString> parse(const QStringList& args, Options& o) {
    bool syncAll = false;
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        auto value = [&](QString& out) -> std::optional<QString> {
            if (i + 1 >= args.size() || args[i + 1].isEmpty()) {
                return QStringLiteral("参数 %1 缺少值").arg(a);
            }
            out = args[++i];
            return std::nullopt;
        };
        std::optional<QString> problem;
        if (a == QLatin1String("--deployment")) {
            problem = value(o.deployment);
        } else if (a == QLatin1String("--user")) {
            problem = value(o.user);
        } else if (a == QLatin1String("--password-file")) {
            problem = value(o.passwordFile);
        } else if (a == QLatin1String("--folder")) {
            problem = value(o.folder);
        } else if (a == QLatin1String("--once")) {
            o.once = true;
        } else if (a == QLatin1String("--confirm-deletions")) {
            o.confirmDeletions = true;
        } else if (a == QLatin1String("--timeout")) {
            QString text;
            problem = value(text);
            bool ok = false;
            const int seconds = text.toInt(&ok);
            if (!problem && (!ok || seconds <= 0 || seconds > 7 * 24 * 3600)) {
                problem = QStringLiteral("--timeout 需要 1 到 604800 之间的秒数：%1").arg(text);
            }
            o.timeoutSeconds = seconds;
        } else if (a == QLatin1String("--exclude")) {
            QString text;
            problem = value(text);
            if (!problem) {
                if (const auto path = excludedNodePath(text)) {
                    if (!o.exclude) {
                        o.exclude.emplace();
                    }
                    if (syncAll) {
                        problem = QStringLiteral("--exclude 与 --sync-all 不能同时使用");
                    } else if (!o.exclude->contains(*path)) {
                        *o.exclude << *path;
                    }
                } else {
                    problem =
                        QStringLiteral("--exclude 需要沃棱文件夹中的一个文件夹，如 /照片：%1").arg(text);
                }
            }
        } else if (a == QLatin1String("--sync-all")) {
            if (o.exclude && !o.exclude->isEmpty()) {
                problem = QStringLiteral("--exclude 与 --sync-all 不能同时使用");
            }
            syncAll = true;
            o.exclude.emplace();
        } else if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            o.help = true;
            return std::nullopt;
        } else if (a == QLatin1String("--version")) {
            o.version = true;
            return std::nullopt;
        } else {
            problem = QStringLiteral("未知的参数：%1").arg(a);
        }
        if (problem) {
            return problem;
        }
    }
    if (o.folder.isEmpty()) {
        return QStringLiteral("缺少 --folder DIR");
    }
    if (!o.passwordFile.isEmpty() && o.user.isEmpty()) {
        return QStringLiteral("--password-file 需要同时给出 --user NAME");
    }
    return std::nullopt;
}

// Alerts become one line on stderr; the folder chooser is answered by --folder.
class HeadlessClientUI : public VLClientUI {
public:
    explicit HeadlessClientUI(QString folder) : m_folder(std::move(folder)) {}
    void showAlert(QObject*, const VLAlert& alert, std::function<void()> dismissed) override {
        printLine(stderr, alert.informativeText.isEmpty()
                              ? alert.messageText
                              : alert.messageText + QStringLiteral("：") + alert.informativeText);
        dismissed();
    }
    void chooseDirectory(QObject*, const QString&,
                         std::function<void(std::optional<QString>)> completion) override {
        completion(m_folder);
    }

private:
    QString m_folder;
};

class StderrNotifier : public VLUserNotifier {
public:
    void deliverNotification(const QString& text, const QVariantMap&) override { printLine(stderr, text); }
};

// Prints the status line whenever it changes.
class PrintingStatusView : public VLStatusItemView {
public:
    void setStatusLine(const QString& text) override {
        if (text != m_last) {
            m_last = text;
            printLine(stdout, text);
            VLDebugLog::log(QStringLiteral("status: ") + text);
        }
    }

private:
    QString m_last;
};

class HeadlessClient : public VLAppUI {
public:
    explicit HeadlessClient(Options options) : m_options(std::move(options)) {}

    int run() {
        m_host = std::make_shared<VLShellHost>();
        m_host->touchesDesktop = false;
        // The account client restarts the program after signing the account out (a stored
        // credential the passport refused, a forced update): the headless client stops and says so.
        m_host->onRestart = [this] {
            finish(Refused,
                   QStringLiteral("已退出登录，同步已停止；请用 --user 和 --password-file 重新登录"));
        };
        m_host->onLoseMainFolder = [this] {
            finish(Folder, QStringLiteral("同步目录丢失：%1").arg(m_folder));
        };
        m_host->onReport = [](const QString& message) { printLine(stderr, message); };
        m_host->onHeldDeletions = [this](const VLHeldDeletions& held) { heldDeletions(held); };
        m_host->onStopSync = [this] {
            if (m_session) {
                m_session->stop();
            }
        };

        VLClient& client = VLClient::sharedClient();
        client.setApplicationHost(m_host);
        client.setClientUI(std::make_shared<HeadlessClientUI>(m_folder));
        client.setUserNotifier(std::make_shared<StderrNotifier>());
        client.setKeychainRetryPolicy(0, 0); // no desktop keyring to wait for
        if (!m_password.isEmpty()) {
            // A refused stored credential (both tokens expired or revoked) is replaced by a new
            // sign-in from the password file, and synchronisation goes on.
            client.setSignInAgain([this](VLClient::LoginCompletion completion) {
                VLDebugLog::log(QStringLiteral("the stored credential was refused; signing in again as ") +
                                m_options.user);
                VLClient::sharedClient().loginWithUserName(m_options.user, m_password, std::nullopt,
                                                           std::move(completion));
            });
        }

        VLSyncStatusSources sources = VLSyncStatusSources::engine({});
        sources.showsUserNotification = [] { return false; };
        m_status = std::make_unique<VLSyncStatusManager>(sources);
        m_host->onWillFetchUpdate = [this] {
            if (m_status) {
                m_status->synchronize();
            }
        };
        VLMainMenuController::Inputs inputs;
        inputs.isReachable = [] { return VLClient::sharedClient().isReachable(); };
        inputs.hasCurrentUser = [] { return VLClient::sharedClient().currentUserUid() != 0; };
        inputs.isSyncing = [this] { return m_session && m_session->engine().isSyncing(); };
        inputs.indexQueueIsEmpty = [this] {
            return !m_session || m_session->engine().fetchIndexQueueCount() == 0;
        };
        m_view = std::make_shared<PrintingStatusView>();
        m_menu = std::make_unique<VLMainMenuController>(m_view, inputs, m_status.get());
        client.addReachabilityObserver([this](bool) { m_menu->handleReachabilityChange(); });

        VLAppServices services;
        services.isUniqueApplication = [this] { return registerInstance(); };
        services.alreadyRunningApplicationURL = [this] { return m_runningPath; };
        services.isReachable = [] { return true; }; // the attempt itself tells; its error is shown
        services.autoLogin = [this](VLAppServices::LoginCompletion completion) {
            login(std::move(completion));
        };
        services.stopSync = [this] {
            if (m_session) {
                m_session->stop();
            }
        };
        m_delegate = std::make_unique<VLAppDelegate>(std::shared_ptr<VLAppUI>(this, [](VLAppUI*) {}),
                                                     m_menu.get(), services);

        VLQuitSignals::install([this](int) { finish(Ok, {}); });
        if (m_options.once) {
            QTimer::singleShot(m_options.timeoutSeconds * 1000, [this] {
                finish(Timeout, QStringLiteral("未能在 %1 秒内完成同步：%2")
                                    .arg(m_options.timeoutSeconds)
                                    .arg(m_status->displayString()));
            });
        }
        QTimer::singleShot(0, [this] {
            if (!m_finished) {
                m_delegate->applicationDidFinishLaunching();
            }
        });
        const int loopCode = QCoreApplication::exec();
        shutdown();
        return m_exitCode != Ok ? m_exitCode : loopCode;
    }

    // ---- VLAppUI ----
    void showAlert(const VLAlert& alert, std::function<void()> dismissed) override {
        printLine(stderr, alert.messageText + QLatin1Char(' ') + alert.informativeText);
        dismissed();
    }
    void showLoginWindow() override {}
    void loginWindowHandleFailure(const VLError& error) override {
        // The desktop program's login window lets the user try again after a network or server
        // failure; this client has no one to ask, so it treats them as it treats a transport
        // failure: --once ends as unreachable, a long-running client tries again. A refusal ends it.
        if (error.domain() == QLatin1String(VLClientErrors::kDomain) &&
            (error.code() == VLClientErrors::NetworkError || error.code() == VLClientErrors::LoginTimeout ||
             error.code() == VLClientErrors::ServerError) &&
            m_delegate && !m_finished) {
            if (m_options.once) {
                finish(Unreachable, QStringLiteral("无法连接沃棱服务：%1").arg(error.localizedDescription()));
                return;
            }
            VLDebugLog::log(
                QStringLiteral("sign-in failed: %1; trying again").arg(error.localizedDescription()));
            m_delegate->_retryAutoLogin();
            return;
        }
        QString reason = error.localizedDescription();
        if (error.domain() == QLatin1String(VLClientErrors::kDomain) && error.code() == -99) {
            reason = QStringLiteral("没有保存的登录信息，请用 --user 和 --password-file 登录");
        }
        finish(Refused, QStringLiteral("登录失败：%1").arg(reason));
    }
    void loginWindowHandleSuccess(const std::shared_ptr<VLLoginResult>&) override { startSync(); }
    void terminate(int exitCode) override { finish(exitCode == 0 ? Ok : Running, {}); }

    bool prepare(QString* problem) {
        m_folder = QDir::cleanPath(QFileInfo(m_options.folder).absoluteFilePath());
        if (!m_options.passwordFile.isEmpty()) {
            QFile file(m_options.passwordFile);
            if (!file.open(QIODevice::ReadOnly)) {
                *problem = QStringLiteral("无法读取密码文件：%1").arg(m_options.passwordFile);
                return false;
            }
            QByteArray bytes = file.read(4096);
            while (bytes.endsWith('\n') || bytes.endsWith('\r')) {
                bytes.chop(1);
            }
            if (bytes.isEmpty()) {
                *problem = QStringLiteral("密码文件是空的：%1").arg(m_options.passwordFile);
                return false;
            }
            m_password = QString::fromUtf8(bytes);
        }
        const QFileInfo folder(m_folder);
        if (folder.exists() && !folder.isDir()) {
            *problem = QStringLiteral("--folder 不是文件夹：%1").arg(m_folder);
            return false;
        }
        return true;
    }

private:
    bool registerInstance() {
        // One client per data folder; the previous generation never runs beside it either.
        const QString dataFolder = VLEnvironmentInfo::applicationSupportPath();
        const QString id =
            QString::fromLatin1(VLBuildInfo::kBundleIdentifier) + QStringLiteral(".data-") +
            QString::fromLatin1(
                QCryptographicHash::hash(dataFolder.toUtf8(), QCryptographicHash::Sha1).toHex().left(16));
        const auto legacy =
            VLInstanceRegistry::runningInstance(QString::fromLatin1(VLBuildInfo::kLegacyBundleIdentifier));
        if (legacy.pid != 0) {
            m_runningPath = legacy.executablePath;
            return false;
        }
        VLInstanceRegistry::Instance holder;
        if (!VLInstanceRegistry::registerCurrentProcess(id, &holder)) {
            m_runningPath = QStringLiteral("%1 (pid %2)").arg(holder.executablePath).arg(holder.pid);
            return false;
        }
        return true;
    }

    void login(VLAppServices::LoginCompletion completion) {
        auto done = [this, completion](std::shared_ptr<VLLoginResult> result, const VLError& error) {
            if (!result && error && error.domain() != QLatin1String(VLClientErrors::kDomain)) {
                VLDebugLog::log(QStringLiteral("sign-in failed in transport: ") +
                                error.localizedDescription());
                if (m_options.once) {
                    finish(Unreachable,
                           QStringLiteral("无法连接沃棱服务：%1").arg(error.localizedDescription()));
                    return;
                }
                m_view->setStatusLine(
                    QStringLiteral("无法连接沃棱服务，稍后重试：%1").arg(error.localizedDescription()));
            }
            completion(result, error);
        };
        if (!m_password.isEmpty()) {
            VLDebugLog::log(QStringLiteral("signing in as ") + m_options.user);
            VLClient::sharedClient().loginWithUserName(m_options.user, m_password, std::nullopt, done);
            return;
        }
        VLDebugLog::log(QStringLiteral("signing in with the stored credential"));
        VLClient::sharedClient().autoLoginWithCompletion(done);
    }

    void startSync() {
        if (m_session || m_finished) {
            return;
        }
        auto user = VLClient::sharedClient().currentUser();
        if (!user || user->uid == 0) {
            finish(Refused, QStringLiteral("登录失败：没有得到用户信息"));
            return;
        }
        if (!QDir().mkpath(m_folder) || !QFileInfo(m_folder).isWritable()) {
            finish(Folder, QStringLiteral("无法使用沃棱文件夹：%1").arg(m_folder));
            return;
        }
        user->setVorlenPath(m_folder);
        VLCurrentUser::set(user->uid, m_folder);
        VLDebugLog::log(QStringLiteral("syncing uid %1 in %2").arg(user->uid).arg(m_folder));
        m_session = std::make_unique<VLSyncSession>(user->uid, m_folder, m_host);
        m_session->start();
        m_menu->handleUserLogin();
        if (m_options.exclude) {
            applyExclusionsWhenReady();
        }
        if (m_options.once) {
            m_quietTimer = new QTimer(QCoreApplication::instance());
            QObject::connect(m_quietTimer, &QTimer::timeout, [this] { checkQuiet(); });
            m_quietTimer->start(500);
        }
    }

    // Selective sync from the command line. The exclusion records name the folder's nodes, so the
    // list is applied once the run's first update and walk have made them; until then the engine
    // syncs with the list stored by the previous run.
    void applyExclusionsWhenReady() {
        auto* timer = new QTimer(QCoreApplication::instance());
        QObject::connect(timer, &QTimer::timeout, [this, timer] {
            if (m_finished || !m_session) {
                timer->deleteLater();
                return;
            }
            if (m_session->engine().hasPendingScans()) {
                return;
            }
            timer->stop();
            timer->deleteLater();
            const QStringList paths = *m_options.exclude;
            VLDebugLog::log(QStringLiteral("excluded folders: ") + paths.join(QStringLiteral(", ")));
            m_session->engine().setNonSyncPaths(paths, true, [this, paths] {
                m_exclusionsApplied = true;
                m_quietTicks = 0;
                printLine(stdout,
                          paths.isEmpty()
                              ? QStringLiteral("所有文件夹都会同步")
                              : QStringLiteral("不同步的文件夹：%1").arg(paths.join(QStringLiteral("、"))));
            });
        });
        timer->start(200);
    }

    // --once: done when the engine stays quiet across a fresh fetch of the change feed.
    void checkQuiet() {
        if (!m_session || m_finished) {
            return;
        }
        if (m_options.exclude && !m_exclusionsApplied) {
            return;
        }
        m_status->synchronize();
        if (m_session->engine().hasHeldDeletions()) {
            return; // reported through heldDeletions()
        }
        // Work waiting for a retry is still in progress; only what is counted as unable to sync
        // may be left at the end.
        if (!m_session->isQuiet() || m_session->engine().waitingRetryCount() > 0) {
            m_quietTicks = 0;
            return;
        }
        ++m_quietTicks;
        if (m_quietTicks == 1) {
            m_session->engine().fetchUpdate(); // anything committed elsewhere meanwhile
        } else if (m_quietTicks >= 4) {
            const std::vector<VLUnsyncableItem> items = m_session->engine().unsyncableItems();
            if (!items.empty()) {
                const QString line = QStringLiteral("%1 个项目无法同步").arg(items.size());
                m_view->setStatusLine(line);
                for (const auto& item : items) {
                    printLine(stdout, QStringLiteral("%1：%2").arg(item.path, item.reason));
                }
                finish(Unsyncable, line);
                return;
            }
            m_view->setStatusLine(QStringLiteral("所有文件已同步完成"));
            finish(Ok, {});
        }
    }

    void heldDeletions(const VLHeldDeletions& held) {
        printLine(stderr, QStringLiteral("已暂缓删除 %1 个文件：%2").arg(held.fileCount).arg(held.message));
        if (m_options.confirmDeletions && m_session) {
            printLine(stderr, QStringLiteral("按 --confirm-deletions 执行这些删除"));
            m_session->engine().confirmHeldDeletions();
            return;
        }
        if (m_options.once) {
            finish(Held, QStringLiteral("删除被暂缓，未完成同步；确认删除请加 --confirm-deletions"));
        }
    }

    void finish(int code, const QString& reason) {
        if (m_finished) {
            return;
        }
        m_finished = true;
        m_exitCode = code;
        if (!reason.isEmpty()) {
            printLine(stderr, reason);
            VLDebugLog::log(QStringLiteral("exit %1: %2").arg(code).arg(reason));
        }
        QCoreApplication::exit(code);
    }

    void shutdown() {
        if (m_quietTimer) {
            m_quietTimer->stop();
        }
        if (m_delegate) {
            m_delegate->applicationWillTerminate();
        }
        m_host->stopZeph();
        if (m_session) {
            m_session.reset(); // joins the engine's threads; unfinished work stays in the store
            VLPersistentManager* store = VLPersistentManager::sharedManager();
            store->performBlockAndWait([store] { store->save(); });
        }
        m_menu.reset();
        m_status.reset();
        // The shared instances own queue threads: close them while the application still exists.
        VLClient::resetSharedClient();
        VLSyncActionManager::resetSharedManager();
        VLPersistentManager::resetSharedManager();
    }

    Options m_options;
    QString m_folder;
    QString m_password;
    QString m_runningPath;
    std::shared_ptr<VLShellHost> m_host;
    std::unique_ptr<VLSyncStatusManager> m_status;
    std::shared_ptr<PrintingStatusView> m_view;
    std::unique_ptr<VLMainMenuController> m_menu;
    std::unique_ptr<VLAppDelegate> m_delegate;
    std::unique_ptr<VLSyncSession> m_session;
    QTimer* m_quietTimer = nullptr;
    int m_quietTicks = 0;
    bool m_exclusionsApplied = false;
    bool m_finished = false;
    int m_exitCode = Ok;
};

} // namespace

int main(int argc, char** argv) {
    // A stop at any moment ends the client cleanly: until the event loop handles it, a SIGTERM or
    // SIGINT waits (every thread started from here on inherits the blocked signals).
    VLQuitSignals::block();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vorlen-sync"));
    if (!VLDebugLog::install()) {
        printLine(stderr, QStringLiteral("无法写入 VORLEN_LOG 指定的日志文件"));
        return Usage;
    }
    // A crash leaves a report beside the desktop program's (the headless client sends none).
    Ruvik::installCrashHandler();
    Options options;
    if (const auto problem = parse(QCoreApplication::arguments(), options)) {
        printLine(stderr, QStringLiteral("vorlen-sync：") + *problem);
        return Usage;
    }
    if (options.help) {
        std::fputs(kUsage, stdout);
        std::fputs(kHelp, stdout);
        return Ok;
    }
    if (options.version) {
        printLine(stdout, QStringLiteral("vorlen-sync %1（%2）\n在 Apache 许可证 2.0 版下发布。")
                              .arg(QString::fromLatin1(VLBuildInfo::shortVersion()),
                                   QString::fromLatin1(VLBuildInfo::buildNumber())));
        return Ok;
    }
    // The deployment: --deployment, else VORLEN_DEPLOYMENT, else the data's config file, else built in.
    QString deploymentFile = options.deployment;
    if (deploymentFile.isEmpty() && qEnvironmentVariableIsEmpty("VORLEN_DEPLOYMENT")) {
        const QString configured = VLPaths::configHome() + QLatin1Char('/') +
                                   QString::fromLatin1(VLBuildInfo::kBundleIdentifier) +
                                   QStringLiteral("/deployment.json");
        if (QFileInfo::exists(configured)) {
            deploymentFile = configured;
        }
    }
    if (!deploymentFile.isEmpty()) {
        QString error;
        const VLDeployment deployment =
            VLDeployment::fromFile(deploymentFile, VLDeployment::defaults(), &error);
        if (!error.isEmpty()) {
            printLine(stderr, QStringLiteral("无法读取部署文件 %1：%2").arg(deploymentFile, error));
            return Usage;
        }
        VLDeployment::setCurrent(deployment);
    }
    VLKeychainStore::setBackend(VLMakeHeadlessKeychainBackend(VLEnvironmentInfo::applicationSupportPath()));

    HeadlessClient client(options);
    QString problem;
    if (!client.prepare(&problem)) {
        printLine(stderr, problem);
        return Usage;
    }
    const int code = client.run();
    // Everything is saved and every thread the program started is joined; the remaining static
    // objects need no destruction.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}
