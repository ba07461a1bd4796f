/*
 * Plays the part of a flow source talking to the server over a local socket, with a recording
 * provider behind it. Events sent by a test go through the server to the provider, whose verdicts
 * come back as replies; settings and cuts arrive as pushed messages in between. The provider and
 * the tests share one record guarded by one mutex, and completions run outside it because they may
 * lead back into the provider. To show that nothing was sent, tests first wait until the server
 * has read their events and turned another source away, then look without waiting.
 */
#include "platform/linux/flow_source.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/code_identity.h"
#include "platform/linux/local_socket.h"
#include "platform/system_extension.h"
#include "eventually.h"
#include "platform_fakes.h"
#include "socket_waits.h"

namespace netfilter {
namespace {

// What must come is waited for until only a hang would miss it.
using testing::kHangMs;

using linux_platform::FlowSourceServer;

constexpr const char* kProviderClass = "FlowSourceTestProvider";

// What the providers made under kProviderClass saw; one process-wide record,
// since the class table is process-wide.
struct Record {
  std::mutex mutex;
  // Signalled on starts and stops only. Calls that add to newFlows or data wake nobody, so a test
  // reads those once it has the reply.
  std::condition_variable changed;
  // The host given to the latest provider. The factory in SetUp stores it before making the
  // provider, so startFilter can rely on it.
  std::shared_ptr<FilterHost> host;
  int made = 0;
  int started = 0;
  std::vector<std::int64_t> stops;
  std::vector<std::shared_ptr<FilterFlow>> newFlows;
  std::vector<std::pair<std::shared_ptr<FilterFlow>, std::size_t>> data;  // flow, byte count
  // What the provider answers until a test sets something else. SetUp restores the same two
  // verdicts, so a change here must be made there too.
  NewFlowVerdict newFlowVerdict = NewFlowVerdict::filterData(true, 1, true, 1);
  DataVerdict dataVerdict = DataVerdict::pass(7, 1);
  // When set, start keeps its completion here instead of calling it.
  bool holdStart = false;
  ContentFilterProvider::StartCompletion heldStart;
  // The same for stop.
  bool holdStop = false;
  ContentFilterProvider::StopCompletion heldStop;

  // The predicate runs with the mutex held, so it reads the fields directly and must not lock
  // again. The result is false if the predicate still does not hold when the time is up.
  template <class Pred>
  bool waitFor(Pred pred) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, testing::kHang, pred);
  }
};

// Never deleted, so a provider or server thread still running at process exit finds it intact. The
// language makes the first call create it once, even if several threads arrive together.
Record& record() {
  static Record* const instance = new Record;
  return *instance;
}

class RecordingProvider final : public ContentFilterProvider {
 public:
  // Applies two fixed rules and completes the start only from the callback of applySettings, so
  // settings come before the start is reported. The host is copied out first because the callback
  // takes the same mutex and would deadlock if it ran inside the call.
  void startFilter(StartCompletion completion) override {
    Record& r = record();
    std::shared_ptr<FilterHost> host;
    {
      std::lock_guard<std::mutex> hold(r.mutex);
      host = r.host;
    }
    FilterSettings settings;
    settings.rules.push_back({"10.0.0.0", 8, FilterAction::allow});
    settings.rules.push_back({"fe80::", 10, FilterAction::allow});
    host->applySettings(settings, [completion](std::optional<std::string>) {
      {
        std::lock_guard<std::mutex> hold(record().mutex);
        // Counted even when the start is held, so this number says that the settings were taken,
        // not that the completion has run.
        ++record().started;
        if (record().holdStart) {
          record().heldStart = completion;
          record().changed.notify_all();
          return;
        }
      }
      record().changed.notify_all();
      completion(std::nullopt);
    });
  }
  // Notes the reason, then either keeps the completion for the test or runs it after the lock is
  // gone. A completed stop may lead to the next provider being made, and the factory in SetUp
  // locks the same mutex.
  void stopFilter(std::int64_t reason, StopCompletion completion) override {
    bool held = false;
    {
      std::lock_guard<std::mutex> hold(record().mutex);
      record().stops.push_back(reason);
      if (record().holdStop) {
        record().heldStop = completion;
        held = true;
      }
    }
    record().changed.notify_all();
    if (!held) completion();
  }
  NewFlowVerdict handleNewFlow(const std::shared_ptr<FilterFlow>& flow) override {
    std::lock_guard<std::mutex> hold(record().mutex);
    record().newFlows.push_back(flow);
    return record().newFlowVerdict;
  }
  DataVerdict handleInboundData(const std::shared_ptr<FilterFlow>& flow, std::uint64_t,
                                std::span<const std::uint8_t> bytes) override {
    std::lock_guard<std::mutex> hold(record().mutex);
    // Only the size is kept, since a span does not own its bytes and they may be gone after the
    // call.
    record().data.emplace_back(flow, bytes.size());
    return record().dataVerdict;
  }
  DataVerdict handleOutboundData(const std::shared_ptr<FilterFlow>& flow, std::uint64_t offset,
                                 std::span<const std::uint8_t> bytes) override {
    // Both directions land in one list, so the record does not tell which way the bytes went.
    return handleInboundData(flow, offset, bytes);
  }
  DataVerdict handleInboundDataComplete(const std::shared_ptr<FilterFlow>&) override { return DataVerdict::allow(); }
  DataVerdict handleOutboundDataComplete(const std::shared_ptr<FilterFlow>&) override { return DataVerdict::allow(); }
};

