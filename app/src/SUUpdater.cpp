/*
 * Checks an RSS update feed for a build newer than the one running. sharedUpdater creates the
 * single instance and points its feed URL at the path chosen by the beta preference, following
 * later changes of that path. runCheck downloads the feed, parseFeed turns the XML into items and
 * keeps only those with a version and a web download page, and bestUpdate uses compareVersions to
 * pick the highest version above the current build number. Automatic checks repeat daily on the
 * main queue while enabled and pass only a found update to the update-found handler, while
 * checkForUpdates hands both the result and any error to its caller.
 */
#include "app/SUUpdater.h"

#include "account/VLClientInterfaces.h"
#include "env/VLBuildInfo.h"
#include "env/VLDeployment.h"
#include "env/VLUserDefaults.h"
#include "http/AFHTTPRequestOperation.h"
#include "platform/VLDispatch.h"

#include <QXmlStreamReader>

namespace {

// 24 h × 3600 s × 1000 = 86,400,000 ms between automatic checks.
constexpr int kCheckIntervalMs = 24 * 60 * 60 * 1000;
// 1 << 20 = 1,048,576 bytes; any larger response is rejected before it is parsed.
constexpr qint64 kMaxFeedBytes = 1 << 20;
// Namespace URI that marks the version elements and attributes; parseFeed compares each element's
// namespace against it.
const QString kSparkleNamespace = QStringLiteral("http://www.andymatuschak.org/xml-namespaces/sparkle");

// A failed check: what the user reads comes from the error texts' table, the detail stays with the
// error for logs.
VLError checkFailure(SUUpdaterErrorCode code, const QString& detail = QString()) {
    return VLError(QString::fromLatin1(SUUpdaterErrorDomain), code,
                   {{QString::fromLatin1(VLError::kDebugDescriptionKey), detail}});
}

// The kinds of run a version string is cut into before comparing.
enum class PartType { Number, String, Separator };

// Digits are Number; '.', '-', '_' and whitespace are Separator; everything else, letters
// included, is String.
PartType typeOf(QChar c) {
    if (c.isDigit()) {
        return PartType::Number;
    }
    if (c == QLatin1Char('.') || c == QLatin1Char('-') || c == QLatin1Char('_') || c.isSpace()) {
        return PartType::Separator;
    }
    return PartType::String;
}

// Example: "1.10b2" gives Number "1", Separator ".", Number "10", String "b", Number "2".
std::vector<std::pair<PartType, QString>> splitVersion(const QString& version) {
    std::vector<std::pair<PartType, QString>> parts;
    for (QChar c : version) {
        const PartType type = typeOf(c);
        // Separators stand alone, so "1..2" has two of them; digits and letters form runs.
        if (!parts.empty() && parts.back().first == type && type != PartType::Separator) {
            parts.back().second += c;
        } else {
            parts.push_back({type, QString(c)});
        }
    }
    return parts;
}

// Compares digit runs of any length as text, so no integer can overflow: leading zeros are
// stripped down to one digit, the shorter run is smaller, and equal lengths compare character by
// character. "007" vs "10" becomes "7" vs "10", so the result is -1. Equal-length results are only
// negative, zero or positive.
int compareNumbers(QString a, QString b) {
    while (a.size() > 1 && a.startsWith(QLatin1Char('0'))) {
        a.remove(0, 1);
    }
    while (b.size() > 1 && b.startsWith(QLatin1Char('0'))) {
        b.remove(0, 1);
    }
    if (a.size() != b.size()) {
        return a.size() < b.size() ? -1 : 1;
    }
    return a.compare(b);
}

// Only http or https with a non-empty host passes; it gates the feed address as well as each
// item's links.
bool isWebURL(const QUrl& url) {
    return url.isValid() &&
           (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http")) &&
           !url.host().isEmpty();
}

} // namespace

// Created on the first call and never deleted. The observer keeps the feed URL in step with later
// feed path changes.
SUUpdater& SUUpdater::sharedUpdater() {
    static SUUpdater* updater = [] {
        auto* u = new SUUpdater();
        VLUserDefaults& defaults = VLUserDefaults::sharedInstance();
        u->setFeedURL(feedURLForPath(VLUserDefaults::feedPathForBeta(defaults.updateToBeta())));
        defaults.setFeedPathObserver([u](const QString& path) { u->setFeedURL(feedURLForPath(path)); });
        return u;
    }();
    return *updater;
}

// The build number is the version compared against each item's versionString, not against its
// display version.
SUUpdater::SUUpdater() : m_currentVersion(QString::fromLatin1(VLBuildInfo::buildNumber())) {}
SUUpdater::~SUUpdater() = default;

QUrl SUUpdater::feedURLForPath(const QString& feedPath) {
    QString base = VLDeployment::current().updateURL;
    while (base.endsWith(QLatin1Char('/'))) {
        base.chop(1);
    }
    return QUrl(base + feedPath);
}

void SUUpdater::setFeedURL(const QUrl& url) {
    m_feedURL = url;
}

void SUUpdater::setUpdateFoundHandler(std::function<void(const SUAppcastItem&)> handler) {
    m_updateFound = std::move(handler);
}

// The notifier is held by the returned handler; with a null notifier the handler does nothing. The
// click info carries type "WebUrl" and the download page address.
std::function<void(const SUAppcastItem&)>
SUUpdater::notifyingHandler(std::shared_ptr<VLUserNotifier> notifier) {
    return [notifier](const SUAppcastItem& item) {
        if (notifier) {
            notifier->deliverNotification(notificationText(item),
                                          {{QStringLiteral("type"), QStringLiteral("WebUrl")},
                                           {QStringLiteral("url"), item.downloadPageURL().toString()}});
        }
    };
}

// The display version is preferred; an empty one falls back to versionString.
QString SUUpdater::notificationText(const SUAppcastItem& item) {
    const QString version =
        item.displayVersionString.isEmpty() ? item.versionString : item.displayVersionString;
    return QStringLiteral("沃棱有新版本 %1 可以下载。（点此前往下载页面）").arg(version);
}

// Disabling does not cancel a pending timer; its callback then sees m_automatic false and neither
// checks nor reschedules.
void SUUpdater::setAutomaticallyChecksForUpdates(bool enabled) {
    m_automatic = enabled;
    scheduleNextCheck();
}

// m_checkScheduled allows at most one pending timer, so repeated enabling does not stack checks.
// The first automatic check runs only after a full interval.
void SUUpdater::scheduleNextCheck() {
    if (!m_automatic || m_checkScheduled) {
        return;
    }
    m_checkScheduled = true;
    VLDispatchQueue::main().after(kCheckIntervalMs, [this] {
        // The flag is cleared first so the scheduleNextCheck call below can queue the next timer.
        m_checkScheduled = false;
        if (m_automatic) {
            checkForUpdatesInBackground();
            scheduleNextCheck();
        }
    });
}

// Errors are dropped here; only a found item reaches the handler, and only when one is set.
void SUUpdater::checkForUpdatesInBackground() {
    runCheck([this](const std::optional<SUAppcastItem>& item, const VLError&) {
        if (item && m_updateFound) {
            m_updateFound(*item);
        }
    });
}

void SUUpdater::checkForUpdates(CheckCompletion done) {
    runCheck(std::move(done));
}

// finish tolerates an empty completion; each outcome below calls it once.
void SUUpdater::runCheck(CheckCompletion done) {
    auto finish = [done = std::move(done)](const std::optional<SUAppcastItem>& item, const VLError& error) {
        if (done) {
            done(item, error);
        }
    };
    // Without a web feed URL the error is reported right away, synchronously, and no request is
    // made.
    if (!isWebURL(m_feedURL)) {
        finish(std::nullopt, checkFailure(SUUpdaterErrorNoFeedURL));
        return;
    }
    AFMutableURLRequest request;
    request.url = m_feedURL;
    request.timeoutInterval = 30.0;
    auto operation = std::make_shared<AFHTTPRequestOperation>(request);
    // Copied so the check compares against the version current when it started.
    const QString current = m_currentVersion;
    operation->setCompletionBlockWithSuccess(
        [finish, current](AFHTTPRequestOperation* op, const QVariant&) {
            const QByteArray body = op->responseData();
            // The size is checked only after the whole body has arrived.
            if (body.size() > kMaxFeedBytes) {
                finish(std::nullopt, checkFailure(SUUpdaterErrorFeedTooLarge));
                return;
            }
            VLError failure;
            const std::vector<SUAppcastItem> items = parseFeed(body, &failure);
            if (failure.isError()) {
                finish(std::nullopt, failure);
                return;
            }
            // A read feed with nothing newer reports nullopt with an empty error.
            finish(bestUpdate(items, current), VLError());
        },
        [finish](AFHTTPRequestOperation*, const VLError& error) { finish(std::nullopt, error); });
    operation->start();
}

// String-error form of parseFeed; *error is left untouched when parsing succeeds.
std::vector<SUAppcastItem> SUUpdater::parseAppcast(const QByteArray& xml, QString* error) {
    VLError failure;
    std::vector<SUAppcastItem> items = parseFeed(xml, &failure);
    if (error && failure.isError()) {
        *error = failure.localizedDescription();
    }
    return items;
}

// Streams the XML: an item opens at <item>, is filled by enclosure, title, link and namespaced
// version elements, and is checked and kept at </item>. Enclosure attributes fill only empty
// version fields while version elements overwrite them, so an element wins in either order.
// Elements outside an item are ignored.
std::vector<SUAppcastItem> SUUpdater::parseFeed(const QByteArray& xml, VLError* failure) {
    std::vector<SUAppcastItem> items;
    QXmlStreamReader reader(xml);
    std::optional<SUAppcastItem> item;
    // A well-formed document without an rss element anywhere is still an error.
    bool sawRSS = false;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            const auto name = reader.name();
            const bool sparkle = reader.namespaceUri() == kSparkleNamespace;
            if (name == QLatin1String("rss")) {
                sawRSS = true;
            } else if (name == QLatin1String("item")) {
                // A nested <item> start discards the item in progress.
                item = SUAppcastItem();
            } else if (item && name == QLatin1String("enclosure")) {
                const QXmlStreamAttributes attrs = reader.attributes();
                item->fileURL = QUrl(attrs.value(QLatin1String("url")).toString().trimmed());
                if (item->versionString.isEmpty()) {
                    item->versionString =
                        attrs.value(kSparkleNamespace, QLatin1String("version")).toString().trimmed();
                }
                if (item->displayVersionString.isEmpty()) {
                    item->displayVersionString =
                        attrs.value(kSparkleNamespace, QLatin1String("shortVersionString"))
                            .toString()
                            .trimmed();
                }
            } else if (item && name == QLatin1String("title") && !sparkle) {
                // SkipChildElements keeps only the element's own text.
                item->title = reader.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
            } else if (item && name == QLatin1String("link") && !sparkle) {
                item->infoURL = QUrl(reader.readElementText(QXmlStreamReader::SkipChildElements).trimmed());
            } else if (item && sparkle && name == QLatin1String("version")) {
                item->versionString = reader.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
            } else if (item && sparkle && name == QLatin1String("shortVersionString")) {
                item->displayVersionString =
                    reader.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
            }
        } else if (reader.isEndElement() && reader.name() == QLatin1String("item") && item) {
            // Only web pages are offered: the feed comes from outside and the address is opened.
            if (!isWebURL(item->infoURL)) {
                item->infoURL = QUrl();
            }
            if (!isWebURL(item->fileURL)) {
                item->fileURL = QUrl();
            }
            // Items without a version or without a download page that passes the web check are
            // dropped.
            if (!item->versionString.isEmpty() && isWebURL(item->downloadPageURL())) {
                items.push_back(*item);
            }
            item.reset();
        }
    }
    // On a read error or no rss element, items already parsed are discarded; the read error is
    // reported in preference.
    if (reader.hasError() || !sawRSS) {
        if (failure) {
            *failure = reader.hasError() ? checkFailure(SUUpdaterErrorFeedNotReadable, reader.errorString())
                                         : checkFailure(SUUpdaterErrorFeedNotRSS);
        }
        return {};
    }
    return items;
}

