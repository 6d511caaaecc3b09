/*
 * Tests VLSettingsFile, a key–value store kept in a JSON file. Values from registerDefaults answer
 * value() without counting for contains(), setValue writes through so a new instance on the same
 * path reads the same values, and the file is not readable by group or others. An unparsable file
 * is kept aside as path.corrupt and reported by loadError, and when the folder cannot be created
 * setValue returns false while the value still holds in memory.
 */
#include "VLTestSupport.h"
#include "platform/VLSettingsFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

TEST(SettingsFile, WritesThroughAndSurvivesAReopen) {
    QTemporaryDir dir;
    // The sub folder does not exist yet, so setValue has to create it.
    const QString path = dir.path() + QStringLiteral("/sub/defaults.json");
    {
        VLSettingsFile file(path);
        file.registerDefaults({{QStringLiteral("flag"), true}});
        EXPECT_TRUE(file.value(QStringLiteral("flag")).toBool());
        EXPECT_FALSE(file.contains(QStringLiteral("flag")));
        ASSERT_TRUE(file.setValue(QStringLiteral("flag"), false));
        // 1 << 40 does not fit in a 32-bit int; the reopen checks the full 64-bit value comes
        // back.
        ASSERT_TRUE(file.setValue(QStringLiteral("big"), QVariant::fromValue<qulonglong>(1ULL << 40)));
        // A list holding a map checks that nested values survive the round trip.
        ASSERT_TRUE(
            file.setValue(QStringLiteral("list"), QVariantList{QVariantMap{{QStringLiteral("uid"), 7}}}));
    }
    VLSettingsFile reopened(path);
    EXPECT_FALSE(reopened.value(QStringLiteral("flag")).toBool());
    EXPECT_EQ(reopened.value(QStringLiteral("big")).toULongLong(), 1ULL << 40);
    EXPECT_EQ(
        reopened.value(QStringLiteral("list")).toList().at(0).toMap().value(QStringLiteral("uid")).toInt(),
        7);
    EXPECT_EQ(QFile(path).permissions() & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());
}

TEST(SettingsFile, ACorruptFileIsSetAsideNotOverwritten) {
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/defaults.json");
    ASSERT_TRUE(VLTestSupport::writeFile(path, "{ not json"));
    VLSettingsFile file(path);
    EXPECT_FALSE(file.loadError().isEmpty());
    // The write succeeds with a fresh file while the unparsable bytes stay, unchanged, in the
    // .corrupt copy.
    EXPECT_TRUE(file.setValue(QStringLiteral("k"), 1));
    EXPECT_EQ(VLTestSupport::readFile(path + QStringLiteral(".corrupt")), QByteArray("{ not json"));
}

TEST(SettingsFile, AnUnwritableFolderKeepsTheValueForThisRunAndSaysSo) {
    QTemporaryDir dir;
    const QString blocker = dir.path() + QStringLiteral("/file");
    ASSERT_TRUE(VLTestSupport::writeFile(blocker, "x"));
    // The parent path is a regular file, so the folder can never be created.
    VLSettingsFile file(blocker + QStringLiteral("/defaults.json")); // parent is a file
    EXPECT_FALSE(file.setValue(QStringLiteral("k"), 1));
    EXPECT_EQ(file.value(QStringLiteral("k")).toInt(), 1);
}
