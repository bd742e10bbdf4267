// The processor's construction, its decision to run, the pruning estimates,
// the effective policy with its backoff window, and the metrics of a pass.
#include "velk_agent_harness/agent/context_management/pipeline/processors/expired_cache_trim_processor.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "velk/py.hpp"
#include "velk/saturating.hpp"
#include "velk/time.hpp"
#include "velk_agent_harness/agent/context_management/infra/cache_break_detector.hpp"
#include "velk_agent_harness/utils/token_estimation.hpp"

namespace velk_agent_harness::agent::context_management::pipeline::processors {

namespace {

namespace te = velk_agent_harness::utils::token_estimation;
using velk::Json;
using velk::llm::MessageList;
using velk::llm::ToolMessage;

// int(length / 3.5), at least 1: the fast estimate of a long text.
std::int64_t chars_to_tokens(std::size_t length) {
  // The cast cuts off the fraction: 10 characters give 2 tokens and 7 give 2, while 3 would give 0
  // and are raised to 1.
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(length) / 3.5));
}

bool all_ascii(std::string_view text) {
  // Without the cast, a signed char would hold bytes from 0x80 up as negative numbers, and they
  // would pass as ASCII.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The estimator a helper counts with: the one it was given, else the
// process-wide one, held while this object lives.
class EstimatorInForce {
 public:
  // A given estimator is only borrowed and must outlive this object. For a null one, held_ takes a
  // share of the process-wide estimator.
  explicit EstimatorInForce(const te::TokenEstimator* given)
      : held_(given ? nullptr : te::get_token_estimator()), estimator_(given ? given : held_.get()) {}
  const te::TokenEstimator* operator->() const { return estimator_; }
  const te::TokenEstimator* get() const { return estimator_; }

 private:
  // Must stay declared before estimator_: members are initialised in declaration order, and
  // estimator_ reads held_.
  std::shared_ptr<const te::TokenEstimator> held_;
  const te::TokenEstimator* estimator_;
};

}  // namespace

// Absent configurations are replaced by the shared defaults at once. An absent callback stays
// empty and turns each archive attempt into an "unsupported" failure; an absent metrics registry
// or detector is looked up at each use.
ExpiredCacheTrimProcessor::ExpiredCacheTrimProcessor(Options options)
    : _config(options.config ? std::move(options.config) : infra::DEFAULT_CACHE_TTL_PRUNE_CONFIG),
      _protection(options.protection_config ? std::move(options.protection_config) : infra::TOOL_PROTECTION_CONFIG),
      _max_context_tokens(options.max_context_tokens),
      _on_prune_offload(std::move(options.on_prune_offload)),
      _archive_summary_service(std::move(options.archive_summary_service)),
      _task_metrics(std::move(options.task_metrics)),
      _cache_break_detector(std::move(options.cache_break_detector)) {}

// Leaves the metrics registry and the detector unset, so a processor built this way uses the
// process-wide ones.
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

std::vector<std::string> ExpiredCacheTrimProcessor::offload_cache_keys() const { return _offload_results.keys(); }

// The protection lookup, the cache key, the offload request and the placeholder all take the name
// from here, so a nameless message is "unknown" to each of them.
std::string ExpiredCacheTrimProcessor::_tool_name_of(const ToolMessage& msg) {
  return msg.name.empty() ? std::string("unknown") : msg.name;
}

std::shared_ptr<TaskMetricsRegistry> ExpiredCacheTrimProcessor::_metrics_registry() const {
  return _task_metrics ? _task_metrics : infra::get_task_metrics_registry();
}

// The result may be null, and the callers in this class test it before use.
std::shared_ptr<CacheBreakDetector> ExpiredCacheTrimProcessor::_detector() const {
  return _cache_break_detector ? _cache_break_detector : infra::get_cache_break_detector();
}

// ------------------------------------------------------ decision to run --

