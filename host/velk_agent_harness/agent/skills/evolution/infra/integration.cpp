/*
 * Turns recorded skill executions into evolution proposals. enable_skill_evolution builds the
 * parts around one store and installs the handler on the queue; record_execution then passes
 * results to the tracker and enqueues a FIX request when the returned metrics call for it. The
 * handler runs the engine on a request and adds the proposal, if one comes back, to a list shared
 * with the integration.
 */
#include "velk_agent_harness/agent/skills/evolution/infra/integration.hpp"

#include <optional>
#include <utility>

#include "velk/errors.hpp"

namespace velk_agent_harness::agent::skills::evolution::infra {

namespace {

std::shared_ptr<EvolutionIntegration>& global_integration() {
  static std::shared_ptr<EvolutionIntegration> integration;
  return integration;
}

velk::Awaitable<std::optional<core::EvolutionProposal>> run_and_keep(
    EvolutionHandler engine, std::shared_ptr<EvolutionIntegration::Proposals> proposals,
    std::shared_ptr<const core::EvolutionRequest> request) {
  std::optional<core::EvolutionProposal> proposal = co_await engine(std::move(request));
  // An engine that returns nothing adds nothing; a copy is stored because the proposal also goes
  // back to the handler's caller.
  if (proposal) proposals->push_back(*proposal);
  co_return proposal;
}

}  // namespace

EvolutionIntegration::EvolutionIntegration(std::shared_ptr<db::SkillStoreBase> store,
                                           std::shared_ptr<core::SkillEvolutionEngine> engine, EvolutionQueue& queue,
                                           double fix_threshold)
    : tracker_(std::move(store)), engine_(std::move(engine)), queue_(queue), fix_threshold_(fix_threshold) {
  if (!engine_) throw velk::ValueError("EvolutionIntegration needs an engine");
}

velk::Awaitable<core::SkillMetrics> EvolutionIntegration::record_execution(SkillExecutionResult result) {
  // Copied out first, since result is moved into the tracker before the request is built.
  const std::string skill_id = result.skill_id;
  const std::string reason = result.error_message.empty() ? "Skill quality below threshold" : result.error_message;
  core::SkillMetrics metrics = co_await tracker_.record_execution(std::move(result));
  if (metrics.should_trigger_fix(fix_threshold_)) {
    auto request = std::make_shared<const core::EvolutionRequest>(core::EvolutionRequest{
        .evolution_type = core::EvolutionType::FIX,
        .skill_id = skill_id,
        .reason = reason,
    });
    co_await queue_.enqueue(std::move(request), QueuePriority::HIGH);
  }
  co_return metrics;
}

EvolutionHandler EvolutionIntegration::handler() const {
  EvolutionHandler engine = core::SkillEvolutionEngine::as_handler(engine_);
  // The handler holds the list and the engine, not the integration, so it does not depend on the
  // integration still being alive.
  std::shared_ptr<Proposals> proposals = proposals_;
  return [engine, proposals](std::shared_ptr<const core::EvolutionRequest> request) {
    // Hands off to a coroutine function whose parameters live in its own frame; a coroutine lambda
    // would read its captures from the closure, which may be gone when it resumes.
    return run_and_keep(engine, proposals, std::move(request));
  };
}

std::shared_ptr<EvolutionIntegration> enable_skill_evolution(std::shared_ptr<db::SkillStoreBase> store,
                                                             EvolutionOptions options) {
  if (!store) throw velk::ValueError("enable_skill_evolution needs a store");
  auto screener = std::make_shared<pipeline::EvolutionScreener>(store, options.cheap_llm, options.cooldown_seconds,
                                                                nullptr, options.evolution_strategy);
  auto forge = std::make_shared<pipeline::VariantForge>(options.llm);
  auto engine = std::make_shared<core::SkillEvolutionEngine>(store, std::move(screener), std::move(forge),
                                                             options.num_variants);
  EvolutionQueue& queue = get_evolution_queue();
  auto integration = std::make_shared<EvolutionIntegration>(std::move(store), std::move(engine), queue,
                                                            options.fix_threshold);
  // Comes after the parts are built, so a constructor that throws leaves the earlier handler and
  // integration in place.
  queue.set_evolution_handler(integration->handler());
  global_integration() = integration;
  return integration;
}

std::shared_ptr<EvolutionIntegration> get_global_evolution_integration() { return global_integration(); }

}  // namespace velk_agent_harness::agent::skills::evolution::infra
