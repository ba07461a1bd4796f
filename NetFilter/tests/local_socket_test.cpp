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

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/frame_codec.h"
#include "platform/linux/local_socket.h"
#include "eventually.h"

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
using testing::kHang;

// Waits until `count` stays the same for a moment (within a generous deadline)
// and gives it: for a count that stops at a bound the test does not know.
std::size_t settled(const std::function<std::size_t()>& count) {
  const auto deadline = std::chrono::steady_clock::now() + kHang;
  std::size_t last = count();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::size_t now = count();
    if (now == last) break;
    last = now;
  }
  return last;
}

// Waits until `count` has reached `expected`, and then a moment more, so that
// a count that goes past it shows; gives it.
std::size_t settledAt(const std::function<std::size_t()>& count, std::size_t expected) {
  eventually([&] { return count() >= expected; });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return count();
}

// Waits until the server has read every byte `client` sent; false when it
// did not within kHang.
bool readByServer(const LocalSocketClient& client) {
  return eventually([&] {
    int unread = 0;
    return ::ioctl(client.fd(), SIOCOUTQ, &unread) == 0 && unread == 0;
  });
}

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
    auto reply = client->receive(5000);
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
    EXPECT_FALSE(bad->receive(5000)) << "connection should be closed";
  }
  {
    auto truncated = LocalSocketClient::connect(path_, error);
    ASSERT_TRUE(truncated);
    truncated->sendRaw(encodeFrame(sampleFrame()).substr(0, 7));
  }  // disconnects mid-frame
  auto good = LocalSocketClient::connect(path_, error);
  ASSERT_TRUE(good) << error;
  ASSERT_TRUE(good->send(sampleFrame()));
  auto reply = good->receive(5000);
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
  auto reply = client->receive(5000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(messageString(reply->body, "json").value_or("").size(), 4 * kMaxFrameBytes);

  // A request of that size is still refused.
  Frame big = sampleFrame();
  big.body["snapshot"] = Bytes(4 * kMaxFrameBytes, 'x');
  ASSERT_TRUE(client->sendRaw(encodeFrame(big).substr(0, 4)));
  EXPECT_FALSE(client->receive(5000));
}

TEST_F(LocalSocketTest, AConnectionIsNotReadWhileItsPeerLeavesItsRepliesUnread) {
  constexpr std::size_t kReplyBytes = 64 * 1024;
  // 94 MiB of replies, more than a connection may hold.
  constexpr std::uint64_t kRequests = 1500;
  std::atomic<std::size_t> handed{0};
  LocalSocketServer::Callbacks callbacks;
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

  // Unread replies stop the requests being read: those read filled the stop
  // mark and the socket's own buffers, nowhere near all.
  EXPECT_LT(settled([&] { return handed.load(); }) * kReplyBytes, 16u * 1024 * 1024);

  // Read, they let the rest through: nothing is lost.
  for (std::uint64_t serial = 1; serial <= kRequests; ++serial) {
    auto reply = client->receive(5000);
    if (!reply) {
      ADD_FAILURE() << "connection closed before reply " << serial;
      break;
    }
    EXPECT_EQ(reply->serial, serial);
  }
  ::shutdown(client->fd(), SHUT_RDWR);
  writer.join();
}

