// A slow disk for the daemon's end-to-end tests: preloaded into the daemon,
// it makes every fsync and fdatasync wait 300 ms before doing its work.
#include <dlfcn.h>
#include <time.h>

namespace {

using SyncCall = int (*)(int);

void waitLikeASlowDisk() {
  timespec left{0, 300'000'000};
  while (::nanosleep(&left, &left) != 0) {
  }
}

SyncCall next(const char* name) { return reinterpret_cast<SyncCall>(::dlsym(RTLD_NEXT, name)); }

}  // namespace

extern "C" int fsync(int fd) {
  static const SyncCall real = next("fsync");
  waitLikeASlowDisk();
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  static const SyncCall real = next("fdatasync");
  waitLikeASlowDisk();
  return real(fd);
}
