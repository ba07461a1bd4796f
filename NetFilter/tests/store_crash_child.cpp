// Child of the store crash test: puts the saved snapshot in force, then
// installs crashSnapshot(base + 1), (base + 2), ... into the store folder
// given, waiting for each save and printing its seq on a line of its own,
// until it is killed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine.h"
#include "store_crash_snapshots.h"

namespace {

class SilentLog final : public netfilter::Log {
 public:
  bool takes(netfilter::LogLevel) const override { return false; }
  void write(netfilter::LogLevel, std::string_view) override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: store_crash_child FOLDER BASE_SEQ\n");
    return 2;
  }
  static SilentLog silent;
  netfilter::Engine engine(netfilter::Engine::Platform{
      netfilter::Clock::system(), netfilter::BundleInfo::main(), std::filesystem::path(argv[1]),
      netfilter::WorkQueue::create("com.quillfern.net-filter.store", netfilter::QueuePriority::utility), &silent});
  engine.loadSaved();
  const long long base = std::atoll(argv[2]);
  for (long long seq = base + 1;; ++seq) {
    if (!engine.apply(netfilter::testing::crashSnapshot(seq)).ok()) return 1;
    engine.store().flush();
    std::printf("%lld\n", seq);
    std::fflush(stdout);
  }
}
