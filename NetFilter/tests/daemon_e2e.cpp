// End-to-end tests of the running filter daemon: real processes talking over
// the real sockets. Each test puts a copy of the daemon in a temporary bundle
// folder with its Info.json, signs it, and runs it with temporary runtime and
// data folders.
//
// Signatures are trusted.* extended attributes, which only root can write and
// read, so these tests need root; without it they are skipped. The test
// program signs its own executable as the host application so that it can talk
// to the control service itself.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/linux/code_identity_linux.h"
#include "platform/linux/frame_codec.h"
#include "platform/linux/local_socket.h"
#include "eventually.h"

namespace netfilter {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using linux_platform::kPlatformAttribute;
using linux_platform::kSigningIdAttribute;
using linux_platform::kTeamIdAttribute;

// The name the tools use when given no socket.
constexpr const char* kServiceName = "com.quillfern.app.net-filter.control";
constexpr const char* kExtensionId = "com.quillfern.app.net-filter";
constexpr const char* kHostAppId = "com.quillfern.app";
constexpr const char* kTeam = "QFTEAM0001";
using testing::eventually;
// The wait against a hang, in milliseconds, as the clients' timeouts take it.
constexpr int kWaitMs = static_cast<int>(testing::kHang.count());
// Calls of the daemon a test can hold (DaemonE2E::holdCalls): its syncs, a
// disk as slow as the test wants, and its reads of extended attributes, by
// which it reads a program's signature.
constexpr const char* kSyncs = "SYNC";
constexpr const char* kSignatureReads = "XATTR";

// ---- processes and files ----

// Each attribute is replaced in one step, so signing a file again with the
// same values never shows a reader a half-signed file (test programs running
// side by side sign their shared executable).
void sign(const fs::path& file, const std::string& identifier, const std::optional<std::string>& team) {
  ASSERT_EQ(::setxattr(file.c_str(), std::string(kSigningIdAttribute).c_str(), identifier.data(), identifier.size(), 0),
            0)
      << std::strerror(errno);
  if (team) {
    ASSERT_EQ(::setxattr(file.c_str(), std::string(kTeamIdAttribute).c_str(), team->data(), team->size(), 0), 0);
  } else {
    ::removexattr(file.c_str(), std::string(kTeamIdAttribute).c_str());
  }
  ::removexattr(file.c_str(), std::string(kPlatformAttribute).c_str());
}

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

// A child process; killed and reaped when the handle goes, unless waited for.
class Process {
 public:
  // Starts argv[0] with `env` added to this process's environment, standard
  // input from `in` and standard output and error into `out` and `err`
  // (empty: /dev/null), but for the standard stream `closed`, if given,
  // which it starts without.
  static Process spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& in = "", const std::string& out = "", const std::string& err = "",
                       std::optional<int> closed = std::nullopt) {
    std::vector<std::string> environment = env;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.empty() ? "/dev/null" : in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.empty() ? "/dev/null" : out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.empty() ? "/dev/null" : err.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (closed) posix_spawn_file_actions_addclose(&actions, *closed);
    Process process;
    const int rc = posix_spawn(&process.pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) process.pid_ = -1;
    return process;
  }

  Process() = default;
  Process(Process&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Process& operator=(Process&& other) noexcept {
    reap();
    pid_ = std::exchange(other.pid_, -1);
    return *this;
  }
  ~Process() { reap(); }

  pid_t pid() const { return pid_; }

  // Waits for the process to end; its exit status, or -1 when it was killed
  // by a signal or did not end within the wait.
  int wait(int timeoutMs = kWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    for (;;) {
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) break;
      if (done < 0 || std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool running() const {
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }

  // Whether the process has ended; it is left to wait() to reap, which still
  // gives its status.
  bool ended() const {
    siginfo_t info{};
    return pid_ > 0 && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }

  void signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);  // never -1: that would reach every process
  }

 private:
  void reap() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
};

// Runs a tool to its end: exit status and standard output.
struct ToolRun {
  int status = -1;
  std::string out;
};

// ---- the daemon ----

class FlowSource;

class DaemonE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    // The host application, as far as the daemon can tell.
    sign(fs::read_symlink("/proc/self/exe"), kHostAppId, std::string(kTeam));
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "signatures are trusted.* attributes, which need root";
    char pattern[] = "/tmp/qf-daemon-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "bundle");
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    daemon_ = root_ / "bundle" / kExtensionId;
    fs::copy_file(QF_DAEMON, daemon_);
    sign(daemon_, kExtensionId, std::string(kTeam));
    writeInfo({{"CFBundleShortVersionString", "1.0-e2e"},
               {"QFHostAppIdentifier", kHostAppId},
               {"NetworkExtension", {{"NEMachServiceName", kServiceName}}}});
    env_ = {"XDG_RUNTIME_DIR=" + (root_ / "run").string(), "XDG_DATA_HOME=" + (root_ / "data").string()};
    controlPath_ = (root_ / "run" / (std::string(kServiceName) + ".sock")).string();
    flowsPath_ = (root_ / "run" / (std::string(kServiceName) + ".flows.sock")).string();
  }

  void TearDown() override {
    if (HasFailure() && !root_.empty()) {
      std::cerr << "---- daemon log ----\n" << readFile(root_ / "daemon.log") << "--------------------\n";
    }
    daemonProcess_ = Process();
    if (!root_.empty()) fs::remove_all(root_);
  }

  void writeInfo(const nlohmann::json& info) { writeFile(root_ / "bundle" / "Info.json", info.dump()); }

  // Starts the daemon and waits until its control socket answers.
  void startDaemon() {
    // Each start appends to the log; only this start's lines count.
    const std::size_t logStart = readFile(root_ / "daemon.log").size();
    std::vector<std::string> argv = startedThrough_;
    argv.push_back(daemon_.string());
    daemonProcess_ = Process::spawn(argv, env_, "", "", (root_ / "daemon.log").string());
    ASSERT_GT(daemonProcess_.pid(), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (readFile(root_ / "daemon.log").find("control channel listening", logStart) != std::string::npos) return;
      ASSERT_TRUE(daemonProcess_.running()) << "the daemon ended early";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "the control channel did not open";
  }

  // SIGTERM; gives the exit status, or -1 when it has not ended within
  // `timeoutMs`.
  int stopDaemon(int timeoutMs = kWaitMs) {
    daemonProcess_.signal(SIGTERM);
    return daemonProcess_.wait(timeoutMs);
  }

  LocalSocketClient connect(const std::string& path) {
    std::string error;
    auto client = LocalSocketClient::connect(path, error);
    EXPECT_TRUE(client) << error;
    if (!client) throw std::runtime_error(error);
    return std::move(*client);
  }

  // One request on a fresh connection; nothing when no reply came.
  std::optional<Message> request(Message body) {
    auto client = connect(controlPath_);
    return request(client, std::move(body), 1);
  }

  static std::optional<Message> request(LocalSocketClient& client, Message body, std::uint64_t serial) {
    if (!client.send(Frame{FrameKind::request, serial, std::move(body)})) return std::nullopt;
    auto reply = client.receive(kWaitMs);
    if (!reply) return std::nullopt;
    EXPECT_EQ(reply->kind, FrameKind::reply);
    EXPECT_EQ(reply->serial, serial);
    return reply->body;
  }

  // Starts `count` threads, each connected to the control socket and running
  // `body` on its connection; a thread that cannot connect counts in `failed`.
  std::vector<std::thread> controlClients(int count, std::atomic<int>& failed,
                                          const std::function<void(LocalSocketClient&)>& body) {
    std::vector<std::thread> clients;
    for (int c = 0; c < count; ++c) {
      clients.emplace_back([this, &failed, body] {
        std::string error;
        auto client = LocalSocketClient::connect(controlPath_, error);
        if (!client) {
          ++failed;
          return;
        }
        body(*client);
      });
    }
    return clients;
  }

  // Applies quiet rules that allow only the programs at `paths`, and opens a
  // flow source once the settings are pushed.
  FlowSource quietAllowing(const std::vector<fs::path>& paths);

  // Has the daemon count drops for about 20,000 rule ids of 128 bytes, which
  // makes a status of about 5.5 MB.
  void countDropsForManyRules();

  // The daemons started from here on make the calls of `kind` (kSyncs or
  // kSignatureReads) only when the test lets them: each waits until
  // releaseCalls() lets it go (a library of the tests' own, loaded into them
  // first, holds them). Calls are numbered from 1 in the order they begin,
  // across all those daemons; none is released yet.
  void holdCalls(const std::string& kind) {
    env_.push_back("QF_" + kind + "_LOG=" + (root_ / (kind + ".calls")).string());
    env_.push_back("QF_" + kind + "_GATE=" + (root_ / (kind + ".released")).string());
    releaseCalls(kind, 0);
    if (std::find(env_.begin(), env_.end(), "LD_PRELOAD="s + QF_SLOW_FSYNC_LIB) == env_.end()) {
      preload(QF_SLOW_FSYNC_LIB);
    }
  }

  // How many calls of `kind` have begun, held or done.
  std::size_t callsBegun(const std::string& kind) const { return readFile(root_ / (kind + ".calls")).size(); }

  // Lets the calls of `kind` numbered up to `count` go, those still to begin
  // too; with no count, every call from now on.
  void releaseCalls(const std::string& kind, std::size_t count = std::numeric_limits<std::uint32_t>::max()) {
    writeFile(root_ / (kind + ".released.new"), std::to_string(count));
    fs::rename(root_ / (kind + ".released.new"), root_ / (kind + ".released"));
  }

  // The daemons started from here on run as on a kernel without openat2
  // (before 5.6): a library of the tests' own, loaded into them first, has
  // the system call fail with ENOSYS.
  void onAKernelWithoutOpenat2() { preload(QF_NO_OPENAT2_LIB); }

  // Has the daemons started from here on load `library` first.
  void preload(const std::string& library) {
    env_.push_back("LD_PRELOAD=" + library);
    // Under AddressSanitizer its runtime expects to be the first library loaded.
    const char* asanOptions = std::getenv("ASAN_OPTIONS");
    env_.push_back("ASAN_OPTIONS="s + (asanOptions ? asanOptions + ":"s : ""s) + "verify_asan_link_order=0");
  }

  nlohmann::json status() {
    auto reply = request(Message{{"op", std::string("status")}});
    if (!reply) {
      ADD_FAILURE() << "no status reply";
      return {};
    }
    return nlohmann::json::parse(messageString(*reply, "json").value_or("null"));
  }

  static Message apply(const std::string& snapshot) {
    return Message{{"op", std::string("apply")}, {"snapshot", Bytes(snapshot.begin(), snapshot.end())}};
  }

  // Runs a tool with the daemon's environment and optional standard input.
  ToolRun runTool(const std::vector<std::string>& argv, const std::string& input = "") {
    const fs::path in = root_ / "tool.in";
    const fs::path out = root_ / "tool.out";
    writeFile(in, input);
    Process tool = Process::spawn(argv, env_, in.string(), out.string(), (root_ / "tool.err").string());
    ToolRun run;
    run.status = tool.wait();
    run.out = readFile(out);
    return run;
  }

  fs::path root_;
  fs::path daemon_;
  std::vector<std::string> env_;
  // The command that startDaemon() runs the daemon through, which is given
  // the daemon's path as its last argument; empty: none.
  std::vector<std::string> startedThrough_;
  std::string controlPath_;
  std::string flowsPath_;
  Process daemonProcess_;
};

std::string snapshot(int seq, const std::string& rules = R"([{"id":"r1","hosts":["blocked.example"]}])") {
  return R"({"v":1,"seq":)" + std::to_string(seq) + R"(,"rules":)" + rules + "}";
}

// Every object's keys, at every depth, in ascending order.
bool keysSorted(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return true;
  std::string previous;
  bool first = true;
  for (const auto& [key, inner] : value.items()) {
    if (!first && !(previous < key)) return false;
    first = false;
    previous = key;
    if (!keysSorted(inner)) return false;
  }
  return true;
}

// ---- the control operations ----

