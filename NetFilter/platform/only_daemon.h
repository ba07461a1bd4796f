// One daemon at a time on the same folders, as the system guarantees where the
// filter normally runs.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace netfilter {

// How long a daemon waits for another that still runs on its folders to end.
inline constexpr std::chrono::seconds kOtherDaemonWait{30};

// Makes this process the only daemon running on its folders for the rest of
// its life, so that it loads the saved snapshot only after the last daemon
// there has saved its own, and listens on sockets no other daemon holds.
// While another daemon still runs there, blocks until it has ended, for up to
// kOtherDaemonWait. Gives nothing once this process is the only one, and also
// when the platform has no folder to share (then the daemon has no sockets
// either); otherwise the reason it is not, for the log, and the daemon must
// not go on. Nothing undoes it: it lasts until the process ends, however it
// ends. Call once, from main, before anything is loaded; starts no thread.
std::optional<std::string> becomeTheOnlyDaemon();

}  // namespace netfilter
