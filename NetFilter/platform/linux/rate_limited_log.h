#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace netfilter {

// Lets through at most one log line of a kind a second. Those left out are
// counted, and the next line let through ends with how many there were:
// "<text> (and N more like it since the last such line)". Not thread-safe.
class RateLimitedLog {
 public:
  using Clock = std::chrono::steady_clock;

  // Gives the line to write now for an event described by `text`, or nothing
  // when it is left out.
  std::optional<std::string> line(std::string text, Clock::time_point now);

  // Once a second has passed since the last line let through, a line that
  // reports those left out since (the last of them, with the count of the
  // others); nothing otherwise.
  std::optional<std::string> due(Clock::time_point now);

  // When due() will give a line; nothing when no line is left out.
  std::optional<Clock::time_point> dueAt() const;

 private:
  static std::string withCount(std::string text, std::size_t more);

  std::optional<Clock::time_point> last_;
  std::size_t leftOut_ = 0;
  std::string lastLeftOut_;
};

}  // namespace netfilter
