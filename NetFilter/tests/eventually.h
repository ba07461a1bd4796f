// Waiting in tests for what must come (a reply, a close, a line in a log,
// memory coming back): against a hang only, however busy the machine.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace netfilter::testing {

// How long a test waits for what must come before it calls it a hang. Only a
// fault misses it, so no test measures by it.
inline constexpr std::chrono::milliseconds kHang{120'000};

// Calls `done` until it holds, then gives true; false once `limit` has passed.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kHang) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace netfilter::testing
