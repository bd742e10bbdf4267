/*
 * Checks the tracker of idle time since the last model call and of compactions since then, first
 * on a fake clock and then on one handed to it. The last test covers the shared process-wide slot.
 */
#include "velk_agent_harness/agent/context_management/infra/cache_break_detector.hpp"

#include <gtest/gtest.h>

#include "fakes/clock.hpp"

namespace {

using namespace velk_agent_harness::agent::context_management::infra;

TEST(CacheBreakDetector, IdleTimeAndCompactions) {
  velk::testing::FakeClock clock;
  CacheBreakDetector d;
  EXPECT_EQ(d.seconds_since_last_call(), std::nullopt);
  d.record_call();
  EXPECT_EQ(d.seconds_since_last_call(), 0.0);
  clock.advance(42.5);
  EXPECT_EQ(d.seconds_since_last_call(), 42.5);
  d.notify_compaction();
  EXPECT_EQ(d.compaction_count(), 1);
  EXPECT_TRUE(d.compaction_pending());
  // A recorded call settles the pending compaction.
  d.record_call();
  EXPECT_FALSE(d.compaction_pending());
}

TEST(CacheBreakDetector, ReadsTheClockItIsGiven) {
  velk::testing::FakeClock process_wide(1'700'000'000.0, 500.0);
  auto clock = std::make_shared<velk::testing::ManualClock>(0.0, 10.0);
  CacheBreakDetector d(clock);
  d.record_call();
  // A detector that ignored its own clock would report 1000 seconds here instead of 0.
  process_wide.advance(1000);
  EXPECT_EQ(d.seconds_since_last_call(), 0.0);
  clock->advance(7.5);
  EXPECT_EQ(d.seconds_since_last_call(), 7.5);
}

TEST(CacheBreakDetector, ProcessWideSlot) {
  reset_cache_break_detector();
  auto first = get_cache_break_detector();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(get_cache_break_detector(), first);
  // Null is kept as a value: the getter returns it and does not create a new detector, until a
  // reset brings back a fresh one.
  set_cache_break_detector(nullptr);
  EXPECT_EQ(get_cache_break_detector(), nullptr);
  auto mine = std::make_shared<CacheBreakDetector>();
  set_cache_break_detector(mine);
  EXPECT_EQ(get_cache_break_detector(), mine);
  reset_cache_break_detector();
  EXPECT_NE(get_cache_break_detector(), mine);
}

}  // namespace
