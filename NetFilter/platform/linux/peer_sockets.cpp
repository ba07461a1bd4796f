/*
 * Asks the kernel about Unix sockets by inode over one netlink socket. peerOf() turns a descriptor
 * into the peer's inode, which a caller can then pass to unreadBy(). Both go through query(),
 * which sends one request and picks out its answer by sequence number. The descriptor and the
 * counter are shared without a lock. If the constructor gets no socket, fd_ stays negative and
 * every query fails.
 */
#include "platform/linux/peer_sockets.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace netfilter {

PeerSockets::PeerSockets() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}

PeerSockets::~PeerSockets() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::uint32_t> PeerSockets::peerOf(int fd) {
  struct stat own {};
  if (::fstat(fd, &own) != 0) return std::nullopt;
  std::uint32_t peer = 0;
  if (!query(static_cast<std::uint32_t>(own.st_ino), UDIAG_SHOW_PEER, UNIX_DIAG_PEER, &peer, sizeof peer) ||
      peer == 0) {
    return std::nullopt;
  }
  return peer;
}

// The inode must belong to a connected socket: for a listening one the kernel reports pending
// connections in this field, not bytes.
std::optional<std::uint32_t> PeerSockets::unreadBy(std::uint32_t socket) {
  unix_diag_rqlen queues{};
  if (!query(socket, UDIAG_SHOW_RQLEN, UNIX_DIAG_RQLEN, &queues, sizeof queues)) return std::nullopt;
  return queues.udiag_rqueue;
}

bool PeerSockets::query(std::uint32_t socket, std::uint32_t show, unsigned short type, void* out, std::size_t size) {
  if (fd_ < 0) return false;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  // Raised before each send, so a late answer to an earlier request cannot match this one.
  message.header.nlmsg_seq = ++sequence_;
  message.request.sdiag_family = AF_UNIX;
  // All state bits are set, so no socket is ruled out by its state.
  message.request.udiag_states = ~0u;
  message.request.udiag_ino = socket;
  message.request.udiag_show = show;
  // Without a cookie the lookup goes by inode alone; once a socket has closed, its number may come
  // to name another.
  message.request.udiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.udiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return false;
  }
  // The kernel answers before sendto returns; whatever is left over from an
  // earlier question that found no answer in time is skipped by its number.
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    // An empty queue ends the query with false instead of blocking the caller.
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) return false;
    auto length = static_cast<unsigned int>(n);
    for (auto* reply = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(reply, length);
         reply = NLMSG_NEXT(reply, length)) {
      if (reply->nlmsg_seq != sequence_) continue;
      // An error reply, such as for a socket that has gone, has another type and ends here.
      if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          reply->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
        return false;
      }
      const auto* found = static_cast<const unix_diag_msg*>(NLMSG_DATA(reply));
      if (found->udiag_ino != socket) return false;
      // Bytes left for attributes, which RTA_NEXT counts down. A 40-byte reply, less 16 for the
      // netlink header and 16 for unix_diag_msg, leaves 8: one attribute with a 4-byte value.
      auto attributes = static_cast<int>(reply->nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg)));
      for (auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(NLMSG_DATA(reply)) +
                                                        NLMSG_ALIGN(sizeof(unix_diag_msg)));
           RTA_OK(attribute, attributes); attribute = RTA_NEXT(attribute, attributes)) {
        // A shorter payload is passed over, so the copy never reads past the attribute.
        if (attribute->rta_type == type && RTA_PAYLOAD(attribute) >= size) {
          std::memcpy(out, RTA_DATA(attribute), size);
          return true;
        }
      }
      return false;
    }
  }
}

}  // namespace netfilter