std::optional<bool> ExpiredCacheTrimProcessor::_cache_feedback_expired(
    const std::optional<CacheUsageFeedback>& feedback) const {
  // Gives one of three answers: false for a cache still in use, true for a cold one, and nothing
  // when the feedback cannot settle it, which sends the caller on to elapsed time.
  if (!feedback) return std::nullopt;
  // A hot cache is believed without a stable sample, while a cold verdict below needs enough calls
  // and input tokens. A few early misses therefore do not count as expiry.
  if (feedback->cached_tokens > 0 && feedback->cache_hit_rate >= detail::CACHE_FEEDBACK_HOT_HIT_RATE) return false;
  if (!feedback->has_stable_sample(
          {.min_calls = detail::CACHE_FEEDBACK_MIN_CALLS, .min_input_tokens = detail::CACHE_FEEDBACK_MIN_INPUT_TOKENS}))
    return std::nullopt;
  if (feedback->cache_hit_rate < detail::CACHE_FEEDBACK_COLD_HIT_RATE) return true;
  // A rate from the cold limit upward that did not pass the hot test is left undecided.
  return std::nullopt;
}

// Asks three sources in order and lets the first with an answer decide: the usage feedback, the
// detector's time since the last call, and the activity time in the metadata.
bool ExpiredCacheTrimProcessor::_is_cache_expired(const ProcessorContext& ctx) const {
  const auto feedback = CacheUsageFeedback::from_mapping(ctx.metadata.find("cache_usage_feedback"));
  // Tests whether there is a verdict, not its value, so a verdict of false also ends the search
  // here.
  if (const auto verdict = _cache_feedback_expired(feedback)) return *verdict;
  if (const auto detector = _detector()) {
    // The comparison is strict: with a limit of 300 seconds, exactly 300 is not yet expired. A
    // detector that has seen no call gives no figure, and the metadata is asked next.
    if (const auto elapsed = detector->seconds_since_last_call()) return *elapsed > _config->ttl_seconds;
  }
  const Json* last = ctx.metadata.find("last_activity_time");
  // A bool is not an epoch.
  if (last == nullptr || !last->is_number()) return false;
  // The stored time is compared with the epoch clock, so it has to be in seconds since the epoch.
  // An absent or non-numeric value has already been answered with "not expired".
  return clock_of(ctx)->epoch_seconds() - last->get<double>() > _config->ttl_seconds;
}

double ExpiredCacheTrimProcessor::_estimate_context_ratio(const MessageList& messages,
                                                          const te::TokenEstimator* estimator) const {
  const std::int64_t total = _estimate_messages_tokens_for_pruning(messages, estimator);
  // Without a window the ratio is 0, so an emergency, which needs a positive ratio, cannot arise.
  if (_max_context_tokens <= 0) return 0.0;
  return static_cast<double>(total) / static_cast<double>(_max_context_tokens);
}

bool ExpiredCacheTrimProcessor::_is_emergency_prune(const ProcessorContext& ctx) const {
  // A setting of 0 or less turns emergencies off and saves the estimate. With 0.9 and a window of
  // 100000, an emergency begins at 90000 tokens.
  if (_config->emergency_prune_ratio <= 0) return false;
  return _estimate_context_ratio(*ctx.messages, token_estimator_of(ctx).get()) >= _config->emergency_prune_ratio;
}

// Walks the same range as process and leaves out the same protected tools, so the two must change
// together. It adds up whole messages, an upper view of what could be touched and not the expected
// saving.
std::int64_t ExpiredCacheTrimProcessor::_prunable_tokens(const MessageList& messages,
                                                         const te::TokenEstimator& estimator) const {
  const auto first = find_first_human_index(messages);
  const std::size_t cutoff = find_assistant_cutoff(messages, _config->keep_last_assistant_turns);
  const std::size_t start = first ? *first : messages.size();
  std::int64_t prunable = 0;
  for (std::size_t i = start; i < cutoff; ++i) {
    const auto* tool = dynamic_cast<const ToolMessage*>(messages[i].get());
    if (tool == nullptr) continue;
    if (_protection->prune_mode(_tool_name_of(*tool)) == infra::PRUNE_MODE_PROTECT) continue;
    prunable += _estimate_message_tokens_for_pruning(*tool, &estimator);
  }
  return prunable;
}

