// Times ContextPipeline::process over synthetic conversations of growing size.
// Each iteration runs on a fresh deep copy of the conversation (copied outside
// the timed region), since processors rewrite messages in place.
#include <benchmark/benchmark.h>

#include "fakes/conversation.hpp"
#include "velk/async.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/engine.hpp"

namespace {

using velk_agent_harness::agent::context_management::pipeline::create_default_pipeline;

void BM_DefaultPipeline(benchmark::State& state) {
  const auto conversation = velk::testing::synthetic_conversation({.messages = static_cast<std::size_t>(state.range(0))});
  auto pipeline = create_default_pipeline();
  std::shared_ptr<velk_agent_harness::agent::context_management::pipeline::ProcessorContext> ctx;
  for (auto _ : state) {
    state.PauseTiming();
    ctx.reset();  // the previous copy is freed outside the timed region too
    ctx = velk::testing::context_over(conversation);
    state.ResumeTiming();
    auto out = velk::run(pipeline->process(ctx));
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DefaultPipeline)->Arg(50)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
