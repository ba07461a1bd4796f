#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/linux/frame_codec.h"
#include "platform/linux/local_socket.h"
#include "eventually.h"
#include "socket_waits.h"

namespace netfilter {
namespace {

Frame sampleFrame() {
  Frame frame;
  frame.kind = FrameKind::request;
  frame.serial = 42;
  frame.body["op"] = std::string("apply");
  frame.body["snapshot"] = Bytes{0, 1, 2, 255};
  frame.body["flag"] = true;
  frame.body["seq"] = std::int64_t{-7};
  return frame;
}

TEST(FrameCodec, RoundTripsEveryValueType) {
  Frame frame = sampleFrame();
  std::string bytes = encodeFrame(frame);
  ASSERT_GE(bytes.size(), 4u);
  auto decoded = decodeFrameBody(bytes.data() + 4, bytes.size() - 4);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->kind, FrameKind::request);
  EXPECT_EQ(decoded->serial, 42u);
  EXPECT_EQ(decoded->body, frame.body);
  EXPECT_EQ(messageString(decoded->body, "op"), "apply");
  EXPECT_EQ(messageString(decoded->body, "snapshot"), std::nullopt);
  EXPECT_EQ(messageData(decoded->body, "snapshot"), (Bytes{0, 1, 2, 255}));
  EXPECT_EQ(messageInt(decoded->body, "seq"), -7);
}

TEST(FrameCodec, RefusesOtherShapes) {
  const std::vector<std::string> bodies = {
      "",                                  // nothing
      "\xc1",                              // never-used byte
      "\x93\x00\x01",                      // truncated array
      "\x92\x00\x01",                      // two elements
      "\x93\x03\x01\x80",                  // kind 3
      "\x93\x00\xff\x80",                  // negative serial
      "\x93\x00\x01\x90",                  // array in place of the map
      "\x93\x00\x01\x81\x01\xa1x",         // integer key
      "\x93\x00\x01\x81\xa1k\x90",         // array value
      "\x93\x00\x01\x81\xa1k\xcb\x3f\xf0\x00\x00\x00\x00\x00\x00",  // float value
      "\x93\x00\x01\x80\x00",              // trailing byte
      std::string("\x93\x00\x01\x81\xa1k\xcf\xff\xff\xff\xff\xff\xff\xff\xff", 15),  // over int64
  };
  for (const auto& body : bodies) {
    EXPECT_FALSE(decodeFrameBody(body.data(), body.size())) << ::testing::PrintToString(body);
  }
}

TEST(FrameReader, CutsFramesAcrossArbitrarySplits) {
  std::string stream = encodeFrame(sampleFrame()) + encodeFrame(sampleFrame());
  FrameReader reader;
  int frames = 0;
  for (char c : stream) {
    reader.feed(&c, 1);
    Frame frame;
    while (reader.next(frame) == FrameReader::Status::frame) ++frames;
  }
  EXPECT_EQ(frames, 2);
  EXPECT_EQ(reader.buffered(), 0u);
}

TEST(FrameReader, OverlongLengthIsBadBeforeTheBodyArrives) {
  FrameReader reader;
  reader.feed("\xff\xff\xff\xff", 4);
  Frame frame;
  EXPECT_EQ(reader.next(frame), FrameReader::Status::bad);
  reader.feed("\x00\x00\x00\x01\x80", 5);
  EXPECT_EQ(reader.next(frame), FrameReader::Status::bad);
}

using testing::eventually;
using testing::framesBeforeTheEnd;
using testing::kHangMs;
using testing::readByServer;

class LocalSocketTest : public ::testing::Test {
 protected:
  // A folder of the test's own, whoever else runs this test at the same time
  // (a pid is unique only within its pid namespace).
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qf-socket-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    dir_ = pattern;
    path_ = (dir_ / "control.sock").string();
  }
  // The server goes first: it removes its socket file as it stops, and
  // nothing it made is left in the folder then.
  void TearDown() override {
    server_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Has the server count the connections it admits, which probe() waits for.
  void countAdmitted(LocalSocketServer::Callbacks& callbacks) {
    callbacks.opened = [this](LocalSocketServer::ConnectionId) { ++admitted_; };
  }

  // Connects a peer of its own, kept open until the test ends, and waits until
  // the server has admitted it; false on a hang. The server admits a
  // connection only after it has handed on every frame that it may hand on
  // of what it had read, and kept room for every large frame that it could,
  // before the peer connected: what the server would have done by then with
  // what a test sent and saw read, it has done.
  bool probe() {
    const std::size_t before = admitted_;
    std::string error;
    auto client = LocalSocketClient::connect(path_, error);
    if (!client) {
      ADD_FAILURE() << error;
      return false;
    }
    {
      std::lock_guard<std::mutex> hold(probesMutex_);
      probes_.push_back(std::move(*client));
    }
    return eventually([&] { return admitted_ > before; });
  }

  // Waits until `count` has reached `expected`, then until the server has
  // done what it would have done by then (probe()); gives `count` then, which
  // shows whether the server went past `expected`.
  std::size_t countOnceServed(const std::function<std::size_t()>& count, std::size_t expected) {
    if (!eventually([&] { return count() >= expected; })) return count();
    EXPECT_TRUE(probe());
    return count();
  }

  // An echo server: every request is answered with a reply carrying its body.
  std::unique_ptr<LocalSocketServer> startEcho(std::function<bool(const PeerCredentials&)> admit = nullptr) {
    LocalSocketServer::Callbacks callbacks;
    callbacks.admit = [admit](LocalSocketServer::ConnectionId, const PeerCredentials& peer) {
      return admit ? admit(peer) : true;
    };
    callbacks.frame = [this](LocalSocketServer::ConnectionId id, Frame frame) {
      if (frame.kind != FrameKind::request) return;
      frame.kind = FrameKind::reply;
      server_->send(id, frame);
    };
    std::string error;
    auto server = LocalSocketServer::listen(path_, callbacks, error);
    EXPECT_TRUE(server) << error;
    return server;
  }

  std::filesystem::path dir_;
  std::string path_;
  std::unique_ptr<LocalSocketServer> server_;
  std::atomic<std::size_t> admitted_{0};
  std::mutex probesMutex_;
  std::vector<LocalSocketClient> probes_;
};

TEST_F(LocalSocketTest, AnswersRequestsInOrderOnOwnerOnlySocket) {
  server_ = startEcho();
  auto mode = std::filesystem::status(path_).permissions();
  EXPECT_EQ(mode & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
  std::string error;
  auto client = LocalSocketClient::connect(path_, error);
  ASSERT_TRUE(client) << error;
  for (std::uint64_t i = 1; i <= 50; ++i) {
    Frame frame = sampleFrame();
    frame.serial = i;
    ASSERT_TRUE(client->send(frame));
  }
  for (std::uint64_t i = 1; i <= 50; ++i) {
    auto reply = client->receive(kHangMs);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, FrameKind::reply);
    EXPECT_EQ(reply->serial, i);
  }
}

TEST_F(LocalSocketTest, BadStreamsCloseOnlyTheirOwnConnection) {
  server_ = startEcho();
  std::string error;
  std::vector<std::string> garbage = {
      std::string("\xff\xff\xff\xff", 4),            // 4 GiB length prefix
      std::string("\x00\x00\x00\x02\xc1\xc1", 6),    // undecodable body
      std::string("\x00\x00\x00\x01\x90", 5),        // wrong shape
  };
  for (const auto& bytes : garbage) {
    auto bad = LocalSocketClient::connect(path_, error);
    ASSERT_TRUE(bad) << error;
    ASSERT_TRUE(bad->sendRaw(bytes));
    EXPECT_EQ(framesBeforeTheEnd(*bad), 0u) << "connection should be closed";
  }
  {
    auto truncated = LocalSocketClient::connect(path_, error);
    ASSERT_TRUE(truncated);
    truncated->sendRaw(encodeFrame(sampleFrame()).substr(0, 7));
  }  // disconnects mid-frame
  auto good = LocalSocketClient::connect(path_, error);
  ASSERT_TRUE(good) << error;
  ASSERT_TRUE(good->send(sampleFrame()));
  auto reply = good->receive(kHangMs);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->serial, 42u);
}

