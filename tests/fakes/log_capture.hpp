// Log capture for tests.
//
// velk::LogCapture (support/velk/logging.hpp) does the recording; this header
// brings it into velk::testing and adds a readable dump for failed
// assertions:
//
//   velk::testing::LogCapture logs;
//   run_the_code();
//   EXPECT_TRUE(logs.contains("offload failed", velk::LogLevel::warning))
//       << velk::testing::describe(logs);
#pragma once

#include <string>
#include <vector>

#include "velk/logging.hpp"

namespace velk::testing {

using velk::LogCapture;
using velk::LogLevel;
using velk::LogRecord;

// One `LEVEL logger: text` line per record; "(no log records)" when empty.
std::string describe(const std::vector<LogRecord>& records);
std::string describe(const LogCapture& capture);

}  // namespace velk::testing
