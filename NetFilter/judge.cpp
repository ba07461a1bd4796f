// Flow judgement: the decision taken for every new flow and every data
// callback of a watched flow, on many threads at once. It takes no lock and,
// on its early paths, allocates nothing.
#include <bit>

#include "rules.h"

namespace netfilter {

namespace {

// A set of rule indexes, walked in ascending order without repeats. Kept on
// the stack for the rule counts a snapshot may hold.
class CandidateSet {
 public:
  explicit CandidateSet(std::size_t ruleCount) : words_((ruleCount + 63) / 64) {
    if (words_ <= inline_.size()) {
      bits_ = inline_.data();
    } else {
      heap_.assign(words_, 0);
      bits_ = heap_.data();
    }
    std::fill(bits_, bits_ + words_, 0);
  }
  CandidateSet(const CandidateSet&) = delete;
  CandidateSet& operator=(const CandidateSet&) = delete;

  void add(std::size_t i) { bits_[i / 64] |= std::uint64_t{1} << (i % 64); }
  void add(const std::vector<std::size_t>& list) {
    for (std::size_t i : list) add(i);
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

}  // namespace

bool RuleSet::someAppRuleApplies(std::int64_t now) const {
  for (std::size_t i : appRuleIndexes_) {
    if (rules[i].applies(now)) return true;
  }
  return false;
}

bool RuleSet::ruleMatchesDestination(const Rule& rule, const std::optional<Address>& address,
                                     const SuffixList& suffixes) const {
  if (rule.hosts && rule.hosts->matches(suffixes)) return true;
  if (!rule.hosts && !rule.cidrs) return true;
  return rule.cidrs && address && rule.cidrs->contains(*address);
}

std::optional<std::string_view> RuleSet::firstRule(std::span<const ProcessIdentity> identities, bool includeAnyApp,
                                                   const std::optional<Address>& address,
                                                   const SuffixList& suffixes, std::int64_t now) const {
  if (rules.empty()) return std::nullopt;
  CandidateSet candidates(rules.size());
  if (includeAnyApp) candidates.add(anyAppRules_);
  for (const ProcessIdentity& identity : identities) {
    if (identity.signingId && !bySigningId_.empty()) {
      if (auto it = bySigningId_.find(*identity.signingId); it != bySigningId_.end()) candidates.add(it->second);
    }
    if (identity.path) {
      std::string_view path = *identity.path;
      if (!byDirPrefix_.empty()) {
        for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
          if (auto it = byDirPrefix_.find(path.substr(0, slash + 1)); it != byDirPrefix_.end()) {
            candidates.add(it->second);
          }
        }
      }
      for (const auto& [prefix, index] : otherPrefixes_) {
        if (path.starts_with(prefix)) candidates.add(index);
      }
    }
  }
  std::optional<std::size_t> found = candidates.findFirst([&](std::size_t i) {
    const Rule& rule = rules[i];
    return rule.applies(now) && ruleMatchesDestination(rule, address, suffixes);
  });
  if (!found) return std::nullopt;
  return std::string_view(rules[*found].id);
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

  SuffixList suffixes;
  if (flow.hostname) {
    suffixes = HostName::suffixes(*flow.hostname);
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
    if (auto rule = firstRule(std::span(&flow.app, 1), true, address, suffixes, now)) {
      return decide(Verdict::drop(std::string(*rule)), Via::token);
    }
    if (hasAppRules && someAppRuleApplies(now)) {
      const OnBehalfOf& on = facts();
      if (on.app) {
        if (auto rule = firstRule(std::span(&*on.app, 1), false, address, suffixes, now)) {
          return decide(Verdict::drop(std::string(*rule)), Via::epid);
        }
      }
      if (on.claimedSigningId) {
        ProcessIdentity claimed(std::nullopt, on.claimedSigningId, false);
        if (auto rule = firstRule(std::span(&claimed, 1), false, address, suffixes, now)) {
          return decide(Verdict::drop(std::string(*rule)), Via::claimed);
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
