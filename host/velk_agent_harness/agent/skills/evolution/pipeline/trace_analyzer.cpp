/*
 * Walks a message list once, adding a trace for each tool call and filling in its answer when a
 * matching tool message turns up later. A queue of waiting indexes per call id links the two, so
 * calls that reuse an id are answered in the order they were made.
 */
#include "velk_agent_harness/agent/skills/evolution/pipeline/trace_analyzer.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <unordered_map>

namespace velk_agent_harness::agent::skills::evolution::pipeline {

namespace {

std::string text_field(const velk::Json& call, const char* key) {
  const auto found = call.find(key);
  // A missing field and one that is not a string both read as empty text.
  return found != call.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::vector<ToolCallTrace> TraceAnalyzer::analyze(const velk::llm::MessageList& messages) const {
  std::vector<ToolCallTrace> traces;
  // Call id -> indexes of its calls still waiting for an answer, oldest first.
  std::unordered_map<std::string, std::deque<std::size_t>> waiting;
  for (const velk::llm::MessagePtr& message : messages) {
    if (!message) continue;
    if (const auto* ai = dynamic_cast<const velk::llm::AIMessage*>(message.get())) {
      if (!ai->tool_calls.is_array()) continue;
      for (const velk::Json& call : ai->tool_calls) {
        if (!call.is_object()) continue;
        ToolCallTrace trace{.call_id = text_field(call, "id"), .tool_name = text_field(call, "name")};
        if (const auto args = call.find("args"); args != call.end()) trace.args = *args;
        // Stores an index, not a pointer, because traces may reallocate as it grows.
        if (!trace.call_id.empty()) waiting[trace.call_id].push_back(traces.size());
        traces.push_back(std::move(trace));
      }
    } else if (const auto* tool = dynamic_cast<const velk::llm::ToolMessage*>(message.get())) {
      const auto found = waiting.find(tool->tool_call_id);
      if (found == waiting.end() || found->second.empty()) continue;
      ToolCallTrace& trace = traces[found->second.front()];
      // An answered call leaves the queue, so a second message with the same id goes to the next
      // waiting call or is ignored.
      found->second.pop_front();
      trace.answered = true;
      trace.result = tool->content;
    }
  }
  return traces;
}

}  // namespace velk_agent_harness::agent::skills::evolution::pipeline
