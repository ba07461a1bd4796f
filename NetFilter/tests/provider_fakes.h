// Fakes for the content-filter seam and the process lookups behind it: flows
// the test describes, a host that records what the provider asks of it, and
// tables of processes with an optional hook that runs inside each lookup.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/code_identity.h"
#include "platform/filter_flow.h"
#include "platform/filter_host.h"
#include "uuid.h"

namespace netfilter::testing {

// A 32-byte audit token naming pid and pid version (words 5 and 7).
inline std::vector<std::uint8_t> auditToken(std::uint32_t pid, std::uint32_t pidVersion) {
  std::vector<std::uint8_t> token(kAuditTokenSize, 0);
  std::memcpy(token.data() + 5 * 4, &pid, 4);
  std::memcpy(token.data() + 7 * 4, &pidVersion, 4);
  return token;
}

// A flow whose properties are plain fields, set before it is handed over.
class FakeFlow final : public FilterFlow {
 public:
  Uuid id = Uuid::random();
  bool socket = true;
  std::optional<std::vector<std::uint8_t>> token;
  std::optional<Endpoint> endpoint;
  std::optional<std::string> hostname;
  std::int32_t protocol = kSocketProtocolTcp;
  std::optional<std::int64_t> epid;
  std::optional<std::string> sourceAppIdentifier;

  const Uuid& identifier() const override { return id; }
  bool isSocketFlow() const override { return socket; }
  std::optional<std::span<const std::uint8_t>> sourceAppAuditToken() const override {
    if (!token) return std::nullopt;
    return std::span<const std::uint8_t>(*token);
  }
  std::optional<Endpoint> remoteEndpoint() const override { return endpoint; }
  std::optional<std::string> remoteHostname() const override { return hostname; }
  std::int32_t socketProtocol() const override { return protocol; }

  bool respondsTo(std::string_view key) const override {
    if (key == kFlowKeyEffectivePid) return epid.has_value();
    if (key == kFlowKeySourceAppIdentifier) return sourceAppIdentifier.has_value();
    return false;
  }
  FlowValue value(std::string_view key) const override {
    if (key == kFlowKeyEffectivePid && epid) return *epid;
    if (key == kFlowKeySourceAppIdentifier && sourceAppIdentifier) return *sourceAppIdentifier;
    return std::monostate{};
  }
};

// Records settings and cuts. Applies settings at once (with `applyError`), or,
// with `holdApply`, keeps the completion until completeApply().
class FakeHost final : public FilterHost {
 public:
  std::optional<std::string> applyError;
  bool holdApply = false;

  void applySettings(const FilterSettings& settings, ApplyCompletion completion) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      applied_.push_back(settings);
      if (holdApply) {
        held_.push_back(std::move(completion));
        return;
      }
    }
    completion(applyError);
  }

  void cutFlow(const FilterFlow& flow) override {
    std::lock_guard<std::mutex> hold(mutex_);
    cuts_.push_back(flow.identifier());
  }

  // Answers every held apply with `error`.
  void completeApply(std::optional<std::string> error = std::nullopt) {
    std::vector<ApplyCompletion> held;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      held.swap(held_);
    }
    for (auto& completion : held) completion(error);
  }

  std::vector<FilterSettings> applied() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return applied_;
  }
  std::vector<Uuid> cuts() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return cuts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<FilterSettings> applied_;
  std::vector<ApplyCompletion> held_;
  std::vector<Uuid> cuts_;
};

// A fixed table of processes, by pid. A token answers when its pid is in the
// table with the same pid version. `onLookup`, when set, runs at the start of
// every code lookup (it may change the world the provider sees); set it before
// the lookups begin.
class FakeProcesses final : public CodeIdentity, public ProcessInfo {
 public:
  struct Process {
    std::uint32_t pidVersion = 1;
    CodeInfo code;
    ProcessStart start;
  };

  void add(std::int32_t pid, Process process) { table_[pid] = std::move(process); }

  std::function<void()> onLookup;

  std::optional<CodeInfo> codeForAuditToken(std::span<const std::uint8_t> token) override {
    lookups_.fetch_add(1);
    if (onLookup) onLookup();
    if (token.size() != kAuditTokenSize) return std::nullopt;
    std::uint32_t pid = 0;
    std::uint32_t version = 0;
    std::memcpy(&pid, token.data() + 5 * 4, 4);
    std::memcpy(&version, token.data() + 7 * 4, 4);
    auto found = table_.find(static_cast<std::int32_t>(pid));
    if (found == table_.end() || found->second.pidVersion != version) return std::nullopt;
    return found->second.code;
  }

  std::optional<CodeInfo> codeForPid(std::int32_t pid) override {
    lookups_.fetch_add(1);
    if (onLookup) onLookup();
    auto found = table_.find(pid);
    if (found == table_.end()) return std::nullopt;
    return found->second.code;
  }

  std::optional<ProcessStart> startTime(std::int32_t pid) override {
    auto found = table_.find(pid);
    if (found == table_.end()) return std::nullopt;
    return found->second.start;
  }

  // Code lookups made so far.
  int lookups() const { return lookups_.load(); }

 private:
  std::map<std::int32_t, Process> table_;
  std::atomic<int> lookups_{0};
};

// A signed process with the given executable and signing identifier.
inline FakeProcesses::Process signedProcess(std::string path, std::string signingId, std::uint64_t started = 1000) {
  FakeProcesses::Process process;
  process.code.mainExecutable = std::move(path);
  process.code.identifier = std::move(signingId);
  process.code.status = CodeInfo::kStatusValid;
  process.start = ProcessStart{started, 0};
  return process;
}

}  // namespace netfilter::testing
