// The command line of quillfern-voice-llm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace voicellm {

// Seconds without a request line after which the helper ends.
inline constexpr std::uint64_t DEFAULT_IDLE_SECS = 120;

// The line that follows every option error on standard error.
inline constexpr std::string_view USAGE_LINE = "usage: quillfern-voice-llm [--idle-secs N] [--verbose]";

struct Options {
  std::uint64_t idle_secs = DEFAULT_IDLE_SECS;  // at least 1
  bool verbose = false;
};

// A command-line error; `text` is what follows "quillfern-voice-llm: ".
struct OptionError {
  std::string text;
};

// The argument at `index` (0 being the program's name) is not valid UTF-8.
struct ArgumentNotText {
  std::size_t index;
};

using ParsedOptions = std::variant<Options, OptionError, ArgumentNotText>;

// Parses `args`, the program's name first. Arguments are examined in order
// and only as the parse reaches them: the first error (an option error, or an
// argument that is not UTF-8 text) ends the parse, and later arguments are
// never looked at. Accepts "-v"/"--verbose" (any "=value" ignored) and
// "--idle-secs" with its value after "=" or in the next argument; a later
// --idle-secs replaces an earlier one.
ParsedOptions parse_options(std::span<const std::string_view> args);

}  // namespace voicellm
