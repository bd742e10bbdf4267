/*
 * Drives the trajectory review with a scripted chat model and checks what it sends, what it
 * returns and what it logs. A test queues a reply or an error on the model, runs the coroutine to
 * its end, then reads the recorded call and the captured log lines. The rubric schema and its
 * weighted total are also tested without a model. Two outcomes must stay apart throughout: an
 * empty optional means the review failed, while a result with has_value false means it ran and
 * found nothing worth keeping. The LogCapture has to exist before the review runs, or its lines
 * are missed.
 */
#include "velk_agent_harness/agent/skills/evolution/review/reviewer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/chat_model.hpp"
#include "fakes/log_capture.hpp"
#include "velk/async.hpp"
#include "velk/errors.hpp"
#include "velk/py.hpp"

namespace velk_agent_harness::agent::skills::evolution::review {
namespace {

using velk::Json;
using velk::LogLevel;
using velk::testing::LogCapture;
using velk::testing::ScriptedChatModel;
using Texts = std::vector<std::string>;

// The fields in order with the descriptions the model is shown.
const std::pair<const char*, const char*> kFields[] = {
    {"structure_score", "Score (0.0-1.0): Frontmatter quality and structured format."},
    {"workflow_clarity_score", "Score (0.0-1.0): Clarity of execution steps and parameters. Must be actionable."},
    {"failure_mode_score", "Score (0.0-1.0): Explicit encoding of failure modes (if-then recovery branches). Low score if no error recovery is documented."},
    {"anti_pattern_score", "Score (0.0-1.0): Clear negative examples and blacklists (what NOT to do)."},
    {"human_in_loop_score", "Score (0.0-1.0): Safe checkpoints for dangerous operations. Uses explicit visual markers."},
    {"resource_integration_score", "Score (0.0-1.0): Proper use of artifacts, files, and scripts without hallucinated resources."},
    {"anti_fluff_score", "Score (0.0-1.0): Free of AI-fluff words, concise and strict. No 'suggest' or 'maybe'."},
    {"anti_fragmentation_score", "Score (0.0-1.0): Generalizable, does not hardcode specific paths/names. Not specific to today's task only."},
    {"sandbox_compatibility_score", "Score (0.0-1.0): Sandbox-safe. Does not assume external global credentials or break out of workspace."},
    {"multi_agent_isolation_score", "Score (0.0-1.0): Safe for shared usage, specifies targeted Agent_ID constraints or avoids polluting other agents' scopes."},
    {"reasoning", "Detailed explanation for the scores."},
    {"result_type", "The type of extraction to perform based on the scores. If total score is low, choose 'nothing'."},
    {"content", "For semantic_memory: The factual statement."},
    {"skill_name", "For skill_draft or skill_patch: The name of the skill."},
    {"skill_description", "For skill_draft: Brief description."},
    {"trigger_condition", "For skill_draft: When should this be used."},
    {"skill_steps", "For skill_draft: Step-by-step guide or code snippet."},
    {"patch_content", "For skill_patch: DIFF patch blocks."},
};

// The review prompt, written out here on its own.
const std::string kTemplate = R"(You are an expert software architect reviewing an Agent conversation trajectory to extract durable skills.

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

// Same order as the first ten entries of kFields. The weights in the total_score test are matched
// to these names by index, so reordering one list without the other breaks that test.
const char* const kScores[] = {"structure_score",          "workflow_clarity_score",     "failure_mode_score",
                               "anti_pattern_score",       "human_in_loop_score",        "resource_integration_score",
                               "anti_fluff_score",         "anti_fragmentation_score",   "sandbox_compatibility_score",
                               "multi_agent_isolation_score"};

// A valid reply: every score `score`, the given kind, and `extra` on top.
Json reply(double score, const std::string& type, const Json& extra = Json::object()) {
  // Extras are written last, so they replace a default of the same name. For example, reply(1.0,
  // "semantic_memory", {anti_pattern_score: 0.59}) leaves nine scores at 1.0 and lowers that one.
  Json r = Json::object();
  for (const char* name : kScores) r[name] = score;
  r["reasoning"] = "because";
  r["result_type"] = type;
  for (const auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

// Reads the JSON through the record schema, with no model or prompt involved. A reply that breaks
// a rule surfaces as velk::ValidationError, which the tests below catch directly.
SkillExtractionRubric rubric_of(const Json& json) { return SkillExtractionRubric::record_schema().read(json); }

// Runs the coroutine to completion on a fixed short trajectory, so tests that use it vary just the
// model's answer and the options. Exceptions the review lets through reach the test from here.
std::optional<SkillReviewResult> review(const std::shared_ptr<ScriptedChatModel>& model,
                                        ReviewOptions options = ReviewOptions()) {
  return velk::run(review_trajectory_with_llm("user: hi\nassistant: done", model, std::move(options)));
}

// --- rubric -------------------------------------------------------------------

TEST(SkillExtractionRubric, ShowsTheModelEveryFieldWithItsRules) {
  auto model = ScriptedChatModel::make();
  // The answer is irrelevant here: the schema is recorded when the call is made, so an empty reply
  // is enough.
  model->reply_structured(std::nullopt);
  review(model);
  ASSERT_EQ(model->call_count(), 1u);
  const velk::testing::ChatCall& call = model->last_call();
  ASSERT_TRUE(call.structured);
  ASSERT_TRUE(call.schema);
  EXPECT_EQ(call.schema->name, "SkillExtractionRubric");
  EXPECT_EQ(call.schema->description, "Class-First 10-Dim Rubric for skill extraction from trajectories.");
  const Json& shown = call.schema->json_schema;
  EXPECT_EQ(shown["title"], "SkillExtractionRubric");
  EXPECT_EQ(shown["description"], "Class-First 10-Dim Rubric for skill extraction from trajectories.");
  EXPECT_EQ(shown["type"], "object");

  const Json& properties = shown["properties"];
  // Has to be an ASSERT, because the loop below indexes kFields by position and one property too
  // many would read past its end.
  ASSERT_EQ(properties.size(), std::size(kFields));
  std::size_t i = 0;
  Json required = Json::array();
  // Walking the properties alongside kFields checks their order as well as their content, which
  // works because this Json keeps the order of its keys.
  for (const auto& [key, property] : properties.items()) {
    SCOPED_TRACE(key);
    EXPECT_EQ(key, kFields[i].first);
    EXPECT_EQ(property["description"], kFields[i].second);
    // Positions decide the expected shape: 0 to 9 are the scores, 10 is the reasoning, 11 the
    // kind, and 12 to 17 the optional texts.
    if (i < 10) {
      EXPECT_EQ(property["type"], "number");
      EXPECT_EQ(property["minimum"], 0);
      EXPECT_EQ(property["maximum"], 1);
    } else if (i == 10) {
      EXPECT_EQ(property["type"], "string");
    } else if (i == 11) {
      EXPECT_EQ(property["enum"], Json::array({"nothing", "semantic_memory", "skill_draft", "skill_patch"}));
    } else {
      EXPECT_EQ(property["anyOf"], Json::parse(R"([{"type": "string"}, {"type": "null"}])"));
      // Presence is checked separately, since a default of null must be told apart from no default
      // at all.
      EXPECT_TRUE(property.contains("default"));
      EXPECT_EQ(property["default"], nullptr);
    }
    // The ten scores, the reasoning and the kind are mandatory. The six texts stay out of the list
    // because which of them is needed depends on the kind.
    if (i < 12) required.push_back(key);
    ++i;
  }
  // Array comparison is sensitive to order, so the required names must also follow the field
  // order.
  EXPECT_EQ(shown["required"], required);
}

TEST(SkillExtractionRubric, AcceptsOnlyWholeValidReplies) {
  // Bounds are inclusive; the optional texts may be absent; extra keys are ignored.
  const SkillExtractionRubric low = rubric_of(reply(0.0, "nothing", Json{{"unknown", 1}}));
  EXPECT_EQ(low.structure_score, 0.0);
  EXPECT_FALSE(low.content);
  EXPECT_FALSE(low.patch_content);
  // The scores are given as the integer 1 here, which must be read as the number 1.0. An explicit
  // null for a text has the same effect as leaving the key out.
  const SkillExtractionRubric high = rubric_of(reply(1, "skill_patch", Json{{"skill_name", "s"}, {"content", nullptr}}));
  EXPECT_EQ(high.multi_agent_isolation_score, 1.0);
  EXPECT_EQ(high.skill_name, "s");
  EXPECT_FALSE(high.content);

  // The kind and the scores stay valid, so the missing field is the sole reason for this reply to
  // be refused.
  Json no_reasoning = reply(0.9, "skill_draft");
  no_reasoning.erase("reasoning");
  // Each reply is paired with the start of its error text. With 1.01 in all ten scores the error
  // names structure_score, the first field. The kind is matched exactly, so a capital letter or a
  // hyphen for the underscore is refused, and neither the text "0.5" nor true is converted to a
  // number.
  const std::pair<Json, const char*> bad[] = {
      {reply(1.01, "nothing"), "SkillExtractionRubric.structure_score: must be between 0 and 1, got 1.01"},
      {reply(-0.01, "nothing"), "SkillExtractionRubric.structure_score: must be between 0 and 1, got -0.01"},
      {no_reasoning, "SkillExtractionRubric.reasoning: field required"},
      {reply(0.5, "Nothing"), "SkillExtractionRubric.result_type: expected one of"},
      {reply(0.5, "skill-draft"), "SkillExtractionRubric.result_type: expected one of"},
      {reply(0.5, "nothing", Json{{"anti_fluff_score", "0.5"}}), "SkillExtractionRubric.anti_fluff_score: expected a number"},
      {reply(0.5, "nothing", Json{{"anti_fluff_score", true}}), "SkillExtractionRubric.anti_fluff_score: expected a number"},
      {reply(0.5, "nothing", Json{{"skill_steps", 3}}), "SkillExtractionRubric.skill_steps: expected a text"},
  };
  for (const auto& [json, message] : bad) {
    SCOPED_TRACE(json.dump());
    try {
      rubric_of(json);
      // Reached only when no exception was thrown; without it a wrongly accepted reply would pass
      // unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const velk::ValidationError& e) {
      // rfind with position 0 can match at the very start only, so this is a prefix test. It
      // leaves the rest of the message open, such as the list of kinds after "expected one of".
      EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
    }
  }
}

TEST(SkillExtractionRubric, TotalIsTheWeightedSumAddedLeftToRight) {
  // The comparisons are exact on purpose. The weights add up to 1 on paper, but summing the
  // doubles in field order ends one step below it, and another order may round differently.
  // EXPECT_DOUBLE_EQ would hide such a change.
  EXPECT_EQ(rubric_of(reply(1.0, "nothing")).total_score(), 0.9999999999999999);
  EXPECT_EQ(rubric_of(reply(0.6, "nothing")).total_score(), 0.6000000000000001);
  EXPECT_EQ(rubric_of(reply(0.5, "nothing")).total_score(), 0.49999999999999994);
  EXPECT_EQ(rubric_of(reply(0.0, "nothing")).total_score(), 0.0);
  const double weights[] = {0.05, 0.15, 0.15, 0.1, 0.05, 0.05, 0.1, 0.1, 0.15, 0.1};
  // With a single score at 1.0 and the others at 0.0 nothing is rounded away, so the total equals
  // that field's weight exactly. A pair of swapped weights, which the uniform replies above cannot
  // reveal, shows up here.
  for (std::size_t i = 0; i < std::size(kScores); ++i) {
    EXPECT_EQ(rubric_of(reply(0.0, "nothing", Json{{kScores[i], 1.0}})).total_score(), weights[i]) << kScores[i];
  }
}

TEST(SkillReviewResult, MapHasElevenKeysInOrder) {
  // Comparing the dumped text fixes the key order too, and shows that unset fields appear as null
  // instead of being left out.
  EXPECT_EQ(SkillReviewResult{.has_value = false}.to_dict().dump(),
            R"({"has_value":false,"type":null,"content":null,"skill_name":null,"skill_description":null,)"
            R"("trigger_condition":null,"skill_steps":null,"patch_content":null,"user_id":null,"agent_id":null,)"
            R"("chat_id":null})");
  SkillReviewResult r{.has_value = true, .result_type = "skill_patch", .skill_name = "s", .patch_content = "p"};
  r.chat_id = "c1";
  Json map = r.to_dict();
  // The field is called result_type in the struct but "type" in the map; readers of the map depend
  // on the shorter key.
  EXPECT_EQ(map["type"], "skill_patch");
  EXPECT_FALSE(map.contains("result_type"));
  EXPECT_EQ(map["chat_id"], "c1");
  map["type"] = "changed";  // the map is a copy
  EXPECT_EQ(r.result_type, "skill_patch");
  r.result_type = std::nullopt;
  EXPECT_EQ(r.to_dict()["type"], nullptr);
}

// --- prompt -------------------------------------------------------------------

TEST(ReviewPrompt, TemplateIsTheFixedText) {
  EXPECT_EQ(detail::REVIEW_PROMPT_TEMPLATE, kTemplate);
  // Guards the expected text itself: an edit made to both copies of the template that adds or
  // drops a line still fails here.
  EXPECT_EQ(std::count(kTemplate.begin(), kTemplate.end(), '\n'), 33);
  // The template holds the dash as a literal character while this line spells it as an escape, so
  // the two agree only if the source file is read in the right encoding.
  EXPECT_TRUE(velk::py::contains(kTemplate, "(name \u2014 description)"));
}

TEST(ReviewPrompt, FillsEachPlaceholderOnceWithDefaults) {
  auto model = ScriptedChatModel::make();
  // A callback answers each of the three reviews below. The empty optional is spelled with its
  // type because a bare std::nullopt would give the lambda a different return type.
  model->reply_structured_with([](const velk::llm::MessageList&, const velk::llm::StructuredOutputSchema&) {
    return std::optional<Json>();
  });
  // The trajectory itself contains placeholder names and a stray {x}. They must reach the model as
  // written; filling every occurrence of a name would put the goal inside the trajectory and fail
  // the comparison.
  const std::string trajectory = "user: {original_goal} {active_skills} {x}";
  auto expected = [&](const std::string& goal, const std::string& skills, const std::string& catalog) {
    std::string p = kTemplate;
    const std::pair<std::string, std::string> fills[] = {{"{original_goal}", goal},
                                                         {"{active_skills}", skills},
                                                         {"{all_skills_catalog}", catalog},
                                                         {"{trajectory_skeleton}", trajectory}};
    // Replaces one occurrence per key, the first one, which is the template's own. Inserted values
    // are not expanded in turn, so braces in the goal or the catalog survive.
    for (const auto& [key, value] : fills) p.replace(p.find(key), key.size(), value);
    return p;
  };
  velk::run(review_trajectory_with_llm(trajectory, model));
  EXPECT_EQ(model->last_call().text(0), expected("Not explicitly provided.", "None", "None"));
  // An empty list and empty strings must give the same prompt as options that were not set at all.
  velk::run(review_trajectory_with_llm(trajectory, model,
                                       {.active_skills = Texts{}, .all_skills_catalog = "", .original_goal = ""}));
  EXPECT_EQ(model->last_call().text(0), expected("Not explicitly provided.", "None", "None"));
  velk::run(review_trajectory_with_llm(
      trajectory, model,
      {.active_skills = Texts{"pdf", "git"}, .all_skills_catalog = "pdf — {x}", .original_goal = "ship {it}"}));
  // The skill names become one "- " bullet per line with no line break after the last, while the
  // goal and the catalog go in unchanged.
  EXPECT_EQ(model->last_call().text(0), expected("ship {it}", "- pdf\n- git", "pdf — {x}"));
  ASSERT_EQ(model->last_call().messages.size(), 1u);
  // The whole prompt travels as one human message, without a separate system message.
  EXPECT_TRUE(velk::llm::isinstance<velk::llm::HumanMessage>(model->last_call().messages[0]));
}

// --- judging ------------------------------------------------------------------

TEST(ReviewTrajectory, RejectsNothingAndLowGatingScores) {
  // The score is held as the text expected in the log, which has two decimals.
  struct Case {
    Json reply;
    bool rejected;
    const char* score;
  };
  // Three scores act as gates with an inclusive bound of 0.6: anti_pattern, anti_fragmentation and
  // sandbox_compatibility. A high total does not make up for a low gate. With
  // sandbox_compatibility at 0.2 and the rest at 1.0 the total is 1 - 0.15 * 0.8 = 0.88, yet the
  // reply is rejected. A "nothing" verdict is rejected even with perfect scores.
  const Case cases[] = {
      {reply(1.0, "nothing"), true, "1.00"},
      {reply(1.0, "semantic_memory", Json{{"anti_pattern_score", 0.59}, {"content", "f"}}), true, "0.96"},
      {reply(1.0, "semantic_memory", Json{{"anti_fragmentation_score", 0.5}, {"content", "f"}}), true, "0.95"},
      {reply(1.0, "semantic_memory", Json{{"sandbox_compatibility_score", 0.2}, {"content", "f"}}), true, "0.88"},
      {reply(0.59, "semantic_memory", Json{{"content", "f"}}), true, "0.59"},
      {reply(0.6, "semantic_memory", Json{{"content", "f"}}), false, "0.60"},
      {reply(1.0, "semantic_memory", Json{{"anti_pattern_score", 0.6}, {"content", "f"}}), false, "0.96"},
      // The other seven scores gate nothing.
      {reply(1.0, "semantic_memory", Json{{"structure_score", 0.0}, {"human_in_loop_score", 0.0}, {"content", "f"}}),
       false, "0.90"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    auto model = ScriptedChatModel::make();
    model->reply_structured(c.reply);
    LogCapture logs;
    const std::optional<SkillReviewResult> r = review(model);
    // Rejection still counts as a completed review, so the optional must be filled before it is
    // dereferenced below.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->has_value, !c.rejected);
    // Verdict lines begin with a space, and a rejection also carries the model's reasoning, which
    // reply() sets to "because".
    const std::string line = c.rejected ? std::string(" Skill review: nothing valuable found or rejected by Rubric (Score: ") +
                                              c.score + "). Reason: because"
                                        : std::string(" Skill review: found semantic memory (Score: ") + c.score + ")";
    // Comparing the whole list shows that one info line is written per review, not merely that the
    // expected one is among them.
    EXPECT_EQ(logs.texts(LogLevel::info), Texts{line});
    // A rejected reply must not lead to a second request.
    EXPECT_EQ(model->call_count(), 1u);
  }
}

TEST(ReviewTrajectory, ReasonIsLoggedAsTheModelWroteItWithControlsEscaped) {
  auto model = ScriptedChatModel::make();
  Json r = reply(0.1, "nothing");
  // The reasoning is text from the model, so it may hold anything. The per cent signs must not be
  // taken as format directives, and the line break has to come out as a backslash and an n, or the
  // second part would look like a log entry of its own.
  r["reasoning"] = "100% trivial\nINFO forged line %s";
  model->reply_structured(r);
  LogCapture logs;
  EXPECT_EQ(review(model), SkillReviewResult{.has_value = false});
  EXPECT_EQ(logs.texts(), Texts({" Skill review: nothing valuable found or rejected by Rubric (Score: 0.10). "
                                 "Reason: 100% trivial\\nINFO forged line %s"}));
}

TEST(ReviewTrajectory, DispatchesOnTheKindWithTrimmedTexts) {
  // The extra fields are merged into a reply whose scores are all 0.8, so each case passes the
  // gates and the outcome depends on its kind and texts alone.
  struct Case {
    Json extra;
    std::string type;
    SkillReviewResult result;
    std::pair<LogLevel, std::string> line;
  };
  // Texts are trimmed before they are judged, so blank content counts as missing and the reply is
  // discarded with a warning. A draft needs a name and steps; its description and trigger may be
  // absent and then become empty strings, not unset values. A patch needs a name and
  // patch_content. Fields that belong to another kind are dropped, as with "content" in the second
  // full draft.
  const Case cases[] = {
      {Json{{"content", "  Port 8080 is the API.\n"}}, "semantic_memory",
       {.has_value = true, .result_type = "semantic_memory", .content = "Port 8080 is the API."},
       {LogLevel::info, " Skill review: found semantic memory (Score: 0.80)"}},
      {Json{{"content", " \t "}}, "semantic_memory", {.has_value = false},
       {LogLevel::warning, " Skill review: semantic_memory has empty content, discarding"}},
      {Json::object(), "semantic_memory", {.has_value = false},
       {LogLevel::warning, " Skill review: semantic_memory has empty content, discarding"}},
      {Json{{"skill_name", " pnpm-install "}, {"skill_steps", "1. run\n"}}, "skill_draft",
       {.has_value = true,
        .result_type = "skill_draft",
        .skill_name = "pnpm-install",
        .skill_description = "",
        .trigger_condition = "",
        .skill_steps = "1. run"},
       {LogLevel::info, " Skill review: found skill draft (Score: 0.80)"}},
      {Json{{"skill_name", "n"}, {"skill_steps", "s"}, {"skill_description", " d "}, {"trigger_condition", "t"},
            {"content", "ignored"}},
       "skill_draft",
       {.has_value = true,
        .result_type = "skill_draft",
        .skill_name = "n",
        .skill_description = "d",
        .trigger_condition = "t",
        .skill_steps = "s"},
       {LogLevel::info, " Skill review: found skill draft (Score: 0.80)"}},
      {Json{{"skill_name", "n"}}, "skill_draft", {.has_value = false},
       {LogLevel::warning, " Skill review: skill_draft missing name or steps, discarding"}},
      {Json{{"skill_name", "  git-flow\t"}, {"patch_content", "@@ -1 +1 @@"}}, "skill_patch",
       {.has_value = true, .result_type = "skill_patch", .skill_name = "git-flow", .patch_content = "@@ -1 +1 @@"},
       {LogLevel::info, " Skill review: found skill patch for git-flow (Score: 0.80)"}},
      {Json{{"skill_name", "git-flow"}, {"patch_content", "  "}}, "skill_patch", {.has_value = false},
       {LogLevel::warning, " Skill review: skill_patch missing name or patch_content, discarding"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    auto model = ScriptedChatModel::make();
    model->reply_structured(reply(0.8, c.type, c.extra));
    LogCapture logs;
    // Compares the complete result, so a field that should have stayed unset is noticed as well.
    EXPECT_EQ(review(model), c.result);
    // Stops the test before records()[0] is read from an empty list, and prints what was logged
    // instead.
    ASSERT_EQ(logs.records().size(), 1u) << velk::testing::describe(logs);
    EXPECT_EQ(logs.records()[0].level, c.line.first);
    EXPECT_EQ(logs.records()[0].text, c.line.second);
  }
}

// --- failures -----------------------------------------------------------------

TEST(ReviewTrajectory, NoReplyIsAReviewThatFoundNothing) {
  auto model = ScriptedChatModel::make();
  // Scripts a call that succeeds but yields no structured reply, which is a different path from a
  // call that throws.
  model->reply_structured(std::nullopt);
  LogCapture logs;
  const std::optional<SkillReviewResult> r = review(model);
  ASSERT_TRUE(r.has_value());  // the review ran
  EXPECT_FALSE(r->has_value);  // and found nothing
  // Logged as a warning, not an error, in line with the review counting as completed.
  EXPECT_EQ(logs.texts(LogLevel::warning), Texts{"Skill review: LLM returned None for structured output"});
}

TEST(ReviewTrajectory, ANothingVerdictInARejectedReplyIsNoFailure) {
  // A partial reply: the framework's error carries what the model sent.
  auto model = ScriptedChatModel::make();
  // Nine scores and the reasoning are missing, so the reply fails the schema. The error text
  // quotes what was received in single quotes, and the review finds the "nothing" verdict in that
  // text.
  model->reply_structured(Json{{"result_type", "nothing"}, {"structure_score", 0.1}});
  LogCapture logs;
  EXPECT_EQ(review(model), SkillReviewResult{.has_value = false});
  // Texts of every level are compared here, so an additional error line for the refused reply
  // would fail the test.
  EXPECT_EQ(logs.texts(), Texts{"Skill review: LLM judged nothing valuable (partial output)"});

  // The double-quoted form counts too.
  auto other = ScriptedChatModel::make();
  // Supplies the error text directly, with the verdict written as JSON with a space after the
  // colon.
  other->fail_next(velk::ValidationError(R"(bad reply {"result_type": "nothing", "x": 1})"));
  LogCapture logs2;
  EXPECT_EQ(review(other), SkillReviewResult{.has_value = false});
  EXPECT_EQ(logs2.texts(LogLevel::info), Texts{"Skill review: LLM judged nothing valuable (partial output)"});
  EXPECT_EQ(other->call_count(), 1u);
}

TEST(ReviewTrajectory, AnyOtherErrorIsAFailedReview) {
  // Incomplete like the partial reply above, but its kind is skill_draft. The error text then
  // holds no "nothing" verdict to fall back on and the review counts as failed.
  Json partial = reply(0.9, "skill_draft");
  partial.erase("reasoning");
  auto model = ScriptedChatModel::make();
  model->reply_structured(partial);
  LogCapture logs;
  // The optional itself is empty here, which tells the caller that no judgement was made.
  EXPECT_FALSE(review(model));
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, LogLevel::error);
  // Checks the beginning of the text only: the failed field first, then the start of the received
  // reply. The remainder of that dump is left open.
  EXPECT_EQ(logs.records()[0].text.rfind(
                "Skill review: LLM invocation failed - SkillExtractionRubric.reasoning: field required (received: "
                "{'structure_score': 0.9, ",
                0),
            0u)
      << logs.records()[0].text;
  // A reply that fails validation is not asked for again.
  EXPECT_EQ(model->call_count(), 1u);

  auto failing = ScriptedChatModel::make();
  // An error that has nothing to do with validation ends the same way: it is caught, its message
  // is logged, and the caller gets an empty optional instead of an exception.
  failing->fail_next(velk::RuntimeError("rate limited"));
  LogCapture logs2;
  EXPECT_FALSE(review(failing));
  EXPECT_EQ(logs2.texts(LogLevel::error), Texts{"Skill review: LLM invocation failed - rate limited"});

  // A compact dump of a "nothing" verdict is no verdict: the search is for the two forms only.
  auto compact = ScriptedChatModel::make();
  // Without the space after the colon neither searched form matches, so this error is treated as a
  // plain failure.
  compact->fail_next(velk::ValidationError(R"(bad {"result_type":"nothing"})"));
  EXPECT_FALSE(review(compact));
}

TEST(ReviewTrajectory, WithoutAModelTheReviewFails) {
  LogCapture logs;
  // A null model is reported through the same error line and empty result as a failed call, so
  // callers need no separate check.
  EXPECT_FALSE(velk::run(review_trajectory_with_llm("t", nullptr)));
  EXPECT_EQ(logs.texts(LogLevel::error), Texts{"Skill review: LLM invocation failed - no chat model given"});
}

TEST(ReviewTrajectory, CancellationPassesThroughUnlogged) {
  auto model = ScriptedChatModel::make();
  // Leaves the model call pending, so the review can end only by being cancelled when the 10 ms
  // run out.
  model->hang_next();
  LogCapture logs;
  // The timeout must reach the caller. If the review treated cancellation like other errors, it
  // would return an empty optional and the timeout would be swallowed.
  EXPECT_THROW(velk::run(velk::with_timeout(review_trajectory_with_llm("t", model), std::chrono::milliseconds(10))),
               velk::TimeoutError);
  // Shows that the review had already reached the model when it was cancelled, so the silence
  // checked next is not due to it never having started.
  EXPECT_EQ(model->call_count(), 1u);
  EXPECT_TRUE(logs.records().empty()) << velk::testing::describe(logs);
}

}  // namespace
}  // namespace velk_agent_harness::agent::skills::evolution::review
