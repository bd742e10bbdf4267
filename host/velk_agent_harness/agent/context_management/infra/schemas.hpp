// [INPUT]
// - velk::Json, velk::async (the offload callback is a coroutine).
// [OUTPUT]
// - CacheTtlPruneConfig / DEFAULT_CACHE_TTL_PRUNE_CONFIG: settings of expired-cache trimming.
// - ToolProtectionConfig / TOOL_PROTECTION_CONFIG: which tool results may be pruned or evicted.
// - ContextConfig / DEFAULT_CONTEXT_CONFIG: eviction thresholds of the sieve.
// - CacheUsageFeedback: provider prompt-cache usage of recent model calls.
// - ContextOffloadFailureKind, ContextOffloadResult, ContextOffloadRequest,
//   ContextCompressOffloadCallback, normalize_context_offload_result: archiving a tool result.
// [POS]
// Host context-management schemas: the configuration and exchange records
// shared by the context processors and the host's callbacks. Reference
// implementation; the defaults are this host's choice.
//
// The shared default instances are process-wide immutable objects. A
// processor that is handed a null configuration uses the default instance
// itself (not a copy), so callers may compare identity. They are plain
// namespace-scope constants: do not read them from another static initialiser.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/async.hpp"
#include "velk/json.hpp"

namespace velk_agent_harness::agent::context_management::infra {

using velk::Json;

// ------------------------------------------------------------ trimming --

// Settings of expired-cache trimming. Ratios are shares of the model's context
// window; token figures are in the units of utils.token_estimation; lengths of
// texts count code points.
struct CacheTtlPruneConfig {
  // Lifetime of the provider prompt cache; idle time strictly above it means expired.
  double ttl_seconds = 300.0;
  // Context ratio from which pruning runs even while the cache must be preserved; <= 0 switches it off.
  double emergency_prune_ratio = 0.9;
  // Context ratio from which old tool results are soft-trimmed.
  double soft_trim_ratio = 0.3;
  // Context ratio from which archivable tool results are archived.
  double hard_clear_ratio = 0.5;
  // Least estimated tokens of prunable tool results for a pass to run.
  std::int64_t min_prunable_tokens = 2000;
  // Assistant turns at the end that are never pruned; <= 0 protects none.
  std::int64_t keep_last_assistant_turns = 3;
  // Text payloads longer than this are measured by their length alone; <= 0 switches that off.
  std::int64_t large_payload_fast_guard_chars = 200000;

  // Return-on-investment backoff. The window must be able to hold the
  // recovery samples (roi_backoff_window_size >= roi_backoff_recovery_samples),
  // or a backoff once applied is never released.
  double roi_soft_trim_ratio_bump = 0.1;       // added to both ratios while backing off
  std::int64_t roi_backoff_window_size = 6;    // most recent prunes judged; < 1 counts as 1
  std::int64_t roi_backoff_min_samples = 3;    // prunes needed before judging; < 1 counts as 1
  std::int64_t roi_backoff_recovery_samples = 3;  // clean prunes that release a backoff; < 1 counts as 1
  double roi_refetch_ratio_backoff = 0.5;      // archive reads per prune at or above this back off
  double roi_restore_cost_ratio_backoff = 0.5;  // restored / saved tokens at or above this back off
  double roi_restore_roi_ratio_backoff = 0.2;  // net / saved tokens below this back off

  // Per-pass budgets.
  double max_prune_wall_ms = 2000.0;                   // <= 0: no wall-time budget
  std::int64_t max_archives_per_pass = 32;             // < 0: no archive-count budget; 0 allows none
  std::int64_t max_offload_bytes_per_pass = 8 << 20;   // < 0: no offload-byte budget

  // Soft trim (read by infra.tool_result_trimming): a text longer than
  // soft_trim_min_chars keeps its first soft_trim_head_chars and last
  // soft_trim_tail_chars characters around a marker.
  std::int64_t soft_trim_min_chars = 4000;
  std::int64_t soft_trim_head_chars = 1500;
  std::int64_t soft_trim_tail_chars = 1000;

  bool operator==(const CacheTtlPruneConfig&) const = default;
};

inline const std::shared_ptr<const CacheTtlPruneConfig> DEFAULT_CACHE_TTL_PRUNE_CONFIG =
    std::make_shared<const CacheTtlPruneConfig>();

// ----------------------------------------------------------- protection --

inline constexpr std::string_view PRUNE_MODE_PROTECT = "protect";
inline constexpr std::string_view PRUNE_MODE_ALLOW = "allow";
inline constexpr std::string_view PRUNE_MODE_SOFT_TRIM = "soft_trim";

// Which tool results the context processors may touch. Tool names compare
// exactly. A tool in neither list may be archived (an archived result stays
// restorable, so nothing is lost) and may be evicted by the sieve.
struct ToolProtectionConfig {
  // Never pruned, never evicted.
  std::vector<std::string> protected_tools;
  // Soft-trimmed when old, never archived.
  std::vector<std::string> soft_trim_only_tools;

