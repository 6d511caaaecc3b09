// The data folder's administration: the admin command line and its checks, the typed settings,
// the private files of the data folder and the lock a running server holds on it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vls {

class Service;

// The admin command line after "vorlen-server admin": "--data DIR COMMAND ARGUMENTS...". Every
// argument is checked before the data folder is opened, so a refused command changes nothing;
// only "add-user" and "init" create a data folder. Fills `out` (stdout) and `err` (one line, without
// the program's name) and returns the exit status: 0, 1 for a refusal by the state (unknown user,
// no data folder), 2 for a malformed command line.
int adminMain(const std::vector<std::string>& args, std::string& out, std::string& err);

// The admin usage: every command and every setting with its type and range.
std::string adminUsage();

// Checks a value for a setting. Returns the value to store (numbers in canonical form), or
// nothing with `err` saying what the setting takes. Unknown keys are refused.
std::optional<std::string> checkSetting(const std::string& key, const std::string& value, std::string& err);

// Creates the folder (and its parents) if needed, mode 0700. An existing folder of ours that holds
// a database or nothing is made 0700 too. Throws std::runtime_error when it cannot be made.
void makePrivateFolder(const std::string& dir);

// Writes `content` to `path` atomically: into a new file of a random name in the same folder,
// created with mode 0600 and O_EXCL (so no planted link is followed and no other user ever
// reads it), flushed, then renamed over `path`. False with `err` set on failure; nothing is left.
bool writePrivateFile(const std::string& path, const std::string& content, std::string& err);

// An exclusive lock on a data folder, held for the life of the object by the server that serves
// from it (its push state lives in memory, so two servers on one folder would diverge). The
// admin command line takes no lock: it works on the database beside a running server.
class DataFolderLock {
public:
    // Nothing, with `err` set, when another process holds the lock or the lock file cannot be made.
    static std::unique_ptr<DataFolderLock> acquire(const std::string& dir, std::string& err);
    ~DataFolderLock();
    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;

private:
    explicit DataFolderLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

} // namespace vls
