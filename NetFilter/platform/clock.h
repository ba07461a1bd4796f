// Wall-clock time, as the filter reads it: whole UNIX seconds.
#pragma once

#include <cstdint>

namespace netfilter {

class Clock {
 public:
  virtual ~Clock() = default;

  // Seconds since 1970-01-01 UTC, truncated toward zero. Any thread; never
  // blocks. May jump when the system's time is set.
  virtual std::int64_t now() const = 0;

  // The system's wall clock; never destroyed.
  static Clock& system();
};

}  // namespace netfilter
