// Flow registry and identity cache costs on the new-flow path:
//  - add of new flows into a registry held full at 16384 entries (amortised,
//    idle purges and evictions included), against a bare map insert and erase;
//  - touch of a registered flow, against a bare locked map lookup;
//  - Identities::identity on a path-cache hit without signing identifier,
//    against a bare locked map lookup with a copy of the path;
//  - a new audit token of a live process and the code read through it, with
//    the machine's own code identity, against a bare readlink of its
//    /proc/PID/exe; the same for a process whose path, as this process sees
//    the file system, runs through 39 nested symbolic links of 2,040 "." each.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "recording_reporter.h"
#include "flow_registry.h"
#include "identity.h"
#include "platform/linux/code_identity_linux.h"

extern char** environ;

namespace {

using netfilter::FlowRegistry;
using netfilter::Uuid;

constexpr std::int64_t kLimit = 16384;
constexpr std::int64_t kStart = 1'700'000'000;
// About a thousand new flows a second.
constexpr std::int64_t kFlowsPerSecond = 1000;

struct BenchFlow {
  Uuid id;
  Uuid identifier() const { return id; }
};
using FlowRef = std::shared_ptr<const BenchFlow>;

Uuid idOf(std::uint64_t n) {
  Uuid::Bytes bytes{};
  const std::uint64_t salt = 0x5bd1e9955bd1e995ULL;
  std::memcpy(bytes.data(), &salt, 8);
  std::memcpy(bytes.data() + 8, &n, 8);
  return Uuid(bytes);
}

// Flow objects made ahead of time, so that only the registry is measured.
const std::vector<FlowRef>& flowPool() {
  static const std::vector<FlowRef> pool = [] {
    std::vector<FlowRef> flows;
    for (std::uint64_t n = 0; n < 1 << 17; ++n) flows.push_back(std::make_shared<const BenchFlow>(BenchFlow{idOf(n)}));
    return flows;
  }();
  return pool;
}

void fillFull(FlowRegistry<FlowRef>& registry, std::uint64_t& next) {
  const auto& pool = flowPool();
  while (registry.count() < kLimit) {
    registry.add(pool[next % pool.size()], kStart + static_cast<std::int64_t>(next) / kFlowsPerSecond, std::nullopt);
    ++next;
  }
}

void BM_RegistryAddFull(benchmark::State& state) {
  FlowRegistry<FlowRef> registry(kLimit);
  std::uint64_t next = 0;
  fillFull(registry, next);
  const auto& pool = flowPool();
  const std::int64_t evictionsBefore = registry.evictionCount();
  for (auto _ : state) {
    registry.add(pool[next % pool.size()], kStart + static_cast<std::int64_t>(next) / kFlowsPerSecond,
                 netfilter::EffectiveProcess{300, 1, 2});
    ++next;
  }
  state.counters["evicted"] = static_cast<double>(registry.evictionCount() - evictionsBefore);
}
BENCHMARK(BM_RegistryAddFull)->Unit(benchmark::kNanosecond);

// The floor for an add: one locked insert and one erase in a bare map.
void BM_BareMapInsertErase(benchmark::State& state) {
  std::mutex lock;
  std::unordered_map<Uuid, FlowRef> map;
  map.reserve(kLimit);
  const auto& pool = flowPool();
  std::uint64_t next = 0;
  for (; next < kLimit; ++next) map.emplace(pool[next]->id, pool[next]);
  for (auto _ : state) {
    std::lock_guard guard(lock);
    const FlowRef& flow = pool[next % pool.size()];
    map.erase(pool[(next - kLimit) % pool.size()]->id);
    map.emplace(flow->id, flow);
    ++next;
  }
}
BENCHMARK(BM_BareMapInsertErase)->Unit(benchmark::kNanosecond);

void BM_RegistryTouch(benchmark::State& state) {
  FlowRegistry<FlowRef> registry(kLimit);
  std::uint64_t next = 0;
  fillFull(registry, next);
  std::vector<Uuid> ids;
  for (const auto& [flow, effective] : registry.all()) ids.push_back(flow->id);
  std::size_t i = 0;
  for (auto _ : state) {
    registry.touch(ids[i], kStart + 100);
    i = (i + 7919) % ids.size();
  }
}
BENCHMARK(BM_RegistryTouch)->Unit(benchmark::kNanosecond);

void BM_BareMapLockedFind(benchmark::State& state) {
  std::mutex lock;
  std::unordered_map<Uuid, std::int64_t> map;
  std::vector<Uuid> ids;
  for (std::uint64_t n = 0; n < kLimit; ++n) {
    map.emplace(idOf(n), 0);
    ids.push_back(idOf(n));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    {
      std::lock_guard guard(lock);
      auto it = map.find(ids[i]);
      if (it != map.end()) it->second = kStart;
    }
    i = (i + 7919) % ids.size();
  }
}
BENCHMARK(BM_BareMapLockedFind)->Unit(benchmark::kNanosecond);

// Code identity that counts the lookups that reach it: a cache hit must make none.
class CountingCodeIdentity final : public netfilter::CodeIdentity, public netfilter::ProcessInfo {
 public:
  std::optional<netfilter::CodeInfo> codeForAuditToken(std::span<const std::uint8_t> token) override {
    ++calls;
    netfilter::CodeInfo info;
    info.mainExecutable = pathFor(netfilter::ProcessKey::ofAuditToken(token).pid);
    return info;
  }
  std::optional<netfilter::CodeInfo> codeForPid(std::int32_t) override {
    ++calls;
    return std::nullopt;
  }
  std::optional<netfilter::ProcessStart> startTime(std::int32_t) override {
    ++calls;
    return std::nullopt;
  }
  static std::string pathFor(std::uint32_t pid) {
    return "/Applications/Example " + std::to_string(pid) + ".app/Contents/MacOS/Example";
  }
  std::int64_t calls = 0;
};

constexpr std::uint32_t kProcesses = 1000;

std::vector<std::vector<std::uint8_t>> tokens() {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::uint32_t pid = 1; pid <= kProcesses; ++pid) {
    std::vector<std::uint8_t> token(netfilter::kAuditTokenSize, 0);
    const std::uint32_t version = pid * 3 + 1;
    std::memcpy(token.data() + 20, &pid, 4);
    std::memcpy(token.data() + 28, &version, 4);
    out.push_back(std::move(token));
  }
  return out;
}

