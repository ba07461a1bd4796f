#include "engine.h"

#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <utility>

#include "platform/app_data.h"

namespace netfilter {

namespace {

// The status goes out as JSON, which must be UTF-8, while counter keys come
// from flows (executable paths, host names) and may hold any bytes: each byte
// that does not begin a valid sequence becomes U+FFFD.
std::string validUtf8(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size() + 8);
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t left = text.size();
  while (left > 0) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(left), &c);
    if (n <= 0) {
      out.append("\xEF\xBF\xBD");
      n = 1;
    } else {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return out;
}

// Counts under a key's UTF-8 form: keys that differ only in invalid bytes
// are added together rather than one hiding the other.
void addCount(nlohmann::json& object, std::string_view key, std::uint64_t count) {
  nlohmann::json& slot = object[validUtf8(key)];
  slot = slot.is_null() ? count : slot.get<std::uint64_t>() + count;
}

}  // namespace

Engine& Engine::shared() {
  static Engine* const instance = new Engine(Platform{
      .clock = Clock::system(),
      .bundle = BundleInfo::main(),
      .storeFolder = applicationDataFolder(),
      .storeQueue = WorkQueue::create(std::string(SnapshotStore::queueLabel), QueuePriority::utility),
      .log = nullptr,
  });
  return *instance;
}

Engine::Engine(Platform platform)
    : clock_(platform.clock),
      bundle_(platform.bundle),
      log_(platform.log),
      drops_(dropLimit),
      startedAt_(clock_.now()),
      epoch_(newEpoch(0)),
      current_(RuleSet::empty()),
      inForce_{current_.get()},
      store_(std::move(platform.storeFolder), std::move(platform.storeQueue), platform.log) {}

std::string Engine::newEpoch(std::int64_t n) const {
  std::string epoch = std::to_string(clock_.now());
  epoch.append("-").append(std::to_string(static_cast<long long>(::getpid())));
  if (n != 0) epoch.append("-").append(std::to_string(n));
  return epoch;
}

void Engine::swap(std::shared_ptr<const RuleSet> rules, std::optional<std::string> error) {
  ChangeHandler handler;
  {
    std::lock_guard<std::mutex> hold(lock_);  // installing the rules with their error and time
    current_ = std::move(rules);
    inForce_.address.store(current_.get(), std::memory_order_release);
    lastError_ = std::move(error);
    appliedAt_ = clock_.now();
    handler = changeHandler_;
  }
  if (handler) handler();
}

void Engine::loadSaved() {
  if (!store_.url()) {
    logger().error("no application-data folder: snapshots will not be kept across restarts");
    return;
  }
  // One byte more than the largest snapshot is enough for the parser to
  // refuse a longer file with its own text.
  std::optional<std::string> bytes = store_.load(RuleSet::maxBytes + 1);
  if (!bytes) return;
  SnapshotResult<std::shared_ptr<const RuleSet>> parsed = RuleSet::parse(*bytes);
  if (!parsed) {
    const std::string& text = parsed.error().description();
    swap(RuleSet::empty(), "saved snapshot unreadable: " + text);
    logger().error("saved snapshot unreadable, allowing everything: " + text);
    return;
  }
  std::shared_ptr<const RuleSet> rules = std::move(parsed).value();
  const std::int64_t seq = rules->seq;
  const std::size_t count = rules->rules.size();
  swap(std::move(rules), std::nullopt);
  logger().info("loaded saved snapshot seq " + std::to_string(seq) + ": " + std::to_string(count) + " rules");
}

SnapshotResult<Engine::Applied> Engine::apply(std::string_view bytes) {
  SnapshotResult<std::shared_ptr<const RuleSet>> parsed = RuleSet::parse(bytes);
  if (!parsed) {
    {
      std::lock_guard<std::mutex> hold(lock_);  // recording the refusal
      lastError_ = parsed.error().description();
    }
    logger().error("refused snapshot: " + parsed.error().description());
    return parsed.error();
  }
  std::shared_ptr<const RuleSet> rules = std::move(parsed).value();

  std::shared_ptr<const RuleSet> inForce = currentRules();
  if (!(inForce->seq < rules->seq)) return Applied::notNewer(inForce->seq);

  if (rules->quiet.on && !inForce->quiet.on) {
    std::lock_guard<std::mutex> hold(lock_);  // a new counting epoch, counters emptied under it
    drops_.reset();
    ++epochs_;
    epoch_ = newEpoch(epochs_);
  }

  const std::int64_t seq = rules->seq;
  const std::size_t count = rules->rules.size();
  const bool quiet = rules->quiet.on;
  StringSet keeping;
  keeping.reserve(count + 1);
  for (const Rule& rule : rules->rules) keeping.insert(rule.id);
  keeping.insert(std::string(RuleSet::quietRuleId));

  swap(std::move(rules), std::nullopt);
  drops_.trim(keeping);
  store_.save(std::string(bytes));
  logger().info("applied snapshot seq " + std::to_string(seq) + ": " + std::to_string(count) + " rules, quiet " +
                (quiet ? "true" : "false"));
  return Applied::applied(seq);
}

