#include "platform/linux/local_socket.h"

#include <fcntl.h>
#include <malloc.h>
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

// The most a connection is read at once.
constexpr std::size_t kReadBytes = 64 * 1024;

// A peer seen taking output within this long is taking it, and is never closed
// for the total of output all connections hold.
constexpr std::chrono::seconds kTakingWindow{2};

// Freed memory is handed back to the system once this much has been freed,
// at most once a second: the allocator keeps what it frees for reuse, and
// after a flood that would hold its peak for good.
constexpr std::size_t kGiveBackAfter = 1024 * 1024;
constexpr std::chrono::seconds kGiveBackEvery{1};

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

int msUntil(std::chrono::steady_clock::time_point when, std::chrono::steady_clock::time_point now) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

}  // namespace

void LocalSocketServer::Output::append(std::string&& bytes) {
  if (empty()) {
    bytes_ = std::move(bytes);
    start_ = 0;
  } else {
    bytes_ += bytes;
  }
}

void LocalSocketServer::Output::consume(std::size_t written) {
  start_ += written;
  if (empty()) {
    clear();
  } else if (start_ * 2 >= bytes_.size()) {
    // What is left, in a buffer of its own size: the copying stays in
    // proportion to what was written, the memory held to what is left.
    bytes_ = bytes_.substr(start_);
    start_ = 0;
  }
}

void LocalSocketServer::Output::clear() {
  std::string().swap(bytes_);
  start_ = 0;
}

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
  stop();
  ::close(wakeFd_);
}

void LocalSocketServer::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [id, connection] : connections_) {
    ::close(connection.fd);
    closedInHand_ += connection.inHand;
  }
  connections_.clear();
  sharedReserved_ = 0;
  ::close(listenFd_);
  ::unlink(path_.c_str());
}

void LocalSocketServer::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

bool LocalSocketServer::send(ConnectionId id, const Frame& frame) {
  std::string bytes = encodeFrame(frame);
  bool sent = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // What the sender built for this frame goes when it returns, and the bytes
    // too where no connection takes them: a sender's thread frees memory the
    // I/O thread never sees.
    freedSinceGiveBack_ += bytes.size();
    auto it = connections_.find(id);
    if (it != connections_.end() && !it->second.closing) {
      Connection& connection = it->second;
      if (connection.output.empty()) connection.tookAt = Clock::now();
      connection.output.append(std::move(bytes));
      sent = true;
    }
  }
  wake();
  return sent;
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
  // Large frames waiting for room: first those of peers that have shown they
  // read as they go, as a client that sends one request and waits for its
  // answer has; then the others; each in the order they began to wait. What a
  // peer has sent beyond a large frame cannot be seen, so a peer shows it only
  // by what it did.
  std::vector<std::tuple<bool, std::uint64_t, ConnectionId>> waiting;
  for (auto& [id, connection] : connections_) {
    if (connection.reserved != 0 || connection.closing || connection.inputEnded || connection.peerGone ||
        connection.reader.hasFrame() || connection.output.size() >= kStopReadingOutput ||
        connection.reader.buffered() < kInputPerConnection) {
      continue;
    }
    if (connection.roomAskedSince == 0) connection.roomAskedSince = ++nextPlace_;
    waiting.emplace_back(!readsAsItGoes(connection), connection.roomAskedSince, id);
  }
  std::sort(waiting.begin(), waiting.end());
  // Strictly in that order: a frame that does not fit yet is not passed by
  // smaller ones behind it, so none waits for ever.
  for (const auto& [other, since, id] : waiting) {
    Connection& connection = connections_.at(id);
    // The frame's length is known: its prefix is long read.
    const std::size_t frameBytes = connection.reader.nextFrameBytes();
    const std::size_t need = frameBytes - kInputPerConnection;
    if (sharedReserved_ + need > kSharedInput) return;
    connection.reserved = need;
    connection.roomAskedSince = 0;
    connection.heldUp = {};
    connection.heldUpSince.reset();
    connection.reader.reserve(frameBytes);
    sharedReserved_ += need;
  }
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
  // The checks in memory first: the socket's count costs a system call.
  int outputUnread = 0;
  return connection.handedOn != 0 && connection.inHand == 0 && connection.output.empty() &&
         ::ioctl(connection.fd, SIOCOUTQ, &outputUnread) == 0 && outputUnread == 0;
}

