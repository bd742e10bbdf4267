#include "velk_agent_harness/agent/skills/evolution/infra/integration.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "fakes/subprocess.hpp"
#include "velk/async.hpp"
#include "velk/errors.hpp"
#include "velk_agent_harness/agent/skills/evolution/db/store.hpp"

namespace velk_agent_harness::agent::skills::evolution::infra {
namespace {

// A FIX request is queued exactly when an execution leaves the skill meeting
// the FIX rule, at high priority, naming the skill and the last error.
TEST(EvolutionIntegration, QueuesAFixOnceTheFixRuleHolds) {
  velk::testing::ScopedTempDir dir("velk-integration");
  auto store = db::SkillStore::create(dir.path() / "skills.db");
  // A named record: as a temporary GCC 12 at -O3 reports its lineage's strings as maybe
  // used uninitialised (-Wmaybe-uninitialized).
  const core::SkillRecord skill{.skill_id = "s", .name = "s", .content = "# S\n"};
  velk::run(store->save_skill(skill));
  EvolutionQueue queue(1);
  auto screener = std::make_shared<pipeline::EvolutionScreener>(store);
  auto engine = std::make_shared<core::SkillEvolutionEngine>(store, screener, std::make_shared<pipeline::VariantForge>());
  EvolutionIntegration integration(store, engine, queue);

  std::vector<std::shared_ptr<const core::EvolutionRequest>> seen;
  queue.set_evolution_handler([&](std::shared_ptr<const core::EvolutionRequest> r)
                                  -> velk::Awaitable<std::optional<core::EvolutionProposal>> {
    seen.push_back(r);
    co_return core::EvolutionProposal{.skill_id = r->skill_id.value_or("")};
  });
  velk::run([&]() -> velk::Awaitable<void> {
    SkillExecutionResult ok{.skill_id = "s", .success = true};
    SkillExecutionResult first{.skill_id = "s", .error_message = "first"};
    SkillExecutionResult second{.skill_id = "s", .error_message = "second"};
    co_await integration.record_execution(ok);
    co_await integration.record_execution(first);
    EXPECT_EQ(queue.get_stats()["queued_high"], 0);
    co_await integration.record_execution(second);  // rate 1/3 < 0.5
    EXPECT_EQ(queue.get_stats()["queued_high"], 1);
    co_await queue.start();
    for (int i = 0; i < 500 && seen.empty(); ++i) co_await velk::sleep_for(std::chrono::milliseconds(10));
    co_await queue.stop();
  }());
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0]->evolution_type, core::EvolutionType::FIX);
  EXPECT_EQ(seen[0]->skill_id, "s");
  EXPECT_EQ(seen[0]->reason, "second");
  // An unknown skill is an error and queues nothing.
  SkillExecutionResult unknown{.skill_id = "nope"};
  EXPECT_THROW(velk::run(integration.record_execution(unknown)), velk::ValueError);
  EXPECT_EQ(queue.get_stats()["queued_high"], 0);
}

TEST(EvolutionIntegration, EnableMakesTheProcessWideOneOnTheProcessWideQueue) {
  velk::testing::ScopedTempDir dir("velk-integration");
  auto store = db::SkillStore::create(dir.path() / "skills.db");
  const std::shared_ptr<EvolutionIntegration> first = enable_skill_evolution(store);
  EXPECT_EQ(get_global_evolution_integration(), first);
  EXPECT_EQ(&first->queue(), &get_evolution_queue());
  const std::shared_ptr<EvolutionIntegration> second = enable_skill_evolution(store, {.num_variants = 1});
  EXPECT_NE(second, first);
  EXPECT_EQ(get_global_evolution_integration(), second);
  EXPECT_THROW(enable_skill_evolution(nullptr), velk::ValueError);
  get_evolution_queue().set_evolution_handler({});  // the store's folder goes with this test
}

}  // namespace
}  // namespace velk_agent_harness::agent::skills::evolution::infra
