#pragma once

#include <chrono>

namespace voicellm {

// Milliseconds on the monotonic clock since `start`, as the replies give durations:
// (whole seconds + nanoseconds / 1e9) x 1000.
inline double elapsed_ms(std::chrono::steady_clock::time_point start) {
  using namespace std::chrono;
  const nanoseconds span = steady_clock::now() - start;
  const seconds whole = duration_cast<seconds>(span);
  const nanoseconds rest = span - whole;
  return (static_cast<double>(whole.count()) + static_cast<double>(rest.count()) / 1e9) * 1000.0;
}

}  // namespace voicellm
