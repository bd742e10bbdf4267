#include "velk_agent_harness/agent/context_management/pipeline/processors/expired_cache_trim_processor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/clock.hpp"
#include "velk/async.hpp"
#include "velk/py.hpp"
#include "velk_agent_harness/agent/context_management/infra/cache_break_detector.hpp"
#include "velk_agent_harness/utils/token_estimation.hpp"

namespace {

using namespace velk_agent_harness::agent::context_management::pipeline::processors;
namespace infra = velk_agent_harness::agent::context_management::infra;
namespace pl = velk_agent_harness::agent::context_management::pipeline;
namespace te = velk_agent_harness::utils::token_estimation;
namespace llm = velk::llm;
using velk::Json;
using velk::llm::MessageList;

// One token per character of content; a message costs its content only.
class ContentTokens : public te::TokenEstimator {
 public:
  std::int64_t text_tokens(std::string_view text) const override {
    return static_cast<std::int64_t>(velk::py::len(text));
  }
  std::int64_t message_tokens(const llm::BaseMessage& m) const override { return content_tokens(m.content); }
};

// Holds every process-wide setting a trim test touches and puts it back.
class TrimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    te::set_token_estimator(std::make_shared<ContentTokens>());
    infra::set_cache_break_detector(nullptr);
    pl::set_cache_preservation_rule(nullptr);
    infra::clear_all_task_metrics();
  }
  void TearDown() override {
    te::set_token_estimator(nullptr);
    infra::reset_cache_break_detector();
    pl::set_cache_preservation_rule(nullptr);
    infra::clear_all_task_metrics();
  }

  static std::shared_ptr<const CacheTtlPruneConfig> config(CacheTtlPruneConfig c) {
    return std::make_shared<const CacheTtlPruneConfig>(std::move(c));
  }
};

std::string text_of(std::size_t n, char c = 'x') { return std::string(n, c); }

pl::ContextPtr context(MessageList messages, std::string chat_id = "chat") {
  auto ctx = std::make_shared<pl::ProcessorContext>();
  *ctx->messages = std::move(messages);
  ctx->chat_id = std::move(chat_id);
  return ctx;
}

// ------------------------------------------------------------ the class --

TEST_F(TrimTest, ConstructorKeepsTheSharedDefaultsThemselves) {
  ExpiredCacheTrimProcessor p;
  EXPECT_EQ(p.name(), "cache_ttl_prune");
  EXPECT_EQ(p.config().get(), infra::DEFAULT_CACHE_TTL_PRUNE_CONFIG.get());
  EXPECT_EQ(p.protection_config().get(), infra::TOOL_PROTECTION_CONFIG.get());
  EXPECT_EQ(p.max_context_tokens(), 128000);
  EXPECT_FALSE(p.on_prune_offload());
  EXPECT_EQ(p.archive_summary_service(), nullptr);
  EXPECT_TRUE(p.offload_cache_keys().empty());

  auto c = config({.ttl_seconds = 1});
  auto protection = std::make_shared<const infra::ToolProtectionConfig>();
  ExpiredCacheTrimProcessor given(c, protection, 0);
  EXPECT_EQ(given.config(), c);
  EXPECT_EQ(given.protection_config(), protection);
  EXPECT_EQ(given.max_context_tokens(), 0);  // taken as is
  EXPECT_EQ(given.name(), "cache_ttl_prune");
  ExpiredCacheTrimProcessor by_options({.max_context_tokens = -5});
  EXPECT_EQ(by_options.max_context_tokens(), -5);
  EXPECT_EQ(by_options.config().get(), infra::DEFAULT_CACHE_TTL_PRUNE_CONFIG.get());
}

// ------------------------------------------------------------ estimates --

