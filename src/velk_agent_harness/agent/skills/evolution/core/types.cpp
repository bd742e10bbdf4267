/*
 * Turns the skill evolution records into JSON maps and back, keeps their run counts and known
 * traps, and derives rates and yes-or-no decisions from the counts. Writing goes through the
 * to_dict methods, which nest the maps of sub-records and write times as ISO text and unset
 * optionals as null. Reading goes from from_dict through a JsonReader into small helpers that fill
 * defaults and report problems through one callback. Each read builds its record from complete
 * parts, so an error leaves no half-filled one behind. Changes to counts and traps happen in
 * memory on the record itself, with no locking here.
 */
#include "velk_agent_harness/agent/skills/evolution/core/types.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <ostream>
#include <utility>

#include "velk/errors.hpp"
#include "velk/py.hpp"
#include "velk/record.hpp"

namespace velk_agent_harness::agent::skills::evolution::core {

namespace {

using velk::Json;
using velk::time::DateTime;

// The one table behind both directions of the enum's text form and behind reading it from a map. A
// new member needs a row here and a larger array size: without a row, to_string gives empty text
// for it and no text reads back as it.
constexpr std::array<std::pair<EvolutionType, std::string_view>, 5> kTypeValues{{
    {EvolutionType::FIX, "fix"},
    {EvolutionType::DERIVED, "derived"},
    {EvolutionType::CAPTURED, "captured"},
    {EvolutionType::SLICE_EXTRACTION, "slice_extraction"},
    {EvolutionType::OPTIMIZE_DESCRIPTION, "optimize_description"},
}};

// Python's text of a key in a KeyError or a value in a ValueError: 'name'.
std::string quoted(const Json& value) { return velk::py::repr(value); }

[[noreturn]] void wrong_kind(std::string_view key, std::string_view expected,
                             const Json& value) {
  // For checks made on a bare Json value, outside a JsonReader: the message names only the key,
  // not the path to it.
  throw velk::TypeError("'" + std::string(key) + "' must be " + std::string(expected) +
                        ", not " + value.type_name());
}

// The value under an optional key, or null when the key is missing.
const Json* optional(const Json& data, const char* key) {
  // The result points into `data`, so it holds only as long as that map is alive and the entry is
  // not removed.
  auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

// --- Reading map forms --------------------------------------------------------
//
// Python's errors for a map read into a record: a missing key is a KeyError
// naming the key alone ('skill_id'); a value of the wrong kind is a TypeError
// and a bad value a ValueError, both naming the place
// ("SkillRecord.lineage.created_at: ...").

using velk::JsonReader;

// The callback that reader_of gives to its JsonReader. The bad_value case leaves the switch for
// the throw at the end, so a kind without a case of its own also ends in a ValueError and the
// function never returns.
[[noreturn]] void raise_python_error(const velk::ReadProblem& problem) {
  switch (problem.kind) {
    case velk::ReadProblem::Kind::missing:
      throw velk::KeyError(quoted(Json(problem.key)));
    case velk::ReadProblem::Kind::wrong_kind:
      throw velk::TypeError(velk::describe(problem));
    case velk::ReadProblem::Kind::bad_value:
      break;
  }
  throw velk::ValueError(velk::describe(problem));
}

// A map form named after its record: "SkillRecord.metrics.applied_count".
JsonReader reader_of(const Json& data, const char* record) {
  return JsonReader(data, record, &raise_python_error);
}

// A stored null text reads as the empty text.
std::string text(const JsonReader& value) {
  // Only null is softened here. A caller that uses at() still demands the key, so a required text
  // may be null but not missing.
  if (value.is_null()) return {};
  return value.text();
}

// Missing and null both give empty text, so the two cannot be told apart afterwards; parent_id,
// where the difference between none and empty matters, is read with optional_text instead.
std::string text_or(const JsonReader& in, const char* key) {
  std::optional<JsonReader> value = in.find(key);
  return value ? text(*value) : std::string();
}

// A JSON integer within int64; null is of the wrong kind.
std::int64_t whole_number_or(const JsonReader& in, const char* key, std::int64_t fallback) {
  std::optional<JsonReader> value = in.find(key);
  // The fallback stands in for a missing key only; a value that is present must pass integer().
  return value ? value->integer() : fallback;
}

// Flags are booleans; a whole number counts by its truth value (0 is false).
bool flag_or(const JsonReader& in, const char* key, bool fallback) {
  std::optional<JsonReader> value = in.find(key);
  if (!value) return fallback;
  if (value->json().is_boolean()) return value->json().get<bool>();
  // Accepts flags stored as integers: 0 gives false, 1 and 2 give true. A float such as 1.0 is not
  // an integer and falls through to the error below, as do null and text.
  if (value->json().is_number_integer()) return value->json() != Json(0);
  value->wrong_kind("a bool");
}

// The error text is copied out of the handler, because `e` is gone once the handler ends and the
// reader's own error is raised after it. That error carries the place of the value as well as the
// parser's message.
DateTime parse_time(const JsonReader& value) {
  const std::string& iso = value.text();
  std::string problem;
  try {
    return DateTime::fromisoformat(iso);
  } catch (const velk::ValueError& e) {
    problem = e.what();
  }
  value.bad_value(std::move(problem));
}

// Absent, null and "" read as no time.
std::optional<DateTime> optional_time(const JsonReader& in, const char* key) {
  std::optional<JsonReader> value = in.get(key);
  // Only empty text is let through as no time. Other text, and values that are not text, go on to
  // parse_time and are judged there.
  if (!value || (value->json().is_string() && value->json().get_ref<const std::string&>().empty())) {
    return std::nullopt;
  }
  return parse_time(*value);
}

// The null written for an unset time is read back by optional_time as unset, so the pair
// round-trips.
Json time_or_null(const std::optional<DateTime>& t) {
  return t ? Json(t->isoformat()) : Json(nullptr);
}

// A missing key gives an empty list; a null is present and goes on to list(). Each element is read
// through its own item reader and has to be a map, so one bad element fails the whole read.
std::vector<Json> map_list_or_empty(const JsonReader& in, const char* key) {
  std::optional<JsonReader> value = in.find(key);
  if (!value) return {};
  const std::size_t n = value->list().size();
  std::vector<Json> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(value->item(i).map());
  return out;
}

// Only the stored counts and times are written. The rates are left out because they are computed
// from the counts on demand and could otherwise disagree with them.
Json metrics_to_dict(const SkillMetrics& m) {
  Json d = Json::object();
  d["total_selections"] = m.total_selections;
  d["applied_count"] = m.applied_count;
  d["completed_count"] = m.completed_count;
  d["success_count"] = m.success_count;
  d["last_success_at"] = time_or_null(m.last_success_at);
  d["last_failure_at"] = time_or_null(m.last_failure_at);
  d["consecutive_failures"] = m.consecutive_failures;
  return d;
}

SkillMetrics read_metrics(const JsonReader& in) {
  // Called for its check alone, before any key is looked up. An empty map passes and gives metrics
  // with all counts 0.
  in.map();
  SkillMetrics m;
  m.total_selections = whole_number_or(in, "total_selections", 0);
  m.applied_count = whole_number_or(in, "applied_count", 0);
  m.completed_count = whole_number_or(in, "completed_count", 0);
  m.success_count = whole_number_or(in, "success_count", 0);
  m.last_success_at = optional_time(in, "last_success_at");
  m.last_failure_at = optional_time(in, "last_failure_at");
  m.consecutive_failures = whole_number_or(in, "consecutive_failures", 0);
  return m;
}

// A zero divisor gives 0.0, so "never used" and "always failed" yield the same rate. The casts
// come before the division: 1 of 4 is 0.25, where integer division would give 0. The result is not
// clamped to 0..1.
double ratio(std::int64_t numerator, std::int64_t divisor) noexcept {
  if (divisor == 0) return 0.0;
  return static_cast<double>(numerator) / static_cast<double>(divisor);
}

// A trap's entry under `key`, or null when the trap has none.
const Json* trap_entry(const Json& trap, const char* key) {
  if (!trap.is_object()) {
    throw velk::TypeError(std::string("a trap must be a map, not ") + trap.type_name());
  }
  return optional(trap, key);
}

// Severity ranks: critical 0 ... low 3; no severity counts as low; anything
// else (other words, other letter case, null, non-text) ranks after low.
int severity_rank(const Json& trap) {
  const Json* severity = trap_entry(trap, "severity");
  if (!severity) return 3;
  if (!severity->is_string()) return 4;
  const auto& s = severity->get_ref<const std::string&>();
  if (s == "critical") return 0;
  if (s == "high") return 1;
  if (s == "medium") return 2;
  if (s == "low") return 3;
  return 4;
}

// A trap's occurrence count; absent counts as 0. Must be a number (not a flag).
const Json& occurrence_count(const Json& trap) {
  // Static because the function returns a reference: the fallback has to outlive the call just as
  // an entry inside the trap does.
  static const Json kZero = 0;
  const Json* count = trap_entry(trap, "occurrence_count");
  if (!count) return kZero;
  if (!count->is_number()) wrong_kind("occurrence_count", "a number", *count);
  return *count;
}

}  // namespace

// --- EvolutionType ----------------------------------------------------------

std::string_view to_string(EvolutionType type) noexcept {
  // The match is on the enum value; one outside the table falls through to the empty view, since a
  // noexcept function cannot report it by throwing.
  for (const auto& [member, value] : kTypeValues) {
    if (member == type) return value;
  }
  return {};
}

// The comparison is exact, so "fix" gives FIX while "Fix" and the empty text throw.
EvolutionType evolution_type_from_string(std::string_view value) {
  for (const auto& [member, text_value] : kTypeValues) {
    if (text_value == value) return member;
  }
  throw velk::ValueError(quoted(Json(std::string(value))) + " is not a valid EvolutionType");
}

// Unlike a conversion with evolution_type_from_string, comparing with an unknown word is simply
// false and does not throw.
bool operator==(EvolutionType type, std::string_view value) noexcept {
  return to_string(type) == value;
}

std::ostream& operator<<(std::ostream& os, EvolutionType type) { return os << to_string(type); }

namespace {

// Searches the table itself instead of calling evolution_type_from_string, so that a failure goes
// through the reader and names its place. A value that is not text is reported as a bad value too,
// not as a wrong kind: 7 gives "7 is not a valid EvolutionType".
EvolutionType read_evolution_type(const JsonReader& value) {
  if (value.json().is_string()) {
    for (const auto& [member, text_value] : kTypeValues) {
      if (text_value == value.json().get_ref<const std::string&>()) return member;
    }
  }
  value.bad_value(quoted(value.json()) + " is not a valid EvolutionType");
}

EnvironmentFingerprint read_environment(const JsonReader& in) {
  in.map();
  EnvironmentFingerprint env;
  env.os_platform = text_or(in, "os_platform");
  env.os_release = text_or(in, "os_release");
  env.python_version = text_or(in, "python_version");
  env.key_dependencies_hash = text_or(in, "key_dependencies_hash");
  if (std::optional<JsonReader> tags = in.find("custom_tags")) {
    // A stored null is allowed and copied as null, while a missing key leaves the field at its
    // default.
    if (!tags->json().is_object() && !tags->is_null()) tags->wrong_kind("a map or null");
    env.custom_tags = tags->json();
  }
  return env;
}

SkillLineage read_lineage(const JsonReader& in) {
  in.map();
  const EvolutionType type = read_evolution_type(in.at("evolution_type"));
  const std::int64_t version = whole_number_or(in, "version", 1);
  std::optional<std::string> parent_id = in.optional_text("parent_id");
  std::string change_summary = text_or(in, "change_summary");
  // A lineage without a creation time gets the time of reading, so reading the same map twice can
  // give two different values. The record's own created_at has no such fallback.
  std::optional<DateTime> created_at = optional_time(in, "created_at");
  return SkillLineage{
      .evolution_type = type,
      .version = version,
      .parent_id = std::move(parent_id),
      .change_summary = std::move(change_summary),
      .created_at = created_at ? *created_at : DateTime::now_local(),
      .created_by = text_or(in, "created_by"),
  };
}

}  // namespace

// --- EnvironmentFingerprint -------------------------------------------------

Json EnvironmentFingerprint::to_dict() const {
  Json d = Json::object();
  d["os_platform"] = os_platform;
  d["os_release"] = os_release;
  d["python_version"] = python_version;
  d["key_dependencies_hash"] = key_dependencies_hash;
  d["custom_tags"] = custom_tags;
  return d;
}

EnvironmentFingerprint EnvironmentFingerprint::from_dict(const Json& data) {
  return read_environment(reader_of(data, "EnvironmentFingerprint"));
}

// --- SkillMetrics -----------------------------------------------------------

double SkillMetrics::fallback_rate() const noexcept {
  // The share of selections that did not lead to an application: 10 selections with 7 applied give
  // 3 / 10 = 0.3.
  return ratio(total_selections - applied_count, total_selections);
}
double SkillMetrics::applied_rate() const noexcept { return ratio(applied_count, total_selections); }
// Divides by applications, not selections. record_applied raises both counts together, so this is
// 1.0 unless the counts were loaded or set otherwise, or 0.0 before the first application.
double SkillMetrics::completion_rate() const noexcept { return ratio(completed_count, applied_count); }
double SkillMetrics::effective_rate() const noexcept { return ratio(success_count, applied_count); }
double SkillMetrics::success_rate() const noexcept { return effective_rate(); }
std::int64_t SkillMetrics::usage_count() const noexcept { return applied_count; }

// One application counts as a selection, an application and a completion at once, so callers must
// not also count the selection. Two successes and a failure from zero give 3, 3, 3, a
// success_count of 2 and a streak of 1. A success ends the streak but keeps last_failure_at.
void SkillMetrics::record_applied(bool success) {
  total_selections += 1;
  applied_count += 1;
  completed_count += 1;
  if (success) {
    success_count += 1;
    consecutive_failures = 0;
    last_success_at = DateTime::now_local();
  } else {
    consecutive_failures += 1;
    last_failure_at = DateTime::now_local();
  }
}

// Raises the selections alone, so it lowers applied_rate but leaves effective_rate and the failure
// streak untouched.
void SkillMetrics::record_fallback() { total_selections += 1; }
void SkillMetrics::record_success() { record_applied(true); }
void SkillMetrics::record_failure() { record_applied(false); }

// Either rule is enough. Three failures in a row trigger even at 97 successes out of 100.
// Otherwise the rate must be strictly below the threshold with at least 3 applications: with a
// threshold of 0.5, 1 success in 4 (0.25) triggers, 0 in 2 does not, and 2 in 4 does not.
bool SkillMetrics::should_trigger_fix(double threshold) const noexcept {
  if (consecutive_failures >= 3) return true;
  return effective_rate() < threshold && applied_count >= 3;
}

// --- SkillLineage -----------------------------------------------------------

Json SkillLineage::to_dict() const {
  Json d = Json::object();
  d["evolution_type"] = std::string(to_string(evolution_type));
  d["version"] = version;
  d["parent_id"] = parent_id ? Json(*parent_id) : Json(nullptr);
  d["change_summary"] = change_summary;
  d["created_at"] = created_at.isoformat();
  d["created_by"] = created_by;
  return d;
}

SkillLineage SkillLineage::from_dict(const Json& data) {
  return read_lineage(reader_of(data, "SkillLineage"));
}

// --- SkillRecord ------------------------------------------------------------

bool SkillRecord::add_trap(Json trap) {
  if (!trap.is_object()) {
    throw velk::TypeError(std::string("a trap must be a map, not ") + trap.type_name());
  }
  // A new trap without a description is compared as if it had the empty text. A known trap without
  // one is never a repeat, so two traps that both lack a description are stored side by side.
  const Json* given = optional(trap, "description");
  const Json description = given ? *given : Json("");

  // Find every repeat and check its count before touching any, so that a bad
  // count leaves the record as it was.
  std::vector<Json*> repeats;
  for (Json& known : traps) {
    const Json* known_description = trap_entry(known, "description");
    if (known_description && *known_description == description) {
      // Called only for the TypeError it throws on a count that is not a number; the value is not
      // used.
      occurrence_count(known);
      // The pointers stay valid because `traps` is not resized before they are used.
      repeats.push_back(&known);
    }
  }
  if (!repeats.empty()) {
    // Every match is raised, not just the first. The rest of the new trap, such as a different
    // severity, is dropped.
    for (Json* known : repeats) {
      auto it = known->find("occurrence_count");
      // A missing count stands for 0, so it becomes 1. The branches keep the stored number type:
      // 2.5 becomes 3.5, and an integer stays an integer.
      if (it == known->end()) {
        (*known)["occurrence_count"] = 1;
      } else if (it->is_number_float()) {
        *it = it->get<double>() + 1.0;
      } else if (it->is_number_unsigned()) {
        *it = it->get<std::uint64_t>() + 1;
      } else {
        *it = it->get<std::int64_t>() + 1;
      }
    }
    return false;
  }

  // Defaults fill only missing keys; a count or severity that came with the trap is kept.
  // get_high_severity_traps thus ranks a trap stored without a severity as medium, not as low.
  if (!trap.contains("occurrence_count")) trap["occurrence_count"] = 1;
  if (!trap.contains("severity")) trap["severity"] = "medium";
  traps.push_back(std::move(trap));
  return true;
}

std::vector<Json> SkillRecord::get_high_severity_traps(int max_count) const {
  struct Ranked {
    int rank;
    double count;
    const Json* trap;
  };
  // Ranks are computed once per trap and sorted beside pointers, so whole JSON maps are copied
  // only for the traps that are returned.
  std::vector<Ranked> ranked;
  ranked.reserve(traps.size());
  for (const Json& trap : traps) {
    // Runs for the whole list before the limit applies, so a bad count in one trap throws even
    // when max_count is 0.
    double count = occurrence_count(trap).get<double>();
    // Keep the order total so the sort stays well defined.
    if (std::isnan(count)) count = -std::numeric_limits<double>::infinity();
    ranked.push_back({severity_rank(trap), count, &trap});
  }
  // Lower rank first, then higher count; stable sorting keeps ties in the order they were added.
  // Traps (high, 2), (critical, 1), (high, 5) come out as (critical, 1), (high, 5), (high, 2).
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.count > b.count;
  });

