/*
 * Exercises the engine that puts rule snapshots in force, reports on them and saves them to disk.
 * A snapshot enters through apply() or loadSaved(); the tests then follow it into currentRules(),
 * status(), the log, the change handler and the saved file. Most tests use a fake clock and a
 * hand-run queue, so times are exact and nothing reaches the disk until runPending(). A snapshot
 * must carry a higher seq than the one in force, and clear() takes that seq back to 0. The last
 * tests cover reads per thread and installs that run beside readers.
 */
#include "engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <cstdlib>
#include <cerrno>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "eventually.h"
#include "platform/linux/json_bundle_info.h"
#include "platform_fakes.h"

namespace netfilter {
namespace {

using testing::CapturingLog;
using testing::FakeClock;
using testing::ManualQueue;
namespace fs = std::filesystem;

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened gives an
// empty string, not an error.
std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates the parent folders first, so a test can place a file before any engine has made its
// folder.
void writeFile(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The names in a folder, sorted.
std::vector<std::string> folderNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, so the sort is what lets tests compare against a
  // fixed list. It goes by bytes: '-' comes before '.', and '~' after the letters.
  std::sort(names.begin(), names.end());
  return names;
}

// Gives each test its own temporary root, a clock at 1000000, a bundle with version 3.1 and a log
// that captures lines. The engines a test makes share these, so log lines of an earlier engine
// remain until cleared.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "engine-XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside the string's own buffer, so root_ takes the real name
    // only after this succeeds. On failure the assertion leaves SetUp with root_ still empty.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    root_ = pattern;
    // Only the path is set here. The folder itself stays absent, which lets tests see that a save
    // creates it.
    folder = root_ / "data" / "com.quillfern.app.net-filter";
    file = folder / "snapshot.json";
  }
  void TearDown() override {
    // An empty root_ means SetUp made no folder, so there is nothing to remove.
    if (!root_.empty()) fs::remove_all(root_);
  }

  // Builds an engine on the hand-run queue. Without a folder the engine has nowhere to save.
  std::unique_ptr<Engine> make(std::optional<fs::path> storeFolder) {
    auto manual = std::make_unique<ManualQueue>(clock, "com.quillfern.net-filter.store");
    // The raw pointer is taken before ownership moves to the engine. It refers to the queue of the
    // engine made last, and must not be used once that engine has let the queue go.
    queue = manual.get();
    return std::make_unique<Engine>(Engine::Platform{clock, bundle, std::move(storeFolder), std::move(manual), &logs});
  }
  std::unique_ptr<Engine> make() { return make(folder); }

  // Builds the exact text that the file comparisons expect later. The rest is spliced in after seq
  // without a check, so it must be valid members: snapshot(4) gives {"v":2,"seq":4,"rules":[]}.
  static std::string snapshot(std::int64_t seq, std::string_view rest = R"("rules":[])") {
    return R"({"v":2,"seq":)" + std::to_string(seq) + "," + std::string(rest) + "}";
  }

  FakeClock clock{1'000'000};
  JsonBundleInfo bundle{nlohmann::json{{"CFBundleShortVersionString", "3.1"}}};
  CapturingLog logs;
  ManualQueue* queue = nullptr;
  fs::path folder;
  fs::path file;

 private:
  fs::path root_;
};

