/*
 * Checks pure helpers of VLSyncManager that work on plain values: the naming of conflict copies
 * and their byte limit, the search of a sorted exclusion list, and the reduction of non-sync
 * paths. Each test runs a table of cases and prints the case's input when it fails.
 */
#include "sync/VLSyncManager.h"

#include <gtest/gtest.h>

// The time-stamped marker goes before the last dot of the file name. A leading dot, or a dot in a
// parent folder's name, does not count as an extension dot. Counter 0 adds nothing to the marker,
// and any other counter is added after a space, as in " 2".
TEST(SyncTables, ConflictCopyName) {
    // A fixed time keeps every expected name exact.
    const QDateTime at(QDate(2015, 3, 1), QTime(12, 30, 5));
    struct Case {
        const char* path;
        int counter;
        const char* expected;
    } cases[] = {
        {"/report.txt", 0, "/report(冲突的文件20150301-123005).txt"},
        {"/a/b/report.tar.gz", 0, "/a/b/report.tar(冲突的文件20150301-123005).gz"},
        {"/README", 0, "/README(冲突的文件20150301-123005)"},
        {"/.bashrc", 0, "/.bashrc(冲突的文件20150301-123005)"},
        {"/report.txt", 2, "/report(冲突的文件20150301-123005 2).txt"},
        {"/dir.d/file", 0, "/dir.d/file(冲突的文件20150301-123005)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VLSyncManager::conflictCopyPath(QString::fromUtf8(c.path), at, c.counter).toStdString(),
                  std::string(c.expected))
            << c.path;
    }
}

// Every conflict copy name fits in 255 bytes with its marker and counter; the stem gives way, an
// extension of up to 64 bytes stays, and no UTF-8 sequence is cut.
TEST(SyncTables, ConflictCopyNameFitsInAName) {
    const QDateTime at(QDate(2015, 3, 1), QTime(12, 30, 5));
    // The marker with counter 12, the one used below; its byte length decides how much of each
    // stem must go.
    const QString marker = QStringLiteral("(冲突的文件20150301-123005 12)");
    struct Case {
        const char* what;
        QString name;
        bool isDir;
        QString expectedTail; // what the name must end with
    } cases[] = {
        {"ascii stem, 255 bytes", QString(251, QLatin1Char('a')) + QStringLiteral(".txt"), false,
         marker + QStringLiteral(".txt")},
        {"three-byte characters", QString(83, QChar(0x6587)) + QStringLiteral(".md"), false,
         marker + QStringLiteral(".md")},
        {"four-byte characters",
         QString::fromUcs4(std::u32string(63, U'\U0001F600').c_str()) + QStringLiteral("x"), false, marker},
        {"long extension is part of the stem", QStringLiteral("a.") + QString(253, QLatin1Char('e')), false,
         marker},
        {"folder keeps its dots", QString(240, QLatin1Char('d')) + QStringLiteral(".v2"), true, marker},
    };
    for (const auto& c : cases) {
        const QString path = QStringLiteral("/dir/") + c.name;
        // Every input already fits the 255-byte limit, so any overflow comes from the marker
        // alone.
        ASSERT_LE(c.name.toUtf8().size(), 255) << c.what;
        const QString copy = VLSyncManager::conflictCopyPath(path, at, 12, c.isDir);
        const QString name = copy.mid(QStringLiteral("/dir/").size());
        EXPECT_TRUE(copy.startsWith(QStringLiteral("/dir/"))) << c.what;
        EXPECT_LE(name.toUtf8().size(), 255) << c.what;
        // The result may fall at most five bytes short of the limit, which leaves room to step
        // back to a character boundary but forbids cutting more than needed.
        EXPECT_GE(name.toUtf8().size(), 250) << c.what << ": shortened more than needed";
        EXPECT_TRUE(name.endsWith(c.expectedTail)) << c.what << ": " << name.toStdString();
        // A cut inside a UTF-8 sequence would not survive the round trip.
        EXPECT_EQ(QString::fromUtf8(name.toUtf8()), name) << c.what;
        EXPECT_FALSE(name.contains(QChar::ReplacementCharacter)) << c.what;
        // A low surrogate at the front would mean a surrogate pair had been split.
        EXPECT_FALSE(name.at(0).isLowSurrogate()) << c.what;
    }
    // A short folder name gets the marker at its end, not before a dot.
    EXPECT_EQ(VLSyncManager::conflictCopyPath(QStringLiteral("/a/photos.2024"), at, 0, true).toStdString(),
              "/a/photos.2024(冲突的文件20150301-123005)");
}

// The list is sorted and every entry ends with a slash. A path matches when it equals an entry
// without its slash or lies below it, and the comparison is case-sensitive: /AB, /C/DE and /a do
// not match.
TEST(SyncTables, ExclusionSearch) {
    const std::vector<QString> sorted = {QStringLiteral("/A/"), QStringLiteral("/C/D/"),
                                         QStringLiteral("/a b/")};
    struct Case {
        const char* path;
        bool excluded;
    } cases[] = {
        {"/A", true},     {"/A/", true}, {"/A/b", true}, {"/A/b/c.txt", true}, {"/AB", false},
        {"/B/A", false},  {"/C", false}, {"/C/D", true}, {"/C/D/e/f", true},   {"/C/DE", false},
        {"/a b/x", true}, {"/", false},  {"", false},    {"/a", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VLSyncManager::binarySearchIsInExcludePath(QString::fromUtf8(c.path), sorted), c.excluded)
            << c.path;
    }
    // An empty list excludes nothing.
    EXPECT_FALSE(VLSyncManager::binarySearchIsInExcludePath(QStringLiteral("/A/b"), {}));
}

// Normalising drops any path already covered by another entry, strips trailing slashes, drops the
// root and the empty entry, and sorts what is left. For example /B/C/D goes under /B and /A/
// becomes /A, while /AB stays beside /A because it is not beneath it.
TEST(SyncTables, NonSyncPathNormalisation) {
    struct Case {
        QStringList given;
        QStringList kept;
    } cases[] = {
        {{"/A", "/A/B"}, {"/A"}},
        {{"/A/B", "/A"}, {"/A"}},
        {{"/", ""}, {}},
        {{"/AB", "/A"}, {"/A", "/AB"}},
        {{"/B", "/A/", "/B/C/D"}, {"/A", "/B"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VLSyncManager::normalizedNonSyncPaths(c.given), c.kept) << c.given.join(',').toStdString();
    }
}
