/*
 * Checks the prompts that VariantForge builds, how it turns model replies into variants, and what
 * it falls back to. The prompt tests call the builders directly and compare strings against
 * sections assembled by the helpers here, so a changed blank line fails them just as a changed
 * word does. The generation tests hand the forge a scripted chat model, drive its asynchronous
 * operations to the end with velk::run, and then look at the returned texts, the recorded calls
 * and the captured log. Replies have to be scripted, and the log capture opened, before the
 * operation runs.
 */
#include "velk_agent_harness/agent/skills/evolution/pipeline/variant_forge.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/chat_model.hpp"
#include "fakes/log_capture.hpp"
#include "velk/async.hpp"
#include "velk/errors.hpp"
#include "velk/py.hpp"

namespace velk_agent_harness::agent::skills::evolution::pipeline {
namespace {

using core::ExecutionAnalysis;
using core::SkillEvidenceGroup;
using core::SkillRecord;
using velk::Json;
using velk::LogLevel;
using velk::testing::LogCapture;
using velk::testing::ScriptedChatModel;
using Texts = std::vector<std::string>;

// The fixed blocks, written out here on their own so that a change to the
// module's copies shows.
const std::string kEditingPrinciples = R"(## Editing Principles
- Treat the CURRENT skill as the source of truth.
- Default to targeted edits, not rewrites.
- If multiple evidence points to the same section being wrong, edit that section.
- For corner-case failures, add missing checks without changing unrelated sections.
- When fixing missing environment dependencies, write idempotent shell commands (e.g., `if ! command -v jq &> /dev/null; then sudo apt-get update && sudo apt-get install -y jq; fi`) instead of unconditionally running installation commands.
- Preserve original structure, heading order, terminology, and effective guidance.
- If the skill contains concrete API details (endpoints, ports, schemas) that are factually correct, KEEP them even if the agent misused them.)";

const std::string kHardConstraints = R"(## Hard Constraints
- Do NOT change API contracts, ports, endpoints, output paths, or payload formats unless evidence clearly shows they have changed.
- Do NOT remove core capabilities or tool-usage examples unrelated to failures.
- Do NOT turn the skill into a different skill with a different purpose.
- Do NOT rewrite the whole skill from scratch.
- Do NOT impose a new template or section structure unless evidence requires it.
- Do NOT add generic best-practice guidance (retry logic, caching, rate-limits) that the agent should handle on its own.)";

const std::string kConservativeEditing = R"(## Conservative Editing
- Preserve existing section headings and ordering.
- If a successful execution supports a section, leave it untouched.
- Prefer tightening an existing section over adding a brand-new one.
- New checklist items must be short and tied to observed failures.)";

// Shares one slot in the fix prompt with kPreferenceEmbedding: feedback that begins with the
// preference prefix gets the other block, all other feedback gets this one.
const std::string kFailureAttribution = R"(## Failure Attribution
Before editing, classify the failure root cause:
- **Skill problem** (wrong/missing/misleading guidance) → edit the skill.
- **Agent problem** (misuse, context overflow, not reading skill) → do NOT bloat the skill with agent-runtime advice. If the skill already contains correct info that the agent ignored, that is an AGENT problem.
- **Environment problem** (API instability, network, docker quirks) → add a brief note about the instability. Do NOT turn the skill into a retry tutorial.
When in doubt, prefer skipping over a speculative edit.)";

const std::string kPreferenceEmbedding = R"(## User Preference Embedding
The user expressed a STYLE/FORMAT/WORKFLOW preference (frustration signal).
This is NOT a factual correction — it's about HOW you perform tasks.
- Embed the preference as a durable constraint in the skill body.
- Place it in the most relevant existing section, or add a brief "User Preferences" section if no existing section fits.
- Use imperative language: "Always X" / "Never Y" / "Prefer X over Y".
- Keep it concise (1-2 sentences max per preference).
- Do NOT remove existing correct guidance — ADD the preference alongside it.
- The preference must be phrased generically enough to apply across sessions, not tied to a specific one-time request.)";

// The marker line and its JSON belong to the reply text: the extraction cases at the end expect
// them to come through cleaning unchanged.
const std::string kStructuredOutput = R"(## Output Requirements
Output the updated skill content directly (no markdown fences wrapping).
After the content, append a JSON block on a new line starting with `---EDIT_SUMMARY---`:
```
---EDIT_SUMMARY---
{"preserved_sections": ["..."], "changed_sections": ["..."], "notes": "..."}
```)";

