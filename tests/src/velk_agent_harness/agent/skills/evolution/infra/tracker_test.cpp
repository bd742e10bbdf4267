/*
 * Checks how the quality tracker turns execution results into stored analyses, updated metrics and
 * log lines, using a fake store that records calls and can fail or hold chosen operations. A
 * recording reads the skill, saves the analysis, writes the new metrics and only then may warn
 * that a fix is needed, and several tests pin that order by breaking or pausing one step. Others
 * cover the lock that keeps overlapping recordings of one skill apart, the fix query, the quality
 * report and batches. Coroutines are driven to completion with velk::run, and those that must
 * overlap are started as tasks inside a scenario.
 */
#include "velk_agent_harness/agent/skills/evolution/infra/tracker.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <memory>
#include <string>
#include <vector>

#include "fakes/log_capture.hpp"
#include "fakes/skill_store.hpp"
#include "velk/async/task.hpp"
#include "velk/errors.hpp"

namespace velk_agent_harness::agent::skills::evolution::infra {
namespace {

using core::SkillMetrics;
using core::SkillRecord;
using velk::Awaitable;
using velk::Json;
using velk::LogLevel;
using velk::testing::FakeSkillStore;
using Call = FakeSkillStore::Call;
using Op = FakeSkillStore::Op;

SkillRecord skill(const std::string& id, SkillMetrics metrics = {}, bool active = true) {
  SkillRecord record{.skill_id = id, .name = id, .description = "", .content = "", .path = "", .lineage = {}};
  record.metrics = metrics;
  record.is_active = active;
  return record;
}

// The streak is set apart from the counts, so the two reasons for a fix can be tested separately:
// runs(4, 1) has a rate of 0.25 with no streak, while runs(3, 0, 3) has both.
SkillMetrics runs(std::int64_t applied, std::int64_t successes, std::int64_t consecutive_failures = 0) {
  return SkillMetrics{.total_selections = applied,
                      .applied_count = applied,
                      .completed_count = applied,
                      .success_count = successes,
                      .consecutive_failures = consecutive_failures};
}

// The context defaults to an empty object, which the tracker treats as having no task id and no
// intent.
SkillExecutionResult failure(const std::string& id, const std::string& error, Json context = Json::object()) {
  return SkillExecutionResult{.skill_id = id, .success = false, .error_message = error, .context = std::move(context)};
}

SkillExecutionResult success(const std::string& id, Json context = Json::object()) {
  return SkillExecutionResult{.skill_id = id, .success = true, .context = std::move(context)};
}

// The members are built in this order: the tracker needs the store to exist first. Each test gets
// its own fixture, so calls, metrics and logs do not carry over.
class SkillQualityTrackerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeSkillStore> store = std::make_shared<FakeSkillStore>();
  SkillQualityTracker tracker{store};
  velk::testing::LogCapture logs;
};

TEST_F(SkillQualityTrackerTest, RecordingCountsStoresTheAnalysisThenWritesTheMetrics) {
  store->put_skill(skill("s1"));
  const Json context = {{"task_id", "t1"}, {"task_intent", "deploy the site"}};
  const SkillMetrics after_failure = velk::run(tracker.record_execution(failure("s1", "boom", context)));
  // The whole call list is compared, so an extra store call or a changed order fails here. The
  // analysis has to come before the metrics.
  EXPECT_EQ(store->calls(), (std::vector<Call>{{"get_skill", {"s1"}},
                                               {"save_analysis", {"s1", "t1"}},
                                               {"update_metrics", {"s1", "0"}}}));
  EXPECT_EQ(after_failure.applied_count, 1);
  EXPECT_EQ(after_failure.consecutive_failures, 1);
  EXPECT_EQ(store->skill("s1")->metrics, after_failure);  // the metrics given are those written
  ASSERT_EQ(store->analyses().size(), 1u);
  EXPECT_FALSE(store->analyses()[0].success);
  EXPECT_EQ(store->analyses()[0].error_message, "boom");
  EXPECT_EQ(store->analyses()[0].task_context, "deploy the site");
  EXPECT_EQ(store->analyses()[0].root_cause, "");

  // A success never stores an error text.
  SkillExecutionResult ok = success("s1");
  ok.error_message = "stale text";
  // One success after one failure gives 1/2, which is the success_rate=0.50 and usage=2 in the
  // debug line below.
  const SkillMetrics after_success = velk::run(tracker.record_execution(ok));
  EXPECT_EQ(after_success.success_count, 1);
  EXPECT_EQ(after_success.consecutive_failures, 0);
  ASSERT_EQ(store->analyses().size(), 2u);
  EXPECT_TRUE(store->analyses()[1].success);
  EXPECT_EQ(store->analyses()[1].error_message, "");
  EXPECT_EQ(store->analyses()[1].task_context, "");

  // Comparing the complete list of warnings also shows that no FIX warning follows a single
  // failure, although its rate is 0.00.
  EXPECT_EQ(logs.texts(LogLevel::warning),
            (std::vector<std::string>{"Skill s1 failed (success_rate=0.00, consecutive_failures=1): boom"}));
  EXPECT_EQ(logs.texts(LogLevel::debug), (std::vector<std::string>{"Skill s1 succeeded (success_rate=0.50, usage=2)"}));
}

TEST_F(SkillQualityTrackerTest, ContextValuesBecomeTextAndAMissingTaskIdAFreshUuid) {
  struct Case {
    Json context;
    std::string task_id;  // "" with `fresh` set: a new UUID
    bool fresh;
    std::string task_context;
  };
  // Only an absent task_id gets a new UUID; one that is present but empty or null is stored as
  // empty text. Other values are written in Python style, so true becomes True and the array is
  // printed with single quotes.
  const std::vector<Case> cases = {
      {Json::object(), "", true, ""},
      {{{"task_id", ""}, {"task_intent", "plan"}}, "", false, "plan"},
      {{{"task_id", 42}, {"task_intent", nullptr}}, "42", false, ""},
      {{{"task_id", nullptr}, {"task_intent", true}}, "", false, "True"},
      {{{"task_id", Json::array({"a", 1})}, {"task_intent", 1.5}}, "['a', 1]", false, "1.5"},
  };
  store->put_skill(skill("s1"));
  std::vector<std::string> fresh_ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    velk::run(tracker.record_execution(success("s1", c.context)));
    // Each recording adds one analysis, so the case index is also the index of its row.
    const core::ExecutionAnalysis& stored = store->analyses().at(i);
    EXPECT_EQ(stored.task_context, c.task_context) << c.context.dump();
    if (c.fresh) {
      // A UUID in text form has 36 characters: 32 hex digits and 4 hyphens.
      EXPECT_EQ(stored.task_id.size(), 36u) << stored.task_id;
      fresh_ids.push_back(stored.task_id);
    } else {
      EXPECT_EQ(stored.task_id, c.task_id) << c.context.dump();
    }
  }
  velk::run(tracker.record_execution(success("s1")));
  EXPECT_NE(store->analyses().back().task_id, fresh_ids.at(0));  // a new one for each recording
}

