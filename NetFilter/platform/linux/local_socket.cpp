#include "platform/linux/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/log.h"

namespace netfilter {

namespace {

// A client that stops reading may hold at most this much of our output: room for
// one reply of the largest size a client takes, and then some. It is not read once
// it holds kStopReadingOutput, so only the replies to what it sent before can take
// it this far.
constexpr std::size_t kMaxPendingOutput = kMaxReplyFrameBytes + 8 * 1024 * 1024;

// The most a connection is read at once.
constexpr std::size_t kReadBytes = 64 * 1024;

// The room a connection's output buffer keeps once it is empty, so that an
// idle connection does not hold the size of the largest reply it once had.
constexpr std::size_t kKeptOutputRoom = 64 * 1024;

bool fillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

bool isLiveSocket(const sockaddr_un& address) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool live = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return live;
}

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Visits the entries of `connections` in turn, starting after `last` and going
// round to it; stops once `visit` gives true.
template <class Connections, class Visit>
void inTurnAfter(Connections& connections, typename Connections::key_type last, Visit visit) {
  const auto after = connections.upper_bound(last);
  for (auto it = after; it != connections.end(); ++it) {
    if (visit(it->first, it->second)) return;
  }
  for (auto it = connections.begin(); it != after; ++it) {
    if (visit(it->first, it->second)) return;
  }
}

}  // namespace

std::unique_ptr<LocalSocketServer> LocalSocketServer::listen(const std::string& path, Callbacks callbacks,
                                                             std::string& error, std::size_t maxConnections) {
  sockaddr_un address;
  if (!fillAddress(path, address)) {
    error = "socket path empty or too long: " + path;
    return nullptr;
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = "not a socket, left alone: " + path;
      return nullptr;
    }
    if (isLiveSocket(address)) {
      error = "another server is listening on " + path;
      return nullptr;
    }
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = errnoText("socket");
    return nullptr;
  }
  // The socket file is created owner-only from the start, so no other user can
  // connect between bind and chmod.
  mode_t old = ::umask(0177);
  int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::umask(old);
  if (bound != 0 || ::listen(fd, 128) != 0) {
    error = "cannot listen on " + path + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    error = errnoText("eventfd");
    ::close(fd);
    ::unlink(path.c_str());
    return nullptr;
  }
  return std::unique_ptr<LocalSocketServer>(
      new LocalSocketServer(path, fd, wake, std::move(callbacks), maxConnections));
}

LocalSocketServer::LocalSocketServer(std::string path, int listenFd, int wakeFd, Callbacks callbacks,
                                     std::size_t maxConnections)
    : path_(std::move(path)),
      listenFd_(listenFd),
      wakeFd_(wakeFd),
      callbacks_(std::move(callbacks)),
      maxConnections_(maxConnections) {
  thread_ = std::thread([this] { run(); });
}

LocalSocketServer::~LocalSocketServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  for (auto& [id, connection] : connections_) ::close(connection.fd);
  connections_.clear();
  ::close(listenFd_);
  ::close(wakeFd_);
  ::unlink(path_.c_str());
}

void LocalSocketServer::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

bool LocalSocketServer::send(ConnectionId id, const Frame& frame) {
  std::string bytes = encodeFrame(frame);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = connections_.find(id);
    if (it == connections_.end() || it->second.closing) return false;
    Connection& connection = it->second;
    if (connection.output.size() + bytes.size() > kMaxPendingOutput) {
      connection.closing = true;
    } else {
      if (connection.output.empty()) connection.unreadSince = Clock::now();
      connection.output += bytes;
    }
  }
  wake();
  return true;
}

void LocalSocketServer::close(ConnectionId id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    it->second.closing = true;
  }
  wake();
}

void LocalSocketServer::finished(ConnectionId id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = connections_.find(id);
    if (it != connections_.end()) {
      if (it->second.inHand == 0) return;
      --it->second.inHand;
    } else {
      if (closedInHand_ == 0) return;
      --closedInHand_;
    }
    --totalInHand_;
  }
  wake();
}

