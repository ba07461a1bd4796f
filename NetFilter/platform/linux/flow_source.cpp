/*
 * Lets a content filter provider judge the flows that one source at a time reports over a local
 * socket. A connection passes through admit(), opened(), frame() and closed(); opened() makes a
 * Session, which holds frames until the provider's start has completed, then turns each request
 * into a provider call and answers it under the same serial. Host carries settings and cuts the
 * other way, as messages without a reply. A provider starts only once the previous one's stop has
 * completed, which stopping_ tracks. FlowSourceServer's mutex_ is taken before a session's, never
 * after.
 */
#include "platform/linux/flow_source.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "address.h"
#include "platform/linux/code_identity_linux.h"
#include "platform/log.h"
#include "platform/system_extension.h"
#include "uuid.h"

namespace netfilter::linux_platform {

namespace {

// The bytes a data callback is handed. The provider reads only how many there
// are; the source sends a count, so every callback views the same zero pages,
// which calloc leaves untouched until read.
std::span<const std::uint8_t> zeroBytes(std::size_t count) {
  // Allocated on the first call and shared until the process ends. The count asked for must not
  // exceed maxDataBytes, which handleEvent() checks first.
  static const auto* const zeros =
      static_cast<const std::uint8_t*>(std::calloc(FlowSourceServer::maxDataBytes, 1));
  return std::span<const std::uint8_t>(zeros, count);
}

Message errorReply(std::string text) { return Message{{"error", std::move(text)}}; }

Message verdictReply(const NewFlowVerdict& verdict) {
  switch (verdict.kind) {
    case NewFlowVerdict::Kind::allow:
      return Message{{"verdict", std::string("allow")}};
    case NewFlowVerdict::Kind::drop:
      return Message{{"verdict", std::string("drop")}};
    case NewFlowVerdict::Kind::filterData:
      break;
  }
  return Message{{"verdict", std::string("filterData")},
                 {"filterInbound", verdict.filterInbound},
                 {"peekInboundBytes", static_cast<std::int64_t>(verdict.peekInboundBytes)},
                 {"filterOutbound", verdict.filterOutbound},
                 {"peekOutboundBytes", static_cast<std::int64_t>(verdict.peekOutboundBytes)}};
}

// Message integers are signed, so a count above 2^63 - 1 is sent as that maximum: the largest
// 64-bit count goes out as 9223372036854775807, where a plain cast would give -1.
std::int64_t clampToInt64(std::uint64_t value) {
  constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(value > top ? top : value);
}

Message verdictReply(const DataVerdict& verdict) {
  switch (verdict.kind) {
    case DataVerdict::Kind::allow:
      return Message{{"verdict", std::string("allow")}};
    case DataVerdict::Kind::drop:
      return Message{{"verdict", std::string("drop")}};
    case DataVerdict::Kind::pass:
      break;
  }
  return Message{{"verdict", std::string("pass")},
                 {"passBytes", clampToInt64(verdict.passBytes)},
                 {"peekBytes", clampToInt64(verdict.peekBytes)}};
}

std::string actionText(FilterAction action) {
  switch (action) {
    case FilterAction::allow:
      return "allow";
    case FilterAction::filterData:
      return "filterData";
  }
  // An action outside the two named ones is sent as its decimal number.
  return std::to_string(static_cast<std::int32_t>(action));
}

Message settingsEvent(const FilterSettings& settings) {
  std::string rules;
  for (const FilterNetworkRule& rule : settings.rules) {
    if (!rules.empty()) rules += "; ";
    rules += actionText(rule.action) + " " + rule.address + "/" + std::to_string(rule.prefix);
  }
  return Message{{"event", std::string("settings")},
                 {"defaultAction", actionText(settings.defaultAction)},
                 {"rules", rules}};
}

Endpoint endpointFor(const std::string& remote) {
  auto address = Address::fromText(remote);
  // Text that does not parse as an address is taken for a host name, so this step never refuses an
  // event.
  if (!address) return Endpoint::hostName(remote);
  if (address->isV4()) {
    const std::uint32_t v = address->v4Value();
    // Most significant byte first: 0xC0A80102 becomes 192, 168, 1, 2.
    return Endpoint::ipv4({static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                           static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
  }
  const U128 v = address->v6Value();
  std::array<std::uint8_t, 16> bytes{};
  for (int i = 0; i < 8; ++i) {
    // The shift falls from 56 to 0, so the top byte of hi lands in bytes[0] and its lowest in
    // bytes[7], while lo fills bytes[8] to bytes[15] in the same way.
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v.hi >> (56 - 8 * i));
    bytes[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(v.lo >> (56 - 8 * i));
  }
  return Endpoint::ipv6(bytes);
}

// True when `key` is absent or holds a value of type T.
template <class T>
bool absentOr(const Message& event, const char* key) {
  auto it = event.find(key);
  return it == event.end() || std::holds_alternative<T>(it->second);
}

}  // namespace

// A flow as the source described it in its newFlow event (or, for a flow the
// source never announced, in a data event).
class FlowSourceServer::SourceFlow final : public FilterFlow {
 public:
  // Reads the flow's fields; nothing, with `error` set, when one has the wrong
  // type or value.
  static std::shared_ptr<SourceFlow> fromEvent(const Message& event, std::string& error) {
    const std::string idText = messageString(event, "id").value_or("");
    auto id = Uuid::parse(idText);
    if (!id) {
      error = "bad id";
      return nullptr;
    }
    // Checked before any of these fields is read, so that a wrongly typed one earns an error reply
    // and the reads below need only tell present from absent.
    const bool typesFit = absentOr<bool>(event, "socket") && absentOr<std::int64_t>(event, "pid") &&
                          absentOr<std::string>(event, "remote") && absentOr<std::string>(event, "hostname") &&
                          absentOr<std::int64_t>(event, "protocol") && absentOr<std::int64_t>(event, "epid") &&
                          absentOr<std::string>(event, "sourceAppIdentifier");
    if (!typesFit) {
      error = "bad field type";
      return nullptr;
    }

    // The constructor is private, which std::make_shared could not reach.
    auto flow = std::shared_ptr<SourceFlow>(new SourceFlow(*id, idText));
    flow->socket_ = messageBool(event, "socket").value_or(true);
    if (auto pid = messageInt(event, "pid")) {
      // The token is taken now, while the process owns the socket; a later
      // process with the same pid does not match it.
      if (*pid > 0 && *pid <= std::numeric_limits<std::int32_t>::max()) {
        // Having no token is not an error: a pid of 0, one above 2147483647 or one whose process
        // has gone still gives a flow, and sourceAppAuditToken() then returns nothing.
        if (auto token = auditTokenForPid(static_cast<std::int32_t>(*pid))) {
          flow->token_.assign(token->begin(), token->end());
          flow->hasToken_ = true;
        }
      }
    }
    if (auto remote = messageString(event, "remote")) flow->endpoint_ = endpointFor(*remote);
    flow->hostname_ = messageString(event, "hostname");
    const std::int64_t protocol = messageInt(event, "protocol").value_or(0);
    // Tested before the narrowing cast, which would turn 2147483648 into a negative protocol
    // instead of an error.
    if (protocol < std::numeric_limits<std::int32_t>::min() || protocol > std::numeric_limits<std::int32_t>::max()) {
      error = "bad protocol";
      return nullptr;
    }
    flow->protocol_ = static_cast<std::int32_t>(protocol);
    flow->epid_ = messageInt(event, "epid");
    flow->sourceAppIdentifier_ = messageString(event, "sourceAppIdentifier");
    return flow;
  }

  // The id in the source's own spelling, which is the key in flows_ and what a cut event sends
  // back.
  const std::string& idText() const { return idText_; }

  // Marks a direction complete; true once both are.
  bool complete(bool inbound) {
    (inbound ? inboundDone_ : outboundDone_).store(true);
    // A repeated completion of one direction does not count for the other: inbound twice is still
    // false until outbound is done. A flow built afresh from a dataComplete event starts with
    // neither done, so it returns false here.
    return inboundDone_.load() && outboundDone_.load();
  }

  const Uuid& identifier() const override { return id_; }
  bool isSocketFlow() const override { return socket_; }
  // The span views token_, so it is valid only as long as the flow is. A flow that is not a socket
  // flow hides its token, endpoint and hostname and reports protocol 0, even when the event
  // carried them.
  std::optional<std::span<const std::uint8_t>> sourceAppAuditToken() const override {
    if (!socket_ || !hasToken_) return std::nullopt;
    return std::span<const std::uint8_t>(token_);
  }
  std::optional<Endpoint> remoteEndpoint() const override { return socket_ ? endpoint_ : std::nullopt; }
  std::optional<std::string> remoteHostname() const override { return socket_ ? hostname_ : std::nullopt; }
  std::int32_t socketProtocol() const override { return socket_ ? protocol_ : 0; }

  // Agrees with value(): a key answers true here exactly when value() has something other than
  // monostate for it. Unlike the getters above, neither depends on socket_.
  bool respondsTo(std::string_view key) const override {
    if (key == kFlowKeyEffectivePid) return epid_.has_value();
    if (key == kFlowKeySourceAppIdentifier) return sourceAppIdentifier_.has_value();
    return false;
  }
  FlowValue value(std::string_view key) const override {
    if (key == kFlowKeyEffectivePid && epid_) return *epid_;
    if (key == kFlowKeySourceAppIdentifier && sourceAppIdentifier_) return *sourceAppIdentifier_;
    return std::monostate{};
  }

 private:
  SourceFlow(Uuid id, std::string idText) : id_(id), idText_(std::move(idText)) {}

  const Uuid id_;
  const std::string idText_;
  bool socket_ = true;
  bool hasToken_ = false;
  std::vector<std::uint8_t> token_;
  std::optional<Endpoint> endpoint_;
  std::optional<std::string> hostname_;
  std::int32_t protocol_ = 0;
  std::optional<std::int64_t> epid_;
  std::optional<std::string> sourceAppIdentifier_;
  std::atomic<bool> inboundDone_{false};
  std::atomic<bool> outboundDone_{false};
};

// One connected source: its provider, the flows it announced, and the events
// held until the provider has started. Outlives the connection only while a
// provider callback still holds it; sends after detach() go nowhere.
class FlowSourceServer::Session final : public std::enable_shared_from_this<Session> {
 public:
  Session(LocalSocketServer* server, LocalSocketServer::ConnectionId id) : server_(server), id_(id) {}

  void setProvider(std::shared_ptr<ContentFilterProvider> provider) {
    std::lock_guard<std::mutex> hold(mutex_);
    provider_ = std::move(provider);
  }

  std::shared_ptr<ContentFilterProvider> provider() {
    std::lock_guard<std::mutex> hold(mutex_);
    return provider_;
  }

  // A frame from the source, on the I/O thread.
  void receive(Frame frame) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (!open_) {
        // A source that sends more than maxHeldEvents frames before the provider is ready is
        // disconnected; dropping just the one frame would leave its request without a reply.
        if (held_.size() >= maxHeldEvents) {
          if (server_ != nullptr) server_->close(id_);
          return;
        }
        held_.push_back(std::move(frame));
        return;
      }
    }
    // Runs after mutex_ is released, because process() takes it again to fetch the provider and to
    // send.
    process(frame);
  }

