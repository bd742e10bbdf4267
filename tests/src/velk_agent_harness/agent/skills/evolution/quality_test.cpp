/*
 * Pins the public surface of the quality package. The name list is compared at run time, the types
 * are compared while compiling, and one registry is built and queried through the package alias.
 */
#include "velk_agent_harness/agent/skills/evolution/quality.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

namespace {

namespace pkg = velk_agent_harness::agent::skills::evolution::quality;

TEST(QualityPackage, OffersExactlyItsFourNamesSorted) {
  const std::vector<std::string> got(pkg::kPublicNames.begin(), pkg::kPublicNames.end());
  EXPECT_EQ(got, (std::vector<std::string>{"ToolFallbackRegistry", "ToolHealthMetrics", "ToolQualityMonitor",
                                           "ToolQualityRecord"}));
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  // is_sorted accepts equal neighbours, so this separate search is what rules out a name listed
  // twice.
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
}

TEST(QualityPackage, NamesAreTheModulesOwnTypes) {
  // These comparisons are settled by the compiler, so a type that vanishes from the namespace
  // stops the build instead of failing a test.
  static_assert(std::is_same_v<pkg::ToolFallbackRegistry,
                               velk_agent_harness::agent::skills::evolution::quality::ToolFallbackRegistry>);
  static_assert(std::is_same_v<pkg::ToolHealthMetrics,
                               velk_agent_harness::agent::skills::evolution::quality::ToolHealthMetrics>);
  static_assert(std::is_same_v<pkg::ToolQualityMonitor,
                               velk_agent_harness::agent::skills::evolution::quality::ToolQualityMonitor>);
  static_assert(std::is_same_v<pkg::ToolQualityRecord,
                               velk_agent_harness::agent::skills::evolution::quality::ToolQualityRecord>);
  // A registry made through the package is one of the module's.
  pkg::ToolFallbackRegistry registry;
  registry.register_fallback("a", {"b"});
  // One call with one fallback makes one chain.
  EXPECT_EQ(registry.get_stats()["registered_chains"], 1);
}

}  // namespace
