/*
 * Takes an evolution request through screening, the skill lookup and the forge, and returns a
 * proposal for the first candidate that really changes the skill. Screening comes first, so a
 * blocked request causes no store read or forge call here. A request that leads to no proposal
 * gives an empty result, while a skill missing from the store is an error. The handler form wraps
 * the same path for the queue.
 */
#include "velk_agent_harness/agent/skills/evolution/core/engine.hpp"

#include <string>
#include <utility>
#include <vector>

#include "velk/errors.hpp"
#include "velk/logging.hpp"
#include "velk/py.hpp"
#include "velk_agent_harness/agent/skills/evolution/core/proposal_builder.hpp"

namespace velk_agent_harness::agent::skills::evolution::core {

namespace {

velk::Logger& logger() {
  static velk::Logger& l = velk::get_logger("velk_agent_harness.agent.skills.evolution.core.engine");
  return l;
}

// Takes the engine by value, so the coroutine frame owns a reference until evolve finishes. If the
// handler's lambda were itself the coroutine, its capture would live in the lambda object and
// could be destroyed while the work is suspended.
velk::Awaitable<std::optional<EvolutionProposal>> run_engine(std::shared_ptr<SkillEvolutionEngine> engine,
                                                             std::shared_ptr<const EvolutionRequest> request) {
  co_return co_await engine->evolve(std::move(request));
}

}  // namespace

SkillEvolutionEngine::SkillEvolutionEngine(std::shared_ptr<db::SkillStoreBase> store,
                                           std::shared_ptr<pipeline::EvolutionScreener> screener,
                                           std::shared_ptr<pipeline::VariantForge> forge, int num_variants)
    : store_(std::move(store)), screener_(std::move(screener)), forge_(std::move(forge)), num_variants_(num_variants) {
  // Tests the members, because the parameters have already been moved from and are null at this
  // point.
  if (!store_ || !screener_ || !forge_) throw velk::ValueError("SkillEvolutionEngine needs a store, a screener and a forge");
  if (num_variants_ < 1) throw velk::ValueError("num_variants must be at least 1");
}

velk::Awaitable<std::optional<EvolutionProposal>> SkillEvolutionEngine::evolve(
    std::shared_ptr<const EvolutionRequest> request) {
  if (!request || !request->skill_id || request->skill_id->empty()) co_return std::nullopt;
  const std::string skill_id = *request->skill_id;

  const pipeline::ScreeningResult screening = co_await screener_->screen_request(*request);
  if (!screening.allowed) {
    logger().infof("Evolution of %s blocked at %s: %s", skill_id, screening.phase, screening.reason);
    co_return std::nullopt;
  }

  std::optional<SkillRecord> skill = store_->get_skill(skill_id);
  if (!skill) throw velk::ValueError("Skill not found: " + skill_id);

  // The request's reason stands in for missing user feedback here, and is also passed to the
  // proposal below as its reasoning in either case.
  const std::string feedback = request->user_feedback.empty() ? request->reason : request->user_feedback;
  const std::vector<std::string> candidates =
      co_await forge_->generate_variants(*skill, feedback, std::string(), num_variants_);
  // The forge trims its candidates, so compare without surrounding whitespace.
  const std::string current = velk::py::strip(skill->content);
  // Candidates are tried in the order the forge gave them. If the first equals the current content
  // and the second differs, the second is proposed and a third is not looked at.
  for (const std::string& candidate : candidates) {
    if (velk::py::strip(candidate) == current) continue;
    EvolutionProposal proposal = ProposalBuilder().build(*skill, request->evolution_type, candidate, request->reason);
    // An agent id in the request replaces the one the builder may have read from the skill's tags;
    // without one, the builder's value stays.
    if (request->agent_id) proposal.agent_id = request->agent_id;
    co_return proposal;
  }
  logger().infof("No candidate differs from the content of %s", skill_id);
  co_return std::nullopt;
}

infra::EvolutionHandler SkillEvolutionEngine::as_handler(std::shared_ptr<SkillEvolutionEngine> engine) {
  if (!engine) throw velk::ValueError("as_handler needs an engine");
  return [engine](std::shared_ptr<const EvolutionRequest> request) { return run_engine(engine, std::move(request)); };
}

}  // namespace velk_agent_harness::agent::skills::evolution::core