  // The provider's start has completed: the held events are answered in
  // order, then later ones as they come. Any thread.
  void started() {
    for (;;) {
      std::vector<Frame> batch;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        if (held_.empty()) {
          // Only now may the I/O thread answer directly: every earlier event
          // has been answered.
          open_ = true;
          return;
        }
        // The batch is answered without the lock while open_ is still false, so frames arriving
        // meanwhile queue up in held_ and keep their order. With frames 1 and 2 held and 3
        // arriving during their answers, the second pass answers 3 and the third finds nothing and
        // opens the session.
        batch.swap(held_);
      }
      for (Frame& frame : batch) process(frame);
    }
  }

  // Sends a message that expects no reply. False when the source is gone.
  bool push(Message body) { return send(Frame{FrameKind::oneway, 0, std::move(body)}); }

  void forget(const std::string& idText) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = flows_.find(idText);
    if (it == flows_.end()) return;
    flowOrder_.erase(it->second.first);
    flows_.erase(it);
  }

  // The source or the server is going: nothing more is sent or remembered.
  void detach() {
    std::lock_guard<std::mutex> hold(mutex_);
    server_ = nullptr;
    held_.clear();
    flows_.clear();
    flowOrder_.clear();
  }

 private:
  bool send(const Frame& frame) {
    std::lock_guard<std::mutex> hold(mutex_);
    return server_ != nullptr && server_->send(id_, frame);
  }

  void process(const Frame& frame) {
    // A source sends events that expect a verdict; anything else is ignored.
    if (frame.kind != FrameKind::request) return;
    // Copied out so that the provider is called without mutex_ held: it may call cutFlow() from
    // inside its own callback, and that takes the same mutex.
    std::shared_ptr<ContentFilterProvider> provider;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      provider = provider_;
    }
    Frame reply;
    reply.kind = FrameKind::reply;
    reply.serial = frame.serial;
    reply.body = provider ? handleEvent(*provider, frame.body) : errorReply("no provider");
    send(reply);
  }

  Message handleEvent(ContentFilterProvider& provider, const Message& event) {
    const std::string kind = messageString(event, "event").value_or("");
    std::string error;
    if (kind == "newFlow") {
      auto flow = SourceFlow::fromEvent(event, error);
      if (!flow) return errorReply(error);
      const NewFlowVerdict verdict = provider.handleNewFlow(flow);
      // Only a flow whose data is to be filtered is kept. Any other verdict also drops an earlier
      // flow announced under the same id, so that later data events cannot be matched to it.
      if (verdict.kind == NewFlowVerdict::Kind::filterData) {
        remember(flow);
      } else {
        forget(flow->idText());
      }
      return verdictReply(verdict);
    }
    if (kind != "data" && kind != "dataComplete") return errorReply("unknown event");

    const std::string direction = messageString(event, "direction").value_or("");
    if (direction != "inbound" && direction != "outbound") return errorReply("bad direction");
    const bool inbound = direction == "inbound";
    const std::string idText = messageString(event, "id").value_or("");
    std::shared_ptr<SourceFlow> flow = openFlow(idText);
    // A flow that was never announced, or has been forgotten, is rebuilt from the fields of this
    // event. It is not remembered, so each further event for it builds another one and takes the
    // audit token anew.
    if (!flow) flow = SourceFlow::fromEvent(event, error);
    if (!flow) return errorReply(error);

    if (kind == "dataComplete") {
      const DataVerdict verdict =
          inbound ? provider.handleInboundDataComplete(flow) : provider.handleOutboundDataComplete(flow);
      // Forgotten only after the provider has answered, and only when the other direction has
      // completed too; until then data events for that other direction still find the same flow
      // object.
      if (flow->complete(inbound)) forget(idText);
      return verdictReply(verdict);
    }
    auto bytes = messageInt(event, "bytes");
    // Keeps the view inside the shared zero buffer: 0 gives an empty view, maxDataBytes the whole
    // buffer, and one byte more is refused.
    if (!bytes || *bytes < 0 || *bytes > maxDataBytes) return errorReply("bad bytes");
    const auto data = zeroBytes(static_cast<std::size_t>(*bytes));
    const DataVerdict verdict =
        inbound ? provider.handleInboundData(flow, 0, data) : provider.handleOutboundData(flow, 0, data);
    if (verdict.kind == DataVerdict::Kind::drop) forget(idText);
    return verdictReply(verdict);
  }

  std::shared_ptr<SourceFlow> openFlow(const std::string& idText) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = flows_.find(idText);
    return it == flows_.end() ? nullptr : it->second.second;
  }

  void remember(const std::shared_ptr<SourceFlow>& flow) {
    std::lock_guard<std::mutex> hold(mutex_);
    // After detach() nothing may be stored again, even when a provider call that began earlier
    // returns now.
    if (server_ == nullptr) return;
    auto it = flows_.find(flow->idText());
    if (it != flows_.end()) {
      // An id announced again gets a new order number and counts as the newest. Its old number
      // must go too, or it would later evict the new flow in the old one's place.
      flowOrder_.erase(it->second.first);
      flows_.erase(it);
    }
    if (flows_.size() >= maxOpenFlows) {
      // The smallest order number is the earliest announcement, so age counts, not use: with 4, 5
      // and 9 open, 4 goes even if it is the busiest.
      auto oldest = flowOrder_.begin();
      // This erase comes first because the key it uses is stored in the flowOrder_ entry that the
      // next line destroys.
      flows_.erase(oldest->second);
      flowOrder_.erase(oldest);
    }
    const std::uint64_t order = nextFlowOrder_++;
    flows_.emplace(flow->idText(), std::make_pair(order, flow));
    flowOrder_.emplace(order, flow->idText());
  }

  // Guards every field below. Held while sending: the server never calls
  // back into a session while it holds its own lock.
  std::mutex mutex_;
  // Not owned. detach() clears it under mutex_, so a provider callback that still holds the
  // session cannot reach the socket server after that.
  LocalSocketServer* server_;
  const LocalSocketServer::ConnectionId id_;
  std::shared_ptr<ContentFilterProvider> provider_;
  // False until started() has found held_ empty; it never turns false again.
  bool open_ = false;
  std::vector<Frame> held_;
  // Open flows by the id text the source gave, with their arrival order for
  // forgetting the oldest.
  std::map<std::string, std::pair<std::uint64_t, std::shared_ptr<SourceFlow>>> flows_;
  // The reverse of flows_: both maps gain and lose entries together under mutex_, so every open
  // flow has exactly one order number here.
  std::map<std::uint64_t, std::string> flowOrder_;
  std::uint64_t nextFlowOrder_ = 0;
};

