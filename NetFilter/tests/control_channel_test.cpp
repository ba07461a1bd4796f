/*
 * Drives a ControlChannel over a real Engine while the message service, the connection, the clock
 * and the queue are fakes that the test controls. Some tests call handle() directly and compare
 * its reply. Others call start(), pass messages to the handler that the service was given, and
 * then run the queue by hand to see what the connection was sent. Rules installed through the
 * channel stay in the fixture's engine, so tests also read them back from there to tell a refused
 * request from one carried out.
 */
#include "control_channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/json_bundle_info.h"
#include "platform_fakes.h"

namespace netfilter {
namespace {

using testing::CapturingLog;
using testing::FakeClock;
using testing::ManualQueue;
using testing::ScopedLog;

// Keeps what listen() was given, so the test can act as the platform.
class FakeMessageService final : public MessageService {
 public:
  // Text to return from listen() as the reason it failed; left unset, listen() succeeds.
  std::optional<std::string> failWith;
  int listenCalls = 0;
  std::string serviceName;
  std::string requirement;
  // Tests call this directly to deliver a message, standing in for the platform's thread.
  Handler handler;

  std::optional<std::string> listen(const std::string& name, const std::string& req, Handler h) override {
    ++listenCalls;
    serviceName = name;
    requirement = req;
    handler = std::move(h);
    return failWith;
  }

