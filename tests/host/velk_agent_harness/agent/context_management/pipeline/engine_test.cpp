/*
 * Runs a pipeline over recording processors that write their calls to a shared journal. For one
 * processor after another, the pipeline asks whether it should run, runs it if so, and then adds a
 * step with the tokens saved. They all work on the one context passed in, which is also what
 * process returns. An exception ends the run and reaches the caller.
 */
#include "velk_agent_harness/agent/context_management/pipeline/engine.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "fakes/processors.hpp"
#include "velk/async.hpp"
#include "velk/errors.hpp"

namespace {

using namespace velk_agent_harness::agent::context_management::pipeline;
using velk::testing::RecordingProcessor;

TEST(ContextPipeline, RunsInOrderAndSkipsWhenNotWanted) {
  std::vector<std::string> journal;
  auto a = std::make_shared<RecordingProcessor>("a", true, &journal);
  // The false makes b decline, so the journal gets b.should but no b.process.
  auto b = std::make_shared<RecordingProcessor>("b", false, &journal);
  auto c = std::make_shared<RecordingProcessor>("c", true, &journal);
  a->action = [](ProcessorContext& ctx) { ctx.tokens_saved += 10; };
  c->action = [](ProcessorContext& ctx) { ctx.operations.push_back("c"); };
  ContextPipeline pipeline({a, b, c});

  auto ctx = std::make_shared<ProcessorContext>();
  std::vector<ProcessorStep> steps;
  // The steps pointer is optional; other tests here call process without it.
  auto out = velk::run(pipeline.process(ctx, &steps));

  EXPECT_EQ(out, ctx);
  EXPECT_EQ(journal, (std::vector<std::string>{"a.should", "a.process", "b.should", "c.should", "c.process"}));
  // Every processor saw the very context handed in.
  EXPECT_EQ(b->seen.at(0), ctx);
  EXPECT_EQ(c->seen.at(0), ctx);
  // A declined processor gets a step too, with ran false and 0 saved, so steps line up with
  // processors by index.
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].name, "a");
  EXPECT_TRUE(steps[0].ran);
  EXPECT_EQ(steps[0].tokens_saved, 10);
  EXPECT_FALSE(steps[1].ran);
  EXPECT_EQ(steps[1].tokens_saved, 0);
  EXPECT_EQ(ctx->operations, std::vector<std::string>{"c"});
}

TEST(ContextPipeline, StepSavingsHoldAtTheLimits) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  auto up = std::make_shared<RecordingProcessor>("up", true, nullptr);
  auto down = std::make_shared<RecordingProcessor>("down", true, nullptr);
  up->action = [](ProcessorContext& ctx) { ctx.tokens_saved = kMax; };
  down->action = [](ProcessorContext& ctx) { ctx.tokens_saved = kMin; };  // a misbehaving processor
  ContextPipeline pipeline({up, down});
  auto ctx = std::make_shared<ProcessorContext>();
  // A step's saving is the total after it minus the total before. Starting at -1 puts the first
  // difference one above the largest value, and the second, kMin - kMax, far below the smallest.
  // Signed overflow is undefined in C++, so both have to be held at the limits.
  ctx->tokens_saved = -1;
  std::vector<ProcessorStep> steps;
  velk::run(pipeline.process(ctx, &steps));
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].tokens_saved, kMax);  // kMax - (-1) is beyond the range
  EXPECT_EQ(steps[1].tokens_saved, kMin);
}

TEST(ContextPipeline, ProcessorErrorReachesCaller) {
  std::vector<std::string> journal;
  auto a = std::make_shared<RecordingProcessor>("a", true, &journal);
  auto b = std::make_shared<RecordingProcessor>("b", true, &journal);
  a->action = [](ProcessorContext&) { throw velk::RuntimeError("boom"); };
  ContextPipeline pipeline({a, b});
  // The exception arrives with its own type, not wrapped in another.
  EXPECT_THROW(velk::run(pipeline.process(std::make_shared<ProcessorContext>())), velk::RuntimeError);
  // a.process is noted before the action throws, and the lack of b.should shows that later
  // processors are not even asked.
  EXPECT_EQ(journal, (std::vector<std::string>{"a.should", "a.process"}));
}

TEST(ContextPipeline, RejectsNullProcessorAndContext) {
  ContextPipeline pipeline;
  EXPECT_THROW(pipeline.add_processor(nullptr), velk::ValueError);
  // The pipeline is empty, so the context is checked even when no processor would use it.
  EXPECT_THROW(velk::run(pipeline.process(nullptr)), velk::ValueError);
}

TEST(DefaultPipeline, NamesAreUniqueAndPipelinesIndependent) {
  auto processors = build_default_processors();
  std::set<std::string> names;
  // insert reports false in second for a name already present, and the message then shows which
  // name is repeated.
  for (const auto& p : processors) EXPECT_TRUE(names.insert(std::string(p->name())).second) << p->name();
  auto one = create_default_pipeline();
  auto two = create_default_pipeline();
  // This compares pointers: two calls must give separate pipelines, so adding a processor to one
  // leaves the other's list alone.
  EXPECT_NE(one, two);
  EXPECT_EQ(one->processors().size(), processors.size());
}

}  // namespace
