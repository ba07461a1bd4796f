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

// Where a child's standard error goes.
enum class ErrorTo {
  file,         // a temporary file, read by wait()
  stdout_pipe,  // the pipe of its standard output, as `2>&1` does
  own_pipe,     // a pipe of its own, read to its end by wait()
};

// The pipes a test can look into.
enum class Pipe {
  input,   // the child's standard input
  output,  // the child's standard output
  error,   // the child's standard error, when it goes to a pipe of its own
};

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
    ErrorTo stderr_to = ErrorTo::file;
    // Hand the child its standard input, output or error with O_NONBLOCK set,
    // as some parents leave them. Our own ends of the pipes stay blocking. A
    // standard error on the pipe of standard output goes with that pipe.
    bool nonblocking_stdin = false;
    bool nonblocking_stdout = false;
    bool nonblocking_stderr = false;
    // Shrink the pipe of standard output, or that of standard error when it
    // has one of its own, to one page, the least a pipe holds, so that a
    // little output fills it.
    bool small_stdout_pipe = false;
    bool small_stderr_pipe = false;
  };

  // Starts `program`.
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
  // nothing when the output ends. Neither coming within `limit`, which only
  // a hang lets happen, fails the test, and gives nothing too.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(120));
  // Closes our end of the child's standard output.
  void close_stdout();
  // The bytes waiting in `pipe`, and how many it holds at most.
  std::size_t bytes_in_pipe(Pipe pipe) const;
  std::size_t pipe_capacity(Pipe pipe) const;

  // Peak resident memory of the running child in kB (0 when unknown).
  std::uint64_t peak_rss_kb() const;

  // True once the child has ended, without reaping it: wait() still gives
  // how it ended.
  bool has_ended() const;

  // Waits for the child to end; with ErrorTo::own_pipe, reads its standard
  // error to the end first, so a child waiting for room there can end. A
  // child that has not ended after two minutes, which only a hang lets
  // happen, fails the test and is killed.
  ChildExit wait();

  pid_t pid() const { return pid_; }

 private:
  // Our end of `pipe`.
  int our_end(Pipe pipe) const;

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;  // the temporary file, or our end of its own pipe
  ErrorTo stderr_to_ = ErrorTo::file;
  std::string pending_;
  bool waited_ = false;
};

}  // namespace voicellm::testing
