// Cost of RuleSet::judge on a realistic rule set (128 rules, 60000 list
// entries), measured against a floor: building the host name's suffix list
// and one hash lookup per suffix in a set of all the rules' host names, the
// least any host matching can do.
// GCC 12 at -O3 warns falsely on std::string concatenation inlined here,
// and on the allocation counter's delete once it is inlined into allocators.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <initializer_list>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "rules.h"

// Counts heap allocations, so the paths that must not allocate can be checked.
namespace {
std::atomic<std::uint64_t> gAllocations{0};
}

void* operator new(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace netfilter;

constexpr std::int64_t kNow = 1'750'000'000;
const std::string kHost = "img.cdn.static.example-site.net";  // five labels

struct Fixture {
  std::shared_ptr<const RuleSet> rules;
  std::shared_ptr<const RuleSet> quietRules;
  Flow local;
  Flow nonMatching;
  Flow hostDrop;
  std::string blockedHost;
  StringSet floorSet;
};

std::string hostName(std::size_t list, std::size_t i) {
  return "h" + std::to_string(i) + ".site" + std::to_string(list) + (i % 3 == 0 ? ".com" : ".org");
}

std::shared_ptr<const RuleSet> buildRules(Quiet quiet, std::string* blockedHost) {
  std::vector<Rule> rules;
  std::size_t entries = 0;
  auto add = [&](Rule r) {
    // Half the rules carry times: an end in the future or a lift that has
    // already passed, so every rule still applies.
    if (rules.size() % 4 == 0) r.until = kNow + 3600 + static_cast<std::int64_t>(rules.size());
    if (rules.size() % 4 == 2) r.allowUntil = kNow - 60 - static_cast<std::int64_t>(rules.size());
    rules.push_back(std::move(r));
  };
  auto hostList = [&](std::size_t list, std::size_t count) {
    std::vector<std::string> hosts;
    for (std::size_t i = 0; i < count; ++i) hosts.push_back(hostName(list, i));
    entries += count;
    return SuffixSet(hosts);
  };

  // 32 rules naming apps by signing identifier, half with their own host list.
  for (std::size_t n = 0; n < 32; ++n) {
    Rule r;
    r.id = "signed-" + std::to_string(n);
    std::vector<std::string> ids;
    for (std::size_t k = 0; k < 4; ++k) ids.push_back("com.vendor" + std::to_string(n) + ".app" + std::to_string(k));
    entries += ids.size();
    r.app = AppMatcher({}, ids);
    if (n % 2 == 0) r.hosts = hostList(1000 + n, 40);
    add(std::move(r));
  }
  // 24 rules naming app bundles by folder.
  for (std::size_t n = 0; n < 24; ++n) {
    Rule r;
    r.id = "folder-" + std::to_string(n);
    r.app = AppMatcher({"/Applications/Game" + std::to_string(n) + ".app/"}, {});
    entries += 1;
    if (n % 2 == 0) r.hosts = hostList(2000 + n, 40);
    add(std::move(r));
  }
  // 16 rules naming executables by path prefix.
  for (std::size_t n = 0; n < 16; ++n) {
    Rule r;
    r.id = "exe-" + std::to_string(n);
    r.app = AppMatcher({"/usr/local/bin/tool" + std::to_string(n)}, {});
    entries += 1;
    add(std::move(r));
  }
  // 16 address-range lists for every app.
  constexpr std::size_t kCidrRules = 16, kCidrsEach = 600;
  for (std::size_t n = 0; n < kCidrRules; ++n) {
    Rule r;
    r.id = "ranges-" + std::to_string(n);
    std::vector<std::string> cidrs;
    for (std::size_t i = 0; i < kCidrsEach; ++i) {
      std::size_t k = n * kCidrsEach + i;
      cidrs.push_back(std::to_string(11 + k % 80) + "." + std::to_string((k / 80) % 256) + "." +
                      std::to_string(k % 7 * 32) + ".0/27");
    }
    entries += cidrs.size();
    r.cidrs = *RangeSet::fromCidrs(cidrs);
    add(std::move(r));
  }
  // 40 host-suffix lists for every app take the rest of the 60000 entries.
  constexpr std::size_t kHostRules = 40;
  std::size_t left = RuleSet::maxEntries - entries;
  for (std::size_t n = 0; n < kHostRules; ++n) {
    Rule r;
    r.id = "hosts-" + std::to_string(n);
    std::size_t count = left / (kHostRules - n);
    left -= count;
    r.hosts = hostList(n, count);
    add(std::move(r));
  }
  if (rules.size() != RuleSet::maxRules || left != 0) std::abort();
  *blockedHost = "www." + hostName(kHostRules - 1, 7);
  return std::make_shared<const RuleSet>(2, 1, std::move(rules), std::move(quiet));
}

const Fixture& fixture() {
  static const Fixture* const f = [] {
    auto* fx = new Fixture();
    fx->rules = buildRules(Quiet::off(), &fx->blockedHost);
    Quiet quiet;
    quiet.on = true;
    quiet.allow = {AppMatcher({"/Applications/Allowed.app/"}, {"com.example.allowed"})};
    quiet.alwaysSigningIds = {"com.apple.Safari"};
    quiet.alwaysHosts = SuffixSet({"example-site.net", "apple.com"});
    std::string unused;
    fx->quietRules = buildRules(quiet, &unused);

    ProcessIdentity app("/Applications/Unlisted.app/Contents/MacOS/Unlisted", "com.example.unlisted", false);
    fx->local = Flow{app, std::nullopt, Address::fromText("192.168.1.20"), std::nullopt};
    fx->nonMatching = Flow{app, kHost, Address::fromText("93.184.216.34"), std::nullopt};
    fx->hostDrop = Flow{app, fx->blockedHost, Address::fromText("93.184.216.34"), std::nullopt};
    // The floor looks suffixes up in a set of every host name the rules hold.
    for (const Rule& r : fx->rules->rules) {
      if (r.hosts) r.hosts->forEachName([&](std::string_view name) { fx->floorSet.emplace(name); });
    }
    return fx;
  }();
  return *f;
}

const std::function<OnBehalfOf()>& gatherNone() {
  static const std::function<OnBehalfOf()> gather = [] { return OnBehalfOf::none(); };
  return gather;
}

void judgeLoop(benchmark::State& state, const RuleSet& rules, const Flow& flow, const char* expect) {
  const std::function<OnBehalfOf()>& gather = gatherNone();
  {
    Judgement j = rules.judge(flow, kNow, gather);
    std::string got = j.verdict.isDrop() ? j.verdict.rule() : "allow";
    if (got.rfind(expect, 0) != 0) {
      state.SkipWithError(("unexpected verdict " + got).c_str());
      return;
    }
  }
  std::uint64_t before = gAllocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    Judgement j = rules.judge(flow, kNow, gather);
    benchmark::DoNotOptimize(j);
  }
  if (state.threads() == 1) {
    state.counters["allocs"] = static_cast<double>(gAllocations.load(std::memory_order_relaxed) - before) /
                               static_cast<double>(state.iterations());
  }
}

