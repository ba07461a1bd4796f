// Reading the largest snapshot the limits allow, against simdjson's bare
// parse of the same bytes; and building the status with full detail maps.
//
// Ends with:
//   figure snapshot.parse_max_ms          one RuleSet::parse of the snapshot
//   figure snapshot.parse_over_bare_json  that time over the bare JSON parse
//   figure status.build_ms                one Engine::status, 64 rules of full detail
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "engine.h"
#include "platform/linux/json_bundle_info.h"
#include "rules.h"

namespace {

using netfilter::RuleSet;

// Joins texts by appending (g++ 12 at -O3 warns falsely on literal + string).
template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  (out.append(parts), ...);
  return out;
}

std::string num(std::size_t n) { return std::to_string(n); }

// 1048576 bytes, 128 rules, 60000 list entries spread over paths, signing
// ids, hosts and CIDRs, the quiet lists filled; blanks pad it to the limit.
const std::string& maxSnapshot() {
  static const std::string text = [] {
    std::string s = R"({"v":2,"seq":123456,"rules":[)";
    std::size_t entries = 0;
    const std::size_t perRule = (RuleSet::maxEntries - 96) / RuleSet::maxRules;  // 468
    for (std::size_t r = 0; r < RuleSet::maxRules; ++r) {
      const std::string rs = num(r);
      if (r) s += ',';
      s += cat(R"({"id":"rule-)", rs, R"(","app":{"paths":[)");
      const std::size_t quarter = perRule / 4;
      for (std::size_t i = 0; i < quarter; ++i) {
        s += (i ? ",\"" : "\"");
        // Every fourth path names a folder, the rest an executable.
        s += cat("/A/a", rs, "/b", num(i), i % 4 == 0 ? "/\"" : "\"");
      }
      s += R"(],"signingIds":[)";
      for (std::size_t i = 0; i < quarter; ++i) s += cat(i ? ",\"" : "\"", "c.e", rs, ".b", num(i), "\"");
      s += R"(]},"hosts":[)";
      for (std::size_t i = 0; i < quarter; ++i) s += cat(i ? ",\"" : "\"", "h", num(i), ".s", rs, ".io\"");
      s += R"(],"cidrs":[)";
      for (std::size_t i = 0; i < perRule - 3 * quarter; ++i) {
        s += (i ? ",\"" : "\"");
        s += i % 2 ? cat("10.", rs, ".", num(i % 256), ".0/24") : cat("2001:db8:", rs, ":", num(i), "::/64");
        s += "\"";
      }
      s += R"(],"until":1900000000,"allowUntil":1800000000})";
      entries += perRule;
    }
    s += R"(],"quiet":{"on":true,"allow":[)";
    for (std::size_t i = 0; i < 16; ++i) s += cat(i ? "," : "", R"({"paths":["/q/p)", num(i), R"("],"signingIds":["q.s)", num(i), "\"]}");
    s += R"(],"alwaysHosts":[)";
    for (std::size_t i = 0; i < 32; ++i) s += cat(i ? ",\"" : "\"", "a", num(i), ".quiet.example\"");
    s += R"(],"alwaysSigningIds":[)";
    for (std::size_t i = 0; i < 32; ++i) s += cat(i ? ",\"" : "\"", "com.apple.x", num(i), "\"");
    s += "]}}";
    entries += 96;
    if (entries != RuleSet::maxEntries || s.size() > RuleSet::maxBytes) {
      std::fprintf(stderr, "generated snapshot off its limits: %zu entries, %zu bytes\n", entries, s.size());
      std::abort();
    }
    s.insert(s.size() - 1, RuleSet::maxBytes - s.size(), ' ');
    return s;
  }();
  return text;
}

