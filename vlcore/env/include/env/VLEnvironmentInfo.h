#pragma once

#include <QString>
#include <optional>

// Stateless queries about the machine, the system and this build. Safe from any thread.
class VLEnvironmentInfo {
public:
    // True when the previous client generation does not run and this process is the one
    // registered instance of this program (see registerCurrentInstance()).
    static bool isUniqueApplication();
    // Registers this process as the running instance of this program; false when another runs.
    static bool registerCurrentInstance();
    // The executable of the previous generation if it runs, else of the running copy of this
    // program (which may be this process). Empty when neither runs.
    static QString alreadyRunningApplicationURL();
    // Asks a running Finder companion to quit; does not wait.
    static void ternimateInjectFinderIfNeeded();
    // $XDG_DATA_HOME/<bundle id>: the per-user data folder (store, cache).
    static QString applicationSupportPath();
    static QString randomUUID(); // 36 characters, upper-case hex with hyphens
    // The device identifier kept under "com.vorlen.UUID" in the user defaults, created on first use.
    static QString deviceUUID();
    static QString deviceModel(); // DMI product name and machine class, space-joined
    static QString deviceName();  // host name
    static std::optional<QString> deviceSerialNumberString();
    static QString
    systemVersion(); // "<NAME> <VERSION_ID> (<kernel release>)" from /etc/os-release, or "unknown"
    static QString shortVersion();
    static QString buildNumber();
    // Always true: there is one look on this platform.
    static bool isYosemiteOrAbove() { return true; }

    // For tests: the files the system version and model are read from.
    static QString systemVersionFromFile(const QString& osReleasePath);
};