TEST_F(LocalSocketTest, RepliesMayBeLargerThanAnyRequest) {
  LocalSocketServer::Callbacks callbacks;
  callbacks.frame = [this](LocalSocketServer::ConnectionId id, Frame frame) {
    Frame reply{FrameKind::reply, frame.serial, Message{{"json", std::string(4 * kMaxFrameBytes, 'x')}}};
    server_->send(id, reply);
  };
  std::string error;
  server_ = LocalSocketServer::listen(path_, callbacks, error);
  ASSERT_TRUE(server_) << error;
  auto client = LocalSocketClient::connect(path_, error);
  ASSERT_TRUE(client) << error;
  ASSERT_TRUE(client->send(sampleFrame()));
  auto reply = client->receive(kHangMs);
  ASSERT_TRUE(reply);
  EXPECT_EQ(messageString(reply->body, "json").value_or("").size(), 4 * kMaxFrameBytes);

  // A request of that size is still refused.
  Frame big = sampleFrame();
  big.body["snapshot"] = Bytes(4 * kMaxFrameBytes, 'x');
  ASSERT_TRUE(client->sendRaw(encodeFrame(big).substr(0, 4)));
  EXPECT_EQ(framesBeforeTheEnd(*client), 0u) << "connection should be closed";
}

TEST_F(LocalSocketTest, AConnectionIsNotReadWhileItsPeerLeavesItsRepliesUnread) {
  constexpr std::size_t kReplyBytes = 64 * 1024;
  // 94 MiB of replies, more than a connection may hold.
  constexpr std::uint64_t kRequests = 1500;
  std::atomic<std::size_t> handed{0};
  LocalSocketServer::Callbacks callbacks;
  countAdmitted(callbacks);
  callbacks.frame = [&](LocalSocketServer::ConnectionId id, Frame frame) {
    ++handed;
    server_->send(id, Frame{FrameKind::reply, frame.serial, Message{{"json", std::string(kReplyBytes, 'x')}}});
  };
  std::string error;
  server_ = LocalSocketServer::listen(path_, callbacks, error);
  ASSERT_TRUE(server_) << error;
  auto client = LocalSocketClient::connect(path_, error);
  ASSERT_TRUE(client) << error;
  std::thread writer([&] {
    Frame frame = sampleFrame();
    for (frame.serial = 1; frame.serial <= kRequests; ++frame.serial) {
      if (!client->send(frame)) return;
    }
  });
  struct Join {
    LocalSocketClient& client;
    std::thread& writer;
    ~Join() {
      ::shutdown(client.fd(), SHUT_RDWR);
      writer.join();
    }
  } join{*client, writer};

  // Unread replies stop the requests being read: those read filled the stop
  // mark and the socket's own buffers, nowhere near all, however many turns
  // the server has taken since the mark was reached, each reading every
  // connection it may read.
  const auto unread = [&] {
    int bytes = 0;
    EXPECT_EQ(::ioctl(client->fd(), SIOCOUTQ, &bytes), 0);
    return bytes;
  };
  ASSERT_TRUE(eventually([&] { return handed * kReplyBytes >= LocalSocketServer::kStopReadingOutput; }))
      << "the replies never reached the mark where reading stops: this tested nothing";
  ASSERT_TRUE(eventually([&] { return unread() > 0; })) << "no request was left to read: this tested nothing";
  ASSERT_TRUE(probe());
  ASSERT_TRUE(probe());
  EXPECT_GT(unread(), 0) << "the server read every request";
  EXPECT_LT(handed * kReplyBytes, 16u * 1024 * 1024);

  // Read, they let the rest through: nothing is lost.
  for (std::uint64_t serial = 1; serial <= kRequests; ++serial) {
    auto reply = client->receive(kHangMs);
    if (!reply) {
      ADD_FAILURE() << "connection closed before reply " << serial;
      break;
    }
    EXPECT_EQ(reply->serial, serial);
  }
}

