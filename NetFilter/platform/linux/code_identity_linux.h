// Process code identity on Linux.
//
// Linux has no code signing and no audit tokens, so this stand-in makes both:
//
//  - An audit token is the usual 32 bytes; word 5 holds the pid and word 7 the
//    pid version, a number this process gives out itself (InstanceVersions):
//    one of its own to each process instance it makes a token for. An instance
//    is the pid, the start time in clock ticks (field 22 of /proc/PID/stat)
//    and the executable the process runs (/proc/PID/exe), named by device,
//    inode and birth time. The start time tells instances of one pid apart;
//    the executable makes a process that has exec'd another file a new
//    instance, whose tokens name the new file while the old tokens name
//    nothing; the birth time tells a new file apart from the removed one whose
//    inode number it was given. The other words are 0.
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
// The attributes are read from the executable the process actually runs,
// opened through /proc/PID/exe, not from whatever file now has its path, and
// whatever that path is: a path too long for the kernel to write (over 4095
// bytes) gives no path and the same signature. The path is the one
// /proc/PID/exe shows for the file as it is opened (the text of that open
// descriptor, so that a later exec cannot lend it another), which the kernel
// writes from the mounts the file was reached through, and it is given:
//  - for a process with this process's mount namespace and root, whose
//    executable has no links left (it was removed, or replaced by a file
//    renamed over it, since the process started it): the kernel's text
//    without the " (deleted)" it then ends in, when the file lies on the very
//    mount this process finds at that path's folder. A file handed over, open,
//    from another mount namespace does not, nor does one whose folder has
//    gone too;
//  - otherwise, only when, as this process sees the file system and without
//    following any symbolic link, it names that very file (the same device
//    and inode). So a process whose paths are not ours (in a container, a
//    sandbox, or a mount namespace of its own) has no path once its file is
//    removed; and a file still linked elsewhere whose name was removed is
//    named by the kernel's text as it stands, " (deleted)" and all, which
//    names no file unless that is the file's own name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "platform/code_identity.h"

namespace netfilter::linux_platform {

inline constexpr std::string_view kSigningIdAttribute = "trusted.quillfern.signing-id";
inline constexpr std::string_view kTeamIdAttribute = "trusted.quillfern.team-id";
inline constexpr std::string_view kPlatformAttribute = "trusted.quillfern.platform";

using AuditToken = std::array<std::uint8_t, kAuditTokenSize>;

// What tells a process instance apart from every other that has held its pid:
// its start time, and the file it runs. The file is named by device, inode and
// birth time, so that a new file given a freed inode number is another file;
// where the file system keeps no birth time, the time of the file's last
// status change stands in, which a new file also has later.
struct ProcessInstance {
  std::uint64_t startTicks = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t bornSeconds = 0;
  std::uint32_t bornNanos = 0;

  friend bool operator==(const ProcessInstance&, const ProcessInstance&) = default;
};

// Gives every process instance met a pid version of its own: a number from a
// counter, kept for as long as the instance is the latest one met at its pid,
// and never given to another instance. Only the latest instance of each pid is
// kept, and when the table has doubled since it was last thinned, the entries
// of pids that no process holds any more go: it holds about as many entries as
// there are processes. Safe to call from any thread at once; never blocks for
// long.
class InstanceVersions {
 public:
  // pidHeld tells whether some process or thread now holds a pid; by default
  // the operating system is asked.
  explicit InstanceVersions(std::function<bool(std::int32_t)> pidHeld = nullptr);

  // The version of instance at pid: the one it was given, while it is the
  // latest instance met there; otherwise a new one, and it becomes the latest.
  std::uint32_t versionOf(std::int32_t pid, const ProcessInstance& instance);

  // Whether version is the one given to instance at pid, and no other
  // instance has been met there since.
  bool gave(std::int32_t pid, std::uint32_t version, const ProcessInstance& instance) const;

  // How many instances are kept.
  std::size_t size() const;

  static constexpr std::size_t kFirstSweep = 16384;

 private:
  struct Given {
    ProcessInstance instance;
    std::uint32_t version = 0;
  };

  std::function<bool(std::int32_t)> pidHeld_;
  mutable std::mutex lock_;
  std::unordered_map<std::int32_t, Given> latest_;
  std::uint32_t next_ = 1;
  std::size_t sweepAt_ = kFirstSweep;
};

// The audit token of the process that now holds pid, as the executable it now
// runs (through a live thread once the main thread has ended); none when there
// is no such process or its executable cannot be read. Any thread; a few
// file-system reads.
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
