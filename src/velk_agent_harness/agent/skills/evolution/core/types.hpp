// [INPUT]
// - (none)
//
// [OUTPUT]
// - EvolutionType: Type of skill evolution action.
// - SkillMetrics: Quality metrics for skill tracking with 6-indicator system.
// - SkillLineage: Simplified lineage tracking.
// - SkillRecord: Complete skill record with evolution metadata.
// - EvolutionRequest: Request for skill evolution (for concurrent processing). Supports GUI-First force_retry.
// - SkillEvidenceGroup: Aggregated execution evidence for evidence-driven evolution.
//
// [POS]
// Data types for skill evolution system.
//
// Every record is a plain value: public mutable fields, fresh defaults per
// record, equality over all fields (a map field compares as velk::Json does:
// the same entries in another key order are not equal). Required fields carry
// no default of their own — every builder gives them; one left out starts
// empty, zero, false or FIX. Times are local date-times without zone;
// each defaulted time reads the clock on its own when the record is built.
//
// Map forms (`to_dict`) are new `velk::Json` maps with the keys in a fixed
// order; nothing a caller does to a returned map changes the record. Readers
// (`from_dict`) raise velk::KeyError for a missing required key (its text is
// the key alone: 'skill_id'), velk::ValueError for a bad enumeration value,
// time text or out-of-range number, and velk::TypeError for a value of the
// wrong kind; the last two name the place ("SkillRecord.lineage.version:
// expected an integer, got text"). A null where a text is expected reads as
// the empty text.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/json.hpp"
#include "velk/time.hpp"

namespace velk_agent_harness::agent::skills::evolution::core {

// ---------------------------------------------------------------------------
// EvolutionType

// The kind of evolution applied to a skill. Its text form ("fix", "derived",
// ...) is what map forms, logs and messages carry.
enum class EvolutionType {
  FIX,                   // "fix": repair of a failing skill
  DERIVED,               // "derived": a new version optimised from feedback
  CAPTURED,              // "captured": a new skill learned from repeated patterns
  SLICE_EXTRACTION,      // "slice_extraction"
  OPTIMIZE_DESCRIPTION,  // "optimize_description"
};

// The value text of a member.
std::string_view to_string(EvolutionType type) noexcept;

// The member whose value text is `value` (exact, case-sensitive: "FIX" is not a
// value). Throws velk::ValueError for any other text.
EvolutionType evolution_type_from_string(std::string_view value);

// A member compares equal to its value text and prints as it.
bool operator==(EvolutionType type, std::string_view value) noexcept;
std::ostream& operator<<(std::ostream& os, EvolutionType type);

// ---------------------------------------------------------------------------
// EnvironmentFingerprint

// Environment context for a skill to ensure safe cross-device sharing.
struct EnvironmentFingerprint {
  std::string os_platform{};
  std::string os_release{};
  std::string python_version{};
  std::string key_dependencies_hash{};
  // Free tags, a JSON map (or null when read so). "scope_agent_id" names the
  // agent owning the skill; without it the skill is global.
  velk::Json custom_tags = velk::Json::object();

  // {"os_platform", "os_release", "python_version", "key_dependencies_hash",
  //  "custom_tags"}; the tags are a copy.
  velk::Json to_dict() const;

  // Every key is optional: a missing text is "", missing tags a new empty map.
  // Tags are taken as given (a map or null). Throws velk::TypeError when `data`
  // is not a map or a value has the wrong kind.
  static EnvironmentFingerprint from_dict(const velk::Json& data);

  bool operator==(const EnvironmentFingerprint&) const = default;
};

// ---------------------------------------------------------------------------
// SkillMetrics

// Execution counters of one skill, with derived rates and the FIX rule.
struct SkillMetrics {
  std::int64_t total_selections = 0;  // selected, including fallbacks that did not run
  std::int64_t applied_count = 0;     // started to run
  std::int64_t completed_count = 0;   // runs that completed, successfully or not
  std::int64_t success_count = 0;     // runs that succeeded
  std::optional<velk::time::DateTime> last_success_at{};
  std::optional<velk::time::DateTime> last_failure_at{};
  std::int64_t consecutive_failures = 0;   // failures since the last success
  std::int64_t user_correction_count = 0;  // evolutions a user forced (force_retry)

  // Rates are real divisions of the fields as they stand; each is 0.0 when its
  // divisor is exactly 0.
  double fallback_rate() const noexcept;    // (selections - applied) / selections
  double applied_rate() const noexcept;     // applied / selections
  double completion_rate() const noexcept;  // completed / applied
  double effective_rate() const noexcept;   // successes / applied
  double success_rate() const noexcept;     // older name of effective_rate
  std::int64_t usage_count() const noexcept;  // older name of applied_count

  // One selection that ran and completed, successful or not.
  void record_applied(bool success);
  // One selection that did not run; nothing else changes.
  void record_fallback();
  // Deprecated: record_applied(true) / record_applied(false).
  void record_success();
  void record_failure();

  // The FIX rule: 3 or more consecutive failures, or an effective rate strictly
  // below `threshold` once at least 3 runs were applied.
  bool should_trigger_fix(double threshold = 0.5) const noexcept;

  bool operator==(const SkillMetrics&) const = default;
};

// ---------------------------------------------------------------------------
// SkillLineage

// One version of a skill and the single parent it was evolved from.
struct SkillLineage {
  EvolutionType evolution_type{};
  std::int64_t version = 1;
  std::optional<std::string> parent_id{};  // skill_id of the parent, if any
  std::string change_summary{};
  velk::time::DateTime created_at = velk::time::DateTime::now_local();
  std::string created_by{};

