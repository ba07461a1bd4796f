// The request loop: one reply line on standard output for every request line
// that is not blank, in the order the lines arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "line_reader.h"
#include "model_slot.h"
#include "request_format.h"
#include "server_state.h"

namespace voicellm {

// A line is tested for TOO_LONG_MARKER only when it has at most this many bytes.
inline constexpr std::size_t MARKER_LINE_MAX_BYTES = 63;
// Its presence in a short line marks the reader's stand-in for an overlong line.
inline constexpr std::string_view TOO_LONG_MARKER = "\"tooLong\":true";
// The numbers the too-long error always gives, whatever the real length was.
inline constexpr std::uint64_t REPORTED_LINE_BYTES = MAX_LINE_BYTES + 1;
inline constexpr std::uint64_t EDIT_MODEL_MAX_BYTES = 65536;
// A run_request error containing this text may be retried once with the f16 KV cache.
inline constexpr std::string_view RETRY_KEY = "decode failed";

// How serve ends normally.
enum class Exit {
  Eof,   // the input ended (or its reader stopped) and every queued line was answered
  Idle,  // no line arrived for idle_secs seconds
};

// A write or flush of standard output failed with `error_number` (an errno value).
struct OutputError {
  int error_number = 0;
};

using ServeResult = std::variant<Exit, OutputError>;

// Answers the lines `lines` delivers until the sending end is gone and every
// queued line is answered (Eof), no line arrives for `idle_secs` seconds after
// the last reply or blank line (Idle; no limit when the deadline overflows the
// clock), or writing to `out` fails (that OutputError). Blank lines get no
// reply; every other line gets exactly one reply, flushed before the next line
// is taken. Fills and replaces `state.slot`. Main thread only; `out` is used
// by nothing else meanwhile.
ServeResult serve(LineReceiver lines, std::uint64_t idle_secs, std::FILE* out, ServerState& state);

// The form of run_request, so that tests can stand in for it.
using RunRequest = std::function<std::optional<std::string>(LoadedModel&, const Request&, Response&, bool verbose)>;

// Runs `run` once and gives its error, if any. When that run failed with an
// error containing RETRY_KEY while `model.kv8` is still true, writes the retry
// line to standard error, turns kv8 off for good, releases the context and
// runs once more; the second result is final. Whatever either run wrote into
// `response` stays.
std::optional<std::string> run_with_retry(LoadedModel& model, const Request& request, Response& response, bool verbose,
                                          const RunRequest& run);

// Writes `response` encoded as one line, followed by a line feed, straight to
// the descriptor of `out`, past its buffer; on a non-blocking descriptor that
// is full it waits for room, so a reply is never cut. Gives the first write
// failure; what was written stays.
std::optional<OutputError> write_reply(const Response& response, std::FILE* out);

// "Ok(Eof)", "Ok(Idle)", or "Err(...)" with a description of the output error.
std::string describe_exit(const ServeResult& result);

// Writes all of `text` straight to standard error (descriptor 2), past any
// stdio buffer; on a non-blocking descriptor that is full it waits for room,
// so nothing is cut. Texts from several threads never mix. A failure is
// dropped: standard error never stops the helper. Any thread.
void write_error_text(std::string_view text);

// Writes "quillfern-voice-llm: <message>" and a line feed with
// write_error_text, in one piece.
void write_error_line(std::string_view message);

}  // namespace voicellm