// What the provider asks of the system, carried to the session's source.
class FlowSourceServer::Host final : public FilterHost {
 public:
  explicit Host(std::weak_ptr<Session> session) : session_(std::move(session)) {}

  void applySettings(const FilterSettings& settings, ApplyCompletion completion) override {
    auto session = session_.lock();
    const bool sent = session && session->push(settingsEvent(settings));
    // The completion runs before this method returns. Success means the message was handed over
    // for sending, not that the source has acted on it, since no reply is expected.
    completion(sent ? std::nullopt : std::optional<std::string>("the flow source is gone"));
  }

  void cutFlow(const FilterFlow& flow) override {
    auto session = session_.lock();
    if (!session) return;
    const auto* ours = dynamic_cast<const SourceFlow*>(&flow);
    // A flow made here goes back under the source's own id text; any other FilterFlow can only be
    // named by the text of its identifier.
    const std::string idText = ours ? ours->idText() : flow.identifier().text();
    session->forget(idText);
    session->push(Message{{"event", std::string("cut")}, {"id", idText}});
  }

 private:
  // Weak because the session holds the provider and the provider is given this host: a shared
  // pointer here could keep all of them alive in a circle.
  const std::weak_ptr<Session> session_;
};

std::unique_ptr<FlowSourceServer> FlowSourceServer::listen(const std::string& socketPath, std::string providerClass,
                                                           std::string& error) {
  std::unique_ptr<FlowSourceServer> self(new FlowSourceServer(std::move(providerClass)));
  FlowSourceServer* raw = self.get();
  LocalSocketServer::Callbacks callbacks;
  callbacks.admit = [raw](LocalSocketServer::ConnectionId id, const PeerCredentials& peer) {
    return raw->admit(id, peer);
  };
  callbacks.opened = [raw](LocalSocketServer::ConnectionId id) { raw->opened(id); };
  callbacks.frame = [raw](LocalSocketServer::ConnectionId id, Frame frame) { raw->frame(id, std::move(frame)); };
  callbacks.closed = [raw](LocalSocketServer::ConnectionId id) { raw->closed(id); };
  // The callbacks may run before listen() returns; they use server_ only
  // under mutex_, which is held until it is set.
  std::lock_guard<std::mutex> hold(raw->mutex_);
  raw->server_ = LocalSocketServer::listen(socketPath, std::move(callbacks), error);
  // The guard is declared after self, so it releases mutex_ before self is destroyed; the
  // destructor locks that mutex itself.
  if (!raw->server_) return nullptr;
  return self;
}

