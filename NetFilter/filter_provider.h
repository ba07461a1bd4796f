// The filter's content-filter data provider: the class the system creates
// under the runtime class name "QFFilterDataProvider", starts, stops and calls
// for every new flow and for the data of the flows it watches.
//
// A new flow is allowed outright while no rule can apply, when it is not a
// socket flow, or when it goes to a local network. Otherwise it is judged
// against the engine's current rules: a drop is counted and the flow dropped;
// an allowed flow is entered in the registry of watched flows and handed back
// with one-byte peeks, so the provider judges it again at its first byte and
// after every further mebibyte in each direction. A result is committed only
// while the rule set that produced it is still the current one and no rule
// end or lift time has been reached since the clock reading it used;
// otherwise the flow is judged again.
//
// While started, every rule install and every rule end or lift time (one
// wall-clock timer, armed at the next one) re-judges the watched flows on the
// settings queue and cuts those that now drop.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <utility>

#include "engine.h"
#include "flow_registry.h"
#include "identity.h"
#include "platform/clock.h"
#include "platform/filter_flow.h"
#include "platform/filter_host.h"
#include "platform/filter_verdict.h"
#include "platform/work_queue.h"
#include "rules.h"

namespace netfilter {

class FilterDataProvider final : public ContentFilterProvider,
                                 public std::enable_shared_from_this<FilterDataProvider> {
 public:
  // The name under which the system creates the provider.
  static constexpr std::string_view runtimeClassName = "QFFilterDataProvider";
  // Label of the queue that runs start, stop, change handling, the expiry
  // timer and the sweep.
  static constexpr std::string_view settingsQueueLabel = "com.quillfern.net-filter.settings";
  // Most watched flows.
  static constexpr std::int64_t registryLimit = 16384;
  // A watched flow that stays allowed passes the bytes of a data callback and
  // this many more before the next callback in that direction.
  static constexpr std::uint64_t passAhead = 1048576;

  // A network the filter settings let through without asking the provider.
  struct LocalNetwork {
    std::string_view address;
    int prefix;
  };
  // The ten local networks, in settings order: the fixed local networks less
  // 0.0.0.0/8, 127.0.0.0/8, ::/128 and ::1/128 (flows to those that reach the
  // provider are allowed by its own local-network test).
  static const std::array<LocalNetwork, 10>& localNetworks();

  // The process-wide flags the status reports. Written together, to the same
  // value: true when a start completes, false when a stop runs.
  struct State {
    bool running = false;
    bool filtering = false;
    friend bool operator==(const State&, const State&) = default;
  };
  // Reads both flags under their own mutex. Any thread.
  static State providerState();

  // What the provider uses of its surroundings; each left empty is the
  // process's own: Engine::shared(), Clock::system(), Identities::shared(), a
  // new platform queue labelled settingsQueueLabel. Those given must outlive
  // the provider.
  struct Services {
    Engine* engine = nullptr;
    const Clock* clock = nullptr;
    const Identities* identities = nullptr;
    std::shared_ptr<WorkQueue> settingsQueue;
  };

  // The watched flows, by identifier.
  using Registry = FlowRegistry<std::shared_ptr<FilterFlow>>;

  // A provider that reports to `host`. It must be owned by a shared_ptr
  // (start and the timers refer back to it).
  static std::shared_ptr<FilterDataProvider> create(std::shared_ptr<FilterHost> host, Services services);
  static std::shared_ptr<FilterDataProvider> create(std::shared_ptr<FilterHost> host);

  // Enters the provider in ProviderClasses under runtimeClassName, creating it
  // with the process's own services. Runs when the program is loaded; calling
  // it again changes nothing. Any thread.
  static void registerClass();

  // The settings applied at every start: an allow rule for each local
  // network, in order, and every other flow handed to the provider.
  static FilterSettings settings();

  ~FilterDataProvider() override;
  FilterDataProvider(const FilterDataProvider&) = delete;
  FilterDataProvider& operator=(const FilterDataProvider&) = delete;

  // Queues the start on the settings queue and returns: installs the change
  // handler in the engine and applies settings(). When the system has
  // answered, and no start or stop has run since, the provider counts as
  // started (also when the settings were refused, which is logged), the flags
  // become true, the timer is armed and the watched flows are swept.
  // `completion` always gets no error.
  void startFilter(StartCompletion completion) override;

  // Queues the stop on the settings queue and returns: cancels the timer,
  // removes the change handler, clears the flags, forgets the watched flows
  // without cutting them, logs the reason and calls `completion`.
  void stopFilter(std::int64_t reason, StopCompletion completion) override;

  // Any thread. Never blocks beyond the short locks of the engine, the
  // registry, the drop counter and the identity cache.
  NewFlowVerdict handleNewFlow(const std::shared_ptr<FilterFlow>& flow) override;

  // Both directions: the data verdict for readBytes.size() bytes. The offset
  // is not used.
  DataVerdict handleInboundData(const std::shared_ptr<FilterFlow>& flow, std::uint64_t readBytesStartOffset,
                                std::span<const std::uint8_t> readBytes) override;
  DataVerdict handleOutboundData(const std::shared_ptr<FilterFlow>& flow, std::uint64_t readBytesStartOffset,
                                 std::span<const std::uint8_t> readBytes) override;

  // Marks the direction done in the registry (the entry goes when both are)
  // and lets the rest of it through.
  DataVerdict handleInboundDataComplete(const std::shared_ptr<FilterFlow>& flow) override;
  DataVerdict handleOutboundDataComplete(const std::shared_ptr<FilterFlow>& flow) override;

  // The watched flows, for tests and diagnostics.
  const Registry& registry() const { return registry_; }

 private:
  FilterDataProvider(std::shared_ptr<FilterHost> host, Services services);

  using RulesPtr = std::shared_ptr<const RuleSet>;

  // The destination of a socket flow: address and host name from its remote
  // endpoint and host name.
  static Destination remoteDestination(const FilterFlow& flow);

  // Judges a socket flow. The app's identity is looked up only when the rules
  // need it; `effective` is asked only when the judgement needs the process
  // the flow is made on behalf of. Gives the judgement and the judged flow
  // (with the delegation facts gathered).
  template <class Effective>
  std::pair<Judgement, Flow> judge(const FilterFlow& flow, Destination destination, const RuleSet& rules,
                                   std::int64_t now, Effective&& effective);

  // True while a result judged with `rules` at `since` may be committed:
  // `rules` is still the engine's current object and no rule end or lift time
  // after `since` has been reached.
  bool isCurrent(const RuleSet& rules, std::int64_t since) const;

  // The verdict on `seen` bytes of a watched flow's data: judged again, a
  // drop is counted and the flow forgotten; otherwise the bytes and
  // passAhead more pass, and the registry notes the flow as seen.
  DataVerdict dataVerdict(const FilterFlow& flow, std::uint64_t seen);
  // Counts a committed drop with its detail, at the time of the call.
  void countDrop(const RuleSet& rules, const Flow& judged, const std::string& rule);

  // Settings-queue work.
  void startBody(StartCompletion completion);
  void startCompletion(std::int64_t generation, std::optional<std::string> error, StartCompletion completion);
  void stopBody(std::int64_t reason, StopCompletion completion);
  void rulesChanged();
  void refreshRules();
  void sweep(const RulesPtr& rules);

  // Queues work on the settings queue, keeping the provider until it has run.
  void onSettingsQueue(std::function<void(FilterDataProvider&)> work);
  static void setState(bool value);

  std::shared_ptr<FilterHost> host_;
  Engine& engine_;
  const Clock& clock_;
  const Identities& identities_;
  std::shared_ptr<WorkQueue> settingsQueue_;
  // The thread that last ran the provider's settings-queue work.
  std::atomic<std::thread::id> settingsThread_;
  Registry registry_;
  // Read and written on the settings queue only.
  std::int64_t lifecycle_ = 0;
  bool started_ = false;
  std::unique_ptr<QueueTimer> expiryTimer_;
};

}  // namespace netfilter
