/*
 * Checks what the pipeline header offers and that the default pipeline it builds works from end to
 * end. The compile-time part compares classes by type and the two factory functions by address.
 * The tests then pin the published name list, the order of the processors in the default pipeline,
 * and one real run in which a message comes out tidied. That order is behaviour, since the
 * processors share one context and a later one sees what an earlier one left in it.
 */
#include "velk_agent_harness/agent/context_management/pipeline.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "velk/async.hpp"

namespace {

namespace pkg = velk_agent_harness::agent::context_management::pipeline;
namespace procs = velk_agent_harness::agent::context_management::pipeline::processors;

// Each name of the package is the very class or function of its module, and
// the processors are the ones the processors package offers.
static_assert(std::is_same_v<pkg::BaseProcessor, velk_agent_harness::agent::context_management::pipeline::BaseProcessor>);
static_assert(
    std::is_same_v<pkg::ProcessorContext, velk_agent_harness::agent::context_management::pipeline::ProcessorContext>);
static_assert(
    std::is_same_v<pkg::ContextPipeline, velk_agent_harness::agent::context_management::pipeline::ContextPipeline>);
// A function has no type of its own to compare as a class has, so its address is taken instead.
// Deducing auto* from it also requires the name to stand for a single function: adding an overload
// would stop this line from compiling.
constexpr auto* kEngineBuild = &velk_agent_harness::agent::context_management::pipeline::build_default_processors;
constexpr auto* kEngineCreate = &velk_agent_harness::agent::context_management::pipeline::create_default_pipeline;
static_assert(&pkg::build_default_processors == kEngineBuild);
static_assert(&pkg::create_default_pipeline == kEngineCreate);
static_assert(std::is_same_v<pkg::CompressProcessor, procs::CompressProcessor>);
static_assert(std::is_same_v<pkg::ExplicitCacheProcessor, procs::ExplicitCacheProcessor>);
static_assert(std::is_same_v<pkg::SieveProcessor, procs::SieveProcessor>);
static_assert(std::is_same_v<pkg::SessionNotesProcessor, procs::SessionNotesProcessor>);
static_assert(std::is_same_v<pkg::SummarizeProcessor, procs::SummarizeProcessor>);
static_assert(std::is_same_v<pkg::ThinkingBlockCleaner, procs::ThinkingBlockCleaner>);

TEST(PipelinePackage, PublicNamesInOrder) {
  const std::vector<std::string> want = {
      "BaseProcessor",        "CompressProcessor",        "ContextPipeline",        "ExplicitCacheProcessor",
      "SieveProcessor",       "ProcessorContext",         "SessionNotesProcessor",  "SummarizeProcessor",
      "ThinkingBlockCleaner", "build_default_processors", "create_default_pipeline"};
  const std::vector<std::string> got(pkg::kPublicNames.begin(), pkg::kPublicNames.end());
  EXPECT_EQ(got, want);
  // Equal sizes mean no name appears twice, because the set would have merged a repeat.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
  // Loaded with the package, but offered only by the processors package.
  for (const char* other : {"ExpiredCacheTrimProcessor", "TidyProcessor", "MediaInlinerProcessor",
                            "MediaSieveProcessor", "CompactionRecallProcessor"})
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).count(other), 0u) << other;
}

// Compares the text each processor reports through name(), not its class name, so renaming a class
// leaves this test alone while changing a reported name or a position breaks it.
TEST(PipelinePackage, DefaultPipelineHoldsTheFullOrder) {
  std::vector<std::string> names;
  const auto pipeline = pkg::create_default_pipeline();
  for (const auto& p : pipeline->processors()) names.emplace_back(p->name());
  EXPECT_EQ(names, (std::vector<std::string>{"filter", "cache_ttl_prune", "pre_compact", "compress", "session_notes",
                                             "summarize", "thinking_cleaner", "media_filter", "normalize",
                                             "explicit_cache", "media_inliner"}));
}

TEST(PipelinePackage, UsageRunsTheDefaultPipeline) {
  auto pipeline = pkg::create_default_pipeline();
  auto ctx = std::make_shared<pkg::ProcessorContext>();
  *ctx->messages = {velk::llm::system("You help."), velk::llm::human("hello\r\n\r\n\r\n\r\nthere")};
  // The query is set by hand because the context is built directly here and nothing derives it
  // from the messages before the run.
  ctx->user_query = "hello there";
  auto out = velk::run(pipeline->process(ctx));
  // ASSERT rather than EXPECT, since the lines below read through the result and index its second
  // message; going on after a mismatch could read past the end of the list.
  ASSERT_EQ(out, ctx);
  ASSERT_EQ(out->messages->size(), 2u);
  // The four CR LF pairs become four LFs, and a run of more than two is cut to two, which leaves
  // one blank line.
  EXPECT_EQ((*out->messages)[1]->text(), "hello\n\nthere");  // tidied on the way
}

}  // namespace
