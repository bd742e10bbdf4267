/*
 * Checks the records and free functions that the cache-expiry trimming is built from, without
 * running the trimming itself. The records split into fixed ones, such as the policy in force and
 * the result of one archive attempt, and one set of counters that grows during a pass. The
 * functions turn content into text, find the range of messages open to trimming, and make the
 * shortened or archived replacement as a new message. Two of them are compared with the shared
 * infrastructure functions whose output they must match.
 */
#include "velk_agent_harness/agent/context_management/pipeline/processors/expired_cache_trim_helpers.hpp"

#include <gtest/gtest.h>

#include <type_traits>

#include "velk/py.hpp"
#include "velk_agent_harness/agent/context_management/infra/archive_reference.hpp"
#include "velk_agent_harness/agent/context_management/infra/tool_result_trimming.hpp"

namespace {

using namespace velk_agent_harness::agent::context_management::pipeline::processors;
using velk::Json;
using velk::llm::MessageList;
namespace llm = velk::llm;

// A changed policy, attempt or decision is a new record.
static_assert(!std::is_copy_assignable_v<EffectivePrunePolicy>);
static_assert(!std::is_copy_assignable_v<ArchiveAttempt>);
static_assert(!std::is_copy_assignable_v<ArchiveBudgetDecision>);
// The inner parentheses make this the type of an lvalue, so the check asks whether the field of a
// non-const policy can be assigned. It can't, which means the field itself is fixed and not just
// the record as a whole.
static_assert(!std::is_assignable_v<decltype((std::declval<EffectivePrunePolicy&>().soft_trim_ratio)), double>);
static_assert(std::is_copy_assignable_v<PruneStats>);

TEST(TrimRecords, DefaultsOfTheImmutableRecords) {
  const EffectivePrunePolicy policy{.soft_trim_ratio = 0.3, .hard_clear_ratio = 0.5, .min_prunable_tokens = 100};
  EXPECT_FALSE(policy.backoff_applied);
  EXPECT_TRUE(policy.backoff_reasons.empty());
  EXPECT_EQ(policy.backoff_sample_count + policy.backoff_bad_signal_count + policy.backoff_recovery_sample_count, 0);
  EXPECT_EQ(policy, (EffectivePrunePolicy{.soft_trim_ratio = 0.3, .hard_clear_ratio = 0.5, .min_prunable_tokens = 100}));
  // Only the reasons differ, and that alone makes two policies unequal, so a test may compare a
  // whole policy at once.
  EXPECT_NE(policy, (EffectivePrunePolicy{.soft_trim_ratio = 0.3, .hard_clear_ratio = 0.5, .min_prunable_tokens = 100,
                                          .backoff_reasons = {"x"}}));

  const ArchiveAttempt failed{.archived = false, .failure_kind = "unsupported"};
  EXPECT_EQ(failed.replacement_content, "");
  EXPECT_FALSE(failed.offload_reused);
  EXPECT_EQ(failed.original_bytes, 0);
  EXPECT_EQ(failed.stored_bytes, 0);

  const ArchiveBudgetDecision allowed{.allowed = true};
  EXPECT_EQ(allowed.reason, "");
}

// Each record call adds one to a total and one to the tally under its reason, so total and tally
// stay equal: two "unsupported" and one "temporary_failure" make 3.
TEST(TrimRecords, PruneStatsCountsEachOperationIntoItsOwnPair) {
  PruneStats stats;
  EXPECT_EQ(stats, PruneStats{});
  stats.record_offload_failure("unsupported");
  stats.record_offload_failure("temporary_failure");
  stats.record_offload_failure("unsupported");
  stats.record_deferred("wall_time_budget");
  stats.record_deferred("wall_time_budget");
  stats.record_archive_deferred("");
  EXPECT_EQ(stats.offload_failed, 3);
  EXPECT_EQ(stats.offload_failure_kinds, (Tally{{"unsupported", 2}, {"temporary_failure", 1}}));
  // Sorted by name, "temporary_failure" would come first.
  EXPECT_EQ(stats.offload_failure_kinds.begin()->first, "unsupported");  // order of first count
  EXPECT_EQ(stats.deferred, 2);
  EXPECT_EQ(stats.deferred_reasons, (Tally{{"wall_time_budget", 2}}));
  EXPECT_EQ(stats.archive_deferred, 1);
  // An empty reason is a key like any other and is counted, not dropped.
  EXPECT_EQ(stats.archive_deferred_reasons.get(""), 1);
  EXPECT_EQ(stats.archive_deferred_soft_trimmed, 0);
  EXPECT_TRUE(stats.archive_deferred_soft_trimmed_reasons.empty());
  // The soft-trimmed pair is separate: recording it leaves archive_deferred at 1, so a caller that
  // wants both counts has to make both calls.
  stats.record_archive_deferred_soft_trimmed("archive_count_budget");
  EXPECT_EQ(stats.archive_deferred, 1);
  EXPECT_EQ(stats.archive_deferred_soft_trimmed, 1);
  EXPECT_EQ(stats.soft_trimmed + stats.archived + stats.original_tokens + stats.archive_written +
                stats.archive_reused + stats.archive_bytes_written + stats.archive_bytes_reused,
            0);

  PruneStats other;  // tallies of its own
  EXPECT_TRUE(other.offload_failure_kinds.empty());
}

// Text passes through unchanged, line breaks included. A list becomes JSON text with a space after
// each comma and colon, its keys in their given order ("z" before "a"), 1.0 still written as a
// float and "ü" left unescaped; quotes, backslashes and control characters are escaped.
TEST(TrimHelpers, ContentToText) {
  EXPECT_EQ(content_to_text(Json("")), "");
  EXPECT_EQ(content_to_text(Json("plain ü\ntext")), "plain ü\ntext");
  const Json blocks = Json::parse(R"([{"type": "text", "text": "Grüße"}, {"z": 1, "a": [true, null, 1.0]}, "bare"])");
  EXPECT_EQ(content_to_text(blocks),
            R"([{"type": "text", "text": "Grüße"}, {"z": 1, "a": [true, null, 1.0]}, "bare"])");
  EXPECT_EQ(content_to_text(Json::parse(R"([{"t": "a\"b\\c\u0001"}])")), R"([{"t": "a\"b\\c\u0001"}])");
}

// Builds one message for each letter, in order, so an index into the string is an index into the
// list; other letters add nothing.
MessageList kinds(const std::string& letters) {
  MessageList out;
  for (char k : letters) {
    switch (k) {
      case 's': out.push_back(llm::system("s")); break;
      case 'h': out.push_back(llm::human("h")); break;
      case 'a': out.push_back(llm::ai("a")); break;
      case 't': out.push_back(llm::tool("t", "c")); break;
    }
  }
  return out;
}

TEST(TrimHelpers, FirstHumanIndex) {
  EXPECT_EQ(find_first_human_index(kinds("shath")), 1u);
  EXPECT_EQ(find_first_human_index(kinds("sa")), std::nullopt);
  EXPECT_EQ(find_first_human_index(kinds("")), std::nullopt);

  // A specialisation of a human message counts as one.
  struct Special : llm::HumanMessage {
    using llm::HumanMessage::HumanMessage;
  };
  MessageList with_special = kinds("sa");
  // Its dynamic type is the derived one, so a test for exactly HumanMessage would miss it and give
  // no index.
  with_special.push_back(std::make_shared<Special>(Json("x")));
  EXPECT_EQ(find_first_human_index(with_special), 2u);
}

TEST(TrimHelpers, AssistantCutoff) {
  // The AI messages stand at 1 and 3. Keeping one puts the cutoff at 3, keeping two at 1; asking
  // for three, more than there are, gives 0, so nothing is left open to trimming. Keeping zero or
  // fewer gives the list's size, 5.
  const MessageList m = kinds("hatat");
  struct Case {
    std::int64_t keep_last;
    std::size_t expected;
  };
  for (const Case& c : {Case{1, 3}, Case{2, 1}, Case{3, 0}, Case{0, 5}, Case{-2, 5}}) {
    EXPECT_EQ(find_assistant_cutoff(m, c.keep_last), c.expected) << c.keep_last;
  }
  EXPECT_EQ(find_assistant_cutoff(kinds(""), 1), 0u);
  EXPECT_EQ(find_assistant_cutoff(kinds(""), 0), 0u);
}

TEST(TrimHelpers, SoftTrimFollowsTheHostTrimmer) {
  const CacheTtlPruneConfig config{.soft_trim_min_chars = 10, .soft_trim_head_chars = 3, .soft_trim_tail_chars = 2};
  // Ten characters with a minimum of 10: content has to be longer than the minimum to be trimmed.
  EXPECT_EQ(soft_trim_content("0123456789", config), std::nullopt);
  const auto trimmed = soft_trim_content("äbcdefghijkl", config);
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(*trimmed, velk_agent_harness::agent::context_management::infra::trim_tool_result_content(
                          "äbcdefghijkl", config)
                          ->content);
  // The head is three characters though "äbc" is four bytes, so the cut can't fall inside a
  // character.
  EXPECT_TRUE(velk::py::startswith(*trimmed, "äbc"));
  EXPECT_TRUE(velk::py::endswith(*trimmed, "kl"));
}

TEST(TrimHelpers, PlaceholderIsTheRenderedReference) {
  const std::string text = build_archived_placeholder(
      {.tool_name = "read_log", .archive_path = "/ws/a.txt", .content = "abc", .original_tokens = 7,
       .original_chars = 3});
  const auto expected = velk_agent_harness::agent::context_management::infra::build_tool_result_archive_reference(
                            {.tool_name = "read_log", .archive_path = "/ws/a.txt", .content = "abc",
                             .original_tokens = 7, .original_chars = 3})
                            .render_for_model();
  EXPECT_EQ(text, expected);
  EXPECT_TRUE(velk::py::contains(text, "/ws/a.txt"));
}

TEST(TrimHelpers, ReplaceToolContentCopies) {
  // The call id, name, id and extra arguments must survive the replacement: the call id is what
  // ties a result to the call that asked for it.
  auto original = std::make_shared<llm::ToolMessage>(Json("old"), "call_1", "read_log");
  original->additional_kwargs["k"] = "v";
  original->id = "m1";
  auto copy = replace_tool_content(*original, "new");
  ASSERT_NE(copy.get(), original.get());
  EXPECT_EQ(original->content, "old");
  EXPECT_EQ(copy->content, "new");
  EXPECT_EQ(copy->tool_call_id, "call_1");
  EXPECT_EQ(copy->name, "read_log");
  EXPECT_EQ(copy->id, "m1");
  EXPECT_EQ(copy->additional_kwargs, original->additional_kwargs);
}

}  // namespace