// The lookup comes first and its failure ends the recording, so the failure text "boom" is neither
// stored nor logged.
TEST_F(SkillQualityTrackerTest, AnUnknownSkillWritesNothing) {
  try {
    velk::run(tracker.record_execution(failure("ghost", "boom")));
    ADD_FAILURE() << "no error";
  } catch (const velk::ValueError& e) {
    EXPECT_STREQ(e.what(), "Skill not found: ghost");
  }
  EXPECT_EQ(store->call_names(), (std::vector<std::string>{"get_skill"}));
  EXPECT_TRUE(store->analyses().empty());
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(SkillQualityTrackerTest, TheFixWarningComesAfterBothWrites) {
  // Two failed runs are already on record, so a single further failure brings the streak to 3 and
  // triggers the warning.
  store->put_skill(skill("s1", runs(2, 0, 2)));
  auto gate = store->suspend(Op::update_metrics);
  auto scenario = [&]() -> Awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    // The lambda is named because a coroutine lambda reads its captures through the lambda object,
    // which must stay alive until the task has finished.
    auto third_failure = [&]() -> Awaitable<void> { co_await tracker.record_execution(failure("s1", "third")); };
    velk::TaskHandle recording = velk::start_task(executor, third_failure());
    // The recording is now held inside the metrics write: the analysis is already stored, and the
    // warning must not have been logged yet.
    co_await gate->reached(1);
    EXPECT_EQ(store->analyses().size(), 1u);
    EXPECT_EQ(logs.count("needs FIX"), 0u);
    gate->open();
    const std::exception_ptr error = co_await recording.wait();
    EXPECT_FALSE(error);
  };
  velk::run(scenario());
  EXPECT_EQ(logs.texts(LogLevel::warning),
            (std::vector<std::string>{"Skill s1 failed (success_rate=0.00, consecutive_failures=3): third",
                                      "Skill s1 needs FIX evolution (success_rate=0.00, consecutive_failures=3)"}));

  // A success resets the streak, but a low rate over 3+ runs still warns.
  logs.clear();
  // The skill now has 1 success in 4 runs, which gives the 0.25 in the warning even though the
  // streak is back to 0.
  const SkillMetrics metrics = velk::run(tracker.record_execution(success("s1")));
  EXPECT_EQ(metrics.consecutive_failures, 0);
  EXPECT_EQ(logs.texts(LogLevel::warning),
            (std::vector<std::string>{"Skill s1 needs FIX evolution (success_rate=0.25, consecutive_failures=0)"}));
}