void BM_SnapshotParse(benchmark::State& state) {
  const std::string& text = maxSnapshot();
  for (auto _ : state) {
    auto parsed = RuleSet::parse(text);
    if (!parsed) {
      state.SkipWithError(parsed.error().description().c_str());
      return;
    }
    benchmark::DoNotOptimize(parsed.value());
    // Releasing the rule set is the next install's cost, not the parse's.
    state.PauseTiming();
    parsed = RuleSet::empty();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SnapshotParse)->Unit(benchmark::kMillisecond)->Repetitions(5);

// The share of the parse that builds the rule set's indexes: the rules of the
// same snapshot, already read, handed to the RuleSet constructor.
void BM_RuleSetBuild(benchmark::State& state) {
  auto parsed = RuleSet::parse(maxSnapshot());
  if (!parsed) {
    state.SkipWithError(parsed.error().description().c_str());
    return;
  }
  const RuleSet& source = *parsed.value();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<netfilter::Rule> rules = source.rules;
    netfilter::Quiet quiet = source.quiet;
    state.ResumeTiming();
    auto built = std::make_shared<const RuleSet>(source.version, source.seq, std::move(rules), std::move(quiet));
    benchmark::DoNotOptimize(built);
    state.PauseTiming();
    built.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RuleSetBuild)->Unit(benchmark::kMillisecond)->Repetitions(5);

// The reference: simdjson's DOM parse of the same bytes with a new parser,
// as the reader does it, and nothing else.
void BM_BareJsonParse(benchmark::State& state) {
  const std::string& text = maxSnapshot();
  for (auto _ : state) {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(text.data(), text.size()).get(root)) {
      state.SkipWithError("simdjson refused the snapshot");
      return;
    }
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BareJsonParse)->Unit(benchmark::kMillisecond)->Repetitions(5);

class NullQueue final : public netfilter::WorkQueue {
 public:
  const std::string& label() const override { return label_; }
  void async(Work) override {}
  void drain() override {}
  std::unique_ptr<netfilter::QueueTimer> timerAt(std::int64_t, Work) override { return nullptr; }

 private:
  std::string label_ = "null";
};

class NullLog final : public netfilter::Log {
 public:
  bool takes(netfilter::LogLevel) const override { return false; }
  void write(netfilter::LogLevel, std::string_view) override {}
};

// Status with 64 rules, each with 33 destinations, and 65 quiet apps.
void BM_StatusBuild(benchmark::State& state) {
  static NullLog silent;
  static const netfilter::JsonBundleInfo bundle(nlohmann::json{{"CFBundleShortVersionString", "1.0.0"}});
  netfilter::Engine engine(netfilter::Engine::Platform{netfilter::Clock::system(), bundle, std::nullopt,
                                                       std::make_unique<NullQueue>(), &silent});
  std::string rules;
  for (std::size_t r = 0; r < 64; ++r) {
    rules += cat(r ? "," : "", R"({"id":"rule-number-)", num(r), R"(","hosts":["example.com"]})");
  }
  if (!engine.apply(cat(R"({"v":1,"seq":1,"rules":[)", rules, R"(],"quiet":{"on":true}})")).ok()) std::abort();
  for (std::size_t r = 0; r < 64; ++r) {
    for (std::size_t h = 0; h < 40; ++h) {
      engine.drops().add(cat("rule-number-", num(r)), cat("host", num(h), ".example.com"),
                         1700000000 + static_cast<std::int64_t>(h));
    }
  }
  for (std::size_t a = 0; a < 70; ++a) engine.drops().add("quiet", cat("com.example.app", num(a)), 1700000000);
  for (auto _ : state) {
    nlohmann::json status = engine.status(true, true);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_StatusBuild)->Unit(benchmark::kMillisecond)->Repetitions(5);

// Passes results on to the console and keeps each benchmark's fastest real
// time per iteration over its repetitions, in milliseconds: the figure least
// disturbed by other work on the machine.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  // Plain text: the figure lines that follow must start their lines.
  RecordingReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        const double ms = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e3;
        auto [entry, added] = millis.emplace(run.run_name.function_name, ms);
        if (!added) entry->second = std::min(entry->second, ms);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> millis;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto& ms = reporter.millis;
  if (ms.contains("BM_SnapshotParse")) std::printf("figure snapshot.parse_max_ms %.3f\n", ms.at("BM_SnapshotParse"));
  if (ms.contains("BM_SnapshotParse") && ms.contains("BM_BareJsonParse")) {
    std::printf("figure snapshot.parse_over_bare_json %.2f\n", ms.at("BM_SnapshotParse") / ms.at("BM_BareJsonParse"));
  }
  if (ms.contains("BM_StatusBuild")) std::printf("figure status.build_ms %.3f\n", ms.at("BM_StatusBuild"));
  return 0;
}
