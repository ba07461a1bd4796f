// The operating system's request that the process end (on Linux: SIGTERM or
// SIGINT).
#pragma once

#include <chrono>

namespace netfilter {

// Holds stop requests back so that only awaitStopRequest() and
// awaitStopRequestFor() receive them, whatever the process inherited (a
// request comes through even where it was set to be ignored), and keeps a
// vanished peer from ending the process when it is written to. Call first in
// main, before any thread is started (threads inherit what it sets).
void holdStopRequests();

// Blocks until the process is asked to stop. Requires holdStopRequests().
void awaitStopRequest();

// Blocks until the process is asked to stop, for at most `wait`; whether it
// was. A request that came before the call ends it at once. Requires
// holdStopRequests().
bool awaitStopRequestFor(std::chrono::milliseconds wait);

}  // namespace netfilter
