/*
 * Tests the step from a process token, or from the values a flow offers, to an executable path and
 * signing identifier. The IdentitiesTest cases put processes into a fake table, ask Identities,
 * and compare the answer, often together with its side effects: how many code lookups the table
 * counted and what the path cache now holds. Because the table can change between calls, a test
 * can end a process or reuse its pid and see which answers survive. The bounded cache and the
 * parsing of a source app identifier are also tested alone, without a table.
 */
#include "identity.h"

#include <gtest/gtest.h>

#include <thread>

#include "fake_process_table.h"

namespace netfilter {
namespace {

using testing::FakeFlowValues;
using testing::FakeProcess;
using testing::FakeProcessTable;
using testing::signedCode;
using testing::unsignedCode;

class IdentitiesTest : public ::testing::Test {
 protected:
  // Declaration order matters: identities is built from the two members above it. What a test
  // later changes in the table or the cache has to show in its answers, so both are shared with
  // it, not rebuilt for each call.
  FakeProcessTable table;
  PathCache cache{Identities::kPathCacheLimit};
  Identities identities{table, table, cache};
};

TEST_F(IdentitiesTest, TokenOfAnyOtherLengthGivesNoIdentity) {
  table.run(42, {7, {}, signedCode("/usr/bin/curl", "com.example.curl")});
  std::vector<std::uint8_t> token = FakeProcessTable::token(42, 7);
  // A full token is 32 bytes, so 31 and 33 are the nearest misses. The real bytes are kept as far
  // as they go: length 33 is the whole token plus a zero byte, which must be refused, not cut to
  // size.
  for (std::size_t length : {0, 31, 33}) {
    std::vector<std::uint8_t> other(length, 0);
    std::copy_n(token.begin(), std::min(length, token.size()), other.begin());
    EXPECT_FALSE(identities.identity(other, true)) << length;
  }
  // A wrong length is refused before the table is asked, so the count is still 0. The full token
  // then succeeds, which shows that the length alone caused the refusals.
  EXPECT_EQ(table.codeLookups(), 0);
  EXPECT_EQ(identities.identity(token, true), ProcessIdentity("/usr/bin/curl", "com.example.curl", false));
}

TEST_F(IdentitiesTest, PathOnlyLookupsAreCachedPerProcessInstance) {
  table.run(42, {7, {}, signedCode("/usr/bin/curl", "com.example.curl", true)});
  const ProcessIdentity pathOnly("/usr/bin/curl", std::nullopt, false);

  // A valid signature still gives no identifier or platform flag unasked.
  EXPECT_EQ(identities.identity(FakeProcessTable::token(42, 7), false), pathOnly);
  // The first call looks the process up and stores its path; the second, with the same pid and
  // version, is answered from the cache, so the count stays at 1.
  EXPECT_EQ(table.codeLookups(), 1);
  EXPECT_EQ(identities.identity(FakeProcessTable::token(42, 7), false), pathOnly);
  EXPECT_EQ(table.codeLookups(), 1);

  // Another instance of the same pid does not inherit the cached path.
  table.run(42, {8, {}, unsignedCode("/usr/bin/wget")});
  EXPECT_EQ(identities.identity(FakeProcessTable::token(42, 8), false),
            ProcessIdentity("/usr/bin/wget", std::nullopt, false));
  // The cache key is pid plus version: 42/8 misses although 42/7 is stored. That costs a second
  // lookup and adds a second entry beside the old one.
  EXPECT_EQ(table.codeLookups(), 2);
  EXPECT_EQ(cache.count(), 2);
}

TEST_F(IdentitiesTest, SigningIdentifierFollowsTheDynamicStatus) {
  struct Case {
    const char* name;
    std::uint32_t status;
    ProcessIdentity expected;
  };
  // The valid bit decides whether the identifier is reported, and the platform bit counts only
  // together with it. The last case sets every bit except the lowest, so no mix of other bits may
  // stand in for a valid signature. The path is given in each case.
  const Case cases[] = {
      {"valid", CodeInfo::kStatusValid, {"/bin/x", "com.example.x", false}},
      {"valid platform", CodeInfo::kStatusValid | CodeInfo::kStatusPlatformBinary, {"/bin/x", "com.example.x", true}},
      {"invalid", 0, {"/bin/x", std::nullopt, false}},
      {"invalid platform", CodeInfo::kStatusPlatformBinary, {"/bin/x", std::nullopt, false}},
      {"other bits only", 0xfffffffeu, {"/bin/x", std::nullopt, false}},
  };
  for (const Case& c : cases) {
    CodeInfo code = signedCode("/bin/x", "com.example.x");
    code.status = c.status;
    // This replaces the code behind the same token. The cache needs no clearing between cases,
    // because a call that wants the signing identifier goes to the table each time.
    table.run(5, {1, {}, code});
    EXPECT_EQ(identities.identity(FakeProcessTable::token(5, 1), true), c.expected) << c.name;
  }
}

TEST_F(IdentitiesTest, WantedSigningIdentifierLooksUpEveryTimeAndRefreshesThePath) {
  table.run(42, {7, {}, signedCode("/old/app", "com.example.app")});
  auto token = FakeProcessTable::token(42, 7);
  EXPECT_EQ(identities.identity(token, false)->path, "/old/app");

  // The instance is still 42/7, so the cached /old/app is now out of date and a path-only call
  // would go on returning it. The call that wants the identifier does a second lookup and
  // overwrites the entry, after which the path-only call gives /new/app with the count still at 2.
  table.run(42, {7, {}, signedCode("/new/app", "com.example.app")});
  EXPECT_EQ(identities.identity(token, true), ProcessIdentity("/new/app", "com.example.app", false));
  EXPECT_EQ(table.codeLookups(), 2);
  EXPECT_EQ(cache.get(ProcessKey{42, 7}), "/new/app");
  EXPECT_EQ(identities.identity(token, false)->path, "/new/app");
  EXPECT_EQ(table.codeLookups(), 2);
}

TEST_F(IdentitiesTest, FailedLookupFallsBackToTheCachedPath) {
  auto token = FakeProcessTable::token(42, 7);
  // Nothing known at all: an identity all the same, only empty.
  EXPECT_EQ(identities.identity(token, true), ProcessIdentity());

  table.run(42, {7, {}, signedCode("/bin/app", "com.example.app")});
  // Called only for its effect: it stores /bin/app in the cache while the process still runs.
  identities.identity(token, false);
  table.end(42);
  // The path comes from the cache, but a signing identifier is not kept there, so it is missing
  // once the process is gone.
  EXPECT_EQ(identities.identity(token, true), ProcessIdentity("/bin/app", std::nullopt, false));

  // An answer without an executable keeps the cached path too.
  CodeInfo noPath = signedCode("", "com.example.app");
  // The lookup now succeeds with a valid signature but no path. The answer is put together from
  // both sources: the identifier from the lookup, the path from the cache.
  noPath.mainExecutable.reset();
  table.run(42, {7, {}, noPath});
  EXPECT_EQ(identities.identity(token, true), ProcessIdentity("/bin/app", "com.example.app", false));
}

TEST(BoundedCache, EmptiesWholeWhenANewKeyFindsItFull) {
  BoundedCache<int, std::string> cache(3);
  cache.set(1, "a");
  cache.set(2, "b");
  cache.set(3, "c");
  cache.set(2, "B");  // a key already present never empties it
  EXPECT_EQ(cache.count(), 3);
  EXPECT_EQ(cache.get(2), "B");

  // Key 4 is new and the cache holds 3 of 3, so all three entries go before it is stored. The
  // count is therefore 1, not 3.
  cache.set(4, "d");
  EXPECT_EQ(cache.count(), 1);
  EXPECT_EQ(cache.get(4), "d");
  EXPECT_FALSE(cache.get(1));

  // A limit of 0 is raised to 1, so a value just stored can be read back. With room for one entry,
  // setting key 2 pushes out key 1.
  BoundedCache<int, int> tiny(0);
  EXPECT_EQ(tiny.limit(), 1);
  tiny.set(1, 1);
  tiny.set(2, 2);
  EXPECT_EQ(tiny.count(), 1);
  EXPECT_EQ(tiny.get(2), 2);
}

// Lookups answered without the lock never give what a change has replaced or
// emptied out, whichever thread changed it, nor what another cache held.
TEST(BoundedCache, AnswersFollowEveryChange) {
  {
    BoundedCache<int, std::string> cache(2);
    cache.set(1, "a");
    // This miss matters below: another thread sets key 2 later, and a remembered miss would hide
    // the new value.
    EXPECT_FALSE(cache.get(2));
    ASSERT_EQ(cache.get(1), "a");
    // Joining at once fixes the order. The other thread's changes are complete before this one
    // reads again, so an old value would be a wrong answer and not just a matter of timing.
    std::thread([&] {
      EXPECT_EQ(cache.get(1), "a");
      cache.set(1, "b");
      cache.set(2, "c");
    }).join();
    EXPECT_EQ(cache.get(1), "b");
    EXPECT_EQ(cache.get(2), "c");
    std::thread([&] { cache.set(3, "d"); }).join();  // full: emptied first
    EXPECT_FALSE(cache.get(1));
    EXPECT_FALSE(cache.get(2));
    EXPECT_EQ(cache.get(3), "d");
  }
  // The first cache is gone by now, so this one may sit at the same address. This thread last read
  // key 3 there as "d", and that answer must not carry over.
  BoundedCache<int, std::string> next(2);
  EXPECT_FALSE(next.get(3));
}

TEST_F(IdentitiesTest, PathCacheHoldsAtMost4096ProcessInstances) {
  EXPECT_EQ(Identities::paths().limit(), 4096);
  // Each pid makes its own key, so 4096 of them fill the cache exactly without emptying it. Pid
  // 5000 is the first key too many and leaves only itself.
  for (std::int32_t pid = 1; pid <= 4096; ++pid) {
    table.run(pid, {1, {}, unsignedCode("/bin/p" + std::to_string(pid))});
    identities.identity(FakeProcessTable::token(pid, 1), false);
  }
  EXPECT_EQ(cache.count(), 4096);
  table.run(5000, {1, {}, unsignedCode("/bin/new")});
  identities.identity(FakeProcessTable::token(5000, 1), false);
  EXPECT_EQ(cache.count(), 1);
  EXPECT_EQ(cache.get(ProcessKey{5000, 1}), "/bin/new");
}

TEST_F(IdentitiesTest, EffectiveProcessNeedsARunningPidOfAtLeastOne) {
  table.run(300, {1, {1700000123, 456789}, unsignedCode("/bin/helper")});
  struct Case {
    const char* name;
    std::map<std::string, FlowValue, std::less<>> values;
    std::optional<EffectiveProcess> expected;
  };
  // The large value is 2^32 + 300. Cut to 32 bits it would become 300, the pid that is running, so
  // the range has to be checked before narrowing. The text "300" is not converted either.
  const Case cases[] = {
      {"running", {{"epid", std::int64_t{300}}}, EffectiveProcess{300, 1700000123, 456789}},
      {"no epid", {}, std::nullopt},
      {"zero", {{"epid", std::int64_t{0}}}, std::nullopt},
      {"negative", {{"epid", std::int64_t{-300}}}, std::nullopt},
      {"beyond the pid range", {{"epid", std::int64_t{(std::int64_t{1} << 32) + 300}}}, std::nullopt},
      {"text", {{"epid", std::string("300")}}, std::nullopt},
      {"of no kind", {{"epid", std::monostate{}}}, std::nullopt},
      {"not running", {{"epid", std::int64_t{301}}}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(identities.effectiveProcess(FakeFlowValues(c.values)), c.expected) << c.name;
  }
}

TEST_F(IdentitiesTest, OnBehalfOfGivesTheEffectiveAppOnlyForTheSameLiveInstance) {
  const ProcessIdentity primary("/usr/libexec/nsurlsessiond", "com.example.nsurlsessiond", true);
  const FakeFlowValues flow;
  const ProcessStart started{1700000123, 456789};
  const EffectiveProcess effective{300, started.seconds, started.micros};
  // The table entry and the effective process carry the same start time. Pid and start time
  // together name the instance, since a pid alone can be reused.
  table.run(300, {1, started, signedCode("/Applications/App/app", "com.example.app")});

  EXPECT_EQ(identities.onBehalfOf(flow, primary, effective).app,
            ProcessIdentity("/Applications/App/app", "com.example.app", false));
  EXPECT_EQ(identities.onBehalfOf(flow, primary, std::nullopt), OnBehalfOf());

  // The same executable as the flow's own process tells nothing new.
  const ProcessIdentity samePath("/Applications/App/app", std::nullopt, false);
  EXPECT_FALSE(identities.onBehalfOf(flow, samePath, effective).app);

  // The path cache is neither read nor filled on this path.
  EXPECT_EQ(cache.count(), 0);

  // Another process now holds the pid (its start time differs).
  table.run(300, {2, {started.seconds, started.micros + 1}, signedCode("/bin/other", "com.example.other")});
  // The start times differ by one microsecond and share the same second, so a comparison of
  // seconds alone would accept the wrong process.
  EXPECT_FALSE(identities.onBehalfOf(flow, primary, effective).app);

  table.end(300);
  EXPECT_FALSE(identities.onBehalfOf(flow, primary, effective).app);

  // Answer without an executable: the app counts by its signature alone, and
  // not at all without one.
  CodeInfo noPath = signedCode("", "com.example.app");
  noPath.mainExecutable.reset();
  table.run(300, {1, started, noPath});
  EXPECT_EQ(identities.onBehalfOf(flow, primary, effective).app,
            ProcessIdentity(std::nullopt, "com.example.app", false));
  // Here neither side has a path. Two missing paths do not count as the same executable, so the
  // app is still reported.
  EXPECT_EQ(identities.onBehalfOf(flow, ProcessIdentity(), effective).app,
            ProcessIdentity(std::nullopt, "com.example.app", false));
  // With the status cleared the identifier is no longer valid, and there is no path either, so
  // nothing is left to name the app.
  noPath.status = 0;
  table.run(300, {1, started, noPath});
  EXPECT_FALSE(identities.onBehalfOf(flow, primary, effective).app);
}

TEST_F(IdentitiesTest, OnBehalfOfNoticesThePidReusedDuringTheLookup) {
  const ProcessStart started{1700000123, 456789};
  table.run(300, {1, started, signedCode("/Applications/App/app", "com.example.app")});
  // The lookup already sees the new process; only the check after it can tell.
  table.onCodeLookup = [&] {
    // The replacement starts one second later than the instance the flow named. Without a
    // comparison after the lookup, /bin/other would be reported as the app.
    table.run(300, {2, {started.seconds + 1, 0}, signedCode("/bin/other", "com.example.other")});
  };
  EXPECT_FALSE(identities.onBehalfOf(FakeFlowValues(), ProcessIdentity(), EffectiveProcess{300, started.seconds,
                                                                                          started.micros})
                   .app);
}

TEST_F(IdentitiesTest, ClaimedIdentifierIsKeptOnlyWhenItNamesAnotherApp) {
  const ProcessStart started{1700000000, 0};
  table.run(300, {1, started, signedCode("/Applications/App/app", "com.example.app")});
  const EffectiveProcess effective{300, started.seconds, started.micros};
  const ProcessIdentity primary("/usr/bin/proxy", "com.example.proxy", false);
  struct Case {
    const char* name;
    std::map<std::string, FlowValue, std::less<>> values;
    std::optional<std::string> expected;
  };
  // A claim is dropped when it only repeats what is known: com.example.proxy is the flow's own
  // process and com.example.app the effective one. It is compared after the prefix is removed, and
  // an empty prefix is accepted.
  const Case cases[] = {
      {"another app", {{"sourceAppIdentifier", std::string("ABCDE12345.com.example.mail")}}, "com.example.mail"},
      {"the flow's own", {{"sourceAppIdentifier", std::string("ABCDE12345.com.example.proxy")}}, std::nullopt},
      {"the effective app's", {{"sourceAppIdentifier", std::string(".com.example.app")}}, std::nullopt},
      {"malformed", {{"sourceAppIdentifier", std::string("ABCDE-2345.com.example.mail")}}, std::nullopt},
      {"not text", {{"sourceAppIdentifier", std::int64_t{1}}}, std::nullopt},
      {"not offered", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    OnBehalfOf result = identities.onBehalfOf(FakeFlowValues(c.values), primary, effective);
    EXPECT_EQ(result.claimedSigningId, c.expected) << c.name;
    // The effective app is found in each case, so a bad or missing claim does not cost the other
    // fact.
    EXPECT_TRUE(result.app) << c.name;
  }
  // Without an effective app, a claim of its identifier names another app.
  EXPECT_EQ(identities
                .onBehalfOf(FakeFlowValues({{"sourceAppIdentifier", std::string(".com.example.app")}}), primary,
                            std::nullopt)
                .claimedSigningId,
            "com.example.app");
}

TEST(SourceApp, SigningIdIsTheTextAfterATeamPrefix) {
  const std::string long255(255, 'a');
  const std::string long256(256, 'a');
  // Two-byte characters: 128 of them make 256 bytes, under 256 characters.
  std::string wide256;
  for (int i = 0; i < 128; ++i) wide256 += "\xc3\xa9";
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  // The part before the first dot must be empty or ten ASCII letters or digits, and the rest must
  // be 1 to 255 bytes long. The prefix with the two-byte character has ten characters but eleven
  // bytes, and is refused.
  const Case cases[] = {
      {"ABCDE12345.com.example.app", "com.example.app"},
      {"abcde12345.com.example.app", "com.example.app"},
      {".com.example.app", "com.example.app"},
      {"ABCDE1234.com.example.app", std::nullopt},
      {"ABCDE123456.com.example.app", std::nullopt},
      {"ABCDE-2345.com.example.app", std::nullopt},
      {"ABCDE1234\xc3\xa9.com.example.app", std::nullopt},
      {"com", std::nullopt},
      {"", std::nullopt},
      {"ABCDE12345.", std::nullopt},
      {".", std::nullopt},
      {"ABCDE12345." + long255, long255},
      {"ABCDE12345." + long256, std::nullopt},
      {"ABCDE12345." + wide256, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SourceApp::signingId(c.text), c.expected) << c.text;
  }
}

// Lookups from many threads share the cache; run under ThreadSanitizer.
TEST(IdentitiesConcurrency, ConcurrentLookupsShareThePathCache) {
  FakeProcessTable table;
  for (std::int32_t pid = 1; pid <= 64; ++pid) {
    table.run(pid, {1, {1700000000, 0}, signedCode("/bin/p" + std::to_string(pid), "id" + std::to_string(pid))});
  }
  // With 64 processes and room for 16, the cache is emptied again and again while other threads
  // read it.
  PathCache cache(16);
  Identities identities(table, table, cache);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // 7 shares no factor with 64, so each thread visits all 64 pids in every 64 steps, and t
        // shifts its starting point.
        const std::int32_t pid = 1 + (i * 7 + t) % 64;
        auto id = identities.identity(FakeProcessTable::token(pid, 1), i % 3 == 0);
        // A failed ASSERT returns only from this lambda: it ends the one thread, while the others
        // run on and are still joined.
        ASSERT_TRUE(id);
        ASSERT_EQ(id->path, "/bin/p" + std::to_string(pid));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(cache.count(), 16);
}

}  // namespace
}  // namespace netfilter
