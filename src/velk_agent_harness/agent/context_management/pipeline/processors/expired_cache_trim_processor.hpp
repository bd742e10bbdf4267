// [INPUT]
// - infra.schemas: CacheTtlPruneConfig, ToolProtectionConfig, CacheUsageFeedback, the offload
//   callback and its result; infra.task_metrics, infra.cache_break_detector,
//   infra.archive_summary_service; infra.tool_output_persister: PersistBatch.
// - utils.token_estimation: the host's token estimators (the context's own, see token_estimator_of).
// - velk::time: the context's clock (clock_of).
// - expired_cache_trim_helpers: the trim records and the message and content helpers.
// - offload_result_cache: OffloadResultCache, the reuse of earlier archives.
// [OUTPUT]
// - ExpiredCacheTrimProcessor ("cache_ttl_prune"), with optional asynchronous archive-summary checkpoints.
// [POS]
// Expired-result pruning that is token-aware, structure-aware and
// restore-cost-aware, backed by a restore contract and scoped offload
// idempotency. Runs after the sieve and before the host's compress processor:
// while the prompt cache is hot it holds back; once the cache has expired it
// soft-trims old tool results or archives them behind restorable placeholders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/async.hpp"
#include "velk/json.hpp"
#include "velk/llm/messages.hpp"
#include "velk/time.hpp"
#include "velk_agent_harness/agent/context_management/infra/archive_summary_service.hpp"
#include "velk_agent_harness/agent/context_management/infra/cache_break_detector.hpp"
#include "velk_agent_harness/agent/context_management/infra/schemas.hpp"
#include "velk_agent_harness/agent/context_management/infra/task_metrics.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/base.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/processors/expired_cache_trim_helpers.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/processors/offload_result_cache.hpp"

namespace velk_agent_harness::agent::context_management::pipeline::processors {

using infra::ArchiveSummaryService;
using infra::CacheBreakDetector;
using infra::CacheUsageFeedback;
using infra::ContextCompressOffloadCallback;
using infra::ContextOffloadResult;
using infra::TaskMetrics;
using infra::TaskMetricsRegistry;
using infra::ToolProtectionConfig;

namespace detail {

// A usage-feedback sample is stable from this many calls and input tokens on.
inline constexpr std::int64_t CACHE_FEEDBACK_MIN_CALLS = 2;
inline constexpr std::int64_t CACHE_FEEDBACK_MIN_INPUT_TOKENS = 4000;
// A cache holding cached tokens is hot at or above this hit rate.
inline constexpr double CACHE_FEEDBACK_HOT_HIT_RATE = 0.35;
// A stable sample below this hit rate means the cache has expired.
inline constexpr double CACHE_FEEDBACK_COLD_HIT_RATE = 0.12;
// Backoff reasons, in the order they are tested.
inline constexpr std::string_view BACKOFF_NEGATIVE_NET_SAVINGS = "negative_net_savings";
inline constexpr std::string_view BACKOFF_HIGH_REFETCH_RATIO = "high_refetch_ratio";
inline constexpr std::string_view BACKOFF_HIGH_RESTORE_COST_RATIO = "high_restore_cost_ratio";
inline constexpr std::string_view BACKOFF_LOW_RESTORE_ROI_RATIO = "low_restore_roi_ratio";
inline constexpr std::string_view BACKOFF_RECOVERY_HYSTERESIS = "recovery_hysteresis";

// The verdict of recent prunes of one chat: why backoff applies (empty when
// it does not) and the evidence counted.
struct BackoffWindow {
  const std::vector<std::string> reasons = {};
  const std::int64_t sample_count = 0;
  const std::int64_t bad_signal_count = 0;     // 0 under hysteresis
  const std::int64_t recovery_sample_count = 0;  // sample_count when no bad signal, else 0

  bool operator==(const BackoffWindow&) const = default;
};

}  // namespace detail

class ExpiredCacheTrimProcessor : public BaseProcessor {
 public:
  struct Options {
    std::shared_ptr<const CacheTtlPruneConfig> config;               // null: DEFAULT_CACHE_TTL_PRUNE_CONFIG
    std::shared_ptr<const ToolProtectionConfig> protection_config;   // null: TOOL_PROTECTION_CONFIG
    std::int64_t max_context_tokens = 128000;                        // taken as is
    ContextCompressOffloadCallback on_prune_offload;                 // empty: nothing is archived
    std::shared_ptr<ArchiveSummaryService> archive_summary_service;  // null: no summaries
    // Where the chats' metrics are read and recorded; null: the process-wide
    // registry (infra::get_task_metrics_registry()).
    std::shared_ptr<TaskMetricsRegistry> task_metrics;
    // Told of every pass that changed the context and asked how long the
    // cache has been idle; null: the process-wide detector
    // (infra::get_cache_break_detector(), which may be none), looked up at each use.
    std::shared_ptr<CacheBreakDetector> cache_break_detector;
  };

