// Times the deduplicator's batch against a store of 100,000 stored semantic
// memories (the reference SQLite store and the reference embedder, dimension
// 384, built once in a temporary folder outside the timed region).
//
// One long-lived deduplicator per case; each timed batch has 1,000 new
// memories: 500 exact repeats of contents its previous batch brought, and
// 500 unseen ones, 100 of them close variants of stored memories (a changed
// number, scoring about 0.92 to 0.96, so the vector layer and the model are
// reached) and 400 unrelated. The chat model is the scripted one answering at
// once: NEW, or every second time an update with a "MERGED:" line.
//
// - BM_DedupBatch: the batch on the reference store (exact search over
//   100,000 vectors per miss).
// - BM_DedupBatchOverhead: the same batches, with every search answered at
//   once by the hits the reference store gave for that query (recorded
//   beforehand): what the batch costs beside the vector search.
// - BM_NormalizedHash: the hash layer's key text at the default level for one
//   long memory (no store is built): /0 plain sentences (320 KB), /1 80,000
//   "(" and then " a\"" 80,000 times (320 KB), /2 80,000 "“" and then " a)"
//   80,000 times (480 KB): openers left open, then closers that close none of
//   them; /3 "a" and then U+0301 U+0316 10,000 times (40 KB), /4 "一", U+0301
//   10,000 times and U+0316 10,000 times (40 KB): runs of combining marks out
//   of canonical order.
//
// Counters per batch, through the recording doubles: texts embedded, searches,
// model calls and updates fetched; a batch whose repeats cost an embedding or
// a search stops the run with an error. The summary line is logged at warning
// level once per batch (the default output level; the per-miss metrics line
// is at info level and is not formatted).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/chat_model.hpp"
#include "fakes/embedding.hpp"
#include "fakes/subprocess.hpp"
#include "fakes/vector_store.hpp"
#include "velk/async.hpp"
#include "velk/py.hpp"
#include "velk_agent_harness/toolkits/memory/_internal/storage.hpp"
#include "velk_agent_harness/toolkits/memory/embeddings/feature_hashing.hpp"
#include "velk_agent_harness/toolkits/memory/hashing.hpp"
#include "velk_agent_harness/toolkits/memory/stores/sqlite_vector_store.hpp"
#include "velk_agent_harness/toolkits/memory/strategies/deduplicator.hpp"

namespace {

namespace fs = std::filesystem;
namespace memory = velk_agent_harness::toolkits::memory;
using memory::MemoryConfig;
using memory::SemanticMemory;
using memory::protocols::VectorDocument;
using memory::strategies::DeduplicatableMemory;
using memory::strategies::SmartDeduplicator;

constexpr int kDim = 384;
constexpr int kStored = 100'000;
constexpr int kBatch = 1'000;
constexpr int kRepeats = 500;
constexpr int kVariants = 100;
constexpr int kIterations = 5;

// Sentences of seven pseudo-words out of 4,096, then a number.
const char* const kSyllables[16] = {"ka", "to", "mi", "ren", "su", "lo", "vi", "dan",
                                    "pe", "qu", "ri", "bo", "zen", "fa", "gu", "ho"};

std::string sentence(unsigned seed, int number) {
  std::mt19937 rng(seed);
  std::string s;
  for (int k = 0; k < 7; ++k) {
    const unsigned w = rng() % 4096;
    if (k > 0) s += ' ';
    s += kSyllables[w % 16];
    s += kSyllables[(w / 16) % 16];
    s += kSyllables[(w / 256) % 16];
  }
  s += ' ';
  s += std::to_string(number);
  return s;
}

std::string stored_content(int i) { return sentence(static_cast<unsigned>(i), 10 + i % 90); }

// The unseen contents of batch k: close variants of stored memories first,
// then unrelated ones.
std::vector<std::string> unseen_contents(int k) {
  std::vector<std::string> out;
  for (int j = 0; j < kBatch - kRepeats; ++j) {
    if (j < kVariants) {
      const int i = (k * kVariants + j) * 97 % kStored;
      out.push_back(sentence(static_cast<unsigned>(i), 10 + i % 90 + 1000));
    } else {
      out.push_back(sentence(static_cast<unsigned>(10'000'000 + k * kBatch + j), j));
    }
  }
  return out;
}

// Batch k: the unseen contents of batch k - 1 again, then its own.
std::vector<DeduplicatableMemory> make_batch(int k) {
  std::vector<DeduplicatableMemory> batch;
  if (k > 0) {
    for (const std::string& content : unseen_contents(k - 1)) {
      batch.push_back(std::make_shared<SemanticMemory>(SemanticMemory{.content = content}));
    }
  }
  for (const std::string& content : unseen_contents(k)) {
    batch.push_back(std::make_shared<SemanticMemory>(SemanticMemory{.content = content}));
  }
  return batch;
}

struct World {
  velk::testing::ScopedTempDir dir{"velk-dedup-bench"};
  MemoryConfig config;
  std::shared_ptr<velk::testing::RecordingVectorStore> store;
  std::shared_ptr<velk::testing::RecordingEmbedding> embedder;

