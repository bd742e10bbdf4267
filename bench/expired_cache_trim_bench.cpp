// Times the expired-cache trim processor over expired synthetic conversations
// (every fourth message a tool result of 1 KiB, 4 KiB, 16 KiB or 200 KiB in
// turn; 5,000 messages hold about 69 MB of tool output):
// - the decision to run;
// - a full pass with an offload callback that keeps archives in memory: the
//   oldest results are archived up to the per-pass budgets, the rest are
//   soft-trimmed (the context stays far above the trim ratios);
// - the same pass archiving into a workspace folder on disk.
// The wall-time budget is switched off so every pass visits every candidate.
// Each pass runs on a fresh deep copy and a fresh processor (an empty reuse
// cache), made outside the timed region. The sizes 1,250 to 5,000 show how
// the pass grows with the conversation: it must stay linear.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "fakes/conversation.hpp"
#include "velk/async.hpp"
#include "velk/logging.hpp"
#include "velk_agent_harness/agent/context_management/infra/workspace_offload.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/processors/expired_cache_trim_processor.hpp"

namespace {

namespace fs = std::filesystem;
namespace infra = velk_agent_harness::agent::context_management::infra;
using velk_agent_harness::agent::context_management::pipeline::ContextPtr;
using velk_agent_harness::agent::context_management::pipeline::processors::ExpiredCacheTrimProcessor;

std::shared_ptr<const infra::CacheTtlPruneConfig> bench_config() {
  infra::CacheTtlPruneConfig c;
  c.max_prune_wall_ms = 0;
  return std::make_shared<const infra::CacheTtlPruneConfig>(c);
}

ContextPtr expired_context(const velk::llm::MessageList& conversation) {
  auto ctx = velk::testing::context_over(conversation);
  ctx->metadata.set("last_activity_time", 1'000'000.0);
  return ctx;
}

infra::ContextCompressOffloadCallback in_memory_offload() {
  return [](infra::ContextOffloadRequest request) -> velk::Awaitable<velk::Json> {
    const auto bytes = static_cast<std::int64_t>(request.content.size());
    co_return velk::Json{{"succeeded", true},
                         {"path", "/archive/" + std::to_string(bytes)},
                         {"original_bytes", bytes},
                         {"stored_bytes", bytes}};
  };
}

velk::llm::MessageList conversation(benchmark::State& state) {
  return velk::testing::synthetic_conversation({.messages = static_cast<std::size_t>(state.range(0))});
}

void BM_TrimShouldProcess(benchmark::State& state) {
  const auto messages = conversation(state);
  ExpiredCacheTrimProcessor trim(bench_config());
  auto ctx = expired_context(messages);
  for (auto _ : state) benchmark::DoNotOptimize(velk::run(trim.should_process(ctx)));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_TrimShouldProcess)->Arg(1250)->Arg(2500)->Arg(5000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_TrimPass(benchmark::State& state) {
  velk::set_log_level(velk::LogLevel::error);
  const auto messages = conversation(state);
  std::int64_t saved = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto ctx = expired_context(messages);
    auto trim = std::make_unique<ExpiredCacheTrimProcessor>(bench_config(), nullptr, 128000, in_memory_offload());
    state.ResumeTiming();
    velk::run(trim->process(ctx));
    saved = ctx->tokens_saved;
    state.PauseTiming();
    ctx.reset();
    trim.reset();
    state.ResumeTiming();
  }
  state.counters["tokens_saved"] = static_cast<double>(saved);
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_TrimPass)->Arg(1250)->Arg(2500)->Arg(5000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_TrimPassToDisk(benchmark::State& state) {
  velk::set_log_level(velk::LogLevel::error);
  std::string templ = (fs::temp_directory_path() / "velk-trim-bench-XXXXXX").string();
  if (!mkdtemp(templ.data())) std::abort();
  const fs::path dir = templ;
  const auto messages = conversation(state);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir / infra::TOOL_ARCHIVE_DIR);
    auto ctx = expired_context(messages);
    auto trim = std::make_unique<ExpiredCacheTrimProcessor>(bench_config(), nullptr, 128000,
                                                            infra::make_workspace_offload_callback(dir));
    state.ResumeTiming();
    velk::run(trim->process(ctx));
    state.PauseTiming();
    ctx.reset();
    trim.reset();
    state.ResumeTiming();
  }
  fs::remove_all(dir);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TrimPassToDisk)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
