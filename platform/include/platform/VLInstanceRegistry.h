#pragma once

#include <QString>
#include <sys/types.h>

// Which programs are running, by bundle identifier: each running program holds an exclusive
// flock on $XDG_RUNTIME_DIR/<bundle id>.instance, whose text is "<pid>\n<executable path>\n".
// The kernel drops the lock when the process dies, so a stale file never counts as running.
namespace VLInstanceRegistry {

struct Instance {
    pid_t pid = 0;
    QString executablePath;
};

// Registers this process under bundleId. False when another live process holds it already
// (its details are then in *holder when given). The registration lasts until the process exits
// or release() is called.
bool registerCurrentProcess(const QString& bundleId, Instance* holder = nullptr);
void release(const QString& bundleId);

// The live holder of bundleId, if any (pid 0 when none). This process counts too.
Instance runningInstance(const QString& bundleId);

// Asks the holder of bundleId to terminate (SIGTERM); does not wait. False when none runs.
bool terminate(const QString& bundleId);

} // namespace VLInstanceRegistry
