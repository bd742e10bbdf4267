/*
 * Checks how the evolution tracker counts evolutions, tool calls and summarisations, and how it
 * words them in its report and log lines. A typical test feeds a tracker of its own through the
 * record calls, then reads the result back as a JSON report, as the raw metrics record or as a
 * ranking of skills. Report values such as rates and times are compared as finished strings, so
 * rounding, units and the text for a missing average are part of what is pinned. The later tests
 * cover reset, which replaces the record, and the tracker shared by the whole process.
 */
#include "velk_agent_harness/agent/skills/evolution/infra/metrics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/log_capture.hpp"

namespace velk_agent_harness::agent::skills::evolution::infra {
namespace {

using core::EvolutionType;
using velk::Json;

// Strips the rate and count from each ranking entry and keeps the order, so that a test can
// compare ranks alone.
std::vector<std::string> ids_of(const std::vector<SkillRanking>& ranking) {
  std::vector<std::string> ids;
  for (const auto& entry : ranking) ids.push_back(std::get<0>(entry));
  return ids;
}

TEST(EvolutionMetricsTrackerTest, NewTrackerReportsZerosAndNotApplicable) {
  EvolutionMetricsTracker tracker;
  // With nothing recorded, the evolution rates read "0.0%", while the averages and the error rate,
  // which would divide by a zero count, read "N/A". Times that were not set are JSON null.
  const Json expected = Json::parse(R"({
    "summary": {"total": 0, "success": 0, "failed": 0, "success_rate": "0.0%"},
    "by_type": {"fix": {"count": 0, "success": 0, "rate": "0.0%"},
                "derived": {"count": 0, "success": 0, "rate": "0.0%"},
                "captured": {"count": 0, "success": 0, "rate": "0.0%"}},
    "timing": {"first_evolution": null, "last_evolution": null},
    "skills_evolved": 0,
    "tool_usage": {"total_calls": 0, "total_time": "0.00s", "avg_time_per_call": "N/A", "error_count": 0,
                   "error_rate": "N/A"},
    "summarization": {"count": 0, "total_time": "0.00s", "avg_time": "N/A", "token_saved": 0,
                      "token_saved_per_summary": "N/A"}})");
  const Json report = tracker.get_report();
  EXPECT_EQ(report, expected);
  EXPECT_EQ(report.dump(), expected.dump());  // key order included
  EXPECT_TRUE(tracker.get_top_skills().empty());
}

TEST(EvolutionMetricsTrackerTest, EvolutionsCountPerTypeOnlyForTheThreeMainTypes) {
  velk::testing::LogCapture logs;
  EvolutionMetricsTracker tracker;
  tracker.record_evolution("s1", EvolutionType::FIX, false);
  // Copied before the later calls, so the comparison below shows that they leave the first time
  // alone and move only the last one.
  const auto first = tracker.get_metrics()->first_evolution;
  // A type outside the three main ones counts in the summary but has no entry under by_type. That
  // is why the total is 4 while the three type counts add up to 3.
  tracker.record_evolution("s2", EvolutionType::SLICE_EXTRACTION, true);
  tracker.record_evolution("s3", EvolutionType::CAPTURED, true);
  tracker.record_evolution("s3", EvolutionType::DERIVED, false);

  const Json report = tracker.get_report();
  EXPECT_EQ(report["summary"], Json::parse(R"({"total": 4, "success": 2, "failed": 2, "success_rate": "50.0%"})"));
  EXPECT_EQ(report["by_type"], Json::parse(R"({"fix": {"count": 1, "success": 0, "rate": "0.0%"},
                                               "derived": {"count": 1, "success": 0, "rate": "0.0%"},
                                               "captured": {"count": 1, "success": 1, "rate": "100.0%"}})"));
  // Distinct skills are counted, not evolutions: s3 was recorded twice and adds one.
  EXPECT_EQ(report["skills_evolved"], 3);
  const auto metrics = tracker.get_metrics();
  EXPECT_EQ(metrics->first_evolution, first);
  ASSERT_TRUE(metrics->last_evolution.has_value());
  // Equality is allowed because records made in quick succession can carry the same clock reading.
  EXPECT_GE(*metrics->last_evolution, *first);
  EXPECT_EQ(report["timing"]["first_evolution"], first->isoformat());
  EXPECT_EQ(report["timing"]["last_evolution"], metrics->last_evolution->isoformat());

  // The log spells booleans True and False with a capital, unlike the JSON report, and writes
  // types in lower case.
  EXPECT_EQ(logs.texts(velk::LogLevel::debug),
            (std::vector<std::string>{"Evolution recorded: s1/fix success=False",
                                      "Evolution recorded: s2/slice_extraction success=True",
                                      "Evolution recorded: s3/captured success=True",
                                      "Evolution recorded: s3/derived success=False"}));
}

TEST(EvolutionMetricsTrackerTest, ToolCallsReportTotalsAveragesAndErrorRate) {
  velk::testing::LogCapture logs;
  EvolutionMetricsTracker tracker;
  tracker.record_tool_call("read_file", 1.0, true);
  tracker.record_tool_call("shell", 2.0, false);
  tracker.record_tool_call("read_file", 0.5, true);
  // The total is 1.0 + 2.0 + 0.5 = 3.5 seconds; over 3 calls that is 1.1666, shown as 1.17, and
  // one failure in three gives 33.3%. The time of the failed call counts too.
  EXPECT_EQ(tracker.get_report()["tool_usage"],
            Json::parse(R"({"total_calls": 3, "total_time": "3.50s", "avg_time_per_call": "1.17s",
                            "error_count": 1, "error_rate": "33.3%"})"));
  EXPECT_EQ(logs.texts(velk::LogLevel::debug)[1], "Tool call recorded: shell time=2.00s success=False");
}

TEST(EvolutionMetricsTrackerTest, SummarisationsSaveAFloorQuarterOfTheRemovedCharacters) {
  struct Case {
    std::int64_t original, summarized;
    std::int64_t saved;
    std::string line;
  };
  // Saved tokens are the character difference divided by 4 and rounded down, not towards zero:
  // (100 - 40) / 4 is 15, (10 - 13) / 4 is -0.75 and gives -1, (0 - 5) / 4 is -1.25 and gives -2.
  // An original length of 0 reports a 0.0% reduction, as there is nothing to divide by.
  const std::vector<Case> cases = {
      {100, 40, 15, "Summarization recorded: 100 -> 40 chars (60.0% reduction), ~15 tokens saved"},
      {10, 13, -1, "Summarization recorded: 10 -> 13 chars (-30.0% reduction), ~-1 tokens saved"},
      {0, 0, 0, "Summarization recorded: 0 -> 0 chars (0.0% reduction), ~0 tokens saved"},
      {0, 5, -2, "Summarization recorded: 0 -> 5 chars (0.0% reduction), ~-2 tokens saved"},
  };
  for (const Case& c : cases) {
    // A new capture and tracker for each case, so that exactly one log line and one summary are
    // seen.
    velk::testing::LogCapture logs;
    EvolutionMetricsTracker tracker;
    tracker.record_summarization(c.original, c.summarized, 0.25);
    EXPECT_EQ(tracker.get_metrics()->token_saved, c.saved) << c.line;
    EXPECT_EQ(logs.texts(velk::LogLevel::debug), (std::vector<std::string>{c.line}));
  }
}

TEST(EvolutionMetricsTrackerTest, TokensPerSummaryRoundHalvesToEven) {
  struct Case {
    std::vector<std::pair<std::int64_t, std::int64_t>> summaries;
    Json expected;
  };
  // Each summary is floored before the sum is taken: 12 / 4 + 8 / 4 = 5, 20 / 4 + 8 / 4 = 7, and
  // for {0, 3} and {0, 7} the floors -1 and -2 add up to -3.
  const std::vector<Case> cases = {
      // 5 tokens over 2 summaries: 2.5 reads 2; 7 over 2: 3.5 reads 4.
      {{{12, 0}, {8, 0}}, Json::parse(R"({"count": 2, "total_time": "3.00s", "avg_time": "1.50s",
                                          "token_saved": 5, "token_saved_per_summary": "2"})")},
      {{{20, 0}, {8, 0}}, Json::parse(R"({"count": 2, "total_time": "3.00s", "avg_time": "1.50s",
                                          "token_saved": 7, "token_saved_per_summary": "4"})")},
      // Summaries longer than their texts: -1 over 2 is -0.5, zero, written
      // "0" without a sign; -3 over 2 is -1.5, which reads -2.
      {{{0, 3}, {0, 0}}, Json::parse(R"({"count": 2, "total_time": "3.00s", "avg_time": "1.50s",
                                         "token_saved": -1, "token_saved_per_summary": "0"})")},
      {{{0, 3}, {0, 7}}, Json::parse(R"({"count": 2, "total_time": "3.00s", "avg_time": "1.50s",
                                         "token_saved": -3, "token_saved_per_summary": "-2"})")},
  };
  for (const Case& c : cases) {
    EvolutionMetricsTracker tracker;
    // Exactly two summaries are read from each case. Their durations are fixed at 1.0 and 2.0,
    // which gives the 3.00s total and 1.50s average in all the expected reports.
    tracker.record_summarization(c.summaries[0].first, c.summaries[0].second, 1.0);
    tracker.record_summarization(c.summaries[1].first, c.summaries[1].second, 2.0);
    EXPECT_EQ(tracker.get_report()["summarization"], c.expected);
  }
}

TEST(EvolutionMetricsTrackerTest, RankingIsStableByEvolutionsAndCutLikeAPythonSlice) {
  EvolutionMetricsTracker tracker;
  // a: 2 evolutions, b: 3, c: 2, recorded in the order a, b, c.
  tracker.record_evolution("a", EvolutionType::FIX, true);
  tracker.record_evolution("b", EvolutionType::FIX, false);
  tracker.record_evolution("c", EvolutionType::DERIVED, true);
  tracker.record_evolution("b", EvolutionType::FIX, false);
  tracker.record_evolution("c", EvolutionType::DERIVED, true);
  // A type outside the main three still counts for its skill here, bringing a to two evolutions
  // with one success, a rate of 0.5.
  tracker.record_evolution("a", EvolutionType::OPTIMIZE_DESCRIPTION, false);
  tracker.record_evolution("b", EvolutionType::FIX, true);

  const std::vector<SkillRanking> all = tracker.get_top_skills();
  ASSERT_EQ(all.size(), 3u);
  // Entries hold id, success rate and number of evolutions. The rate is compared exactly, so it
  // has to be the unrounded quotient.
  EXPECT_EQ(all[0], SkillRanking("b", 1.0 / 3.0, 3));
  // The tie with c goes to a because a was first recorded earlier, although c reached its second
  // evolution sooner.
  EXPECT_EQ(all[1], SkillRanking("a", 0.5, 2));
  EXPECT_EQ(all[2], SkillRanking("c", 1.0, 2));  // a higher rate does not move it ahead

  struct Case {
    std::int64_t limit;
    std::vector<std::string> ids;
  };
  // A negative limit leaves out that many entries from the end: of three, -1 keeps two and -3
  // keeps none. Limits beyond either end, 10 and -7, are clamped and do not raise.
  const std::vector<Case> cases = {
      {2, {"b", "a"}}, {10, {"b", "a", "c"}}, {0, {}}, {-1, {"b", "a"}}, {-3, {}}, {-7, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids_of(tracker.get_top_skills(c.limit)), c.ids) << "limit " << c.limit;
}

TEST(EvolutionMetricsTrackerTest, ResetSwapsInANewRecordAndLeavesEarlierHoldersTheOldCounts) {
  velk::testing::LogCapture logs;
  EvolutionMetricsTracker tracker;
  // Records nothing, so its report is the reference for an empty tracker.
  const EvolutionMetricsTracker fresh;
  tracker.record_evolution("s1", EvolutionType::FIX, true);
  tracker.record_tool_call("t", 1.0, false);
  const auto held = tracker.get_metrics();
  EXPECT_EQ(held, tracker.get_metrics());  // the live record, not a copy
  held->fix_count = 5;                       // a change through it changes the counts
  EXPECT_EQ(tracker.get_report()["by_type"]["fix"]["count"], 5);

  // Reset has to install a new record and not zero the old one in place, or the counts read
  // through held further down would be lost.
  tracker.reset();
  EXPECT_EQ(tracker.get_report(), fresh.get_report());
  EXPECT_TRUE(tracker.get_top_skills().empty());
  tracker.record_evolution("s2", EvolutionType::DERIVED, true);
  EXPECT_EQ(held->total_evolutions, 1);  // the old record saw nothing after the reset
  EXPECT_EQ(held->tool_call_count, 1);
  EXPECT_EQ(tracker.get_metrics()->total_evolutions, 1);
  EXPECT_EQ(tracker.get_metrics()->derived_count, 1);
  EXPECT_EQ(logs.texts(velk::LogLevel::info), (std::vector<std::string>{"Evolution metrics reset"}));
}

TEST(EvolutionMetricsTrackerTest, ProcessWideTrackerIsOneObject) {
  EvolutionMetricsTracker& tracker = get_metrics_tracker();
  // Resetting swaps the record inside the shared tracker, not the tracker itself, so the address
  // must be the same afterwards.
  tracker.reset();
  EXPECT_EQ(&get_metrics_tracker(), &tracker);
}

}  // namespace
}  // namespace velk_agent_harness::agent::skills::evolution::infra