TEST_F(DaemonE2E, ControlOperationsAnswerWithTheirReplies) {
  startDaemon();
  EXPECT_EQ(request(apply(snapshot(5))), (Message{{"ok", true}, {"applied", true}, {"seq", std::int64_t{5}}}));
  EXPECT_EQ(request(apply(snapshot(5))), (Message{{"ok", true}, {"applied", false}, {"seq", std::int64_t{5}}}));
  EXPECT_EQ(request(apply("not json")), (Message{{"ok", false}, {"error", std::string("not JSON")}}));
  const auto refused = request(apply(R"({"v":3,"seq":9,"rules":[]})"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(messageBool(*refused, "ok"), false);
  EXPECT_FALSE(messageString(*refused, "error").value_or("").empty());

  const Message noSnapshot{{"ok", false}, {"error", std::string("no snapshot, or larger than 1048576 bytes")}};
  std::string oversize = snapshot(6);
  oversize.resize(1048577, ' ');
  EXPECT_EQ(request(apply(oversize)), noSnapshot);
  EXPECT_EQ(request(Message{{"op", std::string("apply")}}), noSnapshot);
  EXPECT_EQ(request(Message{{"op", std::string("Status")}}),
            (Message{{"ok", false}, {"error", std::string("unknown op")}}));

  // The refusal is kept for the status, written compact with keys sorted at
  // every depth (as the library writes it back).
  const std::string text = messageString(*request(Message{{"op", std::string("status")}}), "json").value_or("");
  const auto parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed.dump(), text);
  EXPECT_TRUE(keysSorted(nlohmann::ordered_json::parse(text))) << text;
  EXPECT_EQ(parsed["seq"], 5);
  EXPECT_EQ(parsed["version"], "1.0-e2e");
  EXPECT_TRUE(parsed.contains("error"));

  // A message that expects no reply is not carried out and gets no answer:
  // the next reply on the connection is the status's.
  auto client = connect(controlPath_);
  ASSERT_TRUE(client.send(Frame{FrameKind::oneway, 1, Message{{"op", std::string("clear")}}}));
  auto reply = request(client, Message{{"op", std::string("status")}}, 2);
  ASSERT_TRUE(reply);
  EXPECT_EQ(nlohmann::json::parse(messageString(*reply, "json").value_or("{}"))["seq"], 5);

  EXPECT_EQ(request(Message{{"op", std::string("clear")}}), (Message{{"ok", true}}));
  const auto cleared = status();
  EXPECT_EQ(cleared["seq"], 0);
  EXPECT_EQ(cleared["rules"], 0);
  EXPECT_FALSE(cleared.contains("error"));
  EXPECT_EQ(stopDaemon(), 0);
}

TEST_F(DaemonE2E, TheControlToolPrintsTheReplyAndExitsByIt) {
  startDaemon();
  const fs::path ctl = root_ / "ctl";
  fs::copy_file(QF_CTL_TOOL, ctl);
  sign(ctl, kHostAppId, std::string(kTeam));

  auto applied = runTool({ctl.string(), "apply", "-"}, snapshot(3));
  EXPECT_EQ(applied.status, 0);
  EXPECT_EQ(nlohmann::json::parse(applied.out), nlohmann::json({{"ok", true}, {"applied", true}, {"seq", 3}}));
  writeFile(root_ / "bad.json", "[1,");
  auto refused = runTool({ctl.string(), "--socket", controlPath_, "apply", (root_ / "bad.json").string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(nlohmann::json::parse(refused.out)["error"], "not JSON");
  auto shown = runTool({ctl.string(), "status"});
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(nlohmann::json::parse(std::string(nlohmann::json::parse(shown.out)["json"]))["seq"], 3);
  EXPECT_EQ(runTool({ctl.string(), "--socket", (root_ / "nothing.sock").string(), "status"}).status, 2);
  EXPECT_EQ(runTool({ctl.string(), "frobnicate"}).status, 2);
}

TEST_F(DaemonE2E, TheControlToolChecksTheSnapshotFileBeforeSendingIt) {
  fs::create_directories(root_ / "folder");
  writeFile(root_ / "private.json", snapshot(1));
  fs::permissions(root_ / "private.json", fs::perms::owner_read | fs::perms::owner_write);
  // Lets another user reach the files, so that only a file's own mode keeps it out.
  fs::permissions(root_, fs::perms::others_exec, fs::perm_options::add);
  std::string large = snapshot(1);
  large.resize(2 * 1024 * 1024, ' ');
  writeFile(root_ / "2MiB.json", large);
  large.resize(1048577);
  writeFile(root_ / "over.json", large);

  const std::string tooLarge = R"({"error":"no snapshot, or larger than 1048576 bytes","ok":false})" "\n";
  const auto cannotRead = [](const fs::path& file, int error) {
    return "net-filter-ctl: cannot read " + file.string() + ": " + std::strerror(error) + "\n";
  };
  struct Case {
    std::string name;
    std::vector<std::string> runAs;  // a command that runs the tool as another user
    fs::path file;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<std::string> nobody{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  const std::vector<Case> cases{
      {"a folder", {}, root_ / "folder", 2, "", cannotRead(root_ / "folder", EISDIR)},
      {"a file its user may not read", nobody, root_ / "private.json", 2, "",
       cannotRead(root_ / "private.json", EACCES)},
      {"a file of 2 MiB", {}, root_ / "2MiB.json", 1, tooLarge, ""},
      {"a file one byte over the limit", {}, root_ / "over.json", 1, tooLarge, ""},
  };
  // Nothing listens on the socket: each answer comes from the tool's own checks.
  const std::string nowhere = (root_ / "nothing.sock").string();
  for (const Case& c : cases) {
    fs::remove(root_ / "tool.err");
    std::vector<std::string> argv = c.runAs;
    for (const std::string& arg : {std::string(QF_CTL_TOOL), "--socket"s, nowhere, "apply"s, c.file.string()}) {
      argv.push_back(arg);
    }
    const ToolRun run = runTool(argv);
    EXPECT_EQ(run.status, c.status) << c.name;
    EXPECT_EQ(run.out, c.out) << c.name;
    EXPECT_EQ(readFile(root_ / "tool.err"), c.err) << c.name;
  }
}

// The first JSON block under the README's heading `heading`; empty when there
// is none.
std::string readmeJsonUnder(const std::string& heading) {
  const std::string readme = readFile(QF_README);
  const std::string open = "```json\n";
  std::size_t start = readme.find("\n" + heading + "\n");
  if (start != std::string::npos) start = readme.find(open, start);
  if (start == std::string::npos) return "";
  start += open.size();
  const std::size_t end = readme.find("\n```\n", start);
  if (end == std::string::npos) return "";
  return readme.substr(start, end + 1 - start);
}

// The README's example snapshot.
std::string readmeExample() { return readmeJsonUnder("#### A complete snapshot"); }

TEST_F(DaemonE2E, TheReadmesExampleSnapshotIsPutInForce) {
  const std::string example = readmeExample();
  ASSERT_FALSE(example.empty()) << "no JSON block under \"A complete snapshot\" in " << QF_README;
  const auto written = nlohmann::json::parse(example, nullptr, false);
  ASSERT_FALSE(written.is_discarded()) << example;
  startDaemon();
  EXPECT_EQ(request(apply(example)),
            (Message{{"ok", true}, {"applied", true}, {"seq", written.value("seq", std::int64_t{-1})}}));
  const auto inForce = status();
  EXPECT_EQ(inForce["rules"], written["rules"].size());
  EXPECT_EQ(inForce["quiet"], true);
  EXPECT_FALSE(inForce.contains("error")) << inForce["error"];
}

// The README's example status is that of a daemon in the state it describes:
// the same keys at every depth, values of the same types, and the same values
// but for those that depend on when it runs (times, the epoch, the rules live
// now) and the version.
TEST_F(DaemonE2E, TheReadmesExampleStatusIsTheOneADaemonReports) {
  const std::string example = readmeJsonUnder("#### A status, as a daemon reports it");
  ASSERT_FALSE(example.empty()) << "no JSON block under \"A status, as a daemon reports it\" in " << QF_README;
  const auto written = nlohmann::json::parse(example, nullptr, false);
  ASSERT_FALSE(written.is_discarded()) << example;

  // Two running programs, signed as the example's game and chat apps.
  std::vector<Process> apps;
  for (const char* identifier : {"com.example.game", "com.example.chat"}) {
    const fs::path program = root_ / identifier;
    fs::copy_file("/bin/sleep", program);
    sign(program, identifier, std::string("APPTEAM001"));
    apps.push_back(Process::spawn({program.string(), "600"}, {}));
    ASSERT_GT(apps.back().pid(), 0);
  }

  startDaemon();
  ASSERT_EQ(messageBool(request(apply(readmeExample())).value_or(Message{}), "applied"), true);
  auto source = connect(flowsPath_);
  const auto settings = source.receive(kWaitMs);
  ASSERT_TRUE(settings);
  ASSERT_EQ(messageString(settings->body, "event"), "settings");
  const std::vector<Message> flows = {
      {{"remote", std::string("203.0.113.7")}},
      {{"remote", std::string("198.51.100.80")}, {"pid", std::int64_t{apps[0].pid()}}},
      {{"remote", std::string("198.51.100.80")}, {"pid", std::int64_t{apps[1].pid()}}},
  };
  std::uint64_t serial = 0;
  for (Message flow : flows) {
    ++serial;
    flow["event"] = std::string("newFlow");
    flow["id"] = "00000000-0000-4000-8000-00000000000" + std::to_string(serial);
    ASSERT_TRUE(source.send(Frame{FrameKind::request, serial, flow}));
    const auto verdict = source.receive(kWaitMs);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->serial, serial);
    EXPECT_EQ(messageString(verdict->body, "verdict"), "drop") << *messageString(flow, "remote");
  }
  const auto refused =
      request(apply(R"({"v":1,"seq":43,"rules":[{"id":"late","hosts":["late.example"],"allowUntil":1900000000}]})"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(messageBool(*refused, "ok"), false);
  // The provider counts as running once its start has finished, which the
  // verdicts do not wait for.
  ASSERT_TRUE(eventually([&] { return status().value("running", false); }));

  const auto comparable = [](nlohmann::json status) {
    for (const char* key : {"startedAt", "appliedAt", "epoch", "liveRules", "version"}) {
      if (status.contains(key)) status[key] = status[key].type_name();
    }
    if (status.contains("last") && status["last"].is_object()) {
      for (auto& at : status["last"]) at = at.type_name();
    }
    return status;
  };
  EXPECT_EQ(comparable(written), comparable(status()));
  EXPECT_EQ(stopDaemon(), 0);
}

// ---- who may talk to it ----

TEST_F(DaemonE2E, PeersThatAreNotTheSignedHostAppAreDisconnected) {
  startDaemon();
  ASSERT_TRUE(request(apply(snapshot(2))));
  struct Peer {
    std::string name;
    std::optional<std::string> identifier;  // none: unsigned
    std::optional<std::string> team;
  };
  const std::vector<Peer> peers = {
      {"unsigned", std::nullopt, std::nullopt},
      {"other-identifier", "com.example.intruder", std::string(kTeam)},
      {"other-team", kHostAppId, std::string("OTHERTEAM1")},
      {"no-team", kHostAppId, std::nullopt},
  };
  for (const Peer& peer : peers) {
    const fs::path ctl = root_ / peer.name;
    fs::copy_file(QF_CTL_TOOL, ctl);
    if (peer.identifier) sign(ctl, *peer.identifier, peer.team);
    for (const char* op : {"clear", "status"}) {
      const ToolRun run = runTool({ctl.string(), op});
      EXPECT_EQ(run.status, 2) << peer.name << " " << op;
      EXPECT_EQ(run.out, "") << peer.name << " " << op;
    }
    EXPECT_EQ(runTool({ctl.string(), "apply", "-"}, snapshot(40)).status, 2) << peer.name;
  }
  const auto after = status();
  EXPECT_EQ(after["seq"], 2);
  EXPECT_EQ(after["rules"], 1);
  EXPECT_TRUE(daemonProcess_.running());
}

TEST_F(DaemonE2E, WithoutServiceNameOrOwnTeamTheChannelStaysOff) {
  const nlohmann::json good = {{"QFHostAppIdentifier", kHostAppId},
                               {"NetworkExtension", {{"NEMachServiceName", kServiceName}}}};
  nlohmann::json unquotable = good;
  unquotable["QFHostAppIdentifier"] = "com.quillfern app";
  struct Case {
    std::string name;
    nlohmann::json info;
    std::optional<std::string> team;  // the daemon's own
    bool signedAtAll = true;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"no service name", nlohmann::json::object(), std::string(kTeam), true,
       "no NEMachServiceName: control channel off"},
      {"unquotable host", unquotable, std::string(kTeam), true, "cannot read own team id: control channel off"},
      {"signed without team", good, std::nullopt, true, "cannot read own team id: control channel off"},
      {"unsigned", good, std::nullopt, false, "cannot read own team id: control channel off"},
  };
  for (const Case& c : cases) {
    writeInfo(c.info);
    fs::remove(daemon_);
    fs::copy_file(QF_DAEMON, daemon_);
    if (c.signedAtAll) sign(daemon_, kExtensionId, c.team);
    fs::remove(root_ / "daemon.log");
    std::vector<std::string> argv = startedThrough_;
    argv.push_back(daemon_.string());
    daemonProcess_ = Process::spawn(argv, env_, "", "", (root_ / "daemon.log").string());
    // The channel is logged off, or listening.
    EXPECT_TRUE(eventually([&] {
      return readFile(root_ / "daemon.log").find("control channel") != std::string::npos;
    })) << c.name << ": " << readFile(root_ / "daemon.log");
    EXPECT_NE(readFile(root_ / "daemon.log").find(c.line), std::string::npos) << c.name;
    EXPECT_FALSE(fs::exists(controlPath_)) << c.name;
    EXPECT_EQ(stopDaemon(), 0) << c.name;
  }
}

// ---- persistence ----

TEST_F(DaemonE2E, TheLastSnapshotIsInForceAfterARestart) {
  startDaemon();
  const std::string saved =
      R"({"v":1, "seq":7, "rules":[{"id":"a","hosts":["a.example"]},{"id":"b","cidrs":["198.51.100.0/24"]}]})";
  ASSERT_EQ(request(apply(saved)), (Message{{"ok", true}, {"applied", true}, {"seq", std::int64_t{7}}}));
  EXPECT_EQ(stopDaemon(), 0);
  EXPECT_EQ(readFile(root_ / "data" / kExtensionId / "snapshot.json"), saved);

  startDaemon();
  const auto restarted = status();
  EXPECT_EQ(restarted["seq"], 7);
  EXPECT_EQ(restarted["rules"], 2);
  EXPECT_FALSE(restarted.contains("error"));
  EXPECT_EQ(request(apply(snapshot(7))), (Message{{"ok", true}, {"applied", false}, {"seq", std::int64_t{7}}}));
  EXPECT_EQ(stopDaemon(), 0);
}

// A service manager may start the daemon without HOME or XDG_DATA_HOME. The
// daemon then keeps its snapshot below the home folder that the user database
// gives its user; where that gives none, it says once, at start, that
// snapshots will not be kept. The user database is a file of the test's own,
// mounted over /etc/passwd in a mount namespace of the daemon's own.
TEST_F(DaemonE2E, WithoutHomeTheSnapshotIsKeptInTheHomeFolderOfTheUserDatabase) {
  const fs::path home = root_ / "home";
  const fs::path passwd = root_ / "passwd";
  startedThrough_ = {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                     "mount --bind \"$0\" /etc/passwd && unset HOME XDG_DATA_HOME && exec \"$1\"", passwd.string()};
  const std::string noFolder = "no application-data folder: snapshots will not be kept across restarts";
  for (const bool homeListed : {true, false}) {
    SCOPED_TRACE(homeListed ? "a home folder listed" : "none listed");
    writeFile(passwd, "root:x:0:0:root:" + (homeListed ? home.string() : ""s) + ":/bin/sh\n");
    startDaemon();
    ASSERT_EQ(request(apply(snapshot(7))), (Message{{"ok", true}, {"applied", true}, {"seq", std::int64_t{7}}}));
    ASSERT_EQ(request(apply(snapshot(8))), (Message{{"ok", true}, {"applied", true}, {"seq", std::int64_t{8}}}));
    EXPECT_EQ(stopDaemon(), 0);
    startDaemon();
    EXPECT_EQ(status()["seq"], homeListed ? 8 : 0);
    EXPECT_EQ(stopDaemon(), 0);
    // Once at each start, not at each apply.
    const std::string log = readFile(root_ / "daemon.log");
    int said = 0;
    for (std::size_t at = log.find(noFolder); at != std::string::npos; at = log.find(noFolder, at + 1)) ++said;
    EXPECT_EQ(said, homeListed ? 0 : 2) << log;
    EXPECT_EQ(fs::exists(home / ".local/share" / kExtensionId / "snapshot.json"), homeListed);
    fs::remove_all(home);
    fs::remove(root_ / "daemon.log");
  }
}

// The daemon takes no arguments: given any, it says how it is run and ends
// with status 2 before it takes the lock or loads anything.
TEST_F(DaemonE2E, AnyArgumentEndsTheDaemonAtOnceWithItsUsage) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--help"}, {"-v"}, {""}, {"start", "now"}}) {
    SCOPED_TRACE(arguments[0]);
    std::vector<std::string> argv = {daemon_.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const ToolRun run = runTool(argv);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(readFile(root_ / "tool.err"), "usage: com.quillfern.app.net-filter (it takes no arguments)\n");
    EXPECT_FALSE(fs::exists(root_ / "run" / "com.quillfern.app.net-filter.lock"));
    fs::remove(root_ / "tool.err");
  }
}

// Something at the saved snapshot's path that is not a file, like a FIFO
// nobody writes to, counts as no saved snapshot: start-up goes on without
// waiting, and the first accepted snapshot replaces it.
TEST_F(DaemonE2E, AFifoAtTheSavedSnapshotPathDoesNotHoldUpStartUp) {
  const fs::path saved = root_ / "data" / kExtensionId / "snapshot.json";
  fs::create_directories(saved.parent_path());
  ASSERT_EQ(::mkfifo(saved.c_str(), 0600), 0);
  startDaemon();
  const auto started = status();
  EXPECT_EQ(started["seq"], 0);
  EXPECT_FALSE(started.contains("error"));
  EXPECT_FALSE(started.contains("appliedAt"));
  ASSERT_EQ(request(apply(snapshot(1))), (Message{{"ok", true}, {"applied", true}, {"seq", std::int64_t{1}}}));
  EXPECT_EQ(stopDaemon(), 0);
  EXPECT_EQ(readFile(saved), snapshot(1));
}

// ---- the flow path ----

class FlowSource {
 public:
  explicit FlowSource(LocalSocketClient client) : client_(std::move(client)) {}

  Message ask(Message event) {
    EXPECT_TRUE(client_.send(Frame{FrameKind::request, ++serial_, std::move(event)}));
    for (;;) {
      auto frame = client_.receive(kWaitMs);
      if (!frame) {
        ADD_FAILURE() << "no verdict";
        return {};
      }
      if (frame->kind == FrameKind::reply && frame->serial == serial_) return frame->body;
      pushed_.push_back(frame->body);
    }
  }

  // Sends the events at once; their replies, in the same order.
  std::vector<Message> askAll(std::vector<Message> events) {
    const std::uint64_t first = serial_ + 1;
    for (Message& event : events) EXPECT_TRUE(client_.send(Frame{FrameKind::request, ++serial_, std::move(event)}));
    std::vector<Message> replies(events.size());
    for (std::size_t got = 0; got < events.size();) {
      auto frame = client_.receive(kWaitMs);
      if (!frame) {
        ADD_FAILURE() << "no verdict";
        break;
      }
      if (frame->kind == FrameKind::reply && frame->serial >= first && frame->serial <= serial_) {
        replies[frame->serial - first] = frame->body;
        ++got;
      } else {
        pushed_.push_back(frame->body);
      }
    }
    return replies;
  }

  // The next pushed message with this "event".
  std::optional<Message> awaitPushed(const std::string& event) {
    for (;;) {
      for (auto it = pushed_.begin(); it != pushed_.end(); ++it) {
        if (messageString(*it, "event") == event) {
          Message found = *it;
          pushed_.erase(it);
          return found;
        }
      }
      auto frame = client_.receive(kWaitMs);
      if (!frame) return std::nullopt;
      pushed_.push_back(frame->body);
    }
  }

 private:
  LocalSocketClient client_;
  std::uint64_t serial_ = 0;
  std::vector<Message> pushed_;
};

// The verdict of a flow let through and watched.
const Message kWatchVerdict{{"verdict", std::string("filterData")},
                            {"filterInbound", true},
                            {"peekInboundBytes", std::int64_t{1}},
                            {"filterOutbound", true},
                            {"peekOutboundBytes", std::int64_t{1}}};

// A new socket flow of process `pid` to a documentation address named `hostname`.
Message newFlowTo(const std::string& id, const std::string& hostname, pid_t pid = ::getpid()) {
  return Message{{"event", std::string("newFlow")},
                 {"id", id},
                 {"pid", std::int64_t{pid}},
                 {"remote", std::string("203.0.113.7")},
                 {"hostname", hostname}};
}

TEST_F(DaemonE2E, FlowsOfASignedProcessAreJudgedWatchedAndCut) {
  // A real process whose code is signed as the app the rules name.
  const fs::path agent = root_ / "agent";
  fs::copy_file("/bin/sleep", agent);
  sign(agent, "com.example.agent", std::string("AGENTTEAM1"));
  Process agentProcess = Process::spawn({agent.string(), "600"}, {});
  ASSERT_GT(agentProcess.pid(), 0);

  startDaemon();
  const std::string rule = R"([{"id":"agent","app":{"signingIds":["com.example.agent"]},"hosts":["blocked.example"]}])";
  ASSERT_TRUE(request(apply(snapshot(1, rule))));

  FlowSource source(connect(flowsPath_));
  auto settings = source.awaitPushed("settings");
  ASSERT_TRUE(settings);
  EXPECT_EQ(messageString(*settings, "defaultAction"), "filterData");
  EXPECT_EQ(messageString(*settings, "rules").value_or("").rfind("allow 10.0.0.0/8; allow 100.64.0.0/10", 0), 0u);

  const std::int64_t pid = agentProcess.pid();
  const std::string local = "00000000-0000-4000-8000-000000000001";
  const std::string blocked = "00000000-0000-4000-8000-000000000002";
  const std::string watched = "00000000-0000-4000-8000-000000000003";
  const std::string otherApp = "00000000-0000-4000-8000-000000000004";
  const Message allow{{"verdict", std::string("allow")}};
  EXPECT_EQ(source.ask({{"event", std::string("newFlow")}, {"id", local}, {"pid", pid}, {"remote", std::string("127.0.0.1")}}),
            allow);
  EXPECT_EQ(source.ask({{"event", std::string("newFlow")},
                        {"id", blocked},
                        {"pid", pid},
                        {"remote", std::string("203.0.113.5")},
                        {"hostname", std::string("api.blocked.example")},
                        {"protocol", std::int64_t{6}}}),
            (Message{{"verdict", std::string("drop")}}));
  EXPECT_EQ(source.ask({{"event", std::string("newFlow")},
                        {"id", watched},
                        {"pid", pid},
                        {"remote", std::string("203.0.113.6")},
                        {"hostname", std::string("watched.example")}}),
            kWatchVerdict);
  // Not the named app: the same host goes through (this process is not the agent).
  EXPECT_EQ(source.ask({{"event", std::string("newFlow")},
                        {"id", otherApp},
                        {"pid", std::int64_t{::getpid()}},
                        {"remote", std::string("203.0.113.5")},
                        {"hostname", std::string("api.blocked.example")}}),
            kWatchVerdict);
  EXPECT_EQ(source.ask({{"event", std::string("data")},
                        {"id", watched},
                        {"direction", std::string("outbound")},
                        {"bytes", std::int64_t{500}}}),
            (Message{{"verdict", std::string("pass")}, {"passBytes", std::int64_t{1049076}}, {"peekBytes", std::int64_t{1}}}));

  // Rules that now name the watched host cut the open flow.
  const std::string wider =
      R"([{"id":"agent","app":{"signingIds":["com.example.agent"]},"hosts":["blocked.example","watched.example"]}])";
  ASSERT_TRUE(request(apply(snapshot(2, wider))));
  auto cut = source.awaitPushed("cut");
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, (Message{{"event", std::string("cut")}, {"id", watched}}));

  // The cut goes out before the drop is counted. The status copies the
  // counts and their details one after the other, so a status taken while
  // the drop is counted may show it in one and not yet in the other.
  nlohmann::json counted;
  EXPECT_TRUE(eventually([&] {
    counted = status();
    return counted["drops"]["agent"] == 2 && counted["hosts"]["agent"]["watched.example"] == 1;
  })) << "the cut's drop was never counted";
  EXPECT_EQ(counted["running"], true);
  EXPECT_EQ(counted["filtering"], true);
  EXPECT_EQ(counted["drops"], nlohmann::json({{"agent", 2}}));
  EXPECT_EQ(counted["hosts"], nlohmann::json({{"agent", {{"blocked.example", 1}, {"watched.example", 1}}}}));
  EXPECT_TRUE(counted["last"].contains("agent"));
}

FlowSource DaemonE2E::quietAllowing(const std::vector<fs::path>& paths) {
  std::string list;
  for (const fs::path& path : paths) list += (list.empty() ? "\"" : ",\"") + path.string() + "\"";
  EXPECT_TRUE(request(apply(R"({"v":1,"seq":1,"rules":[],"quiet":{"on":true,"allow":[{"paths":[)" + list + "]}]}}")));
  FlowSource source(connect(flowsPath_));
  EXPECT_TRUE(source.awaitPushed("settings"));
  return source;
}

// Waits until the process runs program; false if it does not within the wait.
bool awaitExecutable(pid_t pid, const fs::path& program) {
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  return eventually([&] {
    std::error_code ec;
    return fs::read_symlink(exe, ec) == program;
  });
}

TEST_F(DaemonE2E, AProcessThatExecsIsJudgedAsItsNewExecutable) {
  // Quiet mode allows the shell by path; the program it then becomes is not listed.
  const fs::path shell = root_ / "shell";
  const fs::path unlisted = root_ / "unlisted";
  fs::copy_file("/bin/bash", shell);
  fs::copy_file("/bin/sleep", unlisted);
  const fs::path go = root_ / "go";
  Process execing = Process::spawn(
      {shell.string(), "-c",
       "while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done; exec '" + unlisted.string() + "' 600"},
      {});
  ASSERT_GT(execing.pid(), 0);
  ASSERT_TRUE(awaitExecutable(execing.pid(), shell));
  Process separate = Process::spawn({unlisted.string(), "600"}, {});
  ASSERT_GT(separate.pid(), 0);

  startDaemon();
  FlowSource source = quietAllowing({shell});

  const auto newFlow = [&](const std::string& id, pid_t pid) {
    return source.ask(newFlowTo(id, "updates.example", pid));
  };
  const Message drop{{"verdict", std::string("drop")}};
  EXPECT_EQ(newFlow("00000000-0000-4000-8000-000000000021", execing.pid()), kWatchVerdict);
  EXPECT_EQ(newFlow("00000000-0000-4000-8000-000000000022", separate.pid()), drop);

  writeFile(go, "");
  ASSERT_TRUE(awaitExecutable(execing.pid(), unlisted));
  EXPECT_EQ(newFlow("00000000-0000-4000-8000-000000000023", execing.pid()), drop);
  EXPECT_EQ(status()["drops"], nlohmann::json({{"quiet", 2}}));
}

TEST_F(DaemonE2E, AProgramInANewFileAtTheAllowedFilesInodeNumberIsNotAllowed) {
  // Quiet mode allows a program by path; the process running it then loses the
  // file, becomes an unlisted shell, and at last runs an unlisted program
  // written into a new file that was given the allowed file's inode number.
  // The shell's flow, when there is one, makes a token of the shell between
  // the two; without it, only the new file's own identity tells it apart.
  // The folders lie on a small file system of the test's own, where nothing
  // else makes or removes files, so the freed inode number is the lowest free
  // one, which the next new file is given.
  const fs::path image = root_ / "fs.img";
  const fs::path mounted = root_ / "fs";
  fs::create_directories(mounted);
  writeFile(image, "");
  fs::resize_file(image, 32 << 20);
  if (runTool({"/usr/sbin/mkfs.ext4", "-q", "-F", image.string()}).status != 0 ||
      runTool({"/usr/bin/mount", "-o", "loop", image.string(), mounted.string()}).status != 0) {
    GTEST_SKIP() << "this machine cannot mount a file system of the test's own on a loop device: "
                 << readFile(root_ / "tool.err");
  }
  struct Unmounted {
    fs::path at;
    ~Unmounted() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmounted{mounted};
  const std::vector<fs::path> folders = {mounted / "with-shell-flow", mounted / "without"};
  for (const fs::path& folder : folders) fs::create_directories(folder);
  startDaemon();
  FlowSource source = quietAllowing({folders[0] / "allowed", folders[1] / "allowed"});
  const Message drop{{"verdict", std::string("drop")}};
  const fs::path shell = fs::canonical("/bin/bash");
  int flows = 0;
  const auto newFlow = [&](pid_t pid) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", 0x30 + ++flows);
    return source.ask(newFlowTo(id, "updates.example", pid));
  };

  for (const fs::path& folder : folders) {
    const bool shellFlow = folder == folders[0];
    SCOPED_TRACE(folder.filename().string());
    const fs::path allowed = folder / "allowed";
    fs::copy_file("/bin/bash", allowed);
    struct stat allowedFile {};
    ASSERT_EQ(::stat(allowed.c_str(), &allowedFile), 0);
    const fs::path go = folder / "go";
    const fs::path next = folder / "next";
    const fs::path stage2 = folder / "stage2";
    writeFile(stage2, "while [ ! -e '" + next.string() + "' ]; do sleep 0.01; done\nexec \"$(cat '" + next.string() +
                          "')\" 600\n");
    Process process = Process::spawn({allowed.string(), "-c",
                                      "while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done; exec '" +
                                          shell.string() + "' '" + stage2.string() + "'"},
                                     {});
    ASSERT_GT(process.pid(), 0);
    ASSERT_TRUE(awaitExecutable(process.pid(), allowed));
    EXPECT_EQ(newFlow(process.pid()), kWatchVerdict);

    fs::remove(allowed);
    writeFile(go, "");
    ASSERT_TRUE(awaitExecutable(process.pid(), shell));
    if (shellFlow) {
      EXPECT_EQ(newFlow(process.pid()), drop);
    }

    // The inode is freed once the exec that left the file has ended; new
    // files, each keeping the inode number it was given, reach it then.
    fs::path reused;
    int made = 0;
    ASSERT_TRUE(eventually([&] {
      const fs::path candidate = folder / ("new-" + std::to_string(made++));
      const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
      struct stat madeFile {};
      const bool same = fd >= 0 && ::fstat(fd, &madeFile) == 0 && madeFile.st_dev == allowedFile.st_dev &&
                        madeFile.st_ino == allowedFile.st_ino;
      if (fd >= 0) ::close(fd);
      if (same) reused = candidate;
      return same;
    })) << "no new file was given the freed inode number (" << made << " made): this tested nothing";
    fs::copy_file("/bin/sleep", reused, fs::copy_options::overwrite_existing);
    writeFile(folder / "next.new", reused.string());
    fs::rename(folder / "next.new", next);
    ASSERT_TRUE(awaitExecutable(process.pid(), reused));

    EXPECT_EQ(newFlow(process.pid()), drop);
  }
  EXPECT_EQ(status()["drops"], nlohmann::json({{"quiet", 3}}));
}

// Waits until the main thread of the process has ended while the process runs
// on; false if it does not within the wait.
bool awaitMainThreadEnded(pid_t pid) {
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  return eventually([&] {
    std::error_code ec;
    return fs::read_symlink(exe, ec).empty() && ec && ::kill(pid, 0) == 0;
  });
}

TEST_F(DaemonE2E, AProcessWhoseMainThreadHasEndedIsStillJudgedByItsExecutable) {
  // Quiet mode allows a program whose main thread ends while another thread
  // runs on: one process ends it after a first flow, one before any.
  const fs::path allowed = root_ / "allowed";
  fs::copy_file(QF_MAIN_THREAD_ENDS, allowed);
  const fs::path go = root_ / "go";
  const fs::path now = root_ / "now";
  writeFile(now, "");
  Process later = Process::spawn({allowed.string(), go.string(), "600"}, {});
  Process early = Process::spawn({allowed.string(), now.string(), "600"}, {});
  ASSERT_GT(later.pid(), 0);
  ASSERT_GT(early.pid(), 0);
  ASSERT_TRUE(awaitExecutable(later.pid(), allowed));
  ASSERT_TRUE(awaitMainThreadEnded(early.pid()));

  startDaemon();
  FlowSource source = quietAllowing({allowed});
  EXPECT_EQ(source.ask(newFlowTo("00000000-0000-4000-8000-000000000041", "updates.example", later.pid())),
            kWatchVerdict);
  writeFile(go, "");
  ASSERT_TRUE(awaitMainThreadEnded(later.pid()));
  EXPECT_EQ(source.ask(newFlowTo("00000000-0000-4000-8000-000000000042", "updates.example", later.pid())),
            kWatchVerdict);
  EXPECT_EQ(source.ask(newFlowTo("00000000-0000-4000-8000-000000000043", "updates.example", early.pid())),
            kWatchVerdict);
  EXPECT_EQ(status()["drops"], nlohmann::json::object());
}

TEST_F(DaemonE2E, TheFlowToolPrintsVerdictsAndPushedMessages) {
  startDaemon();
  ASSERT_TRUE(request(apply(snapshot(1, R"([{"id":"r","hosts":["blocked.example"]}])"))));
  const std::string events =
      R"({"event":"newFlow","id":"00000000-0000-4000-8000-00000000000a","remote":"203.0.113.9","hostname":"x.blocked.example"})"
      "\n\n"
      R"({"event":"newFlow","id":"00000000-0000-4000-8000-00000000000b","remote":"192.168.1.20"})"
      "\n";
  const ToolRun run = runTool({QF_FLOWS_TOOL}, events);
  EXPECT_EQ(run.status, 0);
  std::vector<nlohmann::json> lines;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  std::vector<nlohmann::json> verdicts;
  bool sawSettings = false;
  for (const auto& line : lines) {
    if (line.value("event", "") == "settings") sawSettings = true;
    if (line.contains("verdict")) verdicts.push_back(line);
  }
  EXPECT_TRUE(sawSettings) << run.out;
  ASSERT_EQ(verdicts.size(), 2u) << run.out;
  EXPECT_EQ(verdicts[0], nlohmann::json({{"id", "00000000-0000-4000-8000-00000000000a"}, {"verdict", "drop"}}));
  EXPECT_EQ(verdicts[1], nlohmann::json({{"id", "00000000-0000-4000-8000-00000000000b"}, {"verdict", "allow"}}));

  // The source's going stopped the provider, which shows in the status before
  // the stop is logged.
  EXPECT_TRUE(eventually([&] { return status()["running"] == false; }));
  EXPECT_TRUE(eventually([&] {
    return readFile(root_ / "daemon.log").find("filter stopped, reason") != std::string::npos;
  })) << readFile(root_ / "daemon.log");
  EXPECT_NE(readFile(root_ / "daemon.log").find("filter stopped, reason 5"), std::string::npos)
      << readFile(root_ / "daemon.log");
}

TEST_F(DaemonE2E, AStopRemovesTheFlowSocketAsItDoesTheControlSocket) {
  startDaemon();
  ASSERT_TRUE(fs::exists(flowsPath_));
  // A source is connected, so the stop also has a running provider to stop.
  FlowSource source(connect(flowsPath_));
  ASSERT_TRUE(source.awaitPushed("settings"));
  EXPECT_EQ(stopDaemon(), 0);
  EXPECT_NE(readFile(root_ / "daemon.log").find("filter stopped, reason 1"), std::string::npos);
  EXPECT_FALSE(fs::exists(controlPath_));
  EXPECT_FALSE(fs::exists(flowsPath_));
}

// ---- a source that comes back while the last one's provider is stopping ----

// Waits until `file` holds `text`; false when it did not within the wait.
bool awaitText(const fs::path& file, const std::string& text) {
  return eventually([&] { return readFile(file).find(text) != std::string::npos; });
}

// The n-th of a run of flow ids.
std::string flowId(int n) {
  std::string id = "00000000-0000-4000-8000-000000000000";
  for (std::size_t at = id.size(); n > 0; n >>= 4) id[--at] = "0123456789abcdef"[n & 15];
  return id;
}

void DaemonE2E::countDropsForManyRules() {
  FlowSource source(connect(flowsPath_));
  ASSERT_TRUE(source.awaitPushed("settings"));
  auto ruleId = [](int n) {
    std::string id = "rule-" + std::to_string(n) + "-";
    return id + std::string(128 - id.size(), 'x');
  };
  // Snapshots of 128 rules, the most one may hold; the counts of earlier
  // snapshots' rules stay while there are no more than 20,000.
  constexpr int kRulesPerSnapshot = 128;
  for (int round = 0; round < 156; ++round) {
    std::string rules = "[";
    for (int n = round * kRulesPerSnapshot; n < (round + 1) * kRulesPerSnapshot; ++n) {
      rules += (rules.size() > 1 ? ",{\"id\":\"" : "{\"id\":\"") + ruleId(n) + R"(","hosts":["h)" + std::to_string(n) +
               R"(.example"]})";
    }
    const auto applied = request(apply(snapshot(round + 1, rules + "]")));
    ASSERT_TRUE(applied);
    ASSERT_EQ(messageBool(*applied, "applied"), true);
    std::vector<Message> flows;
    for (int n = round * kRulesPerSnapshot; n < (round + 1) * kRulesPerSnapshot; ++n) {
      flows.push_back(newFlowTo(flowId(n + 1), "h" + std::to_string(n) + ".example"));
    }
    for (const Message& verdict : source.askAll(std::move(flows))) {
      ASSERT_EQ(messageString(verdict, "verdict"), "drop");
    }
  }
}

// A source goes right after an install that queued a sweep of its flows,
// which the test holds at its first read of a signature: the source's
// provider stops behind that sweep, and the next source is admitted while the
// stop waits. It gets its provider only once the stop has run, and is then
// filtered in full: the status, the verdicts, and the cuts at the next install
// and at a lift's end.
TEST_F(DaemonE2E, ASourceBackDuringTheLastProvidersLongSweepIsFilteredInFull) {
  holdCalls(kSignatureReads);
  releaseCalls(kSignatureReads);
  startDaemon();
  const fs::path log = root_ / "daemon.log";
  // A rule that names an app by signing identifier: every judgement reads the
  // flow's signature.
  const std::string byApp = R"([{"id":"agent","app":{"signingIds":["com.example.agent"]},"hosts":["a.example"]}])";
  ASSERT_EQ(request(apply(snapshot(1, byApp))), (Message{{"ok", true}, {"applied", true}, {"seq", std::int64_t{1}}}));
  // Admitted now: its peer's signature is read before the reads are held.
  auto control = connect(controlPath_);
  ASSERT_TRUE(request(control, Message{{"op", std::string("status")}}, 1));

  constexpr int kFlows = 3;
  {
    FlowSource first(connect(flowsPath_));
    ASSERT_TRUE(first.awaitPushed("settings"));
    for (int i = 1; i <= kFlows; ++i) {
      ASSERT_EQ(first.ask(newFlowTo(flowId(i), "h" + std::to_string(i) + ".example")), kWatchVerdict);
    }
    const std::size_t readsBefore = callsBegun(kSignatureReads);
    releaseCalls(kSignatureReads, readsBefore);
    const std::string otherHost =
        R"([{"id":"agent","app":{"signingIds":["com.example.agent"]},"hosts":["b.example"]}])";
    ASSERT_EQ(request(control, apply(snapshot(2, otherHost)), 2),
              (Message{{"ok", true}, {"applied", true}, {"seq", std::int64_t{2}}}));
    ASSERT_TRUE(eventually([&] { return callsBegun(kSignatureReads) > readsBefore; }))
        << "the install's sweep never read a signature";
  }
  // Only one source is admitted at a time: the next comes once the daemon has
  // seen this one go.
  ASSERT_TRUE(awaitText(log, "flow source disconnected"));
  const std::size_t logBefore = readFile(log).size();
  FlowSource second(connect(flowsPath_));
  ASSERT_TRUE(eventually([&] { return readFile(log).find("flow source connected", logBefore) != std::string::npos; }));
  ASSERT_EQ(readFile(log).find("filter stopped, reason 5"), std::string::npos)
      << "the last provider had stopped before the next source came: this tested nothing";
  releaseCalls(kSignatureReads);
  ASSERT_TRUE(second.awaitPushed("settings"));
  // Everything below holds after the last provider's stop, whenever it ran.
  ASSERT_TRUE(awaitText(log, "filter stopped, reason 5"));

  // The next install cuts the flow it names at once, and the other when its
  // lift ends, a few seconds on; data for that flow passes while the lift
  // lasts. Should a busy machine bring the data only after the lift's end, it
  // is dropped with the flow, and the install is made again, with new flows
  // and a lift twice as long, until the data comes in time.
  std::vector<std::string> stale;
  // The next cut pushed, passing over those of flows left by earlier rounds.
  auto nextCut = [&]() -> std::optional<std::string> {
    for (;;) {
      auto cut = second.awaitPushed("cut");
      if (!cut) return std::nullopt;
      const std::string id = messageString(*cut, "id").value_or("");
      if (std::find(stale.begin(), stale.end(), id) == stale.end()) return id;
    }
  };
  bool lifted = false;
  for (int seq = 3, liftSeconds = 3; !lifted; ++seq, liftSeconds *= 2) {
    SCOPED_TRACE("a lift of " + std::to_string(liftSeconds) + " s");
    ASSERT_LE(liftSeconds, testing::kHang.count() / 1000) << "the data never came while its flow was lifted";
    const std::string cutHost = "cut-" + std::to_string(seq) + ".example";
    const std::string liftHost = "lift-" + std::to_string(seq) + ".example";
    const std::string cutId = flowId(kFlows + 2 * seq);
    const std::string liftId = flowId(kFlows + 2 * seq + 1);
    // A verdict means the new provider has started.
    ASSERT_EQ(second.ask(newFlowTo(cutId, cutHost)), kWatchVerdict);
    ASSERT_EQ(second.ask(newFlowTo(liftId, liftHost)), kWatchVerdict);
    const auto state = status();
    ASSERT_EQ(state["running"], true);
    ASSERT_EQ(state["filtering"], true);

    const std::int64_t liftEnd =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        liftSeconds;
    const std::string cutAndLift = R"({"v":2,"seq":)" + std::to_string(seq) + R"(,"rules":[{"id":"cut","hosts":[")" +
                                   cutHost + R"("]},{"id":"lift","hosts":[")" + liftHost + R"("],"allowUntil":)" +
                                   std::to_string(liftEnd) + "}]}";
    ASSERT_EQ(request(apply(cutAndLift)), (Message{{"ok", true}, {"applied", true}, {"seq", std::int64_t{seq}}}));
    const auto cut = nextCut();
    ASSERT_TRUE(cut) << "no cut at the install";
    EXPECT_EQ(*cut, cutId);
    const Message data = second.ask(Message{{"event", std::string("data")},
                                            {"id", liftId},
                                            {"direction", std::string("outbound")},
                                            {"bytes", std::int64_t{1}}});
    const std::int64_t answeredAt =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    if (answeredAt < liftEnd) {
      EXPECT_EQ(data, (Message{{"verdict", std::string("pass")},
                               {"passBytes", std::int64_t{1048577}},
                               {"peekBytes", std::int64_t{1}}}))
          << "still lifted";
    }
    if (messageString(data, "verdict") == "drop") {
      ASSERT_GE(answeredAt, liftEnd) << "dropped while lifted";
      // Its lift's end may have cut it before the data came.
      stale.push_back(liftId);
      continue;
    }
    const auto liftCut = nextCut();
    ASSERT_TRUE(liftCut) << "no cut at the lift's end";
    EXPECT_EQ(*liftCut, liftId);
    lifted = true;
  }
  EXPECT_EQ(stopDaemon(), 0);
}

