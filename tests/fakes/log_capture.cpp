/*
 * Collects log records in memory so that tests can query them. Construction registers the object
 * as an observer and destruction removes it; in between, on_record appends each delivered record
 * to one vector. A single mutex covers that vector, and queries return copies or numbers, so
 * results stay valid after more logging or clear().
 */
#include "fakes/log_capture.hpp"

#include <algorithm>
#include <sstream>

namespace velk::testing {

LogCapture::LogCapture() { velk::watch_logs(*this); }

LogCapture::~LogCapture() { velk::unwatch_logs(*this); }

void LogCapture::on_record(const LogRecord& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> LogCapture::texts(std::optional<LogLevel> level) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : records_) {
    if (!level || r.level == *level) out.push_back(r.text);
  }
  return out;
}

bool LogCapture::contains(std::string_view substring, std::optional<LogLevel> level) const {
  // Takes no lock here: count() locks mutex_, and a std::mutex must not be locked twice by one
  // thread.
  return count(substring, level) > 0;
}

std::size_t LogCapture::count(std::string_view substring, std::optional<LogLevel> level) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(), [&](const LogRecord& r) {
    return (!level || r.level == *level) && r.text.find(substring) != std::string::npos;
  }));
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

std::string describe(const std::vector<LogRecord>& records) {
  if (records.empty()) return "(no log records)";
  std::ostringstream out;
  for (const auto& record : records) out << record << '\n';
  return out.str();
}

std::string describe(const LogCapture& capture) { return describe(capture.records()); }

}  // namespace velk::testing
