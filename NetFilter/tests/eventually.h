// Waiting in tests for what must come (a reply, a close, a line in a log,
// memory coming back): against a hang only, however busy the machine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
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

// Counts the passes of a loop that runs alongside other threads, so that they
// can wait for it to make another before they go on: the loop then runs
// between their steps however the machine schedules the threads.
class Passes {
 public:
  // Called by the loop at the end of each pass.
  void made() { count_.fetch_add(1); }

  // Waits until a pass has ended since `seen` was taken, then takes it anew;
  // false once kHang has passed. Each waiting thread keeps its own `seen`,
  // 0 to begin with.
  bool another(std::uint64_t& seen) const {
    const std::uint64_t before = seen;
    const bool made = eventually([&] { return count_.load() > before; });
    seen = count_.load();
    return made;
  }

 private:
  std::atomic<std::uint64_t> count_{0};
};

}  // namespace netfilter::testing
