// Calls the test holds, for the daemon's end-to-end tests: a disk as slow as
// the test wants, and code-signature reads as slow. Preloaded into the
// daemon, it has every call of a kind first append one byte to the file that
// QF_<KIND>_LOG names, so that a test can count the calls begun: the n-th byte
// stands for the n-th call, across every process started with that log. When
// QF_<KIND>_GATE names a file too, the n-th call then waits, however long,
// until that file holds a decimal number of n or more (the calls the test has
// released) before it does its work. The test replaces the file whole
// (written aside, then renamed over it), so a call never reads half a number.
// A call that cannot be counted is never held. The kinds:
//   SYNC   fsync and fdatasync
//   XATTR  fgetxattr, by which the daemon reads the signature of a process's
//          executable
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace {

struct Kind {
  const char* log;
  const char* gate;
};

constexpr Kind kSync{"QF_SYNC_LOG", "QF_SYNC_GATE"};
constexpr Kind kXattr{"QF_XATTR_LOG", "QF_XATTR_GATE"};

// The call's number, from 1; 0 when there is no log or it cannot be written.
off_t noteCall(const Kind& kind) {
  const char* log = ::getenv(kind.log);
  if (log == nullptr || *log == '\0') return 0;
  const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  // An appending write moves the offset past its own byte, wherever other
  // processes' bytes went meanwhile.
  const off_t number = ::write(fd, "c", 1) == 1 ? ::lseek(fd, 0, SEEK_CUR) : 0;
  ::close(fd);
  return number < 0 ? 0 : number;
}

// How many calls the test has released; 0 while the gate cannot be read.
unsigned long long released(const char* gate) {
  const int fd = ::open(gate, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[32] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  return n > 0 ? ::strtoull(text, nullptr, 10) : 0;
}

// Counts the call and waits until the test releases it.
void hold(const Kind& kind) {
  const off_t number = noteCall(kind);
  const char* gate = ::getenv(kind.gate);
  if (number == 0 || gate == nullptr || *gate == '\0') return;
  while (released(gate) < static_cast<unsigned long long>(number)) {
    timespec pause{0, 2'000'000};
    while (::nanosleep(&pause, &pause) != 0) {
    }
  }
}

template <typename Call>
Call next(const char* name) {
  return reinterpret_cast<Call>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  static const auto real = next<int (*)(int)>("fsync");
  hold(kSync);
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  static const auto real = next<int (*)(int)>("fdatasync");
  hold(kSync);
  return real(fd);
}

extern "C" ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
  static const auto real = next<ssize_t (*)(int, const char*, void*, size_t)>("fgetxattr");
  hold(kXattr);
  return real(fd, name, value, size);
}
