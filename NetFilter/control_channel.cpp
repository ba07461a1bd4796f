/*
 * Takes requests from the host application off a message service and turns each into one engine
 * call and one reply. start() builds the condition a peer must meet and registers a listener. The
 * listener only moves a message onto the work queue, where reply() picks the operation, calls the
 * engine and fills in the answer. The channel and the listener share one Core, which the channel
 * owns. Construct first, then start(), then stop() to finish what was queued.
 */
#include "control_channel.h"

#include <utf8proc.h>

#include <utility>

#include "platform/log.h"
#include "rules.h"

namespace netfilter {

// What a message needs once the listener is registered, kept apart from the channel so that
// reply() works without a ControlChannel. The engine is held by reference, so Core does not keep
// it alive.
struct ControlChannel::Core {
  Engine& engine;
  std::function<FilterDataProvider::State()> providerState;
  std::shared_ptr<WorkQueue> queue;
};

namespace {

// True when `text` is valid UTF-8 and every character in it is a Unicode
// letter or number, or one of `extra` (ASCII only).
bool onlyLettersAndNumbers(const std::string& text, std::string_view extra) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    // Zero or a negative length means an invalid or cut-off sequence; stopping here also keeps the
    // loop from standing still.
    if (n <= 0) return false;
    p += n;
    left -= n;
    // The range test must come before the cast, which keeps only the low byte: U+202E would become
    // 0x2E and pass as ".".
    if (c < 0x80 && extra.find(static_cast<char>(c)) != std::string_view::npos) continue;
    switch (utf8proc_category(c)) {
      case UTF8PROC_CATEGORY_LU:
      case UTF8PROC_CATEGORY_LL:
      case UTF8PROC_CATEGORY_LT:
      case UTF8PROC_CATEGORY_LM:
      case UTF8PROC_CATEGORY_LO:
      case UTF8PROC_CATEGORY_ND:
      case UTF8PROC_CATEGORY_NL:
      case UTF8PROC_CATEGORY_NO:
        break;
      default:
        return false;
    }
  }
  return true;
}

// Compact JSON, keys ascending (the engine's objects keep them sorted).
std::string statusText(const nlohmann::json& status) {
  try {
    // Invalid UTF-8 is replaced here; with the library's default handler, dump() would throw on
    // it.
    return status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return "{}";
  }
}

}  // namespace

ControlChannel& ControlChannel::shared() {
  static ControlChannel* const instance = new ControlChannel();
  return *instance;
}

ControlChannel::ControlChannel() : ControlChannel(Services{}) {}

// Each default is evaluated only when its service was left empty, so passing an engine means
// Engine::shared() is not created here.
ControlChannel::ControlChannel(Services services)
    : bundle_(services.bundle ? *services.bundle : BundleInfo::main()),
      messages_(services.messages ? *services.messages : MessageService::Default()),
      ownTeam_(services.ownTeam ? std::move(services.ownTeam) : std::function(ownTeamIdentifier)),
      core_(std::make_shared<Core>(Core{
          services.engine ? *services.engine : Engine::shared(),
          services.providerState ? std::move(services.providerState)
                                 : std::function(FilterDataProvider::providerState),
          services.queue ? std::move(services.queue)
                         : std::shared_ptr<WorkQueue>(WorkQueue::create(std::string(queueLabel))),
      })) {}

ControlChannel::~ControlChannel() {
  // Draining comes before the reset because queued tasks hold Core weakly: with Core gone they
  // would return without a reply. The local pointer keeps the queue alive past the reset.
  std::shared_ptr<WorkQueue> queue = core_->queue;
  queue->drain();
  core_.reset();
}

const std::string& ControlChannel::noSnapshotText() {
  static const std::string text = "no snapshot, or larger than " + std::to_string(RuleSet::maxBytes) + " bytes";
  return text;
}

