// The filter's logger: one process-wide sink with three levels, tagged with the
// extension's subsystem and the category "filter".
#pragma once

#include <string_view>

namespace netfilter {

enum class LogLevel { error, info, debug };

// Text of a level as written in log lines: "error", "info", "debug".
std::string_view levelName(LogLevel level);

// A sink for log messages. Implementations are safe to call from any thread
// at once and never throw.
class Log {
 public:
  static constexpr std::string_view subsystem = "com.quillfern.app.net-filter";
  static constexpr std::string_view category = "filter";

  virtual ~Log() = default;

  // Whether messages of this level are kept. The sink decides, not the
  // caller: filter code never checks a setting of its own. Never blocks.
  virtual bool takes(LogLevel level) const = 0;

  // Records one complete message (no trailing line end). Messages of a level
  // that takes() refuses are dropped. May block briefly on output.
  virtual void write(LogLevel level, std::string_view message) = 0;

  void error(std::string_view message) { write(LogLevel::error, message); }
  void info(std::string_view message) { write(LogLevel::info, message); }
  void debug(std::string_view message) {
    if (takes(LogLevel::debug)) write(LogLevel::debug, message);
  }

  // The platform's logger, made on first use and never destroyed. On Linux
  // it writes one line per message to standard error: a UTC timestamp, the
  // level, subsystem/category and the text. Debug messages are taken only
  // when the environment variable QF_LOG_DEBUG is "1" at first use.
  static Log& platform();
};

// The process-wide logger every part of the filter writes to: the one set by
// setLog(), else Log::platform(). Any thread.
Log& log();

// Replaces the process-wide logger (nullptr restores the platform's) and
// returns the previous one as set (nullptr when it was the platform's). The
// logger must outlive every use; meant for tests, which restore it after.
Log* setLog(Log* replacement);

}  // namespace netfilter
