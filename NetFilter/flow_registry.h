// The flows the provider has let through and keeps watching, by flow
// identifier, each with the time it was last let through and its effective
// process. Bounded: a full registry first drops flows idle for
// kIdleSeconds (at most once every kPurgeIntervalSeconds), then, if still full,
// evicts the kEvictBatch least recently seen flows.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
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

// The registry's lock is split by identifier into kShards locks, so that the
// callbacks of different flows do not queue behind one another. An operation
// on one flow takes the lock of that flow's shard; an operation on the whole
// registry (making room in a full one, all(), count(), removeAll()) takes
// every shard's lock, in shard order, and so runs as one step against
// everything else. The bound and the purge and eviction arithmetic are those
// of one map. Room is handed out as places: the limit is split between a
// registry-wide pool of free places and the shards, each of which holds its
// entries and a few free places of its own, so that adds and removals seldom
// touch the pool. A new flow is stored only in a place its shard holds; when
// its shard has none and the pool is empty, the add counts the entries of all
// shards as one step, makes room there only if that count has reached the
// limit, and shares out the free places afresh. No other lock is taken while
// a shard's lock is held.
template <RegisteredFlow F>
class FlowRegistry {
 public:
  static constexpr std::int64_t kIdleSeconds = 1800;
  static constexpr std::int64_t kPurgeIntervalSeconds = 5;
  static constexpr std::int64_t kEvictBatch = 1024;
  // More shards would spread the flows further, but a registry-wide step
  // holds every shard's lock at once, and ThreadSanitizer follows at most 64
  // locks held by one thread.
  static constexpr std::size_t kShards = 64;

  struct Entry {
    F flow;
    // UNIX seconds of the judgement that last let the flow through.
    std::int64_t lastSeen = 0;
    std::optional<EffectiveProcess> effective;
    bool inboundDone = false;
    bool outboundDone = false;
  };

  // An empty registry that counts as full at limit entries.
  explicit FlowRegistry(std::int64_t limit)
      : limit_(limit),
        placesBatch_(std::max<std::int64_t>(1, limit / static_cast<std::int64_t>(kShards * 8))),
        pool_(std::max<std::int64_t>(0, limit)) {
    for (Shard& shard : shards_) {
      shard.slots.reserve(kReservedEntries / kShards);
      shard.index.reserve(kReservedEntries / kShards);
    }
  }

  FlowRegistry(const FlowRegistry&) = delete;
  FlowRegistry& operator=(const FlowRegistry&) = delete;

  // Stores a fresh entry for flow (last seen at now, with effective), replacing
  // any entry of the same identifier whole. A new identifier finding the
  // registry full first makes room: the idle purge, unless one ran less than
  // kPurgeIntervalSeconds ago, then the eviction if still full. Always true.
  bool add(const F& flow, std::int64_t now, std::optional<EffectiveProcess> effective) {
    const Uuid id = identifierOf(flow);
    Shard& shard = shardOf(id);
    {
      std::lock_guard guard(shard.lock);  // this flow's shard
      if (shard.replace(id, flow, now, effective)) return true;
      if (takePlace(shard)) {
        shard.insert(id, flow, now, effective);
        return true;
      }
    }
    // No free place at hand: the registry may be full, which only a count of
    // every shard can tell. Room is made, and the flow stored, in that step.
    AllShards all(*this);  // held through purge and eviction
    if (shard.replace(id, flow, now, effective)) return true;
    if (entries() >= limit_) {
      if (!lastPurge_ || now < *lastPurge_ || now - *lastPurge_ >= kPurgeIntervalSeconds) purgeIdle(now);
      if (entries() >= limit_) evictOldest(now);
    }
    shard.insert(id, flow, now, effective);
    shareOutPlaces();
    return true;
  }

  // Marks one direction of the flow complete; removes the entry once both are.
  // An unknown identifier is ignored.
  void finished(const Uuid& id, bool inbound) {
    Shard& shard = shardOf(id);
    std::lock_guard guard(shard.lock);
    auto it = shard.index.find(id);
    if (it == shard.index.end()) return;
    Entry& entry = shard.slots[it->second].entry;
    const bool otherDone = inbound ? entry.outboundDone : entry.inboundDone;
    if (otherDone) {
      removeAt(shard, it->second);
      return;
    }
    (inbound ? entry.inboundDone : entry.outboundDone) = true;
  }

