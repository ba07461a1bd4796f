// A slow disk for the daemon's end-to-end tests: preloaded into the daemon,
// it makes every fsync and fdatasync wait 300 ms before doing its work. With
// QF_SYNC_LOG naming a file, each sync first appends one byte to it, so a test
// can count the syncs the daemon began.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

namespace {

using SyncCall = int (*)(int);

void noteSync() {
  const char* log = ::getenv("QF_SYNC_LOG");
  if (log == nullptr || *log == '\0') return;
  const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t n = ::write(fd, "s", 1);
  ::close(fd);
}

void waitLikeASlowDisk() {
  timespec left{0, 300'000'000};
  while (::nanosleep(&left, &left) != 0) {
  }
}

SyncCall next(const char* name) { return reinterpret_cast<SyncCall>(::dlsym(RTLD_NEXT, name)); }

}  // namespace

extern "C" int fsync(int fd) {
  static const SyncCall real = next("fsync");
  noteSync();
  waitLikeASlowDisk();
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  static const SyncCall real = next("fdatasync");
  noteSync();
  waitLikeASlowDisk();
  return real(fd);
}
