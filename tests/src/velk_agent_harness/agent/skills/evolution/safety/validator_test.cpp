/*
 * Checks SkillValidator, which looks over a skill record in a fixed sequence: name and content,
 * then a list of dangerous patterns, then the syntax of each fenced Python block. A finding does
 * not stop the later checks; errors pile up in that order and make the result invalid, while an
 * empty change summary gives only a warning. An exception is a parser failure that is not a syntax
 * error, which is thrown to the caller.
 */
#include "velk_agent_harness/agent/skills/evolution/safety/validator.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "velk/pyast.hpp"

namespace velk_agent_harness::agent::skills::evolution::safety {
namespace {

using Texts = std::vector<std::string>;

// The default name and summary satisfy their checks, so a test that passes only content sees
// findings about the content alone.
core::SkillRecord skill_with(std::string content, std::string name = "pdf", std::string summary = "fixed a flag") {
  core::SkillRecord skill;
  skill.name = std::move(name);
  skill.content = std::move(content);
  skill.lineage.change_summary = std::move(summary);
  return skill;
}

Texts errors_of(const std::string& content) { return SkillValidator().validate(skill_with(content)).errors; }

TEST(SkillValidator, ACleanSkillIsValid) {
  const ValidationResult r = SkillValidator().validate(skill_with("# PDF\n```python\nimport re\nprint(re.escape('x'))\n```\n"));
  EXPECT_EQ(r, (ValidationResult{true, {}, {}}));
  EXPECT_TRUE(r.ok());
  // The order matters as well as the entries, because errors are reported in the order of this
  // list.
  EXPECT_EQ(SkillValidator()._dangerous_patterns,
            (Texts{R"(rm\s+-rf)", R"(sudo\s+)", R"(eval\()", R"(exec\()", "__import__"}));
}

TEST(SkillValidator, MissingNameOrContentIsOneErrorAndTheRestStillRuns) {
  const SkillValidator validator;
  EXPECT_EQ(validator.validate(skill_with("sudo apt-get install jq", "")),
            (ValidationResult{false, {"Skill missing name or content", R"(Dangerous pattern detected: sudo\s+)"}, {}}));
  // Name and content are both empty, yet they share a single error.
  EXPECT_EQ(validator.validate(skill_with("", "", "")),
            (ValidationResult{false, {"Skill missing name or content"}, {"Empty change summary"}}));
  EXPECT_EQ(validator.validate(skill_with("")).errors, Texts{"Skill missing name or content"});
}

TEST(SkillValidator, PatternsMatchAnywhereIgnoringCaseOncePerPattern) {
  const std::string rm = R"(Dangerous pattern detected: rm\s+-rf)";
  const std::string sudo = R"(Dangerous pattern detected: sudo\s+)";
  const std::string eval = R"(Dangerous pattern detected: eval\()";
  const std::string exec = R"(Dangerous pattern detected: exec\()";
  const std::string import = "Dangerous pattern detected: __import__";
  // The expected errors follow the order of the pattern list, not of the text: in the case where
  // __import__ comes before sudo, sudo is still reported first. There are no word boundaries, so
  // model.eval( matches, and three uses of exec( give one error.
  const std::pair<std::string, Texts> cases[] = {
      {"RM -RF /tmp/x", {rm}},
      {"rm\t-rf x", {rm}},
      {"rm    -rf x", {rm}},
      {"rm\n-rf x", {rm}},
      {"rm\x1c-rf x", {rm}},  // Python's whitespace includes U+001C
      {"rm -rfv x", {rm}},
      {"rm -fr x", {}},
      {"rm -r -f x", {}},
      {"model.eval(x)", {eval}},
      {"eval (x)", {}},
      {"run sudo", {}},  // at the very end, nothing follows
      {"\xC5\xBFudo ls", {sudo}},  // ſ folds to s, as in Python
      {"__\xC4\xB1mport__('os')", {import}},  // dotless ı
      {"__\xC4\xB0MPORT__('os')", {import}},  // İ
      {"exec(a); exec(b); exec(c)", {exec}},
      {"__import__('os'); then sudo rm", {sudo, import}},
      {"```bash\nsudo rm -rf /\n```\nand in prose: exec(", {rm, sudo, exec}},
      {"sudo ls \xFF invalid bytes", {sudo}},  // bytes that are not UTF-8 are no exception
  };
  for (const auto& [content, errors] : cases) {
    EXPECT_EQ(errors_of(content), errors) << content;
  }
}

TEST(SkillValidator, PythonBlocksAreParsedOneByOne) {
  // Blocks are numbered from 1 and valid ones count, so the broken one is block 2. The line number
  // is relative to the block, not to the whole document.
  EXPECT_EQ(errors_of("```python\nx = 1\n```\ntext\n```python\ndef f(:\n    pass\n```\n"),
            Texts{"Python syntax error in block 2: invalid syntax (<unknown>, line 1)"});
  EXPECT_EQ(errors_of("```python\ndef f():\nreturn 1\n```"),
            Texts{"Python syntax error in block 1: expected an indented block after function definition on line 1 "
                  "(<unknown>, line 2)"});
  EXPECT_EQ(errors_of("```python\n\n```"), Texts{});  // an empty body parses
  // Other tags and carriage-return line ends are not read.
  EXPECT_EQ(errors_of("```Python\ndef (\n```\n```python3\ndef (\n```\n```python\r\ndef (\r\n```"), Texts{});
  // No line between the fences: the block runs to the next fence line.
  EXPECT_EQ(errors_of("```python\n```\nprose here\n```"),
            Texts{"Python syntax error in block 1: invalid syntax (<unknown>, line 1)"});
  // The bodies come back without their fences and without the line break before the closing one.
  EXPECT_EQ(SkillValidator::_extract_code_blocks("```python\na\n```\n```python\nb\n```", "python"),
            (Texts{"a", "b"}));
}

TEST(SkillValidator, ErrorsComeInOrderAndWarningsNeverInvalidate) {
  // The exec( in the block is reported twice, once as a pattern and once as an unclosed
  // parenthesis. The rm error precedes the sudo error although sudo stands first in the text.
  const ValidationResult r =
      SkillValidator().validate(skill_with("```python\nexec(\n```\nsudo rm -rf /", "", ""));
  EXPECT_EQ(r.errors, (Texts{"Skill missing name or content", R"(Dangerous pattern detected: rm\s+-rf)",
                             R"(Dangerous pattern detected: sudo\s+)", R"(Dangerous pattern detected: exec\()",
                             "Python syntax error in block 1: '(' was never closed (<unknown>, line 1)"}));
  EXPECT_EQ(r.warnings, Texts{"Empty change summary"});
  EXPECT_FALSE(r.valid);
  EXPECT_FALSE(r.ok());

  const ValidationResult warned = SkillValidator().validate(skill_with("fine", "n", ""));
  EXPECT_EQ(warned, (ValidationResult{true, {}, {"Empty change summary"}}));
  EXPECT_TRUE(warned.ok());
  // The summary is not trimmed: a single space is enough to avoid the warning.
  EXPECT_TRUE(SkillValidator().validate(skill_with("fine", "n", " ")).warnings.empty());
  // Built directly, valid with errors is not ok.
  EXPECT_FALSE((ValidationResult{true, {"x"}, {}}).ok());
}

TEST(SkillValidator, ParserFailuresOtherThanSyntaxReachTheCaller) {
  // Each minus sign nests another unary expression. A run of 6000 must surface as ParserError and
  // not as an entry in the error list, so callers of validate have to be ready for an exception.
  EXPECT_THROW(SkillValidator().validate(skill_with("```python\n" + std::string(6000, '-') + "\n```")),
               velk::pyast::ParserError);
}

}  // namespace
}  // namespace velk_agent_harness::agent::skills::evolution::safety