  // "protect", "soft_trim" or "allow"; a protected name wins over soft-trim-only.
  std::string prune_mode(std::string_view tool_name) const;
  bool is_protected(std::string_view tool_name) const;

  bool operator==(const ToolProtectionConfig&) const = default;
};

inline const std::shared_ptr<const ToolProtectionConfig> TOOL_PROTECTION_CONFIG =
    std::make_shared<const ToolProtectionConfig>();

// --------------------------------------------------------- context config --

// Eviction thresholds of the sieve, in tokens.
struct ContextConfig {
  // One tool result above this is moved to a workspace file.
  std::int64_t tool_result_evict_threshold = 8000;
  // The tool results of the latest turn together above this are evicted, largest first.
  std::int64_t turn_aggregate_evict_threshold = 30000;

  bool operator==(const ContextConfig&) const = default;
};

inline const std::shared_ptr<const ContextConfig> DEFAULT_CONTEXT_CONFIG = std::make_shared<const ContextConfig>();

// ------------------------------------------------------ usage feedback --

// Provider prompt-cache usage summed over recent model calls of a chat.
struct CacheUsageFeedback {
  std::int64_t calls = 0;          // model calls covered
  std::int64_t input_tokens = 0;   // prompt tokens sent
  std::int64_t cached_tokens = 0;  // prompt tokens read from the cache
  double cache_hit_rate = 0.0;     // cached share of the input, 0..1

  struct StableSampleOptions {
    std::int64_t min_calls = 2;
    std::int64_t min_input_tokens = 4000;
  };

  // The record a metadata value describes, or nothing. `value` null means the
  // key is absent. A map is read with the keys "calls", "input_tokens",
  // "cached_tokens" (non-negative integers, 0 when missing) and
  // "cache_hit_rate" (a number in 0..1; when missing, cached / input, or 0.0
  // without input). Anything else, or a map with a value of the wrong kind or
  // out of range, gives nothing: feedback that cannot be read settles nothing.
  // A bool is not a number here.
  static std::optional<CacheUsageFeedback> from_mapping(const Json* value);

  // Whether the sample covers enough calls and input for its hit rate to be trusted.
  bool has_stable_sample(const StableSampleOptions& options) const;
  bool has_stable_sample() const { return has_stable_sample(StableSampleOptions{}); }

  bool operator==(const CacheUsageFeedback&) const = default;
};

// ---------------------------------------------------------------- offload --

// Why an offload did not happen; a text that compares and counts as itself.
using ContextOffloadFailureKind = std::string;

inline constexpr std::string_view OFFLOAD_FAILURE_UNSUPPORTED = "unsupported";
inline constexpr std::string_view OFFLOAD_FAILURE_TEMPORARY = "temporary_failure";
inline constexpr std::string_view OFFLOAD_FAILURE_INVALID_REQUEST = "invalid_request";
inline constexpr std::string_view OFFLOAD_FAILURE_PERMISSION_DENIED = "permission_denied";

// What one offload of a tool result came to.
struct ContextOffloadResult {
  bool succeeded = false;
  std::string path;              // where the archive lies
  bool reused = false;           // an archive of the same content was already there
  std::int64_t original_bytes = 0;
  std::int64_t stored_bytes = 0;
  std::optional<ContextOffloadFailureKind> failure_kind;
  std::optional<std::string> message;

  bool operator==(const ContextOffloadResult&) const = default;
};

class PersistBatch;

// The named arguments of one offload.
struct ContextOffloadRequest {
  std::string content;    // the full text to archive
  std::string tool_name;
  std::string scope_id;   // the chat id; may be empty
  // The caller's pass, when it flushes its files together at its end: an
  // offload may then leave its archive's flush to it. Null: each offload
  // makes its archive durable before it returns.
  PersistBatch* batch = nullptr;
};

// Archives one tool result. Gives its raw result (see
// normalize_context_offload_result); may throw.
using ContextCompressOffloadCallback = std::function<velk::Awaitable<Json>(ContextOffloadRequest)>;

// The record a raw offload result describes:
// - a text: success with that text as the path;
// - null: failure of kind "unsupported" (the callback did not handle it);
// - a map with any of "succeeded" (truth value; false when missing), "path"
//   (text), "reused" (bool), "original_bytes", "stored_bytes" (non-negative
//   integers), "failure_kind" and "message" (text or null).
// Anything else, or a member of the wrong kind, throws velk::TypeError.
ContextOffloadResult normalize_context_offload_result(const Json& raw);

// The raw form of a result, as normalize_context_offload_result reads it back.
Json to_raw_offload_result(const ContextOffloadResult& result);

}  // namespace velk_agent_harness::agent::context_management::infra
