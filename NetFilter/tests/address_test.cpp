/*
 * Exercises the address layer from the bottom up: text and bytes become an Address, CIDR texts
 * become ranges and merged RangeSets, and host names become normalised names, suffix lists and
 * SuffixSet matches. Tables of inputs drive much of it, and the failing input is streamed into
 * many of the messages, since one test covers many cases. Later tests build on what earlier ones
 * check: range lookups take addresses parsed from text, and suffix matching takes names that
 * HostName has normalised. The tests pass no state to one another, so their order does not matter.
 */
#include "address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace netfilter {
namespace {

// Refused text gives nullopt. Tests that dereference the result directly therefore need text that
// is accepted; an empty optional there is undefined behaviour, not a reported failure.
std::optional<Address> addr(std::string_view text) { return Address::fromText(text); }

Address v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return Address::v4((std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d);
}

TEST(AddressFromText, AcceptsAndRefuses) {
  struct Case {
    // An owning string with an explicit length, so that the case with an embedded NUL keeps all 13
    // bytes (8 of address, the NUL, 4 more) and tests that parsing does not stop at the NUL.
    std::string text;
    std::optional<std::string> expected;  // the address's text, or refused
  };
  // Brackets and a zone after "%" are dropped, but spaces are not trimmed. The nine-group text is
  // 44 characters, within the 45 allowed, so its form is what refuses it; the 46 ones are one
  // character past the limit.
  const std::vector<Case> cases = {
      {"10.0.0.1", "10.0.0.1"},
      {"[fe80::1%en0]", "fe80::1"},
      {"fe80::1%en0", "fe80::1"},
      {"[::1]", "::1"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"::10.1.2.3", "::10.1.2.3"},  // IPv4-compatible stays v6
      {"::", "::"},
      {" 10.0.0.1", std::nullopt},
      {"10.0.0.1 ", std::nullopt},
      {"", std::nullopt},
      {"[]", std::nullopt},
      {"%en0", std::nullopt},
      {"10.0.0", std::nullopt},
      {"example.com", std::nullopt},
      {std::string("10.0.0.1\0junk", 13), std::nullopt},
      {"0000:0000:0000:0000:0000:0000:0000:0000:0000", std::nullopt},
      {std::string(46, '1'), std::nullopt},
      {std::string(100000, ':'), std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<Address> a = addr(c.text);
    // Fatal on a mismatch: past this line both optionals are filled or both are empty, so checking
    // one is enough before dereferencing the other.
    ASSERT_EQ(a.has_value(), c.expected.has_value()) << c.text;
    if (a) {
      EXPECT_EQ(a->text(), *c.expected) << c.text;
    }
  }
  EXPECT_TRUE(addr("::ffff:10.1.2.3")->isV4());
  EXPECT_TRUE(addr("::10.1.2.3")->isV6());
  // 45 characters is the longest accepted text.
  EXPECT_TRUE(addr("0000:0000:0000:0000:0000:ffff:255.255.255.255").has_value());
}

// Dotted-quad texts are read without the C library when they take the plain
// form; whatever the path, the outcome must be inet_pton's.
TEST(AddressFromText, DottedQuadAgreesWithInetPton) {
  // The expected outcome is asked of inet_pton instead of being written down, so forms on which
  // platforms may differ, such as leading zeros, need no fixed answer here.
  for (std::string_view text : {"1.2.3.4", "0.0.0.0", "255.255.255.255", "9.99.199.249", "256.1.1.1", "1.2.3.256",
                                "01.2.3.4", "1.2.3.00", "001.2.3.4", "1.2.3", "1.2.3.4.5", "1..2.3", ".1.2.3.4",
                                "1.2.3.4.", "1234.1.1.1", "1.2.3.2555", "0x1.2.3.4", "1.2.3.-4", "+1.2.3.4",
                                "1.2.3.4:80", "1.2.3.4/8"}) {
    const std::string nulTerminated(text);
    std::uint8_t bytes[4];
    // inet_pton returns 1 only on success and 0 for malformed text. The bytes are read further
    // down only once the two outcomes are known to agree on success.
    const bool accepted = inet_pton(AF_INET, nulTerminated.c_str(), bytes) == 1;
    std::optional<Address> a = addr(text);
    ASSERT_EQ(a.has_value(), accepted) << text;
    if (a) {
      EXPECT_EQ(*a, v4(bytes[0], bytes[1], bytes[2], bytes[3])) << text;
    }
  }
}

// The length picks the family: 4 bytes are v4, 16 are v6, and 5 or none are refused. Sixteen bytes
// that start with ten zeros and FF FF come back as the v4 address in the last four.
TEST(AddressFromBytes, MapsByLength) {
  const std::uint8_t four[] = {10, 0, 0, 1};
  EXPECT_EQ(Address::fromBytes(four), v4(10, 0, 0, 1));
  const std::uint8_t five[] = {10, 0, 0, 1, 2};
  EXPECT_EQ(Address::fromBytes(five), std::nullopt);
  EXPECT_EQ(Address::fromBytes(std::span<const std::uint8_t>()), std::nullopt);

  std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 1, 1};
  std::optional<Address> a = Address::fromBytes(mapped);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, v4(192, 168, 1, 1));

