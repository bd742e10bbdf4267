// [INPUT]
// - ExecutionAnalysis of agent.skills.evolution.core.types.
// - SkillStore of agent.skills.evolution.db.store (through its abstract
//   class SkillStoreBase).
//
// [OUTPUT]
// - SkillExecutionResult: Result of a single skill execution.
// - SkillQualityTracker: Track skill quality metrics and trigger FIX evolution.
//
// [POS]
// Skill quality tracking and FIX evolution triggering.
//
// The tracker only records, reports and warns: acting on the FIX warning or
// on the fix candidates is up to its callers. It keeps no records or
// metrics of its own; every operation reads the store afresh, and store
// errors reach the caller. Nothing is rolled back: when the metrics write
// fails after the analysis was stored, the analysis stays.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velk/async.hpp"
#include "velk/json.hpp"
#include "velk_agent_harness/agent/skills/evolution/core/types.hpp"
#include "velk_agent_harness/agent/skills/evolution/db/skill_store_base.hpp"

namespace velk_agent_harness::agent::skills::evolution::infra {

// Result of a single skill execution.
struct SkillExecutionResult {
  std::string skill_id;
  bool success{};
  std::string error_message{};   // of a failed execution
  double execution_time_ms = 0.0;  // carried, never read by the tracker
  // Execution context; "task_id" and "task_intent" become the analysis's
  // task id and task context.
  velk::Json context = velk::Json::object();

  bool operator==(const SkillExecutionResult&) const = default;
};

// Metrics by skill id, in the order the skills first appeared.
using BatchMetrics = std::vector<std::pair<std::string, core::SkillMetrics>>;

// Track skill quality metrics and trigger FIX evolution.
class SkillQualityTracker {
 public:
  // Makes no store call.
  explicit SkillQualityTracker(std::shared_ptr<db::SkillStoreBase> store);
  ~SkillQualityTracker();
  SkillQualityTracker(const SkillQualityTracker&) = delete;
  SkillQualityTracker& operator=(const SkillQualityTracker&) = delete;

  // Counts the execution in the skill's metrics, stores one analysis, then
  // writes the metrics, and logs the FIX warning when the FIX rule holds
  // after both writes. Gives the metrics written. An unknown skill throws
  // velk::ValueError "Skill not found: <id>" before anything is written.
  //
  // Recordings of one skill through this tracker run one after another, so
  // overlapping ones never overwrite each other's counts; recordings made
  // through another tracker or writer are not covered.
  velk::Awaitable<core::SkillMetrics> record_execution(SkillExecutionResult result);

  // The store's fix candidates at `threshold`, in its order.
  velk::Awaitable<std::vector<core::SkillRecord>> get_skills_needing_fix(double threshold = 0.5);

  // {"total_skills", "avg_success_rate" (a float), "skills_needing_fix",
  //  "total_executions"} over the active skills; zeros when there are none.
  // Reads the store synchronously on the calling thread.
  velk::Json get_quality_report();

  // Records the results one after another. A velk::ValueError (or a kind of
  // it) is logged and the result skipped; any other error, a cancellation
  // included, ends the batch and reaches the caller. A later result for a
  // skill replaces its entry in place.
  velk::Awaitable<BatchMetrics> batch_record_executions(std::vector<SkillExecutionResult> results);

 private:
  struct SkillLock;
  class LockUse;

  const std::shared_ptr<db::SkillStoreBase> _store;
  // One lock per skill with a recording under way; gone when free.
  std::unordered_map<std::string, std::unique_ptr<SkillLock>> _locks;
};

}  // namespace velk_agent_harness::agent::skills::evolution::infra