TEST_F(EngineTest, FreshEngineReportsEmptyStatus) {
  auto engine = make();
  engine->loadSaved();  // no file: silent
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(engine->currentRules(), RuleSet::empty());
  // Time moves on before the status is read, so startedAt and the epoch, both still 1000000, are
  // shown to come from the engine's start and not from the call.
  clock.advance(5);
  const nlohmann::json status = engine->status(true, false);
  const std::string pid = std::to_string(::getpid());
  const nlohmann::json expected = {
      {"v", 1},          {"epoch", "1000000-" + pid},
      {"running", true}, {"filtering", false},
      {"seq", 0},        {"rules", 0},
      {"liveRules", 0},  {"quiet", false},
      {"drops", nlohmann::json::object()}, {"hosts", nlohmann::json::object()},
      {"quietApps", nlohmann::json::object()}, {"last", nlohmann::json::object()},
      {"startedAt", 1000000}, {"version", "3.1"},
  };
  EXPECT_EQ(status, expected);
  // Keys come out in ascending order.
  std::vector<std::string> keys;
  for (const auto& item : status.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"drops", "epoch", "filtering", "hosts", "last", "liveRules", "quiet",
                                            "quietApps", "rules", "running", "seq", "startedAt", "v", "version"}));

  // The version here is the number 3, not a string, and is reported as empty text.
  JsonBundleInfo noVersion{nlohmann::json{{"CFBundleShortVersionString", 3}}};
  Engine other(Engine::Platform{clock, noVersion, std::nullopt, std::make_unique<ManualQueue>(clock), &logs});
  EXPECT_EQ(other.status(false, false)["version"], "");
}

TEST_F(EngineTest, SavedSnapshotIsLoadedWithoutWritingBack) {
  const std::string saved = snapshot(5, R"("rules":[{"id":"a","hosts":["x.com"]}],"quiet":{"on":true})");
  writeFile(file, saved);
  auto engine = make();
  // Read before loading, so the later comparison can tell that a saved quiet mode leaves the epoch
  // as it was.
  const std::string epoch = engine->status(false, false)["epoch"];
  engine->loadSaved();
  auto rules = engine->currentRules();
  EXPECT_EQ(rules->seq, 5);
  EXPECT_EQ(logs.texts(LogLevel::info), std::vector<std::string>{"loaded saved snapshot seq 5: 1 rules"});
  const nlohmann::json status = engine->status(false, false);
  EXPECT_EQ(status["appliedAt"], 1000000);
  EXPECT_FALSE(status.contains("error"));
  EXPECT_EQ(status["epoch"], epoch);  // quiet at start begins no new epoch
  // Nothing is queued: the bytes came from the file, so they are not written back.
  EXPECT_EQ(queue->pendingCount(), 0u);
  EXPECT_EQ(fileText(file), saved);
}

