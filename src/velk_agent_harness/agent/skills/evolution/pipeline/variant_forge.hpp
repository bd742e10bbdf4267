// [INPUT]
// - SkillRecord, SkillEvidenceGroup (core.types): the skill and its pooled
//   execution evidence.
// - MAX_SKILL_CONTENT_CHARS (safety.guard): the largest content the forge
//   asks variants for, shown to the model whole.
//
// [OUTPUT]
// - VariantForge: generates candidate versions of a skill from an error trace
//   or aggregated evidence.
//
// [POS]
// The variant forge of skill evolution.
//
// One prompt per operation, sent once per requested variant with the suffix
// "\n\nProduce variant #<i> with a distinct approach if possible."; all calls
// are in flight together, on the one model the forge holds. Each candidate is
// a complete new text (the whole skill content, or the whole description),
// cleaned of an outer code fence; an edit-summary block the model appends
// stays in it for the caller to separate. The forge selects nothing and
// stores nothing: its caller compares the candidates.
//
// Failures: a failed or unusable call (an error, a reply whose content is not
// a text) costs that variant only and logs one error line; a blank reply is
// dropped silently. A prompt builder's error (a trap whose "severity" is not
// a text) reaches the caller before any call is made. Cancelling an operation
// cancels every call still out and logs nothing. There is no cap on
// `num_variants` and no time-out of the forge's own: a deadline is the
// caller's, through cancellation.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velk/async.hpp"
#include "velk/llm/chat_model.hpp"
#include "velk_agent_harness/agent/skills/evolution/core/types.hpp"
#include "velk_agent_harness/agent/skills/evolution/safety/guard.hpp"

namespace velk_agent_harness::agent::skills::evolution::pipeline {

namespace detail {

// The fixed prompt blocks. The first six serve the two content prompts, the
// last one the description prompt.
inline constexpr std::string_view EDITING_PRINCIPLES = R"(## Editing Principles
- Treat the CURRENT skill as the source of truth.
- Default to targeted edits, not rewrites.
- If multiple evidence points to the same section being wrong, edit that section.
- For corner-case failures, add missing checks without changing unrelated sections.
- When fixing missing environment dependencies, write idempotent shell commands (e.g., `if ! command -v jq &> /dev/null; then sudo apt-get update && sudo apt-get install -y jq; fi`) instead of unconditionally running installation commands.
- Preserve original structure, heading order, terminology, and effective guidance.
- If the skill contains concrete API details (endpoints, ports, schemas) that are factually correct, KEEP them even if the agent misused them.)";

inline constexpr std::string_view HARD_CONSTRAINTS = R"(## Hard Constraints
- Do NOT change API contracts, ports, endpoints, output paths, or payload formats unless evidence clearly shows they have changed.
- Do NOT remove core capabilities or tool-usage examples unrelated to failures.
- Do NOT turn the skill into a different skill with a different purpose.
- Do NOT rewrite the whole skill from scratch.
- Do NOT impose a new template or section structure unless evidence requires it.
- Do NOT add generic best-practice guidance (retry logic, caching, rate-limits) that the agent should handle on its own.)";

inline constexpr std::string_view CONSERVATIVE_EDITING = R"(## Conservative Editing
- Preserve existing section headings and ordering.
- If a successful execution supports a section, leave it untouched.
- Prefer tightening an existing section over adding a brand-new one.
- New checklist items must be short and tied to observed failures.)";

inline constexpr std::string_view FAILURE_ATTRIBUTION = R"(## Failure Attribution
Before editing, classify the failure root cause:
- **Skill problem** (wrong/missing/misleading guidance) → edit the skill.
- **Agent problem** (misuse, context overflow, not reading skill) → do NOT bloat the skill with agent-runtime advice. If the skill already contains correct info that the agent ignored, that is an AGENT problem.
- **Environment problem** (API instability, network, docker quirks) → add a brief note about the instability. Do NOT turn the skill into a retry tutorial.
When in doubt, prefer skipping over a speculative edit.)";

inline constexpr std::string_view PREFERENCE_EMBEDDING = R"(## User Preference Embedding
The user expressed a STYLE/FORMAT/WORKFLOW preference (frustration signal).
This is NOT a factual correction — it's about HOW you perform tasks.
- Embed the preference as a durable constraint in the skill body.
- Place it in the most relevant existing section, or add a brief "User Preferences" section if no existing section fits.
- Use imperative language: "Always X" / "Never Y" / "Prefer X over Y".
- Keep it concise (1-2 sentences max per preference).
- Do NOT remove existing correct guidance — ADD the preference alongside it.
- The preference must be phrased generically enough to apply across sessions, not tied to a specific one-time request.)";

