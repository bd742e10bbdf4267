/*
 * Turns a skill and what is known about its runs into candidate replacement texts from a chat
 * model. An operation first checks whether it can ask at all, then builds one complete prompt,
 * then hands it to a shared fan-out step that runs the calls together and drops blank results. An
 * empty string is the internal sign of a failed call, so one bad call thins the list instead of
 * ending the operation. The two content operations replace an empty list with the current content;
 * the description operation passes it on. The operations leave the forge unchanged: the model
 * pointer is its one field and is const.
 */
#include "velk_agent_harness/agent/skills/evolution/pipeline/variant_forge.hpp"

#include <exception>
#include <utility>

#include "velk/errors.hpp"
#include "velk/json.hpp"
#include "velk/llm/messages.hpp"
#include "velk/logging.hpp"
#include "velk/py.hpp"

namespace velk_agent_harness::agent::skills::evolution::pipeline {

namespace py = velk::py;
using safety::MAX_SKILL_CONTENT_CHARS;
using velk::Json;

namespace {

// The static reference is bound on the first call, so no logger is looked up during program
// start-up.
velk::Logger& logger() {
  static velk::Logger& log = velk::get_logger("velk_agent_harness.agent.skills.evolution.pipeline.variant_forge");
  return log;
}

constexpr std::string_view kPreferencePrefix = "[PREFERENCE]";
// Only the description prompt cuts the content this short: its reply replaces the description, so
// content left out here cannot be lost from the skill.
constexpr std::size_t kDescriptionContentChars = 2000;
constexpr std::size_t kCasesListed = 5;
constexpr std::size_t kPatternsListed = 5;
constexpr std::size_t kErrorChars = 150;
constexpr std::size_t kDescriptionCasesNamed = 3;
constexpr int kTrapsShown = 3;

// The cast is needed because slice positions are signed; the limits passed in this code are small
// enough to fit.
std::string first_chars(std::string_view text, std::size_t count) {
  return py::slice(text, 0, static_cast<std::int64_t>(count));
}

// Only a truly empty text becomes "N/A"; one made of spaces is kept as it is.
std::string or_na(std::string_view text) { return text.empty() ? std::string("N/A") : std::string(text); }

// The first `count` cases' task contexts ("N/A" for an empty one), "; "-joined.
std::string task_list(const std::vector<core::ExecutionAnalysis>& cases, std::size_t count) {
  std::vector<std::string> tasks;
  for (std::size_t i = 0; i < cases.size() && i < count; ++i) tasks.push_back(or_na(cases[i].task_context));
  return py::join("; ", tasks);
}

// Builds the one-element list that stands for "nothing new", so callers receive the same type as
// for real candidates.
std::vector<std::string> alone(const std::string& text) { return std::vector<std::string>(1, text); }

}  // namespace

VariantForge::VariantForge(velk::llm::ChatModelPtr llm) : _llm(std::move(llm)) {}

bool VariantForge::_may_generate_content(const core::SkillRecord& skill) const {
  if (!_llm) {
    logger().warning("No LLM configured for VariantForge");
    return false;
  }
  // The prompt shows the content whole, so the model can return it whole; a
  // longer one would yield candidates without the part it never saw.
  const std::size_t content_chars = py::len(skill.content);
  // The test is strict, so content of exactly the maximum length is accepted. The prompt builders
  // cut at the same constant, which means they remove nothing from content that passed here; the
  // two limits must stay equal.
  if (content_chars > MAX_SKILL_CONTENT_CHARS) {
    logger().warningf("Skill content too long for variant generation (%d chars > %d). Returning original.",
                      content_chars, MAX_SKILL_CONTENT_CHARS);
    return false;
  }
  return true;
}

// The arguments are taken by value so that the coroutine owns them across its suspension, even if
// the caller's own objects are gone by then.
velk::Awaitable<std::vector<std::string>> VariantForge::generate_variants(core::SkillRecord skill,
                                                                          std::string feedback,
                                                                          std::string trajectory, int num_variants,
                                                                          std::string constraints) {
  // This runs before the prompt is built, so a skill that is turned away gets its own content back
  // even if one of its traps would make the builder throw.
  if (!_may_generate_content(skill)) co_return alone(skill.content);
  std::string prompt = _build_variant_prompt(skill, feedback, trajectory, constraints);
  std::vector<std::string> variants = co_await _generate_concurrent(std::move(prompt), num_variants, "variant");
  // Also reached when num_variants is zero or negative, since no call is then made. The fan-out
  // step has already logged its own warning, so this case leaves two lines in the log.
  if (variants.empty()) {
    logger().warning("All variant generations failed. Returning original.");
    co_return alone(skill.content);
  }
  co_return variants;
}

velk::Awaitable<std::vector<std::string>> VariantForge::generate_variants_from_evidence(
    core::SkillRecord skill, core::SkillEvidenceGroup evidence, int num_variants, std::string constraints) {
  if (!_may_generate_content(skill)) co_return alone(skill.content);
  std::string prompt = _build_evidence_prompt(skill, evidence, constraints);
  std::vector<std::string> variants =
      co_await _generate_concurrent(std::move(prompt), num_variants, "evidence_variant");
  if (variants.empty()) {
    logger().warning("All evidence variant generations failed. Returning original.");
    co_return alone(skill.content);
  }
  co_return variants;
}

// There is no length check here because the prompt takes only the start of the content. The
// evidence is read through the pointer while the prompt is built and is not copied.
velk::Awaitable<std::vector<std::string>> VariantForge::generate_description_variants(
    core::SkillRecord skill, const core::SkillEvidenceGroup* evidence, int num_variants) {
  if (!_llm) {
    logger().warning("No LLM configured for VariantForge");
    co_return alone(skill.description);
  }
  std::string prompt = _build_description_prompt(skill, evidence);
  // An empty list is passed on as it is, so the caller can tell "no candidate" from an unchanged
  // description.
  co_return co_await _generate_concurrent(std::move(prompt), num_variants, "desc_variant");
}

velk::Awaitable<std::vector<std::string>> VariantForge::_generate_concurrent(std::string prompt, int num_variants,
                                                                             std::string label) const {
  // Every call reads the same prompt; each only appends its suffix.
  const auto shared_prompt = std::make_shared<const std::string>(std::move(prompt));
  std::vector<velk::Awaitable<std::string>> calls;
  // The calls are collected first and awaited together below; a num_variants of zero or less
  // leaves the list empty.
  for (int i = 0; i < num_variants; ++i) calls.push_back(_generate_one(shared_prompt, label, i));

  std::vector<std::string> results;
  if (!calls.empty()) {
    // Each call settles its own failure, so only a cancellation ends the
    // gather early; it then cancels every call still out.
    results = co_await velk::gather(std::move(calls));
  }
  std::vector<std::string> selected;
  // Failed calls and blank replies both fall out here. Survivors keep their order but not their
  // index: if calls 0 and 2 succeed and 1 fails, they end up at positions 0 and 1. Equal
  // candidates are not merged, and the text itself is moved on unchanged.
  for (std::string& result : results) {
    if (!py::strip_view(result).empty()) selected.push_back(std::move(result));
  }
  if (selected.empty()) logger().warningf("All %s generations failed. Returning empty.", label);
  co_return selected;
}

velk::Awaitable<std::string> VariantForge::_generate_one(std::shared_ptr<const std::string> prompt,
                                                         std::string label, int index) const {
  std::exception_ptr error;
  // The try covers everything from composing the message to cleaning the reply, so an error at any
  // of these steps costs this variant alone.
  try {
    std::string text = *prompt;
    text += "\n\nProduce variant #";
    // Numbering starts at zero, so three variants are asked for as #0, #1 and #2.
    text += std::to_string(index);
    text += " with a distinct approach if possible.";
    velk::llm::MessageList messages;
    messages.push_back(velk::llm::human(Json(std::move(text))));
    std::shared_ptr<velk::llm::AIMessage> reply = co_await _llm->ainvoke(std::move(messages));
    // Thrown into this function's own handler, so a missing reply is logged and dropped like any
    // other failure.
    if (!reply) throw velk::TypeError("the model gave no reply");
    // A list of blocks is no reply text; reading it as "" would hide the failure.
    if (!reply->content_is_text()) {
      throw velk::TypeError(std::string("reply content must be a text, not ") + reply->content.type_name());
    }
    // The text check above must come first, as this reads the content as a string. The result is a
    // new string and does not depend on the reply staying alive.
    co_return _extract_content(reply->content.get_ref<const std::string&>());
  } catch (...) {
    error = std::current_exception();
  }
  // Must come before the logging: otherwise a cancellation would be reported as a model error and
  // turned into an empty result, and the operation would carry on.
  velk::rethrow_if_cancelled(error);
  logger().errorf("Failed to generate %s %d: %s", label, index, velk::error_message(error));
  co_return std::string();
}

// ------------------------------------------------------------------ prompts --

std::string VariantForge::_build_variant_prompt(const core::SkillRecord& skill, std::string_view feedback,
                                                std::string_view trajectory, std::string_view constraints) const {
  // The tag counts only at the very first character. "[PREFERENCE] use tabs " becomes the
  // preference "use tabs", while the same text with a leading space is treated as an error report
  // and keeps its tag.
  const bool is_preference = py::startswith(feedback, kPreferencePrefix);
  const std::string clean_feedback =
      is_preference ? py::strip(feedback.substr(kPreferencePrefix.size())) : std::string(feedback);

  std::vector<std::string> sections;
  sections.emplace_back("You are an expert AI agent skill optimizer.");
  sections.push_back("Skill Name: " + skill.name);
  sections.push_back("\nReason for Optimization / Error:\n" + clean_feedback);
  if (!trajectory.empty()) sections.push_back("\nExecution Trajectory:\n" + std::string(trajectory));
  sections.emplace_back(detail::EDITING_PRINCIPLES);
  sections.emplace_back(detail::HARD_CONSTRAINTS);
  sections.emplace_back(detail::CONSERVATIVE_EDITING);
  // Exactly one of the two blocks is used: a style wish is embedded in the skill, whereas an error
  // is first classified by cause.
  sections.emplace_back(is_preference ? detail::PREFERENCE_EMBEDDING : detail::FAILURE_ATTRIBUTION);
  std::string traps_section = _build_traps_section(skill);
  if (!traps_section.empty()) sections.push_back(std::move(traps_section));
  if (!constraints.empty()) {
    sections.push_back("\n## Historical Constraints (MUST obey or rejection is guaranteed)\n" +
                       std::string(constraints));
  }
  sections.push_back("\nCurrent Skill Content:\n" + first_chars(skill.content, MAX_SKILL_CONTENT_CHARS));
  sections.emplace_back(detail::STRUCTURED_OUTPUT);
  // Sections are separated by a blank line; those that begin with a newline of their own get one
  // more.
  return py::join("\n\n", sections);
}

std::string VariantForge::_build_evidence_prompt(const core::SkillRecord& skill,
                                                 const core::SkillEvidenceGroup& evidence,
                                                 std::string_view constraints) const {
  std::vector<std::string> sections;
  sections.emplace_back("You are an expert AI agent skill optimizer.");
  sections.push_back("Skill Name: " + skill.name);
  // The rate is scaled from a fraction to a percentage, so 0.75 is shown as "75.0%"; the doubled
  // percent sign in the format prints one.
  const std::vector<Json> rate_args{Json(evidence.evidence_success_rate() * 100.0)};
  sections.push_back("Evidence Success Rate: " + py::percent_format("%.1f%%", rate_args) + " (" +
                     std::to_string(evidence.success_cases.size()) + " success / " +
                     std::to_string(evidence.failure_cases.size()) + " failure)");

  if (!evidence.success_cases.empty()) {
    std::vector<std::string> lines;
    // The list stops at five but the heading gives the full count, so with 12 successes the model
    // reads "12 total" above five tasks.
    for (std::size_t i = 0; i < evidence.success_cases.size() && i < kCasesListed; ++i) {
      lines.push_back("- Task: " + or_na(evidence.success_cases[i].task_context));
    }
    sections.push_back("## WORKING SCENARIOS (" + std::to_string(evidence.success_cases.size()) +
                       " total)\nThese work correctly. Your fix MUST NOT break them:\n" + py::join("\n", lines));
  }
  if (!evidence.failure_cases.empty()) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < evidence.failure_cases.size() && i < kCasesListed; ++i) {
      const core::ExecutionAnalysis& c = evidence.failure_cases[i];
      // The error is shortened before the empty check, so a case without a message shows "N/A" and
      // a long one shows its first 150 characters.
      lines.push_back("- Task: " + or_na(c.task_context) + " | Error: " + or_na(first_chars(c.error_message, kErrorChars)));
    }
    sections.push_back("## FAILING SCENARIOS (" + std::to_string(evidence.failure_cases.size()) +
                       " total)\nThese need fixing:\n" + py::join("\n", lines));
  }
  if (!evidence.common_error_patterns.empty()) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < evidence.common_error_patterns.size() && i < kPatternsListed; ++i) {
      lines.push_back("- " + evidence.common_error_patterns[i]);
    }
    sections.push_back("## COMMON ERROR PATTERNS\n" + py::join("\n", lines));
  }

  sections.emplace_back(detail::EDITING_PRINCIPLES);
  sections.emplace_back(detail::HARD_CONSTRAINTS);
  sections.emplace_back(detail::CONSERVATIVE_EDITING);
  // Evidence carries no preference tag, so this prompt always uses the failure block.
  sections.emplace_back(detail::FAILURE_ATTRIBUTION);
  std::string traps_section = _build_traps_section(skill);
  if (!traps_section.empty()) sections.push_back(std::move(traps_section));
  if (!constraints.empty()) sections.push_back("\n## Historical Constraints (MUST obey)\n" + std::string(constraints));
  sections.push_back("\nCurrent Skill Content:\n" + first_chars(skill.content, MAX_SKILL_CONTENT_CHARS));
  sections.emplace_back(detail::STRUCTURED_OUTPUT);
  return py::join("\n\n", sections);
}

