// The filter's only way in from the host application: a local message service
// named in the bundle information, open only to the host application's code
// signed by the extension's own team, serving three operations:
//
//   {"op": "apply", "snapshot": <data>}  -> {"ok", "applied", "seq"} or {"ok": false, "error"}
//   {"op": "clear"}                      -> {"ok": true}
//   {"op": "status"}                     -> {"ok": true, "json": <status JSON>}
//
// Any other op, or none, gets {"ok": false, "error": "unknown op"}. A message
// that expects no reply is ignored without being carried out. Every message of
// every peer is handled on one serial queue, one at a time, in the order the
// queue receives them; the engine relies on that for its installs.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine.h"
#include "filter_provider.h"
#include "platform/bundle_info.h"
#include "platform/message.h"
#include "platform/message_service.h"
#include "platform/work_queue.h"

namespace netfilter {

class ControlChannel {
 public:
  // Label of the queue that handles every connection and message.
  static constexpr std::string_view queueLabel = "com.quillfern.net-filter.control";
  // The host application's identifier when the bundle information names none.
  static constexpr std::string_view defaultHostAppIdentifier = "com.quillfern.app";

  // What the channel uses of its surroundings; each left empty is the
  // process's own: BundleInfo::main(), MessageService::Default(),
  // ownTeamIdentifier(), Engine::shared(), FilterDataProvider::providerState()
  // and a new platform queue labelled queueLabel. Those given by pointer must
  // outlive the channel.
  struct Services {
    const BundleInfo* bundle = nullptr;
    MessageService* messages = nullptr;
    std::function<std::optional<std::string>()> ownTeam;
    Engine* engine = nullptr;
    std::function<FilterDataProvider::State()> providerState;
    std::shared_ptr<WorkQueue> queue;
  };

  // The one channel of the process, made on first use (thread-safe) and never
  // destroyed. It is off until start().
  static ControlChannel& shared();

  ControlChannel();
  explicit ControlChannel(Services services);
  // Work already queued finishes first; messages arriving later are ignored.
  ~ControlChannel();
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

  // Reads the service name and the host application's identifier from the
  // bundle information, builds the peer requirement and starts listening.
  // Without a text "NEMachServiceName" under "NetworkExtension" it logs "no
  // NEMachServiceName: control channel off"; when the requirement cannot be
  // made it logs "cannot read own team id: control channel off"; either way
  // the channel stays off for good. Once listening it logs "control channel
  // listening on <name>". Call once.
  void start();

  // Ends the channel's work, for a stop of the process: the service stops, so
  // that no further message is taken and every peer sees its stream end, and
  // then every message already taken is carried out. So once it returns, every
  // install the channel answered has been handed to the engine, and nothing
  // more will be. Blocks; not from the channel's queue.
  void stop();

  // True once start() has the service listening.
  bool listening() const { return listening_.load(); }

  // The code-signing requirement a peer must satisfy:
  //   anchor apple generic and identifier "<appId>" and certificate leaf[subject.OU] = "<teamId>"
  // with appId defaulting to defaultHostAppIdentifier. Nothing when teamId is
  // absent, empty or holds a character that is not a Unicode letter or
  // number, or when appId holds a character other than a letter, a number,
  // "." or "-" (an empty appId is used as it is). Neither value is changed.
  static std::optional<std::string> peerRequirement(const std::optional<std::string>& appId,
                                                    const std::optional<std::string>& teamId);

  // The text of the error reply to an "apply" without usable snapshot data.
  static const std::string& noSnapshotText();

  // Carries out one request and gives its reply; nothing, and nothing done,
  // when the message expects no reply. Runs on the caller's thread: the
  // listener calls it on the channel's queue, tests may call it directly.
  std::optional<Message> handle(const IncomingMessage& message);

 private:
  struct Core;

  static std::optional<Message> reply(Core& core, const IncomingMessage& message);

  const BundleInfo& bundle_;
  MessageService& messages_;
  std::function<std::optional<std::string>()> ownTeam_;
  // Held strongly here and weakly by the listener, so events that come after
  // the channel is gone are ignored.
  std::shared_ptr<Core> core_;
  std::atomic<bool> listening_{false};
};

}  // namespace netfilter