FlowSourceServer::FlowSourceServer(std::string providerClass) : providerClass_(std::move(providerClass)) {}

FlowSourceServer::~FlowSourceServer() {
  // Returns only when no provider stop is under way, because the completion of a stop uses this
  // object.
  stopProvider(SystemExtension::stopReasonUserInitiated);
  // Stops the I/O thread before the fields its callbacks use go away.
  std::unique_ptr<LocalSocketServer> server;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    server = std::move(server_);
  }
  // Destroyed outside mutex_: a callback on the I/O thread may be waiting for that mutex, and
  // waiting for the thread while holding it would never end.
  server.reset();
}

bool FlowSourceServer::admit(LocalSocketServer::ConnectionId id, const PeerCredentials& peer) {
  // Only root or the user this process runs as may be the source.
  if (peer.uid != 0 && peer.uid != ::geteuid()) return false;
  std::lock_guard<std::mutex> hold(mutex_);
  if (stopped_ || source_) return false;
  // The place is claimed here, not in opened(), so a second connection arriving between the two is
  // already refused.
  source_ = id;
  sourcePeer_ = peer;
  return true;
}

void FlowSourceServer::opened(LocalSocketServer::ConnectionId id) {
  std::shared_ptr<Session> session;
  PeerCredentials peer;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // The server may have been stopped since admit(), which empties source_; no session is made
    // then.
    if (source_ != id || server_ == nullptr) return;
    session = std::make_shared<Session>(server_.get(), id);
    session_ = session;
    peer = sourcePeer_;
  }
  log().info("flow source connected: pid " + std::to_string(peer.pid) + ", uid " + std::to_string(peer.uid));
  std::lock_guard<std::mutex> hold(mutex_);
  // While the last source's provider is still stopping, this one's provider
  // is started by that stop's completion, which may also have run since the
  // lock was last held.
  if (session_ == session && !stopping_ && !session->provider()) startProvider(session);
}

