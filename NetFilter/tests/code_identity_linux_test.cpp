// The Linux code-identity reader against real processes: copies of a small
// program, signed with tools/codesign-attr or left unsigned, started here.
#include "platform/linux/code_identity_linux.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "fake_process_table.h"
#include "identity.h"

extern char** environ;

namespace netfilter::linux_platform {
namespace {

namespace fs = std::filesystem;

int spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int runToWait(const std::vector<std::string>& args) {
  const int pid = spawn(args);
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool supportsTrustedAttributes(const fs::path& dir) {
  const fs::path probe = dir / ".qf-xattr-probe";
  std::ofstream(probe).put('x');
  const bool ok = ::setxattr(probe.c_str(), "trusted.quillfern.probe", "1", 1, 0) == 0;
  std::error_code ignored;
  fs::remove(probe, ignored);
  return ok;
}

// Waits until the process runs program; false if it does not within the
// wait against a hang.
bool awaitExecutable(std::int32_t pid, const fs::path& program) {
  if (pid <= 0) return false;
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  return netfilter::testing::eventually([&] {
    std::error_code ec;
    return fs::read_symlink(exe, ec) == program;
  });
}

// A running program (by default a copy of /bin/sleep sleeping for a minute),
// killed and reaped when the object goes.
class Child {
 public:
  explicit Child(const fs::path& program, std::vector<std::string> args = {"60"}) {
    args.insert(args.begin(), program.string());
    pid_ = spawn(args);
    // posix_spawn normally returns after the exec; wait for it all the same.
    running_ = awaitExecutable(pid_, program);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::int32_t pid() const { return pid_; }
  // Whether it was seen running the program it was started with.
  bool running() const { return running_; }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::int32_t pid_ = -1;
  bool running_ = false;
};

// The machine's code identity, counting the lookups by audit token.
class CountingCodeIdentity final : public CodeIdentity {
 public:
  std::optional<CodeInfo> codeForAuditToken(std::span<const std::uint8_t> token) override {
    ++byToken;
    return real_.codeForAuditToken(token);
  }
  std::optional<CodeInfo> codeForPid(std::int32_t pid) override { return real_.codeForPid(pid); }

  int byToken = 0;

 private:
  LinuxCodeIdentity real_;
};

class LinuxCodeIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "trusted.* extended attributes can only be written and read by root";
    for (const fs::path& base : {fs::temp_directory_path(), fs::current_path()}) {
      if (supportsTrustedAttributes(base)) {
        std::string pattern = (base / "qf-identity-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        dir_ = pattern;
        return;
      }
    }
    FAIL() << "neither " << fs::temp_directory_path() << " nor " << fs::current_path()
           << " keeps trusted.* extended attributes";
  }

  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  fs::path copyOf(const fs::path& original, const std::string& name) {
    const fs::path copy = fs::canonical(dir_) / name;
    fs::copy_file(original, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_all);
    return copy;
  }

  fs::path copyOfSleep(const std::string& name) { return copyOf("/bin/sleep", name); }

  static int codesign(std::vector<std::string> args) {
    args.insert(args.begin(), {"/bin/bash", QF_CODESIGN_ATTR_TOOL});
    return runToWait(args);
  }

  fs::path dir_;
  LinuxCodeIdentity code_;
  LinuxProcessInfo processes_;
};

TEST_F(LinuxCodeIdentityTest, SignedProgramIsFoundByPidAndByToken) {
  const fs::path program = copyOfSleep("signed-sleep");
  ASSERT_EQ(codesign({"sign", "--identifier", "com.example.sleeper", "--team", "ABCDE12345", "--platform",
                      program.string()}),
            0);
  EXPECT_EQ(codesign({"show", program.string()}), 0);
  Child sleeper(program);
  ASSERT_GT(sleeper.pid(), 0);
  ASSERT_TRUE(sleeper.running()) << "the program never ran";

  CodeInfo expected;
  expected.mainExecutable = program.string();
  expected.status = CodeInfo::kStatusValid | CodeInfo::kStatusPlatformBinary;
  expected.identifier = "com.example.sleeper";
  expected.teamIdentifier = "ABCDE12345";
  EXPECT_EQ(code_.codeForPid(sleeper.pid()), expected);

  std::optional<AuditToken> token = auditTokenForPid(sleeper.pid());
  ASSERT_TRUE(token);
  EXPECT_EQ(ProcessKey::ofAuditToken(*token).pid, static_cast<std::uint32_t>(sleeper.pid()));
  EXPECT_EQ(code_.codeForAuditToken(*token), expected);

  PathCache cache(16);
  Identities identities(code_, processes_, cache);
  EXPECT_EQ(identities.identity(*token, true), ProcessIdentity(program.string(), "com.example.sleeper", true));

  // A token of another instance of the pid, or of the wrong size, names nothing.
  AuditToken stale = *token;
  stale[28] ^= 1;
  EXPECT_FALSE(code_.codeForAuditToken(stale));
  EXPECT_FALSE(code_.codeForAuditToken(std::span(token->data(), 31)));
}

TEST_F(LinuxCodeIdentityTest, UnsignedProgramGivesItsPathOnly) {
  const fs::path program = copyOfSleep("unsigned-sleep");
  // Signed once and then unsigned again with the tool.
  ASSERT_EQ(codesign({"sign", "--identifier", "com.example.gone", program.string()}), 0);
  ASSERT_EQ(codesign({"remove", program.string()}), 0);
  EXPECT_EQ(codesign({"show", program.string()}), 1);
  Child sleeper(program);
  ASSERT_TRUE(sleeper.running()) << "the program never ran";

  std::optional<CodeInfo> info = code_.codeForPid(sleeper.pid());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mainExecutable, program.string());
  EXPECT_EQ(info->status, 0u);
  EXPECT_FALSE(info->identifier);
  EXPECT_FALSE(info->teamIdentifier);
}

TEST_F(LinuxCodeIdentityTest, EndedProcessGivesNoAnswer) {
  const fs::path program = copyOfSleep("short-sleep");
  ASSERT_EQ(codesign({"sign", "--identifier", "com.example.short", program.string()}), 0);
  Child sleeper(program);
  ASSERT_TRUE(sleeper.running()) << "the program never ran";
  const std::int32_t pid = sleeper.pid();
  std::optional<AuditToken> token = auditTokenForPid(pid);
  ASSERT_TRUE(token);
  ASSERT_TRUE(code_.codeForAuditToken(*token));

  sleeper.stop();
  EXPECT_FALSE(code_.codeForAuditToken(*token));
  EXPECT_FALSE(processes_.startTime(pid));
  // The pid may already have been given to another process; if so, that
  // process is not the one the token names.
  if (std::optional<CodeInfo> now = code_.codeForPid(pid)) {
    EXPECT_NE(now->mainExecutable, program.string());
  }
}

TEST_F(LinuxCodeIdentityTest, EffectiveProcessIsTheRunningInstanceWithItsStartTime) {
  const fs::path program = copyOfSleep("helper-sleep");
  ASSERT_EQ(codesign({"sign", "--identifier", "com.example.helper", program.string()}), 0);
  const std::time_t before = std::time(nullptr);
  Child sleeper(program);
  ASSERT_TRUE(sleeper.running()) << "the program never ran";
  const std::time_t after = std::time(nullptr);

  PathCache cache(16);
  Identities identities(code_, processes_, cache);
  testing::FakeFlowValues flow({{"epid", std::int64_t{sleeper.pid()}}});
  std::optional<EffectiveProcess> effective = identities.effectiveProcess(flow);
  ASSERT_TRUE(effective);
  EXPECT_EQ(effective->pid, sleeper.pid());
  // Whole seconds from boot time and clock ticks: near the wall clock of the start.
  EXPECT_GE(effective->startedSeconds + 2, static_cast<std::uint64_t>(before));
  EXPECT_LE(effective->startedSeconds, static_cast<std::uint64_t>(after) + 2);
  EXPECT_LT(effective->startedMicros, 1000000u);
  EXPECT_EQ(identities.effectiveProcess(flow), effective);

  const ProcessIdentity primary("/usr/bin/other", std::nullopt, false);
  EXPECT_EQ(identities.onBehalfOf(flow, primary, effective).app,
            ProcessIdentity(program.string(), "com.example.helper", false));
  EffectiveProcess earlier = *effective;
  earlier.startedMicros = (earlier.startedMicros + 1) % 1000000;
  EXPECT_FALSE(identities.onBehalfOf(flow, primary, earlier).app);
}

// A program whose file is removed or replaced while it runs, here where it
// reaches paths as this process does, keeps the path it was started from.
// Only a file with no links left loses the kernel's " (deleted)" mark: one
// still linked elsewhere is named by its text as it stands, which names no
// file, unless the mark is part of its name. Its signature is read from the
// file it runs throughout.
TEST_F(LinuxCodeIdentityTest, AnExecutableRemovedOrReplacedWhileItRunsKeepsItsPath) {
  struct Case {
    std::string name;
    std::string file;
    // Done to the file once the program runs.
    std::function<void(const fs::path&)> change;
    bool keepsPath;
  };
  const std::vector<Case> cases = {
      {"removed", "removed-sleep", [](const fs::path& file) { fs::remove(file); }, true},
      {"replaced by a new file renamed over it", "replaced-sleep",
       [this](const fs::path& file) { fs::rename(copyOfSleep("replaced-sleep.new"), file); }, true},
      {"removed, linked elsewhere", "linked-sleep",
       [this](const fs::path& file) {
         fs::create_hard_link(file, dir_ / "linked-sleep.kept");
         fs::remove(file);
       },
       false},
      {"named with the mark", "marked-sleep (deleted)", [](const fs::path&) {}, true},
      {"named with the mark, removed", "removed-marked-sleep (deleted)", [](const fs::path& file) { fs::remove(file); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path program = copyOfSleep(c.file);
    ASSERT_EQ(codesign({"sign", "--identifier", "com.example.changed", program.string()}), 0);
    Child sleeper(program);
    ASSERT_TRUE(sleeper.running()) << "the program never ran";
    ASSERT_EQ(code_.codeForPid(sleeper.pid())->mainExecutable, program.string());

    c.change(program);
    std::optional<CodeInfo> info = code_.codeForPid(sleeper.pid());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->mainExecutable, c.keepsPath ? std::optional(program.string()) : std::nullopt);
    EXPECT_EQ(info->identifier, "com.example.changed");
  }
}

TEST_F(LinuxCodeIdentityTest, AProcessThatExecsIsANewInstanceOfItsNewExecutable) {
  const fs::path shell = copyOf("/bin/bash", "exec-shell");
  const fs::path program = copyOfSleep("exec-sleep");
  ASSERT_EQ(codesign({"sign", "--identifier", "com.example.shell", shell.string()}), 0);
  ASSERT_EQ(codesign({"sign", "--identifier", "com.example.sleeper", program.string()}), 0);
  const fs::path go = dir_ / "go";
  Child child(shell, {"-c", "while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done; exec '" +
                                program.string() + "' 60"});
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(child.running()) << "the shell never ran";

  CountingCodeIdentity code;
  PathCache cache(16);
  Identities identities(code, processes_, cache);
  const std::optional<AuditToken> before = auditTokenForPid(child.pid());
  ASSERT_TRUE(before);
  EXPECT_EQ(identities.identity(*before, false), ProcessIdentity(shell.string(), std::nullopt, false));

  // Until it execs, every token of the process names the same instance, whose
  // path comes from the cache.
  const std::optional<AuditToken> again = auditTokenForPid(child.pid());
  ASSERT_TRUE(again);
  EXPECT_EQ(ProcessKey::ofAuditToken(*again), ProcessKey::ofAuditToken(*before));
  EXPECT_EQ(identities.identity(*again, false), ProcessIdentity(shell.string(), std::nullopt, false));
  EXPECT_EQ(code.byToken, 1);

  std::ofstream(go).put('x');
  ASSERT_TRUE(awaitExecutable(child.pid(), program));

  // After the exec a new token names a new instance: its path and signature
  // are those of the new executable, not the cached path of the shell.
  const std::optional<AuditToken> after = auditTokenForPid(child.pid());
  ASSERT_TRUE(after);
  EXPECT_NE(ProcessKey::ofAuditToken(*after), ProcessKey::ofAuditToken(*before));
  EXPECT_EQ(identities.identity(*after, false), ProcessIdentity(program.string(), std::nullopt, false));
  EXPECT_EQ(identities.identity(*after, true), ProcessIdentity(program.string(), "com.example.sleeper", false));

  // The token taken before the exec names the shell, which no longer runs: the
  // platform gives no answer for it, so only its cached path is left.
  EXPECT_FALSE(code_.codeForAuditToken(*before));
  EXPECT_EQ(identities.identity(*before, true), ProcessIdentity(shell.string(), std::nullopt, false));
}

// Every instance met gets a version no other instance of any pid was given,
// however its start time and file are chosen, and keeps it while it is the
// latest one met at its pid.
TEST(InstanceVersionsTest, NoTwoInstancesShareAVersion) {
  const ProcessInstance first{
      .startTicks = 5000, .device = 2049, .inode = 131077, .bornSeconds = 1700000000, .bornNanos = 1};
  ProcessInstance laterStart = first;
  laterStart.startTicks += 1;
  // The same low 32 bits of the start time, 2^32 ticks later.
  ProcessInstance wrappedStart = first;
  wrappedStart.startTicks += std::uint64_t{1} << 32;
  ProcessInstance otherFile = first;
  otherFile.inode ^= 0x5a5a;
  ProcessInstance otherDevice = first;
  otherDevice.device += 1;
  // A new file given the removed file's inode number.
  ProcessInstance reusedInode = first;
  reusedInode.bornNanos += 1;

  InstanceVersions versions;
  std::vector<std::uint32_t> given;
  // Each step meets pid 100 as an instance; the first meeting of each gives
  // a new version, as does coming back to one after another was met.
  for (const ProcessInstance& instance :
       {first, laterStart, wrappedStart, otherFile, otherDevice, reusedInode, first}) {
    const std::uint32_t version = versions.versionOf(100, instance);
    EXPECT_EQ(std::count(given.begin(), given.end(), version), 0) << version;
    EXPECT_EQ(versions.versionOf(100, instance), version);
    EXPECT_TRUE(versions.gave(100, version, instance));
    for (std::uint32_t earlier : given) EXPECT_FALSE(versions.gave(100, earlier, instance));
    given.push_back(version);
  }
  // The same instance data at another pid is another instance.
  const std::uint32_t elsewhere = versions.versionOf(101, first);
  EXPECT_EQ(std::count(given.begin(), given.end(), elsewhere), 0);
  EXPECT_FALSE(versions.gave(101, given.back(), first));
  EXPECT_FALSE(versions.gave(100, elsewhere, first));
  // A version names only the instance it was given to.
  EXPECT_FALSE(versions.gave(100, given.back(), laterStart));
  EXPECT_FALSE(versions.gave(102, elsewhere, first));
}

// The table keeps the instances of pids still held, and drops the others as it
// grows, however many pids pass through it.
TEST(InstanceVersionsTest, ThePidsNoProcessHoldsAreDroppedAsTheTableGrows) {
  InstanceVersions versions([](std::int32_t pid) { return pid <= 50; });
  const ProcessInstance instance{.startTicks = 7};
  std::vector<std::uint32_t> held;
  for (std::int32_t pid = 1; pid <= 50; ++pid) held.push_back(versions.versionOf(pid, instance));
  for (std::int32_t pid = 51; pid <= 8 * static_cast<std::int32_t>(InstanceVersions::kFirstSweep); ++pid) {
    versions.versionOf(pid, instance);
    ASSERT_LE(versions.size(), InstanceVersions::kFirstSweep);
  }
  for (std::int32_t pid = 1; pid <= 50; ++pid) {
    EXPECT_TRUE(versions.gave(pid, held[static_cast<std::size_t>(pid - 1)], instance)) << pid;
    EXPECT_EQ(versions.versionOf(pid, instance), held[static_cast<std::size_t>(pid - 1)]);
  }
}

}  // namespace
}  // namespace netfilter::linux_platform
