#include <string>

#include <gtest/gtest.h>

#include "utf8_text.h"

namespace voicellm {
namespace {

#define FFFD "\xEF\xBF\xBD"

TEST(Utf8Text, ReplacesEachMaximalIllFormedSubsequenceOnce) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98" "A", FFFD "A"},          // truncated four-byte sequence
      {"\xE2\x82", FFFD},                      // truncated at the end
      {"\xC0\xAF", FFFD FFFD},                 // overlong lead, lone continuation
      {"\xED\xA0\x80", FFFD FFFD FFFD},        // surrogate
      {"\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},  // above U+10FFFF
      {"\xE0\x80\x80", FFFD FFFD FFFD},        // overlong three-byte form
      {"a\xFFz", "a" FFFD "z"},
      {std::string("\0\x80", 2), std::string("\0", 1) + FFFD},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_with_replacements(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

}  // namespace
}  // namespace voicellm
