#pragma once

#include "platform/VLError.h"

#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class VLUserNotifier;

// One entry of an update feed (an RSS "appcast").
struct SUAppcastItem {
    QString title;
    QString versionString;        // the build number the feed offers ("sparkle:version")
    QString displayVersionString; // the version shown to people ("sparkle:shortVersionString")
    QUrl infoURL;                 // the release's page ("link"), may be empty
    QUrl fileURL;                 // the enclosure's address
    // The page offered to the user: the release page, else the download itself.
    QUrl downloadPageURL() const { return infoURL.isValid() && !infoURL.isEmpty() ? infoURL : fileURL; }
};

// Why a check failed (transport failures keep the HTTP layer's domain and code); what the user
// reads comes from the error texts' table.
inline constexpr const char* SUUpdaterErrorDomain = "com.vorlen.updater";
enum SUUpdaterErrorCode : qint64 {
    SUUpdaterErrorNoFeedURL = 1,       // no usable address for the update feed
    SUUpdaterErrorFeedTooLarge = 2,    // the answer is far larger than any feed
    SUUpdaterErrorFeedNotReadable = 3, // not well-formed XML
    SUUpdaterErrorFeedNotRSS = 4,      // XML, but not an RSS feed
};

// The update checker. It fetches the feed, compares the newest entry's build with this build's and
// offers the release page; installing is the system package manager's job. A check the user asked
// for answers in every case; background checks (at start-up and daily) speak only when a newer
// version exists. Main queue only.
class SUUpdater {
public:
    static SUUpdater& sharedUpdater();
    SUUpdater();
    ~SUUpdater();

    // The feed's address: the deployment's update server with the stable or development path.
    void setFeedURL(const QUrl& url);
    QUrl feedURL() const { return m_feedURL; }
    static QUrl feedURLForPath(const QString& feedPath);

    // With automatic checks on, a background check runs once a day.
    void setAutomaticallyChecksForUpdates(bool enabled);
    bool automaticallyChecksForUpdates() const { return m_automatic; }
    void checkForUpdatesInBackground();
    // The newer entry if there is one, and why the check failed (no error on success).
    using CheckCompletion = std::function<void(const std::optional<SUAppcastItem>&, const VLError&)>;
    // A check the user asked for: the answer goes to done only, whatever it is.
    void checkForUpdates(CheckCompletion done);

    // Background checks that find an entry newer than this build call the handler on the main
    // queue; failures and "nothing new" stay silent.
    void setUpdateFoundHandler(std::function<void(const SUAppcastItem&)> handler);
    // The handler that tells the user through a notification whose click opens the download page.
    static std::function<void(const SUAppcastItem&)>
    notifyingHandler(std::shared_ptr<VLUserNotifier> notifier);
    static QString notificationText(const SUAppcastItem& item);
    // This build's number (the build's own by default; tests set it).
    void setCurrentVersion(const QString& buildNumber) { m_currentVersion = buildNumber; }

    // The entries of a feed; an empty list and *error when it is not a readable feed. Entries
    // without a version or with a page that is not http(s) are left out.
    static std::vector<SUAppcastItem> parseAppcast(const QByteArray& xml, QString* error = nullptr);
    static std::vector<SUAppcastItem> parseFeed(const QByteArray& xml, VLError* failure);
    // The newest entry that is newer than currentVersion, if any.
    static std::optional<SUAppcastItem> bestUpdate(const std::vector<SUAppcastItem>& items,
                                                   const QString& currentVersion);
    // Orders version texts the way release numbers read: "1.10" > "1.9", "1.0" > "1.0b2".
    // Negative, zero or positive as a is older than, equal to or newer than b.
    static int compareVersions(const QString& a, const QString& b);

private:
    void scheduleNextCheck();
    void runCheck(CheckCompletion done);

    QUrl m_feedURL;
    bool m_automatic = false;
    bool m_checkScheduled = false;
    QString m_currentVersion;
    std::function<void(const SUAppcastItem&)> m_updateFound;
};
