#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/message.h"

namespace netfilter {

// The local socket protocol that stands in for the platform's message service.
//
// Each frame is a 4-byte big-endian length followed by that many bytes of one
// MessagePack array [kind, serial, map]: kind 0 a message that expects a reply, 1 a
// reply (carrying the serial of its message), 2 a message that expects none. Map keys
// are strings; values are strings, bin (data), booleans or integers that fit int64.

enum class FrameKind : std::uint8_t { request = 0, reply = 1, oneway = 2 };

struct Frame {
  FrameKind kind = FrameKind::oneway;
  std::uint64_t serial = 0;
  Message body;
};

// The largest frame body a server accepts: a snapshot at its limit (1048576 bytes)
// plus room for the keys and framing around it.
inline constexpr std::size_t kMaxFrameBytes = 1048576 + 65536;

// The largest frame body a client accepts. Replies are the server's own and can be
// larger than any request: a status that counts drops for many rules runs to
// several mebibytes.
inline constexpr std::size_t kMaxReplyFrameBytes = 64 * 1024 * 1024;

// Encodes `frame` with its length prefix.
std::string encodeFrame(const Frame& frame);

// Decodes one frame body (without the length prefix). Gives nothing when the bytes
// are not exactly one MessagePack value of the shape above, or hold a string or
// data value longer than `maxBytes`.
std::optional<Frame> decodeFrameBody(const char* data, std::size_t size, std::size_t maxBytes = kMaxFrameBytes);

// Cuts a byte stream into frames. Not thread-safe; one per connection.
class FrameReader {
 public:
  enum class Status { needMore, frame, bad };

  // A reader that takes frame bodies of at most `maxBytes`.
  explicit FrameReader(std::size_t maxBytes = kMaxFrameBytes) : maxBytes_(maxBytes) {}

  // Appends received bytes.
  void feed(const char* data, std::size_t size);

  // Takes the next complete frame into `out` (Status::frame), reports that more bytes
  // are needed, or that the stream is unusable (an over-long length or a body that
  // does not decode); after `bad` the reader stays bad.
  Status next(Frame& out);

  // Bytes held and not yet consumed.
  std::size_t buffered() const { return buffer_.size() - start_; }

  // The memory the reader holds. It follows what is buffered: once frames
  // are taken, the room they took is given back.
  std::size_t held() const { return buffer_.capacity(); }

  // Makes room for `bytes` buffered in all, so that feeding up to that much
  // takes no more memory than that.
  void reserve(std::size_t bytes);

  // True when next() would not ask for more bytes: a whole frame is held, or
  // the stream is unusable.
  bool hasFrame() const;

  // The size of the next frame with its length prefix, once the prefix is
  // held; 0 before.
  std::size_t nextFrameBytes() const;

 private:
  std::size_t maxBytes_;
  std::string buffer_;
  std::size_t start_ = 0;
  bool bad_ = false;
};

}  // namespace netfilter