bool LocalSocketServer::awaitsPeer(const Connection& connection) const {
  return connection.reserved != 0 && mayRead(connection);
}

void LocalSocketServer::noteWait(Connection& connection, bool awaited, bool arrived, Clock::time_point polledAt,
                                 Clock::time_point now) {
  if (awaited && !arrived) {
    // The socket held none of the frame when the poll began, nor when it ended.
    if (!connection.heldUpSince) connection.heldUpSince = polledAt;
    return;
  }
  if (awaited) {
    // Bytes came while the poll waited (at once, when they were there before).
    connection.heldUp += now - connection.heldUpSince.value_or(polledAt);
  } else if (connection.heldUpSince) {
    // The server stopped waiting before the poll began.
    connection.heldUp += polledAt - *connection.heldUpSince;
  }
  connection.heldUpSince.reset();
}

LocalSocketServer::Clock::duration LocalSocketServer::heldUpFor(const Connection& connection, Clock::time_point now) {
  return connection.heldUp + (connection.heldUpSince ? now - *connection.heldUpSince : Clock::duration{});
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
  std::optional<std::string> refused;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connections_.size() >= maxConnections_) {
      refused = refusedLines_.line("refused a connection, as " + std::to_string(maxConnections_) +
                                       " connections are open: pid " + std::to_string(cred.pid),
                                   Clock::now());
      id = 0;
    } else {
      id = nextId_++;
    }
  }
  if (id == 0) {
    ::close(fd);
    if (refused) log().info(*refused);
    return;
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
  // With room kept for a large frame, only the rest of that frame; without,
  // only what fits the connection's own.
  std::size_t room = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t held = connection.reader.buffered();
    if (connection.reserved != 0) {
      room = connection.reader.nextFrameBytes() - held;
    } else if (held < kInputPerConnection) {
      room = kInputPerConnection - held;
      connection.reader.reserve(kInputPerConnection);
    }
  }
  room = std::min(room, kReadBytes);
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
  // In the order the connections became ready to hand a frame on, whether a
  // place was free then or not: a connection holds at most one frame ready, so
  // every connection with one is served before any other is served again, and
  // a new connection never passes one that has waited longer.
  std::optional<ConnectionId> next;
  std::uint64_t first = 0;
  for (auto& [id, connection] : connections_) {
    if (!mayHandOn(connection)) continue;
    if (connection.readySince == 0) connection.readySince = ++nextPlace_;
    if (!next || connection.readySince < first) {
      next = id;
      first = connection.readySince;
    }
  }
  if (callbacks_.maxFramesInHandTotal != 0 && totalInHand_ >= callbacks_.maxFramesInHandTotal) return std::nullopt;
  // A reply is never built only to wait for room that all output has taken.
  if (callbacks_.maxUnreadOutputTotal != 0 && outputHeld() > callbacks_.maxUnreadOutputTotal) return std::nullopt;
  return next;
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
      const std::size_t heldBefore = connection->reader.held();
      bad = connection->reader.next(frame) != FrameReader::Status::frame;
      freedSinceGiveBack_ += heldBefore - std::min(heldBefore, connection->reader.held());
      releaseInput(*connection);
      connection->readySince = 0;
      if (bad) {
        connection->peerGone = true;  // the stream is unusable: nothing more is sent on it
      } else {
        ++connection->handedOn;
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
  const std::size_t heldBefore = connection.output.held();
  while (!connection.output.empty()) {
    const ssize_t n = ::send(connection.fd, connection.output.data(),
                             std::min(connection.output.size(), kWritePiece), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        connection.socketFull = true;
      } else {
        connection.output.clear();
        connection.peerGone = true;
      }
      break;
    }
    // Room in a full socket comes back only as the peer reads whole pieces.
    if (connection.socketFull) {
      connection.socketFull = false;
      connection.tookAt = now;
    }
    connection.output.consume(static_cast<std::size_t>(n));
  }
  freedSinceGiveBack_ += heldBefore - std::min(heldBefore, connection.output.held());
}

