/*
 * Wraps the system calls the monitor uses: the inotify descriptor and its watches, an eventfd that
 * interrupts poll(), folder listing, lstat identity, and the watch limit read from /proc. Both
 * descriptors are non-blocking. read() therefore returns 0 when the queue is empty instead of
 * sleeping, and poll() is the only place the reader thread waits.
 */
#include "VLInotifySystem.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VLInotifySystem {

int init() {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // errno is read right after the failing call, before anything else can change it.
    return fd < 0 ? -errno : fd;
}

int addWatch(int fd, const QByteArray& path, quint32 mask) {
    const int wd = ::inotify_add_watch(fd, path.constData(), mask);
    return wd < 0 ? -errno : wd;
}

void removeWatch(int fd, int wd) {
    ::inotify_rm_watch(fd, wd);
}

qsizetype read(int fd, char* buffer, size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) {
            return n;
        }
        if (errno == EINTR) {
            continue;
        }
        // On the non-blocking descriptor, EAGAIN or EWOULDBLOCK means an empty queue and becomes
        // 0. A buffer too small for the next record fails with EINVAL and comes back as -EINVAL.
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -errno;
    }
}

void closeDescriptor(int fd) {
    if (fd >= 0) {
        ::close(fd);
    }
}

int createWakeDescriptor() {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd < 0 ? -errno : fd;
}

// Each write adds 1 to the eventfd counter. Signals sent before the next clear add up in that one
// counter. Only EINTR is retried.
void signalWake(int wakeFd) {
    const uint64_t one = 1;
    while (::write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// One read returns the counter and resets it to zero, taking back any number of signals. On a zero
// counter the read fails with EAGAIN and the function returns.
void clearWake(int wakeFd) {
    uint64_t value = 0;
    while (::read(wakeFd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

// Any revents counts as ready, POLLERR and POLLHUP included, so the caller goes on to read and
// sees the error there. After EINTR the wait restarts with the full timeout. A timeout returns 0
// with both flags false.
int poll(int inotifyFd, int wakeFd, int timeoutMs, bool* inotifyReady, bool* wakeReady) {
    struct pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, 2, timeoutMs);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -errno;
        }
        *inotifyReady = fds[0].revents != 0;
        *wakeReady = fds[1].revents != 0;
        return n;
    }
}

bool listDirectory(const QByteArray& path, std::vector<Entry>* entries) {
    entries->clear();
    // O_NOFOLLOW and O_DIRECTORY make the open fail on a symbolic link or a non-folder, so a
    // listing never leaves through a link.
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // Once fdopendir succeeds it owns fd, and closedir closes it; fd is closed directly only when
    // fdopendir fails.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    while (struct dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
            continue;
        }
        unsigned char type = entry->d_type;
        // Some file systems give DT_UNKNOWN. fstatat relative to the open folder, without
        // following links, then classifies the entry itself.
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                continue; // gone since it was listed
            }
            // Devices, sockets and FIFOs map to 0 and end up as Other.
            type = S_ISDIR(st.st_mode)   ? DT_DIR
                   : S_ISLNK(st.st_mode) ? DT_LNK
                   : S_ISREG(st.st_mode) ? DT_REG
                                         : 0;
        }
        const EntryType kind = type == DT_DIR   ? EntryType::Directory
                               : type == DT_LNK ? EntryType::SymbolicLink
                               : type == DT_REG ? EntryType::File
                                                : EntryType::Other;
        entries->push_back({QByteArray(name), kind});
    }
    ::closedir(dir);
    return true;
}

bool identity(const QByteArray& path, Identity* out, int* error) {
    struct stat st;
    // lstat does not follow a link, so a symbolic link at the root path reports isDirectory false
    // and start() refuses it.
    if (::lstat(path.constData(), &st) != 0) {
        *error = -errno;
        return false;
    }
    out->device = st.st_dev;
    out->inode = st.st_ino;
    out->isDirectory = S_ISDIR(st.st_mode);
    return true;
}

quint64 systemWatchLimit() {
    // The "e" mode opens the file close-on-exec. If the file is missing or unreadable the function
    // returns 0, and callers then report a limit of 0.
    FILE* file = std::fopen("/proc/sys/fs/inotify/max_user_watches", "re");
    if (!file) {
        return 0;
    }
    unsigned long long value = 0;
    if (std::fscanf(file, "%llu", &value) != 1) {
        value = 0;
    }
    std::fclose(file);
    return value;
}

} // namespace VLInotifySystem
