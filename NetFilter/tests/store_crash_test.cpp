#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "engine.h"
#include "eventually.h"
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

// The next line the child writes to `fd`, without its line end; nothing when
// its output ends first or no line comes within the wait against a hang.
std::optional<std::string> nextLine(int fd) {
  std::string line;
  for (char c = 0;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(testing::kHang.count())) != 1 || ::read(fd, &c, 1) != 1) {
      return std::nullopt;
    }
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// True while the main thread of process `pid` is blocked in a futex wait: in
// the child's loop, waiting for the store to finish a save.
bool waitsForASave(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/syscall");
  long number = -1;
  return file >> number && number == SYS_futex;
}

// Starts the child and kills it with SIGKILL, and returns what it reported.
// Without `inASave`, the kill comes up to 20 ms after the start, which may be
// before any save. With it, the kill comes once the child has reported a save
// and is seen waiting for another, up to a millisecond into that wait: so
// kills land inside saves however fast the machine runs, as under a
// sanitizer, at random points of them.
ChildRun runAndKill(const fs::path& folder, long long base, std::mt19937& random, bool inASave) {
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
  std::chrono::microseconds delay{std::uniform_int_distribution<int>(0, 20000)(random)};
  if (inASave) {
    const std::optional<std::string> first = nextLine(out[0]);
    EXPECT_TRUE(first) << "the child never reported a save";
    if (first) reported += *first + "\n";
    // Looked at often: a save may take well under a millisecond.
    const auto giveUp = std::chrono::steady_clock::now() + testing::kHang;
    bool waiting = false;
    while (first && !(waiting = waitsForASave(pid)) && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    EXPECT_TRUE(waiting) << "the child was never seen waiting for a save";
    delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 1000)(random));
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

// The names in `folder`.
std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
  return names;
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
// The kills go on until several have landed inside a save.
TEST(SnapshotStoreCrash, KilledWritesLeaveOneWholeSnapshot) {
  std::string pattern = (fs::path(::testing::TempDir()) / "store-crash-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
  const fs::path folder = fs::path(pattern) / "app";
  std::mt19937 random(12345);

  std::optional<long long> inFile;  // seq the file held after the last run
  int runsWithSaves = 0;
  // Kills that came between the start of a save and its report: a file of
  // its own left beside the store's, the store's file not whole, or holding
  // a snapshot that was saved and not reported.
  int killsInSaves = 0;
  const auto giveUp = std::chrono::steady_clock::now() + testing::kHang;
  long long runs = 0;
  for (long long run = 0; run < 30 || (killsInSaves < 3 && std::chrono::steady_clock::now() < giveUp); ++run) {
    runs = run + 1;
    const long long base = run * 1'000'000;
    const std::set<std::string> namesBefore = namesIn(folder);
    // The first runs may end before any save; the rest cut the stream of saves.
    const ChildRun child = runAndKill(folder, base, random, run >= 2);
    if (!child.saved.empty()) ++runsWithSaves;
    bool leftAFile = false;
    for (const std::string& name : namesIn(folder)) {
      leftAFile = leftAFile || (name != SnapshotStore::fileName && namesBefore.count(name) == 0);
    }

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
    if (leftAFile || *bytes != testing::crashSnapshot(seq) || seq == next) ++killsInSaves;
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
  EXPECT_GE(killsInSaves, 3) << "no more than " << killsInSaves << " kills came inside a save: this tested nothing";
  std::cout << runs << " runs, " << runsWithSaves << " with saves, " << killsInSaves << " killed inside a save\n";
  fs::remove_all(folder.parent_path());
}

}  // namespace
}  // namespace netfilter
