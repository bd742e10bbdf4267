/*
 * Checks the rules that decide from a skill's run counts whether it should be fixed, turned into a
 * derived variant or left alone, along with helpers that classify error texts, summarise an
 * execution and score relevance. Most tests are tables of inputs and expected results placed at or
 * next to the limits, so a changed comparison or rule order shows up as a failed row. Small
 * builders make the skill and the expected recommendation, which is compared as a whole, reason
 * text included.
 */
#include "velk_agent_harness/agent/skills/evolution/pipeline/analyzer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "velk/json.hpp"

namespace {

using velk::Json;
using velk_agent_harness::agent::skills::evolution::core::EvolutionType;
using velk_agent_harness::agent::skills::evolution::core::ExecutionAnalysis;
using velk_agent_harness::agent::skills::evolution::core::SkillLineage;
using velk_agent_harness::agent::skills::evolution::core::SkillMetrics;
using velk_agent_harness::agent::skills::evolution::core::SkillRecord;
using velk_agent_harness::agent::skills::evolution::pipeline::analyze_skill_for_evolution;
using velk_agent_harness::agent::skills::evolution::pipeline::EvolutionRecommendation;
using velk_agent_harness::agent::skills::evolution::pipeline::SkillExecutionAnalyzer;

// The values are not checked against each other, so a row can hold a state that real recordings
// would not produce, such as 2 runs with a streak of 3.
SkillRecord skill_with(std::int64_t applied, std::int64_t successes, std::int64_t streak) {
  SkillRecord r{.skill_id = "s1",
                .name = "s1",
                .description = "",
                .content = "",
                .path = "",
                .lineage = SkillLineage{.evolution_type = EvolutionType::CAPTURED}};
  r.metrics = SkillMetrics{.applied_count = applied, .success_count = successes, .consecutive_failures = streak};
  return r;
}

// The values are given by position: the first flag asks for a fix, the second for a derived
// variant, and the list at the end holds the reasons.
EvolutionRecommendation fix(std::string reason) { return {true, false, false, 0.9, {std::move(reason)}}; }
EvolutionRecommendation derive() {
  return {false, true, false, 0.6, {"Skill is stable and popular, consider optimizations"}};
}
// This differs from insufficient() only in its empty reason list, so comparing the reasons is what
// tells "no action" from "too little data".
EvolutionRecommendation nothing() { return {false, false, false, 0.0, {}}; }
EvolutionRecommendation insufficient() { return {false, false, false, 0.0, {"Insufficient usage data for analysis"}}; }

// The rules apply in this order: the usage minimum, the failure streak, the success rate, then the
// check for a stable and popular skill. The first one that matches decides the result.
TEST(SkillExecutionAnalyzerTest, AnalyzeSkillAppliesTheRulesInOrder) {
  struct Case {
    SkillExecutionAnalyzer analyzer;
    std::int64_t applied, successes, streak;
    EvolutionRecommendation expected;
  };
  // With default settings, 11 runs with 9 successes (0.82) pass both the 0.7 rate and the 10-run
  // limit, while 2 of 4 equals the fix threshold of 0.5 and is left alone. Lowering usage_min to 1
  // does not make 2 failed runs a fix, because the rate rule has its own minimum of 3 runs. With a
  // threshold of 0.8, 9/12 = 0.75 becomes a fix, although the default settings would find it
  // stable and popular.
  const std::vector<Case> cases = {
      {{}, 0, 0, 0, insufficient()},
      {{}, 2, 0, 2, insufficient()},
      {{}, 2, 0, 3, insufficient()},  // a streak alone does not beat the usage minimum
      {{}, 3, 0, 3, fix("Critical: 3 consecutive failures")},
      {{}, 4, 1, 2, fix("Low success rate: 25.0% (4 executions)")},
      {{}, 3, 1, 0, fix("Low success rate: 33.3% (3 executions)")},
      {{}, 5, 0, 2, fix("Low success rate: 0.0% (5 executions)")},
      {{}, 20, 17, 3, fix("Critical: 3 consecutive failures")},  // a fix wins over a derived variant
      {{}, 20, 14, 0, nothing()},                                // a rate of exactly 0.7 is not stable
      {{}, 10, 9, 0, nothing()},                                 // 10 runs are not popular
      {{}, 11, 9, 0, derive()},
      {{}, 4, 2, 0, nothing()},  // exactly at the threshold: no fix
      {{.fix_threshold = 0.8}, 12, 9, 0, fix("Low success rate: 75.0% (12 executions)")},
      {{.usage_min = 1}, 2, 0, 2, nothing()},
      {{.usage_min = 0}, 0, 0, 0, nothing()},
      {{.usage_min = 5}, 4, 0, 4, insufficient()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.analyzer.analyze_skill(skill_with(c.applied, c.successes, c.streak)), c.expected)
        << c.applied << " applied, " << c.successes << " successes, streak " << c.streak << ", threshold "
        << c.analyzer.fix_threshold << ", usage_min " << c.analyzer.usage_min;
  }
}

// The rows with detailed set expect the same recommendations as the table above gives for those
// counts, so the option does not change the verdict here.
TEST(SkillExecutionAnalyzerTest, ModuleFunctionUsesTheDefaultSettings) {
  EXPECT_EQ(analyze_skill_for_evolution(skill_with(4, 1, 2)), fix("Low success rate: 25.0% (4 executions)"));
  EXPECT_EQ(analyze_skill_for_evolution(skill_with(11, 9, 0), {.detailed = true}), derive());
  EXPECT_EQ(analyze_skill_for_evolution(skill_with(2, 0, 2), {.detailed = true}), insufficient());
}

// With a minimum of 5 runs, the same skill with 3 failures is urgent here but "insufficient" for
// analyze_skill. Callers must not expect the two methods to agree on skills with few runs.
TEST(SkillExecutionAnalyzerTest, ShouldEvolveNowIgnoresTheUsageMinimum) {
  const SkillExecutionAnalyzer strict{.usage_min = 5};
  using Verdict = std::pair<bool, std::string>;
  EXPECT_EQ(strict.should_evolve_now(skill_with(3, 0, 3)), (Verdict{true, "Critical failure threshold reached"}));
  EXPECT_EQ(strict.analyze_skill(skill_with(3, 0, 3)), insufficient());
  EXPECT_EQ(strict.should_evolve_now(skill_with(4, 1, 2)), (Verdict{true, "Success rate below threshold"}));
  // A rate of 2/4 = 0.5 equals the default threshold, and only a lower rate counts as below it.
  EXPECT_EQ(strict.should_evolve_now(skill_with(4, 2, 0)), (Verdict{false, "Skill performing adequately"}));
  EXPECT_EQ(SkillExecutionAnalyzer{.fix_threshold = 0.8}.should_evolve_now(skill_with(12, 9, 0)),
            (Verdict{true, "Success rate below threshold"}));
}

// Several texts fit more than one class, which pins the order: timeout before permission,
// permission before not_found, not_found before syntax. Matching ignores the case of Latin letters
// and also works inside text that is not ASCII. "ModuleNotFoundError" stays unknown because its
// words are joined, unlike "not found".
TEST(SkillExecutionAnalyzerTest, ClassifyErrorTakesTheFirstMatchingRow) {
  const SkillExecutionAnalyzer analyzer;
  struct Case {
    std::string text, expected;
  };
  for (const Case& c : std::vector<Case>{
           {"Connection TIMEOUT", "timeout"},
           {"timeout: permission denied", "timeout"},
           {"Request failed with status 403", "permission"},
           {"permission denied: 404", "permission"},
           {"File not found", "not_found"},
           {"HTTP 404: syntax of the URL", "not_found"},
           {"ModuleNotFoundError: No module named x", "unknown"},
           {"SyntaxError: invalid syntax", "syntax"},
           {"Invalid content-type header", "type_error"},
           {"TypeError: bad operand", "type_error"},
           {"", "unknown"},
           {"ПРЕВЫШЕН TIMEOUT", "timeout"},
       }) {
    EXPECT_EQ(analyzer._classify_error(c.text), c.expected) << c.text;
  }
}

// A key that does not apply is left out rather than set to false, so readers must test for its
// presence. Any error text that is not empty yields an error_type, even if that is just "unknown".
TEST(SkillExecutionAnalyzerTest, ExecutionHistoryHoldsOnlyTheKeysThatApply) {
  const SkillExecutionAnalyzer analyzer;
  const SkillRecord skill = skill_with(0, 0, 0);
  auto analysis = [](std::string error, std::string cause, std::string fix) {
    return ExecutionAnalysis{.skill_id = "s1",
                             .task_id = "t1",
                             .error_message = std::move(error),
                             .root_cause = std::move(cause),
                             .suggested_fix = std::move(fix)};
  };
  EXPECT_EQ(analyzer.analyze_execution_history(skill, analysis("", "", "")), Json::object());
  EXPECT_EQ(analyzer.analyze_execution_history(skill, analysis("", "disk full", "")),
            (Json{{"has_root_cause", true}}));
  EXPECT_EQ(analyzer.analyze_execution_history(skill, analysis("Read timeout", "slow mirror", "retry")),
            (Json{{"error_type", "timeout"}, {"has_root_cause", true}, {"has_suggested_fix", true}}));
  EXPECT_EQ(analyzer.analyze_execution_history(skill, analysis("boom", "", "retry")),
            (Json{{"error_type", "unknown"}, {"has_suggested_fix", true}}));
}

TEST(SkillExecutionAnalyzerTest, RelevanceGrowsWithTheNumberOfEntries) {
  const SkillExecutionAnalyzer analyzer;
  EXPECT_EQ(analyzer._estimate_relevance({}), 0.0);
  // Each entry adds 0.2, an empty string included, so two entries give 0.4. This value is compared
  // with a tolerance because 0.2 and 0.4 have no exact binary form.
  EXPECT_DOUBLE_EQ(analyzer._estimate_relevance({"a", ""}), 0.4);
  EXPECT_EQ(analyzer._estimate_relevance(std::vector<std::string>(5, "x")), 1.0);
  // The score is capped: seven entries would give 1.4 but return 1.0, the same as five.
  EXPECT_EQ(analyzer._estimate_relevance(std::vector<std::string>(7, "x")), 1.0);
}

}  // namespace