TEST_F(TrimTest, FastEstimatesAboveTheGuard) {
  te::set_token_estimator(nullptr);  // the reference estimator: ceil(ascii / 4)
  ExpiredCacheTrimProcessor p(config({.large_payload_fast_guard_chars = 2}));
  struct Case {
    std::string text;
    std::int64_t tokens;
  };
  // Above the guard: max(1, int(len / 3.5)).
  for (const Case& c : {Case{"abc", 1}, Case{text_of(7), 2}, Case{text_of(10), 2}, Case{text_of(35), 10}}) {
    EXPECT_TRUE(p._is_large_payload(Json(c.text)));
    EXPECT_EQ(p._estimate_content_tokens_for_pruning(Json(c.text)), c.tokens) << c.text.size();
  }
  // At the guard, and any list of blocks, the host estimator counts.
  EXPECT_FALSE(p._is_large_payload(Json("ab")));
  const Json blocks = Json::array({Json{{"type", "text"}, {"text", text_of(400)}}});
  EXPECT_FALSE(p._is_large_payload(blocks));
  EXPECT_EQ(p._estimate_content_tokens_for_pruning(blocks), te::estimate_content_tokens(blocks));
  // The guard counts characters, not bytes.
  ExpiredCacheTrimProcessor guard3(config({.large_payload_fast_guard_chars = 3}));
  EXPECT_FALSE(guard3._is_large_payload(Json("äöü")));
  EXPECT_TRUE(guard3._is_large_payload(Json("äöüx")));

  ExpiredCacheTrimProcessor off(config({.large_payload_fast_guard_chars = 0}));
  EXPECT_FALSE(off._is_large_payload(Json(text_of(100000))));
  EXPECT_EQ(off._estimate_content_tokens_for_pruning(Json(text_of(100))), 25);
}

TEST_F(TrimTest, FastMessageEstimate) {
  ExpiredCacheTrimProcessor p(config({.large_payload_fast_guard_chars = 100}));
  // 700 characters: 200 + 4 + name "read_file" (9 characters: 2).
  EXPECT_EQ(p._estimate_message_tokens_for_pruning(llm::ToolMessage(Json(text_of(700)), "", "read_file")), 206);
  EXPECT_EQ(p._estimate_message_tokens_for_pruning(llm::ToolMessage(Json(text_of(700)), "c1", "read_file")), 207);
  EXPECT_EQ(p._estimate_message_tokens_for_pruning(llm::ToolMessage(Json(text_of(700)), "", "")), 204);
  EXPECT_EQ(p._estimate_message_tokens_for_pruning(llm::HumanMessage(Json(text_of(700)))), 204);
  // Below the guard the host estimator decides.
  EXPECT_EQ(p._estimate_message_tokens_for_pruning(llm::ToolMessage(Json(text_of(50)), "c1", "read_file")), 50);

  MessageList list{llm::human(text_of(700)), llm::ai(text_of(10))};
  EXPECT_EQ(p._estimate_messages_tokens_for_pruning(list), 214);
  EXPECT_EQ(p._estimate_messages_tokens_for_pruning({}), 0);
}

TEST_F(TrimTest, BytesForTheBudget) {
  ExpiredCacheTrimProcessor p(config({.large_payload_fast_guard_chars = 999}));
  std::string ascii = text_of(1000);
  std::string mixed = text_of(999) + "é";
  EXPECT_EQ(p._estimate_content_bytes_for_budget(ascii), 1000);
  EXPECT_EQ(p._estimate_content_bytes_for_budget(mixed), 4000);
  ExpiredCacheTrimProcessor exact(config({.large_payload_fast_guard_chars = 1000}));
  EXPECT_EQ(exact._estimate_content_bytes_for_budget(ascii), 1000);
  EXPECT_EQ(exact._estimate_content_bytes_for_budget(mixed), 1001);
}

TEST_F(TrimTest, ContextRatioAndEmergency) {
  MessageList messages{llm::human(text_of(300)), llm::tool(text_of(600), "c", "t")};
  ExpiredCacheTrimProcessor p(config({.emergency_prune_ratio = 0.9, .large_payload_fast_guard_chars = 0}), nullptr,
                              1000);
  EXPECT_DOUBLE_EQ(p._estimate_context_ratio(messages), 0.9);
  EXPECT_TRUE(p._is_emergency_prune(*context(messages)));

  ExpiredCacheTrimProcessor small(config({.emergency_prune_ratio = 0.9, .large_payload_fast_guard_chars = 0}),
                                  nullptr, 500);
  EXPECT_DOUBLE_EQ(small._estimate_context_ratio(messages), 1.8);  // may exceed 1

  ExpiredCacheTrimProcessor no_window(config({.emergency_prune_ratio = 0.1}), nullptr, 0);
  EXPECT_EQ(no_window._estimate_context_ratio(messages), 0.0);
  EXPECT_FALSE(no_window._is_emergency_prune(*context(messages)));

  ExpiredCacheTrimProcessor off(config({.emergency_prune_ratio = 0.0}), nullptr, 1);
  EXPECT_FALSE(off._is_emergency_prune(*context(messages)));
}