TEST_F(DaemonE2E, AFlowToolTurnedAwayEndsWithAnError) {
  startDaemon();
  FlowSource admitted(connect(flowsPath_));
  ASSERT_TRUE(admitted.awaitPushed("settings"));

  // Input that never ends: the pipe is held open for writing here.
  const fs::path pipe = root_ / "events.fifo";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << std::strerror(errno);
  const int writeEnd = ::open(pipe.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writeEnd, 0) << std::strerror(errno);
  writeFile(root_ / "events.jsonl", R"({"event":"newFlow","id":"00000000-0000-4000-8000-0000000000e1"})"
                                    "\n");
  struct Case {
    std::string name;
    std::string input;  // empty: none at all
  };
  const std::vector<Case> cases = {
      {"input left open", pipe.string()},
      {"no input", ""},
      {"an event", (root_ / "events.jsonl").string()},
  };
  for (const Case& c : cases) {
    const fs::path out = root_ / "tool.out";
    const fs::path err = root_ / "tool.err";
    fs::remove(err);
    Process tool = Process::spawn({QF_FLOWS_TOOL}, env_, c.input, out.string(), err.string());
    EXPECT_EQ(tool.wait(), 2) << c.name;
    EXPECT_EQ(readFile(out), "") << c.name;
    EXPECT_NE(readFile(err).find("net-filter-flows: the filter closed the connection before sending the settings"),
              std::string::npos)
        << c.name << ": " << readFile(err);
  }
  ::close(writeEnd);

  // The admitted source is served as before.
  EXPECT_EQ(admitted.ask(newFlowTo(flowId(1), "x.example")), (Message{{"verdict", std::string("allow")}}));
  EXPECT_EQ(stopDaemon(), 0);
}

TEST_F(DaemonE2E, ASourceThatHasEndedNeverKeepsOutTheNext) {
  startDaemon();
  // Each source is admitted, is answered one event and goes; the next
  // connects at once.
  constexpr int kReconnects = 300;
  int turnedAway = 0;
  for (int i = 1; i <= kReconnects; ++i) {
    FlowSource source(connect(flowsPath_));
    if (!source.awaitPushed("settings")) {
      ++turnedAway;
      continue;
    }
    EXPECT_EQ(source.ask(newFlowTo(flowId(i), "x.example")), (Message{{"verdict", std::string("allow")}}));
  }
  EXPECT_EQ(turnedAway, 0) << "of " << kReconnects << " sources that connected right after the last";

  // The same with the tool, run back to back.
  constexpr int kRuns = 100;
  int failedRuns = 0;
  for (int i = 1; i <= kRuns; ++i) {
    const ToolRun run = runTool({QF_FLOWS_TOOL}, R"({"event":"newFlow","id":")" + flowId(i) + "\"}\n");
    failedRuns += run.status != 0;
  }
  EXPECT_EQ(failedRuns, 0) << "of " << kRuns << " runs; the last error: " << readFile(root_ / "tool.err");
  EXPECT_EQ(stopDaemon(), 0);
}

TEST_F(DaemonE2E, AFlowToolClosedBeforeItsSettingsSaysSo) {
  // Stands in for a filter that admits the source and holds its event until
  // its last provider has stopped, but is stopped itself first.
  std::atomic<LocalSocketServer*> filter{nullptr};
  LocalSocketServer::Callbacks callbacks;
  callbacks.frame = [&](LocalSocketServer::ConnectionId id, Frame) {
    if (LocalSocketServer* server = filter.load()) server->close(id);
  };
  std::string error;
  const auto server = LocalSocketServer::listen(flowsPath_, callbacks, error);
  ASSERT_TRUE(server) << error;
  filter = server.get();
  const ToolRun run = runTool({QF_FLOWS_TOOL}, R"({"event":"newFlow","id":")" + flowId(1) + "\"}\n");
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  const std::string said = readFile(root_ / "tool.err");
  EXPECT_NE(said.find("net-filter-flows: the filter closed the connection before sending the settings"),
            std::string::npos)
      << said;
}

TEST_F(DaemonE2E, TheFlowToolWithAStandardStreamClosedNeitherHangsNorWritesIntoItsConnection) {
  startDaemon();
  std::string threeEvents;
  for (int i = 1; i <= 3; ++i) threeEvents += R"({"event":"newFlow","id":")" + flowId(i) + "\"}\n";
  struct Case {
    std::string name;
    int closed;
    std::string input;
    int status;
    std::string out;  // in the output when it can be written
    std::string err;  // in standard error when it can be written
  };
  const std::vector<Case> cases = {
      // A closed input is an empty one.
      {"input", STDIN_FILENO, "", 0, R"("event":"settings")", ""},
      {"output, three events", STDOUT_FILENO, threeEvents, 2, "", "net-filter-flows: cannot write the output: "},
      {"output, no input", STDOUT_FILENO, "", 2, "", "net-filter-flows: cannot write the output: "},
      // The skipped line's message goes nowhere, not into the connection.
      {"error", STDERR_FILENO, "not json\n" + threeEvents, 1, R"("verdict":"allow")", ""},
  };
  const fs::path in = root_ / "tool.in";
  const fs::path out = root_ / "tool.out";
  const fs::path err = root_ / "tool.err";
  for (const Case& c : cases) {
    writeFile(in, c.input);
    fs::remove(err);
    Process tool = Process::spawn({QF_FLOWS_TOOL}, env_, in.string(), out.string(), err.string(), c.closed);
    EXPECT_EQ(tool.wait(), c.status) << c.name << " closed: " << readFile(err);
    if (c.closed != STDOUT_FILENO) {
      EXPECT_NE(readFile(out).find(c.out), std::string::npos) << c.name << " closed: " << readFile(out);
    }
    if (c.closed != STDERR_FILENO) {
      EXPECT_EQ(readFile(err).rfind(c.err, 0), 0u) << c.name << " closed: " << readFile(err);
    }
  }
  EXPECT_EQ(stopDaemon(), 0);
}

// ---- load and faults ----

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
std::int64_t procStatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

// The tests that load the daemon: floods, many peers, large statuses, memory
// read from /proc. They run one at a time (daemon_e2e.cmake gives them a lock
// of their own), beside the light tests only. Each decides by what the daemon
// did: it runs until what it needs has happened, a count of replies or closes
// or bytes, and compares clients with each other, never with the clock.
class DaemonLoadE2E : public DaemonE2E {
 protected:
  // Waits until the daemon has carried out every message it had taken: the
  // control queue carries them out in turn, and this one's answer comes after
  // theirs. It is a few bytes, so it frees next to nothing itself.
  void awaitMessagesTaken() {
    EXPECT_EQ(request(Message{{"op", std::string("none")}}),
              (Message{{"ok", false}, {"error", std::string("unknown op")}}));
  }

  // Asks for the status, which must be of more than 5 MB, and waits until
  // what building it freed has gone back to the system; the daemon then holds
  // about what it held before.
  ::testing::AssertionResult largeStatusBuiltAndGivenBack() {
    const std::int64_t before = procStatusKiB(daemonProcess_.pid(), "VmRSS");
    const std::size_t bytes = status().dump().size();
    if (bytes <= 5'000'000) return ::testing::AssertionFailure() << "a status of " << bytes << " bytes";
    std::int64_t more = 0;
    if (eventually([&] {
          more = procStatusKiB(daemonProcess_.pid(), "VmRSS") - before;
          return more < 8 * 1024;
        })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "what building a status freed never went back: " << more
                                         << " KiB more than before";
  }

  // The size of the status reply as the daemon frames it now; 0 when none came.
  std::int64_t statusReplyBytes() {
    const auto reply = request(Message{{"op", std::string("status")}});
    return reply ? static_cast<std::int64_t>(encodeFrame(Frame{FrameKind::reply, 1, *reply}).size()) : 0;
  }
};

// One rule naming 55,000 hosts: a snapshot of about 1 MiB, within its
// limits of size and entries, slow to parse.
std::string hostsSnapshot(int seq) {
  std::string hosts;
  for (int n = 0; n < 55'000; ++n) {
    const std::string number = std::to_string(n);
    hosts += (n ? ",\"h" : "\"h") + std::string(6 - number.size(), '0') + number + ".example\"";
  }
  return snapshot(seq, R"([{"id":"crowd","hosts":[)" + hosts + "]}]");
}

std::string statusFrame(std::uint64_t serial = 1) {
  return encodeFrame(Frame{FrameKind::request, serial, Message{{"op", std::string("status")}}});
}

// Peers on connections of their own, each sending `bytes` (over and over when
// `repeat`) and reading nothing, until stopped. Their writes never block, so
// they stop at once even once the daemon has stopped taking their bytes; they
// also stop when the daemon grows by more than `runawayKiB`, so that a daemon
// that cannot hold them back does not take the machine down with it.
class Flood {
 public:
  Flood(const std::string& path, int peers, std::string bytes, bool repeat, pid_t daemon, std::int64_t runawayKiB)
      : bytes_(std::move(bytes)) {
    for (int i = 0; i < peers; ++i) {
      std::string error;
      auto client = LocalSocketClient::connect(path, error);
      if (!client) {
        ADD_FAILURE() << error;
        break;
      }
      peers_.push_back(std::move(*client));
    }
    const std::int64_t start = procStatusKiB(daemon, "VmRSS");
    thread_ = std::thread([this, repeat, daemon, start, runawayKiB] {
      std::vector<std::size_t> offsets(peers_.size(), 0);
      std::vector<pollfd> fds;
      while (!stop_) {
        fds.clear();
        for (std::size_t i = 0; i < peers_.size(); ++i) {
          if (repeat || offsets[i] < bytes_.size()) fds.push_back({peers_[i].fd(), POLLOUT, 0});
        }
        if (fds.empty()) break;
        ::poll(fds.data(), fds.size(), 20);
        for (std::size_t i = 0, f = 0; i < peers_.size() && f < fds.size(); ++i) {
          if (fds[f].fd != peers_[i].fd()) continue;
          if ((fds[f++].revents & POLLOUT) == 0) continue;
          const ssize_t n = ::send(peers_[i].fd(), bytes_.data() + offsets[i], bytes_.size() - offsets[i],
                                   MSG_DONTWAIT | MSG_NOSIGNAL);
          if (n <= 0) continue;
          sent_ += n;
          offsets[i] += static_cast<std::size_t>(n);
          if (repeat) offsets[i] %= bytes_.size();
        }
        if (procStatusKiB(daemon, "VmRSS") - start > runawayKiB) {
          runaway_ = true;
          break;
        }
      }
    });
  }

  ~Flood() { stop(); }

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Closes every peer's connection.
  void leave() {
    stop();
    peers_.clear();
  }

  std::int64_t sent() const { return sent_; }

  // How many of the peers' messages the daemon has answered so far, with
  // replies of `replyBytes` each: the peers read none, so all wait in their
  // sockets.
  std::int64_t answered(std::size_t replyBytes) const {
    std::int64_t bytes = 0;
    for (const auto& peer : peers_) {
      int unread = 0;
      if (::ioctl(peer.fd(), SIOCINQ, &unread) == 0) bytes += unread;
    }
    return bytes / static_cast<std::int64_t>(replyBytes);
  }
  bool runaway() const { return runaway_; }

 private:
  const std::string bytes_;
  std::vector<LocalSocketClient> peers_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> sent_{0};
  std::atomic<bool> runaway_{false};
  std::thread thread_;
};

// How a client that reads its replies as it goes was served.
struct Served {
  int asked = 0;
  int unanswered = 0;
  std::int64_t slowestMs = 0;
};

// Asks for the status on `client` and notes how long the reply took; none
// within `timeoutMs` counts as unanswered.
void timedStatus(LocalSocketClient& client, std::uint64_t serial, Served& served, int timeoutMs = kWaitMs) {
  ++served.asked;
  const auto asked = std::chrono::steady_clock::now();
  if (!client.send(Frame{FrameKind::request, serial, Message{{"op", std::string("status")}}})) {
    ++served.unanswered;
    return;
  }
  auto reply = client.receive(timeoutMs);
  if (!reply || reply->serial != serial || messageBool(reply->body, "ok") != true) {
    ++served.unanswered;
    return;
  }
  served.slowestMs = std::max<std::int64_t>(
      served.slowestMs,
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count());
}

// Asks for the status on `client` every `every`, with the serials after
// `serial`, at least `atLeast` times and then until `done` holds; or until
// `flood` has run away, or `done` has not come within the wait. How it was
// served.
Served statusesUntil(LocalSocketClient& client, std::uint64_t& serial, const std::function<bool()>& done,
                     std::chrono::milliseconds every, const Flood* flood = nullptr, int atLeast = 1) {
  Served served;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!(flood && flood->runaway()) && (served.asked < atLeast || !done()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(every);
    timedStatus(client, ++serial, served);
  }
  return served;
}

// Waits for the daemon to end the connection: true once the stream has ended
// (whatever was still to read is read and dropped, and counted in `read` when
// given), false when it is still open after `timeoutMs`.
bool streamEnds(int fd, int timeoutMs, std::size_t* read = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buffer[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return true;
    if (read) *read += static_cast<std::size_t>(n);
  }
}

// How many of the daemon's closes a log line of `text` stands for: one, or
// one and the count of those it gathered since the last such line.
int closesLogged(const std::string& log, const std::string& text) {
  int closes = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
    const std::size_t end = log.find('\n', at);
    const std::string line = log.substr(at, end - at);
    const std::size_t more = line.find("(and ");
    closes += 1 + (more == std::string::npos ? 0 : std::atoi(line.c_str() + more + 5));
  }
  return closes;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers keep freed memory aside on purpose: the floods stop only a
// runaway daemon, and the figures are kept.
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif

// All the daemon holds for its control peers together, whatever they send:
// 16 KiB of input each and 16 MiB more among them, 8 messages in hand and
// 32 MiB of unread replies in all, beside one connection's own unread replies.
// With room for the allocator, far below what an unbounded queue reaches in a
// second.
constexpr std::int64_t kControlBoundKiB = 128 * 1024;
// What a runaway daemon may reach before a flood stops: under the sanitizers,
// which keep freed memory aside, only a daemon that grows without bound.
constexpr std::int64_t kRunawayKiB = kMeasuresMemory ? kControlBoundKiB : 1024 * 1024;

TEST_F(DaemonLoadE2E, EightClientsOfAThousandRequestsEachAreAllAnsweredInOrder) {
  // The saves go to memory: this measures the channel, not the disk.
  char pattern[] = "/dev/shm/qf-daemon-e2e-XXXXXX";
  const bool inMemory = fs::exists("/dev/shm") && ::mkdtemp(pattern) != nullptr;
  if (inMemory) env_[1] = std::string("XDG_DATA_HOME=") + pattern;
  startDaemon();
  constexpr int kClients = 8;
  constexpr int kRequests = 1000;
  std::atomic<std::int64_t> nextSeq{1};
  std::atomic<int> answered{0};
  std::atomic<int> outOfOrder{0};
  std::atomic<int> failed{0};

  const std::int64_t before = procStatusKiB(daemonProcess_.pid(), "VmRSS");
  std::vector<std::thread> clients = controlClients(kClients, failed, [&](LocalSocketClient& client) {
    // Everything is sent before anything is read, so the replies queue up
    // behind each other on the connection.
    std::thread writer([&] {
      for (int i = 1; i <= kRequests; ++i) {
        Message body;
        switch (i % 3) {
          case 0:
            body = Message{{"op", std::string("status")}};
            break;
          case 1:
            body = apply(snapshot(static_cast<int>(nextSeq++)));
            break;
          default:
            body = Message{{"op", std::string("clear")}};
        }
        if (!client.send(Frame{FrameKind::request, static_cast<std::uint64_t>(i), body})) return;
      }
    });
    for (int i = 1; i <= kRequests; ++i) {
      auto reply = client.receive(kWaitMs);
      if (!reply) break;
      if (reply->serial != static_cast<std::uint64_t>(i)) ++outOfOrder;
      if (messageBool(reply->body, "ok") == true) ++answered;
    }
    writer.join();
  });
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(outOfOrder.load(), 0);
  EXPECT_EQ(answered.load(), kClients * kRequests);
  EXPECT_TRUE(daemonProcess_.running());
  // The most it held at any moment, not what it holds once they are done.
  const std::int64_t peak = procStatusKiB(daemonProcess_.pid(), "VmHWM");
  RecordProperty("rss_before_kib", std::to_string(before));
  RecordProperty("rss_peak_kib", std::to_string(peak));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers keep freed memory aside on purpose; only the figures are kept.
#else
  EXPECT_LT(peak - before, 64 * 1024) << "resident memory went from " << before << " KiB to a peak of " << peak
                                      << " KiB";
#endif
  EXPECT_EQ(stopDaemon(), 0);
  if (inMemory) fs::remove_all(pattern);
}

TEST_F(DaemonLoadE2E, AClientThatNeverReadsNeitherGrowsTheDaemonNorHoldsUpOthers) {
  // All the daemon keeps for a client that sends status messages and reads
  // nothing: one message in hand, 16 KiB of input with a partial frame,
  // and replies it has not read, which stop its messages being read once they
  // reach 1 MiB (a status reply here is well under 1 KiB). 8 MiB is far above
  // that, with room for the allocator, and below the 32 MiB of unread replies
  // past which no message of anyone is taken, which would hold the daemon
  // back too, but later.
  constexpr std::int64_t kBoundKiB = 8 * 1024;
  struct Attack {
    std::string name;
    FrameKind kind;
  };
  const std::vector<Attack> attacks = {
      {"requests", FrameKind::request},  // replies pile up unread
      {"oneway", FrameKind::oneway},     // nothing to reply: only the queue could grow
  };
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.name);
    startDaemon();
    ASSERT_TRUE(request(apply(snapshot(3))));
    const pid_t daemon = daemonProcess_.pid();
    const std::int64_t before = procStatusKiB(daemon, "VmRSS");

