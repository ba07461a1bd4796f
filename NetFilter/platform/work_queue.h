// Serial work queues with a wall-clock one-shot timer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace netfilter {

// How urgently a queue's work should run. A hint: a stand-in may ignore it.
enum class QueuePriority { unspecified, normal, utility };

// A one-shot timer made by WorkQueue::timerAt. Destroying the handle cancels
// the timer.
class QueueTimer {
 public:
  virtual ~QueueTimer() = default;

  // After cancel() returns, the handler will not start. Called on the timer's
  // own queue this is exact; called elsewhere, a handler that has already
  // started may still be running. Idempotent; never blocks on the handler.
  virtual void cancel() = 0;
};

// A serial queue: work runs one item at a time, in the order submitted, on a
// thread of the queue's own (never on the submitter's stack).
class WorkQueue {
 public:
  using Work = std::function<void()>;

  virtual ~WorkQueue() = default;

  // The queue's label, for logs and debugging.
  virtual const std::string& label() const = 0;

  // Queues work and returns at once. Any thread, including the queue's own.
  virtual void async(Work work) = 0;

  // Blocks until every item queued before the call has run. Must not be
  // called from the queue's own work (it would wait forever).
  virtual void drain() = 0;

  // Arms a one-shot timer that runs handler on this queue once, as soon as
  // the wall clock reaches `deadline` (whole UNIX seconds); a deadline in the
  // past fires at once. Any thread. Returns the handle that cancels it.
  virtual std::unique_ptr<QueueTimer> timerAt(std::int64_t deadline, Work handler) = 0;

  // A new queue of the platform. On Linux: one thread per queue, started at
  // creation; the destructor runs the work still queued, cancels the timers
  // and joins the thread. The timer follows the system's wall clock.
  static std::unique_ptr<WorkQueue> create(std::string label,
                                           QueuePriority priority = QueuePriority::unspecified);
};

}  // namespace netfilter
