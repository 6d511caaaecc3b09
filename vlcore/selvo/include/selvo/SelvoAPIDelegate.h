#pragma once

#include <QString>
#include <QtGlobal>

// Optional observer of the file-service client's transfers. Every method has an empty default,
// so an observer overrides only what it needs. Progress calls run on the serial progress queue
// ("com.tavrin.selvo.progress"), where the running totals are summed; the chunk calls run on the
// main queue. The client holds the delegate without owning it: clear it (setAPIDelegate(nullptr),
// which waits for a report in progress) or destroy the client before the delegate is destroyed.
class SelvoAPIDelegate {
public:
    virtual ~SelvoAPIDelegate() = default;

    // bytesUploaded: just sent; totalBytesUploaded: sent so far for this file;
    // totalBytesExpectedToUpload: the file's size.
    virtual void uploadProgressWithFilePath(const QString& filePath, qint64 bytesUploaded,
                                            qint64 totalBytesUploaded, qint64 totalBytesExpectedToUpload) {
        Q_UNUSED(filePath)
        Q_UNUSED(bytesUploaded)
        Q_UNUSED(totalBytesUploaded)
        Q_UNUSED(totalBytesExpectedToUpload)
    }
    // After each chunk the service stored (sent or only committed).
    virtual void sendUploadedChunkId(const QString& selvoId, qint64 chunkNumber, qint64 totalChunkNumber,
                                     const QString& md5) {
        Q_UNUSED(selvoId)
        Q_UNUSED(chunkNumber)
        Q_UNUSED(totalChunkNumber)
        Q_UNUSED(md5)
    }
    // path: the destination asked for; extraPath: the caller's tag for the download.
    virtual void downloadProgressWithPath(const QString& path, const QString& extraPath, qint64 bytesWritten,
                                          qint64 totalBytesWritten, qint64 totalBytesExpectedToWrite) {
        Q_UNUSED(path)
        Q_UNUSED(extraPath)
        Q_UNUSED(bytesWritten)
        Q_UNUSED(totalBytesWritten)
        Q_UNUSED(totalBytesExpectedToWrite)
    }
    // After each downloaded chunk was written (chunked downloads only).
    virtual void sendDownloadedChunkId(const QString& chunkId, qint64 chunkNumber, qint64 totalChunkNumber,
                                       const QString& md5) {
        Q_UNUSED(chunkId)
        Q_UNUSED(chunkNumber)
        Q_UNUSED(totalChunkNumber)
        Q_UNUSED(md5)
    }
};
