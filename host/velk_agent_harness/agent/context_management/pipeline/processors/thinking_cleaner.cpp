/*
 * Removes reasoning blocks from AI messages that come before the latest human message. The check
 * stops at the first such message, while the processing step walks the same range on a new list.
 * Both use the same boundary and the same block test, so they agree on which messages are
 * affected.
 */
#include "velk_agent_harness/agent/context_management/pipeline/processors/thinking_cleaner.hpp"

#include <algorithm>
#include <utility>

namespace velk_agent_harness::agent::context_management::pipeline::processors {

namespace {

// A block that is not an object, or has no string "type", does not count as reasoning and is
// therefore kept.
bool is_reasoning(const Json& block, const std::vector<std::string>& types) {
  if (!block.is_object()) return false;
  auto it = block.find("type");
  if (it == block.end() || !it->is_string()) return false;
  return std::find(types.begin(), types.end(), it->get_ref<const std::string&>()) != types.end();
}

bool has_reasoning(const velk::llm::MessagePtr& m, const std::vector<std::string>& types) {
  if (!velk::llm::isinstance<velk::llm::AIMessage>(m) || !m->content_is_list()) return false;
  return std::any_of(m->content.begin(), m->content.end(), [&](const Json& b) { return is_reasoning(b, types); });
}

// Messages before this index belong to earlier turns.
std::size_t current_turn_start(const velk::llm::MessageList& messages) {
  // Counts down with i - 1 as the index, so the unsigned value never wraps. For human, AI, human,
  // AI the result is 2; with no human message it is 0 and nothing is cleaned.
  for (std::size_t i = messages.size(); i > 0; --i)
    if (velk::llm::isinstance<velk::llm::HumanMessage>(messages[i - 1])) return i - 1;
  return 0;
}

}  // namespace

velk::Awaitable<bool> ThinkingBlockCleaner::should_process(ContextPtr ctx) {
  if (!config.enabled) co_return false;
  const auto& messages = *ctx->messages;
  const std::size_t end = current_turn_start(messages);
  for (std::size_t i = 0; i < end; ++i)
    if (has_reasoning(messages[i], config.block_types)) co_return true;
  co_return false;
}

velk::Awaitable<ContextPtr> ThinkingBlockCleaner::process(ContextPtr ctx) {
  auto fresh = std::make_shared<velk::llm::MessageList>(*ctx->messages);
  const std::size_t end = current_turn_start(*fresh);
  for (std::size_t i = 0; i < end; ++i) {
    const auto& m = (*fresh)[i];
    if (!has_reasoning(m, config.block_types)) continue;
    // The kept blocks are gathered in a new array and put into a copy, because the old list may
    // still hold this message.
    Json kept = Json::array();
    for (const auto& block : m->content)
      if (!is_reasoning(block, config.block_types)) kept.push_back(block);
    (*fresh)[i] = m->model_copy(kept.empty() ? Json("") : std::move(kept));
  }
  ctx->messages = std::move(fresh);
  co_return ctx;
}

}  // namespace velk_agent_harness::agent::context_management::pipeline::processors