  void stop() override { handler = nullptr; }
};

// Records each reply with the serial of the message it answers, so a test can check both the order
// and which messages got none. The lock lets replies be read while another thread sends.
class FakeConnection final : public MessageConnection {
 public:
  void sendReply(const IncomingMessage& message, const Message& reply) override {
    std::lock_guard<std::mutex> hold(mutex_);
    replies_.emplace_back(message.serial, reply);
  }
  // Returns a copy made under the lock, so a result taken earlier does not grow; call it again
  // after running the queue.
  std::vector<std::pair<std::uint64_t, Message>> replies() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return replies_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, Message>> replies_;
};

// Builds a message that expects a reply and has nothing in hand. Tests that need a one-way message
// or an inHand object set those fields themselves.
IncomingMessage request(Message body, std::uint64_t serial = 1) {
  return IncomingMessage{std::move(body), true, serial, nullptr};
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The snapshot travels as Bytes, not as text: the same JSON passed as a std::string is refused as
// no snapshot.
Message applyRequest(const std::string& snapshot) {
  return Message{{"op", std::string("apply")}, {"snapshot", bytesOf(snapshot)}};
}

// For seq 5 this gives {"v":1,"seq":5,"rules":[...]} with one rule, so snapshots made here differ
// only in their sequence number.
std::string snapshotWithSeq(int seq) {
  return R"({"v":1,"seq":)" + std::to_string(seq) + R"(,"rules":[{"id":"r1","hosts":["blocked.example"]}]})";
}

class ControlChannelTest : public ::testing::Test {
 protected:
  // The channel gets plain pointers into the fixture, so it must be destroyed before it; tests
  // keep it in a local variable. Each call also replaces bundle_, which frees the bundle of the
  // previous channel, so a test makes a new channel only once the last one is gone.
  std::unique_ptr<ControlChannel> makeChannel(nlohmann::json info,
                                              std::optional<std::string> team = std::string("TEAM1234")) {
    bundle_ = std::make_unique<JsonBundleInfo>(std::move(info));
    ControlChannel::Services services;
    services.bundle = bundle_.get();
    services.messages = &service_;
    // Captures the team by value because the parameter ends with makeChannel, while the channel
    // may ask later.
    services.ownTeam = [team] { return team; };
    services.engine = &engine_;
    // Reads the member at each call, so a test can change providerState_ after the channel is
    // made.
    services.providerState = [this] { return providerState_; };
    services.queue = queue_;
    return std::make_unique<ControlChannel>(std::move(services));
  }

  static nlohmann::json goodInfo() {
    return {{"NetworkExtension", {{"NEMachServiceName", "com.quillfern.test.control"}}},
            {"QFHostAppIdentifier", "com.quillfern.app"}};
  }

  // The order of these members matters: the engine is built from the clock, its bundle and the
  // log, and the queue from the clock, so those must be declared first.
  CapturingLog log_;
  ScopedLog scopedLog_{log_};
  FakeClock clock_;
  JsonBundleInfo engineBundle_{nlohmann::json{{"CFBundleShortVersionString", "9.8"}}};
  Engine engine_{Engine::Platform{clock_, engineBundle_, std::nullopt, std::make_unique<ManualQueue>(clock_), &log_}};
  FakeMessageService service_;
  // Separate from the queue given to the engine, so the counts from runPending() are of the
  // channel's work alone.
  std::shared_ptr<ManualQueue> queue_ = std::make_shared<ManualQueue>(clock_, "control");
  FilterDataProvider::State providerState_;
  std::unique_ptr<JsonBundleInfo> bundle_;
};

// ---- the peer requirement ----

TEST(ControlChannelPeerRequirement, AdmitsOnlyLettersNumbersAndForTheHostDotsAndHyphens) {
  // An expected requirement is head, the host identifier, middle, the team and a closing quote.
  // Both values stand inside quotes in the result, which is why a quote in either must give no
  // requirement at all.
  const std::string head = "anchor apple generic and identifier \"";
  const std::string middle = "\" and certificate leaf[subject.OU] = \"";
  struct Case {
    std::optional<std::string> appId;
    std::optional<std::string> team;
    std::optional<std::string> expected;  // the requirement, or none
  };
  // A missing host identifier falls back to com.quillfern.app, but a missing team gives no
  // requirement. Dots and hyphens pass in the identifier and not in the team: "host-app" is
  // accepted, "TEAM-1" is not. The value with a NUL is built with an explicit length of 5, since a
  // plain literal would end at "com". The byte 0xff never occurs in valid UTF-8.
  const std::vector<Case> cases = {
      {std::nullopt, "ABCDE12345", head + "com.quillfern.app" + middle + "ABCDE12345\""},
      {"com.example.host-app", "T1", head + "com.example.host-app" + middle + "T1\""},
      {"", "T1", head + middle + "T1\""},
      // Letters and numbers of any script, unchanged.
      {"прил.app-2", "ÄБ中٣", head + "прил.app-2" + middle + "ÄБ中٣\""},
      {"Com.Example", "team", head + "Com.Example" + middle + "team\""},
      // Anything that could reach outside its quotes, or is not text at all.
      {"com.example app", "T1", std::nullopt},
      {"com.example\"", "T1", std::nullopt},
      {"com.example[0]", "T1", std::nullopt},
      {"com.example_app", "T1", std::nullopt},
      {std::string("com\0x", 5), "T1", std::nullopt},
      {"com.\xff", "T1", std::nullopt},
      {"com.example", std::nullopt, std::nullopt},
      {"com.example", "", std::nullopt},
      {"com.example", "TE AM", std::nullopt},
      {"com.example", "TEAM.1", std::nullopt},
      {"com.example", "TEAM-1", std::nullopt},
      {"com.example", "TEAM\"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ControlChannel::peerRequirement(c.appId, c.team), c.expected)
        << "appId " << c.appId.value_or("<none>") << ", team " << c.team.value_or("<none>");
  }
}

// ---- start ----

TEST_F(ControlChannelTest, StartListensOnTheBundleServiceNameWithTheRequirement) {
  auto channel = makeChannel(goodInfo());
  channel->start();
  EXPECT_TRUE(channel->listening());
  EXPECT_EQ(service_.serviceName, "com.quillfern.test.control");
  // TEAM1234 is the default team of makeChannel.
  EXPECT_EQ(service_.requirement,
            "anchor apple generic and identifier \"com.quillfern.app\" and certificate leaf[subject.OU] = \"TEAM1234\"");
  EXPECT_EQ(log_.texts(LogLevel::info), std::vector<std::string>{"control channel listening on com.quillfern.test.control"});
}

TEST_F(ControlChannelTest, StartWithoutHostIdentifierTextRequiresTheDefaultHost) {
  // Null stands for a key that is absent and 42 for one that is not text; both must lead to the
  // default host.
  for (nlohmann::json host : {nlohmann::json(), nlohmann::json(42)}) {
    nlohmann::json info = goodInfo();
    if (host.is_null()) {
      info.erase("QFHostAppIdentifier");
    } else {
      info["QFHostAppIdentifier"] = host;
    }
    auto channel = makeChannel(info);
    channel->start();
    EXPECT_NE(service_.requirement.find("identifier \"com.quillfern.app\""), std::string::npos) << host;
  }
}

TEST_F(ControlChannelTest, StartStaysOffWhenTheServiceNameOrTheRequirementIsMissing) {
  const std::string noName = "no NEMachServiceName: control channel off";
  const std::string noTeam = "cannot read own team id: control channel off";
  struct Case {
    nlohmann::json info;
    std::optional<std::string> team;
    std::string line;
  };
  // The blank makes the identifier unusable. The team is fine here, yet the log line is the same
  // as for a missing team, because either way there is no requirement to listen with.
  nlohmann::json badHost = goodInfo();
  badHost["QFHostAppIdentifier"] = "com.quillfern app";
  // A NetworkExtension entry that is text instead of an object, and a service name that is a
  // number, count as no name.
  const std::vector<Case> cases = {
      {nlohmann::json::object(), "TEAM1", noName},
      {{{"NetworkExtension", "com.quillfern.test.control"}}, "TEAM1", noName},
      {{{"NetworkExtension", {{"NEMachServiceName", 7}}}}, "TEAM1", noName},
      {goodInfo(), std::nullopt, noTeam},
      {goodInfo(), "", noTeam},
      {badHost, "TEAM1", noTeam},
  };
  for (const Case& c : cases) {
    // The log and the service are shared by all the cases, so what the previous one left must be
    // cleared before this one is checked.
    log_.clear();
    service_.listenCalls = 0;
    auto channel = makeChannel(c.info, c.team);
    channel->start();
    EXPECT_FALSE(channel->listening()) << c.info;
    EXPECT_EQ(service_.listenCalls, 0) << c.info;
    // Compares the whole list, so a second error line would fail as well.
    EXPECT_EQ(log_.texts(LogLevel::error), std::vector<std::string>{c.line}) << c.info;
  }
}

TEST_F(ControlChannelTest, StartReportsAServiceThatCannotListen) {
  // The name and the requirement are both good here, so the failure comes from listen() itself,
  // and its text ends the log line.
  service_.failWith = "socket in use";
  auto channel = makeChannel(goodInfo());
  channel->start();
  EXPECT_FALSE(channel->listening());
  EXPECT_EQ(log_.texts(LogLevel::error), std::vector<std::string>{"control channel off: socket in use"});
}

// ---- the operations ----

TEST_F(ControlChannelTest, ApplyRepliesWithWhatTheEngineDid) {
  // handle() works without start(): the operations do not depend on listening.
  auto channel = makeChannel(goodInfo());
  auto installed = channel->handle(request(applyRequest(snapshotWithSeq(5))));
  EXPECT_EQ(installed, (Message{{"ok", true}, {"applied", true}, {"seq", std::int64_t{5}}}));

  // A snapshot that is not newer is no error: the reply is ok with applied false, and seq is the
  // one still in force. After 5, both another 5 and a 2 are answered with 5.
  auto notNewer = channel->handle(request(applyRequest(snapshotWithSeq(5))));
  EXPECT_EQ(notNewer, (Message{{"ok", true}, {"applied", false}, {"seq", std::int64_t{5}}}));
  auto older = channel->handle(request(applyRequest(snapshotWithSeq(2))));
  EXPECT_EQ(older, (Message{{"ok", true}, {"applied", false}, {"seq", std::int64_t{5}}}));

  auto refused = channel->handle(request(applyRequest("this is not json")));
  EXPECT_EQ(refused, (Message{{"ok", false}, {"error", std::string("not JSON")}}));
  // The refused text left the installed rules as they were.
  EXPECT_EQ(engine_.currentRules()->seq, 5);
}

TEST_F(ControlChannelTest, ApplyChecksTheSnapshotDataBeforeParsing) {
  const Message noSnapshot{{"ok", false}, {"error", std::string("no snapshot, or larger than 1048576 bytes")}};
  auto channel = makeChannel(goodInfo());

  // Exactly at the limit reaches the engine (and parses: blanks pad the JSON).
  std::string atLimit = snapshotWithSeq(3);
  atLimit.resize(RuleSet::maxBytes, ' ');
  EXPECT_EQ(channel->handle(request(applyRequest(atLimit))),
            (Message{{"ok", true}, {"applied", true}, {"seq", std::int64_t{3}}}));

  std::string overLimit = snapshotWithSeq(4);
  // One byte over the limit. The JSON itself is valid and its seq 4 is newer than the installed 3,
  // so only the size can be the reason to refuse it.
  overLimit.resize(RuleSet::maxBytes + 1, ' ');
  const std::vector<Message> unusable = {
      applyRequest(overLimit),
      Message{{"op", std::string("apply")}},
      Message{{"op", std::string("apply")}, {"snapshot", snapshotWithSeq(4)}},
      Message{{"op", std::string("apply")}, {"snapshot", std::int64_t{4}}},
  };
  for (const Message& body : unusable) {
    EXPECT_EQ(channel->handle(request(body)), noSnapshot);
  }
  // Still 3, so none of the unusable bodies, two of which carry seq 4, reached the rules.
  EXPECT_EQ(engine_.currentRules()->seq, 3);
}

TEST_F(ControlChannelTest, ClearInstallsTheEmptyRules) {
  auto channel = makeChannel(goodInfo());
  // Installs rules first, so that clear has something to replace.
  channel->handle(request(applyRequest(snapshotWithSeq(7))));
  EXPECT_EQ(channel->handle(request(Message{{"op", std::string("clear")}})), (Message{{"ok", true}}));
  EXPECT_EQ(engine_.currentRules(), RuleSet::empty());
}

TEST_F(ControlChannelTest, StatusIsCompactJsonWithSortedKeysAndTheProviderFlags) {
  auto channel = makeChannel(goodInfo());
  providerState_ = {true, true};
  auto reply = channel->handle(request(Message{{"op", std::string("status")}}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(messageBool(*reply, "ok"), true);
  const std::string json = messageString(*reply, "json").value_or("");
  // The epoch cannot be written into the test, so it is read from the engine; the two flags passed
  // here do not matter for it.
  const std::string epoch = engine_.status(false, false)["epoch"];
  // The fake clock has not been moved since the engine was built, so its present time is also the
  // start time.
  const std::string started = std::to_string(clock_.now());
  EXPECT_EQ(json, R"({"drops":{},"epoch":")" + epoch +
                      R"(","filtering":true,"hosts":{},"last":{},"liveRules":0,"quiet":false,"quietApps":{},)"
                      R"("rules":0,"running":true,"seq":0,"startedAt":)" +
                      started + R"(,"v":1,"version":"9.8"})");

  // "appliedAt" sorts first, "error" between "epoch" and "filtering".
  channel->handle(request(applyRequest("{")));
  // The applied snapshot gives the status an "appliedAt". A refused one follows it, so that there
  // is an "error" to show whatever became of the first one.
  channel->handle(request(applyRequest(snapshotWithSeq(1))));
  channel->handle(request(applyRequest("[]")));
  const std::string later = messageString(*channel->handle(request(Message{{"op", std::string("status")}})), "json")
                                .value_or("");
  // rfind from position 0 can match only at the start, so this checks the prefix.
  EXPECT_EQ(later.rfind(R"({"appliedAt":)", 0), 0u) << later;
  // If "error" were absent this would be npos, the largest value, and the last comparison below
  // would fail.
  const auto error = later.find(R"("error":)");
  EXPECT_LT(later.find(R"("epoch":)"), error);
  EXPECT_LT(error, later.find(R"("filtering":)"));
}

TEST_F(ControlChannelTest, AnyOtherOpIsUnknown) {
  const Message unknown{{"ok", false}, {"error", std::string("unknown op")}};
  auto channel = makeChannel(goodInfo());
  // The op must match exactly and be text: a capital letter, a trailing blank, or the letters of
  // "status" sent as bytes are all unknown.
  const std::vector<Message> bodies = {
      Message{},
      Message{{"op", std::string()}},
      Message{{"op", std::string("Apply")}},
      Message{{"op", std::string("status ")}},
      Message{{"op", bytesOf("status")}},
      Message{{"op", true}},
  };
  for (const Message& body : bodies) EXPECT_EQ(channel->handle(request(body)), unknown);
}

TEST_F(ControlChannelTest, AMessageThatExpectsNoReplyIsNotCarriedOut) {
  auto channel = makeChannel(goodInfo());
  channel->handle(request(applyRequest(snapshotWithSeq(4))));
  // Clear would have removed the rules with seq 4, so finding them afterwards shows that the
  // message had no effect, not merely no reply.
  IncomingMessage oneway{Message{{"op", std::string("clear")}}, false, 9, nullptr};
  EXPECT_EQ(channel->handle(oneway), std::nullopt);
  EXPECT_EQ(engine_.currentRules()->seq, 4);
}

// ---- the listener ----

TEST_F(ControlChannelTest, MessagesAreHandledOnTheQueueAndAnsweredInOrder) {
  auto channel = makeChannel(goodInfo());
  channel->start();
  ASSERT_TRUE(service_.handler);
  auto connection = std::make_shared<FakeConnection>();
  service_.handler(connection, request(applyRequest(snapshotWithSeq(1)), 1));
  service_.handler(connection, IncomingMessage{Message{{"op", std::string("clear")}}, false, 2, nullptr});
  service_.handler(connection, request(applyRequest(snapshotWithSeq(2)), 3));
  service_.handler(connection, request(Message{{"op", std::string("nope")}}, 4));

  // Nothing runs on the platform's thread.
  EXPECT_TRUE(connection->replies().empty());
  // The one-way message takes a turn on the queue too: four pieces of work, but three replies,
  // with serial 2 missing.
  EXPECT_EQ(queue_->runPending(), 4);

  auto replies = connection->replies();
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].first, 1u);
  EXPECT_EQ(messageInt(replies[0].second, "seq"), 1);
  EXPECT_EQ(replies[1].first, 3u);
  EXPECT_EQ(messageInt(replies[1].second, "seq"), 2);
  EXPECT_EQ(replies[2].first, 4u);
  EXPECT_EQ(messageString(replies[2].second, "error"), "unknown op");
  EXPECT_EQ(engine_.currentRules()->seq, 2);
}

TEST_F(ControlChannelTest, AMessageIsHeldWhileQueuedAndLetGoOnceHandled) {
  // The service reads no more of a connection while its messages are held, so
  // the channel must keep none past its turn, answered or not.
  auto channel = makeChannel(goodInfo());
  channel->start();
  auto connection = std::make_shared<FakeConnection>();
  std::vector<std::weak_ptr<const void>> held;
  for (const bool expectsReply : {true, false}) {
    IncomingMessage message = request(Message{{"op", std::string("status")}});
    message.expectsReply = expectsReply;
    auto inHand = std::make_shared<int>(0);
    // The weak pointer must be taken before the move below, which leaves inHand empty.
    held.push_back(inHand);
    message.inHand = std::move(inHand);
    // Moving the message leaves the test without a strong reference, so from here on only what was
    // handed to the channel keeps the object alive.
    service_.handler(connection, std::move(message));
  }
  for (const auto& message : held) EXPECT_FALSE(message.expired());
  EXPECT_EQ(queue_->runPending(), 2);
  for (const auto& message : held) EXPECT_TRUE(message.expired());
  // Both messages were let go, but only the first asked for a reply.
  EXPECT_EQ(connection->replies().size(), 1u);
}

TEST_F(ControlChannelTest, EventsAfterTheChannelIsGoneAreIgnored) {
  auto channel = makeChannel(goodInfo());
  channel->start();
  auto connection = std::make_shared<FakeConnection>();
  // Queued but not run: no reply is sent until the reset below.
  service_.handler(connection, request(Message{{"op", std::string("clear")}}, 1));
  channel.reset();  // runs the work already queued
  EXPECT_EQ(connection->replies().size(), 1u);
  // The service still holds the handler although its channel is gone. The call must do nothing,
  // and the empty queue below shows that it did not even add work.
  service_.handler(connection, request(Message{{"op", std::string("clear")}}, 2));
  EXPECT_EQ(queue_->runPending(), 0);
  EXPECT_EQ(connection->replies().size(), 1u);
}

}  // namespace
}  // namespace netfilter
