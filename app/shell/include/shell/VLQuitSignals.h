#pragma once

#include <functional>

// SIGTERM and SIGINT end the program the way quitting does: the handler runs on the main thread
// (through a self-pipe, never inside the signal handler), once per signal. Install once, from the
// main thread, after the application object exists.
namespace VLQuitSignals {
bool install(std::function<void(int signalNumber)> handler);
}
