#include "velk_agent_harness/agent/skills/evolution/core/proposal_builder.hpp"

#include <gtest/gtest.h>

#include "velk_agent_harness/agent/skills/evolution/pipeline/patch.hpp"

namespace velk_agent_harness::agent::skills::evolution::core {
namespace {

TEST(ProposalBuilder, AProposalCarriesTheChangeAndItsDiff) {
  // Filled field by field: from designated initialisers GCC 12 at -O3 reports the
  // lineage's strings as maybe used uninitialised (-Wmaybe-uninitialized).
  SkillRecord skill;
  skill.skill_id = "s1";
  skill.name = "csv";
  skill.content = "# CSV\nUse commas.\n";
  skill.environment = EnvironmentFingerprint{.custom_tags = {{"scope_agent_id", "agent-7"}}};
  const EvolutionProposal p =
      ProposalBuilder().build(skill, EvolutionType::FIX, "# CSV\nUse semicolons.\n", "delimiter was wrong", 0.8);
  EXPECT_EQ(p.skill_id, "s1");
  EXPECT_EQ(p.evolution_type, EvolutionType::FIX);
  EXPECT_EQ(p.original_content, skill.content);
  EXPECT_EQ(p.proposed_content, "# CSV\nUse semicolons.\n");
  EXPECT_EQ(p.reasoning, "delimiter was wrong");
  EXPECT_EQ(p.score, 0.8);
  EXPECT_EQ(p.agent_id, "agent-7");
  EXPECT_EQ(p.diff, "--- a/SKILL.md\n+++ b/SKILL.md\n@@ -1,2 +1,2 @@\n # CSV\n-Use commas.\n+Use semicolons.\n");
  // The diff is one the patcher applies back.
  EXPECT_EQ(pipeline::apply_skill_patch(p.original_content, p.diff).content, p.proposed_content);
  EXPECT_EQ(ProposalBuilder::diff("same", "same"), "");
}

}  // namespace
}  // namespace velk_agent_harness::agent::skills::evolution::core