// ------------------------------------------------------------- expiry --

TEST_F(TrimTest, UsageFeedbackVerdict) {
  ExpiredCacheTrimProcessor p;
  struct Case {
    CacheUsageFeedback feedback;
    std::optional<bool> verdict;
  };
  const Case cases[] = {
      // Hot: cached tokens and a rate at or above 0.35, stable or not.
      {{.calls = 1, .input_tokens = 10, .cached_tokens = 5, .cache_hit_rate = 0.35}, false},
      // No cached tokens is never hot.
      {{.calls = 3, .input_tokens = 5000, .cached_tokens = 0, .cache_hit_rate = 0.9}, std::nullopt},
      {{.calls = 3, .input_tokens = 5000, .cached_tokens = 0, .cache_hit_rate = 0.0}, true},
      // Exactly at the cold rate settles nothing.
      {{.calls = 2, .input_tokens = 4000, .cached_tokens = 480, .cache_hit_rate = 0.12}, std::nullopt},
      {{.calls = 2, .input_tokens = 4000, .cached_tokens = 400, .cache_hit_rate = 0.1}, true},
      // Too little evidence.
      {{.calls = 1, .input_tokens = 9000, .cached_tokens = 0, .cache_hit_rate = 0.0}, std::nullopt},
      {{.calls = 5, .input_tokens = 3999, .cached_tokens = 0, .cache_hit_rate = 0.0}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(p._cache_feedback_expired(c.feedback), c.verdict) << c.feedback.cache_hit_rate;
  EXPECT_EQ(p._cache_feedback_expired(std::nullopt), std::nullopt);
}

TEST_F(TrimTest, ExpirySourcesInOrder) {
  velk::testing::FakeClock clock(10'000.0);
  ExpiredCacheTrimProcessor p(config({.ttl_seconds = 300}));
  auto ctx = context({});

  EXPECT_FALSE(p._is_cache_expired(*ctx));  // nothing known
  ctx->metadata.set("last_activity_time", 10'000.0 - 301);
  EXPECT_TRUE(p._is_cache_expired(*ctx));
  ctx->metadata.set("last_activity_time", 10'000 - 300);  // integer epoch, exactly the TTL
  EXPECT_FALSE(p._is_cache_expired(*ctx));
  for (const Json& odd : {Json("9000"), Json(true), Json(nullptr), Json(20'000.0)}) {
    ctx->metadata.set("last_activity_time", odd);
    EXPECT_FALSE(p._is_cache_expired(*ctx)) << odd.dump();
  }

  // A detector that knows the idle time decides, whatever the metadata says.
  ctx->metadata.set("last_activity_time", 0.0);
  auto detector = std::make_shared<infra::CacheBreakDetector>();
  infra::set_cache_break_detector(detector);
  EXPECT_TRUE(p._is_cache_expired(*ctx));  // knows of no call: metadata decides
  detector->record_call();
  clock.advance(300);
  EXPECT_FALSE(p._is_cache_expired(*ctx));
  clock.advance(1);
  EXPECT_TRUE(p._is_cache_expired(*ctx));

  // Feedback that settles it comes first.
  ctx->metadata.set("cache_usage_feedback", Json{{"calls", 3}, {"input_tokens", 9000}, {"cached_tokens", 5000}});
  EXPECT_FALSE(p._is_cache_expired(*ctx));
  ctx->metadata.set("cache_usage_feedback", Json{{"calls", 3}, {"input_tokens", 9000}, {"cached_tokens", 0}});
  detector->record_call();
  EXPECT_TRUE(p._is_cache_expired(*ctx));
  ctx->metadata.set("cache_usage_feedback", "unreadable");
  EXPECT_FALSE(p._is_cache_expired(*ctx));  // the detector again
}

// ------------------------------------------------------ decision to run --

struct DecisionFixture {
  // tool(50) human(50) ai(1) tool(500, "read") ai(1) tool(300, "keep") ai(100): 1002 tokens.
  static MessageList conversation() {
    return {llm::tool(text_of(50), "c0", "early"), llm::human(text_of(50)), llm::ai("a"),
            llm::tool(text_of(500), "c1", "read"), llm::ai("b"), llm::tool(text_of(300), "c2", "keep"),
            llm::ai(text_of(100))};
  }
};

TEST_F(TrimTest, DecisionToRun) {
  velk::testing::FakeClock clock(10'000.0);
  const MessageList conversation = DecisionFixture::conversation();
  auto expired = [&] {
    auto ctx = context(conversation);
    ctx->metadata.set("last_activity_time", 1.0);
    return ctx;
  };
  CacheTtlPruneConfig base{.ttl_seconds = 300,
                           .emergency_prune_ratio = 0.0,
                           .soft_trim_ratio = 0.5,
                           .hard_clear_ratio = 0.8,
                           .min_prunable_tokens = 800,
                           .keep_last_assistant_turns = 1,
                           .large_payload_fast_guard_chars = 0};
  auto decide = [&](const CacheTtlPruneConfig& c, pl::ContextPtr ctx, std::int64_t window = 2000,
                    std::shared_ptr<const infra::ToolProtectionConfig> protection = nullptr) {
    ExpiredCacheTrimProcessor p(config(c), std::move(protection), window);
    return velk::run(p.should_process(ctx));
  };

  // Prunable: the two tool results between the human message and the last AI message (800).
  EXPECT_TRUE(decide(base, expired()));
  auto more = base;
  more.min_prunable_tokens = 801;
  EXPECT_FALSE(decide(more, expired()));
  // The ratio exactly at the soft-trim ratio goes on; just above it stops.
  EXPECT_TRUE(decide(base, expired(), 2004));
  EXPECT_FALSE(decide(base, expired(), 2005));
  // Not expired.
  EXPECT_FALSE(decide(base, context(conversation)));
  // A protected tool, or one looked up as "unknown", counts nothing.
  auto keep = std::make_shared<const infra::ToolProtectionConfig>(
      infra::ToolProtectionConfig{.protected_tools = {"keep"}});
  EXPECT_FALSE(decide(base, expired(), 2000, keep));
  auto unknown = std::make_shared<const infra::ToolProtectionConfig>(
      infra::ToolProtectionConfig{.protected_tools = {"unknown"}});
  auto nameless = expired();
  (*nameless->messages)[5] = llm::tool(text_of(300), "c2", "");
  EXPECT_FALSE(decide(base, nameless, 2000, unknown));
  EXPECT_TRUE(decide(base, expired(), 2000, unknown));
  // More protected turns shrink the range: only the tool before "b" is left (500).
  auto two_turns = base;
  two_turns.keep_last_assistant_turns = 2;
  EXPECT_FALSE(decide(two_turns, expired()));
  two_turns.min_prunable_tokens = 500;
  EXPECT_TRUE(decide(two_turns, expired()));
  // No human message: nothing is prunable.
  auto headless = expired();
  headless->messages->erase(headless->messages->begin() + 1);
  EXPECT_FALSE(decide(base, headless));
  auto zero = base;
  zero.min_prunable_tokens = 0;
  zero.soft_trim_ratio = 0.4;
  EXPECT_TRUE(decide(zero, headless));
}

TEST_F(TrimTest, CachePreservationAndEmergency) {
  const MessageList conversation = DecisionFixture::conversation();
  int preservation_calls = 0;
  pl::set_cache_preservation_rule([&](const pl::ProcessorContext&) {
    ++preservation_calls;
    return true;
  });
  CacheTtlPruneConfig c{.emergency_prune_ratio = 0.5,
                        .soft_trim_ratio = 0.3,
                        .min_prunable_tokens = 100,
                        .keep_last_assistant_turns = 1,
                        .large_payload_fast_guard_chars = 0};
  auto hot = context(conversation);
  hot->metadata.set("cache_usage_feedback", Json{{"calls", 3}, {"input_tokens", 9000}, {"cached_tokens", 5000}});

  // Context at 1002 / 2000 = 0.501: an emergency overrides preservation and a hot cache.
  ExpiredCacheTrimProcessor emergency(config(c), nullptr, 2000);
  EXPECT_TRUE(velk::run(emergency.should_process(hot)));
  EXPECT_EQ(preservation_calls, 1);
  // Below the emergency ratio the cache is preserved.
  ExpiredCacheTrimProcessor calm(config(c), nullptr, 4000);
  EXPECT_FALSE(velk::run(calm.should_process(hot)));
  EXPECT_EQ(preservation_calls, 2);
  // Without preservation a hot cache still says no.
  pl::set_cache_preservation_rule([](const pl::ProcessorContext&) { return false; });
  EXPECT_FALSE(velk::run(calm.should_process(hot)));
  // An emergency still needs the ratio and the minimum.
  pl::set_cache_preservation_rule([](const pl::ProcessorContext&) { return true; });
  c.soft_trim_ratio = 0.6;
  ExpiredCacheTrimProcessor high_bar(config(c), nullptr, 2000);
  EXPECT_FALSE(velk::run(high_bar.should_process(hot)));
}

// ------------------------------------------------------ policy and backoff --

class BackoffTest : public TrimTest {
 protected:
  void SetUp() override {
    TrimTest::SetUp();
    metrics = infra::start_task_metrics("chat");
  }

  void prune(double at, std::int64_t tokens_saved, std::string type = "cache_ttl_prune") {
    infra::CompressionEvent e;
    e.compression_type = std::move(type);
    e.tokens_saved = tokens_saved;
    e.timestamp = at;
    metrics->compression_events.push_back(e);
  }
  void refetch(double at, std::int64_t tokens, std::string reason = "archive_reference_read") {
    metrics->refetch_events.push_back({at, std::move(reason), tokens});
  }
  void restore(double at, std::int64_t tokens) { metrics->archive_restore_result_events.push_back({at, tokens}); }

  _BackoffWindow window(CacheTtlPruneConfig c) { return ExpiredCacheTrimProcessor(config(c))._backoff_window(*metrics); }

  static CacheTtlPruneConfig roi(std::int64_t window, std::int64_t min_samples, std::int64_t recovery) {
    return {.roi_backoff_window_size = window,
            .roi_backoff_min_samples = min_samples,
            .roi_backoff_recovery_samples = recovery,
            .roi_refetch_ratio_backoff = 0.5,
            .roi_restore_cost_ratio_backoff = 0.5,
            .roi_restore_roi_ratio_backoff = 0.2};
  }

  std::shared_ptr<infra::TaskMetrics> metrics;
};

TEST_F(BackoffTest, PolicyWithoutChatOrMetricsIsTheConfiguredOne) {
  const CacheTtlPruneConfig c{.soft_trim_ratio = 0.3, .hard_clear_ratio = 0.6, .min_prunable_tokens = 70};
  ExpiredCacheTrimProcessor p(config(c));
  const EffectivePrunePolicy configured{.soft_trim_ratio = 0.3, .hard_clear_ratio = 0.6, .min_prunable_tokens = 70};
  prune(1, 10);
  metrics->pruning_backoff_applied = true;  // would back off under hysteresis
  EXPECT_EQ(p._effective_policy(*context({}, "")), configured);
  EXPECT_EQ(p._effective_policy(*context({}, "other-chat")), configured);
}

TEST_F(BackoffTest, SamplesAreRecentCacheTtlPrunesThatSavedTokens) {
  EXPECT_EQ(window(roi(5, 1, 1)), _BackoffWindow{});
  prune(1, 100, "compress");
  prune(2, 0);
  prune(3, -5);
  EXPECT_EQ(window(roi(5, 1, 1)), _BackoffWindow{});
  prune(4, 100);
  prune(5, 100);
  EXPECT_EQ(window(roi(5, 1, 1)).sample_count, 2);
  // A window size below 1 judges the most recent prune alone.
  EXPECT_EQ(window(roi(0, 1, 1)).sample_count, 1);
  EXPECT_EQ(window(roi(-3, 1, 1)).sample_count, 1);
}

TEST_F(BackoffTest, TooFewSamplesAndHysteresis) {
  prune(1, 100);
  prune(2, 100);
  EXPECT_EQ(window(roi(10, 3, 5)), (_BackoffWindow{.sample_count = 2}));
  metrics->pruning_backoff_applied = true;
  EXPECT_EQ(window(roi(10, 3, 5)),
            (_BackoffWindow{.reasons = {"recovery_hysteresis"}, .sample_count = 2, .recovery_sample_count = 2}));
  // Enough clean samples release it; a recovery setting of 1 or less never holds it.
  EXPECT_EQ(window(roi(10, 3, 2)), (_BackoffWindow{.sample_count = 2}));
  EXPECT_EQ(window(roi(10, 1, 0)), (_BackoffWindow{.sample_count = 2, .recovery_sample_count = 2}));
  prune(3, 100);
  EXPECT_EQ(window(roi(10, 3, 5)),
            (_BackoffWindow{.reasons = {"recovery_hysteresis"}, .sample_count = 3, .recovery_sample_count = 3}));
  EXPECT_EQ(window(roi(10, 3, 3)), (_BackoffWindow{.sample_count = 3, .recovery_sample_count = 3}));
  // A window smaller than the recovery samples can never release it.
  for (int i = 0; i < 10; ++i) prune(10 + i, 100);
  EXPECT_EQ(window(roi(2, 1, 3)).reasons, std::vector<std::string>{"recovery_hysteresis"});
}

TEST_F(BackoffTest, RefetchesCountFromTheOldestSampleOn) {
  prune(1, 50);  // falls out of a window of 4
  prune(10, 100);
  prune(11, 100);
  prune(12, 100);
  prune(13, 100);
  refetch(9.5, 10);                     // before the window
  refetch(10, 10);                      // exactly at its start
  refetch(12, 10, "other_reason");      // another reason
  EXPECT_EQ(window(roi(4, 2, 1)), (_BackoffWindow{.sample_count = 4, .recovery_sample_count = 4}));  // 1 / 4
  refetch(13, 10);
  EXPECT_EQ(window(roi(4, 2, 1)),
            (_BackoffWindow{.reasons = {"high_refetch_ratio"}, .sample_count = 4, .bad_signal_count = 1}));  // 2 / 4
}

TEST_F(BackoffTest, NetSavingsAndRestoreRatios) {
  prune(10, 100);
  prune(11, 100);
  // Net saving exactly 0 is not negative; 1 refetch in 2 samples hits 0.5.
  refetch(10, 200);
  EXPECT_EQ(window(roi(4, 2, 1)).reasons, std::vector<std::string>{"high_refetch_ratio"});
  auto lenient = roi(4, 2, 1);
  lenient.roi_refetch_ratio_backoff = 1.2;
  EXPECT_EQ(window(lenient), (_BackoffWindow{.sample_count = 2, .recovery_sample_count = 2}));
  // Without restores only net savings and refetches are judged.
  refetch(11, 1);
  EXPECT_EQ(window(lenient).reasons, std::vector<std::string>{"negative_net_savings"});
  refetch(12, 1);  // 3 refetches in 2 samples: 1.5
  EXPECT_EQ(window(lenient), (_BackoffWindow{.reasons = {"negative_net_savings", "high_refetch_ratio"},
                                             .sample_count = 2,
                                             .bad_signal_count = 2}));
}

TEST_F(BackoffTest, RestoreCostAtItsThresholdBacksOffRoiAtItsThresholdDoesNot) {
  prune(10, 500);
  prune(11, 500);
  auto c = roi(4, 2, 1);
  c.roi_refetch_ratio_backoff = 9;
  // restore 500 of 1000: cost 0.5 (at the threshold), roi 0.5.
  restore(10, 500);
  EXPECT_EQ(window(c).reasons, std::vector<std::string>{"high_restore_cost_ratio"});
  // roi exactly at 0.2 is not low: net 200 of 1000 after restores of 800.
  c.roi_restore_cost_ratio_backoff = 0.9;
  restore(11, 300);
  EXPECT_EQ(window(c), (_BackoffWindow{.sample_count = 2, .recovery_sample_count = 2}));
  restore(12, 1);
  EXPECT_EQ(window(c).reasons, std::vector<std::string>{"low_restore_roi_ratio"});
  // All four, in order.
  c.roi_restore_cost_ratio_backoff = 0.5;
  refetch(12, 300);
  refetch(12, 1);
  EXPECT_EQ(window(c), (_BackoffWindow{.reasons = {"negative_net_savings", "high_restore_cost_ratio",
                                                    "low_restore_roi_ratio"},
                                        .sample_count = 2,
                                        .bad_signal_count = 3}));
  c.roi_refetch_ratio_backoff = 1.0;
  EXPECT_EQ(window(c).reasons, (std::vector<std::string>{"negative_net_savings", "high_refetch_ratio",
                                                         "high_restore_cost_ratio", "low_restore_roi_ratio"}));
  EXPECT_EQ(window(c).recovery_sample_count, 0);
}

TEST_F(BackoffTest, EffectivePolicyRaisesThresholds) {
  prune(10, 100);
  refetch(10, 1000);
  auto c = roi(4, 1, 1);
  c.soft_trim_ratio = 0.7;
  c.hard_clear_ratio = 0.95;
  c.min_prunable_tokens = 300;
  c.roi_soft_trim_ratio_bump = 0.5;
  const auto policy = ExpiredCacheTrimProcessor(config(c))._effective_policy(*context({}));
  EXPECT_EQ(policy, (EffectivePrunePolicy{.soft_trim_ratio = 1.0,
                                          .hard_clear_ratio = 1.0,
                                          .min_prunable_tokens = 600,
                                          .backoff_applied = true,
                                          .backoff_reasons = {"negative_net_savings", "high_refetch_ratio"},
                                          .backoff_sample_count = 1,
                                          .backoff_bad_signal_count = 2,
                                          .backoff_recovery_sample_count = 0}));
  // A negative bump counts as 0: only the minimum doubles; a negative minimum stays.
  c.roi_soft_trim_ratio_bump = -0.1;
  c.min_prunable_tokens = -40;
  const auto flat = ExpiredCacheTrimProcessor(config(c))._effective_policy(*context({}));
  EXPECT_EQ(flat.soft_trim_ratio, 0.7);
  EXPECT_EQ(flat.hard_clear_ratio, 0.95);
  EXPECT_EQ(flat.min_prunable_tokens, -40);
  EXPECT_TRUE(flat.backoff_applied);
  // A clean window reports its evidence without backing off.
  metrics->refetch_events.clear();
  c.min_prunable_tokens = 300;
  const auto clean = ExpiredCacheTrimProcessor(config(c))._effective_policy(*context({}));
  EXPECT_EQ(clean, (EffectivePrunePolicy{.soft_trim_ratio = 0.7,
                                         .hard_clear_ratio = 0.95,
                                         .min_prunable_tokens = 300,
                                         .backoff_sample_count = 1,
                                         .backoff_recovery_sample_count = 1}));
}

TEST_F(BackoffTest, BackoffRaisesTheBarOfTheDecision) {
  velk::testing::FakeClock clock(10'000.0);
  auto c = roi(4, 1, 1);
  c.soft_trim_ratio = 0.4;
  c.min_prunable_tokens = 500;
  c.keep_last_assistant_turns = 1;
  c.large_payload_fast_guard_chars = 0;
  c.emergency_prune_ratio = 0;
  auto ctx = context(DecisionFixture::conversation());
  ctx->metadata.set("last_activity_time", 1);
  ExpiredCacheTrimProcessor p(config(c), nullptr, 2000);
  EXPECT_TRUE(velk::run(p.should_process(ctx)));  // 800 prunable >= 500
  prune(9000, 100);
  refetch(9000, 500);  // every prune read back at a loss: minimum doubles to 1000
  EXPECT_FALSE(velk::run(p.should_process(ctx)));
}

}  // namespace
