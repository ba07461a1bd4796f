/*
 * Exercises the work queue and its timers, the test queues, the logger, JSON text lookup and the
 * choice of data folder. Queued work captures the test's locals by reference, so the tests on real
 * queues wait through drain(), a future or the queue's destruction before they read what the work
 * wrote. Tests that alter the process-wide logger or the environment hold a scoped object that
 * puts the old state back, even when an ASSERT returns early.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <array>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/app_data.h"
#include "platform/clock.h"
#include "platform/linux/json_bundle_info.h"
#include "platform/log.h"
#include "platform/work_queue.h"
#include "eventually.h"
#include "platform_fakes.h"

namespace netfilter {
namespace {

TEST(WorkQueue, RunsWorkInOrderOnItsOwnThread) {
  auto queue = WorkQueue::create("com.quillfern.net-filter.test");
  EXPECT_EQ(queue->label(), "com.quillfern.net-filter.test");
  std::vector<int> seen;
  std::thread::id worker;
  for (int i = 0; i < 100; ++i) {
    queue->async([&seen, &worker, i] {
      seen.push_back(i);
      worker = std::this_thread::get_id();
    });
  }
  // Neither seen nor worker has a lock. Waiting here is what lets this thread read them after the
  // queue's thread wrote them.
  queue->drain();
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_NE(worker, std::this_thread::get_id());
}

// True when thread `tid` of this process is blocked waiting for thread
// `joined` to end, as a join does: in a futex wait on the value `joined`.
bool waitsForThreadToEnd(pid_t tid, pid_t joined) {
  // For a blocked thread this file starts with the system-call number in decimal, followed by its
  // arguments in hex. For a running thread it holds a word instead, so the extraction below fails
  // and the answer is false.
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  std::array<unsigned long, 3> args{};
  if (!(file >> number) || number != SYS_futex) return false;
  file >> std::hex;
  for (unsigned long& arg : args) file >> arg;
  // A futex wait passes the address, the operation and then the expected value, so args[2] is the
  // value waited on. Fewer than three readable arguments leave the stream failed and give false.
  return file && args[2] == static_cast<unsigned long>(joined);
}

TEST(WorkQueue, DestructionRunsWorkStillQueued) {
  std::atomic<int> ran{0};
  auto queue = WorkQueue::create("q");
  // The first item holds the queue's thread until the queue is being
  // destroyed, waiting for that thread to end, with the rest still queued.
  std::promise<pid_t> worker;
  std::promise<void> release;
  queue->async([&worker, held = release.get_future().share()] {
    worker.set_value(static_cast<pid_t>(::gettid()));
    held.wait();
  });
  for (int i = 0; i < 10; ++i) queue->async([&ran] { ++ran; });
  auto started = worker.get_future();
  if (started.wait_for(testing::kHang) != std::future_status::ready) {
    release.set_value();
    FAIL() << "the queue never ran its first item";
  }
  const pid_t workerTid = started.get();
  const pid_t destroying = static_cast<pid_t>(::gettid());
  bool destroyerWaited = false;
  // This thread is about to block inside reset(), so another one has to see it waiting and then
  // release the first item. The release follows whatever the check returned, so a failed check
  // still lets reset() finish.
  std::thread watcher([&] {
    destroyerWaited = testing::eventually([&] { return waitsForThreadToEnd(destroying, workerTid); });
    release.set_value();
  });
  queue.reset();
  // Joining comes before the read of destroyerWaited, a plain bool written by the watcher.
  watcher.join();
  EXPECT_TRUE(destroyerWaited) << "the queue was never destroyed with work still queued: this tested nothing";
  EXPECT_EQ(ran.load(), 10);
}

// What finished work captured is released with the queue's lock free, so its
// destructor may use the same queue (queue more work, cancel a timer).
TEST(WorkQueue, FinishedWorkIsReleasedOutsideTheQueueLock) {
  auto queue = WorkQueue::create("q");
  std::atomic<bool> followUpRan{false};
  // Its destructor is the probe: it calls back into the queue when the last owner lets go. The raw
  // queue pointer means that must happen while the queue is alive; a null one marks an object that
  // was not set up.
  struct QueuesOnRelease {
    WorkQueue* queue = nullptr;
    std::atomic<bool>* ran = nullptr;
    std::unique_ptr<QueueTimer> timer;
    ~QueuesOnRelease() {
      if (queue == nullptr) return;
      timer->cancel();
      queue->async([ran = ran] { *ran = true; });
    }
  };
  auto holder = std::make_shared<QueuesOnRelease>();
  holder->queue = queue.get();
  holder->ran = &followUpRan;
  holder->timer = queue->timerAt(INT64_MAX / 2, [] {});
  // Moving the pointer leaves the work as its owner. A copy kept by the test would put off the
  // destructor until the test's end, and nothing would be tested.
  queue->async([holder = std::move(holder)] {});
  queue->drain();
  // The first drain covers the empty item, whose release queues the follow-up; this one covers the
  // follow-up.
  queue->drain();
  EXPECT_TRUE(followUpRan.load());
}

TEST(WorkQueue, TimerFiresOnTheQueueAtAWallClockSecond) {
  auto queue = WorkQueue::create("q");
  std::thread::id worker;
  // Learns the identity of the queue's thread, to compare with the thread the timer's handler runs
  // on.
  queue->async([&worker] { worker = std::this_thread::get_id(); });
  queue->drain();
  std::promise<std::thread::id> fired;
  // A deadline already reached fires at once; one a second ahead fires
  // within about a second.
  auto past = queue->timerAt(Clock::system().now() - 5, [&fired] { fired.set_value(std::this_thread::get_id()); });
  auto firedOn = fired.get_future();
  ASSERT_EQ(firedOn.wait_for(testing::kHang), std::future_status::ready);
  EXPECT_EQ(firedOn.get(), worker);

  std::promise<std::int64_t> soon;
  const std::int64_t deadline = Clock::system().now() + 1;
  // The handle has to stay in a variable: dropped at once, it would cancel the timer before it was
  // due.
  auto next = queue->timerAt(deadline, [&soon] { soon.set_value(Clock::system().now()); });
  auto at = soon.get_future();
  ASSERT_EQ(at.wait_for(testing::kHang), std::future_status::ready);
  // Late is accepted, early is not: with a deadline of 1001, a handler that reads 1000 fails.
  EXPECT_GE(at.get(), deadline);
}

TEST(WorkQueue, CancelledAndFarTimersDoNotFire) {
  std::atomic<int> fired{0};
  auto queue = WorkQueue::create("q");
  const std::int64_t now = Clock::system().now();
  auto cancelled = queue->timerAt(now + 1, [&fired] { ++fired; });
  // As nanoseconds this deadline would be about 1e24, far beyond the 9.2e18 a 64-bit integer
  // holds, so a conversion without a limit would overflow and could make the timer due at the
  // wrong time.
  auto far = queue->timerAt(999'999'999'999'999, [&fired] { ++fired; });
  // This one is already due and may fire, so its handler does not touch the count.
  auto farPast = queue->timerAt(-999'999'999'999'999, [] {});
  cancelled->cancel();
  // Cancelling a second time must be harmless.
  cancelled->cancel();
  // A timer due a second after the cancelled one fires: the queue fires the
  // earliest due first, so the others would have fired by then.
  std::promise<void> later;
  auto laterFired = later.get_future();
  auto after = queue->timerAt(now + 2, [&later] { later.set_value(); });
  ASSERT_EQ(laterFired.wait_for(testing::kHang), std::future_status::ready) << "a timer never fired";
  queue->drain();
  EXPECT_EQ(fired.load(), 0);
  // Dropping the handle is a cancel too; a timer handle may outlive its queue.
  queue.reset();
  far.reset();
}

TEST(ManualQueue, RunsOnlyWhenAskedAndFiresDueTimers) {
  testing::FakeClock clock(100);
  testing::ManualQueue queue(clock);
  std::vector<std::string> seen;
  queue.async([&] { seen.push_back("a"); queue.async([&] { seen.push_back("b"); }); });
  EXPECT_TRUE(seen.empty());
  // Two, because runPending() looks at the queue again after each item and so finds "b", queued by
  // "a".
  EXPECT_EQ(queue.runPending(), 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

  auto t1 = queue.timerAt(105, [&] { seen.push_back("t105"); });
  auto t2 = queue.timerAt(103, [&] { seen.push_back("t103"); });
  auto t3 = queue.timerAt(104, [&] { seen.push_back("t104"); });
  t3->cancel();
  EXPECT_EQ(queue.armedDeadlines(), (std::vector<std::int64_t>{103, 105}));
  EXPECT_EQ(queue.fireDueTimers(), 0);
  clock.set(105);
  // At 105 both live timers are due, and 103 runs first although it was added second. Each is
  // marked cancelled as it fires, so the next call finds none.
  EXPECT_EQ(queue.fireDueTimers(), 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "t103", "t105"}));
  EXPECT_EQ(queue.fireDueTimers(), 0);
}

TEST(InlineQueue, RunsWorkAtOnceAndNestedWorkAfterIt) {
  testing::FakeClock clock(100);
  testing::InlineQueue queue(clock);
  std::vector<std::string> seen;
  queue.async([&] {
    queue.async([&] { seen.push_back("inner"); });
    seen.push_back("outer");
  });
  // The inner async() sees that work is running and only queues its item; the outer call's loop
  // takes it once "outer" has been recorded.
  EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner"}));
  // A deadline equal to the clock's time counts as due.
  auto timer = queue.timerAt(100, [&] { seen.push_back("timer"); });
  EXPECT_EQ(queue.fireDueTimers(), 1);
  EXPECT_EQ(seen.back(), "timer");
}

TEST(Log, ProcessWideLoggerCanBeReplacedAndRestored) {
  Log& platform = log();
  EXPECT_EQ(&platform, &Log::platform());
  {
    testing::CapturingLog capture;
    // Declared after capture, so it is destroyed first and the old logger is back before capture
    // goes away.
    testing::ScopedLog scoped(capture);
    log().error("e");
    log().info("i");
    log().debug("d");
    EXPECT_EQ(capture.lines(), (std::vector<testing::CapturingLog::Line>{
                                   {LogLevel::error, "e"}, {LogLevel::info, "i"}, {LogLevel::debug, "d"}}));
  }
  EXPECT_EQ(&log(), &platform);
}

TEST(Log, PlatformLogWritesOneTaggedLinePerMessage) {
  ::testing::internal::CaptureStderr();
  Log::platform().error("could not save snapshot: disk full\nsecond line");
  Log::platform().info("rules cleared");
  std::string out = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  // Takes only text ended by a newline: "a\nb\n" gives "a" at 0 and "b" at 2, while an unended
  // tail is dropped.
  for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(out.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 2u) << out;
  // 2026-12-17T04:10:00.123Z error com.quillfern.app.net-filter/filter: text
  EXPECT_TRUE(lines[0].size() > 25 && lines[0][10] == 'T' && lines[0][23] == 'Z') << lines[0];
  // The time takes 24 characters, 0 to 23, and a space follows, so the level starts at 25. The
  // newline inside the message must come out as a backslash and an n, which keeps it on one line.
  EXPECT_EQ(lines[0].substr(25),
            "error com.quillfern.app.net-filter/filter: could not save snapshot: disk full\\nsecond line");
  EXPECT_EQ(lines[1].substr(25), "info com.quillfern.app.net-filter/filter: rules cleared");
}

TEST(BundleInfo, ReadsTextAtAKeyPath) {
  JsonBundleInfo info(nlohmann::json::parse(R"({"CFBundleShortVersionString":"1.2",
      "NetworkExtension":{"NEMachServiceName":"svc"}, "QFHostAppIdentifier": 7})"));
  EXPECT_EQ(info.string({"CFBundleShortVersionString"}), "1.2");
  EXPECT_EQ(info.string({"NetworkExtension", "NEMachServiceName"}), "svc");
  // A value that is not text, such as the number 7 or an object, gives nothing, and so does a path
  // that goes on through a string.
  EXPECT_EQ(info.string({"QFHostAppIdentifier"}), std::nullopt);
  EXPECT_EQ(info.string({"NetworkExtension"}), std::nullopt);
  EXPECT_EQ(info.string({"CFBundleShortVersionString", "x"}), std::nullopt);
  EXPECT_EQ(info.string({"missing"}), std::nullopt);
}

TEST(BundleInfo, UnusableFilesGiveAnEmptyDictionary) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "bundle_info_test";
  std::filesystem::create_directories(dir);
  const std::pair<const char*, const char*> files[] = {
      {"array.json", "[1]"}, {"broken.json", "{\"a\":"}, {"bad-utf8.json", "{\"a\":\"\xff\"}"}};
  for (const auto& [name, text] : files) {
    // The unnamed stream is closed at the end of this statement, so the text is in the file before
    // fromFile() reads it.
    std::ofstream(dir / name) << text;
    EXPECT_EQ(JsonBundleInfo::fromFile(dir / name).string({"a"}), std::nullopt) << name;
  }
  EXPECT_EQ(JsonBundleInfo::fromFile(dir / "missing.json").string({"a"}), std::nullopt);
  // The same key is found in a good file, which shows that the empty answers above come from the
  // files and not from the lookup.
  std::ofstream(dir / "good.json") << R"({"a":"b"})";
  EXPECT_EQ(JsonBundleInfo::fromFile(dir / "good.json").string({"a"}), "b");
  std::filesystem::remove_all(dir);
}

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    const char* value = getenv(name);
    // Copied, because a later setenv() may invalidate the pointer. An empty saved_ means the
    // variable was unset, which differs from set to an empty string.
    if (value) saved_ = value;
  }
  ~EnvGuard() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; a string literal does.
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(ApplicationDataFolder, FollowsXdgDataHomeThenHomeThenTheUserDatabase) {
  EnvGuard data("XDG_DATA_HOME");
  EnvGuard home("HOME");
  setenv("XDG_DATA_HOME", "/tmp/xdg", 1);
  setenv("HOME", "/home/u", 1);
  // The final slash matters: path comparison treats "a/" and "a" as different.
  EXPECT_EQ(applicationDataFolder(), std::filesystem::path("/tmp/xdg/com.quillfern.app.net-filter/"));
  setenv("XDG_DATA_HOME", "relative/path", 1);
  EXPECT_EQ(applicationDataFolder(), std::filesystem::path("/home/u/.local/share/com.quillfern.app.net-filter/"));
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(applicationDataFolder(), std::filesystem::path("/home/u/.local/share/com.quillfern.app.net-filter/"));
  // A relative HOME gives no folder at all; the user database is consulted once HOME is unset.
  setenv("HOME", "relative", 1);
  EXPECT_EQ(applicationDataFolder(), std::nullopt);
  unsetenv("HOME");
  const passwd* user = ::getpwuid(::getuid());
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(applicationDataFolder(),
            std::filesystem::path(user->pw_dir) / ".local/share/com.quillfern.app.net-filter/");
}

}  // namespace
}  // namespace netfilter
