/*
 * Keeps the content of files the server deleted in a cache folder, each under its lowercased
 * content id, so a later fetch by that id can find it. The folder is the one given at
 * construction, or the application support path's "Cache" folder, and is ensured with mode 0700 on
 * each use. Fetching and taking return nothing or Unavailable when the id is invalid or the folder
 * cannot be made; cleaning removes the whole folder.
 */
#include "transfer/VLCacheManager.h"

#include "VLLocalFileOps.h"
#include "env/VLEnvironmentInfo.h"
#include "platform/VLPaths.h"
#include "transfer/VLTransferEnvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

VLCacheManager& VLCacheManager::sharedManager() {
    static VLCacheManager manager;
    return manager;
}

VLCacheManager::VLCacheManager(QString folder) : m_folder(std::move(folder)) {}

QString VLCacheManager::cacheFolder() const {
    const QString folder = m_folder.isEmpty()
                               ? VLEnvironmentInfo::applicationSupportPath() + QStringLiteral("/Cache")
                               : m_folder;
    // An empty result means the folder could not be ensured, and every caller then treats the
    // cache as unavailable.
    return VLPaths::ensureDirectory(folder, 0700) ? folder : QString();
}

std::optional<QString> VLCacheManager::fetchFileWithGCID(const QString& gcid) {
    if (!VLLocalFileOps::isValidGcid(gcid)) {
        return std::nullopt;
    }
    const QString folder = cacheFolder();
    if (folder.isEmpty()) {
        return std::nullopt;
    }
    const QString path = folder + QLatin1Char('/') + gcid.toLower();
    // lstat does not follow links, so a symlink named like the id counts as absent, as does
    // anything that is not a readable regular file.
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::access(QFile::encodeName(path).constData(), R_OK) != 0) {
        return std::nullopt;
    }
    return path;
}

VLCacheTake VLCacheManager::deleteFileAtURL(const QString& fullPath, const QString& gcid,
                                            const VLFileRecord& record) {
    if (!VLLocalFileOps::isValidGcid(gcid)) {
        return VLCacheTake::Unavailable;
    }
    const QString folder = cacheFolder();
    if (folder.isEmpty()) {
        return VLCacheTake::Unavailable;
    }
    // The server deleted the version the store knows. Moved first and checked after, so content
    // written since it was recorded (not yet uploaded: the user's newest work) never lands in the
    // cache under the old content id; it stays and goes up again as a new file.
    const QString target = folder + QLatin1Char('/') + gcid.toLower();
    switch (VLTakeFileIfUnchanged(QFile::encodeName(fullPath), QFile::encodeName(target), record)) {
    case VLFileTake::Taken:
        return VLCacheTake::Taken;
    case VLFileTake::Changed:
        // The file differs from the recorded version, so it is left in place and looked at again
        // as a local change.
        VLTransferNotifications::postShouldProcessUrl(fullPath);
        return VLCacheTake::Changed;
    case VLFileTake::NotMoved:
        break;
    }
    return VLCacheTake::Unavailable;
}

void VLCacheManager::cleanCacheDirectory() {
    // The folder is resolved without cacheFolder(), so it is not created only to be removed.
    const QString folder = m_folder.isEmpty()
                               ? VLEnvironmentInfo::applicationSupportPath() + QStringLiteral("/Cache")
                               : m_folder;
    QDir(folder).removeRecursively();
}