std::size_t LocalSocketServer::outputHeld() const {
  std::size_t held = 0;
  for (const auto& [id, connection] : connections_) held += connection.output.held();
  return held;
}

bool LocalSocketServer::giveBackDue(Clock::time_point now) {
  if (freedSinceGiveBack_ < kGiveBackAfter || now - lastGiveBack_ < kGiveBackEvery) return false;
  freedSinceGiveBack_ = 0;
  lastGiveBack_ = now;
  return true;
}

bool LocalSocketServer::settle() {
  std::vector<ConnectionId> done;
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    const auto now = Clock::now();
    auto note = [&lines](std::optional<std::string> line) {
      if (line) lines.push_back(std::move(*line));
    };
    std::vector<std::pair<Clock::time_point, ConnectionId>> holders;
    std::size_t held = 0;
    for (auto& [id, connection] : connections_) {
      if (!connection.output.empty()) flush(connection, now);
      const bool answered = connection.inHand == 0 && !connection.reader.hasFrame() && connection.output.empty();
      if (connection.peerGone || (connection.closing && connection.output.empty()) ||
          (connection.inputEnded && answered)) {
        done.push_back(id);
      } else if (callbacks_.closeUnfinishedAfter.count() > 0 && awaitsPeer(connection) &&
                 heldUpFor(connection, now) >= callbacks_.closeUnfinishedAfter) {
        done.push_back(id);
        note(unfinishedLines_.line(
            "closed a connection whose peer left a large message unfinished for " +
                std::to_string(callbacks_.closeUnfinishedAfter.count() / 1000) + " s: pid " +
                std::to_string(connection.pid) + ", " + std::to_string(connection.reader.buffered()) + " of " +
                std::to_string(connection.reader.nextFrameBytes()) + " bytes read",
            now));
      } else if (!connection.output.empty() && callbacks_.closeUnreadAfter.count() > 0 &&
                 now - connection.tookAt >= callbacks_.closeUnreadAfter) {
        done.push_back(id);
        note(unreadLines_.line("closed a connection whose peer read none of its replies for " +
                                   std::to_string(callbacks_.closeUnreadAfter.count() / 1000) + " s: pid " +
                                   std::to_string(connection.pid) + ", " +
                                   std::to_string(connection.output.size()) + " bytes waiting",
                               now));
      } else if (!connection.output.empty()) {
        holders.emplace_back(connection.tookAt, id);
        held += connection.output.held();
      }
    }
    if (callbacks_.maxUnreadOutputTotal != 0 && held > callbacks_.maxUnreadOutputTotal) {
      std::sort(holders.begin(), holders.end());
      for (std::size_t i = 0; i + 1 < holders.size() && held > callbacks_.maxUnreadOutputTotal; ++i) {
        // In order of when they last took output, as the writes just now
        // found it: the rest took some since.
        if (now - holders[i].first < kTakingWindow) break;
        Connection& connection = connections_.at(holders[i].second);
        held -= connection.output.held();
        done.push_back(holders[i].second);
        note(unreadTotalLines_.line(
            "closed the connection whose peer had left its replies unread the longest, as all peers left more than " +
                std::to_string(callbacks_.maxUnreadOutputTotal / (1024 * 1024)) + " MiB unread: pid " +
                std::to_string(connection.pid) + ", " + std::to_string(connection.output.size()) +
                " bytes waiting",
            now));
      }
    }
    for (RateLimitedLog* kind : {&unreadLines_, &unreadTotalLines_, &unfinishedLines_, &refusedLines_}) {
      note(kind->due(now));
    }
  }
  for (const std::string& line : lines) log().info(line);
  for (ConnectionId id : done) drop(id);
  bool giveBack;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    giveBack = giveBackDue(Clock::now());
  }
  // Memory freed on any thread goes back with it, what the engine freed too.
  if (giveBack) ::malloc_trim(0);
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
    freedSinceGiveBack_ += connection.output.held() + connection.reader.held();
    connections_.erase(it);
  }
  if (callbacks_.closed) callbacks_.closed(id);
}