TEST_F(EngineTest, UnreadableSavedSnapshotAllowsEverythingAndStaysOnDisk) {
  struct Case {
    std::string bytes;
    std::string refusal;
  };
  // One case for each kind of refusal: text that does not parse, a version that is not known, and
  // a file 10 bytes over the size limit.
  const Case cases[] = {
      {"not json at all", "not JSON"},
      {R"({"v":9,"rules":[]})", "unknown version"},
      {std::string(RuleSet::maxBytes + 10, ' '), "snapshot larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    writeFile(file, c.bytes);
    // The log is shared by the three engines of this loop, so it is emptied to leave one error
    // line per case.
    logs.clear();
    auto engine = make();
    int calls = 0;
    engine->setChangeHandler([&calls] { ++calls; });
    engine->loadSaved();
    EXPECT_EQ(engine->currentRules(), RuleSet::empty());
    const nlohmann::json status = engine->status(false, false);
    EXPECT_EQ(status["error"], "saved snapshot unreadable: " + c.refusal);
    EXPECT_EQ(status["seq"], 0);
    // Falling back to the empty rules counts as an install: it gets a time here and one call of
    // the change handler below.
    EXPECT_TRUE(status.contains("appliedAt"));
    EXPECT_EQ(logs.texts(LogLevel::error),
              std::vector<std::string>{"saved snapshot unreadable, allowing everything: " + c.refusal});
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(queue->pendingCount(), 0u);
    EXPECT_EQ(fileText(file), c.bytes);
  }
}

TEST_F(EngineTest, MissingOrUnreadableSavedFileIsIgnoredSilently) {
  // A folder or a FIFO where the file should be: neither is read, and
  // loading never waits for a writer.
  for (bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "fifo" : "folder");
    // Removes what the earlier pass left, so that a folder and a FIFO can stand at the same path
    // in turn.
    fs::remove_all(folder);
    if (fifo) {
      fs::create_directories(folder);
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else {
      fs::create_directories(file);
    }
    auto engine = make();
    engine->loadSaved();
    EXPECT_EQ(engine->currentRules(), RuleSet::empty());
    EXPECT_FALSE(engine->status(false, false).contains("appliedAt"));
    EXPECT_FALSE(engine->status(false, false).contains("error"));
  }
  EXPECT_TRUE(logs.lines().empty());
  // An engine without a folder is the one case here that logs: the user's rules would be lost at a
  // restart.
  auto unplaced = make(std::nullopt);
  unplaced->loadSaved();
  EXPECT_EQ(logs.texts(LogLevel::error),
            std::vector<std::string>{"no application-data folder: snapshots will not be kept across restarts"});
}

TEST_F(EngineTest, NewerSnapshotsAreInstalledAndSavedByteForByte) {
  auto engine = make();
  std::vector<std::int64_t> seenSeqs;
  Engine* self = engine.get();
  // The handler runs outside the engine's lock, after the install: it can
  // read the rules in force.
  engine->setChangeHandler([&seenSeqs, self] { seenSeqs.push_back(self->currentRules()->seq); });

  // The odd spacing, the order of the keys and the extra z would not survive parsing and writing
  // out again, so equal bytes in the file show that the input itself was saved.
  const std::string first = "{ \"seq\" : 3,\n  \"v\":2, \"rules\":[{\"id\":\"a\",\"hosts\":[\"x.com\"]}], \"z\":1 }";
  auto applied = engine->apply(first);
  ASSERT_TRUE(applied.ok());
  EXPECT_EQ(*applied, Engine::Applied::applied(3));
  EXPECT_EQ(seenSeqs, std::vector<std::int64_t>{3});
  EXPECT_FALSE(fs::exists(folder));  // the write waits on the store queue
  queue->runPending();
  EXPECT_EQ(fileText(file), first);  // folders created, bytes unchanged
  EXPECT_EQ(logs.texts(LogLevel::info), std::vector<std::string>{"applied snapshot seq 3: 1 rules, quiet false"});

  // Same or lower seq: nothing changes, nothing is saved or logged.
  auto before = engine->currentRules();
  // Equal, lower and negative seqs are all turned away, and the answer carries the seq in force,
  // 3, rather than the one offered.
  for (std::int64_t seq : {3, 2, -1}) {
    auto result = engine->apply(snapshot(seq));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, Engine::Applied::notNewer(3));
  }
  EXPECT_EQ(engine->currentRules(), before);
  EXPECT_EQ(seenSeqs.size(), 1u);
  EXPECT_EQ(queue->pendingCount(), 0u);
  EXPECT_EQ(logs.lines().size(), 1u);

  clock.advance(10);
  // A quiet value of 1 turns quiet on just as true does, as the log line below shows.
  EXPECT_EQ(*engine->apply(snapshot(4, R"("rules":[],"quiet":{"on":1})")), Engine::Applied::applied(4));
  EXPECT_EQ(engine->status(false, false)["appliedAt"], 1000010);
  EXPECT_EQ(logs.texts(LogLevel::info).back(), "applied snapshot seq 4: 0 rules, quiet true");
  EXPECT_EQ(seenSeqs, (std::vector<std::int64_t>{3, 4}));

  // A null handler takes the old one away: the next install leaves seenSeqs at two entries.
  engine->setChangeHandler(nullptr);
  engine->apply(snapshot(5));
  EXPECT_EQ(seenSeqs.size(), 2u);
  // The write for seq 4 had not started when 5 was applied, so the file ends with the bytes of 5.
  queue->runPending();
  EXPECT_EQ(fileText(file), snapshot(5));
}

