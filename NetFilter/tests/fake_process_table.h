// A table of processes that tests control, standing in for the operating
// system's code identity and process information.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/code_identity.h"
#include "platform/flow_values.h"

namespace netfilter::testing {

struct FakeProcess {
  std::uint32_t pidVersion = 1;
  ProcessStart start{1700000000, 250000};
  CodeInfo code;
};

class FakeProcessTable final : public CodeIdentity, public ProcessInfo {
 public:
  // Puts a process under pid, replacing any earlier one.
  void run(std::int32_t pid, FakeProcess process) {
    std::lock_guard guard(lock_);
    processes_[pid] = std::move(process);
  }

  void end(std::int32_t pid) {
    std::lock_guard guard(lock_);
    processes_.erase(pid);
  }

  // Called at the start of every code lookup, with no lock held, so a test can
  // change the table while a lookup is under way.
  std::function<void()> onCodeLookup;

  int codeLookups() const {
    std::lock_guard guard(lock_);
    return codeLookups_;
  }

  // A 32-byte token with pid in word 5 and version in word 7; other words are
  // filled with noise, which readers must ignore.
  static std::vector<std::uint8_t> token(std::uint32_t pid, std::uint32_t version) {
    std::vector<std::uint8_t> bytes(kAuditTokenSize, 0xa5);
    std::memcpy(bytes.data() + 20, &pid, 4);
    std::memcpy(bytes.data() + 28, &version, 4);
    return bytes;
  }

  std::optional<CodeInfo> codeForAuditToken(std::span<const std::uint8_t> token) override {
    if (onCodeLookup) onCodeLookup();
    std::lock_guard guard(lock_);
    ++codeLookups_;
    if (token.size() != kAuditTokenSize) return std::nullopt;
    std::int32_t pid;
    std::uint32_t version;
    std::memcpy(&pid, token.data() + 20, 4);
    std::memcpy(&version, token.data() + 28, 4);
    auto it = processes_.find(pid);
    if (it == processes_.end() || it->second.pidVersion != version) return std::nullopt;
    return it->second.code;
  }

  std::optional<CodeInfo> codeForPid(std::int32_t pid) override {
    if (onCodeLookup) onCodeLookup();
    std::lock_guard guard(lock_);
    ++codeLookups_;
    auto it = processes_.find(pid);
    if (it == processes_.end()) return std::nullopt;
    return it->second.code;
  }

  std::optional<ProcessStart> startTime(std::int32_t pid) override {
    std::lock_guard guard(lock_);
    auto it = processes_.find(pid);
    if (it == processes_.end()) return std::nullopt;
    return it->second.start;
  }

 private:
  mutable std::mutex lock_;
  std::map<std::int32_t, FakeProcess> processes_;
  int codeLookups_ = 0;
};

// A flow offering the given keyed values.
class FakeFlowValues final : public FlowValues {
 public:
  FakeFlowValues() = default;
  explicit FakeFlowValues(std::map<std::string, FlowValue, std::less<>> values) : values_(std::move(values)) {}

  bool respondsTo(std::string_view key) const override { return values_.find(key) != values_.end(); }

  FlowValue value(std::string_view key) const override {
    auto it = values_.find(key);
    return it == values_.end() ? FlowValue{} : it->second;
  }

 private:
  std::map<std::string, FlowValue, std::less<>> values_;
};

// Code signed validly with identifier, optionally as a platform binary.
inline CodeInfo signedCode(std::string path, std::string identifier, bool platform = false) {
  CodeInfo code;
  code.mainExecutable = std::move(path);
  code.identifier = std::move(identifier);
  code.status = CodeInfo::kStatusValid | (platform ? CodeInfo::kStatusPlatformBinary : 0);
  return code;
}

inline CodeInfo unsignedCode(std::string path) {
  CodeInfo code;
  code.mainExecutable = std::move(path);
  return code;
}

}  // namespace netfilter::testing
