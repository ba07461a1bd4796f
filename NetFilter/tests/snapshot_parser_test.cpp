/*
 * Feeds JSON texts to RuleSet::parse and compares either the exact refusal text or the fields of
 * the rule set that comes back. Inputs meant to fail go through refusal(); inputs whose content
 * matters go through read(), which reports a failed parse itself and still hands back a rule set.
 * Size and count limits are pinned from both sides: the refusal table holds the first value beyond
 * each, the inclusive test the last one accepted. The table also fixes which problem wins when an
 * input has several, so reordering the parser's checks shows up here as a changed text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rules.h"

namespace netfilter {
namespace {

// The refusal text, or "" when the snapshot is read.
std::string refusal(std::string_view bytes) {
  auto parsed = RuleSet::parse(bytes);
  return parsed ? "" : parsed.error().description();
}

std::shared_ptr<const RuleSet> read(std::string_view bytes) {
  auto parsed = RuleSet::parse(bytes);
  // The streamed message is evaluated on failure only, which is why it may call error(). The input
  // is cut to 200 bytes to keep long generated lists out of the log.
  EXPECT_TRUE(parsed.ok()) << bytes.substr(0, 200) << " -> " << parsed.error().description();
  // ASSERT_TRUE cannot be used in a function that returns a value, so after a recorded failure the
  // empty rules are returned and the caller still has an object to dereference.
  return parsed ? parsed.value() : RuleSet::empty();
}

// The separator goes between items and not after the last, since a trailing comma would make the
// list invalid JSON: "h" with n = 3 gives "h","h","h", and n = 0 gives nothing. An empty separator
// builds one long text instead of a list.
std::string repeat(std::string_view item, std::size_t n, std::string_view separator = ",") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += separator;
    out += item;
  }
  return out;
}

// The rules share one id, which the parser accepts, so a list made here can be refused for its
// length alone.
std::string ruleList(std::size_t n) { return repeat(R"({"id":"r","hosts":[]})", n); }

struct Refusal {
  const char* why;
  std::string snapshot;
  std::string text;
};

// Every refusal text, in the order the reader meets them.
TEST(SnapshotParse, RefusesWithTheFirstProblemInReadingOrder) {
  // One string more than the 60000 that LimitsAreInclusive shows to be accepted. At about 240 kB
  // the text stays well below the byte limit, so the size check cannot answer first.
  const std::string tooMany = R"({"v":1,"rules":[{"id":"a","hosts":[)" + repeat(R"("h")", 60001) + "]}]}";
  const std::string long1025(1025, 'x');
  // Many inputs carry two problems, and the expected text tells which check runs first. With both
  // hosts and app set to 5, app is named although hosts comes first in the text, so the order is
  // the parser's and not the input's. A bad "until" likewise wins over a bad CIDR text, and 60001
  // numbers in hosts exhaust the entry budget before their type is noticed. The euro sign takes
  // three bytes in UTF-8, so 341 of them plus "ab" make 1025 bytes in just 343 characters.
  const Refusal cases[] = {
      {"one byte over the limit, not JSON either", std::string(1048577, '{'), "snapshot larger than 1048576 bytes"},
      {"empty input", "", "not JSON"},
      {"blank input", "  \n", "not JSON"},
      {"top-level number", "5", "not JSON"},
      {"top-level string", R"("x")", "not JSON"},
      {"top-level null", "null", "not JSON"},
      {"top-level boolean", "true", "not JSON"},
      {"invalid UTF-8 in a string", "{\"v\":1,\"rules\":[],\"x\":\"\xc3\x28\"}", "not JSON"},
      {"lone surrogate escape", R"({"v":1,"rules":[],"x":"\ud800"})", "not JSON"},
      {"trailing comma in an ignored key", R"({"v":1,"rules":[],"x":[1,]})", "not JSON"},
      {"cut short", R"({"v":1,"rules":[])", "not JSON"},
      {"text after the value", R"({"v":1,"rules":[]} x)", "not JSON"},
      {"number beyond the float range", R"({"v":1,"rules":[],"x":1e400})", "not JSON"},
      {"too deep for the reader", R"({"v":1,"rules":[],"x":)" + std::string(2000, '[') + std::string(2000, ']') + "}",
       "not JSON"},
      {"too deep, with a big integer", R"({"v":1,"rules":[],"y":99999999999999999999,"x":)" +
                                           std::string(2000, '[') + std::string(2000, ']') + "}",
       "not JSON"},
      {"top-level array", "[]", "not an object"},
      {"missing v", R"({"rules":[]})", "unknown version"},
      {"v true", R"({"v":true,"rules":[]})", "unknown version"},
      {"v as a string", R"({"v":"1","rules":[]})", "unknown version"},
      {"v 3", R"({"v":3,"rules":[]})", "unknown version"},
      {"v 1.5", R"({"v":1.5,"rules":[]})", "unknown version"},
      {"v null, before rules", R"({"v":null})", "unknown version"},
      {"missing rules", R"({"v":1})", "rules missing"},
      {"rules null", R"({"v":1,"rules":null})", "rules missing"},
      {"rules an object", R"({"v":1,"rules":{}})", "rules missing"},
      {"129 rules", R"({"v":1,"rules":[)" + ruleList(129) + "]}", "too many rules"},
      {"null rule", R"({"v":1,"rules":[null]})", "rule 0 not an object"},
      {"second rule a number", R"({"v":1,"rules":[{"id":"a","hosts":[]},5]})", "rule 1 not an object"},
      {"missing id", R"({"v":1,"rules":[{"hosts":[]}]})", "rule 0: id"},
      {"numeric id", R"({"v":1,"rules":[{"id":7,"hosts":[]}]})", "rule 0: id"},
      {"empty id", R"({"v":1,"rules":[{"id":"","hosts":[]}]})", "rule 0: id"},
      {"id of 129 bytes", R"({"v":1,"rules":[{"id":")" + std::string(129, 'a') + R"(","hosts":[]}]})", "rule 0: id"},
      {"app not an object", R"({"v":1,"rules":[{"id":"a b","app":[]}]})", "rule a b: app"},
      {"app paths not a list", R"({"v":1,"rules":[{"id":"a","app":{"paths":"/bin"}}]})", "rule a: app.paths"},
      {"app signing id not text", R"({"v":1,"rules":[{"id":"a","app":{"paths":[],"signingIds":[1]}}]})",
       "rule a: app.signingIds"},
      {"app before hosts", R"({"v":1,"rules":[{"id":"a","hosts":5,"app":5}]})", "rule a: app"},
      {"hosts not a list", R"({"v":1,"rules":[{"id":"a","hosts":"x.com"}]})", "rule a: hosts"},
      {"host of 1025 bytes", R"({"v":1,"rules":[{"id":"a","hosts":[")" + long1025 + R"("]}]})", "rule a: hosts"},
      {"host of 1025 UTF-8 bytes", R"({"v":1,"rules":[{"id":"a","hosts":[")" + repeat("\u20ac", 341, "") + R"(ab"]}]})",
       "rule a: hosts"},
      {"cidr not text", R"({"v":1,"rules":[{"id":"a","cidrs":[null]}]})", "rule a: cidrs"},
      {"until as text", R"({"v":1,"rules":[{"id":"a","hosts":[],"until":"5"}]})", "rule a: until"},
      {"until 1e15", R"({"v":1,"rules":[{"id":"a","app":{},"until":1e15}]})", "rule a: until"},
      {"until before the CIDR texts", R"({"v":1,"rules":[{"id":"a","cidrs":["10.0.0.0/33"],"until":true}]})",
       "rule a: until"},
      {"allowUntil in v1", R"({"v":1,"rules":[{"id":"a","hosts":[],"allowUntil":5}]})",
       "rule a: allowUntil requires v2 and an integer expiry"},
      {"allowUntil 5.5 in v2", R"({"v":2,"rules":[{"id":"a","hosts":[],"allowUntil":5.5}]})",
       "rule a: allowUntil requires v2 and an integer expiry"},
      {"only until", R"({"v":1,"rules":[{"id":"a","until":5}]})",
       "rule a: no app and no destination would block the whole Mac"},
      {"all three null", R"({"v":1,"rules":[{"id":"a","app":null,"hosts":null,"cidrs":null}]})",
       "rule a: no app and no destination would block the whole Mac"},
      {"bad CIDR", R"({"v":1,"rules":[{"id":"a","cidrs":["10.0.0.0/8","10.0.0.0/33"]}]})", "rule a: cidr 10.0.0.0/33"},
      {"rules before quiet", R"({"v":1,"quiet":5,"rules":[{"id":"a"}]})",
       "rule a: no app and no destination would block the whole Mac"},
      {"quiet an array", R"({"v":1,"rules":[],"quiet":[]})", "quiet not an object"},
      {"allow not a list", R"({"v":1,"rules":[],"quiet":{"allow":{}}})", "quiet.allow"},
      {"allow element a string", R"({"v":1,"rules":[],"quiet":{"allow":[null,"x"]}})", "quiet.allow"},
      {"allow paths not a list", R"({"v":1,"rules":[],"quiet":{"allow":[{"paths":5}]}})", "quiet.allow.paths"},
      {"allow signing ids", R"({"v":1,"rules":[],"quiet":{"allow":[{"signingIds":[[]]}]}})", "quiet.allow.signingIds"},
      {"alwaysHosts not a list", R"({"v":1,"rules":[],"quiet":{"alwaysHosts":"x"}})", "quiet.alwaysHosts"},
      {"alwaysSigningIds element", R"({"v":1,"rules":[],"quiet":{"alwaysSigningIds":[1]}})", "quiet.alwaysSigningIds"},
      {"60001 strings", tooMany, "snapshot has too many entries"},
      {"budget charged before elements are looked at",
       R"({"v":1,"rules":[{"id":"a","hosts":[)" + repeat("1", 60001) + "]}]}", "snapshot has too many entries"},
      {"budget shared with quiet lists",
       R"({"v":1,"rules":[{"id":"a","hosts":[)" + repeat(R"("h")", 30000) + R"(]}],"quiet":{"alwaysSigningIds":[)" +
           repeat(R"("s")", 30001) + "]}}",
       "snapshot has too many entries"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run shows each case that changed; the why
  // text tells them apart.
  for (const Refusal& c : cases) {
    EXPECT_EQ(refusal(c.snapshot), c.text) << c.why;
  }
}

// With no quiet key the quiet settings are off, and an empty rule list is valid, unlike a missing
// one.
TEST(SnapshotParse, SmallestSnapshotGivesTheEmptyRules) {
  auto rules = read(R"({"v":1,"seq":0,"rules":[]})");
  EXPECT_EQ(rules->version, 1);
  EXPECT_EQ(rules->seq, 0);
  EXPECT_TRUE(rules->rules.empty());
  EXPECT_FALSE(rules->quiet.on);
  EXPECT_NE(rules, RuleSet::empty());  // a new object each parse
}

TEST(SnapshotParse, LimitsAreInclusive) {
  std::string exact = R"({"v":1,"rules":[]})";
  // Blanks after the closing brace are valid JSON but count towards the size: 18 bytes of snapshot
  // and 1048558 blanks make exactly 1048576.
  exact += std::string(1048576 - exact.size(), ' ');
  ASSERT_EQ(exact.size(), 1048576u);
  EXPECT_EQ(refusal(exact), "");

  EXPECT_EQ(read(R"({"v":1,"rules":[)" + ruleList(128) + "]}")->rules.size(), 128u);
  EXPECT_EQ(read(R"({"v":1,"rules":[{"id":")" + std::string(128, 'a') + R"(","hosts":[]}]})")->rules[0].id,
            std::string(128, 'a'));
  // 341 * 3 + 1 = 1024 bytes, the longest host accepted. The ASSERT below guards the arithmetic,
  // as a shorter text would pass without testing the limit.
  const std::string host1024 = repeat("\u20ac", 341, "") + "a";
  ASSERT_EQ(host1024.size(), 1024u);
  EXPECT_EQ(refusal(R"({"v":1,"rules":[{"id":"a","hosts":[")" + host1024 + R"("]}]})"), "");

  // 60000 strings over every kind of list, and a null list costs nothing.
  const std::string all = R"({"v":1,"rules":[{"id":"a","app":{"paths":[)" + repeat(R"("/p")", 10000) +
                          R"(],"signingIds":[)" + repeat(R"("s")", 10000) + R"(]},"hosts":[)" +
                          repeat(R"("h")", 10000) + R"(],"cidrs":[)" + repeat(R"("10.0.0.1")", 10000) +
                          R"(]}],"quiet":{"allow":[{"paths":[)" + repeat(R"("/q")", 10000) +
                          R"(],"signingIds":null}],"alwaysHosts":[)" + repeat(R"("q")", 5000) +
                          R"(],"alwaysSigningIds":[)" + repeat(R"("z")", 5000) + "]}}";
  // The lists add up to 5 * 10000 + 2 * 5000 = 60000 strings. Each list repeats a single text, so
  // duplicates are charged like distinct entries.
  EXPECT_EQ(refusal(all), "");
}

// A seq that is missing, of another type, fractional or out of range reads as 0 and does not
// refuse the snapshot. What counts is the value, not the notation, so 2.0, 1e3 and 0.5e1 are
// integers. Accepted values lie strictly between -1e15 and 1e15.
TEST(SnapshotParse, IntegerRule) {
  struct Case {
    const char* seq;
    std::int64_t expected;
  };
  // The long numbers cover different ways to be too big: 1000000000000000 is the first value out
  // of range, 18446744073709551615 is the largest that an unsigned 64-bit integer holds, and the
  // longer ones fit no 64-bit integer at all.
  const Case cases[] = {
      {"", 0},           {"null", 0},          {"1.5", 0},    {R"("5")", 0}, {"true", 0},
      {"1e15", 0},       {"-1e15", 0},         {"-5", -5},    {"2.0", 2},    {"1e3", 1000},
      {"999999999999999", 999999999999999},    {"-999999999999999", -999999999999999},
      {"1000000000000000", 0},                 {"18446744073709551615", 0},
      {"99999999999999999999", 0},             {"-99999999999999999999", 0},
      {"123456789012345678901234567890", 0},   {"-0", 0}, {"0.5e1", 5},
  };
  for (const Case& c : cases) {
    // An empty seq leaves the key out altogether, which differs from giving it the value null.
    std::string text = std::string(R"({"v":1,"rules":[])") + (c.seq[0] ? std::string(R"(,"seq":)") + c.seq : "") + "}";
    EXPECT_EQ(read(text)->seq, c.expected) << c.seq;
  }
  // The version follows the same rule on notation, while a value such as 1.5 is refused instead of
  // read as 0.
  EXPECT_EQ(read(R"({"v":2.0,"rules":[]})")->version, 2);
  EXPECT_EQ(read(R"({"v":1e0,"rules":[]})")->version, 1);
  // A big integer elsewhere does not spoil the rest of the snapshot.
  auto rules = read(R"({"v":2,"seq":7,"rules":[{"id":"a","hosts":["x.com"],"until":3}],"x":-99999999999999999999})");
  EXPECT_EQ(rules->seq, 7);
  ASSERT_EQ(rules->rules.size(), 1u);
  EXPECT_EQ(rules->rules[0].until, 3);
  EXPECT_EQ(refusal(R"({"v":2,"seq":7,"rules":[],"x":[99999999999999999999, 1.5]})"), "");
  // Unlike seq, an "until" that is out of range refuses the snapshot and does not fall back to 0.
  EXPECT_EQ(refusal(R"({"v":2,"seq":7,"rules":[{"id":"a","hosts":[],"until":99999999999999999999}]})"),
            "rule a: until");
}

TEST(SnapshotParse, RulesKeepWhatTheSnapshotSays) {
  // One snapshot mixes values that are kept, normalised, dropped and ignored. Unknown keys, here
  // comment and extra, do no harm wherever they stand.
  auto rules = read(R"({"v":2,"seq":42,"rules":[
      {"id":"block","app":{"paths":["/Applications/Foo.app/",""],"signingIds":["com.foo",""]},
       "hosts":["Mail.Example.COM.","*.ads.net",""],"cidrs":["203.0.113.0/24","2001:db8::/32"],
       "until":-1,"allowUntil":50,"comment":"ignored"},
      {"id":"block","hosts":[]},
      {"id":"quiet","app":{}},
      {"id":"v","cidrs":[],"allowUntil":null}],
    "quiet":null, "extra":{"anything":[1,2,3]}})");
  ASSERT_EQ(rules->rules.size(), 4u);
  EXPECT_EQ(rules->seq, 42);
  const Rule& first = rules->rules[0];
  EXPECT_EQ(first.id, "block");
  ASSERT_TRUE(first.app);
  // The blank path is dropped, while the trailing slash of the other is still there in paths().
  EXPECT_EQ(first.app->paths(), std::vector<std::string>{"/Applications/Foo.app/"});
  EXPECT_EQ(first.app->signingIds(), StringSet{"com.foo"});
  ASSERT_TRUE(first.hosts);
  // Names are lowercased and lose a final dot or a leading "*.", and the blank one is dropped:
  // "Mail.Example.COM." becomes "mail.example.com" and "*.ads.net" becomes "ads.net".
  EXPECT_EQ(first.hosts->names(), (StringSet{"mail.example.com", "ads.net"}));
  ASSERT_TRUE(first.cidrs);
  EXPECT_TRUE(first.cidrs->contains(*Address::fromText("203.0.113.7")));
  EXPECT_TRUE(first.cidrs->contains(*Address::fromText("2001:db8::1")));
  // A negative time is an ordinary value, not a sign for "no expiry".
  EXPECT_EQ(first.until, -1);
  EXPECT_EQ(first.allowUntil, 50);

  // A repeated id neither replaces nor merges with the earlier rule; both stay, in snapshot order.
  EXPECT_EQ(rules->rules[1].id, "block");
  ASSERT_TRUE(rules->rules[1].hosts);
  // An empty list is present but holds nothing, whereas a key left out leaves the field unset. The
  // difference decides whether a rule is accepted: "hosts":[] is enough, no app and no destination
  // is refused.
  EXPECT_TRUE(rules->rules[1].hosts->empty());
  EXPECT_FALSE(rules->rules[1].app);
  EXPECT_FALSE(rules->rules[1].cidrs);
  EXPECT_EQ(rules->rules[2].id, "quiet");
  ASSERT_TRUE(rules->rules[2].app);
  EXPECT_TRUE(rules->rules[2].app->isEmpty());
  // null counts as a missing key, so allowUntil stays unset.
  EXPECT_FALSE(rules->rules[3].allowUntil);
  ASSERT_TRUE(rules->rules[3].cidrs);
  EXPECT_EQ(rules->rules[3].cidrs->count(), 0u);
  EXPECT_FALSE(rules->quiet.on);
}

TEST(SnapshotParse, QuietSettings) {
  auto rules = read(R"({"v":1,"rules":[],"quiet":{"on":true,
      "allow":[null,{"paths":[""]},{"signingIds":["com.a"]},{},{"paths":["/b"],"x":1}],
      "alwaysHosts":["","Apple.com"],"alwaysSigningIds":["","com.apple.x","com.apple.x"]}})");
  const Quiet& quiet = rules->quiet;
  EXPECT_TRUE(quiet.on);
  // Of five elements two remain: null, {} and the one whose single path is blank are dropped,
  // since nothing is left in them to match.
  ASSERT_EQ(quiet.allow.size(), 2u);
  EXPECT_EQ(quiet.allow[0].signingIds(), StringSet{"com.a"});
  EXPECT_EQ(quiet.allow[1].paths(), std::vector<std::string>{"/b"});
  EXPECT_EQ(quiet.alwaysHosts.names(), StringSet{"apple.com"});
  // The blank text stays in this set, unlike in an app's signingIds, and the repeated one
  // collapses.
  EXPECT_EQ(quiet.alwaysSigningIds, (StringSet{"", "com.apple.x"}));

  struct Case {
    const char* on;
    bool expected;
  };
  // Only true and a number equal to 1 switch quiet on. Other values, even of the wrong type, mean
  // off and are not refused.
  const Case cases[] = {{"true", true}, {"1", true}, {"1.0", true}, {"false", false}, {"2", false},
                        {R"("1")", false}, {"null", false}, {"[]", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(read(std::string(R"({"v":1,"rules":[],"quiet":{"on":)") + c.on + "}}")->quiet.on, c.expected) << c.on;
  }
  EXPECT_FALSE(read(R"({"v":1,"rules":[],"quiet":{}})")->quiet.on);
}

TEST(SnapshotParse, RepeatedKeysTakeTheLastValue) {
  // "v":3 alone would be refused as an unknown version, so reading this shows that the earlier
  // value is not checked.
  EXPECT_EQ(read(R"({"v":3,"v":2,"rules":[],"seq":1,"seq":9})")->seq, 9);
  EXPECT_EQ(refusal(R"({"v":1,"rules":[],"rules":null})"), "rules missing");
  // The later null discards the earlier list, which leaves the rule without app or destination.
  EXPECT_EQ(refusal(R"({"v":1,"rules":[{"id":"a","hosts":[],"hosts":null}]})"),
            "rule a: no app and no destination would block the whole Mac");
}

}  // namespace
}  // namespace netfilter
