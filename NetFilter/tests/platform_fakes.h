// Fakes of the platform seam for tests: a log that keeps its lines, a clock
// the test sets, a work queue that runs only when the test says so and one
// that runs work at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/work_queue.h"

namespace netfilter::testing {

// Keeps every message, debug included, in order.
class CapturingLog final : public Log {
 public:
  struct Line {
    LogLevel level;
    std::string text;
    bool operator==(const Line&) const = default;
  };

  bool takes(LogLevel) const override { return true; }

  void write(LogLevel level, std::string_view message) override {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back(Line{level, std::string(message)});
  }

  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }

  // The texts of the lines at `level`, in order.
  std::vector<std::string> texts(LogLevel level) const {
    std::vector<std::string> out;
    for (const Line& line : lines()) {
      if (line.level == level) out.push_back(line.text);
    }
    return out;
  }

  void clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// Makes `log` the process-wide logger for its lifetime, then restores the
// previous one.
class ScopedLog {
 public:
  explicit ScopedLog(Log& log) : previous_(setLog(&log)) {}
  ~ScopedLog() { setLog(previous_); }
  ScopedLog(const ScopedLog&) = delete;
  ScopedLog& operator=(const ScopedLog&) = delete;

 private:
  Log* previous_;
};

class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t start = 1'700'000'000) : now_(start) {}
  std::int64_t now() const override { return now_.load(); }
  void set(std::int64_t now) { now_.store(now); }
  void advance(std::int64_t seconds) { now_.fetch_add(seconds); }

 private:
  std::atomic<std::int64_t> now_;
};

// A serial queue that runs nothing by itself: the test calls runPending() to
// run queued work (and work that work queues) on its own thread, and
// fireDueTimers() to run the handlers of timers whose deadline the clock has
// reached. drain() runs the pending work too.
class ManualQueue final : public WorkQueue {
 public:
  explicit ManualQueue(const Clock& clock, std::string label = "test")
      : clock_(clock), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }

  void async(Work work) override {
    std::lock_guard<std::mutex> hold(mutex_);
    pending_.push_back(std::move(work));
  }

  void drain() override { runPending(); }

  std::unique_ptr<QueueTimer> timerAt(std::int64_t deadline, Work handler) override {
    auto entry = std::make_shared<Entry>();
    entry->deadline = deadline;
    entry->handler = std::move(handler);
    std::lock_guard<std::mutex> hold(mutex_);
    timers_.push_back(entry);
    return std::make_unique<Timer>(entry);
  }

  // Runs queued work until none is left; returns how many items ran.
  int runPending() {
    int ran = 0;
    for (;;) {
      Work work;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        if (pending_.empty()) return ran;
        work = std::move(pending_.front());
        pending_.pop_front();
      }
      work();
      ++ran;
    }
  }

  std::size_t pendingCount() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return pending_.size();
  }

  // Deadlines of the timers that are armed and not cancelled, ascending.
  std::vector<std::int64_t> armedDeadlines() const {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<std::int64_t> out;
    for (const auto& entry : timers_) {
      if (!entry->cancelled.load()) out.push_back(entry->deadline);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Runs, in deadline order, the handlers of live timers due at the clock's
  // time, then the work they queued. Returns how many timers fired.
  int fireDueTimers() {
    int fired = 0;
    for (;;) {
      std::shared_ptr<Entry> due;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        std::erase_if(timers_, [](const auto& entry) { return entry->cancelled.load(); });
        for (const auto& entry : timers_) {
          if (entry->deadline <= clock_.now() && (!due || entry->deadline < due->deadline)) due = entry;
        }
        if (!due) break;
        due->cancelled.store(true);
      }
      due->handler();
      ++fired;
    }
    runPending();
    return fired;
  }

 private:
  struct Entry {
    std::int64_t deadline = 0;
    Work handler;
    std::atomic<bool> cancelled{false};
  };

  class Timer final : public QueueTimer {
   public:
    explicit Timer(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    ~Timer() override { cancel(); }
    void cancel() override { entry_->cancelled = true; }

   private:
    std::shared_ptr<Entry> entry_;
  };

  const Clock& clock_;
  std::string label_;
  mutable std::mutex mutex_;
  std::deque<Work> pending_;
  std::vector<std::shared_ptr<Entry>> timers_;
};

// A serial queue that runs work at once on the submitting thread. Work
// submitted from inside work runs after it, as on a real serial queue.
// Timers behave as ManualQueue's: they fire only in fireDueTimers().
class InlineQueue final : public WorkQueue {
 public:
  explicit InlineQueue(const Clock& clock, std::string label = "inline") : timers_(clock, std::move(label)) {}

  const std::string& label() const override { return timers_.label(); }

  void async(Work work) override {
    timers_.async(std::move(work));
    if (running_) return;
    running_ = true;
    timers_.runPending();
    running_ = false;
  }

  void drain() override {}

  std::unique_ptr<QueueTimer> timerAt(std::int64_t deadline, Work handler) override {
    return timers_.timerAt(deadline, std::move(handler));
  }

  int fireDueTimers() { return timers_.fireDueTimers(); }

 private:
  ManualQueue timers_;
  bool running_ = false;
};

}  // namespace netfilter::testing
