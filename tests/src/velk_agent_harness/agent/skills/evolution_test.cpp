/*
 * Checks the evolution package from the outside: which names it offers, that they are the very
 * types and functions of its modules, and that they work together. The last test drives one path
 * from end to end: failures recorded through the integration put a job on the process-wide queue,
 * the queue's worker has the scripted model rewrite the skill, and the outcome waits as a proposal
 * beside an unchanged stored skill. The queue outlives the test, so its counters are compared with
 * a snapshot and its handler is cleared afterwards. A tool fallback with a cache is exercised
 * last.
 */
#include "velk_agent_harness/agent/skills/evolution.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "fakes/chat_model.hpp"
#include "fakes/subprocess.hpp"
#include "velk/async.hpp"
#include "velk/time.hpp"
#include "velk_agent_harness/agent/skills/evolution/quality.hpp"

namespace {

namespace evo = velk_agent_harness::agent::skills::evolution;
namespace quality = velk_agent_harness::agent::skills::evolution::quality;

// Adding or dropping a public name means changing the count here along with the list.
TEST(EvolutionPackage, OffersFiftyNamesSortedWithoutRepeats) {
  const std::vector<std::string> got(evo::kPublicNames.begin(), evo::kPublicNames.end());
  EXPECT_EQ(got.size(), 50U);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  // `adjacent_find` sees only equal neighbours, so it proves that there are no repeats only
  // because the list was just shown to be sorted.
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
  // Names the package loads but does not offer.
  for (const char* hidden : {"SkillDependency", "QueuedEvolution", "FallbackChain", "SkillCatalogSearch"}) {
    EXPECT_EQ(std::count(got.begin(), got.end(), hidden), 0) << hidden;
  }
}

// Each name is its module's own entity, not a copy or a wrapper.
TEST(EvolutionPackage, NamesAreTheModulesOwnEntities) {
  namespace core = evo::core;
  namespace db = evo::db;
  namespace execution = evo::execution;
  namespace infra = evo::infra;
  namespace pipeline = evo::pipeline;
  namespace safety = evo::safety;
  namespace embedding = velk_agent_harness::toolkits::retriever::embedding;
  // These are settled at compile time: a type that is merely derived from the module's type, or a
  // copy of it, stops the build instead of failing a test.
  static_assert(std::is_same_v<evo::EmbeddingCache, embedding::EmbeddingCache>);
  static_assert(std::is_same_v<evo::SkillEvolutionEngine, core::SkillEvolutionEngine>);
  static_assert(std::is_same_v<evo::ProposalBuilder, core::ProposalBuilder>);
  static_assert(std::is_same_v<evo::EvolutionProposal, core::EvolutionProposal>);
  static_assert(std::is_same_v<evo::EvolutionRequest, core::EvolutionRequest>);
  static_assert(std::is_same_v<evo::EvolutionType, core::EvolutionType>);
  static_assert(std::is_same_v<evo::ExecutionAnalysis, core::ExecutionAnalysis>);
  static_assert(std::is_same_v<evo::SkillLineage, core::SkillLineage>);
  static_assert(std::is_same_v<evo::SkillMetrics, core::SkillMetrics>);
  static_assert(std::is_same_v<evo::SkillRecord, core::SkillRecord>);
  static_assert(std::is_same_v<evo::SkillStore, db::SkillStore>);
  static_assert(std::is_same_v<evo::SkillDependencyTracker, execution::SkillDependencyTracker>);
  static_assert(std::is_same_v<evo::BatchEvaluator, execution::BatchEvaluator>);
  static_assert(std::is_same_v<evo::ExecutorContextManager, execution::ExecutorContextManager>);
  static_assert(std::is_same_v<evo::EvolutionToolConfig, execution::EvolutionToolConfig>);
  static_assert(std::is_same_v<evo::ToolShim, execution::ToolShim>);
  static_assert(std::is_same_v<evo::BackgroundEvolutionTask, infra::BackgroundEvolutionTask>);
  static_assert(std::is_same_v<evo::BackgroundEvolutionTaskManager, infra::BackgroundEvolutionTaskManager>);
  static_assert(std::is_same_v<evo::BatchEvolutionConfirmer, infra::BatchEvolutionConfirmer>);
  static_assert(std::is_same_v<evo::ConfirmationResult, infra::ConfirmationResult>);
  static_assert(std::is_same_v<evo::EvolutionIntegration, infra::EvolutionIntegration>);
  static_assert(std::is_same_v<evo::EvolutionMetrics, infra::EvolutionMetrics>);
  static_assert(std::is_same_v<evo::EvolutionMetricsTracker, infra::EvolutionMetricsTracker>);
  static_assert(std::is_same_v<evo::MetricMonitor, infra::MetricMonitor>);
  static_assert(std::is_same_v<evo::EvolutionQueue, infra::EvolutionQueue>);
  static_assert(std::is_same_v<evo::QueuePriority, infra::QueuePriority>);
  static_assert(std::is_same_v<evo::SkillExecutionResult, infra::SkillExecutionResult>);
  static_assert(std::is_same_v<evo::SkillQualityTracker, infra::SkillQualityTracker>);
  static_assert(std::is_same_v<evo::EvolutionRecommendation, pipeline::EvolutionRecommendation>);
  static_assert(std::is_same_v<evo::SkillExecutionAnalyzer, pipeline::SkillExecutionAnalyzer>);
  static_assert(std::is_same_v<evo::PatchType, pipeline::PatchType>);
  static_assert(std::is_same_v<evo::SkillPatchResult, pipeline::SkillPatchResult>);
  static_assert(std::is_same_v<evo::EvolutionScreener, pipeline::EvolutionScreener>);
  static_assert(std::is_same_v<evo::ScreeningResult, pipeline::ScreeningResult>);
  static_assert(std::is_same_v<evo::TraceAnalyzer, pipeline::TraceAnalyzer>);
  static_assert(std::is_same_v<evo::VariantForge, pipeline::VariantForge>);
  static_assert(std::is_same_v<evo::RerunLedger, safety::RerunLedger>);
  static_assert(std::is_same_v<evo::InMemoryRerunLedger, safety::InMemoryRerunLedger>);

  // Function addresses are compared because a forwarding wrapper would behave the same but have an
  // address of its own. Taking the address this way also needs each name to stand for one
  // function, so adding an overload would break these lines.
  EXPECT_EQ(&evo::clear_embedding_cache, &embedding::clear_embedding_cache);
  EXPECT_EQ(&evo::get_embedding_cache, &embedding::get_embedding_cache);
  EXPECT_EQ(&evo::get_dependency_tracker, &execution::get_dependency_tracker);
  EXPECT_EQ(&evo::create_evolution_tools, &execution::create_evolution_tools);
  EXPECT_EQ(&evo::enable_skill_evolution, &infra::enable_skill_evolution);
  EXPECT_EQ(&evo::get_global_evolution_integration, &infra::get_global_evolution_integration);
  EXPECT_EQ(&evo::get_metrics_tracker, &infra::get_metrics_tracker);
  EXPECT_EQ(&evo::get_evolution_queue, &infra::get_evolution_queue);
  EXPECT_EQ(&evo::analyze_skill_for_evolution, &pipeline::analyze_skill_for_evolution);
  EXPECT_EQ(&evo::apply_skill_patch, &pipeline::apply_skill_patch);
  EXPECT_EQ(&evo::detect_patch_type, &pipeline::detect_patch_type);
  EXPECT_EQ(&evo::parse_multi_file_full, &pipeline::parse_multi_file_full);

  // The process-wide instances are one through the package and the modules.
  EXPECT_EQ(&evo::get_evolution_queue(), &infra::get_evolution_queue());
  // Here the getters are called and the returned objects' addresses compared, which is a different
  // check from the one on the getters themselves above.
  EXPECT_EQ(&evo::get_metrics_tracker(), &infra::get_metrics_tracker());
  EXPECT_EQ(&evo::get_dependency_tracker(), &execution::get_dependency_tracker());
  EXPECT_EQ(&evo::get_embedding_cache(), &embedding::get_embedding_cache());
}

// What a user sees: a failing skill is recorded, a FIX evolution runs in the
// background and comes back as a proposal; a failing tool is served by its
// fallback, then from the cache. Only the packages' names are used.
TEST(EvolutionPackage, AFailingSkillComesBackAsAProposalForReview) {
  velk::testing::ScopedTempDir dir("velk-evolution-e2e");
  std::shared_ptr<evo::SkillStore> store = evo::SkillStore::create(dir.path() / "skills.db");
  const velk::time::DateTime two_hours_ago = velk::time::DateTime::now_local() - std::chrono::hours(2);
  evo::SkillRecord skill{.skill_id = "csv-export",
                         .name = "csv-export",
                         .description = "Export tables as CSV",
                         .content = "# CSV export\n\nWrite a header row.\nUse commas as the delimiter.\n",
                         .path = "skills/csv-export/SKILL.md",
                         .created_at = two_hours_ago,
                         .updated_at = two_hours_ago};
  velk::run(store->save_skill(skill));

  auto model = velk::testing::ScriptedChatModel::make();
  // The reply is the same for any prompt. It repeats the whole document with one line changed,
  // commas to semicolons, so the expected diff is one removed and one added line.
  model->reply_with([](const velk::llm::MessageList&) {
    return std::string("# CSV export\n\nWrite a header row.\nUse semicolons as the delimiter.\n");
  });
  // Enabling also installs the new integration as the global one, which the next check confirms by
  // comparing the pointers.
  std::shared_ptr<evo::EvolutionIntegration> integration = evo::enable_skill_evolution(store, {.llm = model});
  EXPECT_EQ(evo::get_global_evolution_integration(), integration);

  evo::EvolutionQueue& queue = evo::get_evolution_queue();
  // The queue is shared by the whole process, so other tests may have moved its counters already.
  // Later checks are made against this snapshot, not against zero.
  const velk::Json before = queue.get_stats();
  // The steps share one coroutine because the queue is started, awaited and stopped between
  // suspensions. The lambda captures by reference and is itself a temporary; both are fine because
  // `velk::run` finishes the coroutine before the full expression ends.
  velk::run([&]() -> velk::Awaitable<void> {
    // Three failures in a row for one skill put a single job on the high-priority queue, not
    // three.
    for (int i = 0; i < 3; ++i) {
      evo::SkillExecutionResult failure{.skill_id = "csv-export", .error_message = "KeyError: 'delimiter'"};
      co_await integration->record_execution(std::move(failure));
    }
    // This has to be read before `start()`, since a running worker may already have taken the job
    // off the queue.
    EXPECT_EQ(queue.get_stats()["queued_high"], before["queued_high"].get<int>() + 1);
    co_await queue.start();
    // Polls every 10 ms for at most 500 rounds, about five seconds. If the job is not processed by
    // then the loop simply ends, and the check on `processed` after the run reports the failure.
    for (int waited = 0; waited < 500 && queue.get_stats()["processed"] == before["processed"]; ++waited) {
      co_await velk::sleep_for(std::chrono::milliseconds(10));
    }
    // The worker is stopped inside the same run that started it, so no background work is left
    // when `velk::run` returns.
    co_await queue.stop();
  }());
  queue.set_evolution_handler({});  // the store's folder goes with this test

  EXPECT_EQ(queue.get_stats()["processed"], before["processed"].get<int>() + 1);
  // The three failures stay on the record: making a proposal does not reset the streak.
  EXPECT_EQ(store->get_skill("csv-export")->metrics.consecutive_failures, 3);
  ASSERT_EQ(integration->proposals().size(), 1U);
  const evo::EvolutionProposal& proposal = integration->proposals().front();
  EXPECT_EQ(proposal.skill_id, "csv-export");
  EXPECT_EQ(proposal.evolution_type, evo::EvolutionType::FIX);
  // The removed line is looked for with its line break but the added one without, so the second
  // check does not depend on whether the proposed text keeps a final newline.
  EXPECT_NE(proposal.diff.find("-Use commas as the delimiter.\n"), std::string::npos) << proposal.diff;
  EXPECT_NE(proposal.diff.find("+Use semicolons as the delimiter."), std::string::npos) << proposal.diff;
  // Nothing is applied: the stored skill keeps its content until review.
  EXPECT_EQ(store->get_skill("csv-export")->content, skill.content);
  // Applying the diff to the stored text must give exactly the proposed text, so a reviewer who
  // sees the diff sees the complete change.
  EXPECT_EQ(evo::apply_skill_patch(skill.content, proposal.diff).content, proposal.proposed_content);

  quality::ToolFallbackRegistry registry;
  registry.register_fallback("web_search", {"local_search"});
  std::vector<std::string> ran;
  // `ran` notes each real call, which is how a cached answer is told from a fresh one. The
  // `co_return` makes this lambda a coroutine, so the exception for `web_search` reaches the
  // registry through the awaitable.
  auto search = [&](const std::string& tool) -> velk::Awaitable<velk::Json> {
    ran.push_back(tool);
    if (tool == "web_search") throw std::runtime_error("quota exceeded");
    velk::Json hits = velk::Json::object();
    hits["hits"] = 2;
    co_return hits;
  };
  // `web_search` throws, so the registered `local_search` answers with two hits. The second call
  // carries the same cache key, `q:csv`, and gets that stored answer.
  const auto first = velk::run(registry.execute_with_fallback("web_search", search, "q:csv"));
  const auto again = velk::run(registry.execute_with_fallback("web_search", search, "q:csv"));
  EXPECT_EQ(first.second, "local_search");
  // A cached answer is labelled with the tool that was asked for plus `:cache`, not with the
  // fallback that produced it.
  EXPECT_EQ(again, (std::pair<velk::Json, std::string>{first.first, "web_search:cache"}));
  // Two entries for two calls: the second call ran neither tool, not even the failing one.
  EXPECT_EQ(ran, (std::vector<std::string>{"web_search", "local_search"}));
}

}  // namespace
