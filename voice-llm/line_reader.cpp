#include "line_reader.h"

#include <poll.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "lib.h"
#include "utf8_text.h"

namespace voicellm {

LineQueue::Ends LineQueue::create() {
  auto queue = std::make_shared<LineQueue>();
  return Ends{LineSender(queue), LineReceiver(queue)};
}

LineSender& LineSender::operator=(LineSender&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

LineSender::~LineSender() { release(); }

void LineSender::release() noexcept {
  if (!queue_) return;
  {
    // Scope: the closing flag, which a waiting receiver reads.
    std::lock_guard lock(queue_->mutex_);
    queue_->sender_gone_ = true;
  }
  queue_->arrived_.notify_all();
  queue_.reset();
}

bool LineSender::send(std::string line) {
  if (!queue_) return false;
  {
    // Scope: the append only; the receiver is woken after the lock is let go.
    std::lock_guard lock(queue_->mutex_);
    if (queue_->receiver_gone_) return false;
    queue_->lines_.push_back(std::move(line));
  }
  queue_->arrived_.notify_one();
  return true;
}

LineReceiver& LineReceiver::operator=(LineReceiver&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

LineReceiver::~LineReceiver() { release(); }

void LineReceiver::release() noexcept {
  if (!queue_) return;
  std::deque<std::string> dropped;
  {
    // Scope: the flag and the queued lines, which are freed outside the lock.
    std::lock_guard lock(queue_->mutex_);
    queue_->receiver_gone_ = true;
    dropped.swap(queue_->lines_);
  }
  queue_.reset();
}

Received LineReceiver::receive(Deadline deadline) {
  if (!queue_) return SenderGone{};
  // Scope: the wait and the take of the head line.
  std::unique_lock lock(queue_->mutex_);
  auto ready = [this] { return !queue_->lines_.empty() || queue_->sender_gone_; };
  if (deadline) {
    if (!queue_->arrived_.wait_until(lock, *deadline, ready)) return TimedOut{};
  } else {
    queue_->arrived_.wait(lock, ready);
  }
  if (queue_->lines_.empty()) return SenderGone{};
  std::string line = std::move(queue_->lines_.front());
  queue_->lines_.pop_front();
  return line;
}

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Waits until `fd` has input, its end or an error to report, all of which the
// next read gives. False when waiting itself fails.
bool wait_until_readable(int fd) {
  pollfd waiting{fd, POLLIN, 0};
  for (;;) {
    if (::poll(&waiting, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

std::string marker_line(std::string_view head) {
  const std::string text = utf8_with_replacements(head.substr(0, LINE_ID_PREFIX_BYTES));
  std::uint64_t id = 0;
  if (const auto key = text.find(ID_KEY_TEXT); key != std::string::npos) {
    // Only the leading white space matters: the digits end at the first non-digit.
    std::string_view rest = trim_white_space(std::string_view(text).substr(key + ID_KEY_TEXT.size()));
    std::size_t digits = 0;
    while (digits < rest.size() && is_ascii_digit(rest[digits])) ++digits;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + digits, id);
    if (ec != std::errc() || end != rest.data() + digits) id = 0;
  }
  return "{\"id\":" + std::to_string(id) + ",\"tooLong\":true}";
}

void read_requests(LineSender sender, int fd) {
  constexpr std::size_t BUFFER_BYTES = 64 * 1024;
  std::vector<char> buffer(BUFFER_BYTES);
  std::size_t pos = 0;
  std::size_t end = 0;
  std::string line;
  bool overlong = false;

  for (;;) {
    if (pos == end) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        // A descriptor left non-blocking that has no input yet has not ended.
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_until_readable(fd)) continue;
        return;  // EBADF is the end of input; any other failure ends reading too.
      }
      if (n == 0) return;
      pos = 0;
      end = static_cast<std::size_t>(n);
    }

    const char* start = buffer.data() + pos;
    const auto* newline = static_cast<const char*>(std::memchr(start, '\n', end - pos));
    const std::size_t chunk = newline ? static_cast<std::size_t>(newline - start) : end - pos;

    if (!overlong) {
      if (line.size() + chunk > MAX_LINE_BYTES) {
        // Keep exactly the head in which the id is sought; the rest streams past.
        if (line.size() > LINE_ID_PREFIX_BYTES) line.resize(LINE_ID_PREFIX_BYTES);
        line.append(start, std::min(chunk, LINE_ID_PREFIX_BYTES - line.size()));
        overlong = true;
      } else {
        line.append(start, chunk);
      }
    }
    pos += chunk;
    if (!newline) continue;
    ++pos;

    std::string text = overlong ? marker_line(line) : utf8_with_replacements(line);
    if (!sender.send(std::move(text))) return;
    line.clear();
    overlong = false;
  }
}

}  // namespace voicellm