  // {"evolution_type", "version", "parent_id", "change_summary", "created_at",
  //  "created_by"}.
  velk::Json to_dict() const;

  // "evolution_type" is required; "created_at" missing, null or "" reads as now.
  static SkillLineage from_dict(const velk::Json& data);

  bool operator==(const SkillLineage&) const = default;
};

// ---------------------------------------------------------------------------
// SkillRecord

// One stored skill: document, lineage, metrics, environment, flags and the
// lessons attached to it. A trap is a JSON map whose "description",
// "severity" ("critical", "high", "medium", "low") and "occurrence_count"
// carry meaning; other entries travel unchanged.
struct SkillRecord {
  std::string skill_id;
  std::string name;
  std::string description;
  std::string content;
  std::string path;
  SkillLineage lineage;
  SkillMetrics metrics{};
  std::optional<EnvironmentFingerprint> environment{};
  velk::time::DateTime created_at = velk::time::DateTime::now_local();
  velk::time::DateTime updated_at = velk::time::DateTime::now_local();
  bool is_active = true;
  bool evolution_locked = false;
  std::vector<velk::Json> traps{};
  std::vector<velk::Json> verification_steps{};

  // Adds a copy of `trap` (a map). When a known trap has the same
  // "description" (a missing one counts as ""), every such trap's
  // "occurrence_count" goes up by 1, nothing is added and the result is false.
  // Otherwise the copy gets "occurrence_count" 1 and "severity" "medium" where
  // those keys are missing, is appended, and the result is true.
  // Throws velk::TypeError (changing nothing) when `trap` is not a map or a
  // matching trap's count is not a number.
  bool add_trap(velk::Json trap);

  // Copies of at most `max_count` traps, most severe first, then by highest
  // "occurrence_count"; ties keep their stored order. A missing severity ranks
  // as "low", any other value after "low". A negative `max_count` gives none.
  // Throws velk::TypeError when a count is present but not a number.
  std::vector<velk::Json> get_high_severity_traps(int max_count = 5) const;

  // Fourteen keys, "environment" before "metrics"; the metrics map holds seven
  // keys and leaves out user_correction_count and the rates.
  velk::Json to_dict() const;

  // Requires "skill_id", "name", "description", "content", "path", "lineage",
  // "created_at" and "updated_at"; everything else has a default.
  static SkillRecord from_dict(const velk::Json& data);

  bool operator==(const SkillRecord&) const = default;
};

// ---------------------------------------------------------------------------
// EvolutionRequest

// Request for skill evolution (for concurrent processing). Supports GUI-First
// force_retry.
struct EvolutionRequest {
  EvolutionType evolution_type{};
  std::optional<std::string> skill_id{};  // none: names no stored skill
  std::string reason{};
  std::string user_feedback{};
  std::vector<std::string> repeated_commands{};
  std::string session_id{};
  std::vector<std::string> tool_call_ids{};
  std::optional<std::string> agent_id{};
  bool force_retry = false;  // the user asked to evolve again

  velk::Json to_dict() const;

  bool operator==(const EvolutionRequest&) const = default;
};

// ---------------------------------------------------------------------------
// EvolutionProposal

// A proposed change of a skill, kept for review before anything is applied.
struct EvolutionProposal {
  std::string skill_id;
  EvolutionType evolution_type{};
  std::string original_content;
  std::string proposed_content;
  std::string diff;  // unified diff from the current to the proposed content
  double score{};    // test score of the proposed content
  std::string reasoning;
  std::string task_context{};
  std::string trajectory{};
  bool is_general = false;
  std::optional<EnvironmentFingerprint> environment{};
  std::optional<std::string> agent_id{};
  std::optional<velk::Json> edit_summary{};   // a map, or none
  std::string recommended_form = "skill";
  std::optional<velk::Json> form_metadata{};  // a map, or none
  velk::time::DateTime created_at = velk::time::DateTime::now_local();

  velk::Json to_dict() const;

  bool operator==(const EvolutionProposal&) const = default;
};

// ---------------------------------------------------------------------------
// ExecutionAnalysis

// One analysed execution of a skill.
struct ExecutionAnalysis {
  std::string skill_id;
  std::string task_id;
  bool success{};
  std::string error_message{};
  std::string root_cause{};
  std::string suggested_fix{};
  std::string task_context{};
  velk::time::DateTime analyzed_at = velk::time::DateTime::now_local();

  velk::Json to_dict() const;

  bool operator==(const ExecutionAnalysis&) const = default;
};

// ---------------------------------------------------------------------------
// SkillEvidenceGroup

// Aggregated execution evidence for evidence-driven evolution: the working
// and the failing executions of one skill side by side.
struct SkillEvidenceGroup {
  std::string skill_id;
  std::string skill_name;
  std::vector<ExecutionAnalysis> success_cases{};
  std::vector<ExecutionAnalysis> failure_cases{};
  std::optional<SkillMetrics> metrics_snapshot{};
  std::vector<std::string> common_error_patterns{};
  std::int64_t trend_failure_count = 0;  // failures over the longer trend window
  double confidence = 1.0;

  std::int64_t total_evidence() const noexcept;
  // Success cases / total_evidence; 0.0 for an empty group.
  double evidence_success_rate() const noexcept;

  // At least `min_total` cases with at least `min_failures` failures, or a
  // trend of failures that reaches both numbers.
  bool has_sufficient_evidence(std::int64_t min_total = 3,
                               std::int64_t min_failures = 1) const noexcept;

  bool operator==(const SkillEvidenceGroup&) const = default;
};

}  // namespace velk_agent_harness::agent::skills::evolution::core
