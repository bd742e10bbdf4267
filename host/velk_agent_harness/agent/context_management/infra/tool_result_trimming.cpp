/*
 * Shortens a long text to its start and end around a marker, measuring in characters but cutting
 * at the matching byte offsets so that a multi-byte character is not split.
 */
#include "velk_agent_harness/agent/context_management/infra/tool_result_trimming.hpp"

#include <algorithm>

#include "velk/py.hpp"

namespace velk_agent_harness::agent::context_management::infra {

std::optional<ToolResultTrim> trim_tool_result_content(std::string_view content, const CacheTtlPruneConfig& config) {
  const auto length = static_cast<std::int64_t>(velk::py::len(content));
  const std::int64_t head = std::max<std::int64_t>(config.soft_trim_head_chars, 0);
  const std::int64_t tail = std::max<std::int64_t>(config.soft_trim_tail_chars, 0);
  // With a minimum of 500, a head of 100 and a tail of 50, 1000 characters pass; 850 are omitted
  // and the tail starts at character 950.
  if (length <= config.soft_trim_min_chars || length <= head + tail) return std::nullopt;
  const std::int64_t omitted = length - head - tail;
  const std::size_t head_end = velk::py::byte_offset(content, static_cast<std::size_t>(head));
  const std::size_t tail_start = velk::py::byte_offset(content, static_cast<std::size_t>(length - tail));
  ToolResultTrim out;
  out.original_chars = length;
  out.omitted_chars = omitted;
  // The 96 spare bytes cover the marker's 79 bytes of fixed text and a count of up to 17 digits.
  out.content.reserve(head_end + (content.size() - tail_start) + 96);
  out.content.append(content.substr(0, head_end));
  out.content.append("\n\n[... ");
  out.content.append(std::to_string(omitted));
  out.content.append(" characters trimmed from this old tool result; head and tail kept ...]\n\n");
  out.content.append(content.substr(tail_start));
  return out;
}

}  // namespace velk_agent_harness::agent::context_management::infra
