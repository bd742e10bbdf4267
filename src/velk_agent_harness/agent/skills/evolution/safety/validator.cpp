#include "velk_agent_harness/agent/skills/evolution/safety/validator.hpp"

#include <cstddef>
#include <utility>

#include "velk/py.hpp"
#include "velk/pyast.hpp"

namespace velk_agent_harness::agent::skills::evolution::safety {

namespace py = velk::py;

namespace {

// Each pattern as shown, and as compiled for Python's matching rules:
// Python's \s also takes U+001C..U+001F, and with case ignored Python's "i"
// also matches U+0130 and U+0131, which PCRE2 does not fold to it.
struct PatternText {
  std::string_view shown;
  std::string compiled;
};

std::vector<PatternText> pattern_texts() {
  const std::string space = "[" + std::string(py::WHITESPACE_CLASS) + "]";
  return {
      {R"(rm\s+-rf)", "rm" + space + "+-rf"},
      {R"(sudo\s+)", "sudo" + space + "+"},
      {R"(eval\()", R"(eval\()"},
      {R"(exec\()", R"(exec\()"},
      {"__import__", R"(__[i\x{130}\x{131}]mport__)"},
  };
}

std::vector<std::string> shown_patterns() {
  std::vector<std::string> out;
  for (const PatternText& p : pattern_texts()) out.emplace_back(p.shown);
  return out;
}

std::vector<velk::Regex> compiled_patterns() {
  std::vector<velk::Regex> out;
  for (const PatternText& p : pattern_texts()) out.emplace_back(p.compiled, velk::RegexFlags{.ignore_case = true});
  return out;
}

}  // namespace

SkillValidator::SkillValidator() : _dangerous_patterns(shown_patterns()), _compiled(compiled_patterns()) {}

ValidationResult SkillValidator::validate(const core::SkillRecord& skill) const {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;

  if (skill.name.empty() || skill.content.empty()) errors.emplace_back("Skill missing name or content");

  // Bytes that are not UTF-8 read as U+FFFD, as everywhere in this system: a
  // finding is never turned into an exception.
  const std::string subject = py::to_valid_utf8(skill.content);
  for (std::size_t i = 0; i < _compiled.size(); ++i) {
    if (_compiled[i].search(subject)) errors.push_back("Dangerous pattern detected: " + _dangerous_patterns[i]);
  }

  const std::vector<std::string> blocks = _extract_code_blocks(skill.content, "python");
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    try {
      velk::pyast::check_syntax(blocks[i]);
    } catch (const velk::pyast::SyntaxError& e) {
      errors.push_back("Python syntax error in block " + std::to_string(i + 1) + ": " + e.what());
    }
  }

  if (skill.lineage.change_summary.empty()) warnings.emplace_back("Empty change summary");

  const bool valid = errors.empty();
  return ValidationResult{valid, std::move(errors), std::move(warnings)};
}

std::vector<std::string> SkillValidator::_extract_code_blocks(std::string_view content, std::string_view language) {
  return velk::pyast::extract_code_blocks(content, language);
}

}  // namespace velk_agent_harness::agent::skills::evolution::safety
