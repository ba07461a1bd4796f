// Exclusive locks on files, held by an open file (flock), so that a process
// that ends, however it ends, lets go of its locks.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace netfilter::linux_platform {

// An exclusive lock on a file, or why it could not be had.
struct FileLock {
  // The close-on-exec descriptor that holds the lock for as long as it stays
  // open; -1 when the lock was not had.
  int fd = -1;
  // When fd is -1: whether another open file still held the lock at the end
  // of the wait, and the reason in words.
  bool heldElsewhere = false;
  std::string error;
  // When fd is -1: whether `pause` ended the wait (heldElsewhere is then set
  // too).
  bool interrupted = false;
};

// Blocks for the time given; true to end the wait for a lock at once.
using LockPause = std::function<bool(std::chrono::milliseconds)>;

// Takes the exclusive lock of the file at path, made owner-only when missing
// and never opened through a symbolic link. While another open file holds it,
// tries again every 50 ms for up to `wait`, blocking meanwhile in `pause`
// (by default a sleep), which may end the wait early.
FileLock lockExclusively(const std::string& path, std::chrono::milliseconds wait, const LockPause& pause = nullptr);

}  // namespace netfilter::linux_platform
