// A disk the test holds, for the daemon's end-to-end tests: preloaded into
// the daemon, it has every fsync and fdatasync first append one byte to the
// file that QF_SYNC_LOG names, so that a test can count the syncs begun: the
// n-th byte stands for the n-th sync, across every process started with that
// log. When QF_SYNC_GATE names a file too, the n-th sync then waits, however
// long, until that file holds a decimal number of n or more (the syncs the
// test has released) before it does its work. The test replaces the file
// whole (written aside, then renamed over it), so a sync never reads half a
// number. A sync that cannot be counted is never held.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

namespace {

using SyncCall = int (*)(int);

// The sync's number, from 1; 0 when there is no log or it cannot be written.
off_t noteSync() {
  const char* log = ::getenv("QF_SYNC_LOG");
  if (log == nullptr || *log == '\0') return 0;
  const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  // An appending write moves the offset past its own byte, wherever other
  // processes' bytes went meanwhile.
  const off_t number = ::write(fd, "s", 1) == 1 ? ::lseek(fd, 0, SEEK_CUR) : 0;
  ::close(fd);
  return number < 0 ? 0 : number;
}

// How many syncs the test has released; 0 while the gate cannot be read.
unsigned long long released(const char* gate) {
  const int fd = ::open(gate, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[32] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  return n > 0 ? ::strtoull(text, nullptr, 10) : 0;
}

void awaitRelease(off_t number) {
  const char* gate = ::getenv("QF_SYNC_GATE");
  if (number == 0 || gate == nullptr || *gate == '\0') return;
  while (released(gate) < static_cast<unsigned long long>(number)) {
    timespec pause{0, 2'000'000};
    while (::nanosleep(&pause, &pause) != 0) {
    }
  }
}

SyncCall next(const char* name) { return reinterpret_cast<SyncCall>(::dlsym(RTLD_NEXT, name)); }

}  // namespace

extern "C" int fsync(int fd) {
  static const SyncCall real = next("fsync");
  awaitRelease(noteSync());
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  static const SyncCall real = next("fdatasync");
  awaitRelease(noteSync());
  return real(fd);
}
