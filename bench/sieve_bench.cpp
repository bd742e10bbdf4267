// Times the sieve processor over synthetic conversations of growing size
// (every fourth message a tool result of 1 KiB, 4 KiB, 16 KiB or 200 KiB in
// turn; the 200 KiB ones exceed the default per-result threshold):
// - the gate alone;
// - a full pass that persists and previews every oversized result (each
//   file is written and flushed to disk);
// - a pass over an already sieved conversation, the steady state of later
//   model calls.
// Each pass runs on a fresh deep copy, made outside the timed region; the
// workspace is a temporary folder emptied between iterations.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fakes/conversation.hpp"
#include "velk/async.hpp"
#include "velk/logging.hpp"
#include "velk_agent_harness/agent/context_management/infra/workspace.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/processors/sieve_processor.hpp"

namespace {

namespace fs = std::filesystem;
namespace infra = velk_agent_harness::agent::context_management::infra;
using velk_agent_harness::agent::context_management::pipeline::processors::SieveProcessor;

class Workspace {
 public:
  Workspace() {
    std::string templ = (fs::temp_directory_path() / "velk-sieve-bench-XXXXXX").string();
    if (!mkdtemp(templ.data())) std::abort();
    dir_ = templ;
    infra::set_workspace_dir(dir_);
  }
  ~Workspace() { fs::remove_all(dir_); }
  void clear() { fs::remove_all(dir_ / "tool_outputs"); }

 private:
  fs::path dir_;
};

velk::llm::MessageList conversation(benchmark::State& state) {
  return velk::testing::synthetic_conversation({.messages = static_cast<std::size_t>(state.range(0))});
}

void BM_SieveShouldProcess(benchmark::State& state) {
  // Small results only, so the gate walks the whole history.
  const auto small = velk::testing::synthetic_conversation(
      {.messages = static_cast<std::size_t>(state.range(0)), .tool_result_bytes = {1024, 4096}});
  SieveProcessor sieve;
  auto ctx = velk::testing::context_over(small);
  for (auto _ : state) benchmark::DoNotOptimize(velk::run(sieve.should_process(ctx)));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SieveShouldProcess)->Arg(50)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);

void BM_SievePersistAndPreview(benchmark::State& state) {
  velk::set_log_level(velk::LogLevel::error);
  Workspace workspace;
  const auto messages = conversation(state);
  SieveProcessor sieve;
  for (auto _ : state) {
    state.PauseTiming();
    workspace.clear();
    auto ctx = velk::testing::context_over(messages);
    state.ResumeTiming();
    benchmark::DoNotOptimize(velk::run(sieve.process(ctx)));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SievePersistAndPreview)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_SieveAlreadySieved(benchmark::State& state) {
  velk::set_log_level(velk::LogLevel::error);
  Workspace workspace;
  SieveProcessor sieve;
  auto first = velk::testing::context_over(conversation(state));
  velk::run(sieve.process(first));
  const auto sieved = *first->messages;
  for (auto _ : state) {
    state.PauseTiming();
    auto ctx = velk::testing::context_over(sieved);
    state.ResumeTiming();
    benchmark::DoNotOptimize(velk::run(sieve.process(ctx)));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SieveAlreadySieved)->Arg(50)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
