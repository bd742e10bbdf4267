// Times the skill store's catalog and analysis queries, which run on (and
// block) the event loop, at two sizes: 1,000 skills with 10,000 analyses and
// 100,000 skills with 1,000,000 analyses (the argument is the number of
// skills). The skills: a third global, the rest scoped to ten agents, a tenth
// with 3 consecutive failures. The analyses: 10 per skill on average, of a
// random skill each, written in time order evenly over the last 60 days (so
// the 7-day window holds about an eighth of them, the 30-day window half), a
// quarter failures with a four-line error text.
//
// Each benchmark also times the same SQL on a plain connection, every row
// stepped and every column read as text, as the sqlite3 shell does before it
// prints (bench/sql_reference.hpp): "sql_ms" is that time, "x_sql" the
// query's mean time over it, both the thread's processor time. Growing linearly, a query's time at 100,000
// skills is about 100 times its time at 1,000; "x_sql" stays put.
//
// The files are built once per size in a temporary folder and removed at exit.
#include <benchmark/benchmark.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fakes/skill_store.hpp"
#include "fakes/subprocess.hpp"
#include "sql_reference.hpp"
#include "velk/async.hpp"
#include "velk/json.hpp"
#include "velk/time.hpp"
#include "velk_agent_harness/agent/skills/evolution/db/store.hpp"