const std::string kDescriptionSystem = R"(You are a skill description optimizer. Your ONLY task is to rewrite the skill's description for more precise triggering. Do NOT change the skill body content.

A good description must include:
- "Use when: ..." conditions (specific triggering contexts)
- "NOT for: ..." exclusion conditions (prevent false matches)
- 2-4 sentences, concise and unambiguous.

Output ONLY the new description text. Nothing else.)";

// Name and description are fixed because the expected prompts spell them out; a test varies just
// the content and the traps.
SkillRecord make_skill(std::string content = "body", std::vector<Json> traps = {}) {
  SkillRecord skill;
  skill.name = "pdf-extract";
  skill.description = "Extract text from PDFs.";
  skill.content = std::move(content);
  skill.traps = std::move(traps);
  return skill;
}

// Either text may be left empty, which the evidence prompt is expected to show as N/A.
ExecutionAnalysis analysis(std::string task, std::string error = "") {
  ExecutionAnalysis a;
  a.task_context = std::move(task);
  a.error_message = std::move(error);
  return a;
}

// Puts one blank line between sections. A section that itself starts with a newline therefore ends
// up after two blank lines, which is why some expected sections below carry a leading "\n".
std::string joined(const Texts& sections) { return velk::py::join("\n\n", sections); }

// The blocks have no newline at either end, since the spacing comes from the join; a stray one in
// the module's copy would fail here first.
TEST(VariantForgeBlocks, AreTheFixedTexts) {
  EXPECT_EQ(detail::EDITING_PRINCIPLES, kEditingPrinciples);
  EXPECT_EQ(detail::HARD_CONSTRAINTS, kHardConstraints);
  EXPECT_EQ(detail::CONSERVATIVE_EDITING, kConservativeEditing);
  EXPECT_EQ(detail::FAILURE_ATTRIBUTION, kFailureAttribution);
  EXPECT_EQ(detail::PREFERENCE_EMBEDDING, kPreferenceEmbedding);
  EXPECT_EQ(detail::STRUCTURED_OUTPUT, kStructuredOutput);
  EXPECT_EQ(detail::DESCRIPTION_SYSTEM, kDescriptionSystem);
}

// --- fix prompt ---------------------------------------------------------------

TEST(VariantForgePrompts, FixPromptHasNineSectionsWithoutTheConditionalOnes) {
  // The prompt builders need no model, so a forge built without one is enough.
  VariantForge forge;
  // With no traps and with empty trajectory and constraints, those three sections are left out
  // altogether instead of appearing as bare headings.
  const std::string prompt = forge._build_variant_prompt(make_skill(), "KeyError: 'x'", "", "");
  EXPECT_EQ(prompt, joined({"You are an expert AI agent skill optimizer.", "Skill Name: pdf-extract",
                            "\nReason for Optimization / Error:\nKeyError: 'x'", kEditingPrinciples,
                            kHardConstraints, kConservativeEditing, kFailureAttribution,
                            "\nCurrent Skill Content:\nbody", kStructuredOutput}));
  // Searching backwards from position 0 can match only at position 0, so this is a prefix check.
  // It writes the newlines out by hand, independently of joined(): the three before "Reason" are
  // two from the join and one from the section itself.
  EXPECT_EQ(prompt.rfind("You are an expert AI agent skill optimizer.\n\nSkill Name: pdf-extract\n\n\n"
                         "Reason for Optimization / Error:\nKeyError: 'x'\n\n## Editing Principles",
                         0),
            0u);
}

