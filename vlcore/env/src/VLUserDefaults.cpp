/*
 * Stores app preferences in a JSON settings file under the config home, through one process-wide
 * instance created on first use. Each typed getter and setter maps to one fixed key in
 * VLSettingsFile. Registered defaults answer for five keys never written, while other unset keys
 * read as an empty QVariant, so false, 0 or an empty string. Besides the preferences, the class
 * holds the login history kept once per uid and a sidebar item spread over three keys. It also
 * offers raw key access used elsewhere, such as for the device UUID, and an observer told the
 * update feed path whenever the beta choice is set.
 */
#include "env/VLUserDefaults.h"

#include "env/VLBuildInfo.h"
#include "platform/VLPaths.h"
#include "platform/VLSettingsFile.h"

namespace {

QString key(const char* k) {
    return QString::fromLatin1(k);
}

// configHome/<bundle identifier>/defaults.json.
QString defaultsPath() {
    return VLPaths::configHome() + QLatin1Char('/') + QString::fromLatin1(VLBuildInfo::kBundleIdentifier) +
           QStringLiteral("/defaults.json");
}

} // namespace

// An empty display name yields no item, which is how currentSideBarItem reports "none" once the
// keys are removed or were never set.
std::optional<VLSideBarItemInfo> VLSideBarItemInfo::create(quint32 Id, const QString& displayName,
                                                           const QString& referencePath) {
    if (displayName.isEmpty()) {
        return std::nullopt;
    }
    return VLSideBarItemInfo{Id, displayName, referencePath};
}

VLUserDefaults& VLUserDefaults::sharedInstance() {
    // Created on first use from the environment of that moment; lives for the process.
    static VLUserDefaults* instance = new VLUserDefaults(defaultsPath());
    return *instance;
}

VLUserDefaults::VLUserDefaults(const QString& filePath) : m_file(std::make_unique<VLSettingsFile>(filePath)) {
    registerDefaults();
}

VLUserDefaults::~VLUserDefaults() = default;

QString VLUserDefaults::filePath() const {
    return m_file->path();
}

// Only these five keys get defaults. The sidebar keys and kDBUpdatedKey have none, so unset they
// read as 0, an empty string or false.
void VLUserDefaults::registerDefaults() {
    m_file->registerDefaults({
        {key(kLoginsKey), QVariantList()},
        {key(kLaunchKey), true},
        {key(kNotificationKey), true},
        {key(kUpdateToBetaKey), false},
        {key(kFileScanVersionKey), 0ULL},
    });
}

QVariantList VLUserDefaults::loginAccountHistory() const {
    return m_file->value(key(kLoginsKey)).toList();
}

// Drops every earlier entry with the same uid, then appends, so each uid appears once and the
// latest login is last. For example, [A(1), B(2)] plus A'(1) gives [B, A']. An entry without "uid"
// counts as uid 0.
void VLUserDefaults::addAccountToLoginHistory(const QVariantMap& entry) {
    const quint64 uid = entry.value(QStringLiteral("uid")).toULongLong();
    QVariantList history = loginAccountHistory();
    history.erase(std::remove_if(history.begin(), history.end(),
                                 [uid](const QVariant& item) {
                                     return item.toMap().value(QStringLiteral("uid")).toULongLong() == uid;
                                 }),
                  history.end());
    history.append(entry);
    m_file->setValue(key(kLoginsKey), history);
}

bool VLUserDefaults::launchWhenLogin() const {
    return m_file->value(key(kLaunchKey)).toBool();
}
void VLUserDefaults::setLaunchWhenLogin(bool value) {
    m_file->setValue(key(kLaunchKey), value);
}
bool VLUserDefaults::showsUserNotification() const {
    return m_file->value(key(kNotificationKey)).toBool();
}
void VLUserDefaults::setShowsUserNotification(bool value) {
    m_file->setValue(key(kNotificationKey), value);
}
bool VLUserDefaults::updateToBeta() const {
    return m_file->value(key(kUpdateToBetaKey)).toBool();
}

// "/vorlen-mac/updates-devel.xml" for beta, else "/vorlen-mac/updates.xml"; setUpdateToBeta hands
// this path to the feed observer.
QString VLUserDefaults::feedPathForBeta(bool beta) {
    return beta ? QStringLiteral("/vorlen-mac/updates-devel.xml") : QStringLiteral("/vorlen-mac/updates.xml");
}

void VLUserDefaults::setUpdateToBeta(bool value) {
    m_file->setValue(key(kUpdateToBetaKey), value);
    // The observer runs after the value is stored and on every call, even when the value did not
    // change.
    if (m_feedObserver) {
        m_feedObserver(feedPathForBeta(value));
    }
}

// Replaces any earlier observer; an empty function stops notifications.
void VLUserDefaults::setFeedPathObserver(std::function<void(const QString&)> observer) {
    m_feedObserver = std::move(observer);
}

std::optional<VLSideBarItemInfo> VLUserDefaults::currentSideBarItem() const {
    // The stored id is cut to 32 bits on the way back, matching the quint32 written by
    // setCurrentSideBarItem.
    return VLSideBarItemInfo::create(static_cast<quint32>(m_file->value(key(kSideBarIdKey)).toULongLong()),
                                     m_file->value(key(kSideBarNameKey)).toString(),
                                     m_file->value(key(kSideBarPathKey)).toString());
}

void VLUserDefaults::setCurrentSideBarItem(const std::optional<VLSideBarItemInfo>& item) {
    // No item removes all three keys rather than writing empty values, so the next read yields no
    // item.
    if (!item) {
        m_file->remove(key(kSideBarIdKey));
        m_file->remove(key(kSideBarNameKey));
        m_file->remove(key(kSideBarPathKey));
        return;
    }
    m_file->setValue(key(kSideBarIdKey), static_cast<qulonglong>(item->Id));
    m_file->setValue(key(kSideBarNameKey), item->displayName);
    m_file->setValue(key(kSideBarPathKey), item->referencePath);
}

bool VLUserDefaults::isDBUpdated() const {
    return m_file->value(key(kDBUpdatedKey)).toBool();
}
void VLUserDefaults::setDBUpdatedToYES() {
    m_file->setValue(key(kDBUpdatedKey), true);
}

quint64 VLUserDefaults::fileScanVersion() const {
    return m_file->value(key(kFileScanVersionKey)).toULongLong();
}

// Stored 4 gives 5, both written and returned. With the registered default 0, the first call
// returns 1.
quint64 VLUserDefaults::increaseFileScanVersion() {
    const quint64 next = fileScanVersion() + 1;
    m_file->setValue(key(kFileScanVersionKey), static_cast<qulonglong>(next));
    return next;
}

void VLUserDefaults::resetToDefaults() {
    // Only these four preferences are reset. Login history, the sidebar item, the DB flag and raw
    // keys such as the device UUID stay. Re-registering then restores the default values.
    for (const char* k : {kLaunchKey, kNotificationKey, kUpdateToBetaKey, kFileScanVersionKey}) {
        m_file->remove(key(k));
    }
    registerDefaults();
}

// Raw access to any key, including those the typed methods use; unset keys give an empty QVariant.
QVariant VLUserDefaults::persistenceObjectForKey(const QString& k) const {
    return m_file->value(k);
}

void VLUserDefaults::setPersistenceObjectForKey(const QVariant& value, const QString& k) {
    m_file->setValue(k, value);
}

void VLUserDefaults::removePersistenceObjectForKey(const QString& k) {
    m_file->remove(k);
}
