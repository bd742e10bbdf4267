/*
 * Carries log lines from named loggers to standard error through spdlog and, separately, to
 * watching observers. A formatted call first asks whether its line would be printed or captured,
 * then formats its arguments with control characters escaped, and ends in Logger::log, which
 * serves both destinations. The output level is one process-wide atomic, while the observer list
 * sits behind a mutex with an atomic count beside it, so that logging with nobody watching takes
 * no observer lock. Loggers are created on demand, kept in a registry and share one sink.
 */
#include "velk/logging.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <ostream>

#include "velk/errors.hpp"
#include "velk/py.hpp"

namespace velk {

namespace {

// Holds a LogLevel as an int. Comparisons rely on the enumerators rising in severity: info is 1
// and warning is 2, so info is not printed by default.
std::atomic<int> g_output_level{static_cast<int>(LogLevel::warning)};

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return spdlog::level::debug;
    case LogLevel::info: return spdlog::level::info;
    case LogLevel::warning: return spdlog::level::warn;
    case LogLevel::error: return spdlog::level::err;
  }
  // Reached only by a value outside the enumerators, which is treated as an error, as level_name
  // does.
  return spdlog::level::err;
}

// %* in the line pattern: the level as Python names it.
class LevelNameFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      default: name = "CRITICAL"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  // spdlog clones a pattern formatter together with its custom flags, so the flag must be able to
  // copy itself. It has no state, and a new object is enough.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }
};

// The one standard-error sink, shared by every logger. The level check is
// ours (g_output_level), so the sink takes what it is given.
std::shared_ptr<spdlog::sinks::sink> stderr_sink() {
  static const auto sink = [] {
    auto s = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // The flag has to be registered before set_pattern, which compiles the pattern and looks up
    // custom flags while doing so.
    formatter->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e %* %n: %v");
    s->set_formatter(std::move(formatter));
    s->set_level(spdlog::level::trace);
    return s;
  }();
  return sink;
}

// Watching observers. Lock order: this mutex, then an observer's own.
struct Captures {
  std::mutex mutex;
  // Borrowed pointers: an observer must be unwatched before it is destroyed.
  std::vector<LogObserver*> live;
  // Mirrors live.size() and is written only under the mutex, but read without it as a quick test
  // for observers.
  std::atomic<std::size_t> count{0};
};

Captures& captures() {
  static auto* c = new Captures;  // never destroyed: loggers may run at exit
  return *c;
}


}  // namespace

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return "INFO";
    case LogLevel::warning: return "WARNING";
    case LogLevel::error: return "ERROR";
  }
  return "ERROR";
}

std::ostream& operator<<(std::ostream& os, const LogRecord& record) {
  return os << level_name(record.level) << ' ' << record.logger << ": " << record.text;
}

void set_log_level(LogLevel level) { g_output_level.store(static_cast<int>(level)); }

LogLevel log_level() { return static_cast<LogLevel>(g_output_level.load()); }

namespace {

// Length of the well-formed UTF-8 sequence at s[pos], or 0 for a byte that
// begins none.
std::size_t utf8_sequence_length(std::string_view s, std::size_t pos) noexcept {
  // Past the end this gives 0, which lies in no continuation range, so a sequence cut short by the
  // end of the text is reported as malformed.
  const auto at = [&](std::size_t i) { return pos + i < s.size() ? static_cast<unsigned char>(s[pos + i]) : 0u; };
  const unsigned b0 = at(0);
  const auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) { return at(i) >= lo && at(i) <= hi; };
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  // The narrower second-byte ranges refuse overlong forms (E0, F0), surrogates (ED) and values
  // above U+10FFFF (F4). ED must be tested before the next line, whose range includes it.
  if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (b0 >= 0xE1 && b0 <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b0 == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// The code point or byte at s[pos] that escape_log_text rewrites, if any:
// sets `n` to the bytes it spans and gives its value.
std::optional<unsigned> escapable_at(std::string_view s, std::size_t pos, std::size_t& n) noexcept {
  n = utf8_sequence_length(s, pos);
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (n == 0) {
    // Spanning one byte keeps the callers' loops advancing, and decoding resumes at the very next
    // byte.
    n = 1;
    return b0;
  }
  if (n == 1) return b0 < 0x20 || b0 == 0x7F ? std::optional<unsigned>(b0) : std::nullopt;
  if (n == 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(s[pos + 1]);
    // After a C2 lead byte the code point equals the second byte: C2 9B is U+009B, written as
    // "\x9b".
    if (b1 <= 0x9F) return b1;  // U+0080..U+009F
  }
  return std::nullopt;
}

bool needs_escaping(std::string_view s) noexcept {
  for (std::size_t pos = 0, n = 0; pos < s.size(); pos += n) {
    if (escapable_at(s, pos, n)) return true;
  }
  return false;
}

// The length of the conversion specification at fmt[pct] ("%-5.2s"), and
// how many arguments it takes, for a format that percent_format accepted.
std::size_t spec_length(std::string_view fmt, std::size_t pct, std::size_t& takes) {
  // For "%-5.2s" at pct 0, i passes the flag, the width, the dot and the precision, stopping at 5
  // on the "s"; the result is 6.
  std::size_t i = pct + 1;
  takes = 1;
  const auto digits = [&] {
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') ++i;
  };
  while (i < fmt.size() && std::string_view("-+ #0").find(fmt[i]) != std::string_view::npos) ++i;
  if (i < fmt.size() && fmt[i] == '*') {
    // A "*" draws its number from the arguments, so "%*.*f" takes three: width, precision and
    // value.
    ++takes;
    ++i;
  } else {
    digits();
  }
  if (i < fmt.size() && fmt[i] == '.') {
    ++i;
    if (i < fmt.size() && fmt[i] == '*') {
      ++takes;
      ++i;
    } else {
      digits();
    }
  }
  if (i < fmt.size() && (fmt[i] == 'h' || fmt[i] == 'l' || fmt[i] == 'L')) ++i;
  return i + 1 - pct;
}

// percent_format once more, one conversion at a time, escaping what each
// argument gives and keeping the format's own text as it is.
std::string format_escaping_arguments(std::string_view fmt, const std::vector<Json>& args) {
  std::string out;
  std::size_t next_arg = 0;
  for (std::size_t i = 0; i < fmt.size();) {
    const std::size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(fmt.substr(i));
      break;
    }
    out.append(fmt.substr(i, pct - i));
    // The read after "%" stays in range because percent_format has already accepted this format,
    // and it throws on a trailing "%".
    if (fmt[pct + 1] == '%') {
      out.push_back('%');
      i = pct + 2;
      continue;
    }
    std::size_t takes = 0;
    const std::size_t length = spec_length(fmt, pct, takes);
    // percent_format refuses surplus arguments, so each conversion is handed only its own.
    const std::vector<Json> taken(args.begin() + static_cast<std::ptrdiff_t>(next_arg),
                                  args.begin() + static_cast<std::ptrdiff_t>(next_arg + takes));
    next_arg += takes;
    // Width and precision apply before escaping, so "%3s" of a newline gives two blanks and then
    // "\n" as two characters, four in all.
    out += escape_log_text(py::percent_format(fmt.substr(pct, length), taken));
    i = pct + length;
  }
  return out;
}

}  // namespace