TEST(VariantForgePrompts, FixPromptWithEveryConditionalSection) {
  VariantForge forge;
  // The traps are given in the order low, high so that the expected text, with HIGH first, proves
  // they are sorted by severity and not just listed.
  const SkillRecord skill = make_skill("body", {Json{{"severity", "low"}, {"description", "slow disk"}},
                                                Json{{"severity", "high"}, {"description", "no jq"}}});
  // The braces in the trajectory must arrive as they are, so caller text may not be treated as a
  // format string.
  const std::string prompt =
      forge._build_variant_prompt(skill, "failed", "step 1\nstep 2 {x}", "keep the port 8080");
  // Position matters as well as presence: the trajectory follows the reason, while traps and
  // historical constraints come after the fixed blocks and directly before the skill content.
  EXPECT_EQ(prompt, joined({"You are an expert AI agent skill optimizer.", "Skill Name: pdf-extract",
                            "\nReason for Optimization / Error:\nfailed",
                            "\nExecution Trajectory:\nstep 1\nstep 2 {x}", kEditingPrinciples,
                            kHardConstraints, kConservativeEditing, kFailureAttribution,
                            "## Known Traps (avoid these pitfalls)\n- [HIGH] no jq\n- [LOW] slow disk",
                            "\n## Historical Constraints (MUST obey or rejection is guaranteed)\nkeep the port 8080",
                            "\nCurrent Skill Content:\nbody", kStructuredOutput}));
}

TEST(VariantForgePrompts, PreferenceOnlyWithTheExactLeadingPrefix) {
  struct Case {
    std::string feedback;
    std::string reason;  // the reason section
    bool preference;
  };
  // When feedback starts with exactly "[PREFERENCE]", the prefix is removed and the rest is
  // trimmed at both ends, so "[PREFERENCE]\n\t Use tabs. \n" becomes "Use tabs.". A leading space
  // or lower case breaks the match, and then the feedback is shown untouched, outer whitespace
  // included. A bare prefix still counts as a preference and leaves the reason empty.
  const Case cases[] = {
      {"[PREFERENCE] Always answer in tables.", "\nReason for Optimization / Error:\nAlways answer in tables.", true},
      {"[PREFERENCE]\n\t Use tabs. \n", "\nReason for Optimization / Error:\nUse tabs.", true},
      {"[PREFERENCE]", "\nReason for Optimization / Error:\n", true},
      {" [PREFERENCE] x", "\nReason for Optimization / Error:\n [PREFERENCE] x", false},
      {"[preference] x", "\nReason for Optimization / Error:\n[preference] x", false},
      {"  plain error \n", "\nReason for Optimization / Error:\n  plain error \n", false},
      {"", "\nReason for Optimization / Error:\n", false},
  };
  VariantForge forge;
  for (const Case& c : cases) {
    // Names the feedback in a failure message, since all cases share the same expectation line.
    SCOPED_TRACE(c.feedback);
    const std::string prompt = forge._build_variant_prompt(make_skill(), c.feedback, "");
    // The attribution and preference blocks exclude each other; the sections around them stay the
    // same in both modes.
    EXPECT_EQ(prompt, joined({"You are an expert AI agent skill optimizer.", "Skill Name: pdf-extract", c.reason,
                              kEditingPrinciples, kHardConstraints, kConservativeEditing,
                              c.preference ? kPreferenceEmbedding : kFailureAttribution,
                              "\nCurrent Skill Content:\nbody", kStructuredOutput}));
  }
}

// --- evidence prompt ----------------------------------------------------------

TEST(VariantForgePrompts, EvidencePromptListsTheFirstCasesAndCountsThemAll) {
  SkillEvidenceGroup group;
  // Seven successes, the second without a task. The listing stops after five but the heading still
  // says 7, and the nameless case takes up one of the five places as N/A.
  for (int i = 1; i <= 7; ++i) group.success_cases.push_back(analysis(i == 2 ? "" : "task " + std::to_string(i)));
  // 140 + 20 + 40 = 200 characters. The expected line ends after "0123456789", which puts the cut
  // at 150 characters with no ellipsis added.
  const std::string long_error = std::string(140, 'e') + "0123456789ABCDEFGHIJ" + std::string(40, 'z');
  group.failure_cases.push_back(analysis("fail 1", long_error));
  group.failure_cases.push_back(analysis("", ""));
  // The preference prefix has no effect inside a task: the expected prompt still holds the failure
  // attribution block.
  group.failure_cases.push_back(analysis("[PREFERENCE] tables", "é"));
  // One more pattern than is shown. This heading carries no total, so p6 leaves no trace in the
  // prompt.
  group.common_error_patterns = {"p1", "p2", "p3", "p4", "p5", "p6"};
  VariantForge forge;
  const std::string prompt = forge._build_evidence_prompt(make_skill(), group, "no new deps");
  // The rate is 7 / (7 + 3) = 70.0%. The constraints heading is shorter here than in the fix
  // prompt, so the two builders cannot share that string.
  EXPECT_EQ(prompt,
            joined({"You are an expert AI agent skill optimizer.", "Skill Name: pdf-extract",
                    "Evidence Success Rate: 70.0% (7 success / 3 failure)",
                    "## WORKING SCENARIOS (7 total)\nThese work correctly. Your fix MUST NOT break them:\n"
                    "- Task: task 1\n- Task: N/A\n- Task: task 3\n- Task: task 4\n- Task: task 5",
                    "## FAILING SCENARIOS (3 total)\nThese need fixing:\n"
                    "- Task: fail 1 | Error: " + std::string(140, 'e') + "0123456789\n"
                    "- Task: N/A | Error: N/A\n"
                    "- Task: [PREFERENCE] tables | Error: é",
                    "## COMMON ERROR PATTERNS\n- p1\n- p2\n- p3\n- p4\n- p5", kEditingPrinciples,
                    kHardConstraints, kConservativeEditing, kFailureAttribution,
                    "\n## Historical Constraints (MUST obey)\nno new deps", "\nCurrent Skill Content:\nbody",
                    kStructuredOutput}));
}

