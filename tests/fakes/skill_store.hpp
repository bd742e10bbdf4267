// An in-memory skill store for tests of the code that reads and writes
// skills through SkillStoreBase.
//
// FakeSkillStore keeps skill records, rejections, constraints and execution
// analyses in memory. Every operation of the base class is recorded in call
// order as a name and its key arguments, then may wait at a gate and then
// fail, in that order, before it touches the state:
//
//   auto store = std::make_shared<velk::testing::FakeSkillStore>();
//   store->put_skill(record);                              // seeding is not recorded
//   store->fail(FakeSkillStore::Op::update_metrics, velk::RuntimeError("disk full"));
//   auto gate = store->suspend(FakeSkillStore::Op::save_analysis);
//   ... start the code under test; co_await gate->reached(1); ... gate->open();
//   EXPECT_EQ(store->call_names(), (std::vector<std::string>{"get_skill", "update_metrics"}));
//
// A failure or a gate may spare the first `after` calls of its kind (counted
// from when it is armed). Only the coroutine operations (update_metrics,
// add_evolution_constraint, save_analysis, search_skills) can be suspended.
// Readers (skill, constraints, analyses, rejections) show the state without
// being recorded. The catalog and analysis queries are simple in-memory
// versions of the contract: enough for callers, not a reference for the SQL.
// The store has no database: _reader and _row_to_record throw. One io_context
// thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "velk_agent_harness/agent/skills/evolution/db/skill_store_base.hpp"

namespace velk::testing {

// A gate that calls wait at until the test opens it. Once open it stays open.
class Gate {
 public:
  // Wakes every waiting call and lets every later one through.
  void open();
  bool is_open() const { return open_; }
  // Calls waiting now, and calls that have reached the gate so far.
  std::size_t waiting() const { return waiting_; }
  std::size_t arrived() const { return arrived_; }

  // Waits until `count` calls have reached the gate (at once when they have).
  velk::Awaitable<void> reached(std::size_t count = 1);

  // What a suspended operation awaits. A cancellation of the waiting
  // operation ends the wait with that cancellation.
  velk::Awaitable<void> pass();

 private:
  void wake(std::list<std::shared_ptr<boost::asio::steady_timer>>& timers);

  bool open_ = false;
  std::size_t waiting_ = 0;
  std::size_t arrived_ = 0;
  std::list<std::shared_ptr<boost::asio::steady_timer>> waiters_;   // calls held at the gate
  std::list<std::shared_ptr<boost::asio::steady_timer>> watchers_;  // reached() awaiting arrivals
};

class FakeSkillStore : public velk_agent_harness::agent::skills::evolution::db::SkillStoreBase {
 public:
  using SkillRecord = velk_agent_harness::agent::skills::evolution::core::SkillRecord;
  using SkillMetrics = velk_agent_harness::agent::skills::evolution::core::SkillMetrics;
  using ExecutionAnalysis = velk_agent_harness::agent::skills::evolution::core::ExecutionAnalysis;
  using SkillSearchOptions = velk_agent_harness::agent::skills::evolution::db::SkillSearchOptions;
  using AnalysisGroups = velk_agent_harness::agent::skills::evolution::db::AnalysisGroups;
  using FailureCounts = velk_agent_harness::agent::skills::evolution::db::FailureCounts;

  enum class Op {
    get_skill,
    is_evolution_locked,
    load_rejections,
    update_metrics,
    add_evolution_constraint,
    save_analysis,
    get_active_skills,
    get_skills_needing_fix,
    get_skill_by_name_version,
    get_skill_lineage,
    search_skills,
    _search_skills_sync,
    get_recent_analyses_grouped,
    get_trend_failure_counts,
  };
  // The name of an operation as recorded ("update_metrics").
  static std::string op_name(Op op);

  // One recorded call: the operation's name and its key arguments as text:
  //   get_skill, is_evolution_locked, get_skill_lineage: {skill_id}
  //   load_rejections: {skill_id, limit}
  //   update_metrics: {skill_id, user_correction_count}
  //   add_evolution_constraint: {skill_id, constraint}
  //   save_analysis: {skill_id, task_id}
  //   get_skills_needing_fix: {threshold as velk::py::str}
  //   get_skill_by_name_version: {name, version or "None"}
  //   search_skills, _search_skills_sync: {query}
  //   get_recent_analyses_grouped, get_trend_failure_counts: {days}
  //   get_active_skills: {agent_id or "None"}
  struct Call {
    std::string name;
    std::vector<std::string> args;
    bool operator==(const Call&) const = default;
  };

  FakeSkillStore() = default;

