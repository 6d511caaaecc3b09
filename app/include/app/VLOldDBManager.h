#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// Carries the two settings that matter over from the previous generation of the client: the
// folders a user excluded from sync and the location of the user's Vorlen folder. The previous
// generation kept, per user, "<path>/<uid>/filecache.db" and "<path>/<uid>/pref.db", where path is
// its data folder with "Vorlen" appended. After the migration the old per-user folder is deleted,
// so it runs at most once per user. Everything read from the old files is validated first: an
// exclusion must be a clean node path ("/a/b"), the folder a clean absolute path; anything else is
// left out. Main queue only (the migration is synchronous and short).
class VLOldDBManager {
public:
    // Where the migrated settings go: the sync manager's exclusions (applied without a new sync
    // pass) and the current user's Vorlen folder.
    struct Hooks {
        std::function<void(const QStringList& nodePaths)> setNonSyncPaths;
        std::function<void(const QString& vorlenPath)> setVorlenPath;
    };

    // databasePath: the previous generation's data folder; path() is it with "Vorlen" appended.
    VLOldDBManager(quint64 uid, const QString& databasePath, Hooks hooks = {});

    // $XDG_DATA_HOME/<previous generation's bundle id>
    static QString previousGenerationDataPath();

    quint64 uid() const { return m_uid; }
    const QString& path() const { return m_path; }

    // Reads what there is, hands it to the hooks and deletes the old per-user folder. Nothing when
    // the user id is 0 or there is no old folder; a value that cannot be read is skipped.
    void transferOldVorlenDatabaseToNewVersionEnvironment();

    // Both call the completion before they return: (false, none) when the database cannot be
    // opened, else (true, value), where a missing or empty value (or nothing valid) gives none.
    void fetchUnsyncListWithCompletion(
        const std::function<void(bool, const std::optional<QStringList>&)>& completion);
    void
    fetchVorlenPathWithCompletion(const std::function<void(bool, const std::optional<QString>&)>& completion);

    bool isDatabasePathExist() const;
    bool isFileCacheDBExist() const;
    bool isPrefDBExist() const;
    // Deletes the per-user folder (a symbolic link in its place is removed, never followed);
    // a folder already gone counts as success.
    bool clearOldDatabase();

    // The checks applied to values from the old files.
    static bool isValidExcludedPath(const QString& nodePath);
    static bool isValidFolderPath(const QString& path);

private:
    QString userFolder() const;
    QString fileCacheDBPath() const;
    QString prefDBPath() const;

    quint64 m_uid;
    QString m_path;
    Hooks m_hooks;
};
