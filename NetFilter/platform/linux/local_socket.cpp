#include "platform/linux/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace netfilter {

namespace {

// A client that stops reading may hold at most this much of our output: room for
// one reply of the largest size a client takes, and then some. It is not read once
// it holds kStopReadingOutput, so only the replies to what it sent before can take
// it this far.
constexpr std::size_t kMaxPendingOutput = kMaxReplyFrameBytes + 8 * 1024 * 1024;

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
    if (it->second.output.size() + bytes.size() > kMaxPendingOutput) {
      it->second.closing = true;
    } else {
      it->second.output += bytes;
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
  bool resumes = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = connections_.find(id);
    if (it == connections_.end() || it->second.inHand == 0) return;
    resumes = it->second.inHand-- == callbacks_.maxFramesInHand;
  }
  if (resumes) wake();
}

bool LocalSocketServer::readable(const Connection& connection) const {
  return !connection.closing && connection.output.size() < kStopReadingOutput &&
         (callbacks_.maxFramesInHand == 0 || connection.inHand < callbacks_.maxFramesInHand);
}

void LocalSocketServer::acceptAll() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;  // EAGAIN, or a failed accept: nothing more to take now
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
      ::close(fd);
      continue;
    }
    ConnectionId id;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (connections_.size() >= maxConnections_) {
        ::close(fd);
        continue;
      }
      id = nextId_++;
    }
    if (callbacks_.admit && !callbacks_.admit(id, PeerCredentials{cred.pid, cred.uid})) {
      ::close(fd);
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connections_[id].fd = fd;
    }
    if (callbacks_.opened) callbacks_.opened(id);
  }
}

bool LocalSocketServer::readFrom(ConnectionId id, int fd, FrameReader& reader) {
  // One read a turn: a peer that keeps its socket full must not keep the others
  // from theirs. What is not read waits in the socket, where the peer's writes stop.
  char buffer[65536];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return false;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  reader.feed(buffer, static_cast<std::size_t>(n));
  return handOn(id, reader);
}

bool LocalSocketServer::handOn(ConnectionId id, FrameReader& reader) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Connection& connection = connections_.at(id);
      connection.backlog = !readable(connection);
      if (connection.backlog) return true;
    }
    Frame frame;
    const auto status = reader.next(frame);
    if (status == FrameReader::Status::bad) return false;
    if (status == FrameReader::Status::needMore) return true;
    if (callbacks_.maxFramesInHand != 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++connections_.at(id).inHand;
    }
    if (callbacks_.frame) callbacks_.frame(id, std::move(frame));
  }
}

void LocalSocketServer::flush(Connection& connection) {
  while (!connection.output.empty()) {
    ssize_t n = ::send(connection.fd, connection.output.data(), connection.output.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        connection.output.clear();
        connection.closing = true;
      }
      return;
    }
    connection.output.erase(0, static_cast<std::size_t>(n));
  }
}

void LocalSocketServer::drop(ConnectionId id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    ::close(it->second.fd);
    connections_.erase(it);
  }
  if (callbacks_.closed) callbacks_.closed(id);
}

void LocalSocketServer::run() {
  std::vector<pollfd> fds;
  std::vector<ConnectionId> ids;
  for (;;) {
    fds.clear();
    ids.clear();
    fds.push_back({listenFd_, POLLIN, 0});
    fds.push_back({wakeFd_, POLLIN, 0});
    std::vector<ConnectionId> closing;
    std::vector<ConnectionId> resumed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      for (auto& [id, connection] : connections_) {
        if (!connection.output.empty()) flush(connection);
        if (connection.closing && connection.output.empty()) {
          closing.push_back(id);
          continue;
        }
        const bool mayRead = readable(connection);
        if (mayRead && connection.backlog) resumed.push_back(id);
        // Polled even with no events asked for, so that the peer leaving is seen.
        short events = mayRead && !connection.backlog ? POLLIN : 0;
        if (!connection.output.empty()) events |= POLLOUT;
        fds.push_back({connection.fd, events, 0});
        ids.push_back(id);
      }
    }
    for (ConnectionId id : closing) drop(id);
    bool dropped = !closing.empty();
    for (ConnectionId id : resumed) {
      FrameReader* reader;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        reader = &connections_.at(id).reader;
      }
      // See below for why the pointer outlives the lock.
      if (!handOn(id, *reader)) {
        drop(id);
        dropped = true;
      }
    }
    if (dropped) continue;

    // The entries of connections whose held frames were just handed on were made
    // before that, so this poll does not wait: the next turn polls them as they are
    // now, and every other connection still has its turn in between.
    int ready = ::poll(fds.data(), fds.size(), resumed.empty() ? -1 : 0);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t value;
      [[maybe_unused]] ssize_t n = ::read(wakeFd_, &value, sizeof value);
    }
    if (fds[0].revents & POLLIN) acceptAll();
    for (std::size_t i = 2; i < fds.size(); ++i) {
      const short revents = fds[i].revents;
      if (revents == 0) continue;
      const ConnectionId id = ids[i - 2];
      bool keep = true;
      if (revents & (POLLIN | POLLHUP | POLLERR)) {
        FrameReader* reader;
        bool mayRead;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          auto it = connections_.find(id);
          if (it == connections_.end()) continue;
          reader = &it->second.reader;
          mayRead = !it->second.backlog && readable(it->second);
        }
        // Only this thread touches a reader or erases connections, so the pointer
        // stays valid while the frame callback runs without the lock.
        if (mayRead) {
          keep = readFrom(id, fds[i].fd, *reader);
        } else {
          // A peer that has gone can take no reply to what it left unread.
          keep = (revents & (POLLHUP | POLLERR)) == 0;
        }
      }
      if (!keep) drop(id);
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