// Writes to a capturing log, and runs a hook once, on the writing thread, when
// a given line is written: a test can make something happen at that point.
class HookedLog final : public Log {
 public:
  explicit HookedLog(testing::CapturingLog& inner) : inner_(inner) {}

  // Replaces a hook that has not run yet. The text is matched as a prefix, and lines written
  // before this call do not count.
  void onLine(std::string text, std::function<void()> hook) {
    std::lock_guard<std::mutex> hold(mutex_);
    text_ = std::move(text);
    hook_ = std::move(hook);
  }

  bool takes(LogLevel level) const override { return inner_.takes(level); }
  // The line reaches the inner log first, so the hook can already find it there. The hook is moved
  // out under the lock, which makes it run once even with several writers, and is called after
  // unlocking so that it may cause log lines itself.
  void write(LogLevel level, std::string_view message) override {
    inner_.write(level, message);
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (hook_ && message.starts_with(text_)) hook = std::exchange(hook_, nullptr);
    }
    if (hook) hook();
  }

 private:
  testing::CapturingLog& inner_;
  std::mutex mutex_;
  std::string text_;
  std::function<void()> hook_;
};

class FlowSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The static makes the registration happen once per process. Its result is kept, so each later
    // test also fails if it did not work.
    static const bool added = ProviderClasses::add(kProviderClass, [](std::shared_ptr<FilterHost> host) {
      std::lock_guard<std::mutex> hold(record().mutex);
      record().host = std::move(host);
      ++record().made;
      return std::make_shared<RecordingProvider>();
    });
    ASSERT_TRUE(added);
    {
      std::lock_guard<std::mutex> hold(record().mutex);
      Record& r = record();
      // The reset comes before the server listens: once a source can connect, a provider may write
      // here, and a later reset would wipe what it recorded.
      r.host.reset();
      r.made = r.started = 0;
      r.stops.clear();
      r.newFlows.clear();
      r.data.clear();
      r.newFlowVerdict = NewFlowVerdict::filterData(true, 1, true, 1);
      r.dataVerdict = DataVerdict::pass(7, 1);
      r.holdStart = false;
      r.heldStart = nullptr;
      r.holdStop = false;
      r.heldStop = nullptr;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "flow-source-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so the string must be writable and
    // holds the real directory name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    dir_ = pattern;
    path_ = (dir_ / "f.flows.sock").string();
    std::string error;
    server_ = FlowSourceServer::listen(path_, kProviderClass, error);
    ASSERT_TRUE(server_) << error;
  }

  void TearDown() override {
    // The server goes first, while the directory of its socket and the log it writes to still
    // exist.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  LocalSocketClient connect() {
    std::string error;
    auto client = LocalSocketClient::connect(path_, error);
    EXPECT_TRUE(client) << error;
    return std::move(*client);
  }

  // Connects another source, which the server turns away while one is
  // connected or once it has stopped, and waits until it is closed. The
  // server turns a peer away only after handing on what it had read before
  // the peer connected and writing what it had to send: what it would have
  // done by then with a source's events and its provider's messages, it has
  // done.
  void turnAwayAnother() {
    auto other = connect();
    // Not a single frame may come: settings here would mean that the source had been admitted.
    EXPECT_EQ(testing::framesBeforeTheEnd(other), 0u) << "another source was not turned away at once";
  }

  // Sends an event and gives the reply, skipping pushed messages (kept in `pushed_`).
  Message ask(LocalSocketClient& client, Message event) {
    // Serials start at 1 and grow with each call. Only one request is open at a time, so the first
    // reply must carry this serial; another one would mean that replies are out of step.
    Frame frame{FrameKind::request, ++serial_, std::move(event)};
    EXPECT_TRUE(client.send(frame));
    for (;;) {
      auto in = client.receive(kHangMs);
      if (!in) {
        ADD_FAILURE() << "no reply";
        return {};
      }
      if (in->kind == FrameKind::reply) {
        EXPECT_EQ(in->serial, serial_);
        return in->body;
      }
      // Kept in order of arrival for nextPushed; otherwise a settings message read while waiting
      // for a reply would be lost to the test.
      pushed_.push_back(in->body);
    }
  }

  // The next pushed message (one already received first).
  std::optional<Message> nextPushed(LocalSocketClient& client) {
    if (!pushed_.empty()) {
      Message m = pushed_.front();
      pushed_.erase(pushed_.begin());
      return m;
    }
    // No request is open here, so a reply would be wrong and fails the check on the kind. If no
    // frame comes in time the result is nullopt.
    auto in = client.receive(kHangMs);
    if (!in) return std::nullopt;
    EXPECT_EQ(in->kind, FrameKind::oneway);
    return in->body;
  }

  // The order of these three matters: each is built on the one above it and, as members are
  // destroyed in reverse, goes before it.
  testing::CapturingLog log_;
  HookedLog hookedLog_{log_};
  testing::ScopedLog scopedLog_{hookedLog_};
  std::filesystem::path dir_;
  std::string path_;
  std::unique_ptr<FlowSourceServer> server_;
  std::uint64_t serial_ = 0;
  // Shared by all clients of a test, not kept per connection.
  std::vector<Message> pushed_;
};