// Decides whether a pass is worth starting. An emergency gets past cache preservation and the
// expiry test, but the context must still reach the soft-trim ratio and hold enough prunable
// tokens. The cheaper refusals come before the walk over the tool messages.
velk::Awaitable<bool> ExpiredCacheTrimProcessor::should_process(ContextPtr ctx) {
  const auto estimator = token_estimator_of(*ctx);
  // One estimate of the list serves the emergency check and the trim ratio
  // (as _is_emergency_prune would count it).
  const double ratio = _estimate_context_ratio(*ctx->messages, estimator.get());
  const bool emergency = _config->emergency_prune_ratio > 0 && ratio >= _config->emergency_prune_ratio;
  const bool preserve = _should_skip_for_cache_preservation(*ctx);
  if (preserve && !emergency) co_return false;
  if (!emergency && !_is_cache_expired(*ctx)) co_return false;
  // The adjusted thresholds are used here, so a conversation in backoff needs a fuller context and
  // more prunable tokens before a pass starts. process works the policy out again for itself.
  const EffectivePrunePolicy policy = _effective_policy(*ctx);
  if (ratio < policy.soft_trim_ratio) co_return false;
  co_return _prunable_tokens(*ctx->messages, *estimator) >= policy.min_prunable_tokens;
}

// --------------------------------------------------------------- estimates --

bool ExpiredCacheTrimProcessor::_is_large_text(std::string_view text) const {
  const std::int64_t guard = _config->large_payload_fast_guard_chars;
  // A text of at most `guard` bytes has at most `guard` characters: no need to count them.
  if (guard <= 0 || static_cast<std::int64_t>(text.size()) <= guard) return false;
  // Strictly more than the guard: with a guard of 1000, a text of exactly 1000 characters is not
  // large, nor is one of 1500 bytes that holds 900 characters.
  return static_cast<std::int64_t>(velk::py::len(text)) > guard;
}

bool ExpiredCacheTrimProcessor::_is_large_payload(const Json& content) const {
  // Only a text can be large in this sense. A list goes to the estimator whatever its size.
  return content.is_string() && _is_large_text(content.get_ref<const std::string&>());
}

std::int64_t ExpiredCacheTrimProcessor::_estimate_text_tokens_for_pruning(std::string_view text,
                                                                         const te::TokenEstimator* estimator) const {
  // A large text is counted by its length, which avoids running the estimator over it. Crossing
  // the guard therefore changes the method of counting and can make the figure jump.
  if (_is_large_text(text)) return chars_to_tokens(velk::py::len(text));
  // What content_tokens gives for a text content, without making one.
  return EstimatorInForce(estimator)->text_tokens(text);
}

std::int64_t ExpiredCacheTrimProcessor::_estimate_content_tokens_for_pruning(const Json& content,
                                                                            const te::TokenEstimator* estimator) const {
  if (_is_large_payload(content)) return chars_to_tokens(velk::py::len(content.get_ref<const std::string&>()));
  return EstimatorInForce(estimator)->content_tokens(content);
}

std::int64_t ExpiredCacheTrimProcessor::_estimate_message_tokens_for_pruning(const velk::llm::BaseMessage& msg,
                                                                            const te::TokenEstimator* estimator) const {
  if (!_is_large_payload(msg.content)) return EstimatorInForce(estimator)->message_tokens(msg);
  // Rebuilds the message's figure from parts because the estimator is bypassed for a large text. A
  // tool message with 35000 characters of content, a call id of 24 and a name of 7 gives 10000 + 4
  // + 6 + 2 = 10012, if 35000 is above the guard.
  std::int64_t total = _estimate_content_tokens_for_pruning(msg.content, estimator) + 4;
  if (const auto* tool = dynamic_cast<const ToolMessage*>(&msg)) {
    if (!tool->tool_call_id.empty()) total += chars_to_tokens(velk::py::len(tool->tool_call_id));
    if (!tool->name.empty()) total += chars_to_tokens(velk::py::len(tool->name));
  }
  return total;
}

std::int64_t ExpiredCacheTrimProcessor::_estimate_messages_tokens_for_pruning(
    const MessageList& messages, const te::TokenEstimator* estimator) const {
  // Resolved once for the whole loop, so all messages are counted by the same estimator and it
  // stays alive until the sum is done.
  const EstimatorInForce counting(estimator);
  std::int64_t total = 0;
  for (const auto& msg : messages) total += _estimate_message_tokens_for_pruning(*msg, counting.get());
  return total;
}

// Exact for a text within the guard. For a large one the figure is exact if it is all ASCII, and
// otherwise 4 bytes per character, the most UTF-8 needs: 100000 two-byte characters count as
// 400000, not 200000. The byte budget can thus be overestimated for a large text but not
// underestimated.
std::int64_t ExpiredCacheTrimProcessor::_estimate_content_bytes_for_budget(std::string_view content) const {
  if (!_is_large_text(content)) return static_cast<std::int64_t>(content.size());
  const auto length = static_cast<std::int64_t>(velk::py::len(content));
  return all_ascii(content) ? length : 4 * length;
}

