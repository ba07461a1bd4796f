// One daemon at a time on the same folders, as the system guarantees where the
// filter normally runs.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace netfilter {

// How long a daemon waits for another that still runs on its folders to end.
inline constexpr std::chrono::seconds kOtherDaemonWait{30};

// What becomeTheOnlyDaemon() came to.
enum class OnlyDaemon {
  // This process is the only daemon running on its folders, or the platform
  // has no folder to share (then the daemon has no sockets either).
  only,
  // A stop request came while it waited for another daemon to end: it has
  // been taken and logged, and the process must end, with nothing loaded.
  stopRequested,
  // It is not the only one; the reason has been logged, and the daemon must
  // not go on.
  refused,
};

// Makes this process the only daemon running on its folders for the rest of
// its life, so that it loads the saved snapshot only after the last daemon
// there has saved its own, and listens on sockets no other daemon holds.
// While another daemon still runs there, blocks until it has ended, for up to
// kOtherDaemonWait, or until a stop request comes, whichever is first. Nothing
// undoes it: it lasts until the process ends, however it ends. Call once, from
// main, after holdStopRequests() and before anything is loaded; starts no
// thread.
OnlyDaemon becomeTheOnlyDaemon();

}  // namespace netfilter
