#include "velk_agent_harness/toolkits/retriever/embedding/cache.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/embedding.hpp"
#include "velk/async.hpp"
#include "velk/errors.hpp"
#include "velk_agent_harness/toolkits/memory/_internal/storage.hpp"

namespace {

using velk_agent_harness::toolkits::retriever::embedding::EmbeddingCache;
using Vector = velk_agent_harness::toolkits::memory::protocols::Vector;

TEST(EmbeddingCache, KeepsAtMostItsCapacityDroppingTheLeastRecentlyUsed) {
  EmbeddingCache cache(2);
  velk::run(cache.put_many({"a", "b"}, {{1.0f}, {2.0f}}));
  // Reading "a" makes "b" the least recently used.
  EXPECT_EQ(velk::run(cache.get_many({"a", "x"})), (std::vector<std::optional<Vector>>{Vector{1.0f}, std::nullopt}));
  velk::run(cache.put_many({"c"}, {{3.0f}}));
  EXPECT_EQ(cache.size(), 2U);
  EXPECT_TRUE(cache.contains("a"));
  EXPECT_FALSE(cache.contains("b"));
  // A put of a cached text gives it the new vector and counts as a use: "c"
  // is then the least recently used.
  velk::run(cache.put_many({"a"}, {{4.0f}}));
  velk::run(cache.put_many({"d"}, {{5.0f}}));
  EXPECT_EQ(velk::run(cache.get_many({"a", "b", "c", "d"})),
            (std::vector<std::optional<Vector>>{Vector{4.0f}, std::nullopt, std::nullopt, Vector{5.0f}}));
  // Texts and vectors pair up to the shorter list.
  velk::run(cache.put_many({"e", "f"}, {{6.0f}}));
  EXPECT_TRUE(cache.contains("e"));
  EXPECT_FALSE(cache.contains("f"));
  EXPECT_THROW(EmbeddingCache(0), velk::ValueError);
}

TEST(EmbeddingCache, SpareTheModelTheTextsItHasSeen) {
  auto model = std::make_shared<velk::testing::ScriptedEmbedding>(4);
  EmbeddingCache cache(100);
  namespace storage = velk_agent_harness::toolkits::memory::_internal;
  const std::vector<Vector> first = velk::run(storage::embed_batch({"tea", "coffee"}, *model, &cache));
  const std::vector<Vector> second = velk::run(storage::embed_batch({"coffee", "water", "tea"}, *model, &cache));
  ASSERT_EQ(second.size(), 3U);
  EXPECT_EQ(second[0], first[1]);
  EXPECT_EQ(second[2], first[0]);
  EXPECT_EQ(model->calls(), (std::vector<std::vector<std::string>>{{"tea", "coffee"}, {"water"}}));
}

TEST(EmbeddingCache, TheProcessWideCacheIsOneObjectThatClearEmpties) {
  namespace embedding = velk_agent_harness::toolkits::retriever::embedding;
  EmbeddingCache& shared = embedding::get_embedding_cache();
  EXPECT_EQ(&shared, &embedding::get_embedding_cache());
  velk::run(shared.put_many({"a", "b"}, {{1.0f}, {2.0f}}));
  embedding::clear_embedding_cache();
  EXPECT_EQ(shared.size(), 0U);
  EXPECT_EQ(velk::run(shared.get_many({"a"})), (std::vector<std::optional<Vector>>{std::nullopt}));
  // Cleared, it still works and keeps its capacity.
  velk::run(shared.put_many({"c"}, {{3.0f}}));
  EXPECT_TRUE(shared.contains("c"));
  EXPECT_EQ(shared.max_entries(), 10000U);
  embedding::clear_embedding_cache();
}

}  // namespace
