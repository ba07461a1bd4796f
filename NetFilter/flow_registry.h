// The flows the provider has let through and keeps watching, by flow
// identifier, each with the time it was last let through and its effective
// process. Bounded: a full registry first drops flows idle for
// kIdleSeconds (at most once every kPurgeIntervalSeconds), then, if still full,
// evicts the kEvictBatch least recently seen flows.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "identity.h"
#include "uuid.h"

namespace netfilter {

// A flow the registry can hold: it offers its identifier, directly or through
// a pointer (flows are usually shared objects held by pointer).
template <class F>
concept RegisteredFlow = requires(const F& flow) {
  { flow.identifier() } -> std::convertible_to<Uuid>;
} || requires(const F& flow) {
  { flow->identifier() } -> std::convertible_to<Uuid>;
};

template <RegisteredFlow F>
class FlowRegistry {
 public:
  static constexpr std::int64_t kIdleSeconds = 1800;
  static constexpr std::int64_t kPurgeIntervalSeconds = 5;
  static constexpr std::int64_t kEvictBatch = 1024;

  struct Entry {
    F flow;
    // UNIX seconds of the judgement that last let the flow through.
    std::int64_t lastSeen = 0;
    std::optional<EffectiveProcess> effective;
    bool inboundDone = false;
    bool outboundDone = false;
  };

  // An empty registry that counts as full at limit entries.
  explicit FlowRegistry(std::int64_t limit) : limit_(limit) { flows_.reserve(4096); }

  FlowRegistry(const FlowRegistry&) = delete;
  FlowRegistry& operator=(const FlowRegistry&) = delete;

  // Stores a fresh entry for flow (last seen at now, with effective), replacing
  // any entry of the same identifier whole. A new identifier finding the
  // registry full first makes room: the idle purge, unless one ran less than
  // kPurgeIntervalSeconds ago, then the eviction if still full. Always true.
  bool add(const F& flow, std::int64_t now, std::optional<EffectiveProcess> effective) {
    const Uuid id = identifierOf(flow);
    std::lock_guard guard(lock_);  // held through purge and eviction
    if (static_cast<std::int64_t>(flows_.size()) >= limit_ && !flows_.contains(id)) {
      if (!lastPurge_ || now < *lastPurge_ || now - *lastPurge_ >= kPurgeIntervalSeconds) purgeIdle(now);
      if (static_cast<std::int64_t>(flows_.size()) >= limit_) evictOldest(now);
    }
    flows_.insert_or_assign(id, Entry{flow, now, effective, false, false});
    return true;
  }

  // Marks one direction of the flow complete; removes the entry once both are.
  // An unknown identifier is ignored.
  void finished(const Uuid& id, bool inbound) {
    std::lock_guard guard(lock_);
    auto it = flows_.find(id);
    if (it == flows_.end()) return;
    Entry& entry = it->second;
    const bool otherDone = inbound ? entry.outboundDone : entry.inboundDone;
    if (otherDone) {
      flows_.erase(it);
      return;
    }
    (inbound ? entry.inboundDone : entry.outboundDone) = true;
  }

  // The entry's effective process; none without an entry or when it has none.
  std::optional<EffectiveProcess> effective(const Uuid& id) const {
    std::lock_guard guard(lock_);
    auto it = flows_.find(id);
    if (it == flows_.end()) return std::nullopt;
    return it->second.effective;
  }

  // A copy of every entry's flow and effective process, in no defined order.
  std::vector<std::pair<F, std::optional<EffectiveProcess>>> all() const {
    std::vector<std::pair<F, std::optional<EffectiveProcess>>> out;
    std::lock_guard guard(lock_);
    out.reserve(flows_.size());
    for (const auto& [id, entry] : flows_) out.emplace_back(entry.flow, entry.effective);
    return out;
  }

  // Removes the entry, if there is one.
  void remove(const Uuid& id) {
    std::lock_guard guard(lock_);
    flows_.erase(id);
  }

  std::int64_t count() const {
    std::lock_guard guard(lock_);
    return static_cast<std::int64_t>(flows_.size());
  }

  // Removes every entry; the purge time and the eviction count stay.
  void removeAll() {
    std::lock_guard guard(lock_);
    flows_.clear();
  }

  // Sets the entry's last-seen time to now; creates no entry.
  void touch(const Uuid& id, std::int64_t now) {
    std::lock_guard guard(lock_);
    auto it = flows_.find(id);
    if (it != flows_.end()) it->second.lastSeen = now;
  }

  // Running total of entries removed by eviction (the idle purge not counted).
  std::int64_t evictionCount() const {
    std::lock_guard guard(lock_);
    return evictionCount_;
  }

  // UNIX seconds of the last idle purge; none before the first.
  std::optional<std::int64_t> lastPurge() const {
    std::lock_guard guard(lock_);
    return lastPurge_;
  }

  std::int64_t limit() const { return limit_; }

 private:
  static Uuid identifierOf(const F& flow) {
    if constexpr (requires { flow.identifier(); }) {
      return flow.identifier();
    } else {
      return flow->identifier();
    }
  }

  // Ages are counted in whole seconds, clamped to 0..kIdleSeconds.
  static std::size_t ageOf(const Entry& entry, std::int64_t now) {
    const std::int64_t age = now - entry.lastSeen;
    if (age < 0) return 0;
    if (age > kIdleSeconds) return static_cast<std::size_t>(kIdleSeconds);
    return static_cast<std::size_t>(age);
  }

  void purgeIdle(std::int64_t now) {
    lastPurge_ = now;
    std::erase_if(flows_, [now](const auto& item) { return now - item.second.lastSeen >= kIdleSeconds; });
  }

  // Removes the kEvictBatch least recently seen entries (all of them when
  // fewer) without sorting: ages go into one-second buckets, the cutoff age is
  // found from the oldest bucket down, and one pass takes every entry older
  // than the cutoff and as many of the cutoff age as make up the batch.
  void evictOldest(std::int64_t now) {
    std::array<std::int64_t, kIdleSeconds + 1> counts{};
    for (const auto& [id, entry] : flows_) ++counts[ageOf(entry, now)];

    std::size_t cutoff = 0;
    std::int64_t older = 0;
    for (std::size_t age = kIdleSeconds; age >= 1; --age) {
      if (older + counts[age] >= kEvictBatch) {
        cutoff = age;
        break;
      }
      older += counts[age];
    }
    std::int64_t quota = kEvictBatch - older;

    std::int64_t victims = 0;
    for (auto it = flows_.begin(); it != flows_.end();) {
      const std::size_t age = ageOf(it->second, now);
      bool victim = age > cutoff;
      if (age == cutoff && quota > 0) {
        victim = true;
        --quota;
      }
      if (victim) {
        it = flows_.erase(it);
        ++victims;
      } else {
        ++it;
      }
    }
    evictionCount_ += victims;
  }

  const std::int64_t limit_;
  mutable std::mutex lock_;
  std::unordered_map<Uuid, Entry> flows_;
  std::optional<std::int64_t> lastPurge_;
  std::int64_t evictionCount_ = 0;
};

}  // namespace netfilter
