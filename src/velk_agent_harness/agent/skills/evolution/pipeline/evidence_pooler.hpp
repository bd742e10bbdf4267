// [INPUT]
// - SkillStoreBase (db.skill_store_base): the host's skill store, read through
//   get_recent_analyses_grouped, get_trend_failure_counts and get_skill.
//
// [OUTPUT]
// - EvidencePooler: per-skill evidence groups built from the store's
//   execution analyses.
//
// [POS]
// Evidence pooling for evidence-driven evolution: the recent successes and
// failures of each active skill side by side, the most common error
// signatures of the failures, the failure count over a longer trend window
// and a confidence that the failures share one cause.
//
// Two windows: the primary one (lookback_days) gives the cases of every
// active skill with analyses in it; the trend window (trend_window_days)
// gives each skill's failure count, and a group without cases for an active
// skill that failed 3 or more times in it but has no analyses in the primary
// window (a slow degradation).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velk_agent_harness/agent/skills/evolution/core/types.hpp"
#include "velk_agent_harness/agent/skills/evolution/db/skill_store_base.hpp"

namespace velk_agent_harness::agent::skills::evolution::pipeline {

class EvidencePooler {
 public:
  // The default length of the trend window, in days.
  static constexpr std::int64_t TREND_WINDOW_DAYS = 30;

  // Only keeps both; checks and reads nothing.
  explicit EvidencePooler(std::shared_ptr<db::SkillStoreBase> store, std::int64_t lookback_days = 7);

  // The evidence groups: first one per active skill with analyses in the
  // primary window (in the store's skill order; cases newest first), then
  // one per other active skill with 3 or more failures in the trend window
  // (no cases, no metrics snapshot, confidence 0.5). Each call reads the
  // store afresh and blocks while it does.
  //
  // An analysis row that cannot be read (no "skill_id", "task_id", "success"
  // or "analyzed_at", or an "analyzed_at" that is not an ISO-8601 time) is
  // left out with one warning naming the skill, the task and the fault; the
  // skill's group is built from its other rows. A null text reads as "", a
  // null "success" as a failure. Errors of the store's queries and of
  // get_skill reach the caller.
  //
  // Logs "No recent execution analyses to aggregate" (debug) when the store
  // has no analyses in either window, else "Aggregated evidence for <n>
  // skills (<m> with sufficient evidence)" (info).
  std::vector<core::SkillEvidenceGroup> aggregate() const;

  // The signature of each error text (its last non-blank line, trimmed, cut
  // to 200 characters; a blank text stands for itself, cut likewise), the
  // `top_n` most frequent first, ties in order of first appearance.
  static std::vector<std::string> _extract_common_error_patterns(const std::vector<std::string>& error_messages,
                                                                 int top_n = 5);

  // 1.0 without failures, 0.6 for one, 0.4 without patterns; otherwise
  // 0.4 + 0.6 x the share of failures whose error text contains the first
  // pattern, at most 1.0.
  static double _compute_confidence(const std::vector<core::ExecutionAnalysis>& failure_cases,
                                    const std::vector<std::string>& common_errors);

  // The trend window in days, read by every aggregate call; a subclass or a
  // caller may change it.
  std::int64_t trend_window_days = TREND_WINDOW_DAYS;

 private:
  const std::shared_ptr<db::SkillStoreBase> _store;
  const std::int64_t _lookback_days;
};

}  // namespace velk_agent_harness::agent::skills::evolution::pipeline