const std::string kFlowId = "0a1b2c3d-0000-4000-8000-00000000abcd";

TEST_F(FlowSourceTest, ASourceStartsTheProviderAndReceivesItsSettings) {
  auto source = connect();
  auto settings = nextPushed(source);
  ASSERT_TRUE(settings);
  // The two rules of startFilter come back as one text, in their order and joined by semicolons.
  // The default action is that of a FilterSettings nobody changed.
  EXPECT_EQ(*settings, (Message{{"event", std::string("settings")},
                                {"defaultAction", std::string("filterData")},
                                {"rules", std::string("allow 10.0.0.0/8; allow fe80::/10")}}));
  EXPECT_TRUE(record().waitFor([] { return record().started == 1; }));
  EXPECT_EQ(record().made, 1);
}

TEST_F(FlowSourceTest, EventsWaitForTheProviderToHaveStarted) {
  record().holdStart = true;
  auto source = connect();
  ASSERT_TRUE(record().waitFor([] { return record().heldStart != nullptr; }));
  // Sent straight to the socket and not through ask, which would wait for a reply that cannot come
  // yet.
  for (std::uint64_t serial = 1; serial <= 3; ++serial) {
    ASSERT_TRUE(source.send(Frame{FrameKind::request, serial, Message{{"event", std::string("newFlow")}, {"id", kFlowId}}}));
  }
  // Settings are pushed although the start is still held, since startFilter applies them before it
  // completes.
  auto settings = source.receive(kHangMs);
  ASSERT_TRUE(settings);
  EXPECT_EQ(messageString(settings->body, "event"), "settings");
  // After this wait and the next, the server has read the three events and had its chance to
  // answer, so looking without waiting is enough. Without them the check could pass merely because
  // the server was slow.
  ASSERT_TRUE(testing::readByServer(source));
  turnAwayAnother();
  EXPECT_FALSE(source.receive(0)) << "answered before the provider started";
  {
    std::lock_guard<std::mutex> hold(record().mutex);
    EXPECT_TRUE(record().newFlows.empty());
  }

  ContentFilterProvider::StartCompletion completion;
  {
    std::lock_guard<std::mutex> hold(record().mutex);
    completion = record().heldStart;
  }
  // Run without the lock, because the waiting events now go to handleNewFlow, which takes it. The
  // replies must keep the order of the requests: 1, 2, 3.
  completion(std::nullopt);
  for (std::uint64_t serial = 1; serial <= 3; ++serial) {
    auto reply = source.receive(kHangMs);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->serial, serial);
  }
}

