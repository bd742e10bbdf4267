// [INPUT]
// - (none)
//
// [OUTPUT]
// - SkillTrap: a known pitfall of a skill, with its trigger and its remedy.
// - VerificationStep: one way to confirm that a skill ran successfully.
// - get_trap_description: one line describing a predefined trap.
// - get_verification_description: one line describing a predefined verification step.
//
// [POS]
// Predefined trap and verification templates: warnings of known pitfalls and
// references for verifying a skill's run that cost no model call, reuse past
// experience and lower the failure rate of skills (used when capturing new
// skills).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velk/time.hpp"

namespace velk_agent_harness::agent::skills::evolution::utils {

// A problem a skill may run into during execution and how to avoid it.
// Nothing is validated: any text is accepted for `severity`.
struct SkillTrap {
  std::string description;
  std::string severity;  // "low", "medium", "high" or "critical"
  std::string trigger_condition;
  std::string mitigation;
  std::optional<velk::time::DateTime> discovered_at{};
  std::int64_t occurrence_count = 0;

  bool operator==(const SkillTrap&) const = default;
};

// How to confirm that a skill ran successfully. Nothing is validated: any
// text is accepted for `validation_method`.
struct VerificationStep {
  std::string step_id;
  std::string description;
  std::string expected_output;
  std::string validation_method;  // e.g. "output_check", "file_exists"
  bool is_required = true;
  double timeout_seconds = 30.0;

  bool operator==(const VerificationStep&) const = default;
};

// Key -> template, in a fixed order. Built once; never changed.
using TrapTable = std::vector<std::pair<std::string, SkillTrap>>;
using VerificationTable = std::vector<std::pair<std::string, VerificationStep>>;

// Eight trap templates, from "npm_install_timeout" to "git_branch_conflict".
extern const TrapTable COMMON_TRAPS;
// Six verification templates, from "output_non_empty" to "git_push_success".
extern const VerificationTable COMMON_VERIFICATIONS;

// " <description>: 触发条件=<trigger_condition>, 解决方案=<mitigation>" for the
// trap under `trap_key` (exact, case-sensitive), or "" for an unknown key.
std::string get_trap_description(std::string_view trap_key);

// " <description>: 方法=<validation_method>, 期望=<expected_output>" for the
// step under `verification_key` (exact, case-sensitive), or "" for an unknown
// key.
std::string get_verification_description(std::string_view verification_key);

}  // namespace velk_agent_harness::agent::skills::evolution::utils
