#pragma once

#include "http/AFHTTPClient.h"
#include "selvo/SelvoAPIDelegate.h"
#include "selvo/SelvoConfig.h"
#include "selvo/SelvoErrors.h"
#include "selvo/SelvoModels.h"

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// Milliseconds since 1970 (seconds x 1000, truncated).
quint64 selvo_unixTimestamp();
// Reads hex text two digits at a time, one byte each.
QByteArray selvo_dataWithHexString(const QString& hex);
// A new, empty file with a unique name ("selvotemp.XXXXXX") in the program's private temporary
// folder (mode 0700); empty when it cannot be created.
QString selvo_genTempPath();

// A finished download: the complete file, checked against the size and MD5 (and the content id,
// when the service names it) that the service's file meta announced, waiting in the private
// temporary folder. The caller moves it into place with moveDownloadedFile (one rename on the
// same file system) or deletes it; the client never writes the destination itself, so a
// half-written file never shows under the destination path.
struct SelvoDownloadResult {
    QString selvoId;
    QString destination;   // the path the download was asked for
    QString temporaryPath; // the complete file
    qint64 size = 0;
    QString md5;          // 32 lowercase hex digits of the bytes in temporaryPath, hashed as they arrived
    QString gcid;         // 40 lowercase hex digits, the content id of the same bytes
    bool chunked = false; // came chunk by chunk (files above wholeFileDownloadLimit)
};

// Running totals of what the client exchanged with the service (for status figures and tests).
struct SelvoClientStatistics {
    quint64 tokenFetches = 0;    // token requests that succeeded
    quint64 contentHits = 0;     // uploads the service already held (nothing sent)
    quint64 filesSent = 0;       // small files sent in one request
    quint64 chunksSent = 0;      // chunk bodies sent
    quint64 chunksCommitted = 0; // chunks the service held, only committed
    quint64 bytesSent = 0;       // file bytes sent in small-file and chunk bodies
    quint64 bytesReceived = 0;   // file bytes received by downloads
};

// The one client of the Selvo file service: configuration and credentials, the access token (kept
// fresh by a timer while the API host is reachable, and checked before every request), request
// signing, reply decoding, and the upload and download machinery.
//
// Threads. Every public method may be called from any thread. Success and failure callbacks run on
// the main queue; each operation started calls exactly one of them exactly once, also when it is
// cancelled (failure with SelvoErrorCancelled). The work itself runs on the client's own worker
// queues and never blocks the main queue. Every request carries the configured time-out.
//
// Failures: see SelvoErrors.h. SelvoIsTransientError() tells failures worth retrying later (5xx,
// time-outs, dropped or truncated connections) from final ones (404: the content is gone).
class HttpSelvoClient : public AFHTTPClient {
public:
    using Fail = std::function<void(const VLError& error)>;
    using TransactionSuccess = std::function<void(const SelvoTransaction& transaction)>;
    using DownloadSuccess = std::function<void(const SelvoDownloadResult& result)>;

    HttpSelvoClient(); // onlineConfig()
    explicit HttpSelvoClient(const SelvoConfig& config);
    ~HttpSelvoClient() override; // cancels every transfer (no callbacks after destruction)

    const SelvoConfig& config() const { return m_config; }

    // ---- credentials (apply to the next request) --------------------------------------------
    void setAppKey(const QString& appKey, const QString& appSecret);
    void setAcl(const QString& acl);
    void setUid(const QString& uid); // the user's numeric id in decimal
    QString appKey() const;
    QString uid() const;
    QString acl() const;
    // Not owned; see SelvoAPIDelegate.
    void setAPIDelegate(SelvoAPIDelegate* delegate);

    // ---- token ------------------------------------------------------------------------------
    // Fetches a token when needRefreshToken() holds and reports that fetch (success with the new
    // token); otherwise success at once with nothing. Concurrent callers share one fetch.
    void checkTokenWithSuccess(std::function<void(const std::optional<SelvoToken>&)> success, Fail fail);
    // GET token with appKey, timestamp and signature = MD5(appKey + timestamp + appSecret).
    // Success stores the token; a failure leaves the stored token unchanged.
    void getTokenWithAppKey(const QString& appKey, const QString& appSecret,
                            std::function<void(const SelvoToken&)> success, Fail fail);
    // True unless a non-empty token is stored whose expiry is more than the refresh margin
    // (five minutes) away. A reply with code 401 (token refused) drops the stored token.
    bool needRefreshToken() const;
    QString selvoToken() const;
    quint64 tokenExpireTime() const;
    // The repeating refresh timer (main queue); the client starts it at set-up and follows the
    // API host's reachability ("com.halvex.t.selvo.ApiHostReachabilityChanged", "flags" bit 2).
    void startRefreshTokenTimer();
    void stopRefreshTokenTimer();
    bool isRefreshTokenTimerRunning() const;