TEST_F(FlowSourceTest, EventsAreAnsweredWithTheProvidersVerdicts) {
  auto source = connect();
  Message newFlow{{"event", std::string("newFlow")},
                  {"id", kFlowId},
                  {"pid", std::int64_t{::getpid()}},
                  {"remote", std::string("2001:db8::1")},
                  {"hostname", std::string("www.example.com")},
                  {"protocol", std::int64_t{17}},
                  {"epid", std::int64_t{4321}},
                  {"sourceAppIdentifier", std::string("TEAM.com.example")}};
  // This is the record's filterData(true, 1, true, 1) written out as fields: a flag and a peek
  // count of 1 for each direction.
  EXPECT_EQ(ask(source, newFlow), (Message{{"verdict", std::string("filterData")},
                                           {"filterInbound", true},
                                           {"peekInboundBytes", std::int64_t{1}},
                                           {"filterOutbound", true},
                                           {"peekOutboundBytes", std::int64_t{1}}}));
  std::shared_ptr<FilterFlow> flow;
  {
    std::lock_guard<std::mutex> hold(record().mutex);
    ASSERT_EQ(record().newFlows.size(), 1u);
    flow = record().newFlows[0];
  }
  EXPECT_EQ(flow->identifier(), *Uuid::parse(kFlowId));
  EXPECT_TRUE(flow->isSocketFlow());
  // The token comes from the pid in the event; the test gives its own, which surely belongs to a
  // running process. An event without a pid gives a flow without a token, as the next test shows.
  ASSERT_TRUE(flow->sourceAppAuditToken());
  EXPECT_EQ(flow->sourceAppAuditToken()->size(), kAuditTokenSize);
  ASSERT_TRUE(flow->remoteEndpoint());
  // The text was recognised as an IPv6 address. Text that is no address, such as db.example in the
  // next test, becomes a name instead.
  EXPECT_EQ(flow->remoteEndpoint()->hostKind, Endpoint::HostKind::ipv6);
  EXPECT_EQ(Address::destination(flow->remoteEndpoint(), std::nullopt).address, Address::fromText("2001:db8::1"));
  EXPECT_EQ(flow->remoteHostname(), "www.example.com");
  EXPECT_EQ(flow->socketProtocol(), 17);
  EXPECT_EQ(flow->value(kFlowKeyEffectivePid), FlowValue(std::int64_t{4321}));
  EXPECT_EQ(flow->value(kFlowKeySourceAppIdentifier), FlowValue(std::string("TEAM.com.example")));

  // Data of the announced flow reaches the provider as that same flow.
  Message data{{"event", std::string("data")},
               {"id", kFlowId},
               {"direction", std::string("inbound")},
               {"bytes", std::int64_t{500}}};
  // The event carries only a byte count, and the provider gets a span of that length, 500. Its
  // pass(7, 1) returns as passBytes 7 and peekBytes 1.
  EXPECT_EQ(ask(source, data), (Message{{"verdict", std::string("pass")},
                                        {"passBytes", std::int64_t{7}},
                                        {"peekBytes", std::int64_t{1}}}));
  {
    std::lock_guard<std::mutex> hold(record().mutex);
    ASSERT_EQ(record().data.size(), 1u);
    EXPECT_EQ(record().data[0].first, flow);
    EXPECT_EQ(record().data[0].second, 500u);
  }
  Message complete{{"event", std::string("dataComplete")}, {"id", kFlowId}, {"direction", std::string("outbound")}};
  EXPECT_EQ(ask(source, complete), (Message{{"verdict", std::string("allow")}}));

  // A drop carries no byte counts, so its message has a single field. The second newFlow below
  // reuses an id already announced and is still put to the provider.
  record().dataVerdict = DataVerdict::drop();
  EXPECT_EQ(ask(source, data), (Message{{"verdict", std::string("drop")}}));
  record().newFlowVerdict = NewFlowVerdict::drop();
  EXPECT_EQ(ask(source, newFlow), (Message{{"verdict", std::string("drop")}}));
}

