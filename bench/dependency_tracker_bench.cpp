// Times the skill dependency tracker on large inputs:
// - get_evolution_order for a batch of 1,000 skills over 5,000 recorded
//   edges: every skill depends on five others, earlier ones where it has
//   them and skills outside the batch otherwise (4,985 edges inside the
//   batch), so there is no cycle and the whole sort runs;
// - auto_track_from_content over a 100 KB skill text with tool mentions of
//   all three kinds spread through it.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <vector>

#include "velk_agent_harness/agent/skills/evolution/execution/dependency.hpp"

namespace {

using velk_agent_harness::agent::skills::evolution::execution::SkillDependencyTracker;

std::string skill_name(std::size_t i) { return std::string("skill-").append(std::to_string(i)); }

void BM_EvolutionOrder(benchmark::State& state) {
  constexpr std::size_t kSkills = 1000;
  SkillDependencyTracker tracker;
  std::vector<std::string> batch;
  for (std::size_t i = 0; i < kSkills; ++i) {
    batch.push_back(skill_name(i));
    for (std::size_t k = 1; k <= 5; ++k) {
      tracker.add_dependency(skill_name(i), k <= i ? skill_name(i - k) : std::string("base-").append(std::to_string(k)));
    }
  }
  // Shuffle the batch deterministically so the sort has work to do.
  std::vector<std::string> shuffled;
  for (std::size_t i = 0; i < kSkills; ++i) shuffled.push_back(batch[(i * 389) % kSkills]);
  for (auto _ : state) benchmark::DoNotOptimize(tracker.get_evolution_order(shuffled));
  state.SetItemsProcessed(state.iterations() * static_cast<long long>(kSkills));
}
BENCHMARK(BM_EvolutionOrder)->Unit(benchmark::kMicrosecond);

void BM_StaticToolScan(benchmark::State& state) {
  std::string content = "# Release helper\n\n";
  for (std::size_t line = 0; content.size() < 100 * 1024; ++line) {
    switch (line % 10) {
      case 0:
        content += "@tool_use(\"deploy_" + std::to_string(line % 37) + "\")\n";
        break;
      case 3:
        content += "This step uses: git_client and then checks the status_api response.\n";
        break;
      case 7:
        content += "- call Weather_API for the forecast before the search_tool runs\n";
        break;
      default:
        content += "Plain instructions with words, numbers 12345 and punctuation; nothing to record here.\n";
    }
  }
  for (auto _ : state) {
    SkillDependencyTracker tracker;
    tracker.auto_track_from_content("release", content);
    benchmark::DoNotOptimize(tracker.get_tool_usage_count("git_client"));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<long long>(content.size()));
}
BENCHMARK(BM_StaticToolScan)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