    std::string burst;
    for (std::uint64_t i = 1; i <= 4096; ++i) {
      burst += encodeFrame(Frame{attack.kind, i, Message{{"op", std::string("status")}}});
    }
    // Under the sanitizers this only stops a runaway attack.
    Flood attacker(controlPath_, 1, burst, true, daemon, kMeasuresMemory ? kBoundKiB : kRunawayKiB);

    // A good client is answered while the attack runs, again and again: a
    // dozen times, and until the attacker has sent more than a connection may
    // hold of its input.
    auto good = connect(controlPath_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    std::uint64_t serial = 0;
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      auto reply = request(good, Message{{"op", std::string("status")}}, ++serial);
      if (!reply) {
        ADD_FAILURE() << "no status reply during the attack (request " << serial << ")";
        break;
      }
      EXPECT_EQ(nlohmann::json::parse(messageString(*reply, "json").value_or("{}"))["seq"], 3);
    } while ((serial < 12 || attacker.sent() <= 64 * 1024) && !attacker.runaway() &&
             std::chrono::steady_clock::now() < deadline);
    attacker.leave();
    EXPECT_FALSE(attacker.runaway()) << "the daemon grew without bound";
    EXPECT_GT(attacker.sent(), 64 * 1024) << "the attack sent little: it tested nothing";

    // And after it.
    EXPECT_EQ(status()["seq"], 3);
    const std::int64_t peak = procStatusKiB(daemon, "VmHWM");
    RecordProperty(attack.name + "_rss_before_kib", std::to_string(before));
    RecordProperty(attack.name + "_rss_peak_kib", std::to_string(peak));
    RecordProperty(attack.name + "_bytes_sent", std::to_string(attacker.sent()));
    if (kMeasuresMemory) {
      EXPECT_LT(peak - before, kBoundKiB) << "resident memory went from " << before << " KiB to a peak of " << peak
                                          << " KiB";
    }
    EXPECT_TRUE(daemonProcess_.running());
    EXPECT_EQ(stopDaemon(), 0);
  }
}

std::string lengthPrefix(std::uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}

// A frame whose body is the given MessagePack bytes.
std::string rawFrame(const std::string& body) { return lengthPrefix(static_cast<std::uint32_t>(body.size())) + body; }

TEST_F(DaemonLoadE2E, AStormOfBrokenConnectionsLeavesTheDaemonServing) {
  startDaemon();
  ASSERT_TRUE(request(apply(snapshot(11))));
  const std::string good = encodeFrame(Frame{FrameKind::request, 1, Message{{"op", std::string("status")}}});

  struct Fault {
    std::string bytes;
    bool leaveMidFrame = false;  // we close first; otherwise the daemon must
  };
  std::vector<Fault> faults = {
      {lengthPrefix(0xFFFFFFFFu)},                                   // a 4 GiB frame
      {lengthPrefix(static_cast<std::uint32_t>(kMaxFrameBytes + 1))},  // just over the bound
      {rawFrame(""s)},                                                // empty body
      {rawFrame("\xc1"s)},                                            // a byte MessagePack never uses
      {rawFrame("\x93\x00\x01"s)},                                    // array of 3, cut short
      {rawFrame("\x80"s)},                                            // a map, not an array
      {rawFrame("\x92\x00\x01"s)},                                    // array of 2
      {rawFrame("\x93\x07\x01\x80"s)},                                // kind 7
      {rawFrame("\x93\x00\xff\x80"s)},                                // negative serial
      {rawFrame("\x93\x00\x01\x81\x01\xa1x"s)},                       // integer key
      {rawFrame("\x93\x00\x01\x81\xa2op\x91\xa1x"s)},                 // array value
      {rawFrame("\x93\x00\x01\x81\xa2op\xcb\x3f\xf0\0\0\0\0\0\0"s)},  // float value
      {rawFrame("\x93\x00\x01\x81\xa2op\xc0"s)},                      // nil value
      {rawFrame("\x93\x00\x01\x81\xa2op\xd4\x01\x00"s)},  // ext value
      {rawFrame("\x93\x00\x01\x80trailing"s)},   // bytes after the value
      {encodeFrame(Frame{FrameKind::reply, 1, Message{{"op", std::string("status")}}})},  // a reply to nothing
      {good.substr(0, good.size() - 3), true},                       // truncated body
      {good.substr(0, 2), true},                                     // inside the length
  };
  std::mt19937 random(12345);
  for (int i = 0; i < 200; ++i) {
    std::string noise(1 + random() % 300, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    // Noise may read as the start of a frame still waiting for its bytes.
    faults.push_back({noise, true});
  }

  // Several rounds of many connections at once.
  std::atomic<int> answered{0};
  std::atomic<int> leftOpen{0};
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> storm;
    for (std::size_t start = 0; start < faults.size(); start += 32) {
      storm.emplace_back([&, start] {
        // All of this thread's connections are open at once.
        std::vector<std::pair<std::size_t, LocalSocketClient>> open;
        for (std::size_t i = start; i < std::min(start + 32, faults.size()); ++i) {
          std::string error;
          auto client = LocalSocketClient::connect(controlPath_, error);
          if (client) open.emplace_back(i, std::move(*client));
        }
        for (auto& [i, client] : open) client.sendRaw(faults[i].bytes);
        for (auto& [i, client] : open) {
          if (faults[i].leaveMidFrame) continue;
          // The daemon closes the connection without a reply.
          std::size_t replyBytes = 0;
          if (!streamEnds(client.fd(), kWaitMs, &replyBytes)) ++leftOpen;
          if (replyBytes > 0) ++answered;
        }
      });
    }
    for (auto& t : storm) t.join();
  }
  EXPECT_EQ(answered.load(), 0);
  EXPECT_EQ(leftOpen.load(), 0) << "connections that sent what is no frame were not closed";
  EXPECT_TRUE(daemonProcess_.running());

  // A good client is still served, and nothing changed.
  const auto after = status();
  EXPECT_EQ(after["seq"], 11);
  EXPECT_EQ(stopDaemon(), 0);
}

// ---- a slow disk ----

// The seq of the snapshot saved in `file`; -1 when it holds none.
std::int64_t savedSeq(const fs::path& file) {
  const auto saved = nlohmann::json::parse(readFile(file), nullptr, false);
  return saved.is_object() ? saved.value("seq", std::int64_t{-1}) : -1;
}

// Several clients install snapshots of about 1 MiB one after another, each
// reading its reply, while the disk holds the first save: the disk is behind
// by every install but the first, on any machine. A save that has not started
// gives way to a newer one, so the daemon holds a few copies of a snapshot at
// most, a client asking for status is answered throughout, a stop waits for
// at most the save under way and the last one, and the file then holds the
// last snapshot installed.
TEST_F(DaemonLoadE2E, SnapshotsInstalledFasterThanTheDiskSavesNeitherGrowTheDaemonNorHoldUpItsStop) {
  holdCalls(kSyncs);
  startDaemon();
  const fs::path saved = root_ / "data" / kExtensionId / "snapshot.json";
  const std::string pad(1'000'000, 'x');
  auto large = [&pad](std::int64_t seq) {
    return snapshot(static_cast<int>(seq), R"([{"id":"r1","hosts":["blocked.example"]}],"pad":")" + pad + "\"");
  };
  ASSERT_EQ(request(apply(large(1))), (Message{{"ok", true}, {"applied", true}, {"seq", std::int64_t{1}}}));
  ASSERT_TRUE(eventually([&] { return callsBegun(kSyncs) == 1; })) << "the first save never reached the disk";
  const pid_t daemon = daemonProcess_.pid();
  const std::int64_t before = procStatusKiB(daemon, "VmHWM");

  // Installs answered while the first save is held. Were each kept for a
  // save of its own, they would take more memory than the bound below; under
  // the sanitizers, which keep freed memory aside, the syncs of the stop show
  // it alone.
  constexpr int kInstalls = kMeasuresMemory ? 96 : 16;
  constexpr int kClients = 4;
  std::atomic<std::int64_t> nextSeq{2};
  std::atomic<std::int64_t> lastApplied{1};
  std::atomic<int> installed{0};
  std::atomic<int> failed{0};
  std::atomic<int> done{0};
  std::vector<std::thread> clients = controlClients(kClients, failed, [&](LocalSocketClient& client) {
    for (std::uint64_t serial = 1; installed < kInstalls; ++serial) {
      const std::int64_t seq = nextSeq++;
      auto reply = request(client, apply(large(seq)), serial);
      if (!reply || messageBool(*reply, "ok") != true) {
        ++failed;
        break;
      }
      // Clients race each other, so a snapshot may meet a newer one in force.
      if (messageBool(*reply, "applied") == true) {
        ++installed;
        std::int64_t seen = lastApplied.load();
        while (seen < seq && !lastApplied.compare_exchange_weak(seen, seq)) {
        }
      }
    }
    ++done;
  });

  // A good client asks for the status meanwhile, a dozen times at least, all
  // while the disk holds the save, and is answered every time.
  auto good = connect(controlPath_);
  std::uint64_t serial = 0;
  const Served served = statusesUntil(
      good, serial, [&] { return done + failed == kClients; }, std::chrono::milliseconds(10), nullptr, 12);
  for (auto& t : clients) t.join();
  EXPECT_EQ(served.unanswered, 0) << "of " << served.asked;
  EXPECT_EQ(failed.load(), 0);
  ASSERT_GE(installed.load(), kInstalls) << "the installs behind the held save never happened: this tested nothing";
  ASSERT_EQ(callsBegun(kSyncs), 1u) << "the disk let the first save go while the installs were answered";
  const std::int64_t peak = procStatusKiB(daemon, "VmHWM");

  // Each save syncs the file and its folder: the save under way, whose first
  // sync is held, and the last one make four syncs in all.
  daemonProcess_.signal(SIGTERM);
  releaseCalls(kSyncs);
  const int stopped = daemonProcess_.wait();
  const std::size_t syncs = callsBegun(kSyncs);
  const std::int64_t savedAtEnd = savedSeq(saved);
  RecordProperty("installed", std::to_string(installed.load()));
  RecordProperty("last_applied_seq", std::to_string(lastApplied.load()));
  RecordProperty("saved_seq", std::to_string(savedAtEnd));
  RecordProperty("syncs_in_stop", std::to_string(syncs - 1));
  RecordProperty("hwm_before_kib", std::to_string(before));
  RecordProperty("hwm_peak_kib", std::to_string(peak));
  RecordProperty("status_replies", std::to_string(served.asked));
  RecordProperty("slowest_status_reply_ms", std::to_string(served.slowestMs));
  std::cerr << installed << " installs behind the held save: peak " << peak - before << " KiB above the start, "
            << syncs - 1 << " syncs begun in the stop, " << served.asked << " statuses answered\n";
  EXPECT_EQ(stopped, 0);
  EXPECT_LE(syncs, 4u) << "the stop waited for " << syncs
                       << " syncs: more than the save under way and the last one";
  EXPECT_EQ(savedAtEnd, lastApplied.load());
  // The sanitizers keep freed memory aside on purpose; only the figures are kept.
  if (kMeasuresMemory) {
    EXPECT_LT(peak - before, 64 * 1024) << "peak resident memory went from " << before << " KiB to " << peak << " KiB";
  }
}


// ---- peers that crowd the control channel ----

TEST_F(DaemonLoadE2E, FloodsOfPipelinedMessagesNeitherGrowTheDaemonNorHoldUpAGoodClient) {
  struct Case {
    std::string name;
    int peers;
    std::string bytes;
    // One peer's share: a message in hand and 1 MiB of replies.
    std::int64_t boundKiB;
    // Whether the good client also installs a snapshot as large as the
    // flood's.
    bool ownSnapshot;
  };
  // Snapshots of about 1 MiB, slow to parse, so that the flood keeps the
  // daemon busy; quick to parse under the sanitizers, which parse ten times
  // slower, or the good client's own would wait minutes behind the flood's.
  auto largeSnapshot = [](int seq) {
    return kMeasuresMemory ? hostsSnapshot(seq) : snapshot(seq, R"([],"pad":")" + std::string(1'000'000, 'x') + "\"");
  };
  // None newer than the rules in force: parsed, then set aside, never saved.
  const std::string crowded = encodeFrame(Frame{FrameKind::request, 1, apply(largeSnapshot(5))});
  std::string statuses;
  for (std::uint64_t serial = 1; serial <= 256; ++serial) statuses += statusFrame(serial);
  // Messages that need no reply, of 16 KiB with their length and of one byte
  // more: what a connection holds of its input is the same, 16 KiB and what
  // it reads of the room kept for the byte more, 8 MiB for 500 of them.
  auto oneway = [](std::size_t bytes) {
    const std::string empty = encodeFrame(Frame{FrameKind::oneway, 1, Message{{"pad", std::string()}}});
    return encodeFrame(Frame{FrameKind::oneway, 1, Message{{"pad", std::string(bytes - empty.size() - 2, 'x')}}});
  };
  ASSERT_EQ(oneway(16 * 1024).size(), 16u * 1024);
  const std::vector<Case> cases = {
      {"500 peers, 16,384-byte messages", 500, oneway(16 * 1024), 24 * 1024, false},
      {"500 peers, 16,385-byte messages", 500, oneway(16 * 1024 + 1), 24 * 1024, false},
      {"one peer, snapshots", 1, crowded, 32 * 1024, true},
      {"50 peers, snapshots", 50, crowded, kControlBoundKiB, true},
      {"500 peers, snapshots", 500, crowded, kControlBoundKiB, true},
      {"500 peers, status", 500, statuses, kControlBoundKiB, true},
  };
  for (const Case& flood : cases) {
    SCOPED_TRACE(flood.name);
    // Each case's rules are newer than the last case's, which are saved.
    const int seq = 1000 * static_cast<int>(&flood - cases.data() + 1);
    startDaemon();
    ASSERT_TRUE(request(apply(snapshot(seq))));
    const pid_t daemon = daemonProcess_.pid();
    const std::int64_t before = procStatusKiB(daemon, "VmRSS");

    Flood peers(controlPath_, flood.peers, flood.bytes, true, daemon, kRunawayKiB);
    // A good client is answered while the flood goes on, a dozen times and
    // until the flood has sent a MiB at least; and right after it.
    auto good = connect(controlPath_);
    std::uint64_t serial = 0;
    const Served during = statusesUntil(
        good, serial, [&] { return peers.sent() > 1024 * 1024; }, std::chrono::milliseconds(250), &peers, 12);
    // Measured before the client's own rules, which take room of their own.
    const std::int64_t peak = procStatusKiB(daemon, "VmHWM");
    // Its own snapshot, as large as the flood's, is read whole and installed
    // while the flood goes on. The waits are bounded, so that a daemon that
    // never reads it fails the test rather than hanging it.
    std::int64_t applyMs = -1;
    std::int64_t aheadOfIt = -1;
    if (flood.ownSnapshot) {
      timeval limit{kWaitMs / 1000, 0};
      ::setsockopt(good.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      // The flood's replies: its snapshots are not newer than the rules in force.
      const std::size_t floodReply =
          encodeFrame(Frame{FrameKind::reply, 1, {{"ok", true}, {"applied", false}, {"seq", std::int64_t{seq}}}}).size();
      const std::int64_t answeredBefore = peers.answered(floodReply);
      const auto asked = std::chrono::steady_clock::now();
      std::optional<Message> applied;
      if (good.send(Frame{FrameKind::request, ++serial, apply(largeSnapshot(seq + 1))})) {
        if (auto reply = good.receive(kWaitMs)) applied = reply->body;
      }
      applyMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
      EXPECT_EQ(applied, (Message{{"ok", true}, {"applied", true}, {"seq", std::int64_t{seq + 1}}}));
      // Ahead of it come at most the 8 messages in hand and those for which
      // room was kept when it came, 15 at most in the 16 MiB: it reads as it
      // goes, so the next room and the next place are its own. Counted where
      // the flood's replies are all of one size: those to its snapshots.
      if (flood.bytes == crowded) {
        aheadOfIt = peers.answered(floodReply) - answeredBefore;
        EXPECT_LT(aheadOfIt, 32) << "flood messages carried out while it waited";
      }
    }
    peers.leave();
    Served after;
    auto fresh = connect(controlPath_);
    timedStatus(fresh, 1, after);

    RecordProperty(flood.name + ": apply_ms", std::to_string(applyMs));
    RecordProperty(flood.name + ": flood_messages_ahead_of_apply", std::to_string(aheadOfIt));
    RecordProperty(flood.name + ": hwm_growth_kib", std::to_string(peak - before));
    RecordProperty(flood.name + ": slowest_status_during_ms", std::to_string(during.slowestMs));
    RecordProperty(flood.name + ": status_after_ms", std::to_string(after.slowestMs));
    RecordProperty(flood.name + ": bytes_sent", std::to_string(peers.sent()));
    std::cerr << flood.name << ": peak " << peak - before << " KiB above the start, slowest status "
              << during.slowestMs << " ms during the flood (" << during.asked << " asked), apply " << applyMs
              << " ms behind " << aheadOfIt << " flood messages, " << after.slowestMs << " ms after it, " << peers.sent() / (1024 * 1024) << " MiB sent\n";
    EXPECT_FALSE(peers.runaway()) << "the daemon grew without bound";
    EXPECT_GT(peers.sent(), 1024 * 1024) << "the flood sent little: it tested nothing";
    EXPECT_EQ(during.unanswered, 0) << "of " << during.asked;
    EXPECT_EQ(after.unanswered, 0);
    if (kMeasuresMemory) {
      EXPECT_LT(peak - before, flood.boundKiB);
    }
    EXPECT_TRUE(daemonProcess_.running());
    EXPECT_EQ(stopDaemon(), 0);
  }
}

// Clients that have each sent a snapshot of about 1 MiB, and stay, leave the
// daemon no room kept for it, also when they have sent the first byte of a
// next message.
TEST_F(DaemonLoadE2E, ConnectionsThatOnceSentLargeMessagesKeepNoRoomForThem) {
  struct Case {
    std::string name;
    int clients;
    std::string after;
  };
  // Under the sanitizers, which keep freed memory aside, only the replies
  // are looked at, and a tenth of the clients show them.
  const int share = kMeasuresMemory ? 1 : 10;
  const std::vector<Case> cases = {
      {std::to_string(200 / share) + " clients", 200 / share, ""},
      {std::to_string(500 / share) + " clients, each with a byte of a next message", 500 / share,
       lengthPrefix(100).substr(0, 1)},
  };
  // Quick to parse, and not newer than the rules in force.
  const std::string pad(1'000'000, 'x');
  const std::string large = encodeFrame(Frame{FrameKind::request, 1, apply(snapshot(5, R"([],"pad":")" + pad + "\""))});
  for (const Case& senders : cases) {
    SCOPED_TRACE(senders.name);
    startDaemon();
    ASSERT_TRUE(request(apply(snapshot(1000))));
    const pid_t daemon = daemonProcess_.pid();
    const std::int64_t before = procStatusKiB(daemon, "VmRSS");
    std::vector<LocalSocketClient> clients;
    for (int i = 0; i < senders.clients; ++i) {
      clients.push_back(connect(controlPath_));
      ASSERT_TRUE(clients.back().sendRaw(large + senders.after));
      auto reply = clients.back().receive(kWaitMs);
      ASSERT_TRUE(reply);
      ASSERT_EQ(reply->body, (Message{{"ok", true}, {"applied", false}, {"seq", std::int64_t{1000}}}));
    }
    // Freed memory goes back to the system a moment later; the sanitizers
    // keep it aside on purpose.
    std::int64_t growth = 0;
    const bool cameBack = kMeasuresMemory && eventually([&] {
      growth = procStatusKiB(daemon, "VmRSS") - before;
      return growth < 32 * 1024;
    });
    RecordProperty(senders.name + ": rss_growth_kib", std::to_string(growth));
    std::cerr << senders.name << ": " << growth << " KiB more\n";
    if (kMeasuresMemory) {
      EXPECT_TRUE(cameBack) << growth << " KiB more than before the clients came";
    }
    EXPECT_EQ(stopDaemon(), 0);
  }
}

TEST_F(DaemonE2E, AClientThatShutsItsWritingEndGetsEveryReply) {
  startDaemon();
  int seq = 0;
  for (std::uint64_t count : {1, 5, 100}) {
    SCOPED_TRACE(count);
    auto client = connect(controlPath_);
    for (std::uint64_t serial = 1; serial <= count; ++serial) {
      ASSERT_TRUE(client.send(Frame{FrameKind::request, serial,
                                    serial % 2 ? apply(snapshot(++seq)) : Message{{"op", std::string("status")}}}));
    }
    ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
    std::uint64_t replies = 0;
    while (auto reply = client.receive(kWaitMs)) {
      EXPECT_EQ(reply->serial, ++replies);
      EXPECT_EQ(messageBool(reply->body, "ok"), true);
    }
    EXPECT_EQ(replies, count);
  }
  EXPECT_EQ(status()["seq"], seq);
  EXPECT_EQ(stopDaemon(), 0);
}

