/*
 * Pins down the default limits and the parsing rules of the context management types. Loose JSON
 * is turned into typed values in two ways: cache usage feedback answers bad input with an empty
 * result, while an offload result of the wrong shape throws TypeError.
 */
#include "velk_agent_harness/agent/context_management/infra/schemas.hpp"

#include <gtest/gtest.h>

#include "velk/errors.hpp"

namespace {

using namespace velk_agent_harness::agent::context_management::infra;
using velk::Json;

TEST(Schemas, DefaultsKeepABackoffReleasable) {
  const auto& c = *DEFAULT_CACHE_TTL_PRUNE_CONFIG;
  // A window smaller than the number of recovery samples could never hold enough of them to end a
  // backoff.
  EXPECT_GE(c.roi_backoff_window_size, c.roi_backoff_recovery_samples);
  // The ratios must rise in this order so that the milder step is reached before the harsher one.
  EXPECT_LT(c.soft_trim_ratio, c.hard_clear_ratio);
  EXPECT_LT(c.hard_clear_ratio, c.emergency_prune_ratio);
  // One process-wide instance, not a fresh copy per reader.
  EXPECT_EQ(DEFAULT_CACHE_TTL_PRUNE_CONFIG.get(), DEFAULT_CACHE_TTL_PRUNE_CONFIG.get());
  EXPECT_LT(DEFAULT_CONTEXT_CONFIG->tool_result_evict_threshold, DEFAULT_CONTEXT_CONFIG->turn_aggregate_evict_threshold);
}

TEST(Schemas, ProtectionModes) {
  EXPECT_EQ(TOOL_PROTECTION_CONFIG->prune_mode("read_log"), "allow");
  EXPECT_FALSE(TOOL_PROTECTION_CONFIG->is_protected("read_log"));

  // "both" sits in the two lists on purpose: full protection must win over soft trimming. Names
  // match by exact case, so "Shell" falls through to "allow".
  ToolProtectionConfig p{.protected_tools = {"memory", "both"}, .soft_trim_only_tools = {"shell", "both"}};
  EXPECT_EQ(p.prune_mode("memory"), "protect");
  EXPECT_EQ(p.prune_mode("both"), "protect");
  EXPECT_EQ(p.prune_mode("shell"), "soft_trim");
  EXPECT_EQ(p.prune_mode("Shell"), "allow");
  EXPECT_EQ(p.prune_mode(""), "allow");
  EXPECT_TRUE(p.is_protected("memory"));
  EXPECT_FALSE(p.is_protected("shell"));
}

TEST(Schemas, CacheUsageFeedbackFromMapping) {
  EXPECT_FALSE(CacheUsageFeedback::from_mapping(nullptr));
  // Types are strict and nothing is converted: true is not a count, "0.5" is not a rate, and a
  // rate above 1 is refused.
  for (const char* bad : {R"(null)", R"("x")", R"(3)", R"([1])", R"({"calls": true})", R"({"calls": -1})",
                          R"({"input_tokens": 1.5})", R"({"cache_hit_rate": "0.5"})", R"({"cache_hit_rate": 1.5})",
                          R"({"cache_hit_rate": false})"}) {
    const Json v = Json::parse(bad);
    EXPECT_FALSE(CacheUsageFeedback::from_mapping(&v)) << bad;
  }
  // The given rate wins over the token counts, which would yield 100 / 5000 = 0.02.
  const Json given = Json::parse(R"({"calls": 3, "input_tokens": 5000, "cached_tokens": 100, "cache_hit_rate": 0.5})");
  auto f = CacheUsageFeedback::from_mapping(&given);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (CacheUsageFeedback{.calls = 3, .input_tokens = 5000, .cached_tokens = 100, .cache_hit_rate = 0.5}));
  EXPECT_TRUE(f->has_stable_sample());
  // Each of these two checks fails on one limit alone: first 3 calls against 4 with enough tokens,
  // then 5000 tokens against 5001 with enough calls.
  EXPECT_FALSE(f->has_stable_sample({.min_calls = 4, .min_input_tokens = 4000}));
  EXPECT_FALSE(f->has_stable_sample({.min_calls = 2, .min_input_tokens = 5001}));

  // With no rate given it is derived: 1000 / 4000 = 0.25. Zero input tokens must give 0.0, not a
  // division by zero.
  const Json derived = Json::parse(R"({"input_tokens": 4000, "cached_tokens": 1000})");
  EXPECT_DOUBLE_EQ(CacheUsageFeedback::from_mapping(&derived)->cache_hit_rate, 0.25);
  const Json empty = Json::object();
  EXPECT_EQ(CacheUsageFeedback::from_mapping(&empty)->cache_hit_rate, 0.0);
}

TEST(Schemas, NormalizeOffloadResult) {
  // A bare string counts as success with that path, and null as an "unsupported" failure.
  auto path = normalize_context_offload_result(Json("/ws/a.txt"));
  EXPECT_TRUE(path.succeeded);
  EXPECT_EQ(path.path, "/ws/a.txt");

  auto none = normalize_context_offload_result(Json(nullptr));
  EXPECT_FALSE(none.succeeded);
  EXPECT_EQ(none.failure_kind, "unsupported");

  // The number 1 is accepted for succeeded, and a null message is treated like an absent one.
  auto full = normalize_context_offload_result(Json::parse(
      R"({"succeeded": 1, "path": "p", "reused": true, "original_bytes": 10, "stored_bytes": 7, "message": null})"));
  EXPECT_EQ(full, (ContextOffloadResult{.succeeded = true, .path = "p", .reused = true, .original_bytes = 10,
                                        .stored_bytes = 7}));
  // Converting to the raw form and back must lose no field.
  EXPECT_EQ(normalize_context_offload_result(to_raw_offload_result(full)), full);

  auto denied = normalize_context_offload_result(
      Json::parse(R"({"succeeded": false, "failure_kind": "too_large", "message": "over quota"})"));
  EXPECT_FALSE(denied.succeeded);
  EXPECT_EQ(denied.failure_kind, "too_large");
  EXPECT_EQ(denied.message, "over quota");

  for (const char* bad : {R"(3)", R"(true)", R"([])", R"({"path": 5})", R"({"reused": "yes"})",
                          R"({"stored_bytes": -1})", R"({"failure_kind": 2})"}) {
    EXPECT_THROW(normalize_context_offload_result(Json::parse(bad)), velk::TypeError) << bad;
  }
}

}  // namespace
