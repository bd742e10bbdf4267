/*
 * Puts proposals to a decision one after another and sorts their skill ids by the answer: yes, no,
 * yes for a, b, c gives approved a, c and rejected b.
 */
#include "velk_agent_harness/agent/skills/evolution/infra/confirmation.hpp"

#include <utility>

#include "velk/errors.hpp"

namespace velk_agent_harness::agent::skills::evolution::infra {

BatchEvolutionConfirmer::BatchEvolutionConfirmer(Decision decide) : decide_(std::move(decide)) {
  if (!decide_) throw velk::ValueError("BatchEvolutionConfirmer needs a decision");
}

velk::Awaitable<ConfirmationResult> BatchEvolutionConfirmer::confirm(
    std::vector<core::EvolutionProposal> proposals) const {
  ConfirmationResult result;
  for (const core::EvolutionProposal& proposal : proposals) {
    // A throw here discards the partly filled result, earlier answers included.
    const bool approved = co_await decide_(proposal);
    (approved ? result.approved : result.rejected).push_back(proposal.skill_id);
  }
  co_return result;
}

}  // namespace velk_agent_harness::agent::skills::evolution::infra