void LocalSocketServer::reserveInputs() {
  // In turn after the connection that had room last, so that none waits
  // behind others that keep sending large frames.
  inTurnAfter(connections_, lastReserved_, [this](ConnectionId id, Connection& connection) {
    if (connection.reserved != 0 || connection.reader.buffered() < kInputPerConnection ||
        connection.reader.hasFrame()) {
      return false;
    }
    // The frame's length is known: its prefix is long read.
    const std::size_t need = connection.reader.nextFrameBytes() - kInputPerConnection;
    if (sharedReserved_ + need > kSharedInput) return false;
    connection.reserved = need;
    sharedReserved_ += need;
    lastReserved_ = id;
    return false;
  });
}

void LocalSocketServer::releaseInput(Connection& connection) {
  sharedReserved_ -= connection.reserved;
  connection.reserved = 0;
}

bool LocalSocketServer::mayRead(const Connection& connection) const {
  return !connection.closing && !connection.inputEnded && !connection.peerGone && !connection.reader.hasFrame() &&
         connection.output.size() < kStopReadingOutput &&
         (connection.reader.buffered() < kInputPerConnection || connection.reserved != 0);
}

bool LocalSocketServer::mayHandOn(const Connection& connection) const {
  return !connection.closing && !connection.peerGone && connection.reader.hasFrame() &&
         connection.output.size() < kStopReadingOutput &&
         (callbacks_.maxFramesInHand == 0 || connection.inHand < callbacks_.maxFramesInHand);
}

bool LocalSocketServer::readsAsItGoes(const Connection& connection) const {
  if (!connection.output.empty() || connection.reader.buffered() > connection.reader.nextFrameBytes()) return false;
  // What the peer has sent that is not read yet, and what it has not read of
  // what was written to it.
  int moreInput = 0;
  int outputUnread = 0;
  return ::ioctl(connection.fd, SIOCINQ, &moreInput) == 0 && moreInput == 0 &&
         ::ioctl(connection.fd, SIOCOUTQ, &outputUnread) == 0 && outputUnread == 0;
}

void LocalSocketServer::acceptOne() {
  int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;  // EAGAIN, or a failed accept: nothing to take now
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
    ::close(fd);
    return;
  }
  ConnectionId id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connections_.size() >= maxConnections_) {
      ::close(fd);
      return;
    }
    id = nextId_++;
  }
  if (callbacks_.admit && !callbacks_.admit(id, PeerCredentials{cred.pid, cred.uid})) {
    ::close(fd);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Connection& connection = connections_[id];
    connection.fd = fd;
    connection.pid = cred.pid;
  }
  if (callbacks_.opened) callbacks_.opened(id);
}

bool LocalSocketServer::readFrom(Connection& connection) {
  // One read a turn: a peer that keeps its socket full must not keep the others
  // from theirs. What is not read waits in the socket, where the peer's writes stop.
  std::size_t room = kReadBytes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Without room kept for a large frame, only what fits the connection's own.
    if (connection.reserved == 0) {
      const std::size_t held = connection.reader.buffered();
      room = held < kInputPerConnection ? kInputPerConnection - held : 0;
    }
  }
  if (room == 0) return true;
  char buffer[kReadBytes];
  ssize_t n;
  do {
    n = ::read(connection.fd, buffer, room);
  } while (n < 0 && errno == EINTR);
  if (n == 0) {
    connection.inputEnded = true;
    return true;
  }
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  connection.reader.feed(buffer, static_cast<std::size_t>(n));
  return true;
}

std::optional<LocalSocketServer::ConnectionId> LocalSocketServer::nextToHandOn() {
  if (callbacks_.maxFramesInHandTotal == 0 || callbacks_.maxFramesInHand == 0) {
    for (auto& [id, connection] : connections_) {
      if (mayHandOn(connection)) return id;
    }
    return std::nullopt;
  }
  if (totalInHand_ >= callbacks_.maxFramesInHandTotal) return std::nullopt;
  // Turns go on after the connection served last; one whose peer reads as it
  // goes is served before any other.
  std::optional<ConnectionId> first;
  std::optional<ConnectionId> other;
  inTurnAfter(connections_, lastHandedOn_, [&](ConnectionId id, const Connection& connection) {
    if (!mayHandOn(connection)) return false;
    if (readsAsItGoes(connection)) {
      first = id;
      return true;
    }
    if (!other) other = id;
    return false;
  });
  return first ? first : other;
}

