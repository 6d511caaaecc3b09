#include "sync/VLSyncManager.h"

#include <gtest/gtest.h>

TEST(SyncTables, ConflictCopyName) {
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
    EXPECT_FALSE(VLSyncManager::binarySearchIsInExcludePath(QStringLiteral("/A/b"), {}));
}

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