// Called with mutex_ held. The start completion may run at once inside startFilter(), which works
// because started() takes only the session's mutex.
void FlowSourceServer::startProvider(const std::shared_ptr<Session>& session) {
  auto provider = ProviderClasses::make(providerClass_, std::make_shared<Host>(session));
  if (!provider) {
    log().error("no provider class " + providerClass_ + ": flow source refused");
    if (server_ != nullptr && source_) server_->close(*source_);
    return;
  }
  // Set before the start, since a completion that runs at once answers the held events, and
  // without a provider each would get an error reply.
  session->setProvider(provider);
  std::weak_ptr<Session> weak = session;
  provider->startFilter([weak](std::optional<std::string> error) {
    // A failed start is logged, and the session opens all the same, so the held events go to the
    // provider rather than wait for ever.
    if (error) log().error("provider did not start: " + *error);
    if (auto held = weak.lock()) held->started();
  });
}

// Must be called without mutex_ held, as the completion locks it and may run inside stopFilter().
void FlowSourceServer::requestStop(std::shared_ptr<ContentFilterProvider> provider, std::int64_t reason) {
  // The completion keeps the provider until its stop has run.
  provider->stopFilter(reason, [this, provider] {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = false;
    // Notified under mutex_, so a waiting stopProvider(), and the destructor behind it, cannot go
    // on until this completion is done with the fields.
    stopDone_.notify_all();
    // A source that connected during the stop has a session without a provider, because opened()
    // left the start to this point.
    if (!stopped_ && session_ && !session_->provider()) startProvider(session_);
  });
}

