/*
 * Replaces the older middle part of a conversation with a summary written by a chat model, once
 * the estimated tokens pass a share of the window. Two indexes split the list: leading system
 * messages lie before the first, the kept tail starts at the second, and only what lies between is
 * sent to the model. Both methods compute this split, so process called directly on a short
 * conversation changes nothing. The new list is built aside and swapped into the context near the
 * end, so the early returns leave the message list as it was.
 */
#include "velk_agent_harness/agent/context_management/pipeline/processors/summarize_processor.hpp"

#include <exception>
#include <utility>

#include "velk/errors.hpp"
#include "velk/py.hpp"
#include "velk/saturating.hpp"
#include "velk_agent_harness/utils/logger_utils.hpp"
#include "velk_agent_harness/utils/token_estimation.hpp"

namespace velk_agent_harness::agent::context_management::pipeline::processors {

namespace {

velk::Logger& logger() {
  return utils::logger_utils::get_agent_logger(
      "velk_agent_harness.agent.context_management.pipeline.processors.summarize_processor");
}

constexpr std::string_view kPrompt =
    "You summarise the earlier part of a conversation between a user and an AI agent so the agent can "
    "go on without it. Keep the user's goals, decisions, facts learned, file paths and open tasks. "
    "Leave out small talk. Write plain text, at most 30 lines.";

std::size_t leading_system_count(const velk::llm::MessageList& messages) {
  // Stops at the first message of another type, so a system message further on belongs to the part
  // that can be summarised.
  std::size_t n = 0;
  while (n < messages.size() && velk::llm::isinstance<velk::llm::SystemMessage>(messages[n])) ++n;
  return n;
}

std::string transcript(const velk::llm::MessageList& messages, std::size_t from, std::size_t to,
                       std::size_t max_chars) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    const auto& m = messages[i];
    // Content that is not plain text goes in as JSON. Non-ASCII characters stay as they are, since
    // escapes would use up more of max_chars.
    std::string text = m->content_is_text() ? m->text() : velk::py::json_dumps(m->content, {.ensure_ascii = false});
    // Appended piece by piece: `"[" + ...` trips a false -Wrestrict in GCC 12 at -O3.
    out += '[';
    out += velk::py::upper(std::string(m->type()));
    out += "]: ";
    out += text;
    out += '\n';
  }
  const std::size_t chars = velk::py::len(out);
  // Cuts from the front, so the newest text survives: 70000 characters with a limit of 60000 start
  // at character 10000, which may be in the middle of a message.
  if (chars > max_chars) out = velk::py::slice(out, static_cast<std::int64_t>(chars - max_chars));
  return out;
}

}  // namespace

velk::Awaitable<bool> SummarizeProcessor::should_process(ContextPtr ctx) {
  if (!config.enabled || !(ctx->summarizer_llm || ctx->llm)) co_return false;
  const auto& messages = *ctx->messages;
  // Settles the cheap question first, so tokens are counted only when there is something to
  // summarise.
  if (leading_system_count(messages) >= kept_tail_start(messages, config.keep_recent_messages)) co_return false;
  const auto total = token_estimator_of(*ctx)->messages_tokens(messages);
  // The comparison is strict: with a window of 100000 and a ratio of 0.9, 90000 tokens do not
  // trigger a summary and 90001 do.
  co_return static_cast<double>(total) >
      config.trigger_ratio * static_cast<double>(effective_max_context_tokens(config.max_context_tokens));
}

velk::Awaitable<ContextPtr> SummarizeProcessor::process(ContextPtr ctx) {
  auto llm = ctx->summarizer_llm ? ctx->summarizer_llm : ctx->llm;
  const velk::llm::MessageList& old = *ctx->messages;
  const std::size_t head = leading_system_count(old);
  const std::size_t tail = kept_tail_start(old, config.keep_recent_messages);
  if (!llm || head >= tail) co_return ctx;

  velk::llm::MessageList request;
  request.push_back(velk::llm::system(std::string(kPrompt)));
  request.push_back(velk::llm::human(transcript(old, head, tail, config.max_input_chars)));
  const velk::Outcome<std::shared_ptr<velk::llm::AIMessage>> called =
      co_await velk::settle(velk::with_timeout(llm->ainvoke(std::move(request)), config.model_timeout));
  if (!called.ok()) {
    logger().warningf("Summary failed, context left as it was: %s", velk::error_message(called.error));
    co_return ctx;
  }
  const std::shared_ptr<velk::llm::AIMessage>& reply = *called.value;
  // A null reply and a reply of whitespace both end up as the empty string, so the one check below
  // covers them.
  const std::string summary = reply ? velk::py::strip(reply->text()) : std::string();
  if (summary.empty()) {
    logger().warning("Summary was empty, context left as it was");
    co_return ctx;
  }

  const auto estimator = token_estimator_of(*ctx);
  const std::int64_t before = estimator->messages_tokens(*ctx->messages);
  auto fresh = std::make_shared<velk::llm::MessageList>(ctx->messages->begin(),
                                                        ctx->messages->begin() + static_cast<std::ptrdiff_t>(head));
  fresh->push_back(velk::llm::human(std::string(SUMMARY_MESSAGE_PREFIX) + summary));
  // Must run before the tail is added, because the current size is the position right after the
  // summary.
  place_prepared_recall(*ctx, *fresh, fresh->size());
  fresh->insert(fresh->end(), ctx->messages->begin() + static_cast<std::ptrdiff_t>(tail), ctx->messages->end());
  const std::int64_t after = estimator->messages_tokens(*fresh);
  ctx->messages = std::move(fresh);
  // Counts only a real reduction: 95000 before and 20000 after add 75000, while a list that did
  // not shrink leaves the counter alone. The addition saturates instead of overflowing.
  if (before > after) ctx->tokens_saved = velk::saturating_add(ctx->tokens_saved, before - after);
  co_return ctx;
}

}  // namespace velk_agent_harness::agent::context_management::pipeline::processors
