#include "platform/linux/code_identity_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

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
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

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

// The file behind an open descriptor, or below an open folder: one statx.
bool statFile(int dirFd, const char* name, int flags, struct statx& out) {
  return ::statx(dirFd, name, flags, STATX_BASIC_STATS | STATX_BTIME, &out) == 0;
}

// The file at an absolute path, opened with O_PATH, when no symbolic link lies
// on the way to it, the last name included; -1 otherwise. A link costs no
// more than the look-up that finds it, however long its text.
int openWithoutLinks(const std::string& path) {
  struct open_how how {};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long opened = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  // Kernels before 5.6 have no openat2, and a system-call filter older than it
  // may answer EPERM: then one name at a time, none of them followed.
  if (opened >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(opened);
  if (!path.starts_with('/')) return -1;
  int at = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::size_t begin = 1;
  while (at >= 0) {
    const std::size_t end = path.find('/', begin);
    const std::string name = path.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    // O_NOFOLLOW with O_PATH opens a last name that is a link as the link
    // itself, which is never the file a process runs.
    const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (end == std::string::npos ? 0 : O_DIRECTORY);
    const int next = name.empty() ? -1 : ::openat(at, name.c_str(), flags);
    ::close(at);
    if (end == std::string::npos) return next;
    at = next;
    begin = end + 1;
  }
  return -1;
}

bool sameFile(const struct statx& a, const struct statx& b) {
  return a.stx_dev_major == b.stx_dev_major && a.stx_dev_minor == b.stx_dev_minor && a.stx_ino == b.stx_ino;
}

// The mount a file lies on, as a number no other mount has while it exists.
std::optional<std::uint64_t> mountOf(int fd, const char* name, int flags) {
  struct statx st {};
  if (::statx(fd, name, flags, STATX_MNT_ID, &st) != 0 || (st.stx_mask & STATX_MNT_ID) == 0) return std::nullopt;
  return st.stx_mnt_id;
}

// Whether the process whose /proc folder is open has the mount namespace and
// the root of the calling thread, and so reaches every path as it does.
bool seesTheFilesAsWeDo(int procFd) {
  Fd self(::open("/proc/thread-self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!self.valid()) return false;
  for (const char* name : {"ns/mnt", "root"}) {
    struct statx theirs {};
    struct statx ours {};
    if (!statFile(procFd, name, 0, theirs) || !statFile(self.get(), name, 0, ours) || !sameFile(theirs, ours)) {
      return false;
    }
  }
  // A root folder bound elsewhere is the same folder on another mount.
  const std::optional<std::uint64_t> theirRoot = mountOf(procFd, "root", 0);
  return theirRoot && theirRoot == mountOf(self.get(), "root", 0);
}

// The mark the kernel puts after the path of a file that is no longer linked
// where that path says.
constexpr std::string_view kRemovedMark = " (deleted)";

// The path of the executable open as exeFd, which the process whose /proc
// folder is open runs, as this process sees the file system; none when there
// is none to give (see the header).
std::optional<std::string> executablePath(int procFd, int exeFd, const struct statx& executable) {
  // The kernel writes the path from this process's root, in the mount tree
  // the file was reached through: the process's own mounts, which a process
  // in a mount namespace of its own arranges as it likes. It is read from the
  // descriptor open here, not from the process's link, which names whatever
  // the process has exec'd since, so that the text, the mount and the file
  // checked below all come from one open. A path too long for one page gives
  // an error.
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", exeFd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target || target[0] != '/') return std::nullopt;
  std::string path(target, static_cast<std::size_t>(n));

  // A file with no links left was removed, or replaced, while the process ran
  // it: where the process reaches paths as this one does, the kernel's text
  // says where it was. It must also lie on the mount this process finds at
  // its folder, since an executable handed over as an open file may come from
  // another process's mounts. A file with links left keeps a text ending in
  // the mark only when that is its name, and is checked as any other.
  if (executable.stx_nlink == 0 && path.ends_with(kRemovedMark)) {
    path.resize(path.size() - kRemovedMark.size());
    if (!seesTheFilesAsWeDo(procFd)) return std::nullopt;
    const std::size_t slash = path.rfind('/');
    Fd folder(slash == 0 ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC) : openWithoutLinks(path.substr(0, slash)));
    if (!folder.valid()) return std::nullopt;
    const std::optional<std::uint64_t> mount = mountOf(exeFd, "", AT_EMPTY_PATH);
    if (!mount || mount != mountOf(folder.get(), "", AT_EMPTY_PATH)) return std::nullopt;
    return path;
  }
  // Otherwise the path counts only when, as this process sees the file
  // system, it names that very file. The kernel writes a path with no
  // symbolic link in it, so a link met on the way is there only as this
  // process sees the file system: none is followed.
  Fd named(openWithoutLinks(path));
  struct statx found {};
  if (!named.valid() || !statFile(named.get(), "", AT_EMPTY_PATH, found) || !sameFile(found, executable)) {
    return std::nullopt;
  }
  return path;
}

// The name below an open /proc/PID folder under which the process's executable
// answers. Once the main thread has ended while other threads run, "exe" gives
// no answer, but a live thread's "task/TID/exe" still names the same file: the
// first thread that answers is taken. None when no thread answers.
std::optional<std::string> liveThreadExecutable(int procFd) {
  int taskFd = ::openat(procFd, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (taskFd < 0) return std::nullopt;
  DIR* tasks = ::fdopendir(taskFd);
  if (!tasks) {
    ::close(taskFd);
    return std::nullopt;
  }
  std::optional<std::string> found;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string name = std::string("task/") + entry->d_name + "/exe";
    struct statx ignored {};
    if (statFile(procFd, name.c_str(), 0, ignored)) {
      found = name;
      break;
    }
  }
  ::closedir(tasks);
  return found;
}

// The instance of the process whose /proc folder is open, which runs the
// executable given.
std::optional<ProcessInstance> instanceOf(int procFd, const struct statx& executable) {
  std::optional<std::uint64_t> ticks = startTicks(procFd);
  if (!ticks) return std::nullopt;
  ProcessInstance instance;
  instance.startTicks = *ticks;
  instance.device = (std::uint64_t{executable.stx_dev_major} << 32) | executable.stx_dev_minor;
  instance.inode = executable.stx_ino;
  const struct statx_timestamp& born =
      (executable.stx_mask & STATX_BTIME) != 0 ? executable.stx_btime : executable.stx_ctime;
  instance.bornSeconds = born.tv_sec;
  instance.bornNanos = born.tv_nsec;
  return instance;
}

// The versions given out by this process, shared by every token it makes and
// checks.
InstanceVersions& versions() {
  static auto* table = new InstanceVersions();
  return *table;
}

// The code of the process whose /proc folder is open. With a pid and version,
// only while the process is still the instance that version was given to: the
// executable is checked once opened, so an exec during the lookup gives no
// answer rather than the code of the next program.
std::optional<CodeInfo> codeOf(int procFd,
                               std::optional<std::pair<std::int32_t, std::uint32_t>> version = std::nullopt) {
  // Opened through /proc, the executable is the file the process runs,
  // whatever its path and however long that is.
  Fd exe(::openat(procFd, "exe", O_RDONLY | O_CLOEXEC));
  if (!exe.valid()) {
    std::optional<std::string> other = liveThreadExecutable(procFd);
    if (!other) return std::nullopt;
    exe.reset(::openat(procFd, other->c_str(), O_RDONLY | O_CLOEXEC));
    if (!exe.valid()) return std::nullopt;
  }

  struct statx st {};
  const bool known = statFile(exe.get(), "", AT_EMPTY_PATH, st);
  if (version) {
    std::optional<ProcessInstance> instance;
    if (known) instance = instanceOf(procFd, st);
    if (!instance || !versions().gave(version->first, version->second, *instance)) return std::nullopt;
  }

  CodeInfo info;
  if (known) info.mainExecutable = executablePath(procFd, exe.get(), st);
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

InstanceVersions::InstanceVersions(std::function<bool(std::int32_t)> pidHeld) : pidHeld_(std::move(pidHeld)) {
  if (!pidHeld_) {
    pidHeld_ = [](std::int32_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; };
  }
}

std::uint32_t InstanceVersions::versionOf(std::int32_t pid, const ProcessInstance& instance) {
  std::lock_guard guard(lock_);  // one look-up, or one new version
  auto it = latest_.find(pid);
  if (it != latest_.end() && it->second.instance == instance) return it->second.version;
  const std::uint32_t version = next_++;
  if (it != latest_.end()) {
    it->second = Given{instance, version};
    return version;
  }
  if (latest_.size() >= sweepAt_) {
    // Drop the instances of pids no process holds any more: their tokens name
    // nothing now, and never will again, whoever takes the pid next.
    std::erase_if(latest_, [this](const auto& entry) { return !pidHeld_(entry.first); });
    sweepAt_ = std::max(kFirstSweep, 2 * latest_.size());
  }
  latest_.emplace(pid, Given{instance, version});
  return version;
}

bool InstanceVersions::gave(std::int32_t pid, std::uint32_t version, const ProcessInstance& instance) const {
  std::lock_guard guard(lock_);  // one look-up
  auto it = latest_.find(pid);
  return it != latest_.end() && it->second.version == version && it->second.instance == instance;
}

std::size_t InstanceVersions::size() const {
  std::lock_guard guard(lock_);  // one read
  return latest_.size();
}

std::optional<AuditToken> auditTokenForPid(std::int32_t pid) {
  Fd proc = openProcess(pid);
  if (!proc.valid()) return std::nullopt;
  struct statx executable {};
  if (!statFile(proc.get(), "exe", 0, executable)) {
    std::optional<std::string> other = liveThreadExecutable(proc.get());
    if (!other || !statFile(proc.get(), other->c_str(), 0, executable)) return std::nullopt;
  }
  std::optional<ProcessInstance> instance = instanceOf(proc.get(), executable);
  if (!instance) return std::nullopt;
  const std::uint32_t version = versions().versionOf(pid, *instance);
  AuditToken token{};
  const auto pidWord = static_cast<std::uint32_t>(pid);
  std::memcpy(token.data() + 5 * 4, &pidWord, 4);
  std::memcpy(token.data() + 7 * 4, &version, 4);
  return token;
}

std::optional<CodeInfo> LinuxCodeIdentity::codeForAuditToken(std::span<const std::uint8_t> token) {
  if (token.size() != kAuditTokenSize) return std::nullopt;
  const std::int32_t pid = tokenWord(token, 5);
  Fd proc = openProcess(pid);
  if (!proc.valid()) return std::nullopt;
  return codeOf(proc.get(), std::pair(pid, static_cast<std::uint32_t>(tokenWord(token, 7))));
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
