// Times the consolidation cycle's own work at the sizes a long-lived user
// reaches:
// - the incremental fetch over a memory manager holding 100,000 memories of
//   one user (50,000 in each collection, vectors of dimension 384), of which
//   60 (30 per collection, stored last, so on the last scroll pages) are newer
//   than the last run, with a cap of 20: every page is read, so the time
//   grows with the stored documents while only 20 memories are held;
// - beside it, one plain scroll over the same documents without converting
//   them, the floor the fetch is measured against;
// - rendering the user prompt for 20 memories of every kind.
// The manager's folder is built once in a temporary folder and removed at exit.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "fakes/subprocess.hpp"
#include "velk/async.hpp"
#include "velk/json.hpp"
#include "velk/time.hpp"
#include "velk_agent_harness/toolkits/memory/_internal/storage.hpp"
#include "velk_agent_harness/toolkits/memory/manager.hpp"
#include "velk_agent_harness/toolkits/memory/strategies/consolidation.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velk_agent_harness::toolkits::memory;
using namespace velk_agent_harness::toolkits::memory::strategies;
using velk::Json;
using velk::time::DateTime;

constexpr int kPerCollection = 50'000;
constexpr int kNewPerCollection = 30;
constexpr std::int64_t kMaxMemories = 20;
constexpr double kLastRun = 1'750'000'000.0;

velk::testing::ScopedTempDir& temp_dir() {
  static velk::testing::ScopedTempDir dir("velk-consolidation-bench");
  return dir;
}

std::vector<float> unit_vector(int i) {
  std::vector<float> v(384, 0.0f);
  v[static_cast<std::size_t>(i % 384)] = 1.0f;
  return v;
}

// The manager, filled on first use: old memories first, the new ones last.
MemoryManager& big_manager() {
  static MemoryManager manager(temp_dir().path() / "memory", MemoryManagerOptions{.user_id = "u1", .with_graph = false});
  static const bool filled = [] {
    auto vector = manager._vec().first;
    for (int kind = 0; kind < 2; ++kind) {
      const std::string& collection = kind == 0 ? manager.config.semantic_collection : manager.config.episodic_collection;
      for (int start = 0; start < kPerCollection; start += 5'000) {
        std::vector<protocols::VectorDocument> batch;
        for (int i = start; i < start + 5'000; ++i) {
          const bool is_new = i >= kPerCollection - kNewPerCollection;
          const DateTime created = DateTime::from_epoch(is_new ? kLastRun + 60 + i : kLastRun - 86'400.0 * 30 + i);
          const std::string content = "synthetic memory number " + std::to_string(i) + " about the user's work";
          const std::string id = (kind == 0 ? "s-" : "e-") + std::to_string(i);
          if (kind == 0) {
            batch.push_back(_internal::semantic_to_doc(SemanticMemory{
                .id = id, .content = content, .created_at = created, .user_id = "u1", .embedding = unit_vector(i)}));
          } else {
            batch.push_back(_internal::episodic_to_doc(EpisodicMemory{
                .id = id, .content = content, .created_at = created, .user_id = "u1", .embedding = unit_vector(i)}));
          }
        }
        velk::run(vector->upsert(collection, std::move(batch)));
      }
    }
    return true;
  }();
  (void)filled;
  return manager;
}

void BM_FetchIncremental100k(benchmark::State& state) {
  MemoryManager& manager = big_manager();
  const std::optional<DateTime> since = DateTime::from_epoch(kLastRun);
  for (auto _ : state) {
    std::vector<AnyMemory> memories = velk::run(_fetch_incremental_memories(manager, since, kMaxMemories));
    if (memories.size() != static_cast<std::size_t>(kMaxMemories)) state.SkipWithError("wrong number of memories");
    benchmark::DoNotOptimize(memories);
  }
  state.SetItemsProcessed(state.iterations() * 2 * kPerCollection);
}
BENCHMARK(BM_FetchIncremental100k)->Unit(benchmark::kMillisecond);

// The floor: the same pages read from the store, without conversion.
void BM_ScrollOnly100k(benchmark::State& state) {
  MemoryManager& manager = big_manager();
  auto vector = manager._vec().first;
  for (auto _ : state) {
    std::int64_t seen = 0;
    for (const std::string& collection : {manager.config.semantic_collection, manager.config.episodic_collection}) {
      std::optional<std::string> cursor;
      do {
        protocols::ScrollOptions options;
        options.limit = kMaxMemories * detail::SCROLL_MULTIPLIER;
        options.filters = Json{{"user_id", "u1"}};
        options.offset = cursor;
        protocols::ScrollPage page = velk::run(vector->scroll(collection, std::move(options)));
        seen += static_cast<std::int64_t>(page.documents.size());
        cursor = std::move(page.next_offset);
      } while (cursor);
    }
    benchmark::DoNotOptimize(seen);
  }
  state.SetItemsProcessed(state.iterations() * 2 * kPerCollection);
}
BENCHMARK(BM_ScrollOnly100k)->Unit(benchmark::kMillisecond);

void BM_BuildUserPrompt20(benchmark::State& state) {
  std::vector<AnyMemory> memories;
  for (int i = 0; i < 20; ++i) {
    const DateTime created = DateTime::from_epoch(kLastRun + 60 * i);
    const std::string text = "User mentioned detail number " + std::to_string(i) + " about the deployment pipeline";
    if (i % 4 == 0) {
      memories.push_back(ProceduralMemory{.content = text, .created_at = created, .trigger = "when deploying",
                                          .action = text});
    } else if (i % 4 == 1) {
      memories.push_back(EpisodicMemory{.content = text, .importance = 0.45, .created_at = created});
    } else {
      memories.push_back(SemanticMemory{.content = text, .importance = 0.25, .created_at = created,
                                        .confidence = 0.75, .source_error = "an older claim",
                                        .correction_of = i > 2 ? std::optional<std::string>("x-" + std::to_string(i))
                                                               : std::nullopt});
    }
  }
  const IdMap id_map = _build_id_map(memories);
  const std::unordered_set<std::string> new_ids = {std::visit([](const auto& m) { return m.id; }, memories[0])};
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string prompt = _build_user_prompt(memories, "2025-06-15", id_map, new_ids);
    bytes = prompt.size();
    benchmark::DoNotOptimize(prompt);
  }
  state.counters["prompt_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildUserPrompt20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
