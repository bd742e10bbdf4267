/*
 * Keeps running counts of evolutions, tool calls and summarisations and turns them into a report
 * or a ranking. The record methods only add to stored counters; rates and averages are worked out
 * on reading, so they cannot fall behind the counts. Per-skill counts sit in a vector in order of
 * arrival, with a hash map from skill id to position, and the two must grow and be cleared
 * together. Recording, reporting and resetting all go through one shared record, which outside
 * holders may also change.
 */
#include "velk_agent_harness/agent/skills/evolution/infra/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string_view>
#include <utility>

#include "velk/logging.hpp"
#include "velk/py.hpp"

namespace velk_agent_harness::agent::skills::evolution::infra {

namespace {

velk::Logger& logger() {
  static velk::Logger& l = velk::get_logger("velk_agent_harness.agent.skills.evolution.infra.metrics");
  return l;
}

// The casts come before the division, since dividing the integers would turn 2 of 3 into 0 instead
// of 0.667.
double ratio(std::int64_t part, std::int64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

// Takes a fraction, not a percentage: 2 of 3 arrives as 0.667 and reads "66.7%".
std::string percentage(double rate) { return velk::py::fixed(rate * 100, 1) + "%"; }
std::string seconds(double value) { return velk::py::fixed(value, 2) + "s"; }
// Rounded half to even; a value between -0.5 and 0 rounds to zero, which
// reads "0", never "-0".
std::string whole_number(double value) { return velk::py::fixed(std::nearbyint(value) + 0.0, 0); }

// Null stands for no evolution recorded yet.
velk::Json time_text(const std::optional<velk::time::DateTime>& time) {
  return time ? velk::Json(time->isoformat()) : velk::Json(nullptr);
}

// The counts stay numbers in the report, while the rate becomes text.
velk::Json type_entry(std::int64_t count, std::int64_t success, double rate) {
  velk::Json entry = velk::Json::object();
  entry["count"] = count;
  entry["success"] = success;
  entry["rate"] = percentage(rate);
  return entry;
}

const char* python_bool(bool value) { return value ? "True" : "False"; }

}  // namespace

double EvolutionMetrics::success_rate() const noexcept { return ratio(successful_evolutions, total_evolutions); }
double EvolutionMetrics::fix_success_rate() const noexcept { return ratio(fix_success, fix_count); }
double EvolutionMetrics::derived_success_rate() const noexcept { return ratio(derived_success, derived_count); }
double EvolutionMetrics::captured_success_rate() const noexcept { return ratio(captured_success, captured_count); }

// The record exists from the start and reset() replaces it with another, so the methods
// dereference it without a null test.
EvolutionMetricsTracker::EvolutionMetricsTracker() : _metrics(std::make_shared<EvolutionMetrics>()) {}

void EvolutionMetricsTracker::record_evolution(const std::string& skill_id, core::EvolutionType evolution_type,
                                               bool success) {
  // Read once, so that after the first recording the first and last times are equal.
  const velk::time::DateTime now = velk::time::DateTime::now_local();
  EvolutionMetrics& m = *_metrics;
  m.total_evolutions += 1;
  if (success) {
    m.successful_evolutions += 1;
  } else {
    m.failed_evolutions += 1;
  }
  // Set only while empty, so it keeps the earliest recording until a reset; the last time is
  // overwritten at each call.
  if (!m.first_evolution) m.first_evolution = now;
  m.last_evolution = now;

  const int hit = success ? 1 : 0;
  if (evolution_type == core::EvolutionType::FIX) {
    m.fix_count += 1;
    m.fix_success += hit;
  } else if (evolution_type == core::EvolutionType::DERIVED) {
    m.derived_count += 1;
    m.derived_success += hit;
  } else if (evolution_type == core::EvolutionType::CAPTURED) {
    m.captured_count += 1;
    m.captured_success += hit;
  }

  // The current vector size is the position a new skill is about to get: with two skills known,
  // the third is mapped to 2 and then appended at 2. A known skill keeps its old position and
  // nothing is appended.
  auto [slot, inserted] = _skill_index.try_emplace(skill_id, _per_skill_metrics.size());
  if (inserted) _per_skill_metrics.push_back(SkillCounts{.skill_id = skill_id});
  // Taken after the append, because growing the vector may move its elements and leave an earlier
  // reference dangling.
  SkillCounts& counts = _per_skill_metrics[slot->second];
  counts.total += 1;
  counts.success += hit;

  logger().debugf("Evolution recorded: %s/%s success=%s", skill_id, std::string(core::to_string(evolution_type)),
                  python_bool(success));
}

void EvolutionMetricsTracker::record_tool_call(const std::string& tool_name, double elapsed_time, bool success) {
  EvolutionMetrics& m = *_metrics;
  m.tool_call_count += 1;
  // Failed calls add their time too, so the average in the report covers both outcomes.
  m.tool_call_time += elapsed_time;
  if (!success) m.tool_errors += 1;
  logger().debugf("Tool call recorded: %s time=%.2fs success=%s", tool_name, elapsed_time, python_bool(success));
}

void EvolutionMetricsTracker::record_summarization(std::int64_t original_length, std::int64_t summarized_length,
                                                   double elapsed_time) {
  EvolutionMetrics& m = *_metrics;
  m.summarization_count += 1;
  m.summarization_time += elapsed_time;
  // Floor division matters when the summary is longer than the original: 10 to 15 characters gives
  // -5 / 4, floored to -2, where C++ division would give -1. A cut from 1000 to 200 characters
  // saves 200.
  const std::int64_t tokens_saved = velk::py::floordiv(original_length - summarized_length, 4);
  m.token_saved += tokens_saved;
  // Used for the log line only. An empty original gives 0.0, which avoids a division by zero; 1000
  // to 200 gives 80.0.
  const double reduction =
      original_length == 0
          ? 0.0
          : (1.0 - static_cast<double>(summarized_length) / static_cast<double>(original_length)) * 100;
  logger().debugf("Summarization recorded: %d -> %d chars (%.1f%% reduction), ~%d tokens saved", original_length,
                  summarized_length, reduction, tokens_saved);
}

velk::Json EvolutionMetricsTracker::get_report() const {
  const EvolutionMetrics& m = *_metrics;
  velk::Json report = velk::Json::object();

  velk::Json summary = velk::Json::object();
  summary["total"] = m.total_evolutions;
  summary["success"] = m.successful_evolutions;
  summary["failed"] = m.failed_evolutions;
  summary["success_rate"] = percentage(m.success_rate());
  report["summary"] = std::move(summary);

  velk::Json by_type = velk::Json::object();
  by_type["fix"] = type_entry(m.fix_count, m.fix_success, m.fix_success_rate());
  by_type["derived"] = type_entry(m.derived_count, m.derived_success, m.derived_success_rate());
  by_type["captured"] = type_entry(m.captured_count, m.captured_success, m.captured_success_rate());
  report["by_type"] = std::move(by_type);

  velk::Json timing = velk::Json::object();
  timing["first_evolution"] = time_text(m.first_evolution);
  timing["last_evolution"] = time_text(m.last_evolution);
  report["timing"] = std::move(timing);

  // Counts distinct skill ids, not evolutions.
  report["skills_evolved"] = static_cast<std::int64_t>(_per_skill_metrics.size());

  // Without calls the average and the error rate read "N/A", unlike the evolution rates above,
  // which read "0.0%" when nothing was recorded.
  const bool any_calls = m.tool_call_count > 0;
  velk::Json tool_usage = velk::Json::object();
  tool_usage["total_calls"] = m.tool_call_count;
  tool_usage["total_time"] = seconds(m.tool_call_time);
  tool_usage["avg_time_per_call"] =
      any_calls ? seconds(m.tool_call_time / static_cast<double>(m.tool_call_count)) : std::string("N/A");
  tool_usage["error_count"] = m.tool_errors;
  tool_usage["error_rate"] = any_calls ? percentage(ratio(m.tool_errors, m.tool_call_count)) : std::string("N/A");
  report["tool_usage"] = std::move(tool_usage);

  const bool any_summaries = m.summarization_count > 0;
  // May be zero; the divisions below run only behind any_summaries.
  const double count = static_cast<double>(m.summarization_count);
  velk::Json summarization = velk::Json::object();
  summarization["count"] = m.summarization_count;
  summarization["total_time"] = seconds(m.summarization_time);
  summarization["avg_time"] = any_summaries ? seconds(m.summarization_time / count) : std::string("N/A");
  summarization["token_saved"] = m.token_saved;
  // Under the default rounding mode halves go to the even neighbour: 5 saved over 2 summaries is
  // 2.5 and reads "2", 7 over 2 is 3.5 and reads "4".
  summarization["token_saved_per_summary"] =
      any_summaries ? whole_number(static_cast<double>(m.token_saved) / count) : std::string("N/A");
  report["summarization"] = std::move(summarization);
  return report;
}

std::vector<SkillRanking> EvolutionMetricsTracker::get_top_skills(std::int64_t limit) const {
  // A separate copy is sorted, because reordering the stored vector would break the positions held
  // in _skill_index.
  std::vector<SkillRanking> ranking;
  ranking.reserve(_per_skill_metrics.size());
  for (const SkillCounts& counts : _per_skill_metrics)
    ranking.emplace_back(counts.skill_id, ratio(counts.success, counts.total), counts.total);
  // Only the number of evolutions is compared; the success rate plays no part. The stable sort is
  // what keeps equal skills in order of arrival.
  std::stable_sort(ranking.begin(), ranking.end(),
                   [](const SkillRanking& a, const SkillRanking& b) { return std::get<2>(a) > std::get<2>(b); });
  const auto size = static_cast<std::int64_t>(ranking.size());
  // With 5 skills, a limit of 10 keeps 5, -2 keeps 3, and -9 is clamped to 0.
  const std::int64_t end = limit >= 0 ? std::min(limit, size) : std::max<std::int64_t>(size + limit, 0);
  ranking.resize(static_cast<std::size_t>(end));
  return ranking;
}

void EvolutionMetricsTracker::reset() {
  _metrics = std::make_shared<EvolutionMetrics>();
  // Both containers are cleared together: a leftover index entry would point past the end of the
  // emptied vector.
  _per_skill_metrics.clear();
  _skill_index.clear();
  logger().info("Evolution metrics reset");
}

// The static is constructed once, at the first call, so all callers share the same counts and a
// reset by one is seen by the others.
EvolutionMetricsTracker& get_metrics_tracker() {
  static EvolutionMetricsTracker tracker;
  return tracker;
}

}  // namespace velk_agent_harness::agent::skills::evolution::infra
