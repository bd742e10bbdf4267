/*
 * Records skill executions against the store and sums up the active skills' quality. A recording
 * takes its skill's lock, reads the record, counts the outcome in a local copy of the metrics,
 * then stores the analysis and the metrics. The lock spans the read and both writes, while
 * different skills may interleave at the awaits. Batches go through the same recording path one
 * result at a time; the report and the candidate query only read the store and take no lock.
 */
#include "velk_agent_harness/agent/skills/evolution/infra/tracker.hpp"

#include <cstdint>
#include <optional>

#include "velk/crypto.hpp"
#include "velk/errors.hpp"
#include "velk/logging.hpp"
#include "velk/py.hpp"

namespace velk_agent_harness::agent::skills::evolution::infra {

namespace {

velk::Logger& logger() {
  static velk::Logger& l = velk::get_logger("velk_agent_harness.agent.skills.evolution.infra.tracker");
  return l;
}

// A context value as text: a text as it is, null as "", anything else in
// its Python text form.
std::string context_text(const velk::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return velk::py::str(value);
}

}  // namespace

// Held through a unique_ptr in the tracker's map, so its address stays put when the map rehashes
// while recordings are suspended on the mutex.
struct SkillQualityTracker::SkillLock {
  velk::AsyncMutex mutex;
  std::size_t users = 0;  // recordings holding or awaiting the mutex
};

// One recording's use of its skill's lock: the entry lives while any
// recording of the skill holds or awaits it, on every path out.
class SkillQualityTracker::LockUse {
 public:
  // Counts the user before any wait begins, so a recording that is still queued already keeps the
  // entry from being erased by the one that finishes ahead of it.
  LockUse(SkillQualityTracker& tracker, std::string skill_id) : tracker_(tracker), skill_id_(std::move(skill_id)) {
    std::unique_ptr<SkillLock>& slot = tracker_._locks[skill_id_];
    if (!slot) slot = std::make_unique<SkillLock>();
    entry_ = slot.get();
    ++entry_->users;
  }
  LockUse(const LockUse&) = delete;
  LockUse& operator=(const LockUse&) = delete;
  // The mutex is released first because lock_ itself is destroyed only after this body, when the
  // entry that owns the mutex may already be gone. The tracker is reached by reference here, so it
  // must outlive its recordings.
  ~LockUse() {
    lock_.unlock();
    if (--entry_->users == 0) tracker_._locks.erase(skill_id_);
  }

  // Separate from the constructor, which cannot await. If the wait ends in an exception, the
  // destructor still gives back the count taken at construction.
  velk::Awaitable<void> acquire() { lock_ = co_await entry_->mutex.lock(); }

