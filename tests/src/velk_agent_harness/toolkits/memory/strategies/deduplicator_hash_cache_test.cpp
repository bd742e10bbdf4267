// The hash layer's entries and their capacity; the file is tested through
// the deduplicator that owns it.
#include "velk_agent_harness/toolkits/memory/strategies/deduplicator_hash_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace velk_agent_harness::toolkits::memory::strategies {
namespace {

TEST(OrderedHashSet, KeepsInsertionOrderAndRemovesAtTheOldestEndOrByName) {
  detail::OrderedHashSet set;
  EXPECT_TRUE(set.insert("a"));
  EXPECT_TRUE(set.insert("b"));
  EXPECT_TRUE(set.insert("c"));
  EXPECT_FALSE(set.insert("a"));  // a hit never moves an entry
  EXPECT_EQ(set.items(), (std::vector<std::string>{"a", "b", "c"}));
  set.pop_oldest();
  EXPECT_TRUE(set.erase("c"));
  EXPECT_FALSE(set.erase("c"));
  EXPECT_TRUE(set.insert("a"));
  EXPECT_EQ(set.items(), (std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(set.contains("c"));
  set.pop_oldest();
  set.pop_oldest();
  set.pop_oldest();  // empty: nothing happens
  EXPECT_TRUE(set.empty());
}

// A copy's index would view the original's texts, so there is none; a move
// (the deduplicator binds its cache once its options are checked) keeps the
// index working on the moved entries.
static_assert(!std::is_copy_constructible_v<detail::OrderedHashSet>);
static_assert(!std::is_copy_constructible_v<detail::HashCache>);

TEST(HashCache, AMovedCacheKeepsItsEntriesFindableAndBoundedOldestFirst) {
  detail::HashCache cache(false, "unused.json");
  for (const char* h : {"a", "b", "c"}) EXPECT_EQ(cache.insert_bounded(h, 3), 0U);
  detail::HashCache moved;
  moved = std::move(cache);
  EXPECT_EQ(moved.path(), "unused.json");
  EXPECT_TRUE(moved.entries().contains("b"));
  EXPECT_EQ(moved.insert_bounded("d", 3), 1U);  // full: the oldest goes first
  EXPECT_TRUE(moved.entries().erase("c"));
  EXPECT_EQ(moved.entries().items(), (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(moved.trim(5), 0U);
  EXPECT_EQ(moved.trim(1), 1U);
  EXPECT_EQ(moved.entries().items(), std::vector<std::string>{"d"});
}

}  // namespace
}  // namespace velk_agent_harness::toolkits::memory::strategies
