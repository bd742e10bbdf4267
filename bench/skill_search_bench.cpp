// Times skill search over 10,000 active skills mirrored into the reference
// vector store (the SQLite vector store through SQLiteSkillVectorStore) with
// the feature-hashing embedder at its default dimension (384):
// - search_skills, the hybrid path with limit 5 (50 vector hits, one SQL
//   re-filter), and beside it its parts: embedding the query, the vector
//   search for 50 hits, and the re-filter of 50 ids on its own (the same
//   statement the search runs);
// - _search_skills_sync, the text search over the same table;
// - sync_vectors of the 10,000 skills (500 batches of 20).
// Queries name words of the skills' descriptions, never their exact text, so
// the hybrid path answers without falling back.
#include <benchmark/benchmark.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fakes/subprocess.hpp"
#include "velk/async.hpp"
#include "velk/json.hpp"
#include "velk_agent_harness/agent/skills/evolution/db/store.hpp"
#include "velk_agent_harness/toolkits/memory/embeddings/feature_hashing.hpp"
#include "velk_agent_harness/toolkits/memory/stores/sqlite_vector_store.hpp"
#include "velk_agent_harness/utils/db/reader.hpp"

namespace {

namespace fs = std::filesystem;
using velk::Json;
using velk_agent_harness::agent::skills::evolution::core::EvolutionType;
using velk_agent_harness::agent::skills::evolution::core::SkillLineage;
using velk_agent_harness::agent::skills::evolution::core::SkillRecord;
using velk_agent_harness::agent::skills::evolution::db::SkillStore;
using velk_agent_harness::agent::skills::evolution::db::SkillStoreOptions;
using velk_agent_harness::toolkits::memory::embeddings::FeatureHashingEmbedding;
using velk_agent_harness::toolkits::memory::stores::SQLiteSkillVectorStore;
using velk_agent_harness::toolkits::memory::stores::SQLiteVectorStore;

constexpr int kSkills = 10'000;
constexpr const char* kQuery = "remove stale docker images from the build host";

const char* const kVerbs[] = {"remove", "rotate", "archive", "verify", "compress", "upload", "restart", "index"};
const char* const kThings[] = {"docker images", "log files", "database dumps", "build caches",
                               "ssl certificates", "user sessions", "search indexes", "mail queues"};
const char* const kWhere[] = {"on the build host", "in the staging cluster", "for the billing service",
                              "on developer laptops", "in object storage"};

velk::testing::ScopedTempDir& temp_dir() {
  static velk::testing::ScopedTempDir dir("velk-skill-search-bench");
  return dir;
}

SkillRecord make_skill(int i) {
  const std::string what = std::string(kVerbs[i % 8]) + " " + kThings[(i / 8) % 8] + " " + kWhere[(i / 64) % 5];
  return SkillRecord{.skill_id = "skill-" + std::to_string(i),
                     .name = "task-" + std::to_string(i),
                     .description = "Skill " + std::to_string(i) + ": " + what,
                     .content = "# Steps\n1. check what is there\n2. " + what + "\n",
                     .path = "/skills/" + std::to_string(i) + ".md",
                     .lineage = SkillLineage{.evolution_type = EvolutionType::CAPTURED}};
}

SkillStoreOptions vector_options() {
  return SkillStoreOptions{
      .vector_store = std::make_shared<SQLiteSkillVectorStore>(
          std::make_shared<SQLiteVectorStore>(temp_dir().path() / "vectors.db")),
      .embedding = std::make_shared<FeatureHashingEmbedding>()};
}

const fs::path& skills_path() {
  static const fs::path path = [] {
    const fs::path p = temp_dir().path() / "skills.db";
    auto plain = SkillStore::create(p);
    for (int i = 0; i < kSkills; ++i) velk::run(plain->save_skill(make_skill(i)));
    return p;
  }();
  return path;
}

// The store with vectors on; opening it mirrors the 10,000 skills once.
SkillStore& store() {
  static const std::shared_ptr<SkillStore> s = velk::run(SkillStore::open(skills_path(), vector_options()));
  return *s;
}

void BM_HybridSearch(benchmark::State& state) {
  SkillStore& s = store();
  for (auto _ : state) {
    auto hits = velk::run(s.search_skills(kQuery));
    if (hits.size() != 5) state.SkipWithError("the hybrid search did not give 5 skills");
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_HybridSearch)->Unit(benchmark::kMicrosecond);

void BM_PartEmbedQuery(benchmark::State& state) {
  FeatureHashingEmbedding embedding;
  for (auto _ : state) {
    auto vector = velk::run(embedding.embed(kQuery));
    benchmark::DoNotOptimize(vector);
  }
}
BENCHMARK(BM_PartEmbedQuery)->Unit(benchmark::kMicrosecond);

void BM_PartVectorSearch50(benchmark::State& state) {
  store();
  SQLiteSkillVectorStore vectors(std::make_shared<SQLiteVectorStore>(temp_dir().path() / "vectors.db"));
  const auto query = FeatureHashingEmbedding().vector_of(kQuery);
  velk_agent_harness::toolkits::retriever::vector::SearchOptions options;
  options.limit = 50;
  options.filters = Json{{"is_active", 1}};
  velk::run(vectors.search(std::string(SkillStore::VECTOR_COLLECTION_NAME), query, options));  // filter column built
  for (auto _ : state) {
    auto hits = velk::run(vectors.search(std::string(SkillStore::VECTOR_COLLECTION_NAME), query, options));
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_PartVectorSearch50)->Unit(benchmark::kMicrosecond);

// The re-filter statement of the hybrid path for 50 ids, rows read as the
// store reads them (records not built).
void BM_PartRefilter50(benchmark::State& state) {
  store();
  SQLite::Database db(skills_path(), SQLite::OPEN_READONLY);
  velk_agent_harness::utils::db::Params params;
  std::string sql = "SELECT * FROM skills WHERE skill_id IN (";
  for (int i = 0; i < 50; ++i) {
    sql += i ? ", ?" : "?";
    params.emplace_back("skill-" + std::to_string(i * 199));
  }
  sql += ") AND +is_active = 1 AND (CAST(success_count AS REAL) / NULLIF(applied_count, 0) >= ? OR applied_count < 3)";
  params.emplace_back(0.7);
  for (auto _ : state) {
    auto rows = velk_agent_harness::utils::db::execute(db, sql, params).fetchall();
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_PartRefilter50)->Unit(benchmark::kMicrosecond);

void BM_TextSearch(benchmark::State& state) {
  SkillStore& s = store();
  for (auto _ : state) {
    auto hits = s._search_skills_sync("docker images");
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_TextSearch)->Unit(benchmark::kMicrosecond);

void BM_SyncVectors10k(benchmark::State& state) {
  SkillStore& s = store();
  for (auto _ : state) velk::run(s.sync_vectors());
  state.SetItemsProcessed(state.iterations() * kSkills);
}
BENCHMARK(BM_SyncVectors10k)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
