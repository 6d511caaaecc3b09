/*
 * Moves one user's settings from the previous generation's databases into the current program. It
 * reads the selective-sync ignore list from filecache.db and the sync folder from pref.db, both
 * under <databasePath>/Vorlen/<uid>. Invalid entries are dropped, and what is left goes to the
 * optional hooks. The user folder is then deleted.
 * transferOldVorlenDatabaseToNewVersionEnvironment is the entry point; the fetch methods call
 * their completion before returning, so the hooks have already run when the folder is removed.
 */
#include "app/VLOldDBManager.h"

#include "actions/VLServerPath.h"
#include "env/VLBuildInfo.h"
#include "platform/VLPaths.h"
#include "sqlite/VLSqliteDatabase.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// The first column of the first row of one query, as text; false when the database cannot be opened.
bool readConfigValue(const QString& file, const QString& sql, std::optional<QString>* value) {
    VLSqliteDatabase db(file);
    if (db.open(VLSqliteDatabase::OpenMode::ReadOnly)) {
        return false;
    }
    *value = db.stringForQuery(sql);
    db.close();
    return true;
}

} // namespace

VLOldDBManager::VLOldDBManager(quint64 uid, const QString& databasePath, Hooks hooks)
    : m_uid(uid), m_hooks(std::move(hooks)) {
    // An empty databasePath leaves m_path empty, which makes isDatabasePathExist false and so
    // turns the transfer into a no-op.
    if (!databasePath.isEmpty()) {
        m_path = databasePath + QStringLiteral("/Vorlen");
    }
}

QString VLOldDBManager::previousGenerationDataPath() {
    return VLPaths::dataHome() + QLatin1Char('/') + QString::fromLatin1(VLBuildInfo::kLegacyBundleIdentifier);
}

QString VLOldDBManager::userFolder() const {
    // With m_path "/data/Vorlen" and uid 42 this gives "/data/Vorlen/42".
    return m_path + QLatin1Char('/') + QString::number(m_uid);
}
QString VLOldDBManager::fileCacheDBPath() const {
    return userFolder() + QStringLiteral("/filecache.db");
}
QString VLOldDBManager::prefDBPath() const {
    return userFolder() + QStringLiteral("/pref.db");
}

bool VLOldDBManager::isDatabasePathExist() const {
    const QFileInfo info(userFolder());
    // isSymLink is checked too because exists() follows the link, so a dangling link would
    // otherwise count as absent and never be removed.
    return !m_path.isEmpty() && (info.exists() || info.isSymLink());
}
bool VLOldDBManager::isFileCacheDBExist() const {
    return QFileInfo(fileCacheDBPath()).isFile();
}
bool VLOldDBManager::isPrefDBExist() const {
    return QFileInfo(prefDBPath()).isFile();
}

bool VLOldDBManager::isValidExcludedPath(const QString& nodePath) {
    return VLServerPath::isValidNodePath(nodePath);
}

bool VLOldDBManager::isValidFolderPath(const QString& path) {
    // "/" fails the size check; U+FFFD is the replacement character left where text did not
    // decode.
    if (!path.startsWith(QLatin1Char('/')) || path.size() < 2 || path.contains(QChar(0xFFFD))) {
        return false;
    }
    for (QChar c : path) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
            return false;
        }
    }
    const QStringList components = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // A path of slashes only, such as "//", passes the checks above but has no components.
    if (components.isEmpty()) {
        return false;
    }
    for (const QString& component : components) {
        // Refusing "." and ".." keeps the later cleanPath from changing which folder is meant:
        // "/a/../b" is rejected rather than turned into "/b".
        if (component == QLatin1String(".") || component == QLatin1String("..")) {
            return false;
        }
    }
    return true;
}

void VLOldDBManager::fetchUnsyncListWithCompletion(
    const std::function<void(bool, const std::optional<QStringList>&)>& completion) {
    std::optional<QString> value;
    if (!readConfigValue(fileCacheDBPath(),
                         QStringLiteral("select value from config where key='selective_sync_ignore_list'"),
                         &value)) {
        completion(false, std::nullopt);
        return;
    }
    QStringList paths;
    if (value) {
        // One bad entry is left out; the others still count.
        for (const QString& path : value->split(QLatin1Char('|'), Qt::SkipEmptyParts)) {
            if (isValidExcludedPath(path)) {
                paths << path;
            }
        }
    }
    // No row and no valid entry both end as success with nullopt, so the caller's hook is not
    // called.
    completion(true, paths.isEmpty() ? std::nullopt : std::optional<QStringList>(paths));
}

void VLOldDBManager::fetchVorlenPathWithCompletion(
    const std::function<void(bool, const std::optional<QString>&)>& completion) {
    std::optional<QString> value;
    if (!readConfigValue(prefDBPath(), QStringLiteral("select value from config where key='vorlen_path'"),
                         &value)) {
        completion(false, std::nullopt);
        return;
    }
    if (!value || !isValidFolderPath(*value)) {
        completion(true, std::nullopt);
        return;
    }
    // cleanPath folds repeated and trailing slashes: "/home/u//Vorlen/" becomes "/home/u/Vorlen".
    completion(true, QDir::cleanPath(*value));
}

bool VLOldDBManager::clearOldDatabase() {
    const QString folder = userFolder();
    const QFileInfo info(folder);
    // A link is removed as a link, so the folder it points to is left untouched.
    if (info.isSymLink()) {
        return QFile::remove(folder);
    }
    // A folder that is already gone counts as cleared.
    if (!info.exists()) {
        return true;
    }
    return QDir(folder).removeRecursively();
}

void VLOldDBManager::transferOldVorlenDatabaseToNewVersionEnvironment() {
    // A uid of 0 is never migrated.
    if (m_path.isEmpty() || m_uid == 0 || !isDatabasePathExist()) {
        return;
    }
    // The databases are read only through a real folder; a link in its place is just removed.
    if (!QFileInfo(userFolder()).isSymLink()) {
        if (isFileCacheDBExist()) {
            fetchUnsyncListWithCompletion([this](bool ok, const std::optional<QStringList>& paths) {
                if (ok && paths && m_hooks.setNonSyncPaths) {
                    m_hooks.setNonSyncPaths(*paths);
                }
            });
        }
        if (isPrefDBExist()) {
            fetchVorlenPathWithCompletion([this](bool ok, const std::optional<QString>& path) {
                if (ok && path && m_hooks.setVorlenPath) {
                    m_hooks.setVorlenPath(*path);
                }
            });
        }
    }
    // Runs after both reads have delivered their values, and also when the user folder is only a
    // link.
    clearOldDatabase();
}
