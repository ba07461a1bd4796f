/*
 * Tests how a rule set decides whether a flow is allowed or dropped, and by which fact. Each test
 * builds rules and quiet settings with the small helpers here, describes a flow, and compares the
 * whole judgement or only its verdict. The order of decisions is the main subject: local
 * destinations first, then rules on the flow's own process, then rules on the process it acts for,
 * then quiet mode. A counting gather operation shows when the costly delegation facts are asked
 * for. The last tests share one rule set between threads and compare the indexed rule search with
 * a plain scan.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "rules.h"

namespace netfilter {
namespace {

constexpr std::int64_t kNow = 1000;

}  // namespace

// GoogleTest finds this by argument-dependent lookup, which does not search an unnamed namespace.
// It therefore has to stand in netfilter itself, which is why the unnamed namespace is closed
// before it and opened again after it.
void PrintTo(const Judgement& j, std::ostream* os) {
  *os << (j.verdict.isDrop() ? "drop " + j.verdict.rule() : std::string("allow"));
  *os << " via " << (j.via ? rawValue(*j.via) : "-");
  *os << (j.onBehalfOf ? " with facts" : " without facts");
}

namespace {

const ProcessIdentity kFoo("/Applications/Foo.app/Contents/MacOS/Foo", "com.example.foo", false);
const ProcessIdentity kBar("/Applications/Bar.app/Contents/MacOS/Bar", "com.example.bar", false);
const ProcessIdentity kConfigd("/usr/libexec/configd", "com.apple.configd", true);

// A missing address text leaves the flow without an address, which is a different case from an
// address that matches no rule. No delegation facts are set, so judge has to gather them if it
// needs them.
Flow flowTo(ProcessIdentity app, std::optional<std::string> host, std::optional<std::string_view> address) {
  Flow f;
  f.app = std::move(app);
  f.hostname = std::move(host);
  if (address) f.address = Address::fromText(*address);
  return f;
}

// A missing list and an empty one differ: without hosts and cidrs a rule covers every destination,
// while an empty list is a condition that nothing meets. The CIDR texts must be valid, because the
// parsed result is dereferenced unchecked.
Rule rule(std::string id, std::optional<AppMatcher> app, std::optional<std::vector<std::string>> hosts,
          std::optional<std::vector<std::string>> cidrs = std::nullopt) {
  Rule r;
  r.id = std::move(id);
  r.app = std::move(app);
  if (hosts) r.hosts = SuffixSet(*hosts);
  if (cidrs) r.cidrs = *RangeSet::fromCidrs(*cidrs);
  return r;
}

// A gather operation that counts its calls and answers with fixed facts.
struct Gather {
  OnBehalfOf answer;
  int calls = 0;
  std::function<OnBehalfOf()> fn() {
    // The function holds a pointer to this Gather, so the Gather must outlive it. Counting in the
    // object lets a test read the calls after judge has returned.
    return [this] {
      ++calls;
      return answer;
    };
  }
};

Judgement judge(const RuleSet& set, const Flow& flow, Gather& gather, std::int64_t now = kNow) {
  return set.judge(flow, now, gather.fn());
}

// Without arguments this is the plain allow: no fact decided it and no delegation facts are
// attached. Since whole judgements are compared, it also checks that nothing was gathered into the
// result.
Judgement allow(std::optional<Via> via = std::nullopt, std::optional<OnBehalfOf> on = std::nullopt) {
  return Judgement{Verdict::allow(), via, std::move(on)};
}
Judgement drop(std::string id, Via via, std::optional<OnBehalfOf> on = std::nullopt) {
  return Judgement{Verdict::drop(std::move(id)), via, std::move(on)};
}

// Only the switch is set. Tests that need exceptions add their own lists before building the rule
// set.
Quiet quietOn() {
  Quiet q;
  q.on = true;
  return q;
}

TEST(RuleSetJudge, LocalAndMissingDestinationsAreAllowedBeforeRules) {
  Quiet q = quietOn();
  // Nearly any flow from kFoo would be dropped here, by the ranges that cover all addresses, by
  // its identifier or by quiet mode. An allow can thus come only from the check made before all
  // three.
  RuleSet set(1, 1,
              {rule("everything", std::nullopt, std::nullopt, std::vector<std::string>{"0.0.0.0/0", "::/0"}),
               rule("foo", AppMatcher({}, {"com.example.foo"}), std::nullopt)},
              q);
  for (auto [host, address] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string_view>>>{
           {std::nullopt, "192.168.1.20"},
           {std::nullopt, "127.0.0.1"},
           {"example.com", "::1"},
           {std::nullopt, std::nullopt},
           {std::nullopt, "0.0.0.0"},
           {"printer.local", "8.8.8.8"},
           {"localhost", std::nullopt},
           {"x.y.localhost.", "8.8.8.8"},
           {"nas", std::nullopt},
           {"nas.lan", std::nullopt},
       }) {
    Gather g;
    EXPECT_EQ(judge(set, flowTo(kFoo, host, address), g), allow()) << host.value_or("-");
    EXPECT_EQ(g.calls, 0);
  }
  // With a known public address the single-label test is not made.
  Gather g;
  // The case after this one is dropped by "foo", not by "everything", although ::/0 stands first
  // in the set. So the unspecified address "::" is not matched against ranges, and only the app
  // rule is left to apply.
  EXPECT_EQ(judge(set, flowTo(kFoo, "nas", "8.8.8.8"), g).verdict, Verdict::drop("everything"));
  // An empty host name is still a host name: the rules decide.
  EXPECT_EQ(judge(set, flowTo(kFoo, "", "::"), g).verdict, Verdict::drop("foo"));
}

TEST(RuleSetJudge, NoRulesAllowsEverything) {
  Gather g;
  for (const RuleSet* set : {RuleSet::empty().get()}) {
    EXPECT_EQ(judge(*set, flowTo(kFoo, "example.com", "8.8.8.8"), g), allow());
    EXPECT_EQ(judge(*set, flowTo(ProcessIdentity(), std::nullopt, "2001:db8::1"), g), allow());
  }
  // The flow's own delegation facts come back unchanged.
  Flow f = flowTo(kFoo, "example.com", "8.8.8.8");
  // Facts that came with the flow are handed back even when no rule looks at them, so the caller
  // can still report them. The gather count stays at 0.
  f.onBehalfOf = OnBehalfOf{kBar, "com.example.claimed"};
  EXPECT_EQ(judge(*RuleSet::empty(), f, g), allow(std::nullopt, f.onBehalfOf));
  EXPECT_EQ(g.calls, 0);
}

TEST(RuleSetJudge, LowestIndexWinsWhicheverIndexFindsIt) {
  RuleSet set(1, 1,
              {rule("0", AppMatcher({"/Applications/Foo.app/"}, {}), std::vector<std::string>{"blocked.example"}),
               rule("1", AppMatcher({}, {"com.example.foo"}), std::nullopt),
               rule("2", std::nullopt, std::vector<std::string>{"blocked.example"})},
              Quiet::off());
  Gather g;
  EXPECT_EQ(judge(set, flowTo(kFoo, "www.blocked.example", "8.8.8.8"), g), drop("0", Via::token));
  EXPECT_EQ(judge(set, flowTo(kFoo, "other.example", "8.8.8.8"), g), drop("1", Via::token));
  EXPECT_EQ(judge(set, flowTo(kBar, "blocked.example", "8.8.8.8"), g).verdict, Verdict::drop("2"));
}

TEST(RuleSetJudge, DestinationMatching) {
  // The two rules with empty lists come first. If an empty list meant no condition, one of them
  // would win every case below. In "either", a host match or an address match is enough; both are
  // not needed.
  RuleSet set(1, 1,
              {rule("empty-hosts", std::nullopt, std::vector<std::string>{}),
               rule("empty-cidrs", std::nullopt, std::nullopt, std::vector<std::string>{}),
               rule("either", std::nullopt, std::vector<std::string>{"Example.COM"},
                    std::vector<std::string>{"203.0.113.0/24", "2001:db8::/32"}),
               rule("exe", AppMatcher({"/usr/bin/curl"}, {}), std::nullopt)},
              Quiet::off());
  Gather g;
  // Host names are compared without regard to case or a final dot, and a suffix covers its
  // subdomains: "mail.example.com." falls under "Example.COM".
  EXPECT_EQ(judge(set, flowTo(kBar, "mail.example.com.", "8.8.8.8"), g).verdict, Verdict::drop("either"));
  EXPECT_EQ(judge(set, flowTo(kBar, "other.example", "203.0.113.7"), g).verdict, Verdict::drop("either"));
  EXPECT_EQ(judge(set, flowTo(kBar, std::nullopt, "2001:db8::5"), g).verdict, Verdict::drop("either"));
  EXPECT_EQ(judge(set, flowTo(kBar, std::nullopt, "198.51.100.1"), g).verdict, Verdict::allow());
  EXPECT_EQ(judge(set, flowTo(kBar, "example.org", std::nullopt), g).verdict, Verdict::allow());
  // A path entry that names an executable is a plain byte prefix.
  EXPECT_EQ(judge(set, flowTo(ProcessIdentity("/usr/bin/curl-config", std::nullopt, false), "x.org", "8.8.8.8"), g)
                .verdict,
            Verdict::drop("exe"));
}

TEST(RuleSetJudge, RuleTimes) {
  // Both limits are exclusive. With now at 1000, a rule whose until is 1000 has ended, while a
  // rule whose allowUntil is 1000 applies again. That is why the second rule drops the flow
  // although the first has the same host.
  Rule ended = rule("ended", std::nullopt, std::vector<std::string>{"example.com"});
  ended.until = kNow;
  Rule liftedUntilNow = rule("back", std::nullopt, std::vector<std::string>{"example.com"});
  liftedUntilNow.allowUntil = kNow;
  RuleSet set(2, 1, {ended, liftedUntilNow}, Quiet::off());
  Gather g;
  EXPECT_EQ(judge(set, flowTo(kFoo, "example.com", "8.8.8.8"), g).verdict, Verdict::drop("back"));

  // The only app rule is lifted: it is skipped and nothing is gathered.
  Rule lifted = rule("lifted", AppMatcher({}, {"com.example.foo"}), std::nullopt);
  // Lifted until 1001, the rule is skipped at 1000 and drops the flow at 1001, the first moment it
  // applies again. As no app rule applies at 1000, no further identity could change the result, so
  // gathering would be wasted work.
  lifted.allowUntil = kNow + 1;
  RuleSet liftedSet(2, 1, {lifted}, Quiet::off());
  EXPECT_EQ(judge(liftedSet, flowTo(kFoo, "example.com", "8.8.8.8"), g), allow());
  EXPECT_EQ(g.calls, 0);
  EXPECT_EQ(judge(liftedSet, flowTo(kFoo, "example.com", "8.8.8.8"), g, kNow + 1), drop("lifted", Via::token));
}

TEST(RuleSetJudge, EssentialProcessIsNeverDroppedByARule) {
  // Both rules cover configd, one by address and one by path. The plain allow shows that an
  // essential process is let through without a rule's say and without gathering.
  RuleSet set(1, 1,
              {rule("all", std::nullopt, std::nullopt, std::vector<std::string>{"0.0.0.0/0"}),
               rule("app", AppMatcher({"/usr/libexec/"}, {}), std::nullopt)},
              Quiet::off());
  Gather g;
  EXPECT_EQ(judge(set, flowTo(kConfigd, "example.com", "8.8.8.8"), g), allow());
  EXPECT_EQ(judge(set, flowTo(ProcessIdentity("/Library/SystemExtensions/x/y", std::nullopt, false), std::nullopt,
                              "8.8.8.8"),
                  g),
            allow());
  EXPECT_EQ(g.calls, 0);
  // Without any app rule the provider judges with the empty identity, which
  // no essential entry covers.
  RuleSet noApp(1, 1, {rule("all", std::nullopt, std::nullopt, std::vector<std::string>{"0.0.0.0/0"})}, Quiet::off());
  // No rule names an app, so the set reports that it does not need one and the caller can skip
  // finding the identity. The cost is that an essential process is not recognised then, and the
  // address rule drops its flow.
  EXPECT_FALSE(noApp.needsApp);
  EXPECT_EQ(judge(noApp, flowTo(ProcessIdentity(), std::nullopt, "8.8.8.8"), g), drop("all", Via::token));
}

TEST(RuleSetJudge, DelegationFactsDecideAfterTheOwnProcess) {
  RuleSet set(1, 1,
              {rule("foo", AppMatcher({}, {"com.example.foo"}), std::nullopt),
               rule("hosts", std::nullopt, std::vector<std::string>{"ads.example"})},
              Quiet::off());
  ProcessIdentity helper("/usr/libexec/helper", std::nullopt, false);

  // The helper itself matches no rule, so the facts are gathered once, and the effective process
  // kFoo then meets the rule. The judgement carries Via::epid and the facts that led to it.
  Gather byEpid{OnBehalfOf{kFoo, std::nullopt}};
  Judgement j = judge(set, flowTo(helper, "example.com", "8.8.8.8"), byEpid);
  EXPECT_EQ(j, drop("foo", Via::epid, byEpid.answer));
  EXPECT_EQ(byEpid.calls, 1);

  // The effective process kBar matches nothing, so the claimed identifier is tried next. For
  // dropping, a claim is enough.
  Gather byClaim{OnBehalfOf{kBar, "com.example.foo"}};
  EXPECT_EQ(judge(set, flowTo(helper, "example.com", "8.8.8.8"), byClaim), drop("foo", Via::claimed, byClaim.answer));

  // A rule without app matches the own process first; nothing is gathered.
  Gather unused{OnBehalfOf{kFoo, std::nullopt}};
  EXPECT_EQ(judge(set, flowTo(helper, "ads.example", "8.8.8.8"), unused), drop("hosts", Via::token));
  EXPECT_EQ(unused.calls, 0);

  // Rules without app are never tried on the effective process.
  Gather hostsOnly{OnBehalfOf{kBar, std::nullopt}};
  // Nothing matches, yet the gathered facts stay in the allow, so the work done to get them is not
  // lost to the caller.
  EXPECT_EQ(judge(set, flowTo(helper, "example.com", "8.8.8.8"), hostsOnly), allow(std::nullopt, hostsOnly.answer));

  // Facts the flow brings are used as they are.
  Flow f = flowTo(helper, "example.com", "8.8.8.8");
  // The flow already has its facts, so the gather operation must not run. A second call could cost
  // time and give a different answer.
  f.onBehalfOf = OnBehalfOf{kFoo, std::nullopt};
  Gather never;
  EXPECT_EQ(judge(set, f, never), drop("foo", Via::epid, f.onBehalfOf));
  EXPECT_EQ(never.calls, 0);
}

TEST(RuleSetJudge, QuietMode) {
  Quiet q = quietOn();
  // Three separate ways past quiet mode: a listed app, a listed host, and a listed signing
  // identifier. The last counts only for platform binaries, which is why com.example.foo is listed
  // here although kFoo is not one.
  q.allow = {AppMatcher({"/Applications/Ok.app/"}, {})};
  q.alwaysHosts = SuffixSet({"apple.com"});
  q.alwaysSigningIds = {"com.apple.Safari", "com.example.foo"};
  RuleSet set(2, 1, {}, q);
  const ProcessIdentity ok("/Applications/Ok.app/Contents/MacOS/Ok", std::nullopt, false);
  const ProcessIdentity safari("/Applications/Safari.app/Contents/MacOS/Safari", "com.apple.Safari", true);

  struct Case {
    const char* name;
    ProcessIdentity app;
    std::optional<std::string> host;
    OnBehalfOf gathered;
    Judgement expected;
    int gatherCalls;
  };
  const OnBehalfOf byOk{ok, std::nullopt};
  const OnBehalfOf byFoo{kFoo, std::nullopt};
  const OnBehalfOf claimOk{std::nullopt, "com.apple.Safari"};
  // The checks run from cheap to costly: own process, then host, then the gathered effective
  // process, so the gather count is 0 whenever an earlier step decides. A claimed identifier can
  // drop a flow through a rule but never allows one here. The essential process is not gathered
  // for: byOk would have let it through, yet it is dropped with no facts attached.
  const std::vector<Case> cases = {
      {"allow list", ok, "x.example", {}, allow(Via::token), 0},
      {"platform id", safari, "x.example", {}, allow(Via::token), 0},
      {"id of a non-platform binary", kFoo, "x.example", {}, drop("quiet", Via::token, OnBehalfOf{}), 1},
      {"always host", kBar, "www.apple.com", {}, allow(Via::host), 0},
      {"effective process", kBar, "x.example", byOk, allow(Via::epid, byOk), 1},
      {"effective process not allowed", kBar, "x.example", byFoo, drop("quiet", Via::token, byFoo), 1},
      {"claimed id never allows", kBar, "x.example", claimOk, drop("quiet", Via::token, claimOk), 1},
      {"essential", kConfigd, "x.example", byOk, drop("quiet", Via::token), 0},
      {"essential to an always host", kConfigd, "apple.com", {}, allow(Via::host), 0},
  };
  for (const Case& c : cases) {
    Gather g{c.gathered};
    EXPECT_EQ(judge(set, flowTo(c.app, c.host, "8.8.8.8"), g), c.expected) << c.name;
    EXPECT_EQ(g.calls, c.gatherCalls) << c.name;
  }

  // An essential platform binary named in alwaysSigningIds is allowed.
  Quiet withConfigd = q;
  // The exemption from rules does not extend to quiet mode. The listed identifier allows configd
  // because it is a platform binary, so this entry is what keeps it connected.
  withConfigd.alwaysSigningIds.insert("com.apple.configd");
  Gather g;
  EXPECT_EQ(judge(RuleSet(2, 1, {}, withConfigd), flowTo(kConfigd, "x.example", "8.8.8.8"), g), allow(Via::token));
}

TEST(RuleSetJudge, RulesComeBeforeQuietModeAndGatherRunsOnce) {
  Quiet q = quietOn();
  q.allow = {AppMatcher({}, {"com.example.ok"})};
  RuleSet set(2, 1, {rule("foo", AppMatcher({}, {"com.example.foo"}), std::nullopt)}, q);
  const ProcessIdentity ok(std::nullopt, "com.example.ok", false);
  // The facts are gathered for the app rule, which does not match, and then used again by quiet
  // mode, which allows through the effective process. One call has to serve both.
  Gather g{OnBehalfOf{ok, std::nullopt}};
  EXPECT_EQ(judge(set, flowTo(kBar, "x.example", "8.8.8.8"), g), allow(Via::epid, g.answer));
  EXPECT_EQ(g.calls, 1);
  // Here the own process is on the quiet allow list, but the process it acts for meets a rule. The
  // drop shows that rules are tried on all known identities before quiet mode allows any of them.
  Gather foo{OnBehalfOf{kFoo, std::nullopt}};
  EXPECT_EQ(judge(set, flowTo(ok, "x.example", "8.8.8.8"), foo), drop("foo", Via::epid, foo.answer));
}

TEST(RuleSetVerdict, UsesOnlyTheFactsTheFlowBrings) {
  Quiet q = quietOn();
  q.allow = {AppMatcher({}, {"com.example.ok"})};
  RuleSet set(2, 1, {rule("foo", AppMatcher({}, {"com.example.foo"}), std::nullopt)}, q);
  ProcessIdentity helper("/usr/libexec/helper", std::nullopt, false);

  // This call takes no gather operation, so a flow without facts is judged on its own process
  // alone. The same flow gives "foo" or an allow below once it brings facts about the process it
  // acts for.
  Flow plain = flowTo(helper, "x.example", "8.8.8.8");
  EXPECT_EQ(set.verdict(plain, kNow), Verdict::drop("quiet"));
  Flow delegated = plain;
  delegated.onBehalfOf = OnBehalfOf{kFoo, std::nullopt};
  EXPECT_EQ(set.verdict(delegated, kNow), Verdict::drop("foo"));
  delegated.onBehalfOf = OnBehalfOf{ProcessIdentity(std::nullopt, "com.example.ok", false), std::nullopt};
  EXPECT_EQ(set.verdict(delegated, kNow), Verdict::allow());
}

TEST(RuleSetDropDetail, NamesTheDestinationOrTheQuietProcess) {
  RuleSet set(1, 1,
              {rule("hosts", std::nullopt, std::vector<std::string>{"example.com"}),
               rule("mixed", std::nullopt, std::vector<std::string>{"other.example"},
                    std::vector<std::string>{"203.0.113.0/24"}),
               rule("app", AppMatcher({}, {"com.example.foo"}), std::nullopt),
               rule("quiet", std::nullopt, std::vector<std::string>{"example.com"})},
              Quiet::off());
  // For a host match the detail is the entry from the rule, "example.com", not the longer name the
  // flow asked for. For a range match it is the flow's address, not the range.
  EXPECT_EQ(set.dropDetail(flowTo(kFoo, "mail.Example.COM.", "8.8.8.8"), "hosts"), "example.com");
  EXPECT_EQ(set.dropDetail(flowTo(kFoo, "mail.example.com", "203.0.113.7"), "mixed"), "203.0.113.7");
  // The rule exists but matches neither the host nor the address, so there is no destination to
  // name. The same goes for a rule without any destination and for an id that is not in the set.
  EXPECT_EQ(set.dropDetail(flowTo(kFoo, "mail.example.com", "198.51.100.1"), "mixed"), std::nullopt);
  EXPECT_EQ(set.dropDetail(flowTo(kFoo, "example.com", "8.8.8.8"), "app"), std::nullopt);
  EXPECT_EQ(set.dropDetail(flowTo(kFoo, "example.com", "8.8.8.8"), "missing"), std::nullopt);

  // A quiet drop, and a rule whose id is "quiet", name the process.
  EXPECT_EQ(set.dropDetail(flowTo(kFoo, "example.com", "8.8.8.8"), "quiet"), "com.example.foo");
  // An empty signing identifier is treated as missing, and the path is used in its place. If the
  // path is empty too, there is no detail at all.
  ProcessIdentity emptyId("/bin/tool", "", false);
  EXPECT_EQ(set.dropDetail(flowTo(emptyId, "example.com", "8.8.8.8"), "quiet"), "/bin/tool");
  EXPECT_EQ(set.dropDetail(flowTo(ProcessIdentity("", std::nullopt, false), "x", "8.8.8.8"), "quiet"), std::nullopt);
}

}  // namespace
}  // namespace netfilter

namespace netfilter {
namespace {

// Runs alone under ThreadSanitizer (see judge.cmake): the shared constants
// are first used here from several threads at once, and judgements share
// one rule set without locks.
TEST(JudgeConcurrency, ThreadsShareOneRuleSet) {
  // Quiet mode and an always-allowed host are set so that the threads pass through the code for
  // both, not only through the rule search.
  Quiet q = quietOn();
  q.alwaysHosts = SuffixSet({"apple.com"});
  auto set = std::make_shared<const RuleSet>(
      2, 1,
      std::vector<Rule>{rule("foo", AppMatcher({"/Applications/Foo.app/"}, {"com.example.foo"}), std::nullopt),
                        rule("ads", std::nullopt, std::vector<std::string>{"ads.example"},
                             std::vector<std::string>{"203.0.113.0/24"})},
      q);
  std::atomic<int> drops{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop changes it while the threads run. The counter and the set are
    // captured by reference, which holds because all threads are joined before the test returns.
    threads.emplace_back([&, t] {
      std::function<OnBehalfOf()> gather = [] { return OnBehalfOf::none(); };
      for (int i = 0; i < 2000; ++i) {
        const RuleSet& rules = (i + t) % 3 == 0 ? *RuleSet::empty() : *set;
        Flow f = flowTo(i % 2 ? kFoo : kBar, i % 5 ? "www.ads.example" : "www.apple.com",
                        i % 7 ? "203.0.113.9" : "10.0.0.1");
        // Relaxed order is enough, since only the sum matters and joining the threads makes every
        // increment visible before the load.
        if (rules.judge(f, kNow, gather).verdict.isDrop()) drops.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_GT(drops.load(), 0);
}

}  // namespace
}  // namespace netfilter

namespace netfilter {
namespace {

// The first matching rule found by testing every rule in order, without any
// index: what the indexed search must always agree with.
std::optional<std::string_view> firstRuleByScan(const RuleSet& set, const ProcessIdentity& identity,
                                                bool includeAnyApp, const std::optional<Address>& address,
                                                const SuffixList& suffixes, std::int64_t now) {
  for (const Rule& r : set.rules) {
    // A rule without an app has no identity to match, so the caller decides whether it takes part.
    // This lets the same rules be searched for the own process and, without these rules, for
    // another one.
    bool named = r.app ? r.app->matches(identity) : includeAnyApp;
    if (!named || !r.applies(now)) continue;
    // A rule with neither list covers every destination. Otherwise one match is enough, and a
    // missing address can never match a range.
    bool destination = (!r.hosts && !r.cidrs) || (r.hosts && r.hosts->matches(suffixes)) ||
                       (r.cidrs && address && r.cidrs->contains(*address));
    if (destination) return r.id;
  }
  return std::nullopt;
}

TEST(RuleSetFirstRule, IndexesAgreeWithAPlainScan) {
  const std::vector<std::string> hosts = {"example.com", "a.example.com", "ads.net", "cdn.ads.net", "local.test"};
  const std::vector<std::string> cidrs = {"10.0.0.0/8", "10.1.0.0/16", "203.0.113.0/24", "203.0.113.128/25",
                                          "2001:db8::/32", "2001:db8:1::/48", "0.0.0.0/0", "8.8.8.8"};
  const std::vector<std::string> paths = {"/Applications/Foo.app/", "/Applications/", "/usr/bin/curl", "/usr/",
                                          "/Applications/Foo.app/Contents/MacOS/Foo"};
  const std::vector<std::string> ids = {"com.example.foo", "com.example.bar"};
  const std::vector<std::string> flowHosts = {"www.a.example.com", "example.com", "cdn.ads.net", "x.org"};
  const std::vector<std::string> flowAddresses = {"10.1.2.3", "203.0.113.200", "2001:db8:1::5", "8.8.8.8", "1.1.1.1"};
  const std::vector<ProcessIdentity> identities = {
      kFoo, kBar, ProcessIdentity("/usr/bin/curl-config", std::nullopt, false),
      ProcessIdentity(std::nullopt, "com.example.bar", true), ProcessIdentity()};

  // A fixed start value makes each run of a build repeat the same rounds, so a failure can be
  // found again by its round and probe. It must not be 0, because shifts and exclusive-ors would
  // then give 0 for ever.
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  auto next = [&](std::size_t n) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::size_t>(state % n);
  };
  auto pick = [&](const std::vector<std::string>& from) {
    std::vector<std::string> out;
    // Picks zero to two entries and may pick one twice, so empty lists and duplicates are covered
    // too.
    for (std::size_t k = next(3); k > 0; --k) out.push_back(from[next(from.size())]);
    return out;
  };

  for (int round = 0; round < 200; ++round) {
    std::vector<Rule> rules;
    for (std::size_t n = 1 + next(12); n > 0; --n) {
      Rule r;
      // The id is the rule's position, so a mismatch shows directly which index each search chose.
      r.id = std::to_string(rules.size());
      if (next(2)) r.app = AppMatcher(pick(paths), pick(ids));
      if (next(2)) r.hosts = SuffixSet(pick(hosts));
      if (next(2)) r.cidrs = *RangeSet::fromCidrs(pick(cidrs));
      // until falls on 999, 1000 or 1001, of which only 1001 still applies at 1000. allowUntil
      // falls on 1000, 1001 or 1002, of which only 1000 no longer lifts the rule. Both sides of
      // each limit are thus met.
      if (next(4) == 0) r.until = static_cast<std::int64_t>(next(3)) + kNow - 1;
      if (next(4) == 0) r.allowUntil = static_cast<std::int64_t>(next(3)) + kNow;
      rules.push_back(std::move(r));
    }
    RuleSet set(2, 1, std::move(rules), Quiet::off());
    for (int probe = 0; probe < 20; ++probe) {
      const ProcessIdentity& id = identities[next(identities.size())];
      std::optional<Address> address = Address::fromText(flowAddresses[next(flowAddresses.size())]);
      SuffixList suffixes = HostName::suffixes(flowHosts[next(flowHosts.size())]);
      bool anyApp = next(2);
      // The identity is passed as a span of length one, since the indexed search takes several at
      // a time while the scan takes one. now is the same for both, so the rule times cannot cause
      // a difference.
      EXPECT_EQ(set.firstRule(std::span(&id, 1), anyApp, address, suffixes, kNow),
                firstRuleByScan(set, id, anyApp, address, suffixes, kNow))
          << "round " << round << " probe " << probe;
    }
  }
}

}  // namespace
}  // namespace netfilter