TEST_F(FlowSourceTest, FlowFieldsHaveTheirDefaults) {
  auto source = connect();
  record().newFlowVerdict = NewFlowVerdict::allow();
  EXPECT_EQ(ask(source, Message{{"event", std::string("newFlow")}, {"id", kFlowId}}),
            (Message{{"verdict", std::string("allow")}}));
  // Here socket is given as false; the first flow leaves it out and counts as a socket flow.
  ask(source, Message{{"event", std::string("newFlow")},
                      {"id", kFlowId},
                      {"socket", false},
                      {"remote", std::string("10.1.2.3")}});
  ask(source, Message{{"event", std::string("newFlow")}, {"id", kFlowId}, {"remote", std::string("db.example")}});
  std::lock_guard<std::mutex> hold(record().mutex);
  ASSERT_EQ(record().newFlows.size(), 3u);
  const FilterFlow& bare = *record().newFlows[0];
  EXPECT_TRUE(bare.isSocketFlow());
  // Fields missing from the event stay absent in the flow; none is filled in with a zero or an
  // empty text.
  EXPECT_FALSE(bare.sourceAppAuditToken());
  EXPECT_FALSE(bare.remoteEndpoint());
  EXPECT_FALSE(bare.remoteHostname());
  EXPECT_FALSE(bare.respondsTo(kFlowKeyEffectivePid));
  EXPECT_FALSE(bare.respondsTo(kFlowKeySourceAppIdentifier));
  EXPECT_FALSE(record().newFlows[1]->isSocketFlow());
  const auto named = record().newFlows[2]->remoteEndpoint();
  ASSERT_TRUE(named);
  EXPECT_EQ(named->hostKind, Endpoint::HostKind::name);
  EXPECT_EQ(named->name, "db.example");
}

