/*
 * Turns a conversation trajectory into a verdict on whether it holds something worth keeping. The
 * inputs are filled into a prompt template, the model answers once in the form of a scored rubric,
 * and the verdict comes from fixed thresholds followed by a check that the texts needed for the
 * claimed kind are present. The same record schema serves both directions: it describes the reply
 * to the model and validates what comes back. Errors in the model call are caught and sorted into
 * cancellation, a "nothing" verdict found in the error text, and real failure.
 */
#include "velk_agent_harness/agent/skills/evolution/review/reviewer.hpp"

#include <array>
#include <exception>
#include <utility>

#include "velk/errors.hpp"
#include "velk/logging.hpp"
#include "velk/py.hpp"
#include "velk_agent_harness/utils/logger_utils.hpp"

namespace velk_agent_harness::agent::skills::evolution::review {

namespace py = velk::py;
using velk::Json;

namespace {

velk::Logger& logger() {
  static velk::Logger& log = utils::logger_utils::get_agent_logger(
      "velk_agent_harness.agent.skills.evolution.review.reviewer");
  return log;
}

// One threshold for the total and the three gating scores; equal passes.
constexpr double kAcceptThreshold = 0.6;

// These names must match the optional texts in record_schema. A text field added there but not
// here keeps the plain form that record_schema gives it, without the null branch that json_schema
// writes.
constexpr std::array<std::string_view, 6> kOptionalFields = {
    "content", "skill_name", "skill_description", "trigger_condition", "skill_steps", "patch_content"};

velk::FieldRules score(std::string_view description) {
  return {.description = description, .required = true, .minimum = 0, .maximum = 1};
}

// The field trimmed; "" for none.
std::string trimmed(const std::optional<std::string>& field) { return field ? py::strip(*field) : std::string(); }

// Model text inside a composed log line: control characters escaped, so a
// reply cannot forge log lines; a "%" stays as it is.
std::string outside(std::string_view text) { return velk::escape_log_text(text); }

SkillReviewResult no_value() { return SkillReviewResult{.has_value = false}; }

// Steps after a reply came back: the thresholds, then the dispatch on its kind.
SkillReviewResult judge(const SkillExtractionRubric& rubric) {
  const double total = rubric.total_score();
  // The total alone is not enough, because a weighted sum can hide one bad score: with
  // anti_pattern_score at 0.5 and the other nine at 1.0 the total is about 0.95, yet the finding
  // is rejected. The other six scores count through the total, so one of them may be low. A
  // "nothing" verdict wins over high scores.
  if (rubric.result_type == "nothing" || total < kAcceptThreshold ||
      rubric.anti_fragmentation_score < kAcceptThreshold ||
      rubric.sandbox_compatibility_score < kAcceptThreshold || rubric.anti_pattern_score < kAcceptThreshold) {
    logger().info(" Skill review: nothing valuable found or rejected by Rubric (Score: " + py::fixed(total, 2) +
                  "). Reason: " + outside(rubric.reasoning));
    return no_value();
  }

  if (rubric.result_type == "semantic_memory") {
    // Trimming comes before the test, so content made of blanks alone is discarded like missing
    // content, and what is kept has no blanks around it.
    std::string content = trimmed(rubric.content);
    if (content.empty()) {
      logger().warning(" Skill review: semantic_memory has empty content, discarding");
      return no_value();
    }
    logger().info(" Skill review: found semantic memory (Score: " + py::fixed(total, 2) + ")");
    return SkillReviewResult{.has_value = true, .result_type = "semantic_memory", .content = std::move(content)};
  }
  if (rubric.result_type == "skill_draft") {
    std::string name = trimmed(rubric.skill_name);
    std::string steps = trimmed(rubric.skill_steps);
    if (name.empty() || steps.empty()) {
      logger().warning(" Skill review: skill_draft missing name or steps, discarding");
      return no_value();
    }
    logger().info(" Skill review: found skill draft (Score: " + py::fixed(total, 2) + ")");
    // Name and steps are required, the other two texts are not: if the model left them out,
    // trimmed() makes them empty texts, so to_dict shows "" for them and not null.
    return SkillReviewResult{.has_value = true,
                             .result_type = "skill_draft",
                             .skill_name = std::move(name),
                             .skill_description = trimmed(rubric.skill_description),
                             .trigger_condition = trimmed(rubric.trigger_condition),
                             .skill_steps = std::move(steps)};
  }
  if (rubric.result_type == "skill_patch") {
    std::string name = trimmed(rubric.skill_name);
    std::string patch = trimmed(rubric.patch_content);
    if (name.empty() || patch.empty()) {
      logger().warning(" Skill review: skill_patch missing name or patch_content, discarding");
      return no_value();
    }
    // The name is model text and is therefore escaped for the log, while the result keeps it as
    // trimmed. The line has to be written before the return below moves the name away.
    logger().info(" Skill review: found skill patch for " + outside(name) + " (Score: " + py::fixed(total, 2) + ")");
    return SkillReviewResult{
        .has_value = true, .result_type = "skill_patch", .skill_name = std::move(name), .patch_content = std::move(patch)};
  }
  // The schema admits four kinds, and the branches above deal with each of them, so this is
  // reached by a rubric that was filled in without validation, or after a new choice is added to
  // the schema without a branch here.
  logger().warningf("Skill review: unknown result type '%s'", rubric.result_type);
  return no_value();
}

}  // namespace

// ------------------------------------------------------------------ rubric --

double SkillExtractionRubric::total_score() const noexcept {
  // Written out in field order: the sum is added left to right, as the
  // thresholds' edge values (0.6000000000000001) depend on.
  return structure_score * 0.05 + workflow_clarity_score * 0.15 + failure_mode_score * 0.15 +
         anti_pattern_score * 0.1 + human_in_loop_score * 0.05 + resource_integration_score * 0.05 +
         anti_fluff_score * 0.1 + anti_fragmentation_score * 0.1 + sandbox_compatibility_score * 0.15 +
         multi_agent_isolation_score * 0.1;
}

// Built on the first call and then shared, so the returned reference stays valid for later
// callers. The descriptions are part of what the model reads, so rewording one changes the
// instructions it gets. A name or choice changed here must also be changed where the code compares
// or looks it up: judge() for the kinds, kOptionalFields for the optional texts.
const velk::RecordSchema<SkillExtractionRubric>& SkillExtractionRubric::record_schema() {
  using R = SkillExtractionRubric;
  static const auto schema =
      velk::RecordSchema<R>("SkillExtractionRubric", "Class-First 10-Dim Rubric for skill extraction from trajectories.")
      .field("structure_score", &R::structure_score,
             score("Score (0.0-1.0): Frontmatter quality and structured format."))
      .field("workflow_clarity_score", &R::workflow_clarity_score,
             score("Score (0.0-1.0): Clarity of execution steps and parameters. Must be actionable."))
      .field("failure_mode_score", &R::failure_mode_score,
             score("Score (0.0-1.0): Explicit encoding of failure modes (if-then recovery branches). Low score if "
                   "no error recovery is documented."))
      .field("anti_pattern_score", &R::anti_pattern_score,
             score("Score (0.0-1.0): Clear negative examples and blacklists (what NOT to do)."))
      .field("human_in_loop_score", &R::human_in_loop_score,
             score("Score (0.0-1.0): Safe checkpoints for dangerous operations. Uses explicit visual markers."))
      .field("resource_integration_score", &R::resource_integration_score,
             score("Score (0.0-1.0): Proper use of artifacts, files, and scripts without hallucinated resources."))
      .field("anti_fluff_score", &R::anti_fluff_score,
             score("Score (0.0-1.0): Free of AI-fluff words, concise and strict. No 'suggest' or 'maybe'."))
      .field("anti_fragmentation_score", &R::anti_fragmentation_score,
             score("Score (0.0-1.0): Generalizable, does not hardcode specific paths/names. Not specific to today's "
                   "task only."))
      .field("sandbox_compatibility_score", &R::sandbox_compatibility_score,
             score("Score (0.0-1.0): Sandbox-safe. Does not assume external global credentials or break out of "
                   "workspace."))
      .field("multi_agent_isolation_score", &R::multi_agent_isolation_score,
             score("Score (0.0-1.0): Safe for shared usage, specifies targeted Agent_ID constraints or avoids "
                   "polluting other agents' scopes."))
      .field("reasoning", &R::reasoning, {.description = "Detailed explanation for the scores.", .required = true})
      .field("result_type", &R::result_type,
             {.description = "The type of extraction to perform based on the scores. If total score is low, choose "
                             "'nothing'.",
              .required = true,
              .choices = {"nothing", "semantic_memory", "skill_draft", "skill_patch"}})
      .field("content", &R::content, {.description = "For semantic_memory: The factual statement."})
      .field("skill_name", &R::skill_name, {.description = "For skill_draft or skill_patch: The name of the skill."})
      .field("skill_description", &R::skill_description, {.description = "For skill_draft: Brief description."})
      .field("trigger_condition", &R::trigger_condition, {.description = "For skill_draft: When should this be used."})
      .field("skill_steps", &R::skill_steps, {.description = "For skill_draft: Step-by-step guide or code snippet."})
      .field("patch_content", &R::patch_content, {.description = "For skill_patch: DIFF patch blocks."});
  return schema;
}

Json SkillExtractionRubric::json_schema() {
  Json schema = record_schema().json_schema();
  for (std::string_view name : kOptionalFields) {
    Json& property = schema["properties"][std::string(name)];
    // The replacement is built apart from the property, because its description is read from the
    // old entry, which the last line of the loop overwrites.
    Json shown = Json::object();
    shown["anyOf"] = Json::array({Json::object({{"type", "string"}}), Json::object({{"type", "null"}})});
    shown["default"] = nullptr;
    shown["description"] = property["description"];
    property = std::move(shown);
  }
  return schema;
}

// ------------------------------------------------------------------ result --

Json SkillReviewResult::to_dict() const {
  // Keeps none and empty apart: a field that was not set becomes null, an empty text stays "".
  // Keys are written for unset fields too, so a reader finds the same set of keys whatever the
  // review found.
  const auto value = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json d = Json::object();
  d["has_value"] = has_value;
  d["type"] = value(result_type);
  d["content"] = value(content);
  d["skill_name"] = value(skill_name);
  d["skill_description"] = value(skill_description);
  d["trigger_condition"] = value(trigger_condition);
  d["skill_steps"] = value(skill_steps);
  d["patch_content"] = value(patch_content);
  d["user_id"] = value(user_id);
  d["agent_id"] = value(agent_id);
  d["chat_id"] = value(chat_id);
  return d;
}

// ------------------------------------------------------------------ review --

namespace detail {

// Copies the template up to the next "{", then appends the value whose placeholder starts there
// and goes on behind that placeholder. The search runs over the template and not over the output,
// so a trajectory that contains the text "{active_skills}" appears in the prompt just as it is.
std::string fill_review_prompt(std::string_view original_goal, std::string_view active_skills,
                               std::string_view all_skills_catalog, std::string_view trajectory_skeleton) {
  const std::pair<std::string_view, std::string_view> values[] = {
      {"{original_goal}", original_goal},
      {"{active_skills}", active_skills},
      {"{all_skills_catalog}", all_skills_catalog},
      {"{trajectory_skeleton}", trajectory_skeleton},
  };
  const std::string_view tmpl = REVIEW_PROMPT_TEMPLATE;
  std::string out;
  std::size_t pos = 0;
  while (pos < tmpl.size()) {
    const std::size_t open = tmpl.find('{', pos);
    if (open == std::string_view::npos) break;
    out.append(tmpl.substr(pos, open - pos));
    pos = open;
    bool replaced = false;
    for (const auto& [placeholder, value] : values) {
      // Near the end of the template substr gives a shorter piece instead of failing, and a
      // shorter piece cannot equal the placeholder.
      if (tmpl.substr(open, placeholder.size()) == placeholder) {
        out.append(value);
        pos = open + placeholder.size();
        replaced = true;
        break;
      }
    }
    // A brace that starts no known placeholder is copied as text. Moving on by one character is
    // what keeps the loop from finding the same brace again without end.
    if (!replaced) out.push_back(tmpl[pos++]);
  }
  out.append(tmpl.substr(pos));
  return out;
}

}  // namespace detail

velk::Awaitable<std::optional<SkillReviewResult>> review_trajectory_with_llm(std::string trajectory_skeleton,
                                                                             velk::llm::ChatModelPtr llm,
                                                                             ReviewOptions options) {
  std::string active_skills_str = "None";
  // An empty list is shown like a missing one, as "None", so that no section of the prompt is
  // blank. Two skills a and b become the lines "- a" and "- b".
  if (options.active_skills && !options.active_skills->empty()) {
    std::vector<std::string> lines;
    for (const std::string& name : *options.active_skills) lines.push_back("- " + name);
    active_skills_str = py::join("\n", lines);
  }
  const std::string catalog_str = options.all_skills_catalog && !options.all_skills_catalog->empty()
                                      ? *options.all_skills_catalog
                                      : std::string("None");
  const std::string goal_str = options.original_goal && !options.original_goal->empty()
                                   ? *options.original_goal
                                   : std::string("Not explicitly provided.");
  std::string prompt = detail::fill_review_prompt(goal_str, active_skills_str, catalog_str, trajectory_skeleton);

  std::optional<SkillReviewResult> result;
  std::exception_ptr error;
  try {
    // Thrown inside the try so that a missing model takes the same path as a failed call: it is
    // logged as an error and the caller gets an empty optional, not an exception.
    if (!llm) throw velk::ValueError("no chat model given");
    const auto structured_llm = llm->with_structured_output<SkillExtractionRubric>();
    std::optional<SkillExtractionRubric> rubric = co_await structured_llm.ainvoke(std::move(prompt));
    if (!rubric) {
      logger().warning("Skill review: LLM returned None for structured output");
      result = no_value();
    } else {
      result = judge(*rubric);
    }
  } catch (...) {
    // Catches everything, cancellation included, and just keeps the error; it is sorted out after
    // the handler. An exception thrown by judge() ends up here as well.
    error = std::current_exception();
  }
  if (!error) co_return result;

  // Has to come before the message is examined, or a cancelled review would be logged and returned
  // as a failed one.
  velk::rethrow_if_cancelled(error);
  // The error is searched as plain text for the verdict in two spellings, JSON with double quotes
  // and Python's dict form with single quotes. The match is exact, including the one space after
  // the colon.
  const std::string error_msg = velk::error_message(error);
  // A reply rejected by validation still shows what the model sent; a
  // "nothing" verdict in it is a review that found nothing, not a failure.
  if (py::contains(error_msg, R"("result_type": "nothing")") || py::contains(error_msg, "'result_type': 'nothing'")) {
    logger().info("Skill review: LLM judged nothing valuable (partial output)");
    co_return no_value();
  }
  logger().errorf("Skill review: LLM invocation failed - %s", error_msg);
  co_return std::nullopt;
}

}  // namespace velk_agent_harness::agent::skills::evolution::review
