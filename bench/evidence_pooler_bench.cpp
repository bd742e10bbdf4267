// Times EvidencePooler::aggregate, which reads the skill store on (and
// blocks) the event loop, over a store file with N active skills (N = 1,000
// and 100,000). Each skill has 6 analyses in the 7-day window (a quarter of
// them failures with multi-line error texts) and 4 failures spread over days
// 8 to 29, so 10 analyses per skill (10,000 and 1,000,000 in all); a tenth as
// many skills again have only those older failures, so they become
// trend-only groups. Growing linearly, the time at 100,000 skills is about
// 100 times the time at 1,000; "rows_per_s" stays put.
//
// Next to it, the SQL the pooler has the store run, on a plain connection
// with every row stepped and every column read as text (bench/sql_reference.hpp):
// the two window queries and one "SELECT * FROM skills WHERE skill_id = ?"
// per group on one prepared statement. "sql_ms" is its time, "x_sql" the
// pooler's mean time over it, both the thread's processor time. BM_QueriesOnly times the two store queries alone.
// The files are built once per size in a temporary folder and removed at exit.
#include <benchmark/benchmark.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fakes/skill_store.hpp"
#include "fakes/subprocess.hpp"
#include "sql_reference.hpp"
#include "velk/async.hpp"
#include "velk/time.hpp"
#include "velk_agent_harness/agent/skills/evolution/db/store.hpp"
#include "velk_agent_harness/agent/skills/evolution/pipeline/evidence_pooler.hpp"

namespace {

namespace fs = std::filesystem;
using velk::bench::best_seconds;
using velk::bench::cutoff_text;
using velk::bench::SqlReference;
using velk::time::DateTime;
using velk_agent_harness::agent::skills::evolution::core::SkillMetrics;
using velk_agent_harness::agent::skills::evolution::core::SkillRecord;
using velk_agent_harness::agent::skills::evolution::db::SkillStore;
using velk_agent_harness::agent::skills::evolution::pipeline::EvidencePooler;

constexpr int kRecentPerSkill = 6;
constexpr int kOlderFailuresPerSkill = 4;

velk::testing::ScopedTempDir& temp_dir() {
  static velk::testing::ScopedTempDir dir("velk-pooler-bench");
  return dir;
}

SkillRecord make_skill(int i) {
  SkillRecord r = velk::testing::synthetic_skill(i);
  r.metrics = SkillMetrics{.applied_count = 30, .success_count = 15, .consecutive_failures = i % 4};
  return r;
}

std::string error_text(int n) {
  static const char* const kLast[] = {"TimeoutError: build cache locked", "KeyError: 'path'",
                                      "PermissionError: [Errno 13] /var/cache", "OSError: disk full"};
  return "Traceback (most recent call last):\n  File \"skill.py\", line " + std::to_string(10 + n % 7) +
         ", in run\n    main()\n" + kLast[n % 4];
}

// The store with `skills` active skills (plus a tenth with trend failures
// only), built on first use of that size.
std::shared_ptr<SkillStore> store(int skills) {
  static std::map<int, std::shared_ptr<SkillStore>> stores;
  auto& s = stores[skills];
  if (s) return s;
  const int trend_only = skills / 10;
  s = SkillStore::create(temp_dir().path() / ("skills-" + std::to_string(skills) + ".db"));
  for (int i = 0; i < skills + trend_only; ++i) velk::run(s->save_skill(make_skill(i)));
  // Analyses go in through one transaction of our own: filling is not timed.
  SQLite::Database db(s->db_path(), SQLite::OPEN_READWRITE);
  SQLite::Transaction tx(db);
  SQLite::Statement insert(db,
                           "INSERT INTO execution_analyses (skill_id, task_id, success, error_message, root_cause, "
                           "suggested_fix, task_context, analyzed_at) VALUES (?, ?, ?, ?, 'cause', 'fix', 'ctx', ?)");
  const DateTime now = DateTime::now_local();
  constexpr std::int64_t kHourUs = 3'600'000'000LL;
  int task = 0;
  auto add = [&](int skill, bool success, std::int64_t hours_ago) {
    insert.reset();
    insert.bind(1, "skill-" + std::to_string(skill));
    insert.bind(2, "task-" + std::to_string(task));
    insert.bind(3, success ? 1 : 0);
    insert.bind(4, success ? std::string() : error_text(task));
    insert.bind(5, (now - std::chrono::microseconds(hours_ago * kHourUs)).isoformat());
    insert.exec();
    ++task;
  };
  for (int i = 0; i < skills + trend_only; ++i) {
    if (i < skills) {
      for (int k = 0; k < kRecentPerSkill; ++k) add(i, k % 4 != 0, 1 + k * 23);  // within 6 days
    }
    for (int k = 0; k < kOlderFailuresPerSkill; ++k) add(i, false, 8 * 24 + k * 120);  // days 8 to 29
  }
  tx.commit();
  return s;
}

void BM_Aggregate(benchmark::State& state) {
  const int skills = static_cast<int>(state.range(0));
  const auto s = store(skills);
  EvidencePooler pooler(s);
  std::vector<std::string> ids;
  for (const auto& group : pooler.aggregate()) ids.push_back(group.skill_id);
  double total = 0;
  for (auto _ : state) {
    const double start = velk::bench::thread_seconds();
    auto result = pooler.aggregate();
    total += velk::bench::thread_seconds() - start;
    benchmark::DoNotOptimize(result);
  }
  SqlReference sql(s->db_path());
  const double reference = best_seconds(
      [&] {
        sql.run(
            "SELECT skill_id, task_id, success, error_message, root_cause, suggested_fix, task_context, analyzed_at "
            "FROM execution_analyses WHERE analyzed_at >= ? ORDER BY +skill_id, analyzed_at DESC",
            {cutoff_text(7)});
        sql.run(
            "SELECT skill_id, COUNT(*) as fail_count FROM execution_analyses WHERE analyzed_at >= ? AND success = 0 "
            "GROUP BY skill_id",
            {cutoff_text(30)});
        sql.run_each("SELECT * FROM skills WHERE skill_id = ?", ids);
      },
      3);
  const double rows = static_cast<double>(skills) * kRecentPerSkill;
  state.counters["groups"] = static_cast<double>(ids.size());
  state.counters["rows"] = rows;
  state.counters["rows_per_s"] = benchmark::Counter(rows, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["sql_ms"] = reference * 1e3;
  state.counters["x_sql"] = total / static_cast<double>(state.iterations()) / reference;
}
BENCHMARK(BM_Aggregate)->Arg(1'000)->Arg(100'000)->MinTime(3.0)->Unit(benchmark::kMillisecond);

// The two store queries alone, for the share of aggregate spent in them.
void BM_QueriesOnly(benchmark::State& state) {
  const auto s = store(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto grouped = s->get_recent_analyses_grouped(7);
    auto trend = s->get_trend_failure_counts(EvidencePooler::TREND_WINDOW_DAYS);
    benchmark::DoNotOptimize(grouped);
    benchmark::DoNotOptimize(trend);
  }
}
BENCHMARK(BM_QueriesOnly)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