TEST_F(FlowSourceTest, EventsThatCannotBeReadGetAnError) {
  auto source = connect();
  struct Case {
    Message event;
    std::string error;
  };
  // The cases share one connection, so each answer also shows that the source stayed connected
  // after the error before it. The data cases name a flow that was never announced, and the error
  // is still about the field. A protocol of 1 << 40 does not fit in 32 bits, and maxDataBytes + 1
  // is the first count that is too large.
  const std::vector<Case> cases = {
      {Message{{"event", std::string("hello")}}, "unknown event"},
      {Message{{"id", kFlowId}}, "unknown event"},
      {Message{{"event", std::string("newFlow")}, {"id", std::string("not-a-uuid")}}, "bad id"},
      {Message{{"event", std::string("newFlow")}, {"id", kFlowId}, {"pid", std::string("12")}}, "bad field type"},
      {Message{{"event", std::string("newFlow")}, {"id", kFlowId}, {"protocol", std::int64_t{1} << 40}},
       "bad protocol"},
      {Message{{"event", std::string("data")}, {"id", kFlowId}, {"bytes", std::int64_t{1}}}, "bad direction"},
      {Message{{"event", std::string("data")}, {"id", kFlowId}, {"direction", std::string("in")}}, "bad direction"},
      {Message{{"event", std::string("data")}, {"id", kFlowId}, {"direction", std::string("inbound")}}, "bad bytes"},
      {Message{{"event", std::string("data")},
               {"id", kFlowId},
               {"direction", std::string("inbound")},
               {"bytes", std::int64_t{-1}}},
       "bad bytes"},
      {Message{{"event", std::string("data")},
               {"id", kFlowId},
               {"direction", std::string("inbound")},
               {"bytes", FlowSourceServer::maxDataBytes + 1}},
       "bad bytes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ask(source, c.event), (Message{{"error", c.error}}));
  }
  std::lock_guard<std::mutex> hold(record().mutex);
  // A bad event is refused before the provider hears of it.
  EXPECT_TRUE(record().newFlows.empty());
  EXPECT_TRUE(record().data.empty());
}

TEST_F(FlowSourceTest, ACutIsPushedWithTheIdAsTheSourceWroteIt) {
  auto source = connect();
  const std::string lower = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  ask(source, Message{{"event", std::string("newFlow")}, {"id", lower}});
  std::shared_ptr<FilterHost> host;
  std::shared_ptr<FilterFlow> flow;
  {
    std::lock_guard<std::mutex> hold(record().mutex);
    host = record().host;
    flow = record().newFlows.at(0);
  }
  // Called from the test's thread with no event waiting for an answer, so the cut can reach the
  // source only as a pushed message.
  host->cutFlow(*flow);
  std::optional<Message> pushed;
  // The settings may already be in pushed_ or still be on their way, so they are skipped in both
  // cases. A timeout ends the loop too, and the assertion after it then fails.
  do {
    pushed = nextPushed(source);
  } while (pushed && messageString(*pushed, "event") == "settings");
  ASSERT_TRUE(pushed);
  EXPECT_EQ(*pushed, (Message{{"event", std::string("cut")}, {"id", lower}}));
}

TEST_F(FlowSourceTest, OneSourceAtATimeAndItsDisconnectStopsTheProvider) {
  std::optional<LocalSocketClient> first = connect();
  ASSERT_TRUE(record().waitFor([] { return record().started == 1; }));

  auto second = connect();
  EXPECT_EQ(testing::framesBeforeTheEnd(second), 0u) << "a second source is closed at once";

  first.reset();
  // Losing the connection is enough to stop the provider; the source sends no message to say that
  // it leaves.
  ASSERT_TRUE(record().waitFor([] { return record().stops.size() == 1; }));
  EXPECT_EQ(record().stops[0], SystemExtension::stopReasonProviderDisabled);
  first = connect();
  ASSERT_TRUE(record().waitFor([] { return record().started == 2; }));
  // The next source gets a new provider, not the stopped one again.
  EXPECT_EQ(record().made, 2);

  // Stopping for good closes the source and admits no other.
  server_->stopProvider(SystemExtension::stopReasonUserInitiated);
  {
    std::lock_guard<std::mutex> hold(record().mutex);
    // Read without waiting: stopProvider must have called stopFilter by the time it returns.
    EXPECT_EQ(record().stops.back(), SystemExtension::stopReasonUserInitiated);
  }
  auto later = connect();
  EXPECT_EQ(testing::framesBeforeTheEnd(later), 0u) << "a source after the stop is closed at once";
  std::lock_guard<std::mutex> hold(record().mutex);
  EXPECT_EQ(record().made, 2);
}

TEST_F(FlowSourceTest, ASourceAdmittedWhileTheLastProviderStopsGetsOneOnlyOnceThatStopHasRun) {
  record().holdStop = true;
  // Runs the held stop, also when the test ends early: the server cannot go
  // while a stop is still to run.
  const auto releaseStop = [] {
    // Taking the completion out with exchange lets this run twice, as the second run finds
    // nothing. Clearing holdStop lets later stops, such as the one when the server is destroyed,
    // complete at once.
    ContentFilterProvider::StopCompletion completion;
    {
      std::lock_guard<std::mutex> hold(record().mutex);
      completion = std::exchange(record().heldStop, nullptr);
      record().holdStop = false;
    }
    if (completion) completion();
  };
  // The destructor runs when the test body is left, also by a failed ASSERT, and so before
  // TearDown destroys the server.
  struct Release {
    const decltype(releaseStop)& run;
    ~Release() { run(); }
  } release{releaseStop};

  std::optional<LocalSocketClient> first = connect();
  ASSERT_TRUE(record().waitFor([] { return record().started == 1; }));
  first.reset();
  ASSERT_TRUE(record().waitFor([] { return record().heldStop != nullptr; }));

  // One that comes and goes while the stop is still to run never gets a
  // provider; the one still there when it has run does.
  std::optional<LocalSocketClient> passing = connect();
  // The passing source holds the single place, which is why another is turned away, yet it must
  // not have received any settings itself.
  turnAwayAnother();
  EXPECT_FALSE(passing->receive(0)) << "settings before the last provider stopped";
  passing.reset();
  // Counts the disconnects of the first and the passing source. Until the second one is logged,
  // passing may still hold the place, and the next source would be turned away.
  const auto left = [this] {
    int disconnects = 0;
    for (const std::string& line : log_.texts(LogLevel::info)) disconnects += line == "flow source disconnected";
    return disconnects == 2;
  };
  ASSERT_TRUE(testing::eventually(left));
  auto staying = connect();
  ASSERT_TRUE(staying.send(Frame{FrameKind::request, 1, Message{{"event", std::string("newFlow")}, {"id", kFlowId}}}));
  ASSERT_TRUE(testing::readByServer(staying));
  turnAwayAnother();
  EXPECT_FALSE(staying.receive(0)) << "settings or a verdict before the last provider stopped";
  {
    std::lock_guard<std::mutex> hold(record().mutex);
    // Still the first provider alone, although two more sources have been admitted since.
    EXPECT_EQ(record().made, 1);
  }

  releaseStop();
  // The event sent early was kept, not dropped: settings come first, then its verdict.
  auto settings = staying.receive(kHangMs);
  ASSERT_TRUE(settings);
  EXPECT_EQ(messageString(settings->body, "event"), "settings");
  auto verdict = staying.receive(kHangMs);
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->kind, FrameKind::reply);
  std::lock_guard<std::mutex> hold(record().mutex);
  // Two providers for three admitted sources, so the passing one never got any.
  EXPECT_EQ(record().made, 2);
  EXPECT_EQ(record().started, 2);
}

