/*
 * Turns a snapshot's rules into an immutable rule set with lookup indexes, and decides whether a
 * process is one that a rule's app matcher or the fixed essential list names. The RuleSet
 * constructor takes the rules over, derives its flags from them, counts their entries to size its
 * lists, then files each text and address range under the index of its rule. Those indexes view
 * texts inside the rules, so the rules must stay unchanged for as long as the set lives. Once
 * built, the set is only read: isActive and nextExpiry work from the stored rules and the sorted
 * expiry times.
 */
#include "rules.h"

#include <algorithm>

namespace netfilter {

// -------------------------------------------------------------- AppMatcher

AppMatcher::AppMatcher(std::vector<std::string> paths, std::vector<std::string> signingIds)
    : paths_(std::move(paths)) {
  // An empty path is a prefix of every path, so one left in the list would make the matcher match
  // every process whose path is known.
  std::erase_if(paths_, [](const std::string& path) { return path.empty(); });
  std::size_t bytes = 0;
  for (const std::string& id : signingIds) bytes += id.size();
  // The count and byte total still include empty and repeated identifiers, so they are upper
  // bounds on what gets inserted.
  signingIds_ = TextSet(signingIds.size(), bytes);
  for (const std::string& id : signingIds) {
    if (!id.empty()) signingIds_.insert(id);
  }
}

StringSet AppMatcher::signingIds() const {
  StringSet out;
  out.reserve(signingIds_.size());
  signingIds_.forEach([&](std::string_view id) { out.emplace(id); });
  return out;
}

// A signing identifier that is absent or not listed is no refusal: the path is still tried.
// Prefixes compare byte by byte with no regard for folder borders, so "/usr/bin/cur" matches
// "/usr/bin/curl".
bool AppMatcher::matches(const ProcessIdentity& identity) const {
  if (identity.signingId && signingIds_.contains(*identity.signingId)) return true;
  if (identity.path) {
    std::string_view path = *identity.path;
    for (const std::string& prefix : paths_) {
      if (path.starts_with(prefix)) return true;
    }
  }
  return false;
}

// ------------------------------------------------------- Quiet, Essential

const Quiet& Quiet::off() {
  // Never deleted, so the reference stays valid even while other static objects are being
  // destroyed at exit.
  static const Quiet* const instance = new Quiet();
  return *instance;
}

const std::array<std::string_view, 14>& Essential::paths() {
  static constexpr std::array<std::string_view, 14> kPaths = {
      "/usr/sbin/mDNSResponder",
      "/usr/libexec/timed",
      "/System/Library/PrivateFrameworks/ApplePushService.framework/apsd",
      "/System/Library/CoreServices/Captive Network Assistant.app/",
      "/usr/libexec/configd",
      "/usr/libexec/trustd",
      "/usr/libexec/syspolicyd",
      "/System/Library/PrivateFrameworks/AuthKit.framework/Versions/A/Support/akd",
      "/usr/libexec/mdmclient",
      "/usr/libexec/neagent",
      "/usr/libexec/nesessionmanager",
      "/usr/libexec/nehelper",
      "/usr/libexec/networkserviceproxy",
      "/Library/SystemExtensions/",
  };
  return kPaths;
}

const StringSet& Essential::signingIds() {
  static const StringSet* const instance = new StringSet{
      "com.apple.mDNSResponder", "com.apple.timed",        "com.apple.apsd",
      "com.apple.CaptiveNetworkAssistant", "com.apple.configd", "com.apple.trustd",
      "com.apple.syspolicyd",    "com.apple.akd",          "com.apple.mdmclient",
      "com.apple.neagent",       "com.apple.nesessionmanager", "com.apple.nehelper",
      "com.apple.networkserviceproxy",
  };
  return *instance;
}

bool Essential::covers(const ProcessIdentity& identity) {
  // The platform flag is required here, unlike in AppMatcher::matches, so a process that merely
  // carries a listed identifier does not qualify by it.
  if (identity.platform && identity.signingId && signingIds().find(*identity.signingId) != signingIds().end()) {
    return true;
  }
  if (!identity.path) return false;
  std::string_view path = *identity.path;
  for (std::string_view entry : paths()) {
    // Only an entry ending in "/" matches by prefix. "/usr/libexec/timed" does not cover
    // "/usr/libexec/timed2", while "/Library/SystemExtensions/" covers everything below it.
    if (entry.ends_with('/') ? path.starts_with(entry) : path == entry) return true;
  }
  return false;
}

// ----------------------------------------------------------- OnBehalfOf, Via

const OnBehalfOf& OnBehalfOf::none() {
  static const OnBehalfOf* const instance = new OnBehalfOf();
  return *instance;
}

std::string_view rawValue(Via via) {
  switch (via) {
    case Via::token: return "token";
    case Via::epid: return "epid";
    case Via::claimed: return "claimed";
    case Via::host: return "host";
  }
  return "";
}

std::optional<Via> viaFromRawValue(std::string_view text) {
  // Searches with rawValue() itself, so the two directions cannot disagree on spelling. A new
  // enumerator must be added to this list as well as to the switch above, or its text will not be
  // recognised.
  for (Via via : {Via::token, Via::epid, Via::claimed, Via::host}) {
    if (rawValue(via) == text) return via;
  }
  return std::nullopt;
}

// ----------------------------------------------------------------- RuleSet

namespace {

bool anyRuleHasApp(const std::vector<Rule>& rules) {
  return std::any_of(rules.begin(), rules.end(), [](const Rule& r) { return r.app.has_value(); });
}

// Quiet-mode lists count only while quiet mode is on. Rules count whether or not they are in
// force, because the flag is fixed at construction and knows no current time.
bool computeNeedsSigningId(const std::vector<Rule>& rules, const Quiet& quiet) {
  if (quiet.on) {
    if (!quiet.alwaysSigningIds.empty()) return true;
    for (const AppMatcher& m : quiet.allow) {
      if (m.signingIdCount() != 0) return true;
    }
  }
  return std::any_of(rules.begin(), rules.end(),
                     [](const Rule& r) { return r.app && r.app->signingIdCount() != 0; });
}

// Cuts the ranges of all rules into segments at every range start and every
// value after a range end; each segment lists the rules covering it.
template <class T, class Next, class Index>
void buildAddressIndex(std::vector<std::pair<Range<T>, std::uint32_t>> ranges, std::size_t ruleCount, Next next,
                       Index& index) {
  struct Event {
    T at;
    std::uint32_t rule;
    bool start;
  };
  // Example: rule 0 covers 10-20 and rule 1 covers 15-30. The events are 10 and 21 for rule 0, 15
  // and 31 for rule 1, and the segments become 10:{0}, 15:{0,1}, 21:{1}, 31:{}. Values below the
  // first start belong to no segment.
  std::vector<Event> events;
  events.reserve(ranges.size() * 2);
  for (const auto& [range, rule] : ranges) {
    events.push_back(Event{range.lo, rule, true});
    // A range that reaches the highest value has no value after it and gets no end event, so its
    // rule stays listed through the last segment.
    if (std::optional<T> after = next(range.hi)) events.push_back(Event{*after, rule, false});
  }
  // Each rule's ranges are sorted and apart, so its events already ascend:
  // merging those runs costs less than sorting everything.
  std::vector<std::size_t> runs{0};  // where each ascending run starts, then the end
  for (std::size_t e = 1; e < events.size(); ++e) {
    if (events[e].at < events[e - 1].at) runs.push_back(e);
  }
  runs.push_back(events.size());
  std::vector<Event> merged(events.size());
  // Each round merges neighbouring runs in pairs until one is left. With an odd number, the last
  // run is merged with an empty one, which just copies it across. Without events, runs is {0, 0}
  // and the loop is skipped.
  while (runs.size() > 2) {
    std::vector<std::size_t> next{0};
    for (std::size_t r = 0; r + 1 < runs.size(); r += 2) {
      const std::size_t end = r + 2 < runs.size() ? runs[r + 2] : runs[r + 1];
      std::merge(events.begin() + runs[r], events.begin() + runs[r + 1], events.begin() + runs[r + 1],
                 events.begin() + end, merged.begin() + runs[r],
                 [](const Event& a, const Event& b) { return a.at < b.at; });
      next.push_back(end);
    }
    events.swap(merged);
    runs.swap(next);
  }

  // Counts the open ranges of each rule, so a rule whose ranges overlap or touch is listed once
  // and leaves only when its last open range ends.
  std::vector<std::uint32_t> cover(ruleCount, 0);
  std::vector<std::uint32_t> active;  // rules with cover > 0, ascending
  index.starts.reserve(events.size());
  index.spans.reserve(events.size());
  index.rules.reserve(events.size());
  for (std::size_t e = 0; e < events.size();) {
    T at = events[e].at;
    // Takes in all events at one value before writing the segment, so starts has no repeats and
    // the order of starts and ends at the same value does not matter.
    for (; e < events.size() && events[e].at == at; ++e) {
      std::uint32_t rule = events[e].rule;
      auto pos = std::lower_bound(active.begin(), active.end(), rule);
      if (events[e].start) {
        if (cover[rule]++ == 0) active.insert(pos, rule);
      } else if (--cover[rule] == 0) {
        active.erase(pos);
      }
    }
    index.starts.push_back(at);
    // The span must be recorded before the rules are appended, since the current size is where
    // they will begin. A gap between ranges becomes a span with count 0.
    index.spans.push_back({static_cast<std::uint32_t>(index.rules.size()), static_cast<std::uint32_t>(active.size())});
    index.rules.insert(index.rules.end(), active.begin(), active.end());
  }
}

}  // namespace

// Members are initialised in the order the class declares them, so rules and quiet must stay
// declared before the flags computed from them. The parameters of the same names have been moved
// from by then, hence this-> here and in the body.
RuleSet::RuleSet(std::int64_t version, std::int64_t seq, std::vector<Rule> rules, Quiet quiet)
    : version(version),
      seq(seq),
      rules(std::move(rules)),
      quiet(std::move(quiet)),
      needsApp(this->quiet.on || anyRuleHasApp(this->rules)),
      needsSigningId(computeNeedsSigningId(this->rules, this->quiet)),
      hasAppRules(anyRuleHasApp(this->rules)) {
  // The end of a lift is recorded too, since a rule still in force applies again from that moment.
  for (const Rule& r : this->rules) {
    if (r.until) expiryTimes_.push_back(*r.until);
    if (r.allowUntil) expiryTimes_.push_back(*r.allowUntil);
  }
  std::sort(expiryTimes_.begin(), expiryTimes_.end());

  const std::size_t ruleCount = this->rules.size();
  // One bit per rule, rounded up to whole 64-bit words: 64 rules take one word, 65 take two.
  anyAppBits_.assign((ruleCount + 63) / 64, 0);
  noDestinationBits_.assign((ruleCount + 63) / 64, 0);
  std::size_t signingIdCount = 0, pathCount = 0, hostCount = 0, v4Count = 0, v6Count = 0;
  for (const Rule& r : this->rules) {
    if (r.app) {
      signingIdCount += r.app->signingIdCount();
      pathCount += r.app->paths().size();
    }
    if (r.hosts) hostCount += r.hosts->size();
    if (r.cidrs) {
      v4Count += r.cidrs->v4Ranges().size();
      v6Count += r.cidrs->v6Ranges().size();
    }
  }

  std::vector<TextIndex::Entry> signingIds, dirPrefixes, hosts;
  signingIds.reserve(signingIdCount);
  dirPrefixes.reserve(pathCount);
  hosts.reserve(hostCount);
  otherPrefixes_.reserve(pathCount);
  std::vector<std::pair<V4Range, std::uint32_t>> v4;
  std::vector<std::pair<V6Range, std::uint32_t>> v6;
  v4.reserve(v4Count);
  v6.reserve(v6Count);
  for (std::size_t i = 0; i < ruleCount; ++i) {
    // Must be a reference: the entries made below keep views of its texts, which a local copy
    // would take with it at the end of each turn.
    const Rule& r = this->rules[i];
    const auto rule = static_cast<std::uint32_t>(i);
    if (r.hosts) {
      r.hosts->forEachName([&](std::string_view name) { hosts.emplace_back(name, rule); });
    }
    if (r.cidrs) {
      for (const V4Range& range : r.cidrs->v4Ranges()) v4.emplace_back(range, rule);
      for (const V6Range& range : r.cidrs->v6Ranges()) v6.emplace_back(range, rule);
    }
    // Tests for absent lists, not empty ones: a rule whose host or range list is present but empty
    // does not get the bit.
    if (!r.hosts && !r.cidrs) noDestinationBits_[i / 64] |= std::uint64_t{1} << (i % 64);
    if (!r.app) {
      anyAppBits_[i / 64] |= std::uint64_t{1} << (i % 64);
      anyAppRules_.push_back(i);
      continue;
    }
    appRuleIndexes_.push_back(i);
    r.app->forEachSigningId([&](std::string_view id) { signingIds.emplace_back(id, rule); });
    for (const std::string& path : r.app->paths()) {
      if (path.ends_with('/')) {
        dirPrefixes.emplace_back(path, rule);
        // The index is the length itself, so length n needs n + 1 elements: "/opt/app/" sets
        // element 9.
        if (path.size() >= dirPrefixLengths_.size()) dirPrefixLengths_.resize(path.size() + 1);
        dirPrefixLengths_[path.size()] = true;
      } else {
        otherPrefixes_.emplace_back(path, rule);
      }
    }
  }
  // Room was reserved for every path, but those ending in "/" went elsewhere, and this list is
  // kept for the life of the set.
  otherPrefixes_.shrink_to_fit();
  bySigningId_ = TextIndex(signingIds);
  byDirPrefix_ = TextIndex(dirPrefixes);
  hostIndex_ = TextIndex(hosts);

  // The highest address has no successor. Adding one would wrap to 0 and place the range's end
  // before its start.
  buildAddressIndex(std::move(v4), ruleCount, [](std::uint32_t x) -> std::optional<std::uint32_t> {
    if (x == ~std::uint32_t{0}) return std::nullopt;
    return x + 1;
  }, v4Index_);
  // Carries from the low half into the high one: {0, ~0} is followed by {1, 0}. Only the address
  // with all bits set has no successor.
  buildAddressIndex(std::move(v6), ruleCount, [](U128 x) -> std::optional<U128> {
    if (x.lo != ~0ULL) return U128{x.hi, x.lo + 1};
    if (x.hi == ~0ULL) return std::nullopt;
    return U128{x.hi + 1, 0};
  }, v6Index_);
}

namespace {

// Copies texts and rule numbers, so the result stays usable after the rule set is gone.
StringMap<std::vector<std::size_t>> copyOf(const TextIndex& index) {
  StringMap<std::vector<std::size_t>> out;
  index.forEach([&](std::string_view text, std::span<const std::uint32_t> rules) {
    out.emplace(std::string(text), std::vector<std::size_t>(rules.begin(), rules.end()));
  });
  return out;
}

}  // namespace

StringMap<std::vector<std::size_t>> RuleSet::bySigningId() const { return copyOf(bySigningId_); }

StringMap<std::vector<std::size_t>> RuleSet::byDirPrefix() const { return copyOf(byDirPrefix_); }

std::vector<std::pair<std::string, std::size_t>> RuleSet::otherPrefixes() const {
  std::vector<std::pair<std::string, std::size_t>> out;
  out.reserve(otherPrefixes_.size());
  for (const auto& [prefix, rule] : otherPrefixes_) out.emplace_back(prefix, rule);
  return out;
}

const std::shared_ptr<const RuleSet>& RuleSet::empty() {
  // The shared pointer itself is never destroyed, so its reference keeps the empty set alive until
  // the process ends.
  static const std::shared_ptr<const RuleSet>* const instance =
      new std::shared_ptr<const RuleSet>(std::make_shared<const RuleSet>(1, 0, std::vector<Rule>{}, Quiet::off()));
  return *instance;
}

bool RuleSet::isActive(std::int64_t now) const {
  if (quiet.on) return true;
  // Asks inForce() rather than applies(), because a lifted rule can take effect again without a
  // new snapshot.
  return std::any_of(rules.begin(), rules.end(), [now](const Rule& r) { return r.inForce(now); });
}

std::optional<std::int64_t> RuleSet::nextExpiry(std::int64_t after) const {
  // Strictly later, because a time equal to after has already taken effect. With times 100, 100
  // and 200, after 99 gives 100, after 100 gives 200, and after 200 gives none.
  auto it = std::upper_bound(expiryTimes_.begin(), expiryTimes_.end(), after);
  if (it == expiryTimes_.end()) return std::nullopt;
  return *it;
}

}  // namespace netfilter
