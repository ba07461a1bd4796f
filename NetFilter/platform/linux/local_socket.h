#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/linux/frame_codec.h"
#include "platform/linux/rate_limited_log.h"

namespace netfilter {

// The credentials of the process at the other end of a local socket, as the kernel
// recorded them when it connected.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
};

// A Unix stream socket server speaking the length-prefixed frame protocol of
// frame_codec.h. One I/O thread accepts connections, reads frames (one read of each
// connection a turn) and writes queued output, a piece of at most kWritePiece at a
// time; a connection that sends an over-long or undecodable frame is closed. A
// connection is not read while it holds a whole frame not yet handed on, while
// kStopReadingOutput bytes or more of its output wait in the server, or once it is
// closing or its peer has shut its writing end; its peer going away meanwhile
// closes it. Whole frames are handed on in the order their connections became
// ready to hand them on (a place in hand free or not). A frame
// larger than kInputPerConnection is read on only once the rest of it fits in
// kSharedInput, which all connections share, and the room is kept for it until it
// is handed on: so every such frame being read can be read whole. Room that comes
// free goes first to a connection whose peer has shown it reads as it goes (a
// frame of its was handed on before, and it has nothing in hand and no output
// unread, not even in the socket), then to the others, each in the order they
// began to wait for it. What a connection holds of its input and output follows
// what it still needs: buffers give their room back as they drain. So what the
// server holds stays bounded however many peers connect and whatever they send,
// and nothing a client sends can stop the server or another connection.
//
// A peer that shuts its writing end still gets the output for what it sent: the
// connection closes once every frame it sent has been handed on and given back and
// the output has been written.
class LocalSocketServer {
 public:
  using ConnectionId = std::uint64_t;
  using Clock = std::chrono::steady_clock;

