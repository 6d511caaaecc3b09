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
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::access(QFile::encodeName(path).constData(), R_OK) != 0) {
        return std::nullopt;
    }
    return path;
}

bool VLCacheManager::deleteFileAtURL(const QString& fullPath, const QString& gcid) {
    if (!VLLocalFileOps::isValidGcid(gcid)) {
        return false;
    }
    const QString folder = cacheFolder();
    if (folder.isEmpty()) {
        return false;
    }
    // The server deleted the version the store knows. Content written since (not yet indexed, so
    // not yet uploaded) is the user's newest work: it stays and goes up again as a new file.
    const QString actual = VLLocalFileOps::gcidOfFile(fullPath);
    if (actual.isEmpty()) {
        return false; // gone or unreadable: nothing to keep and nothing to delete
    }
    if (actual != gcid.toLower()) {
        VLTransferNotifications::postShouldProcessUrl(fullPath);
        return false;
    }
    const QString target = folder + QLatin1Char('/') + gcid.toLower();
    if (VLLocalFileOps::moveIntoPlace(fullPath, target)) {
        return true;
    }
    QFile::remove(fullPath);
    return false;
}

void VLCacheManager::cleanCacheDirectory() {
    const QString folder = m_folder.isEmpty()
                               ? VLEnvironmentInfo::applicationSupportPath() + QStringLiteral("/Cache")
                               : m_folder;
    QDir(folder).removeRecursively();
}