TEST_F(EngineTest, RefusedSnapshotIsReportedUntilTheNextInstall) {
  auto engine = make();
  engine->apply(snapshot(2));
  // The rule has neither an app nor a hosts member. An empty hosts list is a different case, which
  // other tests here install without a refusal.
  auto result = engine->apply(R"({"v":1,"rules":[{"id":"a"}]})");
  ASSERT_FALSE(result.ok());
  const std::string text = "rule a: no app and no destination would block the whole Mac";
  EXPECT_EQ(result.error().description(), text);
  // A refusal leaves the earlier rules in force; only the reported error changes.
  EXPECT_EQ(engine->currentRules()->seq, 2);
  EXPECT_EQ(engine->status(false, false)["error"], text);
  EXPECT_EQ(logs.texts(LogLevel::error), std::vector<std::string>{"refused snapshot: " + text});
  // A snapshot that is not newer leaves the error in place.
  engine->apply(snapshot(1));
  EXPECT_EQ(engine->status(false, false)["error"], text);
  engine->apply(snapshot(3));
  EXPECT_FALSE(engine->status(false, false).contains("error"));
  // Sets a new error, since the install of seq 3 removed the last one, so that clear() has
  // something to remove.
  engine->apply("[");
  engine->clear();
  EXPECT_FALSE(engine->status(false, false).contains("error"));
  queue->runPending();
  EXPECT_EQ(fileText(file), Engine::clearedSnapshot);
}

// An epoch reads as start time, pid and, after a quiet start, a running number. Turning quiet on
// from off empties the counters along with the change of epoch, so counts from two epochs do not
// belong to one series.
TEST_F(EngineTest, QuietTurningOnStartsANewEpoch) {
  auto engine = make();
  const std::string pid = std::to_string(::getpid());
  const std::string quietOn = R"("rules":[{"id":"a","hosts":["x.com"]}],"quiet":{"on":true})";
  const std::string quietOff = R"("rules":[{"id":"a","hosts":["x.com"]}])";
  auto epoch = [&] { return engine->status(false, false)["epoch"].get<std::string>(); };
  auto drops = [&] { return engine->status(false, false)["drops"]; };

  // Counted before quiet starts, to show that the switch discards it.
  engine->drops().add("a", "x.com", 1);
  clock.set(2'000'000);
  engine->apply(snapshot(1, quietOn));
  EXPECT_EQ(epoch(), "2000000-" + pid + "-1");
  EXPECT_TRUE(drops().empty());

  engine->drops().add("quiet", "com.app", 2);
  // Quiet was already on, so this is an install like others: the epoch and the count of 1 must
  // survive it.
  engine->apply(snapshot(2, quietOn));  // staying on resets nothing
  EXPECT_EQ(epoch(), "2000000-" + pid + "-1");
  EXPECT_EQ(drops()["quiet"], 1);
  engine->apply(snapshot(3, quietOff));  // nor does turning off
  engine->clear();                       // nor a clear
  EXPECT_EQ(drops()["quiet"], 1);
  EXPECT_EQ(epoch(), "2000000-" + pid + "-1");

  clock.set(2'000'100);
  // Quiet went off in between, so this is a second switch from off to on and the number becomes 2.
  // Seq 4 is accepted because the clear took the seq back to 0.
  engine->apply(snapshot(4, quietOn));
  EXPECT_EQ(epoch(), "2000100-" + pid + "-2");
  EXPECT_TRUE(drops().empty());
}

