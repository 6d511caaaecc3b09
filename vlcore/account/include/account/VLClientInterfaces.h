#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>
#include <vector>

// The seams between the account client and the application around it. The application shell
// installs real implementations; the defaults do nothing (and record what they were asked), so the
// client can be driven from tests without windows, a sync engine or a desktop.

// The application's life cycle and the engine the client reaches into.
class VLApplicationHost {
public:
    virtual ~VLApplicationHost() = default;
    // A usage event (numbered 8000-8030).
    virtual void trackEvent(int eventId) { (void)eventId; }
    // Stops synchronisation (monitor, transfers, processing) before the folder moves or the app quits.
    virtual void stopSync() {}
    // Ends this process and starts it again through the launcher.
    virtual void restartApp() {}
};

// A modal alert: message, one button, informative text.
struct VLAlert {
    QString messageText;
    QString buttonTitle;
    QString informativeText;
};

// The few windows the client opens itself. window is the window a sheet attaches to (may be null).
class VLClientUI {
public:
    virtual ~VLClientUI() = default;
    // Shows the alert; dismissed runs on the main queue once the user closed it.
    virtual void showAlert(QObject* window, const VLAlert& alert, std::function<void()> dismissed) {
        (void)window;
        (void)alert;
        dismissed();
    }
    // A folder chooser (folders only, folder creation allowed, links resolved, one selection).
    // completion receives the chosen folder, or none when the user cancelled.
    virtual void chooseDirectory(QObject* window, const QString& message,
                                 std::function<void(std::optional<QString>)> completion) {
        (void)window;
        (void)message;
        completion(std::nullopt);
    }
};

// System notifications shown to the user (no title; the text and a dictionary for the click handler).
class VLUserNotifier {
public:
    virtual ~VLUserNotifier() = default;
    virtual void deliverNotification(const QString& informativeText, const QVariantMap& userInfo) {
        (void)informativeText;
        (void)userInfo;
    }
};

// Recording versions, for tests and for running without a desktop.
class VLRecordingApplicationHost : public VLApplicationHost {
public:
    void trackEvent(int eventId) override { events.push_back(eventId); }
    void stopSync() override { ++stopSyncCount; }
    void restartApp() override { ++restartCount; }

    std::vector<int> events;
    int stopSyncCount = 0;
    int restartCount = 0;
};

class VLRecordingClientUI : public VLClientUI {
public:
    void showAlert(QObject*, const VLAlert& alert, std::function<void()> dismissed) override {
        alerts.push_back(alert);
        dismissed();
    }
    void chooseDirectory(QObject*, const QString& message,
                         std::function<void(std::optional<QString>)> completion) override {
        panelMessages.push_back(message);
        completion(nextChoice);
    }

    std::optional<QString> nextChoice; // what the "user" picks
    std::vector<VLAlert> alerts;
    std::vector<QString> panelMessages;
};

class VLRecordingUserNotifier : public VLUserNotifier {
public:
    void deliverNotification(const QString& text, const QVariantMap& info) override {
        notifications.push_back({text, info});
    }
    std::vector<std::pair<QString, QVariantMap>> notifications;
};
