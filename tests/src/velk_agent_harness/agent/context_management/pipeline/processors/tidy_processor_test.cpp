#include "velk_agent_harness/agent/context_management/pipeline/processors/tidy_processor.hpp"

#include <gtest/gtest.h>

#include "fakes/log_capture.hpp"
#include "velk/async.hpp"
#include "velk/llm/messages.hpp"

namespace {

using velk::Json;
using velk::LogLevel;
using velk::testing::LogCapture;
using namespace velk_agent_harness::agent::context_management::pipeline;
using processors::normalize_content;
using processors::TidyProcessor;

TEST(NormalizeContent, TidiesAsSpecifiedAndIsIdempotent) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      // line endings; the CR LF pairs go first
      {"x\r\ny", "x\ny"},
      {"x\ry", "x\ny"},
      {"x\r\r\ny", "x\n\ny"},
      // blank-line runs
      {"x\n\n\ny", "x\n\ny"},
      {"x\n\n\n\n\ny", "x\n\ny"},
      {"x\n\ny", "x\n\ny"},
      {"a\n\n\nb\n\n\n\nc", "a\n\nb\n\nc"},
      // whitespace before the first and after the last LF of a run stays
      {"x \n \t\n \n y", "x \n\n y"},
      // zero-width characters go before runs are counted
      {"x\n\u200b\n\u200b\ny", "x\n\ny"},
      {"a\u200bb\u200cc\u200dd\ufeffe", "abcde"},
      // a CR pairs only with an LF right after it in the original text
      {"x\r\u200b\ny", "x\n\ny"},
      // other separators vanish between counted LFs but never count themselves
      {"x\n\u2028\n\u2029\ny", "x\n\ny"},
      {"x\n\u2028\u2029\x0b\x0c\u0085y", "x\n\u2028\u2029\x0b\x0c\u0085y"},
      // Python's whitespace includes U+001C..U+001F
      {"x\n\x1c\n\x1f\ny", "x\n\ny"},
      {"\x1cx\x1f", "x"},
      // trimming
      {"x\n", "x"},
      {"  x", "x"},
      {"\u00a0\u3000\u0085x\u3000", "x"},
      {" \t\r\n ", ""},
      {"\u200b\ufeff", ""},
      {"", ""},
      // invisible characters that are neither zero-width nor whitespace stay
      {"\u2060a\u2060b\u00ad", "\u2060a\u2060b\u00ad"},
      // bytes that are not UTF-8 are kept
      {"x\xff\n\n\n\xfey", "x\xff\n\n\xfey"},
      {"x\xe2\x80y", "x\xe2\x80y"},
      // ... unless deleting a zero-width character between them makes them one,
      // which goes too: no zero-width character is left for a second pass
      {"a\xe2\x80\xe2\x80\x8b\x8b" "b", "ab"},
      {"\xef\xbb\xef\xbb\xbf\xbf", ""},
      {"\xe2\xe2\x80\x8c\x80\x8d", ""},
      {"a\u200b\u200c\ufeff\u200db", "ab"},
      // non-ASCII text around a run
      {"中文\r\n\r\n\r\n😀", "中文\n\n😀"},
  };
  for (const Case& c : cases) {
    const std::string once = normalize_content(c.in);
    EXPECT_EQ(once, c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(normalize_content(once), once) << testing::PrintToString(c.in);
  }
}

TEST(TidyProcessor, NameAndDecision) {
  TidyProcessor p;
  EXPECT_EQ(p.name(), "normalize");
  EXPECT_TRUE(velk::run(p.should_process(std::make_shared<ProcessorContext>())));
}

TEST(TidyProcessor, RewritesTextsInPlaceAndCountsEachMessageOnce) {
  auto ctx = std::make_shared<ProcessorContext>();
  auto plain = velk::llm::system("  rules\r\n");
  auto blocks = velk::llm::human(Json::array({
      {{"type", "text"}, {"text", "one\n\n\n\ntwo "}},
      {{"type", "text"}, {"text", "\u200bthree"}},
      {{"type", "text"}},                                   // no "text" entry
      {{"type", "text"}, {"text", 42}},                     // not text: left alone
      {{"type", "text"}, {"text", ""}},                     // empty stays empty
      {{"type", "image_url"}, {"image_url", {{"url", " u "}}}, {"text", " not a text block "}},
      " bare item ",
  }));
  auto unchanged_blocks = velk::llm::human(Json::array({{{"type", "text"}, {"text", "fine"}}}));
  auto tidy = velk::llm::ai("already tidy");
  auto tool = velk::llm::tool("out\n\n\n", "call_1", "t");
  tool->additional_kwargs["note"] = " keep\n\n\n ";
  *ctx->messages = {plain, blocks, unchanged_blocks, tidy, tool};
  const auto list = ctx->messages;
  // The caller's history holds the same message objects.
  const velk::llm::MessageList history = *ctx->messages;

  LogCapture logs;
  TidyProcessor p;
  auto out = velk::run(p.process(ctx));

  EXPECT_EQ(out, ctx);
  EXPECT_EQ(ctx->messages, list);
  EXPECT_EQ(history[0]->content, "rules");
  const Json expected_blocks = Json::array({
      {{"type", "text"}, {"text", "one\n\ntwo"}},
      {{"type", "text"}, {"text", "three"}},
      {{"type", "text"}},
      {{"type", "text"}, {"text", 42}},
      {{"type", "text"}, {"text", ""}},
      {{"type", "image_url"}, {"image_url", {{"url", " u "}}}, {"text", " not a text block "}},
      " bare item ",
  });
  EXPECT_EQ(history[1]->content, expected_blocks);
  EXPECT_EQ(history[4]->content, "out");
  EXPECT_EQ(history[4]->additional_kwargs["note"], " keep\n\n\n ");
  EXPECT_EQ(logs.texts(LogLevel::debug), std::vector<std::string>{" [Normalize] 规范化了 3 条消息的格式"})
      << velk::testing::describe(logs);
  EXPECT_EQ(logs.records().at(0).logger,
            "velk_agent_harness.agent.context_management.pipeline.processors.tidy_processor");

  // A second pass finds nothing to do and says nothing.
  logs.clear();
  velk::run(p.process(ctx));
  EXPECT_TRUE(logs.records().empty()) << velk::testing::describe(logs);
  EXPECT_EQ(history[1]->content, expected_blocks);
}

TEST(TidyProcessor, WhitespaceOnlyContentCountsAsChanged) {
  auto ctx = std::make_shared<ProcessorContext>();
  *ctx->messages = {velk::llm::human(" \n\u200b ")};
  LogCapture logs;
  velk::run(TidyProcessor().process(ctx));
  EXPECT_EQ((*ctx->messages)[0]->content, "");
  EXPECT_TRUE(logs.contains(" [Normalize] 规范化了 1 条消息的格式", LogLevel::debug));
}

TEST(TidyProcessor, EmptyListLogsNothing) {
  auto ctx = std::make_shared<ProcessorContext>();
  const auto list = ctx->messages;
  LogCapture logs;
  EXPECT_EQ(velk::run(TidyProcessor().process(ctx)), ctx);
  EXPECT_EQ(ctx->messages, list);
  EXPECT_TRUE(logs.records().empty());
}

}  // namespace