  // The sign is tested before the cast: -1 turned into a size_t would be huge, and the minimum
  // would then keep every trap.
  const std::size_t keep =
      max_count <= 0 ? 0 : std::min(ranked.size(), static_cast<std::size_t>(max_count));
  std::vector<Json> out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) out.push_back(*ranked[i].trap);
  return out;
}

// These keys are the ones from_dict looks up, so a renamed key has to change in both. Unlike the
// lineage and the metrics, the environment may be null.
Json SkillRecord::to_dict() const {
  Json d = Json::object();
  d["skill_id"] = skill_id;
  d["name"] = name;
  d["description"] = description;
  d["content"] = content;
  d["path"] = path;
  d["lineage"] = lineage.to_dict();
  d["environment"] = environment ? environment->to_dict() : Json(nullptr);
  d["metrics"] = metrics_to_dict(metrics);
  d["created_at"] = created_at.isoformat();
  d["updated_at"] = updated_at.isoformat();
  d["is_active"] = is_active;
  d["evolution_locked"] = evolution_locked;
  d["traps"] = Json(traps);
  d["verification_steps"] = Json(verification_steps);
  return d;
}

SkillRecord SkillRecord::from_dict(const Json& data) {
  const JsonReader in = reader_of(data, "SkillRecord");

  // Metrics may be missing and then start from zero, but a null is present and is handed to
  // read_metrics, which asks for a map.
  std::optional<JsonReader> metrics_data = in.find("metrics");
  SkillMetrics metrics = metrics_data ? read_metrics(*metrics_data) : SkillMetrics{};

  // From here to the lineage the keys are required. A null text is accepted as empty, since text()
  // and not the reader's own text() does the reading.
  std::string skill_id = text(in.at("skill_id"));
  std::string name = text(in.at("name"));
  std::string description = text(in.at("description"));
  std::string content = text(in.at("content"));
  std::string path = text(in.at("path"));
  SkillLineage lineage = read_lineage(in.at("lineage"));

  // Absent, null or an empty map: no environment.
  std::optional<EnvironmentFingerprint> environment;
  // The truth test comes before the kind test, so other empty values such as [] or 0 also mean no
  // environment, while a list with elements is an error.
  if (std::optional<JsonReader> env = in.find("environment"); env && velk::py::truthy(env->json())) {
    if (!env->json().is_object()) env->wrong_kind("a map or null");
    environment = read_environment(*env);
  }

  // Both times must be present and parse; there is no fallback to the current time, which would
  // hide the loss of a record's real age.
  const DateTime created_at = parse_time(in.at("created_at"));
  const DateTime updated_at = parse_time(in.at("updated_at"));

  // Members in braces are evaluated in order, so the flags and the two lists are read last, and
  // their errors appear only when everything above was accepted.
  return SkillRecord{
      .skill_id = std::move(skill_id),
      .name = std::move(name),
      .description = std::move(description),
      .content = std::move(content),
      .path = std::move(path),
      .lineage = std::move(lineage),
      .metrics = metrics,
      .environment = std::move(environment),
      .created_at = created_at,
      .updated_at = updated_at,
      .is_active = flag_or(in, "is_active", true),
      .evolution_locked = flag_or(in, "evolution_locked", false),
      .traps = map_list_or_empty(in, "traps"),
      .verification_steps = map_list_or_empty(in, "verification_steps"),
  };
}

