// Many threads drive the provider's flow and data callbacks while another
// thread installs a new rule set every millisecond, the clock runs fast so
// that rule end and lift times keep passing, and the settings queue sweeps.
// Afterwards every committed drop must be counted exactly once, no dropped or
// cut flow may still be watched, and the counters must be consistent. Run
// under ThreadSanitizer this also checks for data races and lock inversions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "engine.h"
#include "eventually.h"
#include "filter_provider.h"
#include "platform_fakes.h"
#include "provider_fakes.h"

namespace netfilter {
namespace {

using testing::FakeClock;
using testing::FakeFlow;
using testing::FakeProcesses;
using testing::ManualQueue;

constexpr std::int64_t kStart = 1'700'000'000;
constexpr int kWorkers = 8;
constexpr int kHosts = 10;
// The callbacks go on until, while they ran, this many flows were made, rule
// sets installed and seconds of rule time passed, and at least one flow was
// dropped and one cut: however fast the machine, as under sanitizers.
constexpr std::uint64_t kFlows = 20'000;
constexpr std::uint64_t kInstalls = 50;
constexpr std::uint64_t kTicks = 20;

// Takes every level (so the debug lines are built) and keeps nothing.
class CountingLog final : public Log {
 public:
  bool takes(LogLevel) const override { return true; }
  void write(LogLevel, std::string_view) override { lines.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<std::uint64_t> lines{0};
};

class EmptyBundle final : public BundleInfo {
 public:
  std::optional<std::string> string(std::initializer_list<std::string_view>) const override { return std::nullopt; }
};

// Applies settings at once and records cuts.
class RecordingHost final : public FilterHost {
 public:
  void applySettings(const FilterSettings&, ApplyCompletion completion) override { completion(std::nullopt); }
  void cutFlow(const FilterFlow& flow) override {
    std::lock_guard<std::mutex> hold(mutex_);
    cuts_.push_back(flow.identifier());
    cutCount_.store(cuts_.size());
  }
  std::size_t cutCount() const { return cutCount_.load(); }
  std::vector<Uuid> cuts() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return cuts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Uuid> cuts_;
  std::atomic<std::size_t> cutCount_{0};
};

// A real serial queue whose timers follow the test's clock: tick() hands the
// handlers of due timers to the queue, where a cancelled one does not run.
class TickedQueue final : public WorkQueue {
 public:
  explicit TickedQueue(const Clock& clock)
      : clock_(clock), inner_(WorkQueue::create(std::string(FilterDataProvider::settingsQueueLabel))) {}

  const std::string& label() const override { return inner_->label(); }
  void async(Work work) override { inner_->async(std::move(work)); }
  void drain() override { inner_->drain(); }

  std::unique_ptr<QueueTimer> timerAt(std::int64_t deadline, Work handler) override {
    auto entry = std::make_shared<Entry>(deadline, std::move(handler));
    std::lock_guard<std::mutex> hold(mutex_);
    timers_.push_back(entry);
    return std::make_unique<Timer>(entry);
  }

