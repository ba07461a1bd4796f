#include "platform/stop_signal.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace netfilter {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void holdStopRequests() {
  // A blocked signal stays pending even while its action is to ignore it, so
  // one that a shell set to be ignored (SIGINT for `daemon &` in a script)
  // still reaches sigwait.
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

void awaitStopRequest() {
  const sigset_t set = stopSignals();
  int received = 0;
  while (sigwait(&set, &received) != 0) {
  }
}

bool awaitStopRequestFor(std::chrono::milliseconds wait) {
  const sigset_t set = stopSignals();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    const std::chrono::nanoseconds bounded = left.count() > 0 ? left : std::chrono::nanoseconds(0);
    const timespec timeout{static_cast<time_t>(bounded.count() / 1'000'000'000),
                           static_cast<long>(bounded.count() % 1'000'000'000)};
    if (sigtimedwait(&set, nullptr, &timeout) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace netfilter
