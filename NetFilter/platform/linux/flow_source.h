// The system's content-filter machinery on Linux: a flow source.
//
// Linux gives a program no flows to judge, so another local process plays the
// system's part: the flow source. It connects to a Unix socket (the service
// socket name with ".flows.sock") and speaks the frame protocol of
// frame_codec.h. One source at a time is admitted, and only when it runs as
// root or as the extension's own user; any other is closed at once, before
// any message.
//
// A source connecting is the system enabling the filter: the provider is
// created by its runtime class name and started. The settings the provider
// applies are pushed to the source (a message that expects no reply):
//   {"event": "settings", "defaultAction": "filterData",
//    "rules": "allow 10.0.0.0/8; allow 100.64.0.0/10; ..."}
// The source sends events that expect a reply:
//   {"event": "newFlow", "id": UUID, "socket": bool (default true),
//    "pid": owning process (its audit token is made from it; absent: none),
//    "remote": IPv4 or IPv6 address, or a host name (absent: no endpoint),
//    "hostname", "protocol", "epid", "sourceAppIdentifier" (each optional)}
//   {"event": "data", "id": UUID, "direction": "inbound"|"outbound", "bytes": N}
//   {"event": "dataComplete", "id": UUID, "direction": "inbound"|"outbound"}
// and gets the provider's verdict:
//   {"verdict": "allow"}  {"verdict": "drop"}
//   {"verdict": "filterData", "filterInbound": true, "peekInboundBytes": 1,
//    "filterOutbound": true, "peekOutboundBytes": 1}
//   {"verdict": "pass", "passBytes": N, "peekBytes": 1}
// or, for an event it cannot read, {"error": text}. Data events of a flow the
// source announced with newFlow use that flow's fields; others are read from
// the event itself. When the provider cuts an open flow the source is told:
//   {"event": "cut", "id": UUID as the source wrote it}
// Events that arrive before the provider's start has completed wait for it,
// as the system hands flows only to a started filter. The source disconnecting
// stops the provider with SystemExtension::stopReasonProviderDisabled. As the
// system never starts a provider before the last one has stopped, a source
// admitted while that stop is still to run gets its provider (and the
// settings) only once it has.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/filter_host.h"
#include "platform/linux/local_socket.h"
#include "platform/message.h"

namespace netfilter::linux_platform {

class FlowSourceServer {
 public:
  // The largest "bytes" count a data event may give.
  static constexpr std::int64_t maxDataBytes = 16 * 1024 * 1024;
  // Open flows remembered for their data events; the oldest is forgotten first.
  static constexpr std::size_t maxOpenFlows = 65536;
  // Events a source may send before the provider has started; one more
  // closes its connection.
  static constexpr std::size_t maxHeldEvents = 65536;

  // Listens on `socketPath` and creates providers of `providerClass` for the
  // sources that connect. Gives nothing and sets `error` when it cannot listen.
  static std::unique_ptr<FlowSourceServer> listen(const std::string& socketPath, std::string providerClass,
                                                  std::string& error);

  // Stops the provider as stopProvider() does, then closes the socket.
  ~FlowSourceServer();
  FlowSourceServer(const FlowSourceServer&) = delete;
  FlowSourceServer& operator=(const FlowSourceServer&) = delete;

  // Stops the running provider with `reason` and waits for its stop, and any
  // earlier provider's stop, to complete; no source is admitted afterwards.
  // Not from a provider callback.
  void stopProvider(std::int64_t reason);

 private:
  class Host;
  class Session;
  class SourceFlow;

  explicit FlowSourceServer(std::string providerClass);

  bool admit(LocalSocketServer::ConnectionId id, const PeerCredentials& peer);
  void opened(LocalSocketServer::ConnectionId id);
  void frame(LocalSocketServer::ConnectionId id, Frame frame);
  void closed(LocalSocketServer::ConnectionId id);
  // Makes and starts the provider of the admitted source's `session`, which
  // has none yet. With mutex_ held, so that a start is always asked for before
  // the stop that follows a disconnect, and a session never gets two.
  void startProvider(const std::shared_ptr<Session>& session);
  // Asks `provider` to stop; stopping_ must already be set. Its completion
  // clears stopping_ and starts the provider of a source admitted meanwhile.
  void requestStop(std::shared_ptr<ContentFilterProvider> provider, std::int64_t reason);

  const std::string providerClass_;

  // Guards every field below.
  std::mutex mutex_;
  bool stopped_ = false;
  // The admitted source, and its session once the connection is open.
  std::optional<LocalSocketServer::ConnectionId> source_;
  PeerCredentials sourcePeer_;
  std::shared_ptr<Session> session_;
  // True from a provider's stop being asked for until its completion has
  // run. The system never starts a provider before the last one has
  // stopped: a source admitted meanwhile waits for its provider until then.
  bool stopping_ = false;
  std::condition_variable stopDone_;

  // Last: destroyed first, so its I/O thread stops before the fields above go.
  std::unique_ptr<LocalSocketServer> server_;
};

}  // namespace netfilter::linux_platform