// ------------------------------------------------ policy and backoff window --

EffectivePrunePolicy ExpiredCacheTrimProcessor::_effective_policy(const ProcessorContext& ctx) const {
  // Starts from the configured thresholds and raises them if earlier prunes in this chat did not
  // pay off. Without a chat id or metrics there is no history to judge, and the configuration
  // applies unchanged.
  const CacheTtlPruneConfig& c = *_config;
  EffectivePrunePolicy base{.soft_trim_ratio = c.soft_trim_ratio,
                            .hard_clear_ratio = c.hard_clear_ratio,
                            .min_prunable_tokens = c.min_prunable_tokens};
  if (ctx.chat_id.empty()) return base;
  const auto metrics = _metrics_registry()->get(ctx.chat_id);
  if (!metrics) return base;
  detail::BackoffWindow window = _backoff_window(*metrics);
  // No reason means no backoff, but the window's counts are still passed on so that the metrics
  // show what was examined.
  if (window.reasons.empty()) {
    return EffectivePrunePolicy{.soft_trim_ratio = base.soft_trim_ratio,
                                .hard_clear_ratio = base.hard_clear_ratio,
                                .min_prunable_tokens = base.min_prunable_tokens,
                                .backoff_sample_count = window.sample_count,
                                .backoff_bad_signal_count = window.bad_signal_count,
                                .backoff_recovery_sample_count = window.recovery_sample_count};
  }
  // A negative bump counts as 0, so it cannot make pruning more eager. The minimum is still
  // doubled then.
  const double bump = std::max(c.roi_soft_trim_ratio_bump, 0.0);
  const std::int64_t minimum = base.min_prunable_tokens;
  // Doubled, saturating rather than overflowing; a minimum of 0 or less stays as it is
  // (the larger of the two), and is never doubled, so it cannot overflow either.
  const std::int64_t doubled = minimum <= 0 ? minimum
                               : minimum > std::numeric_limits<std::int64_t>::max() / 2
                                   ? std::numeric_limits<std::int64_t>::max()
                                   : minimum * 2;
  // Both ratios are capped at 1.0. With 0.5 and 0.7 and a bump of 0.4 they become 0.9 and 1.0, and
  // a minimum of 5000 tokens becomes 10000.
  return EffectivePrunePolicy{.soft_trim_ratio = std::min(base.soft_trim_ratio + bump, 1.0),
                              .hard_clear_ratio = std::min(base.hard_clear_ratio + bump, 1.0),
                              .min_prunable_tokens = doubled,
                              .backoff_applied = true,
                              .backoff_reasons = window.reasons,
                              .backoff_sample_count = window.sample_count,
                              .backoff_bad_signal_count = window.bad_signal_count,
                              .backoff_recovery_sample_count = window.recovery_sample_count};
}

