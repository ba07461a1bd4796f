#include <time.h>

#include "platform/clock.h"

namespace netfilter {

namespace {

class SystemClock final : public Clock {
 public:
  std::int64_t now() const override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Before 1970 tv_sec is the floor (tv_nsec is never negative); the
    // filter's times truncate toward zero.
    if (ts.tv_sec < 0 && ts.tv_nsec > 0) return static_cast<std::int64_t>(ts.tv_sec) + 1;
    return static_cast<std::int64_t>(ts.tv_sec);
  }
};

}  // namespace

Clock& Clock::system() {
  static SystemClock* const instance = new SystemClock();
  return *instance;
}

}  // namespace netfilter
