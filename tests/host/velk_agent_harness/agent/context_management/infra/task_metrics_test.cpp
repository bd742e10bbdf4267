/*
 * Exercises per-chat metrics and the registries that hold them. The free functions work on one
 * process-wide registry, while a separately built one shares nothing with it. Events are stamped
 * from a common clock, so they can be put in order across the different event lists.
 */
#include "velk_agent_harness/agent/context_management/infra/task_metrics.hpp"

#include <gtest/gtest.h>

#include "fakes/clock.hpp"
#include "velk/errors.hpp"

namespace {

using namespace velk_agent_harness::agent::context_management::infra;

TEST(TaskMetrics, RegistryGivesOneObjectPerChat) {
  // The process-wide registry keeps its entries between tests, so it is emptied before absence is
  // checked.
  clear_all_task_metrics();
  EXPECT_EQ(get_task_metrics("c1"), nullptr);
  EXPECT_EQ(get_task_metrics(""), nullptr);
  auto m = start_task_metrics("c1");
  EXPECT_EQ(get_task_metrics("c1"), m);
  // Starting a known chat again returns the existing object, so metrics gathered so far are not
  // lost.
  EXPECT_EQ(start_task_metrics("c1"), m);
  EXPECT_EQ(get_task_metrics("c2"), nullptr);
  // Looking up an empty id just finds nothing, but starting one is an error.
  EXPECT_THROW(start_task_metrics(""), velk::ValueError);
  clear_task_metrics("c1");
  EXPECT_EQ(get_task_metrics("c1"), nullptr);
}

TEST(TaskMetrics, ARegistryOfItsOwnIsApartFromTheProcessWideOne) {
  const auto process_wide = get_task_metrics_registry();
  EXPECT_EQ(get_task_metrics_registry(), process_wide);
  clear_all_task_metrics();
  TaskMetricsRegistry own;
  const auto m = own.start("c1");
  EXPECT_EQ(own.get("c1"), m);
  EXPECT_EQ(get_task_metrics("c1"), nullptr);
  const auto global = start_task_metrics("c1");
  EXPECT_NE(global, m);
  EXPECT_EQ(process_wide->get("c1"), global);
  // Clearing one registry must leave the entry for the same chat id in the other untouched.
  own.clear_all();
  EXPECT_EQ(own.get("c1"), nullptr);
  EXPECT_EQ(get_task_metrics("c1"), global);
  EXPECT_THROW(own.start(""), velk::ValueError);
  EXPECT_EQ(m->chat_id(), "c1");  // a holder keeps its object
  clear_task_metrics("c1");
}

TEST(TaskMetrics, EventsShareOneClockAndBackoffFollowsTheLastCompression) {
  velk::testing::FakeClock clock(1000.0);
  TaskMetrics m("c");
  CompressionRecord record{.tokens_saved = 50, .compression_type = "cache_ttl_prune", .backoff_applied = true};
  record.deferred_reasons["wall_time_budget"] = 1;
  m.record_compression(record);
  record.deferred_reasons["later"] = 1;  // the metrics keep their own copy
  clock.advance(5);
  m.record_refetch("archive_reference_read", 30);
  clock.advance(5);
  m.record_archive_restore_result(20);
  ASSERT_EQ(m.compression_events.size(), 1u);
  // The clock starts at 1000 and moves 5 seconds before each later event, giving 1000, 1005 and
  // 1010.
  EXPECT_EQ(m.compression_events[0].timestamp, 1000.0);
  EXPECT_EQ(m.compression_events[0].tokens_saved, 50);
  EXPECT_EQ(m.compression_events[0].deferred_reasons, (CountMap{{"wall_time_budget", 1}}));
  EXPECT_TRUE(m.pruning_backoff_applied);
  EXPECT_EQ(m.refetch_events[0].timestamp, 1005.0);
  EXPECT_EQ(m.archive_restore_result_events[0].timestamp, 1010.0);
  // This record leaves backoff_applied unset, so the flag drops back to false: it mirrors the
  // latest compression and does not accumulate.
  m.record_compression({.tokens_saved = 1, .compression_type = "cache_ttl_prune"});
  EXPECT_FALSE(m.pruning_backoff_applied);
}

}  // namespace
