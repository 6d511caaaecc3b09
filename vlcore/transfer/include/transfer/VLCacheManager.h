#pragma once

#include "actions/VLTransferInterfaces.h"

#include <QString>
#include <optional>

// The cache of files removed from the Vorlen folder because the server deleted them, kept by
// content id so that a file moved on the server (deleted here, created there) is moved back from
// the cache instead of downloaded. Lives in "Cache" inside the program's data folder (mode 0700)
// and is emptied whenever a synchronisation finishes. Stateless besides its folder: safe on any
// thread.
class VLCacheManager : public VLCacheManaging {
public:
    static VLCacheManager& sharedManager();

    // A cache in the given folder (tests); the shared one uses the program's data folder.
    explicit VLCacheManager(QString folder = {});

    // The cache folder, created when missing; empty when it cannot be created.
    QString cacheFolder() const;

    // The cache file of gcid when a readable regular file of that name exists. A gcid that is not
    // 40 hexadecimal digits names nothing.
    std::optional<QString> fetchFileWithGCID(const QString& gcid) override;

    // Removes the file at fullPath from the Vorlen folder by moving it into the cache under gcid,
    // then checks that the moved file is still what record describes (the store's facts of it).
    // A file that changed (an edit not yet uploaded) goes back, is announced with
    // "VLShouldProcessUrlNotification" so that it is indexed and uploaded again, and the answer is
    // Changed. Without a valid gcid, a cache folder or a move within one file system nothing is
    // done: Unavailable. The file is never removed without being taken.
    VLCacheTake deleteFileAtURL(const QString& fullPath, const QString& gcid,
                                const VLFileRecord& record) override;

    // Removes the whole cache folder.
    void cleanCacheDirectory() override;

private:
    QString m_folder;
};
