// vorlen-desktop-signin --user NAME --password-file FILE --folder DIR: signs in the way the desktop
// program's login window does and leaves what its automatic login finds at the next start: the
// credential in the login keyring, the login-history entry with the folder, and the folder's
// identity marker. Exit 0 on success, 1 with the reason on stderr otherwise (also when no Secret
// Service keeps the credential, since the next start would then ask for the password).

#include "account/VLClient.h"
#include "account/VLKeychainStore.h"
#include "actions/VLSyncActionManager.h"
#include "env/VLUserDefaults.h"
#include "protocol/VLAccountMessages.h"
#include "store/VLPersistentManager.h"
#include "ui/VLLoginWindowController.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <cstdio>
#include <unistd.h>

namespace {

int fail(const QString& message) {
    std::fprintf(stderr, "vorlen-desktop-signin: %s\n", message.toUtf8().constData());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    QString user;
    QString passwordFile;
    QString folder;
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--user")) {
            user = args[i + 1];
        } else if (args[i] == QLatin1String("--password-file")) {
            passwordFile = args[i + 1];
        } else if (args[i] == QLatin1String("--folder")) {
            folder = args[i + 1];
        }
    }
    if (user.isEmpty() || passwordFile.isEmpty() || folder.isEmpty() || args.size() != 7) {
        std::fprintf(stderr, "usage: vorlen-desktop-signin --user NAME --password-file FILE --folder DIR\n");
        return 2;
    }
    QFile file(passwordFile);
    if (!file.open(QIODevice::ReadOnly)) {
        return fail(QStringLiteral("cannot read %1").arg(passwordFile));
    }
    const QString password = QString::fromUtf8(file.readAll()).trimmed();
    if (!QDir().mkpath(folder)) {
        return fail(QStringLiteral("cannot create %1").arg(folder));
    }

    int code = 1;
    VLClient::sharedClient().loginWithUserName(
        user, password, std::nullopt, [&](std::shared_ptr<VLLoginResult> result, const VLError& error) {
            auto info = VLClient::sharedClient().currentUser();
            if (!result || error || !info || info->uid == 0) {
                code = fail(QStringLiteral("sign-in refused: %1").arg(error.localizedDescription()));
            } else if (!VLKeychainStore::isPersistent()) {
                code = fail(QStringLiteral("no Secret Service keeps the credential: %1")
                                .arg(VLKeychainStore::memoryOnlyReason().localizedDescription()));
            } else {
                const QString path = QDir(folder).absolutePath();
                info->setVorlenPath(path);
                code = VLLoginWindowController::writeIdentityMarker(path, info->uid)
                           ? 0
                           : fail(QStringLiteral("cannot write the identity marker in %1").arg(path));
            }
            QCoreApplication::exit(code);
        });
    QCoreApplication::exec();
    VLClient::resetSharedClient();
    VLSyncActionManager::resetSharedManager();
    VLPersistentManager::resetSharedManager();
    std::fflush(stderr);
    ::_exit(code);
}
