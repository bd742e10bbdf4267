/*
 * Checks how embed_batch turns a list of texts into vectors, with and without a cache in front of
 * the model. Each test gives a scripted model fixed vectors, runs the call to completion through
 * velk::run, and compares both the result and what the model or cache recorded. Those recordings
 * build up within a test, so later checks depend on the calls before them.
 */
#include "velk_agent_harness/toolkits/memory/protocols/embedding.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/embedding.hpp"
#include "fakes/log_capture.hpp"
#include "velk/async.hpp"

namespace {

using velk::testing::MemoryEmbeddingCache;
using velk::testing::ScriptedEmbedding;
using velk_agent_harness::toolkits::memory::protocols::embed_batch;
using Vector = std::vector<float>;
using Texts = std::vector<std::string>;

TEST(EmbedBatch, WithoutACacheItIsTheModelsBatch) {
  ScriptedEmbedding model(2);
  model.set("a", {1, 0}).set("b", {0, 1});
  EXPECT_EQ(velk::run(embed_batch({"a", "b", "a"}, model, nullptr)), (std::vector<Vector>{{1, 0}, {0, 1}, {1, 0}}));
  EXPECT_TRUE(velk::run(embed_batch({}, model, nullptr)).empty());
  EXPECT_EQ(model.calls(), (std::vector<Texts>{{"a", "b", "a"}}));  // nothing asked for no text
  model.short_by(1);
  EXPECT_EQ(velk::run(embed_batch({"a", "b"}, model, nullptr)).size(), 1u);  // as the model gives it
}

TEST(EmbedBatch, ACacheSavesTheTextsItHoldsAndLearnsTheOthers) {
  ScriptedEmbedding model(2);
  model.set("a", {1, 0}).set("b", {0, 1}).set("c", {1, 1});
  MemoryEmbeddingCache cache;
  // This differs from the model's {0, 1}, so {0, 2} in the result can only have come from the
  // cache.
  cache.entries["b"] = {0, 2};

  EXPECT_EQ(velk::run(embed_batch({"a", "b", "c"}, model, &cache)), (std::vector<Vector>{{1, 0}, {0, 2}, {1, 1}}));
  EXPECT_EQ(model.calls(), (std::vector<Texts>{{"a", "c"}}));
  EXPECT_EQ(cache.writes, (std::vector<Texts>{{"a", "c"}}));
  EXPECT_EQ(velk::run(embed_batch({"c", "a"}, model, &cache)), (std::vector<Vector>{{1, 1}, {1, 0}}));
  EXPECT_EQ(model.calls().size(), 1u);  // all from the cache now

  model.set("x", {2, 0});
  model.short_by(1);  // a model that gives one vector too few: the result stops there
  // With "a" cached, only "x" and "y" are left for the model, which returns one vector. It goes to
  // "x", the cached "a" follows, and "y" ends the result.
  EXPECT_EQ(velk::run(embed_batch({"x", "a", "y"}, model, &cache)), (std::vector<Vector>{{2, 0}, {1, 0}}));
  EXPECT_EQ(cache.writes.back(), (Texts{"x"}));
}

TEST(EmbedBatch, AFailingCacheIsLoggedAndBypassed) {
  ScriptedEmbedding model(2);
  model.set("a", {1, 0});
  MemoryEmbeddingCache cache;
  // If the failed read were still used, {9, 9} would show up in the result instead of the model's
  // {1, 0}.
  cache.entries["a"] = {9, 9};
  cache.fail_reads(std::make_exception_ptr(std::runtime_error("cache down")));
  cache.fail_writes(std::make_exception_ptr(std::runtime_error("cache full")));
  velk::testing::LogCapture logs;
  EXPECT_EQ(velk::run(embed_batch({"a"}, model, &cache)), (std::vector<Vector>{{1, 0}}));
  EXPECT_EQ(logs.texts(velk::LogLevel::warning),
            (std::vector<std::string>{"Embedding cache read failed: cache down", "Embedding cache write failed: cache full"}))
      << velk::testing::describe(logs);
  model.fail_next(std::make_exception_ptr(std::runtime_error("model down")));
  EXPECT_THROW(velk::run(embed_batch({"b"}, model, &cache)), std::runtime_error);  // the model's errors are the caller's
}

}  // namespace