TEST_F(EngineTest, InstallTrimsCountersToTheNewRuleIds) {
  auto engine = make();
  engine->apply(snapshot(1, R"("rules":[{"id":"a","hosts":["x.com"]},{"id":"b","hosts":["y.com"]}])"));
  engine->drops().add("a", "x.com", 5);
  engine->drops().add("b", "y.com", 6);
  engine->drops().add("quiet", "com.app", 7);
  // Rule b ended long ago, at time 1, yet keeps its host counts: the trim goes by the ids in the
  // snapshot, not by whether a rule still applies. Rule a is absent and loses its detail.
  engine->apply(snapshot(2, R"("rules":[{"id":"b","hosts":["y.com"],"until":1}])"));
  const nlohmann::json status = engine->status(false, false);
  EXPECT_EQ(status["hosts"], (nlohmann::json{{"b", {{"y.com", 1}}}}));
  // Totals of ids that left stay while the counters are within their limit.
  EXPECT_EQ(status["drops"], (nlohmann::json{{"a", 1}, {"b", 1}, {"quiet", 1}}));
  EXPECT_EQ(status["last"], (nlohmann::json{{"a", 5}, {"b", 6}, {"quiet", 7}}));
  EXPECT_EQ(status["quietApps"], (nlohmann::json{{"com.app", 1}}));
}

TEST_F(EngineTest, ClearInstallsEmptyRulesAndSavesTheDefaultText) {
  auto engine = make();
  int calls = 0;
  engine->setChangeHandler([&calls] { ++calls; });
  engine->apply(snapshot(7));
  engine->drops().add("r", "h", 1);
  clock.advance(3);
  engine->clear();
  // One call for the install and one for the clear.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(engine->currentRules(), RuleSet::empty());
  EXPECT_EQ(engine->status(false, false)["appliedAt"], 1000003);
  // Clearing the rules keeps the totals, even for an id that no rule carries.
  EXPECT_EQ(engine->status(false, false)["drops"], (nlohmann::json{{"r", 1}}));
  EXPECT_EQ(logs.texts(LogLevel::info).back(), "rules cleared");
  queue->runPending();
  // The text is spelled out instead of using the engine's constant, so a change to that constant
  // shows up here.
  EXPECT_EQ(fileText(file), R"({"v":1,"seq":0,"rules":[]})");
  EXPECT_EQ(fileText(file).size(), 26u);
  // After a clear the seq in force is 0, so 0 is not newer but 1 is, although 7 had been installed
  // before.
  EXPECT_EQ(*engine->apply(snapshot(0)), Engine::Applied::notNewer(0));
  EXPECT_EQ(*engine->apply(snapshot(1)), Engine::Applied::applied(1));
}

TEST_F(EngineTest, LiveRulesCountsRulesThatApplyNow) {
  auto engine = make();
  const std::int64_t now = clock.now();
  const std::string t = std::to_string(now);
  // A rule applies while now is below until, and from allowUntil onwards. At 1000000 the rules
  // endsLater, liftedUntilNow and always apply, which makes three.
  engine->apply(snapshot(1, R"("rules":[
      {"id":"endsNow","hosts":[],"until":)" + t + R"(},
      {"id":"endsLater","hosts":[],"until":)" + std::to_string(now + 1) + R"(},
      {"id":"liftedUntilNow","hosts":[],"allowUntil":)" + t + R"(},
      {"id":"liftedLater","hosts":[],"allowUntil":)" + std::to_string(now + 1) + R"(},
      {"id":"always","hosts":[]}])"));
  EXPECT_EQ(engine->status(false, false)["rules"], 5);
  EXPECT_EQ(engine->status(false, false)["liveRules"], 3);
  // No install happens in between: the count follows the clock each time the status is read. The
  // total stays 3 because one rule leaves as another joins.
  clock.advance(1);
  EXPECT_EQ(engine->status(false, false)["liveRules"], 3);  // endsLater ended, liftedLater applies
}

