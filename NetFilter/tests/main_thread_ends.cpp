// A program whose main thread ends while another thread runs on, for the
// daemon's end-to-end tests. Usage: main_thread_ends FILE SECONDS
// The main thread ends once FILE exists; the other thread ends the process
// after SECONDS.
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

void* endAfter(void* seconds) {
  ::sleep(static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(seconds)));
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::uintptr_t seconds = std::strtoul(argv[2], nullptr, 10);
  pthread_t thread;
  if (::pthread_create(&thread, nullptr, endAfter, reinterpret_cast<void*>(seconds)) != 0) return 1;
  while (::access(argv[1], F_OK) != 0) ::usleep(10000);
  ::pthread_exit(nullptr);
}
