#pragma once

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

class VLSettingsFile;

// The record of the file-manager sidebar entry the program created.
struct VLSideBarItemInfo {
    quint32 Id = 0;
    QString displayName; // required
    QString referencePath;
    // No object without a display name.
    static std::optional<VLSideBarItemInfo> create(quint32 Id, const QString& displayName,
                                                   const QString& referencePath);
};

// Typed access to every preference of the program, kept in
// $XDG_CONFIG_HOME/<bundle id>/defaults.json and flushed on every write.
class VLUserDefaults {
public:
    static VLUserDefaults& sharedInstance();
    // For tests: a defaults domain in its own file.
    explicit VLUserDefaults(const QString& filePath);
    ~VLUserDefaults();

    static constexpr const char* kLoginsKey = "com.vorlen.logins";
    static constexpr const char* kLaunchKey = "com.vorlen.launch";
    static constexpr const char* kNotificationKey = "com.vorlen.notification";
    static constexpr const char* kUpdateToBetaKey = "com.vorlen.updateToBeta";
    static constexpr const char* kFileScanVersionKey = "com.vorlen.fileScan.version";
    static constexpr const char* kSideBarIdKey = "com.vorlen.sidebar.Id";
    static constexpr const char* kSideBarNameKey = "com.vorlen.sidebar.name";
    static constexpr const char* kSideBarPathKey = "com.vorlen.sidebar.path";
    static constexpr const char* kDBUpdatedKey = "com.vorlen.updateDB.VLCore";
    static constexpr const char* kUUIDKey = "com.vorlen.UUID";

    QVariantList loginAccountHistory() const;
    void addAccountToLoginHistory(const QVariantMap& entry);

    bool launchWhenLogin() const;
    void setLaunchWhenLogin(bool value);
    bool showsUserNotification() const;
    void setShowsUserNotification(bool value);
    bool updateToBeta() const;
    void setUpdateToBeta(bool value);
    // Called with the feed path whenever updateToBeta is set (the update checker listens).
    void setFeedPathObserver(std::function<void(const QString& feedPath)> observer);
    static QString feedPathForBeta(bool beta);

    std::optional<VLSideBarItemInfo> currentSideBarItem() const;
    void setCurrentSideBarItem(const std::optional<VLSideBarItemInfo>& item);

    bool isDBUpdated() const;
    void setDBUpdatedToYES();

    quint64 fileScanVersion() const;
    quint64 increaseFileScanVersion();

    void resetToDefaults();

    QVariant persistenceObjectForKey(const QString& key) const;
    void setPersistenceObjectForKey(const QVariant& value, const QString& key);
    void removePersistenceObjectForKey(const QString& key);

    QString filePath() const;

private:
    void registerDefaults();
    std::unique_ptr<VLSettingsFile> m_file;
    std::function<void(const QString&)> m_feedObserver;
};