TEST_F(DaemonLoadE2E, ClientsThatWriteEverythingBeforeReadingAreClosedNotLeftWaiting) {
  startDaemon();
  ASSERT_TRUE(request(apply(snapshot(3))));
  const pid_t daemon = daemonProcess_.pid();
  const std::int64_t before = procStatusKiB(daemon, "VmRSS");

  // Each writes 10,000 status requests, one blocking write each, and only
  // then reads. Once the replies it leaves unread stop its requests being
  // read, its writes wait, until the daemon closes it.
  constexpr int kClients = 8;
  std::atomic<int> ended{0};
  std::atomic<int> wroteAll{0};
  std::atomic<int> done{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      std::string error;
      auto client = LocalSocketClient::connect(controlPath_, error);
      if (!client) {
        ++done;
        return;
      }
      // Bounds the wait, so that a daemon that never closes fails the test
      // rather than hanging it.
      timeval limit{kWaitMs / 1000, 0};
      ::setsockopt(client->fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      int written = 0;
      while (written < 10'000 && client->sendRaw(statusFrame(static_cast<std::uint64_t>(written) + 1))) ++written;
      if (written == 10'000) ++wroteAll;
      if (streamEnds(client->fd(), kWaitMs)) ++ended;
      ++done;
    });
  }
  // A client that reads as it goes is answered all the while, until every
  // one of them is done.
  auto good = connect(controlPath_);
  std::uint64_t serial = 0;
  const Served served = statusesUntil(good, serial, [&] { return done == kClients; }, std::chrono::milliseconds(250));
  for (auto& t : clients) t.join();
  const std::int64_t peak = procStatusKiB(daemon, "VmHWM");
  RecordProperty("hwm_growth_kib", std::to_string(peak - before));
  RecordProperty("slowest_status_ms", std::to_string(served.slowestMs));
  EXPECT_EQ(ended.load(), kClients) << "a client that wrote before reading was left waiting";
  EXPECT_LT(wroteAll.load(), kClients) << "no client's writes ever waited: this tested nothing";
  EXPECT_EQ(served.unanswered, 0) << "of " << served.asked;
  // Each close is logged, those that come within a second of the last line
  // as a count on the next.
  EXPECT_TRUE(eventually([&] {
    return closesLogged(readFile(root_ / "daemon.log"), "whose peer read none of its replies for 10 s") == kClients;
  })) << readFile(root_ / "daemon.log");
  if (kMeasuresMemory) {
    EXPECT_LT(peak - before, kControlBoundKiB);
  }
  EXPECT_EQ(status()["seq"], 3);
  EXPECT_EQ(stopDaemon(), 0);
}

// ---- clients that read their replies ----

// A control client on a connection and a thread of its own that keeps
// `pipelined` status requests ahead of the replies it has read, and reads
// them at `bytesPerSecond` (0: as fast as it can), until stopped or paced
// anew; with `ownNetwork`, from a network namespace of its own.
class StatusReader {
 public:
  StatusReader(const std::string& path, int pipelined, std::int64_t bytesPerSecond, bool ownNetwork = false)
      : bytesPerSecond_(bytesPerSecond), thread_([this, path, pipelined, ownNetwork] {
          // A namespace is a thread's own: only this one moves.
          if (ownNetwork && ::unshare(CLONE_NEWNET) != 0) {
            closed_ = true;
            return;
          }
          run(path, pipelined);
        }) {}
  ~StatusReader() { stop(); }

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Reads at `bytesPerSecond` from now on (0: as fast as it can).
  void pace(std::int64_t bytesPerSecond) { bytesPerSecond_ = bytesPerSecond; }

  int replies() const { return replies_; }
  std::int64_t bytesRead() const { return bytesRead_; }
  // Whether the daemon has closed the connection (or it could not connect),
  // seen as soon as it has, though replies may still wait in the socket.
  bool closed() const { return closed_; }
  // Whether a reply came out of the order asked.
  bool outOfOrder() const { return outOfOrder_; }
  // The longest wait from a request to its whole reply.
  std::int64_t slowestMs() const { return slowestMs_; }

  // What the daemon holds at least, at one moment, of the replies `readers`
  // have begun to read and is yet to write to them. A reply whose first bytes
  // a reader has read was built whole, and what the daemon has written of it
  // is what the reader has read and what waits in its socket; each reader is
  // held between two of its reads while its socket is looked at. A reader the
  // daemon has closed counts nothing.
  static std::int64_t heldAtLeast(const std::vector<StatusReader*>& readers) {
    std::vector<std::unique_lock<std::mutex>> held;
    for (StatusReader* reader : readers) held.emplace_back(reader->mutex_);
    std::int64_t bytes = 0;
    for (const StatusReader* reader : readers) {
      if (!reader->client_ || reader->unreadOfBegun_ == 0) continue;
      const int fd = reader->client_->fd();
      pollfd open{fd, POLLRDHUP, 0};
      int inSocket = 0;
      if (::poll(&open, 1, 0) != 0 || ::ioctl(fd, SIOCINQ, &inSocket) != 0) continue;
      bytes += std::max<std::int64_t>(0, reader->unreadOfBegun_ - inSocket);
    }
    return bytes;
  }

 private:
  using Clock = std::chrono::steady_clock;

  void run(const std::string& path, int pipelined) {
    {
      std::string error;
      auto client = LocalSocketClient::connect(path, error);
      if (!client) {
        closed_ = true;
        return;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      client_ = std::move(*client);
    }
    // The connection stays open until the reader goes, so that its socket is
    // never another's when looked at.
    LocalSocketClient& client = *client_;
    std::uint64_t asked = 0;
    std::uint64_t answered = 0;
    std::deque<Clock::time_point> askedAt;
    auto ask = [&] {
      askedAt.push_back(Clock::now());
      return client.sendRaw(statusFrame(++asked));
    };
    for (int i = 0; i < pipelined; ++i) {
      if (!ask()) {
        closed_ = true;
        return;
      }
    }
    FrameReader reader(kMaxReplyFrameBytes);
    std::int64_t bytesPerSecond = -1;
    Clock::time_point paceStart;
    std::int64_t readAtPaceStart = 0;
    std::vector<char> buffer(64 * 1024);
    while (!stop_) {
      if (bytesPerSecond != bytesPerSecond_) {
        bytesPerSecond = bytesPerSecond_;
        paceStart = Clock::now();
        readAtPaceStart = bytesRead_;
      }
      std::size_t want = buffer.size();
      if (bytesPerSecond > 0) {
        const double seconds = std::chrono::duration<double>(Clock::now() - paceStart).count();
        const auto allowed =
            static_cast<std::int64_t>(seconds * static_cast<double>(bytesPerSecond)) - (bytesRead_ - readAtPaceStart);
        if (allowed <= 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        want = std::min<std::size_t>(want, static_cast<std::size_t>(allowed));
      }
      pollfd ready{client.fd(), POLLIN | POLLRDHUP, 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      if ((ready.revents & (POLLRDHUP | POLLHUP)) != 0) {
        closed_ = true;
        return;
      }
      int replies = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        const ssize_t n = ::recv(client.fd(), buffer.data(), want, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
          closed_ = true;
          return;
        }
        bytesRead_ += n;
        reader.feed(buffer.data(), static_cast<std::size_t>(n));
        Frame frame;
        while (reader.next(frame) == FrameReader::Status::frame) {
          if (frame.serial != ++answered) outOfOrder_ = true;
          ++replies;
          slowestMs_ = std::max<std::int64_t>(
              slowestMs_,
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - askedAt.front()).count());
          askedAt.pop_front();
        }
        const std::size_t begun = reader.nextFrameBytes();
        unreadOfBegun_ = begun == 0 ? 0 : static_cast<std::int64_t>(begun - reader.buffered());
      }
      for (; replies > 0; --replies) {
        ++replies_;
        if (!ask()) {
          closed_ = true;
          return;
        }
      }
    }
  }

  std::atomic<std::int64_t> bytesPerSecond_;
  std::atomic<bool> stop_{false};
  std::atomic<int> replies_{0};
  std::atomic<std::int64_t> bytesRead_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> outOfOrder_{false};
  std::atomic<std::int64_t> slowestMs_{0};
  // Guards the connection's reads and what they leave to read.
  std::mutex mutex_;
  std::optional<LocalSocketClient> client_;
  // Of the reply whose first bytes were read last, what is still to read.
  std::int64_t unreadOfBegun_ = 0;
  std::thread thread_;
};

// The replies of all peers together that the daemon holds before it takes no
// more messages and closes those that have taken none of theirs for 2 s.
constexpr std::int64_t kRepliesTotal = 32 * 1024 * 1024;
// A piece (1 KiB) of its replies every half second: a reader that takes them,
// four times as often as the daemon asks of one that holds them past the total.
constexpr std::int64_t kTakingBytesPerSecond = 2 * 1024;

std::vector<StatusReader*> readersOf(const std::vector<std::unique_ptr<StatusReader>>& readers) {
  std::vector<StatusReader*> all;
  for (const auto& reader : readers) all.push_back(reader.get());
  return all;
}

bool anyClosed(const std::vector<StatusReader*>& readers) {
  return std::any_of(readers.begin(), readers.end(), [](const StatusReader* reader) { return reader->closed(); });
}

// How many readers of a reply of `replyBytes` each it takes for their replies
// to pass the total, every one of them taken before: one more than the total
// holds.
int readersPastTheTotal(std::int64_t replyBytes) { return static_cast<int>(kRepliesTotal / replyBytes) + 1; }

// Waits until what the daemon holds of the replies `readers` have begun to
// read passes the total at one moment, or one of them is closed; the most it
// was seen to hold.
std::int64_t awaitRepliesPastTheTotal(const std::vector<StatusReader*>& readers) {
  std::int64_t most = 0;
  eventually([&] {
    most = std::max(most, StatusReader::heldAtLeast(readers));
    return most > kRepliesTotal || anyClosed(readers);
  });
  return most;
}

// Drops counted for about 20,000 rule ids of 128 bytes make a status of about
// 5.5 MB. Clients that read it slowly hold just under the total of all
// peers' replies; sixteen peers each ask for it 30 times and read nothing, and
// a client sends a status request and ten snapshots of 1 MiB before it reads,
// so that the first reply any of them leaves unread passes the total: the
// replies they leave unread are bounded in all, those who leave them longest
// are closed, the client is closed rather than left waiting, and a client that
// reads as it goes is answered.
TEST_F(DaemonLoadE2E, PeersThatLeaveLargeStatusesUnreadNeitherGrowTheDaemonNorHoldUpAGoodClient) {
  startDaemon();
  countDropsForManyRules();
  const pid_t daemon = daemonProcess_.pid();
  // Clients that have each read the status whole, and stay, leave the daemon
  // no room kept for it, once what building the statuses took has gone back;
  // the sanitizers keep it aside on purpose.
  const std::int64_t beforeReaders = procStatusKiB(daemon, "VmRSS");
  std::vector<LocalSocketClient> readers;
  std::size_t statusBytes = 0;
  for (int i = 0; i < 16; ++i) {
    readers.push_back(connect(controlPath_));
    const auto big = request(readers.back(), Message{{"op", std::string("status")}}, 1);
    ASSERT_TRUE(big);
    statusBytes = messageString(*big, "json").value_or("").size();
  }
  ASSERT_GT(statusBytes, 5'000'000u) << "the status is smaller than meant";
  std::int64_t readersKiB = 0;
  const bool readersHoldLittle = kMeasuresMemory && eventually([&] {
    readersKiB = procStatusKiB(daemon, "VmRSS") - beforeReaders;
    return readersKiB < 32 * 1024;
  });
  const std::int64_t before = procStatusKiB(daemon, "VmRSS");

  // The slow clients' replies are all built before the others ask.
  std::vector<std::unique_ptr<StatusReader>> slow;
  for (int i = 1; i < readersPastTheTotal(statusReplyBytes()); ++i) {
    slow.push_back(std::make_unique<StatusReader>(controlPath_, 1, kTakingBytesPerSecond));
  }
  const std::vector<StatusReader*> slowReaders = readersOf(slow);
  ASSERT_TRUE(eventually([&] {
    return anyClosed(slowReaders) ||
           std::all_of(slow.begin(), slow.end(), [](const auto& reader) { return reader->bytesRead() > 0; });
  }));
  std::string thirty;
  for (std::uint64_t serial = 1; serial <= 30; ++serial) thirty += statusFrame(serial);
  constexpr int kPeers = 16;
  Flood peers(controlPath_, kPeers, thirty, false, daemon, kRunawayKiB);
  std::atomic<bool> writerEnded{false};
  std::atomic<bool> writerDone{false};
  std::thread writer([&] {
    std::string error;
    auto client = LocalSocketClient::connect(controlPath_, error);
    if (client) {
      timeval limit{kWaitMs / 1000, 0};
      ::setsockopt(client->fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      // The status reply stops the rest being read long before it all is.
      std::string bytes = statusFrame(1);
      for (std::uint64_t serial = 2; serial <= 11; ++serial) {
        bytes += encodeFrame(Frame{FrameKind::request, serial, apply(hostsSnapshot(1))});
      }
      client->sendRaw(bytes);
      writerEnded = streamEnds(client->fd(), kWaitMs);
    }
    writerDone = true;
  });

  // A good client is answered throughout: until the writer and every peer
  // have been closed, for the total of all or for leaving their own replies
  // unread.
  auto good = connect(controlPath_);
  std::uint64_t serial = 0;
  const std::string closedLongest = "closed the connection whose peer had left its replies unread the longest";
  auto allClosed = [&] {
    const std::string log = readFile(root_ / "daemon.log");
    const int closes = closesLogged(log, closedLongest) + closesLogged(log, "read none of its replies");
    return writerDone && closes >= kPeers + 1;
  };
  const Served during = statusesUntil(good, serial, allClosed, std::chrono::milliseconds(250), &peers);
  // Closes, once logged, stay so.
  const bool closed = allClosed();
  writer.join();
  peers.leave();
  for (auto& reader : slow) reader->stop();
  Served after;
  auto fresh = connect(controlPath_);
  timedStatus(fresh, 1, after);
  const std::int64_t peak = procStatusKiB(daemon, "VmHWM");

  RecordProperty("status_bytes", std::to_string(statusBytes));
  RecordProperty("rss_growth_with_16_readers_kib", std::to_string(readersKiB));
  RecordProperty("hwm_growth_kib", std::to_string(peak - before));
  RecordProperty("slowest_status_during_ms", std::to_string(during.slowestMs));
  RecordProperty("status_after_ms", std::to_string(after.slowestMs));
  std::cerr << "status of " << statusBytes << " bytes: peak " << peak - before << " KiB above the start, slowest "
            << during.slowestMs << " ms during the flood (" << during.asked << " asked), " << after.slowestMs
            << " ms after it; " << readersKiB << " KiB more with 16 readers\n";
  EXPECT_FALSE(peers.runaway()) << "the daemon grew without bound";
  EXPECT_EQ(during.unanswered, 0) << "of " << during.asked;
  EXPECT_EQ(after.unanswered, 0);
  EXPECT_TRUE(closed) << "the writer and the peers that read nothing were not all closed";
  EXPECT_TRUE(writerEnded) << "a client that wrote before reading was left waiting";
  EXPECT_FALSE(anyClosed(slowReaders)) << "a client that took its reply slowly was closed";
  EXPECT_GT(closesLogged(readFile(root_ / "daemon.log"), closedLongest), 0)
      << "no peer was closed for the total, which the first reply left unread passes";
  // Beside the bound of the floods: a status being built, and its copies on
  // the way out.
  if (kMeasuresMemory) {
    EXPECT_LT(peak - before, kControlBoundKiB + 32 * 1024);
    EXPECT_TRUE(readersHoldLittle) << readersKiB << " KiB more with 16 readers";
  }
  EXPECT_EQ(stopDaemon(), 0);
}


// ---- limits that never turn against a client that reads ----

// Peers that announce a message of the largest size, send part of it and
// stop, or then send a byte a second, hold the room kept for it only for a
// while: a good client's snapshot as large is read and installed, and every
// one of them is closed, those that keep sending a byte a second too.
TEST_F(DaemonLoadE2E, PeersThatLeaveALargeMessageUnfinishedGiveBackItsRoom) {
  startDaemon();
  ASSERT_TRUE(request(apply(snapshot(1000))));
  const pid_t daemon = daemonProcess_.pid();
  const std::int64_t before = procStatusKiB(daemon, "VmRSS");
  // Fifteen of them take nearly all the shared room, too much for another
  // message of 1 MiB to fit beside them; the last seven then send a byte a
  // second.
  constexpr int kStalled = 15;
  constexpr int kTrickling = 7;
  std::vector<LocalSocketClient> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(connect(controlPath_));
    ASSERT_TRUE(stalled.back().sendRaw(lengthPrefix(static_cast<std::uint32_t>(kMaxFrameBytes)) +
                                       std::string(16 * 1024, 'x')));
  }
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    while (!stop) {
      for (int i = kStalled - kTrickling; i < kStalled; ++i) {
        ::send(stalled[i].fd(), "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
      }
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // The daemon has read all they sent, and so keeps room for each of them,
  // before the good client comes.
  ASSERT_TRUE(eventually([&] {
    return std::all_of(stalled.begin(), stalled.end(), [](const LocalSocketClient& peer) {
      int unread = 0;
      return ::ioctl(peer.fd(), SIOCOUTQ, &unread) == 0 && unread == 0;
    });
  }));

  auto good = connect(controlPath_);
  timeval limit{kWaitMs / 1000, 0};
  ::setsockopt(good.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const auto asked = std::chrono::steady_clock::now();
  std::optional<Message> applied;
  if (good.send(Frame{FrameKind::request, 1, apply(hostsSnapshot(1001))})) {
    if (auto reply = good.receive(kWaitMs)) applied = reply->body;
  }
  const auto applyMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
  // The trickle goes on until they are all closed.
  const bool allClosed = eventually([&] {
    return closesLogged(readFile(root_ / "daemon.log"), "left a large message unfinished") == kStalled;
  });
  stop = true;
  trickler.join();
  const std::int64_t peak = procStatusKiB(daemon, "VmHWM");
  RecordProperty("apply_ms", std::to_string(applyMs));
  RecordProperty("hwm_growth_kib", std::to_string(peak - before));
  std::cerr << "apply answered after " << applyMs << " ms, peak " << peak - before << " KiB above the start\n";
  EXPECT_EQ(applied, (Message{{"ok", true}, {"applied", true}, {"seq", std::int64_t{1001}}}));
  EXPECT_TRUE(allClosed) << readFile(root_ / "daemon.log");
  if (allClosed) {
    for (auto& peer : stalled) EXPECT_TRUE(streamEnds(peer.fd(), kWaitMs));
  }
  EXPECT_EQ(stopDaemon(), 0);
}

// What a client has sent and the daemon has not yet read, as the kernel
// counts it: 0 once the daemon has read all of it; -1 when it cannot be told.
int unreadByTheDaemon(const LocalSocketClient& client) {
  int unread = 0;
  return ::ioctl(client.fd(), SIOCOUTQ, &unread) == 0 ? unread : -1;
}

// The room for large messages is taken whole by snapshots of about 1 MiB,
// read whole and not taken while slow readers' replies pass the total of all.
// A client then begins to wait for room for a snapshot as large, and sixteen
// others, connected before it, begin to wait after it, one after another.
// Once the readers have gone, room goes in the order the messages began to
// wait, not that of the connections: the first message to wait is read whole
// before the last one, and installed.
TEST_F(DaemonLoadE2E, AnOlderClientsLargeMessageGetsRoomAmidNewerClientsSendingLargeOnes) {
  startDaemon();
  countDropsForManyRules();
  std::vector<std::unique_ptr<StatusReader>> readers;
  for (int i = readersPastTheTotal(statusReplyBytes()); i > 0; --i) {
    readers.push_back(std::make_unique<StatusReader>(controlPath_, 1, kTakingBytesPerSecond));
  }
  ASSERT_GT(awaitRepliesPastTheTotal(readersOf(readers)), kRepliesTotal)
      << "the readers' replies never passed the total: no message would wait to be taken";

  // Slow to parse, so that room comes back a snapshot at a time once the
  // first few are taken; not newer than the rules in force.
  const std::string large = encodeFrame(Frame{FrameKind::request, 1, apply(hostsSnapshot(5))});
  // Each client's message fits in its socket whole, so that the daemon reads
  // it as fast as it will, whoever sent it.
  auto sender = [&] {
    auto client = connect(controlPath_);
    const int bytes = static_cast<int>(4 * large.size());
    EXPECT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes), 0) << std::strerror(errno);
    return client;
  };
  const std::size_t fit = LocalSocketServer::kSharedInput / (large.size() - LocalSocketServer::kInputPerConnection);
  std::vector<LocalSocketClient> fillers;
  for (std::size_t i = 0; i < fit; ++i) {
    fillers.push_back(sender());
    ASSERT_TRUE(fillers.back().sendRaw(large));
  }
  auto allRead = [&] {
    return std::all_of(fillers.begin(), fillers.end(), [](const auto& c) { return unreadByTheDaemon(c) == 0; });
  };
  ASSERT_TRUE(eventually(allRead)) << "room was not kept for each of the " << fit << " snapshots that fit in it";

  constexpr int kNewer = 16;
  std::vector<LocalSocketClient> newer;
  for (int i = 0; i < kNewer; ++i) newer.push_back(sender());
  LocalSocketClient older = sender();
  ASSERT_FALSE(HasFailure());
  // A message begins to wait for room once the daemon holds as much of it as
  // a connection may, and it reads no more of it until then.
  auto beginToWait = [](LocalSocketClient& client, const std::string& message) {
    const std::size_t held = LocalSocketServer::kInputPerConnection;
    return client.sendRaw(message.substr(0, held)) && eventually([&] { return unreadByTheDaemon(client) == 0; }) &&
           client.sendRaw(message.substr(held));
  };
  ASSERT_TRUE(beginToWait(older, encodeFrame(Frame{FrameKind::request, 1, apply(hostsSnapshot(1001))})));
  for (auto& client : newer) ASSERT_TRUE(beginToWait(client, large));
  // The crowd: every one of them waits, behind the room taken whole.
  ASSERT_TRUE(allRead());
  ASSERT_GT(unreadByTheDaemon(older), 0) << "the older message was read on with the room full: this tested nothing";
  for (const auto& client : newer) {
    ASSERT_GT(unreadByTheDaemon(client), 0) << "a newer message was read on with the room full: this tested nothing";
  }

  // Messages are taken again, and room comes back, once the readers have gone.
  readers.clear();
  bool olderFirst = false;
  const bool newestRead = eventually([&] {
    if (unreadByTheDaemon(newer.back()) != 0) return false;
    olderFirst = unreadByTheDaemon(older) == 0;
    return true;
  });
  const auto applied = older.receive(kWaitMs);
  std::cerr << "the older message was read whole " << (olderFirst ? "before" : "after") << " the newest of "
            << kNewer << " that began to wait after it, behind " << fit << " that took the room\n";
  EXPECT_TRUE(newestRead) << "the newest message was never read whole";
  EXPECT_TRUE(olderFirst) << "the newest message was read whole before the older one";
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->body, (Message{{"ok", true}, {"applied", true}, {"seq", std::int64_t{1001}}}));
  EXPECT_EQ(stopDaemon(), 0);
}

// Peers that each ask for a status of 5.5 MB, one after another, read all but
// about 400 KB of it as it comes, and then take a piece of the rest every 5 s,
// half the time the daemon gives a peer that takes none: the daemon holds
// about what they have yet to read, once what it freed has gone back to the
// system, none of them is closed, and once they have gone its memory comes
// back.
TEST_F(DaemonLoadE2E, PeersReadingLargeStatusesSlowlyHoldNoMoreThanTheyStillNeed) {
  if (!kMeasuresMemory) GTEST_SKIP() << "it measures memory, which the sanitizers keep aside on purpose";
  startDaemon();
  countDropsForManyRules();
  const pid_t daemon = daemonProcess_.pid();
  // Before any status is built: what building one frees goes back a moment
  // later, and then counts against the peers.
  const std::int64_t before = procStatusKiB(daemon, "VmRSS");
  const std::int64_t replyBytes = statusReplyBytes();
  ASSERT_GT(replyBytes, 5'000'000);

  // What they leave unread, with the status being read, holds less than the
  // total of all replies, so that every message is taken.
  constexpr int kPeers = 64;
  constexpr std::int64_t kLeftUnread = 400 * 1000;
  ASSERT_LT(kPeers * kLeftUnread + replyBytes, kRepliesTotal);
  std::vector<LocalSocketClient> peers;
  std::vector<pollfd> open;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(connect(controlPath_));
    open.push_back({peers.back().fd(), POLLRDHUP, 0});
  }
  std::vector<std::int64_t> read(kPeers, 0);
  int closed = 0;
  // Each peer reads what it finds, up to all but what it leaves unread and a
  // piece more every 5 s.
  const auto start = std::chrono::steady_clock::now();
  auto take = [&] {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const std::int64_t upTo = replyBytes - kLeftUnread + 1024 * (elapsed / std::chrono::seconds(5));
    char buffer[65536];
    for (std::size_t i = 0; i < peers.size(); ++i) {
      for (ssize_t n = 1; n > 0 && read[i] < upTo; read[i] += std::max<ssize_t>(n, 0)) {
        n = ::recv(peers[i].fd(), buffer, static_cast<std::size_t>(std::min<std::int64_t>(sizeof buffer, upTo - read[i])),
                   MSG_DONTWAIT);
      }
    }
    if (::poll(open.data(), open.size(), 0) > 0) {
      closed = static_cast<int>(std::count_if(open.begin(), open.end(), [](const pollfd& p) { return p.revents != 0; }));
    }
  };
  for (std::size_t i = 0; i < peers.size(); ++i) {
    ASSERT_TRUE(peers[i].sendRaw(statusFrame()));
    ASSERT_TRUE(eventually([&] {
      take();
      return closed > 0 || read[i] >= replyBytes - kLeftUnread;
    })) << "peer " << i << " did not read its status but " << kLeftUnread << " bytes";
    ASSERT_EQ(closed, 0) << "peers that took their replies were closed";
  }
  // The daemon holds the rest of every status but what waits in the socket.
  std::int64_t leastHeld = replyBytes;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    int inSocket = 0;
    ASSERT_EQ(::ioctl(peers[i].fd(), SIOCINQ, &inSocket), 0);
    leastHeld = std::min(leastHeld, replyBytes - read[i] - inSocket);
  }
  ASSERT_GT(leastHeld, 0) << "the daemon held none of a peer's status: this tested nothing";
  // Until what the daemon freed has gone back; a good client asks for the
  // status meanwhile.
  auto good = connect(controlPath_);
  std::uint64_t serial = 0;
  Served served;
  std::int64_t held = 0;
  const bool heldLittle = eventually([&] {
    take();
    timedStatus(good, ++serial, served);
    held = procStatusKiB(daemon, "VmRSS") - before;
    return closed > 0 || held < kControlBoundKiB;
  });
  const std::int64_t peak = procStatusKiB(daemon, "VmHWM");
  const std::string log = readFile(root_ / "daemon.log");
  peers.clear();
  // The memory freed by the peers that went comes back to the system, with
  // nothing more asked of the daemon.
  std::int64_t after = 0;
  const bool cameBack = eventually([&] {
    after = procStatusKiB(daemon, "VmRSS");
    return after - before < 32 * 1024;
  });
  timedStatus(good, ++serial, served);
  RecordProperty("least_held_for_a_peer", std::to_string(leastHeld));
  RecordProperty("rss_growth_while_reading_kib", std::to_string(held));
  RecordProperty("hwm_growth_kib", std::to_string(peak - before));
  RecordProperty("rss_growth_after_kib", std::to_string(after - before));
  RecordProperty("slowest_status_ms", std::to_string(served.slowestMs));
  std::cerr << kPeers << " slow readers, at least " << leastHeld << " bytes of each status in the daemon: " << held
            << " KiB above the start while they read (peak " << peak - before << "), " << after - before
            << " KiB once they left; slowest status " << served.slowestMs << " ms\n";
  EXPECT_EQ(served.unanswered, 0) << "of " << served.asked;
  EXPECT_EQ(closed, 0) << "peers that took their replies were closed";
  EXPECT_EQ(closesLogged(log, "read none of its replies"), 0);
  EXPECT_EQ(closesLogged(log, "left its replies unread the longest"), 0);
  EXPECT_TRUE(heldLittle) << held << " KiB above the start while they read";
  EXPECT_TRUE(cameBack) << after - before << " KiB above the start once the peers had gone";
  EXPECT_EQ(stopDaemon(), 0);
}

