/*
 * Builds evidence groups per skill from two store queries: the recent analyses, grouped by skill,
 * and failure counts over a separate trend window. Each active skill with recent rows gets a group
 * whose rows are parsed into success and failure cases, from which error patterns and then a
 * confidence are derived. A second pass adds skills known only from the trend counts, provided
 * they failed often enough. Rows are consumed as they are read, so their texts are moved rather
 * than copied, and an unreadable row is logged and skipped without ending the run.
 */
#include "velk_agent_harness/agent/skills/evolution/pipeline/evidence_pooler.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "velk/errors.hpp"
#include "velk/json.hpp"
#include "velk/logging.hpp"
#include "velk/py.hpp"
#include "velk/time.hpp"

namespace velk_agent_harness::agent::skills::evolution::pipeline {

namespace py = velk::py;
using velk::Json;

namespace {

velk::Logger& logger() {
  static velk::Logger& log = velk::get_logger("velk_agent_harness.agent.skills.evolution.pipeline.evidence_pooler");
  return log;
}

constexpr std::int64_t kSignatureChars = 200;
// With fewer failures than this, a skill that has no group from the recent rows gets none from the
// trend either.
constexpr std::int64_t kTrendOnlyMinFailures = 3;
constexpr double kTrendOnlyConfidence = 0.5;

// A column value as text: a text as itself, null as "", anything else as
// Python prints it. A text is moved out of the row.
std::string text_of(Json& value) {
  if (value.is_string()) return std::move(value.get_ref<std::string&>());
  if (value.is_null()) return {};
  return py::str(value);
}

// The value of `key`, or nothing when the row lacks it.
const Json* field(const Json& row, const char* key) {
  // Null means the key is absent; a key stored with a JSON null still gives a pointer, and callers
  // tell the two apart.
  if (!row.is_object()) return nullptr;
  const auto it = row.find(key);
  return it == row.end() ? nullptr : &*it;
}

// std::as_const selects the const overload; without it this function would call itself forever.
// Casting const away is valid because the row was passed in as mutable.
Json* field(Json& row, const char* key) { return const_cast<Json*>(field(std::as_const(row), key)); }

// A stored zero or null is a failure; other values count as Python's truth.
bool success_of(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_number()) return value.get<double>() != 0.0;
  // Any non-empty text is a success, "0" included; arrays and objects below follow the same
  // emptiness rule.
  if (value.is_string()) return !value.get<std::string>().empty();
  return !value.empty();
}

// One analysis row as a record, or the reason it cannot be read. The row's
// texts are moved into the record; a row that cannot be read is left whole.
std::optional<core::ExecutionAnalysis> read_analysis(Json& row, std::string& fault) {
  // All four keys must be present, but only skill_id and analyzed_at must also be non-null. A null
  // task_id becomes an empty text and a null success counts as a failure.
  for (const char* key : {"skill_id", "task_id", "success", "analyzed_at"}) {
    if (field(row, key) == nullptr) {
      fault = std::string("missing '") + key + "'";
      return std::nullopt;
    }
  }
  Json& skill_id = *field(row, "skill_id");
  const Json& analyzed_at = *field(row, "analyzed_at");
  if (skill_id.is_null() || analyzed_at.is_null()) {
    fault = std::string("missing '") + (skill_id.is_null() ? "skill_id" : "analyzed_at") + "'";
    return std::nullopt;
  }
  velk::time::DateTime time;
  try {
    // Parsed before any text is moved out, so that a bad timestamp leaves the row intact and the
    // caller can still log its task_id.
    time = analyzed_at.is_string() ? velk::time::DateTime::fromisoformat(analyzed_at.get_ref<const std::string&>())
                                   : velk::time::DateTime::fromisoformat(py::str(analyzed_at));
  } catch (const velk::ValueError& error) {
    fault = error.what();
    return std::nullopt;
  }
  core::ExecutionAnalysis analysis{.skill_id = text_of(skill_id),
                                   .task_id = text_of(*field(row, "task_id")),
                                   .success = success_of(*field(row, "success")),
                                   .analyzed_at = time};
  // These columns may be missing altogether; absent and null both end up as an empty text.
  const auto optional_text = [&row](const char* key) {
    Json* value = field(row, key);
    return value == nullptr ? std::string() : text_of(*value);
  };
  analysis.error_message = optional_text("error_message");
  analysis.root_cause = optional_text("root_cause");
  analysis.suggested_fix = optional_text("suggested_fix");
  analysis.task_context = optional_text("task_context");
  return analysis;
}

// The last non-blank line of an error text, trimmed and cut; a blank text
// stands for itself.
std::string signature_of(const std::string& error_message) {
  // The lines of the stripped text, from the last one back.
  std::string_view rest = py::strip_view(error_message);
  while (!rest.empty()) {
    // For "Traceback\n  File x\nValueError: bad\n" the stripped text ends in "ValueError: bad",
    // which becomes the signature. Failures with different stack lines but the same final line
    // thus count as one pattern.
    const std::size_t newline = rest.rfind('\n');
    const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
    const std::string_view line = py::strip_view(rest.substr(start));
    if (!line.empty()) return py::slice(line, 0, kSignatureChars);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(0, newline);
  }
  // Reached only when the text is blank; it is cut but not trimmed.
  return py::slice(error_message, 0, kSignatureChars);
}

}  // namespace

