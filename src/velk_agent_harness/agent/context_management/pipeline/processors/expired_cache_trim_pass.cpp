// The trim pass: its per-message step, the flush of its archives, and the
// archiving of one tool result with the reuse of earlier archives.
#include "velk_agent_harness/agent/context_management/pipeline/processors/expired_cache_trim_processor.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "velk/errors.hpp"
#include "velk/py.hpp"
#include "velk/saturating.hpp"
#include "velk/time.hpp"
#include "velk_agent_harness/agent/context_management/infra/cache_break_detector.hpp"
#include "velk_agent_harness/agent/context_management/infra/tool_output_persister.hpp"
#include "velk_agent_harness/utils/logger_utils.hpp"
#include "velk_agent_harness/utils/token_estimation.hpp"

namespace velk_agent_harness::agent::context_management::pipeline::processors {

namespace {

namespace te = velk_agent_harness::utils::token_estimation;
using velk::Json;
using velk::llm::MessageList;
using velk::llm::ToolMessage;

velk::Logger& logger() {
  static velk::Logger& l = utils::logger_utils::get_agent_logger(
      "velk_agent_harness.agent.context_management.pipeline.processors.expired_cache_trim_processor");
  return l;
}

// Awaits one offload and reads its raw result; either step may throw.
velk::Awaitable<ContextOffloadResult> awaited_offload(velk::Awaitable<Json> offload) {
  const Json raw = co_await std::move(offload);
  co_return infra::normalize_context_offload_result(raw);
}

// The share of the context window that `total` tokens fill; 0 without a window.
double ratio_of(std::int64_t total, std::int64_t max_context_tokens) {
  // A ratio of 0 stays below any positive threshold, so without a window neither archiving nor
  // soft trimming starts unless a threshold is 0 or less.
  return max_context_tokens > 0 ? static_cast<double>(total) / static_cast<double>(max_context_tokens) : 0.0;
}

}  // namespace

// ------------------------------------------------------------------- pass --

struct ExpiredCacheTrimProcessor::PassState {
  // Borrowed from the ContextPtr that process holds in its own coroutine frame, so it stays valid
  // while the pass is suspended.
  ProcessorContext& context;
  // Every replacement goes into this copy; the context's list and messages stay untouched.
  std::shared_ptr<MessageList> messages;
  const std::shared_ptr<const te::TokenEstimator> estimator;
  const std::shared_ptr<const velk::time::Clock> clock;
  const EffectivePrunePolicy policy;
  // Monotonic seconds. Both wall-time checks, the one in the loop and the one in
  // _archive_budget_decision, measure from this moment.
  const double started_at;
  // The list's estimate is a sum over its messages, so it is kept as a running
  // total: each replacement subtracts the old message's estimate and adds the new one's.
  std::int64_t total_tokens = 0;
  // Follows total_tokens after each replacement. Later messages are therefore judged against the
  // already smaller context, and may be spared once it drops below a threshold.
  double ratio = 0.0;
  PruneStats stats = {};
  // Sum of the content size estimates of archives newly written in this pass, not of the stored
  // sizes the offload reports.
  std::int64_t offload_bytes_used = 0;
  // The archives of this pass are flushed to disk together at its end,
  // before any placeholder naming one leaves it.
  infra::PersistBatch batch = {};
};

// Works on a copy of the list and hands it to the context only after the archives are flushed, so
// an exception on the way leaves the context's messages and savings as they were. It does not
// check whether the cache has expired; should_process does that.
velk::Awaitable<ContextPtr> ExpiredCacheTrimProcessor::process(ContextPtr ctx) {
  // An emergency overrides cache preservation. The emergency test, which estimates the whole list,
  // runs only when preservation asks to skip.
  if (_should_skip_for_cache_preservation(*ctx) && !_is_emergency_prune(*ctx)) co_return ctx;

  auto messages = std::make_shared<MessageList>(*ctx->messages);
  auto estimator = token_estimator_of(*ctx);
  auto clock = clock_of(*ctx);
  const std::int64_t before_tokens = _estimate_messages_tokens_for_pruning(*messages, estimator.get());
  EffectivePrunePolicy policy = _effective_policy(*ctx);

  const auto first_human = find_first_human_index(*messages);
  const std::size_t cutoff = find_assistant_cutoff(*messages, _config->keep_last_assistant_turns);
  // Without a human message the start is the list's length and the loop has nothing to visit. The
  // same happens when the cutoff lies at or before the first human message.
  const std::size_t prune_start = first_human ? *first_human : messages->size();

  // Read before the clock is moved into the pass below; after that the local pointer is empty.
  const double started_at = clock->monotonic_seconds();
  PassState pass{.context = *ctx,
                 .messages = std::move(messages),
                 .estimator = std::move(estimator),
                 .clock = std::move(clock),
                 .policy = std::move(policy),
                 .started_at = started_at,
                 .total_tokens = before_tokens,
                 .ratio = ratio_of(before_tokens, _max_context_tokens)};

  for (std::size_t i = prune_start; i < cutoff; ++i) {
    // A limit of 0 or less switches this check off. With a limit of 50, a start at 10.00 s and a
    // reading of 10.08 s, 80 ms have gone by and the loop stops. The check comes before each
    // message, so one already being archived is finished first.
    if (_config->max_prune_wall_ms > 0) {
      const double elapsed_ms = (pass.clock->monotonic_seconds() - started_at) * 1000.0;
      if (elapsed_ms >= _config->max_prune_wall_ms) {
        // Counted once for the whole remaining range, not once for each message left unvisited.
        pass.stats.record_deferred("wall_time_budget");
        break;
      }
    }
    co_await _prune_message(pass, i);
  }

  // Must come before the list is handed to the context: a failed flush throws from here, and no
  // placeholder then points at an archive that did not reach the disk.
  co_await _flush_archives(pass.batch);

  const PruneStats& stats = pass.stats;
  if (stats.soft_trimmed > 0 || stats.archived > 0) {
    // A replacement has fewer characters, yet its token estimate can be higher, for instance when
    // the old text was counted by length and the new one by the estimator. Such a pass reports 0
    // saved, not a negative figure.
    const std::int64_t tokens_saved = std::max<std::int64_t>(0, before_tokens - pass.total_tokens);
    ctx->messages = std::move(pass.messages);
    ctx->tokens_saved = velk::saturating_add(ctx->tokens_saved, tokens_saved);
    _record_metrics(*ctx, tokens_saved, stats, pass.policy);
    // Only a pass that replaced something reports a compaction. The detector may be null.
    if (const auto detector = _detector()) detector->notify_compaction();
    logger().warningf("[CacheTtlPrune] soft_trimmed=%d, archived=%d, offload_failed=%d, archive_deferred=%d, %d tokens saved",
                      stats.soft_trimmed, stats.archived, stats.offload_failed, stats.archive_deferred, tokens_saved);
  } else if (stats.deferred > 0 || stats.offload_failed > 0 || stats.archive_deferred > 0) {
    // A pass that was held back but changed nothing still leaves a record. With 0 tokens saved it
    // does not become a sample in _backoff_window.
    _record_metrics(*ctx, 0, stats, pass.policy);
  }
  co_return ctx;
}

// Handles one message in two stages. Above the hard-clear ratio it tries to archive the content
// and put a placeholder in its place; if that does not happen, it falls back to a head-and-tail
// trim above the soft-trim ratio. A message is replaced at most once, since a successful archive
// returns before the trim.
velk::Awaitable<void> ExpiredCacheTrimProcessor::_prune_message(PassState& pass, std::size_t index) {
  // Hold the message itself: the slot in the list is replaced below.
  const auto tool = std::dynamic_pointer_cast<const ToolMessage>((*pass.messages)[index]);
  if (!tool) co_return;
  const std::string tool_name = _tool_name_of(*tool);
  // Three outcomes follow from the mode: protect leaves the message alone, allow permits archiving
  // and trimming, and any other mode permits trimming only.
  const std::string prune_mode = _protection->prune_mode(tool_name);
  if (prune_mode == infra::PRUNE_MODE_PROTECT) co_return;
  if (!tool->content.is_string() && !tool->content.is_array()) co_return;
  // A text is read in place (`tool` holds the message while its slot is
  // replaced); only a list is written out as text.
  std::string listed;
  if (tool->content.is_array()) listed = content_to_text(tool->content);
  // Binds to the message's own string or to `listed`, without copying a large text. Both outlive
  // the co_await below.
  const std::string& content = tool->content.is_string() ? tool->content.get_ref<const std::string&>() : listed;
  if (content.empty()) co_return;

  PruneStats& stats = pass.stats;
  // A replacement must be shorter than what it replaces, or the pass would grow the context.
  const std::size_t content_chars = velk::py::len(content);
  // Stays empty unless a budget refuses the archive. The end of the method uses it to tell a
  // refusal from a failed offload.
  std::string archive_deferred_reason;
  // The cheap tests come first; the last one renders a placeholder, so it runs only when the mode
  // and the ratio already permit archiving.
  if (prune_mode == infra::PRUNE_MODE_ALLOW && pass.ratio >= pass.policy.hard_clear_ratio &&
      _placeholder_may_be_shorter(tool_name, content, content_chars)) {
    const std::int64_t content_bytes = _estimate_content_bytes_for_budget(content);
    const ArchiveBudgetDecision budget = _archive_budget_decision(
        {.stats = stats, .offload_bytes_used = pass.offload_bytes_used, .content_bytes = content_bytes,
         .started_at = pass.started_at, .clock = pass.clock.get()});
    if (!budget.allowed) {
      archive_deferred_reason = budget.reason;
      stats.record_archive_deferred(archive_deferred_reason);
    } else {
      const TryArchiveOptions attempt_options{
          .msg = *tool, .content = content, .context = pass.context, .batch = &pass.batch};
      const ArchiveAttempt attempt = co_await _try_archive_tool_message(attempt_options);
      // The earlier length check left out the path and the token figure, so the finished
      // placeholder is measured again. Both lengths are in characters, not bytes.
      if (attempt.archived && velk::py::len(attempt.replacement_content) < content_chars) {
        _replace_in_pass(pass, index, *tool, attempt.replacement_content);
        stats.archived += 1;
        // A stored size of 0 is taken as not reported, and the estimate stands in for it in the
        // statistics.
        const std::int64_t bytes = attempt.stored_bytes != 0 ? attempt.stored_bytes : content_bytes;
        if (attempt.offload_reused) {
          stats.archive_reused += 1;
          stats.archive_bytes_reused += bytes;
        } else {
          stats.archive_written += 1;
          stats.archive_bytes_written += bytes;
          // A reused archive spends none of the byte budget, but it has raised stats.archived and
          // so uses up a place in the archive count budget.
          pass.offload_bytes_used += content_bytes;
        }
        // Measures the text before replacement, so original_tokens covers only messages that were
        // really archived or trimmed.
        stats.original_tokens += _estimate_text_tokens_for_pruning(content, pass.estimator.get());
        co_return;
      }
      if (attempt.archived) {
        // Only the archive path made the placeholder too long: the message stays whole and
        // counts nothing, but an archive written still spends the pass's byte budget.
        if (!attempt.offload_reused) pass.offload_bytes_used += content_bytes;
      } else {
        // An absent or empty kind is counted as temporary, which keeps the empty key out of the
        // failure tally.
        const bool has_kind = attempt.failure_kind && !attempt.failure_kind->empty();
        stats.record_offload_failure(has_kind ? *attempt.failure_kind
                                              : std::string(infra::OFFLOAD_FAILURE_TEMPORARY));
      }
    }
  }

  // Reached when archiving was not tried, was refused by a budget, failed, or gave a placeholder
  // that was too long. The trim works on the text form, so a trimmed list becomes a plain text
  // content.
  std::optional<std::string> trimmed = _soft_trim_replacement(content);
  if (trimmed && velk::py::len(*trimmed) >= content_chars) trimmed.reset();
  if (pass.ratio >= pass.policy.soft_trim_ratio && trimmed) {
    _replace_in_pass(pass, index, *tool, std::move(*trimmed));
    stats.soft_trimmed += 1;
    stats.original_tokens += _estimate_text_tokens_for_pruning(content, pass.estimator.get());
    // Each budget refusal ends in one of two tallies: here if the message was trimmed after all,
    // or under deferred below if it stays whole. The deferred counter also includes the loop's own
    // wall-time stop, so it can exceed the refusals that left a message whole.
    if (!archive_deferred_reason.empty()) stats.record_archive_deferred_soft_trimmed(archive_deferred_reason);
  } else if (!archive_deferred_reason.empty()) {
    stats.record_deferred(archive_deferred_reason);
  }
}

void ExpiredCacheTrimProcessor::_replace_in_pass(PassState& pass, std::size_t index, const ToolMessage& msg,
                                                 std::string content) const {
  auto replacement = replace_tool_content(msg, std::move(content));
  pass.total_tokens += _estimate_message_tokens_for_pruning(*replacement, pass.estimator.get()) -
                       _estimate_message_tokens_for_pruning(msg, pass.estimator.get());
  (*pass.messages)[index] = std::move(replacement);
  pass.ratio = ratio_of(pass.total_tokens, _max_context_tokens);
}

// On a failed sync, the results remembered for this batch are forgotten before the error is
// rethrown. Otherwise a later pass would find them in the cache and build placeholders for
// archives that may not exist.
velk::Awaitable<void> ExpiredCacheTrimProcessor::_flush_archives(infra::PersistBatch& batch) {
  if (batch.pending() == 0) co_return;
  // Taken before the sync, which empties the batch.
  const std::vector<std::string> flushed_keys = _offload_results.keys_in(batch);
  std::exception_ptr flush_error;
  try {
    co_await batch.sync();
  } catch (...) {
    flush_error = std::current_exception();
  }
  if (flush_error) {
    for (const auto& key : flushed_keys) _offload_results.forget(key);
    std::rethrow_exception(flush_error);
  }
}


// --------------------------------------------------------------- archiving --

ArchiveBudgetDecision ExpiredCacheTrimProcessor::_archive_budget_decision(const ArchiveBudgetOptions& options) const {
  // The budgets are asked in a fixed order, time, count, then bytes, and the first that refuses
  // gives the reason. A message over several budgets is thus tallied under one key.
  const CacheTtlPruneConfig& c = *_config;
  if (c.max_prune_wall_ms > 0) {
    // The fallback clock is for callers that pass none. started_at must come from the same clock,
    // or the difference means nothing.
    const double now = options.clock ? options.clock->monotonic_seconds() : velk::time::monotonic_seconds();
    const double elapsed_ms = (now - options.started_at) * 1000.0;
    if (elapsed_ms >= c.max_prune_wall_ms) return {.allowed = false, .reason = "wall_time_budget"};
  }
  // A negative limit means no limit, while 0 refuses every archive. With a limit of 2, the third
  // archive is refused.
  if (c.max_archives_per_pass >= 0 && options.stats.archived >= c.max_archives_per_pass)
    return {.allowed = false, .reason = "archive_count_budget"};
  // Reaching the limit exactly is still allowed: with a limit of 1000 and 700 used, a content of
  // 300 bytes passes and one of 301 is refused. A negative limit switches the check off.
  if (c.max_offload_bytes_per_pass >= 0 &&
      options.offload_bytes_used + options.content_bytes > c.max_offload_bytes_per_pass)
    return {.allowed = false, .reason = "offload_bytes_budget"};
  return {.allowed = true};
}

// Looks for an earlier archive of the same content, else runs the offload callback, remembers a
// success, starts a summary and builds the placeholder. Failures of the offload come back as an
// attempt with a failure kind, not as an exception, so the pass can go on to trim the message.
velk::Awaitable<ArchiveAttempt> ExpiredCacheTrimProcessor::_try_archive_tool_message(TryArchiveOptions options) {
  // Tested before the cache, so without a callback not even an earlier archive is reused.
  if (!_on_prune_offload) co_return ArchiveAttempt{.archived = false, .failure_kind = "unsupported"};
  const ToolMessage& msg = options.msg;
  const std::string& content = options.content;
  const ProcessorContext& context = options.context;
  const std::string tool_name = _tool_name_of(msg);
  const std::string scope_id = context.chat_id;
  const auto estimator = token_estimator_of(context);

  std::optional<std::string> key;
  // Results are looked up and remembered only within a chat. Without a chat id the key stays empty
  // and each attempt goes to the callback.
  if (!scope_id.empty()) {
    key = _offload_cache_key({.msg = msg, .tool_name = tool_name, .content = content, .context = context});
    if (key) {
      if (const auto cached = _offload_results.get(*key)) {
        const ContextOffloadResult& earlier = cached->result;
        // The earlier archive may have been left to a batch when it was remembered. Naming it to
        // this pass's batch makes it part of what is pending before the new placeholder is used.
        if (options.batch != nullptr && cached->left_to_batch) options.batch->add_named(earlier.path);
        // A cache hit calls neither the offload callback nor the summary service. Path and sizes
        // come from the earlier result; the token and character figures are computed from the
        // current content.
        co_return _build_archive_attempt({.tool_name = tool_name,
                                          .archive_path = earlier.path,
                                          .content = content,
                                          .offload_reused = true,
                                          .original_bytes = earlier.original_bytes,
                                          .stored_bytes = earlier.stored_bytes,
                                          .estimator = estimator.get()});
      }
    }
  }

  infra::ContextOffloadRequest request;
  request.content = content;
  request.tool_name = tool_name;
  request.scope_id = scope_id;
  request.batch = options.batch;
  // Started inside settle, so a callback that throws before it awaits is
  // settled as well.
  auto offload = [&] { return awaited_offload(_on_prune_offload(std::move(request))); };
  const velk::Outcome<ContextOffloadResult> offloaded = co_await velk::settle(offload);
  if (!offloaded.ok()) {
    logger().warningf("[CacheTtlPrune] offload failed for tool=%s: %s", tool_name,
                      velk::error_message(offloaded.error));
    co_return ArchiveAttempt{.archived = false, .failure_kind = std::string(infra::OFFLOAD_FAILURE_TEMPORARY)};
  }
  const ContextOffloadResult& result = *offloaded.value;

  // A refusal is an ordinary result, unlike the exception handled above. It is logged only if it
  // carries a message, but it is returned as a failure either way.
  if (!result.succeeded) {
    if (result.message && !result.message->empty()) {
      const Json kind = result.failure_kind ? Json(*result.failure_kind) : Json(nullptr);
      logger().warningf("[CacheTtlPrune] offload denied for tool=%s kind=%s: %s", tool_name, kind, *result.message);
    }
    const bool has_kind = result.failure_kind && !result.failure_kind->empty();
    co_return ArchiveAttempt{.archived = false,
                             .failure_kind = has_kind ? *result.failure_kind
                                                      : std::string(infra::OFFLOAD_FAILURE_TEMPORARY)};
  }
  // A placeholder that names no archive could never be restored.
  if (result.path.empty()) {
    logger().warningf("[CacheTtlPrune] offload failed for tool=%s: %s", tool_name,
                      "the offload reported success without an archive path");
    co_return ArchiveAttempt{.archived = false, .failure_kind = std::string(infra::OFFLOAD_FAILURE_TEMPORARY)};
  }

  // Remembered before the summary is handed out, so a failing summary never
  // makes a later pass archive the same content again.
  if (key) _offload_results.remember(*key, result, options.batch != nullptr && options.batch->holds(result.path));

  // Runs for each successful offload, including one the callback reports as reused; only a hit in
  // this processor's own cache has returned before this point.
  if (_archive_summary_service) {
    const Json* runnable = context.metadata.find("runnable_config");
    auto dispatch = [&] {
      _archive_summary_service->dispatch(
          {.tool_name = tool_name,
           .content = content,
           .archive_path = result.path,
           .chat_id = context.chat_id,
           .summarizer_llm = context.summarizer_llm ? context.summarizer_llm : context.llm,
           .tool_call_id = msg.tool_call_id,
           .runnable_config = runnable != nullptr && runnable->is_object() ? std::optional<Json>(*runnable)
                                                                             : std::nullopt});
    };
    const velk::Outcome<void> dispatched = velk::settle_call(dispatch);
    if (!dispatched.ok()) {
      // The summary only enriches the archive: its failure never ends the pass.
      logger().warningf("[CacheTtlPrune] archive summary dispatch failed for tool=%s: %s", tool_name,
                        velk::error_message(dispatched.error));
    }
  }

  co_return _build_archive_attempt({.tool_name = tool_name,
                                    .archive_path = result.path,
                                    .content = content,
                                    .offload_reused = result.reused,
                                    .original_bytes = result.original_bytes,
                                    .stored_bytes = result.stored_bytes,
                                    .estimator = estimator.get()});
}

// Tool name, call id and content all go into the key along with the chat. An empty result means
// the offload is neither looked up nor remembered.
std::optional<std::string> ExpiredCacheTrimProcessor::_offload_cache_key(const OffloadCacheKeyOptions& options) const {
  return OffloadResultCache::key(options.context.chat_id, options.tool_name, options.msg.tool_call_id, options.content);
}

// Hands out the result alone, without the mark that tells whether the archive was left to a batch.
std::optional<ContextOffloadResult> ExpiredCacheTrimProcessor::_get_cached_offload_result(const std::string& cache_key) {
  auto cached = _offload_results.get(cache_key);
  if (!cached) return std::nullopt;
  return std::move(cached->result);
}

void ExpiredCacheTrimProcessor::_remember_successful_offload(const std::string& cache_key,
                                                             const ContextOffloadResult& offload_result) {
  _offload_results.remember(cache_key, offload_result);
}

// Spares an offload whose placeholder could not shorten the message anyway. If the shortest form
// takes 250 characters, a content of 200 is rejected here, before any budget is asked or spent,
// and only the soft trim remains.
bool ExpiredCacheTrimProcessor::_placeholder_may_be_shorter(std::string_view tool_name, std::string_view content,
                                                            std::size_t content_chars) {
  // Rendered without the archive path and with 0 tokens, the placeholder is never longer than the
  // real one: the path and the token figure only add characters.
  const std::string shortest = build_archived_placeholder({.tool_name = std::string(tool_name),
                                                           .archive_path = "",
                                                           .content = content,
                                                           .original_tokens = 0,
                                                           .original_chars = static_cast<std::int64_t>(content_chars)});
  return velk::py::len(shortest) < content_chars;
}

// Reports success whatever the placeholder's length; _prune_message decides whether it is short
// enough to use.
ArchiveAttempt ExpiredCacheTrimProcessor::_build_archive_attempt(const BuildArchiveAttemptOptions& options) const {
  std::string placeholder = build_archived_placeholder(
      {.tool_name = options.tool_name,
       .archive_path = options.archive_path,
       .content = options.content,
       .original_tokens = _estimate_text_tokens_for_pruning(options.content, options.estimator),
       .original_chars = static_cast<std::int64_t>(velk::py::len(options.content))});
  return ArchiveAttempt{.archived = true,
                        .replacement_content = std::move(placeholder),
                        .offload_reused = options.offload_reused,
                        .original_bytes = options.original_bytes,
                        .stored_bytes = options.stored_bytes};
}

std::optional<std::string> ExpiredCacheTrimProcessor::_soft_trim_replacement(std::string_view content) const {
  return soft_trim_content(content, *_config);
}

}  // namespace velk_agent_harness::agent::context_management::pipeline::processors