// Judges the most recent prunes of a chat by what they saved against what was later read back.
// Reasons in the result mean that backoff applies. Once backoff is on, it takes enough samples
// without a bad signal to end it, so the policy does not flip after a single good prune.
detail::BackoffWindow ExpiredCacheTrimProcessor::_backoff_window(const TaskMetrics& metrics) const {
  const CacheTtlPruneConfig& c = *_config;
  const auto window_size = static_cast<std::size_t>(std::max<std::int64_t>(c.roi_backoff_window_size, 1));

  // Holds pointers into the metrics' own event list, so that list must not change while this
  // method runs. Only prunes that saved tokens are taken, which also keeps the divisions below
  // away from 0.
  std::vector<const infra::CompressionEvent*> recent;
  for (const auto& event : metrics.compression_events)
    if (event.compression_type == "cache_ttl_prune" && event.tokens_saved > 0) recent.push_back(&event);
  // Drops from the front and so keeps the events added last: of 12 events with a window of 10, the
  // first 2 go.
  if (recent.size() > window_size) recent.erase(recent.begin(), recent.end() - static_cast<std::ptrdiff_t>(window_size));

  const auto sample_count = static_cast<std::int64_t>(recent.size());
  // Ends any backoff when there is no sample at all, and guards the call to front() below.
  if (sample_count == 0) return {};
  const std::int64_t minimum_samples = std::max<std::int64_t>(c.roi_backoff_min_samples, 1);
  const std::int64_t recovery_samples = std::max<std::int64_t>(c.roi_backoff_recovery_samples, 1);

  // Too few samples to judge costs and savings, but a backoff already on is kept until the
  // recovery count is reached. With a minimum of 3 and a recovery of 5, 2 samples keep it on; with
  // a recovery of 2 the same samples would end it.
  if (sample_count < minimum_samples) {
    if (metrics.pruning_backoff_applied && sample_count < recovery_samples) {
      return {.reasons = {std::string(detail::BACKOFF_RECOVERY_HYSTERESIS)},
              .sample_count = sample_count,
              .bad_signal_count = 0,
              .recovery_sample_count = sample_count};
    }
    return {.sample_count = sample_count};
  }

  // Reads from before the oldest prune in the window are left out, as they cannot be a cost of the
  // prunes being judged.
  const double window_start = recent.front()->timestamp;
  std::int64_t tokens_saved = 0;
  for (const auto* event : recent) tokens_saved = velk::saturating_add(tokens_saved, event->tokens_saved);

  std::int64_t refetch_count = 0;
  std::int64_t refetch_tokens = 0;
  for (const auto& event : metrics.refetch_events) {
    // Only refetches made by reading an archive reference count against pruning. Restore events
    // below are filtered by time alone.
    if (event.timestamp >= window_start && event.reason == infra::REFETCH_REASON_ARCHIVE_REFERENCE_READ) {
      ++refetch_count;
      refetch_tokens = velk::saturating_add(refetch_tokens, event.estimated_tokens);
    }
  }
  std::int64_t restore_count = 0;
  std::int64_t restore_tokens = 0;
  for (const auto& event : metrics.archive_restore_result_events) {
    if (event.timestamp >= window_start) {
      ++restore_count;
      restore_tokens = velk::saturating_add(restore_tokens, event.estimated_tokens);
    }
  }

  // Refetches per prune, not a share, so it can exceed 1: 6 reads after 4 prunes give 1.5.
  const double refetch_ratio = static_cast<double>(refetch_count) / static_cast<double>(sample_count);
  // With 10000 tokens saved, 3000 refetched and 4000 restored, the net is 3000, the restore cost
  // ratio 0.4 and the restore return 0.3.
  const std::int64_t net_tokens_saved =
      velk::saturating_sub(velk::saturating_sub(tokens_saved, refetch_tokens), restore_tokens);
  const double restore_cost_ratio = static_cast<double>(restore_tokens) / static_cast<double>(tokens_saved);
  const double restore_roi_ratio = static_cast<double>(net_tokens_saved) / static_cast<double>(tokens_saved);

  std::vector<std::string> reasons;
  // The checks are independent, so one window can give several reasons, and each adds 1 to the bad
  // signal count.
  if (net_tokens_saved < 0) reasons.emplace_back(detail::BACKOFF_NEGATIVE_NET_SAVINGS);
  if (refetch_ratio >= c.roi_refetch_ratio_backoff) reasons.emplace_back(detail::BACKOFF_HIGH_REFETCH_RATIO);
  // The net also contains the refetch cost, so without this condition refetches alone could be
  // reported as a poor return on restores.
  if (restore_count > 0) {
    if (restore_cost_ratio >= c.roi_restore_cost_ratio_backoff) reasons.emplace_back(detail::BACKOFF_HIGH_RESTORE_COST_RATIO);
    if (restore_roi_ratio < c.roi_restore_roi_ratio_backoff) reasons.emplace_back(detail::BACKOFF_LOW_RESTORE_ROI_RATIO);
  }

  const std::int64_t recovery_sample_count = reasons.empty() ? sample_count : 0;
  // No bad signal now, but backoff was on before: it stays until the window holds enough samples.
  // With a recovery of 5, 4 good samples keep it on and the fifth releases it. The bad signal
  // count is 0 here although a reason is given.
  if (reasons.empty() && metrics.pruning_backoff_applied && recovery_sample_count < recovery_samples) {
    return {.reasons = {std::string(detail::BACKOFF_RECOVERY_HYSTERESIS)},
            .sample_count = sample_count,
            .bad_signal_count = 0,
            .recovery_sample_count = recovery_sample_count};
  }
  // Counted before the reasons are moved into the result, after which the vector's size could no
  // longer be relied on.
  const auto bad_signal_count = static_cast<std::int64_t>(reasons.size());
  return {.reasons = std::move(reasons),
          .sample_count = sample_count,
          .bad_signal_count = bad_signal_count,
          .recovery_sample_count = recovery_sample_count};
}

