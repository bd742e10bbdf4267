// Times one extraction pass (MemoryExtractor::extract) with a model function
// that answers at once, so the figures are the pass's own work: the head-tail
// cut, language detection, the transcript and prompts, parsing a 20-item
// reply in prose (mixed types, one task digest, two invalid items) and the
// selection. The conversation has 200 messages of a few hundred characters,
// every fourth one a tool output of 2 to 20 KB:
// - over the 80,000-character budget (the default), so the pass cuts it;
// - under a budget large enough to keep it whole.
// The conversation is copied into each pass outside the timed region, as a
// caller that keeps its own copy would hand it over.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "velk/async.hpp"
#include "velk/logging.hpp"
#include "velk_agent_harness/toolkits/memory/strategies/extractor.hpp"

namespace {

using velk::Json;
namespace strategies = velk_agent_harness::toolkits::memory::strategies;

strategies::Conversation conversation() {
  static const std::string kTurn =
      "Could you look at the billing service again? The nightly export still times out after 30 seconds when the "
      "invoice table is large, and I would like the retry policy to back off exponentially instead of retrying at "
      "once. Keep the public API as it is and add a test for the slow path, please.";
  strategies::Conversation out;
  for (int i = 0; i < 200; ++i) {
    if (i % 4 == 3) {
      const std::size_t kb = 2 + static_cast<std::size_t>(i % 19);  // 2 to 20 KB
      std::string output;
      while (output.size() < kb * 1024) output += "2026-03-14T09:30:05Z INFO export batch=" + std::to_string(i) + " ok\n";
      out.push_back(Json{{"role", "tool"}, {"content", std::move(output)}});
    } else {
      out.push_back(Json{{"role", i % 4 == 0 ? "user" : "assistant"}, {"content", kTurn}});
    }
  }
  return out;
}

const std::string& reply() {
  static const std::string text = [] {
    std::string items;
    for (int i = 0; i < 17; ++i) {
      static const char* kTypes[] = {"semantic", "episodic", "profile", "procedural"};
      items += R"({"memory_type": ")" + std::string(kTypes[i % 4]) + R"(", "content": "Fact number )" +
               std::to_string(i) +
               R"( about the billing export and its retry policy", "confidence": 0.9, "importance": 0.7, )"
               R"("profile_key": "k", "profile_value": "v", "trigger": "t", "action": "a"}, )";
    }
    items += R"({"memory_type": "task_digest", "content": "**Title**: Export timeout\n**Goal**: back off", )"
             R"("confidence": 0.9, "importance": 0.85}, )";
    items += R"({"memory_type": "fact", "content": "invalid type", "confidence": 0.9}, )";
    items += R"({"memory_type": "semantic", "content": "invalid score", "confidence": 1.7})";
    return "Here are the memories I found:\n```json\n[" + items + "]\n```\nLet me know if you need more.";
  }();
  return text;
}

velk::Awaitable<std::string> answer_at_once(std::string, std::string) { co_return reply(); }

void run_passes(benchmark::State& state, std::int64_t max_input_chars) {
  velk::set_log_level(velk::LogLevel::error);
  const strategies::Conversation messages = conversation();
  auto config = std::make_shared<strategies::ExtractionConfig>(
      strategies::ExtractionConfig{.enable_task_digest = true, .max_input_chars = max_input_chars});
  strategies::MemoryExtractor extractor(config, &answer_at_once);
  for (auto _ : state) {
    state.PauseTiming();
    strategies::Conversation copy = messages;
    state.ResumeTiming();
    benchmark::DoNotOptimize(velk::run(extractor.extract(std::move(copy))));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(messages.size()));
}

void BM_ExtractOverBudget(benchmark::State& state) { run_passes(state, 80000); }
BENCHMARK(BM_ExtractOverBudget)->Unit(benchmark::kMicrosecond);

void BM_ExtractUnderBudget(benchmark::State& state) { run_passes(state, 10'000'000); }
BENCHMARK(BM_ExtractUnderBudget)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
