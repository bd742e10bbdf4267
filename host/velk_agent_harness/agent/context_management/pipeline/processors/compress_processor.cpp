/*
 * Frees context by swapping bulky old tool results for short notes while the newest messages stay
 * whole. The processor estimates the list, finds where the kept tail starts, edits a copy before
 * that point, adds the prepared recall there and then hands the copy to the context. A metadata
 * flag tells other compaction steps that the recall is already placed. The goal hint reads the
 * same message list but changes nothing.
 */
#include "velk_agent_harness/agent/context_management/pipeline/processors/compress_processor.hpp"

#include <utility>

#include "velk/py.hpp"
#include "velk/saturating.hpp"
#include "velk_agent_harness/agent/context_management/strategies/filter.hpp"
#include "velk_agent_harness/utils/token_estimation.hpp"

namespace velk_agent_harness::agent::context_management::pipeline::processors {

using velk::llm::isinstance;
using velk::llm::ToolMessage;

namespace {
constexpr std::int64_t kGoalHintChars = 300;
}  // namespace

std::int64_t effective_max_context_tokens(std::optional<std::int64_t> max_context_tokens) {
  return max_context_tokens && *max_context_tokens != 0 ? *max_context_tokens : DEFAULT_MAX_CONTEXT_TOKENS;
}

std::size_t kept_tail_start(const velk::llm::MessageList& messages, std::size_t keep_recent) {
  // With 14 messages and 10 to keep, the start is 4; if 4 and 3 are tool results, it moves back to
  // 2. The comparison avoids unsigned wrap on short lists, and a keep_recent of 0 gives the end of
  // the list, which the loop's bound check must not read.
  std::size_t start = messages.size() > keep_recent ? messages.size() - keep_recent : 0;
  while (start > 0 && start < messages.size() && isinstance<ToolMessage>(messages[start])) --start;
  return start;
}

bool place_prepared_recall(ProcessorContext& ctx, velk::llm::MessageList& messages, std::size_t at) {
  auto recall = ctx.metadata.get_object<velk::llm::BaseMessage>(infra::PRE_COMPACT_MESSAGE_METADATA_KEY);
  if (!recall) return false;
  const Json* applied = ctx.metadata.find(PRE_COMPACT_APPLIED_METADATA_KEY);
  // Only a boolean true counts as placed; an entry of another type does not block the insertion.
  if (applied && applied->is_boolean() && applied->get<bool>()) return false;
  messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(std::min(at, messages.size())), recall);
  // Set after the insertion, so if that throws, a later step can still place the recall.
  ctx.metadata.set(PRE_COMPACT_APPLIED_METADATA_KEY, true);
  return true;
}

velk::Awaitable<bool> CompressProcessor::should_process(ContextPtr ctx) {
  if (!config.enabled) co_return false;
  const auto total = token_estimator_of(*ctx)->messages_tokens(*ctx->messages);
  // The comparison is strict: with the defaults the threshold is 0.8 * 128000 = 102400, and a
  // total of exactly 102400 does not trigger.
  co_return static_cast<double>(total) >
      config.trigger_ratio * static_cast<double>(effective_max_context_tokens(config.max_context_tokens));
}

velk::Awaitable<ContextPtr> CompressProcessor::process(ContextPtr ctx) {
  // A reference into the list the context holds now; it must not be used once ctx->messages is
  // replaced below, since that may free the list.
  const velk::llm::MessageList& old = *ctx->messages;
  const auto estimator = token_estimator_of(*ctx);
  const std::int64_t before = estimator->messages_tokens(old);
  const std::size_t tail = kept_tail_start(old, config.keep_recent_messages);
  // Copies the pointers, not the messages. Results are replaced one for one, so `tail` is still
  // the right insertion index afterwards.
  auto fresh = std::make_shared<velk::llm::MessageList>(old);
  for (std::size_t i = 0; i < tail; ++i) {
    const auto& m = old[i];
    if (!isinstance<ToolMessage>(m) || !m->content_is_text()) continue;
    const std::string& text = m->content.get_ref<const std::string&>();
    if (velk::py::contains(text, strategies::LARGE_OUTPUT_MARKER)) continue;
    const std::int64_t tokens = estimator->text_tokens(text);
    if (tokens <= config.min_result_tokens) continue;
    const std::string tool = m->name.empty() ? std::string("a tool") : "tool " + velk::py::repr(m->name);
    (*fresh)[i] = m->model_copy("[compressed: an earlier result of " + tool + " (about " + std::to_string(tokens) +
                                " tokens) was removed to free context]");
  }
  place_prepared_recall(*ctx, *fresh, tail);
  const std::int64_t after = estimator->messages_tokens(*fresh);
  ctx->messages = std::move(fresh);
  // `after` includes the recall, so the saving is net: 5000 tokens removed and a 600-token recall
  // add 4400. If the recall outweighs the cuts, the total stays unchanged instead of shrinking.
  if (before > after) ctx->tokens_saved = velk::saturating_add(ctx->tokens_saved, before - after);
  co_return ctx;
}

infra::UserGoalHint _extract_user_goal_hint(const ProcessorContext& ctx) {
  const auto& messages = *ctx.messages;
  // Walks from the newest message back; a human message holding only an image yields no text, so
  // the search goes on to an older one.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!isinstance<velk::llm::HumanMessage>(*it)) continue;
    std::string text;
    const Json& content = (*it)->content;
    if (content.is_string()) {
      text = content.get<std::string>();
    } else if (content.is_array()) {
      std::vector<std::string> parts;
      for (const auto& block : content) {
        if (block.is_string()) {
          parts.push_back(block.get<std::string>());
        } else if (block.is_object() && block.value("type", Json()) == "text" && block.contains("text") &&
                   block["text"].is_string()) {
          parts.push_back(block["text"].get<std::string>());
        }
      }
      text = velk::py::join(" ", parts);
    }
    // Stripped before the cut, so leading whitespace does not use up the 300 characters.
    text = velk::py::strip(text);
    if (!text.empty()) return velk::py::slice(text, 0, kGoalHintChars);
  }
  return std::nullopt;
}

}  // namespace velk_agent_harness::agent::context_management::pipeline::processors
