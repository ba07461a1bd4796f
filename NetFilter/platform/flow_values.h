// The key-value reads a network flow offers beyond its typed properties.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace netfilter {

// A value read from a flow by key: none (absent, or of a kind the filter does
// not read), a number or a text.
using FlowValue = std::variant<std::monostate, std::int64_t, std::string>;

// Keys the filter reads: the pid of the process a flow is made on behalf of,
// and the app identifier ("TEAMPREFIX.signing.id") the flow claims.
inline constexpr std::string_view kFlowKeyEffectivePid = "epid";
inline constexpr std::string_view kFlowKeySourceAppIdentifier = "sourceAppIdentifier";

// A flow's keyed values. The provider's flow interface extends this one.
class FlowValues {
 public:
  virtual ~FlowValues() = default;

  // True when the flow offers a value under key at all. A caller asks for the
  // value only after this said true. Any thread; never blocks.
  virtual bool respondsTo(std::string_view key) const = 0;

  // The flow's value under key; std::monostate when it has none or one of
  // another kind. Any thread; never blocks.
  virtual FlowValue value(std::string_view key) const = 0;
};

}  // namespace netfilter