namespace {

namespace fs = std::filesystem;
using velk::bench::best_seconds;
using velk::bench::cutoff_text;
using velk::bench::SqlReference;
using velk::time::DateTime;
using velk_agent_harness::agent::skills::evolution::core::EnvironmentFingerprint;
using velk_agent_harness::agent::skills::evolution::core::SkillMetrics;
using velk_agent_harness::agent::skills::evolution::core::SkillRecord;
using velk_agent_harness::agent::skills::evolution::db::SkillSearchOptions;
using velk_agent_harness::agent::skills::evolution::db::SkillStore;

constexpr int kAnalysesPerSkill = 10;
constexpr int kHistoryDays = 60;
constexpr int kLookups = 1000;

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

// The store of `skills` skills and 10 analyses per skill, built on first use.
std::shared_ptr<SkillStore> store(int skills) {
  static std::map<int, std::shared_ptr<SkillStore>> stores;
  std::shared_ptr<SkillStore>& s = stores[skills];
  if (s) return s;
  s = SkillStore::create(temp_dir().path() / ("skills-" + std::to_string(skills) + ".db"));
  for (int i = 0; i < skills; ++i) velk::run(s->save_skill(make_skill(i)));
  // Analyses go in through one transaction of our own: filling is not timed.
  SQLite::Database db(s->db_path(), SQLite::OPEN_READWRITE);
  SQLite::Transaction tx(db);
  SQLite::Statement insert(db,
                           "INSERT INTO execution_analyses (skill_id, task_id, success, error_message, root_cause, "
                           "suggested_fix, task_context, analyzed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  const long long analyses = static_cast<long long>(skills) * kAnalysesPerSkill;
  const DateTime start = DateTime::now_local() - std::chrono::microseconds(kHistoryDays * 86'400'000'000LL);
  const long long step_us = kHistoryDays * 86'400'000'000LL / analyses;
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> skill(0, skills - 1);
  for (long long i = 0; i < analyses; ++i) {
    const bool failed = i % 4 == 0;
    insert.reset();
    insert.bind(1, "skill-" + std::to_string(skill(rng)));
    insert.bind(2, "task-" + std::to_string(i));
    insert.bind(3, failed ? 0 : 1);
    insert.bind(4, failed ? "Traceback (most recent call last):\n  File \"skill.py\", line 12, in run\n    main()\n"
                            "TimeoutError: build cache locked"
                          : "");
    insert.bind(5, failed ? "the cache lock is held by a stale build" : "");
    insert.bind(6, failed ? "wait for the lock or remove the stale lock file" : "");
    insert.bind(7, "clean the build cache of project " + std::to_string(i % 97));
    insert.bind(8, (start + std::chrono::microseconds(i * step_us)).isoformat());
    insert.exec();
  }
  tx.commit();
  return s;
}

// Runs `query` under the benchmark's clock, then `reference` (the same SQL on
// a plain connection) a few times, and reports both.
template <class Query, class Reference>
void time_against_sql(benchmark::State& state, Query&& query, Reference&& reference) {
  double total = 0;
  double rows = 0;
  for (auto _ : state) {
    const double start = velk::bench::thread_seconds();
    auto result = query();
    total += velk::bench::thread_seconds() - start;
    rows = static_cast<double>(result);
  }
  const double sql = best_seconds(reference, 3);
  state.counters["rows"] = rows;
  state.counters["sql_ms"] = sql * 1e3;
  state.counters["x_sql"] = total / static_cast<double>(state.iterations()) / sql;
}

constexpr const char* kAgentScopeSql =
    "SELECT * FROM skills WHERE is_active = 1 AND (environment IS NULL OR "
    "json_extract(environment, '$.custom_tags.scope_agent_id') IS NULL OR "
    "json_extract(environment, '$.custom_tags.scope_agent_id') = ?) ORDER BY updated_at DESC";

void BM_ActiveSkills(benchmark::State& state) {
  const auto s = store(static_cast<int>(state.range(0)));
  SqlReference sql(s->db_path());
  time_against_sql(
      state, [&] { return s->get_active_skills().size(); },
      [&] { sql.run("SELECT * FROM skills WHERE is_active = 1 ORDER BY updated_at DESC"); });
}

void BM_ActiveSkillsOfOneAgent(benchmark::State& state) {
  const auto s = store(static_cast<int>(state.range(0)));
  SqlReference sql(s->db_path());
  time_against_sql(
      state, [&] { return s->get_active_skills("agent-1").size(); }, [&] { sql.run(kAgentScopeSql, {"agent-1"}); });
}

void BM_SkillsNeedingFix(benchmark::State& state) {
  const auto s = store(static_cast<int>(state.range(0)));
  SqlReference sql(s->db_path());
  time_against_sql(
      state, [&] { return s->get_skills_needing_fix().size(); },
      [&] {
        sql.run(
            "SELECT * FROM skills WHERE is_active = 1 AND ((CAST(success_count AS REAL) / NULLIF(applied_count, 0) "
            "< 0.5 AND applied_count >= 3) OR consecutive_failures >= 3) ORDER BY consecutive_failures DESC, "
            "CAST(success_count AS REAL) / NULLIF(applied_count, 0) ASC");
      });
}

// The text search of a word in every skill's description, cut at 5.
void BM_TextSearch(benchmark::State& state) {
  const auto s = store(static_cast<int>(state.range(0)));
  SqlReference sql(s->db_path());
  time_against_sql(
      state, [&] { return s->_search_skills_sync("caches", SkillSearchOptions{.agent_id = "agent-1"}).size(); },
      [&] {
        sql.run(
            "SELECT * FROM skills WHERE is_active = 1 AND (name LIKE ? ESCAPE '\\' OR description LIKE ? ESCAPE '\\' "
            "OR traps LIKE ? ESCAPE '\\') AND (CAST(success_count AS REAL) / NULLIF(applied_count, 0) >= 0.7 OR "
            "applied_count < 3) AND (environment IS NULL OR json_extract(environment, '$.custom_tags.scope_agent_id') "
            "IS NULL OR json_extract(environment, '$.custom_tags.scope_agent_id') = ?) ORDER BY "
            "(CAST(success_count AS REAL) / NULLIF(applied_count, 0)) DESC LIMIT 5",
            {"%caches%", "%caches%", "%caches%", "agent-1"});
      });
}

// 1,000 skills read by id, one get_skill each.
void BM_GetSkill(benchmark::State& state) {
  const int skills = static_cast<int>(state.range(0));
  const auto s = store(skills);
  std::vector<std::string> ids;
  for (int i = 0; i < kLookups; ++i) ids.push_back("skill-" + std::to_string(i * (skills / kLookups)));
  SqlReference sql(s->db_path());
  time_against_sql(
      state,
      [&] {
        std::size_t found = 0;
        for (const std::string& id : ids) found += s->get_skill(id).has_value() ? 1 : 0;
        return found;
      },
      [&] { sql.run_each("SELECT * FROM skills WHERE skill_id = ?", ids); });
}

void BM_RecentAnalysesGrouped(benchmark::State& state) {
  const auto s = store(static_cast<int>(state.range(0)));
  SqlReference sql(s->db_path());
  time_against_sql(
      state,
      [&] {
        std::size_t rows = 0;
        for (const auto& group : s->get_recent_analyses_grouped(7)) rows += group.second.size();
        return rows;
      },
      [&] {
        sql.run(
            "SELECT skill_id, task_id, success, error_message, root_cause, suggested_fix, task_context, analyzed_at "
            "FROM execution_analyses WHERE analyzed_at >= ? ORDER BY +skill_id, analyzed_at DESC",
            {cutoff_text(7)});
      });
}

void BM_TrendFailureCounts(benchmark::State& state) {
  const auto s = store(static_cast<int>(state.range(0)));
  SqlReference sql(s->db_path());
  time_against_sql(
      state, [&] { return s->get_trend_failure_counts(30).size(); },
      [&] {
        sql.run(
            "SELECT skill_id, COUNT(*) as fail_count FROM execution_analyses WHERE analyzed_at >= ? AND success = 0 "
            "GROUP BY skill_id",
            {cutoff_text(30)});
      });
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1'000)->Arg(100'000)->MinTime(3.0)->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_ActiveSkills)->Apply(sizes);
BENCHMARK(BM_ActiveSkillsOfOneAgent)->Apply(sizes);
BENCHMARK(BM_SkillsNeedingFix)->Apply(sizes);
BENCHMARK(BM_TextSearch)->Apply(sizes);
BENCHMARK(BM_GetSkill)->Apply(sizes);
BENCHMARK(BM_RecentAnalysesGrouped)->Apply(sizes);
BENCHMARK(BM_TrendFailureCounts)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