// An item must beat the current version and strictly beat the best so far, so of equal versions
// the first listed wins. With none newer the result is nullopt.
std::optional<SUAppcastItem> SUUpdater::bestUpdate(const std::vector<SUAppcastItem>& items,
                                                   const QString& currentVersion) {
    std::optional<SUAppcastItem> best;
    for (const SUAppcastItem& item : items) {
        if (compareVersions(item.versionString, currentVersion) > 0 &&
            (!best || compareVersions(item.versionString, best->versionString) > 0)) {
            best = item;
        }
    }
    return best;
}

// Returns -1, 0 or 1, walking both part lists in step. Example: "1.0b1" vs "1.0" has parts 1 . 0 b
// 1 vs 1 . 0; the first three match, A is longer and A[3] is a String, so -1.
int SUUpdater::compareVersions(const QString& a, const QString& b) {
    const auto partsA = splitVersion(a);
    const auto partsB = splitVersion(b);
    const size_t common = std::min(partsA.size(), partsB.size());
    for (size_t i = 0; i < common; ++i) {
        const auto& [typeA, textA] = partsA[i];
        const auto& [typeB, textB] = partsB[i];
        // Separators of the same type compare equal whatever the character, so "1-2" equals "1.2".
        if (typeA == typeB) {
            int order = 0;
            if (typeA == PartType::Number) {
                order = compareNumbers(textA, textB);
            } else if (typeA == PartType::String) {
                order = textA.compare(textB);
            }
            if (order != 0) {
                return order < 0 ? -1 : 1;
            }
            continue;
        }
        // A letter run marks a pre-release: anything else at that place is newer. A number
        // against a separator: the number is newer.
        if (typeA != PartType::String && typeB == PartType::String) {
            return 1;
        }
        if (typeA == PartType::String && typeB != PartType::String) {
            return -1;
        }
        // Only a Number against a Separator is left. "1.2" vs "1..3": at index 2 Number "2" meets
        // Separator ".", so A is newer.
        return typeA == PartType::Number ? 1 : -1;
    }
    if (partsA.size() == partsB.size()) {
        return 0;
    }
    // The longer one is newer unless what it adds is a pre-release suffix ("1.0" > "1.0b1").
    if (partsA.size() > partsB.size()) {
        // Example: "1.0.1" vs "1.0": A[3] is a Separator, so A is newer.
        return partsA[common].first == PartType::String ? -1 : 1;
    }
    return partsB[common].first == PartType::String ? 1 : -1;
}
