// The message service as a Unix socket in the user's runtime folder, named after the
// service. A peer is admitted when the code signature of the executable it runs
// satisfies the requirement the channel gives: valid, with the requirement's
// identifier and team.
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "platform/code_identity.h"
#include "platform/linux/local_socket.h"
#include "platform/linux/runtime_paths.h"
#include "platform/message_service.h"

namespace netfilter {

namespace {

// Messages of one connection in hand at once: its next is taken once the last
// has been answered, so it holds at most one reply beyond those it left unread.
constexpr std::size_t kMaxMessagesInHand = 1;
// Messages in hand across all connections; places go to connections in the
// order they became ready, so one with a message waiting is served before any
// other is served again.
constexpr std::size_t kMaxMessagesInHandTotal = 8;
// A peer that takes none of its waiting replies for this long is closed: a
// client that writes everything before it reads would otherwise wait for good.
constexpr std::chrono::seconds kCloseUnreadAfter{10};
// Memory the replies of all peers together may hold; past it, no message is
// taken, and the peers that have taken none of theirs the longest are closed.
constexpr std::size_t kMaxUnreadRepliesTotal = 32 * 1024 * 1024;
// A peer that keeps the rest of a large message from the daemon this long in
// all, while room is kept for it, is closed, and the room goes to the next.
constexpr std::chrono::seconds kCloseUnfinishedAfter{10};

constexpr const char* kRequirementHead = "anchor apple generic and identifier \"";
constexpr const char* kRequirementMiddle = "\" and certificate leaf[subject.OU] = \"";

struct Requirement {
  std::string identifier;
  std::string team;
};

// Reads the one requirement form the control channel makes; anything else admits
// nobody.
std::optional<Requirement> parseRequirement(const std::string& text) {
  const std::string head = kRequirementHead;
  const std::string middle = kRequirementMiddle;
  if (text.size() < head.size() + middle.size() + 1 || text.compare(0, head.size(), head) != 0 ||
      text.back() != '"') {
    return std::nullopt;
  }
  const std::size_t split = text.find(middle, head.size());
  if (split == std::string::npos) return std::nullopt;
  Requirement requirement;
  requirement.identifier = text.substr(head.size(), split - head.size());
  requirement.team = text.substr(split + middle.size(), text.size() - 1 - split - middle.size());
  if (requirement.identifier.find('"') != std::string::npos || requirement.team.find('"') != std::string::npos) {
    return std::nullopt;
  }
  return requirement;
}

bool satisfies(const std::optional<CodeInfo>& code, const Requirement& requirement) {
  return code && (code->status & CodeInfo::kStatusValid) != 0 && code->identifier == requirement.identifier &&
         code->teamIdentifier == requirement.team;
}

// The service and its server live as long as the process, so a connection
// reaches its server for as long as anyone holds it.
class SocketConnection final : public MessageConnection {
 public:
  SocketConnection(LocalSocketServer* server, LocalSocketServer::ConnectionId id) : server_(server), id_(id) {}

  void sendReply(const IncomingMessage& message, const Message& reply) override {
    if (!message.expectsReply) return;
    Frame frame;
    frame.kind = FrameKind::reply;
    frame.serial = message.serial;
    frame.body = reply;
    server_->send(id_, frame);  // does nothing once the connection has closed
  }

  // One of this connection's messages is no longer in hand; it counts among
  // those of all connections until then, also once the connection has closed.
  void finished() { server_->finished(id_); }

 private:
  LocalSocketServer* const server_;
  const LocalSocketServer::ConnectionId id_;
};

// Gives its message's place back to the connection when the last copy goes.
class InHand {
 public:
  explicit InHand(std::shared_ptr<SocketConnection> connection) : connection_(std::move(connection)) {}
  InHand(const InHand&) = delete;
  InHand& operator=(const InHand&) = delete;
  ~InHand() { connection_->finished(); }

 private:
  const std::shared_ptr<SocketConnection> connection_;
};

class LocalMessageService final : public MessageService {
 public:
  std::optional<std::string> listen(const std::string& serviceName, const std::string& requirementText,
                                    Handler handler) override {
    auto path = serviceSocketPath(serviceName, ".sock");
    if (!path) return "no runtime folder for the service socket of " + serviceName;
    auto requirement = parseRequirement(requirementText);

    LocalSocketServer::Callbacks callbacks;
    callbacks.admit = [requirement](LocalSocketServer::ConnectionId, const PeerCredentials& peer) {
      return requirement && satisfies(CodeIdentity::Default().codeForPid(peer.pid), *requirement);
    };
    callbacks.frame = [this, handler](LocalSocketServer::ConnectionId id, Frame frame) {
      LocalSocketServer* server = this->server();
      if (frame.kind == FrameKind::reply) {
        server->close(id);  // peers send messages, never replies
        server->finished(id);
        return;
      }
      std::shared_ptr<SocketConnection> connection;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& slot = connections_[id];
        if (!slot) slot = std::make_shared<SocketConnection>(server, id);
        connection = slot;
      }
      IncomingMessage message;
      message.body = std::move(frame.body);
      message.expectsReply = frame.kind == FrameKind::request;
      message.serial = frame.serial;
      message.inHand = std::make_shared<const InHand>(connection);
      handler(connection, std::move(message));
    };
    callbacks.maxFramesInHand = kMaxMessagesInHand;
    callbacks.maxFramesInHandTotal = kMaxMessagesInHandTotal;
    callbacks.closeUnreadAfter = kCloseUnreadAfter;
    callbacks.maxUnreadOutputTotal = kMaxUnreadRepliesTotal;
    callbacks.closeUnfinishedAfter = kCloseUnfinishedAfter;
    callbacks.closed = [this](LocalSocketServer::ConnectionId id) {
      std::lock_guard<std::mutex> lock(mutex_);
      connections_.erase(id);
    };
    std::string error;
    // Callbacks read server_ through server(), which waits for this assignment.
    std::lock_guard<std::mutex> lock(startMutex_);
    server_ = LocalSocketServer::listen(*path, std::move(callbacks), error);
    if (!server_) return error;
    return std::nullopt;
  }

  void stop() override {
    if (LocalSocketServer* server = this->server()) server->stop();
  }

 private:
  LocalSocketServer* server() {
    std::lock_guard<std::mutex> lock(startMutex_);
    return server_.get();
  }

  std::mutex startMutex_;  // guards server_ while it is being set
  std::mutex mutex_;  // guards connections_
  std::map<LocalSocketServer::ConnectionId, std::shared_ptr<SocketConnection>> connections_;
  std::unique_ptr<LocalSocketServer> server_;
};

}  // namespace

MessageService& MessageService::Default() {
  static MessageService* service = new LocalMessageService();
  return *service;
}

std::optional<std::string> ownTeamIdentifier() {
  auto code = CodeIdentity::Default().codeForPid(static_cast<std::int32_t>(::getpid()));
  if (!code || (code->status & CodeInfo::kStatusValid) == 0) return std::nullopt;
  return code->teamIdentifier;
}

}  // namespace netfilter
