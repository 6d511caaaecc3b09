#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class VLDispatchQueue;
class VLUserDefaults;

// The program's place in the user's desktop: starting at login (an XDG autostart entry that runs
// the launcher), restarting through the launcher, the Vorlen folder as a file-manager sidebar
// favourite (a line of the GTK bookmarks file) and custom folder icons (gio metadata).
// Every desktop operation may fail silently: nothing in the program depends on its outcome.
// Login item, restart and sidebar calls belong to the main queue; icon changes run on
// iconChangingQueue(), one at a time and in order.
class VLLaunchAgent {
public:
    static VLLaunchAgent& sharedAgent();
    // For tests: an agent over its own preferences.
    explicit VLLaunchAgent(VLUserDefaults& defaults);
    ~VLLaunchAgent();
    VLLaunchAgent(const VLLaunchAgent&) = delete;
    VLLaunchAgent& operator=(const VLLaunchAgent&) = delete;

    // --- login item ---
    // Writes (atomically) or removes $XDG_CONFIG_HOME/autostart/<launcher id>.desktop. False when
    // the entry could not be written or removed.
    bool setAutoLaunchWhenLogin(bool enabled);
    static QString autostartEntryPath();
    // The entry's text for the current launcher and program (for the file and for tests).
    QString autostartEntryText() const;

    // --- restart ---
    // Starts the launcher with this process's id, resets the preferences and terminates through
    // the handler. A launcher that cannot be started is not reported; the program quits anyway.
    void restartApp();
    // What ends the program (the application sets it; the default quits the Qt event loop).
    void setTerminateHandler(std::function<void()> handler);
    // The program the launcher opens, with its arguments. Default: this executable, with the
    // arguments it was started with, so a restart re-executes it the same way.
    void setProgram(const QString& path, const QStringList& arguments);
    // VLLauncher beside this executable, unless set otherwise (tests).
    QString launcherPath() const;
    void setLauncherPath(const QString& path);
    // The launcher's arguments for a wait on pid (0: no process to wait for).
    QStringList launcherArguments(qint64 pid) const;

    // --- sidebar favourite ---
    // Puts the current user's Vorlen folder at the top of the bookmarks and records it in the
    // preferences; nothing when no folder is known.
    void addFinderSidebarIconIfNeeded();
    // Removes the favourite named like the current user's Vorlen folder.
    void removeFinderSidebarIcon();
    // Removes at most one favourite: the last one that is the recorded item, or is called
    // displayName or "My Vorlen". Nothing when no item was ever recorded.
    void removeFinderSidebarIcon(const QString& displayName);
    static QString bookmarksPath();

    // --- folder icons ---
    // Sets the custom icon of path to the image file iconFile, or removes it when iconFile is
    // empty, through "gio set" when gio exists. Ignores an empty path.
    void setFileIcon(const QString& iconFile, const QString& path);
    VLDispatchQueue& iconChangingQueue();

private:
    struct Private;
    std::unique_ptr<Private> d;
};
