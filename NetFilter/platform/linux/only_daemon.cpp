// One daemon at a time on Linux: an exclusive lock on a file in the runtime
// folder, beside the sockets, held by a descriptor that is never closed.
#include "platform/only_daemon.h"

#include "platform/linux/file_lock.h"
#include "platform/linux/runtime_paths.h"
#include "platform/log.h"
#include "platform/stop_signal.h"

namespace netfilter {

OnlyDaemon becomeTheOnlyDaemon() {
  // Without a runtime folder the daemon has no sockets another could hold,
  // and no place to keep the lock: it runs as it always has.
  const std::optional<std::string> folder = runtimeDirectory();
  if (!folder) return OnlyDaemon::only;
  const std::string path = *folder + "/com.quillfern.app.net-filter.lock";
  linux_platform::FileLock lock = linux_platform::lockExclusively(path, std::chrono::milliseconds(0));
  if (lock.heldElsewhere) {
    log().info("waiting for the daemon that holds " + path + " to end");
    lock = linux_platform::lockExclusively(path, kOtherDaemonWait, awaitStopRequestFor);
  }
  if (lock.fd >= 0) return OnlyDaemon::only;  // held until the process ends
  if (lock.interrupted) {
    log().info("stop requested while waiting for the daemon that holds " + path + ": not starting");
    return OnlyDaemon::stopRequested;
  }
  if (lock.heldElsewhere) {
    log().error("another daemon still holds " + path + " after " + std::to_string(kOtherDaemonWait.count()) +
                " s: not starting");
  } else {
    log().error(lock.error + ": not starting");
  }
  return OnlyDaemon::refused;
}

}  // namespace netfilter
