/*
 * Drives a size-limited flow table through adds, removals, purges and evictions, and checks who
 * survives by count, id or group number. Every add carries its own time in seconds, so ages of
 * half an hour are tested without waiting. Adding to a full table makes room in two stages: flows
 * idle too long are purged, and if it is still full a batch of the oldest is evicted. The last
 * test repeats this from several threads to check that the limit holds.
 */
#include "flow_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "eventually.h"

namespace netfilter {
namespace {

// The registry finds a flow's key through identifier(); group plays no part in it and only lets a
// test tell batches of flows apart after a purge or eviction.
struct TestFlow {
  Uuid id;
  int group = 0;
  Uuid identifier() const { return id; }
};

// Puts the number in the last 8 of the 16 bytes in host byte order, so different numbers give
// different ids. On a little-endian machine byte 8 is the lowest one, which the sweeper in the
// concurrency test picks by.
Uuid idOf(std::uint64_t n) {
  Uuid::Bytes bytes{};
  std::memcpy(bytes.data() + 8, &n, 8);
  return Uuid(bytes);
}

TestFlow flow(std::uint64_t n, int group = 0) { return TestFlow{idOf(n), group}; }

using Registry = FlowRegistry<TestFlow>;

constexpr std::int64_t kNow = 1'000'000;

// Fills the registry with flows first..first+n-1, last seen at the given time.
void fill(Registry& registry, std::uint64_t first, std::int64_t n, std::int64_t lastSeen, int group = 0) {
  // Keep n within the free room when exact counts matter: an add beyond the limit would purge or
  // evict in the middle of the filling.
  for (std::int64_t i = 0; i < n; ++i) registry.add(flow(first + i, group), lastSeen, std::nullopt);
}

std::int64_t countGroup(const Registry& registry, int group) {
  std::int64_t n = 0;
  for (const auto& [f, effective] : registry.all()) n += f.group == group;
  return n;
}

bool contains(const Registry& registry, const Uuid& id) {
  for (const auto& [f, effective] : registry.all()) {
    if (f.id == id) return true;
  }
  return false;
}

TEST(FlowRegistry, KeepsOneEntryPerFlowWithItsEffectiveProcess) {
  Registry registry(16);
  const EffectiveProcess effective{300, 1700000000, 5};
  EXPECT_TRUE(registry.add(flow(1), kNow, effective));
  EXPECT_TRUE(registry.add(flow(2), kNow, std::nullopt));
  EXPECT_EQ(registry.count(), 2);
  EXPECT_EQ(registry.effective(idOf(1)), effective);
  EXPECT_FALSE(registry.effective(idOf(2)));
  EXPECT_FALSE(registry.effective(idOf(3)));

  auto all = registry.all();
  ASSERT_EQ(all.size(), 2u);
  // The check goes by id, so it does not depend on the order of all().
  for (const auto& [f, e] : all) EXPECT_EQ(e, f.id == idOf(1) ? std::optional(effective) : std::nullopt);

  registry.remove(idOf(1));
  // Removing an id that was never added leaves the count alone.
  registry.remove(idOf(9));
  EXPECT_EQ(registry.count(), 1);
}

TEST(FlowRegistry, EntryGoesWhenBothDirectionsHaveFinished) {
  Registry registry(16);
  registry.add(flow(1), kNow, std::nullopt);
  registry.add(flow(2), kNow, std::nullopt);

  registry.finished(idOf(1), true);
  // The same direction twice is still one direction, so the flow stays until the other one
  // finishes too.
  registry.finished(idOf(1), true);
  EXPECT_EQ(registry.count(), 2);
  registry.finished(idOf(1), false);
  EXPECT_EQ(registry.count(), 1);

  registry.finished(idOf(2), false);
  registry.finished(idOf(2), true);
  EXPECT_EQ(registry.count(), 0);

  // Finishing an unknown flow must not create an entry for it.
  registry.finished(idOf(3), true);
  EXPECT_EQ(registry.count(), 0);
}

TEST(FlowRegistry, ReAddingAFlowInAFullRegistryReplacesItsEntryOnly) {
  Registry registry(2048);
  fill(registry, 0, 2048, kNow - 2000);
  registry.finished(idOf(0), true);

  const EffectiveProcess effective{7, 1, 2};
  // All flows are 2000 seconds old, over the 1800 limit, so a purge here would clear them. That
  // none happens shows that re-adding a flow already present needs no room.
  registry.add(flow(0), kNow, effective);
  EXPECT_EQ(registry.count(), 2048);
  EXPECT_FALSE(registry.lastPurge());
  EXPECT_EQ(registry.evictionCount(), 0);
  EXPECT_EQ(registry.effective(idOf(0)), effective);

  // The completion flags were reset: one more direction does not end it.
  registry.finished(idOf(0), false);
  EXPECT_EQ(registry.count(), 2048);

  // Its last-seen time was refreshed: the purge spares it.
  registry.add(flow(5000), kNow, std::nullopt);
  // The other 2047 flows were 2000 seconds idle and went; flow 0 and the new one are left.
  EXPECT_EQ(registry.count(), 2);
  EXPECT_TRUE(registry.effective(idOf(0)));
}

TEST(FlowRegistry, PurgeRemovesFlowsIdleFor1800SecondsAndMore) {
  Registry registry(2048);
  fill(registry, 0, 1000, kNow - 1800, 1);
  fill(registry, 1000, 1000, kNow - 1799, 2);
  fill(registry, 2000, 48, kNow - 5000, 3);
  registry.add(flow(9000, 4), kNow, std::nullopt);

  // 1000 flows at exactly 1800 seconds and 48 at 5000 are purged, which leaves 2048 - 1048 + 1 =
  // 1001. The purge made room by itself, so nothing was evicted, and purged flows do not count as
  // evictions.
  EXPECT_EQ(registry.lastPurge(), kNow);
  EXPECT_EQ(registry.evictionCount(), 0);
  EXPECT_EQ(registry.count(), 1001);
  EXPECT_EQ(countGroup(registry, 2), 1000);
  EXPECT_EQ(countGroup(registry, 4), 1);
}

TEST(FlowRegistry, TouchRefreshesAKnownFlowAndCreatesNone) {
  Registry registry(1024);
  fill(registry, 0, 1024, kNow - 1800);
  // Flow 7 goes from 1800 seconds idle, just enough to be purged, down to 10; the other 1023 stay
  // at 1800.
  registry.touch(idOf(7), kNow - 10);
  registry.touch(idOf(5000), kNow);
  EXPECT_EQ(registry.count(), 1024);
  EXPECT_FALSE(registry.effective(idOf(5000)));

  // The purge spares the touched flow only.
  registry.add(flow(6000), kNow, std::nullopt);
  EXPECT_EQ(registry.count(), 2);
  EXPECT_TRUE(contains(registry, idOf(7)));
}

TEST(FlowRegistry, EvictsExactly1024WhenAllWereSeenInTheSameSecond) {
  Registry registry(16384);
  fill(registry, 0, 16384, kNow - 10);
  // At 10 seconds idle the purge finds nothing to remove, so a full batch is evicted although no
  // flow is older than another: 16384 - 1024 + 1 = 15361.
  registry.add(flow(100000), kNow, std::nullopt);
  EXPECT_EQ(registry.evictionCount(), 1024);
  EXPECT_EQ(registry.count(), 16384 - 1023);
  EXPECT_TRUE(contains(registry, idOf(100000)));
}

TEST(FlowRegistry, EvictionTakesTheOldestAndFillsTheBatchFromTheCutoffAge) {
  Registry registry(2048);
  // A purge now, so the next full add within 5 seconds evicts without purging.
  fill(registry, 0, 2048, kNow);
  registry.add(flow(50000), kNow, std::nullopt);
  ASSERT_EQ(registry.lastPurge(), kNow);
  ASSERT_EQ(registry.evictionCount(), 1024);
  // This drops the flows but keeps the purge time and the eviction count, and the figures below
  // build on both.
  registry.removeAll();
  EXPECT_EQ(registry.count(), 0);
  EXPECT_EQ(registry.lastPurge(), kNow);

  const std::int64_t now = kNow + 4;
  fill(registry, 0, 500, now - 2000, 1);
  fill(registry, 1000, 600, now - 100, 2);
  // Ages run from 0 to 99, each younger than the 100 seconds of group 2, so group 3 is last in
  // line for eviction.
  for (std::int64_t i = 0; i < 948; ++i) registry.add(flow(2000 + i, 3), now - (i % 100), std::nullopt);
  ASSERT_EQ(registry.count(), 2048);

  registry.add(flow(9000, 4), now, std::nullopt);
  EXPECT_EQ(registry.lastPurge(), kNow);
  // The batch of 1024 takes all 500 of group 1, then 524 of the 600 in group 2, leaving 76. Had
  // this add purged, group 1 would have gone uncounted, made enough room, and left the total at
  // 1024.
  EXPECT_EQ(registry.evictionCount(), 2048);
  EXPECT_EQ(countGroup(registry, 1), 0);
  EXPECT_EQ(countGroup(registry, 2), 600 - 524);
  EXPECT_EQ(countGroup(registry, 3), 948);
  EXPECT_EQ(countGroup(registry, 4), 1);
}

TEST(FlowRegistry, ClockGoingBackPurgesAgainAndMovesThePurgeTimeBack) {
  Registry registry(1024);
  fill(registry, 0, 1024, kNow);
  registry.add(flow(5000), kNow, std::nullopt);
  ASSERT_EQ(registry.lastPurge(), kNow);

  registry.removeAll();
  fill(registry, 0, 1024, kNow - 3000);
  // One second before the last purge is not 5 seconds after it, yet the purge must run. The count
  // of 1 alone would not show that, since an eviction would also clear these 1024 entries; the
  // purge time does.
  registry.add(flow(5000), kNow - 1, std::nullopt);
  EXPECT_EQ(registry.lastPurge(), kNow - 1);
  EXPECT_EQ(registry.count(), 1);
}

TEST(FlowRegistry, EvictionOfARegistrySmallerThanTheBatchEmptiesIt) {
  Registry registry(10);
  fill(registry, 0, 10, kNow + 50);  // last seen in the future counts as age 0
  // A batch is 1024 but only 10 flows exist, so all 10 go before the new one enters.
  registry.add(flow(100), kNow, std::nullopt);
  EXPECT_EQ(registry.evictionCount(), 10);
  EXPECT_EQ(registry.count(), 1);
}

// Room freed by removals anywhere is room for new flows anywhere: a registry
// that is not full never purges or evicts, whichever flows come and go.
TEST(FlowRegistry, FillsToItsLimitAfterRemovalsWithoutMakingRoom) {
  Registry registry(1000);
  fill(registry, 0, 1000, kNow);
  for (std::uint64_t n = 0; n < 900; ++n) {
    // Alternates the two ways a flow can leave, so both must give back their room.
    if (n % 2 == 0) {
      registry.remove(idOf(n));
    } else {
      registry.finished(idOf(n), true);
      registry.finished(idOf(n), false);
    }
  }
  ASSERT_EQ(registry.count(), 100);
  fill(registry, 5000, 900, kNow);
  EXPECT_EQ(registry.count(), 1000);
  EXPECT_EQ(registry.evictionCount(), 0);
  EXPECT_FALSE(registry.lastPurge());

  // Now the registry is full. Its flows are 0 seconds old, so the purge removes none and the
  // eviction takes all 1000, fewer than a batch.
  registry.add(flow(9000), kNow, std::nullopt);
  EXPECT_EQ(registry.lastPurge(), kNow);
  EXPECT_EQ(registry.evictionCount(), 1000);
  EXPECT_EQ(registry.count(), 1);

  registry.removeAll();
  fill(registry, 20000, 1000, kNow);
  EXPECT_EQ(registry.count(), 1000);
  EXPECT_EQ(registry.evictionCount(), 1000);
}

TEST(FlowRegistry, HoldsFlowsThroughPointers) {
  FlowRegistry<std::shared_ptr<TestFlow>> registry(4);
  auto shared = std::make_shared<TestFlow>(flow(1));
  registry.add(shared, kNow, std::nullopt);
  // One reference is the test's and one the registry's; after remove the registry must hold none,
  // or it would keep ended flows alive.
  EXPECT_EQ(shared.use_count(), 2);
  EXPECT_EQ(registry.all().front().first, shared);
  registry.remove(idOf(1));
  EXPECT_EQ(shared.use_count(), 1);
}

// Many threads on one registry; run under ThreadSanitizer. The sweeper sweeps
// before the writers begin and again between every thousand of each one's
// steps.
TEST(FlowRegistryConcurrency, ConcurrentOperationsKeepTheBound) {
  Registry registry(2048);
  std::atomic<bool> stop{false};
  testing::Passes sweeps;
  std::thread sweeper([&] {
    while (!stop.load()) {
      for (const auto& [f, e] : registry.all()) {
        if (f.id.bytes()[8] % 11 == 0) registry.remove(f.id);
      }
      EXPECT_LE(registry.count(), 2048);
      sweeps.made();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::uint64_t seen = 0;
      for (std::uint64_t i = 0; i < 5000; ++i) {
        if (i % 1000 == 0) {
          EXPECT_TRUE(sweeps.another(seen)) << "the sweeper stopped sweeping: this tested nothing";
        }
        // The thread number in the upper 32 bits keeps the ids of the four writers apart. For i =
        // 0, n - 1 to n - 3 are ids that no writer adds, so the calls below also meet unknown
        // flows.
        const std::uint64_t n = static_cast<std::uint64_t>(t) << 32 | i;
        // Time moves one second per 100 steps, 49 in total, so no flow gets near 1800 seconds idle
        // and a full registry can make room only by evicting.
        const std::int64_t now = kNow + static_cast<std::int64_t>(i / 100);
        registry.add(flow(n), now, std::nullopt);
        registry.touch(idOf(n - 1), now);
        // A flow gets both directions finished only when i is a multiple of 15; otherwise it is
        // left half finished or untouched.
        if (i % 3 == 0) registry.finished(idOf(n - 2), true);
        if (i % 5 == 0) registry.finished(idOf(n - 2), false);
        if (i % 7 == 0) registry.remove(idOf(n - 3));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  stop = true;
  sweeper.join();
  EXPECT_LE(registry.count(), 2048);
  // The writers add 20000 flows against a limit of 2048; without an eviction the bound would not
  // have been put to the test.
  EXPECT_GT(registry.evictionCount(), 0);
}

}  // namespace
}  // namespace netfilter
