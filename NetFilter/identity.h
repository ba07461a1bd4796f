// Which app is behind a network flow: the process that owns its socket (from the
// flow's audit token), the process it is made on behalf of (the flow's "epid")
// and the app identifier it claims ("sourceAppIdentifier"). Everything here
// reads the operating system through the platform interfaces and produces plain
// values; nothing fails, whatever cannot be learnt is left out.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "platform/code_identity.h"
#include "platform/flow_values.h"
#include "process_identity.h"
#include "rules.h"

namespace netfilter {

// The process a flow is made on behalf of: its pid and the start time that
// tells this process instance from a later holder of the same pid.
struct EffectiveProcess {
  std::int32_t pid = 0;  // at least 1
  std::uint64_t startedSeconds = 0;
  std::uint64_t startedMicros = 0;

  friend bool operator==(const EffectiveProcess&, const EffectiveProcess&) = default;
};

// One process instance, named by audit-token words 5 (pid) and 7 (pid version).
struct ProcessKey {
  std::uint32_t pid = 0;
  std::uint32_t pidVersion = 0;

  // The key of a kAuditTokenSize-byte token; the caller checks the length.
  static ProcessKey ofAuditToken(std::span<const std::uint8_t> token);

  friend bool operator==(const ProcessKey&, const ProcessKey&) = default;
};

// What one code-signing lookup gives.
struct SigningAnswer {
  // The signing identifier; present only when the signature is valid.
  std::optional<std::string> signingId;
  // Path of the main executable, whatever the signature's status.
  std::optional<std::string> executable;
  // The platform-binary flag, only when the signature is valid.
  bool platform = false;

  friend bool operator==(const SigningAnswer&, const SigningAnswer&) = default;
};

}  // namespace netfilter

