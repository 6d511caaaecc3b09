// The installed files agree with the program: the autostart template is the entry the launch agent
// writes for the installed layout, and the reference service's user unit listens where the
// built-in deployment looks for the service.

#include "VLTestSupport.h"
#include "app/VLLaunchAgent.h"
#include "env/VLDeployment.h"
#include "env/VLUserDefaults.h"
#include "platform/VLPaths.h"

#include <QFile>
#include <QRegularExpression>
#include <QUrl>
#include <gtest/gtest.h>

namespace {

QString sourceFile(const QString& relative) {
    QFile file(QStringLiteral(VORLEN_PACKAGING_DIR "/") + relative);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << relative.toStdString();
    return QString::fromUtf8(file.readAll());
}

TEST(DesktopPackaging, AutostartTemplateIsTheEntryTheAgentWrites) {
    VLTestSupport::ScopedHome home;
    VLUserDefaults defaults(VLPaths::configHome() + QStringLiteral("/defaults.json"));
    VLLaunchAgent agent(defaults);
    // The installed layout: the launcher in libexec, the program in bin; and a prefix with a space.
    for (const QString& prefix : {QStringLiteral("/usr"), QStringLiteral("/opt/沃棱 Vorlen")}) {
        const QString launcher = prefix + QStringLiteral("/libexec/vorlen/VLLauncher");
        const QString program = prefix + QStringLiteral("/bin/Vorlen");
        agent.setLauncherPath(launcher);
        agent.setProgram(program, {});
        QString expected = sourceFile(QStringLiteral("autostart/com.halvex.VLLauncher.desktop.in"));
        expected.replace(QStringLiteral("@VORLEN_LAUNCHER@"), launcher);
        expected.replace(QStringLiteral("@VORLEN_PROGRAM@"), program);
        EXPECT_EQ(agent.autostartEntryText().toStdString(), expected.toStdString()) << prefix.toStdString();
    }
}

TEST(DesktopPackaging, ServiceUnitListensWhereTheBuiltInDeploymentLooks) {
    const QString unit = sourceFile(QStringLiteral("systemd/vorlen-server.service.in"));
    const QRegularExpressionMatch listen =
        QRegularExpression(QStringLiteral("--listen (\\S+):(\\d+)")).match(unit);
    ASSERT_TRUE(listen.hasMatch());
    const VLDeployment builtIn = VLDeployment::defaults();
    for (const QString& address : {builtIn.metadataURL, builtIn.passportURL, builtIn.selvoApiURL,
                                   builtIn.selvoUploadURL, builtIn.selvoDownloadURL, builtIn.pushAllotURL}) {
        const QUrl url(address);
        EXPECT_EQ(url.host(), listen.captured(1)) << address.toStdString();
        EXPECT_EQ(url.port(), listen.captured(2).toInt()) << address.toStdString();
    }
}

} // namespace
