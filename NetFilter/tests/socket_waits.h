// Waiting in tests on a peer of a LocalSocketServer for what the server must
// do (read what was sent, answer, close), against a hang only.
#pragma once

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <optional>

#include "eventually.h"
#include "platform/linux/local_socket.h"

namespace netfilter::testing {

// kHang, for the calls that take milliseconds.
inline constexpr int kHangMs = static_cast<int>(kHang.count());

// Waits until the server has read every byte `client` sent; false when it
// did not within kHang.
inline bool readByServer(const LocalSocketClient& client) {
  return eventually([&] {
    int unread = 0;
    return ::ioctl(client.fd(), SIOCOUTQ, &unread) == 0 && unread == 0;
  });
}

// Reads the frames the server sends `client` until the connection ends; how
// many came before the end, or nothing when it had not ended after kHang
// without a frame (or when a frame could not be read).
inline std::optional<std::size_t> framesBeforeTheEnd(LocalSocketClient& client) {
  std::size_t frames = 0;
  while (client.receive(kHangMs)) ++frames;
  // receive() gives nothing at the end and when it gives up waiting: only at
  // the end is there nothing more to come.
  char byte;
  const ssize_t n = ::recv(client.fd(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) return std::nullopt;
  return frames;
}

}  // namespace netfilter::testing