TEST_F(LocalSocketTest, AConnectionIsNotReadWhileItHasTheMostFramesInHand) {
  std::mutex mutex;
  std::vector<std::uint64_t> serials;
  std::atomic<LocalSocketServer::ConnectionId> connection{0};
  LocalSocketServer::Callbacks callbacks;
  countAdmitted(callbacks);
  callbacks.maxFramesInHand = 2;
  callbacks.frame = [&](LocalSocketServer::ConnectionId id, Frame frame) {
    std::lock_guard<std::mutex> hold(mutex);
    serials.push_back(frame.serial);
    connection = id;
  };
  std::string error;
  server_ = LocalSocketServer::listen(path_, callbacks, error);
  ASSERT_TRUE(server_) << error;
  auto client = LocalSocketClient::connect(path_, error);
  ASSERT_TRUE(client) << error;
  std::string six;
  for (std::uint64_t serial = 1; serial <= 6; ++serial) {
    Frame frame = sampleFrame();
    frame.serial = serial;
    six += encodeFrame(frame);
  }
  ASSERT_TRUE(client->sendRaw(six));
  ASSERT_TRUE(readByServer(*client));
  auto handed = [&](std::size_t expected) {
    return countOnceServed(
        [&] {
          std::lock_guard<std::mutex> hold(mutex);
          return serials.size();
        },
        expected);
  };

  // Each frame given back lets one more through.
  EXPECT_EQ(handed(2), 2u);
  server_->finished(connection);
  EXPECT_EQ(handed(3), 3u);
  for (int i = 0; i < 2; ++i) server_->finished(connection);
  EXPECT_EQ(handed(5), 5u);
  for (int i = 0; i < 2; ++i) server_->finished(connection);
  EXPECT_EQ(handed(6), 6u);

  // Frames given back beyond those in hand count for nothing.
  for (int i = 0; i < 3; ++i) server_->finished(connection);
  Frame more = sampleFrame();
  for (more.serial = 7; more.serial <= 9; ++more.serial) ASSERT_TRUE(client->send(more));
  ASSERT_TRUE(readByServer(*client));
  EXPECT_EQ(handed(8), 8u);
  std::lock_guard<std::mutex> hold(mutex);
  EXPECT_EQ(serials, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(LocalSocketTest, AClosingConnectionIsReadNoFurther) {
  std::atomic<std::size_t> handed{0};
  LocalSocketServer::Callbacks callbacks;
  callbacks.frame = [&](LocalSocketServer::ConnectionId id, Frame frame) {
    ++handed;
    server_->send(id, Frame{FrameKind::reply, frame.serial, {}});
    server_->close(id);
  };
  std::string error;
  server_ = LocalSocketServer::listen(path_, callbacks, error);
  ASSERT_TRUE(server_) << error;
  auto client = LocalSocketClient::connect(path_, error);
  ASSERT_TRUE(client) << error;
  ASSERT_TRUE(client->sendRaw(encodeFrame(sampleFrame()) + encodeFrame(sampleFrame()) + encodeFrame(sampleFrame())));

  auto reply = client->receive(kHangMs);
  ASSERT_TRUE(reply);
  EXPECT_EQ(framesBeforeTheEnd(*client), 0u) << "the connection should close after its one reply";
  // Closed, it can hand on nothing more.
  EXPECT_EQ(handed.load(), 1u);
}

// Frames handed on and not yet given back, as a test sees them.
class FramesInHand {
 public:
  void add(LocalSocketServer::ConnectionId id, std::uint64_t serial) {
    std::lock_guard<std::mutex> hold(mutex_);
    frames_.emplace_back(id, serial);
  }
  std::size_t count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return frames_.size();
  }
  std::pair<LocalSocketServer::ConnectionId, std::uint64_t> at(std::size_t i) {
    std::lock_guard<std::mutex> hold(mutex_);
    return frames_.at(i);
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<LocalSocketServer::ConnectionId, std::uint64_t>> frames_;
};

std::string framesWithSerials(std::uint64_t first, std::uint64_t last) {
  std::string bytes;
  for (std::uint64_t serial = first; serial <= last; ++serial) {
    Frame frame = sampleFrame();
    frame.serial = serial;
    bytes += encodeFrame(frame);
  }
  return bytes;
}

TEST_F(LocalSocketTest, PlacesInHandGoInTheOrderConnectionsBecameReady) {
  FramesInHand handed;
  LocalSocketServer::Callbacks callbacks;
  countAdmitted(callbacks);
  callbacks.maxFramesInHand = 1;
  callbacks.maxFramesInHandTotal = 1;
  callbacks.frame = [&](LocalSocketServer::ConnectionId id, Frame frame) { handed.add(id, frame.serial); };
  std::string error;
  server_ = LocalSocketServer::listen(path_, callbacks, error);
  ASSERT_TRUE(server_) << error;

  auto handedAt = [&](std::size_t expected) { return countOnceServed([&] { return handed.count(); }, expected); };

  // Three peers pipeline three frames each, one after the other: the first
  // frame of the first is in hand, those of the others wait.
  std::vector<LocalSocketClient> pipeliners;
  for (int i = 0; i < 3; ++i) {
    auto client = LocalSocketClient::connect(path_, error);
    ASSERT_TRUE(client) << error;
    ASSERT_TRUE(client->sendRaw(framesWithSerials(1, 3)));
    ASSERT_TRUE(readByServer(*client));
    pipeliners.push_back(std::move(*client));
    ASSERT_EQ(handedAt(1), 1u);
  }
  // A peer that connects later with one frame waits behind those, and passes
  // the next frames of the peers served before it.
  auto late = LocalSocketClient::connect(path_, error);
  ASSERT_TRUE(late) << error;
  Frame frame = sampleFrame();
  frame.serial = 99;
  ASSERT_TRUE(late->send(frame));
  ASSERT_TRUE(readByServer(*late));
  ASSERT_EQ(handedAt(1), 1u);
  for (std::size_t given = 0; given < 9; ++given) {
    server_->finished(handed.at(given).first);
    ASSERT_EQ(handedAt(given + 2), given + 2);
  }
  const auto a = handed.at(0).first;
  const auto b = handed.at(1).first;
  const auto c = handed.at(2).first;
  const auto d = handed.at(3).first;
  using Handed = std::pair<LocalSocketServer::ConnectionId, std::uint64_t>;
  std::vector<Handed> order;
  for (std::size_t i = 0; i < handed.count(); ++i) order.push_back(handed.at(i));
  EXPECT_EQ(order, (std::vector<Handed>{{a, 1}, {b, 1}, {c, 1}, {d, 99}, {a, 2}, {b, 2}, {c, 2}, {a, 3}, {b, 3},
                                        {c, 3}}));
}

TEST_F(LocalSocketTest, RoomForLargeFramesGoesInTheOrderTheyBeganToWait) {
  FramesInHand handed;
  LocalSocketServer::Callbacks callbacks;
  countAdmitted(callbacks);
  callbacks.frame = [&](LocalSocketServer::ConnectionId id, Frame frame) { handed.add(id, frame.serial); };
  std::string error;
  server_ = LocalSocketServer::listen(path_, callbacks, error);
  ASSERT_TRUE(server_) << error;
  auto large = [](std::uint64_t serial) {
    return encodeFrame(Frame{FrameKind::oneway, serial, Message{{"pad", std::string(1'100'000, 'x')}}});
  };
  // The room each needs for the rest of its frame: fifteen fit in the shared
  // room, a sixteenth does not.
  const std::size_t rest = large(1).size() - LocalSocketServer::kInputPerConnection;
  ASSERT_LE(15 * rest, LocalSocketServer::kSharedInput);
  ASSERT_GT(16 * rest, LocalSocketServer::kSharedInput);
  auto connect = [&] {
    auto client = LocalSocketClient::connect(path_, error);
    EXPECT_TRUE(client) << error;
    return std::move(*client);
  };
  // A peer connects first and stays quiet for now.
  LocalSocketClient early = connect();
  // Fifteen more take all the shared room with the start of a large frame each.
  std::vector<std::pair<LocalSocketClient, std::string>> holders;
  for (std::uint64_t serial = 1; serial <= 15; ++serial) {
    holders.emplace_back(connect(), large(serial));
    ASSERT_TRUE(holders.back().first.sendRaw(holders.back().second.substr(0, LocalSocketServer::kInputPerConnection)));
    ASSERT_TRUE(readByServer(holders.back().first));
  }
  // The early peer's large frame begins to wait for room, then a newer
  // peer's: each once the server has read the start of it and has since
  // kept what room it could.
  ASSERT_TRUE(early.sendRaw(large(100).substr(0, LocalSocketServer::kInputPerConnection)));
  ASSERT_TRUE(readByServer(early));
  ASSERT_TRUE(probe());
  LocalSocketClient late = connect();
  ASSERT_TRUE(late.sendRaw(large(200).substr(0, LocalSocketServer::kInputPerConnection)));
  ASSERT_TRUE(readByServer(late));
  ASSERT_TRUE(probe());
  // The rest of each, sent as room comes; cut short, whatever happens below,
  // once the test is over.
  struct Rests {
    std::vector<std::thread> threads;
    std::vector<int> fds;
    ~Rests() {
      for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
      for (auto& t : threads) t.join();
    }
  } rests;
  for (auto [client, serial] : {std::pair{&early, 100}, std::pair{&late, 200}}) {
    rests.fds.push_back(client->fd());
    rests.threads.emplace_back(
        [client, bytes = large(serial)] { client->sendRaw(bytes.substr(LocalSocketServer::kInputPerConnection)); });
  }
  // One holder finishes its frame: its room goes to the frame that waited
  // longest, whatever the connections' ages, and comes back to go to the
  // next.
  ASSERT_TRUE(holders[0].first.sendRaw(holders[0].second.substr(LocalSocketServer::kInputPerConnection)));
  // The other holders never finish theirs: nothing more can come.
  ASSERT_TRUE(eventually([&] { return handed.count() >= 3; }));
  std::vector<std::uint64_t> serials;
  for (std::size_t i = 0; i < handed.count(); ++i) serials.push_back(handed.at(i).second);
  EXPECT_EQ(serials, (std::vector<std::uint64_t>{1, 100, 200}));
}

TEST_F(LocalSocketTest, APeerThatShutsItsWritingEndGetsEveryReply) {
  // Replies come from another thread. That to a peer's last frame waits until
  // the peer has shut its writing end and the server has since read that
  // end: the server then knows nothing more comes while the frame is in hand.
  std::mutex mutex;
  std::condition_variable wakeWorker;
  std::vector<std::pair<LocalSocketServer::ConnectionId, std::uint64_t>> work;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> last{0};
  std::atomic<bool> shut{false};
  std::thread worker([&] {
    std::unique_lock<std::mutex> hold(mutex);
    for (;;) {
      wakeWorker.wait(hold, [&] { return stop || !work.empty(); });
      if (work.empty()) return;
      auto [id, serial] = work.front();
      work.erase(work.begin());
      hold.unlock();
      if (serial == last) {
        EXPECT_TRUE(eventually([&] { return shut || stop; }));
        EXPECT_TRUE(probe());
      }
      server_->send(id, Frame{FrameKind::reply, serial, {}});
      server_->finished(id);
      hold.lock();
    }
  });
  struct Stop {
    std::mutex& mutex;
    std::condition_variable& wakeWorker;
    std::atomic<bool>& stop;
    std::thread& worker;
    ~Stop() {
      {
        std::lock_guard<std::mutex> hold(mutex);
        stop = true;
        wakeWorker.notify_one();
      }
      worker.join();
    }
  } joinWorker{mutex, wakeWorker, stop, worker};
  LocalSocketServer::Callbacks callbacks;
  countAdmitted(callbacks);
  callbacks.maxFramesInHand = 4;
  callbacks.frame = [&](LocalSocketServer::ConnectionId id, Frame frame) {
    std::lock_guard<std::mutex> hold(mutex);
    work.emplace_back(id, frame.serial);
    wakeWorker.notify_one();
  };
  std::string error;
  server_ = LocalSocketServer::listen(path_, callbacks, error);
  ASSERT_TRUE(server_) << error;

  for (std::uint64_t count : {1, 5, 40}) {
    auto client = LocalSocketClient::connect(path_, error);
    ASSERT_TRUE(client) << error;
    shut = false;
    last = count;
    ASSERT_TRUE(client->sendRaw(framesWithSerials(1, count)));
    ASSERT_EQ(::shutdown(client->fd(), SHUT_WR), 0);
    shut = true;
    std::uint64_t replies = 0;
    while (auto reply = client->receive(kHangMs)) EXPECT_EQ(reply->serial, ++replies);
    EXPECT_EQ(replies, count);
    EXPECT_EQ(framesBeforeTheEnd(*client), 0u) << "the connection should close after the last reply";
  }
}

// A server that answers every request with a reply of `replyBytes`.
std::unique_ptr<LocalSocketServer> bigReplyServer(const std::string& path, LocalSocketServer::Callbacks callbacks,
                                                  std::size_t replyBytes, std::unique_ptr<LocalSocketServer>& self) {
  callbacks.frame = [&self, replyBytes](LocalSocketServer::ConnectionId id, Frame frame) {
    self->send(id, Frame{FrameKind::reply, frame.serial, Message{{"json", std::string(replyBytes, 'x')}}});
  };
  std::string error;
  auto server = LocalSocketServer::listen(path, callbacks, error);
  EXPECT_TRUE(server) << error;
  return server;
}

TEST_F(LocalSocketTest, APeerThatReadsNoneOfItsWaitingRepliesForAWhileIsClosed) {
  LocalSocketServer::Callbacks callbacks;
  // Far longer than the reader below leaves its replies, however busy the
  // machine.
  callbacks.closeUnreadAfter = std::chrono::seconds(2);
  std::atomic<int> closed{0};
  callbacks.closed = [&](LocalSocketServer::ConnectionId) { ++closed; };
  server_ = bigReplyServer(path_, callbacks, 512 * 1024, server_);
  ASSERT_TRUE(server_);
  std::string error;
  auto stalled = LocalSocketClient::connect(path_, error);
  ASSERT_TRUE(stalled) << error;
  ASSERT_TRUE(stalled->sendRaw(framesWithSerials(1, 8)));

  // Another peer that reads is served all along, more slowly than that.
  auto reader = LocalSocketClient::connect(path_, error);
  ASSERT_TRUE(reader) << error;
  for (std::uint64_t serial = 1; serial <= 3; ++serial) {
    ASSERT_TRUE(reader->send(Frame{FrameKind::request, serial, {}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto reply = reader->receive(kHangMs);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->serial, serial);
  }

  // The peer that reads nothing is closed, and has had only what its socket
  // took before that.
  EXPECT_TRUE(eventually([&] { return closed == 1; }));
  const std::optional<std::size_t> replies = framesBeforeTheEnd(*stalled);
  ASSERT_TRUE(replies) << "the connection did not end";
  EXPECT_LT(*replies, 8u);
  EXPECT_EQ(closed.load(), 1);
}

TEST_F(LocalSocketTest, PastTheTotalOfUnreadOutputNoFrameIsTakenAndTheLongestIdleAreClosed) {
  LocalSocketServer::Callbacks callbacks;
  callbacks.maxUnreadOutputTotal = 3 * 1024 * 1024;
  std::atomic<std::size_t> handed{0};
  callbacks.frame = [&](LocalSocketServer::ConnectionId id, Frame frame) {
    ++handed;
    server_->send(id, Frame{FrameKind::reply, frame.serial, Message{{"json", std::string(2 * 1024 * 1024, 'x')}}});
  };
  // How many frames had been handed on when the first connection was closed.
  std::atomic<int> closed{0};
  std::atomic<std::size_t> handedAtFirstClose{0};
  callbacks.closed = [&](LocalSocketServer::ConnectionId) {
    if (closed++ == 0) handedAtFirstClose = handed.load();
  };
  std::string error;
  server_ = LocalSocketServer::listen(path_, callbacks, error);
  ASSERT_TRUE(server_) << error;
  // Each peer leaves one 2 MiB reply unread. Its socket takes at most a few
  // hundred KiB of it, so any two leave more than the total waiting: no more
  // frames are taken until, once they have taken none of it for a while, those
  // before the last are closed; the last is never closed.
  std::vector<LocalSocketClient> peers;
  for (std::uint64_t serial = 1; serial <= 4; ++serial) {
    auto client = LocalSocketClient::connect(path_, error);
    ASSERT_TRUE(client) << error;
    ASSERT_TRUE(client->send(Frame{FrameKind::request, serial, {}}));
    ASSERT_TRUE(readByServer(*client));
    peers.push_back(std::move(*client));
  }
  // The third is closed a while after the last frame was taken.
  EXPECT_TRUE(eventually([&] { return handed == 4 && closed == 3; }));
  EXPECT_EQ(handedAtFirstClose.load(), 2u) << "frames were taken while the output passed the total";
  std::vector<std::size_t> whole;
  for (auto& peer : peers) {
    auto reply = peer.receive(kHangMs);
    whole.push_back(reply ? messageString(reply->body, "json").value_or("").size() : 0);
  }
  EXPECT_EQ(whole, (std::vector<std::size_t>{0, 0, 0, 2 * 1024 * 1024}));
}

// Peers that keep taking their replies, a piece at a time however slowly, are
// never closed for the total of unread output: not even while all replies
// hold more than the total and each peer more than half of it, where closing
// any one of them would bring the rest under it.
TEST_F(LocalSocketTest, PeersThatKeepTakingTheirRepliesAreNotClosedPastTheTotal) {
  // The daemon's total; each reply is more than half of it by far more than
  // a socket takes.
  constexpr std::size_t kTotal = 32 * 1024 * 1024;
  constexpr std::size_t kReplyBytes = kTotal / 2 + 4 * 1024 * 1024;
  const std::size_t replyFrameBytes =
      encodeFrame(Frame{FrameKind::reply, 1, Message{{"json", std::string(kReplyBytes, 'x')}}}).size();
  LocalSocketServer::Callbacks callbacks;
  callbacks.maxUnreadOutputTotal = kTotal;
  std::atomic<int> handed{0};
  std::atomic<int> closed{0};
  callbacks.frame = [&](LocalSocketServer::ConnectionId id, Frame frame) {
    server_->send(id, Frame{FrameKind::reply, frame.serial, Message{{"json", std::string(kReplyBytes, 'x')}}});
    ++handed;
  };
  callbacks.closed = [&](LocalSocketServer::ConnectionId) { ++closed; };
  std::string error;
  server_ = LocalSocketServer::listen(path_, callbacks, error);
  ASSERT_TRUE(server_) << error;

  // A peer and what it has seen of its reply.
  struct Peer {
    LocalSocketClient client;
    std::size_t read = 0;
    // Times the server was seen writing more into the socket after the peer
    // had taken a piece: each time it had looked at whom to close, too.
    int refills = 0;
    std::optional<int> inSocketAfterRead;
    int inSocket() const {
      int bytes = 0;
      EXPECT_EQ(::ioctl(client.fd(), FIONREAD, &bytes), 0);
      return bytes;
    }
    // Reads up to `bytes` of what is left of the reply, waiting for at least
    // one; false when the connection has ended.
    bool take(std::size_t bytes, std::size_t replyFrameBytes) {
      char buffer[64 * 1024];
      const ssize_t n = ::read(client.fd(), buffer, std::min({bytes, sizeof buffer, replyFrameBytes - read}));
      if (n <= 0) return false;
      read += static_cast<std::size_t>(n);
      return true;
    }
  };
  std::vector<Peer> peers;
  for (std::uint64_t serial = 1; serial <= 2; ++serial) {
    auto client = LocalSocketClient::connect(path_, error);
    ASSERT_TRUE(client) << error;
    ASSERT_TRUE(client->send(Frame{FrameKind::request, serial, {}}));
    peers.push_back(Peer{std::move(*client), 0, 0, std::nullopt});
  }
  // What the server holds of the replies at least: what neither peer has
  // read nor finds in its socket. Only the server's writes change it while
  // no peer reads, and they make it smaller.
  const auto heldOf = [&](const Peer& peer) { return replyFrameBytes - peer.read - peer.inSocket(); };

  // Each peer takes a piece every 200 ms from the time its reply comes, until
  // both replies have been built and the server has since been seen writing
  // more for each three times: over the total, each time it looked at whom to
  // close and left them both.
  const auto giveUp = std::chrono::steady_clock::now() + testing::kHang;
  while (handed < 2 || std::min(peers[0].refills, peers[1].refills) < 3) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the server stopped writing to peers that read";
    const bool bothBuilt = handed == 2;
    for (Peer& peer : peers) {
      const int inSocket = peer.inSocket();
      if (inSocket == 0) continue;
      if (peer.inSocketAfterRead && inSocket > *peer.inSocketAfterRead) ++peer.refills;
      ASSERT_TRUE(peer.take(LocalSocketServer::kWritePiece, replyFrameBytes))
          << "a peer that was taking its replies was closed";
      peer.inSocketAfterRead = bothBuilt ? std::optional<int>(peer.inSocket()) : std::nullopt;
    }
    ASSERT_EQ(closed.load(), 0) << "a peer that was taking its replies was closed";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_GT(heldOf(peers[0]) + heldOf(peers[1]), kTotal)
      << "the replies never held more than the total while both peers took them: this tested nothing";
  ASSERT_GT(heldOf(peers[0]), kTotal / 2) << "a peer held no more than half the total: this tested nothing";
  ASSERT_GT(heldOf(peers[1]), kTotal / 2) << "a peer held no more than half the total: this tested nothing";

  // Read at speed, the replies come whole: neither connection was closed.
  while (peers[0].read < replyFrameBytes || peers[1].read < replyFrameBytes) {
    pollfd ready[2] = {{peers[0].client.fd(), POLLIN, 0}, {peers[1].client.fd(), POLLIN, 0}};
    ASSERT_GT(::poll(ready, 2, kHangMs), 0) << "no more of the replies came";
    for (int i = 0; i < 2; ++i) {
      if (ready[i].revents == 0 || peers[i].read == replyFrameBytes) continue;
      ASSERT_TRUE(peers[i].take(64 * 1024, replyFrameBytes)) << "a peer that was taking its replies was closed";
    }
  }
  EXPECT_EQ(closed.load(), 0);
}

TEST_F(LocalSocketTest, APeerThatClosesAndConnectsAgainIsNeverRefusedForItsOldConnection) {
  // Like the flow source: one connection at a time.
  std::atomic<int> open{0};
  LocalSocketServer::Callbacks callbacks;
  callbacks.admit = [&](LocalSocketServer::ConnectionId, const PeerCredentials&) {
    if (open > 0) return false;
    ++open;
    return true;
  };
  callbacks.closed = [&](LocalSocketServer::ConnectionId) { --open; };
  callbacks.frame = [this](LocalSocketServer::ConnectionId id, Frame frame) {
    server_->send(id, Frame{FrameKind::reply, frame.serial, {}});
  };
  std::string error;
  server_ = LocalSocketServer::listen(path_, callbacks, error);
  ASSERT_TRUE(server_) << error;
  int refused = 0;
  for (int i = 0; i < 2000; ++i) {
    auto client = LocalSocketClient::connect(path_, error);
    ASSERT_TRUE(client) << error;
    if (!client->send(sampleFrame()) || !client->receive(kHangMs)) ++refused;
  }
  EXPECT_EQ(refused, 0);
}

TEST_F(LocalSocketTest, RefusedPeerIsDisconnectedWithCredentialsSeen) {
  std::atomic<pid_t> seenPid{0};
  server_ = startEcho([&](const PeerCredentials& peer) {
    seenPid = peer.pid;
    return false;
  });
  std::string error;
  auto client = LocalSocketClient::connect(path_, error);
  ASSERT_TRUE(client) << error;
  client->send(sampleFrame());
  EXPECT_EQ(framesBeforeTheEnd(*client), 0u) << "the refused connection should be closed";
  EXPECT_EQ(seenPid.load(), ::getpid());
}

TEST_F(LocalSocketTest, ReplacesStaleSocketButNotOtherFilesOrLiveServers) {
  {
    auto first = startEcho();
    ASSERT_TRUE(first);
    std::string error;
    EXPECT_FALSE(LocalSocketServer::listen(path_, {}, error));
    EXPECT_NE(error.find("another server"), std::string::npos) << error;
  }
  // A socket file left behind by a server that died.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  ASSERT_TRUE(std::filesystem::is_socket(path_));
  std::string error;
  EXPECT_TRUE(LocalSocketServer::listen(path_, {}, error)) << error;

  std::string plain = (dir_ / "plain").string();
  { std::FILE* f = std::fopen(plain.c_str(), "w"); std::fclose(f); }
  EXPECT_FALSE(LocalSocketServer::listen(plain, {}, error));
  EXPECT_TRUE(std::filesystem::is_regular_file(plain));
}

// A lone peer that sends part of a large frame and then nothing is closed once
// it has kept the server waiting for the rest as long as allowed, although
// nothing else ever wakes the server.
TEST_F(LocalSocketTest, ALonePeerThatLeavesALargeFrameUnfinishedIsClosedInTime) {
  std::atomic<int> closed{0};
  LocalSocketServer::Callbacks callbacks;
  callbacks.closeUnfinishedAfter = std::chrono::milliseconds(200);
  callbacks.closed = [&](LocalSocketServer::ConnectionId) { ++closed; };
  std::string error;
  server_ = LocalSocketServer::listen(path_, callbacks, error);
  ASSERT_TRUE(server_) << error;
  auto stalled = LocalSocketClient::connect(path_, error);
  ASSERT_TRUE(stalled) << error;
  const std::string frame =
      encodeFrame(Frame{FrameKind::oneway, 1, Message{{"pad", std::string(100 * 1024, 'x')}}});
  ASSERT_TRUE(stalled->sendRaw(frame.substr(0, LocalSocketServer::kInputPerConnection + 10 * 1024)));

  // Only a server that never closes it misses this deadline.
  pollfd ended{stalled->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&ended, 1, kHangMs), 1) << "still open";
  char byte;
  EXPECT_EQ(::read(stalled->fd(), &byte, 1), 0);
  // The only connection: nothing else can be closed.
  EXPECT_TRUE(eventually([&] { return closed == 1; }));
}

}  // namespace
}  // namespace netfilter
