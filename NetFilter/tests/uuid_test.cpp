/*
 * Checks that Uuid::parse takes the hyphenated form in either case, that text() writes it in upper
 * case, and that random() sets the version and variant bits.
 */
#include "uuid.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace netfilter {
namespace {

TEST(Uuid, TextRoundTripsInUpperCase) {
  std::optional<Uuid> id = Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  ASSERT_TRUE(id);
  // Bytes follow the order of the text: the first pair of digits is byte 0, the last is byte 15.
  EXPECT_EQ(id->bytes()[0], 0xe6);
  EXPECT_EQ(id->bytes()[15], 0x5f);
  EXPECT_EQ(id->text(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(Uuid::parse(id->text()), id);
  EXPECT_EQ(Uuid::parse("E621e1f8-C36C-495a-93FC-0c247A3E6E5F"), id);
  EXPECT_EQ(Uuid().text(), "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, RefusesOtherForms) {
  // The moved hyphen keeps the length at 36, so positions must be checked too. "+f" matters
  // because number readers such as strtol accept a sign.
  for (const char* text : {
           "",
           "e621e1f8c36c495a93fc0c247a3e6e5f",        // no hyphens
           "{e621e1f8-c36c-495a-93fc-0c247a3e6e5f}",  // braces
           " e621e1f8-c36c-495a-93fc-0c247a3e6e5f",   // blank
           "e621e1f8-c36c-495a-93fc-0c247a3e6e5",     // short
           "e621e1f8-c36c-495a-93fc-0c247a3e6e5f0",   // long
           "e621e1f8-c36c-495a-93fc0-c247a3e6e5f",    // hyphen moved
           "g621e1f8-c36c-495a-93fc-0c247a3e6e5f",    // not hexadecimal
           "e621e1f8-c36c-495a-93fc-0c247a3e6e+f",
       }) {
    EXPECT_FALSE(Uuid::parse(text)) << text;
  }
}

TEST(Uuid, RandomIdentifiersAreVersion4AndDistinct) {
  std::unordered_set<Uuid> seen;
  for (int i = 0; i < 1000; ++i) {
    Uuid id = Uuid::random();
    EXPECT_EQ(id.bytes()[6] >> 4, 4);
    // The mask keeps the top two bits, which must be 10: 0x93 & 0xc0 is 0x80.
    EXPECT_EQ(id.bytes()[8] & 0xc0, 0x80);
    EXPECT_TRUE(seen.insert(id).second);
  }
}

}  // namespace
}  // namespace netfilter
