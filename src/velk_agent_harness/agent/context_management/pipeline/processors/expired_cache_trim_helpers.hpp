// [INPUT]
// - infra.schemas: CacheTtlPruneConfig, ContextOffloadFailureKind.
// - infra.archive_reference: build_tool_result_archive_reference.
// - infra.tool_result_trimming: trim_tool_result_content.
// [OUTPUT]
// - Small records and pure message and content transformations for cache-TTL pruning.
// [POS]
// The cache-TTL pruning layer that keeps the processor focused on orchestration
// and budget decisions. No state, no logging, no input or output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/json.hpp"
#include "velk/llm/messages.hpp"
#include "velk_agent_harness/agent/context_management/infra/schemas.hpp"
#include "velk_agent_harness/agent/context_management/infra/task_metrics.hpp"

namespace velk_agent_harness::agent::context_management::pipeline::processors {

using infra::CacheTtlPruneConfig;
using infra::ContextOffloadFailureKind;

// Counts by key, in the order of each key's first count.
using Tally = infra::CountMap;

// The pruning thresholds of one decision, after the return-on-investment
// backoff has adjusted them for the conversation. The first three fields are
// required; a changed policy is a new record.
struct EffectivePrunePolicy {
  const double soft_trim_ratio;
  const double hard_clear_ratio;
  const std::int64_t min_prunable_tokens;
  const bool backoff_applied = false;
  const std::vector<std::string> backoff_reasons = {};
  const std::int64_t backoff_sample_count = 0;
  const std::int64_t backoff_bad_signal_count = 0;
  const std::int64_t backoff_recovery_sample_count = 0;

  bool operator==(const EffectivePrunePolicy&) const = default;
};

// The counters of one trim pass.
struct PruneStats {
  std::int64_t soft_trimmed = 0;
  std::int64_t archived = 0;
  std::int64_t offload_failed = 0;
  std::int64_t original_tokens = 0;
  Tally offload_failure_kinds;
  std::int64_t deferred = 0;
  Tally deferred_reasons;
  std::int64_t archive_deferred = 0;
  Tally archive_deferred_reasons;
  std::int64_t archive_deferred_soft_trimmed = 0;
  Tally archive_deferred_soft_trimmed_reasons;
  std::int64_t archive_written = 0;
  std::int64_t archive_reused = 0;
  std::int64_t archive_bytes_written = 0;
  std::int64_t archive_bytes_reused = 0;

  // Each adds 1 to its counter and 1 to the key in its tally (the key as given,
  // the empty text included).
  void record_offload_failure(const ContextOffloadFailureKind& failure_kind);
  void record_deferred(const std::string& reason);
  void record_archive_deferred(const std::string& reason);
  void record_archive_deferred_soft_trimmed(const std::string& reason);

  bool operator==(const PruneStats&) const = default;
};

// The result of trying to offload one tool result.
struct ArchiveAttempt {
  const bool archived;                       // offloaded, and a placeholder stands ready
  const std::string replacement_content = "";  // the restorable placeholder; empty when not archived
  const std::optional<ContextOffloadFailureKind> failure_kind = std::nullopt;  // none on success
  const bool offload_reused = false;         // the archive was already there
  const std::int64_t original_bytes = 0;
  const std::int64_t stored_bytes = 0;

  bool operator==(const ArchiveAttempt&) const = default;
};

// Whether one more candidate may be archived within the pass's budgets.
struct ArchiveBudgetDecision {
  const bool allowed;
  // The refusing budget: "wall_time_budget", "archive_count_budget" or
  // "offload_bytes_budget"; empty when allowed.
  const std::string reason = "";

  bool operator==(const ArchiveBudgetDecision&) const = default;
};

// The text that is trimmed, archived and restored for a tool result: a text
// content as it is; anything else as its JSON text (", " and ": " separators,
// one line, keys in map order, non-ASCII characters as themselves).
std::string content_to_text(const velk::Json& content);

// Index of the first HumanMessage (or specialisation), or nothing.
std::optional<std::size_t> find_first_human_index(const velk::llm::MessageList& messages);

// The index from which the last `keep_last` assistant turns are protected: the
// keep_last-th AIMessage from the end; the list's length when keep_last <= 0;
// 0 when there are fewer assistant messages.
std::size_t find_assistant_cutoff(const velk::llm::MessageList& messages, std::int64_t keep_last);

// The host trimmer's head-and-tail text of `content`, or nothing when there is
// nothing to trim.
std::optional<std::string> soft_trim_content(std::string_view content, const CacheTtlPruneConfig& config);

struct ArchivedPlaceholderOptions {
  std::string tool_name;
  std::string archive_path;
  std::string_view content;  // read during the call only
  std::int64_t original_tokens = 0;
  std::int64_t original_chars = 0;
};

// The placeholder that lets the model restore an archived tool result.
std::string build_archived_placeholder(const ArchivedPlaceholderOptions& options);

// A copy of `msg` whose content is `content`; every other member carries over
// and `msg` is left untouched.
std::shared_ptr<velk::llm::ToolMessage> replace_tool_content(const velk::llm::ToolMessage& msg, std::string content);

}  // namespace velk_agent_harness::agent::context_management::pipeline::processors