// --- EvolutionRequest, EvolutionProposal, ExecutionAnalysis -----------------

Json EvolutionRequest::to_dict() const {
  Json d = Json::object();
  d["evolution_type"] = std::string(to_string(evolution_type));
  // An unset optional is written as null instead of being left out, so the set of keys is the same
  // for every request.
  d["skill_id"] = skill_id ? Json(*skill_id) : Json(nullptr);
  d["reason"] = reason;
  d["user_feedback"] = user_feedback;
  d["repeated_commands"] = repeated_commands;
  d["session_id"] = session_id;
  d["tool_call_ids"] = tool_call_ids;
  d["agent_id"] = agent_id ? Json(*agent_id) : Json(nullptr);
  d["force_retry"] = force_retry;
  return d;
}

Json EvolutionProposal::to_dict() const {
  Json d = Json::object();
  d["skill_id"] = skill_id;
  d["evolution_type"] = std::string(to_string(evolution_type));
  d["original_content"] = original_content;
  d["proposed_content"] = proposed_content;
  d["diff"] = diff;
  d["score"] = score;
  d["reasoning"] = reasoning;
  d["task_context"] = task_context;
  d["trajectory"] = trajectory;
  d["is_general"] = is_general;
  d["environment"] = environment ? environment->to_dict() : Json(nullptr);
  d["agent_id"] = agent_id ? Json(*agent_id) : Json(nullptr);
  // This field and form_metadata already hold Json, so they are copied as they are, while skill
  // and agent ids are wrapped from text.
  d["edit_summary"] = edit_summary ? *edit_summary : Json(nullptr);
  d["recommended_form"] = recommended_form;
  d["form_metadata"] = form_metadata ? *form_metadata : Json(nullptr);
  d["created_at"] = created_at.isoformat();
  return d;
}