bool LocalSocketServer::handOnFrames() {
  bool any = false;
  for (;;) {
    ConnectionId id;
    Connection* connection;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return false;
      auto next = nextToHandOn();
      if (!next) return any;
      id = *next;
      connection = &connections_.at(id);
    }
    // Only this thread touches a reader or erases connections, so the pointer
    // stays valid while the frame callback runs without the lock.
    Frame frame;
    bool bad;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      bad = connection->reader.next(frame) != FrameReader::Status::frame;
      releaseInput(*connection);
      if (bad) {
        connection->peerGone = true;  // the stream is unusable: nothing more is sent on it
      } else {
        lastHandedOn_ = id;
        if (callbacks_.maxFramesInHand != 0) {
          ++connection->inHand;
          ++totalInHand_;
        }
      }
    }
    any = true;
    if (!bad && callbacks_.frame) callbacks_.frame(id, std::move(frame));
  }
}

void LocalSocketServer::flush(Connection& connection, Clock::time_point now) {
  while (!connection.output.empty()) {
    ssize_t n = ::send(connection.fd, connection.output.data(), connection.output.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        connection.output.clear();
        connection.peerGone = true;
      }
      return;
    }
    connection.output.erase(0, static_cast<std::size_t>(n));
    connection.unreadSince = now;
  }
  if (connection.output.capacity() > kKeptOutputRoom) std::string().swap(connection.output);
}

bool LocalSocketServer::settle() {
  std::vector<ConnectionId> done;
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    const auto now = Clock::now();
    std::vector<std::pair<Clock::time_point, ConnectionId>> unread;
    std::size_t output = 0;
    for (auto& [id, connection] : connections_) {
      if (!connection.output.empty()) flush(connection, now);
      const bool answered = connection.inHand == 0 && !connection.reader.hasFrame() && connection.output.empty();
      if (connection.peerGone || (connection.closing && connection.output.empty()) ||
          (connection.inputEnded && answered)) {
        done.push_back(id);
      } else if (!connection.output.empty() && callbacks_.closeUnreadAfter.count() > 0 &&
                 now - connection.unreadSince >= callbacks_.closeUnreadAfter) {
        done.push_back(id);
        lines.push_back("closed a connection whose peer read none of its replies for " +
                        std::to_string(callbacks_.closeUnreadAfter.count() / 1000) + " s: pid " +
                        std::to_string(connection.pid) + ", " + std::to_string(connection.output.size()) +
                        " bytes waiting");
      } else if (!connection.output.empty()) {
        unread.emplace_back(connection.unreadSince, id);
        output += connection.output.size();
      }
    }
    if (callbacks_.maxUnreadOutputTotal != 0 && output > callbacks_.maxUnreadOutputTotal) {
      std::sort(unread.begin(), unread.end());
      for (std::size_t i = 0; i + 1 < unread.size() && output > callbacks_.maxUnreadOutputTotal; ++i) {
        const Connection& connection = connections_.at(unread[i].second);
        output -= connection.output.size();
        done.push_back(unread[i].second);
        lines.push_back("closed the connection whose peer had left its replies unread the longest, as all peers "
                        "left more than " +
                        std::to_string(callbacks_.maxUnreadOutputTotal / (1024 * 1024)) + " MiB unread: pid " +
                        std::to_string(connection.pid) + ", " + std::to_string(connection.output.size()) +
                        " bytes waiting");
      }
    }
  }
  for (const std::string& line : lines) log().info(line);
  for (ConnectionId id : done) drop(id);
  return true;
}

