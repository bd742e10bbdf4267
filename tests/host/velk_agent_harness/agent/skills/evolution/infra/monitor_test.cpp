#include "velk_agent_harness/agent/skills/evolution/infra/monitor.hpp"

#include <gtest/gtest.h>

namespace velk_agent_harness::agent::skills::evolution::infra {
namespace {

TEST(MetricMonitor, SummarisesEachNamedMetric) {
  MetricMonitor monitor;
  EXPECT_EQ(monitor.get("latency"), std::nullopt);
  monitor.record("latency", 1.0);
  monitor.record("latency", 4.0);
  monitor.record("score", 0.5);
  EXPECT_EQ(monitor.get("latency"), (MetricSummary{.count = 2, .mean = 2.5, .last = 4.0}));
  EXPECT_EQ(monitor.get("score"), (MetricSummary{.count = 1, .mean = 0.5, .last = 0.5}));
  EXPECT_EQ(monitor.names(), (std::vector<std::string>{"latency", "score"}));
  monitor.reset();
  EXPECT_EQ(monitor.get("latency"), std::nullopt);
  EXPECT_TRUE(monitor.names().empty());
}

}  // namespace
}  // namespace velk_agent_harness::agent::skills::evolution::infra
