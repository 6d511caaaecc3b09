#pragma once

#include "platform/VLError.h"

#include <QDateTime>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

class VLUserDefaults;

// The public facts of a project on the feedback and crash-report service.
struct RuvikProjectInfo {
    QString slug;
    QString appStoreUrl;    // "app_store_url"
    QString lastestVersion; // "lastest_version", spelled as the service spells it
};

// The client of the feedback and crash-report service. At start-up it uploads the crash reports
// this program's crash handler wrote since the last upload, and deletes them; the feedback page is
// the project's web form. Main queue only, except installCrashHandler().
class Ruvik {
public:
    // The shared reporter, created by the first call; later calls return it whatever slug they pass.
    static Ruvik& sharedRuvikWithProjectSlug(const QString& slug);
    static Ruvik* sharedRuvik(); // null before the first creation

    // For tests: a reporter with its own service address, preferences, report folder and program.
    Ruvik(const QString& slug, const QString& serviceURL, VLUserDefaults& defaults,
          const QString& reportsDirectory, const QString& executableName);
    ~Ruvik();

    static constexpr const char* kLastReportDateKey = "com.ruvik.lastReportData";

    const QString& projectSlug() const { return m_slug; }
    QUrl projectURL() const;
    QUrl feedbackWebURL() const;
    const std::optional<RuvikProjectInfo>& project() const { return m_project; }
    // "<short version>.<build number>"
    static QString appVersion();

    // Uploads the reports newer than the last uploaded one (oldest first) and deletes every report
    // of this program. Returns at once; uploads run asynchronously and are not retried. On the
    // very first run nothing older is sent.
    void reportCrashIfNeeded();
    // completion(success, info, error) on the main queue.
    void fetchProjectInfoWithCompletion(
        std::function<void(bool, const std::optional<RuvikProjectInfo>&, const VLError&)> completion);

    // For tests: told of each upload's end (the report's file name and the HTTP status, 0 without
    // an answer).
    void setUploadObserver(std::function<void(const QString& fileName, int status)> observer);

    // $XDG_STATE_HOME/<bundle id>/DiagnosticReports
    static QString crashReportsDirectory();
    // Installs the crash handler for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT: on a crash it
    // writes "<executable>_<seconds since 1970>_<pid>.crash" into the folder (created 0700 now),
    // then lets the signal take its default course. Defaults: the folder above and this process's
    // executable name. False when the folder cannot be created or a handler cannot be installed.
    static bool installCrashHandler(const QString& directory = QString(),
                                    const QString& executableName = QString());

private:
    void uploadReport(const QString& fileName, const QByteArray& log, const QDateTime& modified);

    QString m_slug;
    QString m_serviceURL;
    VLUserDefaults* m_defaults;
    QString m_reportsDirectory;
    QString m_executableName;
    std::optional<RuvikProjectInfo> m_project;
    std::function<void(const QString&, int)> m_uploadObserver;
};
