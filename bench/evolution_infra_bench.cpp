// Times the skill quality tracker against the SQLite skill store:
// - record_execution: 10,000 recordings over 1,000 stored skills (one read,
//   one analysis insert and one metrics update each; every fourth a
//   failure), one benchmark iteration for the whole run;
// - get_quality_report over 10,000 active skills, which reads them all on
//   (and blocks) the event loop.
// Log lines below error level are off, so nothing is formatted or printed.
// The store files live in a temporary folder removed at exit.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "fakes/skill_store.hpp"
#include "fakes/subprocess.hpp"
#include "velk/async.hpp"
#include "velk/logging.hpp"
#include "velk_agent_harness/agent/skills/evolution/db/store.hpp"
#include "velk_agent_harness/agent/skills/evolution/infra/tracker.hpp"

namespace {

using velk_agent_harness::agent::skills::evolution::core::SkillMetrics;
using velk_agent_harness::agent::skills::evolution::core::SkillRecord;
using velk_agent_harness::agent::skills::evolution::db::SkillStore;
using velk_agent_harness::agent::skills::evolution::infra::SkillExecutionResult;
using velk_agent_harness::agent::skills::evolution::infra::SkillQualityTracker;

constexpr int kRecordedSkills = 1'000;
constexpr int kRecordings = 10'000;
constexpr int kReportedSkills = 10'000;

velk::testing::ScopedTempDir& temp_dir() {
  static velk::testing::ScopedTempDir dir("velk-infra-bench");
  return dir;
}

SkillRecord make_skill(int i) {
  SkillRecord r = velk::testing::synthetic_skill(i);
  r.metrics = SkillMetrics{.applied_count = i % 7, .success_count = (i % 7) / 2, .consecutive_failures = i % 10 == 0 ? 3 : 0};
  return r;
}

std::shared_ptr<SkillStore> make_store(const std::string& file, int skills) {
  auto store = SkillStore::create(temp_dir().path() / file);
  for (int i = 0; i < skills; ++i) velk::run(store->save_skill(make_skill(i)));
  return store;
}

velk::Awaitable<void> record_all(SkillQualityTracker& tracker) {
  for (int i = 0; i < kRecordings; ++i) {
    SkillExecutionResult result{.skill_id = "skill-" + std::to_string(i % kRecordedSkills),
                                .success = i % 4 != 0,
                                .error_message = i % 4 == 0 ? "TimeoutError: build cache locked" : ""};
    result.context["task_id"] = "task-" + std::to_string(i);
    co_await tracker.record_execution(std::move(result));
  }
}

void BM_RecordExecution(benchmark::State& state) {
  velk::set_log_level(velk::LogLevel::error);
  static const std::shared_ptr<SkillStore> store = make_store("recorded.db", kRecordedSkills);
  SkillQualityTracker tracker(store);
  for (auto _ : state) velk::run(record_all(tracker));
  state.SetItemsProcessed(state.iterations() * kRecordings);
}
BENCHMARK(BM_RecordExecution)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_QualityReport(benchmark::State& state) {
  velk::set_log_level(velk::LogLevel::error);
  static const std::shared_ptr<SkillStore> store = make_store("reported.db", kReportedSkills);
  SkillQualityTracker tracker(store);
  for (auto _ : state) {
    velk::Json report = tracker.get_quality_report();
    benchmark::DoNotOptimize(report);
    state.counters["skills"] = report["total_skills"].get<double>();
  }
}
BENCHMARK(BM_QualityReport)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