std::string escape_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0, n = 0; pos < text.size(); pos += n) {
    const std::optional<unsigned> c = escapable_at(text, pos, n);
    if (!c) {
      out.append(text.substr(pos, n));
    } else if (*c == '\t') {
      out += "\\t";
    } else if (*c == '\n') {
      out += "\\n";
    } else if (*c == '\r') {
      out += "\\r";
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      // The value is at most 0xFF here, so two digits are enough: 0x1B gives "1" and "b".
      out += "\\x";
      out += kHex[*c >> 4];
      out += kHex[*c & 15];
    }
  }
  return out;
}

std::string detail::format_log_text(std::string_view fmt, const std::vector<Json>& args) {
  try {
    std::string text = py::percent_format(fmt, args);
    // Most lines carry nothing to escape; only those are formatted twice.
    if (!needs_escaping(text)) return text;
    // The check above sees the whole line, so a newline in the format itself also leads here; the
    // second pass keeps that newline and escapes only what the arguments give.
    return format_escaping_arguments(fmt, args);
  } catch (const TypeError&) {
  } catch (const ValueError&) {
  }
  // The arguments do not fit the format: keep both rather than lose the line.
  std::string text(fmt);
  // "%d files" with the text "a" becomes "%d files % ('a',)"; a single argument gets the trailing
  // comma of a Python one-tuple.
  text += " % (";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += ", ";
    text += py::repr(args[i]);
  }
  text += args.size() == 1 ? ",)" : ")";
  return text;
}

// ---- Logger ---------------------------------------------------------------

Logger::Logger(std::string name)
    : name_(std::move(name)), out_(std::make_shared<spdlog::logger>(name_, stderr_sink())) {
  // Lets every level through, since log() has already compared it with g_output_level.
  out_->set_level(spdlog::level::trace);
}

Logger::~Logger() = default;

// A watching observer enables every level, so debug lines are then formatted even when they are
// not printed.
bool Logger::is_enabled_for(LogLevel level) const {
  return static_cast<int>(level) >= g_output_level.load(std::memory_order_relaxed) ||
         captures().count.load() > 0;
}

void Logger::log(LogLevel level, std::string_view text) const {
  if (static_cast<int>(level) >= g_output_level.load(std::memory_order_relaxed)) {
    // Passed as a plain string view, the text is not taken as an spdlog format, so braces in it
    // stay as they are.
    out_->log(to_spdlog(level), spdlog::string_view_t(text.data(), text.size()));
  }
  Captures& c = captures();
  if (c.count.load() == 0) return;
  const LogRecord record{name_, level, std::string(text)};
  // Held while the observers run, which is why on_record must not log: the same thread would wait
  // for a mutex it already holds.
  std::lock_guard lock(c.mutex);
  for (LogObserver* observer : c.live) observer->on_record(record);
}

Logger& get_logger(std::string_view name) {
  static std::mutex mutex;
  // Never destroyed, so returned references stay valid during exit. The transparent comparator
  // lets find take a string_view without building a string.
  static auto* loggers = new std::map<std::string, std::unique_ptr<Logger>, std::less<>>;
  std::lock_guard lock(mutex);
  auto it = loggers->find(name);
  if (it == loggers->end()) {
    // The constructor is private and open to this friend function only, so make_unique could not
    // call it.
    it = loggers->emplace(std::string(name),
                          std::unique_ptr<Logger>(new Logger(std::string(name)))).first;
  }
  return *it->second;
}

// ---- observers ------------------------------------------------------------

void watch_logs(LogObserver& observer) {
  Captures& c = captures();
  std::lock_guard lock(c.mutex);
  // Duplicates are not filtered: an observer added twice gets each record twice.
  c.live.push_back(&observer);
  c.count.store(c.live.size());
}

void unwatch_logs(LogObserver& observer) {
  Captures& c = captures();
  std::lock_guard lock(c.mutex);
  // Removes every entry for this observer. Taking the mutex first waits out a delivery in
  // progress, so the caller may destroy the observer afterwards.
  c.live.erase(std::remove(c.live.begin(), c.live.end(), &observer), c.live.end());
  c.count.store(c.live.size());
}

}  // namespace velk
