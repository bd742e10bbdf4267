// Skill Evolution System - Framework Layer.
//
// Skills improve themselves from how they run:
// - every execution is recorded into the skill store, and the FIX rule says
//   when a skill needs repair (SkillQualityTracker, SkillMetrics);
// - the screener decides whether an evolution may go ahead, the analyzer
//   reads a skill's record for a recommendation (EvolutionScreener,
//   SkillExecutionAnalyzer, analyze_skill_for_evolution);
// - the variant forge writes candidate contents, the rerun ledger remembers
//   what was already addressed (VariantForge, RerunLedger);
// - the background queue runs evolutions by priority, the metrics tracker
//   counts them (EvolutionQueue, EvolutionMetricsTracker);
// - the evolution agent's tools run through the tool shim, and multi-skill
//   evolutions follow the dependency order (ToolShim, SkillDependencyTracker);
// - the host's engine, store, integration and helpers tie it together
//   (SkillEvolutionEngine, SkillStore, enable_skill_evolution, ...).
//
// Including this header loads every module it takes names from; it holds no
// state and creates no instance: the queue, the metrics tracker and the
// dependency tracker are created on the first call of their get_ functions.
#pragma once

#include <array>
#include <string_view>

#include "velk_agent_harness/toolkits/retriever/embedding/cache.hpp"
#include "velk_agent_harness/agent/skills/evolution/core/engine.hpp"
#include "velk_agent_harness/agent/skills/evolution/core/proposal_builder.hpp"
#include "velk_agent_harness/agent/skills/evolution/core/types.hpp"
#include "velk_agent_harness/agent/skills/evolution/db/store.hpp"
#include "velk_agent_harness/agent/skills/evolution/execution/dependency.hpp"
#include "velk_agent_harness/agent/skills/evolution/execution/evaluator.hpp"
#include "velk_agent_harness/agent/skills/evolution/execution/executor_context.hpp"
#include "velk_agent_harness/agent/skills/evolution/execution/tool_selector.hpp"
#include "velk_agent_harness/agent/skills/evolution/execution/tool_shim.hpp"
#include "velk_agent_harness/agent/skills/evolution/infra/background_task_manager.hpp"
#include "velk_agent_harness/agent/skills/evolution/infra/confirmation.hpp"
#include "velk_agent_harness/agent/skills/evolution/infra/integration.hpp"
#include "velk_agent_harness/agent/skills/evolution/infra/metrics.hpp"
#include "velk_agent_harness/agent/skills/evolution/infra/monitor.hpp"
#include "velk_agent_harness/agent/skills/evolution/infra/queue.hpp"
#include "velk_agent_harness/agent/skills/evolution/infra/tracker.hpp"
#include "velk_agent_harness/agent/skills/evolution/pipeline/analyzer.hpp"
#include "velk_agent_harness/agent/skills/evolution/pipeline/patch.hpp"
#include "velk_agent_harness/agent/skills/evolution/pipeline/screener.hpp"
#include "velk_agent_harness/agent/skills/evolution/pipeline/trace_analyzer.hpp"
#include "velk_agent_harness/agent/skills/evolution/pipeline/variant_forge.hpp"
#include "velk_agent_harness/agent/skills/evolution/safety.hpp"
#include "velk_agent_harness/agent/skills/evolution/safety/rerun_ledger.hpp"

