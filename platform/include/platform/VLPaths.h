#pragma once

#include <QString>

// XDG base directories, read from the environment on every call so tests can redirect them.
namespace VLPaths {
QString homeDir();
QString configHome(); // $XDG_CONFIG_HOME or ~/.config
QString dataHome();   // $XDG_DATA_HOME or ~/.local/share
QString stateHome();  // $XDG_STATE_HOME or ~/.local/state
QString cacheHome();  // $XDG_CACHE_HOME or ~/.cache
QString runtimeDir(); // $XDG_RUNTIME_DIR when set and usable, else cacheHome()/runtime (mode 0700)
// A private folder for temporary files of this program, created with mode 0700: never the shared
// /tmp with predictable names. Empty when it cannot be created.
QString privateTempDir(const QString& bundleId);
// Creates the folder (and parents) with the given mode; true when it exists as a folder afterwards.
bool ensureDirectory(const QString& path, int mode = 0700);
// The mode a file the user makes gets: 0666 less the process's umask, read on every call without
// changing it (setting the umask to read it would race with other threads creating files).
int newFileMode();
} // namespace VLPaths
