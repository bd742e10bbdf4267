// [INPUT]
// - velk time (epoch seconds of each call).
// [OUTPUT]
// - ToolQualityRecord: one tool call and how it went.
// - ToolHealthMetrics: a tool's health over its recent calls.
// - ToolQualityMonitor: records tool calls and gives each tool's health.
// [POS]
// Host tool quality monitor (reference stand-in). It keeps, in memory, the
// last `max_records_per_tool` calls of each tool (100 by default) and reads a
// tool's health from those alone, so an old run of failures fades out as new
// calls come in. Nothing is persisted; one monitor is used from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velk_agent_harness::agent::skills::evolution::quality {

struct ToolQualityRecord {
  std::string tool_name;
  bool success = true;
  double elapsed_seconds = 0.0;
  std::string error{};     // the failure's message; empty on success
  double recorded_at = 0;  // wall-clock epoch seconds; 0 means "when recorded"

  bool operator==(const ToolQualityRecord&) const = default;
};

struct ToolHealthMetrics {
  std::string tool_name;
  std::int64_t calls = 0;     // recent calls kept
  std::int64_t failures = 0;  // of those, the failed ones
  double success_rate = 0.0;  // (calls - failures) / calls
  double mean_seconds = 0.0;  // mean elapsed time of those calls
  std::string last_error{};   // message of the latest failure kept; empty when none

  bool operator==(const ToolHealthMetrics&) const = default;
};

class ToolQualityMonitor {
 public:
  // velk::ValueError when `max_records_per_tool` is 0.
  explicit ToolQualityMonitor(std::size_t max_records_per_tool = 100);

  // Keeps the call, dropping the tool's oldest record beyond the limit. A
  // record without a time gets the current one.
  void record(ToolQualityRecord record);

  // The tool's health over its kept calls; nothing for a tool never recorded.
  std::optional<ToolHealthMetrics> get_health(const std::string& tool_name) const;

  // The kept calls of one tool, oldest first.
  std::vector<ToolQualityRecord> get_records(const std::string& tool_name) const;

 private:
  std::size_t max_records_per_tool_;
  std::unordered_map<std::string, std::deque<ToolQualityRecord>> records_;
};

}  // namespace velk_agent_harness::agent::skills::evolution::quality
