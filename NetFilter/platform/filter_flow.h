// A network flow as the system hands it to the content-filter provider.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "address.h"
#include "platform/flow_values.h"
#include "uuid.h"

namespace netfilter {

// Socket protocol numbers the provider names in its log.
inline constexpr std::int32_t kSocketProtocolTcp = 6;
inline constexpr std::int32_t kSocketProtocolUdp = 17;

// One flow. The system makes it, keeps it alive while it hands it to the
// provider, and the provider keeps it (through a shared pointer) while it
// watches it. All methods are safe to call from any thread at once, never
// block and give the same answer for the flow's whole life. The keyed reads
// come from FlowValues ("epid", "sourceAppIdentifier").
class FilterFlow : public FlowValues {
 public:
  // The flow's identifier; unique among the flows of a run.
  virtual const Uuid& identifier() const = 0;

  // True for a socket flow. Only socket flows are judged; the properties
  // below mean something for socket flows only (a flow of another kind
  // answers none, none, none and 0).
  virtual bool isSocketFlow() const = 0;

  // The audit token of the process that owns the flow's socket (32 bytes when
  // well formed; any length is passed on as the system gave it), or none when
  // the system gave none. The view lives as long as the flow.
  virtual std::optional<std::span<const std::uint8_t>> sourceAppAuditToken() const = 0;

  // The remote endpoint, or none when the system gave none.
  virtual std::optional<Endpoint> remoteEndpoint() const = 0;

  // The remote host name the flow was opened for, or none.
  virtual std::optional<std::string> remoteHostname() const = 0;

  // The socket's protocol number (kSocketProtocolTcp, kSocketProtocolUdp, ...).
  virtual std::int32_t socketProtocol() const = 0;
};

}  // namespace netfilter
