#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/linux/frame_codec.h"

namespace netfilter {

// The credentials of the process at the other end of a local socket, as the kernel
// recorded them when it connected.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
};

// A Unix stream socket server speaking the length-prefixed frame protocol of
// frame_codec.h. One I/O thread accepts connections, reads frames (one read of each
// connection a turn) and writes queued output; a connection that sends an over-long
// or undecodable frame is closed, and so is one whose unread output would grow past
// a bound. A connection is not read while its peer leaves kStopReadingOutput bytes
// or more of output unread, while it has as many frames in hand as the callbacks
// allow, or once it is closing; its peer going away meanwhile closes it. So what the
// server holds for a connection stays bounded whatever its peer sends, and nothing a
// client sends can stop the server or another connection.
class LocalSocketServer {
 public:
  using ConnectionId = std::uint64_t;

  // A connection with this much output its peer has not read is not read until
  // the output drains below it.
  static constexpr std::size_t kStopReadingOutput = 1024 * 1024;

  struct Callbacks {
    // On the I/O thread, once per new connection; false closes it at once.
    std::function<bool(ConnectionId, const PeerCredentials&)> admit;
    // On the I/O thread, once an admitted connection can be sent to, before any
    // of its frames.
    std::function<void(ConnectionId)> opened;
    // On the I/O thread, for each frame of an admitted connection, in arrival order.
    std::function<void(ConnectionId, Frame)> frame;
    // On the I/O thread, once, when an admitted connection has closed for any reason.
    std::function<void(ConnectionId)> closed;
    // When not 0: each frame handed to `frame` stays in hand until finished() gives
    // it back, and a connection with this many in hand is not read until one is.
    std::size_t maxFramesInHand = 0;
  };

  // Binds `path` (owner-only permissions; a stale socket file left by a dead server is
  // replaced, any other existing file is an error) and starts serving. On failure
  // gives nothing and sets `error`.
  static std::unique_ptr<LocalSocketServer> listen(const std::string& path, Callbacks callbacks,
                                                   std::string& error, std::size_t maxConnections = 512);

  // Stops the I/O thread, closes every connection and removes the socket file.
  // Must not be called from a callback.
  ~LocalSocketServer();

  LocalSocketServer(const LocalSocketServer&) = delete;
  LocalSocketServer& operator=(const LocalSocketServer&) = delete;

  // Queues `frame` for the connection; any thread; never blocks on the peer. False
  // when the connection is gone.
  bool send(ConnectionId id, const Frame& frame);

  // Closes the connection after nothing more; any thread.
  void close(ConnectionId id);

  // Gives back one frame of the connection that was handed to `frame`; any thread.
  // Does nothing when the connection is gone.
  void finished(ConnectionId id);

  const std::string& path() const { return path_; }

 private:
  struct Connection {
    int fd = -1;
    FrameReader reader;
    std::string output;
    bool closing = false;
    // Frames handed to `frame` and not yet given back.
    std::size_t inHand = 0;
    // The reader may hold whole frames that were not handed on while the
    // connection could not be read.
    bool backlog = false;
  };

  LocalSocketServer(std::string path, int listenFd, int wakeFd, Callbacks callbacks, std::size_t maxConnections);
  void run();
  void wake();
  void acceptAll();
  // Whether the connection may be read now. Called with mutex_ held.
  bool readable(const Connection& connection) const;
  // Reads once and hands on the whole frames read while the connection may be
  // read; false when it must close.
  bool readFrom(ConnectionId id, int fd, FrameReader& reader);
  // Hands on the whole frames the reader holds while the connection may be read;
  // false when the stream is unusable.
  bool handOn(ConnectionId id, FrameReader& reader);
  void flush(Connection& connection);
  void drop(ConnectionId id);

  const std::string path_;
  const int listenFd_;
  const int wakeFd_;
  const Callbacks callbacks_;
  const std::size_t maxConnections_;

  // Guards connections_ (output buffers and closing flags are written by senders).
  std::mutex mutex_;
  std::map<ConnectionId, Connection> connections_;
  ConnectionId nextId_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

// A blocking client of a LocalSocketServer, for tools and tests.
class LocalSocketClient {
 public:
  // Connects to `path`; gives nothing and sets `error` when it cannot.
  static std::optional<LocalSocketClient> connect(const std::string& path, std::string& error);

  LocalSocketClient(LocalSocketClient&& other) noexcept;
  LocalSocketClient& operator=(LocalSocketClient&& other) noexcept;
  ~LocalSocketClient();

  // Writes one frame whole; false when the connection is closed.
  bool send(const Frame& frame);

  // Waits for the next frame (of up to kMaxReplyFrameBytes); gives nothing when the
  // connection closed or the stream is unusable. `timeoutMs` < 0 waits without limit.
  std::optional<Frame> receive(int timeoutMs = -1);

  // Writes raw bytes (tests use it to send malformed input); false on failure.
  bool sendRaw(const std::string& bytes);

  int fd() const { return fd_; }

 private:
  explicit LocalSocketClient(int fd) : fd_(fd) {}
  int fd_ = -1;
  FrameReader reader_{kMaxReplyFrameBytes};
};

}  // namespace netfilter
