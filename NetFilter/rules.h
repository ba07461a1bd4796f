// The rule model: what a snapshot's rules and quiet-mode settings say, the
// essential system processes, what a judgement takes (Flow) and gives
// (Judgement), and RuleSet, the immutable object that judges flows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "address.h"
#include "process_identity.h"
#include "snapshot_error.h"
#include "text_index.h"

namespace netfilter {

namespace detail {
class RuleMask;
}

// The apps that a rule or a quiet-mode allow entry names: executable paths
// or path prefixes, and code-signing identifiers.
class AppMatcher {
 public:
  AppMatcher() = default;
  // Drops empty texts from both lists; paths keep their order and repeats.
  AppMatcher(std::vector<std::string> paths, std::vector<std::string> signingIds);

  const std::vector<std::string>& paths() const { return paths_; }
  // The signing identifiers, copied into a new set on each call.
  StringSet signingIds() const;
  // Calls f(id) once for each signing identifier, in no particular order.
  template <class F>
  void forEachSigningId(F f) const {
    signingIds_.forEach(f);
  }
  std::size_t signingIdCount() const { return signingIds_.size(); }
  bool isEmpty() const { return paths_.empty() && signingIds_.empty(); }

  // True when the identity's signing identifier is listed (whatever its
  // platform flag), or else when some listed path is a byte prefix of the
  // identity's path.
  bool matches(const ProcessIdentity& identity) const;

  friend bool operator==(const AppMatcher&, const AppMatcher&) = default;

 private:
  std::vector<std::string> paths_;
  TextSet signingIds_;
};

// One rule of a snapshot. Times are UNIX seconds.
//   in force at t: until absent or t < until
//   lifted at t:   allowUntil present and t < allowUntil
//   applies at t:  in force and not lifted
struct Rule {
  std::string id;
  std::optional<AppMatcher> app;    // absent: every app
  std::optional<SuffixSet> hosts;   // destination host-name suffixes
  std::optional<RangeSet> cidrs;    // destination address ranges
  std::optional<std::int64_t> until;       // end time
  std::optional<std::int64_t> allowUntil;  // lifted until

  bool inForce(std::int64_t now) const { return !until || now < *until; }
  bool lifted(std::int64_t now) const { return allowUntil && now < *allowUntil; }
  bool applies(std::int64_t now) const { return inForce(now) && !lifted(now); }
};

// Quiet-mode settings: when on, every flow that these lists do not allow is
// dropped.
struct Quiet {
  bool on = false;
  std::vector<AppMatcher> allow;
  SuffixSet alwaysHosts;
  StringSet alwaysSigningIds;  // platform binaries only

  // Off, with every list empty.
  static const Quiet& off();
};

// Operating-system service processes that no rule ever drops.
struct Essential {
  Essential() = delete;

  // Executable paths; an entry ending in "/" names a folder.
  static const std::array<std::string_view, 14>& paths();
  static const StringSet& signingIds();

  // A platform binary with a listed signing identifier, or a path equal to a
  // listed path or under a listed folder.
  static bool covers(const ProcessIdentity& identity);
};

// On whose behalf a flow is made: the effective process and the signing
// identifier the flow claims for its source app.
struct OnBehalfOf {
  std::optional<ProcessIdentity> app;
  std::optional<std::string> claimedSigningId;

  // Both absent.
  static const OnBehalfOf& none();

  friend bool operator==(const OnBehalfOf&, const OnBehalfOf&) = default;
};

// What a rule set judges.
struct Flow {
  // The process that owns the flow; the empty identity when unknown or not needed.
  ProcessIdentity app;
  // The destination host name as the flow gives it, not normalised.
  std::optional<std::string> hostname;
  std::optional<Address> address;
  // Delegation facts already known; absent means not gathered yet.
  std::optional<OnBehalfOf> onBehalfOf;
};

// Allow, or drop by a rule (its id, or RuleSet::quietRuleId).
class Verdict {
 public:
  static Verdict allow() { return Verdict(); }
  static Verdict drop(std::string rule) { return Verdict(std::move(rule)); }

  bool isAllow() const { return !rule_; }
  bool isDrop() const { return rule_.has_value(); }
  // The deciding rule's id. Requires isDrop().
  const std::string& rule() const { return *rule_; }

  friend bool operator==(const Verdict&, const Verdict&) = default;

 private:
  Verdict() = default;
  explicit Verdict(std::string rule) : rule_(std::move(rule)) {}
  std::optional<std::string> rule_;
};

// Which identity or list decided a judgement.
enum class Via { token, epid, claimed, host };

// "token", "epid", "claimed" or "host".
std::string_view rawValue(Via via);
// The case whose text equals the given one exactly, or none.
std::optional<Via> viaFromRawValue(std::string_view text);

// The outcome of one judgement.
struct Judgement {
  Verdict verdict = Verdict::allow();
  // Absent for allows with quiet mode off and for the allows that come before
  // the rules (local or missing destination, local host name).
  std::optional<Via> via;
  // The delegation facts at the end of the judgement: gathered during it, or
  // else the ones the flow brought.
  std::optional<OnBehalfOf> onBehalfOf;

