/*
 * Turns frames into length-prefixed MessagePack bytes and back. encodeFrame builds the body first
 * and then puts its length in front. On the way in, FrameReader gathers stream bytes through feed,
 * and next() passes a complete body to decodeFrameBody, which accepts it whole or not at all. The
 * reader keeps one buffer and an offset, start_, to the first unread byte; the length prefix of
 * the next frame is always read from there. One undecodable frame latches bad_, since frame
 * boundaries can't be trusted after it.
 */
#include "platform/linux/frame_codec.h"

// Must come before the include: it keeps msgpack from needing the Boost headers.
#define MSGPACK_NO_BOOST 1
#include <msgpack.hpp>

#include <limits>

namespace netfilter {

namespace {

// Visitor with an overload for each kind of value. Strings go out as str and Bytes as bin, so
// toValue can tell them apart on the way back.
struct ValuePacker {
  msgpack::packer<msgpack::sbuffer>& packer;
  void operator()(const std::string& s) const {
    packer.pack_str(static_cast<std::uint32_t>(s.size()));
    packer.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
  }
  void operator()(const Bytes& b) const {
    packer.pack_bin(static_cast<std::uint32_t>(b.size()));
    packer.pack_bin_body(reinterpret_cast<const char*>(b.data()), static_cast<std::uint32_t>(b.size()));
  }
  void operator()(bool b) const { packer.pack(b); }
  void operator()(std::int64_t i) const { packer.pack(i); }
};

// Copies strings and data out, as the object's pointers don't outlive the unpacked handle.
std::optional<MessageValue> toValue(const msgpack::object& o) {
  switch (o.type) {
    case msgpack::type::STR:
      return MessageValue(std::string(o.via.str.ptr, o.via.str.size));
    case msgpack::type::BIN: {
      const auto* p = reinterpret_cast<const std::uint8_t*>(o.via.bin.ptr);
      return MessageValue(Bytes(p, p + o.via.bin.size));
    }
    case msgpack::type::BOOLEAN:
      return MessageValue(o.via.boolean);
    case msgpack::type::POSITIVE_INTEGER:
      // MessagePack integers reach 2^64-1; 9223372036854775808 would turn negative in the cast
      // below, so it is refused.
      if (o.via.u64 > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return MessageValue(static_cast<std::int64_t>(o.via.u64));
    case msgpack::type::NEGATIVE_INTEGER:
      return MessageValue(o.via.i64);
    // Nil, floats and nested arrays or maps end here, and the caller then refuses the whole frame.
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string encodeFrame(const Frame& frame) {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> packer(buffer);
  packer.pack_array(3);
  packer.pack(static_cast<std::uint8_t>(frame.kind));
  packer.pack(frame.serial);
  packer.pack_map(static_cast<std::uint32_t>(frame.body.size()));
  for (const auto& [key, value] : frame.body) {
    packer.pack_str(static_cast<std::uint32_t>(key.size()));
    packer.pack_str_body(key.data(), static_cast<std::uint32_t>(key.size()));
    std::visit(ValuePacker{packer}, value);
  }
  // The length counts the body only, not these four bytes: a body of 300 bytes gets the prefix 00
  // 00 01 2C.
  const auto size = static_cast<std::uint32_t>(buffer.size());
  std::string out;
  out.reserve(4 + buffer.size());
  out.push_back(static_cast<char>(size >> 24));
  out.push_back(static_cast<char>(size >> 16));
  out.push_back(static_cast<char>(size >> 8));
  out.push_back(static_cast<char>(size));
  out.append(buffer.data(), buffer.size());
  return out;
}

std::optional<Frame> decodeFrameBody(const char* data, std::size_t size, std::size_t maxBytes) {
  // Limits keep hostile input from building large object trees: the only shape we
  // take is a flat array of three with one flat map inside.
  const msgpack::unpack_limit limit(/*array=*/3, /*map=*/4096, /*str=*/maxBytes,
                                    /*bin=*/maxBytes, /*ext=*/0, /*depth=*/3);
  try {
    std::size_t offset = 0;
    msgpack::object_handle handle = msgpack::unpack(data, size, offset, nullptr, nullptr, limit);
    // unpack stops after one value, so bytes left over mean the body held more than one.
    if (offset != size) return std::nullopt;
    const msgpack::object& root = handle.get();
    if (root.type != msgpack::type::ARRAY || root.via.array.size != 3) return std::nullopt;
    const msgpack::object& kind = root.via.array.ptr[0];
    const msgpack::object& serial = root.via.array.ptr[1];
    const msgpack::object& map = root.via.array.ptr[2];
    // The upper bound keeps the cast to FrameKind on a declared enumerator; it must grow with the
    // enum.
    if (kind.type != msgpack::type::POSITIVE_INTEGER || kind.via.u64 > 2) return std::nullopt;
    if (serial.type != msgpack::type::POSITIVE_INTEGER) return std::nullopt;
    if (map.type != msgpack::type::MAP) return std::nullopt;
    Frame frame;
    frame.kind = static_cast<FrameKind>(kind.via.u64);
    frame.serial = serial.via.u64;
    for (std::uint32_t i = 0; i < map.via.map.size; ++i) {
      const msgpack::object_kv& kv = map.via.map.ptr[i];
      if (kv.key.type != msgpack::type::STR) return std::nullopt;
      auto value = toValue(kv.val);
      if (!value) return std::nullopt;
      // A key that appears twice keeps its last value.
      frame.body.insert_or_assign(std::string(kv.key.via.str.ptr, kv.key.via.str.size), std::move(*value));
    }
    return frame;
  } catch (...) {
    // msgpack reports malformed, truncated and over-limit input by throwing.
    return std::nullopt;
  }
}

namespace {

// The room a reader's buffer may hold beyond twice what it still needs, so
// that a connection that once took a large frame does not hold its size.
constexpr std::size_t kKeptRoom = 4 * 1024;

// The caller must have checked that four bytes are held from `start`. Reading them unsigned stops
// bytes from 0x80 up being sign-extended.
std::uint64_t lengthAt(const std::string& buffer, std::size_t start) {
  const auto* p = reinterpret_cast<const unsigned char*>(buffer.data() + start);
  return (std::uint64_t{p[0]} << 24) | (std::uint64_t{p[1]} << 16) | (std::uint64_t{p[2]} << 8) |
         std::uint64_t{p[3]};
}

}  // namespace

void FrameReader::reserve(std::size_t bytes) {
  // Consumed bytes go first, so that `bytes` measures unread data only.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.reserve(bytes);
}

void FrameReader::feed(const char* data, std::size_t size) {
  if (bad_) return;
  buffer_.append(data, size);
}

bool FrameReader::hasFrame() const {
  // Counts as ready, so that the caller goes on to next() and learns the stream is bad.
  if (bad_) return true;
  const std::size_t available = buffer_.size() - start_;
  if (available < 4) return false;
  const std::uint64_t length = lengthAt(buffer_, start_);
  return length > maxBytes_ || available >= 4 + length;
}

std::size_t FrameReader::nextFrameBytes() const {
  if (buffer_.size() - start_ < 4) return 0;
  // The length isn't checked against maxBytes_ here; it is within the limit while hasFrame() is
  // false.
  return 4 + static_cast<std::size_t>(lengthAt(buffer_, start_));
}

FrameReader::Status FrameReader::next(Frame& out) {
  if (bad_) return Status::bad;
  const std::size_t available = buffer_.size() - start_;
  if (available < 4) return Status::needMore;
  const std::uint64_t length = lengthAt(buffer_, start_);
  // Tested before waiting for the body, so an over-long frame is refused on its prefix alone.
  if (length > maxBytes_) {
    bad_ = true;
    return Status::bad;
  }
  if (available < 4 + length) return Status::needMore;
  auto frame = decodeFrameBody(buffer_.data() + start_ + 4, static_cast<std::size_t>(length), maxBytes_);
  if (!frame) {
    bad_ = true;
    return Status::bad;
  }
  out = std::move(*frame);
  start_ += 4 + static_cast<std::size_t>(length);
  // Consumed bytes go once they are half the buffer, and the room with them,
  // so that the work of moving what is left stays in proportion to what was
  // read and the memory held to what is still needed.
  if (start_ * 2 >= buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
    // erase keeps the capacity, so a copy sized to what is left replaces the buffer. An empty
    // buffer may keep up to 4096 bytes, one with 1000 left up to 6096.
    if (buffer_.capacity() > 2 * buffer_.size() + kKeptRoom) std::string(buffer_).swap(buffer_);
  }
  return Status::frame;
}

}  // namespace netfilter
