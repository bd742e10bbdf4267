#include "velk_agent_harness/agent/context_management/pipeline/processors/offload_result_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velk_agent_harness/agent/context_management/infra/tool_output_persister.hpp"

namespace {

using velk_agent_harness::agent::context_management::pipeline::processors::OffloadResultCache;
namespace detail = velk_agent_harness::agent::context_management::pipeline::processors::detail;
namespace infra = velk_agent_harness::agent::context_management::infra;

infra::ContextOffloadResult archived_at(std::string path) { return {.succeeded = true, .path = std::move(path)}; }

// The batch mark belongs to one entry: a new result for the key, a forgotten
// entry or an evicted one never passes it on to what is stored later.
TEST(OffloadResultCacheTest, TheBatchMarkLivesAndDiesWithItsEntry) {
  OffloadResultCache cache;
  cache.remember("a", archived_at("/1"), true);
  ASSERT_TRUE(cache.get("a"));
  EXPECT_TRUE(cache.get("a")->left_to_batch);
  cache.remember("a", archived_at("/2"));
  EXPECT_EQ(cache.get("a")->result.path, "/2");
  EXPECT_FALSE(cache.get("a")->left_to_batch);

  cache.remember("b", archived_at("/3"), true);
  cache.forget("b");
  EXPECT_FALSE(cache.get("b"));
  cache.remember("b", archived_at("/3"));
  EXPECT_FALSE(cache.get("b")->left_to_batch);

  cache.remember("old", archived_at("/4"), true);
  // Not `"k" + std::to_string(i)`: GCC 12 at -O3 reports a false overlap there (-Wrestrict).
  for (std::size_t i = 0; i < detail::OFFLOAD_IDEMPOTENCY_CACHE_LIMIT; ++i)
    cache.remember(std::string("k").append(std::to_string(i)), archived_at("/k"));
  EXPECT_FALSE(cache.get("old"));
  cache.remember("old", archived_at("/4"));
  EXPECT_FALSE(cache.get("old")->left_to_batch);
  EXPECT_EQ(cache.keys().size(), detail::OFFLOAD_IDEMPOTENCY_CACHE_LIMIT);
}

// Equal contents of two tool calls share one archive file under two keys: a
// failed flush of that file must reach both.
TEST(OffloadResultCacheTest, KeysInABatchAreEveryEntryNamingOneOfItsFiles) {
  OffloadResultCache cache;
  cache.remember("first call", archived_at("/archives/same.txt"));
  cache.remember("elsewhere", archived_at("/archives/other.txt"));
  cache.remember("second call", archived_at("/archives/same.txt"));
  cache.remember("named", archived_at("/archives/named.txt"));
  cache.get("first call");

  infra::PersistBatch batch;
  EXPECT_TRUE(cache.keys_in(batch).empty());
  batch.add_written("/archives/same.txt");
  batch.add_named("/archives/named.txt");
  EXPECT_EQ(cache.keys_in(batch), (std::vector<std::string>{"second call", "named", "first call"}));
}

}  // namespace
