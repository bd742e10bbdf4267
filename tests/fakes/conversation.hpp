// Synthetic conversations for tests and benchmarks.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "velk/llm/messages.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/base.hpp"

namespace velk::testing {

struct ConversationShape {
  std::size_t messages = 50;
  // Sizes of tool results, used in turn; every fourth message is a tool result.
  std::vector<std::size_t> tool_result_bytes = {1024, 4096, 16384, 204800};
};

// A system message, then rounds of human question, AI tool call, tool result
// and AI answer, cut to `shape.messages` messages.
velk::llm::MessageList synthetic_conversation(const ConversationShape& shape);

// A fresh context over a deep copy of `messages`.
std::shared_ptr<velk_agent_harness::agent::context_management::pipeline::ProcessorContext> context_over(
    const velk::llm::MessageList& messages);

}  // namespace velk::testing