TEST_F(EngineTest, FailedSaveIsLoggedAndLeavesRulesInForce) {
  // A plain file takes the place of the store folder, so the folder cannot be created and the save
  // must fail.
  writeFile(folder.parent_path() / "com.quillfern.app.net-filter", "a file, not a folder");
  auto engine = make();
  engine->apply(snapshot(1));
  queue->runPending();
  EXPECT_EQ(engine->currentRules()->seq, 1);
  auto errors = logs.texts(LogLevel::error);
  ASSERT_EQ(errors.size(), 1u);
  // Compares the start of the message only, since the reason that follows depends on the system.
  EXPECT_EQ(errors[0].rfind("could not save snapshot: ", 0), 0u) << errors[0];

  auto unplaced = make(std::nullopt);
  unplaced->apply(snapshot(1));
  // With no folder there is nothing to write, so the install does not queue a save at all.
  EXPECT_EQ(queue->pendingCount(), 0u);
}

TEST_F(EngineTest, SavesOnTheRealQueueEndWithTheLastInstall) {
  auto engine = std::make_unique<Engine>(Engine::Platform{
      clock, bundle, folder, WorkQueue::create("com.quillfern.net-filter.store", QueuePriority::utility), &logs});
  // The padding grows from 1000 to 20000 bytes, so a write out of order, or a long file not fully
  // replaced by the short last one, would leave bytes that differ.
  for (int seq = 1; seq <= 20; ++seq) engine->apply(snapshot(seq, R"("rules":[],"pad":")" + std::string(seq * 1000, 'x') + "\""));
  engine->clear();
  engine->apply(snapshot(21));
  // The saves run on another thread here, so the file may be compared only after the queue has
  // been flushed.
  engine->store().flush();
  EXPECT_EQ(fileText(file), snapshot(21));
  EXPECT_EQ(folderNames(folder), std::vector<std::string>{"snapshot.json"});
  EXPECT_TRUE(logs.texts(LogLevel::error).empty());
}

// While the store queue is held, installs and clears leave one write queued,
// of the last bytes; once that write has started, the next save queues
// another.
TEST_F(EngineTest, SavesNotYetStartedGiveWayToTheLastOne) {
  auto engine = make();
  const std::string pad = R"("rules":[],"pad":")" + std::string(4096, 'x') + "\"";
  for (std::int64_t seq = 1; seq <= 5; ++seq) engine->apply(snapshot(seq, pad));
  EXPECT_EQ(queue->pendingCount(), 1u);
  // runPending() returns how many tasks ran: five installs led to one write, and it carried the
  // fifth.
  EXPECT_EQ(queue->runPending(), 1);
  EXPECT_EQ(fileText(file), snapshot(5, pad));

  engine->apply(snapshot(6));
  // The clear replaces the waiting bytes of seq 6, so saves from both kinds of change share one
  // pending write.
  engine->clear();
  EXPECT_EQ(queue->pendingCount(), 1u);
  EXPECT_EQ(queue->runPending(), 1);
  EXPECT_EQ(fileText(file), R"({"v":1,"seq":0,"rules":[]})");

  engine->apply(snapshot(7));
  EXPECT_EQ(queue->runPending(), 1);
  EXPECT_EQ(fileText(file), snapshot(7));
  EXPECT_EQ(folderNames(folder), std::vector<std::string>{"snapshot.json"});
  EXPECT_TRUE(logs.texts(LogLevel::error).empty());
}

