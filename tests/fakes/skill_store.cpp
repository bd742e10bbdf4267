/*
 * An in-memory skill store that logs its calls and can fail or suspend them on demand. The
 * operations named by Op start in before() or before_async(), which append to the call log, wait
 * at a Gate if one is armed (async only), then throw any armed failure; only after that is the
 * stored data read or changed. A test uses the Gate to learn that an operation has arrived and to
 * let it continue. No lock guards this state, so the store and its gates must be used from one
 * thread or strand.
 */
#include "fakes/skill_store.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "velk/errors.hpp"
#include "velk/py.hpp"

namespace velk::testing {

namespace asio = boost::asio;

// ------------------------------------------------------------------- Gate --

// A woken timer has been taken off its list by whoever woke it; a timer still
// on the list when its wait ends was cancelled with the awaiting operation.
void Gate::wake(std::list<std::shared_ptr<asio::steady_timer>>& timers) {
  std::list<std::shared_ptr<asio::steady_timer>> woken;
  // Empties the shared list before any timer is cancelled: wait_on() takes the absence of its
  // timer as the sign of a real wake-up. Waiters that register later go into the emptied list and
  // are not cancelled by this loop.
  woken.swap(timers);
  for (auto& timer : woken) timer->cancel();
}

namespace {

// Suspends the calling coroutine until wake() cancels its timer, or until the awaiting operation
// itself is cancelled, in which case the error is passed on.
velk::Awaitable<void> wait_on(std::list<std::shared_ptr<asio::steady_timer>>& timers) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  // Set to the latest possible time, so in practice the wait ends by cancellation and not by
  // expiry.
  timer->expires_at(asio::steady_timer::time_point::max());
  timers.push_back(timer);
  std::exception_ptr error;
  try {
    co_await timer->async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    error = std::current_exception();
  }
  // Both endings can arrive as the same error, so the list tells them apart. A timer that is gone
  // was woken, and its error is dropped. One still listed was cancelled from outside: it is
  // removed, so that the list keeps no dead entry, and the error goes to the caller.
  const bool still_listed = std::find(timers.begin(), timers.end(), timer) != timers.end();
  if (still_listed) {
    timers.remove(timer);
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace

void Gate::open() {
  // Set before waking, and nothing here resets it, so operations that arrive later pass without
  // waiting.
  open_ = true;
  wake(waiters_);
}

// Returns once count operations have arrived in total, at once if they already have. Every arrival
// wakes all watchers, hence the loop: with reached(2) the first arrival finds arrived_ at 1 and
// waits again, the second ends it.
velk::Awaitable<void> Gate::reached(std::size_t count) {
  while (arrived_ < count) co_await wait_on(watchers_);
}

velk::Awaitable<void> Gate::pass() {
  // Counted before the open check, so arrivals at an open gate also satisfy reached().
  ++arrived_;
  wake(watchers_);
  if (open_) co_return;
  ++waiting_;
  std::exception_ptr error;
  try {
    co_await wait_on(waiters_);
  } catch (...) {
    // Held back instead of leaving directly, so that waiting_ also goes down when the suspended
    // operation is cancelled.
    error = std::current_exception();
  }
  --waiting_;
  if (error) std::rethrow_exception(error);
}

// ---------------------------------------------------------- FakeSkillStore --

std::string FakeSkillStore::op_name(Op op) {
  switch (op) {
    case Op::get_skill: return "get_skill";
    case Op::is_evolution_locked: return "is_evolution_locked";
    case Op::load_rejections: return "load_rejections";
    case Op::update_metrics: return "update_metrics";
    case Op::add_evolution_constraint: return "add_evolution_constraint";
    case Op::save_analysis: return "save_analysis";
    case Op::get_active_skills: return "get_active_skills";
    case Op::get_skills_needing_fix: return "get_skills_needing_fix";
    case Op::get_skill_by_name_version: return "get_skill_by_name_version";
    case Op::get_skill_lineage: return "get_skill_lineage";
    case Op::search_skills: return "search_skills";
    case Op::_search_skills_sync: return "_search_skills_sync";
    case Op::get_recent_analyses_grouped: return "get_recent_analyses_grouped";
    case Op::get_trend_failure_counts: return "get_trend_failure_counts";
  }
  return "?";
}

void FakeSkillStore::put_skill(SkillRecord record) {
  // Copied out first because the record is moved in the next statement. A skill with the same id
  // is replaced.
  const std::string id = record.skill_id;
  skills_.insert_or_assign(id, std::move(record));
}

void FakeSkillStore::set_evolution_locked(const std::string& skill_id, bool locked) {
  auto it = skills_.find(skill_id);
  // An unknown id is ignored; no skill is created for it.
  if (it != skills_.end()) it->second.evolution_locked = locked;
}

// Goes to the front, so load_rejections() returns the latest added first. Insertion order decides
// this, not the rejected_at value.
void FakeSkillStore::add_rejection(velk::Json rejection) { rejections_.insert(rejections_.begin(), std::move(rejection)); }

void FakeSkillStore::add_rejection(const std::string& skill_id, const std::string& reason,
                                   const velk::time::DateTime& at) {
  velk::Json rejection = velk::Json::object();
  rejection["skill_id"] = skill_id;
  rejection["reason"] = reason;
  rejection["rejected_at"] = at.isoformat();
  add_rejection(std::move(rejection));
}

std::optional<FakeSkillStore::SkillRecord> FakeSkillStore::skill(const std::string& skill_id) const {
  auto it = skills_.find(skill_id);
  if (it == skills_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeSkillStore::constraints(const std::string& skill_id) const {
  auto it = constraints_.find(skill_id);
  if (it == constraints_.end()) return {};
  return it->second;
}

std::vector<std::string> FakeSkillStore::call_names() const {
  std::vector<std::string> names;
  names.reserve(calls_.size());
  for (const Call& call : calls_) names.push_back(call.name);
  return names;
}

std::size_t FakeSkillStore::count(Op op) const {
  const std::string name = op_name(op);
  // Includes calls that failed or are still suspended, since they are logged before either can
  // happen.
  return static_cast<std::size_t>(
      std::count_if(calls_.begin(), calls_.end(), [&](const Call& call) { return call.name == name; }));
}

FakeSkillStore& FakeSkillStore::fail(Op op, std::exception_ptr error, std::size_t after) {
  // The first after calls succeed and all later ones throw: with after = 2, the third call is the
  // first to fail. Arming the same op again replaces both the error and the remaining allowance.
  failures_[op] = Failure{std::move(error), after};
  return *this;
}

FakeSkillStore& FakeSkillStore::heal() {
  // Clears failures only; armed suspensions stay in place.
  failures_.clear();
  return *this;
}

std::shared_ptr<Gate> FakeSkillStore::suspend(Op op, std::size_t after) {
  // These four are the operations that go through before_async(), where gates are looked up. A
  // gate on any other op would never be reached, so the request is refused.
  if (op != Op::update_metrics && op != Op::add_evolution_constraint && op != Op::save_analysis &&
      op != Op::search_skills) {
    throw std::invalid_argument("FakeSkillStore: " + op_name(op) + " runs on the calling thread; it cannot suspend");
  }
  auto gate = std::make_shared<Gate>();
  // Replaces an earlier gate for this op. Operations already waiting there hold their own pointer
  // to it and still need that one opened.
  suspensions_[op] = Suspension{gate, after};
  return gate;
}

void FakeSkillStore::check_failure(Op op) {
  auto it = failures_.find(op);
  if (it == failures_.end()) return;
  if (it->second.spared > 0) {
    // Uses up one spared call. Once none are left the entry stays armed and keeps throwing until
    // heal() or a new fail().
    --it->second.spared;
    return;
  }
  std::rethrow_exception(it->second.error);
}

void FakeSkillStore::before(Op op, std::vector<std::string> args) {
  calls_.push_back(Call{op_name(op), std::move(args)});
  check_failure(op);
}

velk::Awaitable<void> FakeSkillStore::before_async(Op op, std::vector<std::string> args) {
  calls_.push_back(Call{op_name(op), std::move(args)});
  // A copy of the pointer keeps the gate alive through the wait. The iterator must not be used
  // after the co_await, because suspensions_ may change meanwhile.
  std::shared_ptr<Gate> gate;
  auto it = suspensions_.find(op);
  if (it != suspensions_.end()) {
    if (it->second.spared > 0) {
      --it->second.spared;
    } else {
      gate = it->second.gate;
    }
  }
  if (gate) co_await gate->pass();
  // Checked after the gate, so a failure armed or healed while the operation is held still counts
  // when it resumes. Spared calls are therefore used up in order of release, not of arrival.
  check_failure(op);
}

// ---- SkillStoreBase -----------------------------------------------------------

std::optional<FakeSkillStore::SkillRecord> FakeSkillStore::get_skill(const std::string& skill_id) {
  before(Op::get_skill, {skill_id});
  // Uses the unlogged lookup, so one call leaves one log entry.
  return skill(skill_id);
}

bool FakeSkillStore::is_evolution_locked(const std::string& skill_id) {
  before(Op::is_evolution_locked, {skill_id});
  auto it = skills_.find(skill_id);
  return it != skills_.end() && it->second.evolution_locked;
}

std::vector<velk::Json> FakeSkillStore::load_rejections(const std::string& skill_id, std::int64_t limit) {
  before(Op::load_rejections, {skill_id, std::to_string(limit)});
  std::vector<velk::Json> found;
  for (const velk::Json& rejection : rejections_) {
    // A negative limit means no limit, and 0 returns nothing.
    if (limit >= 0 && static_cast<std::int64_t>(found.size()) >= limit) break;
    if (rejection.is_object() && rejection.contains("skill_id") && rejection["skill_id"] == skill_id) {
      found.push_back(rejection);
    }
  }
  return found;
}

velk::Awaitable<void> FakeSkillStore::update_metrics(std::string skill_id, SkillMetrics metrics) {
  std::vector<std::string> args{skill_id, std::to_string(metrics.user_correction_count)};
  co_await before_async(Op::update_metrics, std::move(args));
  // Looked up after the wait, so a skill added while the call was suspended is found. An unknown
  // id changes nothing, though the call stays in the log.
  auto it = skills_.find(skill_id);
  if (it != skills_.end()) it->second.metrics = metrics;
}

velk::Awaitable<void> FakeSkillStore::add_evolution_constraint(std::string skill_id, std::string constraint) {
  // Copied, since the constraint itself is still needed after the wait. Until the gate opens,
  // constraints() does not show it.
  std::vector<std::string> args{skill_id, constraint};
  co_await before_async(Op::add_evolution_constraint, std::move(args));
  constraints_[skill_id].push_back(std::move(constraint));
}

velk::Awaitable<void> FakeSkillStore::save_analysis(ExecutionAnalysis analysis) {
  std::vector<std::string> args{analysis.skill_id, analysis.task_id};
  co_await before_async(Op::save_analysis, std::move(args));
  analyses_.push_back(std::move(analysis));
}

std::vector<FakeSkillStore::SkillRecord> FakeSkillStore::get_active_skills(std::optional<std::string> agent_id,
                                                                         std::vector<std::string> mounted_skill_ids) {
  // The agent id is logged, as "None" when absent, but does not filter: the result holds the
  // active skills of the whole store.
  before(Op::get_active_skills, {agent_id.value_or("None")});
  (void)mounted_skill_ids;
  std::vector<SkillRecord> found;
  for (const auto& [id, record] : skills_) {
    if (record.is_active) found.push_back(record);
  }
  // Newest update first; the stable sort leaves ties in the order in which skills_ was walked.
  std::stable_sort(found.begin(), found.end(),
                   [](const SkillRecord& a, const SkillRecord& b) { return a.updated_at > b.updated_at; });
  return found;
}

std::vector<FakeSkillStore::SkillRecord> FakeSkillStore::get_skills_needing_fix(double threshold) {
  before(Op::get_skills_needing_fix, {velk::py::float_repr(threshold)});
  std::vector<SkillRecord> found;
  for (const auto& [id, record] : skills_) {
    if (record.is_active && record.metrics.should_trigger_fix(threshold)) found.push_back(record);
  }
  std::stable_sort(found.begin(), found.end(), [](const SkillRecord& a, const SkillRecord& b) {
    return a.metrics.consecutive_failures > b.metrics.consecutive_failures;
  });
  return found;
}

std::optional<FakeSkillStore::SkillRecord> FakeSkillStore::get_skill_by_name_version(
    const std::string& name, std::optional<std::int64_t> version) {
  before(Op::get_skill_by_name_version, {name, version ? std::to_string(*version) : std::string("None")});
  std::optional<SkillRecord> best;
  for (const auto& [id, record] : skills_) {
    if (record.name != name) continue;
    if (version) {
      // An explicit version also matches an inactive record. With versions 1 and 2 active and 3
      // inactive, asking for 3 returns it, while asking without a version returns 2, the highest
      // active one.
      if (record.lineage.version == *version) return record;
      continue;
    }
    if (record.is_active && (!best || record.lineage.version > best->lineage.version)) best = record;
  }
  return best;
}

std::vector<FakeSkillStore::SkillRecord> FakeSkillStore::get_skill_lineage(const std::string& skill_id) {
  before(Op::get_skill_lineage, {skill_id});
  std::vector<SkillRecord> chain;
  std::set<std::string> seen;
  std::optional<std::string> next = skill_id;
  // Follows parent ids from the given skill and stops at a missing parent, an id not in the store,
  // or one already visited, so a cycle cannot loop forever. An unknown starting id gives an empty
  // chain.
  while (next && !seen.count(*next)) {
    auto it = skills_.find(*next);
    if (it == skills_.end()) break;
    seen.insert(*next);
    chain.push_back(it->second);
    next = it->second.lineage.parent_id;
  }
  // Collected from child to ancestor and returned oldest first: if c descends from b and b from a,
  // the result is a, b, c.
  std::reverse(chain.begin(), chain.end());
  return chain;
}

namespace {

// Substring test that ignores case for the letters A to Z only; other bytes must match exactly. An
// empty query matches any text.
bool contains_folded(const std::string& text, const std::string& query) {
  auto fold = [](std::string s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
  };
  return fold(text).find(fold(query)) != std::string::npos;
}

}  // namespace

velk::Awaitable<std::vector<FakeSkillStore::SkillRecord>> FakeSkillStore::search_skills(std::string query,
                                                                                       SkillSearchOptions options) {
  std::vector<std::string> args{query};
  co_await before_async(Op::search_skills, std::move(args));
  std::vector<SkillRecord> found;
  for (const auto& [id, record] : skills_) {
    // Tested before each record, so a limit of 0 or less returns nothing, unlike the negative
    // limit of load_rejections().
    if (static_cast<std::int64_t>(found.size()) >= options.limit) break;
    if (record.is_active && (contains_folded(record.name, query) || contains_folded(record.description, query))) {
      found.push_back(record);
    }
  }
  co_return found;
}

std::vector<FakeSkillStore::SkillRecord> FakeSkillStore::_search_skills_sync(const std::string& query,
                                                                           const SkillSearchOptions& options) {
  // Logged under its own name and never suspended. The matching below repeats that of
  // search_skills(), so a change to one belongs in the other as well.
  before(Op::_search_skills_sync, {query});
  std::vector<SkillRecord> found;
  for (const auto& [id, record] : skills_) {
    if (static_cast<std::int64_t>(found.size()) >= options.limit) break;
    if (record.is_active && (contains_folded(record.name, query) || contains_folded(record.description, query))) {
      found.push_back(record);
    }
  }
  return found;
}

FakeSkillStore::AnalysisGroups FakeSkillStore::get_recent_analyses_grouped(std::int64_t days) {
  before(Op::get_recent_analyses_grouped, {std::to_string(days)});
  // A day counts as 24 hours, so days = 7 reaches back 168 hours. An analysis exactly at the
  // cutoff is included.
  const velk::time::DateTime cutoff = velk::time::DateTime::now_local() - std::chrono::hours(24 * days);
  // Holds pointers into analyses_, which stay valid because nothing is appended and nothing
  // suspends before the function returns. The ordered map also yields the groups sorted by skill
  // id.
  std::map<std::string, std::vector<const ExecutionAnalysis*>> by_skill;
  for (const ExecutionAnalysis& analysis : analyses_) {
    if (analysis.analyzed_at >= cutoff) by_skill[analysis.skill_id].push_back(&analysis);
  }
  AnalysisGroups groups;
  for (auto& [id, rows] : by_skill) {
    std::stable_sort(rows.begin(), rows.end(), [](const ExecutionAnalysis* a, const ExecutionAnalysis* b) {
      return a->analyzed_at > b->analyzed_at;
    });
    std::vector<velk::Json> maps;
    for (const ExecutionAnalysis* analysis : rows) {
      velk::Json row = velk::Json::object();
      row["skill_id"] = analysis->skill_id;
      row["task_id"] = analysis->task_id;
      // Written as the number 1 or 0, not as a JSON boolean, so readers of the row must compare
      // numbers.
      row["success"] = analysis->success ? 1 : 0;
      row["error_message"] = analysis->error_message;
      row["root_cause"] = analysis->root_cause;
      row["suggested_fix"] = analysis->suggested_fix;
      row["task_context"] = analysis->task_context;
      row["analyzed_at"] = analysis->analyzed_at.isoformat();
      maps.push_back(std::move(row));
    }
    groups.emplace_back(id, std::move(maps));
  }
  return groups;
}

FakeSkillStore::FailureCounts FakeSkillStore::get_trend_failure_counts(std::int64_t days) {
  before(Op::get_trend_failure_counts, {std::to_string(days)});
  const velk::time::DateTime cutoff = velk::time::DateTime::now_local() - std::chrono::hours(24 * days);
  std::map<std::string, std::int64_t> counts;
  for (const ExecutionAnalysis& analysis : analyses_) {
    // An entry arises only with a first failure, so skills without recent failures are absent and
    // not listed with 0.
    if (!analysis.success && analysis.analyzed_at >= cutoff) ++counts[analysis.skill_id];
  }
  return FailureCounts(counts.begin(), counts.end());
}

velk_agent_harness::utils::db::Reader FakeSkillStore::_reader() {
  throw std::logic_error("FakeSkillStore has no database");
}

FakeSkillStore::SkillRecord FakeSkillStore::_row_to_record(const velk::Json&) const {
  throw std::logic_error("FakeSkillStore has no database");
}

// Builds a distinct record for each number: 3 gives id "skill-3", name "skill 3" and path
// "/skills/3.md". Searches match substrings, so the query "skill 1" also fits the name "skill 10".
velk_agent_harness::agent::skills::evolution::core::SkillRecord synthetic_skill(int i) {
  using namespace velk_agent_harness::agent::skills::evolution::core;
  const std::string n = std::to_string(i);
  return SkillRecord{.skill_id = "skill-" + n,
                     .name = "skill " + n,
                     .description = "Synthetic skill number " + n,
                     .content = "# Steps\n1. find the cache\n2. remove what is stale\n",
                     .path = "/skills/" + n + ".md",
                     .lineage = SkillLineage{.evolution_type = EvolutionType::CAPTURED}};
}

}  // namespace velk::testing
