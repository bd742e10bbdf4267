// Optional memory strategies: forgetting, extraction, deduplication, consolidation.
//
// Including this header loads the consolidation, deduplicator, extractor and
// forgetting modules, in that order; the fifteen names of kPublicNames are
// the very entities their modules define. The other modules of the folder
// (preference settling, recurrence) are included on their own.
#pragma once

#include <array>
#include <string_view>

#include "velk_agent_harness/toolkits/memory/strategies/consolidation.hpp"
#include "velk_agent_harness/toolkits/memory/strategies/deduplicator.hpp"
#include "velk_agent_harness/toolkits/memory/strategies/extractor.hpp"
#include "velk_agent_harness/toolkits/memory/strategies/forgetting.hpp"

namespace velk_agent_harness::toolkits::memory::strategies {

using velk_agent_harness::toolkits::memory::strategies::ConsolidationStats;
using velk_agent_harness::toolkits::memory::strategies::run_consolidation;
using velk_agent_harness::toolkits::memory::strategies::should_consolidate;
using velk_agent_harness::toolkits::memory::strategies::DeduplicationDecision;
using velk_agent_harness::toolkits::memory::strategies::HashCacheMetrics;
using velk_agent_harness::toolkits::memory::strategies::SmartDeduplicator;
using velk_agent_harness::toolkits::memory::strategies::ExtractedMemory;
using velk_agent_harness::toolkits::memory::strategies::ExtractionConfig;
using velk_agent_harness::toolkits::memory::strategies::ExtractionResult;
using velk_agent_harness::toolkits::memory::strategies::MemoryExtractor;
using velk_agent_harness::toolkits::memory::strategies::extract_memories_from_conversation;
using velk_agent_harness::toolkits::memory::strategies::ForgettingConfig;
using velk_agent_harness::toolkits::memory::strategies::ForgettingResult;
using velk_agent_harness::toolkits::memory::strategies::ForgettingStrategy;
using velk_agent_harness::toolkits::memory::strategies::RetentionScore;

inline constexpr std::array<std::string_view, 15> kPublicNames{
    "ConsolidationStats",
    "DeduplicationDecision",
    "ExtractedMemory",
    "ExtractionConfig",
    "ExtractionResult",
    "ForgettingConfig",
    "ForgettingResult",
    "ForgettingStrategy",
    "HashCacheMetrics",
    "MemoryExtractor",
    "RetentionScore",
    "SmartDeduplicator",
    "extract_memories_from_conversation",
    "run_consolidation",
    "should_consolidate",
};

}  // namespace velk_agent_harness::toolkits::memory::strategies
