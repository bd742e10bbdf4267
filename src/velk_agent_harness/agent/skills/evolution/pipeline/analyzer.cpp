/*
 * Turns a skill's metrics into a recommendation through ordered threshold checks, where the first
 * match returns. The quick check shares the fix rule with the full analysis but skips the usage
 * minimum, so the two can differ for a skill with few runs. Execution summaries and error classes
 * come from the analysis texts alone and do not feed the recommendation.
 */
#include "velk_agent_harness/agent/skills/evolution/pipeline/analyzer.hpp"

#include <algorithm>

#include "velk/py.hpp"

namespace velk_agent_harness::agent::skills::evolution::pipeline {

namespace py = velk::py;
using velk::Json;

EvolutionRecommendation SkillExecutionAnalyzer::analyze_skill(const core::SkillRecord& skill) const {
  const core::SkillMetrics& metrics = skill.metrics;
  // Comes before the fix rule, so with the default minimum of 3 a skill with two runs gets no fix
  // even if both failed.
  if (metrics.usage_count() < usage_min) {
    return {.should_fix = false,
            .should_derive = false,
            .should_capture = false,
            .confidence = 0.0,
            .reasons = {"Insufficient usage data for analysis"}};
  }
  if (metrics.should_trigger_fix(fix_threshold)) {
    std::string reason;
    // The streak only selects the wording; flag and confidence are the same for both reasons.
    if (metrics.consecutive_failures >= 3) {
      reason = "Critical: " + py::str(metrics.consecutive_failures) + " consecutive failures";
    } else {
      reason = "Low success rate: " + py::percent_format("%.1f", {Json(metrics.success_rate() * 100)}) + "% (" +
               py::str(metrics.usage_count()) + " executions)";
    }
    return {.should_fix = true,
            .should_derive = false,
            .should_capture = false,
            .confidence = 0.9,
            .reasons = {std::move(reason)}};
  }
  // Both bounds are strict: a rate of exactly 0.7 or exactly 10 runs falls through to the empty
  // recommendation.
  if (metrics.success_rate() > 0.7 && metrics.usage_count() > 10) {
    return {.should_fix = false,
            .should_derive = true,
            .should_capture = false,
            .confidence = 0.6,
            .reasons = {"Skill is stable and popular, consider optimizations"}};
  }
  return {.should_fix = false, .should_derive = false, .should_capture = false, .confidence = 0.0, .reasons = {}};
}

Json SkillExecutionAnalyzer::analyze_execution_history(const core::SkillRecord& /*skill*/,
                                                       const core::ExecutionAnalysis& execution_analysis) const {
  Json result = Json::object();
  // Goes by the text, not by the success flag.
  if (!execution_analysis.error_message.empty()) {
    result["error_type"] = _classify_error(execution_analysis.error_message);
  }
  if (!execution_analysis.root_cause.empty()) result["has_root_cause"] = true;
  if (!execution_analysis.suggested_fix.empty()) result["has_suggested_fix"] = true;
  return result;
}

std::string SkillExecutionAnalyzer::_classify_error(std::string_view error_msg) const {
  const std::string lowered = py::lower(error_msg);
  const auto has = [&lowered](std::string_view keyword) { return lowered.find(keyword) != std::string::npos; };
  // The order settles texts with several keywords: "Permission check hit a timeout" is a
  // "timeout", and "syntax error near type" is "syntax".
  if (has("timeout")) return "timeout";
  if (has("permission") || has("403")) return "permission";
  if (has("not found") || has("404")) return "not_found";
  if (has("syntax")) return "syntax";
  if (has("type")) return "type_error";
  return "unknown";
}

double SkillExecutionAnalyzer::_estimate_relevance(const std::vector<std::string>& context_used) const {
  if (context_used.empty()) return 0.0;
  // Three entries give 0.6; five or more give 1.0. The cast keeps the division from truncating.
  return std::min(1.0, static_cast<double>(context_used.size()) / 5.0);
}

std::pair<bool, std::string> SkillExecutionAnalyzer::should_evolve_now(const core::SkillRecord& skill) const {
  const core::SkillMetrics& metrics = skill.metrics;
  // With usage_min raised to 5, a skill whose only three runs failed is reported here, while
  // analyze_skill still answers with insufficient data.
  if (metrics.consecutive_failures >= 3) return {true, "Critical failure threshold reached"};
  if (metrics.should_trigger_fix(fix_threshold)) return {true, "Success rate below threshold"};
  return {false, "Skill performing adequately"};
}

EvolutionRecommendation analyze_skill_for_evolution(const core::SkillRecord& skill, AnalyzeSkillOptions /*options*/) {
  return SkillExecutionAnalyzer{}.analyze_skill(skill);
}

}  // namespace velk_agent_harness::agent::skills::evolution::pipeline