int LocalSocketServer::pollTimeoutMs(Clock::time_point now) {
  std::optional<Clock::time_point> due;
  auto dueBy = [&due](Clock::time_point when) { due = due ? std::min(*due, when) : when; };
  const bool overTotal = callbacks_.maxUnreadOutputTotal != 0 && outputHeld() > callbacks_.maxUnreadOutputTotal;
  for (const auto& [id, connection] : connections_) {
    // A wait on the peer that no poll has ended yet runs from the poll about
    // to begin: without this deadline an idle server would sleep through it.
    if (callbacks_.closeUnfinishedAfter.count() > 0 && awaitsPeer(connection)) {
      dueBy(connection.heldUpSince.value_or(now) + (callbacks_.closeUnfinishedAfter - connection.heldUp));
    }
    if (connection.output.empty()) continue;
    if (callbacks_.closeUnreadAfter.count() > 0) dueBy(connection.tookAt + callbacks_.closeUnreadAfter);
    // Those whose time has come were looked at just now: closed, seen taking
    // output, or kept as the last one holding some.
    if (overTotal && connection.tookAt + kTakingWindow > now) dueBy(connection.tookAt + kTakingWindow);
  }
  for (const RateLimitedLog* kind : {&unreadLines_, &unreadTotalLines_, &unfinishedLines_, &refusedLines_}) {
    if (auto when = kind->dueAt()) dueBy(*when);
  }
  if (freedSinceGiveBack_ >= kGiveBackAfter) dueBy(lastGiveBack_ + kGiveBackEvery);
  return due ? msUntil(*due, now) : -1;
}

void LocalSocketServer::run() {
  std::vector<pollfd> fds;
  std::vector<ConnectionId> ids;
  // Whether the server waits on each polled connection's peer for the rest
  // of a large frame.
  std::vector<bool> awaited;
  for (;;) {
    if (!settle()) return;
    // What was handed on may be answered at once: the poll then only takes
    // what has come meanwhile, without waiting, and the answers are written
    // next. Polling between hand-ons lets a peer that has just sent its
    // message be read while many others have frames waiting.
    const bool handedOn = handOnFrames();
    fds.clear();
    ids.clear();
    awaited.clear();
    fds.push_back({listenFd_, POLLIN, 0});
    fds.push_back({wakeFd_, POLLIN, 0});
    int timeoutMs = -1;
    Clock::time_point polledAt;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reserveInputs();
      for (auto& [id, connection] : connections_) {
        // Polled even with no events asked for, so that the peer leaving is seen.
        short events = mayRead(connection) ? POLLIN : 0;
        if (!connection.output.empty()) events |= POLLOUT;
        fds.push_back({connection.fd, events, 0});
        ids.push_back(id);
        awaited.push_back(awaitsPeer(connection));
      }
      polledAt = Clock::now();
      timeoutMs = handedOn ? 0 : pollTimeoutMs(polledAt);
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
    {
      // The clock on a large frame runs only while the peer holds it up.
      std::lock_guard<std::mutex> lock(mutex_);
      const auto now = Clock::now();
      for (std::size_t i = 2; i < fds.size(); ++i) {
        auto it = connections_.find(ids[i - 2]);
        if (it != connections_.end()) noteWait(it->second, awaited[i - 2], (fds[i].revents & POLLIN) != 0, polledAt, now);
      }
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
