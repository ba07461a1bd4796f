// One daemon at a time on Linux: an exclusive lock on a file in the runtime
// folder, beside the sockets, held by a descriptor that is never closed.
#include "platform/only_daemon.h"

#include "platform/linux/file_lock.h"
#include "platform/linux/runtime_paths.h"
#include "platform/log.h"

namespace netfilter {

std::optional<std::string> becomeTheOnlyDaemon() {
  // Without a runtime folder the daemon has no sockets another could hold,
  // and no place to keep the lock: it runs as it always has.
  const std::optional<std::string> folder = runtimeDirectory();
  if (!folder) return std::nullopt;
  const std::string path = *folder + "/com.quillfern.app.net-filter.lock";
  linux_platform::FileLock lock = linux_platform::lockExclusively(path, std::chrono::milliseconds(0));
  if (lock.heldElsewhere) {
    log().info("waiting for the daemon that holds " + path + " to end");
    lock = linux_platform::lockExclusively(path, kOtherDaemonWait);
  }
  if (lock.fd >= 0) return std::nullopt;  // held until the process ends
  if (lock.heldElsewhere) {
    return "another daemon still holds " + path + " after " + std::to_string(kOtherDaemonWait.count()) +
           " s: not starting";
  }
  return lock.error + ": not starting";
}

}  // namespace netfilter
