// Provider paths around re-judgement and the registry that the main provider
// tests leave open.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine.h"
#include "filter_provider.h"
#include "platform_fakes.h"
#include "provider_fakes.h"

namespace netfilter {
namespace {

using testing::CapturingLog;
using testing::FakeClock;
using testing::FakeFlow;
using testing::FakeHost;
using testing::FakeProcesses;
using testing::ManualQueue;
using testing::ScopedLog;

constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::int32_t kCurlPid = 100;
constexpr std::int32_t kBrowserPid = 200;
constexpr std::int32_t kToolPid = 300;
const NewFlowVerdict kWatched = NewFlowVerdict::filterData(true, 1, true, 1);

class NoBundle final : public BundleInfo {
 public:
  std::optional<std::string> string(std::initializer_list<std::string_view>) const override { return std::nullopt; }
};

// A rule dropping `signingId` (the app, or the process a flow is made on
// behalf of) towards example.com.
nlohmann::json dropRule(const std::string& id, const std::string& signingId) {
  // A braced list made only of pairs that start with a string becomes a JSON object, and other
  // lists become arrays. So hosts and signingIds are one-element arrays here, while app is an
  // object.
  return {{"id", id}, {"hosts", {"example.com"}}, {"app", {{"signingIds", {signingId}}}}};
}

class ProviderReviewTest : public ::testing::Test {
 protected:
  // The provider gets plain pointers to fixture members, so these must outlive it. provider_ is
  // declared last and is therefore destroyed first.
  ProviderReviewTest() {
    processes_.add(kCurlPid, testing::signedProcess("/usr/bin/curl", "com.example.curl", 1000));
    processes_.add(kBrowserPid, testing::signedProcess("/opt/browser/browser", "com.example.browser", 2000));
    processes_.add(kToolPid, testing::signedProcess("/usr/local/bin/tool", "com.example.tool", 3000));
    FilterDataProvider::Services services;
    services.engine = &engine_;
    services.clock = &clock_;
    services.identities = &identities_;
    services.settingsQueue = queue_;
    provider_ = FilterDataProvider::create(host_, std::move(services));
  }

  ~ProviderReviewTest() override {
    // Members are destroyed only after this body, so work the stop leaves on the queue still finds
    // the engine, clock and identities alive.
    provider_->stopFilter(0, [] {});
    queue_->runPending();
  }

  void install(const std::vector<nlohmann::json>& rules) {
    // Each install takes the next sequence number, so a second rule set in one test counts as
    // newer than the first. A failed assertion returns from this helper only, and the calling test
    // goes on.
    nlohmann::json doc{{"v", 2}, {"seq", ++seq_}, {"rules", rules}};
    auto result = engine_.apply(doc.dump());
    ASSERT_TRUE(result.ok()) << result.error().text;
  }

  std::shared_ptr<FakeFlow> curlFlow() {
    auto flow = std::make_shared<FakeFlow>();
    flow->token = testing::auditToken(kCurlPid, 1);
    flow->endpoint = Endpoint::ipv4({93, 184, 216, 34});
    // A subdomain, so a rule for example.com applies only through suffix matching.
    flow->hostname = "www.example.com";
    return flow;
  }

  std::uint64_t drops(const std::string& rule) const {
    auto counts = engine_.drops().snapshot();
    auto found = counts.find(rule);
    // A rule that has dropped nothing may have no entry, which reads as 0.
    return found == counts.end() ? 0 : found->second;
  }

  CapturingLog log_;
  ScopedLog scopedLog_{log_};
  FakeClock clock_{kNow};
  std::shared_ptr<ManualQueue> queue_ = std::make_shared<ManualQueue>(clock_, "settings");
  FakeProcesses processes_;
  PathCache paths_{Identities::kPathCacheLimit};
  Identities identities_{processes_, processes_, paths_};
  CapturingLog engineLog_;
  NoBundle bundle_;
  Engine engine_{Engine::Platform{clock_, bundle_, std::nullopt, std::make_unique<ManualQueue>(clock_), &engineLog_}};
  std::int64_t seq_ = 0;
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  std::shared_ptr<FilterDataProvider> provider_;
};

// A later pass of the same new-flow call judges with the effective process
// stored when the flow was entered, not with one read from the flow again.
TEST_F(ProviderReviewTest, RetryJudgesWithTheEffectiveProcessStoredOnEntry) {
  install({dropRule("tool", "com.example.tool")});
  auto flow = curlFlow();
  flow->epid = kBrowserPid;
  bool injected = false;
  // The first lookup happens inside handleNewFlow and swaps both inputs: the flow now names the
  // tool (300) and the rules now drop only the browser. Judging again with the stored pid 200
  // drops the flow, while reading 300 afresh would let it pass. The flag is set before installing,
  // so later lookups change nothing and the passes can settle.
  processes_.onLookup = [&] {
    if (injected) return;
    injected = true;
    flow->epid = kToolPid;
    install({dropRule("browser", "com.example.browser")});
  };
  EXPECT_EQ(provider_->handleNewFlow(flow), NewFlowVerdict::drop());
  // The hook refers to locals of this test, while processes_ lives on into the fixture's teardown.
  processes_.onLookup = nullptr;
  // The verdict alone cannot tell which rule set decided. The old rules with pid 300 would also
  // drop, but would count under "tool".
  EXPECT_EQ(drops("browser"), 1u);
  EXPECT_EQ(drops("tool"), 0u);
  EXPECT_EQ(provider_->registry().count(), 0);
}

}  // namespace
}  // namespace netfilter
