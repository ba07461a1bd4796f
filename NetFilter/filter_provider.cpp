/*
 * Decides whether network flows pass, and keeps allowed ones under watch so that a later rule
 * change can still cut them. Flow callbacks run judge() on the engine's current rules, test the
 * result with isCurrent(), then commit it to the drop counter and the registry, starting over if
 * it went stale. Starting, stopping, rule changes and the expiry timer instead run one after
 * another on the settings queue, which alone touches lifecycle_, started_ and expiryTimer_. The
 * two sides meet in registry_, which callbacks fill and sweep() re-judges.
 */
#include "filter_provider.h"

#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/log.h"

namespace netfilter {

namespace {

// Guards only the two status flags; never held while another lock is taken.
std::mutex& stateLock() {
  // Created on first use and never destroyed, so the lock also works for callers that run during
  // static initialisation or program exit.
  static std::mutex* const lock = new std::mutex;
  return *lock;
}
bool running = false;    // guarded by stateLock()
bool filtering = false;  // guarded by stateLock()

std::string verdictText(const Verdict& verdict) {
  if (verdict.isAllow()) return "allow";
  return "drop(rule: \"" + verdict.rule() + "\")";
}

// The signing identifier wins over the path. "?" marks an identity with neither, while
// judgementLine() prints "-" where there is no value at all.
std::string identityText(const ProcessIdentity& identity) {
  if (identity.signingId) return *identity.signingId;
  if (identity.path) return *identity.path;
  return "?";
}

std::string protocolText(std::int32_t protocol) {
  if (protocol == kSocketProtocolTcp) return "tcp";
  if (protocol == kSocketProtocolUdp) return "udp";
  return std::to_string(protocol);
}

// The judgement's debug line: verdict, deciding identity, the three
// identities looked at, destination and protocol.
std::string judgementLine(const Judgement& judgement, const Flow& flow, std::int32_t protocol) {
  const std::optional<OnBehalfOf>& onBehalfOf = judgement.onBehalfOf;
  std::string line = verdictText(judgement.verdict);
  line += " via ";
  line += judgement.via ? std::string(rawValue(*judgement.via)) : "-";
  line += ": token ";
  line += identityText(flow.app);
  line += ", epid ";
  line += onBehalfOf && onBehalfOf->app ? identityText(*onBehalfOf->app) : "-";
  line += ", claimed ";
  line += onBehalfOf && onBehalfOf->claimedSigningId ? *onBehalfOf->claimedSigningId : "-";
  line += ", host ";
  line += flow.hostname ? *flow.hostname : "-";
  line += ", to ";
  line += flow.address ? flow.address->text() : "-";
  line += ' ';
  line += protocolText(protocol);
  return line;
}

// The system finds the provider by its runtime class name as soon as the
// program is loaded.
[[maybe_unused]] const bool classRegistered = (FilterDataProvider::registerClass(), true);

}  // namespace

const std::array<FilterDataProvider::LocalNetwork, 10>& FilterDataProvider::localNetworks() {
  static constexpr std::array<LocalNetwork, 10> networks{{
      {"10.0.0.0", 8},
      {"100.64.0.0", 10},
      {"169.254.0.0", 16},
      {"172.16.0.0", 12},
      {"192.168.0.0", 16},
      {"224.0.0.0", 4},
      {"255.255.255.255", 32},
      {"fe80::", 10},
      {"fc00::", 7},
      {"ff00::", 8},
  }};
  return networks;
}

FilterDataProvider::State FilterDataProvider::providerState() {
  // Both flags are copied under one lock, so a reader cannot see one updated and the other not.
  std::lock_guard<std::mutex> hold(stateLock());  // the two flags only
  return State{running, filtering};
}

void FilterDataProvider::setState(bool value) {
  std::lock_guard<std::mutex> hold(stateLock());  // the two flags only
  running = value;
  filtering = value;
}

FilterSettings FilterDataProvider::settings() {
  FilterSettings settings;
  settings.rules.reserve(localNetworks().size());
  for (const LocalNetwork& network : localNetworks()) {
    settings.rules.push_back(FilterNetworkRule{std::string(network.address), network.prefix, FilterAction::allow});
  }
  settings.defaultAction = FilterAction::filterData;
  return settings;
}

std::shared_ptr<FilterDataProvider> FilterDataProvider::create(std::shared_ptr<FilterHost> host,
                                                               Services services) {
  // The constructor is private, which std::make_shared cannot reach, hence the plain new.
  return std::shared_ptr<FilterDataProvider>(new FilterDataProvider(std::move(host), std::move(services)));
}

std::shared_ptr<FilterDataProvider> FilterDataProvider::create(std::shared_ptr<FilterHost> host) {
  return create(std::move(host), Services{});
}

// Reached from the static initialiser above and open to other callers. call_once makes later calls
// do nothing and lets simultaneous ones wait for the first.
void FilterDataProvider::registerClass() {
  static std::once_flag once;
  std::call_once(once, [] {
    ProviderClasses::add(std::string(runtimeClassName), [](std::shared_ptr<FilterHost> host) {
      return std::static_pointer_cast<ContentFilterProvider>(create(std::move(host)));
    });
  });
}

// Engine, clock and identities are kept as references, but the queue is shared or made here. With
// registryLimit at 16384, the registry's shards draw free places 16384 / (64 * 8) = 32 at a time.
FilterDataProvider::FilterDataProvider(std::shared_ptr<FilterHost> host, Services services)
    : host_(std::move(host)),
      engine_(services.engine ? *services.engine : Engine::shared()),
      clock_(services.clock ? *services.clock : Clock::system()),
      identities_(services.identities ? *services.identities : Identities::shared()),
      settingsQueue_(services.settingsQueue ? std::move(services.settingsQueue)
                                            : std::shared_ptr<WorkQueue>(WorkQueue::create(
                                                  std::string(settingsQueueLabel)))),
      registry_(registryLimit) {}

FilterDataProvider::~FilterDataProvider() {
  // The timer was made by the settings queue, so it goes before this object's hold on the queue
  // does.
  expiryTimer_.reset();
  // The last owner can let go from work running on the settings queue, and a
  // queue cannot join its own thread: another thread lets go of it then.
  if (settingsThread_.load() == std::this_thread::get_id()) {
    // Moving the pointer out leaves the member empty, so destroying the members afterwards does
    // not release the queue on its own thread.
    std::thread([queue = std::move(settingsQueue_)]() mutable { queue.reset(); }).detach();
  }
}

// The captured shared pointer keeps the provider alive until the work has run. shared_from_this()
// throws if no shared_ptr owns the provider.
void FilterDataProvider::onSettingsQueue(std::function<void(FilterDataProvider&)> work) {
  settingsQueue_->async([self = shared_from_this(), work = std::move(work)]() mutable {
    // Noted before the work runs, because the reset below may destroy the provider on this very
    // thread and the destructor compares against this value.
    self->settingsThread_.store(std::this_thread::get_id());
    work(*self);
    // Let go while the work is still running, not whenever the queue gets
    // round to destroying it: should this be the last reference, the
    // provider then goes at a known point, clear of the queue's own
    // bookkeeping.
    work = nullptr;
    self.reset();
  });
}

// ---- flows and data ----

Destination FilterDataProvider::remoteDestination(const FilterFlow& flow) {
  return Address::destination(flow.remoteEndpoint(), flow.remoteHostname());
}

// Builds the Flow that the rules look at, lets them judge it, and returns both. It commits
// nothing: callers must check isCurrent() before acting on a drop.
template <class Effective>
std::pair<Judgement, Flow> FilterDataProvider::judge(const FilterFlow& flow, Destination destination,
                                                     const RuleSet& rules, std::int64_t now,
                                                     Effective&& effective) {
  // Without an identity the flow is judged with the empty one.
  Flow value;
  if (rules.needsApp) {
    std::optional<std::span<const std::uint8_t>> token = flow.sourceAppAuditToken();
    // A flow without a token is looked up with an empty span. App rules ask for the signing
    // identifier even when needsSigningId is false.
    std::optional<ProcessIdentity> identity = identities_.identity(
        token.value_or(std::span<const std::uint8_t>()), rules.needsSigningId || rules.hasAppRules);
    if (identity) value.app = std::move(*identity);
  }
  // The host name is moved out, so the caller's destination is used up; each new pass has to build
  // another.
  value.hostname = std::move(destination.hostname);
  value.address = destination.address;
  // One pointer to capture keeps the gather function within std::function's
  // own storage: no allocation per judgement.
  struct Gather {
    // These are references to locals of this call, so the gather function must not be kept beyond
    // rules.judge().
    const Identities& identities;
    const FilterFlow& flow;
    const ProcessIdentity& primary;
    Effective& effective;
  } gather{identities_, flow, value.app, effective};
  Judgement judgement = rules.judge(value, now, [context = &gather]() -> OnBehalfOf {
    std::optional<EffectiveProcess> process = context->effective();
    return context->identities.onBehalfOf(context->flow, context->primary, process);
  });
  // Copied into the flow because countDrop() later hands the flow to dropDetail(), while the
  // judgement is still returned whole.
  value.onBehalfOf = judgement.onBehalfOf;
  // The level is tested first so that the line is not built when nobody will log it.
  if (rules.hasAppRules && log().takes(LogLevel::debug)) {
    log().debug(judgementLine(judgement, value, flow.socketProtocol()));
  }
  return {std::move(judgement), std::move(value)};
}

// For example, a result judged at 100 with the next rule end at 160 may be committed when the
// clock reads 159 but not at 160. Without a next time, only the identity of the rule set counts.
bool FilterDataProvider::isCurrent(const RuleSet& rules, std::int64_t since) const {
  if (!engine_.isCurrentRules(rules)) return false;
  std::optional<std::int64_t> next = rules.nextExpiry(since);
  return !next || clock_.now() < *next;
}

void FilterDataProvider::countDrop(const RuleSet& rules, const Flow& judged, const std::string& rule) {
  std::optional<std::string> detail = rules.dropDetail(judged, rule);
  engine_.drops().add(rule, detail, clock_.now());
}

NewFlowVerdict FilterDataProvider::handleNewFlow(const std::shared_ptr<FilterFlow>& flow) {
  bool entered = false;
  for (;;) {
    // Kept alive by this thread for the whole pass: the commit check compares
    // object identity, and a rule set kept alive cannot have its address
    // reused by a newer one. Nothing in the pass reads the thread's rules again.
    const RuleSet& rules = engine_.currentRulesForThread();
    std::int64_t now = 0;
    // With quiet off and no rules, the flow is allowed without reading the clock or the flow's
    // endpoint.
    bool outright = !rules.quiet.on && rules.rules.empty();
    if (!outright) {
      now = clock_.now();
      outright = !rules.isActive(now) || !flow->isSocketFlow();
    }
    Destination destination;
    if (!outright) {
      destination = remoteDestination(*flow);
      outright = destination.address && LocalNetworks::shared().contains(*destination.address);
    }
    if (outright) {
      // An earlier pass may have entered the flow under rules since replaced. Allowed outright, it
      // is no longer watched, so its entry goes.
      if (entered) registry_.remove(flow->identifier());
      return NewFlowVerdict::allow();
    }

    // The effective process is looked up on the first pass; once the flow is entered, later passes
    // reuse the value saved with it.
    std::optional<EffectiveProcess> effective =
        entered ? registry_.effective(flow->identifier()) : identities_.effectiveProcess(*flow);
    auto [judgement, judged] = judge(*flow, std::move(destination), rules, now, [&] { return effective; });

    if (judgement.verdict.isDrop()) {
      // A drop from outdated rules is discarded before anything is counted or removed, and the
      // flow is judged afresh.
      if (!isCurrent(rules, now)) continue;
      if (entered) registry_.remove(flow->identifier());
      countDrop(rules, judged, judgement.verdict.rule());
      return NewFlowVerdict::drop();
    }
    if (!entered) {
      // Entering comes before the check below. Rules installed before that check make it fail and
      // cause another pass; rules installed after it find the flow already in the registry when
      // they are swept. Checking first would leave a gap in which a sweep misses the flow.
      registry_.add(flow, now, effective);
      entered = true;
    }
    if (isCurrent(rules, now)) return NewFlowVerdict::filterData(true, 1, true, 1);
  }
}

DataVerdict FilterDataProvider::dataVerdict(const FilterFlow& flow, std::uint64_t seen) {
  std::int64_t now = 0;
  for (;;) {
    const RuleSet& rules = engine_.currentRulesForThread();  // as in handleNewFlow
    now = clock_.now();
    // Leaving the loop passes a limited amount rather than allowing the flow for good, so rules
    // that become active later still get to judge it.
    if (!rules.isActive(now) || !flow.isSocketFlow()) break;
    auto [judgement, judged] = judge(flow, remoteDestination(flow), rules, now,
                                     [&] { return registry_.effective(flow.identifier()); });
    // An allow is not checked with isCurrent(): it lets only a bounded amount through before the
    // next judgement.
    if (judgement.verdict.isAllow()) break;
    if (!isCurrent(rules, now)) continue;
    countDrop(rules, judged, judgement.verdict.rule());
    registry_.remove(flow.identifier());
    return DataVerdict::drop();
  }
  // touch() creates nothing, so a flow already evicted stays out of the registry even though its
  // data passes.
  registry_.touch(flow.identifier(), now);
  // For a first callback with 1 byte this passes 1 + 1048576 = 1048577 bytes, then asks for a peek
  // of 1 more.
  return DataVerdict::pass(seen + passAhead, 1);
}

DataVerdict FilterDataProvider::handleInboundData(const std::shared_ptr<FilterFlow>& flow, std::uint64_t,
                                                  std::span<const std::uint8_t> readBytes) {
  return dataVerdict(*flow, readBytes.size());
}

DataVerdict FilterDataProvider::handleOutboundData(const std::shared_ptr<FilterFlow>& flow, std::uint64_t,
                                                   std::span<const std::uint8_t> readBytes) {
  return dataVerdict(*flow, readBytes.size());
}

DataVerdict FilterDataProvider::handleInboundDataComplete(const std::shared_ptr<FilterFlow>& flow) {
  // No judgement is made at the end of a direction. If inbound ends first, this only sets a flag,
  // and the outbound end then removes the entry.
  registry_.finished(flow->identifier(), true);
  return DataVerdict::allow();
}

DataVerdict FilterDataProvider::handleOutboundDataComplete(const std::shared_ptr<FilterFlow>& flow) {
  registry_.finished(flow->identifier(), false);
  return DataVerdict::allow();
}

// ---- lifecycle, expiry timer and sweep (settings queue) ----

void FilterDataProvider::startFilter(StartCompletion completion) {
  onSettingsQueue([completion = std::move(completion)](FilterDataProvider& self) {
    self.startBody(completion);
  });
}

void FilterDataProvider::startBody(StartCompletion completion) {
  // Numbers this start so a late answer can be recognised. If this start is 1 and a stop raises
  // the count to 2, the answer carrying 1 no longer matches.
  const std::int64_t generation = ++lifecycle_;
  // The handler holds a weak pointer so that the engine does not keep the provider alive.
  engine_.setChangeHandler([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->rulesChanged();
  });
  // The system answers on a thread of its own; the answer is handled in order
  // with everything else on the settings queue.
  host_->applySettings(settings(), [self = shared_from_this(), generation,
                                    completion = std::move(completion)](std::optional<std::string> error) {
    self->onSettingsQueue([generation, error = std::move(error), completion](FilterDataProvider& provider) {
      provider.startCompletion(generation, error, completion);
    });
  });
}

void FilterDataProvider::startCompletion(std::int64_t generation, std::optional<std::string> error,
                                         StartCompletion completion) {
  if (generation == lifecycle_) {
    if (error) log().error("start: settings not applied: " + *error);
    // Must be set before refreshRules(), which returns at once while the provider is not started.
    started_ = true;
    setState(true);
    refreshRules();
    log().info("filter started");
  }
  // Also called when a later start or stop has overtaken this one, so the caller still gets its
  // answer.
  if (completion) completion(std::nullopt);
}

void FilterDataProvider::stopFilter(std::int64_t reason, StopCompletion completion) {
  onSettingsQueue([reason, completion = std::move(completion)](FilterDataProvider& self) {
    self.stopBody(reason, completion);
  });
}

void FilterDataProvider::stopBody(std::int64_t reason, StopCompletion completion) {
  ++lifecycle_;
  // A refresh already waiting on the queue sees this and does nothing, so it cannot arm a timer
  // after the stop.
  started_ = false;
  if (expiryTimer_) {
    expiryTimer_->cancel();
    expiryTimer_.reset();
  }
  engine_.setChangeHandler(nullptr);
  setState(false);
  registry_.removeAll();
  log().info("filter stopped, reason " + std::to_string(reason));
  if (completion) completion();
}

// Only queues the refresh, since the caller may be on another thread and refreshRules() uses
// fields that belong to the settings queue.
void FilterDataProvider::rulesChanged() {
  onSettingsQueue([](FilterDataProvider& self) { self.refreshRules(); });
}

// Reads the rules when it runs, not when it was queued, so several queued changes each work with
// the newest set.
void FilterDataProvider::refreshRules() {
  if (!started_) return;
  RulesPtr rules = engine_.currentRules();
  const std::int64_t now = clock_.now();
  if (expiryTimer_) {
    expiryTimer_->cancel();
    expiryTimer_.reset();
  }
  // With rule ends at 160 and 400 and the clock at 100, the timer is set for 160; the refresh it
  // triggers then sets one for 400.
  if (std::optional<std::int64_t> next = rules->nextExpiry(now)) {
    expiryTimer_ = settingsQueue_->timerAt(*next, [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        // Timer work does not pass through onSettingsQueue(), so it notes its thread itself; self
        // may turn out to be the last owner here too.
        self->settingsThread_.store(std::this_thread::get_id());
        self->refreshRules();
      }
    });
  }
  sweep(rules);
}

