/*
 * Drives the filter data provider by hand, with a settable clock, a process table, a host that
 * records settings and cuts, and a settings queue that runs only when told. A test installs a JSON
 * rule snapshot into an Engine, hands flows or data to the provider, and compares the verdict,
 * drop counts, registry and log lines. Once the provider is started, an install only queues a
 * refresh, so its sweep and timer show after runPending. Rules or clock are changed in the middle
 * of a judgement through the onLookup hook of the process table. One lifetime test uses a queue
 * with its own thread instead.
 */
#include "filter_provider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "eventually.h"
#include "platform_fakes.h"
#include "provider_fakes.h"

namespace netfilter {

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// verdict type. The kind serves as the index into the names, so their order must follow the enum,
// and a new kind needs a name here or the read runs past the array.
void PrintTo(const NewFlowVerdict& v, std::ostream* os) {
  static const char* const kinds[] = {"allow", "drop", "filterData"};
  *os << kinds[static_cast<int>(v.kind)];
  if (v.kind == NewFlowVerdict::Kind::filterData) {
    *os << "(" << v.filterInbound << "," << v.peekInboundBytes << "," << v.filterOutbound << ","
        << v.peekOutboundBytes << ")";
  }
}
// Prints a failed comparison as, for example, pass(1049076,1): the bytes let through, then the
// bytes to peek at. The names are indexed by kind, as for the new-flow verdict.
void PrintTo(const DataVerdict& v, std::ostream* os) {
  static const char* const kinds[] = {"allow", "drop", "pass"};
  *os << kinds[static_cast<int>(v.kind)];
  if (v.kind == DataVerdict::Kind::pass) *os << "(" << v.passBytes << "," << v.peekBytes << ")";
}

namespace {

using testing::CapturingLog;
using testing::FakeClock;
using testing::FakeFlow;
using testing::FakeHost;
using testing::FakeProcesses;
using testing::ManualQueue;
using testing::ScopedLog;

// The clock starts here and most rule times are given as offsets from it, so no ordinary test
// depends on the real time.
constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::int32_t kCurlPid = 100;
constexpr std::int32_t kBrowserPid = 200;
constexpr std::int32_t kToolPid = 300;
// The verdict for a flow that is allowed now but must stay judgeable: both directions are
// filtered, with a peek of one byte, so its data comes back to the provider.
const NewFlowVerdict kWatched = NewFlowVerdict::filterData(true, 1, true, 1);

// One rule of a test snapshot: an app by signing identifiers (none: every
// app), host suffixes and the two times.
struct TestRule {
  TestRule(std::string id, std::vector<std::string> hosts, std::vector<std::string> signingIds = {},
           std::optional<std::int64_t> until = std::nullopt, std::optional<std::int64_t> allowUntil = std::nullopt)
      : id(std::move(id)),
        hosts(std::move(hosts)),
        signingIds(std::move(signingIds)),
        until(until),
        allowUntil(allowUntil) {}

  std::string id;
  std::vector<std::string> hosts;
  std::vector<std::string> signingIds;
  // End time in seconds. The rule is over from that second on: with until equal to the current
  // time it is no longer in force.
  std::optional<std::int64_t> until;
  // Lift time in seconds. Before it the rule is in force but lets its flows through; from that
  // second on it drops them.
  std::optional<std::int64_t> allowUntil;
};

// Quiet mode with apps allowed by path.
struct TestQuiet {
  // While this is false, snapshot leaves the whole quiet key out and allowPaths has no effect.
  bool on = false;
  std::vector<std::string> allowPaths;
};

// Builds the JSON text the engine reads. Empty lists and unset times leave their keys out instead
// of writing an empty array or null, so a rule without signingIds has no app key and applies to
// every app.
std::string snapshot(std::int64_t seq, const std::vector<TestRule>& rules, const TestQuiet& quiet) {
  nlohmann::json list = nlohmann::json::array();
  for (const TestRule& r : rules) {
    nlohmann::json rule{{"id", r.id}};
    if (!r.hosts.empty()) rule["hosts"] = r.hosts;
    if (!r.signingIds.empty()) rule["app"] = {{"signingIds", r.signingIds}};
    if (r.until) rule["until"] = *r.until;
    if (r.allowUntil) rule["allowUntil"] = *r.allowUntil;
    list.push_back(rule);
  }
  nlohmann::json doc{{"v", 2}, {"seq", seq}, {"rules", list}};
  // Of the three braces around paths, the innermost make the key and value pair, the next the
  // object, and the outermost the array, so allow is a list of one app entry.
  if (quiet.on) doc["quiet"] = {{"on", true}, {"allow", {{{"paths", quiet.allowPaths}}}}};
  return doc.dump();
}

// Drops curl's flows to example.com and the hosts below it, with neither an end nor a lift time.
// The default flow of curlFlow matches it.
const TestRule kDropsCurl{"r1", {"example.com"}, {"com.example.curl"}, std::nullopt, std::nullopt};
// Names curl, so the app is looked up, but for a host the test flows avoid.
const TestRule kOtherHost{"other", {"other.org"}, {"com.example.curl"}, std::nullopt, std::nullopt};

// Has no value for any key, so the engine under test gets nothing from a bundle.
class EmptyBundle final : public BundleInfo {
 public:
  std::optional<std::string> string(std::initializer_list<std::string_view>) const override { return std::nullopt; }
};

class ProviderTest : public ::testing::Test {
 protected:
  // Each process gets a different start time, so a test can tell whose was stored: the browser's
  // 2000 comes back in the effective process the registry holds.
  ProviderTest() : clock_(kNow), queue_(std::make_shared<ManualQueue>(clock_, "settings")) {
    processes_.add(kCurlPid, testing::signedProcess("/usr/bin/curl", "com.example.curl", 1000));
    processes_.add(kBrowserPid, testing::signedProcess("/Applications/Browser.app/Contents/MacOS/Browser",
                                                       "com.example.browser", 2000));
    processes_.add(kToolPid, testing::signedProcess("/usr/local/bin/tool", "com.example.tool", 3000));
    FilterDataProvider::Services services;
    services.engine = &engine_;
    services.clock = &clock_;
    services.identities = &identities_;
    services.settingsQueue = queue_;
    provider_ = FilterDataProvider::create(host_, std::move(services));
  }