TEST_F(LocalSocketTest, AConnectionIsNotReadWhileItHasTheMostFramesInHand) {
  std::mutex mutex;
  std::vector<std::uint64_t> serials;
  std::atomic<LocalSocketServer::ConnectionId> connection{0};
  LocalSocketServer::Callbacks callbacks;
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
  auto handed = [&] {
    std::lock_guard<std::mutex> hold(mutex);
    return serials.size();
  };

  // Each frame given back lets one more through.
  EXPECT_EQ(settledAt(handed, 2), 2u);
  server_->finished(connection);
  EXPECT_EQ(settledAt(handed, 3), 3u);
  for (int i = 0; i < 2; ++i) server_->finished(connection);
  EXPECT_EQ(settledAt(handed, 5), 5u);
  for (int i = 0; i < 2; ++i) server_->finished(connection);
  EXPECT_EQ(settledAt(handed, 6), 6u);

  // Frames given back beyond those in hand count for nothing.
  for (int i = 0; i < 3; ++i) server_->finished(connection);
  Frame more = sampleFrame();
  for (more.serial = 7; more.serial <= 9; ++more.serial) ASSERT_TRUE(client->send(more));
  EXPECT_EQ(settledAt(handed, 8), 8u);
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

  auto reply = client->receive(5000);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(client->receive(5000)) << "the connection should close after its one reply";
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
  callbacks.maxFramesInHand = 1;
  callbacks.maxFramesInHandTotal = 1;
  callbacks.frame = [&](LocalSocketServer::ConnectionId id, Frame frame) { handed.add(id, frame.serial); };
  std::string error;
  server_ = LocalSocketServer::listen(path_, callbacks, error);
  ASSERT_TRUE(server_) << error;

  // Three peers pipeline three frames each, one after the other: the first
  // frame of the first is in hand, those of the others wait.
  std::vector<LocalSocketClient> pipeliners;
  for (int i = 0; i < 3; ++i) {
    auto client = LocalSocketClient::connect(path_, error);
    ASSERT_TRUE(client) << error;
    ASSERT_TRUE(client->sendRaw(framesWithSerials(1, 3)));
    ASSERT_TRUE(readByServer(*client));
    pipeliners.push_back(std::move(*client));
    ASSERT_EQ(settledAt([&] { return handed.count(); }, 1), 1u);
  }
  // A peer that connects later with one frame waits behind those, and passes
  // the next frames of the peers served before it.
  auto late = LocalSocketClient::connect(path_, error);
  ASSERT_TRUE(late) << error;
  Frame frame = sampleFrame();
  frame.serial = 99;
  ASSERT_TRUE(late->send(frame));
  ASSERT_TRUE(readByServer(*late));
  ASSERT_EQ(settledAt([&] { return handed.count(); }, 1), 1u);
  for (std::size_t given = 0; given < 9; ++given) {
    server_->finished(handed.at(given).first);
    ASSERT_EQ(settledAt([&] { return handed.count(); }, given + 2), given + 2);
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
  callbacks.frame = [&](LocalSocketServer::ConnectionId id, Frame frame) { handed.add(id, frame.serial); };
  std::string error;
  server_ = LocalSocketServer::listen(path_, callbacks, error);
  ASSERT_TRUE(server_) << error;
  auto large = [](std::uint64_t serial) {
    return encodeFrame(Frame{FrameKind::oneway, serial, Message{{"pad", std::string(1'100'000, 'x')}}});
  };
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
  // peer's: each once the server has read the start of it, and a moment
  // more for it to ask for room.
  ASSERT_TRUE(early.sendRaw(large(100).substr(0, LocalSocketServer::kInputPerConnection)));
  ASSERT_TRUE(readByServer(early));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  LocalSocketClient late = connect();
  ASSERT_TRUE(late.sendRaw(large(200).substr(0, LocalSocketServer::kInputPerConnection)));
  ASSERT_TRUE(readByServer(late));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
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
  ASSERT_EQ(settledAt([&] { return handed.count(); }, 3), 3u);
  std::vector<std::uint64_t> serials;
  for (std::size_t i = 0; i < handed.count(); ++i) serials.push_back(handed.at(i).second);
  EXPECT_EQ(serials, (std::vector<std::uint64_t>{1, 100, 200}));
}

TEST_F(LocalSocketTest, APeerThatShutsItsWritingEndGetsEveryReply) {
  // Replies come from another thread, a while after each frame.
  std::mutex mutex;
  std::condition_variable wakeWorker;
  std::vector<std::pair<LocalSocketServer::ConnectionId, std::uint64_t>> work;
  bool stop = false;
  std::thread worker([&] {
    std::unique_lock<std::mutex> hold(mutex);
    for (;;) {
      wakeWorker.wait(hold, [&] { return stop || !work.empty(); });
      if (work.empty()) return;
      auto [id, serial] = work.front();
      work.erase(work.begin());
      hold.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      server_->send(id, Frame{FrameKind::reply, serial, {}});
      server_->finished(id);
      hold.lock();
    }
  });
  LocalSocketServer::Callbacks callbacks;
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
    ASSERT_TRUE(client->sendRaw(framesWithSerials(1, count)));
    ASSERT_EQ(::shutdown(client->fd(), SHUT_WR), 0);
    std::uint64_t replies = 0;
    while (auto reply = client->receive(5000)) EXPECT_EQ(reply->serial, ++replies);
    EXPECT_EQ(replies, count);
  }
  {
    std::lock_guard<std::mutex> hold(mutex);
    stop = true;
    wakeWorker.notify_one();
  }
  worker.join();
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

// Reads replies until the connection ends or none comes within a while; how
// many came, and whether it ended.
std::pair<std::size_t, bool> readToEnd(LocalSocketClient& client) {
  std::size_t replies = 0;
  for (;;) {
    pollfd ready{client.fd(), POLLIN, 0};
    if (::poll(&ready, 1, 5000) <= 0) return {replies, false};
    if (!client.receive(5000)) return {replies, true};
    ++replies;
  }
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
    auto reply = reader->receive(5000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->serial, serial);
  }

  // The peer that reads nothing is closed, and has had only what its socket
  // took before that.
  EXPECT_TRUE(eventually([&] { return closed == 1; }));
  const auto [replies, ended] = readToEnd(*stalled);
  EXPECT_TRUE(ended);
  EXPECT_LT(replies, 8u);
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
    auto reply = peer.receive(5000);
    whole.push_back(reply ? messageString(reply->body, "json").value_or("").size() : 0);
  }
  EXPECT_EQ(whole, (std::vector<std::size_t>{0, 0, 0, 2 * 1024 * 1024}));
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
    if (!client->send(sampleFrame()) || !client->receive(5000)) ++refused;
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
  EXPECT_FALSE(client->receive(5000));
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
  ASSERT_EQ(::poll(&ended, 1, 30'000), 1) << "still open";
  char byte;
  EXPECT_EQ(::read(stalled->fd(), &byte, 1), 0);
  EXPECT_EQ(settledAt([&] { return static_cast<std::size_t>(closed.load()); }, 1), 1u);
}

}  // namespace
}  // namespace netfilter