// Two hundred peers each ask for the status of 5.5 MB, read none of it, and
// connect again whenever the daemon closes them, while twenty more announce
// messages of the largest size and never finish them, again and again, until
// the daemon has closed a hundred of them, of both kinds. What the daemon
// holds stays within its bound however many do this, and once they have all
// gone the memory comes back, with no request to prompt it.
TEST_F(DaemonLoadE2E, MemoryComesBackAfterAFloodOfPeersThatConnectAgainWithoutReading) {
  if (!kMeasuresMemory) GTEST_SKIP() << "it measures memory, which the sanitizers keep aside on purpose";
  startDaemon();
  countDropsForManyRules();
  const pid_t daemon = daemonProcess_.pid();
  ASSERT_TRUE(largeStatusBuiltAndGivenBack());
  const std::int64_t before = procStatusKiB(daemon, "VmRSS");

  constexpr int kNonReaders = 200;
  constexpr int kUnfinished = 20;
  const std::string ask = statusFrame();
  const std::string unfinished =
      lengthPrefix(static_cast<std::uint32_t>(kMaxFrameBytes)) + std::string(16 * 1024, 'x');
  std::atomic<bool> stop{false};
  std::atomic<int> closed{0};
  std::thread flood([&] {
    std::vector<std::optional<LocalSocketClient>> peers(kNonReaders + kUnfinished);
    std::vector<pollfd> fds;
    while (!stop) {
      for (std::size_t i = 0; i < peers.size(); ++i) {
        if (peers[i]) continue;
        std::string error;
        peers[i] = LocalSocketClient::connect(controlPath_, error);
        if (peers[i] && !peers[i]->sendRaw(i < kNonReaders ? ask : unfinished)) peers[i].reset();
      }
      // Nothing is read: only the daemon's close is looked for.
      fds.clear();
      for (auto& peer : peers) fds.push_back({peer ? peer->fd() : -1, 0, 0});
      ::poll(fds.data(), fds.size(), 50);
      for (std::size_t i = 0; i < peers.size(); ++i) {
        if ((fds[i].revents & (POLLHUP | POLLERR)) == 0) continue;
        peers[i].reset();
        ++closed;
      }
    }
  });
  const bool churned = eventually([&] {
    const std::string log = readFile(root_ / "daemon.log");
    return closed >= 100 && closesLogged(log, "left its replies unread the longest") > 0 &&
           closesLogged(log, "left a large message unfinished") > 0;
  });
  stop = true;
  flood.join();
  const std::int64_t peak = procStatusKiB(daemon, "VmHWM");
  // The messages still in hand are carried out, their replies built for peers
  // that have gone.
  awaitMessagesTaken();
  std::int64_t after = 0;
  const bool cameBack = eventually([&] {
    after = procStatusKiB(daemon, "VmRSS") - before;
    return after < 16 * 1024;
  });
  const std::string log = readFile(root_ / "daemon.log");
  RecordProperty("hwm_growth_kib", std::to_string(peak - before));
  RecordProperty("rss_growth_after_kib", std::to_string(after));
  RecordProperty("closes", std::to_string(closed.load()));
  std::cerr << "peers that connect again without reading: " << closed << " closed, peak " << peak - before
            << " KiB above the start, " << after << " KiB once they had gone\n";
  EXPECT_TRUE(churned) << closed << " closes: this tested little";
  // Beside the bound of the floods: a status being built, and its copies on
  // the way out.
  EXPECT_LT(peak - before, kControlBoundKiB + 32 * 1024);
  EXPECT_TRUE(cameBack) << after << " KiB above the start after the peers had gone";
  EXPECT_EQ(stopDaemon(), 0);
}

// Peers ask for the status of 5.5 MB and close at once: the daemon builds
// each reply, and finds no one to send it to. What building them took comes
// back to the system a moment later, though nothing else happens after.
TEST_F(DaemonLoadE2E, MemoryTakenByRepliesToPeersThatHaveGoneComesBack) {
  if (!kMeasuresMemory) GTEST_SKIP() << "it measures memory, which the sanitizers keep aside on purpose";
  startDaemon();
  countDropsForManyRules();
  const pid_t daemon = daemonProcess_.pid();
  ASSERT_TRUE(largeStatusBuiltAndGivenBack());
  const std::int64_t before = procStatusKiB(daemon, "VmRSS");
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(connect(controlPath_).sendRaw(statusFrame()));
  awaitMessagesTaken();
  std::int64_t after = 0;
  const bool cameBack = eventually([&] {
    after = procStatusKiB(daemon, "VmRSS") - before;
    return after < 8 * 1024;
  });
  RecordProperty("rss_growth_after_kib", std::to_string(after));
  std::cerr << "replies to peers that had gone: " << after << " KiB above the start\n";
  EXPECT_TRUE(cameBack) << after << " KiB above the start after the replies were built";
  EXPECT_EQ(stopDaemon(), 0);
}

// Peers that pipeline statuses of 5.5 MB, and a client that keeps two ahead,
// take a piece of their replies every half second until the replies they have
// begun hold more than the total of all at one moment, and then read them at
// 4 MB/s and 1 MB/s until each has had three (one under the sanitizers, which
// build each status ten times slower): every one of them is taking its
// replies, so none is closed, and each gets its replies in order.
TEST_F(DaemonLoadE2E, PeersThatTakeTheirRepliesAreNeverClosedHoweverSlowly) {
  startDaemon();
  countDropsForManyRules();
  const pid_t daemon = daemonProcess_.pid();
  const std::int64_t before = procStatusKiB(daemon, "VmRSS");
  StatusReader good(controlPath_, 2, kTakingBytesPerSecond);
  std::vector<std::unique_ptr<StatusReader>> peers;
  for (int i = 0; i < 8; ++i) peers.push_back(std::make_unique<StatusReader>(controlPath_, 4, kTakingBytesPerSecond));
  std::vector<StatusReader*> all = readersOf(peers);
  all.push_back(&good);
  // Only these hold replies, and all of them take theirs.
  const std::int64_t held = awaitRepliesPastTheTotal(all);
  good.pace(1'000'000);
  for (auto& peer : peers) peer->pace(4'000'000);
  constexpr int kReplies = kMeasuresMemory ? 3 : 1;
  // A reader that has been closed has had all the replies it will have.
  auto hadThem = [](const StatusReader& reader) { return reader.closed() || reader.replies() >= kReplies; };
  const bool hadAll = eventually([&] {
    return hadThem(good) && std::all_of(peers.begin(), peers.end(), [&](const auto& peer) { return hadThem(*peer); });
  });
  good.stop();
  for (auto& peer : peers) peer->stop();
  const std::int64_t peak = procStatusKiB(daemon, "VmHWM");
  int peerReplies = 0;
  for (auto& peer : peers) {
    peerReplies += peer->replies();
    EXPECT_FALSE(peer->closed());
    EXPECT_GE(peer->replies(), kReplies);
    EXPECT_FALSE(peer->outOfOrder());
  }
  // Once they have gone, and what they left in hand is carried out, what
  // their statuses took goes back to the system.
  peers.clear();
  awaitMessagesTaken();
  std::int64_t after = 0;
  const bool cameBack = kMeasuresMemory && eventually([&] {
    after = procStatusKiB(daemon, "VmRSS") - before;
    return after < 32 * 1024;
  });
  RecordProperty("most_held_while_taking", std::to_string(held));
  RecordProperty("good_replies", std::to_string(good.replies()));
  RecordProperty("good_slowest_ms", std::to_string(good.slowestMs()));
  RecordProperty("peer_replies", std::to_string(peerReplies));
  RecordProperty("hwm_growth_kib", std::to_string(peak - before));
  RecordProperty("rss_growth_after_kib", std::to_string(after));
  std::cerr << "readers taking a piece every half second: " << held << " bytes of their replies held at once; "
            << "good client: " << good.replies() << " replies, slowest " << good.slowestMs() << " ms, "
            << (good.closed() ? "closed" : "open") << "; peers: " << peerReplies << " replies; peak "
            << peak - before << " KiB above the start, " << after << " KiB once they left\n";
  EXPECT_GT(held, kRepliesTotal) << "the replies never passed the total while every peer holding some took them: "
                                    "this tested nothing";
  EXPECT_TRUE(hadAll) << "the readers did not all have their replies";
  EXPECT_FALSE(good.closed());
  EXPECT_GE(good.replies(), kReplies);
  EXPECT_FALSE(good.outOfOrder());
  const std::string log = readFile(root_ / "daemon.log");
  EXPECT_EQ(closesLogged(log, "read none of its replies"), 0);
  EXPECT_EQ(closesLogged(log, "left its replies unread the longest"), 0);
  if (kMeasuresMemory) {
    EXPECT_LT(peak - before, kControlBoundKiB + 32 * 1024);
    EXPECT_TRUE(cameBack) << after << " KiB above the start once the readers had gone";
  }
  EXPECT_EQ(stopDaemon(), 0);
}

// Whether a thread may move into a network namespace of its own here.
bool networkNamespacesWork() {
  bool moved = false;
  std::thread([&moved] { moved = ::unshare(CLONE_NEWNET) == 0; }).join();
  return moved;
}

// Clients that read their status of 5.5 MB at 1,000 bytes a second, a piece
// about every second, from the daemon's network namespace or from one of their
// own: alone, as many as it takes for their replies to pass the total of all at
// one moment; and one fewer, beside 16 peers that read nothing, whose first
// reply then passes it. The bytes a client takes from its socket count the
// same wherever it is, and none is closed while it reads 12 KB, longer than the
// daemon waits for a peer that takes nothing, nor when the peers that read
// nothing are closed, for the total or for their own replies.
TEST_F(DaemonLoadE2E, AClientThatTakesAFewBytesASecondIsNotClosed) {
  startDaemon();
  countDropsForManyRules();
  const int pastTheTotal = readersPastTheTotal(statusReplyBytes());
  const bool namespaces = networkNamespacesWork();
  const std::string noNamespaces =
      "this machine does not let the test make a network namespace: "s + std::strerror(errno);
  struct Case {
    std::string name;
    // Each slow client's: whether it is in a network namespace of its own.
    std::vector<bool> ownNetwork;
    int nonReaders;
  };
  std::vector<bool> mixed;
  for (int i = 0; i < pastTheTotal; ++i) mixed.push_back(namespaces && i % 2 == 1);
  const std::vector<Case> cases = {
      {"alone, as many as pass the total, in the daemon's network namespace and in one of their own", mixed, 0},
      {"one fewer, beside 16 peers that read nothing, in a network namespace of their own",
       std::vector<bool>(pastTheTotal - 1, namespaces), 16},
  };
  std::string thirty;
  for (std::uint64_t serial = 1; serial <= 30; ++serial) thirty += statusFrame(serial);
  for (const Case& slowly : cases) {
    SCOPED_TRACE(slowly.name);
    const std::size_t logStart = readFile(root_ / "daemon.log").size();
    auto logged = [&](const std::string& text) {
      return closesLogged(readFile(root_ / "daemon.log").substr(logStart), text);
    };
    std::vector<std::unique_ptr<StatusReader>> slow;
    for (const bool own : slowly.ownNetwork) slow.push_back(std::make_unique<StatusReader>(controlPath_, 1, 1'000, own));
    const std::vector<StatusReader*> readers = readersOf(slow);
    auto leastRead = [&] {
      std::int64_t least = std::numeric_limits<std::int64_t>::max();
      for (const auto& client : slow) least = std::min(least, client->bytesRead());
      return least;
    };
    // The others ask once these are reading, so that their replies are built
    // while these read, and on top of theirs.
    ASSERT_TRUE(eventually([&] { return anyClosed(readers) || leastRead() > 0; }));
    Flood nonReaders(controlPath_, slowly.nonReaders, thirty, false, daemonProcess_.pid(), kRunawayKiB);
    // Until each has read 12 KB and the replies have passed the total: those
    // of the slow clients alone, or with those of peers that read nothing, of
    // which every one has been closed.
    std::int64_t held = 0;
    const bool done = eventually([&] {
      held = std::max(held, StatusReader::heldAtLeast(readers));
      const bool past = slowly.nonReaders == 0
                            ? held > kRepliesTotal
                            : logged("left its replies unread the longest") + logged("read none of its replies") >=
                                  slowly.nonReaders;
      return anyClosed(readers) || (leastRead() >= 12'000 && past);
    });
    for (auto& client : slow) client->stop();
    nonReaders.leave();
    const int closedForTheTotal = logged("left its replies unread the longest");
    RecordProperty("least_bytes_read " + slowly.name, std::to_string(leastRead()));
    RecordProperty("most_held " + slowly.name, std::to_string(held));
    RecordProperty("closed_for_the_total " + slowly.name, std::to_string(closedForTheTotal));
    std::cerr << slow.size() << " slow clients " << slowly.name << ":";
    for (const auto& client : slow) {
      std::cerr << " " << client->bytesRead() << " bytes read, " << (client->closed() ? "closed;" : "open;");
      EXPECT_FALSE(client->closed());
    }
    std::cerr << " " << held << " bytes of their replies held at once; " << closedForTheTotal
              << " peers closed for the total\n";
    EXPECT_TRUE(done) << "the slow clients did not each read 12 KB, or the peers that read nothing were not all "
                         "closed, or the replies never passed the total";
    EXPECT_GE(leastRead(), 12'000);
    if (slowly.nonReaders == 0) {
      EXPECT_GT(held, kRepliesTotal) << "the slow clients' replies never passed the total while they read: this "
                                        "tested nothing";
      EXPECT_EQ(logged("read none of its replies"), 0);
      EXPECT_EQ(closedForTheTotal, 0);
    } else {
      EXPECT_GT(closedForTheTotal, 0) << "no peer that read nothing was closed for the total, which the first "
                                         "reply left unread passes";
    }
  }
  EXPECT_EQ(stopDaemon(), 0);
  if (!namespaces) GTEST_SKIP() << noNamespaces << ": only clients in the daemon's namespace were tried";
}

// A client sends a status request of 5.5 MB and, right behind it, a snapshot
// of 990 KB, and reads the replies at 300 KB/s: while the status waits to be
// read the daemon reads no more of it, and its snapshot, read whole, waits to
// be taken. The client holds nothing up, so it gets both replies.
TEST_F(DaemonLoadE2E, AClientThatPipelinesASnapshotBehindALargeStatusAndReadsSteadilyGetsBoth) {
  startDaemon();
  countDropsForManyRules();
  auto client = connect(controlPath_);
  timeval limit{kWaitMs / 1000, 0};
  ::setsockopt(client.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // Quick to parse, and newer than the rules in force.
  const std::string pad(990'000, 'x');
  std::thread writer([&] {
    client.sendRaw(statusFrame(1) +
                   encodeFrame(Frame{FrameKind::request, 2, apply(snapshot(1000, R"([],"pad":")" + pad + "\""))}));
  });
  constexpr std::int64_t kBytesPerSecond = 300'000;
  FrameReader reader(kMaxReplyFrameBytes);
  std::vector<Frame> replies;
  std::vector<char> buffer(16 * 1024);
  std::int64_t read = 0;
  const auto start = std::chrono::steady_clock::now();
  // At this pace the replies take about 22 s to read: the wait is only
  // against a hang.
  while (replies.size() < 2 && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2 * kWaitMs)) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::int64_t allowed = static_cast<std::int64_t>(seconds * kBytesPerSecond) - read;
    if (allowed <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    pollfd ready{client.fd(), POLLIN, 0};
    if (::poll(&ready, 1, 20) <= 0) continue;
    const ssize_t n =
        ::recv(client.fd(), buffer.data(), std::min<std::size_t>(buffer.size(), static_cast<std::size_t>(allowed)), 0);
    if (n <= 0) break;
    read += n;
    reader.feed(buffer.data(), static_cast<std::size_t>(n));
    for (Frame frame; reader.next(frame) == FrameReader::Status::frame;) replies.push_back(std::move(frame));
  }
  writer.join();
  std::cerr << "pipelining client: " << replies.size() << " of 2 replies, " << read << " bytes read\n";
  ASSERT_EQ(replies.size(), 2u) << "after " << read << " bytes";
  EXPECT_EQ(replies[0].serial, 1u);
  EXPECT_EQ(messageBool(replies[0].body, "ok"), true);
  EXPECT_EQ(replies[1].serial, 2u);
  EXPECT_EQ(replies[1].body, (Message{{"ok", true}, {"applied", true}, {"seq", std::int64_t{1000}}}));
  EXPECT_EQ(closesLogged(readFile(root_ / "daemon.log"), "left a large message unfinished"), 0);
  EXPECT_EQ(stopDaemon(), 0);
}

// Sixteen peers pipeline statuses of 5.5 MB and read everything, a client
// writes ten status requests at once and reads the replies as they come, and
// one that asks once at a time does so every 250 ms: each gets its turns. The
// burst client has its ten replies before any peer has had thirty, and the
// one-at-a-time client is answered every time, as often as half of those.
TEST_F(DaemonLoadE2E, PeersThatPipelineAndPeersThatAskOnceAtATimeAllTakeTheirTurns) {
  if (!kMeasuresMemory) {
    GTEST_SKIP() << "the sanitizers build each large status ten times slower: the turns would take minutes";
  }
  startDaemon();
  countDropsForManyRules();
  std::vector<std::unique_ptr<StatusReader>> peers;
  for (int i = 0; i < 16; ++i) peers.push_back(std::make_unique<StatusReader>(controlPath_, 4, 0));
  // Every peer is in the turns before the others come.
  ASSERT_TRUE(eventually([&] {
    return std::all_of(peers.begin(), peers.end(), [](const auto& peer) { return peer->replies() > 0; });
  }));
  // The burst client connects before the one-at-a-time client.
  auto burst = connect(controlPath_);
  auto single = connect(controlPath_);
  std::string ten;
  for (std::uint64_t serial = 1; serial <= 10; ++serial) ten += statusFrame(serial);
  std::vector<int> peersBefore;
  for (const auto& peer : peers) peersBefore.push_back(peer->replies());
  ASSERT_TRUE(burst.sendRaw(ten));
  std::atomic<bool> stop{false};
  Served singleServed;
  std::thread one([&] {
    std::uint64_t serial = 0;
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      timedStatus(single, ++serial, singleServed);
    }
  });
  std::atomic<std::uint64_t> got{0};
  std::atomic<bool> burstEnded{false};
  std::thread reader([&] {
    while (got < 10) {
      auto reply = burst.receive(kWaitMs);
      if (!reply) break;
      EXPECT_EQ(reply->serial, got + 1);
      ++got;
    }
    burstEnded = true;
  });
  int mostPeerReplies = 0;
  const bool decided = eventually([&] {
    mostPeerReplies = 0;
    for (std::size_t i = 0; i < peers.size(); ++i) {
      mostPeerReplies = std::max(mostPeerReplies, peers[i]->replies() - peersBefore[i]);
    }
    return burstEnded || mostPeerReplies >= 30;
  });
  ::shutdown(burst.fd(), SHUT_RDWR);
  reader.join();
  stop = true;
  one.join();
  for (auto& peer : peers) peer->stop();
  RecordProperty("burst_replies", std::to_string(got.load()));
  RecordProperty("most_peer_replies_meanwhile", std::to_string(mostPeerReplies));
  RecordProperty("single_replies", std::to_string(singleServed.asked - singleServed.unanswered));
  RecordProperty("single_slowest_ms", std::to_string(singleServed.slowestMs));
  std::cerr << "burst client: " << got << " of 10 replies while a peer had at most " << mostPeerReplies
            << "; one-at-a-time client: " << singleServed.asked << " asked, slowest " << singleServed.slowestMs
            << " ms\n";
  EXPECT_TRUE(decided) << "neither the burst client's replies ended nor did a peer have thirty";
  EXPECT_EQ(got.load(), 10u);
  EXPECT_EQ(singleServed.unanswered, 0) << "of " << singleServed.asked;
  EXPECT_GE(2 * (singleServed.asked - singleServed.unanswered), 10);
  EXPECT_EQ(stopDaemon(), 0);
}

// Three long-lived clients each ask for the status of 5.5 MB, one request at
// a time, and read each reply as fast as they can, while clients that come
// and go keep connecting: each of those asks once, and reads its reply, or
// closes at once without reading. Every connection with a message waiting is
// served before another is served twice, however new the others are, so by
// the time the clients that come and go and read have been answered six
// times each, each long-lived client has been answered at least half as
// often.
TEST_F(DaemonLoadE2E, LongLivedClientsTakeTheirTurnsAmidClientsThatComeAndGo) {
  if (!kMeasuresMemory) {
    GTEST_SKIP() << "the sanitizers build each large status ten times slower: the turns would take minutes";
  }
  startDaemon();
  countDropsForManyRules();
  struct Case {
    std::string name;
    int readers;
    int closers;
  };
  const std::vector<Case> cases = {
      {"12 clients that ask once and read the reply, over and over", 12, 0},
      {"a client that asks once and reads the reply beside 3 that close without reading, over and over", 1, 3},
  };
  constexpr int kTurns = 6;
  for (const Case& comers : cases) {
    SCOPED_TRACE(comers.name);
    std::vector<std::unique_ptr<StatusReader>> longLived;
    for (int i = 0; i < 3; ++i) longLived.push_back(std::make_unique<StatusReader>(controlPath_, 1, 0));
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> others;
    for (int i = 0; i < comers.readers + comers.closers; ++i) {
      const bool reads = i < comers.readers;
      others.emplace_back([&, reads] {
        while (!stop) {
          std::string error;
          auto client = LocalSocketClient::connect(controlPath_, error);
          if (!client || !client->sendRaw(statusFrame())) continue;
          if (reads && client->receive(kWaitMs)) ++answered;
        }
      });
    }
    const bool served = eventually([&] {
      return answered >= kTurns * comers.readers ||
             std::any_of(longLived.begin(), longLived.end(), [](const auto& client) { return client->closed(); });
    });
    stop = true;
    for (auto& t : others) t.join();
    for (auto& client : longLived) client->stop();
    std::cerr << comers.name << ": long-lived clients answered";
    for (auto& client : longLived) std::cerr << " " << client->replies();
    std::cerr << " times, the others " << answered << " times in all\n";
    EXPECT_TRUE(served) << "the clients that come and go were answered " << answered << " times";
    for (auto& client : longLived) {
      EXPECT_FALSE(client->closed());
      EXPECT_FALSE(client->outOfOrder());
      EXPECT_GE(2 * client->replies(), kTurns);
    }
  }
  EXPECT_EQ(stopDaemon(), 0);
}

// All 512 connections taken: each one more is closed and logged, a line a
// second at most with the count of those it stands for, and the control
// tool names the limit as a possible cause.
TEST_F(DaemonLoadE2E, ConnectionsBeyondTheLimitAreClosedAndLogged) {
  startDaemon();
  std::vector<LocalSocketClient> held;
  for (int i = 0; i < 512; ++i) held.push_back(connect(controlPath_));
  // Each is admitted before the next is taken: the last one answers.
  ASSERT_TRUE(request(held.back(), Message{{"op", std::string("status")}}, 1));
  constexpr int kRefused = 20;
  for (int i = 0; i < kRefused; ++i) {
    auto extra = connect(controlPath_);
    EXPECT_TRUE(streamEnds(extra.fd(), kWaitMs));
  }
  const ToolRun tool = runTool({QF_CTL_TOOL, "--socket", controlPath_, "status"});
  EXPECT_EQ(tool.status, 2);
  EXPECT_NE(readFile(root_ / "tool.err").find("connection limit"), std::string::npos) << readFile(root_ / "tool.err");
  held.clear();
  EXPECT_TRUE(eventually([&] {
    return closesLogged(readFile(root_ / "daemon.log"), "refused a connection") == kRefused + 1;
  })) << readFile(root_ / "daemon.log");
  EXPECT_EQ(status()["seq"], 0);
  EXPECT_EQ(stopDaemon(), 0);
}

// ---- one daemon at a time ----

// A restart on a slow disk: the next daemon is started on the same folders
// while the last runs, and the last is stopped while the disk holds its saves
// of the snapshots it answered. The next one waits for it, then serves the
// last of them, with its control channel and flow source; a third started
// meanwhile waits too, and a stop ends it there.
TEST_F(DaemonE2E, ADaemonStartedWhileTheLastIsStoppingWaitsAndServesItsLastSnapshot) {
  holdCalls(kSyncs);
  startDaemon();
  Process last = std::move(daemonProcess_);
  const fs::path nextLog = root_ / "next.log";
  Process next = Process::spawn({daemon_.string()}, env_, "", "", nextLog.string());
  ASSERT_GT(next.pid(), 0);
  // A daemon that does not wait opens its control channel, or fails to.
  ASSERT_TRUE(eventually([&] {
    const std::string text = readFile(nextLog);
    return text.find("waiting for the daemon that holds") != std::string::npos ||
           text.find("control channel") != std::string::npos;
  })) << readFile(nextLog);
  ASSERT_NE(readFile(nextLog).find("waiting for the daemon that holds"), std::string::npos)
      << "the next daemon started beside the last:\n"
      << readFile(nextLog);
  ASSERT_EQ(request(apply(snapshot(1))), (Message{{"ok", true}, {"applied", true}, {"seq", std::int64_t{1}}}));
  ASSERT_TRUE(eventually([&] { return callsBegun(kSyncs) == 1; })) << "the first save never reached the disk";
  for (std::int64_t seq = 2; seq <= 3; ++seq) {
    ASSERT_EQ(request(apply(snapshot(static_cast<int>(seq)))),
              (Message{{"ok", true}, {"applied", true}, {"seq", seq}}));
  }
  // The last is still saving all three when the stop comes.
  last.signal(SIGTERM);
  releaseCalls(kSyncs);

  EXPECT_EQ(last.wait(), 0);
  ASSERT_TRUE(awaitText(nextLog, "control channel listening")) << readFile(nextLog);
  const std::string log = readFile(nextLog);
  EXPECT_EQ(log.find("another server is listening"), std::string::npos) << log;
  const auto served = status();
  EXPECT_EQ(served["seq"], 3);
  EXPECT_EQ(served["rules"], 1);
  FlowSource source(connect(flowsPath_));
  EXPECT_TRUE(source.awaitPushed("settings"));

  const fs::path thirdLog = root_ / "third.log";
  Process third = Process::spawn({daemon_.string()}, env_, "", "", thirdLog.string());
  ASSERT_TRUE(awaitText(thirdLog, "waiting for the daemon that holds"));
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait(), 0) << "the stop did not end the wait, or the daemon died by it";
  EXPECT_EQ(readFile(thirdLog).find("control channel"), std::string::npos) << readFile(thirdLog);
  EXPECT_EQ(status()["seq"], 3);
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait(), 0);
}

// A daemon started from a script in the background inherits SIGINT ignored.
// Started so, or plainly, while another runs on its folders, it waits; a stop
// then ends it at once with status 0 and nothing loaded, and the one that
// runs serves on.
TEST_F(DaemonE2E, AStopEndsADaemonWaitingForAnotherWhateverItInherited) {
  startDaemon();
  ASSERT_EQ(request(apply(snapshot(1))), (Message{{"ok", true}, {"applied", true}, {"seq", std::int64_t{1}}}));
  const auto ignoresSigint = [](pid_t pid) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigIgn:")) return (std::stoull(line.substr(7), nullptr, 16) & (1ULL << (SIGINT - 1))) != 0;
    }
    return false;
  };
  struct Case {
    std::string name;
    bool sigintIgnored;
    int stop;
  };
  for (const Case& c : {Case{"sigint-ignored", true, SIGINT}, Case{"sigterm", false, SIGTERM},
                        Case{"sigint", false, SIGINT}}) {
    SCOPED_TRACE(c.name);
    const fs::path log = root_ / (c.name + ".log");
    Process waiting = Process::spawn(c.sigintIgnored ? std::vector<std::string>{"/bin/sh", "-c", "trap '' INT; exec \"$0\"",
                                                                               daemon_.string()}
                                                     : std::vector<std::string>{daemon_.string()},
                                     env_, "", "", log.string());
    ASSERT_TRUE(awaitText(log, "waiting for the daemon that holds")) << readFile(log);
    EXPECT_EQ(ignoresSigint(waiting.pid()), c.sigintIgnored);
    waiting.signal(c.stop);
    EXPECT_EQ(waiting.wait(), 0) << "the stop did not end the wait, or the daemon died by it";
    const std::string text = readFile(log);
    EXPECT_NE(text.find("stop requested while waiting for the daemon that holds"), std::string::npos) << text;
    EXPECT_EQ(text.find("loaded saved snapshot"), std::string::npos) << text;
    EXPECT_EQ(text.find("control channel"), std::string::npos) << text;
  }
  EXPECT_EQ(status()["seq"], 1);
  EXPECT_EQ(stopDaemon(), 0);
}

