// Flow judgement: the decision taken for every new flow and every data
// callback of a watched flow, on many threads at once. It takes no lock and,
// on its early paths, allocates nothing.
#include <algorithm>
#include <bit>

#include "rules.h"

namespace netfilter {

namespace detail {

// A set of rule indexes, walked in ascending order without repeats. Kept on
// the stack for the rule counts a snapshot may hold.
class RuleMask {
 public:
  explicit RuleMask(std::size_t ruleCount) : words_((ruleCount + 63) / 64) {
    if (words_ <= inline_.size()) {
      bits_ = inline_.data();
    } else {
      heap_.assign(words_, 0);
      bits_ = heap_.data();
    }
    std::fill(bits_, bits_ + words_, 0);
  }
  RuleMask(const RuleMask&) = delete;
  RuleMask& operator=(const RuleMask&) = delete;

  void add(std::size_t i) { bits_[i / 64] |= std::uint64_t{1} << (i % 64); }
  void addAll(std::span<const std::uint32_t> list) {
    for (std::uint32_t i : list) add(i);
  }
  bool has(std::size_t i) const { return (bits_[i / 64] >> (i % 64)) & 1; }
  // Adds every index set in bits, a mask of the same size.
  void addBits(const std::vector<std::uint64_t>& bits) {
    for (std::size_t w = 0; w < words_; ++w) bits_[w] |= bits[w];
  }
  // Keeps only the indexes that are in this mask or in extra too.
  void keepOnly(const RuleMask& mask, const std::vector<std::uint64_t>& extra) {
    for (std::size_t w = 0; w < words_; ++w) bits_[w] &= mask.bits_[w] | extra[w];
  }

  // Calls f(i) for each index in ascending order until f returns true;
  // gives the index it stopped at.
  template <class F>
  std::optional<std::size_t> findFirst(F f) const {
    for (std::size_t w = 0; w < words_; ++w) {
      std::uint64_t word = bits_[w];
      while (word != 0) {
        std::size_t i = w * 64 + static_cast<std::size_t>(std::countr_zero(word));
        if (f(i)) return i;
        word &= word - 1;
      }
    }
    return std::nullopt;
  }

 private:
  std::array<std::uint64_t, 4> inline_;
  std::vector<std::uint64_t> heap_;
  std::uint64_t* bits_;
  std::size_t words_;
};

}  // namespace detail

using detail::RuleMask;

bool RuleSet::someAppRuleApplies(std::int64_t now) const {
  for (std::size_t i : appRuleIndexes_) {
    if (rules[i].applies(now)) return true;
  }
  return false;
}

void RuleSet::matchHosts(const SuffixList& suffixes, RuleMask& matched) const {
  if (hostIndex_.empty()) return;
  for (std::string_view suffix : suffixes) matched.addAll(hostIndex_.find(suffix));
}

namespace {

template <class T, class Index>
void addCovering(const Index& index, T value, RuleMask& matched) {
  auto it = std::upper_bound(index.starts.begin(), index.starts.end(), value);
  if (it == index.starts.begin()) return;
  const auto& span = index.spans[static_cast<std::size_t>(it - index.starts.begin()) - 1];
  for (std::uint32_t k = 0; k < span.count; ++k) matched.add(index.rules[span.begin + k]);
}

}  // namespace

void RuleSet::matchAddress(const std::optional<Address>& address, RuleMask& matched) const {
  if (!address) return;
  if (address->isV4()) {
    addCovering(v4Index_, address->v4Value(), matched);
  } else {
    addCovering(v6Index_, address->v6Value(), matched);
  }
}

std::optional<std::size_t> RuleSet::firstRuleIndex(const ProcessIdentity& identity, bool includeAnyApp,
                                                   const RuleMask& destinationMatches, std::int64_t now) const {
  if (rules.empty()) return std::nullopt;
  RuleMask candidates(rules.size());
  if (includeAnyApp) candidates.addBits(anyAppBits_);
  if (identity.signingId && !bySigningId_.empty()) {
    candidates.addAll(bySigningId_.find(*identity.signingId));
  }
  if (identity.path) {
    std::string_view path = *identity.path;
    if (!byDirPrefix_.empty()) {
      for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        // Only prefixes of a length that some folder entry has can be keys.
        std::size_t length = slash + 1;
        if (length >= dirPrefixLengths_.size() || !dirPrefixLengths_[length]) continue;
        candidates.addAll(byDirPrefix_.find(path.substr(0, length)));
      }
    }
    for (const auto& [prefix, index] : otherPrefixes_) {
      // Entries are never empty; their last byte rules most paths out
      // before a full comparison.
      if (prefix.size() <= path.size() && path[prefix.size() - 1] == prefix.back() && path.starts_with(prefix)) {
        candidates.add(index);
      }
    }
  }
  // A rule naming no destination matches every destination.
  candidates.keepOnly(destinationMatches, noDestinationBits_);
  return candidates.findFirst([&](std::size_t i) { return rules[i].applies(now); });
}

std::optional<std::string_view> RuleSet::firstRule(std::span<const ProcessIdentity> identities, bool includeAnyApp,
                                                   const std::optional<Address>& address,
                                                   const SuffixList& suffixes, std::int64_t now) const {
  if (rules.empty()) return std::nullopt;
  RuleMask destinationMatches(rules.size());
  matchHosts(suffixes, destinationMatches);
  matchAddress(address, destinationMatches);
  std::optional<std::size_t> best;
  for (const ProcessIdentity& identity : identities) {
    std::optional<std::size_t> found = firstRuleIndex(identity, includeAnyApp, destinationMatches, now);
    if (found && (!best || *found < *best)) best = found;
  }
  if (!best) return std::nullopt;
  return std::string_view(rules[*best].id);
}

