// [INPUT]
// - BaseChatModel (velk::llm): the chat model of the one review call.
// - get_agent_logger (host logger_utils): the module logger.
//
// [OUTPUT]
// - review_trajectory_with_llm: reviews a pruned conversation trajectory.
// - SkillReviewResult: what a review found.
//
// [POS]
// Skill review engine: asks a cheap model whether a conversation trajectory
// holds reusable experience worth codifying as a skill or a semantic memory,
// scored against a weighted ten-dimension rubric.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/async.hpp"
#include "velk/json.hpp"
#include "velk/llm/chat_model.hpp"
#include "velk/record.hpp"

namespace velk_agent_harness::agent::skills::evolution::review {

// The model's structured reply: ten scores in [0, 1], its reasoning, the kind
// of finding and the texts that kind needs. A reply missing a required field
// (the first twelve), with a score outside [0, 1] or not a number, with a
// result_type outside the four texts (letter case counts) or with an
// optional field that is neither a text nor null is rejected whole; extra
// keys are ignored.
struct SkillExtractionRubric {
  double structure_score{};
  double workflow_clarity_score{};
  double failure_mode_score{};
  double anti_pattern_score{};
  double human_in_loop_score{};
  double resource_integration_score{};
  double anti_fluff_score{};
  double anti_fragmentation_score{};
  double sandbox_compatibility_score{};
  double multi_agent_isolation_score{};
  std::string reasoning;
  // "nothing", "semantic_memory", "skill_draft" or "skill_patch".
  std::string result_type;
  std::optional<std::string> content{};
  std::optional<std::string> skill_name{};
  std::optional<std::string> skill_description{};
  std::optional<std::string> trigger_condition{};
  std::optional<std::string> skill_steps{};
  std::optional<std::string> patch_content{};

  // The weighted sum of the ten scores (weights 0.05 to 0.15, summing to
  // 1.0), added left to right in field order with no rounding: every score
  // 1.0 gives 0.9999999999999999, every score 0.6 gives 0.6000000000000001.
  double total_score() const noexcept;

  // The fields, their rules and their descriptions; reads a reply.
  static const velk::RecordSchema<SkillExtractionRubric>& record_schema();
  // What the model is shown: record_schema()'s schema with the six optional
  // texts as {"anyOf": [string, null], "default": null}.
  static velk::Json json_schema();

  bool operator==(const SkillExtractionRubric&) const = default;
};

// What a review found. has_value is true for a semantic memory, a skill
// draft or a skill patch, and result_type then names which; the fields of
// the other kinds stay none. user_id, agent_id and chat_id are left for the
// caller to fill in.
struct SkillReviewResult {
  bool has_value;
  std::optional<std::string> result_type{};
  std::optional<std::string> content{};
  std::optional<std::string> skill_name{};
  std::optional<std::string> skill_description{};
  std::optional<std::string> trigger_condition{};
  std::optional<std::string> skill_steps{};
  std::optional<std::string> patch_content{};
  std::optional<std::string> user_id{};
  std::optional<std::string> agent_id{};
  std::optional<std::string> chat_id{};

  // A new map of eleven keys in this order: "has_value", "type" (for
  // result_type), "content", "skill_name", "skill_description",
  // "trigger_condition", "skill_steps", "patch_content", "user_id",
  // "agent_id", "chat_id"; none is null.
  velk::Json to_dict() const;

  bool operator==(const SkillReviewResult&) const = default;
};

// What the reviewer may know besides the trajectory.
struct ReviewOptions {
  // Names of the skills loaded or used in the conversation.
  std::optional<std::vector<std::string>> active_skills{};
  // A summary of all existing skills, written by the caller.
  std::optional<std::string> all_skills_catalog{};
  // The goal the conversation set out to reach.
  std::optional<std::string> original_goal{};
};

// Reviews `trajectory_skeleton` with one structured call to `llm`.
//
// Two "nothing"s are told apart: the optional itself is empty only when the
// review failed (the call or the handling of its reply raised, and its error
// held no "nothing" verdict; logged at error level, a null `llm` included),
// while a result whose has_value is false is a review that found nothing
// worth keeping (no reply, a "nothing" verdict, a score under 0.6 for the
// total, anti-fragmentation, sandbox compatibility or anti-pattern, a reply
// missing the texts its kind needs). So `r.has_value()` asks "did the review
// run?" and `r->has_value` "did it find something?".
//
// The model is asked exactly once; nothing is retried. The inputs go into
// the prompt whole. Cancellation passes through unlogged.
velk::Awaitable<std::optional<SkillReviewResult>> review_trajectory_with_llm(
    std::string trajectory_skeleton, velk::llm::ChatModelPtr llm, ReviewOptions options = ReviewOptions());

namespace detail {

// The whole review prompt; {original_goal}, {active_skills},
// {all_skills_catalog} and {trajectory_skeleton} are its only braces.
inline constexpr std::string_view REVIEW_PROMPT_TEMPLATE = R"(You are an expert software architect reviewing an Agent conversation trajectory to extract durable skills.

**Task**: Extract reusable Skills or Semantic Memory using our 10-Dimensional Sandbox-Ready Rubric.

**Original Goal**:
{original_goal}

**Active Skills Used in Session**:
{active_skills}

**All Available Skills (name — description)**:
{all_skills_catalog}

**Conversation Trajectory (Pruned)**:
{trajectory_skeleton}

**Instructions**:
1. Focus heavily on **non-trivial error recovery** and **if-then failure modes**. If the agent hit a bug and recovered, you MUST extract the failure context and the fallback action.
2. Evaluate using the 10-Dim Rubric:
   - Structure & Workflow Clarity (no ambiguous "suggest" or "maybe").
   - Failure Modes & Anti-patterns (explicitly state what NOT to do).
   - Human-in-the-Loop & Resource Integration.
   - Anti-fluff & Anti-fragmentation (must be generalizable).
   - Sandbox & Multi-Agent Compatibility (must not break sandbox bounds or pollute other agents).
3. **DO NOT CAPTURE** transient environment failures (e.g., "apt-get is missing", "network timed out") as permanent rules unless they represent a consistent fallback pattern (e.g., "always use pnpm instead of npm").
4. **NAMING CONSTRAINT**: For `skill_draft`, the name MUST be class-level, generalized, and lowercase with hyphens (e.g. `nextjs-pnpm-resilient-install`).
5. **PRIORITY ORDER**:
   a. **skill_patch** to a currently-loaded skill.
   b. **skill_patch** to an existing umbrella skill.
   c. **skill_draft** only when no existing skill covers it.
6. If the scores across the 10 dimensions are generally low (< 0.6 average) or if the skill is trivial, output `result_type: "nothing"`.

**Output Format**: Use the provided structured JSON schema.
)";

// The template with each placeholder replaced by its value in one
// left-to-right pass: braces inside a value are never read as placeholders.
std::string fill_review_prompt(std::string_view original_goal, std::string_view active_skills,
                               std::string_view all_skills_catalog, std::string_view trajectory_skeleton);

}  // namespace detail

}  // namespace velk_agent_harness::agent::skills::evolution::review
