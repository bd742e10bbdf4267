// What a user sees: skill executions recorded into the SQLite skill store,
// the FIX warning, and the FIX evolution run by the background queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/log_capture.hpp"
#include "fakes/subprocess.hpp"
#include "velk/async.hpp"
#include "velk_agent_harness/agent/skills/evolution/db/store.hpp"
#include "velk_agent_harness/agent/skills/evolution/infra/metrics.hpp"
#include "velk_agent_harness/agent/skills/evolution/infra/queue.hpp"
#include "velk_agent_harness/agent/skills/evolution/infra/tracker.hpp"

namespace velk_agent_harness::agent::skills::evolution::infra {
namespace {

using namespace std::chrono_literals;
using core::EvolutionProposal;
using core::EvolutionRequest;
using core::EvolutionType;
using core::SkillLineage;
using core::SkillRecord;
using db::SkillStore;
using velk::Awaitable;

// The content ends in a newline after step 2, so the evolution handler can append its step 3 as
// the next list line. The metrics are left at their defaults, so the counts read back later come
// only from the recordings made in the test.
SkillRecord stored_skill() {
  return SkillRecord{.skill_id = "deploy",
                     .name = "deploy",
                     .description = "Deploys the site",
                     .content = "# Deploy\n1. build\n2. upload\n",
                     .path = "/skills/deploy.md",
                     .lineage = SkillLineage{.evolution_type = EvolutionType::CAPTURED}};
}

// The log capture, metrics and queue live outside the coroutine because the checks after velk::run
// still read them. The stores and the tracker are locals of the scenario and end with it.
TEST(EvolutionInfrastructureTest, FailuresReachTheStoreAndTheQueueRunsTheFix) {
  velk::testing::ScopedTempDir dir("velk-infra-e2e");
  const auto db_path = dir.path() / "skills.db";
  velk::testing::LogCapture logs;
  EvolutionMetricsTracker metrics;
  EvolutionQueue queue(2);

  auto scenario = [&]() -> Awaitable<void> {
    std::shared_ptr<SkillStore> store = SkillStore::create(db_path);
    co_await store->save_skill(stored_skill());
    SkillQualityTracker tracker(store);
    // Three failures in a row are needed: the expected warning carries a rate of 0/3 = 0.00 and a
    // streak of 3, and it must appear once over the whole loop. The separate task ids let the
    // stored rows be told apart later.
    for (int i = 1; i <= 3; ++i) {
      SkillExecutionResult result{.skill_id = "deploy", .success = false, .error_message = "upload timed out"};
      result.context["task_id"] = "task-" + std::to_string(i);
      co_await tracker.record_execution(std::move(result));
    }
    EXPECT_EQ(logs.count("Skill deploy needs FIX evolution (success_rate=0.00, consecutive_failures=3)",
                         velk::LogLevel::warning),
              1u);
    const std::vector<SkillRecord> candidates = co_await tracker.get_skills_needing_fix();
    EXPECT_EQ(candidates.size(), 1u);
    for (const SkillRecord& candidate : candidates) EXPECT_EQ(candidate.skill_id, "deploy");
    store.reset();

    // A new store on the same file sees what was written.
    std::shared_ptr<SkillStore> reopened = SkillStore::create(db_path);
    const std::optional<SkillRecord> skill = reopened->get_skill("deploy");
    // ADD_FAILURE with co_return stands in for ASSERT_TRUE, whose plain return does not compile in
    // a coroutine. Without the early exit the checks below would dereference an empty optional.
    if (!skill) {
      ADD_FAILURE() << "the skill is gone";
      co_return;
    }
    EXPECT_EQ(skill->metrics.applied_count, 3);
    EXPECT_EQ(skill->metrics.success_count, 0);
    EXPECT_EQ(skill->metrics.consecutive_failures, 3);
    const db::AnalysisGroups groups = reopened->get_recent_analyses_grouped(7);
    EXPECT_EQ(groups.size(), 1u);
    std::vector<std::string> task_ids;
    // The size check above does not stop the test on failure, so an empty result must loop over
    // nothing instead of indexing groups[0].
    for (const velk::Json& row : groups.empty() ? std::vector<velk::Json>{} : groups[0].second) {
      task_ids.push_back(row["task_id"].get<std::string>());
      EXPECT_EQ(row["success"], 0);
      EXPECT_EQ(row["error_message"], "upload timed out");
    }
    // Sorting keeps the check independent of the order in which the store returns the rows.
    std::sort(task_ids.begin(), task_ids.end());
    EXPECT_EQ(task_ids, (std::vector<std::string>{"task-1", "task-2", "task-3"}));

    // The FIX request runs in the background and its outcome is counted.
    queue.set_evolution_handler(
        [&](std::shared_ptr<const EvolutionRequest> request) -> Awaitable<std::optional<EvolutionProposal>> {
          // Both dereferences rely on the setup: the request below names a skill id, and the
          // lookup above has already found that skill in the reopened store.
          const std::optional<SkillRecord> current = reopened->get_skill(*request->skill_id);
          EvolutionProposal proposal{.skill_id = current->skill_id,
                                     .evolution_type = request->evolution_type,
                                     .original_content = current->content,
                                     .proposed_content = current->content + "3. retry the upload once\n",
                                     .diff = "+3. retry the upload once",
                                     .score = 0.9,
                                     .reasoning = request->reason};
          // The handler itself feeds the metrics, so the count of 1 under "fix" at the end shows
          // that it ran once.
          metrics.record_evolution(proposal.skill_id, proposal.evolution_type, true);
          co_return proposal;
        });
    EvolutionRequest fix{.evolution_type = EvolutionType::FIX, .skill_id = "deploy", .reason = "3 failures"};
    // The handler is set and the request queued before start, so the work is already waiting when
    // the queue begins.
    co_await queue.enqueue(std::make_shared<const EvolutionRequest>(fix), QueuePriority::HIGH);
    co_await queue.start();
    // Processing happens in the background, so the scenario polls, and each sleep gives other
    // coroutines a turn. The deadline turns a stuck queue into a failed count below instead of a
    // test that hangs.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (queue.get_stats()["processed"] == 0 && std::chrono::steady_clock::now() < deadline)
      co_await velk::sleep_for(1ms);
    // The handler refers to the reopened store, a local of this coroutine, so the queue is stopped
    // before the coroutine ends.
    co_await queue.stop();
  };
  velk::run(scenario());

  EXPECT_EQ(queue.get_stats()["processed"], 1);
  EXPECT_EQ(queue.get_stats()["failed"], 0);
  EXPECT_EQ(metrics.get_report()["by_type"]["fix"]["count"], 1);
  EXPECT_EQ(logs.count("Evolution completed: deploy", velk::LogLevel::info), 1u);
}

}  // namespace
}  // namespace velk_agent_harness::agent::skills::evolution::infra