// ---- paths a process shows from a mount namespace of its own ----

// The unprivileged user (nobody) whose programs are run below.
constexpr uid_t kUser = 65534;

// A step of a child's start that failed: its number (from 1) and errno.
struct FailedStep {
  int step = 0;
  int error = 0;
};

// Forks a child that runs `steps` and then execs: only system calls, between
// fork and exec. `steps` is called with `next`, which counts a step and gives
// back whether it was done, and returns only when a step, or the exec, failed
// (the exec being counted with next(false)). The pid; or 0, with the step that
// failed, its number and errno written into a pipe that an exec closes empty.
template <typename Steps>
pid_t forkThroughSteps(Steps steps, FailedStep& failed) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    failed = {0, errno};
    return 0;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    int step = 0;
    steps([&step](bool done) {
      ++step;
      return done;
    });
    const int failure[2] = {step, errno};
    [[maybe_unused]] const ssize_t n = ::write(report[1], failure, sizeof failure);
    ::_exit(127);
  }
  ::close(report[1]);
  int failure[2] = {0, 0};
  const ssize_t n = pid > 0 ? ::read(report[0], failure, sizeof failure) : -1;
  ::close(report[0]);
  if (n == 0) return pid;
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  failed = {failure[0], failure[1]};
  return 0;
}

// Starts `program` (an absolute path inside `target`) as kUser in a user and
// mount namespace of its own, in which `source` is mounted over the folder
// `target`. The pid, or 0 with `skip` set when this machine does not let
// unprivileged users have namespaces.
pid_t startInOwnMountNamespace(const fs::path& source, const fs::path& target, const fs::path& program,
                               std::string& skip) {
  const std::string sourceText = source.string();
  const std::string targetText = target.string();
  const std::string programText = program.string();
  const std::string map = "0 " + std::to_string(kUser) + " 1";
  char* const argv[] = {const_cast<char*>(programText.c_str()), const_cast<char*>("600"), nullptr};
  FailedStep failed;
  const pid_t pid = forkThroughSteps(
      [&](const auto& next) {
        auto write = [](const char* file, std::string_view text) {
          const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
          if (fd < 0) return false;
          const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
          const int error = errno;
          ::close(fd);
          errno = error;
          return written;
        };
        if (next(::setgroups(0, nullptr) == 0) && next(::setresgid(kUser, kUser, kUser) == 0) &&
            next(::setresuid(kUser, kUser, kUser) == 0) && next(::prctl(PR_SET_DUMPABLE, 1) == 0) &&
            next(::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) && next(write("/proc/self/setgroups", "deny")) &&
            next(write("/proc/self/uid_map", map)) && next(write("/proc/self/gid_map", map)) &&
            next(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) &&
            next(::mount(sourceText.c_str(), targetText.c_str(), nullptr, MS_BIND, nullptr) == 0)) {
          ::execv(programText.c_str(), argv);
          next(false);
        }
      },
      failed);
  if (pid > 0) return pid;
  constexpr int kUnshare = 5;
  constexpr int kLastMount = 10;
  if (failed.step == kUnshare || (failed.step > kUnshare && failed.step <= kLastMount && failed.error == EPERM)) {
    skip = "this machine does not let an unprivileged user have a user and mount namespace (step " +
           std::to_string(failed.step) + ": " + std::strerror(failed.error) + ")";
  } else {
    ADD_FAILURE() << "the namespaced program did not start: step " << failed.step << ": "
                  << std::strerror(failed.error);
  }
  return 0;
}

// Killed and reaped when it goes.
struct Reaped {
  pid_t pid = 0;
  ~Reaped() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// An unprivileged user mounts a folder of its own over one that quiet mode
// allows, or over the folder of an essential process, and runs its own
// program from there: the daemon, which does not find that program at the
// path it shows, judges it as a program with no path. The allowed program
// run plainly is still allowed, and a rule by signing identifier still names
// the program with no path.
TEST_F(DaemonE2E, AProgramRunFromAMountNamespaceOfItsOwnHasNoPath) {
  if (readFile("/proc/sys/user/max_user_namespaces").rfind("0\n", 0) == 0) {
    GTEST_SKIP() << "user namespaces are turned off here (/proc/sys/user/max_user_namespaces is 0)";
  }
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path allowed = root_ / "allowed";
  const fs::path own = root_ / "own";
  const fs::path ownSbin = root_ / "own-sbin";
  fs::create_directories(allowed);
  fs::copy_file("/bin/sleep", allowed / "app");
  for (const fs::path& folder : {own, ownSbin}) {
    fs::create_directories(folder);
    fs::copy_file("/bin/sleep", folder / (folder == own ? "app" : "mDNSResponder"));
    ASSERT_EQ(::chown(folder.c_str(), kUser, kUser), 0);
  }
  sign(own / "app", "com.example.own", std::nullopt);
  const fs::path essential = "/usr/sbin/mDNSResponder";

  std::string skip;
  Reaped spoofedAllowed{startInOwnMountNamespace(own, allowed, allowed / "app", skip)};
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_GT(spoofedAllowed.pid, 0);
  Reaped spoofedEssential{startInOwnMountNamespace(ownSbin, essential.parent_path(), essential, skip)};
  ASSERT_GT(spoofedEssential.pid, 0) << skip;
  Process plain = Process::spawn({(allowed / "app").string(), "600"}, {});
  ASSERT_GT(plain.pid(), 0);
  for (pid_t pid : {spoofedAllowed.pid, plain.pid()}) ASSERT_TRUE(awaitExecutable(pid, allowed / "app"));
  ASSERT_TRUE(awaitExecutable(spoofedEssential.pid, essential));

  startDaemon();
  FlowSource source = quietAllowing({allowed / ""});
  const Message drop{{"verdict", std::string("drop")}};
  EXPECT_EQ(source.ask(newFlowTo(flowId(1), "updates.example", plain.pid())), kWatchVerdict);
  EXPECT_EQ(source.ask(newFlowTo(flowId(2), "updates.example", spoofedAllowed.pid)), drop);

  ASSERT_TRUE(request(apply(snapshot(
      2, R"([{"id":"r1","hosts":["blocked.example"]},)"
         R"({"id":"own","app":{"signingIds":["com.example.own"]},"hosts":["signed.example"]}])"))));
  EXPECT_EQ(source.ask(newFlowTo(flowId(3), "blocked.example", spoofedEssential.pid)), drop);
  EXPECT_EQ(source.ask(newFlowTo(flowId(4), "signed.example", spoofedAllowed.pid)), drop);
  EXPECT_EQ(source.ask(newFlowTo(flowId(5), "signed.example", plain.pid())), kWatchVerdict);
  const auto drops = status()["drops"];
  EXPECT_EQ(drops["r1"], 1);
  EXPECT_EQ(drops["own"], 1);
}

// Quiet mode allows a folder in which root has made a link into a folder an
// unprivileged user can write. The user mounts a folder of its own over the
// allowed one, with real folders where the host has that link, and runs its
// program from there, once right behind the link and once behind 39 nested
// links of its own, each 2,040 "." long (following them costs milliseconds),
// which the host resolves to the same file: the daemon follows no link on a
// path, so the program has no path, whether or not the kernel has openat2. The allowed program run from its own
// path is still allowed, also when it is started through a link.
TEST_F(DaemonE2E, AProgramWhosePathRunsThroughALinkAsTheDaemonSeesItHasNoPath) {
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path allowed = root_ / "allowed";
  const fs::path userDir = root_ / "user";
  const fs::path own = root_ / "own";
  fs::create_directories(userDir);
  fs::create_directories(allowed);
  fs::create_directory_symlink(userDir, allowed / "link-shared");
  fs::copy_file("/bin/sleep", allowed / "app");
  fs::copy_file("/bin/sleep", userDir / "program");
  fs::create_symlink(allowed / "app", userDir / "app-link");
  const std::string dots = [] {
    std::string text;
    for (int i = 0; i < 2040; ++i) text += "./";
    return text;
  }();
  fs::create_directory_symlink(dots, userDir / "l0");
  for (int level = 1; level < 39; ++level) {
    fs::create_directory_symlink(dots + "l" + std::to_string(level - 1), userDir / ("l" + std::to_string(level)));
  }
  // Under the names it is run by in the namespace, the program itself.
  const std::vector<fs::path> shown = {allowed / "link-shared" / "program",
                                       allowed / "link-shared" / "l38" / "program"};
  for (const fs::path& path : shown) {
    const fs::path mirrored = own / path.lexically_relative(allowed);
    fs::create_directories(mirrored.parent_path());
    fs::create_hard_link(userDir / "program", mirrored);
  }
  for (const fs::path& folder : {userDir, own, own / "link-shared", own / "link-shared" / "l38"}) {
    ASSERT_EQ(::lchown(folder.c_str(), kUser, kUser), 0);
  }

  std::string skip;
  Reaped behindLink{startInOwnMountNamespace(own, allowed, shown[0], skip)};
  if (!skip.empty()) GTEST_SKIP() << skip;
  Reaped behindNestedLinks{startInOwnMountNamespace(own, allowed, shown[1], skip)};
  ASSERT_GT(behindLink.pid, 0);
  ASSERT_GT(behindNestedLinks.pid, 0) << skip;
  Process plain = Process::spawn({(allowed / "app").string(), "600"}, {});
  Process byLink = Process::spawn({(userDir / "app-link").string(), "600"}, {});
  Process program = Process::spawn({(userDir / "program").string(), "600"}, {});
  for (pid_t pid : {plain.pid(), byLink.pid()}) ASSERT_TRUE(awaitExecutable(pid, allowed / "app"));
  ASSERT_TRUE(awaitExecutable(program.pid(), userDir / "program"));
  ASSERT_TRUE(awaitExecutable(behindLink.pid, shown[0]));
  ASSERT_TRUE(awaitExecutable(behindNestedLinks.pid, shown[1]));
  struct stat found {};
  ASSERT_EQ(::stat(shown[1].c_str(), &found), 0) << "the host does not resolve the nested links";

  for (const bool openat2 : {true, false}) {
    SCOPED_TRACE(openat2 ? "with openat2" : "without openat2");
    if (!openat2) onAKernelWithoutOpenat2();
    startDaemon();
    FlowSource source = quietAllowing({allowed / ""});
    const Message drop{{"verdict", std::string("drop")}};
    EXPECT_EQ(source.ask(newFlowTo(flowId(1), "updates.example", plain.pid())), kWatchVerdict);
    EXPECT_EQ(source.ask(newFlowTo(flowId(2), "updates.example", byLink.pid())), kWatchVerdict);
    EXPECT_EQ(source.ask(newFlowTo(flowId(3), "updates.example", program.pid())), drop);
    EXPECT_EQ(source.ask(newFlowTo(flowId(4), "updates.example", behindLink.pid)), drop);
    EXPECT_EQ(source.ask(newFlowTo(flowId(5), "updates.example", behindNestedLinks.pid)), drop);
    EXPECT_EQ(status()["drops"], nlohmann::json({{"quiet", 3}}));
    EXPECT_EQ(stopDaemon(), 0);
  }
}

// ---- what a stop answers is saved ----

// A client installs snapshots one after another, every seventh message a
// clear, reading each reply, and SIGTERM comes meanwhile: whatever the daemon
// answered as done is in the saved file once it has ended. On a disk that
// keeps up, the stop comes at a moment of its own each round. On a disk the
// test holds, it comes while the disk holds the first, second, third or
// fourth sync of the round's daemon, with an install answered since that
// sync began, and the disk then lets one sync go at a time, each only once
// the client has been answered again or has seen its stream end: an install
// answered while the stop waits on the disk comes after the saves begun
// before it, and must be saved too.
TEST_F(DaemonE2E, EveryInstallAnsweredBeforeAStopEndsIsSaved) {
  struct Disk {
    std::string name;
    bool held;
    int rounds;
  };
  const std::string cleared = R"({"v":1,"seq":0,"rules":[]})";
  std::mt19937 random(2358);
  // Grows across rounds, so that every snapshot is newer than the one saved.
  int seq = 0;
  for (const Disk& disk : {Disk{"fast", false, 20}, Disk{"held", true, 4}}) {
    SCOPED_TRACE(disk.name);
    if (disk.held) holdCalls(kSyncs);
    int lost = 0;
    int answeredInAll = 0;
    for (int round = 0; round < disk.rounds; ++round) {
      SCOPED_TRACE(round);
      // Earlier daemons' syncs all go; this one's are held.
      const std::size_t syncsBefore = disk.held ? callsBegun(kSyncs) : 0;
      if (disk.held) releaseCalls(kSyncs, syncsBefore);
      startDaemon();
      auto client = connect(controlPath_);
      // The saved bytes that the last answer promises, and those of a last
      // message that may have been carried out with its answer gone with the
      // connection.
      std::optional<std::string> promised;
      std::string unanswered;
      std::atomic<int> answered{0};
      std::atomic<bool> ended{false};
      std::thread installer([&] {
        for (std::uint64_t serial = 1;; ++serial) {
          const bool clear = serial % 7 == 0;
          const std::string text = clear ? cleared : snapshot(++seq);
          unanswered = text;
          if (!client.send(Frame{FrameKind::request, serial,
                                 clear ? Message{{"op", std::string("clear")}} : apply(text)})) {
            break;
          }
          auto reply = client.receive(kWaitMs);
          if (!reply) break;
          if (messageBool(reply->body, "ok") == true && (clear || messageBool(reply->body, "applied") == true)) {
            promised = text;
          }
          unanswered.clear();
          ++answered;
        }
        ended = true;
      });
      // Should the test end early, the daemon goes first, and with it the
      // installer's connection.
      struct Joined {
        std::thread& installer;
        Process& daemon;
        ~Joined() {
          if (!installer.joinable()) return;
          daemon = Process();
          installer.join();
        }
      } joined{installer, daemonProcess_};
      // Waits until the client has had more than `before` answers, or its
      // stream has ended; false when neither came.
      auto answeredSince = [&](int before) { return eventually([&] { return answered > before || ended; }); };
      if (!disk.held) {
        ASSERT_TRUE(eventually([&] { return answered >= 2; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 250)(random)));
        daemonProcess_.signal(SIGTERM);
      } else {
        for (std::size_t held = syncsBefore + 1; held <= syncsBefore + 1 + static_cast<std::size_t>(round); ++held) {
          releaseCalls(kSyncs, held - 1);
          ASSERT_TRUE(eventually([&] { return callsBegun(kSyncs) >= held; }))
              << "the daemon's sync " << held - syncsBefore << " never began: this tested nothing";
          const int before = answered;
          ASSERT_TRUE(answeredSince(before));
          ASSERT_GT(answered, before) << "no install was answered while the disk held a save: this tested nothing";
        }
        daemonProcess_.signal(SIGTERM);
        for (;;) {
          const std::size_t held = callsBegun(kSyncs);
          ASSERT_TRUE(answeredSince(answered)) << "the client was neither answered nor closed";
          releaseCalls(kSyncs, held);
          ASSERT_TRUE(eventually([&] { return callsBegun(kSyncs) > held || daemonProcess_.ended(); }))
              << "the stop neither synced again nor ended";
          if (daemonProcess_.ended()) break;
        }
      }
      const int status = daemonProcess_.wait();
      installer.join();
      EXPECT_EQ(status, 0);
      ASSERT_TRUE(promised);
      const std::string saved = readFile(root_ / "data" / kExtensionId / "snapshot.json");
      answeredInAll += answered;
      const bool kept = saved == *promised || (!unanswered.empty() && saved == unanswered);
      if (!kept) ++lost;
      EXPECT_TRUE(kept) << "saved " << saved.substr(0, 40) << ", but the last answer was for "
                        << promised->substr(0, 40);
    }
    RecordProperty(disk.name + ": rounds_losing_an_answered_install", std::to_string(lost));
    std::cerr << disk.name << " disk: " << lost << " of " << disk.rounds
              << " rounds lost an answered install; " << answeredInAll << " answers in all\n";
  }
}

// ---- programs whose files go, or lie deep, while they run; a lone stalled client ----

// A package manager's upgrade while an allowed program runs: one program's
// file is replaced by a new file renamed over it, another's is removed. The
// daemon, started only afterwards so that it has learnt no path, still gives
// each the path it was started from. A program outside the allowed folder,
// removed too, stays outside it.
TEST_F(DaemonE2E, AnAllowedProgramWhoseFileIsReplacedOrRemovedWhileItRunsIsStillAllowed) {
  const fs::path allowed = root_ / "allowed";
  const fs::path other = root_ / "other";
  fs::create_directories(allowed);
  fs::create_directories(other);
  const fs::path replaced = allowed / "replaced";
  const fs::path removed = allowed / "removed";
  const fs::path unlisted = other / "unlisted";
  std::vector<Process> programs;
  for (const fs::path& program : {replaced, removed, unlisted}) {
    fs::copy_file("/bin/sleep", program);
    programs.push_back(Process::spawn({program.string(), "600"}, {}));
    ASSERT_TRUE(awaitExecutable(programs.back().pid(), program));
  }
  fs::copy_file("/bin/sleep", allowed / "replaced.new");
  fs::rename(allowed / "replaced.new", replaced);
  fs::remove(removed);
  fs::remove(unlisted);

  startDaemon();
  FlowSource source = quietAllowing({allowed / ""});
  EXPECT_EQ(source.ask(newFlowTo(flowId(1), "updates.example", programs[0].pid())), kWatchVerdict);
  EXPECT_EQ(source.ask(newFlowTo(flowId(2), "updates.example", programs[1].pid())), kWatchVerdict);
  EXPECT_EQ(source.ask(newFlowTo(flowId(3), "updates.example", programs[2].pid())),
            (Message{{"verdict", std::string("drop")}}));
  EXPECT_EQ(status()["drops"], nlohmann::json({{"quiet", 1}}));
}

// Starts `program` (an absolute path inside `source`) as kUser in the
// daemon's own mount namespace, from the file as a mount namespace of its own
// shows it, in which `source` is bound over the folder `elsewhere`: a user
// hands such a file over from its own namespace. Once that namespace is gone,
// the kernel names the file by its path below `source`. The pid, or 0 with
// `skip` set when this machine does not let a process have a mount namespace
// of its own.
pid_t startFromAnotherMountNamespace(const fs::path& source, const fs::path& elsewhere, const fs::path& program,
                                     std::string& skip) {
  const std::string sourceText = source.string();
  const std::string elsewhereText = elsewhere.string();
  const std::string programText = (elsewhere / program.lexically_relative(source)).string();
  char* const argv[] = {const_cast<char*>(programText.c_str()), const_cast<char*>("600"), nullptr};
  char* const envp[] = {nullptr};
  FailedStep failed;
  const pid_t pid = forkThroughSteps(
      [&](const auto& next) {
        int ownNamespace = -1;
        int file = -1;
        if (next((ownNamespace = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC)) >= 0) &&
            next(::unshare(CLONE_NEWNS) == 0) &&
            next(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) &&
            next(::mount(sourceText.c_str(), elsewhereText.c_str(), nullptr, MS_BIND, nullptr) == 0) &&
            next((file = ::open(programText.c_str(), O_RDONLY | O_CLOEXEC)) >= 0) &&
            next(::setns(ownNamespace, CLONE_NEWNS) == 0) && next(::setgroups(0, nullptr) == 0) &&
            next(::setresgid(kUser, kUser, kUser) == 0) && next(::setresuid(kUser, kUser, kUser) == 0)) {
          ::execveat(file, "", argv, envp, AT_EMPTY_PATH);
          next(false);
        }
      },
      failed);
  if (pid > 0) return pid;
  constexpr int kUnshare = 2;
  constexpr int kBind = 4;
  if (failed.step >= kUnshare && failed.step <= kBind && failed.error == EPERM) {
    skip = "this machine does not let the tests have a mount namespace of their own (step " +
           std::to_string(failed.step) + ": " + std::strerror(failed.error) + ")";
  } else {
    ADD_FAILURE() << "the handed-over program did not start: step " << failed.step << ": "
                  << std::strerror(failed.error);
  }
  return 0;
}

