#include "shell/VLQuitSignals.h"

#include <QSocketNotifier>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {
int gPipe[2] = {-1, -1};

sigset_t quitSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

void onSignal(int signalNumber) {
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // Only async-signal-safe work here; a full pipe drops the extra signal, which is fine.
    [[maybe_unused]] const ssize_t written = ::write(gPipe[1], &byte, 1);
}
} // namespace

void VLQuitSignals::block() {
    const sigset_t set = quitSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool VLQuitSignals::install(std::function<void(int)> handler) {
    if (gPipe[0] >= 0) {
        return false;
    }
    if (::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    auto* notifier = new QSocketNotifier(gPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [handler = std::move(handler)] {
        unsigned char byte = 0;
        while (::read(gPipe[0], &byte, 1) == 1) {
            handler(byte);
        }
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    // Threads started before this keep the signals blocked, so they reach this thread only; one
    // held back since block() is delivered here now.
    const sigset_t set = quitSignals();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return true;
}
