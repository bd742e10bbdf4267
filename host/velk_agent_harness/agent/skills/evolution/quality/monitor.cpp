/*
 * Keeps a bounded queue of recent calls per tool and computes health from it afresh on request. No
 * running totals are held, so dropping an old record needs no correction elsewhere.
 */
#include "velk_agent_harness/agent/skills/evolution/quality/monitor.hpp"

#include <utility>

#include "velk/errors.hpp"
#include "velk/time.hpp"

namespace velk_agent_harness::agent::skills::evolution::quality {

ToolQualityMonitor::ToolQualityMonitor(std::size_t max_records_per_tool)
    : max_records_per_tool_(max_records_per_tool) {
  // With a limit of 0, record would drop each call as soon as it was added.
  if (max_records_per_tool_ == 0) throw velk::ValueError("max_records_per_tool must be at least 1");
}

void ToolQualityMonitor::record(ToolQualityRecord record) {
  if (record.recorded_at == 0) record.recorded_at = velk::time::epoch_seconds();
  // The queue is looked up before the record is moved, since the move may empty tool_name.
  std::deque<ToolQualityRecord>& kept = records_[record.tool_name];
  kept.push_back(std::move(record));
  while (kept.size() > max_records_per_tool_) kept.pop_front();
}

std::optional<ToolHealthMetrics> ToolQualityMonitor::get_health(const std::string& tool_name) const {
  const auto found = records_.find(tool_name);
  if (found == records_.end() || found->second.empty()) return std::nullopt;
  ToolHealthMetrics health{.tool_name = tool_name};
  double total_seconds = 0.0;
  for (const ToolQualityRecord& r : found->second) {
    ++health.calls;
    total_seconds += r.elapsed_seconds;
    if (!r.success) {
      ++health.failures;
      // Records run oldest to newest, so the last overwrite leaves the latest failure's message.
      health.last_error = r.error;
    }
  }
  const auto calls = static_cast<double>(health.calls);
  // Four calls with one failure give 3 / 4 = 0.75.
  health.success_rate = static_cast<double>(health.calls - health.failures) / calls;
  health.mean_seconds = total_seconds / calls;
  return health;
}

std::vector<ToolQualityRecord> ToolQualityMonitor::get_records(const std::string& tool_name) const {
  const auto found = records_.find(tool_name);
  if (found == records_.end()) return {};
  return {found->second.begin(), found->second.end()};
}

}  // namespace velk_agent_harness::agent::skills::evolution::quality
