#include "velk_agent_harness/agent/skills/evolution/pipeline/trace_analyzer.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace velk_agent_harness::agent::skills::evolution::pipeline {
namespace {

using velk::Json;

velk::llm::MessagePtr ai_calls(Json calls) { return std::make_shared<velk::llm::AIMessage>("", std::move(calls)); }

TEST(TraceAnalyzer, PairsEachCallWithTheResultCarryingItsId) {
  const velk::llm::MessageList messages = {
      velk::llm::human("convert the file"),
      ai_calls(Json::array({{{"id", "c1"}, {"name", "read"}, {"args", {{"path", "a.csv"}}}},
                            {{"id", "c2"}, {"name", "write"}, {"args", Json::object()}},
                            "not a call"})),
      velk::llm::tool("Error: no such file", "c2"),
      velk::llm::tool("stray", "zz"),  // answers nothing
      ai_calls(Json::array({{{"id", "c1"}, {"name", "read"}}, {{"name", "noid"}}})),
      velk::llm::tool("first c1", "c1"),
      velk::llm::tool("second c1", "c1"),
  };
  const std::vector<ToolCallTrace> traces = TraceAnalyzer().analyze(messages);
  ASSERT_EQ(traces.size(), 4U);
  EXPECT_EQ(traces[0], (ToolCallTrace{.call_id = "c1",
                                      .tool_name = "read",
                                      .args = {{"path", "a.csv"}},
                                      .answered = true,
                                      .result = "first c1"}));
  EXPECT_EQ(traces[1].result, "Error: no such file");
  // A repeated id: each answer goes to the oldest call still waiting.
  EXPECT_EQ(traces[2].result, "second c1");
  EXPECT_FALSE(traces[3].answered);
  EXPECT_EQ(traces[3].result, nullptr);
  EXPECT_TRUE(TraceAnalyzer().analyze({}).empty());
}

}  // namespace
}  // namespace velk_agent_harness::agent::skills::evolution::pipeline
