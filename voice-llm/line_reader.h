// The request line reader: a thread that cuts standard input into lines and
// hands them, in order, to the request loop through a LineQueue.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace voicellm {

// The most input bytes a line may hold, its newline not counted. One byte
// more makes the line overlong: it is replaced by a marker line.
inline constexpr std::size_t MAX_LINE_BYTES = 397312;
// The bytes kept from the start of an overlong line, in which its id is sought.
inline constexpr std::size_t LINE_ID_PREFIX_BYTES = 64;
// The text after which the id of an overlong line stands.
inline constexpr std::string_view ID_KEY_TEXT = "\"id\":";

// What LineReceiver::receive gives when no line is to be had.
struct TimedOut {};
struct SenderGone {};
using Received = std::variant<std::string, TimedOut, SenderGone>;

class LineSender;
class LineReceiver;

// An unbounded first-in-first-out queue of owned text lines between one
// sending thread and one receiving thread. It is reached only through its two
// ends, which create() hands out; the queue lives while either end does.
class LineQueue {
 public:
  struct Ends;
  static Ends create();

 private:
  friend class LineSender;
  friend class LineReceiver;

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::string> lines_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

// The sending end. Releasing it (destruction or move-assignment over it)
// closes the queue: a waiting receiver wakes, and once every queued line has
// been taken, receive() gives SenderGone at once.
class LineSender {
 public:
  LineSender(LineSender&&) noexcept = default;
  LineSender& operator=(LineSender&& other) noexcept;
  LineSender(const LineSender&) = delete;
  LineSender& operator=(const LineSender&) = delete;
  ~LineSender();

  // Appends `line` at the tail and returns at once; never waits. Returns false
  // when the receiving end is gone, in which case the line is dropped.
  bool send(std::string line);

 private:
  friend class LineQueue;
  explicit LineSender(std::shared_ptr<LineQueue> queue) : queue_(std::move(queue)) {}
  void release() noexcept;

  std::shared_ptr<LineQueue> queue_;
};

// The receiving end. Releasing it makes every later send() fail and drops the
// lines still queued.
class LineReceiver {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  LineReceiver(LineReceiver&&) noexcept = default;
  LineReceiver& operator=(LineReceiver&& other) noexcept;
  LineReceiver(const LineReceiver&) = delete;
  LineReceiver& operator=(const LineReceiver&) = delete;
  ~LineReceiver();

  // Takes the line at the head of the queue. A queued line is delivered even
  // when `deadline` has already passed. With the queue empty it waits until a
  // line arrives, the deadline passes (TimedOut) or the sending end is gone
  // (SenderGone, which wins when both hold); without a deadline it waits with
  // no time limit.
  Received receive(Deadline deadline);

 private:
  friend class LineQueue;
  explicit LineReceiver(std::shared_ptr<LineQueue> queue) : queue_(std::move(queue)) {}
  void release() noexcept;

  std::shared_ptr<LineQueue> queue_;
};

struct LineQueue::Ends {
  LineSender sender;
  LineReceiver receiver;
};

// The body of the reader thread. Reads `fd` (standard input unless a test
// passes another descriptor) through a buffer, cuts it at each newline and
// sends every complete line, in order, as text: invalid UTF-8 becomes U+FFFD
// per maximal ill-formed subsequence; a carriage return before the newline
// stays. A line of more than MAX_LINE_BYTES bytes is sent as the marker line
// instead (marker_line), built from its first LINE_ID_PREFIX_BYTES bytes; the
// rest of it is never stored. Returns, releasing `sender`, when the input ends
// (a read gives no bytes, or the descriptor is not open), a read fails, or a
// send fails; an unterminated last line is dropped. Interrupted reads are
// repeated; on a non-blocking descriptor that has no input yet, it waits for
// input. Never closes `fd`.
void read_requests(LineSender sender, int fd = STDIN_FILENO);

// The marker line that stands for an overlong line whose first bytes are
// `head`: {"id":N,"tooLong":true}, N being the id found after the first
// ID_KEY_TEXT in the head (white space skipped, then a run of ASCII digits
// that must fit 64 bits), or 0.
std::string marker_line(std::string_view head);

}  // namespace voicellm
