#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "platform/work_queue.h"

namespace netfilter {

namespace {

struct TimerEntry {
  std::int64_t deadline;
  WorkQueue::Work handler;
};

// What the queue's thread and the timer handles share; outlives the queue
// object while a timer handle still points at it.
struct Core {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<WorkQueue::Work> items;
  std::list<std::shared_ptr<TimerEntry>> timers;
  bool stopping = false;
};

class ThreadTimer final : public QueueTimer {
 public:
  ThreadTimer(std::weak_ptr<Core> core, std::shared_ptr<TimerEntry> entry)
      : core_(std::move(core)), entry_(std::move(entry)) {}
  ~ThreadTimer() override { cancel(); }

  void cancel() override {
    std::shared_ptr<Core> core = core_.lock();
    if (!core) return;
    std::lock_guard<std::mutex> hold(core->mutex);
    // A fired entry has already left the list; remove() then finds nothing.
    core->timers.remove(entry_);
  }

 private:
  std::weak_ptr<Core> core_;
  std::shared_ptr<TimerEntry> entry_;
};

class ThreadQueue final : public WorkQueue {
 public:
  ThreadQueue(std::string label, QueuePriority priority)
      : label_(std::move(label)), core_(std::make_shared<Core>()) {
    thread_ = std::thread([core = core_, priority] { run(*core, priority); });
  }

  ~ThreadQueue() override {
    {
      std::lock_guard<std::mutex> hold(core_->mutex);
      core_->stopping = true;
    }
    core_->wake.notify_all();
    thread_.join();
  }

  const std::string& label() const override { return label_; }

  void async(Work work) override {
    {
      std::lock_guard<std::mutex> hold(core_->mutex);
      core_->items.push_back(std::move(work));
    }
    core_->wake.notify_all();
  }

  void drain() override {
    std::promise<void> done;
    std::future<void> waited = done.get_future();
    async([&done] { done.set_value(); });
    waited.wait();
  }

  std::unique_ptr<QueueTimer> timerAt(std::int64_t deadline, Work handler) override {
    auto entry = std::make_shared<TimerEntry>(TimerEntry{deadline, std::move(handler)});
    {
      std::lock_guard<std::mutex> hold(core_->mutex);
      core_->timers.push_back(entry);
    }
    core_->wake.notify_all();
    return std::make_unique<ThreadTimer>(core_, entry);
  }

 private:
  static void run(Core& core, QueuePriority priority) {
    if (priority == QueuePriority::utility) {
      // Background work: a lower nice value for this thread only.
      setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
    }
    std::unique_lock<std::mutex> hold(core.mutex);
    for (;;) {
      if (!core.items.empty()) {
        Work work = std::move(core.items.front());
        core.items.pop_front();
        hold.unlock();
        work();
        // Released before the lock is taken again: what the work captured may
        // queue work or cancel a timer on this queue as it goes.
        work = nullptr;
        hold.lock();
        continue;
      }
      if (core.stopping) return;
      auto due = core.timers.end();
      for (auto it = core.timers.begin(); it != core.timers.end(); ++it) {
        if (due == core.timers.end() || (*it)->deadline < (*due)->deadline) due = it;
      }
      if (due == core.timers.end()) {
        core.wake.wait(hold);
        continue;
      }
      // Deadlines beyond what the clock's time points can hold (rule times
      // reach 1e15 seconds) are never reached: wait for other news.
      constexpr std::int64_t latest =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count() - 1;
      if ((*due)->deadline >= latest) {
        core.wake.wait(hold);
        continue;
      }
      const bool reached =
          (*due)->deadline <= -latest ||
          std::chrono::system_clock::now() >=
              std::chrono::system_clock::time_point(std::chrono::seconds((*due)->deadline));
      if (!reached) {
        const auto deadline = std::chrono::system_clock::time_point(std::chrono::seconds((*due)->deadline));
        core.wake.wait_until(hold, deadline);
        continue;
      }
      Work handler = std::move((*due)->handler);
      core.timers.erase(due);
      hold.unlock();
      handler();
      handler = nullptr;
      hold.lock();
    }
  }

  std::string label_;
  std::shared_ptr<Core> core_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<WorkQueue> WorkQueue::create(std::string label, QueuePriority priority) {
  return std::make_unique<ThreadQueue>(std::move(label), priority);
}

}  // namespace netfilter