Judgement RuleSet::judge(const Flow& flow, std::int64_t now, const std::function<OnBehalfOf()>& gather) const {
  const std::optional<OnBehalfOf>& brought = flow.onBehalfOf;
  std::optional<OnBehalfOf> gathered;
  auto facts = [&]() -> const OnBehalfOf& {
    if (brought) return *brought;
    if (!gathered) gathered = gather();
    return *gathered;
  };
  auto decide = [&](Verdict verdict, std::optional<Via> via) {
    return Judgement{std::move(verdict), via, gathered ? std::move(gathered) : brought};
  };

  // With nothing to enforce, every outcome before the rules is the same
  // plain allow, so the cheapest test goes first.
  if (rules.empty() && !quiet.on) return decide(Verdict::allow(), std::nullopt);

  std::optional<Address> address = Address::known(flow.address);
  if (address && LocalNetworks::shared().contains(*address)) return decide(Verdict::allow(), std::nullopt);
  if (!address && !flow.hostname) return decide(Verdict::allow(), std::nullopt);

  const SuffixList suffixes = flow.hostname ? HostName::suffixes(*flow.hostname) : SuffixList();
  if (flow.hostname) {
    // The list keeps the normalised name unless it is empty or too long;
    // only then is the name normalised again for the local tests.
    bool localName = suffixes.empty() ? HostName::isLocalName(*flow.hostname)
                                      : HostName::isLocalNormalizedName(suffixes.name());
    if (localName) return decide(Verdict::allow(), std::nullopt);
    if (!address) {
      bool conventional = suffixes.empty() ? HostName::isLocalByConvention(*flow.hostname)
                                           : HostName::isLocalByConventionNormalized(suffixes.name());
      if (conventional) return decide(Verdict::allow(), std::nullopt);
    }
  }

  bool essential = Essential::covers(flow.app);
  if (!essential) {
    // Which rules name the destination: one lookup per suffix and one search
    // per address, shared by the own process, the effective process and the
    // claimed identifier.
    RuleMask destinationMatches(rules.size());
    matchHosts(suffixes, destinationMatches);
    matchAddress(address, destinationMatches);
    if (auto i = firstRuleIndex(flow.app, true, destinationMatches, now)) {
      return decide(Verdict::drop(rules[*i].id), Via::token);
    }
    if (hasAppRules && someAppRuleApplies(now)) {
      const OnBehalfOf& on = facts();
      if (on.app) {
        if (auto i = firstRuleIndex(*on.app, false, destinationMatches, now)) {
          return decide(Verdict::drop(rules[*i].id), Via::epid);
        }
      }
      if (on.claimedSigningId) {
        ProcessIdentity claimed(std::nullopt, on.claimedSigningId, false);
        if (auto i = firstRuleIndex(claimed, false, destinationMatches, now)) {
          return decide(Verdict::drop(rules[*i].id), Via::claimed);
        }
      }
    }
  }

  if (!quiet.on) return decide(Verdict::allow(), std::nullopt);

  auto allowedInQuiet = [&](const ProcessIdentity& identity) {
    for (const AppMatcher& m : quiet.allow) {
      if (m.matches(identity)) return true;
    }
    return identity.platform && identity.signingId &&
           quiet.alwaysSigningIds.find(*identity.signingId) != quiet.alwaysSigningIds.end();
  };
  Verdict quietDrop = Verdict::drop(std::string(quietRuleId));

  if (allowedInQuiet(flow.app)) return decide(Verdict::allow(), Via::token);
  if (quiet.alwaysHosts.matches(suffixes)) return decide(Verdict::allow(), Via::host);
  if (essential) return decide(std::move(quietDrop), Via::token);
  const OnBehalfOf& on = facts();
  if (!on.app) return decide(std::move(quietDrop), Via::token);
  if (allowedInQuiet(*on.app)) return decide(Verdict::allow(), Via::epid);
  return decide(std::move(quietDrop), Via::token);
}

Verdict RuleSet::verdict(const Flow& flow, std::int64_t now) const {
  std::function<OnBehalfOf()> gather = [&flow] { return flow.onBehalfOf ? *flow.onBehalfOf : OnBehalfOf::none(); };
  return judge(flow, now, gather).verdict;
}

std::optional<std::string> RuleSet::dropDetail(const Flow& flow, std::string_view rule) const {
  if (rule == quietRuleId) {
    if (flow.app.signingId && !flow.app.signingId->empty()) return flow.app.signingId;
    if (flow.app.path && !flow.app.path->empty()) return flow.app.path;
    return std::nullopt;
  }
  const Rule* found = nullptr;
  for (const Rule& r : rules) {
    if (r.id == rule) {
      found = &r;
      break;
    }
  }
  if (!found || (!found->hosts && !found->cidrs)) return std::nullopt;
  if (flow.hostname && found->hosts) {
    SuffixList suffixes = HostName::suffixes(*flow.hostname);
    if (auto suffix = found->hosts->match(suffixes)) return std::string(*suffix);
  }
  std::optional<Address> address = Address::known(flow.address);
  if (address && found->cidrs && found->cidrs->contains(*address)) return address->text();
  return std::nullopt;
}

}  // namespace netfilter