void FlowSourceServer::frame(LocalSocketServer::ConnectionId id, Frame frame) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (source_ != id) return;
    // The shared copy keeps the session alive while the provider handles the frame outside mutex_,
    // even if the connection closes meanwhile.
    session = session_;
  }
  if (session) session->receive(std::move(frame));
}

void FlowSourceServer::closed(LocalSocketServer::ConnectionId id) {
  std::shared_ptr<Session> session;
  std::shared_ptr<ContentFilterProvider> provider;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // A connection that stopProvider() has already let go of ends here, so its provider is not
    // stopped a second time.
    if (source_ != id) return;
    source_.reset();
    session = std::move(session_);
    if (session) provider = session->provider();
    // Set under the same lock that frees source_, so a source admitted right afterwards sees the
    // stop pending and does not start a second provider beside the old one.
    if (provider) stopping_ = true;
  }
  log().info("flow source disconnected");
  if (!session) return;
  // Detached before the stop, so anything the provider sends while stopping goes nowhere.
  session->detach();
  if (provider) requestStop(std::move(provider), SystemExtension::stopReasonProviderDisabled);
}

void FlowSourceServer::stopProvider(std::int64_t reason) {
  std::shared_ptr<Session> session;
  std::shared_ptr<ContentFilterProvider> provider;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Never cleared: from here on admit() refuses every connection and a finished stop starts no
    // new provider.
    stopped_ = true;
    if (source_ && server_) server_->close(*source_);
    source_.reset();
    session = std::move(session_);
    if (session) provider = session->provider();
    if (provider) stopping_ = true;
  }
  if (session) session->detach();
  if (provider) requestStop(std::move(provider), reason);
  std::unique_lock<std::mutex> hold(mutex_);
  // Also waits for a stop that closed() began earlier; with none under way it returns at once.
  stopDone_.wait(hold, [this] { return !stopping_; });
}

}  // namespace netfilter::linux_platform
