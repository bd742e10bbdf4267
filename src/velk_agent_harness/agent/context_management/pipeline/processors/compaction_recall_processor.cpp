/*
 * Prepares a recall message ahead of a compaction step and leaves it in the context's metadata.
 * should_process asks the compaction processors in turn whether they would act and stores the
 * first match as the tier. process() reads the tier back, builds a request with the token pressure
 * and goal hint, awaits the callback and stores what it returns. The metadata is what links the
 * two calls, and the stored message also stops a second preparation for the same context.
 */
#include "velk_agent_harness/agent/context_management/pipeline/processors/compaction_recall_processor.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "velk/errors.hpp"
#include "velk_agent_harness/utils/logger_utils.hpp"

namespace velk_agent_harness::agent::context_management::pipeline::processors {

namespace {

// Written by should_process and read by process(), so both have to use this same key.
constexpr std::string_view kTierKey = "pre_compact_tier";
constexpr std::string_view kDebtKey = "compaction_debt_pending";

velk::Logger& logger() {
  return utils::logger_utils::get_agent_logger(
      "velk_agent_harness.agent.context_management.pipeline.processors.compaction_recall_processor");
}

// Whether a recall message was already prepared: any value but none, where a
// JSON null and a null host object both count as none.
bool recall_prepared(const Metadata& metadata) {
  return metadata.contains(infra::PRE_COMPACT_MESSAGE_METADATA_KEY) &&
         !metadata.holds_none(infra::PRE_COMPACT_MESSAGE_METADATA_KEY);
}


}  // namespace

CompactionRecallProcessor::CompactionRecallProcessor(CompactionRecallProcessorOptions options)
    : _compress_processor(std::move(options.compress_processor)),
      _summarize_processor(std::move(options.summarize_processor)),
      _session_notes_processor(std::move(options.session_notes_processor)),
      _on_pre_compact(std::move(options.on_pre_compact)) {
  // Tests the members, because the pointers in options have been moved from by now. A null session
  // notes processor is allowed and is skipped when the tier is resolved.
  if (!_compress_processor) throw velk::ValueError("CompactionRecallProcessor needs a compress_processor");
  if (!_summarize_processor) throw velk::ValueError("CompactionRecallProcessor needs a summarize_processor");
}

velk::Awaitable<bool> CompactionRecallProcessor::should_process(ContextPtr ctx) {
  if (!_on_pre_compact) co_return false;
  // The cheap checks come before the tier, whose resolution may await up to three other
  // processors.
  if (recall_prepared(ctx->metadata)) co_return false;
  std::optional<std::string> tier = co_await _resolve_compaction_tier(ctx);
  if (!tier) co_return false;
  ctx->metadata.set(kTierKey, *tier);
  co_return true;
}

velk::Awaitable<std::optional<std::string>> CompactionRecallProcessor::_resolve_compaction_tier(ContextPtr ctx) {
  const Json* debt = ctx->metadata.find(kDebtKey);
  // Only a boolean true counts; the number 1 or the text "true" does not. A pending debt settles
  // the tier without asking any processor.
  if (debt && debt->is_boolean() && debt->get<bool>()) co_return "debt_pending";
  if (co_await _compress_processor->should_process(ctx)) co_return "compress";
  if (_session_notes_processor) {
    if (co_await _session_notes_processor->should_process(ctx)) co_return "session_notes";
  }
  if (co_await _summarize_processor->should_process(ctx)) co_return "summarize";
  co_return std::nullopt;
}

velk::Awaitable<ContextPtr> CompactionRecallProcessor::process(ContextPtr ctx) {
  if (!_on_pre_compact) co_return ctx;

  std::string tier = "compress";
  if (const Json* value = ctx->metadata.find(kTierKey); value && value->is_string()) tier = value->get<std::string>();
  const std::int64_t total_tokens = token_estimator_of(*ctx)->messages_tokens(*ctx->messages);
  const std::int64_t max_tokens = effective_max_context_tokens(_compress_processor->config.max_context_tokens);
  // Both numbers are converted before dividing, since integer division would drop the fraction:
  // 90000 of 120000 tokens gives 0.75, and 150000 of 120000 is capped at 1.0.
  const double pressure_ratio =
      max_tokens > 0 ? std::min(static_cast<double>(total_tokens) / static_cast<double>(max_tokens), 1.0) : 0.0;

  infra::PreCompactRequest request;
  request.messages = ctx->messages;
  request.chat_id = ctx->chat_id;
  request.user_id = ctx->user_id;
  request.compaction_tier = tier;
  request.token_pressure_ratio = pressure_ratio;
  request.user_goal_hint = _extract_user_goal_hint(*ctx);

  // Started inside settle, so a callback that throws before it awaits is
  // settled as well.
  auto recall = [&] { return _on_pre_compact(std::move(request)); };
  // The lambda moves the request out, so it can run only once and the request must not be read
  // afterwards.
  const velk::Outcome<std::shared_ptr<infra::PreCompactInjection>> recalled = co_await velk::settle(recall);
  if (!recalled.ok()) {
    logger().warningf("[PreCompact] callback failed (non-blocking): %s", velk::error_message(recalled.error));
    co_return ctx;
  }
  std::shared_ptr<infra::PreCompactInjection> injection = *recalled.value;
  // Without an injection nothing is stored, so a later should_process on this context may lead to
  // another recall.
  if (!injection) co_return ctx;
  if (!injection->message) throw velk::ValueError("the pre-compact injection has no message");

  // This entry is the one recall_prepared looks for.
  ctx->metadata.set_object(infra::PRE_COMPACT_MESSAGE_METADATA_KEY, injection->message);
  ctx->metadata.set_object(infra::PRE_COMPACT_INJECTION_METADATA_KEY, injection);
  // Logs the tier named by the injection, not the one sent in the request, and at most 80
  // characters of the query.
  logger().infof("[PreCompact] prepared recall inject | tier=%s recalled=%d tokens~=%d query=%.80s",
                 injection->compaction_tier, static_cast<std::int64_t>(injection->recalled_ids.size()),
                 injection->token_estimate, injection->query);
  co_return ctx;
}

}  // namespace velk_agent_harness::agent::context_management::pipeline::processors
