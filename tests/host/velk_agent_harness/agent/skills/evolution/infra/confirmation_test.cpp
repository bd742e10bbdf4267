/*
 * Checks that proposals are put to an asynchronous decision callback in order and sorted by skill
 * id into approved and rejected. An exception from the callback reaches the caller in place of a
 * result.
 */
#include "velk_agent_harness/agent/skills/evolution/infra/confirmation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velk/async.hpp"
#include "velk/errors.hpp"

namespace velk_agent_harness::agent::skills::evolution::infra {
namespace {

core::EvolutionProposal proposal(std::string id, double score) {
  return {.skill_id = std::move(id), .score = score};
}

TEST(BatchEvolutionConfirmer, EachProposalIsDecidedInTurn) {
  std::vector<std::string> asked;
  BatchEvolutionConfirmer confirmer([&](const core::EvolutionProposal& p) -> velk::Awaitable<bool> {
    asked.push_back(p.skill_id);
    if (p.skill_id == "broken") throw velk::RuntimeError("user went away");
    co_return p.score >= 0.5;
  });
  // The score 0.5 sits exactly on the callback's inclusive limit, so "c" is approved with "a"
  // (0.9), while "b" (0.1) is rejected.
  const ConfirmationResult result =
      velk::run(confirmer.confirm({proposal("a", 0.9), proposal("b", 0.1), proposal("c", 0.5)}));
  EXPECT_EQ(result, (ConfirmationResult{.approved = {"a", "c"}, .rejected = {"b"}}));
  // Must come before the next confirm, which appends more ids to the same vector.
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_THROW(velk::run(confirmer.confirm({proposal("a", 0.9), proposal("broken", 0.9)})), velk::RuntimeError);
  EXPECT_THROW(BatchEvolutionConfirmer(nullptr), velk::ValueError);
}

}  // namespace
}  // namespace velk_agent_harness::agent::skills::evolution::infra
