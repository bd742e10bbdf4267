/*
 * Builds deterministic message lists and wraps them in a processor context, so a test or benchmark
 * gets the same input on each run. The list length drives everything: the length modulo four picks
 * the next message's role, and a round counter, raised with each closing answer, ties a tool call
 * to its result. Tool result bodies are generated log text cut to an exact size.
 */
#include "fakes/conversation.hpp"

#include <string>

namespace velk::testing {

namespace {

std::string log_text(std::size_t bytes, std::size_t seed) {
  std::string out;
  // The loop overshoots by less than one line, so 80 spare bytes cover the excess before it is cut
  // off.
  out.reserve(bytes + 80);
  std::size_t line = 0;
  while (out.size() < bytes) {
    out += "2026-01-01T00:00:" + std::to_string(line % 60) + " worker-" + std::to_string((seed + line) % 9) +
           " processed batch " + std::to_string(line) + " rows=" + std::to_string((line * 131 + seed) % 10007) + "\n";
    ++line;
  }
  // Cuts the last line wherever `bytes` falls; asking for 0 bytes gives an empty string.
  out.resize(bytes);
  return out;
}

}  // namespace

velk::llm::MessageList synthetic_conversation(const ConversationShape& shape) {
  velk::llm::MessageList out;
  out.reserve(shape.messages);
  if (shape.messages == 0) return out;
  out.push_back(velk::llm::system("You are a careful operations assistant."));
  std::size_t round = 0;
  std::size_t tool_index = 0;
  while (out.size() < shape.messages) {
    // Cases 2 and 3 see the same `round`, as it grows only in the default case, so call and result
    // share one id.
    const std::string id = "call_" + std::to_string(round);
    switch (out.size() % 4) {
      case 1:
        out.push_back(velk::llm::human("Question " + std::to_string(round) + ": what happened in batch run " +
                                       std::to_string(round) + "?"));
        break;
      case 2: {
        velk::Json call = {{"name", "read_log"}, {"args", {{"run", round}}}, {"id", id}, {"type", "tool_call"}};
        out.push_back(velk::llm::ai("", velk::Json::array({call})));
        break;
      }
      case 3: {
        std::size_t bytes = shape.tool_result_bytes.empty()
                                ? 1024
                                : shape.tool_result_bytes[tool_index++ % shape.tool_result_bytes.size()];
        out.push_back(velk::llm::tool(log_text(bytes, round), id, "read_log"));
        break;
      }
      default:
        out.push_back(velk::llm::ai("Run " + std::to_string(round) + " finished normally."));
        ++round;
        break;
    }
  }
  return out;
}

std::shared_ptr<velk_agent_harness::agent::context_management::pipeline::ProcessorContext> context_over(
    const velk::llm::MessageList& messages) {
  auto ctx = std::make_shared<velk_agent_harness::agent::context_management::pipeline::ProcessorContext>();
  ctx->messages->reserve(messages.size());
  for (const auto& m : messages) ctx->messages->push_back(m->deep_copy());
  ctx->chat_id = "bench-chat";
  return ctx;
}

}  // namespace velk::testing