// A user's programs whose paths are not the host's, their files then removed:
// one runs in a mount namespace of its own, in which a folder of the user's is
// mounted over the allowed one; the other runs in the daemon's namespace from
// a file handed over from such a namespace, which the kernel then names by the
// allowed program's very path. Neither is the allowed program, and neither
// has a path; the allowed program itself is allowed.
TEST_F(DaemonE2E, AUsersProgramRemovedWhereItsPathIsNotTheHostsHasNoPath) {
  if (readFile("/proc/sys/user/max_user_namespaces").rfind("0\n", 0) == 0) {
    GTEST_SKIP() << "user namespaces are turned off here (/proc/sys/user/max_user_namespaces is 0)";
  }
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path allowed = root_ / "allowed";
  const fs::path own = root_ / "own";
  const fs::path handed = root_ / "handed";
  fs::create_directories(allowed);
  fs::create_directories(root_ / "elsewhere");
  fs::copy_file("/bin/sleep", allowed / "app");
  fs::create_directories(own);
  fs::copy_file("/bin/sleep", own / "app");
  ASSERT_EQ(::chown(own.c_str(), kUser, kUser), 0);
  // Below `handed`, the allowed program's path.
  const fs::path mirrored = handed / allowed.relative_path() / "app";
  fs::create_directories(mirrored.parent_path());
  fs::copy_file("/bin/sleep", mirrored);

  std::string skip;
  Reaped inOwnNamespace{startInOwnMountNamespace(own, allowed, allowed / "app", skip)};
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_GT(inOwnNamespace.pid, 0);
  Reaped handedOver{startFromAnotherMountNamespace(handed, root_ / "elsewhere", mirrored, skip)};
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_GT(handedOver.pid, 0);
  Process plain = Process::spawn({(allowed / "app").string(), "600"}, {});
  ASSERT_GT(plain.pid(), 0);
  for (pid_t pid : {inOwnNamespace.pid, plain.pid()}) ASSERT_TRUE(awaitExecutable(pid, allowed / "app"));
  fs::remove(own / "app");
  fs::remove(mirrored);
  // Its namespace gone, the handed-over program shows the allowed path.
  ASSERT_TRUE(awaitExecutable(handedOver.pid, allowed / "app (deleted)"));
  ASSERT_TRUE(awaitExecutable(inOwnNamespace.pid, allowed / "app (deleted)"));

  startDaemon();
  FlowSource source = quietAllowing({allowed / ""});
  const Message drop{{"verdict", std::string("drop")}};
  EXPECT_EQ(source.ask(newFlowTo(flowId(1), "updates.example", plain.pid())), kWatchVerdict);
  EXPECT_EQ(source.ask(newFlowTo(flowId(2), "updates.example", inOwnNamespace.pid)), drop);
  EXPECT_EQ(source.ask(newFlowTo(flowId(3), "updates.example", handedOver.pid)), drop);
  EXPECT_EQ(status()["drops"], nlohmann::json({{"quiet", 2}}));
}

// Holds every open of one file by one process (the daemon) until the test lets
// it go: a fanotify permission mark on the file, answered by a thread of the
// test's own. Opens by every other process are let through at once. So the
// test can act while the daemon is between opening a program's file and
// reading what it needs of it.
class OpenGate {
 public:
  // Marks the file open as `file`; holds nothing until armed. valid() is false,
  // with `skip` set, where the kernel offers no permission events.
  OpenGate(int file, std::string& skip) {
    fan_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
    if (fan_ >= 0 && ::fanotify_mark(fan_, FAN_MARK_ADD, FAN_OPEN_PERM, file, nullptr) != 0) {
      ::close(std::exchange(fan_, -1));
    }
    if (fan_ < 0) {
      skip = "this kernel offers no fanotify permission events ("s + std::strerror(errno) + ")";
      return;
    }
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    answerer_ = std::thread([this] { answer(); });
  }
  ~OpenGate() {
    if (fan_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_, &one, sizeof one);
    answerer_.join();
    release();
    ::close(stop_);
    ::close(fan_);
  }
  OpenGate(const OpenGate&) = delete;
  OpenGate& operator=(const OpenGate&) = delete;

  bool valid() const { return fan_ >= 0; }

  // Holds the opens of `pid` from now on, until release().
  void arm(pid_t pid) {
    std::lock_guard guard(lock_);  // the held opens and whose they are
    holding_ = pid;
  }

  // Waits until an open of the armed process is held; false on a hang.
  bool awaitHeld() {
    return eventually([this] {
      std::lock_guard guard(lock_);
      return !held_.empty();
    });
  }

  // Lets the held opens go on, and every later one.
  void release() {
    std::lock_guard guard(lock_);
    for (const int fd : held_) allow(fd);
    held_.clear();
    holding_ = 0;
  }

 private:
  void allow(int fd) {
    const fanotify_response response{fd, FAN_ALLOW};
    [[maybe_unused]] const ssize_t n = ::write(fan_, &response, sizeof response);
    ::close(fd);
  }

  void answer() {
    alignas(fanotify_event_metadata) char buffer[4096];
    for (;;) {
      pollfd fds[2] = {{fan_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      ssize_t n = ::read(fan_, buffer, sizeof buffer);
      if (n <= 0) continue;
      std::lock_guard guard(lock_);
      for (auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer); FAN_EVENT_OK(event, n);
           event = FAN_EVENT_NEXT(event, n)) {
        if (event->fd < 0) continue;
        if (holding_ != 0 && event->pid == holding_) {
          held_.push_back(event->fd);
        } else {
          allow(event->fd);
        }
      }
    }
  }

  int fan_ = -1;
  int stop_ = -1;
  std::thread answerer_;
  std::mutex lock_;
  pid_t holding_ = 0;
  std::vector<int> held_;
};

// A user binds a folder of its own over the allowed folder in a user and
// mount namespace of its own, and keeps a descriptor of its program from each
// side: one opened from its own folder, one through the bind. Its program,
// its file removed, execs itself through one and then the other, and the
// kernel shows it under its own path, then under the allowed path. Each of its
// flows comes while the daemon is between opening its file and reading the
// path (the test holds the daemon there), and the program execs through the
// other descriptor just then: the daemon never takes the allowed path for it,
// whichever way round, however often. An allowed program removed while it
// runs is still allowed.
TEST_F(DaemonE2E, AUsersProgramExecdThroughABindOverTheAllowedFolderNeverGetsItsPath) {
  if (readFile("/proc/sys/user/max_user_namespaces").rfind("0\n", 0) == 0) {
    GTEST_SKIP() << "user namespaces are turned off here (/proc/sys/user/max_user_namespaces is 0)";
  }
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path allowed = root_ / "allowed";
  const fs::path own = root_ / "own";
  fs::create_directories(allowed);
  fs::create_directories(own);
  fs::copy_file("/bin/sleep", allowed / "removed");
  fs::copy_file("/bin/sleep", own / "namespace");
  fs::copy_file(fs::canonical("/bin/sh"), own / "program");
  for (const fs::path& file : {own, own / "namespace", own / "program"}) {
    ASSERT_EQ(::chown(file.c_str(), kUser, kUser), 0);
  }

  std::string skip;
  Reaped bindingNamespace{startInOwnMountNamespace(own, allowed, allowed / "namespace", skip)};
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_GT(bindingNamespace.pid, 0);
  ASSERT_TRUE(awaitExecutable(bindingNamespace.pid, allowed / "namespace"));
  // The program from either side: from the user's own folder, and through
  // the bind, as the namespace's processes see it; above the descriptors the
  // program is given them as (3 and 4), so that neither is in the way of the
  // other.
  const auto openAbove4 = [](const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const int moved = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 5);
    if (fd >= 0) ::close(fd);
    return moved;
  };
  const int fromOwn = openAbove4(own / "program");
  const int fromBind =
      openAbove4("/proc/" + std::to_string(bindingNamespace.pid) + "/root" + (allowed / "program").string());
  ASSERT_GE(fromOwn, 0) << std::strerror(errno);
  ASSERT_GE(fromBind, 0) << std::strerror(errno);
  fs::remove(own / "program");
  OpenGate gate(fromOwn, skip);
  if (!gate.valid()) GTEST_SKIP() << skip;

  // A run of the program as the user, with both descriptors; it reads which
  // one to exec itself through next, and has exec'd through `first`.
  const fs::path ownText = own / "program (deleted)";
  const fs::path allowedText = allowed / "program (deleted)";
  struct Execing {
    Reaped process;
    int commands = -1;
    ~Execing() {
      if (commands >= 0) ::close(commands);
    }
    bool execThrough(int fd, const fs::path& shown) const {
      const std::string line = std::to_string(fd) + "\n";
      return ::write(commands, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
             awaitExecutable(process.pid, shown);
    }
  };
  const auto textOf = [&](int fd) { return fd == 3 ? ownText : allowedText; };
  const auto startProgram = [&](Execing& run, int first) {
    int commands[2];
    ASSERT_EQ(::pipe2(commands, O_CLOEXEC), 0);
    const std::string script = "read fd || exit 0; exec /dev/fd/$fd -c \"$SCRIPT\"";
    const std::string scriptVariable = "SCRIPT=" + script;
    const std::string start = "/dev/fd/" + std::to_string(first);
    char* const argv[] = {const_cast<char*>("program"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()),
                          nullptr};
    char* const envp[] = {const_cast<char*>(scriptVariable.c_str()), nullptr};
    FailedStep failed;
    run.process.pid = forkThroughSteps(
        [&](const auto& next) {
          if (next(::dup2(commands[0], 0) == 0) && next(::dup2(fromOwn, 3) == 3) &&
              next(::dup2(fromBind, 4) == 4) && next(::setgroups(0, nullptr) == 0) &&
              next(::setresgid(kUser, kUser, kUser) == 0) && next(::setresuid(kUser, kUser, kUser) == 0)) {
            ::execve(start.c_str(), argv, envp);
            next(false);
          }
        },
        failed);
    ::close(commands[0]);
    run.commands = commands[1];
    ASSERT_GT(run.process.pid, 0) << "the program did not start: step " << failed.step << ": "
                                  << std::strerror(failed.error);
    ASSERT_TRUE(awaitExecutable(run.process.pid, textOf(first)));
  };
  {
    Execing probe;
    ASSERT_NO_FATAL_FAILURE(startProgram(probe, 3));
    ASSERT_TRUE(probe.execThrough(4, allowedText))
        << "the kernel does not show the program under the allowed path: this tests nothing";
  }
  Process removedAllowed = Process::spawn({(allowed / "removed").string(), "600"}, {});
  ASSERT_TRUE(awaitExecutable(removedAllowed.pid(), allowed / "removed"));
  fs::remove(allowed / "removed");

  startDaemon();
  FlowSource source = quietAllowing({allowed / ""});
  const Message drop{{"verdict", std::string("drop")}};
  int flows = 0;
  EXPECT_EQ(source.ask(newFlowTo(flowId(++flows), "updates.example", removedAllowed.pid())), kWatchVerdict);
  // Opened as the one, read after the exec through the other, each way round
  // several times. A path once found is kept for the process, so each round
  // is a new run of the program.
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    const int first = round % 2 == 0 ? 3 : 4;
    const int then = 7 - first;
    SCOPED_TRACE("opened as exec'd through fd " + std::to_string(first) + ", read after the exec through fd " +
                 std::to_string(then));
    Execing run;
    ASSERT_NO_FATAL_FAILURE(startProgram(run, first));
    gate.arm(daemonProcess_.pid());
    Message verdict;
    std::thread asker([&] { verdict = source.ask(newFlowTo(flowId(++flows), "updates.example", run.process.pid)); });
    const bool held = gate.awaitHeld();
    const bool execd = held && run.execThrough(then, textOf(then));
    gate.release();
    asker.join();
    ASSERT_TRUE(held) << "the daemon never opened the program's file: this tested nothing";
    ASSERT_TRUE(execd) << "the program did not exec while the daemon held its file open: this tested nothing";
    EXPECT_EQ(verdict, drop);
    // Its later flows, the daemon reading its file undisturbed.
    EXPECT_EQ(source.ask(newFlowTo(flowId(++flows), "updates.example", run.process.pid)), drop);
  }
  EXPECT_EQ(status()["drops"], nlohmann::json({{"quiet", 2 * kRounds}}));
  ::close(fromOwn);
  ::close(fromBind);
}

// A chain of folders below `parent`, each name `nameBytes` long, `depth` deep;
// the innermost, open, or -1 with errno set. Made and opened one name at a
// time, since no system call takes the whole path.
int makeDeepFolders(int parent, int depth, std::size_t nameBytes) {
  const std::string name(nameBytes, 'd');
  int at = ::dup(parent);
  for (int level = 0; level < depth && at >= 0; ++level) {
    const int next = ::mkdirat(at, name.c_str(), 0755) == 0 || errno == EEXIST
                         ? ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                         : -1;
    const int error = errno;
    ::close(at);
    errno = error;
    at = next;
  }
  return at;
}

// Removes the entry `name` below the open folder `at`, and everything below
// it, one name at a time.
void removeBelow(int at, const char* name) {
  const int folder = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) {
    ::unlinkat(at, name, 0);
    return;
  }
  if (DIR* entries = ::fdopendir(folder)) {
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(entries)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
    }
    for (const std::string& inner : names) removeBelow(::dirfd(entries), inner.c_str());
    ::closedir(entries);
  } else {
    ::close(folder);
  }
  ::unlinkat(at, name, AT_REMOVEDIR);
}

// A signed program run from a path longer than the system's limit of 4,095
// bytes keeps its signature: quiet mode allows it by its signing identifier,
// and a rule by that identifier drops its flows to a host.
TEST_F(DaemonE2E, ASignedProgramAtAPathLongerThanTheSystemsLimitIsJudgedByItsSignature) {
  const fs::path top = root_ / "deep";
  fs::create_directories(top);
  // The folders go before the test folder does, which cannot remove them.
  struct Cleanup {
    fs::path top;
    ~Cleanup() {
      const int parent = ::open(top.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (parent < 0) return;
      removeBelow(parent, top.filename().c_str());
      ::close(parent);
    }
  } cleanup{top};
  const int topFd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(topFd, 0) << std::strerror(errno);
  const int deepest = makeDeepFolders(topFd, 20, 250);
  ::close(topFd);
  ASSERT_GE(deepest, 0) << std::strerror(errno);
  struct Closed {
    int fd;
    ~Closed() { ::close(fd); }
  } deepestOpen{deepest};
  {
    const std::string bytes = readFile("/bin/sleep");
    const int app = ::openat(deepest, "app", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    ASSERT_GE(app, 0) << std::strerror(errno);
    const bool written = ::write(app, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    const std::string id = "com.example.deep";
    const bool signedApp =
        ::fsetxattr(app, std::string(kSigningIdAttribute).c_str(), id.data(), id.size(), 0) == 0;
    ::close(app);
    ASSERT_TRUE(written && signedApp) << std::strerror(errno);
  }
  char* const argv[] = {const_cast<char*>("app"), const_cast<char*>("600"), nullptr};
  char* const envp[] = {nullptr};
  Reaped deep{::fork()};
  if (deep.pid == 0) {
    ::execveat(deepest, "app", argv, envp, 0);
    ::_exit(127);
  }
  ASSERT_GT(deep.pid, 0);
  // Running it: its path is too long for the kernel to write.
  const std::string exe = "/proc/" + std::to_string(deep.pid) + "/exe";
  ASSERT_TRUE(eventually([&] {
    char target[16];
    return ::readlink(exe.c_str(), target, sizeof target) < 0 && errno == ENAMETOOLONG;
  }));

  startDaemon();
  ASSERT_TRUE(request(apply(
      R"({"v":1,"seq":1,"rules":[{"id":"deep","app":{"signingIds":["com.example.deep"]},"hosts":["blocked.example"]}],)"
      R"("quiet":{"on":true,"allow":[{"signingIds":["com.example.deep"]}]}})")));
  FlowSource source(connect(flowsPath_));
  ASSERT_TRUE(source.awaitPushed("settings"));
  EXPECT_EQ(source.ask(newFlowTo(flowId(1), "updates.example", deep.pid)), kWatchVerdict);
  EXPECT_EQ(source.ask(newFlowTo(flowId(2), "blocked.example", deep.pid)), (Message{{"verdict", std::string("drop")}}));
  EXPECT_EQ(status()["drops"], nlohmann::json({{"deep", 1}}));
}

// A lone client announces a large message, sends part of it and waits, while
// nothing else talks to the daemon: the daemon wakes by itself to close it
// once it has kept the daemon waiting for the rest for 10 s, and logs the
// close under that rule. A daemon that wakes only for its peers never closes
// it, and the one wait, against a hang, ends the test.
TEST_F(DaemonE2E, ALoneClientThatLeavesALargeMessageUnfinishedIsClosedOnAnIdleDaemon) {
  startDaemon();
  const std::size_t logStart = readFile(root_ / "daemon.log").size();
  auto stalled = connect(controlPath_);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(stalled.sendRaw(lengthPrefix(static_cast<std::uint32_t>(kMaxFrameBytes)) + std::string(64 * 1024, 'x')));
  const bool ended = streamEnds(stalled.fd(), kWaitMs);
  const auto waitedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count();
  RecordProperty("waited_ms", std::to_string(waitedMs));
  std::cerr << (ended ? "closed " : "still open ") << waitedMs << " ms after the last bytes were sent\n";
  ASSERT_TRUE(ended) << "the idle daemon never closed a lone client that left a large message unfinished";
  const std::string rule = "left a large message unfinished for 10 s: pid " + std::to_string(::getpid()) + ",";
  EXPECT_TRUE(eventually([&] { return readFile(root_ / "daemon.log").find(rule, logStart) != std::string::npos; }))
      << "closed, but not under the rule for a message left unfinished:\n"
      << readFile(root_ / "daemon.log").substr(logStart);
  EXPECT_EQ(closesLogged(readFile(root_ / "daemon.log").substr(logStart), "left a large message unfinished"), 1);
}

}  // namespace
}  // namespace netfilter
