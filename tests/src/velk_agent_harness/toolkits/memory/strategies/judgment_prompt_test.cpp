/*
 * Guards the deduplication system prompt against unnoticed edits by checking its length, its
 * opening and ending, the reply format, one rule and the number of arrows and line breaks.
 */
#include "velk_agent_harness/toolkits/memory/strategies/judgment_prompt.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "velk/py.hpp"

namespace {

using velk_agent_harness::toolkits::memory::strategies::DEDUPLICATION_SYSTEM_PROMPT;

// The reply format and the decision words are what the deduplicator reads
// back, so the text is fixed to the character.
TEST(JudgmentPrompt, IsTheFixedTextWithItsOnlyNonAsciiCharacterTheArrow) {
  const std::string_view p = DEDUPLICATION_SYSTEM_PROMPT;
  EXPECT_EQ(velk::py::len(p), 1959U);
  EXPECT_TRUE(p.starts_with("You are a memory deduplication expert.\nAnalyze the relationship"));
  EXPECT_TRUE(p.ends_with("→ REASON: Two different deployment events\n```\n"));
  EXPECT_TRUE(velk::py::contains(p, "DECISION: <DUPLICATE|UPDATE_REPLACE|UPDATE_MERGE|NEW>\n"
                                    "REASON: <brief explanation>\n"
                                    "MERGED: <merged content if UPDATE, otherwise omit this line>\n"));
  EXPECT_TRUE(velk::py::contains(p, "- Time difference: Events <24h apart may be same event updated; >24h likely "
                                    "different events\n"));
  std::size_t arrows = 0;
  // An arrow takes three bytes in UTF-8, so the text is decoded first and compared by code point;
  // a byte loop would never see U+2019 or U+2192 as one character.
  for (char32_t c : velk::py::decode_utf8(p)) {
    if (c > 0x7F) {
      EXPECT_EQ(c, U'\u2192');
      ++arrows;
    }
  }
  EXPECT_EQ(arrows, 14U);
  // Counting bytes is enough here, because a newline byte never occurs inside a multi-byte UTF-8
  // character.
  EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 50);
}

}  // namespace
