/*
 * Runs CompressProcessor on a conversation built by hand whose tool results are large, already
 * previewed, small or recent, then checks the goal hint taken from human messages. The
 * conversation goes into a ProcessorContext, should_process compares its estimated size with a
 * share of the window, and process swaps in a shortened list on the same context. A recall message
 * travels in the context's metadata until process places it. The size checks rely on an estimator
 * installed for the scope of each test, so it has to be in place before the first estimate.
 */
#include "velk_agent_harness/agent/context_management/pipeline/processors/compress_processor.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/token_estimator.hpp"
#include "velk/async.hpp"
#include "velk/py.hpp"

namespace {

using namespace velk_agent_harness::agent::context_management::pipeline;
using namespace velk_agent_harness::agent::context_management::pipeline::processors;
namespace infra = velk_agent_harness::agent::context_management::infra;
namespace llm = velk::llm;
using velk::testing::CharTokenEstimator;
using velk::testing::ScopedTokenEstimator;

// Assigns through ctx->messages, so a fresh ProcessorContext must already hold a list; the
// messages move into that list and the pointer stays the same.
ContextPtr context(llm::MessageList messages) {
  auto ctx = std::make_shared<ProcessorContext>();
  *ctx->messages = std::move(messages);
  return ctx;
}

// Index by index the tool results are: 3 long, 4 long but carrying the truncation marker, 5 short,
// 9 long and in the last turn. Their text and the rest come to 3119 characters, which the
// thresholds below are built around. Changing a length or the order shifts both the thresholds and
// the indexes the tests use.
llm::MessageList conversation() {
  return {llm::system("sys"),
          llm::human("first question"),
          llm::ai("", velk::Json::array({{{"name", "read"}, {"args", velk::Json::object()}, {"id", "c1"}}})),
          llm::tool(std::string(1000, 'a'), "c1", "read"),
          llm::tool("[LARGE OUTPUT TRUNCATED] preview " + std::string(1000, 'b'), "c1", "read"),
          llm::tool(std::string(50, 'c'), "c1", "read"),
          llm::ai("done"),
          llm::human("second question"),
          llm::ai("", velk::Json::array({{{"name", "read"}, {"args", velk::Json::object()}, {"id", "c2"}}})),
          llm::tool(std::string(1000, 'd'), "c2", "read")};
}

TEST(CompressProcessor, ShouldProcessFollowsItsConfiguration) {
  ScopedTokenEstimator tokens(std::make_shared<CharTokenEstimator>());
  auto ctx = context(conversation());  // a little over 3000 tokens
  struct Case {
    CompressConfig config;
    bool want;
  };
  // With 4000 tokens, ratio 0.5 triggers at 2000 and 0.9 at 3600, on either side of roughly 3100.
  // The default window does the same with small ratios: 128000 * 0.02 = 2560 is passed, 128000 *
  // 0.03 = 3840 is not.
  const Case cases[] = {
      {{.max_context_tokens = 4000, .trigger_ratio = 0.5}, true},
      {{.max_context_tokens = 4000, .trigger_ratio = 0.9}, false},
      {{.enabled = false, .max_context_tokens = 4000, .trigger_ratio = 0.5}, false},
      // No window, or 0, means the default window of 128000 tokens.
      {{.max_context_tokens = std::nullopt, .trigger_ratio = 0.02}, true},
      {{.max_context_tokens = 0, .trigger_ratio = 0.03}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(velk::run(CompressProcessor(c.config).should_process(ctx)), c.want);
  EXPECT_EQ(effective_max_context_tokens(std::nullopt), 128000);
  EXPECT_EQ(effective_max_context_tokens(0), 128000);
  // Just null and 0 select the default; a negative window is handed back as it is.
  EXPECT_EQ(effective_max_context_tokens(-5), -5);
}

TEST(CompressProcessor, ShortensOldToolResultsOnCopiesAndPlacesTheRecallOnce) {
  ScopedTokenEstimator tokens(std::make_shared<CharTokenEstimator>());
  const auto original = conversation();
  auto ctx = context(original);
  // Copies the pointer, not the list. After process this still points at the list the caller
  // passed in, so a change made in place would show up here.
  const auto caller_list = ctx->messages;
  auto recall = llm::human("Recalled: the user prefers short answers.");
  ctx->metadata.set_object(infra::PRE_COMPACT_MESSAGE_METADATA_KEY, recall);

  CompressProcessor compress({.keep_recent_messages = 1, .min_result_tokens = 100});
  velk::run(compress.process(ctx));

  // The caller's list and messages are untouched.
  EXPECT_EQ(*caller_list, original);
  EXPECT_EQ(original[3]->text(), std::string(1000, 'a'));
  const auto& out = *ctx->messages;
  // One message more than before: results are shortened where they stand, none is dropped, and the
  // recall is inserted. From index 8 on, everything has moved by one.
  ASSERT_EQ(out.size(), original.size() + 1);
  EXPECT_EQ(out[3]->text(), "[compressed: an earlier result of tool 'read' (about 1000 tokens) was removed to free context]");
  EXPECT_EQ(out[3]->type(), "tool");
  EXPECT_EQ(out[4], original[4]);  // already a sieve preview
  EXPECT_EQ(out[5], original[5]);  // small
  // keep_recent 1 would start the tail at the tool result; it starts at its call.
  EXPECT_EQ(out[8], recall);
  // A tool result without the call it answers would be an invalid conversation, so the kept tail
  // grows from one message to two and the recall goes in front of the pair.
  EXPECT_EQ(out[9], original[8]);
  EXPECT_EQ(out[10], original[9]);
  // Net of the recall block placed.
  EXPECT_EQ(ctx->tokens_saved, velk_agent_harness::utils::token_estimation::estimate_messages_tokens(original) -
                                   velk_agent_harness::utils::token_estimation::estimate_messages_tokens(*ctx->messages));
  // One result of 1000 characters became a note of 94, and the recall added 41, which leaves about
  // 865 saved.
  EXPECT_GT(ctx->tokens_saved, 800);

  // A second compaction step of the same call does not place it again.
  velk::run(compress.process(ctx));
  // The metadata still offers the recall on the second run, so process has to notice by itself
  // that it was placed.
  EXPECT_EQ(std::count(ctx->messages->begin(), ctx->messages->end(), recall), 1);
}

TEST(ExtractUserGoalHint, LatestHumanTextCut) {
  EXPECT_EQ(_extract_user_goal_hint(*context({llm::system("s")})), std::nullopt);
  // The latest human message wins over "old", and the spaces around it are stripped; the ai reply
  // after it is ignored.
  EXPECT_EQ(_extract_user_goal_hint(*context({llm::human("  old  "), llm::ai("a"), llm::human("  new goal "),
                                               llm::ai("b")})),
            "new goal");
  velk::Json blocks = velk::Json::array({{{"type", "text"}, {"text", "look at"}},
                                         {{"type", "image_url"}, {"image_url", {{"url", "x"}}}},
                                         "this"});
  // The last human message is blank and is passed over for the one before. Of its blocks, the text
  // block and the bare string are joined by a space and the image is skipped.
  EXPECT_EQ(_extract_user_goal_hint(*context({llm::human("older"), llm::human(blocks), llm::human("   ")})),
            "look at this");
  // Hints are cut to 300 characters, so 400 come back as 300.
  EXPECT_EQ(velk::py::len(*_extract_user_goal_hint(*context({llm::human(std::string(400, 'x'))}))), 300u);
}

}  // namespace
