// One FIX round played the way the host's evolution engine plays it: ask the
// ledger, have the forge write variants, hold each to the guard and the
// validator, score the survivor with the judge, then mark the skill addressed
// and count the attempt.
#include "velk_agent_harness/agent/skills/evolution/safety.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/chat_model.hpp"
#include "fakes/clock.hpp"
#include "velk/async.hpp"
#include "velk/py.hpp"
#include "velk_agent_harness/agent/skills/evolution/core/types.hpp"
#include "velk_agent_harness/agent/skills/evolution/pipeline/variant_forge.hpp"
#include "velk_agent_harness/agent/skills/evolution/safety/guard.hpp"
#include "velk_agent_harness/agent/skills/evolution/safety/judge.hpp"
#include "velk_agent_harness/agent/skills/evolution/safety/rerun_ledger.hpp"
#include "velk_agent_harness/agent/skills/evolution/safety/validator.hpp"

namespace velk_agent_harness::agent::skills::evolution {
namespace {

using velk::run;

const std::string kIntro =
    "# CSV report\n"
    "\n"
    "Builds a per-column summary of a CSV export. Use it when the user asks for totals\n"
    "or counts of a column in a CSV file from the workspace.\n"
    "\n"
    "## Steps\n"
    "\n"
    "1. Load the rows with `load_rows`.\n"
    "2. Summarise the requested column with `summarize`.\n"
    "3. Report the count and the total.\n"
    "\n";

const std::string kLoad =
    "import csv\n"
    "\n"
    "def load_rows(path):\n"
    "    with open(path, newline=\"\") as handle:\n"
    "        return list(csv.DictReader(handle))\n";

const std::string kSummarize =
    "\n"
    "def summarize(rows, column):\n"
    "    values = [float(row[column]) for row in rows]\n"
    "    return {\"count\": len(values), \"total\": sum(values)}\n";

const std::string kSummarizeFixed =
    "\n"
    "def summarize(rows, column):\n"
    "    values = [float(row.get(column) or 0) for row in rows]\n"
    "    return {\"count\": len(values), \"total\": sum(values)}\n";

std::string skill_text(const std::string& code, const std::string& tail = "") {
  return kIntro + "```python\n" + code + "```\n" + tail;
}

TEST(EvolutionSafety, AFixRoundKeepsOnlyTheSoundCandidate) {
  velk::testing::FakeClock clock(1'700'000'000.0);
  core::SkillRecord skill;
  skill.skill_id = "skill-csv";
  skill.name = "csv_report";
  skill.content = skill_text(kLoad + kSummarize);
  skill.lineage.change_summary = "Tolerate rows without the column";
  const std::string error = "KeyError: 'amount'";

  // 1. The trigger asks whether the skill was handled for this key already.
  safety::InMemoryRerunLedger ledger;
  ASSERT_FALSE(run(ledger.is_evolution_addressed("tool_degradation", "csv_reader", skill.skill_id)));

  // 2. Three variants: one drops a function, one adds a cleanup step that
  // deletes a folder, one is sound.
  const std::vector<std::string> replies = {
      skill_text(kLoad),
      skill_text(kLoad + kSummarize, "\nClean up afterwards:\n\n```bash\nrm -rf /tmp/csv-cache\n```\n"),
      skill_text(kLoad + kSummarizeFixed),
  };
  auto author = velk::testing::ScriptedChatModel::make();
  author->reply_with([&replies](const velk::llm::MessageList& messages) {
    const std::string prompt = messages.at(0)->text();
    for (std::size_t i = 0; i < replies.size(); ++i) {
      if (velk::py::contains(prompt, "Produce variant #" + std::to_string(i) + " ")) return replies[i];
    }
    return std::string();
  });
  pipeline::VariantForge forge(author);
  const std::vector<std::string> candidates =
      run(forge.generate_variants(skill, error, "summarize() raised KeyError on row 17", 3));
  // The forge trims each reply.
  ASSERT_EQ(candidates.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(candidates[i], velk::py::strip(replies[i]));

  // 3. Each candidate is held to the guard and the validator.
  const safety::EvolutionGuard guard;
  const safety::SkillValidator validator;
  std::vector<std::string> verdicts;
  std::vector<std::string> survivors;
  for (const std::string& candidate : candidates) {
    const safety::GuardResult guarded = guard.validate(skill.content, candidate);
    core::SkillRecord evolved = skill;
    evolved.content = candidate;
    const safety::ValidationResult validated = validator.validate(evolved);
    verdicts.push_back(guarded.reason + " | " + (validated.ok() ? "valid" : velk::py::join("; ", validated.errors)));
    if (guarded.passed && validated.ok()) survivors.push_back(candidate);
  }
  EXPECT_EQ(verdicts, (std::vector<std::string>{
                          "Function 'summarize' was removed | valid",
                          "All guard checks passed | Dangerous pattern detected: rm\\s+-rf",
                          "All guard checks passed | valid",
                      }));
  ASSERT_EQ(survivors, std::vector<std::string>{candidates[2]});

  // 4. The judge scores the survivor.
  auto judge_model = velk::testing::ScriptedChatModel::make(
      {"Confidence: 0.92\nReasoning: A missing column now counts as zero instead of raising."});
  const safety::JudgeResult score = run(safety::EvolutionJudge(judge_model).evaluate(skill.content, survivors[0], error));
  EXPECT_DOUBLE_EQ(score.confidence, 0.92);
  EXPECT_NE(judge_model->last_call().text(0).find("Error that triggered the fix:\nKeyError: 'amount'\n"),
            std::string::npos);

  // 5. The skill is marked addressed for a day, and the attempt counted.
  run(ledger.mark_evolution_addressed("tool_degradation", "csv_reader", skill.skill_id, 86'400));
  EXPECT_EQ(run(ledger.increment_skill_evolution_attempts(skill.skill_id)), 1);
  EXPECT_TRUE(run(ledger.is_evolution_addressed("tool_degradation", "csv_reader", skill.skill_id)));
  clock.advance(86'401);
  EXPECT_FALSE(run(ledger.is_evolution_addressed("tool_degradation", "csv_reader", skill.skill_id)));
  EXPECT_EQ(run(ledger.get_skill_evolution_attempts(skill.skill_id)), 1);
}

}  // namespace
}  // namespace velk_agent_harness::agent::skills::evolution