EvidencePooler::EvidencePooler(std::shared_ptr<db::SkillStoreBase> store, std::int64_t lookback_days)
    : _store(std::move(store)), _lookback_days(lookback_days) {}

std::vector<core::SkillEvidenceGroup> EvidencePooler::aggregate() const {
  db::AnalysisGroups grouped = _store->get_recent_analyses_grouped(_lookback_days);
  const db::FailureCounts trend = _store->get_trend_failure_counts(trend_window_days);
  if (grouped.empty() && trend.empty()) {
    logger().debug("No recent execution analyses to aggregate");
    return {};
  }

  // A lookup copy for the first pass; the original sequence is kept because the second pass walks
  // it to fix the order of the added groups.
  std::unordered_map<std::string, std::int64_t> trend_counts;
  trend_counts.reserve(trend.size());
  for (const auto& [skill_id, count] : trend) trend_counts[skill_id] = count;

  // Room for every group that may come: the skills of the window, and the
  // trend entries that may make groups of their own.
  const auto trend_only_candidates = std::count_if(trend.begin(), trend.end(), [](const auto& entry) {
    return entry.second >= kTrendOnlyMinFailures;
  });
  std::vector<core::SkillEvidenceGroup> result;
  result.reserve(grouped.size() + static_cast<std::size_t>(trend_only_candidates));
  std::unordered_set<std::string> processed;
  processed.reserve(grouped.size());
  for (auto& [skill_id, rows] : grouped) {
    std::optional<core::SkillRecord> skill = _store->get_skill(skill_id);
    // A skill that is unknown or inactive is left out of `processed` too, but the second pass
    // repeats this check and drops it again.
    if (!skill || !skill->is_active) continue;

    core::SkillEvidenceGroup group{.skill_id = skill_id, .skill_name = skill->name};
    // Counted ahead of parsing only to size the two case lists. Unreadable rows are included, so
    // the reserved sizes are upper limits.
    const auto successes = std::count_if(rows.begin(), rows.end(), [](const Json& row) {
      const Json* success = field(row, "success");
      return success != nullptr && success_of(*success);
    });
    group.success_cases.reserve(static_cast<std::size_t>(successes));
    group.failure_cases.reserve(rows.size() - static_cast<std::size_t>(successes));
    std::vector<std::string> error_messages;
    for (Json& row : rows) {
      std::string fault;
      std::optional<core::ExecutionAnalysis> analysis = read_analysis(row, fault);
      if (!analysis) {
        const Json* task_id = field(row, "task_id");
        logger().warningf("Skipping unreadable execution analysis of skill %r (task %r): %s", skill_id,
                          task_id == nullptr ? Json() : *task_id, fault);
        continue;
      }
      if (analysis->success) {
        group.success_cases.push_back(std::move(*analysis));
      } else {
        // Copied before the record is moved into the case list. A failure without text still
        // counts as a case but adds no pattern.
        if (!analysis->error_message.empty()) error_messages.push_back(analysis->error_message);
        group.failure_cases.push_back(std::move(*analysis));
      }
    }
    // The rows are spent: their memory serves the next skills' cases.
    std::vector<Json>().swap(rows);
    group.common_error_patterns = _extract_common_error_patterns(error_messages);
    // Needs the patterns from the step before, since the confidence measures how many failures
    // share the first one.
    group.confidence = _compute_confidence(group.failure_cases, group.common_error_patterns);
    group.metrics_snapshot = skill->metrics;
    const auto count = trend_counts.find(skill_id);
    group.trend_failure_count = count == trend_counts.end() ? 0 : count->second;
    result.push_back(std::move(group));
    // Keeps the trend pass from adding a second group for the same skill.
    processed.insert(skill_id);
  }

  for (const auto& [skill_id, count] : trend) {
    if (processed.contains(skill_id) || count < kTrendOnlyMinFailures) continue;
    std::optional<core::SkillRecord> skill = _store->get_skill(skill_id);
    if (!skill || !skill->is_active) continue;
    // Such a group has no cases and no error patterns; only the trend count and the fixed
    // confidence speak for it.
    result.push_back(core::SkillEvidenceGroup{.skill_id = skill_id,
                                              .skill_name = skill->name,
                                              .trend_failure_count = count,
                                              .confidence = kTrendOnlyConfidence});
  }

  // Counted for the log line only; groups with insufficient evidence are returned as well.
  const auto sufficient = std::count_if(result.begin(), result.end(), [](const core::SkillEvidenceGroup& group) {
    return group.has_sufficient_evidence();
  });
  logger().infof("Aggregated evidence for %d skills (%d with sufficient evidence)", result.size(), sufficient);
  return result;
}

