#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/message.h"

namespace netfilter {

// A message received from a peer of a MessageService.
struct IncomingMessage {
  Message body;
  // False for a message sent without waiting for an answer.
  bool expectsReply = false;
  // Identifies the message within its connection; a reply carries it back.
  std::uint64_t serial = 0;
  // Keeps the message counted among those its connection has in hand until the
  // last copy of the message goes. Empty for a message that no service read.
  std::shared_ptr<const void> inHand;
};

// One admitted peer connection. Lives as long as anyone holds it; sending on a
// connection whose peer has gone does nothing.
class MessageConnection {
 public:
  virtual ~MessageConnection() = default;

  // Sends `reply` as the answer to `message`. Does nothing when `message` expects no
  // reply. Any thread; never blocks on the peer.
  virtual void sendReply(const IncomingMessage& message, const Message& reply) = 0;
};

// The local message service through which the host application reaches the filter.
class MessageService {
 public:
  using Handler = std::function<void(std::shared_ptr<MessageConnection>, IncomingMessage)>;

  virtual ~MessageService() = default;

  // Starts listening under `serviceName` and keeps listening for the life of the
  // service. Only peers whose code satisfies `requirement` (a code-signing requirement:
  // anchor, identifier and team) are admitted; any other peer is disconnected before
  // its first message is read. Every message of an admitted peer is handed to
  // `handler` on the service's own thread, in the order each connection sent them;
  // the handler should only queue work. A connection is not read while a few of its
  // messages are still in hand (some copy of them lives), nor while its peer leaves
  // too many replies unread, so a peer can neither fill the handler's queue nor make
  // the service hold its replies without bound. Gives an error text when listening
  // fails. Call at most once.
  virtual std::optional<std::string> listen(const std::string& serviceName, const std::string& requirement,
                                            Handler handler) = 0;

  // Stops listening and closes every connection, so that each peer sees its
  // stream end. Once it returns the handler is not called again; messages
  // already handed to it stay with it, and replies to them go nowhere. Blocks
  // until the service's thread has stopped; not from the handler. Does nothing
  // when not listening, or when called again.
  virtual void stop() = 0;

  // The implementation for this machine: a process-wide instance, made on first use.
  static MessageService& Default();
};

// The team identifier in this process's own code signature; nothing when the process
// is unsigned or the signature names no team. Any thread; reads the file system.
std::optional<std::string> ownTeamIdentifier();

}  // namespace netfilter
