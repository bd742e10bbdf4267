#include "velk_agent_harness/utils/token_estimation.hpp"

#include <mutex>
#include <utility>

#include "velk/py.hpp"

namespace velk_agent_harness::utils::token_estimation {

namespace {

struct Slot {
  std::mutex mutex;
  std::shared_ptr<const TokenEstimator> estimator = std::make_shared<const TokenEstimator>();
};

Slot& slot() {
  static Slot s;
  return s;
}

bool is_image_block(const velk::Json& block) {
  if (block.contains("image_url")) return true;
  auto it = block.find("type");
  return it != block.end() && it->is_string() && (*it == "image_url" || *it == "image");
}

}  // namespace

std::int64_t TokenEstimator::text_tokens(std::string_view text) const {
  std::int64_t ascii = 0;
  std::int64_t other = 0;
  for (unsigned char c : text) {
    if (c < 0x80) {
      ++ascii;
    } else if ((c & 0xC0) != 0x80) {
      ++other;  // lead byte of a multi-byte code point
    }
  }
  return (ascii + 3) / 4 + other;
}

std::int64_t TokenEstimator::content_tokens(const velk::Json& content) const {
  if (content.is_string()) return text_tokens(content.get_ref<const std::string&>());
  if (content.is_null()) return 0;
  if (!content.is_array()) return text_tokens(velk::py::json_dumps(content, {.ensure_ascii = false}));
  std::int64_t total = 0;
  for (const auto& element : content) {
    if (element.is_string()) {
      total += text_tokens(element.get_ref<const std::string&>());
    } else if (element.is_object()) {
      auto text = element.find("text");
      auto type = element.find("type");
      if (type != element.end() && *type == "text" && text != element.end() && text->is_string()) {
        total += text_tokens(text->get_ref<const std::string&>());
      } else if (is_image_block(element)) {
        total += IMAGE_BLOCK_TOKENS;
      } else {
        total += text_tokens(velk::py::json_dumps(element, {.ensure_ascii = false}));
      }
    } else {
      total += text_tokens(velk::py::json_dumps(element, {.ensure_ascii = false}));
    }
  }
  return total;
}

std::int64_t TokenEstimator::message_tokens(const velk::llm::BaseMessage& message) const {
  std::int64_t total = MESSAGE_OVERHEAD_TOKENS + content_tokens(message.content) + text_tokens(message.name);
  if (auto* tool = dynamic_cast<const velk::llm::ToolMessage*>(&message)) total += text_tokens(tool->tool_call_id);
  if (auto* ai = dynamic_cast<const velk::llm::AIMessage*>(&message); ai && ai->tool_call_count() > 0)
    total += text_tokens(velk::py::json_dumps(ai->tool_calls, {.ensure_ascii = false}));
  return total;
}

std::int64_t TokenEstimator::messages_tokens(const velk::llm::MessageList& messages) const {
  std::int64_t total = 0;
  for (const auto& m : messages)
    if (m) total += message_tokens(*m);
  return total;
}

void set_token_estimator(std::shared_ptr<const TokenEstimator> estimator) {
  auto next = estimator ? std::move(estimator) : std::make_shared<const TokenEstimator>();
  auto& s = slot();
  std::unique_lock lock(s.mutex);
  s.estimator.swap(next);
  lock.unlock();
  // `next` now holds the previous estimator, released here outside the lock.
}

std::shared_ptr<const TokenEstimator> get_token_estimator() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  return s.estimator;
}

std::int64_t estimate_content_tokens(const velk::Json& content) {
  return get_token_estimator()->content_tokens(content);
}

std::int64_t estimate_message_tokens(const velk::llm::BaseMessage& message) {
  return get_token_estimator()->message_tokens(message);
}

std::int64_t estimate_messages_tokens(const velk::llm::MessageList& messages) {
  return get_token_estimator()->messages_tokens(messages);
}

}  // namespace velk_agent_harness::utils::token_estimation
