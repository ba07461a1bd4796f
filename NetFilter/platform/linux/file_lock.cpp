/*
 * Polls for an exclusive flock instead of blocking in it: every attempt returns at once, and the
 * caller's pause or a 50 ms sleep fills the gap, so the wait has an end and can be cut short.
 */
#include "platform/linux/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace netfilter::linux_platform {

FileLock lockExclusively(const std::string& path, std::chrono::milliseconds wait, const LockPause& pause) {
  FileLock lock;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    lock.error = "cannot open " + path + ": " + std::strerror(errno);
    return lock;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      lock.fd = fd;
      return lock;
    }
    const int error = errno;
    if (error == EINTR) continue;
    // The deadline counts only after a failed attempt, so a wait of 0 still tries once; an error
    // other than a held lock ends the loop without waiting.
    if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      lock.heldElsewhere = error == EWOULDBLOCK;
      lock.error = "cannot lock " + path + ": " + std::strerror(error);
      ::close(fd);
      return lock;
    }
    constexpr std::chrono::milliseconds kRetry{50};
    if (!pause) {
      std::this_thread::sleep_for(kRetry);
    } else if (pause(kRetry)) {
      lock.heldElsewhere = true;
      lock.interrupted = true;
      lock.error = "stopped waiting for the lock on " + path;
      ::close(fd);
      return lock;
    }
  }
}

}  // namespace netfilter::linux_platform
