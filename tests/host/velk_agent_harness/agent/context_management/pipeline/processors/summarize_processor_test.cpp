/*
 * Runs SummarizeProcessor against a scripted model: when it wants to run, what it sends, what it
 * puts in place of the older messages, and how it behaves when the model fails. should_process
 * needs a model and a context past its threshold; process sends the part between the system
 * message and the kept tail to the model and installs a new list on success. On an error, a blank
 * reply or a timeout it logs a warning and leaves the context alone. Each test gets a fresh
 * context and model from the fixture.
 */
#include "velk_agent_harness/agent/context_management/pipeline/processors/summarize_processor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fakes/chat_model.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/token_estimator.hpp"
#include "velk/async.hpp"
#include "velk/errors.hpp"

namespace {

using namespace velk_agent_harness::agent::context_management::pipeline;
using namespace velk_agent_harness::agent::context_management::pipeline::processors;
namespace infra = velk_agent_harness::agent::context_management::infra;
namespace llm = velk::llm;
using velk::testing::ScriptedChatModel;

// Members are built in the order they are declared, so the estimator is installed before the rest
// and removed last. The constructor body then joins them: the context gets its own list copied
// from original, and the model as its summarizer.
class SummarizeTest : public ::testing::Test {
 protected:
  SummarizeTest() {
    ctx->messages = std::make_shared<llm::MessageList>(original);
    ctx->summarizer_llm = model;
  }
  velk::testing::ScopedTokenEstimator tokens{std::make_shared<velk::testing::CharTokenEstimator>()};
  // The texts add up to 1033 characters, a little over twice the threshold of 500. With two
  // messages kept, the system message and the last two stay and the two long ones in between are
  // summarised.
  const llm::MessageList original{llm::system("sys"),       llm::human("plan the trip " + std::string(500, 'x')),
                                  llm::ai("ok " + std::string(500, 'y')), llm::human("book it"),
                                  llm::ai("booked")};
  std::shared_ptr<ScriptedChatModel> model = ScriptedChatModel::make();
  ContextPtr ctx = std::make_shared<ProcessorContext>();
  SummarizeProcessor summarize{{.max_context_tokens = 1000, .trigger_ratio = 0.5, .keep_recent_messages = 2}};
};

TEST_F(SummarizeTest, ShouldProcessNeedsAModelAndAFullContext) {
  EXPECT_TRUE(velk::run(summarize.should_process(ctx)));
  // With both model fields empty there is nothing to ask. Once ctx->llm is set it serves as the
  // fallback for the missing summarizer_llm.
  ctx->summarizer_llm = nullptr;
  EXPECT_FALSE(velk::run(summarize.should_process(ctx)));
  ctx->llm = model;
  EXPECT_TRUE(velk::run(summarize.should_process(ctx)));
  // The threshold here is 2000 * 0.99 = 1980, well above the context's size.
  EXPECT_FALSE(velk::run(SummarizeProcessor({.max_context_tokens = 2000, .trigger_ratio = 0.99})
                             .should_process(ctx)));
  EXPECT_FALSE(velk::run(SummarizeProcessor({.enabled = false, .max_context_tokens = 1000, .trigger_ratio = 0.1})
                             .should_process(ctx)));
  // Nothing before the kept tail but system messages: nothing to summarise.
  EXPECT_FALSE(velk::run(SummarizeProcessor({.max_context_tokens = 1000, .trigger_ratio = 0.1,
                                             .keep_recent_messages = 4})
                             .should_process(ctx)));
}

TEST_F(SummarizeTest, ReplacesTheOlderPartBySummaryAndRecall) {
  model->reply("The user plans a trip.");
  auto recall = llm::human("Recalled: window seat.");
  ctx->metadata.set_object(infra::PRE_COMPACT_MESSAGE_METADATA_KEY, recall);
  velk::run(summarize.process(ctx));

  ASSERT_EQ(model->call_count(), 1u);
  // The second message of the call carries the transcript, with each role as a label. Kept
  // messages stay out of it, since they remain in the context word for word.
  EXPECT_NE(model->last_call().text(1).find("[HUMAN]: plan the trip"), std::string::npos);
  EXPECT_EQ(model->last_call().text(1).find("book it"), std::string::npos);
  const auto& out = *ctx->messages;
  // System message, summary, recall, then the two kept messages: five again, though two of them
  // are new.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], original[0]);
  EXPECT_EQ(out[1]->text(), "[Summary of the earlier conversation]\nThe user plans a trip.");
  EXPECT_EQ(out[2], recall);
  EXPECT_EQ(out[3], original[3]);
  EXPECT_EQ(out[4], original[4]);
  // The two long messages take 1017 characters with them; the summary with its heading adds 60 and
  // the recall 22, which leaves about 935 saved.
  EXPECT_GT(ctx->tokens_saved, 900);
}

TEST_F(SummarizeTest, FailingModelLeavesTheContextAsItWas) {
  // Queues two outcomes, one for each run below: first an error, then a reply of nothing but
  // spaces, which counts as a failure too.
  model->fail_next(velk::RuntimeError("rate limited")).reply("  ");
  velk::testing::LogCapture logs;
  const auto list = ctx->messages;
  velk::run(summarize.process(ctx));
  velk::run(summarize.process(ctx));
  // Compares the pointers: a failed run does not even swap in an equal copy of the list.
  EXPECT_EQ(ctx->messages, list);
  EXPECT_EQ(*ctx->messages, original);
  EXPECT_EQ(ctx->tokens_saved, 0);
  EXPECT_TRUE(logs.contains("rate limited", velk::LogLevel::warning)) << velk::testing::describe(logs);
  EXPECT_TRUE(logs.contains("empty", velk::LogLevel::warning));
}

TEST_F(SummarizeTest, AModelCallPastTheTimeLimitFailsLikeAnyOther) {
  model->hang_next();
  SummarizeProcessor limited{
      {.max_context_tokens = 1000, .trigger_ratio = 0.5, .keep_recent_messages = 2, .model_timeout = 0.02}};
  velk::testing::LogCapture logs;
  const auto list = ctx->messages;
  const auto start = std::chrono::steady_clock::now();
  velk::run(limited.process(ctx));
  // The limit is 0.02 seconds. The generous bound leaves room for slow machines and still catches
  // a call that is waited on without a limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(model->call_count(), 1u);
  EXPECT_EQ(ctx->messages, list);
  EXPECT_EQ(ctx->tokens_saved, 0);
  // Comparing the whole list also proves that a timeout logs one warning and no more. Nothing
  // follows the colon because the timeout error brings no text.
  EXPECT_EQ(logs.texts(velk::LogLevel::warning),
            (std::vector<std::string>{"Summary failed, context left as it was: "}));
}

}  // namespace
