// A program run as a child process with pipes on its standard input and
// output, for tests that drive the helper the way its callers do.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voicellm::testing {

struct ChildExit {
  bool exited = false;   // ended by exit(); false when a signal ended it
  int status = -1;       // the exit status, or the signal number
  std::string stderr_text;
};

class ChildProcess {
 public:
  struct Setup {
    // argv[0] may differ from the program's path.
    std::vector<std::string> argv;
    // Start the child with descriptor 0 closed instead of a pipe.
    bool close_stdin = false;
    // Hand the child its standard input or output with O_NONBLOCK set, as
    // some parents leave them. Our own ends of the pipes stay blocking.
    bool nonblocking_stdin = false;
    bool nonblocking_stdout = false;
  };

  // Starts `program`. Standard error goes to a temporary file, read by wait().
  ChildProcess(const std::string& program, const Setup& setup);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills a child that is still running.
  ~ChildProcess();

  // Writes all of `bytes` to the child's standard input. False once the pipe
  // is closed or broken.
  bool write(std::string_view bytes);
  void close_stdin();
  // The write end of the child's standard input, for writer threads.
  int stdin_fd() const { return stdin_fd_; }

  // The next line of the child's standard output without its line feed, or
  // nothing when the output ends or no line comes within `limit` (which
  // guards against a hang; it is no timing requirement).
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(120));
  // Closes our end of the child's standard output.
  void close_stdout();
  // The bytes waiting in the pipe of the child's standard output, and how
  // many it holds at most.
  std::size_t output_bytes_in_pipe() const;
  std::size_t output_pipe_capacity() const;

  // Peak resident memory of the running child in kB (0 when unknown).
  std::uint64_t peak_rss_kb() const;

  // Waits for the child to end.
  ChildExit wait();

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_file_ = -1;
  std::string pending_;
  bool waited_ = false;
};

}  // namespace voicellm::testing
