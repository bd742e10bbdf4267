// [INPUT]
// - (none)
// [OUTPUT]
// - DEDUPLICATION_SYSTEM_PROMPT: the system prompt of the deduplication judgment.
// [POS]
// The prompt of the third, model-based deduplication layer: it tells the
// model the four decisions and the reply format ("DECISION:", "REASON:",
// "MERGED:") that the deduplicator reads back.
#pragma once

#include <string_view>

namespace velk_agent_harness::toolkits::memory::strategies {

// The fixed prompt text, ending with a line break; the judgment sends it
// trimmed.
extern const std::string_view DEDUPLICATION_SYSTEM_PROMPT;

}  // namespace velk_agent_harness::toolkits::memory::strategies