  ExpiredCacheTrimProcessor() : ExpiredCacheTrimProcessor(Options{}) {}
  explicit ExpiredCacheTrimProcessor(Options options);
  ExpiredCacheTrimProcessor(std::shared_ptr<const CacheTtlPruneConfig> config,
                            std::shared_ptr<const ToolProtectionConfig> protection_config = nullptr,
                            std::int64_t max_context_tokens = 128000,
                            ContextCompressOffloadCallback on_prune_offload = nullptr,
                            std::shared_ptr<ArchiveSummaryService> archive_summary_service = nullptr);

  std::string_view name() const noexcept override { return "cache_ttl_prune"; }

  // True when the cache has expired (or the context is in an emergency), the
  // context ratio reaches the effective soft-trim ratio and the old, unprotected
  // tool results hold at least the effective minimum of tokens.
  velk::Awaitable<bool> should_process(ContextPtr ctx) override;
  // The trim pass: gives back the same context, with a new message list when
  // something was trimmed or archived.
  velk::Awaitable<ContextPtr> process(ContextPtr ctx) override;

  // The collaborators as held (the shared defaults themselves when none was given).
  const std::shared_ptr<const CacheTtlPruneConfig>& config() const noexcept { return _config; }
  const std::shared_ptr<const ToolProtectionConfig>& protection_config() const noexcept { return _protection; }
  std::int64_t max_context_tokens() const noexcept { return _max_context_tokens; }
  const ContextCompressOffloadCallback& on_prune_offload() const noexcept { return _on_prune_offload; }
  const std::shared_ptr<ArchiveSummaryService>& archive_summary_service() const noexcept {
    return _archive_summary_service;
  }
  // As given (null: the process-wide one at each use).
  const std::shared_ptr<TaskMetricsRegistry>& task_metrics() const noexcept { return _task_metrics; }
  const std::shared_ptr<CacheBreakDetector>& cache_break_detector() const noexcept { return _cache_break_detector; }
  // Keys of the offload reuse cache, least recently used first.
  std::vector<std::string> offload_cache_keys() const;

  // ---- Steps of the decision and the pass, public so each can be checked on its own.

  // Decision to run.
  bool _is_cache_expired(const ProcessorContext& ctx) const;
  // true: expired; false: hot; nothing: the feedback settles nothing.
  std::optional<bool> _cache_feedback_expired(const std::optional<CacheUsageFeedback>& feedback) const;

  // Pruning estimates: a text longer than large_payload_fast_guard_chars is
  // measured by its length alone (3.5 characters a token, 4 bytes a
  // character when not all ASCII); everything else by `estimator`, or by the
  // process-wide estimator when it is null. A pass uses its context's one.
  bool _is_large_payload(const velk::Json& content) const;
  std::int64_t _estimate_content_tokens_for_pruning(
      const velk::Json& content, const utils::token_estimation::TokenEstimator* estimator = nullptr) const;
  std::int64_t _estimate_message_tokens_for_pruning(
      const velk::llm::BaseMessage& msg, const utils::token_estimation::TokenEstimator* estimator = nullptr) const;
  std::int64_t _estimate_messages_tokens_for_pruning(
      const velk::llm::MessageList& messages, const utils::token_estimation::TokenEstimator* estimator = nullptr) const;
  std::int64_t _estimate_content_bytes_for_budget(std::string_view content) const;

  double _estimate_context_ratio(const velk::llm::MessageList& messages,
                                 const utils::token_estimation::TokenEstimator* estimator = nullptr) const;
  bool _is_emergency_prune(const ProcessorContext& ctx) const;

  // Effective policy and backoff window.
  EffectivePrunePolicy _effective_policy(const ProcessorContext& ctx) const;
  detail::BackoffWindow _backoff_window(const TaskMetrics& metrics) const;

  // Archive budgets: wall time since `started_at` (monotonic seconds of
  // `clock`, the process-wide clocks when null), then the archive count, then
  // the offload bytes; the first that refuses decides.
  struct ArchiveBudgetOptions {
    const PruneStats& stats;
    std::int64_t offload_bytes_used = 0;
    std::int64_t content_bytes = 0;
    double started_at = 0.0;
    const velk::time::Clock* clock = nullptr;
  };
  ArchiveBudgetDecision _archive_budget_decision(const ArchiveBudgetOptions& options) const;