  // The entry's effective process; none without an entry or when it has none.
  std::optional<EffectiveProcess> effective(const Uuid& id) const {
    const Shard& shard = shardOf(id);
    std::lock_guard guard(shard.lock);
    auto it = shard.index.find(id);
    if (it == shard.index.end()) return std::nullopt;
    return shard.slots[it->second].entry.effective;
  }

  // A copy of every entry's flow and effective process, in no defined order,
  // taken as one step.
  std::vector<std::pair<F, std::optional<EffectiveProcess>>> all() const {
    std::vector<std::pair<F, std::optional<EffectiveProcess>>> out;
    AllShards all(*this);
    out.reserve(static_cast<std::size_t>(entries()));
    for (const Shard& shard : shards_) {
      for (const Slot& slot : shard.slots) out.emplace_back(slot.entry.flow, slot.entry.effective);
    }
    return out;
  }

  // Removes the entry, if there is one.
  void remove(const Uuid& id) {
    Shard& shard = shardOf(id);
    std::lock_guard guard(shard.lock);
    auto it = shard.index.find(id);
    if (it != shard.index.end()) removeAt(shard, it->second);
  }

  std::int64_t count() const {
    AllShards all(*this);
    return entries();
  }

  // Removes every entry; the purge time and the eviction count stay.
  void removeAll() {
    AllShards all(*this);
    for (Shard& shard : shards_) {
      shard.slots.clear();
      shard.index.clear();
    }
    shareOutPlaces();
  }

  // Sets the entry's last-seen time to now; creates no entry.
  void touch(const Uuid& id, std::int64_t now) {
    Shard& shard = shardOf(id);
    std::lock_guard guard(shard.lock);
    auto it = shard.index.find(id);
    if (it != shard.index.end()) shard.slots[it->second].entry.lastSeen = now;
  }

  // Running total of entries removed by eviction (the idle purge not counted).
  std::int64_t evictionCount() const {
    // Written only with every shard locked, so any one shard's lock will do.
    std::lock_guard guard(shards_[0].lock);
    return evictionCount_;
  }

  // UNIX seconds of the last idle purge; none before the first.
  std::optional<std::int64_t> lastPurge() const {
    std::lock_guard guard(shards_[0].lock);  // as for evictionCount()
    return lastPurge_;
  }

  std::int64_t limit() const { return limit_; }

 private:
  static constexpr std::size_t kReservedEntries = 4096;

  struct Slot {
    Uuid id;
    Entry entry;
  };

  // Entries sit packed in one vector per shard so that the purge and the
  // eviction scan memory in order; the index maps each identifier to its slot.
  // Each shard has cache lines of its own, so that threads working on
  // different shards do not contend for them.
  struct alignas(64) Shard {
    mutable std::mutex lock;
    std::vector<Slot> slots;
    std::unordered_map<Uuid, std::uint32_t> index;
    // Free places this shard holds for new entries.
    std::int64_t places = 0;

    bool replace(const Uuid& id, const F& flow, std::int64_t now, const std::optional<EffectiveProcess>& effective) {
      auto it = index.find(id);
      if (it == index.end()) return false;
      slots[it->second].entry = Entry{flow, now, effective, false, false};
      return true;
    }
    void insert(const Uuid& id, const F& flow, std::int64_t now, const std::optional<EffectiveProcess>& effective) {
      index.emplace(id, static_cast<std::uint32_t>(slots.size()));
      slots.push_back(Slot{id, Entry{flow, now, effective, false, false}});
    }
  };

  // Every shard's lock, taken in shard order and released in reverse.
  class AllShards {
   public:
    explicit AllShards(const FlowRegistry& registry) : registry_(registry) {
      for (const Shard& shard : registry_.shards_) shard.lock.lock();
    }
    ~AllShards() {
      for (std::size_t i = kShards; i-- > 0;) registry_.shards_[i].lock.unlock();
    }
    AllShards(const AllShards&) = delete;
    AllShards& operator=(const AllShards&) = delete;

   private:
    const FlowRegistry& registry_;
  };

