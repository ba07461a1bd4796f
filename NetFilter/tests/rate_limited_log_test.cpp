#include "platform/linux/rate_limited_log.h"

#include <gtest/gtest.h>

namespace netfilter {
namespace {

using namespace std::chrono_literals;

TEST(RateLimitedLog, LetsOneLineThroughASecondAndCountsThoseLeftOut) {
  RateLimitedLog lines;
  const auto start = RateLimitedLog::Clock::time_point{} + 100s;
  EXPECT_EQ(lines.line("closed 1", start), "closed 1");
  EXPECT_FALSE(lines.dueAt());
  EXPECT_EQ(lines.line("closed 2", start + 10ms), std::nullopt);
  EXPECT_EQ(lines.line("closed 3", start + 999ms), std::nullopt);
  EXPECT_EQ(lines.dueAt(), start + 1s);
  EXPECT_EQ(lines.due(start + 999ms), std::nullopt);

  // The next one a second on says how many it stands for.
  EXPECT_EQ(lines.line("closed 4", start + 1s), "closed 4 (and 2 more like it since the last such line)");
  EXPECT_FALSE(lines.dueAt());

  // Those left out with none after them are reported once their second is up.
  EXPECT_EQ(lines.line("closed 5", start + 1500ms), std::nullopt);
  EXPECT_EQ(lines.due(start + 1999ms), std::nullopt);
  EXPECT_EQ(lines.due(start + 2s), "closed 5");
  EXPECT_EQ(lines.line("closed 6", start + 2100ms), std::nullopt);
  EXPECT_EQ(lines.line("closed 7", start + 2200ms), std::nullopt);
  EXPECT_EQ(lines.due(start + 3s), "closed 7 (and 1 more like it since the last such line)");
  EXPECT_EQ(lines.due(start + 10s), std::nullopt);
  EXPECT_EQ(lines.line("closed 8", start + 10s), "closed 8");
}

}  // namespace
}  // namespace netfilter
