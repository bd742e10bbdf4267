#include "velk_agent_harness/agent/context_management/pipeline/processors/expired_cache_trim_processor.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "velk/py.hpp"
#include "velk/time.hpp"
#include "velk_agent_harness/agent/context_management/infra/cache_break_detector.hpp"
#include "velk_agent_harness/utils/logger_utils.hpp"
#include "velk_agent_harness/utils/token_estimation.hpp"

namespace velk_agent_harness::agent::context_management::pipeline::processors {

namespace {

namespace te = velk_agent_harness::utils::token_estimation;
using velk::Json;
using velk::llm::AIMessage;
using velk::llm::MessageList;
using velk::llm::ToolMessage;

[[maybe_unused]] velk::Logger& logger() {
  static velk::Logger& l = utils::logger_utils::get_agent_logger(
      "velk_agent_harness.agent.context_management.pipeline.processors.expired_cache_trim_processor");
  return l;
}

// int(length / 3.5), at least 1: the fast estimate of a long text.
std::int64_t chars_to_tokens(std::size_t length) {
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(length) / 3.5));
}

bool all_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

ExpiredCacheTrimProcessor::ExpiredCacheTrimProcessor(Options options)
    : _config(options.config ? std::move(options.config) : infra::DEFAULT_CACHE_TTL_PRUNE_CONFIG),
      _protection(options.protection_config ? std::move(options.protection_config) : infra::TOOL_PROTECTION_CONFIG),
      _max_context_tokens(options.max_context_tokens),
      _on_prune_offload(std::move(options.on_prune_offload)),
      _archive_summary_service(std::move(options.archive_summary_service)) {}

ExpiredCacheTrimProcessor::ExpiredCacheTrimProcessor(std::shared_ptr<const CacheTtlPruneConfig> config,
                                                     std::shared_ptr<const ToolProtectionConfig> protection_config,
                                                     std::int64_t max_context_tokens,
                                                     ContextCompressOffloadCallback on_prune_offload,
                                                     std::shared_ptr<ArchiveSummaryService> archive_summary_service)
    : ExpiredCacheTrimProcessor(Options{.config = std::move(config),
                                        .protection_config = std::move(protection_config),
                                        .max_context_tokens = max_context_tokens,
                                        .on_prune_offload = std::move(on_prune_offload),
                                        .archive_summary_service = std::move(archive_summary_service)}) {}

std::vector<std::string> ExpiredCacheTrimProcessor::offload_cache_keys() const {
  std::vector<std::string> keys;
  keys.reserve(_offload_result_cache.size());
  for (const auto& entry : _offload_result_cache) keys.push_back(entry.first);
  return keys;
}

std::string ExpiredCacheTrimProcessor::_tool_name_of(const ToolMessage& msg) {
  return msg.name.empty() ? std::string("unknown") : msg.name;
}

// ------------------------------------------------------ decision to run --

std::optional<bool> ExpiredCacheTrimProcessor::_cache_feedback_expired(
    const std::optional<CacheUsageFeedback>& feedback) const {
  if (!feedback) return std::nullopt;
  if (feedback->cached_tokens > 0 && feedback->cache_hit_rate >= _CACHE_FEEDBACK_HOT_HIT_RATE) return false;
  if (!feedback->has_stable_sample(
          {.min_calls = _CACHE_FEEDBACK_MIN_CALLS, .min_input_tokens = _CACHE_FEEDBACK_MIN_INPUT_TOKENS}))
    return std::nullopt;
  if (feedback->cache_hit_rate < _CACHE_FEEDBACK_COLD_HIT_RATE) return true;
  return std::nullopt;
}

bool ExpiredCacheTrimProcessor::_is_cache_expired(const ProcessorContext& ctx) const {
  const auto feedback = CacheUsageFeedback::from_mapping(ctx.metadata.find("cache_usage_feedback"));
  if (const auto verdict = _cache_feedback_expired(feedback)) return *verdict;
  if (const auto detector = infra::get_cache_break_detector()) {
    if (const auto elapsed = detector->seconds_since_last_call()) return *elapsed > _config->ttl_seconds;
  }
  const Json* last = ctx.metadata.find("last_activity_time");
  // A bool is not an epoch.
  if (last == nullptr || !last->is_number()) return false;
  return velk::time::epoch_seconds() - last->get<double>() > _config->ttl_seconds;
}

double ExpiredCacheTrimProcessor::_estimate_context_ratio(const MessageList& messages) const {
  const std::int64_t total = _estimate_messages_tokens_for_pruning(messages);
  if (_max_context_tokens <= 0) return 0.0;
  return static_cast<double>(total) / static_cast<double>(_max_context_tokens);
}

bool ExpiredCacheTrimProcessor::_is_emergency_prune(const ProcessorContext& ctx) const {
  if (_config->emergency_prune_ratio <= 0) return false;
  return _estimate_context_ratio(*ctx.messages) >= _config->emergency_prune_ratio;
}