void Engine::clear() {
  swap(RuleSet::empty(), std::nullopt);
  store_.save(std::string(clearedSnapshot));
  logger().info("rules cleared");
}

std::shared_ptr<const RuleSet> Engine::currentRules() const {
  std::lock_guard<std::mutex> hold(lock_);  // copying the pointer
  return current_;
}

namespace {

// The rule set this thread read last through currentRulesForThread(). Holding
// it keeps its address from being reused, so an equal address in force is
// this very set.
thread_local std::shared_ptr<const RuleSet> threadRules;

}  // namespace

const RuleSet& Engine::currentRulesForThread() const {
  if (threadRules.get() != inForce_.address.load(std::memory_order_acquire)) threadRules = currentRules();
  return *threadRules;
}

void Engine::setChangeHandler(ChangeHandler handler) {
  ChangeHandler previous;
  {
    std::lock_guard<std::mutex> hold(lock_);  // replacing the handler
    previous = std::exchange(changeHandler_, std::move(handler));
  }
  // The old handler is released here, outside the lock, in case what it
  // holds takes the lock when destroyed.
}

nlohmann::json Engine::status(bool providerRunning, bool filtering) const {
  std::shared_ptr<const RuleSet> rules;
  std::optional<std::string> lastError;
  std::optional<std::int64_t> appliedAt;
  std::string epoch;
  DropCounter::Detail detail;
  DropCounter::Counts counts;
  DropCounter::Times last;
  {
    std::lock_guard<std::mutex> hold(lock_);  // one consistent copy; the counter's lock nests inside
    rules = current_;
    lastError = lastError_;
    appliedAt = appliedAt_;
    epoch = epoch_;
    detail = drops_.detail();
    counts = drops_.snapshot();
    last = drops_.lastDrops();
  }
  const std::int64_t now = clock_.now();

  std::int64_t liveRules = 0;
  for (const Rule& rule : rules->rules) {
    if (rule.applies(now)) ++liveRules;
  }

  nlohmann::json hosts = nlohmann::json::object();
  for (const auto& [rule, details] : detail.hosts) {
    nlohmann::json& inner = hosts[validUtf8(rule)];
    if (inner.is_null()) inner = nlohmann::json::object();
    for (const auto& [key, count] : details) addCount(inner, key, count);
  }
  nlohmann::json quietApps = nlohmann::json::object();
  for (const auto& [app, count] : detail.quietApps) addCount(quietApps, app, count);
  nlohmann::json drops = nlohmann::json::object();
  for (const auto& [rule, count] : counts) addCount(drops, rule, count);
  nlohmann::json lastDrops = nlohmann::json::object();
  for (const auto& [rule, at] : last) {
    nlohmann::json& slot = lastDrops[validUtf8(rule)];
    if (slot.is_null() || slot.get<std::int64_t>() < at) slot = at;
  }

  nlohmann::json status = nlohmann::json::object();
  status["v"] = 1;
  status["epoch"] = std::move(epoch);
  status["running"] = providerRunning;
  status["filtering"] = filtering;
  status["seq"] = rules->seq;
  status["rules"] = rules->rules.size();
  status["liveRules"] = liveRules;
  status["quiet"] = rules->quiet.on;
  status["drops"] = std::move(drops);
  status["hosts"] = std::move(hosts);
  status["quietApps"] = std::move(quietApps);
  status["last"] = std::move(lastDrops);
  status["startedAt"] = startedAt_;
  status["version"] = validUtf8(bundle_.string({"CFBundleShortVersionString"}).value_or(""));
  if (appliedAt) status["appliedAt"] = *appliedAt;
  if (lastError) status["error"] = validUtf8(*lastError);
  return status;
}

}  // namespace netfilter
