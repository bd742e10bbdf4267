// Times the SQLite vector store at the sizes the memory layer must handle:
// - exact search over 100,000 stored vectors of dimension 384 (top 10), with
//   a payload filter that every document passes (the full scan), with one
//   that a tenth of them pass, and without a filter;
// - beside it, the bound it is measured against: a vectorised read of a
//   100,000 x 384 float32 matrix held as the store holds its own (aligned to
//   2 MiB, huge pages asked for), every float summed in four lanes of four.
//   Each search reports "read_ms", the best time of that read in the same
//   process right after the search was timed, and "x_read", the search's
//   mean time over it (both the thread's processor time, thread_clock.hpp);
// - bulk upsert of 10,000 documents in one call;
// - opening a store file that holds 100,000 documents (the matrix is loaded),
//   and the first filtered search after opening, which reads the filtered
//   payload key of every document once.
// Vectors are random (a fixed seed); the 100,000-document file is built once
// in a temporary folder and removed at exit.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "fakes/subprocess.hpp"
#include "thread_clock.hpp"
#include "velk/async.hpp"
#include "velk/json.hpp"
#include "velk_agent_harness/toolkits/memory/stores/sqlite_vector_store.hpp"

namespace {

namespace fs = std::filesystem;
using velk::Json;
using velk_agent_harness::toolkits::memory::protocols::SearchOptions;
using velk_agent_harness::toolkits::memory::protocols::VectorDocument;
using velk_agent_harness::toolkits::memory::stores::SQLiteVectorStore;

constexpr int kDim = 384;
constexpr int kDocs = 100'000;
constexpr const char* kCollection = "memory_semantic";

std::vector<float> random_vector(std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kDim);
  for (float& x : v) x = normal(rng);
  return v;
}

VectorDocument make_doc(int i, std::mt19937& rng) {
  return VectorDocument{.id = "doc-" + std::to_string(i),
                        .content = "synthetic memory number " + std::to_string(i),
                        .vector = random_vector(rng),
                        .metadata = {{"user_id", "u1"},
                                     {"bucket", i % 10},
                                     {"memory_type", "semantic"},
                                     {"created_at", "2026-03-14T09:30:05+00:00"},
                                     {"importance", 0.5}}};
}

velk::testing::ScopedTempDir& temp_dir() {
  static velk::testing::ScopedTempDir dir("velk-vector-bench");
  return dir;
}