  // A connection with this much output waiting in the server is not read, nor
  // are its frames handed on, until the output drains below it.
  static constexpr std::size_t kStopReadingOutput = 1024 * 1024;
  // The most output written into a socket at once. The kernel frees each piece
  // once the peer has read it all, so the room the peer frees shows, piece by
  // piece, that it is taking its output, from whatever network namespace.
  static constexpr std::size_t kWritePiece = 1024;
  // Input each connection may hold, frame bytes read and not yet handed on,
  // beyond the room kept for a larger frame it is reading.
  static constexpr std::size_t kInputPerConnection = 16 * 1024;
  // Input all connections together may hold beyond kInputPerConnection each, for
  // the frames larger than that.
  static constexpr std::size_t kSharedInput = 16 * 1024 * 1024;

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
    // it back, and a connection with this many in hand gets no more until one is.
    std::size_t maxFramesInHand = 0;
    // When not 0 (with maxFramesInHand): frames in hand across all connections.
    std::size_t maxFramesInHandTotal = 0;
    // When not 0: a connection whose peer frees no room in its socket, taking
    // none of a piece of its waiting output, for this long is closed, with a
    // log line.
    std::chrono::milliseconds closeUnreadAfter{0};
    // When not 0: while the output all connections hold takes more memory than
    // this, no frame is handed on, and those whose peers have taken none of
    // theirs for the longest, and for two seconds at least, are closed, with a
    // log line, but never the last one holding output. A peer that is taking
    // its output is never closed for it.
    std::size_t maxUnreadOutputTotal = 0;
    // When not 0: a connection whose peer has kept the server waiting this
    // long in all for the rest of a frame that room is kept for in
    // kSharedInput is closed, with a log line, and the room comes back. The
    // server waits on the peer while it reads the frame and finds none of it
    // in the socket; not while the frame is whole or it does not read it.
    std::chrono::milliseconds closeUnfinishedAfter{0};
  };

  // Binds `path` (owner-only permissions; a stale socket file left by a dead server is
  // replaced, any other existing file is an error) and starts serving. On failure
  // gives nothing and sets `error`.
  static std::unique_ptr<LocalSocketServer> listen(const std::string& path, Callbacks callbacks,
                                                   std::string& error, std::size_t maxConnections = 512);

  // Stops the server and releases what it still holds. Must not be called from a
  // callback.
  ~LocalSocketServer();

  LocalSocketServer(const LocalSocketServer&) = delete;
  LocalSocketServer& operator=(const LocalSocketServer&) = delete;

  // Stops the I/O thread, closes every connection and the listening socket and
  // removes the socket file. Once it returns no callback runs any more; send()
  // finds no connection, and frames still in hand may be given back. Any
  // thread but a callback; later calls do nothing.
  void stop();

  // Queues `frame` for the connection; any thread; never blocks on the peer. False
  // when the connection is gone.
  bool send(ConnectionId id, const Frame& frame);

  // Closes the connection after nothing more; any thread.
  void close(ConnectionId id);

  // Gives back one frame of the connection that was handed to `frame`; any thread.
  // A frame of a connection that has closed is still counted among those in hand
  // across all connections until it is given back.
  void finished(ConnectionId id);

  const std::string& path() const { return path_; }

 private:
  // Output waiting to be written; the memory it holds follows what is left of it.
  class Output {
   public:
    bool empty() const { return start_ == bytes_.size(); }
    std::size_t size() const { return bytes_.size() - start_; }
    const char* data() const { return bytes_.data() + start_; }
    // The memory it holds.
    std::size_t held() const { return bytes_.capacity(); }
    void append(std::string&& bytes);
    // Drops the first `written` bytes.
    void consume(std::size_t written);
    void clear();

   private:
    std::string bytes_;
    std::size_t start_ = 0;
  };

  struct Connection {
    int fd = -1;
    pid_t pid = 0;
    FrameReader reader;
    Output output;
    // When the peer was last seen taking output, or when output began to wait
    // for it.
    Clock::time_point tookAt;
    // The last write found the socket full: the next that goes through shows
    // that the peer has taken a piece since.
    bool socketFull = false;
    // Its place in the order in which connections became ready to hand a frame
    // on, while it is, and in the order in which large frames began to wait
    // for room, while it waits; 0 when it has none.
    std::uint64_t readySince = 0;
    std::uint64_t roomAskedSince = 0;
    // How long the peer has kept the server waiting for the rest of the frame
    // room is kept for, before the wait under way since `heldUpSince`, if any.
    Clock::duration heldUp{};
    std::optional<Clock::time_point> heldUpSince;
    bool closing = false;
    // The peer has shut its writing end: nothing more comes.
    bool inputEnded = false;
    // The peer has gone: nothing can reach it any more.
    bool peerGone = false;
    // Frames handed to `frame` in all, and those not yet given back.
    std::uint64_t handedOn = 0;
    std::size_t inHand = 0;
    // The room in kSharedInput kept for the frame being read.
    std::size_t reserved = 0;
  };

  LocalSocketServer(std::string path, int listenFd, int wakeFd, Callbacks callbacks, std::size_t maxConnections);
  void run();
  void wake();
  // Accepts the oldest waiting connection, if any.
  void acceptOne();
  // Whether the connection may be read now. Called with mutex_ held.
  bool mayRead(const Connection& connection) const;
  // Whether the connection's next whole frame may be handed on now. Called
  // with mutex_ held.
  bool mayHandOn(const Connection& connection) const;
  // Whether the connection's peer has shown it reads as it goes: a frame of its
  // was handed on, it has nothing in hand, and it has read every byte of
  // output, also in the socket. Called with mutex_ held.
  bool readsAsItGoes(const Connection& connection) const;
  // Whether the server is waiting on the peer for the rest of the frame that
  // room is kept for. Called with mutex_ held.
  bool awaitsPeer(const Connection& connection) const;
  // Notes what a poll that began at `polledAt` and ended at `now` showed of
  // such a wait: whether the connection was awaited, and whether bytes came.
  // Called with mutex_ held.
  static void noteWait(Connection& connection, bool awaited, bool arrived, Clock::time_point polledAt,
                       Clock::time_point now);
  // How long the peer has kept the server waiting in all, up to `now`.
  static Clock::duration heldUpFor(const Connection& connection, Clock::time_point now);
  // Reads once from a connection that may be read; false when the connection
  // is unusable.
  bool readFrom(Connection& connection);
  // Hands on the whole frames that may be handed on now; true when it handed
  // on or refused any.
  bool handOnFrames();
  // The connection whose frame is handed on next, if any: of those that may
  // hand one on, the one that became ready first. Called with mutex_ held.
  std::optional<ConnectionId> nextToHandOn();
  // Writes waiting output and closes what must close; false when stopping.
  bool settle();
  // Writes what the socket takes of the connection's output; notes at `now`
  // when that shows the peer taking it. Called with mutex_ held.
  void flush(Connection& connection, Clock::time_point now);
  void drop(ConnectionId id);
  // Keeps room in kSharedInput for the rest of the large frames connections
  // are reading, as far as there is room, in turn. Called with mutex_ held.
  void reserveInputs();
  // Gives back the room kept for the connection. Called with mutex_ held.
  void releaseInput(Connection& connection);
  // The output memory all connections hold. Called with mutex_ held.
  std::size_t outputHeld() const;
  // Whether memory freed by buffers and senders is to be handed back to the
  // system now: once enough has been freed, at most once a second. Called
  // with mutex_ held.
  bool giveBackDue(Clock::time_point now);
  // The longest a poll that begins at `now` may wait for events before a
  // rule's time comes due; -1 for no limit. Called with mutex_ held, after
  // the room for large frames has been kept for this turn.
  int pollTimeoutMs(Clock::time_point now);

  const std::string path_;
  const int listenFd_;
  const int wakeFd_;
  const Callbacks callbacks_;
  const std::size_t maxConnections_;

  // Guards connections_ (output buffers and flags are written by senders) and
  // the totals below. Readers are touched by the I/O thread only.
  std::mutex mutex_;
  std::map<ConnectionId, Connection> connections_;
  ConnectionId nextId_ = 1;
  // Places in the orders of connections ready to hand a frame on and of
  // frames waiting for room.
  std::uint64_t nextPlace_ = 0;
  // Frames in hand across all connections, those of closed ones included.
  std::size_t totalInHand_ = 0;
  // Of those, the frames of connections that have closed.
  std::size_t closedInHand_ = 0;
  // The room in kSharedInput kept for frames being read.
  std::size_t sharedReserved_ = 0;
  // Memory freed since it was last handed back to the system, and when that was.
  std::size_t freedSinceGiveBack_ = 0;
  Clock::time_point lastGiveBack_;
  // The log lines of each kind of close, at most one a second.
  RateLimitedLog unreadLines_;
  RateLimitedLog unreadTotalLines_;
  RateLimitedLog unfinishedLines_;
  RateLimitedLog refusedLines_;
  bool stopping_ = false;
  bool stopped_ = false;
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
