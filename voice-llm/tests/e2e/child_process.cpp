/*
 * Spawns a program with its standard streams on pipes or a temporary file and lets a test feed,
 * read and time it. The constructor makes the descriptors, maps them onto 0, 1 and 2 in the child
 * and keeps only the parent's ends. write and read_line then drive the session, while has_ended
 * and the pipe queries observe it without changing it. wait collects standard error and reaps the
 * child; waited_ records this, so the destructor kills only a child that was not reaped.
 */
#include "child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "thread_waits.h"

extern char** environ;

namespace voicellm::testing {
namespace {

// Reads errno, so it must directly follow the call it judges.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + " failed: errno " + std::to_string(errno));
}

// How long a child is waited for before the wait is called a hang.
constexpr std::chrono::minutes kHang{2};

// Resetting to -1 makes a second close harmless and lets write and read_line see that the end is
// gone.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void shrink_pipe(int fd) {
  const long page = ::sysconf(_SC_PAGESIZE);
  check(::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(page)) >= 0, "fcntl F_SETPIPE_SZ");
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const Setup& setup) : stderr_to_(setup.stderr_to) {
  // A child that has gone must show up as a failed write, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);

  // -1 marks a pipe that is not made; the closing code below and stdin_fd_ rely on it.
  int in[2] = {-1, -1};
  int out[2];
  int err[2] = {-1, -1};
  // O_CLOEXEC keeps the original descriptors out of the child. A leaked write end of its own input
  // would keep it from ever seeing the end of that input.
  if (!setup.close_stdin) check(::pipe2(in, O_CLOEXEC) == 0, "pipe2");
  check(::pipe2(out, O_CLOEXEC) == 0, "pipe2");
  // Each end of a pipe has a status of its own, so this leaves our ends blocking.
  if (setup.nonblocking_stdin && !setup.close_stdin) check(::fcntl(in[0], F_SETFL, O_NONBLOCK) == 0, "fcntl");
  if (setup.nonblocking_stdout) check(::fcntl(out[1], F_SETFL, O_NONBLOCK) == 0, "fcntl");
  if (setup.small_stdout_pipe) shrink_pipe(out[1]);
  if (setup.stderr_to == ErrorTo::file) {
    const char* tmp = std::getenv("TMPDIR");
    std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/voice-e2e-stderr-XXXXXX";
    // mkostemp writes the real name over the X's. The file is then unlinked at once and lives on
    // through its open descriptors, so nothing is left behind if the test dies.
    stderr_fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    check(stderr_fd_ >= 0, "mkostemp");
    ::unlink(name.c_str());
  } else if (setup.stderr_to == ErrorTo::own_pipe) {
    check(::pipe2(err, O_CLOEXEC) == 0, "pipe2");
    if (setup.nonblocking_stderr) check(::fcntl(err[1], F_SETFL, O_NONBLOCK) == 0, "fcntl");
    if (setup.small_stderr_pipe) shrink_pipe(err[1]);
    stderr_fd_ = err[0];
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (setup.close_stdin) {
    posix_spawn_file_actions_addclose(&actions, 0);
  } else {
    // The copy made by dup2 does not inherit O_CLOEXEC, so descriptor 0 survives the exec while
    // in[0] closes.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  switch (setup.stderr_to) {
    case ErrorTo::file:
      posix_spawn_file_actions_adddup2(&actions, stderr_fd_, 2);
      break;
    case ErrorTo::stdout_pipe:
      posix_spawn_file_actions_adddup2(&actions, out[1], 2);
      break;
    case ErrorTo::own_pipe:
      posix_spawn_file_actions_adddup2(&actions, err[1], 2);
      break;
  }

  std::vector<char*> argv;
  // The pointers borrow from setup.argv, which outlives the spawn call; the list must end with a
  // null pointer.
  for (const std::string& arg : setup.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // With null attributes the child inherits the signal settings, so it starts with SIGPIPE ignored
  // as well.
  const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error instead of setting errno, which check reports.
  errno = spawned;
  check(spawned == 0, "posix_spawn");

  // The parent must drop the child's ends: while it held out[1], standard output would never reach
  // its end, and while it held in[0], writes to a dead child would not fail.
  if (!setup.close_stdin) ::close(in[0]);
  ::close(out[1]);
  if (err[1] >= 0) ::close(err[1]);
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
}

ChildProcess::~ChildProcess() {
  // After wait has reaped the child, its pid may belong to another process, so it must not be
  // signalled.
  if (!waited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

bool ChildProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (stdin_fd_ < 0) return false;
    // A pipe may take only part of the bytes; the loop sends the rest and blocks while the pipe is
    // full.
    const ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }

void ChildProcess::close_stdout() { close_fd(stdout_fd_); }

int ChildProcess::our_end(Pipe pipe) const {
  switch (pipe) {
    case Pipe::input:
      return stdin_fd_;
    case Pipe::output:
      return stdout_fd_;
    case Pipe::error:
      break;
  }
  // This is -1 when standard error shares the pipe of standard output, so the pipe queries then
  // throw.
  return stderr_fd_;
}

std::size_t ChildProcess::bytes_in_pipe(Pipe pipe) const {
  int bytes = 0;
  // On Linux either end reports the unread bytes, so this also works on our write end of the
  // child's input.
  check(::ioctl(our_end(pipe), FIONREAD, &bytes) == 0, "ioctl FIONREAD");
  return static_cast<std::size_t>(bytes);
}

std::size_t ChildProcess::pipe_capacity(Pipe pipe) const {
  const int bytes = ::fcntl(our_end(pipe), F_GETPIPE_SZ);
  check(bytes > 0, "fcntl F_GETPIPE_SZ");
  return static_cast<std::size_t>(bytes);
}

// One read may bring several lines or part of one. pending_ keeps the surplus between calls: after
// "a\nb" the first call returns "a" and leaves "b". Text still without a line feed when the output
// ends is not returned.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (const auto newline = pending_.find('\n'); newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    if (stdout_fd_ < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    pollfd waiting{stdout_fd_, POLLIN, 0};
    // A negative timeout would make poll wait forever, so a deadline that has passed counts as not
    // ready.
    const int ready = left.count() <= 0 ? 0 : ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      ADD_FAILURE() << "neither a line nor the end of standard output came within " << limit.count() << " ms";
      return std::nullopt;
    }
    if (ready < 0) return std::nullopt;
    char chunk[65536];
    const ssize_t n = ::read(stdout_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::uint64_t ChildProcess::peak_rss_kb() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string word;
  // Splits at white space, so the number follows the label as the next word. A child that has
  // ended but is not reaped has no such entry, which gives 0.
  while (status >> word) {
    if (word == "VmHWM:") {
      std::uint64_t kb = 0;
      status >> kb;
      return kb;
    }
  }
  return 0;
}

bool ChildProcess::has_ended() const {
  if (waited_) return true;
  siginfo_t info{};
  // WNOHANG also succeeds when the child is still running and then leaves si_pid at 0; WNOWAIT
  // keeps the exit status for waitpid.
  check(::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0, "waitid");
  return info.si_pid == pid_;
}

ChildExit ChildProcess::wait() {
  ChildExit result;
  bool killed = false;
  // Reports and kills at most once; killed also tells the steps below to stop timing the child.
  const auto kill_hung = [&] {
    if (killed) return;
    killed = true;
    ADD_FAILURE() << "the child had not ended after two minutes: killed";
    ::kill(pid_, SIGKILL);
  };
  const auto read_stderr = [&] {
    const auto give_up = std::chrono::steady_clock::now() + kHang;
    char chunk[65536];
    for (;;) {
      // Once the child is killed, its end of the pipe closes.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      pollfd waiting{stderr_fd_, POLLIN, 0};
      // After the kill, poll is skipped and read blocks until the pipe closes; otherwise the
      // expired deadline would spin this loop.
      const int ready = killed ? 1 : left.count() <= 0 ? 0 : ::poll(&waiting, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        kill_hung();
        continue;
      }
      const ssize_t n = ::read(stderr_fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      result.stderr_text.append(chunk, static_cast<std::size_t>(n));
    }
  };
  if (stderr_to_ == ErrorTo::own_pipe) read_stderr();
  // Skipped after a kill, as waitpid below then collects the child. Otherwise the two minutes
  // start afresh here, after those spent on standard error.
  if (!killed && !wait_until([&] { return has_ended(); }, kHang)) kill_hung();
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  waited_ = true;
  if (WIFEXITED(status)) {
    result.exited = true;
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.status = WTERMSIG(status);
  }
  // The child wrote through a duplicate that shares this descriptor's file offset, which now
  // stands at the end; without the rewind nothing would be read.
  if (stderr_to_ == ErrorTo::file) {
    ::lseek(stderr_fd_, 0, SEEK_SET);
    read_stderr();
  }
  return result;
}

}  // namespace voicellm::testing