    // ---- signing and decoding ----------------------------------------------------------------
    // {"token": current token}; with a prefix also "timestamp" (ms) and "acl" =
    // MD5(prefix + timestamp + uid + acl name + appSecret), and the client's "Cookie" header
    // becomes "SELVO_UID=<uid>;SELVO_ACL=<acl name>" for this and every later request.
    QVariantMap parametersWithACLPrefix(const std::optional<QString>& prefix);
    static QString aclSignature(const QString& prefix, quint64 timestamp, const QString& uid,
                                const QString& acl, const QString& appSecret);
    static QString tokenSignature(const QString& appKey, quint64 timestamp, const QString& appSecret);
    // The decoded object; nothing and *error when the bytes are not a JSON object (707) or the
    // object carries a non-zero "code" (that code, "msg" = the reply's message or "").
    static std::optional<QJsonObject> JSONDictWithData(const QByteArray& data, VLError* error = nullptr);
    // The endpoint table: version key ("1_0", "1_1", "1_2") -> endpoint name -> absolute URL.
    const QMap<QString, QMap<QString, QString>>& APIVersionDict() const { return m_endpoints; }
    // The URL at a key path such as "1_0.kSelvoTokenPath"; empty when unknown.
    QString endpointURL(const QString& keyPath) const;

    // ---- upload -----------------------------------------------------------------------------
    // Puts the file at path (absolute) on the service and returns its record (selvoId = file id).
    // With a gcid or MD5 the service is asked first and nothing is sent when it holds the content;
    // a file up to smallFileUploadLimit goes in one multipart request; a larger one as a transaction
    // of 4 MiB chunks, up to maxUploadConcurrentCount at once, each asked for by its hashes first
    // (a chunk the service holds is only committed) and tried chunkRetryCount times, a second
    // apart. Chunks are read from disk while they are sent: memory stays within a small buffer per
    // chunk in flight. A failed chunk fails the upload with 706 (transient when the chunk's last
    // failure was). fileName names the multipart part (defaults to the path's last component).
    void uploadFileWithPath(const QString& path, const QString& fileName, const QString& gcid,
                            const QString& md5, TransactionSuccess success, Fail fail);
    // The same without the content check.
    void uploadFileWithPath(const QString& path, const QString& fileName, TransactionSuccess success,
                            Fail fail);
    // GET file head: success with the service's record when it holds content with these hashes.
    // Neither hash: failure 400 at once. A service without the content answers 404.
    void queryFileWithMd5(const QString& md5, const QString& gcid, const QString& ext,
                          TransactionSuccess success, Fail fail);
    // Cancels every upload of this local path; each ends with failure SelvoErrorCancelled.
    // completion(true) when something was cancelled; runs on the main queue.
    void cancelUploadWithPath(const QString& path, std::function<void(bool)> completion);
    void cancelAllUpload();

    // ---- download ---------------------------------------------------------------------------
    // Fetches file selvoId into a temporary file for destination (see SelvoDownloadResult). The
    // file meta comes first (its size picks the road); up to wholeFileDownloadLimit the body comes
    // in one request that resumes a partial temporary file of the same destination and file id
    // ("Range" from its last byte), else chunk by chunk, one 4 MiB chunk per request, in order,
    // each record's length, number and MD5 checked, resuming after the chunks already held. The
    // bytes are hashed as they arrive and the file is checked before success. A verification
    // failure (708) removes the temporary file, so the next attempt starts afresh; a transient
    // failure keeps it for resuming. extraPath goes only to the delegate; source, when not empty,
    // is sent as "source" (the service's meaning: "vorlen" names a content id).
    void downloadFileWithId(const QString& selvoId, const QString& destination, const QString& extraPath,
                            const QString& source, DownloadSuccess success, Fail fail);
    // GET file meta for the ids (signed with them joined by "|"); items that fail to map are skipped.
    void getFileMetaWithId(const QStringList& selvoIds,
                           std::function<void(const std::vector<SelvoFileMetadata>&)> success, Fail fail);
    // Cancels every download of this file id; each ends with failure SelvoErrorCancelled. A
    // cancelled download keeps its temporary file, so a later download continues it.
    void cancelDownloadWithSelvoId(const QString& selvoId, std::function<void(bool)> completion);
    void cancelAllDownload();

    // The temporary file a download of selvoId for destination uses (in temporaryFolder); empty
    // when the folder cannot be created. Its name is 32 lower-case hexadecimal digits.
    QString temporaryPathForDownload(const QString& selvoId, const QString& destination) const;
    // The private folder of those files (temporaryFolder, else one in the cache folder); empty when
    // it cannot be created.
    QString temporaryFolderForDownloads() const;
    // Moves a finished download into place: one rename when both lie on one file system,
    // otherwise a copy into a unique hidden file beside target, flushed, then one rename. The
    // target is replaced. False and *error (SelvoErrorLocalFile) on failure; the source then stays.
    static bool moveDownloadedFile(const QString& temporaryPath, const QString& target, VLError* error);

    SelvoClientStatistics statistics() const;

    // Opaque state shared with the client's operations and their worker threads.
    struct Private;

private:
    void setupWithConfig(const SelvoConfig& config);
    void refreshTimerCallback();
    void setupReachbilityForHost(const QString& host, quint16 port);

    SelvoConfig m_config;
    QMap<QString, QMap<QString, QString>> m_endpoints; // fixed after set-up
    std::shared_ptr<Private> d;                        // the machinery; the destructor waits for its workers
};
