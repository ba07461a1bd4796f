// Fuzzes the snapshot reader: any bytes give a rule set or a refusal, never a
// crash; a rule set that is read obeys the snapshot limits and its lookup
// indexes agree with its rules.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "rules.h"

namespace {

using netfilter::Rule;
using netfilter::RuleSet;

void check(bool condition) {
  if (!condition) std::abort();
}

// Copies into an ordered map so that == can compare it with the expected one. The order of the
// indexes inside each vector still counts.
std::map<std::string, std::vector<std::size_t>> sorted(const netfilter::StringMap<std::vector<std::size_t>>& map) {
  return {map.begin(), map.end()};
}

// Rebuilds each lookup index by walking the rules in order, then requires the set's own to be
// equal. Rule numbers are therefore expected in ascending order under each key.
void checkIndexes(const RuleSet& set) {
  check(set.version == 1 || set.version == 2);
  check(set.rules.size() <= RuleSet::maxRules);

  std::vector<std::int64_t> times;
  std::vector<std::size_t> anyApp;
  std::map<std::string, std::vector<std::size_t>> bySigningId;
  std::map<std::string, std::vector<std::size_t>> byDirPrefix;
  std::vector<std::pair<std::string, std::size_t>> otherPrefixes;
  bool hasApp = false;
  for (std::size_t i = 0; i < set.rules.size(); ++i) {
    const Rule& rule = set.rules[i];
    check(!rule.id.empty() && rule.id.size() <= 128);
    check(rule.app || rule.hosts || rule.cidrs);
    // A rule may carry allowUntil only in a version 2 snapshot.
    check(!rule.allowUntil || set.version == 2);
    // Both times of a rule are collected, and equal times are kept, so expiryTimes() must repeat a
    // time as often as rules use it.
    if (rule.until) times.push_back(*rule.until);
    if (rule.allowUntil) times.push_back(*rule.allowUntil);
    // A rule without an app belongs to anyApp alone; its times have already been collected above.
    if (!rule.app) {
      anyApp.push_back(i);
      continue;
    }
    hasApp = true;
    for (const std::string& id : rule.app->signingIds()) {
      check(!id.empty());
      bySigningId[id].push_back(i);
    }
    for (const std::string& path : rule.app->paths()) {
      check(!path.empty());
      // The trailing slash decides the index: for rule 3, "/opt/x/" goes under that key, slash
      // included, while "/opt/y" becomes the pair ("/opt/y", 3).
      if (path.ends_with('/')) {
        byDirPrefix[path].push_back(i);
      } else {
        otherPrefixes.emplace_back(path, i);
      }
    }
  }
  std::sort(times.begin(), times.end());
  check(set.expiryTimes() == times);
  check(set.anyAppRules() == anyApp);
  check(sorted(set.bySigningId()) == bySigningId);
  check(sorted(set.byDirPrefix()) == byDirPrefix);
  check(set.otherPrefixes() == otherPrefixes);
  check(set.hasAppRules == hasApp);
  // Quiet mode needs the app even when no rule names one.
  check(set.needsApp == (set.quiet.on || hasApp));
  for (const netfilter::AppMatcher& matcher : set.quiet.allow) check(!matcher.isEmpty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto parsed = RuleSet::parse(bytes);
  // Parsing the same bytes twice shows up results that depend on anything but the input.
  auto again = RuleSet::parse(bytes);
  check(parsed.ok() == again.ok());
  if (!parsed.ok()) {
    check(!parsed.error().description().empty());
    check(parsed.error() == again.error());
    return 0;
  }
  checkIndexes(*parsed.value());
  check(parsed.value()->seq == again.value()->seq && parsed.value()->rules.size() == again.value()->rules.size());
  return 0;
}
