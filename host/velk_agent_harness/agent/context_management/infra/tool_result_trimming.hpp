// [INPUT]
// - infra.schemas: CacheTtlPruneConfig (soft_trim_min_chars, soft_trim_head_chars, soft_trim_tail_chars).
// [OUTPUT]
// - ToolResultTrim, trim_tool_result_content: the head-and-tail form of a long tool result.
// [POS]
// Host tool-result trimmer used by expired-cache trimming. Reference implementation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velk_agent_harness/agent/context_management/infra/schemas.hpp"

namespace velk_agent_harness::agent::context_management::infra {

struct ToolResultTrim {
  std::string content;              // head, marker, tail
  std::int64_t original_chars = 0;  // length of the text that was trimmed
  std::int64_t omitted_chars = 0;   // characters left out between head and tail

  bool operator==(const ToolResultTrim&) const = default;
};

// The first soft_trim_head_chars and the last soft_trim_tail_chars characters
// (code points) of `content` around a marker that names how many characters
// were left out, or nothing when there is nothing worth trimming: the text is
// no longer than soft_trim_min_chars, or keeping head and tail would leave
// nothing out. Negative head or tail sizes count as 0. Deterministic.
std::optional<ToolResultTrim> trim_tool_result_content(std::string_view content, const CacheTtlPruneConfig& config);

}  // namespace velk_agent_harness::agent::context_management::infra
