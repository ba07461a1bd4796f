/*
 * Checks how app matchers, the essential-process list and rule sets answer for given identities
 * and times, with no engine or clock involved. Small builders make an identity, a rule limited to
 * apps or a rule limited to hosts. The rule set tests then build a RuleSet from such rules plus
 * quiet settings and read back its flags, expiry times and indexes. Times are plain numbers passed
 * in by the test, so each boundary can be probed exactly. The tests share no state, and their
 * order does not matter.
 */
#include "rules.h"

#include <gtest/gtest.h>

namespace netfilter {
namespace {

// An absent path or signing id stays nullopt, which differs from an empty text. The platform flag
// defaults to false, so a test must ask for it.
ProcessIdentity identity(std::optional<std::string> path, std::optional<std::string> signingId = std::nullopt,
                         bool platform = false) {
  return ProcessIdentity(std::move(path), std::move(signingId), platform);
}

// Leaves hosts unset. The app matcher is set even when both lists are empty, which still makes
// this an app rule.
Rule appRule(std::string id, std::vector<std::string> paths, std::vector<std::string> signingIds) {
  Rule r;
  r.id = std::move(id);
  r.app = AppMatcher(paths, signingIds);
  return r;
}

// Leaves app unset, so the rule applies to every app.
Rule hostRule(std::string id, std::vector<std::string> hosts) {
  Rule r;
  r.id = std::move(id);
  r.hosts = SuffixSet(hosts);
  return r;
}

// Paths match as prefixes, and an empty prefix would match every path, so empty texts must go.
// Duplicates are kept, and a matcher left with nothing reports itself empty.
TEST(AppMatcher, DropsEmptyTexts) {
  AppMatcher m({"", "/bin/", "/bin/"}, {""});
  EXPECT_EQ(m.paths(), (std::vector<std::string>{"/bin/", "/bin/"}));
  EXPECT_TRUE(m.signingIds().empty());
  EXPECT_FALSE(m.isEmpty());
  EXPECT_TRUE(AppMatcher({}, {}).isEmpty());
  EXPECT_TRUE(AppMatcher({""}, {""}).isEmpty());
}

// A path or a signing id is enough on its own, and the platform flag plays no part. Prefixes
// compare bytes without regard to path components, so /usr/bin/curl also takes in curl-config. A
// trailing slash confines a prefix to one folder: Foo.apps has an "s" where Foo.app/ needs the
// slash.
TEST(AppMatcher, MatchesBySigningIdOrBytePrefix) {
  AppMatcher m({"/usr/bin/curl", "/Applications/Foo.app/"}, {"com.example.foo"});
  EXPECT_TRUE(m.matches(identity("/usr/bin/curl")));
  EXPECT_TRUE(m.matches(identity("/usr/bin/curl-config")));
  EXPECT_TRUE(m.matches(identity("/Applications/Foo.app/Contents/MacOS/Foo")));
  EXPECT_FALSE(m.matches(identity("/Applications/Foo.apps")));
  EXPECT_FALSE(m.matches(identity("/usr/bin/cur")));
  EXPECT_TRUE(m.matches(identity(std::nullopt, "com.example.foo", false)));
  EXPECT_TRUE(m.matches(identity("/elsewhere", "com.example.foo", true)));
  EXPECT_FALSE(m.matches(identity(std::nullopt, "com.example.bar")));
  EXPECT_FALSE(m.matches(ProcessIdentity()));
}

// The configd path must match in full: one letter more or less fails. The paths under the system
// extensions folder and inside the assistant's bundle are covered by what they lie in.
TEST(Essential, CoversPlatformIdsAndListedPaths) {
  EXPECT_TRUE(Essential::covers(identity("/usr/libexec/configd")));
  EXPECT_FALSE(Essential::covers(identity("/usr/libexec/configdx")));
  EXPECT_FALSE(Essential::covers(identity("/usr/libexec/config")));
  EXPECT_TRUE(Essential::covers(identity("/Library/SystemExtensions/ABC/x.systemextension/x")));
  EXPECT_TRUE(Essential::covers(identity("/System/Library/CoreServices/Captive Network Assistant.app/Contents/x")));
  // A listed signing id counts only together with the platform flag, and the flag does not help an
  // id that is not listed.
  EXPECT_FALSE(Essential::covers(identity("/other", "com.apple.configd", false)));
  EXPECT_TRUE(Essential::covers(identity("/other", "com.apple.configd", true)));
  EXPECT_TRUE(Essential::covers(identity(std::nullopt, "com.apple.configd", true)));
  EXPECT_FALSE(Essential::covers(identity(std::nullopt, "com.example.app", true)));
  EXPECT_FALSE(Essential::covers(ProcessIdentity()));
  // Pins the size of the list, so adding or removing an id must be matched here.
  EXPECT_EQ(Essential::signingIds().size(), 13u);
}

TEST(Via, RawValuesRoundTrip) {
  for (Via v : {Via::token, Via::epid, Via::claimed, Via::host}) EXPECT_EQ(viaFromRawValue(rawValue(v)), v);
  EXPECT_EQ(rawValue(Via::epid), "epid");
  // Parsing is case-sensitive, and unknown or empty text gives nullopt instead of a default.
  EXPECT_EQ(viaFromRawValue("Token"), std::nullopt);
  EXPECT_EQ(viaFromRawValue(""), std::nullopt);
}

TEST(RuleSet, EmptySetIsInertAndShared) {
  const std::shared_ptr<const RuleSet>& e = RuleSet::empty();
  // Compares the pointers, so both calls must return the same instance and not merely equal sets.
  EXPECT_EQ(e, RuleSet::empty());
  EXPECT_EQ(e->version, 1);
  EXPECT_EQ(e->seq, 0);
  EXPECT_TRUE(e->rules.empty());
  EXPECT_FALSE(e->quiet.on);
  // The extremes catch a comparison that overflows or treats a missing end time as a number.
  for (std::int64_t t : {std::numeric_limits<std::int64_t>::min(), std::int64_t{0}, std::int64_t{1700000000},
                         std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_FALSE(e->isActive(t));
    EXPECT_EQ(e->nextExpiry(t), std::nullopt);
  }
  EXPECT_FALSE(e->needsApp);
  EXPECT_FALSE(e->needsSigningId);
  EXPECT_FALSE(e->hasAppRules);
  EXPECT_TRUE(e->anyAppRules().empty());
  EXPECT_TRUE(e->bySigningId().empty());
  EXPECT_TRUE(e->byDirPrefix().empty());
  EXPECT_TRUE(e->otherPrefixes().empty());
  EXPECT_EQ(RuleSet::quietRuleId, "quiet");
}

TEST(RuleSet, QuietModeFlags) {
  Quiet q;
  q.on = true;
  q.allow = {AppMatcher({"/Applications/Ok.app/"}, {})};
  RuleSet paths(2, 5, {}, q);
  // Quiet mode alone makes a set active, even with no rules and at time 0.
  EXPECT_TRUE(paths.isActive(0));
  EXPECT_TRUE(paths.needsApp);
  EXPECT_FALSE(paths.needsSigningId);
  // Matchers in the quiet allow list call for the app's identity but are not rules, so this flag
  // stays false.
  EXPECT_FALSE(paths.hasAppRules);

  q.allow.push_back(AppMatcher({}, {"com.example.ok"}));
  // One allow entry with a signing id is enough, although the other entry has only a path.
  EXPECT_TRUE(RuleSet(2, 5, {}, q).needsSigningId);

  Quiet always;
  always.on = true;
  always.alwaysSigningIds = {"com.apple.Safari"};
  EXPECT_TRUE(RuleSet(2, 5, {}, always).needsSigningId);
  // The same lists with quiet mode off need nothing.
  always.on = false;
  RuleSet off(2, 5, {}, always);
  EXPECT_FALSE(off.needsSigningId);
  EXPECT_FALSE(off.needsApp);
  EXPECT_FALSE(off.isActive(0));
}

TEST(RuleSet, RuleFlags) {
  // Rules on hosts alone can be judged without finding out which process made the flow.
  RuleSet hostsOnly(1, 1, {hostRule("h", {"example.com"})}, Quiet::off());
  EXPECT_FALSE(hostsOnly.needsApp);
  EXPECT_FALSE(hostsOnly.hasAppRules);

  RuleSet pathOnly(1, 1, {appRule("p", {"/usr/bin/curl"}, {})}, Quiet::off());
  EXPECT_TRUE(pathOnly.needsApp);
  EXPECT_FALSE(pathOnly.needsSigningId);
  EXPECT_TRUE(pathOnly.hasAppRules);

  RuleSet idRule(1, 1, {appRule("s", {}, {"com.example.a"})}, Quiet::off());
  EXPECT_TRUE(idRule.needsSigningId);

  // A present but empty matcher counts as an app rule and enters no index.
  RuleSet emptyApp(1, 1, {appRule("e", {}, {})}, Quiet::off());
  // What counts is that a matcher is present. With no path or id there is nothing to index, and
  // the rule is not filed under any app either, so it cannot end up applying to everyone.
  EXPECT_TRUE(emptyApp.hasAppRules);
  EXPECT_TRUE(emptyApp.needsApp);
  EXPECT_TRUE(emptyApp.anyAppRules().empty());
  EXPECT_TRUE(emptyApp.bySigningId().empty());
  EXPECT_TRUE(emptyApp.byDirPrefix().empty());
  EXPECT_TRUE(emptyApp.otherPrefixes().empty());
}

TEST(RuleSet, ExpiryTimesAndActivity) {
  Rule r = hostRule("r", {"example.com"});
  r.until = 100;
  r.allowUntil = 50;
  RuleSet one(2, 1, {r}, Quiet::off());
  // End and lift times share one ascending list, whichever field they came from.
  EXPECT_EQ(one.expiryTimes(), (std::vector<std::int64_t>{50, 100}));
  EXPECT_EQ(one.nextExpiry(49), 50);
  // The next expiry is strictly later than the time asked about: 49 gives 50, but 50 gives 100.
  EXPECT_EQ(one.nextExpiry(50), 100);
  EXPECT_EQ(one.nextExpiry(100), std::nullopt);
  EXPECT_TRUE(one.isActive(10));  // lifted, still in force
  EXPECT_TRUE(one.isActive(99));
  // The end time is exclusive: in force at 99, over at 100.
  EXPECT_FALSE(one.isActive(100));

  Rule a = hostRule("a", {"a.example"});
  a.until = 100;
  Rule b = hostRule("b", {"b.example"});
  b.until = 100;
  Rule c = hostRule("c", {"c.example"});
  c.until = -5;
  RuleSet three(1, 1, {a, b, c}, Quiet::off());
  // Equal times are not merged, and a negative time sorts first like any other number.
  EXPECT_EQ(three.expiryTimes(), (std::vector<std::int64_t>{-5, 100, 100}));
  EXPECT_EQ(three.nextExpiry(-100), -5);

  Rule forever = hostRule("f", {"f.example"});
  // A rule without an end time never runs out, even at the largest time.
  EXPECT_TRUE(RuleSet(1, 1, {forever}, Quiet::off()).isActive(std::numeric_limits<std::int64_t>::max()));
}

TEST(RuleSet, IndexesByIdentityKind) {
  Rule folderAndId = appRule("a", {"/Applications/Foo.app/"}, {"com.example.foo"});
  Rule exe = appRule("b", {"/usr/bin/curl", "/usr/bin/curl", "/opt/"}, {"com.example.foo"});
  Rule anyApp = hostRule("c", {"example.com"});
  RuleSet set(1, 1, {folderAndId, exe, anyApp}, Quiet::off());

  // Indexes hold positions in the rule list: a is 0, b is 1, c is 2. Only c has no app matcher.
  EXPECT_EQ(set.anyAppRules(), (std::vector<std::size_t>{2}));
  ASSERT_EQ(set.bySigningId().count("com.example.foo"), 1u);
  // Rules sharing a signing id are listed together in rule order.
  EXPECT_EQ(set.bySigningId().find("com.example.foo")->second, (std::vector<std::size_t>{0, 1}));
  // Paths ending in a slash go here, and the rest go to otherPrefixes. Rule b is split between the
  // two by its /opt/ and curl paths.
  EXPECT_EQ(set.byDirPrefix().size(), 2u);
  EXPECT_EQ(set.byDirPrefix().find("/Applications/Foo.app/")->second, (std::vector<std::size_t>{0}));
  EXPECT_EQ(set.byDirPrefix().find("/opt/")->second, (std::vector<std::size_t>{1}));
  using Pairs = std::vector<std::pair<std::string, std::size_t>>;
  // The repeated path yields two entries, both pointing to rule 1.
  EXPECT_EQ(set.otherPrefixes(), (Pairs{{"/usr/bin/curl", 1}, {"/usr/bin/curl", 1}}));
}

}  // namespace
}  // namespace netfilter