  static Uuid identifierOf(const F& flow) {
    if constexpr (requires { flow.identifier(); }) {
      return flow.identifier();
    } else {
      return flow->identifier();
    }
  }

  // The top bits of the identifier's hash pick the shard; the shard's own map
  // uses the hash modulo its bucket count.
  static std::size_t shardIndex(const Uuid& id) {
    return std::hash<Uuid>{}(id) >> (std::numeric_limits<std::size_t>::digits - kShardBits);
  }
  Shard& shardOf(const Uuid& id) { return shards_[shardIndex(id)]; }
  const Shard& shardOf(const Uuid& id) const { return shards_[shardIndex(id)]; }

  // Takes a free place for a new entry in the shard, refilling the shard's
  // places from the pool when it has none; false when neither has one. The
  // shard's lock is held.
  bool takePlace(Shard& shard) {
    if (shard.places == 0) {
      std::int64_t free = pool_.load(std::memory_order_relaxed);
      while (free > 0) {
        const std::int64_t take = std::min(free, placesBatch_);
        if (pool_.compare_exchange_weak(free, free - take, std::memory_order_relaxed)) {
          shard.places = take;
          break;
        }
      }
      if (shard.places == 0) return false;
    }
    --shard.places;
    return true;
  }

  // The number of entries. Every shard's lock is held.
  std::int64_t entries() const {
    std::int64_t n = 0;
    for (const Shard& shard : shards_) n += static_cast<std::int64_t>(shard.slots.size());
    return n;
  }

  // Returns every free place to the pool. Every shard's lock is held.
  void shareOutPlaces() {
    for (Shard& shard : shards_) shard.places = 0;
    pool_.store(std::max<std::int64_t>(0, limit_ - entries()), std::memory_order_relaxed);
  }

  // Ages are counted in whole seconds, clamped to 0..kIdleSeconds.
  static std::size_t ageOf(const Entry& entry, std::int64_t now) {
    const std::int64_t age = now - entry.lastSeen;
    if (age < 0) return 0;
    if (age > kIdleSeconds) return static_cast<std::size_t>(kIdleSeconds);
    return static_cast<std::size_t>(age);
  }

  // Moves the shard's last slot into the freed one, so only slots at or after
  // i move. The shard's lock is held.
  void removeAt(Shard& shard, std::uint32_t i) {
    shard.index.erase(shard.slots[i].id);
    if (i + 1 != shard.slots.size()) {
      shard.slots[i] = std::move(shard.slots.back());
      shard.index[shard.slots[i].id] = i;
    }
    shard.slots.pop_back();
    // The freed place stays with the shard; a shard holding many gives some back.
    if (++shard.places > 2 * placesBatch_) {
      pool_.fetch_add(shard.places - placesBatch_, std::memory_order_relaxed);
      shard.places = placesBatch_;
    }
  }

  // Removes the slots the predicate picks, shard by shard, with every shard
  // locked. Walking each shard from the back, a slot moved into a freed place
  // has already been looked at, so none is skipped.
  template <class Pick>
  std::int64_t removeWhere(Pick pick) {
    std::int64_t removed = 0;
    for (Shard& shard : shards_) {
      for (std::size_t i = shard.slots.size(); i-- > 0;) {
        if (pick(shard.slots[i].entry)) {
          removeAt(shard, static_cast<std::uint32_t>(i));
          ++removed;
        }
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
    for (const Shard& shard : shards_) {
      for (const Slot& slot : shard.slots) ++counts[ageOf(slot.entry, now)];
    }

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

  static constexpr int kShardBits = 6;
  static_assert(std::size_t{1} << kShardBits == kShards);

  const std::int64_t limit_;
  // How many free places a shard takes from the pool at a time.
  const std::int64_t placesBatch_;
  std::array<Shard, kShards> shards_;
  // Free places not held by any shard. The entries of all shards, the places
  // the shards hold and the pool add up to the limit (when it is at least 0),
  // so a new entry never finds the registry full while it has a place. Changed
  // only with a shard's lock held.
  alignas(64) std::atomic<std::int64_t> pool_;
  // Written only with every shard locked.
  std::optional<std::int64_t> lastPurge_;
  std::int64_t evictionCount_ = 0;
};

}  // namespace netfilter
