#include "fakes/log_capture.hpp"

#include <sstream>

namespace velk::testing {

std::string describe(const std::vector<LogRecord>& records) {
  if (records.empty()) return "(no log records)";
  std::ostringstream out;
  for (const auto& record : records) out << record << '\n';
  return out.str();
}

std::string describe(const LogCapture& capture) { return describe(capture.records()); }

}  // namespace velk::testing
