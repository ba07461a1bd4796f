#include "thread_waits.h"

#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace voicellm::testing {
namespace {

// A system call a thread is blocked in, with its arguments.
struct BlockedCall {
  long number = -1;
  std::array<unsigned long, 6> args{};

  bool operator==(const BlockedCall&) const = default;
};

// The call thread `tid` of `pid` is in, or nothing when it runs or is
// stopped outside a call ("running", or -1 in /proc/.../syscall).
std::optional<BlockedCall> blocked_call(pid_t pid, pid_t tid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
  BlockedCall call;
  if (!(file >> call.number) || call.number < 0) return std::nullopt;
  file >> std::hex;
  for (unsigned long& arg : call.args) file >> arg;
  if (!file) return std::nullopt;
  return call;
}

bool is_poll(long number) {
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

// The thread ids of process `pid`; empty once it has gone.
std::vector<pid_t> threads_of(pid_t pid) {
  std::vector<pid_t> threads;
  DIR* tasks = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (tasks == nullptr) return threads;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') threads.push_back(std::stoi(entry->d_name));
  }
  ::closedir(tasks);
  return threads;
}

}  // namespace

bool waits_in_poll(pid_t pid, int fd, short events) {
  for (const pid_t tid : threads_of(pid)) {
    const auto call = blocked_call(pid, tid);
    if (!call || !is_poll(call->number)) continue;
    const std::size_t count = call->args[1];
    if (count == 0 || count > 1024) continue;
    std::vector<pollfd> fds(count);
    iovec local{fds.data(), count * sizeof(pollfd)};
    iovec remote{reinterpret_cast<void*>(call->args[0]), count * sizeof(pollfd)};
    if (::process_vm_readv(pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(local.iov_len)) continue;
    // Still the same call: the descriptors read are the ones it waits on.
    if (blocked_call(pid, tid) != call) continue;
    for (const pollfd& waiting : fds) {
      if (waiting.fd == fd && (waiting.events & events) == events) return true;
    }
  }
  return false;
}

bool waits_on_futex(pid_t tid) {
  const auto call = blocked_call(::getpid(), tid);
  return call && call->number == SYS_futex;
}

bool wait_until(const std::function<bool()>& reached, std::chrono::seconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!reached()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace voicellm::testing
