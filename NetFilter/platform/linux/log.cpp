/*
 * Turns each accepted message into one line on standard error. write() drops refused levels,
 * builds the whole line in local storage and takes the mutex just for the output, so threads
 * format in parallel and lines may appear slightly out of timestamp order.
 */
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/time.h>

#include "platform/log.h"

namespace netfilter {

namespace {

class StderrLog final : public Log {
 public:
  StderrLog() {
    const char* flag = std::getenv("QF_LOG_DEBUG");
    // Read once here and not changed later, so takes() needs no lock.
    debug_ = flag != nullptr && std::string(flag) == "1";
  }

  bool takes(LogLevel level) const override { return level != LogLevel::debug || debug_; }

  void write(LogLevel level, std::string_view message) override {
    if (!takes(level)) return;
    timeval tv{};
    gettimeofday(&tv, nullptr);
    std::tm utc{};
    gmtime_r(&tv.tv_sec, &utc);
    char stamp[128];
    // tm_year counts from 1900 and tm_mon from 0. The division cuts rather than rounds: 999999
    // microseconds give .999, not a fourth digit.
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<long>(tv.tv_usec / 1000));
    std::string line;
    line.reserve(message.size() + 96);
    line.append(stamp).append(" ").append(levelName(level)).append(" ");
    line.append(subsystem).append("/").append(category).append(": ");
    // A message must stay one line, so line ends inside it are escaped.
    for (char c : message) {
      if (c == '\n') {
        line.append("\\n");
      } else if (c == '\r') {
        line.append("\\r");
      } else {
        line.push_back(c);
      }
    }
    line.push_back('\n');
    // One fwrite per line under a lock keeps lines from interleaving.
    std::lock_guard<std::mutex> hold(mutex_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

 private:
  bool debug_ = false;
  std::mutex mutex_;
};

}  // namespace

Log& Log::platform() {
  // Held by pointer and not deleted, so code running during process exit can still log.
  static StderrLog* const instance = new StderrLog();
  return *instance;
}

}  // namespace netfilter