std::int64_t gCacheHitPlatformCalls = -1;

void BM_IdentityCacheHit(benchmark::State& state) {
  CountingCodeIdentity platform;
  netfilter::PathCache cache(netfilter::Identities::kPathCacheLimit);
  netfilter::Identities identities(platform, platform, cache);
  const auto all = tokens();
  for (const auto& token : all) identities.identity(token, false);
  platform.calls = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    auto identity = identities.identity(all[i], false);
    benchmark::DoNotOptimize(identity);
    i = (i + 1) % all.size();
  }
  gCacheHitPlatformCalls = platform.calls;
}
BENCHMARK(BM_IdentityCacheHit)->Unit(benchmark::kNanosecond);

void BM_BareLockedPathCopy(benchmark::State& state) {
  std::mutex lock;
  std::unordered_map<netfilter::ProcessKey, std::string> map;
  std::vector<netfilter::ProcessKey> keys;
  for (std::uint32_t pid = 1; pid <= kProcesses; ++pid) {
    keys.push_back({pid, pid * 3 + 1});
    map.emplace(keys.back(), CountingCodeIdentity::pathFor(pid));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    std::optional<std::string> path;
    {
      std::lock_guard guard(lock);
      auto it = map.find(keys[i]);
      if (it != map.end()) path = it->second;
    }
    benchmark::DoNotOptimize(path);
    i = (i + 1) % keys.size();
  }
}
BENCHMARK(BM_BareLockedPathCopy)->Unit(benchmark::kNanosecond);

// A live process other than this one: /bin/sleep, started by main().
pid_t gSleeper = -1;

// A live process whose path, as this process sees the file system, runs
// through 39 nested symbolic links whose texts are 2,040 "." each, started by
// main(); -1 where it could not be.
pid_t gCrafted = -1;

// What a flow of a process no token was made for costs: its token, and its
// code read through the token (path, its check, signature). A round fails
// when it gives no code, or a path where none is expected or none where one is.
void newTokenAndCode(benchmark::State& state, pid_t pid, bool hasPath) {
  netfilter::linux_platform::LinuxCodeIdentity code;
  std::int64_t failed = 0;
  for (auto _ : state) {
    auto token = netfilter::linux_platform::auditTokenForPid(pid);
    std::optional<netfilter::CodeInfo> info;
    if (token) info = code.codeForAuditToken(*token);
    if (!info || info->mainExecutable.has_value() != hasPath) ++failed;
    benchmark::DoNotOptimize(info);
  }
  state.counters["failed"] = static_cast<double>(failed);
}

void BM_NewTokenAndCode(benchmark::State& state) { newTokenAndCode(state, gSleeper, true); }
BENCHMARK(BM_NewTokenAndCode)->Unit(benchmark::kNanosecond);

void BM_NewTokenAndCodeOfACraftedPath(benchmark::State& state) {
  if (gCrafted <= 0) {
    state.SkipWithError("no process could be run from a mount namespace of its own");
    return;
  }
  newTokenAndCode(state, gCrafted, false);
}
BENCHMARK(BM_NewTokenAndCodeOfACraftedPath)->Unit(benchmark::kNanosecond);