Json ExecutionAnalysis::to_dict() const {
  Json d = Json::object();
  d["skill_id"] = skill_id;
  d["task_id"] = task_id;
  d["success"] = success;
  d["error_message"] = error_message;
  d["root_cause"] = root_cause;
  d["suggested_fix"] = suggested_fix;
  d["task_context"] = task_context;
  d["analyzed_at"] = analyzed_at.isoformat();
  return d;
}

// --- SkillEvidenceGroup -----------------------------------------------------

std::int64_t SkillEvidenceGroup::total_evidence() const noexcept {
  return static_cast<std::int64_t>(success_cases.size() + failure_cases.size());
}

double SkillEvidenceGroup::evidence_success_rate() const noexcept {
  // With no cases at all the rate is 0.0, the same as with failures only; total_evidence tells the
  // two apart.
  return ratio(static_cast<std::int64_t>(success_cases.size()), total_evidence());
}

bool SkillEvidenceGroup::has_sufficient_evidence(std::int64_t min_total,
                                                 std::int64_t min_failures) const noexcept {
  // Recorded cases and the trend count are two separate routes and are never added up. With
  // min_total 5 and min_failures 2, 3 successes and 2 failures suffice; 10 successes and 1 failure
  // do not, unless trend_failure_count is at least 5. The trend holds failures only, so that one
  // number has to reach both limits.
  const auto failures = static_cast<std::int64_t>(failure_cases.size());
  if (total_evidence() >= min_total && failures >= min_failures) return true;
  return trend_failure_count >= min_total && trend_failure_count >= min_failures;
}

}  // namespace velk_agent_harness::agent::skills::evolution::core
