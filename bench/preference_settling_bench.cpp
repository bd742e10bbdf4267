// Times preference settling on an SQLite facet file:
// - one full rebuild over 2,000 facets (six categories, all stages, ages up
//   to 60 days), which rewrites nearly every facet with a commit of its own,
//   then runs the budget pass and the cleanup;
// - one submission on a key that holds 20 competing values, which rescores
//   all of them and deletes the 20 losers one by one.
// Each iteration starts from a copy of a file built once in a temporary
// folder (removed at exit); the copy and the store's opening are not timed.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "fakes/subprocess.hpp"
#include "velk/async.hpp"
#include "velk/time.hpp"
#include "velk_agent_harness/toolkits/memory/strategies/preference_settling.hpp"
#include "velk_agent_harness/toolkits/memory/strategies/preference_settling_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velk_agent_harness::toolkits::memory::strategies;
using velk::time::DateTime;

constexpr int kFacets = 2'000;
constexpr int kRivals = 20;

velk::testing::ScopedTempDir& temp_dir() {
  static velk::testing::ScopedTempDir dir("velk-settling-bench");
  return dir;
}

PreferenceFacet planted(const std::string& key, const std::string& value, std::mt19937& rng) {
  static constexpr PreferenceCategory kCategories[] = {PreferenceCategory::IDENTITY, PreferenceCategory::VETO,
                                                       PreferenceCategory::TOOLING,  PreferenceCategory::GOAL,
                                                       PreferenceCategory::STYLE,    PreferenceCategory::CHANNEL};
  static constexpr CueFamily kCues[] = {CueFamily::EXPLICIT, CueFamily::IMPLICIT, CueFamily::INFERRED};
  static constexpr PreferenceLifecycle kStages[] = {PreferenceLifecycle::ACTIVE, PreferenceLifecycle::PROVISIONAL,
                                                    PreferenceLifecycle::CANDIDATE, PreferenceLifecycle::DROPPED};
  std::uniform_int_distribution<int> pick(0, 1'000'000);
  const double age_seconds = (pick(rng) % 60'000) * 86.4;  // up to 60 days
  return PreferenceFacet{.key = key,
                         .value = value,
                         .category = kCategories[pick(rng) % 6],
                         .cue = kCues[pick(rng) % 3],
                         .lifecycle = kStages[pick(rng) % 4],
                         .stability = 0.0,  // stale: the rebuild rewrites it
                         .evidence_count = 1 + pick(rng) % 8,
                         .memory_ids = {"m-" + value},
                         .last_seen = DateTime::from_epoch(velk::time::epoch_seconds() - age_seconds)};
}

// A facet file built once; each iteration works on a fresh copy.
fs::path build(const std::string& name, int facets, bool one_key) {
  const fs::path path = temp_dir().path() / name;
  std::mt19937 rng(42);
  SQLitePreferenceFacetStore store(path.string());
  for (int i = 0; i < facets; ++i) {
    const std::string value = "value-" + std::to_string(i);
    velk::run(store.upsert(planted(one_key ? "reply_format" : "key-" + std::to_string(i), value, rng)));
  }
  velk::run(store.close());
  return path;
}

struct Copy {
  std::shared_ptr<SQLitePreferenceFacetStore> store;
  std::unique_ptr<PreferenceSettlingStrategy> strategy;
};

Copy fresh_copy(const fs::path& pristine) {
  const fs::path work = temp_dir().path() / "work.db";
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(work.string() + suffix);
  fs::copy_file(pristine, work);
  Copy copy{std::make_shared<SQLitePreferenceFacetStore>(work.string()), nullptr};
  velk::run(copy.store->find_by_id(""));  // open and harden outside the timing
  copy.strategy = std::make_unique<PreferenceSettlingStrategy>(copy.store);
  return copy;
}

void BM_FullRebuild2000(benchmark::State& state) {
  static const fs::path pristine = build("facets.db", kFacets, false);
  for (auto _ : state) {
    state.PauseTiming();
    Copy copy = fresh_copy(pristine);
    state.ResumeTiming();
    benchmark::DoNotOptimize(velk::run(copy.strategy->full_rebuild()));
    state.PauseTiming();
    copy = Copy{};
    state.ResumeTiming();
  }
  state.counters["facets"] = kFacets;
}
BENCHMARK(BM_FullRebuild2000)->Unit(benchmark::kMillisecond);

void BM_SubmitAgainst20Rivals(benchmark::State& state) {
  static const fs::path pristine = build("rivals.db", kRivals, true);
  const PreferenceCandidate candidate{.key = "reply_format",
                                      .value = "bullet points",
                                      .category = PreferenceCategory::STYLE,
                                      .cue = CueFamily::EXPLICIT,
                                      .strength = 0.9,
                                      .memory_id = "m-new"};
  for (auto _ : state) {
    state.PauseTiming();
    Copy copy = fresh_copy(pristine);
    state.ResumeTiming();
    benchmark::DoNotOptimize(velk::run(copy.strategy->submit_candidate(candidate)));
    state.PauseTiming();
    copy = Copy{};
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SubmitAgainst20Rivals)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
