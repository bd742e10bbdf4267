// [INPUT]
// - ExecutionAnalysis, SkillRecord, SkillMetrics (core.types): the records
//   the analyzer reads.
//
// [OUTPUT]
// - EvolutionRecommendation: Evolution recommendation result.
// - SkillExecutionAnalyzer: rule-based fix / derive recommendation from a
//   skill's metrics, with a quick check, an execution summary and an error
//   classifier.
// - analyze_skill_for_evolution: one analysis with the default settings.
//
// [POS]
// Lightweight execution analysis for skill evolution decisions.
//
// Every operation is pure and synchronous: it reads only the records it is
// given, stores nothing, calls nothing and logs nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velk/json.hpp"
#include "velk_agent_harness/agent/skills/evolution/core/types.hpp"

namespace velk_agent_harness::agent::skills::evolution::pipeline {

// Evolution recommendation result. At most one flag is set; the confidence
// is 0.0 exactly when none is.
struct EvolutionRecommendation {
  bool should_fix;
  bool should_derive;
  bool should_capture;  // never set by SkillExecutionAnalyzer
  double confidence;    // 0.9 for a fix, 0.6 for a derived variant
  std::vector<std::string> reasons;

  bool operator==(const EvolutionRecommendation&) const = default;
};

// Settings are taken as given, without checks:
//   SkillExecutionAnalyzer analyzer{.fix_threshold = 0.8};
struct SkillExecutionAnalyzer {
  // The effective-rate threshold handed to SkillMetrics::should_trigger_fix.
  double fix_threshold = 0.5;
  // The fewest applied runs before analyze_skill recommends anything.
  std::int64_t usage_min = 3;

  // In order, the first that applies:
  // - fewer than usage_min applied runs: nothing, reason
  //   "Insufficient usage data for analysis";
  // - the FIX rule at fix_threshold: a fix (0.9), reason
  //   "Critical: <n> consecutive failures" for a streak of 3 or more, else
  //   "Low success rate: 25.0% (4 executions)";
  // - effective rate > 0.7 and more than 10 applied runs: a derived variant
  //   (0.6), reason "Skill is stable and popular, consider optimizations";
  // - nothing, with no reason.
  EvolutionRecommendation analyze_skill(const core::SkillRecord& skill) const;

  // A map holding only the keys whose condition holds: "error_type" (the
  // class of a non-empty error_message), "has_root_cause" and
  // "has_suggested_fix" (true for a non-empty text). `skill` is not read.
  velk::Json analyze_execution_history(const core::SkillRecord& skill,
                                       const core::ExecutionAnalysis& execution_analysis) const;

  // "timeout", "permission", "not_found", "syntax", "type_error" or
  // "unknown": the first class whose keyword the lower-cased text contains
  // ("timeout"; "permission" or "403"; "not found" or "404"; "syntax";
  // "type").
  std::string _classify_error(std::string_view error_msg) const;

  // min(1.0, entries / 5); 0.0 for no entries. The texts are not read.
  double _estimate_relevance(const std::vector<std::string>& context_used) const;

  // A quick filter before a full analysis; usage_min is not consulted.
  // (true, "Critical failure threshold reached") for a streak of 3 or more,
  // (true, "Success rate below threshold") when the FIX rule holds at
  // fix_threshold, else (false, "Skill performing adequately").
  std::pair<bool, std::string> should_evolve_now(const core::SkillRecord& skill) const;
};

struct AnalyzeSkillOptions {
  bool detailed = false;  // accepted; it changes nothing
};

// SkillExecutionAnalyzer{}.analyze_skill(skill).
EvolutionRecommendation analyze_skill_for_evolution(const core::SkillRecord& skill, AnalyzeSkillOptions options = {});

}  // namespace velk_agent_harness::agent::skills::evolution::pipeline