  void tick() {
    std::vector<std::shared_ptr<Entry>> due;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      const std::int64_t now = clock_.now();
      for (auto it = timers_.begin(); it != timers_.end();) {
        if ((*it)->cancelled.load()) {
          it = timers_.erase(it);
        } else if ((*it)->deadline <= now) {
          due.push_back(*it);
          it = timers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& entry : due) {
      inner_->async([entry] {
        if (!entry->cancelled.load()) entry->handler();
      });
    }
  }

 private:
  struct Entry {
    Entry(std::int64_t deadline, Work handler) : deadline(deadline), handler(std::move(handler)) {}
    const std::int64_t deadline;
    const Work handler;
    std::atomic<bool> cancelled{false};
  };
  class Timer final : public QueueTimer {
   public:
    explicit Timer(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    ~Timer() override { cancel(); }
    void cancel() override { entry_->cancelled.store(true); }

   private:
    std::shared_ptr<Entry> entry_;
  };

  const Clock& clock_;
  std::unique_ptr<WorkQueue> inner_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Entry>> timers_;
};

std::string hostName(int k) { return "h" + std::to_string(k) + ".example"; }

// Quiet mode stays on throughout (turning it on again would empty the
// counters mid-run): curl and the browser are allowed by path, anything else
// is dropped as "quiet". On top, a random subset of the hosts is dropped for
// curl or for every app, with end and lift times a few seconds around now.
std::string randomSnapshot(std::int64_t seq, std::int64_t now, std::mt19937& random) {
  nlohmann::json rules = nlohmann::json::array();
  for (int k = 0; k < kHosts; ++k) {
    if (random() % 2) continue;
    nlohmann::json rule{{"id", "r" + std::to_string(k)}, {"hosts", {hostName(k)}}};
    if (random() % 2) rule["app"] = {{"signingIds", {"com.example.curl"}}};
    if (random() % 3 == 0) rule["until"] = now + static_cast<std::int64_t>(random() % 4);
    if (random() % 3 == 0) rule["allowUntil"] = now + static_cast<std::int64_t>(random() % 4);
    rules.push_back(rule);
  }
  nlohmann::json quiet{{"on", true},
                       {"allow", {{{"paths", {"/usr/bin/curl", "/Applications/Browser.app/"}}}}}};
  return nlohmann::json{{"v", 2}, {"seq", seq}, {"rules", rules}, {"quiet", quiet}}.dump();
}

struct WorkerResult {
  std::uint64_t dropVerdicts = 0;
  std::uint64_t flows = 0;
  std::vector<Uuid> dropped;
};

TEST(ProviderStress, ConcurrentCallbacksInstallsExpiriesAndSweepsStayConsistent) {
  CountingLog log;
  testing::ScopedLog scopedLog(log);
  FakeClock clock(kStart);
  EmptyBundle bundle;
  CountingLog engineLog;
  Engine engine(Engine::Platform{clock, bundle, std::nullopt, std::make_unique<ManualQueue>(clock), &engineLog});

  FakeProcesses processes;
  processes.add(100, testing::signedProcess("/usr/bin/curl", "com.example.curl", 1000));
  processes.add(200, testing::signedProcess("/Applications/Browser.app/Contents/MacOS/Browser",
                                            "com.example.browser", 2000));
  processes.add(300, testing::signedProcess("/usr/local/bin/tool", "com.example.tool", 3000));
  PathCache paths(Identities::kPathCacheLimit);
  Identities identities(processes, processes, paths);

  auto queue = std::make_shared<TickedQueue>(clock);
  auto host = std::make_shared<RecordingHost>();
  FilterDataProvider::Services services;
  services.engine = &engine;
  services.clock = &clock;
  services.identities = &identities;
  services.settingsQueue = queue;
  auto provider = FilterDataProvider::create(host, std::move(services));

  std::int64_t seq = 1;
  std::mt19937 installRandom(7);
  ASSERT_TRUE(engine.apply(randomSnapshot(seq, kStart, installRandom)).ok());
  std::atomic<bool> started{false};
  provider->startFilter([&](std::optional<std::string>) { started.store(true); });
  // The start's completion is queued by the start itself.
  ASSERT_TRUE(testing::eventually([&] {
    queue->drain();
    return started.load();
  })) << "the provider never started";

  std::atomic<bool> stop{false};
  // What has happened since the installer, the ticker and the workers began
  // together.
  std::latch begin(kWorkers + 2);
  std::atomic<std::uint64_t> installs{0};
  std::atomic<std::uint64_t> ticks{0};
  std::atomic<std::uint64_t> flowsMade{0};
  std::atomic<std::uint64_t> dropsMade{0};
  const auto giveUp = std::chrono::steady_clock::now() + testing::kHang;
  const auto enough = [&] {
    return (flowsMade >= kFlows && installs >= kInstalls && ticks >= kTicks && dropsMade > 0 &&
            host->cutCount() > 0) ||
           std::chrono::steady_clock::now() > giveUp;
  };
  // Installs run on one thread only, as the engine requires.
  std::thread installer([&] {
    begin.arrive_and_wait();
    while (!stop.load()) {
      ++seq;
      EXPECT_TRUE(engine.apply(randomSnapshot(seq, clock.now(), installRandom)).ok());
      ++installs;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // One second of rule time every few milliseconds.
  std::thread ticker([&] {
    begin.arrive_and_wait();
    while (!stop.load()) {
      clock.advance(1);
      queue->tick();
      ++ticks;
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  std::thread status([&] {
    while (!stop.load()) {
      auto state = FilterDataProvider::providerState();
      EXPECT_TRUE(state.running && state.filtering);
      engine.status(state.running, state.filtering);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  std::vector<WorkerResult> results(kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      std::mt19937 random(1000 + w);
      WorkerResult& result = results[w];
      const std::vector<std::uint8_t> bytes(64);
      begin.arrive_and_wait();
      while (!enough()) {
        auto flow = std::make_shared<FakeFlow>();
        const int k = static_cast<int>(random() % kHosts);
        const std::uint32_t pid = 100 + 100 * (random() % 3);
        flow->token = testing::auditToken(pid, 1);
        flow->endpoint = Endpoint::ipv4({93, 184, 216, static_cast<std::uint8_t>(k + 1)});
        flow->hostname = hostName(k);
        if (random() % 4 == 0) flow->epid = 200;
        ++result.flows;
        ++flowsMade;

        const NewFlowVerdict verdict = provider->handleNewFlow(flow);
        if (verdict == NewFlowVerdict::drop()) {
          ++result.dropVerdicts;
          ++dropsMade;
          result.dropped.push_back(flow->id);
          continue;
        }
        if (verdict.kind != NewFlowVerdict::Kind::filterData) continue;
        const int deliveries = static_cast<int>(random() % 4);
        bool dropped = false;
        for (int d = 0; d < deliveries && !dropped; ++d) {
          const DataVerdict data = random() % 2 ? provider->handleInboundData(flow, 0, bytes)
                                                : provider->handleOutboundData(flow, 0, bytes);
          if (data == DataVerdict::drop()) {
            ++result.dropVerdicts;
            ++dropsMade;
            result.dropped.push_back(flow->id);
            dropped = true;
          } else {
            EXPECT_EQ(data, DataVerdict::pass(bytes.size() + FilterDataProvider::passAhead, 1));
          }
        }
        // Most survivors end; the rest stay open for the sweeps.
        if (!dropped && random() % 8 != 0) {
          EXPECT_EQ(provider->handleInboundDataComplete(flow), DataVerdict::allow());
          EXPECT_EQ(provider->handleOutboundDataComplete(flow), DataVerdict::allow());
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_GE(installs.load(), kInstalls) << "rule sets installed while the callbacks ran: this tested nothing";
  EXPECT_GE(ticks.load(), kTicks) << "seconds of rule time passed while the callbacks ran: this tested nothing";
  stop.store(true);
  installer.join();
  ticker.join();
  status.join();
  queue->drain();

  std::uint64_t flows = 0;
  std::uint64_t dropVerdicts = 0;
  std::unordered_set<Uuid> droppedOrCut;
  for (const WorkerResult& result : results) {
    flows += result.flows;
    dropVerdicts += result.dropVerdicts;
    droppedOrCut.insert(result.dropped.begin(), result.dropped.end());
  }
  const std::vector<Uuid> cuts = host->cuts();
  droppedOrCut.insert(cuts.begin(), cuts.end());
  EXPECT_GE(flows, kFlows) << "flows made: this tested nothing";
  EXPECT_GT(dropVerdicts, 0u);
  EXPECT_GT(cuts.size(), 0u) << "no open flow was cut: this tested nothing";

  // Every committed drop (a drop verdict or a cut) counted once.
  std::uint64_t counted = 0;
  const DropCounter::Counts counts = engine.drops().snapshot();
  for (const auto& [rule, count] : counts) counted += count;
  EXPECT_EQ(counted, dropVerdicts + cuts.size());

  // Nothing dropped or cut is still watched.
  for (const auto& [flow, effective] : provider->registry().all()) {
    EXPECT_EQ(droppedOrCut.count(flow->identifier()), 0u) << flow->identifier().text();
  }

  // The counters' own invariants.
  const DropCounter::Times last = engine.drops().lastDrops();
  EXPECT_EQ(last.size(), counts.size());
  for (const auto& [rule, count] : counts) EXPECT_EQ(last.count(rule), 1u) << rule;
  const DropCounter::Detail detail = engine.drops().detail();
  EXPECT_LE(detail.hosts.size(), DropCounter::detailRules);
  EXPECT_EQ(detail.hosts.count(std::string(RuleSet::quietRuleId)), 0u);
  for (const auto& [rule, hosts] : detail.hosts) EXPECT_LE(hosts.size(), DropCounter::keysPerRule + 1);
  EXPECT_LE(detail.quietApps.size(), DropCounter::quietApps + 1);

  bool stopped = false;
  provider->stopFilter(0, [&] { stopped = true; });
  queue->drain();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(provider->registry().count(), 0);
  EXPECT_EQ(FilterDataProvider::providerState(), (FilterDataProvider::State{false, false}));
  std::cout << flows << " flows, " << dropVerdicts << " drop verdicts, " << cuts.size() << " cuts, " << seq
            << " installs\n";
}

}  // namespace
}  // namespace netfilter