std::int64_t ExpiredCacheTrimProcessor::_prunable_tokens(const MessageList& messages) const {
  const auto first = find_first_human_index(messages);
  const std::size_t cutoff = find_assistant_cutoff(messages, _config->keep_last_assistant_turns);
  const std::size_t start = first ? *first : messages.size();
  std::int64_t prunable = 0;
  for (std::size_t i = start; i < cutoff; ++i) {
    const auto* tool = dynamic_cast<const ToolMessage*>(messages[i].get());
    if (tool == nullptr) continue;
    if (_protection->prune_mode(_tool_name_of(*tool)) == infra::PRUNE_MODE_PROTECT) continue;
    prunable += _estimate_message_tokens_for_pruning(*tool);
  }
  return prunable;
}

velk::Awaitable<bool> ExpiredCacheTrimProcessor::should_process(ContextPtr ctx) {
  const bool emergency = _is_emergency_prune(*ctx);
  const bool preserve = _should_skip_for_cache_preservation(*ctx);
  if (preserve && !emergency) co_return false;
  if (!emergency && !_is_cache_expired(*ctx)) co_return false;
  const EffectivePrunePolicy policy = _effective_policy(*ctx);
  if (_estimate_context_ratio(*ctx->messages) < policy.soft_trim_ratio) co_return false;
  co_return _prunable_tokens(*ctx->messages) >= policy.min_prunable_tokens;
}

// --------------------------------------------------------------- estimates --

bool ExpiredCacheTrimProcessor::_is_large_text(std::string_view text) const {
  const std::int64_t guard = _config->large_payload_fast_guard_chars;
  // A text of at most `guard` bytes has at most `guard` characters: no need to count them.
  if (guard <= 0 || static_cast<std::int64_t>(text.size()) <= guard) return false;
  return static_cast<std::int64_t>(velk::py::len(text)) > guard;
}

bool ExpiredCacheTrimProcessor::_is_large_payload(const Json& content) const {
  return content.is_string() && _is_large_text(content.get_ref<const std::string&>());
}

std::int64_t ExpiredCacheTrimProcessor::_estimate_text_tokens_for_pruning(std::string_view text) const {
  if (_is_large_text(text)) return chars_to_tokens(velk::py::len(text));
  return te::estimate_content_tokens(Json(std::string(text)));
}

std::int64_t ExpiredCacheTrimProcessor::_estimate_content_tokens_for_pruning(const Json& content) const {
  if (_is_large_payload(content)) return chars_to_tokens(velk::py::len(content.get_ref<const std::string&>()));
  return te::estimate_content_tokens(content);
}

std::int64_t ExpiredCacheTrimProcessor::_estimate_message_tokens_for_pruning(const velk::llm::BaseMessage& msg) const {
  if (!_is_large_payload(msg.content)) return te::estimate_message_tokens(msg);
  std::int64_t total = _estimate_content_tokens_for_pruning(msg.content) + 4;
  if (const auto* tool = dynamic_cast<const ToolMessage*>(&msg)) {
    if (!tool->tool_call_id.empty()) total += chars_to_tokens(velk::py::len(tool->tool_call_id));
    if (!tool->name.empty()) total += chars_to_tokens(velk::py::len(tool->name));
  }
  return total;
}

std::int64_t ExpiredCacheTrimProcessor::_estimate_messages_tokens_for_pruning(const MessageList& messages) const {
  std::int64_t total = 0;
  for (const auto& msg : messages) total += _estimate_message_tokens_for_pruning(*msg);
  return total;
}

std::int64_t ExpiredCacheTrimProcessor::_estimate_content_bytes_for_budget(std::string_view content) const {
  if (!_is_large_text(content)) return static_cast<std::int64_t>(content.size());
  const auto length = static_cast<std::int64_t>(velk::py::len(content));
  return all_ascii(content) ? length : 4 * length;
}

// ------------------------------------------------ policy and backoff window --

EffectivePrunePolicy ExpiredCacheTrimProcessor::_effective_policy(const ProcessorContext& ctx) const {
  const CacheTtlPruneConfig& c = *_config;
  EffectivePrunePolicy base{.soft_trim_ratio = c.soft_trim_ratio,
                            .hard_clear_ratio = c.hard_clear_ratio,
                            .min_prunable_tokens = c.min_prunable_tokens};
  if (ctx.chat_id.empty()) return base;
  const auto metrics = infra::get_task_metrics(ctx.chat_id);
  if (!metrics) return base;
  _BackoffWindow window = _backoff_window(*metrics);
  if (window.reasons.empty()) {
    return EffectivePrunePolicy{.soft_trim_ratio = base.soft_trim_ratio,
                                .hard_clear_ratio = base.hard_clear_ratio,
                                .min_prunable_tokens = base.min_prunable_tokens,
                                .backoff_sample_count = window.sample_count,
                                .backoff_bad_signal_count = window.bad_signal_count,
                                .backoff_recovery_sample_count = window.recovery_sample_count};
  }
  const double bump = std::max(c.roi_soft_trim_ratio_bump, 0.0);
  const std::int64_t minimum = base.min_prunable_tokens;
  // Doubled, saturating rather than overflowing; a negative minimum stays as it is.
  const std::int64_t doubled = minimum > std::numeric_limits<std::int64_t>::max() / 2
                                   ? std::numeric_limits<std::int64_t>::max()
                                   : std::max(minimum * 2, minimum);
  return EffectivePrunePolicy{.soft_trim_ratio = std::min(base.soft_trim_ratio + bump, 1.0),
                              .hard_clear_ratio = std::min(base.hard_clear_ratio + bump, 1.0),
                              .min_prunable_tokens = doubled,
                              .backoff_applied = true,
                              .backoff_reasons = window.reasons,
                              .backoff_sample_count = window.sample_count,
                              .backoff_bad_signal_count = window.bad_signal_count,
                              .backoff_recovery_sample_count = window.recovery_sample_count};
}

