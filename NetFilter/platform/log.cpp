/*
 * Keeps the process-wide logger in one atomic pointer, null meaning the platform's. The release in
 * setLog() pairs with the acquire in log(), so other threads see a replacement fully built.
 */
#include "platform/log.h"

#include <atomic>

namespace netfilter {

namespace {
std::atomic<Log*> installed{nullptr};
}  // namespace

std::string_view levelName(LogLevel level) {
  switch (level) {
    case LogLevel::error: return "error";
    case LogLevel::info: return "info";
    case LogLevel::debug: return "debug";
  }
  return "info";
}

Log& log() {
  Log* current = installed.load(std::memory_order_acquire);
  return current ? *current : Log::platform();
}

Log* setLog(Log* replacement) {
  return installed.exchange(replacement, std::memory_order_acq_rel);
}

}  // namespace netfilter
