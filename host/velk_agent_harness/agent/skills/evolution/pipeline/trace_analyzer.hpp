// [INPUT]
// - velk llm messages: AIMessage tool calls, ToolMessage results.
// [OUTPUT]
// - ToolCallTrace: one tool call of a run and its answer.
// - TraceAnalyzer: pairs a message list's tool calls with their results.
// [POS]
// Host trace analyzer (reference stand-in): turns a run's message list into
// the list of tool calls it made, each with the result that answered it, so
// an evolution can see which calls failed or were never answered.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "velk/json.hpp"
#include "velk/llm/messages.hpp"

namespace velk_agent_harness::agent::skills::evolution::pipeline {

struct ToolCallTrace {
  std::string call_id;
  std::string tool_name;
  velk::Json args = velk::Json::object();
  bool answered = false;
  velk::Json result = nullptr;  // the answering tool message's content; null when unanswered

  bool operator==(const ToolCallTrace&) const = default;
};

class TraceAnalyzer {
 public:
  // Every tool call of the AI messages, in order, each paired with the first
  // later tool message carrying its call id. A call without an id, or whose id
  // no later tool message carries, stays unanswered; a tool message answering
  // no call is ignored. Malformed call entries (not maps) are skipped.
  std::vector<ToolCallTrace> analyze(const velk::llm::MessageList& messages) const;
};

}  // namespace velk_agent_harness::agent::skills::evolution::pipeline