template <>
struct std::hash<netfilter::ProcessKey> {
  std::size_t operator()(const netfilter::ProcessKey& key) const noexcept {
    std::uint64_t h = (std::uint64_t{key.pid} << 32 | key.pidVersion) * 0x9e3779b97f4a7c15ULL;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

namespace netfilter {

// A thread-safe map that empties itself whole when a new key finds it full.
// Its lock is held only inside each call.
//
// Lookups are meant to be far more frequent than changes, and to come from
// many threads at once: each thread remembers its last few answers together
// with the version of the map they came from, and answers again from memory,
// taking no lock, while the version is unchanged. Every change gives the map
// a new version, never used before by any cache of this type, so a
// remembered answer never outlives the entry it was read from.
template <class K, class V, class Hash = std::hash<K>>
class BoundedCache {
 public:
  // A cache of at most max(limit, 1) entries, empty at first.
  explicit BoundedCache(std::int64_t limit) : limit_(limit < 1 ? 1 : limit) {}

  BoundedCache(const BoundedCache&) = delete;
  BoundedCache& operator=(const BoundedCache&) = delete;

  // A copy of the value stored under key, or none.
  std::optional<V> get(const K& key) const {
    Remembered& remembered = threadMemory()[Hash{}(key) % kRemembered];
    if (remembered.version == version_.value.load(std::memory_order_acquire) && remembered.key == key) {
      return remembered.value;
    }
    std::optional<V> value;
    std::uint64_t version;
    {
      std::lock_guard guard(lock_);  // one map read
      version = version_.value.load(std::memory_order_relaxed);
      auto it = map_.find(key);
      if (it != map_.end()) value = it->second;
    }
    remembered.version = version;
    remembered.key = key;
    remembered.value = value;
    return value;
  }

  // Stores value under key, replacing any old value. When the cache already
  // holds limit() entries and key is not among them, every entry is removed
  // first, so a full cache is emptied, never thinned.
  void set(const K& key, V value) {
    std::lock_guard guard(lock_);  // one map update, the emptying included
    version_.value.store(nextVersion(), std::memory_order_release);
    auto it = map_.find(key);
    if (it != map_.end()) {
      it->second = std::move(value);
      return;
    }
    if (static_cast<std::int64_t>(map_.size()) >= limit_) map_.clear();  // keeps the buckets
    map_.emplace(key, std::move(value));
  }

  // The number of entries.
  std::int64_t count() const {
    std::lock_guard guard(lock_);
    return static_cast<std::int64_t>(map_.size());
  }

  std::int64_t limit() const { return limit_; }

 private:
  static constexpr std::size_t kRemembered = 8;

  // One answer a thread remembers; version 0 is never a map's.
  struct Remembered {
    std::uint64_t version = 0;
    K key{};
    std::optional<V> value;
  };

  static std::uint64_t nextVersion() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  static std::array<Remembered, kRemembered>& threadMemory() {
    thread_local std::array<Remembered, kRemembered> memory;
    return memory;
  }

  const std::int64_t limit_;
  mutable std::mutex lock_;
  std::unordered_map<K, V, Hash> map_;
  // Changed under lock_ with every change of map_; read without it by get().
  // On a cache line of its own, which only changes write.
  struct alignas(64) Version {
    std::atomic<std::uint64_t> value{nextVersion()};
  } version_;
};

// Executable paths by process instance.
using PathCache = BoundedCache<ProcessKey, std::string>;

// How a code-signing lookup selects its process: by audit token or by pid.
struct GuestByAuditToken {
  std::span<const std::uint8_t> token;
};
struct GuestByPid {
  std::int32_t pid = 0;
};
using GuestAttribute = std::variant<GuestByAuditToken, GuestByPid>;

// The identity operations over one set of platform services and one path
// cache. Every operation may be called from any thread at once; none holds a
// lock while it asks the platform.
class Identities {
 public:
  // The most executable paths the process-wide cache keeps.
  static constexpr std::int64_t kPathCacheLimit = 4096;

  // Uses code, processes and paths, which must outlive this object.
  Identities(CodeIdentity& code, ProcessInfo& processes, PathCache& paths)
      : code_(code), processes_(processes), paths_(paths) {}

  // The process-wide instance: this machine's platform services and the
  // process-wide path cache. Made on first use, never destroyed.
  static const Identities& shared();

  // The process-wide cache of executable paths (kPathCacheLimit entries), made
  // on first use, never destroyed.
  static PathCache& paths();

  // The identity of the process that owns a flow's socket, from the flow's
  // audit token (an absent token is passed as an empty span). No value exactly
  // when the token is not kAuditTokenSize bytes long. Without wantSigningId,
  // a process instance whose path is cached costs no platform call, and the
  // identity never carries a signing identifier or the platform flag. With it,
  // every call asks the platform, and a fresher executable path replaces the
  // cached one.
  std::optional<ProcessIdentity> identity(std::span<const std::uint8_t> auditToken, bool wantSigningId) const;

  // One code-signing lookup of the process the attribute selects; no value
  // when the platform has no answer.
  std::optional<SigningAnswer> signing(const GuestAttribute& attribute) const;

  // The process a flow is made on behalf of, with its start time; no value
  // when the flow offers no "epid" number of at least 1 (and within the pid
  // range), or when no such process is running.
  std::optional<EffectiveProcess> effectiveProcess(const FlowValues& flow) const;

  // The delegation facts of a flow. app: the identity of the effective process,
  // given only while that very process instance (checked before and after the
  // lookup) runs an executable other than primary's, or a validly signed one
  // whose path is not known. claimedSigningId: the
  // signing identifier of the flow's "sourceAppIdentifier", given only when
  // neither primary nor app already carries it.
  OnBehalfOf onBehalfOf(const FlowValues& flow, const ProcessIdentity& primary,
                        const std::optional<EffectiveProcess>& effective) const;

 private:
  bool stillRunning(const EffectiveProcess& effective) const;

  CodeIdentity& code_;
  ProcessInfo& processes_;
  PathCache& paths_;
};

// Source-app identifiers of the form "TEAMPREFIX.signing.identifier".
struct SourceApp {
  // The signing identifier of a source-app identifier: the text after its
  // first "." when the part before it is empty or exactly ten ASCII letters
  // and digits, and the part after it is non-empty and shorter than 256 bytes.
  // Otherwise none.
  static std::optional<std::string> signingId(std::string_view sourceAppIdentifier);
};

}  // namespace netfilter