  std::uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  a = Address::fromBytes(v6);
  ASSERT_TRUE(a && a->isV6());
  // Bytes are taken in network order: the first eight form the high half, the last eight the low
  // half, here 1.
  EXPECT_EQ(a->v6Value(), (U128{0x20010db800000000ULL, 1}));
  EXPECT_EQ(a->text(), "2001:db8::1");
}

TEST(Address, UnspecifiedKnownAndText) {
  EXPECT_TRUE(addr("0.0.0.0")->isUnspecified());
  EXPECT_TRUE(addr("::")->isUnspecified());
  EXPECT_FALSE(addr("::1")->isUnspecified());
  EXPECT_EQ(Address::known(addr("0.0.0.0")), std::nullopt);
  EXPECT_EQ(Address::known(std::nullopt), std::nullopt);
  EXPECT_EQ(Address::known(addr("8.8.8.8")), addr("8.8.8.8"));
  EXPECT_EQ(Address::v6(U128{}).text(), "::");
  EXPECT_EQ(v4(200, 0, 10, 255).text(), "200.0.10.255");
  // v4 and v6 with the same number are different addresses.
  EXPECT_NE(Address::v4(1), Address::v6(U128{0, 1}));
}

TEST(U128, OrdersByHighThenLow) {
  EXPECT_LT((U128{0, ~0ULL}), (U128{1, 0}));
  EXPECT_LT((U128{1, 0}), (U128{1, 1}));
  // Needs an unsigned comparison: read as signed, the high half 0x8000000000000000 would be
  // negative and sort before 0x7fffffffffffffff.
  EXPECT_LT((U128{0x7fffffffffffffffULL, 0}), (U128{0x8000000000000000ULL, 0}));
}

// An unspecified endpoint address is dropped, and a mapped one becomes v4. A given host name wins
// over the endpoint's own; an empty one counts as not given, and then the endpoint's name is used
// exactly as spelled, "Own.Example." included.
TEST(AddressDestination, FromEndpoint) {
  using Host = std::optional<std::string>;
  auto d = Address::destination(Endpoint::ipv4({0, 0, 0, 0}), Host("a.example"));
  EXPECT_EQ(d.address, std::nullopt);
  EXPECT_EQ(d.hostname, Host("a.example"));

  d = Address::destination(Endpoint::ipv4({8, 8, 4, 4}), Host(""));
  EXPECT_EQ(d.address, v4(8, 8, 4, 4));
  EXPECT_EQ(d.hostname, std::nullopt);

  d = Address::destination(Endpoint::ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4}), std::nullopt);
  EXPECT_EQ(d.address, v4(1, 2, 3, 4));

  d = Address::destination(Endpoint::hostName("own.example"), Host("given.example"));
  EXPECT_EQ(d.address, std::nullopt);
  EXPECT_EQ(d.hostname, Host("given.example"));
  d = Address::destination(Endpoint::hostName("Own.Example."), Host(""));
  EXPECT_EQ(d.hostname, Host("Own.Example."));

  // A missing endpoint, or one without a usable host, still leaves the given name intact.
  for (const std::optional<Endpoint>& e : {std::optional<Endpoint>(), std::optional(Endpoint::notHostPort()),
                                           std::optional(Endpoint::otherHost())}) {
    d = Address::destination(e, Host("x.example"));
    EXPECT_EQ(d.address, std::nullopt);
    EXPECT_EQ(d.hostname, Host("x.example"));
  }
}