std::vector<std::string> EvidencePooler::_extract_common_error_patterns(const std::vector<std::string>& error_messages,
                                                                        int top_n) {
  // Signatures in order of first appearance, with their counts; the stable
  // sort keeps that order among equal counts.
  std::vector<std::pair<std::string, std::size_t>> counts;
  // Holds positions in `counts` rather than pointers, because the vector may reallocate as it
  // grows. Signatures A, B, B, A, C give A=2, B=2, C=1, and the stable sort leaves A ahead of B.
  std::unordered_map<std::string, std::size_t> index;
  for (const std::string& message : error_messages) {
    std::string signature = signature_of(message);
    const auto [it, inserted] = index.try_emplace(signature, counts.size());
    if (inserted) {
      counts.emplace_back(std::move(signature), 1);
    } else {
      ++counts[it->second].second;
    }
  }
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> patterns;
  // Zero and negative limits are caught before the cast, which would turn -1 into a huge size and
  // keep every pattern.
  const std::size_t keep = top_n <= 0 ? 0 : std::min(counts.size(), static_cast<std::size_t>(top_n));
  patterns.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) patterns.push_back(std::move(counts[i].first));
  return patterns;
}

double EvidencePooler::_compute_confidence(const std::vector<core::ExecutionAnalysis>& failure_cases,
                                           const std::vector<std::string>& common_errors) {
  // The score is about how consistent the failures are: none gives 1.0, a single one 0.6, and two
  // or more without any error text 0.4.
  if (failure_cases.empty()) return 1.0;
  if (failure_cases.size() == 1) return 0.6;
  if (common_errors.empty()) return 0.4;
  const std::string& top = common_errors.front();
  // A substring search is enough because a signature is a trimmed, cut piece of its own message;
  // it also matches messages that hold the same text on an earlier line.
  const auto matching = std::count_if(failure_cases.begin(), failure_cases.end(), [&top](const auto& failure) {
    return !failure.error_message.empty() && failure.error_message.find(top) != std::string::npos;
  });
  const double share = static_cast<double>(matching) / static_cast<double>(failure_cases.size());
  // With 4 failures of which 3 contain the top pattern, the share is 0.75 and the result 0.4 +
  // 0.45 = 0.85; full agreement gives 1.0.
  return std::min(1.0, 0.4 + 0.6 * share);
}

}  // namespace velk_agent_harness::agent::skills::evolution::pipeline
