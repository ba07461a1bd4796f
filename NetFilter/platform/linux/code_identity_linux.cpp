#include "platform/linux/code_identity_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

namespace netfilter {

namespace linux_platform {

namespace {

// Owns one file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// An open /proc/PID folder stays bound to that process instance: once it has
// ended, reads through it fail even if the pid has been reused, so every read
// below made through one folder describes one and the same process.
Fd openProcess(std::int32_t pid) {
  if (pid < 1) return Fd(-1);
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
  return Fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Reads a file below an open folder whole; none on failure or when it is
// longer than maxBytes.
std::optional<std::string> readFile(int dirFd, const char* name, std::size_t maxBytes) {
  Fd fd(::openat(dirFd, name, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string out;
  char buffer[1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > maxBytes) return std::nullopt;
  }
  return out;
}

// Start time in clock ticks since boot: field 22 of the stat file. The command
// name (field 2) is in parentheses and may itself hold blanks and ')', so
// fields are counted from the last ')'.
std::optional<std::uint64_t> startTicks(int procFd) {
  std::optional<std::string> stat = readFile(procFd, "stat", 4096);
  if (!stat) return std::nullopt;
  std::size_t pos = stat->rfind(')');
  if (pos == std::string::npos) return std::nullopt;
  ++pos;
  // Fields 3 to 21 come before the one wanted.
  for (int field = 3; field <= 22; ++field) {
    while (pos < stat->size() && (*stat)[pos] == ' ') ++pos;
    std::size_t end = stat->find(' ', pos);
    if (end == std::string::npos) end = stat->size();
    if (field == 22) {
      std::uint64_t ticks = 0;
      auto [ptr, ec] = std::from_chars(stat->data() + pos, stat->data() + end, ticks);
      if (ec != std::errc() || ptr != stat->data() + end) return std::nullopt;
      return ticks;
    }
    pos = end;
  }
  return std::nullopt;
}

// Boot time in UNIX seconds, read once: the kernel recomputes it from the
// current clock, so it can move by a second after a clock adjustment, and a
// process's start time must stay the same for as long as the filter runs.
std::optional<std::uint64_t> bootTime() {
  static const std::optional<std::uint64_t> btime = []() -> std::optional<std::uint64_t> {
    Fd root(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return std::nullopt;
    std::optional<std::string> stat = readFile(root.get(), "stat", std::size_t{1} << 22);  // long on many-CPU machines
    if (!stat) return std::nullopt;
    std::size_t pos = stat->find("\nbtime ");
    if (pos == std::string::npos) return std::nullopt;
    pos += 7;
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(stat->data() + pos, stat->data() + stat->size(), value);
    if (ec != std::errc()) return std::nullopt;
    return value;
  }();
  return btime;
}

std::uint64_t ticksPerSecond() {
  static const std::uint64_t hz = [] {
    long value = ::sysconf(_SC_CLK_TCK);
    return value > 0 ? static_cast<std::uint64_t>(value) : std::uint64_t{100};
  }();
  return hz;
}

// One extended attribute of an open file, when present and at most 4096 bytes.
std::optional<std::string> attribute(int fd, std::string_view name) {
  std::string key(name);
  char buffer[4096];
  ssize_t n = ::fgetxattr(fd, key.c_str(), buffer, sizeof buffer);
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

// A 32-bit digest of the file identity (device and inode) of an executable.
std::uint32_t fileDigest(const struct stat& st) {
  std::uint64_t h = static_cast<std::uint64_t>(st.st_dev) * 0x9e3779b97f4a7c15ULL;
  h ^= static_cast<std::uint64_t>(st.st_ino);
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

// The pid version of the process whose /proc folder is open, which runs the
// executable given: the low 32 bits of its start time in clock ticks, XORed
// with the digest of the executable. Exec keeps the start time, so the digest
// is what makes a process that has exec'd another file a new instance. Two
// instances that run the same file differ exactly as their start times do.
std::optional<std::uint32_t> pidVersion(int procFd, const struct stat& executable) {
  std::optional<std::uint64_t> ticks = startTicks(procFd);
  if (!ticks) return std::nullopt;
  return static_cast<std::uint32_t>(*ticks) ^ fileDigest(executable);
}

// The code of the process whose /proc folder is open. With version, only while
// the process is still the instance that version names: the executable is
// checked once opened, so an exec during the lookup gives no answer rather
// than the code of the next program.
std::optional<CodeInfo> codeOf(int procFd, std::optional<std::uint32_t> version = std::nullopt) {
  char target[4096];
  ssize_t n = ::readlinkat(procFd, "exe", target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
  std::string path(target, static_cast<std::size_t>(n));

  Fd exe(::openat(procFd, "exe", O_RDONLY | O_CLOEXEC));
  if (!exe.valid()) return std::nullopt;

  // An executable replaced or removed while running is shown with this
  // suffix; the process still runs the file that had the path.
  static constexpr std::string_view kDeleted = " (deleted)";
  struct stat st {};
  const bool known = ::fstat(exe.get(), &st) == 0;
  if (version && (!known || pidVersion(procFd, st) != *version)) return std::nullopt;
  if (known && st.st_nlink == 0 && path.ends_with(kDeleted)) {
    path.resize(path.size() - kDeleted.size());
  }

  CodeInfo info;
  info.mainExecutable = std::move(path);
  std::optional<std::string> identifier = attribute(exe.get(), kSigningIdAttribute);
  if (identifier && !identifier->empty()) {
    info.status |= CodeInfo::kStatusValid;
    info.identifier = std::move(identifier);
    std::optional<std::string> team = attribute(exe.get(), kTeamIdAttribute);
    if (team && !team->empty()) info.teamIdentifier = std::move(team);
    if (attribute(exe.get(), kPlatformAttribute) == "1") info.status |= CodeInfo::kStatusPlatformBinary;
  }
  return info;
}

std::int32_t tokenWord(std::span<const std::uint8_t> token, int word) {
  std::uint32_t value;
  std::memcpy(&value, token.data() + word * 4, 4);
  return static_cast<std::int32_t>(value);
}

}  // namespace

std::optional<AuditToken> auditTokenForPid(std::int32_t pid) {
  Fd proc = openProcess(pid);
  if (!proc.valid()) return std::nullopt;
  struct stat executable {};
  if (::fstatat(proc.get(), "exe", &executable, 0) != 0) return std::nullopt;
  std::optional<std::uint32_t> version = pidVersion(proc.get(), executable);
  if (!version) return std::nullopt;
  AuditToken token{};
  const auto pidWord = static_cast<std::uint32_t>(pid);
  std::memcpy(token.data() + 5 * 4, &pidWord, 4);
  std::memcpy(token.data() + 7 * 4, &*version, 4);
  return token;
}

std::optional<CodeInfo> LinuxCodeIdentity::codeForAuditToken(std::span<const std::uint8_t> token) {
  if (token.size() != kAuditTokenSize) return std::nullopt;
  Fd proc = openProcess(tokenWord(token, 5));
  if (!proc.valid()) return std::nullopt;
  return codeOf(proc.get(), static_cast<std::uint32_t>(tokenWord(token, 7)));
}

std::optional<CodeInfo> LinuxCodeIdentity::codeForPid(std::int32_t pid) {
  Fd proc = openProcess(pid);
  if (!proc.valid()) return std::nullopt;
  return codeOf(proc.get());
}

std::optional<ProcessStart> LinuxProcessInfo::startTime(std::int32_t pid) {
  Fd proc = openProcess(pid);
  if (!proc.valid()) return std::nullopt;
  std::optional<std::uint64_t> ticks = startTicks(proc.get());
  std::optional<std::uint64_t> boot = bootTime();
  if (!ticks || !boot) return std::nullopt;
  const std::uint64_t hz = ticksPerSecond();
  return ProcessStart{*boot + *ticks / hz, (*ticks % hz) * 1000000 / hz};
}

}  // namespace linux_platform

CodeIdentity& CodeIdentity::Default() {
  static auto* instance = new linux_platform::LinuxCodeIdentity();
  return *instance;
}

ProcessInfo& ProcessInfo::Default() {
  static auto* instance = new linux_platform::LinuxProcessInfo();
  return *instance;
}

}  // namespace netfilter