  // Archives one tool result through the offload callback, or reuses an
  // earlier successful offload of the same content in the same chat. Never
  // throws for a failing or refusing offload (that is a failed attempt); a
  // cancellation passes through. The referenced objects must outlive the call.
  // With a batch, an archive whose flush the offload left to it (or a reused
  // one whose writer's flush may still be pending) waits there: the caller
  // syncs the batch before the placeholder leaves its pass.
  struct TryArchiveOptions {
    const velk::llm::ToolMessage& msg;
    const std::string& content;
    const ProcessorContext& context;
    infra::PersistBatch* batch = nullptr;
  };
  velk::Awaitable<ArchiveAttempt> _try_archive_tool_message(TryArchiveOptions options);

  // The offload reuse key: chat id, tool name, tool call id, the content's
  // length in characters and its SHA-256, joined by NUL. Nothing when the chat
  // id is empty, or when an id or the tool name itself holds a NUL (such a key
  // could collide with another chat's).
  struct OffloadCacheKeyOptions {
    const velk::llm::ToolMessage& msg;
    std::string_view tool_name;
    std::string_view content;
    const ProcessorContext& context;
  };
  std::optional<std::string> _offload_cache_key(const OffloadCacheKeyOptions& options) const;
  // The cached result (now the most recently used), or nothing.
  std::optional<ContextOffloadResult> _get_cached_offload_result(const std::string& cache_key);
  // Stores a successful offload as the most recently used; keeps at most
  // detail::OFFLOAD_IDEMPOTENCY_CACHE_LIMIT entries, dropping the least recently used.
  void _remember_successful_offload(const std::string& cache_key, const ContextOffloadResult& offload_result);

  struct BuildArchiveAttemptOptions {
    std::string tool_name;
    std::string archive_path;
    std::string_view content;
    bool offload_reused = false;
    std::int64_t original_bytes = 0;
    std::int64_t stored_bytes = 0;
    const utils::token_estimation::TokenEstimator* estimator = nullptr;  // null: the process-wide estimator
  };
  // An archived attempt whose replacement is the restorable placeholder.
  ArchiveAttempt _build_archive_attempt(const BuildArchiveAttemptOptions& options) const;
  // The head-and-tail text of `content`, or nothing when it needs no trim.
  std::optional<std::string> _soft_trim_replacement(std::string_view content) const;

  // Records the pass in the chat's task metrics, when there is a chat id,
  // something worth recording and metrics for the chat.
  void _record_metrics(const ProcessorContext& context, std::int64_t tokens_saved, const PruneStats& stats,
                       const EffectivePrunePolicy& policy) const;

 private:
  std::shared_ptr<const CacheTtlPruneConfig> _config;
  std::shared_ptr<const ToolProtectionConfig> _protection;
  std::int64_t _max_context_tokens;
  ContextCompressOffloadCallback _on_prune_offload;
  std::shared_ptr<ArchiveSummaryService> _archive_summary_service;
  std::shared_ptr<TaskMetricsRegistry> _task_metrics;
  std::shared_ptr<CacheBreakDetector> _cache_break_detector;

  // Successful offloads of this processor, for reuse by later passes.
  OffloadResultCache _offload_results;

  // The state of one trim pass (defined with the pass).
  struct PassState;
  // The per-message step of a pass: soft-trims or archives the tool result at
  // `index` of the pass's list, within the pass's budgets, or leaves it.
  velk::Awaitable<void> _prune_message(PassState& pass, std::size_t index);
  // Puts `content` in the place of the message at `index` and updates the pass's running estimate.
  void _replace_in_pass(PassState& pass, std::size_t index, const velk::llm::ToolMessage& msg,
                        std::string content) const;
  // Flushes the archives the pass left to its batch. When the flush fails, the
  // reuse entries naming one of them are dropped (a later pass must not name a
  // file a crash or the flush lost) and the failure passes on.
  velk::Awaitable<void> _flush_archives(infra::PersistBatch& batch);

  // The same for a content already in text form, without copying a large one.
  bool _is_large_text(std::string_view text) const;
  std::int64_t _estimate_text_tokens_for_pruning(std::string_view text,
                                                 const utils::token_estimation::TokenEstimator* estimator) const;
  // The tool name a message is looked up under.
  static std::string _tool_name_of(const velk::llm::ToolMessage& msg);
  // False when no archive placeholder for `content` could be shorter than it, so archiving it
  // would only grow the context; decided before any archive is written.
  static bool _placeholder_may_be_shorter(std::string_view tool_name, std::string_view content,
                                          std::size_t content_chars);
  // Estimated tokens of the unprotected tool results in [start, cutoff).
  std::int64_t _prunable_tokens(const velk::llm::MessageList& messages,
                                const utils::token_estimation::TokenEstimator& estimator) const;
  // The services in force: the given ones, else the process-wide ones now.
  std::shared_ptr<TaskMetricsRegistry> _metrics_registry() const;
  std::shared_ptr<CacheBreakDetector> _detector() const;
};

}  // namespace velk_agent_harness::agent::context_management::pipeline::processors