// Whatever a crash or someone else left under a temporary name beside the
// file never stops a save, the files an interrupted save left are gone after
// the next one, and files that only begin like them are left alone.
TEST_F(EngineTest, LeftoversAtTemporaryNamesDoNotStopSaves) {
  const fs::path elsewhere = folder.parent_path() / "elsewhere";
  // Holds a label for failure messages, the step that leaves things in the store folder, and the
  // sorted names expected there after two saves.
  struct Case {
    const char* what;
    std::function<void()> leave;
    std::vector<std::string> namesAfter;
  };
  const std::vector<Case> cases = {
      {"folder", [&] { fs::create_directories(folder / "snapshot.json.tmp" / "inner"); },
       {"snapshot.json", "snapshot.json.tmp"}},
      {"link", [&] { writeFile(elsewhere, "x"); fs::create_symlink(elsewhere, folder / "snapshot.json.tmp"); },
       {"snapshot.json", "snapshot.json.tmp"}},
      {"fifo", [&] { ASSERT_EQ(::mkfifo((folder / "snapshot.json.tmp").c_str(), 0600), 0); },
       {"snapshot.json", "snapshot.json.tmp"}},
      {"files of interrupted saves", [&] {
         // These are the names a save cleans up, if they are plain files: the bare .tmp, and .tmp
         // followed by two numbers. One carries this process's own pid and the other pid 1, so
         // leftovers of other processes go too.
         writeFile(folder / "snapshot.json.tmp", "{\"v\":1");
         writeFile(folder / ("snapshot.json.tmp." + std::to_string(::getpid()) + ".0"), "{\"v\":1");
         writeFile(folder / "snapshot.json.tmp.1.7", "{");
       },
       {"snapshot.json"}},
      {"files of the user's that only begin like them", [&] {
         // Each name misses that form in one way: more text right after .tmp, a word for a number,
         // a further suffix, or an empty number.
         for (const char* name : {"snapshot.json.tmpl", "snapshot.json.tmp-notes.txt", "snapshot.json.tmp.keep",
                                  "snapshot.json.tmp~", "snapshot.json.tmp.1.7.bak", "snapshot.json.tmp.1.",
                                  "snapshot.json.tmp..7"}) {
           writeFile(folder / name, "mine");
         }
       },
       {"snapshot.json", "snapshot.json.tmp-notes.txt", "snapshot.json.tmp..7", "snapshot.json.tmp.1.",
        "snapshot.json.tmp.1.7.bak", "snapshot.json.tmp.keep", "snapshot.json.tmpl", "snapshot.json.tmp~"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    // The link's target lies outside the store folder, so removing that folder does not take it
    // away.
    fs::remove(elsewhere);
    fs::create_directories(folder);
    c.leave();
    auto engine = make();
    // Saves twice, so that a second save is checked in the folder the first one cleaned.
    for (std::int64_t seq = 1; seq <= 2; ++seq) {
      engine->apply(snapshot(seq));
      queue->runPending();
      EXPECT_EQ(fileText(file), snapshot(seq));
    }
    // The text after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(logs.texts(LogLevel::error).empty()) << logs.texts(LogLevel::error).front();
    EXPECT_EQ(folderNames(folder), c.namesAfter);
    // Only the link case creates this file. Its unchanged text shows that the save did not write
    // through the link.
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(fileText(elsewhere), "x");
    }
  }
}

// The flow path's read keeps the set it gave alive for its thread, follows
// every install at once, on other threads too, and never answers for another
// engine.
TEST_F(EngineTest, ThreadReadFollowsEveryInstallAndKeepsWhatItGave) {
  // Two engines are read in turn on the same thread, so a set remembered for one must not be
  // handed out for the other.
  auto engine = make(std::nullopt);
  auto other = make(std::nullopt);
  ASSERT_TRUE(other->apply(snapshot(7)).ok());

  // Before any install this is the shared empty set itself, so its address can be compared, and
  // clear() returns to that same object.
  const RuleSet* first = &engine->currentRulesForThread();
  EXPECT_EQ(first, RuleSet::empty().get());
  EXPECT_TRUE(engine->isCurrentRules(*first));
  EXPECT_EQ(other->currentRulesForThread().seq, 7);
  EXPECT_EQ(&engine->currentRulesForThread(), first);

  ASSERT_TRUE(engine->apply(snapshot(1)).ok());
  const RuleSet& held = engine->currentRulesForThread();
  EXPECT_EQ(held.seq, 1);
  // Both ways of reading give the same object, not equal copies.
  EXPECT_EQ(&held, engine->currentRules().get());
  EXPECT_FALSE(engine->isCurrentRules(*first));

  // Installs made while this thread holds a set leave that set readable.
  std::thread([&] {
    // The thread is joined at once, so both installs are complete before the checks below. A
    // failed ASSERT leaves only this lambda, not the test.
    ASSERT_TRUE(engine->apply(snapshot(2)).ok());
    EXPECT_EQ(engine->currentRulesForThread().seq, 2);
    ASSERT_TRUE(engine->apply(snapshot(3)).ok());
  }).join();
  // held is checked before this thread reads again, since the next read may let go of the set that
  // the reference points into.
  EXPECT_EQ(held.seq, 1);
  EXPECT_FALSE(engine->isCurrentRules(held));
  EXPECT_EQ(engine->currentRulesForThread().seq, 3);

  engine->clear();
  EXPECT_EQ(&engine->currentRulesForThread(), RuleSet::empty().get());
  EXPECT_EQ(other->currentRulesForThread().seq, 7);
}

TEST(EngineConcurrency, ReadersAndCountersRunAlongsideInstalls) {
  FakeClock clock;
  JsonBundleInfo bundle{nlohmann::json::object()};
  CapturingLog logs;
  Engine engine(Engine::Platform{clock, bundle, std::nullopt, WorkQueue::create("store"), &logs});
  std::atomic<int> handled{0};
  // The handler reads the rules back during each install, which would hang if the engine called it
  // while holding a lock that the read needs.
  engine.setChangeHandler([&] {
    (void)engine.currentRules();
    ++handled;
  });
  std::atomic<bool> done{false};
  // One counter per reader, so a busy reader cannot hide one that has stopped.
  std::array<testing::Passes, 3> passes;
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      while (!done.load()) {
        auto rules = engine.currentRules();
        // While no rules are installed, at the start and after a clear, the drop goes to quiet;
        // otherwise it goes to the single rule's id.
        engine.drops().add(rules->rules.empty() ? "quiet" : rules->rules[0].id, "h" + std::to_string(t), clock.now());
        const RuleSet& held = engine.currentRulesForThread();
        // Each snapshot below has one rule and a clear has none, so a larger set would mean a
        // broken read.
        EXPECT_LE(held.rules.size(), 1u);
        (void)engine.isCurrentRules(held);
        (void)engine.status(true, true);
        passes[t].made();
      }
    });
  }
  // Every reader reads before the first install and again between every ten.
  std::array<std::uint64_t, 3> seen{};
  const auto everyReaderReadsAgain = [&] {
    bool all = true;
    // The call stands left of && so that each reader is asked even after one has failed; the other
    // order would skip the rest.
    for (int t = 0; t < 3; ++t) all = passes[t].another(seen[t]) && all;
    return all;
  };
  EXPECT_TRUE(everyReaderReadsAgain()) << "a reader never read: this tested nothing";
  for (int seq = 1; seq <= 200; ++seq) {
    // Quiet is on at each third seq, so installs also empty the counters while the readers add to
    // them.
    const bool quiet = seq % 3 == 0;
    engine.apply(R"({"v":1,"seq":)" + std::to_string(seq) + R"(,"rules":[{"id":"r)" + std::to_string(seq % 7) +
                 R"(","hosts":["x.com"]}],"quiet":{"on":)" + (quiet ? "true" : "false") + "}}");
    // The seq drops to 0 here, and the next install, such as 51 after 50, is still newer.
    if (seq % 50 == 0) engine.clear();
    if (seq % 10 == 0) {
      EXPECT_TRUE(everyReaderReadsAgain()) << "a reader stopped reading: this tested nothing";
    }
  }
  done = true;
  for (auto& reader : readers) reader.join();
  // 200 installs and the four clears at 50, 100, 150 and 200 each call the handler once.
  EXPECT_EQ(handled.load(), 204);
}

}  // namespace
}  // namespace netfilter
