// [INPUT]
// - types: EvolutionType.
//
// [OUTPUT]
// - EvolutionMetrics: counters of evolutions, tool calls and summarisations.
// - EvolutionMetricsTracker: records into those counters and reports them.
// - get_metrics_tracker: gets or creates the process-wide tracker.
//
// [POS]
// Evolution metrics for monitoring and reporting.
//
// Everything lives in memory for the life of the process and covers what was
// recorded since the tracker was made or last reset. Operations are
// synchronous and take no lock: on the one event loop each call runs to its
// end before another starts. No argument is checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "velk/json.hpp"
#include "velk/time.hpp"
#include "velk_agent_harness/agent/skills/evolution/core/types.hpp"

namespace velk_agent_harness::agent::skills::evolution::infra {

// System-wide counters. Each rate is a fresh division, 0.0 for a zero divisor.
struct EvolutionMetrics {
  std::int64_t total_evolutions = 0;
  std::int64_t successful_evolutions = 0;
  std::int64_t failed_evolutions = 0;
  std::int64_t fix_count = 0;
  std::int64_t fix_success = 0;
  std::int64_t derived_count = 0;
  std::int64_t derived_success = 0;
  std::int64_t captured_count = 0;
  std::int64_t captured_success = 0;
  std::optional<velk::time::DateTime> first_evolution{};  // local time, no zone
  std::optional<velk::time::DateTime> last_evolution{};
  std::int64_t tool_call_count = 0;
  double tool_call_time = 0.0;  // seconds
  std::int64_t tool_errors = 0;
  std::int64_t summarization_count = 0;
  double summarization_time = 0.0;  // seconds
  std::int64_t token_saved = 0;     // a quarter of the characters removed; may fall below 0

  double success_rate() const noexcept;
  double fix_success_rate() const noexcept;
  double derived_success_rate() const noexcept;
  double captured_success_rate() const noexcept;

  bool operator==(const EvolutionMetrics&) const = default;
};

// One entry of the skill ranking: skill id, success rate, evolutions.
using SkillRanking = std::tuple<std::string, double, std::int64_t>;

class EvolutionMetricsTracker {
 public:
  EvolutionMetricsTracker();

  // Counts one evolution of the skill: totals, the first and last times, the
  // per-type counters for FIX, DERIVED and CAPTURED (other types reach the
  // totals only) and the skill's own pair.
  void record_evolution(const std::string& skill_id, core::EvolutionType evolution_type, bool success);

  // Counts one tool call taking `elapsed_time` seconds; a failure is an error.
  void record_tool_call(const std::string& tool_name, double elapsed_time, bool success);

  // Counts one summarisation; tokens saved are floor((original - summarized) / 4).
  void record_summarization(std::int64_t original_length, std::int64_t summarized_length, double elapsed_time);

  // The live record, shared: later recordings show in it, and changes made
  // through it change the counts, until reset() swaps in a new record.
  std::shared_ptr<EvolutionMetrics> get_metrics() const { return _metrics; }

  // The six-section report ("summary", "by_type", "timing",
  // "skills_evolved", "tool_usage", "summarization") with its text forms
  // ("66.7%", "1.50s", whole numbers rounded half to even, ISO times, "N/A").
  velk::Json get_report() const;

  // Skills by number of evolutions, most first; ties keep the order in which
  // the skills first arrived. `limit` cuts as a Python slice [:limit] does: a
  // negative value drops that many from the end.
  std::vector<SkillRanking> get_top_skills(std::int64_t limit = 10) const;

  // Starts over with a new record and no skills. A record fetched earlier
  // keeps the old counts.
  void reset();

 private:
  struct SkillCounts {
    std::string skill_id;
    std::int64_t total = 0;
    std::int64_t success = 0;
  };

  std::shared_ptr<EvolutionMetrics> _metrics;
  std::vector<SkillCounts> _per_skill_metrics;            // first-arrival order
  std::unordered_map<std::string, std::size_t> _skill_index;  // position in _per_skill_metrics
};

// The process-wide tracker, created on first use.
EvolutionMetricsTracker& get_metrics_tracker();

}  // namespace velk_agent_harness::agent::skills::evolution::infra
