// The operating system's request that the process end (on Linux: SIGTERM or
// SIGINT).
#pragma once

namespace netfilter {

// Holds stop requests back so that only awaitStopRequest() receives them, and
// keeps a vanished peer from ending the process when it is written to. Call
// first in main, before any thread is started (threads inherit what it sets).
void holdStopRequests();

// Blocks until the process is asked to stop. Requires holdStopRequests().
void awaitStopRequest();

}  // namespace netfilter
