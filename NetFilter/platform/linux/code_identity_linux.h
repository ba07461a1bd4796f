// Process code identity on Linux.
//
// Linux has no code signing and no audit tokens, so this stand-in makes both:
//
//  - An audit token is the usual 32 bytes; word 5 holds the pid and word 7 the
//    pid version: the low 32 bits of the process's start time in clock ticks
//    (field 22 of /proc/PID/stat) XORed with a 32-bit digest of the device and
//    inode of the executable it runs (/proc/PID/exe). The start time tells
//    process instances of one pid apart; the executable makes a process that
//    has exec'd another file a new instance, whose tokens name the new file
//    while the old tokens name nothing. The other words are 0.
//  - A signature is a set of extended attributes in the trusted namespace of
//    the executable file, which only a privileged process can write (see
//    tools/codesign-attr):
//      trusted.quillfern.signing-id  the signing identifier (required)
//      trusted.quillfern.team-id     the team identifier (optional)
//      trusted.quillfern.platform    "1" for an operating-system platform binary
//    A file with a non-empty signing identifier counts as validly signed; a
//    file without one is unsigned. Reading trusted attributes needs root, so
//    an unprivileged caller sees every file as unsigned. Unlike a real code
//    signature, the attributes vouch for the file, not for its bytes: they
//    survive writes to it, so sign only files that only root can change.
//
// The attributes are read from the executable the process actually runs
// (through /proc/PID/exe), not from whatever file now has its path.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/code_identity.h"

namespace netfilter::linux_platform {

inline constexpr std::string_view kSigningIdAttribute = "trusted.quillfern.signing-id";
inline constexpr std::string_view kTeamIdAttribute = "trusted.quillfern.team-id";
inline constexpr std::string_view kPlatformAttribute = "trusted.quillfern.platform";

using AuditToken = std::array<std::uint8_t, kAuditTokenSize>;

// The audit token of the process that now holds pid, as the executable it now
// runs; none when there is no such process or its executable cannot be read.
// Any thread; a few file-system reads.
std::optional<AuditToken> auditTokenForPid(std::int32_t pid);

class LinuxCodeIdentity final : public CodeIdentity {
 public:
  std::optional<CodeInfo> codeForAuditToken(std::span<const std::uint8_t> token) override;
  std::optional<CodeInfo> codeForPid(std::int32_t pid) override;
};

class LinuxProcessInfo final : public ProcessInfo {
 public:
  std::optional<ProcessStart> startTime(std::int32_t pid) override;
};

}  // namespace netfilter::linux_platform
