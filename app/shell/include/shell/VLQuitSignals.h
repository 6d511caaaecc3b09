#pragma once

#include <functional>

// SIGTERM and SIGINT end the program the way quitting does: the handler runs on the main thread
// (through a self-pipe, never inside the signal handler), once per signal.
namespace VLQuitSignals {
// Holds SIGTERM and SIGINT back in the calling thread and in every thread it starts later, so a
// stop that comes before install() waits for it instead of killing the process. Call first thing
// in main, before any thread exists.
void block();
// Install once, from the main thread, after the application object exists. A signal held back
// since block() is handled as soon as the event loop runs.
bool install(std::function<void(int signalNumber)> handler);
} // namespace VLQuitSignals