// The file with 100,000 documents, built on first use.
const fs::path& big_store_path() {
  static const fs::path path = [] {
    const fs::path p = temp_dir().path() / "big.db";
    SQLiteVectorStore store(p);
    velk::run(store.ensure_collection(kCollection, kDim));
    std::mt19937 rng(42);
    for (int start = 0; start < kDocs; start += 10'000) {
      std::vector<VectorDocument> batch;
      for (int i = start; i < start + 10'000; ++i) batch.push_back(make_doc(i, rng));
      velk::run(store.upsert(kCollection, std::move(batch)));
    }
    return p;
  }();
  return path;
}

SQLiteVectorStore& big_store() {
  static SQLiteVectorStore store(big_store_path());
  return store;
}

// A matrix of the search's shape, allocated as the store allocates its own.
class ReadMatrix {
 public:
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  static constexpr std::size_t kFloats = static_cast<std::size_t>(kDocs) * kDim;

  ReadMatrix() {
    const std::size_t bytes = (kFloats * sizeof(float) + kHugePage - 1) / kHugePage * kHugePage;
    data_ = static_cast<float*>(std::aligned_alloc(kHugePage, bytes));
    if (data_ == nullptr) throw std::bad_alloc();
    (void)::madvise(data_, bytes, MADV_HUGEPAGE);
    std::mt19937 rng(42);
    std::normal_distribution<float> normal;
    for (std::size_t i = 0; i < kFloats; ++i) data_[i] = normal(rng);
  }
  ~ReadMatrix() { std::free(data_); }
  ReadMatrix(const ReadMatrix&) = delete;
  ReadMatrix& operator=(const ReadMatrix&) = delete;

  // Every float once, summed in four lanes of four.
  float sum() const {
    typedef float Lane __attribute__((vector_size(16)));
    Lane acc0 = {0, 0, 0, 0}, acc1 = acc0, acc2 = acc0, acc3 = acc0;
    for (std::size_t i = 0; i + 16 <= kFloats; i += 16) {
      Lane a0, a1, a2, a3;
      std::memcpy(&a0, data_ + i, sizeof(Lane));
      std::memcpy(&a1, data_ + i + 4, sizeof(Lane));
      std::memcpy(&a2, data_ + i + 8, sizeof(Lane));
      std::memcpy(&a3, data_ + i + 12, sizeof(Lane));
      acc0 += a0;
      acc1 += a1;
      acc2 += a2;
      acc3 += a3;
    }
    const Lane acc = (acc0 + acc1) + (acc2 + acc3);
    return (acc[0] + acc[1]) + (acc[2] + acc[3]);
  }

 private:
  float* data_ = nullptr;
};

const ReadMatrix& read_matrix() {
  static const ReadMatrix matrix;
  return matrix;
}

void run_search(benchmark::State& state, const Json& filters) {
  SQLiteVectorStore& store = big_store();
  const ReadMatrix& matrix = read_matrix();
  std::mt19937 rng(7);
  const SearchOptions options{.limit = 10, .filters = filters};
  velk::run(store.search(kCollection, random_vector(rng), options));  // filter column built outside the timing
  double total = 0;
  for (auto _ : state) {
    std::vector<float> query = random_vector(rng);
    const double start = velk::bench::thread_seconds();
    auto hits = velk::run(store.search(kCollection, std::move(query), options));
    total += velk::bench::thread_seconds() - start;
    benchmark::DoNotOptimize(hits);
  }
  const double read = velk::bench::best_seconds([&matrix] {
    float sum = matrix.sum();
    benchmark::DoNotOptimize(sum);
  });
  state.SetItemsProcessed(state.iterations() * kDocs);
  state.counters["read_ms"] = read * 1e3;
  state.counters["x_read"] = total / static_cast<double>(state.iterations()) / read;
}

void BM_SearchFilterPassesAll(benchmark::State& state) { run_search(state, {{"user_id", "u1"}}); }
BENCHMARK(BM_SearchFilterPassesAll)->Unit(benchmark::kMillisecond);

void BM_SearchFilterPassesTenth(benchmark::State& state) { run_search(state, {{"bucket", 3}}); }
BENCHMARK(BM_SearchFilterPassesTenth)->Unit(benchmark::kMillisecond);

void BM_SearchNoFilter(benchmark::State& state) { run_search(state, Json::object()); }
BENCHMARK(BM_SearchNoFilter)->Unit(benchmark::kMillisecond);

// The bound alone.
void BM_MatrixRead(benchmark::State& state) {
  const ReadMatrix& matrix = read_matrix();
  for (auto _ : state) {
    float sum = matrix.sum();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kDocs);
}
BENCHMARK(BM_MatrixRead)->Unit(benchmark::kMillisecond);

void BM_BulkUpsert10k(benchmark::State& state) {
  const fs::path path = temp_dir().path() / "bulk.db";
  SQLiteVectorStore store(path);
  std::mt19937 rng(3);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string collection = "bulk" + std::to_string(round++);
    velk::run(store.ensure_collection(collection, kDim));
    std::vector<VectorDocument> docs;
    for (int i = 0; i < 10'000; ++i) docs.push_back(make_doc(i, rng));
    state.ResumeTiming();
    velk::run(store.upsert(collection, std::move(docs)));
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_BulkUpsert10k)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Open100k(benchmark::State& state) {
  const fs::path& path = big_store_path();
  for (auto _ : state) {
    SQLiteVectorStore store(path);
    benchmark::DoNotOptimize(&store);
  }
  state.SetItemsProcessed(state.iterations() * kDocs);
}
BENCHMARK(BM_Open100k)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OpenThenFirstFilteredSearch(benchmark::State& state) {
  const fs::path& path = big_store_path();
  std::mt19937 rng(9);
  const SearchOptions options{.limit = 10, .filters = {{"user_id", "u1"}}};
  for (auto _ : state) {
    SQLiteVectorStore store(path);
    auto hits = velk::run(store.search(kCollection, random_vector(rng), options));
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_OpenThenFirstFilteredSearch)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