_BackoffWindow ExpiredCacheTrimProcessor::_backoff_window(const TaskMetrics& metrics) const {
  const CacheTtlPruneConfig& c = *_config;
  const auto window_size = static_cast<std::size_t>(std::max<std::int64_t>(c.roi_backoff_window_size, 1));

  std::vector<const infra::CompressionEvent*> recent;
  for (const auto& event : metrics.compression_events)
    if (event.compression_type == "cache_ttl_prune" && event.tokens_saved > 0) recent.push_back(&event);
  if (recent.size() > window_size) recent.erase(recent.begin(), recent.end() - static_cast<std::ptrdiff_t>(window_size));

  const auto sample_count = static_cast<std::int64_t>(recent.size());
  if (sample_count == 0) return {};
  const std::int64_t minimum_samples = std::max<std::int64_t>(c.roi_backoff_min_samples, 1);
  const std::int64_t recovery_samples = std::max<std::int64_t>(c.roi_backoff_recovery_samples, 1);

  if (sample_count < minimum_samples) {
    if (metrics.pruning_backoff_applied && sample_count < recovery_samples) {
      return {.reasons = {std::string(_BACKOFF_RECOVERY_HYSTERESIS)},
              .sample_count = sample_count,
              .bad_signal_count = 0,
              .recovery_sample_count = sample_count};
    }
    return {.sample_count = sample_count};
  }

  const double window_start = recent.front()->timestamp;
  std::int64_t tokens_saved = 0;
  for (const auto* event : recent) tokens_saved += event->tokens_saved;

  std::int64_t refetch_count = 0;
  std::int64_t refetch_tokens = 0;
  for (const auto& event : metrics.refetch_events) {
    if (event.timestamp >= window_start && event.reason == infra::REFETCH_REASON_ARCHIVE_REFERENCE_READ) {
      ++refetch_count;
      refetch_tokens += event.estimated_tokens;
    }
  }
  std::int64_t restore_count = 0;
  std::int64_t restore_tokens = 0;
  for (const auto& event : metrics.archive_restore_result_events) {
    if (event.timestamp >= window_start) {
      ++restore_count;
      restore_tokens += event.estimated_tokens;
    }
  }

  const double refetch_ratio = static_cast<double>(refetch_count) / static_cast<double>(sample_count);
  const std::int64_t net_tokens_saved = tokens_saved - refetch_tokens - restore_tokens;
  const double restore_cost_ratio = static_cast<double>(restore_tokens) / static_cast<double>(tokens_saved);
  const double restore_roi_ratio = static_cast<double>(net_tokens_saved) / static_cast<double>(tokens_saved);

  std::vector<std::string> reasons;
  if (net_tokens_saved < 0) reasons.emplace_back(_BACKOFF_NEGATIVE_NET_SAVINGS);
  if (refetch_ratio >= c.roi_refetch_ratio_backoff) reasons.emplace_back(_BACKOFF_HIGH_REFETCH_RATIO);
  if (restore_count > 0) {
    if (restore_cost_ratio >= c.roi_restore_cost_ratio_backoff) reasons.emplace_back(_BACKOFF_HIGH_RESTORE_COST_RATIO);
    if (restore_roi_ratio < c.roi_restore_roi_ratio_backoff) reasons.emplace_back(_BACKOFF_LOW_RESTORE_ROI_RATIO);
  }

  const std::int64_t recovery_sample_count = reasons.empty() ? sample_count : 0;
  if (reasons.empty() && metrics.pruning_backoff_applied && recovery_sample_count < recovery_samples) {
    return {.reasons = {std::string(_BACKOFF_RECOVERY_HYSTERESIS)},
            .sample_count = sample_count,
            .bad_signal_count = 0,
            .recovery_sample_count = recovery_sample_count};
  }
  const auto bad_signal_count = static_cast<std::int64_t>(reasons.size());
  return {.reasons = std::move(reasons),
          .sample_count = sample_count,
          .bad_signal_count = bad_signal_count,
          .recovery_sample_count = recovery_sample_count};
}

// ------------------------------------------------------------------- pass --

velk::Awaitable<ContextPtr> ExpiredCacheTrimProcessor::process(ContextPtr ctx) {
  // The trim pass itself lands with archiving; until then the context passes through.
  co_return ctx;
}

}  // namespace velk_agent_harness::agent::context_management::pipeline::processors
