// quillfern-voice-llm: answers JSON request lines on standard input with JSON
// reply lines on standard output, using one local GGUF model at a time.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "ggml.h"
#include "line_reader.h"
#include "llama.h"
#include "options.h"
#include "request_loop.h"
#include "server_state.h"

namespace {

using namespace voicellm;

// Status of a failure the program cannot carry on from (not a user error).
constexpr int EXIT_RUNTIME_FAILURE = 101;

void drop_log_message(ggml_log_level, const char*, void*) {}

// Hands the library's log text, unchanged, to the helper's own writer of
// standard error, which waits for room where the library's would drop text.
void forward_log_message(ggml_log_level, const char* text, void*) { write_error_text(text); }

// Opens /dev/null on each of descriptors 0 to 2 that is closed, so that no
// file the helper opens later takes one of their numbers. False when that
// cannot be done.
bool ensure_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower descriptors are open by now, so this one is the lowest free.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened != fd) {
      if (opened >= 0) ::close(opened);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!ensure_standard_descriptors()) {
    write_error_line("cannot open /dev/null for a closed standard descriptor");
    return EXIT_RUNTIME_FAILURE;
  }
  // A reader of standard output that has gone must show up as a failed write
  // (EPIPE), which ends the request loop, not as a signal that kills us.
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string_view> args(argv, argv + argc);
  const ParsedOptions parsed = parse_options(args);
  if (const auto* error = std::get_if<OptionError>(&parsed)) {
    write_error_line(error->text);
    write_error_text(std::string(USAGE_LINE) + "\n");
    return 2;
  }
  if (const auto* bad = std::get_if<ArgumentNotText>(&parsed)) {
    write_error_line("argument " + std::to_string(bad->index) + " is not valid UTF-8 text");
    return EXIT_RUNTIME_FAILURE;
  }
  const Options options = std::get<Options>(parsed);

  // Installed before the back end starts, so that its own messages take the
  // same way.
  const ggml_log_callback log = options.verbose ? forward_log_message : drop_log_message;
  llama_log_set(log, nullptr);
  ggml_log_set(log, nullptr);

  auto acquired = BackendGuard::acquire();
  if (auto* error = std::get_if<std::string>(&acquired)) {
    write_error_line("llama.cpp init failed: " + *error);
    return 1;
  }

  auto [sender, receiver] = LineQueue::create();
  try {
    // Never joined: a reader still blocked on standard input ends with the process.
    std::thread(read_requests, std::move(sender), STDIN_FILENO).detach();
  } catch (const std::system_error& e) {
    write_error_line(std::string("failed to spawn thread: ") + e.what());
    return EXIT_RUNTIME_FAILURE;
  }

  ServerState state(std::move(std::get<BackendGuard>(acquired)), options.verbose);
  std::FILE* out = stdout;
  const ServeResult result = serve(std::move(receiver), options.idle_secs, out, state);
  if (options.verbose) write_error_line("exiting (" + describe_exit(result) + ")");
  drop_server_state(state);
  return 0;
}
