#pragma once

#include <cstdint>
#include <optional>

namespace netfilter {

// Looks at the far end of a connected Unix stream socket through the kernel's
// socket diagnostics. They see into the peer's receive queue, byte by byte,
// where the sending end's own counters see only whole buffers. One user at a
// time; every answer is nothing where the kernel gives none (no diagnostics,
// a peer in another network namespace, a socket that has gone).
class PeerSockets {
 public:
  PeerSockets();
  ~PeerSockets();
  PeerSockets(const PeerSockets&) = delete;
  PeerSockets& operator=(const PeerSockets&) = delete;

  // The inode of the socket connected to `fd`.
  std::optional<std::uint32_t> peerOf(int fd);

  // The bytes waiting unread in the receive queue of the socket with inode
  // `socket`.
  std::optional<std::uint32_t> unreadBy(std::uint32_t socket);

 private:
  // Asks for the attributes `show` of the socket with inode `socket`; the
  // value of the attribute `type`, copied into `out` of `size` bytes.
  bool query(std::uint32_t socket, std::uint32_t show, unsigned short type, void* out, std::size_t size);

  int fd_ = -1;
  std::uint32_t sequence_ = 0;
};

}  // namespace netfilter