namespace velk_agent_harness::agent::skills::evolution {

using velk_agent_harness::toolkits::retriever::embedding::EmbeddingCache;
using velk_agent_harness::toolkits::retriever::embedding::clear_embedding_cache;
using velk_agent_harness::toolkits::retriever::embedding::get_embedding_cache;
using velk_agent_harness::agent::skills::evolution::core::SkillEvolutionEngine;
using velk_agent_harness::agent::skills::evolution::core::ProposalBuilder;
using velk_agent_harness::agent::skills::evolution::core::EvolutionProposal;
using velk_agent_harness::agent::skills::evolution::core::EvolutionRequest;
using velk_agent_harness::agent::skills::evolution::core::EvolutionType;
using velk_agent_harness::agent::skills::evolution::core::ExecutionAnalysis;
using velk_agent_harness::agent::skills::evolution::core::SkillLineage;
using velk_agent_harness::agent::skills::evolution::core::SkillMetrics;
using velk_agent_harness::agent::skills::evolution::core::SkillRecord;
using velk_agent_harness::agent::skills::evolution::db::SkillStore;
using velk_agent_harness::agent::skills::evolution::execution::SkillDependencyTracker;
using velk_agent_harness::agent::skills::evolution::execution::get_dependency_tracker;
using velk_agent_harness::agent::skills::evolution::execution::BatchEvaluator;
using velk_agent_harness::agent::skills::evolution::execution::ExecutorContextManager;
using velk_agent_harness::agent::skills::evolution::execution::EvolutionToolConfig;
using velk_agent_harness::agent::skills::evolution::execution::create_evolution_tools;
using velk_agent_harness::agent::skills::evolution::execution::ToolShim;
using velk_agent_harness::agent::skills::evolution::infra::BackgroundEvolutionTask;
using velk_agent_harness::agent::skills::evolution::infra::BackgroundEvolutionTaskManager;
using velk_agent_harness::agent::skills::evolution::infra::BatchEvolutionConfirmer;
using velk_agent_harness::agent::skills::evolution::infra::ConfirmationResult;
using velk_agent_harness::agent::skills::evolution::infra::EvolutionIntegration;
using velk_agent_harness::agent::skills::evolution::infra::enable_skill_evolution;
using velk_agent_harness::agent::skills::evolution::infra::get_global_evolution_integration;
using velk_agent_harness::agent::skills::evolution::infra::EvolutionMetrics;
using velk_agent_harness::agent::skills::evolution::infra::EvolutionMetricsTracker;
using velk_agent_harness::agent::skills::evolution::infra::get_metrics_tracker;
using velk_agent_harness::agent::skills::evolution::infra::MetricMonitor;
using velk_agent_harness::agent::skills::evolution::infra::EvolutionQueue;
using velk_agent_harness::agent::skills::evolution::infra::QueuePriority;
using velk_agent_harness::agent::skills::evolution::infra::get_evolution_queue;
using velk_agent_harness::agent::skills::evolution::infra::SkillExecutionResult;
using velk_agent_harness::agent::skills::evolution::infra::SkillQualityTracker;
using velk_agent_harness::agent::skills::evolution::pipeline::EvolutionRecommendation;
using velk_agent_harness::agent::skills::evolution::pipeline::SkillExecutionAnalyzer;
using velk_agent_harness::agent::skills::evolution::pipeline::analyze_skill_for_evolution;
using velk_agent_harness::agent::skills::evolution::pipeline::PatchType;
using velk_agent_harness::agent::skills::evolution::pipeline::SkillPatchResult;
using velk_agent_harness::agent::skills::evolution::pipeline::apply_skill_patch;
using velk_agent_harness::agent::skills::evolution::pipeline::detect_patch_type;
using velk_agent_harness::agent::skills::evolution::pipeline::parse_multi_file_full;
using velk_agent_harness::agent::skills::evolution::pipeline::EvolutionScreener;
using velk_agent_harness::agent::skills::evolution::pipeline::ScreeningResult;
using velk_agent_harness::agent::skills::evolution::pipeline::TraceAnalyzer;
using velk_agent_harness::agent::skills::evolution::pipeline::VariantForge;
using velk_agent_harness::agent::skills::evolution::safety::RerunLedger;
using velk_agent_harness::agent::skills::evolution::safety::InMemoryRerunLedger;

inline constexpr std::array<std::string_view, 50> kPublicNames{
    "BackgroundEvolutionTask",
    "BackgroundEvolutionTaskManager",
    "BatchEvaluator",
    "BatchEvolutionConfirmer",
    "ConfirmationResult",
    "EmbeddingCache",
    "EvolutionIntegration",
    "EvolutionMetrics",
    "EvolutionMetricsTracker",
    "EvolutionProposal",
    "EvolutionQueue",
    "EvolutionRecommendation",
    "EvolutionRequest",
    "EvolutionScreener",
    "EvolutionToolConfig",
    "EvolutionType",
    "ExecutionAnalysis",
    "ExecutorContextManager",
    "InMemoryRerunLedger",
    "MetricMonitor",
    "PatchType",
    "ProposalBuilder",
    "QueuePriority",
    "RerunLedger",
    "ScreeningResult",
    "SkillDependencyTracker",
    "SkillEvolutionEngine",
    "SkillExecutionAnalyzer",
    "SkillExecutionResult",
    "SkillLineage",
    "SkillMetrics",
    "SkillPatchResult",
    "SkillQualityTracker",
    "SkillRecord",
    "SkillStore",
    "ToolShim",
    "TraceAnalyzer",
    "VariantForge",
    "analyze_skill_for_evolution",
    "apply_skill_patch",
    "clear_embedding_cache",
    "create_evolution_tools",
    "detect_patch_type",
    "enable_skill_evolution",
    "get_dependency_tracker",
    "get_embedding_cache",
    "get_evolution_queue",
    "get_global_evolution_integration",
    "get_metrics_tracker",
    "parse_multi_file_full",
};

}  // namespace velk_agent_harness::agent::skills::evolution
