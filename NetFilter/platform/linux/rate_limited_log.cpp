/*
 * Thins out repeated log lines by times the caller passes in. line() returns its text or holds it
 * back; the caller then uses dueAt() and due() to flush the last one held. leftOut_ rises only
 * after last_ is set, so both may dereference it.
 */
#include "platform/linux/rate_limited_log.h"

#include <utility>

namespace netfilter {

namespace {

constexpr std::chrono::seconds kInterval{1};

}  // namespace

std::string RateLimitedLog::withCount(std::string text, std::size_t more) {
  if (more == 0) return text;
  return text + " (and " + std::to_string(more) + " more like it since the last such line)";
}

std::optional<std::string> RateLimitedLog::line(std::string text, Clock::time_point now) {
  if (last_ && now - *last_ < kInterval) {
    ++leftOut_;
    lastLeftOut_ = std::move(text);
    return std::nullopt;
  }
  last_ = now;
  const std::size_t more = std::exchange(leftOut_, 0);
  lastLeftOut_.clear();
  return withCount(std::move(text), more);
}

std::optional<std::string> RateLimitedLog::due(Clock::time_point now) {
  if (leftOut_ == 0 || now - *last_ < kInterval) return std::nullopt;
  last_ = now;
  // Less one, as the last text is itself written: with events at 0, 0.2 and 0.5 s, due() at 1 s
  // gives the third and "1 more".
  const std::size_t more = std::exchange(leftOut_, 0) - 1;
  return withCount(std::exchange(lastLeftOut_, std::string()), more);
}

std::optional<RateLimitedLog::Clock::time_point> RateLimitedLog::dueAt() const {
  if (leftOut_ == 0) return std::nullopt;
  return *last_ + kInterval;
}

}  // namespace netfilter
