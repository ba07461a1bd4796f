// What the filter reads from the operating system about running processes: the
// code a process runs (its main executable and code signature) and when a
// process started. Core code sees only these interfaces; Default() gives the
// implementation for the machine the filter runs on, and tests pass fakes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace netfilter {

// An audit token is 32 bytes: eight unsigned 32-bit words in host byte order.
// Word 5 is the process id and word 7 the pid version, a number that differs
// for each process instance that has held the pid. A process that execs
// another program becomes a new instance.
inline constexpr std::size_t kAuditTokenSize = 32;

// What the signing information of a running process's code says.
struct CodeInfo {
  // Dynamic status flags. Only the two named below have a meaning here.
  static constexpr std::uint32_t kStatusValid = 1u << 0;
  static constexpr std::uint32_t kStatusPlatformBinary = 1u << 26;

  // Absolute path of the main executable, when known: a path under which
  // this process finds that very file, or found it before it was removed or
  // replaced while the process ran.
  std::optional<std::string> mainExecutable;
  // Dynamic status flags; 0 when unknown.
  std::uint32_t status = 0;
  // Signing identifier as the signature records it, whatever the status says.
  std::optional<std::string> identifier;
  // Team identifier as the signature records it, whatever the status says.
  std::optional<std::string> teamIdentifier;

  friend bool operator==(const CodeInfo&, const CodeInfo&) = default;
};

// The code running in a process.
class CodeIdentity {
 public:
  virtual ~CodeIdentity() = default;

  // The code of the process that the audit token names, read from the running
  // process (not from a file name taken at face value). Gives no value when the
  // token is not kAuditTokenSize bytes long, when no process holds the token's
  // pid, when the process holding it is another instance than the token's pid
  // version says, or when the process cannot be read. Safe to call from any
  // thread at once; blocks for a few file-system reads, never for long.
  virtual std::optional<CodeInfo> codeForAuditToken(std::span<const std::uint8_t> token) = 0;

  // The code of the process that now holds pid, with the same contract as
  // codeForAuditToken. Gives no value for a pid below 1.
  virtual std::optional<CodeInfo> codeForPid(std::int32_t pid) = 0;

  // The implementation for this machine; a process-wide instance, made on
  // first use and never destroyed.
  static CodeIdentity& Default();
};

// When a process started, as UNIX time.
struct ProcessStart {
  std::uint64_t seconds = 0;
  std::uint64_t micros = 0;  // 0 to 999999

  friend bool operator==(const ProcessStart&, const ProcessStart&) = default;
};

// Facts about running processes other than their code.
class ProcessInfo {
 public:
  virtual ~ProcessInfo() = default;

  // The start time of the process that now holds pid. Gives no value when no
  // process holds it, when pid is below 1 or when it cannot be read. The same
  // process instance always gives the same value. Safe to call from any thread
  // at once; blocks for one or two file-system reads.
  virtual std::optional<ProcessStart> startTime(std::int32_t pid) = 0;

  // The implementation for this machine; a process-wide instance, made on
  // first use and never destroyed.
  static ProcessInfo& Default();
};

}  // namespace netfilter
