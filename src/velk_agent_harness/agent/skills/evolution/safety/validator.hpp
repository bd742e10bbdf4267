// [INPUT]
// - SkillRecord (core.types): the evolved skill.
//
// [OUTPUT]
// - SkillValidator: rule-based checks of an evolved skill.
// - ValidationResult: its findings.
//
// [POS]
// Skill validator: a rule-based gate before an evolved skill is deployed. It
// checks that the skill has a name and content, looks for five dangerous
// shell and code patterns, parses every ```python block of the content, and
// warns when the lineage's change summary is empty. Every finding comes back
// in the result; what to do with it is the caller's decision. It logs
// nothing.
//
// The pattern list is a short denylist, not a proof of safety: "rm -fr" or
// os.system( pass, and "model.eval(" is reported.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "velk/regex.hpp"
#include "velk_agent_harness/agent/skills/evolution/core/types.hpp"

namespace velk_agent_harness::agent::skills::evolution::safety {

struct ValidationResult {
  bool valid;
  std::vector<std::string> errors;    // in the order found
  std::vector<std::string> warnings;  // in the order found; they never affect valid or ok

  // True when valid and no error was recorded.
  bool ok() const noexcept { return valid && errors.empty(); }

  bool operator==(const ValidationResult&) const = default;
};

class SkillValidator {
 public:
  SkillValidator();

  // Errors, in this order: "Skill missing name or content" (an empty name or
  // content); "Dangerous pattern detected: <pattern>" once per pattern found
  // anywhere in the content, case ignored, in list order; "Python syntax
  // error in block <n>: <parser's text>" for each python block, counted from
  // 1, that does not parse. Warning: "Empty change summary" when the
  // lineage's change summary is "". valid is true exactly when there is no
  // error. A parser failure other than a syntax error (too deep a nesting:
  // velk::pyast::ParserError) reaches the caller, without a result.
  ValidationResult validate(const core::SkillRecord& skill) const;

  // The bodies of the blocks fenced with "```" + language + a line feed, up to
  // the first line feed followed by "```" (velk::pyast::extract_code_blocks).
  static std::vector<std::string> _extract_code_blocks(std::string_view content, std::string_view language);

  // The five patterns as listed (and as the errors show them):
  // "rm\s+-rf", "sudo\s+", "eval\(", "exec\(", "__import__".
  const std::vector<std::string> _dangerous_patterns;

 private:
  // The patterns compiled, in the same order.
  std::vector<velk::Regex> _compiled;
};

}  // namespace velk_agent_harness::agent::skills::evolution::safety