std::optional<std::string> ControlChannel::peerRequirement(const std::optional<std::string>& appId,
                                                           const std::optional<std::string>& teamId) {
  // Both values end up between double quotes in the requirement, so a quote in either would end
  // its string early: a team id of A"B gives nothing. Empty is tested separately because the
  // character check accepts an empty text.
  if (!teamId || teamId->empty() || !onlyLettersAndNumbers(*teamId, "")) return std::nullopt;
  const std::string host = appId ? *appId : std::string(defaultHostAppIdentifier);
  if (!onlyLettersAndNumbers(host, ".-")) return std::nullopt;
  return "anchor apple generic and identifier \"" + host + "\" and certificate leaf[subject.OU] = \"" + *teamId +
         "\"";
}

void ControlChannel::start() {
  auto serviceName = bundle_.string({"NetworkExtension", "NEMachServiceName"});
  if (!serviceName) {
    log().error("no NEMachServiceName: control channel off");
    return;
  }
  auto requirement = peerRequirement(bundle_.string({"QFHostAppIdentifier"}), ownTeam_());
  if (!requirement) {
    log().error("cannot read own team id: control channel off");
    return;
  }
  std::weak_ptr<Core> weak = core_;
  auto failed = messages_.listen(*serviceName, *requirement,
                                 [weak](std::shared_ptr<MessageConnection> connection, IncomingMessage message) {
                                   auto core = weak.lock();
                                   if (!core) return;
                                   // The task captures the weak pointer, not the locked one, since
                                   // Core owns the queue and a waiting task would otherwise keep
                                   // both alive. The connection is captured so it still exists
                                   // when the reply is sent.
                                   core->queue->async([weak, connection = std::move(connection),
                                                       message = std::move(message)] {
                                     auto held = weak.lock();
                                     if (!held) return;
                                     if (auto reply = ControlChannel::reply(*held, message)) {
                                       connection->sendReply(message, *reply);
                                     }
                                   });
                                 });
  if (failed) {
    log().error("control channel off: " + *failed);
    return;
  }
  listening_ = true;
  log().info("control channel listening on " + *serviceName);
}

void ControlChannel::stop() {
  // Stopping the service first means nothing new is queued behind the drain. The drain covers the
  // engine calls, not the snapshot writes, which the engine hands to its store's queue.
  messages_.stop();
  core_->queue->drain();
}

// Bypasses the queue, so a caller must not overlap it with messages from the listener: the
// engine's installs may not run concurrently.
std::optional<Message> ControlChannel::handle(const IncomingMessage& message) { return reply(*core_, message); }

std::optional<Message> ControlChannel::reply(Core& core, const IncomingMessage& message) {
  if (!message.expectsReply) return std::nullopt;
  Message reply;
  const std::string op = messageString(message.body, "op").value_or("");
  if (op == "apply") {
    auto snapshot = messageData(message.body, "snapshot");
    // Exactly maxBytes still passes. A refusal here never reaches the engine, so unlike a parse
    // error it does not show up as the status's "error".
    if (!snapshot || snapshot->size() > RuleSet::maxBytes) {
      reply["ok"] = false;
      reply["error"] = noSnapshotText();
      return reply;
    }
    auto result = core.engine.apply(
        std::string_view(reinterpret_cast<const char*>(snapshot->data()), snapshot->size()));
    if (!result) {
      reply["ok"] = false;
      reply["error"] = result.error().description();
      return reply;
    }
    // "ok" means the snapshot was readable, not that it was installed. With seq 7 in force,
    // sending 7 again gives applied false and seq 7; sending 8 gives applied true and seq 8.
    reply["ok"] = true;
    reply["applied"] = result->kind == Engine::Applied::Kind::applied;
    reply["seq"] = result->seq;
  } else if (op == "clear") {
    // The next "apply" is compared with the empty set's seq, no longer with that of the rules just
    // removed.
    core.engine.clear();
    reply["ok"] = true;
  } else if (op == "status") {
    // The provider's flags are read, and their lock released, before the
    // engine takes its own.
    const FilterDataProvider::State state = core.providerState();
    reply["ok"] = true;
    reply["json"] = statusText(core.engine.status(state.running, state.filtering));
  } else {
    reply["ok"] = false;
    reply["error"] = std::string("unknown op");
  }
  return reply;
}

}  // namespace netfilter
