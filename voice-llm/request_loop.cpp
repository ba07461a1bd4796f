#include "request_loop.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "generation.h"
#include "lib.h"
#include "model_slot.h"

namespace voicellm {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view RETRY_LINE = "request failed with the 8-bit KV cache; retrying with f16";

// The end of the idle period that starts now, or none when it lies beyond
// what the clock can count.
LineReceiver::Deadline idle_deadline(std::uint64_t idle_secs) {
  const Clock::time_point now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  if (room < 0 || idle_secs > static_cast<std::uint64_t>(room)) return std::nullopt;
  return now + std::chrono::seconds(static_cast<std::chrono::seconds::rep>(idle_secs));
}

// Waits until `fd` takes more output or has an error to report, which the
// next write gives. False when waiting itself fails.
bool wait_until_writable(int fd) {
  pollfd waiting{fd, POLLOUT, 0};
  for (;;) {
    if (::poll(&waiting, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// Writes all of `bytes` to `fd`, waiting for room while a non-blocking `fd` is
// full. Gives the errno of the first failure; what was written stays.
std::optional<int> write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A descriptor left non-blocking whose reader is behind: wait for room.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_until_writable(fd)) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

bool is_marker_line(std::string_view line) {
  return line.size() <= MARKER_LINE_MAX_BYTES && line.find(TOO_LONG_MARKER) != std::string_view::npos;
}

std::string too_long_error() {
  return "the text is too long: " + std::to_string(REPORTED_LINE_BYTES) + " bytes, the edit model takes at most " +
         std::to_string(EDIT_MODEL_MAX_BYTES);
}

// The reply to one line that is not blank.
Response answer(std::string_view line, ServerState& state) {
  Response response;
  if (is_marker_line(line)) {
    response.id = id_of_line(line);
    response.error = too_long_error();
    return response;
  }
  DecodeResult decoded = decode_request(line);
  if (!decoded) {
    response.id = id_of_line(line);
    response.error = "bad request: " + decoded.error;
    return response;
  }
  const Request& request = *decoded.request;
  response.id = request.id;

  const auto loaded = ensure_loaded(state.slot, request.model);
  if (!loaded.ok()) {
    response.error = loaded.error();
    return response;
  }
  response.loadMs = loaded.value();

  const RunRequest run = [](LoadedModel& model, const Request& req, Response& resp, bool verbose) {
    return run_request(model, req, resp, verbose);
  };
  if (auto error = run_with_retry(*state.slot, request, response, state.verbose, run)) {
    response.error = std::move(*error);
  }
  return response;
}

}  // namespace

std::optional<std::string> run_with_retry(LoadedModel& model, const Request& request, Response& response, bool verbose,
                                          const RunRequest& run) {
  auto error = run(model, request, response, verbose);
  if (!error || !model.kv8 || error->find(RETRY_KEY) == std::string::npos) return error;

  write_error_line(RETRY_LINE);
  model.kv8 = false;
  // The next run makes a fresh context with the f16 cache and empties the
  // cached prefix itself.
  model.context.reset();
  return run(model, request, response, verbose);
}

ServeResult serve(LineReceiver lines, std::uint64_t idle_secs, std::FILE* out, ServerState& state) {
  for (;;) {
    Received received = lines.receive(idle_deadline(idle_secs));
    if (std::holds_alternative<TimedOut>(received)) return Exit::Idle;
    if (std::holds_alternative<SenderGone>(received)) return Exit::Eof;
    const std::string line = std::move(std::get<std::string>(received));
    if (is_blank(line)) continue;

    const Response response = answer(line, state);
    if (auto error = write_reply(response, out)) return *error;
  }
}

std::optional<OutputError> write_reply(const Response& response, std::FILE* out) {
  std::string line = reply_line(response);
  line.push_back('\n');
  // Straight to the descriptor: after a write that would block, a stdio stream
  // cannot tell how much of its buffer went out, so the reply could be cut.
  if (const auto error = write_whole(::fileno(out), line)) return OutputError{*error};
  return std::nullopt;
}

std::string describe_exit(const ServeResult& result) {
  if (const auto* exit = std::get_if<Exit>(&result)) return *exit == Exit::Eof ? "Ok(Eof)" : "Ok(Idle)";
  const int error_number = std::get<OutputError>(result).error_number;
  return "Err(" + std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + "))";
}

void write_error_text(std::string_view text) {
  // Held for the whole text, waits for room included, so that a text from
  // another thread cannot land inside it.
  static std::mutex writing;
  const std::lock_guard<std::mutex> hold(writing);
  write_whole(STDERR_FILENO, text);
}

void write_error_line(std::string_view message) {
  std::string text = "quillfern-voice-llm: ";
  text.append(message);
  text.push_back('\n');
  write_error_text(text);
}

}  // namespace voicellm
