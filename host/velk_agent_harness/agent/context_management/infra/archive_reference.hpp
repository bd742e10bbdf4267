// [INPUT]
// - (none)
// [OUTPUT]
// - ToolResultArchiveReference, build_tool_result_archive_reference: the placeholder that
//   stands in the context for an archived tool result.
// [POS]
// Host archive references used by expired-cache trimming. Reference implementation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velk_agent_harness::agent::context_management::infra {

// Characters of the archived output shown in the placeholder.
inline constexpr std::int64_t ARCHIVE_REFERENCE_PREVIEW_CHARS = 200;

// Where an archived tool result lies and what it held.
struct ToolResultArchiveReference {
  std::string tool_name;
  std::string archive_path;
  std::string preview;  // the first characters of the archived output
  std::int64_t original_tokens = 0;
  std::int64_t original_chars = 0;

  // The placeholder text for the model: names the tool, the archive's path,
  // the size of the output and a short preview, and tells the model to read
  // the file at that path when it needs the full output again.
  std::string render_for_model() const;

  bool operator==(const ToolResultArchiveReference&) const = default;
};

struct ToolResultArchiveReferenceOptions {
  std::string tool_name;
  std::string archive_path;
  std::string_view content;  // the archived output; only its first characters are kept
  std::int64_t original_tokens = 0;
  std::int64_t original_chars = 0;
};

ToolResultArchiveReference build_tool_result_archive_reference(const ToolResultArchiveReferenceOptions& options);

}  // namespace velk_agent_harness::agent::context_management::infra
