/*
 * Checks how the argument list becomes one of three results: Options, an OptionError with the text
 * to show, or an ArgumentNotText with the index of the argument. Arguments are handled from left
 * to right and the first problem ends the parsing, so the tables also fix which of several errors
 * is reported. The index counts the program name as 0.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace voicellm {
namespace {

// Puts the program name in front, so `args` holds only what follows it and its first entry has
// index 1.
ParsedOptions parse(std::vector<std::string_view> args) {
  args.insert(args.begin(), "quillfern-voice-llm");
  return parse_options(args);
}

TEST(ParseOptions, AcceptsTheOptionsInTheirForms) {
  struct Case {
    std::vector<std::string_view> args;
    std::uint64_t idle_secs;
    bool verbose;
  };
  // The digits may have one plus sign and Unicode white space around them, and the last of
  // repeated options wins. 18446744073709551615 is the largest 64-bit value. What follows the
  // equals sign of --verbose is ignored, so "--verbose=no" turns it on.
  const std::vector<Case> cases = {
      {{}, DEFAULT_IDLE_SECS, false},
      {{"--idle-secs=30"}, 30, false},
      {{"--idle-secs", "30"}, 30, false},
      {{"--idle-secs=+30"}, 30, false},
      {{"--idle-secs= 30 "}, 30, false},
      {{"--idle-secs", "\xC2\xA0" "45\xC2\xA0"}, 45, false},
      {{"--idle-secs", "18446744073709551615"}, 18446744073709551615u, false},
      {{"--idle-secs", "5", "--idle-secs", "7"}, 7, false},
      {{"-v"}, DEFAULT_IDLE_SECS, true},
      {{"--verbose=no", "--idle-secs=1"}, 1, true},
  };
  for (const Case& c : cases) {
    const ParsedOptions parsed = parse(c.args);
    // Must stop the test on failure, because std::get throws when another alternative is held.
    ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << testing::PrintToString(c.args);
    EXPECT_EQ(std::get<Options>(parsed).idle_secs, c.idle_secs) << testing::PrintToString(c.args);
    EXPECT_EQ(std::get<Options>(parsed).verbose, c.verbose) << testing::PrintToString(c.args);
  }
}

TEST(ParseOptions, ReportsTheFirstErrorWithItsText) {
  struct Case {
    std::vector<std::string_view> args;
    std::string error;
  };
  // An equals sign settles the value even when it is empty, so "30" is not taken in the first
  // case. Without one the next argument is the value, even if it looks like an option. Messages
  // quote the value untrimmed, but an unknown argument only up to its equals sign. One more than
  // the 64-bit limit is "not a number".
  const std::vector<Case> cases = {
      {{"--idle-secs=", "30"}, "--idle-secs: not a number: "},
      {{"--idle-secs"}, "--idle-secs needs a number of seconds"},
      {{"--idle-secs", "--verbose"}, "--idle-secs: not a number: --verbose"},
      {{"--idle-secs", "0"}, "--idle-secs must be at least 1"},
      {{"--idle-secs", "+0"}, "--idle-secs must be at least 1"},
      {{"--idle-secs", "000"}, "--idle-secs must be at least 1"},
      {{"--idle-secs", "-5"}, "--idle-secs: not a number: -5"},
      {{"--idle-secs", "++5"}, "--idle-secs: not a number: ++5"},
      {{"--idle-secs", "+"}, "--idle-secs: not a number: +"},
      {{"--idle-secs", "1e3"}, "--idle-secs: not a number: 1e3"},
      {{"--idle-secs", " x "}, "--idle-secs: not a number:  x "},
      {{"--idle-secs", "18446744073709551616"}, "--idle-secs: not a number: 18446744073709551616"},
      {{"--idle-secs", "5", "--idle-secs", "0"}, "--idle-secs must be at least 1"},
      {{"--idle-secs", "\xEF\xBC\x95"}, "--idle-secs: not a number: \xEF\xBC\x95"},  // fullwidth 5
      {{"-V"}, "unknown argument: -V"},
      {{"-h"}, "unknown argument: -h"},
      {{"--help"}, "unknown argument: --help"},
      {{"--IDLE-SECS", "5"}, "unknown argument: --IDLE-SECS"},
      {{"--foo=bar"}, "unknown argument: --foo"},
      {{"=5"}, "unknown argument: "},
      {{""}, "unknown argument: "},
      {{"--foo", "--idle-secs", "0"}, "unknown argument: --foo"},
      {{"--foo", "\xFF"}, "unknown argument: --foo"},
  };
  for (const Case& c : cases) {
    const ParsedOptions parsed = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<OptionError>(parsed)) << testing::PrintToString(c.args);
    EXPECT_EQ(std::get<OptionError>(parsed).text, c.error) << testing::PrintToString(c.args);
  }
}

TEST(ParseOptions, StopsAtAnArgumentThatIsNotUtf8) {
  // Calls parse_options directly, because here the program name itself is the bad argument. It is
  // reported before the unknown --foo.
  const std::vector<std::string_view> bad_name = {"quillfern\xFF", "--foo"};
  ASSERT_TRUE(std::holds_alternative<ArgumentNotText>(parse_options(bad_name)));
  EXPECT_EQ(std::get<ArgumentNotText>(parse_options(bad_name)).index, 0u);

  // The bad argument follows the program name and one other, hence index 2. As the value of
  // --idle-secs it is still reported by index, not as a bad number.
  for (const auto& args : std::vector<std::vector<std::string_view>>{{"-v", "\xC3("}, {"--idle-secs", "\xFF"}}) {
    const ParsedOptions parsed = parse(args);
    ASSERT_TRUE(std::holds_alternative<ArgumentNotText>(parsed)) << testing::PrintToString(args);
    EXPECT_EQ(std::get<ArgumentNotText>(parsed).index, 2u);
  }
}

}  // namespace
}  // namespace voicellm