TEST(VariantForgePrompts, EvidencePromptOfAnEmptyGroupGoesStraightToThePrinciples) {
  VariantForge forge;
  // With no cases at all the rate must come out as 0.0% and not as the result of dividing zero by
  // zero. The scenario and pattern sections disappear, headings included.
  EXPECT_EQ(forge._build_evidence_prompt(make_skill(), SkillEvidenceGroup{}),
            joined({"You are an expert AI agent skill optimizer.", "Skill Name: pdf-extract",
                    "Evidence Success Rate: 0.0% (0 success / 0 failure)", kEditingPrinciples, kHardConstraints,
                    kConservativeEditing, kFailureAttribution, "\nCurrent Skill Content:\nbody",
                    kStructuredOutput}));
}

TEST(VariantForgePrompts, SuccessRateHasOneDecimal) {
  // Success and failure counts, matched by index with the lines below: 2 of 3 rounds to 66.7%, and
  // 1 of 8 is 12.5%.
  const std::pair<int, int> cases[] = {{2, 1}, {1, 0}, {0, 4}, {1, 7}};
  const char* lines[] = {"Evidence Success Rate: 66.7% (2 success / 1 failure)",
                         "Evidence Success Rate: 100.0% (1 success / 0 failure)",
                         "Evidence Success Rate: 0.0% (0 success / 4 failure)",
                         "Evidence Success Rate: 12.5% (1 success / 7 failure)"};
  VariantForge forge;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SkillEvidenceGroup group;
    // Default-constructed analyses will do, because only the sizes of the two lists enter the
    // rate.
    group.success_cases.resize(cases[i].first);
    group.failure_cases.resize(cases[i].second);
    const std::string prompt = forge._build_evidence_prompt(make_skill(), group);
    // The blank lines on both sides make the match cover the section as a whole, so nothing may be
    // added to the line.
    EXPECT_NE(prompt.find("\n\n" + std::string(lines[i]) + "\n\n"), std::string::npos) << lines[i];
  }
}

// --- description prompt -------------------------------------------------------

TEST(VariantForgePrompts, DescriptionPromptNamesThreeTasksOfEachKind) {
  // The expected context is the first 2000 characters: 1999 times "a" and then "é". Since "é"
  // takes two bytes in UTF-8, a limit counted in bytes would cut it in half.
  const std::string content = std::string(1999, 'a') + "éXYZ";  // 2003 characters
  const SkillRecord skill = make_skill(content);
  VariantForge forge;
  const Texts base = {kDescriptionSystem, "Skill Name: pdf-extract", "Current Description: Extract text from PDFs.",
                      "Skill Content (for context):\n" + std::string(1999, 'a') + "é"};
  // A missing group and a group without cases must give the same prompt, with no scenario lines.
  EXPECT_EQ(forge._build_description_prompt(skill), joined(base));
  const SkillEvidenceGroup empty;
  EXPECT_EQ(forge._build_description_prompt(skill, &empty), joined(base));

  SkillEvidenceGroup group;
  // Four successes, of which three are named; the one without a task uses up a place as N/A, so
  // "d" drops out. The error text and the common patterns must not show up in this prompt.
  for (const char* t : {"a", "", "c", "d"}) group.success_cases.push_back(analysis(t, "ignored error"));
  group.failure_cases.push_back(analysis("wrong one"));
  group.common_error_patterns = {"ignored pattern"};
  Texts with = base;
  with.push_back("Scenarios where this skill works: a; N/A; c");
  with.push_back("Scenarios where this skill was wrongly matched: wrong one");
  EXPECT_EQ(forge._build_description_prompt(skill, &group), joined(with));
}

