/*
 * Checks what the strategies package header offers: twelve types and three functions under one
 * namespace, plus a list of the public names. The types are compared while compiling, the
 * functions by address and the list by content when the tests run. A name added to or taken from
 * the package has to be changed in the expected list here as well.
 */
#include "velk_agent_harness/toolkits/memory/strategies.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include "velk_agent_harness/toolkits/memory/strategies/consolidation.hpp"
#include "velk_agent_harness/toolkits/memory/strategies/deduplicator.hpp"
#include "velk_agent_harness/toolkits/memory/strategies/extractor.hpp"
#include "velk_agent_harness/toolkits/memory/strategies/forgetting.hpp"

namespace {

namespace pkg = velk_agent_harness::toolkits::memory::strategies;
namespace consolidation = velk_agent_harness::toolkits::memory::strategies;
namespace deduplicator = velk_agent_harness::toolkits::memory::strategies;
namespace extractor = velk_agent_harness::toolkits::memory::strategies;
namespace forgetting = velk_agent_harness::toolkits::memory::strategies;

// Each name of the package is the very entity its module defines.
static_assert(std::is_same_v<pkg::ConsolidationStats, consolidation::ConsolidationStats>);
// These checks cost nothing at run time: a type that is missing or renamed stops the build instead
// of failing a test.
static_assert(std::is_same_v<pkg::DeduplicationDecision, deduplicator::DeduplicationDecision>);
static_assert(std::is_same_v<pkg::HashCacheMetrics, deduplicator::HashCacheMetrics>);
static_assert(std::is_same_v<pkg::SmartDeduplicator, deduplicator::SmartDeduplicator>);
static_assert(std::is_same_v<pkg::ExtractedMemory, extractor::ExtractedMemory>);
static_assert(std::is_same_v<pkg::ExtractionConfig, extractor::ExtractionConfig>);
static_assert(std::is_same_v<pkg::ExtractionResult, extractor::ExtractionResult>);
static_assert(std::is_same_v<pkg::MemoryExtractor, extractor::MemoryExtractor>);
static_assert(std::is_same_v<pkg::ForgettingConfig, forgetting::ForgettingConfig>);
static_assert(std::is_same_v<pkg::ForgettingResult, forgetting::ForgettingResult>);
static_assert(std::is_same_v<pkg::ForgettingStrategy, forgetting::ForgettingStrategy>);
static_assert(std::is_same_v<pkg::RetentionScore, forgetting::RetentionScore>);

// Comparing addresses shows that both names lead to one function and not to a forwarding wrapper.
// It also requires that none of the three is overloaded, since the address of an overloaded name
// would be ambiguous here.
TEST(StrategiesPackage, FunctionsAreTheModulesOwn) {
  EXPECT_EQ(&pkg::run_consolidation, &consolidation::run_consolidation);
  EXPECT_EQ(&pkg::should_consolidate, &consolidation::should_consolidate);
  EXPECT_EQ(&pkg::extract_memories_from_conversation, &extractor::extract_memories_from_conversation);
}

// Code point order puts capitals before small letters, so "SmartDeduplicator" comes before
// "extract_memories_from_conversation". Sorting without regard to case would mix the functions in
// among the types.
TEST(StrategiesPackage, PublicNamesAreTheFifteenInCodePointOrder) {
  const std::vector<std::string> want = {
      "ConsolidationStats", "DeduplicationDecision", "ExtractedMemory",    "ExtractionConfig",
      "ExtractionResult",   "ForgettingConfig",      "ForgettingResult",   "ForgettingStrategy",
      "HashCacheMetrics",   "MemoryExtractor",       "RetentionScore",     "SmartDeduplicator",
      "extract_memories_from_conversation",          "run_consolidation",  "should_consolidate"};
  // Copied into strings so that both the comparison and the sort check go by the text of the
  // names.
  const std::vector<std::string> got(pkg::kPublicNames.begin(), pkg::kPublicNames.end());
  EXPECT_EQ(got, want);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  // "ForgettingMode" is kept out of the public list on purpose of this check; adding it there
  // would fail this line as well as the comparison above.
  EXPECT_EQ(std::count(got.begin(), got.end(), "ForgettingMode"), 0);
}

}  // namespace