void FilterDataProvider::sweep(const RulesPtr& rules) {
  if (log().takes(LogLevel::debug)) {
    log().debug("sweep: " + std::to_string(registry_.count()) + " flows watched");
  }
  const std::int64_t start = clock_.now();
  // Inactive rules have nothing to cut, so the registry is not copied.
  if (!rules->isActive(start)) return;

  long cut = 0;
  // all() returns a copy, so entries can be removed during the loop and no registry lock is held
  // while judging or cutting.
  for (const auto& [flow, effective] : registry_.all()) {
    // Stops the whole sweep, not just this flow: the rule change or timer that made these rules
    // outdated brings a refresh that sweeps again.
    if (!isCurrent(*rules, start)) break;
    auto [judgement, judged] =
        judge(*flow, remoteDestination(*flow), *rules, clock_.now(), [&saved = effective] { return saved; });
    if (judgement.verdict.isAllow()) continue;
    // Checked again because the rules may have changed during the judgement, and the cut must not
    // rest on an outdated one.
    if (!isCurrent(*rules, start)) break;
    host_->cutFlow(*flow);
    countDrop(*rules, judged, judgement.verdict.rule());
    registry_.remove(flow->identifier());
    ++cut;
  }
  if (cut >= 1) log().info("cut " + std::to_string(cut) + " open flows");
}

}  // namespace netfilter