// ----------------------------------------------------------------- metrics --

void ExpiredCacheTrimProcessor::_record_metrics(const ProcessorContext& context, std::int64_t tokens_saved,
                                                const PruneStats& stats, const EffectivePrunePolicy& policy) const {
  // Metrics are kept per chat, so a context without a chat id leaves no record.
  if (context.chat_id.empty()) return;
  // A pass with no savings is recorded only if something was deferred or failed. One that replaced
  // messages but saved 0 tokens by the estimate, with nothing held back, leaves no record.
  if (tokens_saved <= 0 && stats.deferred == 0 && stats.offload_failed == 0 && stats.archive_deferred == 0) return;
  const auto metrics = _metrics_registry()->get(context.chat_id);
  if (!metrics) return;

  std::string details;
  details += "Cache TTL prune archived=" + std::to_string(stats.archived);
  details += ", soft_trimmed=" + std::to_string(stats.soft_trimmed);
  details += ", offload_failed=" + std::to_string(stats.offload_failed);
  details += ", archive_written=" + std::to_string(stats.archive_written);
  details += ", archive_reused=" + std::to_string(stats.archive_reused);
  details += ", unmodified_deferred=" + std::to_string(stats.deferred);
  details += ", archive_deferred=" + std::to_string(stats.archive_deferred);
  details += ", archive_deferred_soft_trimmed=" + std::to_string(stats.archive_deferred_soft_trimmed);
  details += ", original_tokens=" + std::to_string(stats.original_tokens);
  // Written as "True" or "False" by hand; std::to_string would turn the flag into 1 or 0.
  details += std::string(", backoff=") + (policy.backoff_applied ? "True" : "False");
  details += ", backoff_reasons=" + velk::py::join(",", policy.backoff_reasons);
  details += ", backoff_samples=" + std::to_string(policy.backoff_sample_count);
  details += ", backoff_bad_signals=" + std::to_string(policy.backoff_bad_signal_count);
  details += ", backoff_recovery_samples=" + std::to_string(policy.backoff_recovery_sample_count);

  // The compression type must match the text _backoff_window filters on, or these records would no
  // longer count as its samples. group_count counts no message twice, because a message is either
  // archived or trimmed in a pass. The thresholds recorded are those the pass really used, after
  // any backoff.
  metrics->record_compression({.tokens_saved = tokens_saved,
                               .compression_type = "cache_ttl_prune",
                               .details = std::move(details),
                               .group_count = stats.archived + stats.soft_trimmed,
                               .archive_count = stats.archived,
                               .soft_trimmed_count = stats.soft_trimmed,
                               .offload_failed_count = stats.offload_failed,
                               .offload_failure_kinds = stats.offload_failure_kinds,
                               .deferred_count = stats.deferred,
                               .deferred_reasons = stats.deferred_reasons,
                               .archive_deferred_count = stats.archive_deferred,
                               .archive_deferred_reasons = stats.archive_deferred_reasons,
                               .archive_deferred_soft_trimmed_count = stats.archive_deferred_soft_trimmed,
                               .archive_deferred_soft_trimmed_reasons = stats.archive_deferred_soft_trimmed_reasons,
                               .original_tokens = stats.original_tokens,
                               .archive_written_count = stats.archive_written,
                               .archive_reused_count = stats.archive_reused,
                               .archive_bytes_written = stats.archive_bytes_written,
                               .archive_bytes_reused = stats.archive_bytes_reused,
                               .backoff_applied = policy.backoff_applied,
                               .backoff_reasons = policy.backoff_reasons,
                               .effective_soft_trim_ratio = policy.soft_trim_ratio,
                               .effective_hard_clear_ratio = policy.hard_clear_ratio,
                               .effective_min_prunable_tokens = policy.min_prunable_tokens,
                               .backoff_sample_count = policy.backoff_sample_count,
                               .backoff_bad_signal_count = policy.backoff_bad_signal_count,
                               .backoff_recovery_sample_count = policy.backoff_recovery_sample_count});
}

}  // namespace velk_agent_harness::agent::context_management::pipeline::processors
