// Times the skill store's catalog and analysis queries, which run on (and
// block) the event loop:
// - get_skills_needing_fix over 10,000 skills, a tenth of which meet the FIX
//   rule (debug logging off, so without the full-table dump);
// - get_active_skills scoped to one agent over the same 10,000 skills (a
//   third global, the rest scoped to ten agents);
// - get_recent_analyses_grouped (7 days) and get_trend_failure_counts
//   (30 days) over 200,000 analyses of 1,000 skills spread over 400 days, of
//   which 10,000 lie in the 7-day window.
// The files are built once in a temporary folder and removed at exit.
#include <benchmark/benchmark.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "fakes/skill_store.hpp"
#include "fakes/subprocess.hpp"
#include "velk/async.hpp"
#include "velk/json.hpp"
#include "velk/time.hpp"
#include "velk_agent_harness/agent/skills/evolution/db/store.hpp"

namespace {

namespace fs = std::filesystem;
using velk::time::DateTime;
using velk_agent_harness::agent::skills::evolution::core::EnvironmentFingerprint;
using velk_agent_harness::agent::skills::evolution::core::SkillMetrics;
using velk_agent_harness::agent::skills::evolution::core::SkillRecord;
using velk_agent_harness::agent::skills::evolution::db::SkillStore;

constexpr int kSkills = 10'000;
constexpr int kAnalyses = 200'000;
constexpr int kWindowAnalyses = 10'000;

velk::testing::ScopedTempDir& temp_dir() {
  static velk::testing::ScopedTempDir dir("velk-skill-bench");
  return dir;
}

SkillRecord make_skill(int i) {
  SkillRecord r = velk::testing::synthetic_skill(i);
  r.description += " that cleans up build caches";
  if (i % 3 != 0) {
    r.environment = EnvironmentFingerprint{.os_platform = i % 2 ? "linux" : "darwin",
                                           .custom_tags = {{"scope_agent_id", "agent-" + std::to_string(i % 10)}}};
  }
  r.metrics = SkillMetrics{.applied_count = i % 7, .success_count = (i % 7) / 2, .consecutive_failures = i % 10 == 0 ? 3 : 0};
  r.traps = {velk::Json{{"description", "cache locked by another build"}, {"severity", "medium"}, {"occurrence_count", 1}}};
  r.updated_at = DateTime::make(2026, 1, 1) + std::chrono::seconds(i);
  return r;
}

// The store with 10,000 skills and 200,000 analyses, built on first use.
SkillStore& store() {
  static const std::shared_ptr<SkillStore> s = [] {
    auto store = SkillStore::create(temp_dir().path() / "skills.db");
    for (int i = 0; i < kSkills; ++i) velk::run(store->save_skill(make_skill(i)));
    // Analyses go in through one transaction of our own: filling is not timed.
    SQLite::Database db(store->db_path(), SQLite::OPEN_READWRITE);
    SQLite::Transaction tx(db);
    SQLite::Statement insert(db,
                             "INSERT INTO execution_analyses (skill_id, task_id, success, error_message, root_cause, "
                             "suggested_fix, task_context, analyzed_at) VALUES (?, ?, ?, ?, '', '', '', ?)");
    const DateTime now = DateTime::now_local();
    std::mt19937 rng(5);
    std::uniform_int_distribution<long long> old_offset(8LL * 86'400'000'000LL, 400LL * 86'400'000'000LL);
    std::uniform_int_distribution<long long> recent_offset(0, 6LL * 86'400'000'000LL);
    for (int i = 0; i < kAnalyses; ++i) {
      const bool recent = i < kWindowAnalyses;
      const auto ago = std::chrono::microseconds(recent ? recent_offset(rng) : old_offset(rng));
      insert.reset();
      insert.bind(1, "skill-" + std::to_string(i % 1000));
      insert.bind(2, "task-" + std::to_string(i));
      insert.bind(3, i % 4 == 0 ? 0 : 1);
      insert.bind(4, i % 4 == 0 ? "TimeoutError: build cache locked" : "");
      insert.bind(5, (now - ago).isoformat());
      insert.exec();
    }
    tx.commit();
    return store;
  }();
  return *s;
}

void BM_SkillsNeedingFix(benchmark::State& state) {
  SkillStore& s = store();
  for (auto _ : state) {
    auto records = s.get_skills_needing_fix();
    benchmark::DoNotOptimize(records);
    state.counters["found"] = static_cast<double>(records.size());
  }
}
BENCHMARK(BM_SkillsNeedingFix)->Unit(benchmark::kMillisecond);

void BM_ActiveSkillsOfOneAgent(benchmark::State& state) {
  SkillStore& s = store();
  for (auto _ : state) {
    auto records = s.get_active_skills("agent-1");
    benchmark::DoNotOptimize(records);
    state.counters["found"] = static_cast<double>(records.size());
  }
}
BENCHMARK(BM_ActiveSkillsOfOneAgent)->Unit(benchmark::kMillisecond);

void BM_RecentAnalysesGrouped(benchmark::State& state) {
  SkillStore& s = store();
  for (auto _ : state) {
    auto groups = s.get_recent_analyses_grouped(7);
    benchmark::DoNotOptimize(groups);
    std::size_t rows = 0;
    for (const auto& g : groups) rows += g.second.size();
    state.counters["rows"] = static_cast<double>(rows);
  }
}
BENCHMARK(BM_RecentAnalysesGrouped)->Unit(benchmark::kMillisecond);

void BM_TrendFailureCounts(benchmark::State& state) {
  SkillStore& s = store();
  for (auto _ : state) {
    auto counts = s.get_trend_failure_counts(30);
    benchmark::DoNotOptimize(counts);
  }
}
BENCHMARK(BM_TrendFailureCounts)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
