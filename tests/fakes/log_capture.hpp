// Log capture for tests.
//
// A LogCapture records every log call made while it is alive, at every level
// and from every logger (velk::LogObserver), and adds a readable dump for
// failed assertions:
//
//   velk::testing::LogCapture logs;
//   run_the_code();
//   EXPECT_TRUE(logs.contains("offload failed", velk::LogLevel::warning))
//       << velk::testing::describe(logs);
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/logging.hpp"

namespace velk::testing {

using velk::LogLevel;
using velk::LogRecord;

// Captures may nest: each sees the calls made during its own lifetime.
// Thread-safe.
class LogCapture final : public velk::LogObserver {
 public:
  LogCapture();
  ~LogCapture() override;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // The texts in order, of one level or of all.
  std::vector<std::string> texts(std::optional<LogLevel> level = {}) const;
  // Whether / how many records contain `substring` (at `level`, if given).
  bool contains(std::string_view substring, std::optional<LogLevel> level = {}) const;
  std::size_t count(std::string_view substring, std::optional<LogLevel> level = {}) const;
  void clear();

  void on_record(const LogRecord& record) override;

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

// One `LEVEL logger: text` line per record; "(no log records)" when empty.
std::string describe(const std::vector<LogRecord>& records);
std::string describe(const LogCapture& capture);

}  // namespace velk::testing
