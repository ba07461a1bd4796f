// The answers a content-filter provider gives the system about a flow: one
// for a new flow, one for each delivery of a watched flow's data.
#pragma once

#include <cstdint>

namespace netfilter {

// What the system does with a new flow.
struct NewFlowVerdict {
  enum class Kind {
    allow,       // let through for its whole life; the provider never sees it again
    drop,        // dropped
    filterData,  // let through and watched: data callbacks come as the peeks ask
  };

  // Let the flow through and stop watching it.
  static constexpr NewFlowVerdict allow() { return NewFlowVerdict{Kind::allow}; }
  // Drop the flow.
  static constexpr NewFlowVerdict drop() { return NewFlowVerdict{Kind::drop}; }
  // Let the flow through and call the data callback of a direction that is
  // filtered once that many bytes of it are available.
  static constexpr NewFlowVerdict filterData(bool filterInbound, std::uint64_t peekInboundBytes,
                                             bool filterOutbound, std::uint64_t peekOutboundBytes) {
    return NewFlowVerdict{Kind::filterData, filterInbound, peekInboundBytes, filterOutbound,
                          peekOutboundBytes};
  }

  Kind kind = Kind::allow;
  // Meaningful for filterData only; false and 0 otherwise.
  bool filterInbound = false;
  std::uint64_t peekInboundBytes = 0;
  bool filterOutbound = false;
  std::uint64_t peekOutboundBytes = 0;

  friend constexpr bool operator==(const NewFlowVerdict&, const NewFlowVerdict&) = default;
};

// What the system does with the data of a watched flow in one direction.
struct DataVerdict {
  enum class Kind {
    allow,  // let the rest of this direction through unwatched
    drop,   // drop the flow
    pass,   // let passBytes through, then call again once peekBytes more are available
  };

  static constexpr DataVerdict allow() { return DataVerdict{Kind::allow}; }
  static constexpr DataVerdict drop() { return DataVerdict{Kind::drop}; }
  // Pass passBytes bytes counted from the start of the data of the current
  // callback, then peek at peekBytes more.
  static constexpr DataVerdict pass(std::uint64_t passBytes, std::uint64_t peekBytes) {
    return DataVerdict{Kind::pass, passBytes, peekBytes};
  }

  Kind kind = Kind::allow;
  // Meaningful for pass only; 0 otherwise.
  std::uint64_t passBytes = 0;
  std::uint64_t peekBytes = 0;

  friend constexpr bool operator==(const DataVerdict&, const DataVerdict&) = default;
};

}  // namespace netfilter