// --- traps --------------------------------------------------------------------

TEST(VariantForgePrompts, TrapsSectionShowsTheThreeMostSevere) {
  // No traps give an empty string instead of a lone heading.
  EXPECT_EQ(VariantForge::_build_traps_section(make_skill()), "");
  // Five traps compete for three places. The order is critical, high, medium, so both the explicit
  // low one and the one without a severity are cut, and its occurrence count of 9 does not lift
  // it. A null description and a missing one are both shown as empty text, which leaves a trailing
  // space on the line.
  const SkillRecord skill =
      make_skill("body", {Json{{"severity", "low"}, {"description", "d-low"}},
                          Json{{"description", "no severity"}, {"occurrence_count", 9}},
                          Json{{"severity", "critical"}, {"description", "d-crit"}},
                          Json{{"severity", "medium"}},
                          Json{{"severity", "high"}, {"description", nullptr}}});
  EXPECT_EQ(VariantForge::_build_traps_section(skill),
            "## Known Traps (avoid these pitfalls)\n- [CRITICAL] d-crit\n- [HIGH] \n- [MEDIUM] ");
  // Without a severity a trap ranks low but shows as MEDIUM; a description
  // that is not a text is written as Python writes it.
  const SkillRecord odd = make_skill("body", {Json{{"description", 42}}, Json{{"severity", "ﬁx"}, {"description", true}}});
  // The severity "ﬁx" starts with the single ligature character U+FB01, whose full Unicode upper
  // case is the two letters "FI"; upper-casing ASCII letters alone would not give FIX. An unknown
  // severity is still shown, not rejected.
  EXPECT_EQ(VariantForge::_build_traps_section(odd),
            "## Known Traps (avoid these pitfalls)\n- [MEDIUM] 42\n- [FIX] True");
}

TEST(VariantForgePrompts, SeverityThatIsNotATextFailsTheOperationBeforeAnyCall) {
  // Replies are ready for a full round of three, so a call made by mistake would succeed and show
  // in the count at the end.
  auto model = ScriptedChatModel::make({"a", "b", "c"});
  VariantForge forge(model);
  // An explicit null is an error just like a number, unlike a severity that is absent, which is
  // accepted and shown as MEDIUM.
  for (const Json& severity : {Json(3), Json(nullptr)}) {
    const SkillRecord skill = make_skill("body", {Json{{"severity", severity}, {"description", "d"}}});
    EXPECT_THROW(VariantForge::_build_traps_section(skill), velk::TypeError);
    // The type error leaves the operation instead of turning into the usual fallback to the
    // original content. Only failures of single model calls are absorbed.
    EXPECT_THROW(velk::run(forge.generate_variants(skill, "err", "")), velk::TypeError);
    EXPECT_THROW(velk::run(forge.generate_variants_from_evidence(skill, SkillEvidenceGroup{})), velk::TypeError);
  }
  // The prompt is built before the first request goes out, so a malformed skill costs no model
  // call.
  EXPECT_EQ(model->call_count(), 0u);
}

// --- content limits -----------------------------------------------------------

TEST(VariantForgePrompts, ContentUpToTheGuardCapIsShownWhole) {
  VariantForge forge;
  // The upper value is the cap itself, so the limit is inclusive.
  for (std::size_t chars : {std::size_t{5000}, safety::MAX_SKILL_CONTENT_CHARS}) {
    std::string content;
    // Alternating one-byte and two-byte characters makes 65536 characters take 98304 bytes, so a
    // limit measured in bytes would fail here.
    for (std::size_t i = 0; i < chars; ++i) content += (i % 2 ? "é" : "a");  // two-byte characters count once
    const SkillRecord skill = make_skill(content);
    // Checking the tail of the prompt is enough: it holds the heading, the whole content and the
    // output block that follows, so a shortened content cannot match.
    const std::string shown = "\n\n\nCurrent Skill Content:\n" + content + "\n\n" + kStructuredOutput;
    EXPECT_TRUE(velk::py::endswith(forge._build_variant_prompt(skill, "e", ""), shown)) << chars;
    EXPECT_TRUE(velk::py::endswith(forge._build_evidence_prompt(skill, SkillEvidenceGroup{}), shown)) << chars;
  }
}

