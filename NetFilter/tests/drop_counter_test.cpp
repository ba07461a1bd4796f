/*
 * Pins how drops are counted per rule id, with a last time, and broken down by destination or, for
 * the id quiet, by app. Each test feeds add() on a fresh counter and compares snapshot(),
 * lastDrops() and detail(), which are bounded differently: breakdowns stop growing at fixed sizes,
 * while totals are cut only when trim() finds more ids than the constructor's limit. The final
 * test runs add(), detail() and trim() on several threads at once and checks that no count is
 * lost.
 */
#include "drop_counter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"

namespace netfilter {
namespace {

std::string n(const char* prefix, int i) { return prefix + std::to_string(i); }

TEST(DropCounter, DropWithoutDetailCountsTotalAndTimeOnly) {
  DropCounter counter(20000);
  counter.add("r", std::nullopt, 10);
  counter.add("r", "", 12);
  counter.add("quiet", "", 13);
  EXPECT_EQ(counter.snapshot(), (DropCounter::Counts{{"r", 2}, {"quiet", 1}}));
  EXPECT_EQ(counter.lastDrops(), (DropCounter::Times{{"r", 12}, {"quiet", 13}}));
  auto detail = counter.detail();
  EXPECT_TRUE(detail.hosts.empty());
  EXPECT_TRUE(detail.quietApps.empty());
}

// The stored time is overwritten, not kept as a maximum: 100 followed by 50 reads back as 50.
TEST(DropCounter, LastTimeIsTheLatestCallsEvenWhenEarlier) {
  DropCounter counter(20000);
  counter.add("r", "a.com", 100);
  counter.add("r", "a.com", 50);
  EXPECT_EQ(counter.lastDrops().at("r"), 50);
}

TEST(DropCounter, DetailsPerRuleAreBoundedWithOther) {
  DropCounter counter(20000);
  for (int i = 0; i < 32; ++i) counter.add("r", n("h", i), 1);
  counter.add("r", "h32", 1);  // the 33rd destination
  counter.add("r", "h33", 1);
  counter.add("r", "h0", 1);   // one of the first 32 keeps its key
  // A caller's own ~other lands in the overflow bucket, which then holds h32, h33 and this one: 3.
  counter.add("r", "~other", 1);
  const auto inner = counter.detail().hosts.at("r");
  EXPECT_EQ(inner.size(), 33u);
  EXPECT_EQ(inner.at("~other"), 3u);
  EXPECT_EQ(inner.at("h0"), 2u);
  EXPECT_FALSE(inner.contains("h32"));
  EXPECT_EQ(counter.snapshot().at("r"), 36u);
}

TEST(DropCounter, RulesBeyondSixtyFourGetNoDetailUntilATrimMakesRoom) {
  DropCounter counter(20000);
  for (int i = 0; i < 64; ++i) counter.add(n("r", i), "x.com", 1);
  counter.add("r64", "x.com", 2);
  EXPECT_EQ(counter.detail().hosts.size(), 64u);
  EXPECT_FALSE(counter.detail().hosts.contains("r64"));
  EXPECT_EQ(counter.snapshot().at("r64"), 1u);
  EXPECT_EQ(counter.lastDrops().at("r64"), 2);
  // Quiet-mode drops never take a rule's detail slot.
  counter.add("quiet", "com.app", 3);
  EXPECT_FALSE(counter.detail().hosts.contains("quiet"));
  EXPECT_EQ(counter.detail().quietApps.at("com.app"), 1u);

  // r0 is the one host breakdown left, which frees 63 slots; quiet keeps its apps outside them.
  counter.trim(StringSet{"r0", "quiet"});
  EXPECT_EQ(counter.detail().hosts.size(), 1u);
  counter.add("r64", "x.com", 4);
  // Counts 1, not 2: the drop made while the slots were full added to the total alone and is not
  // recovered later.
  EXPECT_EQ(counter.detail().hosts.at("r64").at("x.com"), 1u);
}

TEST(DropCounter, QuietAppsAreBoundedWithOther) {
  DropCounter counter(20000);
  for (int i = 0; i < 64; ++i) counter.add("quiet", n("app", i), 1);
  counter.add("quiet", "app64", 1);
  counter.add("quiet", "app65", 1);
  counter.add("quiet", "app1", 1);
  const auto apps = counter.detail().quietApps;
  // The 64 first apps and the shared bucket make 65; app1 already has a key, so it still counts
  // there after the bound is reached.
  EXPECT_EQ(apps.size(), 65u);
  EXPECT_EQ(apps.at("~other"), 2u);
  EXPECT_EQ(apps.at("app1"), 2u);
}

TEST(DropCounter, TrimDropsDetailAtOnceAndTotalsOnlyPastTheLimit) {
  DropCounter counter(3);
  for (const char* rule : {"a", "b", "c"}) counter.add(rule, "h", 1);
  counter.add("quiet", "app", 1);
  // Four ids counted, limit 3: totals are cut to the kept ids.
  counter.trim(StringSet{"a", "quiet"});
  EXPECT_EQ(counter.snapshot(), (DropCounter::Counts{{"a", 1}, {"quiet", 1}}));
  EXPECT_EQ(counter.lastDrops(), (DropCounter::Times{{"a", 1}, {"quiet", 1}}));
  EXPECT_EQ(counter.detail().hosts.size(), 1u);
  EXPECT_EQ(counter.detail().quietApps.size(), 1u);

  // Within the limit, the totals of ids that left survive; their detail does not.
  counter.add("b", "h", 2);
  // With b counted again there are three ids, which is not past the limit of 3, so totals stay
  // although only quiet is kept.
  counter.trim(StringSet{"quiet"});
  EXPECT_EQ(counter.snapshot().size(), 3u);
  EXPECT_EQ(counter.lastDrops().size(), 3u);
  EXPECT_TRUE(counter.detail().hosts.empty());
  EXPECT_EQ(counter.detail().quietApps.at("app"), 1u);  // never trimmed

  // Past the limit with more than the limit kept: totals and times emptied.
  counter.add("c", "h", 3);
  counter.add("d", "h", 3);
  // Five ids are counted and all five are kept, so cutting to the kept ids would still leave more
  // than 3.
  counter.trim(StringSet{"a", "b", "c", "d", "quiet"});
  EXPECT_TRUE(counter.snapshot().empty());
  EXPECT_TRUE(counter.lastDrops().empty());
  EXPECT_EQ(counter.detail().hosts.size(), 2u);  // c and d, both kept
}

TEST(DropCounter, ResetEmptiesEverything) {
  DropCounter counter(20000);
  counter.add("r", "h", 1);
  counter.add("quiet", "app", 1);
  counter.reset();
  EXPECT_TRUE(counter.snapshot().empty());
  EXPECT_TRUE(counter.lastDrops().empty());
  EXPECT_TRUE(counter.detail().hosts.empty());
  EXPECT_TRUE(counter.detail().quietApps.empty());
}

// The trims go on while the drops are counted: they trim before the counting
// threads begin and again between every hundred of each one's steps.
TEST(DropCounterConcurrency, ConcurrentDropsAreAllCounted) {
  DropCounter counter(20000);
  std::atomic<bool> stop{false};
  testing::Passes trims;
  std::thread trimmer([&] {
    while (!stop.load()) {
      counter.trim(StringSet{"r1", "quiet"});
      trims.made();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&counter, &trims, t] {
      std::uint64_t seen = 0;
      for (int i = 0; i < 2000; ++i) {
        if (i % 100 == 0) {
          EXPECT_TRUE(trims.another(seen)) << "the trims stopped: this tested nothing";
        }
        // The ids r0 to r99 and quiet make 101, far under the limit of 20000, so the trims may
        // remove detail but no total.
        counter.add(n("r", i % 100), n("h", i % 40), i);
        counter.add("quiet", n("app", t), i);
        if (i % 500 == 0) (void)counter.detail();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The trimmer stops only after the counting threads have joined, because they look for new trims
  // throughout their loops.
  stop = true;
  trimmer.join();
  std::uint64_t total = 0;
  for (const auto& [rule, count] : counter.snapshot()) total += count;
  // Four threads make 2000 steps of two drops each: 4 × 2000 × 2 = 16000, half of them quiet.
  EXPECT_EQ(total, 16000u);
  EXPECT_EQ(counter.snapshot().at("quiet"), 8000u);
}

}  // namespace
}  // namespace netfilter