TEST(AddressDestination, FromLegacyHost) {
  using Host = std::optional<std::string>;
  auto d = Address::destinationFromLegacyHost(Host("printer.example"), std::nullopt);
  EXPECT_EQ(d.address, std::nullopt);
  EXPECT_EQ(d.hostname, Host("printer.example"));

  d = Address::destinationFromLegacyHost(Host("printer.example"), Host("given.example"));
  EXPECT_EQ(d.hostname, Host("given.example"));

  d = Address::destinationFromLegacyHost(Host("[2001:db8::1]"), Host(""));
  EXPECT_EQ(d.address, addr("2001:db8::1"));
  EXPECT_EQ(d.hostname, std::nullopt);

  // The text reads as an address, so it is not taken for a host name, and being unspecified it is
  // no address either: both fields stay empty.
  d = Address::destinationFromLegacyHost(Host("0.0.0.0"), std::nullopt);
  EXPECT_EQ(d.address, std::nullopt);
  EXPECT_EQ(d.hostname, std::nullopt);

  d = Address::destinationFromLegacyHost(Host(""), Host("given.example"));
  EXPECT_EQ(d.address, std::nullopt);
  EXPECT_EQ(d.hostname, Host("given.example"));
}

TEST(RangeSetParse, RefusesWithTheWholeText) {
  // A prefix on a mapped address counts over 128 bits, of which the first 96 are the mapping, so
  // /64 is too short to describe v4 addresses and is refused. The last entry, an empty text, must
  // still give the message "cidr " with nothing after it.
  for (std::string text : {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/8/8", "/8", "fe80::/129", "::ffff:10.0.0.0/64",
                           "10.0.0.0/-1", "10.0.0.0/+", "10.0.0.0/8a", "10.0.0.0/ 8", "10.0.0.0/99999999999999999999999",
                           "10.0.0.0/-9223372036854775808", "nonsense", ""}) {
    SnapshotResult<RangeSet::Parsed> r = RangeSet::parse(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().description(), "cidr " + text);
    EXPECT_EQ(r.error().kind, SnapshotError::Kind::bad);
  }
}

TEST(RangeSetParse, Ranges) {
  // std::get throws when the variant holds the other family, and so does dereferencing a refusal,
  // so each use also checks that the text was accepted and landed in v4.
  auto v4range = [](std::string_view text) { return std::get<V4Range>(*RangeSet::parse(text)); };
  EXPECT_EQ(v4range("10.1.2.3/8"), (V4Range{0x0A000000, 0x0AFFFFFF}));
  EXPECT_EQ(v4range("10.1.2.3/+8"), (V4Range{0x0A000000, 0x0AFFFFFF}));
  EXPECT_EQ(v4range("10.1.2.3"), (V4Range{0x0A010203, 0x0A010203}));
  EXPECT_EQ(v4range("10.1.2.3/32"), (V4Range{0x0A010203, 0x0A010203}));
  EXPECT_EQ(v4range("0.0.0.0/0"), (V4Range{0, 0xFFFFFFFF}));
  EXPECT_EQ(v4range("1.2.3.4/-0"), (V4Range{0, 0xFFFFFFFF}));
  EXPECT_EQ(v4range("::ffff:10.0.0.0/104"), (V4Range{0x0A000000, 0x0AFFFFFF}));
  EXPECT_EQ(v4range("[::ffff:10.0.0.0%x]/128"), (V4Range{0x0A000000, 0x0A000000}));

  auto v6range = [](std::string_view text) { return std::get<V6Range>(*RangeSet::parse(text)); };
  EXPECT_EQ(v6range("::/0"), (V6Range{U128{0, 0}, U128{~0ULL, ~0ULL}}));
  // Ten fixed bits leave the low six of the first group free, so that group runs from fe80 to
  // febf.
  EXPECT_EQ(v6range("fe80::1/10"), (V6Range{U128{0xfe80000000000000ULL, 0}, U128{0xfebfffffffffffffULL, ~0ULL}}));
  EXPECT_EQ(v6range("2001:db8::1/64"), (V6Range{U128{0x20010db800000000ULL, 0}, U128{0x20010db800000000ULL, ~0ULL}}));
  EXPECT_EQ(v6range("2001:db8::ff/120"),
            (V6Range{U128{0x20010db800000000ULL, 0}, U128{0x20010db800000000ULL, 0xff}}));
  EXPECT_EQ(v6range("::1/128"), (V6Range{U128{0, 1}, U128{0, 1}}));
}