inline constexpr std::string_view STRUCTURED_OUTPUT = R"(## Output Requirements
Output the updated skill content directly (no markdown fences wrapping).
After the content, append a JSON block on a new line starting with `---EDIT_SUMMARY---`:
```
---EDIT_SUMMARY---
{"preserved_sections": ["..."], "changed_sections": ["..."], "notes": "..."}
```)";

inline constexpr std::string_view DESCRIPTION_SYSTEM = R"(You are a skill description optimizer. Your ONLY task is to rewrite the skill's description for more precise triggering. Do NOT change the skill body content.

A good description must include:
- "Use when: ..." conditions (specific triggering contexts)
- "NOT for: ..." exclusion conditions (prevent false matches)
- 2-4 sentences, concise and unambiguous.

Output ONLY the new description text. Nothing else.)";

}  // namespace detail

class VariantForge {
 public:
  // `llm` may be null: every operation then returns its fallback at once,
  // after the warning "No LLM configured for VariantForge". The model must
  // accept concurrent calls. The forge must outlive its operations.
  explicit VariantForge(velk::llm::ChatModelPtr llm = nullptr);

  // Fixed or derived contents of `skill` from `feedback` (an error message,
  // or the user's feedback; "[PREFERENCE]" at its very start marks a style
  // preference), the execution `trajectory` and the `constraints` of earlier
  // rejections. The candidates in index order; the skill's content alone
  // when there is no model, when the content is longer than the guard's
  // MAX_SKILL_CONTENT_CHARS (no call is made), or when no candidate
  // survives.
  velk::Awaitable<std::vector<std::string>> generate_variants(core::SkillRecord skill, std::string feedback,
                                                              std::string trajectory, int num_variants = 3,
                                                              std::string constraints = "");

  // Fixed contents of `skill` from its pooled success and failure evidence;
  // results and fallbacks as generate_variants.
  velk::Awaitable<std::vector<std::string>> generate_variants_from_evidence(core::SkillRecord skill,
                                                                            core::SkillEvidenceGroup evidence,
                                                                            int num_variants = 3,
                                                                            std::string constraints = "");

  // New descriptions of `skill`, from where it worked and where it was
  // wrongly matched (`evidence`, optional; when given it must stay alive
  // until the operation ends). The skill's description alone when there is
  // no model; an empty list when no candidate survives.
  velk::Awaitable<std::vector<std::string>> generate_description_variants(
      core::SkillRecord skill, const core::SkillEvidenceGroup* evidence = nullptr, int num_variants = 3);

  // --- the class's own steps, public for their tests -----------------------

  // Whether content variants can be asked for: a model is configured and the
  // content fits the prompt; logs the warning why not otherwise.
  bool _may_generate_content(const core::SkillRecord& skill) const;

  // One call per index 0 .. num_variants-1, all in flight together; the
  // usable replies in index order. Logs "All %s generations failed.
  // Returning empty." with `label` when none is usable.
  velk::Awaitable<std::vector<std::string>> _generate_concurrent(std::string prompt, int num_variants,
                                                                 std::string label) const;

  // The prompts. Pure: they read the records, change nothing, log nothing.
  // A trap whose "severity" is present but not a text throws
  // velk::TypeError.
  std::string _build_variant_prompt(const core::SkillRecord& skill, std::string_view feedback,
                                    std::string_view trajectory, std::string_view constraints = "") const;
  std::string _build_evidence_prompt(const core::SkillRecord& skill, const core::SkillEvidenceGroup& evidence,
                                     std::string_view constraints = "") const;
  std::string _build_description_prompt(const core::SkillRecord& skill,
                                        const core::SkillEvidenceGroup* evidence = nullptr) const;
  // "## Known Traps (avoid these pitfalls)" and one line per trap of the
  // skill's three most severe ones; "" when the skill has none.
  static std::string _build_traps_section(const core::SkillRecord& skill);

  // The reply trimmed; when it begins and ends with "```", its first line
  // and a last line that begins with "```" removed, and trimmed again.
  static std::string _extract_content(std::string_view llm_output);

 private:
  // One variant: the reply to prompt + suffix #index, cleaned; "" (after an
  // error line) when the call or its cleaning failed. Cancellation passes.
  velk::Awaitable<std::string> _generate_one(std::shared_ptr<const std::string> prompt, std::string label,
                                             int index) const;

  const velk::llm::ChatModelPtr _llm;
};

}  // namespace velk_agent_harness::agent::skills::evolution::pipeline