  // ---- Seeding (not recorded) -------------------------------------------------
  // Inserts the record or replaces the one of that id.
  void put_skill(SkillRecord record);
  void set_evolution_locked(const std::string& skill_id, bool locked);
  // Adds a rejection map as the most recent one. Any map is kept as given, so a
  // test can store one without "rejected_at".
  void add_rejection(velk::Json rejection);
  // The usual form: {"skill_id", "reason", "rejected_at": at.isoformat()}.
  void add_rejection(const std::string& skill_id, const std::string& reason, const velk::time::DateTime& at);

  // ---- State readers (not recorded) -------------------------------------------
  std::optional<SkillRecord> skill(const std::string& skill_id) const;
  std::vector<std::string> constraints(const std::string& skill_id) const;  // oldest first
  const std::vector<ExecutionAnalysis>& analyses() const { return analyses_; }  // saved order

  // ---- Recording --------------------------------------------------------------
  const std::vector<Call>& calls() const { return calls_; }
  std::vector<std::string> call_names() const;
  std::size_t count(Op op) const;
  void clear_calls() { calls_.clear(); }

  // ---- Failing and suspending -------------------------------------------------
  // Every call of `op` after the next `after` ones throws `error`.
  FakeSkillStore& fail(Op op, std::exception_ptr error, std::size_t after = 0);
  template <class E>
  FakeSkillStore& fail(Op op, const E& error, std::size_t after = 0) {
    return fail(op, std::make_exception_ptr(error), after);
  }
  // Disarms every failure (gates stay).
  FakeSkillStore& heal();
  // Every call of the coroutine operation `op` after the next `after` ones
  // waits at the returned gate until it is opened. Arming again replaces the
  // gate for later calls. Any other op gives std::invalid_argument.
  std::shared_ptr<Gate> suspend(Op op, std::size_t after = 0);

  // ---- SkillStoreBase ---------------------------------------------------------
  std::optional<SkillRecord> get_skill(const std::string& skill_id) override;
  bool is_evolution_locked(const std::string& skill_id) override;
  std::vector<velk::Json> load_rejections(const std::string& skill_id, std::int64_t limit) override;
  velk::Awaitable<void> update_metrics(std::string skill_id, SkillMetrics metrics) override;
  velk::Awaitable<void> add_evolution_constraint(std::string skill_id, std::string constraint) override;
  velk::Awaitable<void> save_analysis(ExecutionAnalysis analysis) override;
  std::vector<SkillRecord> get_active_skills(std::optional<std::string> agent_id = std::nullopt,
                                             std::vector<std::string> mounted_skill_ids = {}) override;
  std::vector<SkillRecord> get_skills_needing_fix(double threshold = 0.5) override;
  std::optional<SkillRecord> get_skill_by_name_version(const std::string& name,
                                                       std::optional<std::int64_t> version = std::nullopt) override;
  std::vector<SkillRecord> get_skill_lineage(const std::string& skill_id) override;
  velk::Awaitable<std::vector<SkillRecord>> search_skills(std::string query, SkillSearchOptions options = {}) override;
  std::vector<SkillRecord> _search_skills_sync(const std::string& query,
                                               const SkillSearchOptions& options = {}) override;
  AnalysisGroups get_recent_analyses_grouped(std::int64_t days = 7) override;
  FailureCounts get_trend_failure_counts(std::int64_t days = 30) override;

 protected:
  void _ensure_open() override {}
  velk_agent_harness::utils::db::Reader _reader() override;
  SkillRecord _row_to_record(const velk::Json& row) const override;

 private:
  struct Failure {
    std::exception_ptr error;
    std::size_t spared = 0;
  };
  struct Suspension {
    std::shared_ptr<Gate> gate;
    std::size_t spared = 0;
  };
  // Records the call, then throws when a failure is armed and spares no more.
  void before(Op op, std::vector<std::string> args);
  // before(), with the gate of `op` passed in between.
  velk::Awaitable<void> before_async(Op op, std::vector<std::string> args);
  void check_failure(Op op);

  std::map<std::string, SkillRecord> skills_;  // by skill_id
  std::vector<velk::Json> rejections_;         // most recent first
  std::map<std::string, std::vector<std::string>> constraints_;
  std::vector<ExecutionAnalysis> analyses_;
  std::vector<Call> calls_;
  std::map<Op, Failure> failures_;
  std::map<Op, Suspension> suspensions_;
};

// Skill number i of a synthetic catalog ("skill-<i>", a captured skill with a
// short two-step body), for benchmarks that fill a store.
velk_agent_harness::agent::skills::evolution::core::SkillRecord synthetic_skill(int i);

}  // namespace velk::testing
