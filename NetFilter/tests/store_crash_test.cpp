#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "engine.h"
#include "platform/linux/json_bundle_info.h"
#include "platform_fakes.h"
#include "store_crash_snapshots.h"

extern char** environ;

namespace netfilter {
namespace {

namespace fs = std::filesystem;

struct ChildRun {
  std::vector<long long> saved;  // seqs the child reported as saved, in order
};

// Starts the child, kills it with SIGKILL `delay` after its start or, with
// `afterFirstSave`, after its first save (so that slow starts, as under a
// sanitizer, still leave time for writes to be cut), and returns what it
// reported.
ChildRun runAndKill(const fs::path& folder, long long base, std::chrono::microseconds delay, bool afterFirstSave) {
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const std::string child = QF_STORE_CRASH_CHILD;
  const std::string folderText = folder.string();
  const std::string baseText = std::to_string(base);
  char* argv[] = {const_cast<char*>(child.c_str()), const_cast<char*>(folderText.c_str()),
                  const_cast<char*>(baseText.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, child.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0 || pid <= 0) {
    // Never signal or wait with a pid that names no child of ours: -1 would reach
    // every process we may signal.
    ADD_FAILURE() << "could not start " << child << ": " << spawned;
    ::close(out[0]);
    return {};
  }
  std::string reported;
  if (afterFirstSave) {
    pollfd ready{out[0], POLLIN, 0};
    char c = 0;
    while (c != '\n' && ::poll(&ready, 1, 10000) == 1 && ::read(out[0], &c, 1) == 1) reported.push_back(c);
  }
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended by itself: " << status;

  char buffer[4096];
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) reported.append(buffer, got);
  ::close(out[0]);
  ChildRun run;
  std::istringstream lines(reported);
  for (std::string line; std::getline(lines, line);) {
    // A line cut by the kill has no line end and was not reported in full.
    if (!lines.eof()) run.saved.push_back(std::stoll(line));
  }
  return run;
}

std::optional<std::string> fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The store's file, through many kills at random moments, always holds one
// whole snapshot that was applied: the last one reported saved or the one
// after it, never a mix or a cut; and the engine of the next start installs it.
TEST(SnapshotStoreCrash, KilledWritesLeaveOneWholeSnapshot) {
  std::string pattern = (fs::path(::testing::TempDir()) / "store-crash-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
  const fs::path folder = fs::path(pattern) / "app";
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delayMicros(0, 20000);

  std::optional<long long> inFile;  // seq the file held after the last run
  int runsWithSaves = 0;
  for (long long run = 0; run < 30; ++run) {
    const long long base = run * 1'000'000;
    // The first runs may end before any save; the rest cut the stream of saves.
    const ChildRun child = runAndKill(folder, base, std::chrono::microseconds(delayMicros(random)), run >= 2);
    if (!child.saved.empty()) ++runsWithSaves;

    const std::optional<std::string> bytes = fileText(folder / "snapshot.json");
    if (!inFile && child.saved.empty() && !bytes) continue;  // killed before the first save ever ended
    ASSERT_TRUE(bytes) << "run " << run << ": no file after a completed save";
    auto parsed = RuleSet::parse(*bytes);
    ASSERT_TRUE(parsed.ok()) << "run " << run << ": " << parsed.error().description();
    const long long seq = parsed.value()->seq;
    EXPECT_EQ(*bytes, testing::crashSnapshot(seq)) << "run " << run;
    // The last save reported, or the one being written when the kill came.
    const std::optional<long long> confirmed =
        child.saved.empty() ? inFile : std::optional<long long>(child.saved.back());
    const long long next = child.saved.empty() ? base + 1 : child.saved.back() + 1;
    EXPECT_TRUE(seq == confirmed || seq == next) << "run " << run << ": file holds " << seq << ", last confirmed "
                          << (confirmed ? std::to_string(*confirmed) : "none");
    inFile = seq;

    testing::FakeClock clock;
    testing::CapturingLog logs;
    JsonBundleInfo bundle{nlohmann::json::object()};
    Engine engine(Engine::Platform{clock, bundle, folder, std::make_unique<testing::ManualQueue>(clock), &logs});
    engine.loadSaved();
    EXPECT_EQ(engine.currentRules()->seq, seq);
  }
  EXPECT_GT(runsWithSaves, 5);
  fs::remove_all(folder.parent_path());
}

}  // namespace
}  // namespace netfilter