// The two writes are not rolled back together: the error reaches the caller, the analysis row
// stays, and the metrics remain at two runs. The warning is skipped too, although this failure
// would have made the streak 3.
TEST_F(SkillQualityTrackerTest, AFailedMetricsWriteLeavesTheAnalysisAndTheOldMetrics) {
  store->put_skill(skill("s1", runs(2, 0, 2)));
  store->fail(Op::update_metrics, velk::RuntimeError("disk full"));
  EXPECT_THROW(velk::run(tracker.record_execution(failure("s1", "third"))), velk::RuntimeError);
  EXPECT_EQ(store->analyses().size(), 1u);
  EXPECT_EQ(store->skill("s1")->metrics, runs(2, 0, 2));
  EXPECT_EQ(logs.count("needs FIX"), 0u);
}

TEST_F(SkillQualityTrackerTest, OverlappingRecordingsOfOneSkillAreBothCounted) {
  store->put_skill(skill("same"));
  store->put_skill(skill("other"));
  // The gate holds recordings between reading the skill and writing its metrics. Without a lock
  // for each skill, both "same" recordings would read a count of 0 and both write 1, losing one
  // run.
  auto gate = store->suspend(Op::save_analysis);
  auto scenario = [&]() -> Awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto record = [&](SkillExecutionResult result) -> Awaitable<void> {
      co_await tracker.record_execution(std::move(result));
    };
    std::vector<velk::TaskHandle> recordings;
    recordings.push_back(velk::start_task(executor, record(failure("same", "first"))));
    recordings.push_back(velk::start_task(executor, record(success("same"))));
    recordings.push_back(velk::start_task(executor, record(success("other"))));
    co_await gate->reached(2);  // "same" once, "other" beside it
    // The pause gives the second "same" recording time to reach the gate if nothing held it back,
    // so the unchanged count of 2 means something. It also shows that "other" is not blocked by
    // the lock on "same".
    co_await velk::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(gate->arrived(), 2u);  // the second "same" waits for the first
    gate->open();
    for (const velk::TaskHandle& recording : recordings) {
      const std::exception_ptr error = co_await recording.wait();
      EXPECT_FALSE(error);
    }
  };
  velk::run(scenario());
  const SkillMetrics same = store->skill("same")->metrics;
  EXPECT_EQ(same.applied_count, 2);
  EXPECT_EQ(same.success_count, 1);
  EXPECT_EQ(same.consecutive_failures, 0);  // the success came second
  EXPECT_EQ(store->skill("other")->metrics.applied_count, 1);

  // The lock goes with its last user: a later recording runs straight through.
  velk::run(tracker.record_execution(success("same")));
  EXPECT_EQ(store->skill("same")->metrics.applied_count, 3);
}

TEST_F(SkillQualityTrackerTest, FixCandidatesPassThroughWithTheirCount) {
  store->put_skill(skill("healthy", runs(4, 4)));
  std::vector<SkillRecord> none = velk::run(tracker.get_skills_needing_fix(0.5));
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(logs.records().empty());

  // One candidate has a streak of 3, the other only a low rate: 1/4 = 0.25, below the threshold of
  // 0.3 used here.
  store->put_skill(skill("streak", runs(3, 0, 3)));
  store->put_skill(skill("weak", runs(4, 1)));
  // Dropping the earlier calls leaves just the second query in the list, which shows that the
  // caller's threshold reaches the store.
  store->clear_calls();
  std::vector<SkillRecord> found = velk::run(tracker.get_skills_needing_fix(0.3));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].skill_id, "streak");
  EXPECT_EQ(found[1].skill_id, "weak");
  EXPECT_EQ(store->calls(), (std::vector<Call>{{"get_skills_needing_fix", {"0.3"}}}));
  EXPECT_EQ(logs.texts(LogLevel::info),
            (std::vector<std::string>{"Found 2 skills needing FIX evolution (threshold=0.30)"}));
}