void floorCase(benchmark::State& state) {
  const StringSet& set = fixture().floorSet;
  for (auto _ : state) {
    SuffixList suffixes = HostName::suffixes(kHost);
    bool found = false;
    for (std::string_view s : suffixes) found |= set.find(s) != set.end();
    benchmark::DoNotOptimize(found);
    benchmark::DoNotOptimize(suffixes);
  }
}

void localCase(benchmark::State& state) { judgeLoop(state, *fixture().rules, fixture().local, "allow"); }
void noRulesCase(benchmark::State& state) { judgeLoop(state, *RuleSet::empty(), fixture().nonMatching, "allow"); }
void nonMatchingCase(benchmark::State& state) { judgeLoop(state, *fixture().rules, fixture().nonMatching, "allow"); }
void hostDropCase(benchmark::State& state) { judgeLoop(state, *fixture().rules, fixture().hostDrop, "hosts-39"); }
void quietHostCase(benchmark::State& state) {
  judgeLoop(state, *fixture().quietRules, fixture().nonMatching, "allow");
}

// Keeps each run's time per iteration by name, and passes everything on to
// the console.
class Recorder : public benchmark::ConsoleReporter {
 public:
  // Plain text: the figure lines that follow must start their lines.
  Recorder() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) failed = true;
      if (run.run_type != Run::RT_Iteration) continue;
      // The fastest repetition is the one least disturbed by other work on
      // the machine; ratios compare those.
      std::string name = run.run_name.function_name;
      if (run.threads > 1 || name.ends_with("_mt")) name += "/threads:" + std::to_string(run.threads);
      auto [it, fresh] = times.emplace(name, run.GetAdjustedRealTime());
      if (!fresh) it->second = std::min(it->second, run.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
  bool failed = false;
};

}  // namespace

int main(int argc, char** argv) {
  fixture();
  constexpr int kRepetitions = 5;
  constexpr double kSecondsEach = 0.2;
  for (auto [name, fn] : std::initializer_list<std::pair<const char*, void (*)(benchmark::State&)>>{
           {"floor", floorCase},
           {"judge/local", localCase},
           {"judge/no_rules", noRulesCase},
           {"judge/nonmatching", nonMatchingCase},
           {"judge/host_drop", hostDropCase},
           {"judge/quiet_always_host", quietHostCase}}) {
    benchmark::RegisterBenchmark(name, fn)->Repetitions(kRepetitions)->MinTime(kSecondsEach);
  }
  benchmark::RegisterBenchmark("judge/nonmatching_mt", nonMatchingCase)
      ->UseRealTime()
      ->Threads(1)
      ->Threads(8)
      ->Repetitions(kRepetitions)
      ->MinTime(kSecondsEach);

  benchmark::Initialize(&argc, argv);
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  if (recorder.failed) return 1;

  auto time = [&](const std::string& name) {
    auto it = recorder.times.find(name);
    return it == recorder.times.end() ? 0.0 : it->second;
  };
  double floor = time("floor");
  std::printf("\nfastest of %d repetitions\n%-28s %12s %10s\n", kRepetitions, "case", "ns/judgement", "x floor");
  for (const char* name : {"floor", "judge/local", "judge/no_rules", "judge/nonmatching", "judge/host_drop",
                           "judge/quiet_always_host"}) {
    std::printf("%-28s %12.1f %10.2f\n", name, time(name), floor > 0 ? time(name) / floor : 0.0);
  }
  // With several threads the reported time is wall time over the iterations
  // of all threads together, so throughput is its inverse.
  double t1 = time("judge/nonmatching_mt/threads:1");
  double t8 = time("judge/nonmatching_mt/threads:8");
  std::printf("%-28s %12.1f\n%-28s %12.1f\n", "nonmatching 1 thread", t1, "nonmatching 8 threads", t8);

  double nonMatching = time("judge/nonmatching");
  std::printf("figure judge.nonmatching_ns %.1f\n", nonMatching);
  std::printf("figure judge.nonmatching_over_floor %.2f\n", floor > 0 ? nonMatching / floor : 0.0);
  std::printf("figure judge.threads8_over_threads1 %.2f\n", t8 > 0 ? t1 / t8 : 0.0);
  return 0;
}
