// Tool quality monitoring for evolution system.
//
// Two ready-made parts: the tool quality monitor (ToolQualityMonitor, with its
// ToolQualityRecord and ToolHealthMetrics), which keeps each tool's recent
// calls and tells how healthy the tool is, and the tool fallback registry
// (ToolFallbackRegistry), which runs a tool through a chain of alternatives
// when it fails, the last successful one first, with a result cache. Each
// user creates its own registry and monitor.
#pragma once

#include <array>
#include <string_view>

#include "velk_agent_harness/agent/skills/evolution/quality/fallback.hpp"
#include "velk_agent_harness/agent/skills/evolution/quality/monitor.hpp"

namespace velk_agent_harness::agent::skills::evolution::quality {

using velk_agent_harness::agent::skills::evolution::quality::ToolFallbackRegistry;
using velk_agent_harness::agent::skills::evolution::quality::ToolHealthMetrics;
using velk_agent_harness::agent::skills::evolution::quality::ToolQualityMonitor;
using velk_agent_harness::agent::skills::evolution::quality::ToolQualityRecord;

inline constexpr std::array<std::string_view, 4> kPublicNames{
    "ToolFallbackRegistry",
    "ToolHealthMetrics",
    "ToolQualityMonitor",
    "ToolQualityRecord",
};

}  // namespace velk_agent_harness::agent::skills::evolution::quality