TEST(VariantForge, ContentOverTheCapGetsNoCallAndFallsBack) {
  auto model = ScriptedChatModel::make();
  // The model would answer if asked, so getting the original back can only mean that it was not
  // used.
  model->reply_with([](const velk::llm::MessageList&) { return std::string("candidate"); });
  VariantForge forge(model);
  // One character past the cap is the smallest content that has to be refused.
  const SkillRecord skill = make_skill(std::string(safety::MAX_SKILL_CONTENT_CHARS + 1, 'x'));
  LogCapture logs;
  EXPECT_EQ(velk::run(forge.generate_variants(skill, "err", "")), Texts{skill.content});
  EXPECT_EQ(velk::run(forge.generate_variants_from_evidence(skill, SkillEvidenceGroup{})), Texts{skill.content});
  EXPECT_EQ(model->call_count(), 0u);
  // The numbers are written out, so a change to the cap has to be made here too.
  const std::string warning = "Skill content too long for variant generation (65537 chars > 65536). Returning original.";
  // One warning from each of the two operations, with the same wording for both.
  EXPECT_EQ(logs.texts(), Texts({warning, warning}));
  EXPECT_EQ(logs.records().at(0).level, LogLevel::warning);
  // The description keeps its own short cut and is asked for as usual.
  EXPECT_EQ(velk::run(forge.generate_description_variants(skill)), Texts({"candidate", "candidate", "candidate"}));
}

// --- generation ---------------------------------------------------------------

// Replies "reply <i>" to the call for variant #i.
std::shared_ptr<ScriptedChatModel> numbered_model() {
  auto model = ScriptedChatModel::make();
  model->reply_with([](const velk::llm::MessageList& messages) {
    const std::string text = messages.at(0)->text();
    // The prompt is full of "#" from its Markdown headings, so the variant number has to be taken
    // from the last one.
    const std::size_t at = text.rfind('#');
    // Reads a single digit, which is enough for indexes 0 to 9. The padding around the reply lets
    // the tests see that replies are trimmed.
    return "  reply " + text.substr(at + 1, 1) + "\n";
  });
  return model;
}

TEST(VariantForge, AsksForNumberedVariantsOfOnePrompt) {
  auto model = numbered_model();
  VariantForge forge(model);
  const SkillRecord skill = make_skill();
  EXPECT_EQ(velk::run(forge.generate_variants(skill, "err", "traj", 3, "c")),
            Texts({"reply 0", "reply 1", "reply 2"}));
  // Rebuilt with the same arguments, so the checks below cover only what the operation adds: one
  // suffix with a number that starts at 0.
  const std::string prompt = forge._build_variant_prompt(skill, "err", "traj", "c");
  ASSERT_EQ(model->call_count(), 3u);
  // The recorded calls are expected in index order, and the returned texts follow the same order.
  for (std::size_t i = 0; i < 3; ++i) {
    const velk::testing::ChatCall& call = model->calls()[i];
    ASSERT_EQ(call.messages.size(), 1u);
    EXPECT_TRUE(velk::llm::isinstance<velk::llm::HumanMessage>(call.messages[0]));
    EXPECT_EQ(call.text(0),
              prompt + "\n\nProduce variant #" + std::to_string(i) + " with a distinct approach if possible.");
    // The reply is requested as plain text, not through structured output.
    EXPECT_FALSE(call.structured);
  }

  SkillEvidenceGroup group;
  group.failure_cases.push_back(analysis("t", "e"));
  EXPECT_EQ(velk::run(forge.generate_variants_from_evidence(skill, group, 2)), Texts({"reply 0", "reply 1"}));
  // With two variants asked for, the last call carries #1.
  EXPECT_EQ(model->last_call().text(0), forge._build_evidence_prompt(skill, group) +
                                            "\n\nProduce variant #1 with a distinct approach if possible.");
  EXPECT_EQ(velk::run(forge.generate_description_variants(skill, &group, 1)), Texts({"reply 0"}));
  EXPECT_EQ(model->last_call().text(0), forge._build_description_prompt(skill, &group) +
                                            "\n\nProduce variant #0 with a distinct approach if possible.");
}

