// The provider's flow path, with code identity answered by a fast in-memory
// fake and debug logging off:
//  - the new-flow callback with no rule in force (and the heap allocations it
//    makes), against the bare read of the current rule set it starts with;
//  - the new-flow callback of a flow that quiet mode allows by executable
//    path (identity from the path cache, registry add included);
//  - the data callback of a watched, allowed flow;
//  - the throughput of 8 threads against one, each thread running whole
//    flows (new flow, data both ways, both directions complete), and for
//    reference the same ratio for a loop that shares nothing, which is the
//    most a busy machine allows at the time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "recording_reporter.h"
#include "engine.h"
#include "filter_provider.h"

namespace {

// Per thread, so that counting adds no shared write to the threads' work; each
// benchmark reads it on the thread that runs its loop.
thread_local std::uint64_t gAllocations = 0;

}  // namespace

// Counts heap allocations. GCC cannot see that every pointer freed here came
// from the operator new below, and says so.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  ++gAllocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace netfilter;

constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::uint32_t kCurlPid = 100;

class FixedClock final : public Clock {
 public:
  std::int64_t now() const override { return kNow; }
};

class QuietLog final : public Log {
 public:
  bool takes(LogLevel level) const override { return level != LogLevel::debug; }
  void write(LogLevel, std::string_view) override {}
};

class EmptyBundle final : public BundleInfo {
 public:
  std::optional<std::string> string(std::initializer_list<std::string_view>) const override { return std::nullopt; }
};

// Every token and pid is curl, answered from memory.
class FastCode final : public CodeIdentity, public ProcessInfo {
 public:
  std::optional<CodeInfo> codeForAuditToken(std::span<const std::uint8_t> token) override {
    if (token.size() != kAuditTokenSize) return std::nullopt;
    return info_;
  }
  std::optional<CodeInfo> codeForPid(std::int32_t) override { return info_; }
  std::optional<ProcessStart> startTime(std::int32_t) override { return ProcessStart{1000, 0}; }

 private:
  const CodeInfo info_{"/usr/bin/curl", CodeInfo::kStatusValid, "com.example.curl", std::nullopt};
};

class NullHost final : public FilterHost {
 public:
  void applySettings(const FilterSettings&, ApplyCompletion completion) override { completion(std::nullopt); }
  void cutFlow(const FilterFlow&) override {}
};

class BenchFlow final : public FilterFlow {
 public:
  explicit BenchFlow(std::uint64_t n) {
    Uuid::Bytes bytes{};
    std::memcpy(bytes.data(), &n, sizeof n);
    bytes[15] = 0x5b;
    id_ = Uuid(bytes);
    std::memcpy(token_.data() + 5 * 4, &kCurlPid, 4);
    const std::uint32_t version = 1;
    std::memcpy(token_.data() + 7 * 4, &version, 4);
  }
  const Uuid& identifier() const override { return id_; }
  bool isSocketFlow() const override { return true; }
  std::optional<std::span<const std::uint8_t>> sourceAppAuditToken() const override {
    return std::span<const std::uint8_t>(token_);
  }
  std::optional<Endpoint> remoteEndpoint() const override { return Endpoint::ipv4({93, 184, 216, 34}); }
  std::optional<std::string> remoteHostname() const override { return std::string("www.example.com"); }
  std::int32_t socketProtocol() const override { return kSocketProtocolTcp; }
  bool respondsTo(std::string_view) const override { return false; }
  FlowValue value(std::string_view) const override { return std::monostate{}; }

 private:
  Uuid id_;
  std::array<std::uint8_t, kAuditTokenSize> token_{};
};

// A provider over its own engine, with code identity from FastCode.
struct World {
  FixedClock clock;
  QuietLog log;
  EmptyBundle bundle;
  FastCode code;
  PathCache paths{Identities::kPathCacheLimit};
  Identities identities{code, code, paths};
  Engine engine{Engine::Platform{clock, bundle, std::nullopt, WorkQueue::create("bench.store"), &log}};
  std::shared_ptr<FilterDataProvider> provider;
  Log* previousLog;

  // quiet: quiet mode on, curl allowed by path, so every flow of curl needs
  // the app (without signing identifier) and is allowed and watched.
  explicit World(bool quiet) : previousLog(setLog(&log)) {
    if (quiet) {
      const char* snapshot =
          R"({"v":2,"seq":1,"rules":[{"id":"r1","hosts":["blocked.example"]}],)"
          R"("quiet":{"on":true,"allow":[{"paths":["/usr/bin/curl"]}]}})";
      if (!engine.apply(snapshot).ok()) std::abort();
    }
    FilterDataProvider::Services services;
    services.engine = &engine;
    services.clock = &clock;
    services.identities = &identities;
    provider = FilterDataProvider::create(std::make_shared<NullHost>(), std::move(services));
  }
  ~World() { setLog(previousLog); }
};

const std::vector<std::shared_ptr<FilterFlow>>& flowPool() {
  static const std::vector<std::shared_ptr<FilterFlow>> pool = [] {
    std::vector<std::shared_ptr<FilterFlow>> flows;
    for (std::uint64_t n = 0; n < 32768; ++n) flows.push_back(std::make_shared<BenchFlow>(n));
    return flows;
  }();
  return pool;
}

void BM_CurrentRulesFloor(benchmark::State& state) {
  World world(false);
  for (auto _ : state) benchmark::DoNotOptimize(world.engine.currentRules());
}
BENCHMARK(BM_CurrentRulesFloor)->Unit(benchmark::kNanosecond);

