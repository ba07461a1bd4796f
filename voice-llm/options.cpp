/*
 * Turns the argument list into Options or the first error met, walking left to right with one
 * index. An option that takes a separate value moves that index forward itself, so the value is
 * not read again as an option.
 */
#include "options.h"

#include <charconv>
#include <optional>

#include "lib.h"
#include "utf8_text.h"

namespace voicellm {
namespace {

// The seconds in `value`: White_Space trimmed, one "+" allowed, then ASCII
// digits that fit 64 bits.
std::optional<std::uint64_t> read_seconds(std::string_view value) {
  std::string_view digits = trim_white_space(value);
  // A lone "+" leaves nothing and is refused below; "++5" fails the digit check, since just one
  // sign is removed.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  // Twenty or more digits can exceed 64 bits, which from_chars reports through `ec`.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return seconds;
}

}  // namespace

ParsedOptions parse_options(std::span<const std::string_view> args) {
  Options options;
  if (args.empty()) return options;
  if (!is_valid_utf8(args[0])) return ArgumentNotText{0};

  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (!is_valid_utf8(arg)) return ArgumentNotText{i};
    const std::size_t equals = arg.find('=');
    // Without "=", `equals` is npos and substr returns the whole argument.
    const std::string_view key = arg.substr(0, equals);

    if (key == "-v" || key == "--verbose") {
      options.verbose = true;
    } else if (key == "--idle-secs") {
      std::string_view value;
      if (equals != std::string_view::npos) {
        value = arg.substr(equals + 1);
      } else if (i + 1 < args.size()) {
        // The next argument is taken whatever it looks like, so "--idle-secs --verbose" fails as
        // not a number.
        ++i;
        if (!is_valid_utf8(args[i])) return ArgumentNotText{i};
        value = args[i];
      } else {
        return OptionError{"--idle-secs needs a number of seconds"};
      }
      const auto seconds = read_seconds(value);
      if (!seconds) return OptionError{"--idle-secs: not a number: " + std::string(value)};
      if (*seconds == 0) return OptionError{"--idle-secs must be at least 1"};
      options.idle_secs = *seconds;
    } else {
      return OptionError{"unknown argument: " + std::string(key)};
    }
  }
  return options;
}

}  // namespace voicellm
