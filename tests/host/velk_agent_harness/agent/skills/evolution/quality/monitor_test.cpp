#include "velk_agent_harness/agent/skills/evolution/quality/monitor.hpp"

#include <gtest/gtest.h>

#include "fakes/clock.hpp"
#include "velk/errors.hpp"

namespace velk_agent_harness::agent::skills::evolution::quality {
namespace {

TEST(ToolQualityMonitor, HealthComesFromTheToolsRecentCalls) {
  velk::testing::FakeClock clock(2'000.0);
  ToolQualityMonitor monitor(3);
  EXPECT_EQ(monitor.get_health("search"), std::nullopt);
  monitor.record({.tool_name = "search", .success = false, .elapsed_seconds = 4.0, .error = "timeout"});
  monitor.record({.tool_name = "search", .success = true, .elapsed_seconds = 1.0});
  monitor.record({.tool_name = "fetch", .success = true, .elapsed_seconds = 2.0});
  EXPECT_EQ(monitor.get_health("search"), (ToolHealthMetrics{.tool_name = "search",
                                                             .calls = 2,
                                                             .failures = 1,
                                                             .success_rate = 0.5,
                                                             .mean_seconds = 2.5,
                                                             .last_error = "timeout"}));
  EXPECT_EQ(monitor.get_records("search").front().recorded_at, 2'000.0);
  // Only the last three calls count: the old failure drops out.
  monitor.record({.tool_name = "search", .success = true, .elapsed_seconds = 1.0});
  monitor.record({.tool_name = "search", .success = true, .elapsed_seconds = 1.0});
  const auto health = monitor.get_health("search");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->calls, 3);
  EXPECT_EQ(health->failures, 0);
  EXPECT_EQ(health->success_rate, 1.0);
  EXPECT_EQ(health->last_error, "");
  EXPECT_EQ(monitor.get_records("search").size(), 3U);
  EXPECT_EQ(monitor.get_health("fetch")->calls, 1);
  EXPECT_THROW(ToolQualityMonitor(0), velk::ValueError);
}

}  // namespace
}  // namespace velk_agent_harness::agent::skills::evolution::quality