  ~ProviderTest() override {
    // Stopping is work on the settings queue, so it has to be run here, while the engine, clock
    // and identities still exist. The provider's state is static: a test that left it started
    // would spoil the stopped state the start test expects first.
    provider_->stopFilter(0, [] {});
    queue_->runPending();
  }

  // Installs a snapshot of these rules with the next sequence number: a new
  // rule-set object, even when the content repeats.
  void install(const std::vector<TestRule>& rules, const TestQuiet& quiet = {}) {
    // A failed assertion here ends only this helper; the calling test runs on, with its failure
    // recorded. The number goes up before use, so the first snapshot of each test has sequence 1.
    auto result = engine_.apply(snapshot(++seq_, rules, quiet));
    ASSERT_TRUE(result.ok()) << result.error().text;
    ASSERT_EQ(result->kind, Engine::Applied::Kind::applied);
  }

  // A socket flow of curl to www.example.com at 93.184.216.34.
  std::shared_ptr<FakeFlow> curlFlow(std::string host = "www.example.com") {
    // The effective process and the claimed app stay unset, and tests fill them in on the returned
    // flow when they need them. The untouched protocol shows as tcp in the judgement line.
    auto flow = std::make_shared<FakeFlow>();
    flow->token = testing::auditToken(kCurlPid, 1);
    flow->endpoint = Endpoint::ipv4({93, 184, 216, 34});
    flow->hostname = std::move(host);
    return flow;
  }

  // A rule with no entry reads as 0, so a test can check for no drops without the rule ever having
  // been counted.
  std::uint64_t drops(const std::string& rule) const {
    auto counts = engine_.drops().snapshot();
    auto found = counts.find(rule);
    return found == counts.end() ? 0 : found->second;
  }
  // Sums over every counted name, quiet included, so a drop booked under an unexpected rule is
  // noticed too.
  std::uint64_t totalDrops() const {
    std::uint64_t total = 0;
    for (const auto& [rule, count] : engine_.drops().snapshot()) total += count;
    return total;
  }
  // Two lookups, by rule and then by detail, each giving 0 when missing. The detail is the
  // recorded form of the host: mail.Example.COM. is found as example.com.
  std::uint64_t hostDrops(const std::string& rule, const std::string& detail) const {
    auto hosts = engine_.drops().detail().hosts;
    auto byRule = hosts.find(rule);
    if (byRule == hosts.end()) return 0;
    auto found = byRule->second.find(detail);
    return found == byRule->second.end() ? 0 : found->second;
  }

  // Takes the provider through a whole start. It needs a host that completes the settings at once,
  // so the test that holds them back calls startFilter itself. No error may reach the callback,
  // even when the host refuses the settings.
  void start() {
    bool called = false;
    provider_->startFilter([&](std::optional<std::string> error) {
      EXPECT_FALSE(error);
      called = true;
    });
    queue_->runPending();
    ASSERT_TRUE(called);
  }

  std::vector<std::string> infoLines() const { return log_.texts(LogLevel::info); }
  std::vector<std::string> sweepLines() const {
    std::vector<std::string> out;
    for (const auto& text : log_.texts(LogLevel::debug)) {
      // Judgement lines are logged at debug level too, so only lines with the prefix at position 0
      // are kept. Each sweep logs one such line, which lets tests count sweeps by the size of this
      // list.
      if (text.rfind("sweep: ", 0) == 0) out.push_back(text);
    }
    return out;
  }