std::string VariantForge::_build_description_prompt(const core::SkillRecord& skill,
                                                    const core::SkillEvidenceGroup* evidence) const {
  std::vector<std::string> sections;
  sections.emplace_back(detail::DESCRIPTION_SYSTEM);
  sections.push_back("Skill Name: " + skill.name);
  sections.push_back("Current Description: " + skill.description);
  sections.push_back("Skill Content (for context):\n" + first_chars(skill.content, kDescriptionContentChars));
  // The pointer is tested before it is used; without evidence, or with an empty side, the matching
  // section is left out.
  if (evidence && !evidence->success_cases.empty()) {
    sections.push_back("Scenarios where this skill works: " +
                       task_list(evidence->success_cases, kDescriptionCasesNamed));
  }
  if (evidence && !evidence->failure_cases.empty()) {
    sections.push_back("Scenarios where this skill was wrongly matched: " +
                       task_list(evidence->failure_cases, kDescriptionCasesNamed));
  }
  return py::join("\n\n", sections);
}

std::string VariantForge::_build_traps_section(const core::SkillRecord& skill) {
  const std::vector<Json> traps = skill.get_high_severity_traps(kTrapsShown);
  // The empty string tells both content builders to leave the section out, heading included.
  if (traps.empty()) return "";
  std::vector<std::string> lines;
  for (const Json& trap : traps) {
    // Applies only when the key is absent, giving "[MEDIUM]". A stored null is present but not a
    // text, so it throws below.
    std::string severity = "medium";
    if (auto it = trap.find("severity"); it != trap.end()) {
      if (!it->is_string()) {
        throw velk::TypeError(std::string("'severity' must be a text, not ") + it->type_name());
      }
      severity = it->get<std::string>();
    }
    // A stored null reads as the empty text; any other value as Python writes it.
    std::string description;
    if (auto it = trap.find("description"); it != trap.end() && !it->is_null()) description = py::str(*it);
    lines.push_back("- [" + py::upper(severity) + "] " + description);
  }
  return "## Known Traps (avoid these pitfalls)\n" + py::join("\n", lines);
}

std::string VariantForge::_extract_content(std::string_view llm_output) {
  std::string_view text = py::strip_view(llm_output);
  // Both ends must be fenced. A reply that opens with a fence but has an edit summary after the
  // closing one is returned trimmed, with its fences still in it.
  if (!py::startswith(text, "```") || !py::endswith(text, "```")) return std::string(text);
  std::vector<std::string> lines = py::split(text, std::string_view("\n"));
  lines.erase(lines.begin());  // the opening fence, whatever follows it on its line
  // The emptiness test matters for a reply that is just "```": its only line is already gone, and
  // the result is "", which the fan-out step drops. In the usual case, "```md", "A" and "```" on
  // three lines give "A".
  if (!lines.empty() && py::startswith(lines.back(), "```")) lines.pop_back();
  return py::strip(py::join("\n", lines));
}

}  // namespace velk_agent_harness::agent::skills::evolution::pipeline
