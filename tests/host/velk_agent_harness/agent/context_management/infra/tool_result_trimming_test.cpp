/*
 * Checks that trimming a tool result keeps its head and tail, counts lengths in code points and
 * yields an empty optional when there is nothing to cut.
 */
#include "velk_agent_harness/agent/context_management/infra/tool_result_trimming.hpp"

#include <gtest/gtest.h>

#include "velk/py.hpp"

namespace {

using namespace velk_agent_harness::agent::context_management::infra;

TEST(ToolResultTrimming, KeepsHeadAndTailOfLongTexts) {
  const CacheTtlPruneConfig config{.soft_trim_min_chars = 10, .soft_trim_head_chars = 4, .soft_trim_tail_chars = 3};
  EXPECT_FALSE(trim_tool_result_content("", config));
  EXPECT_FALSE(trim_tool_result_content("0123456789", config));  // not longer than the minimum
  const std::string text = "日本語テキストabcdefghij";      // 17 code points, 27 bytes
  // Of the 17 code points, 4 stay at the head and 3 at the tail, so 17 - 4 - 3 = 10 are omitted;
  // the trimmed text states the same figure.
  const auto trimmed = trim_tool_result_content(text, config);
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->original_chars, 17);
  EXPECT_EQ(trimmed->omitted_chars, 10);
  EXPECT_TRUE(velk::py::startswith(trimmed->content, "日本語テ"));
  EXPECT_TRUE(velk::py::endswith(trimmed->content, "hij"));
  EXPECT_TRUE(velk::py::contains(trimmed->content, "10 characters trimmed"));
  EXPECT_EQ(*trim_tool_result_content(text, config), *trimmed);  // deterministic
}

TEST(ToolResultTrimming, NothingToLeaveOutMeansNothingToTrim) {
  const CacheTtlPruneConfig config{.soft_trim_min_chars = 0, .soft_trim_head_chars = 5, .soft_trim_tail_chars = 5};
  // Ten characters are fully covered by 5 + 5, so nothing would be omitted; the eleventh on the
  // next line leaves one out.
  EXPECT_FALSE(trim_tool_result_content("0123456789", config));
  EXPECT_TRUE(trim_tool_result_content("0123456789a", config));
  // Negative sizes count as zero: 3 characters are omitted, not 3 + 1 + 1 = 5.
  const CacheTtlPruneConfig negative{.soft_trim_min_chars = 0, .soft_trim_head_chars = -1, .soft_trim_tail_chars = -1};
  const auto all_out = trim_tool_result_content("abc", negative);
  ASSERT_TRUE(all_out);
  EXPECT_EQ(all_out->omitted_chars, 3);
}

}  // namespace