  friend bool operator==(const Judgement&, const Judgement&) = default;
};

// One accepted snapshot with its lookup indexes. Built whole, never changed,
// shared as std::shared_ptr<const RuleSet> and compared by identity. Every
// const member may be called from any thread at once; none takes a lock.
class RuleSet {
 public:
  // Rule id of every quiet-mode drop.
  static constexpr std::string_view quietRuleId = "quiet";
  // Largest snapshot, in bytes.
  static constexpr std::size_t maxBytes = 1048576;
  // Most rules in one snapshot.
  static constexpr std::size_t maxRules = 128;
  // Most text entries in all the lists of one snapshot together.
  static constexpr std::size_t maxEntries = 60000;

  // Version 1, seq 0, no rules, quiet off: one shared instance, built on first use.
  static const std::shared_ptr<const RuleSet>& empty();

  // Reads a snapshot's bytes into a new rule set, or refuses it. Implemented
  // with the snapshot reader.
  static SnapshotResult<std::shared_ptr<const RuleSet>> parse(std::string_view bytes);

  // Keeps the given values and builds the flags, the expiry times and the
  // indexes. Takes what it is given: limits are the reader's business.
  RuleSet(std::int64_t version, std::int64_t seq, std::vector<Rule> rules, Quiet quiet);
  RuleSet(const RuleSet&) = delete;
  RuleSet& operator=(const RuleSet&) = delete;

  const std::int64_t version;
  const std::int64_t seq;
  // In snapshot order; a lower index wins every tie.
  const std::vector<Rule> rules;
  const Quiet quiet;
  // A judgement can need the identity of the flow's process.
  const bool needsApp;
  // A judgement can need a signing identifier.
  const bool needsSigningId;
  // Some rule has an app (an empty matcher included).
  const bool hasAppRules;

  // Quiet mode is on, or some rule is in force at now. A lifted rule counts.
  bool isActive(std::int64_t now) const;
  // The smallest end or lift time later than after, or none.
  std::optional<std::int64_t> nextExpiry(std::int64_t after) const;

  // Judges a flow at now. gather is called at most once, on this thread, and
  // only when the flow brings no delegation facts and a step needs them.
  Judgement judge(const Flow& flow, std::int64_t now, const std::function<OnBehalfOf()>& gather) const;
  // The verdict with only the delegation facts the flow brings.
  Verdict verdict(const Flow& flow, std::int64_t now) const;
  // The id of the lowest-index rule that applies at now, names one of the
  // identities (or, with includeAnyApp, no app at all) and matches the
  // destination; none when there is none.
  std::optional<std::string_view> firstRule(std::span<const ProcessIdentity> identities, bool includeAnyApp,
                                            const std::optional<Address>& address, const SuffixList& suffixes,
                                            std::int64_t now) const;
  // What a drop counts with: for a quiet drop, the flow's own signing
  // identifier or path; for a rule drop, the longest suffix of the host name
  // that the rule names, or the address text when its ranges hold it.
  std::optional<std::string> dropDetail(const Flow& flow, std::string_view rule) const;

  // The derived lists, read-only. The three index copies are built on each
  // call, for checking; judgements use the indexes themselves.
  const std::vector<std::int64_t>& expiryTimes() const { return expiryTimes_; }
  const std::vector<std::size_t>& anyAppRules() const { return anyAppRules_; }
  StringMap<std::vector<std::size_t>> bySigningId() const;
  StringMap<std::vector<std::size_t>> byDirPrefix() const;
  std::vector<std::pair<std::string, std::size_t>> otherPrefixes() const;

 private:
  std::vector<std::int64_t> expiryTimes_;
  std::vector<std::size_t> anyAppRules_;
  // Keys of the indexes view the texts held in rules, which never move.
  TextIndex bySigningId_;
  TextIndex byDirPrefix_;
  std::vector<std::pair<std::string_view, std::uint32_t>> otherPrefixes_;
  std::vector<std::size_t> appRuleIndexes_;  // rules with an app, ascending

  // Every host name of every rule, with the rules that name it, so that a
  // judgement looks each suffix up once rather than once per rule.
  TextIndex hostIndex_;
  struct IndexSpan {
    std::uint32_t begin;
    std::uint32_t count;
  };
  // Every address range of every rule, cut into segments that each list the
  // rules covering them, so that a judgement makes one binary search per
  // family rather than one per rule.
  template <class T>
  struct AddressIndex {
    std::vector<T> starts;  // ascending; segment k runs up to starts[k + 1] - 1
    std::vector<IndexSpan> spans;
    std::vector<std::uint32_t> rules;
  };
  AddressIndex<std::uint32_t> v4Index_;
  AddressIndex<U128> v6Index_;
  // Bit i set: rule i has no app (anyAppBits_), or names no destination
  // (noDestinationBits_).
  std::vector<std::uint64_t> anyAppBits_;
  std::vector<std::uint64_t> noDestinationBits_;
  // dirPrefixLengths_[n]: some key of byDirPrefix_ is n bytes long.
  std::vector<bool> dirPrefixLengths_;

  bool someAppRuleApplies(std::int64_t now) const;
  void matchHosts(const SuffixList& suffixes, detail::RuleMask& matched) const;
  void matchAddress(const std::optional<Address>& address, detail::RuleMask& matched) const;
  std::optional<std::size_t> firstRuleIndex(const ProcessIdentity& identity, bool includeAnyApp,
                                            const detail::RuleMask& destinationMatches, std::int64_t now) const;
};

}  // namespace netfilter