void BM_NewFlowNoRules(benchmark::State& state) {
  World world(false);
  const auto flow = flowPool()[0];
  const std::uint64_t before = gAllocations;
  for (auto _ : state) {
    if (world.provider->handleNewFlow(flow).kind != NewFlowVerdict::Kind::allow) std::abort();
  }
  state.counters["allocs_per_call"] =
      static_cast<double>(gAllocations - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_NewFlowNoRules)->Unit(benchmark::kNanosecond);

void BM_NewFlowAllowed(benchmark::State& state) {
  World world(true);
  const auto& pool = flowPool();
  world.provider->handleNewFlow(pool[0]);  // the path is cached from here on
  std::size_t next = 1;
  const std::uint64_t before = gAllocations;
  for (auto _ : state) {
    if (world.provider->handleNewFlow(pool[next]).kind != NewFlowVerdict::Kind::filterData) std::abort();
    if (++next == pool.size()) next = 0;
  }
  state.counters["allocs_per_call"] =
      static_cast<double>(gAllocations - before) / static_cast<double>(state.iterations());
  state.counters["watched"] = static_cast<double>(world.provider->registry().count());
}
BENCHMARK(BM_NewFlowAllowed)->Unit(benchmark::kNanosecond);

void BM_Data(benchmark::State& state) {
  World world(true);
  const auto flow = flowPool()[0];
  world.provider->handleNewFlow(flow);
  const std::vector<std::uint8_t> bytes(1400);
  const std::uint64_t before = gAllocations;
  for (auto _ : state) {
    if (world.provider->handleInboundData(flow, 0, bytes).kind != DataVerdict::Kind::pass) std::abort();
  }
  state.counters["allocs_per_call"] =
      static_cast<double>(gAllocations - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Data)->Unit(benchmark::kNanosecond);

// Whole flows per second on `threads` threads, each with flows of its own.
double flowsPerSecond(int threads) {
  World world(true);
  const auto& pool = flowPool();
  const std::size_t share = pool.size() / 8;
  const std::vector<std::uint8_t> bytes(1400);
  constexpr int kRounds = 20000;
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        const auto& flow = pool[static_cast<std::size_t>(t) * share + static_cast<std::size_t>(i) % share];
        world.provider->handleNewFlow(flow);
        world.provider->handleOutboundData(flow, 0, bytes);
        world.provider->handleInboundData(flow, 0, bytes);
        world.provider->handleOutboundDataComplete(flow);
        world.provider->handleInboundDataComplete(flow);
      }
    });
  }
  const auto start = std::chrono::steady_clock::now();
  go.store(true);
  for (auto& worker : workers) worker.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(threads) * kRounds / seconds;
}

// Rounds per second of a loop that shares nothing, on `threads` threads: what
// the machine gives that many threads at the moment, as a reference for the
// flows' ratio on a busy machine.
double computeRoundsPerSecond(int threads) {
  constexpr std::uint64_t kRounds = 20'000'000;
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&go, t] {
      while (!go.load()) std::this_thread::yield();
      std::uint64_t x = static_cast<std::uint64_t>(t) + 1;
      for (std::uint64_t i = 0; i < kRounds; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      benchmark::DoNotOptimize(x);
    });
  }
  const auto start = std::chrono::steady_clock::now();
  go.store(true);
  for (auto& worker : workers) worker.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(threads) * kRounds / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  flowPool();
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // The better of three tries each, as other work on the machine only slows
  // a try down.
  const int threadCounts[] = {1, 2, 4, 8};
  std::map<int, double> rate;
  for (int i = 0; i < 3; ++i) {
    for (int threads : threadCounts) rate[threads] = std::max(rate[threads], flowsPerSecond(threads));
  }
  const double one = rate[1];
  const double eight = rate[8];
  std::map<int, double> compute;
  for (int i = 0; i < 3; ++i) {
    for (int threads : {1, 8}) compute[threads] = std::max(compute[threads], computeRoundsPerSecond(threads));
  }

  auto get = [&](const std::map<std::string, double>& map, const std::string& name) {
    auto it = map.find(name);
    return it == map.end() ? 0.0 : it->second;
  };
  const double floor = get(reporter.nanos, "BM_CurrentRulesFloor");
  const double noRules = get(reporter.nanos, "BM_NewFlowNoRules");
  std::printf("\nnew flow, no rules, over the current-rules read: %.2f\n", floor > 0 ? noRules / floor : 0.0);
  std::printf("new flow, no rules, heap allocations per call: %.3f\n",
              get(reporter.counters, "BM_NewFlowNoRules/allocs_per_call"));
  std::printf("whole flows per second (%u hardware threads):", std::thread::hardware_concurrency());
  for (int threads : threadCounts) std::printf(" %.0f on %d,", rate[threads], threads);
  std::printf(" over one thread: %.2f, %.2f, %.2f\n", rate[2] / one, rate[4] / one, eight / one);
  std::printf("a loop sharing nothing, 8 threads over one (the machine's share now): %.2f\n",
              compute[8] / compute[1]);
  std::printf("figure provider.newflow_norules_ns %.1f\n", noRules);
  std::printf("figure provider.newflow_allowed_ns %.1f\n", get(reporter.nanos, "BM_NewFlowAllowed"));
  std::printf("figure provider.data_ns %.1f\n", get(reporter.nanos, "BM_Data"));
  std::printf("figure provider.threads8_over_threads1 %.2f\n", one > 0 ? eight / one : 0.0);
  return 0;
}