TEST(VariantForge, OneFailedCallCostsOnlyItsVariant) {
  auto model = ScriptedChatModel::make();
  model->reply_with([](const velk::llm::MessageList& messages) {
    const std::string text = messages.at(0)->text();
    // The space after the digit ties the match to the suffix "variant #1 with", so only the second
    // call fails.
    if (text.find("#1 ") != std::string::npos) throw velk::RuntimeError("rate limited");
    // The reply comes in a Markdown fence, and the expected texts lack it, so generation does pass
    // replies through the cleaning step.
    return "```markdown\nvariant " + text.substr(text.rfind('#') + 1, 1) + "\n```";
  });
  VariantForge forge(model);
  LogCapture logs;
  // The survivors keep their order and close the gap, so a position in the result is not the
  // variant number; the log line below keeps the original index.
  EXPECT_EQ(velk::run(forge.generate_variants(make_skill(), "err", "")), Texts({"variant 0", "variant 2"}));
  ASSERT_EQ(logs.records().size(), 1u) << velk::testing::describe(logs);
  EXPECT_EQ(logs.records()[0].level, LogLevel::error);
  EXPECT_EQ(logs.records()[0].text, "Failed to generate variant 1: rate limited");
}

TEST(VariantForge, WhenNothingSurvivesContentFallsBackAndDescriptionsGiveNone) {
  auto model = ScriptedChatModel::make();
  // A plain standard exception, to show that handling is not limited to the library's own error
  // types.
  model->fail_always(std::runtime_error("down"));
  VariantForge forge(model);
  const SkillRecord skill = make_skill();
  {
    LogCapture logs;
    EXPECT_EQ(velk::run(forge.generate_variants(skill, "err", "", 2)), Texts{"body"});
    EXPECT_EQ(logs.texts(LogLevel::error),
              Texts({"Failed to generate variant 0: down", "Failed to generate variant 1: down"}));
    // Two warnings for one failure: the first reports that the shared step gives back an empty
    // list, the second that the operation replaces this with the original content.
    EXPECT_EQ(logs.texts(LogLevel::warning), Texts({"All variant generations failed. Returning empty.",
                                                    "All variant generations failed. Returning original."}));
  }
  {
    LogCapture logs;
    EXPECT_EQ(velk::run(forge.generate_variants_from_evidence(skill, SkillEvidenceGroup{}, 1)), Texts{"body"});
    // The two lines differ in one character: the first uses the label "evidence_variant", the
    // second is ordinary prose with a space.
    EXPECT_EQ(logs.texts(LogLevel::warning),
              Texts({"All evidence_variant generations failed. Returning empty.",
                     "All evidence variant generations failed. Returning original."}));
  }
  {
    LogCapture logs;
    // Descriptions have no second step, so the caller gets an empty list and a single warning.
    EXPECT_EQ(velk::run(forge.generate_description_variants(skill)), Texts{});
    EXPECT_EQ(logs.texts(LogLevel::warning), Texts({"All desc_variant generations failed. Returning empty."}));
    // No count was passed, so three errors also pin the default of three variants.
    EXPECT_EQ(logs.texts(LogLevel::error).size(), 3u);
  }
}

TEST(VariantForge, NoVariantsAskedBehavesAsIfEveryCallFailed) {
  auto model = numbered_model();
  VariantForge forge(model);
  // A negative count is treated like zero: nothing is requested, and no error is raised.
  for (int n : {0, -2}) {
    // Opened inside the loop so that each count is checked against its own log lines.
    LogCapture logs;
    EXPECT_EQ(velk::run(forge.generate_variants(make_skill(), "err", "", n)), Texts{"body"});
    EXPECT_EQ(velk::run(forge.generate_description_variants(make_skill(), nullptr, n)), Texts{});
    EXPECT_EQ(logs.texts(), Texts({"All variant generations failed. Returning empty.",
                                   "All variant generations failed. Returning original.",
                                   "All desc_variant generations failed. Returning empty."}));
  }
  EXPECT_EQ(model->call_count(), 0u);
}

