/*
 * Checks how message content in JSON is flattened to plain text. A text stands for itself, null
 * and an empty list give an empty text, and the texts found in a list are joined with one newline
 * between them. Content of another kind throws TypeError, whether passed directly or inside an
 * entry.
 */
#include "velk/llm/content.hpp"

#include <gtest/gtest.h>

#include <string>

#include "velk/errors.hpp"

namespace velk::llm {
namespace {

TEST(LlmContent, TextOfEveryContentForm) {
  struct Case {
    const char* content;
    std::string text;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"(null)", ""},
      {R"([])", ""},
      {R"([{"type": "text", "text": "look"}, {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"}},
          "bare", {"type": "text", "text": "here"}])",
       "look\nbare\nhere"},
      // Blocks that carry no text of their own add nothing, not an empty line.
      {R"([{"type": "text"}, {"type": "text", "text": 5}, {"text": "untyped"}, 7, null, "only"])", "only"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(content_to_text(Json::parse(c.content)), c.text) << c.content;
  }
}

TEST(LlmContent, OtherKindsAndNonMapEntriesAreTypeErrors) {
  for (const char* content : {"5", "true", R"({"type": "text", "text": "x"})"}) {
    EXPECT_THROW(content_to_text(Json::parse(content)), TypeError) << content;
  }
  // A map without a content key gives an empty text, while an entry that is not a map throws.
  EXPECT_EQ(entry_content_text(Json::parse(R"({"role": "user"})")), "");
  EXPECT_EQ(entry_content_text(Json::parse(R"({"role": "user", "content": [{"type": "text", "text": "a"}]})")), "a");
  EXPECT_THROW(entry_content_text(Json::parse(R"(["user", "hi"])")), TypeError);
  EXPECT_THROW(entry_content_text(Json::parse(R"({"content": 3})")), TypeError);
}

}  // namespace
}  // namespace velk::llm