  // The order of these members matters. They are built from top to bottom and destroyed in
  // reverse: queue_ and engine_ use clock_, and identities_ uses processes_ and paths_. The
  // provider comes last because it holds plain pointers to the engine, clock and identities and so
  // must go before them.
  CapturingLog log_;
  ScopedLog scopedLog_{log_};
  FakeClock clock_;
  std::shared_ptr<ManualQueue> queue_;
  FakeProcesses processes_;
  PathCache paths_{Identities::kPathCacheLimit};
  Identities identities_{processes_, processes_, paths_};
  CapturingLog engineLog_;
  EmptyBundle bundle_;
  // The engine has a queue and a log of its own, so running queue_ runs the provider's work only,
  // and engine messages cannot upset tests that compare log_ line by line.
  Engine engine_{Engine::Platform{clock_, bundle_, std::nullopt, std::make_unique<ManualQueue>(clock_), &engineLog_}};
  std::int64_t seq_ = 0;
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  std::shared_ptr<FilterDataProvider> provider_;
};

// ---- new flows ----

TEST_F(ProviderTest, NewFlowIsAllowedOutrightWhileNoRuleIsInForce) {
  struct Case {
    const char* name;
    std::vector<TestRule> rules;
  };
  // Rule b ends at exactly kNow and must already count as ended. It also names an app, so the
  // check for zero lookups shows that the provider asks whether a rule is in force before it
  // identifies anyone.
  const Case cases[] = {
      {"no rules, quiet off", {}},
      {"every rule ended", {{"a", {"example.com"}, {}, kNow - 10, std::nullopt},
                            {"b", {"example.com"}, {"com.example.curl"}, kNow, std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install(c.rules);
    EXPECT_EQ(provider_->handleNewFlow(curlFlow()), NewFlowVerdict::allow());
    EXPECT_EQ(provider_->registry().count(), 0);
    EXPECT_EQ(processes_.lookups(), 0);
  }
}

TEST_F(ProviderTest, NewFlowIsJudgedWhileALiftedRuleIsStillInForce) {
  install({{"a", {"example.com"}, {}, kNow + 100, kNow + 50}});
  // At kNow the rule is lifted, but from kNow + 50 until kNow + 100 it would drop this flow.
  // Allowing it outright would put it out of reach of the later sweep.
  EXPECT_EQ(provider_->handleNewFlow(curlFlow()), kWatched);
  EXPECT_EQ(provider_->registry().count(), 1);
}

TEST_F(ProviderTest, FlowThatIsNotASocketFlowIsLetThrough) {
  // Without hosts the rule covers every destination of curl, so only the kind of flow can explain
  // the allow.
  install({{"all", {}, {"com.example.curl"}}});
  auto flow = curlFlow();
  flow->socket = false;
  EXPECT_EQ(provider_->handleNewFlow(flow), NewFlowVerdict::allow());
  EXPECT_EQ(provider_->registry().count(), 0);
  // Data of a flow that was never entered still gets a verdict: the 10 bytes in hand and 1048576
  // more, with no identity lookup.
  EXPECT_EQ(provider_->handleInboundData(flow, 0, std::vector<std::uint8_t>(10)),
            DataVerdict::pass(10 + 1048576, 1));
  EXPECT_EQ(processes_.lookups(), 0);
}

TEST_F(ProviderTest, NewFlowToALocalNetworkIsAllowedOutright) {
  install({{"all", {}, {"com.example.curl"}}});
  // A private address, loopback and an IPv6 link-local address. The rule would drop curl anywhere,
  // so the destination alone decides, and it does so before any lookup.
  const Endpoint endpoints[] = {Endpoint::ipv4({192, 168, 1, 20}), Endpoint::ipv4({127, 0, 0, 1}),
                                Endpoint::ipv6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})};
  for (const Endpoint& endpoint : endpoints) {
    auto flow = curlFlow();
    flow->endpoint = endpoint;
    EXPECT_EQ(provider_->handleNewFlow(flow), NewFlowVerdict::allow());
  }
  EXPECT_EQ(provider_->registry().count(), 0);
  EXPECT_EQ(processes_.lookups(), 0);
}

TEST_F(ProviderTest, AllowedFlowIsWatchedWithTheEffectiveProcessWorkedOutBeforeTheJudgement) {
  install({kOtherHost});
  auto flow = curlFlow();
  flow->epid = kBrowserPid;
  EXPECT_EQ(provider_->handleNewFlow(flow), kWatched);
  // The registry keeps the pid together with the start time found for it, so later judgements need
  // not ask the flow again.
  EXPECT_EQ(provider_->registry().effective(flow->id), (EffectiveProcess{kBrowserPid, 2000, 0}));
  EXPECT_EQ(totalDrops(), 0u);
}

TEST_F(ProviderTest, DroppedFlowIsCountedWithItsDetailAndNotWatched) {
  install({kDropsCurl});
  // Capitals and the final dot of the host must hinder neither the match with example.com nor the
  // recorded detail.
  EXPECT_EQ(provider_->handleNewFlow(curlFlow("mail.Example.COM.")), NewFlowVerdict::drop());
  EXPECT_EQ(drops("r1"), 1u);
  EXPECT_EQ(hostDrops("r1", "example.com"), 1u);
  EXPECT_EQ(provider_->registry().count(), 0);
}

TEST_F(ProviderTest, QuietModeWithoutRulesJudgesAndDropsAsQuiet) {
  // Only another path is on the allow list, so curl is dropped. With no rule to blame, the drop is
  // counted under the name quiet, and its detail is the path of the app.
  install({}, TestQuiet{true, {"/usr/bin/other"}});
  EXPECT_EQ(provider_->handleNewFlow(curlFlow()), NewFlowVerdict::drop());
  EXPECT_EQ(drops("quiet"), 1u);
  EXPECT_EQ(engine_.drops().detail().quietApps.count("/usr/bin/curl"), 1u);
}

// The rules are replaced, or the clock steps, from inside the first identity
// lookup: after the pass has read rules and clock, before it commits.
TEST_F(ProviderTest, NewFlowIsJudgedAgainWhenTheWorldChangesBeforeTheCommit) {
  enum class Then { sameContent, cleared, dropping, clockStep };
  struct Case {
    const char* name;
    TestRule first;  // in force when the flow arrives
    Then then;
    NewFlowVerdict verdict;
    std::uint64_t drops;
    // Lookups tell how many passes identified the app. Two means the second pass judged again; one
    // means it found no rule in force any more and allowed the flow without asking.
    int lookups;
  };
  // The first case drops in both passes yet counts one drop, since a pass overtaken by a change
  // must not count. In the clock cases one second brings the time to kNow + 1, which ends the
  // first rule and makes the second start to drop.
  const Case cases[] = {
      {"drop, rules replaced by equal ones", kDropsCurl, Then::sameContent, NewFlowVerdict::drop(), 1, 2},
      {"allow, rules cleared", kOtherHost, Then::cleared, NewFlowVerdict::allow(), 0, 1},
      {"allow, rules replaced by dropping ones", kOtherHost, Then::dropping, NewFlowVerdict::drop(), 1, 2},
      {"drop, end time reached", {"r1", {"example.com"}, {"com.example.curl"}, kNow + 1, std::nullopt},
       Then::clockStep, NewFlowVerdict::allow(), 0, 1},
      {"allow, lift time reached", {"r1", {"example.com"}, {"com.example.curl"}, std::nullopt, kNow + 1},
       Then::clockStep, NewFlowVerdict::drop(), 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.drops().reset();
    clock_.set(kNow);
    install({c.first});
    bool injected = false;
    processes_.onLookup = [&] {
      // Changes the world once only. Were each pass to meet a new rule set, none could commit and
      // the call would go on judging.
      if (injected) return;
      injected = true;
      switch (c.then) {
        case Then::sameContent: install({c.first}); break;
        case Then::cleared: engine_.clear(); break;
        case Then::dropping: install({kDropsCurl}); break;
        case Then::clockStep: clock_.advance(1); break;
      }
    };
    const int before = processes_.lookups();
    EXPECT_EQ(provider_->handleNewFlow(curlFlow()), c.verdict);
    // The hook refers to variables of this loop round, so it must be gone before they are.
    processes_.onLookup = nullptr;
    EXPECT_EQ(totalDrops(), c.drops);
    EXPECT_EQ(processes_.lookups() - before, c.lookups);
    // Entered on the first pass, the flow is taken out again.
    EXPECT_EQ(provider_->registry().count(), 0);
  }
}

TEST_F(ProviderTest, JudgementDebugLine) {
  // The two rules cover different hosts, so the host of each case selects the rule, and the via
  // part of the line shows which of the three identities matched it.
  install({kDropsCurl, {"r2", {"example.net"}, {"com.example.browser", "com.example.claimed"}}});
  struct Case {
    const char* name;
    std::function<void(FakeFlow&)> shape;
    std::string line;
  };
  const Case cases[] = {
      {"empty identity, no destination",
       [](FakeFlow& f) {
         f.token.reset();
         f.endpoint.reset();
         f.hostname.reset();
       },
       "allow via -: token ?, epid -, claimed -, host -, to - tcp"},
      {"dropped for the flow's own app", [](FakeFlow& f) { f.protocol = kSocketProtocolUdp; },
       "drop(rule: \"r1\") via token: token com.example.curl, epid -, claimed -, host www.example.com, to "
       "93.184.216.34 udp"},
      {"dropped for the effective process",
       [](FakeFlow& f) {
         f.hostname = "api.example.net";
         f.epid = kBrowserPid;
         // Protocols other than tcp and udp are logged by number, hence the 1 at the end of the
         // line.
         f.protocol = 1;
       },
       "drop(rule: \"r2\") via epid: token com.example.curl, epid com.example.browser, claimed -, host "
       "api.example.net, to 93.184.216.34 1"},
      {"dropped for the claimed app",
       [](FakeFlow& f) {
         f.hostname = "api.example.net";
         // The part before the first dot is not in the rule: the claimed identifier is matched and
         // logged without it, as com.example.claimed.
         f.sourceAppIdentifier = "ABCDE12345.com.example.claimed";
       },
       "drop(rule: \"r2\") via claimed: token com.example.curl, epid -, claimed com.example.claimed, host "
       "api.example.net, to 93.184.216.34 tcp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    auto flow = curlFlow();
    c.shape(*flow);
    provider_->handleNewFlow(flow);
    // Compares the complete list of debug lines, so a judgement that logged twice fails as well.
    EXPECT_EQ(log_.texts(LogLevel::debug), std::vector<std::string>{c.line});
  }
}

TEST_F(ProviderTest, NoDebugLineWithoutAppRules) {
  install({{"r1", {"example.com"}}});
  // A rule for every app can be decided by host alone; the drop still happens, only the line about
  // identities is missing.
  EXPECT_EQ(provider_->handleNewFlow(curlFlow()), NewFlowVerdict::drop());
  EXPECT_TRUE(log_.texts(LogLevel::debug).empty());
}

// ---- data ----

TEST_F(ProviderTest, DataOfAnAllowedFlowPassesItsBytesAndAMebibyteMore) {
  install({kOtherHost});
  auto flow = curlFlow();
  ASSERT_EQ(provider_->handleNewFlow(flow), kWatched);
  const std::vector<std::uint8_t> bytes(500);
  // 500 bytes in hand and 1048576 more make 1049076. The outbound call passes 1000 as its second
  // argument and gets the same number, so the allowance counts from the data handed over, not from
  // that position. With no data it is 1048576 alone.
  EXPECT_EQ(provider_->handleInboundData(flow, 0, bytes), DataVerdict::pass(1049076, 1));
  EXPECT_EQ(provider_->handleOutboundData(flow, 1000, bytes), DataVerdict::pass(1049076, 1));
  EXPECT_EQ(provider_->handleOutboundData(flow, 0, {}), DataVerdict::pass(1048576, 1));
  EXPECT_EQ(provider_->registry().count(), 1);
}

TEST_F(ProviderTest, DataAfterADroppingRuleDropsCountsAndForgetsTheFlow) {
  install({kOtherHost});
  auto flow = curlFlow();
  flow->epid = kBrowserPid;
  ASSERT_EQ(provider_->handleNewFlow(flow), kWatched);
  // The rule names the effective process, which only the registry still knows.
  install({{"r2", {"example.com"}, {"com.example.browser"}}});
  flow->epid.reset();
  // The token still says curl, which r2 does not name, and the flow no longer gives an effective
  // process. The drop can only come from the browser stored when the flow was entered.
  EXPECT_EQ(provider_->handleInboundData(flow, 0, std::vector<std::uint8_t>(3)), DataVerdict::drop());
  EXPECT_EQ(drops("r2"), 1u);
  EXPECT_EQ(hostDrops("r2", "example.com"), 1u);
  EXPECT_EQ(provider_->registry().count(), 0);
}

TEST_F(ProviderTest, DataDropIsJudgedAgainWhenTheRulesAreReplacedBeforeTheCommit) {
  install({kOtherHost});
  auto flow = curlFlow();
  ASSERT_EQ(provider_->handleNewFlow(flow), kWatched);
  install({kDropsCurl});
  bool injected = false;
  processes_.onLookup = [&] {
    if (!injected) install({kDropsCurl});
    injected = true;
  };
  const int before = processes_.lookups();
  EXPECT_EQ(provider_->handleOutboundData(flow, 0, {}), DataVerdict::drop());
  processes_.onLookup = nullptr;
  // Two lookups but one counted drop: the first judgement met a replaced rule set and was thrown
  // away before it counted anything, although the new rules say the same.
  EXPECT_EQ(processes_.lookups() - before, 2);
  EXPECT_EQ(drops("r1"), 1u);
}

TEST_F(ProviderTest, DataCompleteAllowsAndTheEntryGoesWhenBothDirectionsAreDone) {
  install({kOtherHost});
  auto flow = curlFlow();
  ASSERT_EQ(provider_->handleNewFlow(flow), kWatched);
  EXPECT_EQ(provider_->handleInboundDataComplete(flow), DataVerdict::allow());
  // One finished direction is not enough: the flow stays watched while data can still come the
  // other way.
  EXPECT_EQ(provider_->registry().count(), 1);
  EXPECT_EQ(provider_->handleOutboundDataComplete(flow), DataVerdict::allow());
  EXPECT_EQ(provider_->registry().count(), 0);
}

// ---- lifecycle ----

TEST_F(ProviderTest, StartAppliesTheSettingsSetsTheFlagsAndSweeps) {
  // This state belongs to the class, not to the provider, so the check also relies on earlier
  // tests having stopped theirs.
  EXPECT_EQ(FilterDataProvider::providerState(), (FilterDataProvider::State{false, false}));
  start();
  const auto applied = host_->applied();
  ASSERT_EQ(applied.size(), 1u);
  const std::vector<std::pair<std::string, int>> expected = {
      {"10.0.0.0", 8},  {"100.64.0.0", 10},     {"169.254.0.0", 16}, {"172.16.0.0", 12}, {"192.168.0.0", 16},
      {"224.0.0.0", 4}, {"255.255.255.255", 32}, {"fe80::", 10},      {"fc00::", 7},      {"ff00::", 8}};
  std::vector<std::pair<std::string, int>> got;
  for (const auto& r : applied[0].rules) {
    EXPECT_EQ(r.action, FilterAction::allow);
    got.emplace_back(r.address, r.prefix);
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(applied[0].defaultAction, FilterAction::filterData);
  EXPECT_EQ(infoLines(), std::vector<std::string>{"filter started"});
  EXPECT_EQ(FilterDataProvider::providerState(), (FilterDataProvider::State{true, true}));
  EXPECT_EQ(sweepLines(), std::vector<std::string>{"sweep: 0 flows watched"});
}

TEST_F(ProviderTest, StartWhoseSettingsAreRefusedLogsAndStartsAnyway) {
  // Start goes on without the settings: the callback gets no error, and the refusal shows only in
  // the error log.
  host_->applyError = "no permission";
  start();
  EXPECT_EQ(log_.texts(LogLevel::error), std::vector<std::string>{"start: settings not applied: no permission"});
  EXPECT_EQ(infoLines(), std::vector<std::string>{"filter started"});
  EXPECT_EQ(FilterDataProvider::providerState(), (FilterDataProvider::State{true, true}));
}

TEST_F(ProviderTest, StopBetweenAStartAndItsCompletionLeavesTheProviderStopped) {
  // Keeps the host's answer back, which splits the start in two, so the test can put a rule change
  // and a stop between them.
  host_->holdApply = true;
  int started = 0;
  provider_->startFilter([&](std::optional<std::string> error) {
    EXPECT_FALSE(error);
    ++started;
  });
  queue_->runPending();
  // Started but not yet complete: the refresh of a rule change does nothing.
  install({{"r1", {"example.com"}, {}, kNow + 100}});
  queue_->runPending();
  EXPECT_TRUE(sweepLines().empty());
  EXPECT_TRUE(queue_->armedDeadlines().empty());

  bool stopped = false;
  provider_->stopFilter(3, [&] { stopped = true; });
  queue_->runPending();
  ASSERT_TRUE(stopped);
  // The answer comes after the stop. The start callback must still be called, exactly once, but
  // the provider may not turn itself on again: no started line, no sweep and no timer.
  host_->completeApply();
  queue_->runPending();
  EXPECT_EQ(started, 1);
  EXPECT_EQ(FilterDataProvider::providerState(), (FilterDataProvider::State{false, false}));
  EXPECT_EQ(infoLines(), std::vector<std::string>{"filter stopped, reason 3"});
  EXPECT_TRUE(sweepLines().empty());
  EXPECT_TRUE(queue_->armedDeadlines().empty());
}

TEST_F(ProviderTest, StopForgetsWatchedFlowsWithoutCuttingThem) {
  // The end time is there to get a timer armed, so that the test can see the stop take it away.
  install({{"other", {"other.org"}, {"com.example.curl"}, kNow + 100}});
  start();
  ASSERT_EQ(provider_->handleNewFlow(curlFlow()), kWatched);
  ASSERT_EQ(queue_->armedDeadlines(), std::vector<std::int64_t>{kNow + 100});
  bool stopped = false;
  provider_->stopFilter(5, [&] { stopped = true; });
  queue_->runPending();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(provider_->registry().count(), 0);
  // Stopping the filter is no verdict on the flows, so open connections live on.
  EXPECT_TRUE(host_->cuts().empty());
  EXPECT_TRUE(queue_->armedDeadlines().empty());
  EXPECT_EQ(FilterDataProvider::providerState(), (FilterDataProvider::State{false, false}));
  EXPECT_EQ(infoLines().back(), "filter stopped, reason 5");
  // The change handler is gone: an install queues nothing.
  install({kDropsCurl});
  EXPECT_EQ(queue_->pendingCount(), 0u);
}

TEST_F(ProviderTest, TimerIsArmedAtEachEndOrLiftTimeInTurn) {
  // One rule has an end time and the other a lift time; the nearer of the two is armed, whichever
  // kind it is. Here that is the lift at kNow + 100, then the end at kNow + 200.
  install({{"a", {"a.example"}, {}, kNow + 200}, {"b", {"b.example"}, {}, std::nullopt, kNow + 100}});
  start();
  EXPECT_EQ(queue_->armedDeadlines(), std::vector<std::int64_t>{kNow + 100});
  clock_.set(kNow + 100);
  EXPECT_EQ(queue_->fireDueTimers(), 1);
  EXPECT_EQ(queue_->armedDeadlines(), std::vector<std::int64_t>{kNow + 200});
  clock_.set(kNow + 200);
  EXPECT_EQ(queue_->fireDueTimers(), 1);
  EXPECT_TRUE(queue_->armedDeadlines().empty());
  // One sweep from the start and one from each of the two timers.
  EXPECT_EQ(sweepLines().size(), 3u);
}

TEST_F(ProviderTest, EachRefreshReArmsTheTimerAndSweepsAlsoWithNoTimeAhead) {
  start();
  install({{"a", {"a.example"}, {}, kNow + 50}});
  queue_->runPending();
  EXPECT_EQ(queue_->armedDeadlines(), std::vector<std::int64_t>{kNow + 50});
  // The only time in these rules has passed, so the old timer must go and no new one is armed. The
  // sweep runs all the same, which makes three with the one at the start and the one after the
  // first install.
  install({{"a", {"a.example"}, {}, kNow - 50}});
  queue_->runPending();
  EXPECT_TRUE(queue_->armedDeadlines().empty());
  EXPECT_EQ(sweepLines().size(), 3u);
}

// ---- sweep ----

TEST_F(ProviderTest, SweepCutsCountsAndForgetsEveryWatchedFlowThatNowDrops) {
  install({kOtherHost});
  start();
  auto a = curlFlow("www.example.com");
  auto b = curlFlow("api.example.com");
  auto c = curlFlow("www.example.org");
  for (const auto& flow : {a, b, c}) ASSERT_EQ(provider_->handleNewFlow(flow), kWatched);
  // Removes the lines of the start and of the first judgements, so that the expected lists hold
  // only what this sweep logs.
  log_.clear();
  install({kDropsCurl});
  queue_->runPending();
  auto cuts = host_->cuts();
  // The order in which flows are cut is not promised, so both lists are sorted before they are
  // compared.
  std::sort(cuts.begin(), cuts.end());
  std::vector<Uuid> expected{a->id, b->id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(cuts, expected);
  EXPECT_EQ(drops("r1"), 2u);
  EXPECT_EQ(hostDrops("r1", "example.com"), 2u);
  EXPECT_EQ(provider_->registry().count(), 1);
  EXPECT_EQ(sweepLines(), std::vector<std::string>{"sweep: 3 flows watched"});
  EXPECT_EQ(infoLines(), std::vector<std::string>{"cut 2 open flows"});
}

TEST_F(ProviderTest, SweepWithNothingToDropOnlyLogsItsDebugLine) {
  install({kOtherHost});
  start();
  ASSERT_EQ(provider_->handleNewFlow(curlFlow()), kWatched);
  log_.clear();
  // Lookups show whether a sweep judged anything, since both kinds of rules here name an app:
  // unchanged means it stopped short of judging, more means it judged the flow.
  const int before = processes_.lookups();
  // No rule in force: nothing is judged.
  install({{"old", {"example.com"}, {"com.example.curl"}, kNow - 1}});
  queue_->runPending();
  EXPECT_EQ(processes_.lookups(), before);
  // Rules in force that allow the flow: judged, nothing cut.
  install({kOtherHost});
  queue_->runPending();
  EXPECT_GT(processes_.lookups(), before);
  EXPECT_TRUE(host_->cuts().empty());
  EXPECT_TRUE(infoLines().empty());
  EXPECT_EQ(sweepLines().size(), 2u);
  EXPECT_EQ(provider_->registry().count(), 1);
}

TEST_F(ProviderTest, SweepStopsWhenTheRulesChangeOrATimeIsReached) {
  struct Case {
    const char* name;
    bool replace;  // an equal rule set is installed from inside the first lookup
    std::optional<std::int64_t> liftedUntil;
  };
  const Case cases[] = {
      {"rules replaced", true, std::nullopt},
      // The clock reaches the lift time inside the first lookup.
      {"lift time reached", false, kNow + 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.set(kNow);
    install({kOtherHost});
    start();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(provider_->handleNewFlow(curlFlow()), kWatched);
    log_.clear();
    // The host keeps its list of cuts over both cases, so each case counts from here.
    const std::size_t cutsBefore = host_->cuts().size();
    TestRule dropping = kDropsCurl;
    // In the second case the rule is lifted until kNow + 10, so the sweep begins with a rule that
    // still allows. In the first case the time is empty and the rule drops at once.
    dropping.allowUntil = c.liftedUntil;
    bool injected = false;
    processes_.onLookup = [&] {
      if (injected) return;
      injected = true;
      if (c.replace) {
        install({dropping});
      } else {
        // Takes the clock from kNow to exactly the lift time, which already counts as reached.
        clock_.advance(10);
      }
    };
    const int lookupsBefore = processes_.lookups();
    install({dropping});
    // Also runs the refresh that the install inside the hook queues while the first sweep is under
    // way.
    queue_->runPending();
    processes_.onLookup = nullptr;
    if (c.replace) {
      // The first sweep stopped before judging a second flow; the
      // replacement's own refresh judged and cut all three.
      EXPECT_EQ(processes_.lookups() - lookupsBefore, 1 + 3);
      EXPECT_EQ(sweepLines().size(), 2u);
      EXPECT_EQ(infoLines(), std::vector<std::string>{"cut 3 open flows"});
    } else {
      // Judged lifted at the sweep's start, then stopped before the next flow.
      EXPECT_EQ(processes_.lookups() - lookupsBefore, 1);
      EXPECT_EQ(host_->cuts().size(), cutsBefore);
      EXPECT_TRUE(infoLines().empty());
      EXPECT_EQ(provider_->registry().count(), 3);
      // The timer's refresh finds the rule applying and cuts them.
      EXPECT_EQ(queue_->fireDueTimers(), 1);
    }
    EXPECT_EQ(host_->cuts().size() - cutsBefore, 3u);
    EXPECT_EQ(provider_->registry().count(), 0);
    // Leaves the provider stopped, so the next case can go through a full start again.
    provider_->stopFilter(0, [] {});
    queue_->runPending();
  }
}

// ---- lifetime ----

// A platform queue that says when it has been destroyed (and its thread
// joined).
class ObservedQueue final : public WorkQueue {
 public:
  // Takes the promise by reference, so the promise must outlive the queue, whose destructor
  // fulfils it.
  explicit ObservedQueue(std::promise<void>& destroyed)
      : inner_(WorkQueue::create("observed")), destroyed_(destroyed) {}
  ~ObservedQueue() override {
    // Ends the inner queue before the signal is given. Left to the member's own destruction, it
    // would end only after this body, and the test would hear of a destroyed queue whose thread
    // might still be running.
    inner_.reset();
    destroyed_.set_value();
  }
  const std::string& label() const override { return inner_->label(); }
  void async(Work work) override { inner_->async(std::move(work)); }
  void drain() override { inner_->drain(); }
  std::unique_ptr<QueueTimer> timerAt(std::int64_t deadline, Work handler) override {
    return inner_->timerAt(deadline, std::move(handler));
  }

 private:
  std::unique_ptr<WorkQueue> inner_;
  std::promise<void>& destroyed_;
};

// Work on the settings queue can hold the last reference, with the expiry
// timer armed: the provider then goes on that queue's own thread, which must
// neither wait for itself to end nor block on its own timers.
TEST_F(ProviderTest, LastReferenceCanGoOnTheSettingsQueue) {
  std::promise<void> queueDestroyed;
  auto queue = std::make_shared<ObservedQueue>(queueDestroyed);
  // The shared pointer is moved into the provider below, so that the test itself does not keep the
  // queue alive. This plain pointer is good only as long as the provider lives.
  ObservedQueue* rawQueue = queue.get();
  FilterDataProvider::Services services;
  services.engine = &engine_;
  services.clock = &clock_;
  services.identities = &identities_;
  services.settingsQueue = std::move(queue);
  auto provider = FilterDataProvider::create(host_, std::move(services));
  std::promise<void> started;
  provider->startFilter([&](std::optional<std::string>) { started.set_value(); });
  ASSERT_EQ(started.get_future().wait_for(testing::kHang), std::future_status::ready) << "the provider never started";
  // An end time the queue's wall clock never reaches keeps a timer armed.
  install({{"r1", {"example.com"}, {}, 4'000'000'000}});
  // Waits until the refresh queued by the install has run, so that the timer is armed before the
  // provider is let go.
  rawQueue->drain();

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Blocks the queue's thread, so the refresh queued next cannot run and let go of the provider
  // before the test has dropped its own reference. Once released, that refresh holds the last one.
  rawQueue->async([released] { released.wait(); });
  install({{"r1", {"example.com"}, {}, 4'000'000'001}});  // queues a refresh holding the provider
  provider.reset();
  release.set_value();
  auto destroyed = queueDestroyed.get_future();
  // The queue is destroyed only if the provider could go on the queue's own thread. A thread that
  // waited for itself would never give the signal, and the time limit turns that into a failure.
  ASSERT_EQ(destroyed.wait_for(testing::kHang), std::future_status::ready) << "settings queue stuck";
}

// ---- runtime class ----

TEST(ProviderClasses, MakesTheFilterDataProviderByItsRuntimeClassName) {
  // Called twice to show that registering again does no harm.
  FilterDataProvider::registerClass();
  FilterDataProvider::registerClass();
  auto host = std::make_shared<FakeHost>();
  EXPECT_NE(ProviderClasses::make("QFFilterDataProvider", host), nullptr);
  EXPECT_EQ(ProviderClasses::make("QFOtherProvider", host), nullptr);
}

// A later pass of the same new-flow call judges with the effective process
// stored when the flow was entered, not with one read from the flow again.
TEST_F(ProviderTest, RetryJudgesWithTheEffectiveProcessStoredOnEntry) {
  install({TestRule("tool", {"example.com"}, {"com.example.tool"})});
  auto flow = curlFlow();
  flow->epid = kBrowserPid;
  bool injected = false;
  processes_.onLookup = [&] {
    if (injected) return;
    injected = true;
    // From now on the flow itself names the tool, while the registry holds the browser, and the
    // new rule names the browser only.
    flow->epid = kToolPid;
    install({TestRule("browser", {"example.com"}, {"com.example.browser"})});
  };
  // The first pass would drop by rule tool-free judgement of neither kind: its rules name the
  // tool, the stored process is the browser. The second meets the browser rule and drops. Had it
  // read the flow again, it would have found the tool, matched nothing and let the flow through.
  EXPECT_EQ(provider_->handleNewFlow(flow), NewFlowVerdict::drop());
  processes_.onLookup = nullptr;
  EXPECT_EQ(drops("browser"), 1u);
  EXPECT_EQ(drops("tool"), 0u);
  EXPECT_EQ(provider_->registry().count(), 0);
}

}  // namespace
}  // namespace netfilter
