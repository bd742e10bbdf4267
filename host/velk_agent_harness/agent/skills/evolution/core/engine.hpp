// Host binding: a host module that includes src (velk_host_bindings; the list
// is VELK_HOST_BINDINGS_SOURCES in CMakeLists.txt).
// [INPUT]
// - core.types (src): EvolutionRequest, EvolutionProposal, SkillRecord.
// - db.skill_store_base (src): the skill store.
// - pipeline.screener, pipeline.variant_forge (src): the gate and the authoring.
// - infra.queue (src): EvolutionHandler, the form the queue calls.
// - core.proposal_builder: the proposal and its diff.
// [OUTPUT]
// - SkillEvolutionEngine: turns an evolution request into a proposal, or nothing.
// [POS]
// Host evolution engine (reference stand-in): the smallest honest path from a
// request to a proposal for review. It screens the request, reads the skill,
// asks the forge for candidate contents and proposes the first candidate that
// differs from the current content. It applies nothing: a proposal waits for
// review. A host binding: it holds this system's screener and forge.
#pragma once

#include <memory>
#include <optional>

#include "velk/async.hpp"
#include "velk_agent_harness/agent/skills/evolution/core/types.hpp"
#include "velk_agent_harness/agent/skills/evolution/db/skill_store_base.hpp"
#include "velk_agent_harness/agent/skills/evolution/infra/queue.hpp"
#include "velk_agent_harness/agent/skills/evolution/pipeline/screener.hpp"
#include "velk_agent_harness/agent/skills/evolution/pipeline/variant_forge.hpp"

namespace velk_agent_harness::agent::skills::evolution::core {

class SkillEvolutionEngine {
 public:
  // velk::ValueError when the store, the screener or the forge is null, or
  // `num_variants` is below 1.
  SkillEvolutionEngine(std::shared_ptr<db::SkillStoreBase> store,
                       std::shared_ptr<pipeline::EvolutionScreener> screener,
                       std::shared_ptr<pipeline::VariantForge> forge, int num_variants = 3);

  // Nothing when the request names no skill, when the screening blocks it, or
  // when no candidate differs from the skill's content beyond surrounding
  // whitespace (the queue then tries
  // again later). The candidates come from the forge's content variants, fed
  // the user's feedback or, without one, the request's reason. A skill the
  // store does not hold throws velk::ValueError "Skill not found: <id>";
  // errors of the screener, the store and the forge reach the caller.
  velk::Awaitable<std::optional<EvolutionProposal>> evolve(std::shared_ptr<const EvolutionRequest> request);

  // The engine as the queue's handler; the handler keeps the engine alive.
  static infra::EvolutionHandler as_handler(std::shared_ptr<SkillEvolutionEngine> engine);

  const std::shared_ptr<db::SkillStoreBase>& store() const { return store_; }

 private:
  std::shared_ptr<db::SkillStoreBase> store_;
  std::shared_ptr<pipeline::EvolutionScreener> screener_;
  std::shared_ptr<pipeline::VariantForge> forge_;
  int num_variants_;
};

}  // namespace velk_agent_harness::agent::skills::evolution::core
