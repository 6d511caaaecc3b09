#pragma once

#include <QByteArray>
#include <sys/types.h>
#include <vector>

// The monitor's system calls, each wrapped once: they retry on EINTR and report failures as
// -errno, so callers never read errno themselves.
namespace VLInotifySystem {

// inotify_init1 with IN_NONBLOCK | IN_CLOEXEC: the descriptor, or -errno.
int init();
// inotify_add_watch: the watch descriptor, or -errno (-ENOSPC: the user's watch limit is reached).
int addWatch(int fd, const QByteArray& path, quint32 mask);
// inotify_rm_watch; failures (the watch is already gone) are of no interest.
void removeWatch(int fd, int wd);
// read from a non-blocking descriptor: bytes read, 0 when nothing is waiting, or -errno.
qsizetype read(int fd, char* buffer, size_t size);
void closeDescriptor(int fd);

// An eventfd that wakes the reader thread: created non-blocking, signalled, cleared.
int createWakeDescriptor();
void signalWake(int wakeFd);
void clearWake(int wakeFd);

// poll on the two descriptors; timeoutMs < 0 waits without a bound. Returns -errno on failure.
int poll(int inotifyFd, int wakeFd, int timeoutMs, bool* inotifyReady, bool* wakeReady);

enum class EntryType { File, Directory, SymbolicLink, Other };
struct Entry {
    QByteArray name;
    EntryType type;
};
// The entries of a folder, "." and ".." left out; false when it cannot be listed.
bool listDirectory(const QByteArray& path, std::vector<Entry>* entries);

struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool isDirectory = false;
};
// lstat: false with -errno in *error when the path cannot be examined.
bool identity(const QByteArray& path, Identity* out, int* error);

// fs.inotify.max_user_watches, or 0 when it cannot be read.
quint64 systemWatchLimit();

} // namespace VLInotifySystem
