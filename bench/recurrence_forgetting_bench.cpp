// Times the two maintenance strategies that run on every session end or
// maintenance cycle:
// - check_recurrence in steady state: the reference vector store holds a
//   full buffer of 200 summaries, so each call embeds (the reference
//   feature-hashing embedder), searches, stores, counts and evicts one;
// - select_candidates over 100,000 memories of mixed age, importance,
//   accesses and ratings, with relation counts for half of them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "fakes/subprocess.hpp"
#include "velk/async.hpp"
#include "velk/time.hpp"
#include "velk_agent_harness/toolkits/memory/embeddings/feature_hashing.hpp"
#include "velk_agent_harness/toolkits/memory/stores/sqlite_vector_store.hpp"
#include "velk_agent_harness/toolkits/memory/strategies/forgetting.hpp"
#include "velk_agent_harness/toolkits/memory/strategies/recurrence.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velk_agent_harness::toolkits::memory;
using namespace velk_agent_harness::toolkits::memory::strategies;

constexpr int kCapacity = 200;
constexpr int kMemories = 100'000;

// A summary of twelve random words, so that summaries rarely resemble each
// other and every call stores one and evicts one.
std::string random_summary(std::mt19937& rng) {
  static const char* const words[] = {"tea",     "python",  "garden", "budget", "travel", "piano",  "chess",
                                      "running", "kitchen", "report", "lisbon", "camera", "novel",  "sailing",
                                      "taxes",   "sprint",  "yoga",   "cinema", "bakery", "rust",   "opera"};
  std::uniform_int_distribution<int> pick(0, static_cast<int>(std::size(words)) - 1);
  std::string out = "Session " + std::to_string(rng());
  for (int i = 0; i < 12; ++i) {
    out += ' ';
    out += words[pick(rng)];
    out += std::to_string(pick(rng));
  }
  return out;
}

void BM_CheckRecurrenceFullBuffer(benchmark::State& state) {
  const fs::path dir = velk::testing::make_temp_dir("velk-recurrence-bench");
  auto store = std::make_shared<stores::SQLiteVectorStore>(dir / "vectors.db");
  auto embedding = std::make_shared<embeddings::FeatureHashingEmbedding>(384);
  RecurrenceDetector detector({.embedding = embedding, .vector = store, .collection_prefix = "bench"});
  std::mt19937 rng(7);
  for (int i = 0; i < kCapacity; ++i) velk::run(detector.check_recurrence(random_summary(rng)));
  for (auto _ : state) {
    state.PauseTiming();
    std::string summary = random_summary(rng);
    state.ResumeTiming();
    benchmark::DoNotOptimize(velk::run(detector.check_recurrence(std::move(summary))));
  }
  state.counters["buffer"] = static_cast<double>(velk::run(store->count(detector.collection())));
  fs::remove_all(dir);
}

void BM_SelectCandidates(benchmark::State& state) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double now = velk::time::DateTime::now_utc().timestamp();
  std::vector<ForgettableMemory> memories;
  memories.reserve(kMemories);
  std::unordered_map<std::string, std::int64_t> relations;
  for (int i = 0; i < kMemories; ++i) {
    SemanticMemory m;
    // Not `"m" + std::to_string(i)`: GCC 12 at -O3 reports a false overlap there (-Wrestrict).
    m.id = std::string("m").append(std::to_string(i));
    m.content = "memory";
    m.importance = unit(rng) * 0.6;
    m.access_count = static_cast<std::int64_t>(unit(rng) * 10);
    m.created_at = velk::time::DateTime::from_epoch(now - unit(rng) * 800 * 86'400.0);
    if (i % 3 == 0) m.last_accessed_at = velk::time::DateTime::from_epoch(now - unit(rng) * 30 * 86'400.0);
    m.pinned = i % 97 == 0;
    if (i % 2 == 0) relations[m.id] = static_cast<std::int64_t>(unit(rng) * 12);
    memories.emplace_back(std::move(m));
  }
  ForgettingStrategy strategy;
  std::size_t selected = 0;
  for (auto _ : state) {
    auto candidates = strategy.select_candidates(memories, relations);
    selected = candidates.size();
    benchmark::DoNotOptimize(candidates);
  }
  state.counters["selected"] = static_cast<double>(selected);
  state.counters["memories_per_s"] =
      benchmark::Counter(static_cast<double>(kMemories), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_CheckRecurrenceFullBuffer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SelectCandidates)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