TEST_F(FlowSourceTest, ASourceAdmittedJustAsTheLastStopCompletesGetsOneProvider) {
  record().holdStop = true;
  // Hands the completion out instead of running it, so that the caller runs it after the lock is
  // released.
  const auto takeHeldStop = [] {
    std::lock_guard<std::mutex> hold(record().mutex);
    record().holdStop = false;
    return std::exchange(record().heldStop, nullptr);
  };
  // The server cannot go while a stop is still to run.
  struct Release {
    const decltype(takeHeldStop)& take;
    ~Release() {
      if (auto completion = take()) completion();
    }
  } release{takeHeldStop};

  std::optional<LocalSocketClient> first = connect();
  ASSERT_TRUE(record().waitFor([] { return record().started == 1; }));
  first.reset();
  ASSERT_TRUE(record().waitFor([] { return record().heldStop != nullptr; }));

  // The last stop completes while the next source is being opened.
  hookedLog_.onLine("flow source connected", [&] {
    if (auto completion = takeHeldStop()) completion();
  });
  auto second = connect();
  ASSERT_TRUE(second.send(Frame{FrameKind::request, 1, Message{{"event", std::string("newFlow")}, {"id", kFlowId}}}));
  int settings = 0;
  for (;;) {
    auto in = second.receive(kHangMs);
    ASSERT_TRUE(in) << "no verdict";
    if (in->kind == FrameKind::reply) break;
    // A provider applies its settings once when it starts, so a second settings message before the
    // verdict would reveal a second provider for the same source.
    settings += messageString(in->body, "event") == "settings";
  }
  EXPECT_EQ(settings, 1);
  std::lock_guard<std::mutex> hold(record().mutex);
  EXPECT_EQ(record().made, 2);
  EXPECT_EQ(record().started, 2);
}

TEST_F(FlowSourceTest, ASourceOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed, so the path ends in a null byte without copying one; the path must be
  // shorter than sun_path. It is filled in before the fork to leave the child only system calls.
  std::memcpy(address.sun_path, path_.c_str(), path_.size());
  // The socket is owner-only; opened up here so that another user reaches
  // the server at all, which must still refuse it.
  std::filesystem::permissions(path_, std::filesystem::perms::all);
  std::filesystem::permissions(dir_, std::filesystem::perms::all);
  pid_t child = ::fork();
  // The child reports by exit code: 0 when the connection was closed without a byte, 3 for a
  // failed change of user, 4 for a failed connect, 5 when a byte came or the read failed.
  if (child == 0) {
    // Raw system calls only: the child of a threaded process.
    if (::setuid(65534) != 0) ::_exit(3);
    // A close that never comes ends the child, as a hang.
    ::alarm(static_cast<unsigned>(testing::kHang.count() / 1000));
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
    char byte;
    ::_exit(::read(fd, &byte, 1) == 0 ? 0 : 5);  // closed without the settings
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by its alarm was killed by a signal and did not exit, so a hang fails here.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::lock_guard<std::mutex> hold(record().mutex);
  // The refusal comes before a provider is made, not after one has been started and stopped.
  EXPECT_EQ(record().made, 0);
}

}  // namespace
}  // namespace netfilter