TEST(RangeSetFromCidrs, MergesOverlappingAndAdjacent) {
  struct Case {
    std::vector<std::string> cidrs;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {{"10.0.0.0/9", "10.128.0.0/9"}, 1},
      {{"10.1.0.0/16", "10.0.0.0/8"}, 1},
      {{"255.255.255.255/32", "255.255.255.255/32"}, 1},
      {{"1.2.3.5", "1.2.3.4"}, 1},
      {{"1.2.3.4", "1.2.3.6"}, 2},
      {{"0.0.0.0/0", "10.0.0.0/8", "::/0", "ffff::/16"}, 2},
      {{"::/1", "8000::/1"}, 1},  // carry from lo into hi
      {{"::ffff:ffff:ffff:ffff/128", "0:0:0:1::/128"}, 1},
      {{}, 0},
  };
  for (const Case& c : cases) {
    SnapshotResult<RangeSet> set = RangeSet::fromCidrs(c.cidrs);
    ASSERT_TRUE(set.ok());
    EXPECT_EQ(set->count(), c.count) << ::testing::PrintToString(c.cidrs);
  }
  // The first text refused decides the error; the later "nonsense" is not reported.
  SnapshotResult<RangeSet> bad = RangeSet::fromCidrs({"10.0.0.0/8", "10.0.0.0/33", "nonsense"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "cidr 10.0.0.0/33");
}

TEST(RangeSetContains, SearchesOnlyItsOwnFamilyUnsigned) {
  RangeSet set = *RangeSet::fromCidrs({"200.0.0.0/8", "1.0.0.0/24", "5.5.5.5", "2001:db8::/32"});
  EXPECT_TRUE(set.contains(*addr("200.1.2.3")));
  EXPECT_TRUE(set.contains(*addr("1.0.0.255")));
  EXPECT_TRUE(set.contains(*addr("5.5.5.5")));
  EXPECT_FALSE(set.contains(*addr("5.5.5.6")));
  EXPECT_FALSE(set.contains(*addr("10.1.2.3")));
  EXPECT_TRUE(set.contains(*addr("2001:db8:ffff::1")));
  EXPECT_FALSE(set.contains(*addr("2001:db9::")));
  // 200.0.0.0 as a v6 value would lie in no v6 range; a v4 address is never
  // looked up among v6 ranges and the other way round.
  RangeSet v6only = *RangeSet::fromCidrs({"::/0"});
  EXPECT_FALSE(v6only.contains(*addr("1.2.3.4")));
  RangeSet v4only = *RangeSet::fromCidrs({"0.0.0.0/0"});
  EXPECT_FALSE(v4only.contains(*addr("::1")));
  EXPECT_FALSE(RangeSet().contains(*addr("1.2.3.4")));
}

TEST(LocalNetworks, CoversTheFixedNetworks) {
  for (const char* local : {"127.0.0.1", "0.0.0.0", "100.64.0.1", "::ffff:192.168.1.1", "::1", "fe80::1", "::",
                            "10.9.9.9", "172.31.255.255", "169.254.1.1", "224.0.0.251", "255.255.255.255",
                            "fd00::1", "ff02::fb"}) {
    EXPECT_TRUE(LocalNetworks::shared().contains(*addr(local))) << local;
    EXPECT_TRUE(addr(local)->isLocal()) << local;
  }
  for (const char* remote : {"8.8.8.8", "2001:db8::1", "172.32.0.1", "100.128.0.1", "::2", "192.169.0.1"}) {
    EXPECT_FALSE(LocalNetworks::shared().contains(*addr(remote))) << remote;
  }
  EXPECT_EQ(&LocalNetworks::shared(), &LocalNetworks::shared());
}

TEST(HostNameNormalize, Cases) {
  // The order of trimming shows here. "*." gives "*", so the trailing dot goes before a leading
  // "*." is looked for; ".*.example.com" keeps its star, so dropping leading dots does not start
  // another look. Only one "*." is removed. Lower-casing ignores position in the word: a final
  // capital sigma becomes the ordinary small one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Mail.Example.COM.", "mail.example.com"},
      {"*.example.com", "example.com"},
      {"*.*.example.com", "*.example.com"},
      {".*.example.com", "*.example.com"},
      {"*.", "*"},
      {"...", ""},
      {"", ""},
      {"..a.b..", "a.b"},
      {"ÉCOLE.Example", "école.example"},
      {"STRASSE.ΣΊΣΥΦΟΣ.GR", "strasse.σίσυφοσ.gr"},
      // Capital I with dot above lower-cases to "i" and a combining dot above,
      // also among bytes that are not UTF-8.
      {"\xC4\xB0STANBUL.EXAMPLE", "i\xCC\x87stanbul.example"},
      {"\xFF\xC4\xB0X", "\xFFi\xCC\x87x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(HostName::normalize(in), out) << in;
}

TEST(HostNameNormalize, CanonicallyEquivalentSpellingsAreEqual) {
  // "é" precomposed and as "e" with a combining acute accent.
  EXPECT_EQ(HostName::normalize("caf\xC3\xA9.example"), HostName::normalize("cafe\xCC\x81.example"));
  EXPECT_EQ(HostName::normalize("CAFE\xCC\x81.example"), "caf\xC3\xA9.example");
  // The set holds the precomposed spelling and the query uses the combining one, so the match
  // depends on both sides being normalised the same way.
  SuffixSet set({"caf\xC3\xA9.example"});
  EXPECT_TRUE(set.matches(HostName::suffixes("www.CAFE\xCC\x81.example")));
}

TEST(HostNameNormalize, KeepsInvalidUtf8Bytes) {
  // 0xFF never occurs in UTF-8 and the first 0xC3 lacks its second byte; both must survive while
  // the valid letters around them are still lower-cased.
  std::string bad = "A\xFF\xC3.\xC3\x89X";
  EXPECT_EQ(HostName::normalize(bad), "a\xFF\xC3.\xC3\xA9x");
}

TEST(HostNameSuffixes, ListsLongestFirst) {
  auto list = [](std::string_view name) {
    std::vector<std::string> out;
    for (std::string_view s : HostName::suffixes(name)) out.emplace_back(s);
    return out;
  };
  EXPECT_EQ(list("Mail.Example.com."), (std::vector<std::string>{"mail.example.com", "example.com", "com"}));
  // A suffix starts after each dot, so an empty label is kept as ".b" and not skipped.
  EXPECT_EQ(list("a..b"), (std::vector<std::string>{"a..b", ".b", "b"}));
  EXPECT_EQ(list("single"), (std::vector<std::string>{"single"}));
  EXPECT_TRUE(list("").empty());
  EXPECT_TRUE(list("....").empty());

  // A name over 253 bytes gives no suffixes at all, rather than a shortened list, so it can match
  // nothing.
  std::string longest(253, 'a');
  EXPECT_EQ(HostName::suffixes(longest).size(), 1u);
  EXPECT_TRUE(HostName::suffixes(std::string(254, 'a')).empty());
  // Bytes count after normalisation: a trailing dot does not.
  EXPECT_EQ(HostName::suffixes(longest + ".").size(), 1u);

  // 202 bytes pass the length limit but would give 201 suffixes; the list stops at 128 and keeps
  // the longest. Entry 0 is the whole name and entry 1 starts at offset 2, past the first dot, so
  // entry 127 starts at offset 128.
  std::string dots = "a" + std::string(200, '.') + "b";
  SuffixList many = HostName::suffixes(dots);
  EXPECT_EQ(many.size(), 128u);
  EXPECT_EQ(many[0], dots);
  EXPECT_EQ(many[127], std::string_view(dots).substr(128));
}

TEST(HostNameLocal, NamesAndConventions) {
  for (const char* n : {"LOCALHOST.", "printer.local", "a.b.localhost", "localhost"}) {
    EXPECT_TRUE(HostName::isLocalName(n)) << n;
  }
  for (const char* n : {"local", "mylocal", "localhost.example", ""}) EXPECT_FALSE(HostName::isLocalName(n)) << n;

  for (const char* n : {"printer", "nas.lan", "home.arpa", "x.home.arpa", "box.fritz.box", "fritz.box", "NAS.LAN.",
                        "a.internal", "host.localdomain"}) {
    EXPECT_TRUE(HostName::isLocalByConvention(n)) << n;
  }
  // A suffix counts only at a label boundary, so "a.xlan" does not match "lan". "fe80::1" has no
  // dot, yet it is not taken for a single-label name like "printer".
  for (const char* n : {"fe80::1", "example.com", "192.168.1.1", "", "lan.example", "a.xlan", "..."}) {
    EXPECT_FALSE(HostName::isLocalByConvention(n)) << n;
  }
  EXPECT_EQ(HostName::conventionalLocalSuffixes().size(), 8u);
}

TEST(SuffixSet, KeepsNormalisedNamesAndMatchesLongest) {
  // Names that normalise to nothing are left out; the set would otherwise hold an empty entry.
  SuffixSet set({"Example.com", "", "."});
  EXPECT_EQ(set.names(), (StringSet{"example.com"}));

  SuffixSet both({"example.com", "b.example.com"});
  // Suffixes are tried longest first: "a.b.example.com" is not in the set, "b.example.com" is, and
  // the search ends before reaching "example.com".
  EXPECT_EQ(both.match(HostName::suffixes("a.b.example.com")), std::optional<std::string_view>("b.example.com"));
  EXPECT_EQ(both.match(HostName::suffixes("c.example.com")), std::optional<std::string_view>("example.com"));
  EXPECT_FALSE(both.matches(HostName::suffixes("example.org")));
  EXPECT_FALSE(both.matches(SuffixList()));
  EXPECT_FALSE(SuffixSet().matches(HostName::suffixes("example.com")));
}

}  // namespace
}  // namespace netfilter
