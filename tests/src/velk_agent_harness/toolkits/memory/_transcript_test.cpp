/*
 * Checks how chat entries are rendered as text, one `[ROLE]: content` item per entry joined by
 * line breaks, and that malformed entries raise a type error instead of being skipped.
 */
#include "velk_agent_harness/toolkits/memory/_transcript.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velk/errors.hpp"

namespace {

using velk::Json;
using velk_agent_harness::toolkits::memory::transcript;

// The pointers lead into `entries`, so the caller must keep that vector alive and unchanged while
// they are used.
std::vector<const Json*> pointers(const std::vector<Json>& entries) {
  std::vector<const Json*> out;
  for (const Json& entry : entries) out.push_back(&entry);
  return out;
}

TEST(Transcript, OneLinePerEntryWithItsRoleInCapitals) {
  struct Case {
    std::vector<Json> entries;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{Json::parse(R"({"role": "user", "content": "hi"})")}, "[USER]: hi"},
      // a missing role reads "user"; a role keeps its own words; null content is empty
      {{Json::parse(R"({"content": "no role"})"), Json::parse(R"({"role": "tool_result", "content": null})")},
       "[USER]: no role\n[TOOL_RESULT]: "},
      // content blocks give their text, a multi-line content stays as it is
      {{Json::parse(R"({"role": "assistant", "content": [{"type": "text", "text": "a"}, {"type": "image"}, "b"]})"),
        Json::parse(R"({"role": "système", "content": "x\ny"})")},
       "[ASSISTANT]: a\nb\n[SYSTÈME]: x\ny"},
  };
  // In the last case the image block is dropped and the rest joined as "a\nb"; the accented role
  // shows that capitals are not limited to ASCII.
  for (const Case& c : cases) EXPECT_EQ(transcript(pointers(c.entries)), c.expected);
}

TEST(Transcript, AnEntryOfTheWrongShapeIsATypeError) {
  // The last entry is valid JSON but a bare text, not a map.
  for (const char* entry : {R"({"role": 1, "content": "x"})", R"({"role": "user", "content": 3})", R"("text")"}) {
    const std::vector<Json> entries{Json::parse(entry)};
    EXPECT_THROW(transcript(pointers(entries)), velk::TypeError) << entry;
  }
}

}  // namespace