TEST(VariantForge, BlankRepliesAreDroppedSilentlyAndBlockListsAreFailures) {
  // Both replies clean to nothing, the first by trimming and the second because it is only a
  // fence.
  auto model = ScriptedChatModel::make({" \n\t ", "```"});
  // Queued after the two texts, so it answers the third call, the one with index 2. Its content is
  // a list of blocks, which is refused even though the block holds usable text.
  model->reply_message(std::make_shared<velk::llm::AIMessage>(Json::array({Json{{"type", "text"}, {"text", "hi"}}})));
  VariantForge forge(model);
  LogCapture logs;
  EXPECT_EQ(velk::run(forge.generate_description_variants(make_skill())), Texts{});
  // The two blank replies leave no line of their own; just the unusable type is reported, followed
  // by the closing warning.
  EXPECT_EQ(logs.texts(), Texts({"Failed to generate desc_variant 2: reply content must be a text, not array",
                                 "All desc_variant generations failed. Returning empty."}));
}

TEST(VariantForge, WithoutAModelEveryOperationFallsBackAtOnce) {
  VariantForge forge;
  // The content is over the cap and the severity is not a text, so either check would show as a
  // different warning or a type error. Neither may happen, because the missing model is noticed
  // first.
  const SkillRecord skill = make_skill(std::string(70000, 'x'), {Json{{"severity", 1}}});  // no builder runs
  LogCapture logs;
  EXPECT_EQ(velk::run(forge.generate_variants(skill, "e", "t")), Texts{skill.content});
  EXPECT_EQ(velk::run(forge.generate_variants_from_evidence(skill, SkillEvidenceGroup{})), Texts{skill.content});
  // Here the current description is returned, unlike the case where a model exists but all its
  // calls fail, which gives an empty list.
  EXPECT_EQ(velk::run(forge.generate_description_variants(skill)), Texts{"Extract text from PDFs."});
  // The count constructor: three copies of the same warning, one for each operation.
  EXPECT_EQ(logs.texts(), Texts(3, "No LLM configured for VariantForge"));
  EXPECT_EQ(logs.texts(LogLevel::warning).size(), 3u);
}

TEST(VariantForge, CancellingReachesEveryCallAndLogsNothing) {
  auto model = ScriptedChatModel::make();
  // The calls never finish, so only the timeout can end the operation.
  model->hang_always();
  VariantForge forge(model);
  LogCapture logs;
  EXPECT_THROW(velk::run(velk::with_timeout(forge.generate_variants(make_skill(), "err", "", 4),
                                            std::chrono::milliseconds(20))),
               velk::TimeoutError);
  EXPECT_EQ(model->call_count(), 4u);  // all four were in flight together
  // Cancellation must pass through the handler that turns a failed call into an error line;
  // otherwise this would hold four errors and the fallback warnings.
  EXPECT_TRUE(logs.records().empty()) << velk::testing::describe(logs);
}

TEST(VariantForgeExtract, CleansAnOuterFenceOnly) {
  // Text is trimmed first, and fence removal starts only if it both begins and ends with the
  // fence. The opening line then goes with its language tag, and the last line goes only if it
  // starts with the fence, which is why "Body```" stays whole. Fences further inside are kept, as
  // in the case where a second block follows the summary marker. What remains is trimmed again, so
  // "  x  " between blank lines becomes "x", while indentation on inner lines survives.
  const std::pair<std::string, std::string> cases[] = {
      {"```markdown\nStep one\n```", "Step one"},
      {"\n\n  Step one\n  Step two  \n\n", "Step one\n  Step two"},
      {"body\n---EDIT_SUMMARY---\n```\n{\"notes\": \"n\"}\n```", "body\n---EDIT_SUMMARY---\n```\n{\"notes\": \"n\"}\n```"},
      {"```\nbody\n", "```\nbody"},                      // no closing fence
      {"```\nline\nBody```", "line\nBody```"},             // the last line does not begin with the fence
      {"```", ""},
      {"```python```", ""},
      {"   ", ""},
      {"```md\nA\n```\n---EDIT_SUMMARY---\n```\n{}\n```", "A\n```\n---EDIT_SUMMARY---\n```\n{}"},
      {"```\r\nA\r\n```", "A"},
      {"```\n\n  x  \n\n```", "x"},
  };
  for (const auto& [reply, cleaned] : cases) {
    EXPECT_EQ(VariantForge::_extract_content(reply), cleaned) << reply;
  }
}

}  // namespace
}  // namespace velk_agent_harness::agent::skills::evolution::pipeline
