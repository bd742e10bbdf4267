/*
 * Runs the skill evolution engine from request to proposal with a real store, a screener and a
 * scripted model behind the forge. evolve loads the skill, lets the screener decide, asks for
 * variants and proposes the first one that changes the content. It gives nothing if any of these
 * steps leaves nothing to propose, and it does not write to the store. The fixture connects the
 * parts, and each test then changes the store or the model's replies before calling evolve.
 */
#include "velk_agent_harness/agent/skills/evolution/core/engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "fakes/chat_model.hpp"
#include "fakes/subprocess.hpp"
#include "velk/async.hpp"
#include "velk/errors.hpp"
#include "velk_agent_harness/agent/skills/evolution/db/store.hpp"

namespace velk_agent_harness::agent::skills::evolution::core {
namespace {

constexpr const char* kContent = "# Parse dates\n\nUse day/month/year.\n";

// A store holding one skill last changed two hours ago, a screener without a
// model, and a forge whose variant #1 repeats the content and #2 changes it.
struct Fixture {
  // Declared first so that it is destroyed last: the store closes its database before the
  // directory goes away.
  velk::testing::ScopedTempDir dir{"velk-engine"};
  std::shared_ptr<db::SkillStore> store = db::SkillStore::create(dir.path() / "skills.db");
  std::shared_ptr<velk::testing::ScriptedChatModel> model = velk::testing::ScriptedChatModel::make();
  std::shared_ptr<SkillEvolutionEngine> engine;

  Fixture() {
    const auto then = velk::time::DateTime::now_local() - std::chrono::hours(2);
    velk::run(store->save_skill(
        SkillRecord{.skill_id = "dates", .name = "dates", .content = kContent, .created_at = then, .updated_at = then}));
    // Replies follow the prompt text, not the order of the calls, so the result holds whichever
    // variant is asked for first. The prompt is the last message of the call.
    model->reply_with([](const velk::llm::MessageList& messages) {
      const std::string prompt = messages.back()->text();
      if (prompt.find("Produce variant #1") != std::string::npos) return std::string(kContent);
      return std::string("# Parse dates\n\nUse year-month-day (ISO 8601).\n");
    });
    engine = std::make_shared<SkillEvolutionEngine>(store, std::make_shared<pipeline::EvolutionScreener>(store),
                                                    std::make_shared<pipeline::VariantForge>(model), 2);
  }

  std::shared_ptr<const EvolutionRequest> request(std::optional<std::string> id) const {
    return std::make_shared<const EvolutionRequest>(
        EvolutionRequest{.evolution_type = EvolutionType::FIX, .skill_id = std::move(id), .reason = "ValueError: bad date"});
  }
};

TEST(SkillEvolutionEngine, ProposesTheFirstCandidateThatChangesTheSkill) {
  Fixture f;
  const std::optional<EvolutionProposal> proposal = velk::run(f.engine->evolve(f.request("dates")));
  ASSERT_TRUE(proposal);
  EXPECT_EQ(proposal->skill_id, "dates");
  EXPECT_EQ(proposal->evolution_type, EvolutionType::FIX);
  EXPECT_EQ(proposal->original_content, kContent);
  // The reply ended in a newline and the proposal does not: candidates are trimmed. Variant #1 was
  // still taken as unchanged although the stored content ends in a newline, so that difference
  // alone does not make a candidate.
  EXPECT_EQ(proposal->proposed_content, "# Parse dates\n\nUse year-month-day (ISO 8601).");
  EXPECT_NE(proposal->diff.find("-Use day/month/year.\n"), std::string::npos) << proposal->diff;
  EXPECT_EQ(proposal->reasoning, "ValueError: bad date");
  // The screener has no model, so both calls come from the forge, one for each variant.
  EXPECT_EQ(f.model->call_count(), 2U);
  // The engine applies nothing.
  EXPECT_EQ(f.store->get_skill("dates")->content, kContent);
  // As the queue's handler it does the same.
  EXPECT_TRUE(velk::run(SkillEvolutionEngine::as_handler(f.engine)(f.request("dates"))));
}

TEST(SkillEvolutionEngine, GivesNothingWhenThereIsNothingToPropose) {
  Fixture f;
  // A request without a skill is a normal case and gives nothing, unlike an unknown id, which
  // throws at the end of this test.
  EXPECT_EQ(velk::run(f.engine->evolve(f.request(std::nullopt))), std::nullopt);
  f.store->set_evolution_locked("dates", true);  // the screening blocks it
  EXPECT_EQ(velk::run(f.engine->evolve(f.request("dates"))), std::nullopt);
  // Both requests ended before the forge was reached, so no model call was spent on them.
  EXPECT_EQ(f.model->call_count(), 0U);
  f.store->set_evolution_locked("dates", false);
  // Replaces the fixture's script: each variant now repeats the stored content.
  f.model->reply_with([](const velk::llm::MessageList&) { return std::string(kContent); });
  EXPECT_EQ(velk::run(f.engine->evolve(f.request("dates"))), std::nullopt);  // no candidate differs
  EXPECT_THROW(velk::run(f.engine->evolve(f.request("missing"))), velk::ValueError);
}

}  // namespace
}  // namespace velk_agent_harness::agent::skills::evolution::core
