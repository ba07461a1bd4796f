// In-memory drop counts: a total and the latest time per rule id, and bounded
// detail counts per destination (rules) and per app (quiet mode).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "address.h"

namespace netfilter {

// Safe to use from any number of threads at once: every operation is one short
// locked section on the counter's own lock, which calls nothing outside the
// counter. That lock may be taken while holding the engine's lock, never the
// other way round.
class DropCounter {
 public:
  using Counts = StringMap<std::uint64_t>;
  using Times = StringMap<std::int64_t>;
  using DetailCounts = StringMap<Counts>;

  // The detail key that collects drops whose own detail gets no key.
  static constexpr std::string_view otherKey = "~other";
  // Most rule ids with a detail map.
  static constexpr std::size_t detailRules = 64;
  // Distinct details per rule before drops go to otherKey.
  static constexpr std::size_t keysPerRule = 32;
  // Distinct apps of quiet-mode drops before drops go to otherKey.
  static constexpr std::size_t quietApps = 64;

  // Copies of the two detail maps, taken in one locked section.
  struct Detail {
    DetailCounts hosts;  // rule id -> destination -> drops
    Counts quietApps;    // app -> quiet-mode drops
  };

  // `limit`: how many distinct rule ids the totals may hold after a trim.
  explicit DropCounter(std::int64_t limit);
  DropCounter(const DropCounter&) = delete;
  DropCounter& operator=(const DropCounter&) = delete;

  // Counts one drop by `rule` at UNIX time `at` (which replaces the rule's
  // last time, even when earlier). A non-empty `detail` is also counted: for
  // RuleSet::quietRuleId per app, otherwise per destination of the rule,
  // within the bounds above. Counts wrap at 2^64.
  void add(std::string_view rule, std::optional<std::string_view> detail, std::int64_t at);

  // Drops the detail maps of rule ids not in `keeping`. When the totals hold
  // more than `limit` ids, they (and the last times) are cut to the ids in
  // `keeping`, or emptied when even those are more than `limit`. The quiet
  // apps are kept.
  void trim(const StringSet& keeping);

  // Empties every map.
  void reset();

  // Drops per rule id.
  Counts snapshot() const;
  // UNIX time of the latest drop per rule id.
  Times lastDrops() const;
  // The per-rule destinations and the quiet-mode apps.
  Detail detail() const;

 private:
  Counts counts_;
  DetailCounts hosts_;
  Counts quiet_;
  Times last_;
  const std::int64_t limit_;
  mutable std::mutex lock_;
};

}  // namespace netfilter
