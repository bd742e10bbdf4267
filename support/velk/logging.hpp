// Named loggers in the manner of Python's `logging`, on spdlog.
//
// One Logger per dotted module name, process-wide (get_logger). Lines at or
// above the process-wide output level (set_log_level, warning by default) go
// to standard error as
//     2024-05-01 12:00:00,123 WARNING velk_agent_harness.a.mod: text
// Independently of that level, every watching LogObserver receives every call
// at every level, so tests can read debug lines without printing them.
//
// The ...f variants take a printf-style format and format it as Python's
// `msg % args` does (velk::py::percent_format), and only when the line will
// be printed or captured. With no arguments the format is the text as is, so
// a "%" in it stays. A format that does not fit its arguments never throws:
// the line is logged as the format followed by " % " and the arguments.
//
// Arguments often carry text from outside (URLs, file names, tool names,
// model text), which must not forge log lines or drive a terminal. So what
// each argument of a ...f call gives is passed through escape_log_text; the
// format's own text stays exact. Lines built by hand and logged with log()
// are written as given: their callers escape outside text themselves.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/json.hpp"

namespace spdlog {
class logger;
}

namespace velk {

enum class LogLevel { debug, info, warning, error };

// "DEBUG", "INFO", "WARNING", "ERROR".
std::string_view level_name(LogLevel level);

// The output level for standard error; lines below it are not printed.
void set_log_level(LogLevel level);
LogLevel log_level();

struct LogRecord {
  std::string logger;
  LogLevel level = LogLevel::info;
  std::string text;

  bool operator==(const LogRecord&) const = default;
};

// Writes `WARNING velk_agent_harness.a.mod: text`.
std::ostream& operator<<(std::ostream& os, const LogRecord& record);

// `text` with every control character escaped, for a log line: U+0000 to
// U+001F, U+007F and U+0080 to U+009F are written as Python's repr writes
// them, "\t", "\n", "\r" or "\x" and two lower-case hex digits ("\x1b"
// for ESC); a byte that is not part of valid UTF-8 is written as "\x" and
// its two hex digits too. Everything else stays as it is, the backslash
// included, so the result is for reading, not for decoding back.
std::string escape_log_text(std::string_view text);

namespace detail {
// Python's `fmt % tuple(args)` with what each argument gives passed through
// escape_log_text, or the fallback text when they do not fit.
std::string format_log_text(std::string_view fmt, const std::vector<Json>& args);
}  // namespace detail

class Logger {
 public:
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger();

  const std::string& name() const { return name_; }

  // True when a line at `level` would be printed or captured.
  bool is_enabled_for(LogLevel level) const;

  // Logs `text` exactly as given.
  void log(LogLevel level, std::string_view text) const;
  void debug(std::string_view text) const { log(LogLevel::debug, text); }
  void info(std::string_view text) const { log(LogLevel::info, text); }
  void warning(std::string_view text) const { log(LogLevel::warning, text); }
  void error(std::string_view text) const { log(LogLevel::error, text); }

  // printf-style: each argument is converted to velk::Json.
  template <class... A>
  void logf(LogLevel level, std::string_view fmt, const A&... args) const {
    if (!is_enabled_for(level)) return;
    if constexpr (sizeof...(A) == 0) {
      log(level, fmt);
    } else {
      const std::vector<Json> values{Json(args)...};
      log(level, detail::format_log_text(fmt, values));
    }
  }
  template <class... A>
  void debugf(std::string_view fmt, const A&... args) const {
    logf(LogLevel::debug, fmt, args...);
  }
  template <class... A>
  void infof(std::string_view fmt, const A&... args) const {
    logf(LogLevel::info, fmt, args...);
  }
  template <class... A>
  void warningf(std::string_view fmt, const A&... args) const {
    logf(LogLevel::warning, fmt, args...);
  }
  template <class... A>
  void errorf(std::string_view fmt, const A&... args) const {
    logf(LogLevel::error, fmt, args...);
  }

 private:
  friend Logger& get_logger(std::string_view name);
  explicit Logger(std::string name);

  std::string name_;
  std::shared_ptr<spdlog::logger> out_;
};

// The logger of that dotted name, created on first use; the same object for
// the same name for the life of the process. Safe to call from any thread.
Logger& get_logger(std::string_view name);

// Receives every log call made while it is watched, at every level and from
// every logger, whatever the output level: what a test's log capture
// (tests/fakes/log_capture.hpp) stands on. on_record runs on the logging
// thread, one record at a time across all observers; it must not log.
class LogObserver {
 public:
  virtual ~LogObserver() = default;
  virtual void on_record(const LogRecord& record) = 0;
};

// Starts passing every log call to `observer`. Thread-safe.
void watch_logs(LogObserver& observer);
// Stops it; once this returns, no record reaches `observer` any more.
void unwatch_logs(LogObserver& observer);

}  // namespace velk
