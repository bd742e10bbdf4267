// Host binding: a host module that includes src (velk_host_bindings; the list
// is VELK_HOST_BINDINGS_SOURCES in CMakeLists.txt).
// [INPUT]
// - infra.tracker, infra.queue (src): recording executions, the background queue.
// - core.engine: requests to proposals.
// - pipeline.screener, pipeline.variant_forge (src): built for the engine.
// - db.skill_store_base (src): the skill store.
// [OUTPUT]
// - EvolutionOptions: the models and settings enable_skill_evolution uses.
// - EvolutionIntegration: execution recording wired to background FIX evolution.
// - enable_skill_evolution, get_global_evolution_integration: the process-wide one.
// [POS]
// Host integration of skill evolution (reference stand-in). The host records
// each skill execution here; once an execution leaves the skill meeting the
// FIX rule, a FIX request goes to the process-wide evolution queue at high
// priority, whose workers hand it to the engine. Proposals wait in the
// integration for review; nothing is applied. A host binding: it holds this
// system's tracker, queue and engine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velk/async.hpp"
#include "velk/llm/chat_model.hpp"
#include "velk_agent_harness/agent/skills/evolution/core/engine.hpp"
#include "velk_agent_harness/agent/skills/evolution/core/types.hpp"
#include "velk_agent_harness/agent/skills/evolution/db/skill_store_base.hpp"
#include "velk_agent_harness/agent/skills/evolution/infra/queue.hpp"
#include "velk_agent_harness/agent/skills/evolution/infra/tracker.hpp"

namespace velk_agent_harness::agent::skills::evolution::infra {

struct EvolutionOptions {
  velk::llm::ChatModelPtr llm{};        // the forge's model; none: candidates are the current content
  velk::llm::ChatModelPtr cheap_llm{};  // the screener's confirmation model; none skips that phase
  std::int64_t cooldown_seconds = pipeline::DEFAULT_COOLDOWN_SECONDS;
  std::string evolution_strategy = "balanced";
  int num_variants = 3;
  double fix_threshold = 0.5;  // the FIX rule's success-rate threshold
};

class EvolutionIntegration {
 public:
  // Proposals the engine made through the queue, oldest first.
  using Proposals = std::vector<core::EvolutionProposal>;

  // `queue` must outlive the integration (the process-wide one does).
  EvolutionIntegration(std::shared_ptr<db::SkillStoreBase> store, std::shared_ptr<core::SkillEvolutionEngine> engine,
                       EvolutionQueue& queue, double fix_threshold = 0.5);

  // Records the execution through the tracker and gives the skill's metrics.
  // When the FIX rule holds after it, a FIX request for the skill (its reason
  // the execution's error message, or "Skill quality below threshold") is
  // enqueued at high priority, on every such execution. Errors of recording
  // reach the caller and enqueue nothing.
  velk::Awaitable<core::SkillMetrics> record_execution(SkillExecutionResult result);

  // The engine wrapped for the queue: each proposal it makes is also kept here.
  EvolutionHandler handler() const;

  const Proposals& proposals() const { return *proposals_; }
  SkillQualityTracker& tracker() { return tracker_; }
  const std::shared_ptr<core::SkillEvolutionEngine>& engine() const { return engine_; }
  EvolutionQueue& queue() { return queue_; }

 private:
  SkillQualityTracker tracker_;
  std::shared_ptr<core::SkillEvolutionEngine> engine_;
  EvolutionQueue& queue_;
  double fix_threshold_;
  std::shared_ptr<Proposals> proposals_ = std::make_shared<Proposals>();
};

// Builds the screener, forge and engine over `store`, creates the process-wide
// integration on the process-wide queue and installs its handler there; the
// caller starts the queue's workers. A later call replaces the process-wide
// integration and the queue's handler. velk::ValueError for a null store.
std::shared_ptr<EvolutionIntegration> enable_skill_evolution(std::shared_ptr<db::SkillStoreBase> store,
                                                             EvolutionOptions options = {});

// The process-wide integration; null until enable_skill_evolution.
std::shared_ptr<EvolutionIntegration> get_global_evolution_integration();

}  // namespace velk_agent_harness::agent::skills::evolution::infra
