// The filter's shared state: the rule set in force, the drop counters, the
// last refusal, the counting epoch and the provider's change handler; it
// installs snapshots, clears the rules, reports status and keeps the last
// snapshot on disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "drop_counter.h"
#include "platform/bundle_info.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/work_queue.h"
#include "rules.h"
#include "snapshot_store.h"

namespace netfilter {

class Engine {
 public:
  // What apply() did with a snapshot it could read.
  struct Applied {
    enum class Kind { applied, notNewer };
    Kind kind;
    // applied: the new rule set's seq; notNewer: the seq of the set in force.
    std::int64_t seq;

    static Applied applied(std::int64_t seq) { return Applied{Kind::applied, seq}; }
    static Applied notNewer(std::int64_t seq) { return Applied{Kind::notNewer, seq}; }
    friend bool operator==(const Applied&, const Applied&) = default;
  };

  using ChangeHandler = std::function<void()>;

  // The platform services the engine uses. shared() uses the system's clock,
  // the process-wide log, the main bundle, the application-data folder and a
  // new store queue; tests pass their own.
  struct Platform {
    const Clock& clock;
    const BundleInfo& bundle;
    // Where "snapshot.json" lives; absent: nothing is loaded or saved.
    std::optional<std::filesystem::path> storeFolder;
    // Runs the file writes.
    std::unique_ptr<WorkQueue> storeQueue;
    // nullptr: the process-wide log() at the time of each line.
    Log* log = nullptr;
  };

  // The counters' limit of distinct rule ids.
  static constexpr std::int64_t dropLimit = 20000;
  // What "clear" leaves on disk.
  static constexpr std::string_view clearedSnapshot = R"({"v":1,"seq":0,"rules":[]})";

  // The one engine of the process, made on first use (thread-safe) and never
  // destroyed.
  static Engine& shared();

  // A fresh engine: the empty rule set in force, empty counters, the epoch
  // of this start.
  explicit Engine(Platform platform);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Puts the saved snapshot in force. No file or an unreadable one leaves
  // everything as it is, silently; a file that does not parse installs the
  // empty rule set with the error "saved snapshot unreadable: " + the
  // refusal, and logs it; the file is never touched. With no folder for the
  // file, logs the error that snapshots will not be kept. Call once at start,
  // before any other install.
  void loadSaved();

  // Reads a snapshot and installs it when its seq is greater than the one in
  // force: quiet mode turning on empties the counters and starts a new
  // epoch, the change handler is called, the counters are trimmed to the new
  // rule ids and the bytes are queued for saving, unchanged. A refusal is
  // kept for the status and logged. Installs (apply, clear, loadSaved) must
  // not run concurrently with each other.
  SnapshotResult<Applied> apply(std::string_view bytes);

  // Installs the empty rule set and queues the cleared snapshot text for
  // saving. The counters and the epoch stay.
  void clear();

  // The status dictionary: "v", "epoch", "running", "filtering", "seq",
  // "rules", "liveRules", "quiet", "drops", "hosts", "quietApps", "last",
  // "startedAt", "version", and "appliedAt" and "error" when set. Object keys
  // come out in ascending order. Every text is UTF-8: a byte that is not
  // becomes U+FFFD, and counts whose keys then coincide are added together.
  // Any thread.
  nlohmann::json status(bool providerRunning, bool filtering) const;

  // The rule set in force. Any thread; takes the lock only to copy the pointer.
  std::shared_ptr<const RuleSet> currentRules() const;

  // The rule set in force, for the flow path: each thread keeps the set it
  // read last, alive, and while that is still the set in force this takes no
  // lock and writes no memory shared with other threads; after an install the
  // thread's next call copies the new set under the lock. The reference stays
  // valid until the calling thread calls this again (on any engine) or ends.
  // Any thread.
  const RuleSet& currentRulesForThread() const;

  // True while `rules` is the rule set in force, told by object identity.
  // Takes no lock. The caller keeps `rules` alive, so no newer set can have
  // its address. Any thread.
  bool isCurrentRules(const RuleSet& rules) const {
    return inForce_.address.load(std::memory_order_acquire) == &rules;
  }

  // Replaces the change handler (an empty function removes it). The handler
  // is called after every install, on the installing thread, with no lock
  // held, so it may call back into the engine. Any thread.
  void setChangeHandler(ChangeHandler handler);

  // The drop counters; use them directly.
  DropCounter& drops() { return drops_; }
  const DropCounter& drops() const { return drops_; }

  // The snapshot store (its location, and flush() for orderly shutdown and tests).
  SnapshotStore& store() { return store_; }

 private:
  Log& logger() const { return log_ ? *log_ : log(); }
  // Installs `rules` with `error` (absent clears it), stamps appliedAt, then
  // calls the change handler outside the lock.
  void swap(std::shared_ptr<const RuleSet> rules, std::optional<std::string> error);
  // "<now>-<pid>", with "-<n>" appended when n is not 0.
  std::string newEpoch(std::int64_t n) const;

  const Clock& clock_;
  const BundleInfo& bundle_;
  Log* const log_;
  DropCounter drops_;
  const std::int64_t startedAt_;

  // Guards the fields below. The only lock taken while holding it is the
  // counters' own.
  mutable std::mutex lock_;
  std::string epoch_;
  std::int64_t epochs_ = 0;
  std::shared_ptr<const RuleSet> current_;
  std::optional<std::string> lastError_;
  std::optional<std::int64_t> appliedAt_;
  ChangeHandler changeHandler_;

  // The address of current_, set with it under the lock and read without it
  // on the flow path; on a cache line of its own, which only installs write.
  struct alignas(64) InForce {
    std::atomic<const RuleSet*> address{nullptr};
  } inForce_;

  SnapshotStore store_;
};

}  // namespace netfilter
