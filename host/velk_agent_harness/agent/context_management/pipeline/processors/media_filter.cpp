/*
 * Swaps media blocks the model does not accept for text notes, working on a copy of the message
 * list. One helper classifies a single block, and both the check and the rewrite rely on it, so
 * they agree on what must go. The notes are text blocks, so a second check over the result finds
 * nothing left to replace.
 */
#include "velk_agent_harness/agent/context_management/pipeline/processors/media_filter.hpp"

#include <algorithm>
#include <utility>

namespace velk_agent_harness::agent::context_management::pipeline::processors {

namespace {

// The media type of a block the model does not accept, or "".
std::string unsupported_media(const Json& block, const std::vector<std::string>& supported) {
  // An empty result means "leave the block alone", which covers non-objects, a missing or
  // non-string type, and types not listed as media.
  if (!block.is_object()) return "";
  auto it = block.find("type");
  if (it == block.end() || !it->is_string()) return "";
  const std::string& type = it->get_ref<const std::string&>();
  if (std::find(MEDIA_BLOCK_TYPES.begin(), MEDIA_BLOCK_TYPES.end(), type) == MEDIA_BLOCK_TYPES.end()) return "";
  if (std::find(supported.begin(), supported.end(), type) != supported.end()) return "";
  return type;
}

bool needs_filter(const velk::llm::MessagePtr& m, const std::vector<std::string>& supported) {
  // Plain string content has no blocks to inspect, so such messages pass unchanged.
  if (!m || !m->content_is_list()) return false;
  return std::any_of(m->content.begin(), m->content.end(),
                     [&](const Json& b) { return !unsupported_media(b, supported).empty(); });
}

}  // namespace

velk::Awaitable<bool> MediaSieveProcessor::should_process(ContextPtr ctx) {
  if (!config.enabled) co_return false;
  for (const auto& m : *ctx->messages)
    if (needs_filter(m, config.supported_media_types)) co_return true;
  co_return false;
}

velk::Awaitable<ContextPtr> MediaSieveProcessor::process(ContextPtr ctx) {
  auto fresh = std::make_shared<velk::llm::MessageList>(*ctx->messages);
  for (auto& m : *fresh) {
    // Skipped messages stay shared with the old list; only those with a rejected block are copied.
    if (!needs_filter(m, config.supported_media_types)) continue;
    Json blocks = Json::array();
    for (const auto& block : m->content) {
      const std::string type = unsupported_media(block, config.supported_media_types);
      if (type.empty()) {
        blocks.push_back(block);
      } else {
        Json note = Json::object();
        note["type"] = "text";
        note["text"] = "[" + type + " omitted: not supported by the model]";
        blocks.push_back(std::move(note));
      }
    }
    // `m` refers to the slot in the new list, so this replaces the pointer there and leaves the
    // original message as it was.
    m = m->model_copy(std::move(blocks));
  }
  ctx->messages = std::move(fresh);
  co_return ctx;
}

}  // namespace velk_agent_harness::agent::context_management::pipeline::processors
