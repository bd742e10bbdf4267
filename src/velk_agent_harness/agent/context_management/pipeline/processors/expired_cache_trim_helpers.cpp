/*
 * Supplies the building blocks of a pruning pass: two searches that bound the prunable range of a
 * message list, a conversion of tool content to text, two ways to shorten that text, and the swap
 * of the result into a message copy. The range runs from the first human message up to the
 * assistant cutoff. Text from content_to_text goes to soft_trim_content or
 * build_archived_placeholder, and replace_tool_content wraps what they return. The record methods
 * of PruneStats tally why a message was not archived or pruned.
 */
#include "velk_agent_harness/agent/context_management/pipeline/processors/expired_cache_trim_helpers.hpp"

#include "velk/errors.hpp"
#include "velk/py.hpp"
#include "velk_agent_harness/agent/context_management/infra/archive_reference.hpp"
#include "velk_agent_harness/agent/context_management/infra/tool_result_trimming.hpp"

namespace velk_agent_harness::agent::context_management::pipeline::processors {

namespace {
// Counter and tally rise together, so the counter equals the sum of its tally's values as long as
// both are changed only through the record methods.
void count(std::int64_t& counter, Tally& tally, const std::string& key) {
  counter += 1;
  tally[key] += 1;
}
}  // namespace

void PruneStats::record_offload_failure(const ContextOffloadFailureKind& failure_kind) {
  count(offload_failed, offload_failure_kinds, failure_kind);
}

void PruneStats::record_deferred(const std::string& reason) { count(deferred, deferred_reasons, reason); }

void PruneStats::record_archive_deferred(const std::string& reason) {
  count(archive_deferred, archive_deferred_reasons, reason);
}

void PruneStats::record_archive_deferred_soft_trimmed(const std::string& reason) {
  count(archive_deferred_soft_trimmed, archive_deferred_soft_trimmed_reasons, reason);
}

std::string content_to_text(const velk::Json& content) {
  // A text skips the JSON step, which would add quotes and escapes to it.
  if (content.is_string()) return content.get<std::string>();
  return velk::py::json_dumps(content, {.ensure_ascii = false});
}

std::optional<std::size_t> find_first_human_index(const velk::llm::MessageList& messages) {
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (velk::llm::isinstance<velk::llm::HumanMessage>(messages[i])) return i;
  return std::nullopt;
}

std::size_t find_assistant_cutoff(const velk::llm::MessageList& messages, std::int64_t keep_last) {
  if (keep_last <= 0) return messages.size();
  std::int64_t remaining = keep_last;
  // The test `i-- > 0` lets the unsigned index reach 0 without wrapping. For human, AI, tool, AI,
  // tool and keep_last 1 the result is 3, so the tool message at 2 is prunable and the one at 4 is
  // protected; keep_last 2 gives 1, and 3 gives 0.
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (velk::llm::isinstance<velk::llm::AIMessage>(messages[i]) && --remaining == 0) return i;
  }
  return 0;
}

std::optional<std::string> soft_trim_content(std::string_view content, const CacheTtlPruneConfig& config) {
  auto trimmed = infra::trim_tool_result_content(content, config);
  if (!trimmed) return std::nullopt;
  return std::move(trimmed->content);
}

std::string build_archived_placeholder(const ArchivedPlaceholderOptions& options) {
  return infra::build_tool_result_archive_reference({.tool_name = options.tool_name,
                                                     .archive_path = options.archive_path,
                                                     .content = options.content,
                                                     .original_tokens = options.original_tokens,
                                                     .original_chars = options.original_chars})
      .render_for_model();
}

std::shared_ptr<velk::llm::ToolMessage> replace_tool_content(const velk::llm::ToolMessage& msg, std::string content) {
  auto copy = std::dynamic_pointer_cast<velk::llm::ToolMessage>(msg.model_copy(velk::Json(std::move(content))));
  // A kind that copies itself as something other than a tool message breaks the message model's contract.
  if (!copy) throw velk::TypeError("a tool message copied itself as another kind of message");
  return copy;
}

}  // namespace velk_agent_harness::agent::context_management::pipeline::processors
