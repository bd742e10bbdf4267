/*
 * Checks that ThinkingBlockCleaner removes reasoning blocks from ai messages before the latest
 * human message and keeps those after it. The conversation holds one finished turn with both kinds
 * of reasoning block and one turn still in progress.
 */
#include "velk_agent_harness/agent/context_management/pipeline/processors/thinking_cleaner.hpp"

#include <gtest/gtest.h>

#include "velk/async.hpp"

namespace {

using namespace velk_agent_harness::agent::context_management::pipeline;
using namespace velk_agent_harness::agent::context_management::pipeline::processors;
namespace llm = velk::llm;
using velk::Json;

Json thinking(const char* text) { return {{"type", "thinking"}, {"thinking", text}}; }
Json text_block(const char* text) { return {{"type", "text"}, {"text", text}}; }

TEST(ThinkingBlockCleaner, DropsReasoningOfEarlierTurnsOnly) {
  const llm::MessageList original{
      llm::human("q1"),
      llm::ai(Json::array({thinking("hmm"), text_block("a1")})),
      llm::ai(Json::array({Json{{"type", "redacted_thinking"}, {"data", "zz"}}})),
      llm::human("q2"),
      llm::ai(Json::array({thinking("current"), text_block("a2")})),
  };
  auto ctx = std::make_shared<ProcessorContext>();
  *ctx->messages = original;
  ThinkingBlockCleaner cleaner;
  EXPECT_FALSE(velk::run(ThinkingBlockCleaner({.enabled = false}).should_process(ctx)));
  ASSERT_TRUE(velk::run(cleaner.should_process(ctx)));
  velk::run(cleaner.process(ctx));

  const auto& out = *ctx->messages;
  // The visible answer survives as a one-element array; it is not flattened to a string.
  EXPECT_EQ(out[1]->content, Json::array({text_block("a1")}));
  // This message held nothing but redacted reasoning. It stays in the list with empty text, so the
  // positions of later messages do not move.
  EXPECT_EQ(out[2]->content, "");
  EXPECT_EQ(out[2]->type(), "ai");
  EXPECT_EQ(out[4], original[4]);  // the turn in progress keeps its reasoning
  EXPECT_EQ(original[1]->content.size(), 2u);  // the caller's message is untouched
  // Reasoning is still present in the last turn, but it does not count as work to do; otherwise
  // the step would ask to run each time.
  EXPECT_FALSE(velk::run(cleaner.should_process(ctx)));
}

}  // namespace
