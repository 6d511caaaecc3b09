/*
 * Checks two headless helpers. The first is the debug-log masker, which hides secret values in
 * logged text. The second is the keychain backend, which, with no session bus address in the
 * environment, keeps credentials in a private file under each data folder.
 */
#include "shell/VLDebugLog.h"
#include "shell/VLHeadlessKeychain.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// Values after token=, password= and sid=, the access_token JSON value, and everything after an
// Authorization header name all become ***. Key names and unrelated text, such as a uid or a path,
// are kept.
TEST(DebugLog, SecretsAreMasked) {
    struct Case {
        QString in;
        QString out;
    };
    const std::vector<Case> cases = {
        {"GET /buildconnection.do?ctype=login&appId=1075&token=abc123",
         "GET /buildconnection.do?ctype=login&appId=1075&token=***"},
        {R"({"access_token":"x.y.z","user":"alice"})", R"({"access_token":"***","user":"alice"})"},
        {"password=hunter2 sid=00ff", "password=*** sid=***"},
        {"Authorization: Bearer abc.def", "Authorization: ***"},
        {"syncing uid 100001 in /home/a/Vorlen", "syncing uid 100001 in /home/a/Vorlen"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VLDebugLog::mask(c.in), c.out) << c.in.toStdString();
    }
}

TEST(HeadlessKeychain, WithoutASecretServiceTheCredentialIsAPrivateFilePerDataFolder) {
    // The session bus address is saved and unset, so the backend must use files. It is restored at
    // the end only if it was set before.
    const QByteArray saved = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    QTemporaryDir dir;
    const QString one = dir.path() + QStringLiteral("/one"), two = dir.path() + QStringLiteral("/two");
    // Two backends on different folders store under the same service and account without
    // overwriting each other, and fetching an unknown service returns nothing.
    auto first = VLMakeHeadlessKeychainBackend(one);
    auto second = VLMakeHeadlessKeychainBackend(two);
    VLError error;
    ASSERT_TRUE(first->store(QStringLiteral("svc"), QStringLiteral("acct"), "{\"a\":1}", &error));
    ASSERT_TRUE(second->store(QStringLiteral("svc"), QStringLiteral("acct"), "{\"b\":2}", &error));
    EXPECT_EQ(first->fetch(QStringLiteral("svc"), QStringLiteral("acct"), &error), QByteArray("{\"a\":1}"));
    EXPECT_EQ(second->fetch(QStringLiteral("svc"), QStringLiteral("acct"), &error), QByteArray("{\"b\":2}"));
    EXPECT_FALSE(first->fetch(QStringLiteral("other"), QStringLiteral("acct"), &error).has_value());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(VLHeadlessCredentialFile(one)).constData(), &st), 0);
    // The credential file is owner read-write only, and the folder grants nothing to group or
    // others. Removing the entry deletes the first folder's file and leaves the second backend's
    // credential in place.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(one).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << "the data folder is private";
    EXPECT_TRUE(first->remove(QStringLiteral("svc"), QStringLiteral("acct"), &error));
    EXPECT_FALSE(QFileInfo::exists(VLHeadlessCredentialFile(one)));
    EXPECT_TRUE(second->fetch(QStringLiteral("svc"), QStringLiteral("acct"), &error).has_value());
    if (!saved.isEmpty()) {
        qputenv("DBUS_SESSION_BUS_ADDRESS", saved);
    }
}

} // namespace
