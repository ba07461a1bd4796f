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
  explicit FlowRegistry(std::int64_t limit) : limit_(limit) {
    slots_.reserve(4096);
    index_.reserve(4096);
  }

  FlowRegistry(const FlowRegistry&) = delete;
  FlowRegistry& operator=(const FlowRegistry&) = delete;

  // Stores a fresh entry for flow (last seen at now, with effective), replacing
  // any entry of the same identifier whole. A new identifier finding the
  // registry full first makes room: the idle purge, unless one ran less than
  // kPurgeIntervalSeconds ago, then the eviction if still full. Always true.
  bool add(const F& flow, std::int64_t now, std::optional<EffectiveProcess> effective) {
    const Uuid id = identifierOf(flow);
    std::lock_guard guard(lock_);  // held through purge and eviction
    auto it = index_.find(id);
    if (it != index_.end()) {
      slots_[it->second].entry = Entry{flow, now, effective, false, false};
      return true;
    }
    if (size() >= limit_) {
      if (!lastPurge_ || now < *lastPurge_ || now - *lastPurge_ >= kPurgeIntervalSeconds) purgeIdle(now);
      if (size() >= limit_) evictOldest(now);
    }
    index_.emplace(id, static_cast<std::uint32_t>(slots_.size()));
    slots_.push_back(Slot{id, Entry{flow, now, effective, false, false}});
    return true;
  }

  // Marks one direction of the flow complete; removes the entry once both are.
  // An unknown identifier is ignored.
  void finished(const Uuid& id, bool inbound) {
    std::lock_guard guard(lock_);
    auto it = index_.find(id);
    if (it == index_.end()) return;
    Entry& entry = slots_[it->second].entry;
    const bool otherDone = inbound ? entry.outboundDone : entry.inboundDone;
    if (otherDone) {
      removeAt(it->second);
      return;
    }
    (inbound ? entry.inboundDone : entry.outboundDone) = true;
  }

  // The entry's effective process; none without an entry or when it has none.
  std::optional<EffectiveProcess> effective(const Uuid& id) const {
    std::lock_guard guard(lock_);
    auto it = index_.find(id);
    if (it == index_.end()) return std::nullopt;
    return slots_[it->second].entry.effective;
  }

  // A copy of every entry's flow and effective process, in no defined order.
  std::vector<std::pair<F, std::optional<EffectiveProcess>>> all() const {
    std::vector<std::pair<F, std::optional<EffectiveProcess>>> out;
    std::lock_guard guard(lock_);
    out.reserve(slots_.size());
    for (const Slot& slot : slots_) out.emplace_back(slot.entry.flow, slot.entry.effective);
    return out;
  }

  // Removes the entry, if there is one.
  void remove(const Uuid& id) {
    std::lock_guard guard(lock_);
    auto it = index_.find(id);
    if (it != index_.end()) removeAt(it->second);
  }

  std::int64_t count() const {
    std::lock_guard guard(lock_);
    return size();
  }

  // Removes every entry; the purge time and the eviction count stay.
  void removeAll() {
    std::lock_guard guard(lock_);
    slots_.clear();
    index_.clear();
  }

  // Sets the entry's last-seen time to now; creates no entry.
  void touch(const Uuid& id, std::int64_t now) {
    std::lock_guard guard(lock_);
    auto it = index_.find(id);
    if (it != index_.end()) slots_[it->second].entry.lastSeen = now;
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
  // Entries sit packed in one vector so that the purge and the eviction scan
  // memory in order; the index maps each identifier to its slot.
  struct Slot {
    Uuid id;
    Entry entry;
  };

  static Uuid identifierOf(const F& flow) {
    if constexpr (requires { flow.identifier(); }) {
      return flow.identifier();
    } else {
      return flow->identifier();
    }
  }

  std::int64_t size() const { return static_cast<std::int64_t>(slots_.size()); }

  // Ages are counted in whole seconds, clamped to 0..kIdleSeconds.
  static std::size_t ageOf(const Entry& entry, std::int64_t now) {
    const std::int64_t age = now - entry.lastSeen;
    if (age < 0) return 0;
    if (age > kIdleSeconds) return static_cast<std::size_t>(kIdleSeconds);
    return static_cast<std::size_t>(age);
  }

  // Moves the last slot into the freed one, so only slots at or after i move.
  void removeAt(std::uint32_t i) {
    index_.erase(slots_[i].id);
    if (i + 1 != slots_.size()) {
      slots_[i] = std::move(slots_.back());
      index_[slots_[i].id] = i;
    }
    slots_.pop_back();
  }

  // Removes the slots the predicate picks. Walking from the back, a slot moved
  // into a freed place has already been looked at, so none is skipped.
  template <class Pick>
  std::int64_t removeWhere(Pick pick) {
    std::int64_t removed = 0;
    for (std::size_t i = slots_.size(); i-- > 0;) {
      if (pick(slots_[i].entry)) {
        removeAt(static_cast<std::uint32_t>(i));
        ++removed;
      }
    }
    return removed;
  }

  void purgeIdle(std::int64_t now) {
    lastPurge_ = now;
    removeWhere([now](const Entry& entry) { return now - entry.lastSeen >= kIdleSeconds; });
  }

  // Removes the kEvictBatch least recently seen entries (all of them when
  // fewer) without sorting: ages go into one-second buckets, the cutoff age is
  // found from the oldest bucket down, and one pass takes every entry older
  // than the cutoff and as many of the cutoff age as make up the batch.
  void evictOldest(std::int64_t now) {
    std::array<std::int64_t, kIdleSeconds + 1> counts{};
    for (const Slot& slot : slots_) ++counts[ageOf(slot.entry, now)];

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

    evictionCount_ += removeWhere([&](const Entry& entry) {
      const std::size_t age = ageOf(entry, now);
      if (age > cutoff) return true;
      if (age == cutoff && quota > 0) {
        --quota;
        return true;
      }
      return false;
    });
  }

  const std::int64_t limit_;
  mutable std::mutex lock_;
  std::vector<Slot> slots_;
  std::unordered_map<Uuid, std::uint32_t> index_;
  std::optional<std::int64_t> lastPurge_;
  std::int64_t evictionCount_ = 0;
};

}  // namespace netfilter