TEST_F(SkillQualityTrackerTest, QualityReportCoversTheActiveSkills) {
  // With no skills the average is 0.0 instead of a division by zero, and no report line is logged.
  const Json empty = tracker.get_quality_report();
  EXPECT_EQ(empty.dump(), R"({"total_skills":0,"avg_success_rate":0.0,"skills_needing_fix":0,"total_executions":0})");
  EXPECT_TRUE(logs.records().empty());

  store->put_skill(skill("perfect", runs(1, 1)));
  store->put_skill(skill("broken", runs(9, 0, 9)));
  store->put_skill(skill("unused"));
  store->put_skill(skill("retired", runs(5, 5), false));
  // The average is taken over the skills' own rates, not over pooled runs: (1.0 + 0.0 + 0.0) / 3 =
  // 0.33, whereas pooling would give 1/10. The unused skill counts as 0.0 but needs no fix, and
  // the inactive one adds neither its rate nor its 5 runs.
  const Json report = tracker.get_quality_report();
  EXPECT_EQ(report.dump(),
            R"({"total_skills":3,"avg_success_rate":0.3333333333333333,"skills_needing_fix":1,"total_executions":10})");
  EXPECT_EQ(logs.texts(LogLevel::info),
            (std::vector<std::string>{"Quality report: 3 skills, avg_success_rate=0.33, 1 need FIX, 10 total executions"}));
}

TEST_F(SkillQualityTrackerTest, BatchSkipsValueErrorsAndKeepsFirstArrivalOrder) {
  store->put_skill(skill("a"));
  store->put_skill(skill("b"));
  store->put_skill(skill("c"));
  // The fourth analysis write fails with a kind of ValueError.
  store->fail(Op::save_analysis, velk::ValidationError("bad row"), 3);
  // The unknown "ghost" fails at the lookup and never reaches the analysis write. The writes are
  // therefore b, a, b, c, and the fourth one, which fails, belongs to "c".
  const std::vector<SkillExecutionResult> results = {failure("b", "x"), success("ghost"), success("a"),
                                                     success("b"), success("c")};
  const BatchMetrics recorded = velk::run(tracker.batch_record_executions(results));
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].first, "b");
  EXPECT_EQ(recorded[0].second.applied_count, 2);  // the later result replaced it in place
  EXPECT_EQ(recorded[1].first, "a");
  EXPECT_EQ(logs.texts(LogLevel::error), (std::vector<std::string>{"Failed to record execution: Skill not found: ghost",
                                                                    "Failed to record execution: bad row"}));
  // The 2 counts the entries in the result, one for each skill, so the two recordings of "b" add
  // one. The 5 is the number of results passed in.
  EXPECT_EQ(logs.texts(LogLevel::debug).back(), "Batch recorded 2/5 executions");
}

TEST_F(SkillQualityTrackerTest, AnyOtherErrorEndsTheBatch) {
  store->put_skill(skill("a"));
  store->put_skill(skill("b"));
  // The first metrics write is let through and the second fails, so "a" is recorded and "b" ends
  // the batch.
  store->fail(Op::update_metrics, velk::RuntimeError("disk full"), 1);
  const std::vector<SkillExecutionResult> results = {success("a"), success("b"), success("a")};
  EXPECT_THROW(velk::run(tracker.batch_record_executions(results)), velk::RuntimeError);
  EXPECT_EQ(store->skill("a")->metrics.applied_count, 1);  // recorded before the error, kept
  // Two lookups for three results show that the last one was never tried.
  EXPECT_EQ(store->count(Op::get_skill), 2u);
  EXPECT_EQ(logs.count("Batch recorded"), 0u);
}

}  // namespace
}  // namespace velk_agent_harness::agent::skills::evolution::infra
