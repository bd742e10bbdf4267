/*
 * Covers the single process-wide slot for a pending cache snapshot: setting replaces what is
 * there, get leaves it in place, take empties it. The slot outlives a test, so the test resets it
 * at both ends.
 */
#include "velk_agent_harness/agent/context_management/infra/cache_metrics_collector.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velk_agent_harness::agent::context_management::infra;

TEST(CacheMetricsCollector, PendingSnapshotIsReplacedReadAndTaken) {
  reset_pending_explicit_cache_snapshot();
  EXPECT_FALSE(get_pending_explicit_cache_snapshot().has_value());

  const PendingExplicitCacheSnapshot first{.turn_count = 1, .breakpoint_count = 2, .message_count = 3,
                                           .total_estimated_tokens = 4, .expected_cacheable_tokens = 5,
                                           .compression_count = 6};
  // Differs from the first snapshot in every field, so a set that merged the two would be noticed.
  const PendingExplicitCacheSnapshot second{.turn_count = 7};
  set_pending_explicit_cache_snapshot(first);
  EXPECT_EQ(get_pending_explicit_cache_snapshot(), first);
  set_pending_explicit_cache_snapshot(second);
  EXPECT_EQ(get_pending_explicit_cache_snapshot(), second);

  EXPECT_EQ(take_pending_explicit_cache_snapshot(), second);
  // The second take finds nothing, so one snapshot cannot be consumed twice.
  EXPECT_FALSE(take_pending_explicit_cache_snapshot().has_value());

  set_pending_explicit_cache_snapshot(first);
  reset_pending_explicit_cache_snapshot();
  EXPECT_FALSE(get_pending_explicit_cache_snapshot().has_value());
}

}  // namespace
