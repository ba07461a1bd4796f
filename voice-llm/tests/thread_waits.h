// What a thread is blocked in, read from /proc, so that a test can act once
// the code under test has reached a wait rather than after a pause, which a
// busy machine can outlast.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

namespace voicellm::testing {

// True when a thread of process `pid` is blocked in poll() or ppoll() waiting
// for `events` on its descriptor `fd`. Needs the right to trace `pid`: the
// test's own process or a child of it.
bool waits_in_poll(pid_t pid, int fd, short events);

// True when thread `tid` of this process is blocked in a futex wait, as a
// thread waiting on a condition variable or for another thread to end is.
bool waits_on_futex(pid_t tid);

// Calls `reached` until it gives true, then gives true; gives false once
// `limit` has passed, which only a hang lets happen.
bool wait_until(const std::function<bool()>& reached, std::chrono::seconds limit = std::chrono::minutes(2));

}  // namespace voicellm::testing