 private:
  SkillQualityTracker& tracker_;
  std::string skill_id_;
  SkillLock* entry_ = nullptr;
  velk::AsyncMutex::Lock lock_;
};

SkillQualityTracker::SkillQualityTracker(std::shared_ptr<db::SkillStoreBase> store) : _store(std::move(store)) {}

// Defined here, where SkillLock is complete; the header only declares it, and destroying the map's
// unique_ptrs needs the full type.
SkillQualityTracker::~SkillQualityTracker() = default;

velk::Awaitable<core::SkillMetrics> SkillQualityTracker::record_execution(SkillExecutionResult result) {
  LockUse use(*this, result.skill_id);
  co_await use.acquire();

  // Must come after the lock is held: two overlapping recordings that both read a count of 4 would
  // both write 5, and one execution would be lost.
  std::optional<core::SkillRecord> record = _store->get_skill(result.skill_id);
  if (!record) throw velk::ValueError("Skill not found: " + result.skill_id);

  const velk::Json& context = result.context;
  const bool has_context = context.is_object();
  // A fresh id is made only when the key is absent or the context is not an object. A present null
  // gives an empty id, and a number such as 42 gives "42".
  const std::string task_id =
      has_context && context.contains("task_id") ? context_text(context["task_id"]) : velk::uuid4();
  const std::string task_context =
      has_context && context.contains("task_intent") ? context_text(context["task_intent"]) : std::string();

  core::SkillMetrics& metrics = record->metrics;
  if (result.success) {
    metrics.record_success();
    logger().debugf("Skill %s succeeded (success_rate=%.2f, usage=%d)", result.skill_id, metrics.success_rate(),
                    metrics.usage_count());
  } else {
    metrics.record_failure();
    logger().warningf("Skill %s failed (success_rate=%.2f, consecutive_failures=%d): %s", result.skill_id,
                      metrics.success_rate(), metrics.consecutive_failures, result.error_message);
  }

  // An error message passed along with a success is dropped here, so a successful analysis carries
  // no error text.
  core::ExecutionAnalysis analysis{
      .skill_id = result.skill_id,
      .task_id = task_id,
      .success = result.success,
      .error_message = result.success ? std::string() : result.error_message,
      .task_context = task_context,
  };
  // The analysis goes first: if storing it throws, the metrics write is not reached and the count
  // made above is discarded with the local record.
  co_await _store->save_analysis(std::move(analysis));
  co_await _store->update_metrics(result.skill_id, metrics);

  if (metrics.should_trigger_fix()) {
    logger().warningf("Skill %s needs FIX evolution (success_rate=%.2f, consecutive_failures=%d)", result.skill_id,
                      metrics.success_rate(), metrics.consecutive_failures);
  }
  co_return metrics;
}

velk::Awaitable<std::vector<core::SkillRecord>> SkillQualityTracker::get_skills_needing_fix(double threshold) {
  std::vector<core::SkillRecord> candidates = _store->get_skills_needing_fix(threshold);
  if (!candidates.empty()) {
    logger().infof("Found %d skills needing FIX evolution (threshold=%.2f)",
                   static_cast<std::int64_t>(candidates.size()), threshold);
  }
  co_return candidates;
}

velk::Json SkillQualityTracker::get_quality_report() {
  const std::vector<core::SkillRecord> skills = _store->get_active_skills();
  velk::Json report = velk::Json::object();
  // Returns early because the average below divides by the number of skills.
  if (skills.empty()) {
    report["total_skills"] = 0;
    report["avg_success_rate"] = 0.0;
    report["skills_needing_fix"] = 0;
    report["total_executions"] = 0;
    return report;
  }
  double rate_sum = 0.0;
  // The average weighs each skill equally, however often it ran: rates of 1.0 and 0.5 give 0.75
  // even if the second skill has far more executions.
  for (const core::SkillRecord& skill : skills) rate_sum += skill.metrics.success_rate();
  std::int64_t executions = 0;
  for (const core::SkillRecord& skill : skills) executions += skill.metrics.usage_count();
  std::int64_t needing_fix = 0;
  for (const core::SkillRecord& skill : skills)
    if (skill.metrics.should_trigger_fix()) ++needing_fix;

  const auto total = static_cast<std::int64_t>(skills.size());
  report["total_skills"] = total;
  report["avg_success_rate"] = rate_sum / static_cast<double>(total);
  report["skills_needing_fix"] = needing_fix;
  report["total_executions"] = executions;
  logger().infof("Quality report: %d skills, avg_success_rate=%.2f, %d need FIX, %d total executions",
                 report["total_skills"], report["avg_success_rate"], report["skills_needing_fix"],
                 report["total_executions"]);
  return report;
}

velk::Awaitable<BatchMetrics> SkillQualityTracker::batch_record_executions(std::vector<SkillExecutionResult> results) {
  BatchMetrics recorded;
  std::unordered_map<std::string, std::size_t> position;  // of each skill in `recorded`
  const std::size_t given = results.size();
  for (SkillExecutionResult& result : results) {
    // Copied before the result is moved into the recording, since the id is needed afterwards as
    // the key.
    const std::string skill_id = result.skill_id;
    std::optional<core::SkillMetrics> metrics;
    std::optional<std::string> failure;
    try {
      metrics = co_await record_execution(std::move(result));
    } catch (const velk::ValueError& e) {
      failure = e.what();
    }
    if (failure) {
      logger().errorf("Failed to record execution: %s", *failure);
      continue;
    }
    // Maps a skill to its index in `recorded`. For results of a, b, a the indexes are a=0 and b=1,
    // and the third result overwrites entry 0 with the newer metrics.
    const auto [slot, inserted] = position.try_emplace(skill_id, recorded.size());
    if (inserted) {
      recorded.emplace_back(skill_id, std::move(*metrics));
    } else {
      recorded[slot->second].second = std::move(*metrics);
    }
  }
  logger().debugf("Batch recorded %d/%d executions", static_cast<std::int64_t>(recorded.size()),
                  static_cast<std::int64_t>(given));
  co_return recorded;
}

}  // namespace velk_agent_harness::agent::skills::evolution::infra
