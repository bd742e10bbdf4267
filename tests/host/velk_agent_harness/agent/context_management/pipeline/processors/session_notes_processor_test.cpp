/*
 * Checks that SessionNotesProcessor copies the latest human messages into the context's metadata
 * once the context is large enough. Messages are read and left alone; the metadata entry is both
 * the result and the sign that the work is done. The texts add up to 821 characters, so a window
 * of 1000 triggers at ratio 0.5 but not at 0.9.
 */
#include "velk_agent_harness/agent/context_management/pipeline/processors/session_notes_processor.hpp"

#include <gtest/gtest.h>

#include "fakes/token_estimator.hpp"
#include "velk/async.hpp"

namespace {

using namespace velk_agent_harness::agent::context_management::pipeline;
using namespace velk_agent_harness::agent::context_management::pipeline::processors;
namespace llm = velk::llm;

TEST(SessionNotesProcessor, WritesNotesOnceWhenTheContextGrows) {
  velk::testing::ScopedTokenEstimator tokens(std::make_shared<velk::testing::CharTokenEstimator>());
  auto ctx = std::make_shared<ProcessorContext>();
  *ctx->messages = {llm::human(" first " + std::string(300, 'x')), llm::ai(std::string(500, 'y')),
                    llm::human("second"), llm::human("   "), llm::human("third")};
  const auto before = *ctx->messages;

  SessionNotesProcessor small({.max_context_tokens = 1000, .trigger_ratio = 0.9, .max_notes = 2,
                               .max_note_chars = 10});
  EXPECT_FALSE(velk::run(small.should_process(ctx)));  // ~830 tokens
  // A ratio of 0.1 would trigger at 100 tokens, so it is the enabled flag alone that stops this
  // one.
  EXPECT_FALSE(velk::run(SessionNotesProcessor({.enabled = false, .max_context_tokens = 1000, .trigger_ratio = 0.1})
                             .should_process(ctx)));
  SessionNotesProcessor notes({.max_context_tokens = 1000, .trigger_ratio = 0.5, .max_notes = 2,
                               .max_note_chars = 10});
  ASSERT_TRUE(velk::run(notes.should_process(ctx)));
  velk::run(notes.process(ctx));
  // With room for two notes the latest two are taken, oldest first. The blank message between them
  // is skipped and uses up no place.
  EXPECT_EQ(ctx->metadata.get(SESSION_NOTES_METADATA_KEY), velk::Json::array({"second", "third"}));
  EXPECT_EQ(*ctx->messages, before);
  // Written once per context.
  EXPECT_FALSE(velk::run(notes.should_process(ctx)));

  // Leaves max_notes at its default, which has room for all three human texts.
  SessionNotesProcessor all({.max_context_tokens = 1000, .trigger_ratio = 0.5, .max_note_chars = 10});
  auto again = std::make_shared<ProcessorContext>();
  *again->messages = before;
  again->metadata.set(SESSION_NOTES_METADATA_KEY, nullptr);  // null counts as no notes
  ASSERT_TRUE(velk::run(all.should_process(again)));
  velk::run(all.process(again));
  // Text is stripped before it is cut: " first xxx..." becomes "first " plus four x, ten
  // characters. Cutting first would leave one x fewer.
  EXPECT_EQ(again->metadata.get(SESSION_NOTES_METADATA_KEY), velk::Json::array({"first xxxx", "second", "third"}));
}

}  // namespace
