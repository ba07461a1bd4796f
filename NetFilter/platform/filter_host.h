// The system's side of a content filter: the settings that decide which flows
// reach the provider, the host a provider talks back to, the callbacks the
// system makes on a provider, and the table of provider classes by which the
// system creates one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/filter_flow.h"
#include "platform/filter_verdict.h"

namespace netfilter {

// What the system does with the flows a filter rule matches (the numbers are
// the system's own action codes).
enum class FilterAction : std::int32_t {
  allow = 1,       // let through without asking the provider
  filterData = 4,  // hand to the provider's new-flow callback
};

// One filter rule: flows of any protocol, in any direction, whose remote
// address lies in address/prefix (address as text, e.g. "10.0.0.0" and 8).
struct FilterNetworkRule {
  std::string address;
  int prefix = 0;
  FilterAction action = FilterAction::allow;

  friend bool operator==(const FilterNetworkRule&, const FilterNetworkRule&) = default;
};

// The settings a provider applies: the rules, tried in order, and the action
// for every flow that no rule matches.
struct FilterSettings {
  std::vector<FilterNetworkRule> rules;
  FilterAction defaultAction = FilterAction::filterData;

  friend bool operator==(const FilterSettings&, const FilterSettings&) = default;
};

// What a provider can ask of the system. Safe to call from any thread.
class FilterHost {
 public:
  // Gets an optional error text: none when the settings were applied.
  using ApplyCompletion = std::function<void(std::optional<std::string> error)>;

  virtual ~FilterHost() = default;

  // Hands the settings to the system and returns without waiting for it.
  // `completion` is called exactly once, on any thread, possibly before this
  // returns, with the system's error text when it refused the settings.
  virtual void applySettings(const FilterSettings& settings, ApplyCompletion completion) = 0;

  // Cuts an open, watched flow: the system drops it in both directions. Does
  // not wait for the flow's data callbacks; a flow already gone is ignored.
  virtual void cutFlow(const FilterFlow& flow) = 0;
};

// The callbacks the system makes on a content-filter provider. The flow and
// data callbacks come on the system's threads, concurrently with each other
// and with start and stop; for one flow, its new-flow callback returns before
// any data callback of that flow starts.
class ContentFilterProvider {
 public:
  using StartCompletion = std::function<void(std::optional<std::string> error)>;
  using StopCompletion = std::function<void()>;

  virtual ~ContentFilterProvider() = default;

  // Starts filtering. Returns at once; `completion` is called once, on any
  // thread, with an error text when filtering could not start.
  virtual void startFilter(StartCompletion completion) = 0;

  // Stops filtering for the system's reason code. Returns at once;
  // `completion` is called once, on any thread, when the stop is done.
  virtual void stopFilter(std::int64_t reason, StopCompletion completion) = 0;

  // A new flow: the verdict decides whether it goes through, and whether the
  // provider sees its data.
  virtual NewFlowVerdict handleNewFlow(const std::shared_ptr<FilterFlow>& flow) = 0;

  // Data of a watched flow, in one direction: the bytes from
  // readBytesStartOffset (counted from the start of that direction) onward
  // that the system has read so far.
  virtual DataVerdict handleInboundData(const std::shared_ptr<FilterFlow>& flow,
                                        std::uint64_t readBytesStartOffset,
                                        std::span<const std::uint8_t> readBytes) = 0;
  virtual DataVerdict handleOutboundData(const std::shared_ptr<FilterFlow>& flow,
                                         std::uint64_t readBytesStartOffset,
                                         std::span<const std::uint8_t> readBytes) = 0;

  // A direction of a watched flow has ended.
  virtual DataVerdict handleInboundDataComplete(const std::shared_ptr<FilterFlow>& flow) = 0;
  virtual DataVerdict handleOutboundDataComplete(const std::shared_ptr<FilterFlow>& flow) = 0;
};

// The provider classes the system can create, by runtime class name. One
// process-wide table, safe to use from any thread.
class ProviderClasses {
 public:
  // Makes a provider bound to the host it reports to.
  using Factory = std::function<std::shared_ptr<ContentFilterProvider>(std::shared_ptr<FilterHost>)>;

  // Enters a class under `name`. Gives false, changing nothing, when the name
  // is taken.
  static bool add(std::string name, Factory factory);

  // A new provider of the class entered under `name`, bound to `host`; nullptr
  // when no class has that name.
  static std::shared_ptr<ContentFilterProvider> make(std::string_view name,
                                                     std::shared_ptr<FilterHost> host);
};

}  // namespace netfilter
