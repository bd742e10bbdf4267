/*
 * Follows background tasks from submission through completion, failure and cancellation. The
 * handler picks its outcome from the skill id, and the manager records that outcome under the id
 * returned by submit. Waiting on a failed or cancelled task yields its record instead of throwing,
 * and ended tasks stay listed.
 */
#include "velk_agent_harness/agent/skills/evolution/infra/background_task_manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "velk/async.hpp"
#include "velk/errors.hpp"

namespace velk_agent_harness::agent::skills::evolution::infra {
namespace {

std::shared_ptr<const core::EvolutionRequest> request(std::string id) {
  return std::make_shared<const core::EvolutionRequest>(core::EvolutionRequest{.skill_id = std::move(id)});
}

// "ok" proposes, "none" gives nothing, "bad" fails, "slow" waits 10 s.
velk::Awaitable<std::optional<core::EvolutionProposal>> handler(std::shared_ptr<const core::EvolutionRequest> r) {
  // Suspends before any outcome, so a task can be seen as running after submission. The request is
  // held by value, which keeps it alive across the sleeps.
  co_await velk::sleep_for(std::chrono::milliseconds(1));
  const std::string id = r->skill_id.value_or("");
  if (id == "bad") throw velk::RuntimeError("model unavailable");
  // Long enough that the task is still waiting when the test cancels it.
  if (id == "slow") co_await velk::sleep_for(std::chrono::seconds(10));
  if (id == "none") co_return std::nullopt;
  co_return core::EvolutionProposal{.skill_id = id, .proposed_content = "new"};
}

TEST(BackgroundEvolutionTaskManager, EachSubmissionRunsAsItsOwnTask) {
  BackgroundEvolutionTaskManager manager(handler);
  // The closure with its reference capture lives until the end of this full expression, so it
  // outlasts the coroutine that run drives.
  velk::run([&]() -> velk::Awaitable<void> {
    const std::string ok = co_await manager.submit(request("ok"));
    const std::string none = co_await manager.submit(request("none"));
    const std::string bad = co_await manager.submit(request("bad"));
    const std::string slow = co_await manager.submit(request("slow"));
    EXPECT_EQ(manager.get_task(ok)->status, "running");

    const BackgroundEvolutionTask done = co_await manager.wait(ok);
    EXPECT_EQ(done.status, "completed");
    EXPECT_EQ(done.proposal.value_or(core::EvolutionProposal{}).skill_id, "ok");
    EXPECT_EQ((co_await manager.wait(none)).proposal, std::nullopt);
    const BackgroundEvolutionTask failed = co_await manager.wait(bad);
    EXPECT_EQ(failed.status, "failed");
    EXPECT_EQ(failed.error, "model unavailable");

    EXPECT_TRUE(manager.cancel(slow));
    EXPECT_EQ((co_await manager.wait(slow)).status, "cancelled");
    EXPECT_FALSE(manager.cancel(slow));  // already ended
    EXPECT_FALSE(manager.cancel("unknown"));
  }());
  ASSERT_EQ(manager.list_tasks().size(), 4U);
  // Submission order is ok, none, bad, slow, so index 2 is "bad" whatever order the tasks ended
  // in.
  EXPECT_EQ(manager.list_tasks()[2].request->skill_id, "bad");
  EXPECT_EQ(manager.get_task("unknown"), std::nullopt);
  // An unknown id throws here, whereas get_task gives nullopt and cancel gives false.
  EXPECT_THROW(velk::run(manager.wait("unknown")), velk::KeyError);
}

}  // namespace
}  // namespace velk_agent_harness::agent::skills::evolution::infra
