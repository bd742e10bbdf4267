// Times the fallback registry's result cache under keys used once each, as a
// host that keys its cache per request produces them: 100,000 distinct keys
// are written while the clock moves on, so that only the last 1,000 are
// within the one-hour lifetime at any time.
// - a write (set_cache), sweeps of expired entries included;
// - a lookup of a live key (get_cache);
// - the entry count after the writes, reported as the counter "entries"
//   (without sweeping it would be 100,000).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <vector>

#include "fakes/clock.hpp"
#include "velk_agent_harness/agent/skills/evolution/quality/fallback.hpp"

namespace {

using velk_agent_harness::agent::skills::evolution::quality::FallbackChain;

constexpr std::size_t kKeys = 100'000;
constexpr double kTtl = 3600.0;
// Each write moves the clock so that 1,000 writes span one lifetime.
constexpr double kStep = kTtl / 1000.0;

std::vector<std::string> make_keys() {
  std::vector<std::string> keys;
  keys.reserve(kKeys);
  for (std::size_t i = 0; i < kKeys; ++i) keys.push_back(std::string("request-").append(std::to_string(i)));
  return keys;
}

void BM_CacheWrite(benchmark::State& state) {
  const std::vector<std::string> keys = make_keys();
  velk::testing::FakeClock clock(1'700'000'000.0);
  std::size_t entries = 0;
  for (auto _ : state) {
    state.PauseTiming();
    FallbackChain chain{.primary_tool = "search", .fallbacks = {"backup"}, .cache_ttl = 3600};
    state.ResumeTiming();
    for (const std::string& key : keys) {
      chain.set_cache(key, 1);
      clock.advance(kStep);
    }
    entries = chain._cache.size();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long long>(kKeys));
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_CacheWrite)->Unit(benchmark::kMillisecond);

void BM_CacheLookup(benchmark::State& state) {
  const std::vector<std::string> keys = make_keys();
  velk::testing::FakeClock clock(1'700'000'000.0);
  FallbackChain chain{.primary_tool = "search", .fallbacks = {"backup"}, .cache_ttl = 3600};
  for (const std::string& key : keys) {
    chain.set_cache(key, 1);
    clock.advance(kStep);
  }
  // The live keys: the last 1,000 written.
  std::size_t i = kKeys - 1000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(chain.get_cache(keys[i]));
    if (++i == kKeys) i = kKeys - 1000;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["entries"] = static_cast<double>(chain._cache.size());
}
BENCHMARK(BM_CacheLookup);

}  // namespace

BENCHMARK_MAIN();