void BM_BareProcExeReadlink(benchmark::State& state) {
  const std::string exe = "/proc/" + std::to_string(gSleeper) + "/exe";
  char target[4096];
  for (auto _ : state) {
    const ssize_t n = ::readlink(exe.c_str(), target, sizeof target);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_BareProcExeReadlink)->Unit(benchmark::kNanosecond);

// Heap bytes a full registry takes beyond its flows.
double bytesPerEntry() {
  const auto& pool = flowPool();
  const std::size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
  double perEntry = 0;
  {
    FlowRegistry<FlowRef> registry(kLimit);
    std::uint64_t next = 0;
    fillFull(registry, next);
    perEntry = static_cast<double>(mallinfo2().uordblks + mallinfo2().hblkhd - before) / static_cast<double>(registry.count());
  }
  benchmark::DoNotOptimize(pool.size());
  return perEntry;
}

// Starts a copy of /bin/sleep whose path runs through nested links below
// `folder`, as this process sees it: links/l0 is 2,040 "." (links itself),
// and each next one the same followed by the one before. In a mount namespace
// of its own, the process mounts a folder of its own over links, with a real
// folder l38 in it, and runs program/sleep from links/l38/sleep. Its pid, or
// -1 when it does not come to run there within 5 s.
pid_t startCrafted(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::create_directories(folder / "links", error);
  fs::create_directories(folder / "program", error);
  fs::copy_file("/bin/sleep", folder / "program" / "sleep", error);
  std::string dots;
  for (int i = 0; i < 2040; ++i) dots += "./";
  // Written out rather than "l" + number, which GCC 12 warns about wrongly.
  const auto link = [](int level) { return std::string(1, 'l').append(std::to_string(level)); };
  fs::create_directory_symlink(dots, folder / "links" / link(0), error);
  for (int level = 1; level < 39; ++level) {
    fs::create_directory_symlink(dots + link(level - 1), folder / "links" / link(level), error);
  }
  std::vector<std::string> args = {"/usr/bin/unshare", "--mount"};
  if (::geteuid() != 0) args.insert(args.begin() + 1, {"--user", "--map-root-user"});
  args.insert(args.end(), {"/bin/sh", "-c",
                           "mount -t tmpfs none \"$0/links\" && mkdir \"$0/links/l38\" && "
                           "mount --bind \"$0/program\" \"$0/links/l38\" && exec \"$0/links/l38/sleep\" 600",
                           folder.string()});
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  const fs::path exe = "/proc/" + std::to_string(pid) + "/exe";
  for (int i = 0; i < 500; ++i) {
    if (fs::read_symlink(exe, error) == folder / "links" / "l38" / "sleep") return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  flowPool();
  const double perEntry = bytesPerEntry();
  char sleepPath[] = "/bin/sleep";
  char seconds[] = "600";
  char* sleepArgs[] = {sleepPath, seconds, nullptr};
  if (::posix_spawn(&gSleeper, sleepPath, nullptr, nullptr, sleepArgs, environ) != 0) gSleeper = -1;
  char craftedFolder[] = "/tmp/qf-bench-links-XXXXXX";
  const bool crafting = ::mkdtemp(craftedFolder) != nullptr;
  if (crafting) gCrafted = startCrafted(craftedFolder);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (pid_t pid : {gSleeper, gCrafted}) {
    if (pid <= 0) continue;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  if (crafting) {
    std::error_code ignored;
    std::filesystem::remove_all(craftedFolder, ignored);
  }

  auto get = [&](const char* name) {
    auto it = reporter.nanos.find(name);
    return it == reporter.nanos.end() ? 0.0 : it->second;
  };
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  const double add = get("BM_RegistryAddFull");
  const double touch = get("BM_RegistryTouch");
  const double hit = get("BM_IdentityCacheHit");
  std::printf("\nregistry memory: %.0f bytes per entry at %lld entries\n", perEntry, static_cast<long long>(kLimit));
  std::printf("add (full, amortised) over bare insert+erase: %.2f\n", ratio(add, get("BM_BareMapInsertErase")));
  std::printf("touch over bare locked find: %.2f\n", ratio(touch, get("BM_BareMapLockedFind")));
  std::printf("identity cache hit over bare locked path copy: %.2f\n", ratio(hit, get("BM_BareLockedPathCopy")));
  std::printf("identity cache hit platform calls: %lld\n", static_cast<long long>(gCacheHitPlatformCalls));
  std::printf("figure registry.add_full_ns %.1f\n", add);
  std::printf("figure registry.touch_ns %.1f\n", touch);
  std::printf("figure identity.cache_hit_ns %.1f\n", hit);
  const double newToken = get("BM_NewTokenAndCode");
  std::printf("new token and code failures: %.0f\n", reporter.counters["BM_NewTokenAndCode/failed"]);
  std::printf("figure identity.new_token_ns %.1f\n", newToken);
  std::printf("figure identity.new_token_over_bare_readlink %.2f\n", ratio(newToken, get("BM_BareProcExeReadlink")));
  if (gCrafted > 0) {
    std::printf("new token and code failures, crafted path: %.0f\n",
                reporter.counters["BM_NewTokenAndCodeOfACraftedPath/failed"]);
    std::printf("figure identity.new_token_crafted_path_ns %.1f\n", get("BM_NewTokenAndCodeOfACraftedPath"));
  }
  return 0;
}
