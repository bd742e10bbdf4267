// Times ContextPipeline::process over synthetic conversations of growing size.
// Each iteration runs on a fresh deep copy of the conversation (copied outside
// the timed region), since processors rewrite messages in place.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fakes/conversation.hpp"
#include "velk/async.hpp"
#include "velk_agent_harness/agent/context_management/infra/workspace.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/engine.hpp"

namespace {

using velk_agent_harness::agent::context_management::pipeline::create_default_pipeline;

// The sieve persists every oversized tool result: files go to a temporary
// workspace, emptied outside the timed region and removed at the end.
class TempWorkspace {
 public:
  TempWorkspace() {
    std::string templ = (std::filesystem::temp_directory_path() / "velk-pipeline-bench-XXXXXX").string();
    if (!mkdtemp(templ.data())) std::abort();
    dir_ = templ;
    velk_agent_harness::agent::context_management::infra::set_workspace_dir(dir_);
  }
  ~TempWorkspace() { std::filesystem::remove_all(dir_); }
  void clear() { std::filesystem::remove_all(dir_ / "tool_outputs"); }

 private:
  std::filesystem::path dir_;
};

void BM_DefaultPipeline(benchmark::State& state) {
  TempWorkspace workspace;
  const auto conversation = velk::testing::synthetic_conversation({.messages = static_cast<std::size_t>(state.range(0))});
  auto pipeline = create_default_pipeline();
  std::shared_ptr<velk_agent_harness::agent::context_management::pipeline::ProcessorContext> ctx;
  for (auto _ : state) {
    state.PauseTiming();
    ctx.reset();  // the previous copy is freed outside the timed region too
    workspace.clear();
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