  World() {
    auto sqlite = std::make_shared<memory::stores::SQLiteVectorStore>(dir.path() / "vectors.db");
    auto reference = std::make_shared<memory::embeddings::FeatureHashingEmbedding>(kDim);
    velk::run(sqlite->ensure_collection(config.semantic_collection, kDim));
    velk::run(sqlite->ensure_collection(config.episodic_collection, kDim));
    for (int start = 0; start < kStored; start += 10'000) {
      std::vector<VectorDocument> docs;
      for (int i = start; i < start + 10'000; ++i) {
        SemanticMemory m{.id = "stored-" + std::to_string(i), .content = stored_content(i)};
        m.embedding = reference->vector_of(m.content);
        docs.push_back(memory::_internal::semantic_to_doc(m));
      }
      velk::run(sqlite->upsert(config.semantic_collection, std::move(docs)));
    }
    // Every hit list the store gives is kept, for the case that answers at once.
    store = std::make_shared<velk::testing::RecordingVectorStore>(sqlite);
    store->remember_searches();
    embedder = std::make_shared<velk::testing::RecordingEmbedding>(reference);
  }
};

World& world() {
  static World w;
  return w;
}

std::shared_ptr<velk::testing::ScriptedChatModel> make_model() {
  auto model = velk::testing::ScriptedChatModel::make();
  auto calls = std::make_shared<int>(0);
  model->reply_with([calls](const velk::llm::MessageList&) -> std::string {
    if (++*calls % 2 == 0) return "DECISION: NEW\nREASON: different";
    return "DECISION: UPDATE_REPLACE\nREASON: changed number\nMERGED: the stored memory with the new number";
  });
  return model;
}

void run_batches(benchmark::State& state, bool scripted_searches) {
  World& w = world();
  auto model = make_model();
  SmartDeduplicator dedup(model);
  if (scripted_searches) {
    // Every query of the run asked of the reference store beforehand (already
    // done when BM_DedupBatch ran first).
    for (int k = 0; k <= kIterations; ++k) {
      for (const std::string& content : unseen_contents(k)) {
        auto vector = velk::run(w.embedder->embed(content));
        velk::run(w.store->search(w.config.semantic_collection, std::move(vector),
                                  {.limit = 5, .score_threshold = 0.6}));
      }
    }
  }
  velk::run(dedup.deduplicate_batch(make_batch(0), *w.store, *w.embedder, w.config, nullptr));

  int k = 1;
  double embedded = 0, searches = 0, model_calls = 0, gets = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<DeduplicatableMemory> batch = make_batch(k++);
    w.store->clear_calls();
    w.embedder->clear();
    const std::size_t calls_before = model->call_count();
    state.ResumeTiming();

    auto kept = velk::run(dedup.deduplicate_batch(std::move(batch), *w.store, *w.embedder, w.config, nullptr));
    benchmark::DoNotOptimize(kept);

    state.PauseTiming();
    const std::size_t unseen = kBatch - kRepeats;
    if (w.embedder->texts_embedded != unseen || w.store->searches.size() != unseen) {
      state.SkipWithError("the repeats cost an embedding or a search");
    }
    if (w.store->scripted_answers() != (scripted_searches ? unseen : 0)) {
      state.SkipWithError(scripted_searches ? "a search reached the store" : "a search was answered from the script");
    }
    embedded += static_cast<double>(w.embedder->texts_embedded);
    searches += static_cast<double>(w.store->searches.size());
    model_calls += static_cast<double>(model->call_count() - calls_before);
    gets += static_cast<double>(w.store->gets.size());
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["embedded"] = embedded / n;
  state.counters["searches"] = searches / n;
  state.counters["model_calls"] = model_calls / n;
  state.counters["updates_fetched"] = gets / n;
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_DedupBatch(benchmark::State& state) { run_batches(state, false); }
BENCHMARK(BM_DedupBatch)->Unit(benchmark::kMillisecond)->Iterations(kIterations);

void BM_DedupBatchOverhead(benchmark::State& state) { run_batches(state, true); }
BENCHMARK(BM_DedupBatchOverhead)->Unit(benchmark::kMillisecond)->Iterations(kIterations);

std::string repeated(std::string_view part, int times) {
  std::string out;
  out.reserve(part.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

std::string long_memory(int kind) {
  switch (kind) {
    case 1:
      return repeated("(", 80'000) + repeated(" a\"", 80'000);
    case 2:
      return repeated("\u201c", 80'000) + repeated(" a)", 80'000);
    case 3:
      // Not `"a" + repeated(...)`: GCC 12 at -O3 reports a false overlap there (-Wrestrict).
      return std::string("a").append(repeated("\u0301\u0316", 10'000));
    case 4:
      return std::string("\u4e00").append(repeated("\u0301", 10'000)).append(repeated("\u0316", 10'000));
    default:
      return repeated("The grant is 10 EUR, said Ann. ", 320'000 / 31);
  }
}

void BM_NormalizedHash(benchmark::State& state) {
  const std::string content = long_memory(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(memory::compute_normalized_hash(content, memory::NormalizationLevel::ALL_VARIANTS));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(content.size()));
}
BENCHMARK(BM_NormalizedHash)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
