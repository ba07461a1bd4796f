#include "drop_counter.h"

#include "rules.h"

namespace netfilter {

namespace {

// Counts one under `key`; a key that would be new goes to otherKey once the
// map already holds `bound` keys (otherKey among them).
void countBounded(DropCounter::Counts& map, std::string_view key, std::size_t bound) {
  auto found = map.find(key);
  if (found != map.end()) {
    ++found->second;
  } else if (map.size() < bound) {
    map.emplace(std::string(key), 1);
  } else {
    ++map[std::string(DropCounter::otherKey)];
  }
}

}  // namespace

DropCounter::DropCounter(std::int64_t limit) : limit_(limit) {}

void DropCounter::add(std::string_view rule, std::optional<std::string_view> detail, std::int64_t at) {
  std::lock_guard<std::mutex> hold(lock_);  // the four maps, for this one drop
  auto total = counts_.find(rule);
  if (total == counts_.end()) {
    counts_.emplace(std::string(rule), 1);
  } else {
    ++total->second;
  }
  auto latest = last_.find(rule);
  if (latest == last_.end()) {
    last_.emplace(std::string(rule), at);
  } else {
    latest->second = at;
  }
  if (!detail || detail->empty()) return;
  if (rule == RuleSet::quietRuleId) {
    countBounded(quiet_, *detail, quietApps);
    return;
  }
  auto inner = hosts_.find(rule);
  if (inner == hosts_.end()) {
    if (hosts_.size() >= detailRules) return;
    inner = hosts_.emplace(std::string(rule), Counts{}).first;
  }
  countBounded(inner->second, *detail, keysPerRule);
}

void DropCounter::trim(const StringSet& keeping) {
  std::lock_guard<std::mutex> hold(lock_);  // the four maps, for the whole trim
  std::erase_if(hosts_, [&](const auto& entry) { return !keeping.contains(entry.first); });
  if (static_cast<std::int64_t>(counts_.size()) <= limit_) return;
  std::erase_if(counts_, [&](const auto& entry) { return !keeping.contains(entry.first); });
  if (static_cast<std::int64_t>(counts_.size()) > limit_) counts_.clear();
  std::erase_if(last_, [&](const auto& entry) { return !counts_.contains(entry.first); });
}

void DropCounter::reset() {
  std::lock_guard<std::mutex> hold(lock_);  // the four maps
  counts_.clear();
  hosts_.clear();
  quiet_.clear();
  last_.clear();
}

DropCounter::Counts DropCounter::snapshot() const {
  std::lock_guard<std::mutex> hold(lock_);  // copying the totals
  return counts_;
}

DropCounter::Times DropCounter::lastDrops() const {
  std::lock_guard<std::mutex> hold(lock_);  // copying the last times
  return last_;
}

DropCounter::Detail DropCounter::detail() const {
  std::lock_guard<std::mutex> hold(lock_);  // copying both detail maps together
  return Detail{hosts_, quiet_};
}

}  // namespace netfilter
