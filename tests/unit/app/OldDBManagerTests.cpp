// Migration from the previous generation's per-user databases, made here with the sqlite3 API.
#include "app/VLOldDBManager.h"

#include "VLTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

// A database with a "config" table holding the given key (no table when key is empty).
void makeConfigDB(const QString& path, const QByteArray& key, const QByteArray& value) {
    // The config table is created in every case; a row is added only when key is non-empty. A
    // failed ASSERT here returns only from this helper, not from the test.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(db, "create table config(key text primary key, value text)", nullptr, nullptr, nullptr),
        SQLITE_OK);
    if (!key.isEmpty()) {
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "insert into config values(?, ?)", -1, &stmt, nullptr), SQLITE_OK);
        // SQLITE_TRANSIENT makes SQLite copy the bytes, and the explicit length means no
        // terminating NUL is needed.
        sqlite3_bind_text(stmt, 1, key.constData(), int(key.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, value.constData(), int(value.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
}

struct Migrated {
    std::vector<QStringList> exclusions;
    std::vector<QString> folders;
};

class OldDBTest : public ::testing::Test {
protected:
    // The old per-user folder: the previous-generation data path, then a fixed folder name, then
    // the numeric user id.
    QString userFolder(quint64 uid) const {
        return VLOldDBManager::previousGenerationDataPath() + QStringLiteral("/Vorlen/") +
               QString::number(uid);
    }
    // Collects every exclusion list and folder the manager hands to its two callbacks during one
    // migration.
    Migrated migrate(quint64 uid) {
        Migrated out;
        VLOldDBManager manager(uid, VLOldDBManager::previousGenerationDataPath(),
                               {[&](const QStringList& p) { out.exclusions.push_back(p); },
                                [&](const QString& f) { out.folders.push_back(f); }});
        manager.transferOldVorlenDatabaseToNewVersionEnvironment();
        return out;
    }
    VLTestSupport::ScopedHome home;
};

TEST_F(OldDBTest, MigratesExclusionsAndFolderThenDeletesTheOldFolder) {
    EXPECT_EQ(VLOldDBManager::previousGenerationDataPath(),
              home.path() + QStringLiteral("/data/me.vorlen.mac"));
    struct Case {
        const char* name;
        QByteArray exclusions; // empty: no file-cache database
        QByteArray folderKey;  // key written into pref.db (empty: no pref database)
        QByteArray folder;
        std::vector<QStringList> expectedExclusions;
        std::vector<QString> expectedFolders;
    };
    // Exclusions are "|"-separated. In the first case the folder's trailing slash is dropped on
    // the way out. Empty entries, ".." or "." segments, relative paths and control characters are
    // refused one by one.
    const std::vector<Case> cases = {
        {"both values",
         "/照片|/a b/c",
         "vorlen_path",
         "/home/u/Vorlen/",
         {{"/照片", "/a b/c"}},
         {"/home/u/Vorlen"}},
        {"no key in the preferences", "/a", "other_key", "/x", {{"/a"}}, {}},
        {"empty exclusion list", "", "vorlen_path", "/home/u/V", {}, {"/home/u/V"}},
        // Hostile values from the old files: traversal, relative paths, control characters.
        {"hostile values are refused one by one",
         "/ok|/../etc|rel/x|/a/./b|/tab\there||/ok2",
         "vorlen_path",
         "/home/u/../../etc",
         {{"/ok", "/ok2"}},
         {}},
        {"only hostile exclusions", "/..|..", "vorlen_path", "relative/folder", {}, {}},
        {"a folder with a control character", "", "vorlen_path", "/home/u/V\nx", {}, {}},
    };
    // Each case gets a new user id, so the folders of earlier cases cannot interfere.
    quint64 uid = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++uid;
        ASSERT_TRUE(QDir().mkpath(userFolder(uid)));
        makeConfigDB(userFolder(uid) + QStringLiteral("/filecache.db"),
                     c.exclusions.isEmpty() ? QByteArray() : QByteArray("selective_sync_ignore_list"),
                     c.exclusions);
        makeConfigDB(userFolder(uid) + QStringLiteral("/pref.db"), c.folderKey, c.folder);
        const Migrated got = migrate(uid);
        EXPECT_EQ(got.exclusions, c.expectedExclusions);
        EXPECT_EQ(got.folders, c.expectedFolders);
        // The old folder is removed after a migration, whatever was accepted.
        EXPECT_FALSE(QFileInfo::exists(userFolder(uid)));
        // A second start finds nothing to do.
        const Migrated again = migrate(uid);
        EXPECT_TRUE(again.exclusions.empty() && again.folders.empty());
    }
}

TEST_F(OldDBTest, MissingOrUnreadableFilesAreSkipped) {
    // No old folder at all: nothing read, nothing deleted (the neighbour survives).
    const QString neighbour = userFolder(8) + QStringLiteral("/keep");
    ASSERT_TRUE(QDir().mkpath(neighbour));
    Migrated got = migrate(7);
    EXPECT_TRUE(got.exclusions.empty() && got.folders.empty());
    EXPECT_TRUE(QFileInfo::exists(neighbour));

    // User id 0 is nobody.
    got = migrate(0);
    EXPECT_TRUE(QFileInfo::exists(neighbour));

    // Files that are not databases: skipped, and the folder is still removed.
    ASSERT_TRUE(VLTestSupport::writeFile(userFolder(8) + QStringLiteral("/filecache.db"), "not a database"));
    // 4096 bytes of 'x' make a file that SQLite cannot open as a database.
    ASSERT_TRUE(VLTestSupport::writeFile(userFolder(8) + QStringLiteral("/pref.db"), QByteArray(4096, 'x')));
    got = migrate(8);
    EXPECT_TRUE(got.exclusions.empty() && got.folders.empty());
    // Unreadable databases are skipped, yet the folder is still removed.
    EXPECT_FALSE(QFileInfo::exists(userFolder(8)));

    // Built without callbacks; user 9 has no old folder.
    VLOldDBManager manager(9, VLOldDBManager::previousGenerationDataPath());
    bool called = false;
    // The completion runs before the call returns, with ok false and no path.
    manager.fetchVorlenPathWithCompletion([&](bool ok, const std::optional<QString>& path) {
        called = true;
        EXPECT_FALSE(ok);
        EXPECT_FALSE(path);
    });
    EXPECT_TRUE(called);
    // Clearing a folder that is already gone counts as success.
    EXPECT_TRUE(manager.clearOldDatabase()); // already gone
}

TEST_F(OldDBTest, ALinkInPlaceOfTheUserFolderIsRemovedNotFollowed) {
    const QString target = home.path() + QStringLiteral("/precious");
    ASSERT_TRUE(QDir().mkpath(target));
    ASSERT_TRUE(VLTestSupport::writeFile(target + QStringLiteral("/file.txt"), "keep me"));
    makeConfigDB(target + QStringLiteral("/pref.db"), "vorlen_path", "/home/u/V");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(userFolder(5)).absolutePath()));
    // The user folder is a symbolic link to a real folder that holds a valid pref.db.
    ASSERT_TRUE(QFile::link(target, userFolder(5)));

    const Migrated got = migrate(5);
    // The pref.db behind the link is not read, so no folder is reported.
    EXPECT_TRUE(got.folders.empty());
    // The link itself is gone.
    EXPECT_FALSE(QFileInfo(userFolder(5)).isSymLink());
    // The link's target and its files are left untouched.
    EXPECT_EQ(VLTestSupport::readFile(target + QStringLiteral("/file.txt")), QByteArray("keep me"));
    EXPECT_TRUE(QFileInfo::exists(target + QStringLiteral("/pref.db")));
}

} // namespace
