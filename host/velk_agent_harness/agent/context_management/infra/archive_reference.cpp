/*
 * Builds the placeholder for an archived tool result and renders it as text; the sizes are copied
 * from the caller's options, not measured from the content.
 */
#include "velk_agent_harness/agent/context_management/infra/archive_reference.hpp"

#include "velk/py.hpp"

namespace velk_agent_harness::agent::context_management::infra {

ToolResultArchiveReference build_tool_result_archive_reference(const ToolResultArchiveReferenceOptions& options) {
  ToolResultArchiveReference ref;
  ref.tool_name = options.tool_name;
  ref.archive_path = options.archive_path;
  // The limit counts characters but substr counts bytes, so it is converted first: 200 two-byte
  // characters give a cut of 400.
  const std::size_t cut = velk::py::byte_offset(options.content, ARCHIVE_REFERENCE_PREVIEW_CHARS);
  ref.preview = velk::py::to_valid_utf8(std::string_view(options.content).substr(0, cut));
  ref.original_tokens = options.original_tokens;
  ref.original_chars = options.original_chars;
  return ref;
}

std::string ToolResultArchiveReference::render_for_model() const {
  std::string out = "[Archived tool result: " + tool_name + "]\n";
  out += "The full output (" + std::to_string(original_chars) + " characters, about " +
         std::to_string(original_tokens) + " tokens) was moved out of the context to:\n";
  out += archive_path + "\n";
  out += "Read that file to restore the full output when you need it.\n";
  out += "Preview:\n" + preview;
  // Marks a preview shorter than the stated size: 200 of 5000 characters gets the marker, 80 of 80
  // does not.
  if (static_cast<std::int64_t>(velk::py::len(preview)) < original_chars) out += "\n[...]";
  return out;
}

}  // namespace velk_agent_harness::agent::context_management::infra
