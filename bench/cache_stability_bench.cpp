// Times the prompt-cache stability processors on large conversations:
// - the tidy processor over 200 KB tool results, untidy (CRLF line endings,
//   blank-line runs, zero-width characters) and already tidy;
// - the explicit cache processor (breakpoints, deep copies, markers, token
//   estimates) over conversations of up to 5,000 messages.
// Each iteration works on a fresh deep copy made outside the timed region.
#include <benchmark/benchmark.h>

#include <string>

#include "fakes/conversation.hpp"
#include "velk/async.hpp"
#include "velk/logging.hpp"
#include "velk_agent_harness/agent/context_management/infra/cache_metrics_collector.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/processors/cache_breakpoint_marker.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/processors/tidy_processor.hpp"

namespace {

using namespace velk_agent_harness::agent::context_management::pipeline;
using processors::ExplicitCacheProcessor;
using processors::TidyProcessor;

constexpr std::size_t kToolResultBytes = 200 * 1024;

// A 200 KB log with CRLF endings, a blank-line run every 20 lines and a zero-
// width space every 50 (untidy), or plain LF lines with nothing to change.
std::string tool_result(bool untidy) {
  std::string out;
  out.reserve(kToolResultBytes + 128);
  for (std::size_t line = 0; out.size() < kToolResultBytes; ++line) {
    out += "2026-01-01T00:00:00 worker-" + std::to_string(line % 9) + " processed batch " + std::to_string(line);
    if (untidy && line % 50 == 0) out += "\u200b";
    out += untidy ? "\r\n" : "\n";
    if (untidy && line % 20 == 0) out += "\r\n  \r\n\t\r\n";
  }
  out += "done";
  return out;
}

// Ten messages around four 200 KB tool results.
velk::llm::MessageList large_results(bool untidy) {
  velk::llm::MessageList out;
  out.push_back(velk::llm::system("You are a careful operations assistant."));
  for (int r = 0; r < 4; ++r) {
    // Not `"c" + std::to_string(r)`: GCC 12 at -O3 reports a false overlap there (-Wrestrict).
    const std::string id = std::string("c").append(std::to_string(r));
    out.push_back(velk::llm::ai("", velk::Json::array({{{"name", "read_log"}, {"id", id}}})));
    out.push_back(velk::llm::tool(tool_result(untidy), id, "read_log"));
  }
  out.push_back(velk::llm::human("What stands out?"));
  return out;
}

void BM_TidyLargeToolResults(benchmark::State& state) {
  const bool untidy = state.range(0) != 0;
  const auto conversation = large_results(untidy);
  TidyProcessor tidy;
  for (auto _ : state) {
    state.PauseTiming();
    auto ctx = velk::testing::context_over(conversation);
    state.ResumeTiming();
    benchmark::DoNotOptimize(velk::run(tidy.process(ctx)));
    state.PauseTiming();
    ctx.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * 4 * static_cast<std::int64_t>(kToolResultBytes));
  state.SetLabel(untidy ? "untidy" : "already tidy");
}
BENCHMARK(BM_TidyLargeToolResults)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_ExplicitCache(benchmark::State& state) {
  // Tool results of 1 KB keep the copying cost to the messages themselves.
  const auto conversation = velk::testing::synthetic_conversation(
      {.messages = static_cast<std::size_t>(state.range(0)), .tool_result_bytes = {1024}});
  ExplicitCacheProcessor marker;
  // The per-call summary is a warning line; keep the terminal out of the timing.
  velk::set_log_level(velk::LogLevel::error);
  for (auto _ : state) {
    state.PauseTiming();
    auto ctx = velk::testing::context_over(conversation);
    ctx->metadata.set("model_name", "claude-sonnet-4");
    ctx->metadata.set("base_url", "https://api.anthropic.com");
    ctx->metadata.set("turn_count", 40);
    state.ResumeTiming();
    benchmark::DoNotOptimize(velk::run(marker.process(ctx)));
    state.PauseTiming();
    ctx.reset();
    state.ResumeTiming();
  }
  velk_agent_harness::agent::context_management::infra::reset_pending_explicit_cache_snapshot();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ExplicitCache)->Arg(50)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
