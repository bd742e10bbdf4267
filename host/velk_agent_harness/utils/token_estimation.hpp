// [INPUT]
// - velk::llm messages.
// [OUTPUT]
// - estimate_content_tokens, estimate_message_tokens, estimate_messages_tokens.
// - TokenEstimator and get_token_estimator / set_token_estimator: the replaceable
//   process-wide estimator behind them.
// [POS]
// Host token estimates; every token threshold of the context pipeline is in these units.
//
// The reference estimator is a deterministic heuristic, not a tokenizer:
// - a text costs ceil(ascii / 4) + non_ascii tokens, where ascii counts code
//   points below 128 and non_ascii counts the others (CJK text runs about one
//   token per character, English about four characters per token);
// - a content list costs the sum of its elements: a bare text or a "text"
//   block by its text, an image block ("image_url" or "type" "image_url" /
//   "image") a flat IMAGE_BLOCK_TOKENS, any other element by its JSON text;
// - a message costs MESSAGE_OVERHEAD_TOKENS plus its content, its name, a
//   tool message's tool_call_id and an AI message's tool calls (as JSON text);
// - a list of messages costs the sum of its messages.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "velk/json.hpp"
#include "velk/llm/messages.hpp"

namespace velk_agent_harness::utils::token_estimation {

inline constexpr std::int64_t MESSAGE_OVERHEAD_TOKENS = 4;
inline constexpr std::int64_t IMAGE_BLOCK_TOKENS = 85;

// The reference estimator. A replacement overrides what it counts
// differently; it must be safe to call from several threads at once (the
// reference one keeps no state). content_tokens of a text content must be
// text_tokens of that text: callers that hold a bare text count it with
// text_tokens.
class TokenEstimator {
 public:
  virtual ~TokenEstimator() = default;
  virtual std::int64_t text_tokens(std::string_view text) const;
  virtual std::int64_t content_tokens(const velk::Json& content) const;
  virtual std::int64_t message_tokens(const velk::llm::BaseMessage& message) const;
  // The sum of message_tokens over the list; null entries count nothing.
  std::int64_t messages_tokens(const velk::llm::MessageList& messages) const;
};

// Replaces the process-wide estimator; null restores the reference one. Safe
// to call from any thread: a caller that holds the previous estimator keeps
// it alive until it lets go.
void set_token_estimator(std::shared_ptr<const TokenEstimator> estimator);
// The process-wide estimator, never null.
std::shared_ptr<const TokenEstimator> get_token_estimator();

// The process-wide estimator's counts.
std::int64_t estimate_content_tokens(const velk::Json& content);
std::int64_t estimate_message_tokens(const velk::llm::BaseMessage& message);
std::int64_t estimate_messages_tokens(const velk::llm::MessageList& messages);

}  // namespace velk_agent_harness::utils::token_estimation