void LocalSocketServer::drop(ConnectionId id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    Connection& connection = it->second;
    ::close(connection.fd);
    releaseInput(connection);
    closedInHand_ += connection.inHand;
    connections_.erase(it);
  }
  if (callbacks_.closed) callbacks_.closed(id);
}

void LocalSocketServer::run() {
  std::vector<pollfd> fds;
  std::vector<ConnectionId> ids;
  for (;;) {
    if (!settle()) return;
    // What was handed on may have been answered, or found unusable: that is
    // written or closed before the connections are polled again.
    if (handOnFrames()) continue;
    fds.clear();
    ids.clear();
    fds.push_back({listenFd_, POLLIN, 0});
    fds.push_back({wakeFd_, POLLIN, 0});
    int timeoutMs = -1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto now = Clock::now();
      reserveInputs();
      for (auto& [id, connection] : connections_) {
        // Polled even with no events asked for, so that the peer leaving is seen.
        short events = mayRead(connection) ? POLLIN : 0;
        if (!connection.output.empty()) {
          events |= POLLOUT;
          if (callbacks_.closeUnreadAfter.count() > 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                connection.unreadSince + callbacks_.closeUnreadAfter - now);
            const int ms = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
            timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
          }
        }
        fds.push_back({connection.fd, events, 0});
        ids.push_back(id);
      }
    }
    int ready = ::poll(fds.data(), fds.size(), timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t value;
      [[maybe_unused]] ssize_t n = ::read(wakeFd_, &value, sizeof value);
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      const short revents = fds[i].revents;
      if (revents == 0) continue;
      Connection* connection;
      bool readable;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = connections_.find(ids[i - 2]);
        if (it == connections_.end()) continue;
        connection = &it->second;
        readable = (revents & POLLIN) != 0 && mayRead(*connection);
      }
      // Only this thread touches a reader or erases connections, so the
      // pointer stays valid without the lock.
      bool usable = true;
      if (readable) usable = readFrom(*connection);
      // A peer that has gone can take no reply to what it left unread.
      const bool gone = !usable || ((revents & (POLLHUP | POLLERR)) != 0 && (!readable || connection->inputEnded));
      if (gone) {
        std::lock_guard<std::mutex> lock(mutex_);
        connection->peerGone = true;
      }
    }
    if (fds[0].revents & POLLIN) {
      // A connection that has just ended is gone before the next one is
      // admitted, so a peer that closes and connects again is never refused as
      // if it were still connected. The listening socket was polled before the
      // connections, so every hang-up that came before the oldest waiting
      // connection has been seen.
      handOnFrames();
      if (!settle()) return;
      acceptOne();
    }
  }
}

std::optional<LocalSocketClient> LocalSocketClient::connect(const std::string& path, std::string& error) {
  sockaddr_un address;
  if (!fillAddress(path, address)) {
    error = "socket path empty or too long: " + path;
    return std::nullopt;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errnoText("socket");
    return std::nullopt;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = "cannot connect to " + path + ": " + std::strerror(errno);
    ::close(fd);
    return std::nullopt;
  }
  return LocalSocketClient(fd);
}

LocalSocketClient::LocalSocketClient(LocalSocketClient&& other) noexcept
    : fd_(other.fd_), reader_(std::move(other.reader_)) {
  other.fd_ = -1;
}

LocalSocketClient& LocalSocketClient::operator=(LocalSocketClient&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    reader_ = std::move(other.reader_);
    other.fd_ = -1;
  }
  return *this;
}

LocalSocketClient::~LocalSocketClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool LocalSocketClient::sendRaw(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool LocalSocketClient::send(const Frame& frame) { return sendRaw(encodeFrame(frame)); }

std::optional<Frame> LocalSocketClient::receive(int timeoutMs) {
  Frame frame;
  for (;;) {
    auto status = reader_.next(frame);
    if (status == FrameReader::Status::frame) return frame;
    if (status == FrameReader::Status::bad) return std::nullopt;
    pollfd pfd{fd_, POLLIN, 0};
    int ready = ::poll(&pfd, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[65536];
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    reader_.feed(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace netfilter
